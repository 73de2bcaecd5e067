/*
 * Serves one simulated instrument on a pseudo terminal. The start function opens both ends and a
 * wake-up pipe and hands them to an object whose single thread collects bytes into messages,
 * passes each one to the instrument and writes a query's answer back. Stopping sets a flag, writes
 * to the pipe, joins the thread and only then closes the descriptors. Both message scanners step
 * over definite-length blocks (a '#', a digit count, the length, the data), so that data bytes are
 * not taken for syntax.
 */
#include "serial_face.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace zeta::simapp {

namespace {

/// The longest a query may take (a sweep the query waits for included).
constexpr std::chrono::milliseconds kAnswerTimeout{60000};

// Writes everything or returns false on a real error. A write may take only part of the data, so
// the pointer and the remaining size advance by what was accepted.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The terminal's buffer is full: waits up to a second for room and tries again,
            // without a limit on the number of tries.
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 1000);
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

/// True when a message holds a query header: a '?' outside its data blocks.
bool is_query(const std::string& message) {
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] == '?') return true;
        if (message[i] == '#' && i + 1 < message.size() && message[i + 1] >= '1' && message[i + 1] <= '9') {
            const std::size_t digits = static_cast<std::size_t>(message[i + 1] - '0');
            if (i + 2 + digits > message.size()) return false;
            const std::size_t length = std::stoul(message.substr(i + 2, digits));
            // Lands on the last data byte, and the loop's own increment then moves past it. In
            // "#13abc" one digit gives the length 3, so i goes from 0 to 5, the index of 'c'.
            i += 1 + digits + length;
        }
    }
    return false;
}

// Owns the four descriptors and the thread. The object must outlive the thread, which uses its
// members; stop() ensures this by joining.
class PtyFace final : public SerialFace {
public:
    PtyFace(std::shared_ptr<sim::Instrument> instrument, int master, int slave, std::string device, int wake[2])
        : instrument_(std::move(instrument)), master_(master), slave_(slave), device_(std::move(device)) {
        wake_[0] = wake[0];
        wake_[1] = wake[1];
        // Started last, once the wake-up descriptors are in place, because the thread polls them
        // immediately.
        thread_ = std::thread([this] { run(); });
    }
    ~PtyFace() override { stop(); }

    const std::string& device() const override { return device_; }

    void stop() override {
        // The exchange lets only the first caller do the work, so the destructor may follow an
        // explicit stop without closing descriptors twice.
        if (stopping_.exchange(true)) return;
        const char c = 0;
        // The thread may be sleeping in poll without a timeout, where it would not notice the
        // flag; this byte wakes it.
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &c, 1);
        if (thread_.joinable()) thread_.join();
        for (int fd : {master_, slave_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
    }

private:
    void run() {
        std::string message;
        std::vector<char> buf(4096);
        while (!stopping_) {
            // Waits for client bytes or the wake-up byte. An interrupted poll simply goes round
            // again and tests the flag.
            pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            const ssize_t n = ::read(master_, buf.data(), buf.size());
            if (n <= 0) {
                // No client holds the line at the moment: wait for the next one.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            // One read may hold part of a message or several, so bytes are added singly and the
            // message is tested at each line feed. What is left over stays for the next read.
            for (ssize_t i = 0; i < n; ++i) {
                message.push_back(buf[static_cast<std::size_t>(i)]);
                if (buf[static_cast<std::size_t>(i)] == '\n' && block_complete(message)) {
                    handle(message);
                    message.clear();
                }
            }
        }
    }

    // A line feed inside a definite-length block is data, not the end of the message.
    static bool block_complete(const std::string& m) {
        for (std::size_t i = 0; i < m.size(); ++i) {
            if (m[i] == '#' && i + 1 < m.size() && m[i + 1] >= '1' && m[i + 1] <= '9') {
                const std::size_t digits = static_cast<std::size_t>(m[i + 1] - '0');
                if (i + 2 + digits > m.size()) return false;
                std::size_t length = 0;
                for (std::size_t d = 0; d < digits; ++d) {
                    const char c = m[i + 2 + d];
                    if (c < '0' || c > '9') return true;
                    length = length * 10 + static_cast<std::size_t>(c - '0');
                }
                // Requires a byte beyond the block, the terminator. For "#12a\n" the block ends at
                // 5 and the size is 5, so the line feed is still data; one more line feed
                // completes the message.
                if (i + 2 + digits + length >= m.size()) return false;
                i += 1 + digits + length;
            }
        }
        return true;
    }

    void handle(const std::string& message) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
        instrument_->write({bytes, message.size()}, true);
        if (!is_query(message)) return;
        // Collects the answer in pieces until the instrument marks the end or reports another
        // status. The thread takes no further input meanwhile.
        for (;;) {
            sim::ReadResult r = instrument_->read(65536, std::nullopt, kAnswerTimeout, &stopping_);
            if (!r.data.empty() && !write_all(master_, r.data.data(), r.data.size())) return;
            if (r.status != sim::ReadResult::Status::ok || r.end) return;
        }
    }

    std::shared_ptr<sim::Instrument> instrument_;
    int master_;
    int slave_;
    int wake_[2] = {-1, -1};
    std::string device_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace

// On failure, closes whatever was opened so far and returns null; on success the new object takes
// over the descriptors.
std::unique_ptr<SerialFace> SerialFace::start(std::shared_ptr<sim::Instrument> instrument, std::string* error) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        *error = std::string("no pseudo terminal: ") + std::strerror(errno);
        if (master >= 0) ::close(master);
        return nullptr;
    }
    const char* name = ptsname(master);
    // ptsname returns storage that a later call may overwrite, so the name is copied straight
    // away.
    std::string device = name ? name : "";
    // Held open here so that a client closing its end never hangs the line up.
    const int slave = device.empty() ? -1 : ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int wake[2] = {-1, -1};
    if (slave < 0 || pipe2(wake, O_CLOEXEC) != 0) {
        *error = std::string("the pseudo terminal cannot be opened: ") + std::strerror(errno);
        ::close(master);
        if (slave >= 0) ::close(slave);
        return nullptr;
    }
    termios t{};
    if (tcgetattr(slave, &t) == 0) {
        // Raw mode turns off echo and line-feed translation. With echo on, the answers would come
        // back to the master side and be read as new messages.
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    return std::make_unique<PtyFace>(std::move(instrument), master, slave, std::move(device), wake);
}

}  // namespace zeta::simapp
