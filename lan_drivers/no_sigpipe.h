// Socket writes of the RPC run time without SIGPIPE. libtirpc writes with plain
// write(2), so a peer that has closed the connection raises SIGPIPE, whose default
// action ends the process. A library must neither die of it nor change the process's
// signal disposition, which belongs to the program: SIGPIPE is blocked on the
// calling thread for the length of the call, and one raised meanwhile is consumed
// before the thread's mask is put back. The write then fails with EPIPE and the call
// with RPC_CANTSEND, which the driver reports like any broken transport.
#pragma once

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace zeta::lan {

class NoSigpipe {
public:
    NoSigpipe() noexcept {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        // A SIGPIPE already pending for the thread is the program's: it stays.
        already_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &saved_) == 0;
    }
    ~NoSigpipe() {
        if (!blocked_) return;
        if (!already_pending_) {
            sigset_t pending;
            sigemptyset(&pending);
            if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
                const timespec none{0, 0};
                while (sigtimedwait(&pipe_, nullptr, &none) == -1 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t pipe_;
    sigset_t saved_;
    bool already_pending_ = false;
    bool blocked_ = false;
};

}  // namespace zeta::lan
