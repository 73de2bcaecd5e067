/*
 * Splits instrument address text into host, port, board and device, and writes such parts back as
 * canonical text. The parser trims the text, picks one of two forms by its prefix and cuts it into
 * views of the caller's text, which are copied into strings once they pass their checks. Both
 * forms take the port off the host before the host is checked, because the host check rejects
 * commas. A rejected text gives an empty result and, when the caller passed a string for it, a
 * reason.
 */
#include "platform/veld_core/lan_address.h"

#include <vector>

namespace zeta::veld {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool istarts(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Empty text and signs are refused, so the number conversions that follow a successful check
// cannot fail for lack of digits.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Host names and device names: printable ASCII without blanks or the separators.
bool is_word(std::string_view s, bool allow_comma) {
    if (s.empty() || s.size() > 255) return false;
    for (char c : s) {
        if (c <= ' ' || c > '~' || c == ':' || c == '[' || c == ']') return false;
        // Devices may hold a comma, as in "gpib0,7"; in a host it would be mistaken for the start
        // of a port.
        if (c == ',' && !allow_comma) return false;
    }
    return true;
}

std::optional<LanAddress> fail(std::string* error, std::string why) {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The result has at least one element, so parts[0] exists even without a separator. Adjacent or
// trailing separators give empty fields: "TCPIP::h::" becomes "TCPIP", "h" and "".
std::vector<std::string_view> split_double_colon(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = s.find("::");
        if (at == std::string_view::npos) {
            parts.push_back(s);
            return parts;
        }
        parts.push_back(s.substr(0, at));
        s.remove_prefix(at + 2);
    }
}

/// Splits "host,port" into host and port; a host without a comma keeps port 0.
bool take_port(std::string_view* host, std::uint16_t* port, std::string* error) {
    const auto comma = host->find(',');
    if (comma == std::string_view::npos) return true;
    const std::string_view digits = host->substr(comma + 1);
    *host = host->substr(0, comma);
    // p stays 0 for text that is not a number or is longer than five digits, so the range check
    // rejects it too. The length limit also keeps stol from overflowing.
    long p = 0;
    if (all_digits(digits) && digits.size() <= 5) p = std::stol(std::string(digits));
    if (p < 1 || p > 65535) {
        fail(error, "bad port");
        return false;
    }
    *port = static_cast<std::uint16_t>(p);
    return true;
}

}  // namespace

std::optional<LanAddress> parse_lan_address(std::string_view text, std::string* error) {
    text = trim(text);
    LanAddress a;
    if (istarts(text, "lan[")) {
        a.protocol = LanProtocol::LanRpc;
        const auto close = text.find(']');
        if (close == std::string_view::npos) return fail(error, "missing ']' after the host");
        std::string_view host = text.substr(4, close - 4);
        if (!take_port(&host, &a.port, error)) return std::nullopt;
        if (!is_word(host, false)) return fail(error, "bad host name");
        a.host = std::string(host);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return fail(error, "expected ':' after ']'");
            rest.remove_prefix(1);
            if (!rest.empty()) {
                if (!is_word(rest, true)) return fail(error, "bad device name");
                a.device = std::string(rest);
            }
        }
        return a;
    }
    if (!istarts(text, "TCPIP")) return fail(error, "not a LAN address");
    auto parts = split_double_colon(text);
    // The prefix holds no colon, so parts[0] has at least these five characters; "TCPIP12" leaves
    // "12".
    const std::string_view board = parts[0].substr(5);
    if (!board.empty()) {
        if (!all_digits(board) || board.size() > 4) return fail(error, "bad board number");
        a.board = std::stoi(std::string(board));
    }
    // Dropping the suffix first lets the field count decide: "TCPIP0::h::INSTR" leaves two fields
    // and the default device, while "TCPIP0::INSTR" leaves one and fails for want of a host.
    if (parts.size() > 1 && iequals(parts.back(), "INSTR")) parts.pop_back();
    if (parts.size() < 2) return fail(error, "missing host");
    if (parts.size() > 3) return fail(error, "too many fields");
    std::string_view host = parts[1];
    if (!take_port(&host, &a.port, error)) return std::nullopt;
    if (!is_word(host, false)) return fail(error, "bad host name");
    a.host = std::string(host);
    // An empty device field is an error here, whereas "lan[h]:" keeps the default.
    if (parts.size() == 3) {
        if (!is_word(parts[2], true)) return fail(error, "bad device name");
        a.device = std::string(parts[2]);
    }
    return a;
}

std::string format_lan_address(const LanAddress& address) {
    // Port 0 is left out, so parsing the text again gives 0 again.
    const std::string port = address.port != 0 ? "," + std::to_string(address.port) : std::string();
    if (address.protocol == LanProtocol::LanRpc) return "lan[" + address.host + port + "]:" + address.device;
    return "TCPIP" + std::to_string(address.board) + "::" + address.host + port + "::" + address.device + "::INSTR";
}

}  // namespace zeta::veld
