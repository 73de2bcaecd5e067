// A progress display on standard error for transfers that may take a while (screen
// images, state data, traces after a new sweep): after a second it shows
//   zeta: reading screen image ... 2.3 s
// on one line, rewritten in place every tenth of a second, and removes it when the
// transfer ends. Nothing at all is written when standard error is not a terminal, so
// logs and pipes stay clean.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace zeta::cli {

/// What the display writes, as a function of the time elapsed; no clock or thread of
/// its own, so that its decisions can be tested without a terminal.
class ProgressLine {
public:
    using Duration = std::chrono::steady_clock::duration;

    /// what is the activity ("reading screen image"); terminal is whether the
    /// display may be shown at all; delay is how long the transfer must take first.
    ProgressLine(std::string what, bool terminal, Duration delay = std::chrono::seconds(1));

    /// The text to write at elapsed time: empty before the delay, when not on a
    /// terminal, or when the shown tenths of a second have not changed; else a
    /// carriage return, "zeta: <what> ... <s.t> s" and an erase to the end of line.
    std::string update(Duration elapsed);
    /// The text that removes the line: empty when nothing was ever shown. After it
    /// the line shows nothing more.
    std::string finish();
    /// Whether the line is on screen.
    bool shown() const noexcept { return shown_; }

private:
    std::string what_;
    bool terminal_;
    Duration delay_;
    bool shown_ = false;
    bool finished_ = false;
    long long last_tenths_ = -1;
};

/// The display running on a thread of its own for the life of the object (or until
/// done()). With terminal false no thread is started. The stream is written only by
/// that thread until done() returns; write nothing else to it meanwhile.
class Progress {
public:
    using Duration = ProgressLine::Duration;
    /// The time elapsed since the transfer began; a test may pass its own.
    using Clock = std::function<Duration()>;

    Progress(std::ostream& err, bool terminal, std::string what);
    /// As above with an injected clock, delay and refresh interval.
    Progress(std::ostream& err, bool terminal, std::string what, Clock clock, Duration delay, Duration interval);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    /// Stops the thread and removes the line; later calls do nothing.
    void done();

private:
    void run();

    std::ostream& err_;
    ProgressLine line_;
    Clock clock_;
    Duration interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace zeta::cli
