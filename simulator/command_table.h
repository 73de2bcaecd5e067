// The command table of the simulated analyzer and the execution of parsed
// messages against it. Each entry is one header pattern in the usual notation:
// upper-case letters are the short form, "[NODE]" is optional, "NODE#" takes a
// numeric suffix (default 1), and "*IDN" is a common command. Internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "simulator/analyzer.h"
#include "simulator/scpi_parser.h"

namespace zeta::sim::detail {

/// What the instrument offers the command handlers beyond its model.
class Host {
public:
    /// Blocks until no operation is pending (*WAI, *OPC?); false when the wait was
    /// abandoned by a device clear.
    virtual bool wait_for_operations() = 0;
    /// The status byte as *STB? reports it (bit 6 is the master summary).
    virtual std::uint8_t status_byte() = 0;

protected:
    ~Host() = default;
};

/// Units a numeric parameter may carry.
enum class UnitKind { none, frequency, time, decibel, level };

/// A numeric parameter after suffix scaling.
struct Number {
    enum class Kind { value, min, max, def, up, down };
    Kind kind = Kind::value;
    double value = 0;    ///< in Hz, s or dB; a level is left as sent
    std::string suffix;  ///< a level's unit suffix ("DBM", "V", ...), or empty
};

/// One call of a handler: the unit, its header suffixes and the answer it makes.
class Call {
public:
    Call(Analyzer& a, Host& h, const Unit& u, std::vector<std::uint32_t> suffixes)
        : analyzer(a), host(h), unit(u), suffixes_(std::move(suffixes)) {}

    Analyzer& analyzer;
    Host& host;
    const Unit& unit;

    std::size_t count() const { return unit.params.size(); }
    /// Raises -109 with fewer and -108 with more parameters than allowed.
    void arguments(std::size_t min, std::size_t max) const;
    /// The numeric suffix of the i-th suffixed header node (1 when none was sent).
    std::uint32_t suffix(std::size_t i = 0) const { return i < suffixes_.size() ? suffixes_[i] : 1; }

    Number number(std::size_t i, UnitKind kind) const;
    /// A plain number (MIN/MAX and friends refused).
    double real(std::size_t i) const;
    /// A whole number within lo..hi (-222 outside, rounding to nearest).
    long integer(std::size_t i, long lo, long hi) const;
    /// ON, OFF or a number (non-zero is ON).
    bool boolean(std::size_t i) const;
    /// Character data matched against keywords in header notation ("NORMal");
    /// returns the index of the match, raises -224 when none matches.
    std::size_t choice(std::size_t i, std::initializer_list<std::string_view> keywords) const;
    const std::string& string(std::size_t i) const;
    const std::string& block(std::size_t i) const;
    const Param& param(std::size_t i) const { return unit.params[i]; }

    void answer(std::string text) { answers.push_back(std::move(text)); }
    void answer_number(double value);
    void answer_integer(long long value) { answers.push_back(std::to_string(value)); }
    void answer_bool(bool value) { answers.push_back(value ? "1" : "0"); }
    void answer_string(std::string_view text);
    void answer_block(std::string_view bytes) { answers.push_back(analyzer.block(bytes)); }

    std::vector<std::string> answers;

private:
    std::vector<std::uint32_t> suffixes_;
};

using Handler = void (*)(Call&);

struct Command {
    std::string_view pattern;
    Handler set = nullptr;
    Handler query = nullptr;
    bool set_waits = false;    ///< the command runs after pending operations have ended
    bool query_waits = false;  ///< the query does
};

/// True when text (upper case) is the short or long form of a keyword in header notation.
bool keyword_matches(std::string_view text, std::string_view keyword);

class CommandTable {
public:
    explicit CommandTable(std::span<const Command> commands);

    struct Match {
        const Command* command;
        std::vector<std::uint32_t> suffixes;
    };
    std::optional<Match> find(const Unit& unit) const;

private:
    struct PatternNode {
        std::string long_form;
        std::string short_form;
        bool optional = false;
        bool suffix = false;
    };
    struct Entry {
        const Command* command;
        bool common;
        std::vector<PatternNode> nodes;
    };
    static bool match(const std::vector<PatternNode>& pattern, std::size_t pi, const std::vector<Node>& nodes,
                      std::size_t ni, std::vector<std::uint32_t>& suffixes);

    std::vector<Entry> entries_;
    // The entries a unit's first node can start, by that node's name (short and long
    // forms, and those behind optional leading nodes), in table order; the common
    // commands apart. A table with a pattern of optional nodes only is searched whole.
    std::unordered_map<std::string, std::vector<std::size_t>> by_first_;
    std::unordered_map<std::string, std::vector<std::size_t>> common_;
    bool indexed_ = true;
};

/// The analyzer's full command set.
const CommandTable& analyzer_commands();

/// Runs one parsed message; the answers of its queries in order. aborted is set when
/// a device clear ended a wait (the answers are then meaningless).
struct Execution {
    std::vector<std::string> answers;
    bool aborted = false;
};
Execution execute_message(Analyzer& analyzer, Host& host, const std::vector<Unit>& units);
/// True when a unit of the message may wait for pending operations (*WAI, *OPC?):
/// executing it may call Host::wait_for_operations.
bool message_may_wait(const std::vector<Unit>& units);

/// Formats a real number the way the analyzer answers (+1.55000000000E+09).
std::string format_real(double value);

}  // namespace zeta::sim::detail
