// The configuration of the simulated GPIB bus: boards, the analyzers at their
// addresses and the time scale, parsed from the text format documented in
// sim_gpib_control.h.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/instrument.h"

namespace zeta::sim::gpib {

inline constexpr int kBoardCount = 10;
inline constexpr int kMaxPad = 30;
inline constexpr int kFirstSad = 0x60;
inline constexpr int kLastSad = 0x7E;

/// A configuration text or option list that cannot be used; what() says where and why.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct BoardConfig {
    int index = 0;
    int pad = 0;
    bool system_controller = true;
};

struct DeviceConfig {
    int board = 0;
    int pad = 0;
    int sad = 0;  ///< 0: none, else 0x60..0x7E
    InstrumentConfig instrument;
};

struct BusConfig {
    std::optional<double> time_scale;
    std::vector<BoardConfig> boards;
    std::vector<DeviceConfig> devices;
};

/// Parses and checks a whole configuration; messages name the line ("line 3: ...").
BusConfig parse_config(std::string_view text);

/// Fills a device from "key=value" words (the options of a device line); sad is
/// among the keys. Throws ConfigError without a line number.
void parse_device_options(std::string_view text, DeviceConfig& device);

/// The configuration a freshly loaded library uses: one analyzer at 18 on board 0.
BusConfig default_config();

/// True for 0 (no secondary address) and 0x60..0x7E.
constexpr bool valid_sad(int sad) noexcept { return sad == 0 || (sad >= kFirstSad && sad <= kLastSad); }

/// Time scales accepted from configurations and the control calls.
constexpr bool valid_time_scale(double scale) noexcept { return scale >= 0.0 && scale <= 1000.0; }

}  // namespace zeta::sim::gpib
