// Error reports: "ilan<> Error %d, %s" into the core's message sink.
#include <cstdio>

#include "lan_drivers/sesscore.h"

namespace zeta::lan {

// The sink is copied under hooks_mutex_ but called after it is released, so a sink may call
// set_hooks() without deadlocking. Text beyond 499 characters is cut.
void Driver::report(int number, const char* message) {
    if (report_level_ == 0) return;
    char text[500];
    if (number == 0)
        std::snprintf(text, sizeof text, "ilan<> Error, %s", message);
    else
        std::snprintf(text, sizeof text, "ilan<> Error %d, %s", number, message);
    void (*sink)(const char*) = nullptr;
    {
        std::lock_guard<std::mutex> g(hooks_mutex_);
        sink = hooks_.message_sink;
    }
    if (sink != nullptr) sink(text);
}

void Driver::set_hooks(const NvHooks* hooks) {
    std::lock_guard<std::mutex> g(hooks_mutex_);
    // A null pointer clears the hooks, after which report() finds no sink and drops its text.
    hooks_ = hooks != nullptr ? *hooks : NvHooks{};
}

}  // namespace zeta::lan
