/*
 * Keeps the installed busy indicator in an atomic pointer; while that is null, lookups return an
 * indicator that does nothing, so callers need no null check.
 */
#include "platform/ui/busy_cursor.h"

#include <atomic>

namespace zeta::ui {

namespace {

class NoIndicator final : public IBusyIndicator {
public:
    void begin() noexcept override {}
    void end() noexcept override {}
};

NoIndicator g_default;
std::atomic<IBusyIndicator*> g_installed{nullptr};

}  // namespace

IBusyIndicator* set_busy_indicator(IBusyIndicator* implementation) noexcept {
    return g_installed.exchange(implementation);
}

IBusyIndicator& busy_indicator() noexcept {
    IBusyIndicator* p = g_installed.load();
    return p ? *p : g_default;
}

}  // namespace zeta::ui
