/*
 * Answers questions about models and options from two constant tables and builds starting
 * configurations. The table functions return views of static data, which stay valid for the whole
 * run. Building a configuration does not consult the tables, so unknown models and option codes
 * pass through unchanged.
 */
#include "simulator/models.h"

#include <array>

#include "simulator/instrument.h"

namespace zeta::sim {

namespace {

constexpr std::array<ModelFacts, 14> kModels{{
    {"K2601B", -80e6, 1.58e9, 60, 50, 401},
    {"K2602B", -80e6, 3.1e9, 75, 55, 401},
    {"K2604B", -80e6, 6.78e9, 75, 55, 401},
    {"K2605B", -80e6, 13.3e9, 75, 55, 401},
    {"K2607B", -80e6, 27e9, 65, 55, 401},
    {"K2801A", -80e6, 1.58e9, 60, 50, 401},
    {"K2802A", -80e6, 3.1e9, 75, 55, 401},
    {"K2803A", -80e6, 6.78e9, 75, 55, 401},
    {"K2804A", -80e6, 13.3e9, 75, 55, 401},
    {"K2805A", -80e6, 27e9, 65, 55, 401},
    {"K2603B", -80e6, 3.1e9, 75, 55, 401},
    {"K2608B", -80e6, 27e9, 65, 55, 401},
    {"K2611B", -80e6, 1.58e9, 60, 50, 401},
    // The microwave model starts at 3 Hz and sweeps 601 points.
    {"K3040A", 3, 26.5e9, 70, 55, 601},
}};

constexpr std::array<OptionCode, 18> kOptions{{
    {"R23", "RS-232 and Parallel Interface"},
    {"HSR", "High Stability Freq Reference"},
    {"TGA", "Time-Gated Spectrum Analysis"},
    {"MP7", "50 to 75 Ohm Matching Pad"},
    {"TG5", "50 Ohm Tracking Generator"},
    {"I75", "75 Ohm input"},
    {"NBW", "Narrow Bandwidths"},
    {"TG7", "75 Ohm Tracking Generator"},
    {"RFP", "RF Preamplifier"},
    {"QXP", "QX-IB and Parallel Interface"},
    {"IVS", "IF, Video and Sweep Ports"},
    {"FTD", "Fast Digitized Time Domain Sweeps"},
    {"EXM", "External Mixing"},
    {"EMU", "Enhanced Memory Upgrade"},
    {"TVP", "TV Trigger and Picture on Screen"},
    {"FMD", "FM Demodulation"},
    {"A35", "APC 3.5 Input Connector"},
    {"DSP", "DSP & Fast ADC"},
}};

}  // namespace

std::span<const ModelFacts> known_models() { return kModels; }

ModelFacts model_facts(std::string_view model) {
    for (const auto& m : kModels)
        if (m.name == model) return m;
    // The fallback is taken by position, currently K2602B, so reordering the table changes what
    // unknown models get.
    ModelFacts generic = kModels[1];
    // The name still refers to the caller's characters, which must outlive the returned facts.
    generic.name = model;
    return generic;
}

std::span<const OptionCode> option_codes() { return kOptions; }

// "A.03.05" passes because '5' exceeds '3' at the last character, while "A.03.03" itself does not.
// Fields are not compared as numbers, so "A.3" also passes.
bool firmware_has_sweep_points(std::string_view firmware) {
    // std::string_view compares as unsigned characters, a shorter prefix first.
    return firmware > std::string_view("A.03.03");
}

InstrumentConfig config_for_model(std::string_view model, std::string_view firmware,
                                  std::vector<std::string> options) {
    InstrumentConfig config;
    config.model = std::string(model);
    config.firmware = std::string(firmware);
    config.options = std::move(options);
    // A serial number that differs per model but stays the same from run to run.
    std::uint32_t hash = 2166136261u;
    // This is the 32-bit FNV-1a hash, relying on unsigned wraparound. The cast keeps a negative
    // char from being sign-extended into the upper bits.
    for (char c : model) hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
    // The remainder is at most 89999999, so the sum always has eight digits. An empty model leaves
    // the hash at 2166136261, whose remainder 6136261 gives "US16136261".
    config.serial_number = "US" + std::to_string(10000000u + hash % 90000000u);
    return config;
}

}  // namespace zeta::sim
