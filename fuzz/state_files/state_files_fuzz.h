// State files as `zeta state write` hands them to the analyzer, read by the
// simulated analyzer's state decoder. The first byte's bit 0 makes the header's
// payload length and CRC-32 fit the rest, so that mutations reach the records
// behind them. A file that decodes encodes to one that decodes to the same settings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "simulator/state_file.h"

namespace zeta::fuzz {

inline std::string state_files_check(std::span<const std::uint8_t> data) {
    using namespace zeta::sim::detail;
    if (data.empty()) return {};
    std::vector<std::uint8_t> file(data.begin() + 1, data.end());
    if ((data[0] & 1) && file.size() >= state_header_size) {
        const std::uint32_t length = static_cast<std::uint32_t>(file.size() - state_header_size);
        const std::uint32_t crc = crc32(std::span<const std::uint8_t>(file).subspan(state_header_size));
        for (int k = 0; k < 4; ++k) {
            file[8 + k] = static_cast<std::uint8_t>(length >> (8 * k));
            file[12 + k] = static_cast<std::uint8_t>(crc >> (8 * k));
        }
    }
    auto settings = decode_state(file);
    if (!settings) return {};
    const auto again = decode_state(encode_state(*settings, "K2602B"));
    if (!again) return "decoded settings encode to a file that does not decode";
    if (encode_state(*again, "K2602B") != encode_state(*settings, "K2602B"))
        return "decoded settings do not survive encoding";
    return {};
}

}  // namespace zeta::fuzz
