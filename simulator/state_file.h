// The analyzer's saved-state file (*SAV, *LRN?, :MMEM:STOR:STAT): a 16-byte header
// ("ZSTA", major and minor version, payload length and CRC-32 of the payload, all
// little-endian) followed by tagged records (tag, length, value). Readers skip
// records of tags they do not know; anything else that does not fit is refused.
// Internal to the simulator.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "simulator/analyzer.h"

namespace zeta::sim::detail {

inline constexpr std::size_t state_header_size = 16;

std::vector<std::uint8_t> encode_state(const Settings& settings, std::string_view model);
/// The settings in a state file; nothing when the bytes are not a whole, undamaged
/// state file of a known major version.
std::optional<Settings> decode_state(std::span<const std::uint8_t> bytes);

std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace zeta::sim::detail
