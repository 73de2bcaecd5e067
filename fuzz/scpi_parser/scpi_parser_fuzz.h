// The simulated analyzer's SCPI front end under arbitrary bytes: the fuzz body, its
// seed corpus and a deterministic mutator. The libFuzzer target runs the body on
// every input; the simulator's unit test runs it on the seeds and on mutations of
// them, so the ordinary build exercises it too.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/common/fuzz_support.h"
#include "simulator/analyzer.h"
#include "simulator/command_table.h"
#include "simulator/scpi_error.h"
#include "simulator/scpi_parser.h"
#include "simulator/state_file.h"

namespace zeta::fuzz {

namespace scpi_detail {

using namespace zeta::sim::detail;

class NoWaitHost final : public Host {
public:
    // Sweeps take no time here (time scale 0), so nothing is ever left to wait for.
    bool wait_for_operations() override { return true; }
    std::uint8_t status_byte() override { return 0; }
};

inline bool within(double v, double lo, double hi) {
    const double slack = 1e-9 * std::max({1.0, std::fabs(lo), std::fabs(hi)});
    return std::isfinite(v) && v >= lo - slack && v <= hi + slack;
}

inline std::string check_settings(const Analyzer& a) {
    const Settings& s = a.settings();
    if (!within(a.start_hz(), a.min_frequency(), a.max_frequency()) ||
        !within(a.stop_hz(), a.min_frequency(), a.max_frequency()))
        return "frequencies outside the range";
    if (!(s.span_hz == 0 || within(s.span_hz, 100, a.max_frequency() - a.min_frequency()))) return "bad span";
    if (!within(s.rbw_hz, a.min_rbw(), a.max_rbw())) return "resolution bandwidth outside its range";
    if (!within(s.vbw_hz, 1, 3e6)) return "video bandwidth outside its range";
    if (!within(s.attenuation_db, 0, a.max_attenuation())) return "attenuation outside its range";
    if (!within(s.reference_level_dbm, a.min_reference_level(), a.max_reference_level()))
        return "reference level outside its range";
    if (!within(s.sweep_time_s, a.min_sweep_time(), a.max_sweep_time())) return "sweep time outside its range";
    if (s.points < 101 || s.points > 8192) return "sweep points outside their range";
    if (!within(s.pdiv_db, 0.1, 20)) return "scale per division outside its range";
    for (std::size_t t = 0; t < 3; ++t)
        if (a.trace_dbm(t).size() > 8192) return "a trace longer than any sweep";
    // The saved form of the settings reads back to the same saved form.
    const auto saved = encode_state(s, a.config().model);
    const auto back = decode_state(saved);
    if (!back) return "a saved state does not read back";
    if (encode_state(*back, a.config().model) != saved) return "a saved state reads back changed";
    return {};
}

}  // namespace scpi_detail

/// Frames data as one or more messages (whole, and again in small pieces), parses
/// them, runs them on an analyzer and checks what must hold for any input: the two
/// framings agree, a parse error ends its message and has a standard number, every
/// queued error has a text, the settings stay within the model's limits and a saved
/// state reads back. Returns "" when all holds, else what broke.
inline std::string scpi_parser_check(std::span<const std::uint8_t> data) {
    using namespace scpi_detail;

    std::vector<MessageFramer::Message> whole, pieces;
    MessageFramer one, many;
    one.feed(data, true, whole);
    std::uint32_t h = 2166136261u;
    for (std::uint8_t b : data) h = (h ^ b) * 16777619u;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::size_t n = std::min<std::size_t>(1 + h % 7, data.size() - pos);
        h = h * 1103515245u + 12345u;
        many.feed(data.subspan(pos, n), pos + n == data.size(), pieces);
        pos += n;
    }
    if (whole.size() != pieces.size()) return "framing in pieces gives another number of messages";
    for (std::size_t i = 0; i < whole.size(); ++i)
        if (whole[i].bytes != pieces[i].bytes || whole[i].overflow != pieces[i].overflow)
            return "framing in pieces gives other messages";

    sim::InstrumentConfig config;
    config.time_scale = 0;
    // Both firmware generations, with and without options.
    if (h & 1) config.firmware = "A.03.02";
    if (h & 2) config.options = {"NBW"};
    Analyzer analyzer(config);
    analyzer.preset(false);
    NoWaitHost host;

    for (const auto& message : whole) {
        const auto units = parse_message(message.bytes);
        for (std::size_t i = 0; i < units.size(); ++i) {
            const Unit& u = units[i];
            if (u.error) {
                if (i + 1 != units.size()) return "parsing went on after an error";
                if (!is_command_error(u.error) || scpi_error_text(u.error) == "Unknown error")
                    return "a parse error without a standard number: " + std::to_string(u.error);
                continue;
            }
            if (u.nodes.empty()) return "a unit without a header";
            for (const auto& n : u.nodes)
                if (n.name.empty() || n.name.size() > max_mnemonic_length) return "a bad header node";
        }
        const Execution ex = execute_message(analyzer, host, units);
        if (ex.aborted) return "execution aborted without a device clear";
        if (auto broken = check_settings(analyzer); !broken.empty()) return broken + " after \"" + message.bytes + "\"";
    }
    while (!analyzer.errors.empty()) {
        const auto [number, text] = analyzer.errors.pop();
        if (text.empty() || text == "Unknown error") return "an error without text: " + std::to_string(number);
    }
    // Whatever the input, the bytes never crash the state reader.
    (void)decode_state(data);
    return {};
}

// ---- seeds -------------------------------------------------------------------------

/// Named seeds: the messages an analyzer server sends, and some broken ones.
inline std::vector<std::pair<std::string, std::vector<std::uint8_t>>> scpi_parser_seeds() {
    std::vector<std::pair<std::string, std::string>> texts = {
        {"identify", "*IDN?\n:SYST:OPT?\n"},
        {"settings_get", "SENS:FREQ:STAR?\nSENS:FREQ:STOP?\nSENS:FREQ:CENT?\nSENS:FREQ:SPAN?\nSENS:POW:RF:ATT?\n"
                         "DISP:WIND:TRAC:Y:RLEV?\nSENS:SWE:TIME?\nSENS:BAND:VID?\nSENS:BAND:RES?\n"},
        {"settings_put", "SENS:FREQ:STAR 1000000\nSENS:FREQ:STOP 2.5E+09\nSENS:FREQ:SPAN 0\nSENS:POW:RF:ATT 20\n"
                         "DISP:WIND:TRAC:Y:RLEV -10.5\nSENS:SWE:TIME 0.1\nSENS:BAND:RES 30000\n"},
        {"display_facts", "UNIT:POW?\n:DISP:WIND:TRAC:Y:SPAC?\n:DISP:WIND:TRAC:Y:PDIV?\n:TRAC2:MODE?\n:INIT:CONT?\n"
                          ":CONF?\n:SWEEP:POINTS?\n:SYST:DATE?\n:SYST:TIME?\n"},
        {"trace", ":FORM:BORD NORM;:FORM:TRAC:DATA REAL,32;:INIT:IMM;*WAI;:TRACE:DATA? TRACE2\n"},
        {"all_traces", ":FORM:BORD NORM;:FORM:TRAC:DATA REAL,32;:TRACE:DATA? TRACE1;DATA? TRACE2;DATA? TRACE3;\n"},
        {"screen", ":MMEM:CAT? \"R:\"\n:MMEM:DEL \"R:TESSR.WMF\"\n:MMEM:STOR:SCR \"R:TESSR.WMF\"\n"
                   ":MMEM:DATA? \"R:TESSR.WMF\"\n"},
        {"state_read", ":MMEM:CAT? \"C:\"\n*LRN?\n:MMEM:COPY \"C:REG17.STA\", \"C:TMP.STA\"\n*SAV 17\n"
                       ":MMEM:DATA? \"C:REG17.STA\"\n:MMEM:DEL \"C:REG17.STA\"\n"},
        {"state_write", ":SYST:PRES\n:MMEM:COPY \"C:REG17.STA\",\"R:TESSR.STA\"\n"
                        ":MMEM:DATA \"C:REG17.STA\", #3010\n\n;:\"#9*?\n*RCL 17\n"
                        ":MMEM:COPY \"R:TESSR.STA\",\"C:REG17.STA\";:MMEM:DEL \"R:TESSR.STA\"\n"},
        {"utilities", "*CLS\n*RST\n*STB?\n*ESR?\n*TST?\n:SYST:ERR?\n*SAV 2\n*RCL 30\n"
                      ":DISP:ENAB ON;:DISP:ANN:TITL:DATA \"Bench\"\n:DISP:ENAB OFF\n"},
        {"status", "*ESE 60;*SRE 48;*OPC;*OPC?;*WAI;*ESE?;*SRE?\n"},
        {"units_and_suffixes", ":UNIT:POW DBUV;:DISP:WIND:TRAC:Y:RLEV 1 V;:FREQ:CENT 1.5 GHZ;SPAN 10MHZ;"
                               ":BAND UP;:SWE:TIME 20 MS;:FREQ:CENT? MAX\n"},
        {"trace_in", ":FORM ASC;:TRAC TRACE1,-10,-20,-30\n:FORM REAL,32;:FORM:BORD SWAP;:TRAC TRACE2,#18abcdefgh\n"},
        {"syntax", "ABC:;*IDN?X;FREQ 1 2\n\"x\";#HFF;:TRAC4:MODE WRIT\nX #0ab\ncd"},
        {"learned", ":SYST:SET #14ZSTA\n:SYST:SET?\n"},
    };
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds;
    for (auto& [name, text] : texts) seeds.emplace_back(name, std::vector<std::uint8_t>(text.begin(), text.end()));
    return seeds;
}

// ---- mutations -----------------------------------------------------------------------

using ScpiSeedSequence = SeedSequence;

/// One to three edits: byte flips, SCPI punctuation and tokens put in, deletions,
/// truncation and duplicated runs.
inline std::vector<std::uint8_t> mutate_scpi(std::vector<std::uint8_t> b, ScpiSeedSequence& rng) {
    static constexpr std::string_view kTokens[] = {";", ":", "?", ",", "\"", "'", "#", "#9", "#0", "#15", "\n",
                                                   " ", "*", "MAX", "UP", "1e308", "-1", "TRACE4", "GHZ",
                                                   std::string_view("\0", 1)};
    const std::size_t edits = 1 + rng.below(3);
    for (std::size_t e = 0; e < edits; ++e) {
        const std::size_t at = rng.below(b.size() + 1);
        switch (rng.below(5)) {
            case 0:
                if (at < b.size()) b[at] ^= static_cast<std::uint8_t>(1u << rng.below(8));
                break;
            case 1: {
                const auto token = kTokens[rng.below(std::size(kTokens))];
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), token.begin(), token.end());
                break;
            }
            case 2:
                if (at < b.size()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            case 3:
                b.resize(at);
                break;
            default:
                if (at < b.size()) {
                    const std::size_t n = 1 + rng.below(std::min<std::size_t>(24, b.size() - at));
                    std::vector<std::uint8_t> run(b.begin() + static_cast<std::ptrdiff_t>(at),
                                                  b.begin() + static_cast<std::ptrdiff_t>(at + n));
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
                }
                break;
        }
    }
    return b;
}

}  // namespace zeta::fuzz
