// Keeps SIGPIPE from the calling thread while the simulator's servers call back
// their clients: the RPC run time writes to its sockets without MSG_NOSIGNAL, and a
// client that went away must cost the server one failed call, not the process.
#pragma once

#include <signal.h>

#include <ctime>

namespace zeta::sim {

/// Blocks SIGPIPE on this thread while it lives. A SIGPIPE raised meanwhile is
/// taken off the thread before the old mask comes back; one that was already
/// pending (not ours) is left as it was, and so is the process's disposition.
class SigPipeGuard {
public:
    SigPipeGuard() {
        sigset_t pipe, old;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old);
        was_blocked_ = sigismember(&old, SIGPIPE) == 1;
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigPipeGuard() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        if (!was_pending_) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
            }
        }
        if (!was_blocked_) pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    }
    SigPipeGuard(const SigPipeGuard&) = delete;
    SigPipeGuard& operator=(const SigPipeGuard&) = delete;

private:
    bool was_blocked_ = false;
    bool was_pending_ = false;
};

}  // namespace zeta::sim
