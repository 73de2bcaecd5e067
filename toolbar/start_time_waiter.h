// Waiting for the start time of the next measurement of a series, as the host that
// schedules does, with a stop that ends the wait at once.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/automation/date.h"

namespace zeta::toolbar {

/// Seconds from now until the local time t (negative once it has passed), to the
/// microsecond: the date of now is cut to the millisecond, the rest is added back.
double seconds_until(automation::DATE t);

class StartTimeWaiter {
public:
    /// Waits until the local time t (a date); false when stop() came first or before.
    bool wait_until(automation::DATE t);
    /// Ends a wait at once and every later one; true when this call made the request.
    bool stop();
    bool stopped() const;
    /// Ready for a new series.
    void reset();

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

}  // namespace zeta::toolbar
