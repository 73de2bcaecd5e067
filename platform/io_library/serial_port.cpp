// Serial ports over termios: line settings, modem lines, and reads and writes that
// poll on the port and on a wake-up pipe.
#include "platform/io_library/serial_port.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "io_contract/enums.h"

namespace zeta::io {

namespace {

// Pairs a rate in baud with the constant termios wants for it. The constant need not equal the
// number, so a rate can't be handed to cfsetispeed directly.
struct BaudEntry {
    std::int32_t rate;
    speed_t code;
};

constexpr BaudEntry kBaudRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Returns a pointer into the static table, which stays valid for the life of the process, or null
// for a rate without a termios code. Both the public check and apply go through here, so a rate
// added to the table is accepted by both.
const BaudEntry* baud_entry(std::int32_t rate) {
    for (const BaudEntry& e : kBaudRates)
        if (e.rate == rate) return &e;
    return nullptr;
}

}  // namespace

bool is_standard_baud(std::int32_t rate) noexcept { return baud_entry(rate) != nullptr; }

// Checks in three steps: resolve the links, test the resolved name, then open it and ask the
// descriptor what it is. On success the caller owns the returned descriptor; on each failure after
// the open it is closed here.
int open_terminal(const std::string& path, std::string* why) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) {
        *why = fmt::format("{}: {}", path, std::strerror(errno));
        return -1;
    }
    // The test runs on the resolved name, so a link inside /dev/ that leads elsewhere is refused,
    // while a link to /dev/ttyUSB0 passes. The open below uses the same resolved name, not the
    // path as given.
    if (std::string_view(resolved).rfind("/dev/", 0) != 0) {
        *why = fmt::format("{} is not a device under /dev/", path);
        errno = EINVAL;
        return -1;
    }
    // O_NOCTTY keeps the port from becoming the controlling terminal of the process, and O_CLOEXEC
    // keeps the descriptor out of programs it starts. O_NONBLOCK stays set, which is why the read
    // and write loops handle EAGAIN.
    const int fd = ::open(resolved, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once because formatting the message may change errno, which the caller is meant
        // to find intact.
        const int e = errno;
        *why = fmt::format("{}: {}", path, e == EBUSY ? "the port is in use" : std::strerror(e));
        errno = e;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !isatty(fd)) {
        ::close(fd);
        *why = fmt::format("{} is not a terminal", path);
        // Set after close and the formatting, since either may overwrite errno.
        errno = ENOTTY;
        return -1;
    }
    return fd;
}

std::vector<std::pair<std::string, int>> present_serial_devices() {
    std::vector<std::pair<std::string, int>> found;
    DIR* dir = opendir("/dev");
    if (!dir) return found;
    while (const dirent* e = readdir(dir)) {
        const std::string_view name(e->d_name);
        int index = -1;
        bool candidate = false;
        for (std::string_view prefix : {"ttyS", "ttyUSB", "ttyACM"}) {
            if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
            const std::string_view digits = name.substr(prefix.size());
            // At most three digits and nothing else may follow the prefix: ttyS12 passes, ttyS1a
            // and ttyS1234 do not. This also keeps atoi below within 0 to 999.
            if (digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            candidate = true;
            // Only ttyS names carry a number; USB and ACM devices keep -1, which the sort uses to
            // tell the two groups apart.
            if (prefix == "ttyS") index = std::atoi(std::string(digits).c_str());
        }
        if (!candidate) continue;
        const std::string path = "/dev/" + std::string(name);
        // O_NONBLOCK: opening never waits for carrier; a port in use still exists.
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == EBUSY) found.emplace_back(path, index);
            continue;
        }
        const bool tty = isatty(fd);
        ::close(fd);
        if (tty) found.emplace_back(path, index);
    }
    closedir(dir);
    // readdir gives no useful order. Numbered ports come first, by number, so ttyS2 precedes
    // ttyS10; the rest share -1 and fall through to comparing paths as text, which puts ttyUSB10
    // before ttyUSB2.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if ((a.second >= 0) != (b.second >= 0)) return a.second >= 0;
        if (a.second != b.second) return a.second < b.second;
        return a.first < b.first;
    });
    return found;
}

// The object exists before anything is opened, so each early return lets the destructor release
// whatever has been acquired so far. The exclusive hold is taken before the settings are changed,
// and the queues are emptied last, so bytes received under the old settings do not reach the first
// read.
std::shared_ptr<SerialPort> SerialPort::open(const std::string& path, const LineSettings& line, std::string* why) {
    std::shared_ptr<SerialPort> port(new SerialPort);
    port->fd_ = open_terminal(path, why);
    if (port->fd_ < 0) return nullptr;
    if (ioctl(port->fd_, TIOCEXCL) != 0) {
        *why = fmt::format("{}: {}", path, std::strerror(errno));
        return nullptr;
    }
    // Non-blocking, so that end() can never hang on a full pipe.
    if (pipe2(port->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *why = fmt::format("no wake-up pipe: {}", std::strerror(errno));
        return nullptr;
    }
    if (!port->apply(line, why)) {
        *why = path + ": " + *why;
        return nullptr;
    }
    // A device without modem lines (a pseudo terminal) still carries data.
    port->set_modem_line(TIOCM_DTR, line.dtr == 1);
    port->set_modem_line(TIOCM_RTS, line.rts == 1);
    tcflush(port->fd_, TCIOFLUSH);
    return port;
}

SerialPort::~SerialPort() {
    if (fd_ >= 0) {
        // Exclusive mode belongs to the terminal rather than to this descriptor, so it is lifted
        // before the close.
        ioctl(fd_, TIOCNXCL);
        ::close(fd_);
    }
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

// Sets the flag before writing, so a thread woken by the byte already sees it. The write result
// can be ignored: a full pipe is readable anyway. The descriptors stay open for the thread that
// may still be polling them; the destructor closes them.
void SerialPort::end() noexcept {
    abort_ = true;
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &c, 1);
}

bool SerialPort::apply(const LineSettings& s, std::string* why) {
    termios t{};
    if (tcgetattr(fd_, &t) != 0) {
        *why = fmt::format("the line settings cannot be read: {}", std::strerror(errno));
        return false;
    }
    // Raw mode turns off echo, line editing, signal characters and output translation, so binary
    // data passes unchanged. CLOCAL then ignores the carrier line and CREAD enables the receiver.
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // The current settings were read from the device, so old bits must be cleared before the new
    // ones are ORed in; otherwise 7 data bits over an earlier 8 would leave a mixed size code.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    switch (s.data_bits) {
        case 5: t.c_cflag |= CS5; break;
        case 6: t.c_cflag |= CS6; break;
        case 7: t.c_cflag |= CS7; break;
        default: t.c_cflag |= CS8; break;
    }
    // Odd parity needs both bits: PARENB turns parity on and PARODD selects odd. Any other code
    // leaves parity off.
    if (s.parity == NvlIO_Parity_Odd) t.c_cflag |= PARENB | PARODD;
    if (s.parity == NvlIO_Parity_Even) t.c_cflag |= PARENB;
    if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (s.handshake == NvlIO_Handshake_RtsCts) t.c_cflag |= CRTSCTS;
    if (s.handshake == NvlIO_Handshake_XonXoff) t.c_iflag |= IXON | IXOFF;
    t.c_cc[VMIN] = 0;  // reads never wait in the driver: poll does the waiting
    t.c_cc[VTIME] = 0;
    const BaudEntry* b = baud_entry(s.baud);
    if (!b || cfsetispeed(&t, b->code) != 0 || cfsetospeed(&t, b->code) != 0 || tcsetattr(fd_, TCSANOW, &t) != 0) {
        *why = fmt::format("the line settings cannot be applied: {}", std::strerror(errno));
        return false;
    }
    return true;
}

bool SerialPort::set_modem_line(int line, bool on) {
    // The ioctl takes a pointer to a mask and changes just the lines named in it, so DTR and RTS
    // can be set independently.
    int bits = line;
    return ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

bool SerialPort::modem_lines(int* bits) { return ioctl(fd_, TIOCMGET, bits) == 0; }

// The bytes kept here and the block state go together with the driver's queues; a leftover
// block_rest_ would make the next read skip terminators in a fresh response. These fields have no
// lock, so this must not overlap a read.
bool SerialPort::flush() {
    pending_.clear();
    block_rest_ = 0;
    at_message_start_ = true;
    return tcflush(fd_, TCIOFLUSH) == 0;
}

// Waits for the port or the wake-up pipe, whichever comes first, and recomputes the remaining time
// on each pass, so an interrupted poll does not extend the deadline.
SerialPort::Wait SerialPort::wait_for(short events, std::chrono::steady_clock::time_point deadline, bool unlimited) {
    for (;;) {
        if (abort_) return Wait::Aborted;
        int ms = -1;
        if (!unlimited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Wait::Timeout;
            // The cast to milliseconds rounds down, so one is added to keep poll from returning
            // early: with 2.7 ms left the count is 2 and poll waits 3. INT_MAX is the most poll
            // accepts.
            ms = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
        }
        pollfd fds[2] = {{fd_, events, 0}, {wake_[0], POLLIN, 0}};
        const int r = poll(fds, 2, ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            failure_ = errno;
            return Wait::Failed;
        }
        // Ending wins over data that is ready. The byte is never taken out of the pipe, so later
        // waits end as well.
        if (abort_ || (fds[1].revents & POLLIN)) return Wait::Aborted;
        // A hang-up or error counts as ready, so that the read or write that follows reports the
        // cause.
        if (fds[0].revents & (events | POLLHUP | POLLERR)) return Wait::Ready;
    }
}

SerialPort::Wait SerialPort::write_all(const std::string& bytes, std::int32_t timeout_ms) {
    // One deadline covers the whole message, however many partial writes it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const Wait w = wait_for(POLLOUT, deadline, timeout_ms == 0);
        if (w != Wait::Ready) return w;
        const ssize_t r = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r < 0) {
            failure_ = errno;
            return Wait::Failed;
        }
        done += static_cast<std::size_t>(r);
    }
    return Wait::Ready;
}

SerialPort::Wait SerialPort::read_into(std::size_t limit, int term, bool once, std::int32_t timeout_ms,
                                       std::string* data) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Takes bytes from pending up to the terminator or the limit; true when the read is complete.
    auto take = [&]() {
        if (term >= 0 && at_message_start_ && block_rest_ == 0 && !pending_.empty() && pending_[0] == '#') {
            // A definite-length block: binary data that may hold the terminator byte. Its
            // head must be whole before the terminator can be looked for.
            const auto digit = [](char c) { return c >= '0' && c <= '9'; };
            // A lone '#' is not enough to tell a block from text, so more input is awaited. "#0"
            // and "#H" are handled as ordinary text.
            if (pending_.size() < 2) return false;
            if (digit(pending_[1]) && pending_[1] != '0') {
                const std::size_t width = static_cast<std::size_t>(pending_[1] - '0');
                if (pending_.size() < 2 + width) {
                    const bool head_so_far = std::all_of(pending_.begin() + 2, pending_.end(), digit);
                    if (head_so_far) return false;
                } else if (std::all_of(pending_.begin() + 2, pending_.begin() + 2 + static_cast<std::ptrdiff_t>(width),
                                       digit)) {
                    std::size_t length = 0;
                    for (std::size_t i = 0; i < width; ++i) length = length * 10 + static_cast<std::size_t>(pending_[2 + i] - '0');
                    // Counts the head as well as the payload. For "#15HELLO" and a line feed,
                    // width is 1 and length 5, giving 8; the terminator search starts at index 8
                    // and finds the line feed there.
                    block_rest_ = 2 + width + length;
                    // A response read whole (not into a caller's fixed buffer) takes the
                    // block whole, as the LAN I/O object does, within a sane bound.
                    constexpr std::size_t kMostBlock = std::size_t{1} << 30;
                    // The extra byte leaves room for the terminator after the block.
                    if (!once && block_rest_ < kMostBlock) limit = std::max(limit, data->size() + block_rest_ + 1);
                }
            }
        }
        std::size_t n = std::min(pending_.size(), limit - data->size());
        bool complete = data->size() + n >= limit;
        bool ended = false;
        if (term >= 0) {
            // Bytes that belong to the block are skipped; if the block reaches beyond n, nothing
            // is searched in this round.
            const std::size_t from = std::min(block_rest_, n);
            const std::size_t at = pending_.find(static_cast<char>(term), from);
            if (at != std::string::npos && at < n) {
                n = at + 1;
                complete = true;
                ended = true;
            }
        }
        if (n == 0 && !complete) return once && !data->empty();
        // What remains of the block carries over to the next round or the next call, so a payload
        // arriving in pieces stays protected.
        block_rest_ -= std::min(block_rest_, n);
        // Only a terminator starts a new response. After a stop at the limit, a '#' that comes
        // next is mid-message data, not a block head.
        at_message_start_ = ended;
        data->append(pending_, 0, n);
        pending_.erase(0, n);
        return complete || (once && !data->empty());
    };
    // Bytes left from an earlier read may already complete this one, without waiting on the port.
    if (take()) return Wait::Ready;
    char chunk[4096];
    for (;;) {
        const Wait w = wait_for(POLLIN, deadline, timeout_ms == 0);
        if (w != Wait::Ready) return w;
        const ssize_t r = ::read(fd_, chunk, sizeof chunk);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r < 0) {
            // EIO: the line hung up (the other end of a pseudo terminal went away).
            failure_ = errno;
            return Wait::Failed;
        }
        if (r == 0) {
            // Nothing to read though poll said so: a line that hung up reads as the end of input.
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) >= 0 && (p.revents & (POLLHUP | POLLERR))) {
                failure_ = EIO;
                return Wait::Failed;
            }
            continue;
        }
        // Everything received goes through pending_, so bytes beyond the terminator or the limit
        // stay there. On a timeout, bytes already moved remain in *data.
        pending_.append(chunk, static_cast<std::size_t>(r));
        if (take()) return Wait::Ready;
    }
}

}  // namespace zeta::io
