/*
 * Compiles a list of header patterns into a lookup table and runs parsed messages against it, unit
 * by unit. execute_message finds the entry for a unit, wraps the unit in a Call and invokes the
 * handler, which reads its parameters through the checked accessors and appends its answers.
 * Failures travel as ScpiError exceptions carrying the error number; execute_message hands that
 * number to the analyzer and decides whether the rest of the message still runs. Entries keep
 * pointers to the Command objects, so the list given to the constructor must outlive the table,
 * and where several entries match, the earliest wins.
 */
#include "simulator/command_table.h"

#include <cmath>
#include <exception>

#include <fmt/format.h>

namespace zeta::sim::detail {

namespace {

// Handles ASCII letters by hand, so the result does not depend on the C locale as std::toupper
// would.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_all(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = upper(c);
    return out;
}

// The short form of a keyword in header notation: its leading capitals and digits.
std::string short_form(std::string_view keyword) {
    // MAXHold gives MAXH. A keyword without lower-case letters, such as DBM, gives itself, so its
    // two forms coincide.
    std::string out;
    for (char c : keyword) {
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') out += c;
        else break;
    }
    return out;
}

// Holds a power of ten rather than a factor, so that scaled can choose between multiplying and
// dividing.
struct Scale {
    std::string_view suffix;
    int exponent;
};

// Suffixes with their multipliers. For frequency "MHZ" is mega (the SCPI exception),
// elsewhere a leading M is milli.
// Negative powers are divisions so that 20US is exactly the double nearest 20e-6.
constexpr Scale kFrequency[] = {{"HZ", 0}, {"KHZ", 3}, {"MHZ", 6}, {"MAHZ", 6}, {"GHZ", 9}, {"THZ", 12}};
constexpr Scale kTime[] = {{"S", 0}, {"MS", -3}, {"US", -6}, {"NS", -9}, {"PS", -12}, {"KS", 3}};
constexpr Scale kDecibel[] = {{"DB", 0}};
// Only recognised here, not scaled: level_suffix_unit in commands.cpp holds the factors. A suffix
// added to one list has to be added to the other, or it ends in -131.
constexpr std::string_view kLevel[] = {"DBM", "DBMV", "DBUV", "DBUA", "V", "MV", "UV", "W", "MW", "UW", "NW", "A", "MA", "UA"};

template <std::size_t N>
double scaled(double value, const Scale (&table)[N], const std::string& suffix) {
    // 10^6 is exact as a double while 10^-6 is not, so 20 / 10^6 is rounded only once. The
    // comparison is exact, so the suffix must already be upper case.
    for (const auto& s : table)
        if (s.suffix == suffix)
            return s.exponent >= 0 ? value * std::pow(10.0, s.exponent) : value / std::pow(10.0, -s.exponent);
    throw ScpiError{-131};
}

}  // namespace

// Nothing between the two forms is accepted: for MAXimum, MAX and MAXIMUM match but MAXI does not.
bool keyword_matches(std::string_view text, std::string_view keyword) {
    return text == short_form(keyword) || text == upper_all(keyword);
}

std::string format_real(double value) {
    // Infinity and NaN have no spelling as a number, so the values SCPI reserves for them are sent
    // instead.
    if (!std::isfinite(value)) return std::isnan(value) ? "9.91E+37" : (value > 0 ? "9.9E+37" : "-9.9E+37");
    return fmt::format("{:+.11E}", value);
}

// ---- Call ------------------------------------------------------------------------------

void Call::arguments(std::size_t min, std::size_t max) const {
    if (count() < min) throw ScpiError{-109};
    if (count() > max) throw ScpiError{-108};
}

// Callers must look at the kind of the result before its value: for MIN, MAX, DEF, UP and DOWN the
// value stays 0, and resolving the word is left to them.
Number Call::number(std::size_t i, UnitKind kind) const {
    if (i >= count()) throw ScpiError{-109};
    const Param& p = unit.params[i];
    Number n;
    if (p.kind == Param::Kind::character) {
        static constexpr std::pair<std::string_view, Number::Kind> words[] = {
            {"MINimum", Number::Kind::min}, {"MAXimum", Number::Kind::max}, {"DEFault", Number::Kind::def},
            {"UP", Number::Kind::up},       {"DOWN", Number::Kind::down}};
        for (const auto& [word, k] : words)
            if (keyword_matches(p.text, word)) {
                n.kind = k;
                return n;
            }
        throw ScpiError{-224};
    }
    if (p.kind != Param::Kind::numeric) throw ScpiError{-104};
    n.value = p.number;
    // A bare number counts as being in the base unit already, so 1000 as a frequency is 1000 Hz.
    // For a level the empty suffix tells the caller to assume a unit.
    if (p.suffix.empty()) return n;
    switch (kind) {
        case UnitKind::none: throw ScpiError{-138};
        case UnitKind::frequency: n.value = scaled(n.value, kFrequency, p.suffix); break;
        case UnitKind::time: n.value = scaled(n.value, kTime, p.suffix); break;
        case UnitKind::decibel: n.value = scaled(n.value, kDecibel, p.suffix); break;
        // Level units are not all multiples of one another (dBm to volts is logarithmic), so the
        // value stays as sent and the suffix travels with it for the caller to convert.
        case UnitKind::level: {
            bool known = false;
            for (auto s : kLevel) known = known || s == p.suffix;
            if (!known) throw ScpiError{-131};
            n.suffix = p.suffix;
            break;
        }
    }
    // Scaling up can overflow: 1E305 THZ would be 1E317, beyond the range of a double.
    if (!std::isfinite(n.value)) throw ScpiError{-222};
    return n;
}

double Call::real(std::size_t i) const {
    if (i >= count()) throw ScpiError{-109};
    const Param& p = unit.params[i];
    if (p.kind != Param::Kind::numeric) throw ScpiError{-104};
    if (!p.suffix.empty()) throw ScpiError{-138};
    return p.number;
}

long Call::integer(std::size_t i, long lo, long hi) const {
    const double v = std::round(real(i));
    // Compared before the cast, because converting an out-of-range double to long is undefined;
    // the negated form also catches NaN. With the range 0 to 99, 99.4 becomes 99 and passes, 99.5
    // becomes 100 and raises -222.
    if (!(v >= static_cast<double>(lo) && v <= static_cast<double>(hi))) throw ScpiError{-222};
    return static_cast<long>(v);
}

bool Call::boolean(std::size_t i) const {
    if (i >= count()) throw ScpiError{-109};
    const Param& p = unit.params[i];
    if (p.kind == Param::Kind::character) {
        if (p.text == "ON") return true;
        if (p.text == "OFF") return false;
        throw ScpiError{-224};
    }
    if (p.kind != Param::Kind::numeric) throw ScpiError{-104};
    if (!p.suffix.empty()) throw ScpiError{-138};
    // Rounded first, so 0.4 is OFF while 0.5 and -1 are ON.
    return std::round(p.number) != 0;
}

std::size_t Call::choice(std::size_t i, std::initializer_list<std::string_view> keywords) const {
    if (i >= count()) throw ScpiError{-109};
    const Param& p = unit.params[i];
    if (p.kind != Param::Kind::character) throw ScpiError{-104};
    std::size_t index = 0;
    // Handlers cast the index to enumerations, so the order of the keywords at the call is part of
    // its meaning.
    for (auto k : keywords) {
        if (keyword_matches(p.text, k)) return index;
        ++index;
    }
    throw ScpiError{-224};
}

const std::string& Call::string(std::size_t i) const {
    if (i >= count()) throw ScpiError{-109};
    const Param& p = unit.params[i];
    if (p.kind != Param::Kind::string) throw ScpiError{-104};
    return p.text;
}

const std::string& Call::block(std::size_t i) const {
    if (i >= count()) throw ScpiError{-109};
    const Param& p = unit.params[i];
    if (p.kind != Param::Kind::block) throw ScpiError{-104};
    return p.text;
}

void Call::answer_number(double value) { answers.push_back(format_real(value)); }

void Call::answer_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        out += c;
        // A quote inside the text is doubled, so a"b is sent as "a""b".
        if (c == '"') out += '"';
    }
    out += '"';
    answers.push_back(std::move(out));
}

// ---- table -------------------------------------------------------------------------------

CommandTable::CommandTable(std::span<const Command> commands) {
    for (const auto& c : commands) {
        Entry e;
        e.command = &c;
        std::string_view p = c.pattern;
        e.common = !p.empty() && p[0] == '*';
        if (e.common) {
            // The asterisk is dropped, so *IDN is stored and indexed as IDN; find compares that
            // with the unit's single node and its common flag.
            e.nodes.push_back(PatternNode{upper_all(p.substr(1)), upper_all(p.substr(1)), false, false});
        } else {
            while (!p.empty()) {
                // Splitting at colons comes first, so a pair of brackets must enclose exactly one
                // node, without a colon inside.
                const auto colon = p.find(':');
                std::string_view part = p.substr(0, colon);
                p = colon == std::string_view::npos ? std::string_view() : p.substr(colon + 1);
                PatternNode node;
                // Brackets are stripped before the '#' is looked for, since it stands inside them:
                // [WINDow#] becomes WINDow#, then WINDow with both flags set.
                if (part.size() >= 2 && part.front() == '[' && part.back() == ']') {
                    node.optional = true;
                    part = part.substr(1, part.size() - 2);
                }
                if (!part.empty() && part.back() == '#') {
                    node.suffix = true;
                    part.remove_suffix(1);
                }
                node.long_form = upper_all(part);
                node.short_form = short_form(part);
                e.nodes.push_back(std::move(node));
            }
        }
        // The position this entry gets when it is pushed at the end of the loop body; the index
        // lists refer to it before it exists.
        const std::size_t index = entries_.size();
        auto add = [index](std::vector<std::size_t>& list) {
            // UNIT has the same short and long form and would be listed twice. Indexes only grow,
            // so looking at the last one is enough.
            if (list.empty() || list.back() != index) list.push_back(index);
        };
        if (e.common) {
            add(common_[e.nodes[0].long_form]);
        } else {
            // [SENSe]:FREQuency:CENTer is filed under SENS, SENSE, FREQ and FREQUENCY. The walk
            // stops at the first required node, because no unit can skip it.
            bool all_optional = true;
            for (const PatternNode& node : e.nodes) {
                add(by_first_[node.short_form]);
                add(by_first_[node.long_form]);
                if (!node.optional) {
                    all_optional = false;
                    break;
                }
            }
            if (all_optional) indexed_ = false;
        }
        entries_.push_back(std::move(e));
    }
}

// Backtracking search: a pattern node is first tried against the unit's node, then skipped if it
// is optional. Each suffixed pattern node passed adds one value, sent or not, so Call::suffix
// counts pattern nodes: DISP:TRAC2:Y:RLEV yields 1 for the skipped WINDow and 2 for TRACe.
bool CommandTable::match(const std::vector<PatternNode>& pattern, std::size_t pi, const std::vector<Node>& nodes,
                         std::size_t ni, std::vector<std::uint32_t>& suffixes) {
    // The unit is used up, so what remains of the pattern must be optional: FORM alone matches
    // FORMat:[TRACe]:[DATA] but not FORMat:BORDer.
    if (ni == nodes.size()) {
        for (std::size_t i = pi; i < pattern.size(); ++i) {
            if (!pattern[i].optional) return false;
            if (pattern[i].suffix) suffixes.push_back(1);
        }
        return true;
    }
    if (pi == pattern.size()) return false;
    const PatternNode& p = pattern[pi];
    const Node& n = nodes[ni];
    const std::size_t mark = suffixes.size();
    if ((n.name == p.short_form || n.name == p.long_form) && (!n.suffix || p.suffix)) {
        if (p.suffix) suffixes.push_back(n.suffix.value_or(1));
        if (match(pattern, pi + 1, nodes, ni + 1, suffixes)) return true;
        // Drops the suffixes the failed attempt pushed, which would otherwise shift the later
        // ones.
        suffixes.resize(mark);
    }
    if (p.optional) {
        if (p.suffix) suffixes.push_back(1);
        if (match(pattern, pi + 1, nodes, ni, suffixes)) return true;
        suffixes.resize(mark);
    }
    return false;
}

std::optional<CommandTable::Match> CommandTable::find(const Unit& unit) const {
    auto matches = [&unit](const Entry& e) -> std::optional<Match> {
        if (e.common != unit.common) return std::nullopt;
        if (e.common) {
            if (unit.nodes.size() == 1 && unit.nodes[0].name == e.nodes[0].long_form) return Match{e.command, {}};
            return std::nullopt;
        }
        std::vector<std::uint32_t> suffixes;
        if (match(e.nodes, 0, unit.nodes, 0, suffixes)) return Match{e.command, std::move(suffixes)};
        return std::nullopt;
    };
    // The index only narrows the candidates; match still decides. Its lists are in table order, so
    // the result is the one a full scan would find first.
    if (indexed_ && !unit.nodes.empty()) {
        const auto& index = unit.common ? common_ : by_first_;
        const auto it = index.find(unit.nodes[0].name);
        if (it == index.end()) return std::nullopt;
        for (std::size_t i : it->second)
            if (auto m = matches(entries_[i])) return m;
        return std::nullopt;
    }
    for (const auto& e : entries_)
        if (auto m = matches(e)) return m;
    return std::nullopt;
}

// ---- execution -----------------------------------------------------------------------------

Execution execute_message(Analyzer& analyzer, Host& host, const std::vector<Unit>& units) {
    Execution ex;
    const CommandTable& table = analyzer_commands();
    for (const Unit& unit : units) {
        analyzer.advance();
        // A unit that failed to parse ends the message, but answers made before it are still
        // returned.
        if (unit.error) {
            analyzer.error(unit.error);
            break;
        }
        const auto found = table.find(unit);
        // A known header without the requested form, such as *IDN without its question mark, is
        // treated like an unknown one.
        const Handler handler = !found ? nullptr : unit.query ? found->command->query : found->command->set;
        if (!handler) {
            analyzer.error(-113);
            break;
        }
        // Waiting happens here, before the handler runs, which is why the handlers of *OPC? and
        // *WAI contain no wait themselves.
        if (unit.query ? found->command->query_waits : found->command->set_waits) {
            if (!host.wait_for_operations()) {
                ex.aborted = true;
                return ex;
            }
            // Time may have passed during the wait, so the analyzer is brought up to date again
            // before the handler looks at it.
            analyzer.advance();
        }
        // A query reads; a command may change what the sweeps that ended make.
        if (!unit.query) analyzer.settle_sweeps();
        Call call(analyzer, host, unit, found->suffixes);
        try {
            handler(call);
        } catch (const ScpiError& e) {
            analyzer.error(e.number);
            // A command error leaves the parser out of step with the message.
            if (is_command_error(e.number)) break;
            // *ESE 300;*IDN? raises -222, an execution error, so only the first unit is lost and
            // the identity is still answered.
            continue;
        } catch (const std::exception&) {
            analyzer.error(-310);  // out of memory and the like: the unit is lost, the instrument goes on
            continue;
        }
        // Reached only when the handler returned normally; answers of a query that failed halfway
        // vanish with its Call.
        for (auto& a : call.answers) ex.answers.push_back(std::move(a));
    }
    return ex;
}

// Predicts without running anything, so it has to follow the stopping rules of execute_message:
// units behind a parse error or an unknown header never run, and their waits do not count. A
// handler may still end the message earlier, so true means only that a wait is possible.
bool message_may_wait(const std::vector<Unit>& units) {
    const CommandTable& table = analyzer_commands();
    for (const Unit& unit : units) {
        if (unit.error) return false;  // execution ends here
        const auto found = table.find(unit);
        if (!found) return false;
        if (unit.query ? found->command->query_waits : found->command->set_waits) return true;
    }
    return false;
}

}  // namespace zeta::sim::detail
