// What the simulated analyzer knows about the instrument families it imitates:
// the frequency range, attenuator, reference level range and default sweep points
// of each model, and the option codes an instrument reports in :SYST:OPT?.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zeta::sim {

struct InstrumentConfig;

/// Hardware facts of one model.
struct ModelFacts {
    std::string_view name;
    double min_frequency_hz;
    double max_frequency_hz;
    double max_attenuation_db;
    double max_reference_level_dbm;
    std::uint32_t default_points;  ///< sweep points after a preset (fixed on older firmware)
};

/// The models this simulator knows, in the order the analyzer families list them.
std::span<const ModelFacts> known_models();
/// The facts of a model by exact name; an unknown model gets those of a mid-range
/// instrument under its own name.
ModelFacts model_facts(std::string_view model);

/// One installable option: the three-character code the instrument reports and what it is.
struct OptionCode {
    std::string_view code;
    std::string_view description;
};

/// The 18 option codes of the analyzer families, in their customary order.
std::span<const OptionCode> option_codes();

/// True when the firmware has the newer sweep-points commands: its version text is
/// greater than "A.03.03" (character by character; a longer text is greater when
/// the shorter is its beginning).
bool firmware_has_sweep_points(std::string_view firmware);

/// A configuration for a model with a made-up serial number; options are given by code.
InstrumentConfig config_for_model(std::string_view model, std::string_view firmware = "A.03.05",
                                  std::vector<std::string> options = {});

}  // namespace zeta::sim
