// The texts the connection settings show the user, in one place.
#pragma once

#include <string>
#include <string_view>

namespace zeta::iosetting {

inline constexpr std::string_view kCrLf = "\r\n";
inline constexpr std::string_view kIdentifyButtonText = "    Identify     Instrument(s)";
inline constexpr std::string_view kSupportedLabelText = "Instrument(s) with Instrument Type in bold are supported";
inline constexpr std::string_view kUnknownField = "???";
inline constexpr std::string_view kRemoteHostNote =
    "Note: The remote host must be a NT based system.  If you have problems connecting, check your permissions on "
    "the remote host using dcomcnfg.";
inline constexpr std::string_view kEmptyHostNameText = "The host name must be set to a non empty value";

/// "Identified Instruments on " + host: the caption of the instrument group.
std::string identified_instruments_caption(std::string_view host);
/// "Failed to query GPIB ports" CRLF "Error Description:" + description.
std::string gpib_query_failed_text(std::string_view description);
/// "Failed to query COM ports" CRLF "Error Description:" + description.
std::string com_query_failed_text(std::string_view description);
/// The three-paragraph text shown when an address does not identify.
std::string identify_failed_text(std::string_view address);
/// "Failed to connect to instrument at " + address.
std::string connect_failed_text(std::string_view address);
/// "Could not connect to " + host.
std::string could_not_connect_text(std::string_view host);
/// The serial port dialog's caption: port + " Settings".
std::string com_settings_caption(std::string_view port);

}  // namespace zeta::iosetting
