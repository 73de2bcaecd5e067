/*
 * Builds each user-visible text by joining fixed pieces with the caller's host, address, port or
 * error description, which are inserted exactly as given.
 */
#include "io_setting/messages.h"

namespace zeta::iosetting {

namespace {

// The views are read only during the call and copied into the returned string, so callers may pass
// temporaries.
std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) out += p;
    return out;
}

}  // namespace

std::string identified_instruments_caption(std::string_view host) {
    return join({"Identified Instruments", " on ", host});
}

std::string gpib_query_failed_text(std::string_view description) {
    return join({"Failed to query GPIB ports", kCrLf, "Error Description:", description});
}

std::string com_query_failed_text(std::string_view description) {
    return join({"Failed to query COM ports", kCrLf, "Error Description:", description});
}

// One line break separates the first two sentences; the two in a row leave a blank line before the
// note.
std::string identify_failed_text(std::string_view address) {
    return join({"Failed to connect to an instrument at ", address, kCrLf,
                 "Check your settings and connections and try again.", kCrLf, kCrLf,
                 "Please note:  K3040A does not support an RS232 connection."});
}

std::string connect_failed_text(std::string_view address) { return join({"Failed to connect to instrument at ", address}); }

std::string could_not_connect_text(std::string_view host) { return join({"Could not connect to ", host}); }

// For example, "COM3" gives "COM3 Settings".
std::string com_settings_caption(std::string_view port) { return join({port, " Settings"}); }

}  // namespace zeta::iosetting
