#include "toolbar/start_time_waiter.h"

#include <algorithm>
#include <chrono>

namespace zeta::toolbar {

double seconds_until(automation::DATE t) {
    using namespace std::chrono;
    const auto since_epoch = system_clock::now().time_since_epoch();
    const double below_ms = duration<double>(since_epoch - duration_cast<milliseconds>(since_epoch)).count();
    return (t - automation::date_now()) * 86400.0 - below_ms;
}

bool StartTimeWaiter::wait_until(automation::DATE t) {
    // The date is wall-clock time; the wait runs on the steady clock so that a clock
    // step during the wait does not stretch or cut it.
    const double seconds = seconds_until(t);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<long long>(std::max(0.0, seconds) * 1e6));
    std::unique_lock lock(mutex_);
    return !wake_.wait_until(lock, deadline, [this] { return stop_; });
}

bool StartTimeWaiter::stop() {
    std::lock_guard lock(mutex_);
    if (stop_) return false;
    stop_ = true;
    wake_.notify_all();
    return true;
}

bool StartTimeWaiter::stopped() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

void StartTimeWaiter::reset() {
    std::lock_guard lock(mutex_);
    stop_ = false;
}

}  // namespace zeta::toolbar
