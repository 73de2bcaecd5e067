// The progress display of long transfers.
#include "apps/zeta/progress.h"

#include <array>
#include <charconv>
#include <utility>

namespace zeta::cli {

namespace {

// Clears from the cursor to the end of the line, so after a carriage return it clears the whole
// line.
constexpr std::string_view kEraseToEnd = "\x1b[K";

// Works in integers, so nothing is rounded: 23 gives 23 / 10 = 2 and 23 % 10 = 3, hence "2.3".
// tenths must not be negative, because the remainder is added to '0' as one digit.
std::string seconds_text(long long tenths) {
    std::array<char, 32> buf;
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), tenths / 10);
    std::string text(buf.data(), r.ptr);
    text += '.';
    text += static_cast<char>('0' + tenths % 10);
    return text;
}

}  // namespace

ProgressLine::ProgressLine(std::string what, bool terminal, Duration delay)
    : what_(std::move(what)), terminal_(terminal), delay_(delay) {}

std::string ProgressLine::update(Duration elapsed) {
    if (!terminal_ || finished_ || elapsed < delay_) return {};
    // Both divisions truncate: 1099 ms gives 10 and shows as 1.0.
    const long long tenths = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100;
    if (tenths == last_tenths_) return {};
    last_tenths_ = tenths;
    shown_ = true;
    std::string text = "\rzeta: ";
    text += what_;
    text += " ... ";
    text += seconds_text(tenths);
    text += " s";
    text += kEraseToEnd;
    return text;
}

std::string ProgressLine::finish() {
    finished_ = true;
    if (!shown_) return {};
    // Makes a second finish() return nothing, which is what lets done() be called again from the
    // destructor.
    shown_ = false;
    return "\r" + std::string(kEraseToEnd);
}

Progress::Progress(std::ostream& err, bool terminal, std::string what)
    : Progress(err, terminal, std::move(what), {}, std::chrono::seconds(1), std::chrono::milliseconds(100)) {}

Progress::Progress(std::ostream& err, bool terminal, std::string what, Clock clock, Duration delay,
                   Duration interval)
    : err_(err), line_(std::move(what), terminal, delay), clock_(std::move(clock)), interval_(interval) {
    if (!terminal) return;
    if (!clock_) {
        const auto start = std::chrono::steady_clock::now();
        clock_ = [start] { return std::chrono::steady_clock::now() - start; };
    }
    // Started last, because run() calls clock_ at once.
    thread_ = std::thread([this] { run(); });
}

Progress::~Progress() { done(); }

void Progress::done() {
    {
        // Set under the mutex, so the change cannot fall between run() testing stop_ and going to
        // sleep, where the notification would be lost.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Only this thread touches the line now.
    const std::string text = line_.finish();
    if (!text.empty()) err_ << text << std::flush;
}

void Progress::run() {
    std::unique_lock lock(mutex_);
    // One look at the clock before the first wait, so that a display started late
    // (or a test's clock) shows at once.
    for (;;) {
        const std::string text = line_.update(clock_());
        if (!text.empty()) err_ << text << std::flush;
        // The wait releases the mutex, which is held while writing. It returns true once stop_ is
        // set and false when the interval has passed, which leads to the next update.
        if (wake_.wait_for(lock, interval_, [this] { return stop_; })) return;
    }
}

}  // namespace zeta::cli
