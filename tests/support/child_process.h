// Child processes for tests: a program of the build run with its outputs collected,
// a program of the system run quietly for its exit status, and a zeta-sim daemon on
// ephemeral ports.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace zeta::testing {

struct Result {
    int status = -1;  ///< exit status; -1 when killed by a signal or not started
    std::string out;
    std::string err;
};

/// The environment of a child: ours without the variables the tests decide
/// (ZETA_REGISTRY, ZETA_ADDRESS and whatever extra sets), plus extra; LAN discovery
/// off (ZETA_LAN_DISCOVERY_MS=0) unless extra sets it.
inline std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    auto overridden = [&](const char* entry) {
        if (std::strncmp(entry, "ZETA_REGISTRY=", 14) == 0 || std::strncmp(entry, "ZETA_ADDRESS=", 13) == 0 ||
            std::strncmp(entry, "ZETA_LAN_DISCOVERY_MS=", 22) == 0)
            return true;
        for (const std::string& e : extra) {
            const auto eq = e.find('=');
            if (eq != std::string::npos && std::strncmp(entry, e.c_str(), eq + 1) == 0) return true;
        }
        return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!overridden(*e)) env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    // No LAN discovery broadcasts from the test machine, unless a test asks for them.
    if (!std::any_of(extra.begin(), extra.end(),
                     [](const std::string& e) { return e.rfind("ZETA_LAN_DISCOVERY_MS=", 0) == 0; }))
        env.emplace_back("ZETA_LAN_DISCOVERY_MS=0");
    return env;
}

namespace detail {
inline std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}
}  // namespace detail

/// Runs program with args (standard input /dev/null) and waits for it; killed after
/// two minutes so that a hang fails a test instead of stopping the suite.
inline Result run_program(const std::string& program, std::vector<std::string> args, std::vector<std::string> env) {
    Result r;
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return r;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    args.insert(args.begin(), program);
    std::vector<char*> argv = detail::pointers(args);
    std::vector<char*> envp = detail::pointers(env);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        r.err = "cannot start " + program + ": " + std::strerror(rc);
        return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

/// Runs a program found on PATH without a shell, its outputs to /dev/null and our
/// environment; true when it exits with status 0.
inline bool run_quietly(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv = detail::pointers(copy);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// A zeta-sim daemon on ephemeral ports, stopped with SIGTERM when destroyed. Its
/// first analyzer's address is read from what it prints; the constructor returns once
/// the daemon serves (its "Stop with" line), it ends, or 30 s have passed.
class SimDaemon {
public:
    /// env: the daemon's environment (ours without the variables tests decide, when
    /// not given).
    explicit SimDaemon(const std::string& program, std::vector<std::string> args = {},
                       std::vector<std::string> env = child_environment({})) {
        int out_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        args.insert(args.begin(), program);
        std::vector<char*> argv = detail::pointers(args);
        std::vector<char*> envp = detail::pointers(env);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out_pipe[1]);
        if (rc != 0) {
            pid_ = 0;
            ::close(out_pipe[0]);
            return;
        }
        out_ = out_pipe[0];
        // The daemon prints its addresses, then "Stop with ..." once it serves.
        const std::regex tcpip(R"((TCPIP0::127\.0\.0\.1,\d+::inst0::INSTR))");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (printed_.find("Stop with") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            printed_.append(buf, static_cast<std::size_t>(n));
            std::smatch m;
            if (address_.empty() && std::regex_search(printed_, m, tcpip)) address_ = m[1];
        }
    }
    ~SimDaemon() {
        stop();
        if (out_ >= 0) ::close(out_);
    }
    SimDaemon(const SimDaemon&) = delete;
    SimDaemon& operator=(const SimDaemon&) = delete;

    /// "TCPIP0::127.0.0.1,PORT::inst0::INSTR"; empty when the daemon did not start.
    const std::string& address() const { return address_; }
    /// What it printed so far.
    const std::string& printed() const { return printed_; }
    /// The daemon's process; 0 when it did not start.
    pid_t pid() const { return pid_; }
    /// Stops the daemon with SIGTERM and waits for it: its exit status, -1 when a
    /// signal ended it or it was not running.
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const pid_t waited = ::waitpid(pid_, &status, 0);
        pid_ = 0;
        return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = 0;
    int out_ = -1;
    std::string address_;
    std::string printed_;
};

}  // namespace zeta::testing
