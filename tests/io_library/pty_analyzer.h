// An analyzer on the master side of a pseudo terminal pair, for the tests of the
// serial I/O object: the object opens the slave side by its address.
//
//   zeta::io::testing::PtyAnalyzer analyzer;
//   io->Connect(Variant(Bstr(analyzer.address())));   // "ASRL/dev/pts/<n>::INSTR"
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/automation/convert.h"

namespace zeta::io::testing {

/// An analyzer on the master side of a pseudo terminal: answers *IDN?, keeps a
/// centre frequency, sends a trace, and stays silent for HOLD?. Lines end with '\n'.
class PtyAnalyzer {
public:
    PtyAnalyzer() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        slave_path_ = ptsname(master_);
        // Held open by the test so that tcgetattr sees the line and a closed end never hangs up.
        slave_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (pipe(stop_) != 0) return;
        thread_ = std::thread([this] { run(); });
    }
    ~PtyAnalyzer() {
        if (thread_.joinable()) {
            const char c = 0;
            [[maybe_unused]] const ssize_t n = ::write(stop_[1], &c, 1);
            thread_.join();
        }
        for (int fd : {master_, slave_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
    }
    bool ready() const { return master_ >= 0 && slave_ >= 0 && thread_.joinable(); }
    std::u16string address() const { return automation::utf8_to_utf16("ASRL" + slave_path_ + "::INSTR"); }
    int slave() const { return slave_; }
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void run() {
        std::string line;
        for (;;) {
            pollfd fds[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            char buf[512];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != '\n') {
                    line.push_back(buf[i]);
                    continue;
                }
                answer(line);
                line.clear();
            }
        }
    }
    void answer(const std::string& line) {
        {
            std::lock_guard lock(mutex_);
            received_.push_back(line);
        }
        std::string reply;
        if (line == "*IDN?") {
            reply = "Norvale Technologies,ZS-7000,SIM0001,1.00";
        } else if (line.rfind("FREQ:CENT ", 0) == 0) {
            centre_ = line.substr(10);
            return;
        } else if (line == "FREQ:CENT?") {
            reply = centre_;
        } else if (line == "TRAC? TRACE1") {
            for (int i = 0; i < 401; ++i) reply += (i ? "," : "") + std::to_string(-80 + i % 7);
        } else {
            return;  // HOLD? and anything unknown: no answer
        }
        reply.push_back('\n');
        [[maybe_unused]] const ssize_t w = ::write(master_, reply.data(), reply.size());
    }

    int master_ = -1;
    int slave_ = -1;
    int stop_[2] = {-1, -1};
    std::string slave_path_;
    std::string centre_ = "1000000000";
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

}  // namespace zeta::io::testing
