/*
 * Turns device names into resource address strings and decides which IPv4 peers are admitted. The
 * functions keep no state: the device map and the list of networks come in as arguments, and
 * malformed input gives an empty optional. parse_allow_list() builds its list with
 * parse_network(), which stores addresses in host byte order with the host bits cleared, and
 * peer_allowed() relies on both.
 */
#include "apps/zeta-gateway/gateway_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace zeta::gateway {
namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

/// A decimal number of 1..3 digits within [lo, hi].
std::optional<int> small_number(const std::string& text, int lo, int hi) {
    // Three digits at most also keeps std::stoi from overflowing. Signs and spaces are refused
    // below, while leading zeros pass: "007" is 7.
    if (text.empty() || text.size() > 3) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    const int n = std::stoi(text);
    if (n < lo || n > hi) return std::nullopt;
    return n;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::stringstream in(text);
    while (std::getline(in, item, sep)) out.push_back(item);
    // std::getline drops an empty last item, so it is added back. "gpib0,5," then has three parts,
    // and the empty third one is refused instead of being overlooked.
    if (!text.empty() && text.back() == sep) out.emplace_back();
    return out;
}

std::string serial_address(const DeviceMap& map, const std::string& resource) {
    std::string a = "ASRL" + resource + "::INSTR";
    if (!map.serial_settings.empty()) a += "::" + map.serial_settings;
    return a;
}

}  // namespace

// The prefix is matched without regard to case: "GPIB0,18" gives "GPIB0::18::INSTR", and a third
// number is added as the secondary address. "asrl/dev/" must be tested before plain "asrl", which
// would take the path for a port number and refuse it.
std::optional<std::string> address_for_device(const DeviceMap& map, const std::string& name) {
    if (name.empty() || name.size() > 128) return std::nullopt;
    const std::string n = lower(name);
    if (n.rfind("gpib", 0) == 0) {
        const auto parts = split(n.substr(4), ',');
        if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
        const auto board = small_number(parts[0], 0, 31);
        const auto primary = small_number(parts[1], 0, 30);
        if (!board || !primary) return std::nullopt;
        std::string a = "GPIB" + std::to_string(*board) + "::" + std::to_string(*primary);
        if (parts.size() == 3) {
            const auto secondary = small_number(parts[2], 0, 30);
            if (!secondary) return std::nullopt;
            a += "::" + std::to_string(*secondary);
        }
        return a + "::INSTR";
    }
    if (n.rfind("asrl/dev/", 0) == 0) {
        // The path as given (device names are case-sensitive), from "/dev/" on.
        const std::string path = name.substr(4);
        // Five characters is just "/dev/", with no device named. Refusing ".." keeps the path from
        // climbing out of that directory.
        if (path.size() <= 5 || path.find("..") != std::string::npos || path.find("//") != std::string::npos ||
            path.back() == '/')
            return std::nullopt;
        for (char c : path)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '-' && c != '.')
                return std::nullopt;
        return serial_address(map, path);
    }
    if (n.rfind("asrl", 0) == 0) {
        const auto number = small_number(n.substr(4), 1, 256);
        if (!number) return std::nullopt;
        return serial_address(map, std::to_string(*number));
    }
    if (n.rfind("inst", 0) == 0) {
        std::string rest = n.substr(4);
        // Plain "inst" means the same as "inst0", the first configured instrument.
        if (rest.empty()) rest = "0";
        const auto k = small_number(rest, 0, 999);
        if (!k || static_cast<std::size_t>(*k) >= map.instruments.size()) return std::nullopt;
        return map.instruments[static_cast<std::size_t>(*k)];
    }
    return std::nullopt;
}

std::optional<Network> parse_network(const std::string& text) {
    std::string host = text;
    int prefix = 32;
    if (const auto slash = text.find('/'); slash != std::string::npos) {
        host = text.substr(0, slash);
        const auto p = small_number(text.substr(slash + 1), 0, 32);
        if (!p) return std::nullopt;
        prefix = *p;
    }
    in_addr a{};
    if (host.empty() || ::inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its own case; 24 gives
    // 0xFFFFFF00.
    const std::uint32_t mask = prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix);
    return Network{ntohl(a.s_addr) & mask, prefix};
}

std::optional<std::vector<Network>> parse_allow_list(const std::string& text, std::string* bad) {
    std::vector<Network> out;
    for (const std::string& item : split(text, ',')) {
        auto n = parse_network(item);
        if (!n) {
            if (bad) *bad = item;
            return std::nullopt;
        }
        out.push_back(*n);
    }
    // Empty text yields no items and is an error, not a list that admits nobody.
    if (out.empty()) {
        if (bad) *bad = text;
        return std::nullopt;
    }
    return out;
}

bool peer_allowed(std::uint32_t peer, const std::vector<Network>& allowed) {
    // Loopback peers are admitted whatever the list says. The shift finds the first octet only if
    // peer is in host byte order.
    if ((peer >> 24) == 127) return true;
    for (const Network& n : allowed) {
        const std::uint32_t mask = n.prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - n.prefix);
        if ((peer & mask) == n.address) return true;
    }
    return false;
}

}  // namespace zeta::gateway
