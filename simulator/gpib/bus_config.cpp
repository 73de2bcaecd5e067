// Parsing of the bus configuration text: statements of words and key=value pairs,
// checked as a whole (boards named once, devices on configured boards at free
// addresses) so that a bad configuration never half applies.
#include "simulator/gpib/bus_config.h"

#include <charconv>
#include <cmath>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "simulator/models.h"

namespace zeta::sim::gpib {

namespace {

// One piece of a statement between blanks. The flag tells "key=", whose value is empty, from a
// bare "key"; the callers depend on this, since "pad 5" arrives as two bare words and "pad=5" as
// one pair.
struct Word {
    std::string key;    ///< the whole word when it has no '='
    std::string value;  ///< after '=', quotes removed
    bool has_value = false;
};

// Splits at blanks outside quotes. Quotes may open anywhere in a word and are dropped, so
// serial="A 1"B gives the key serial and the value A 1B. A newline is not a separator here;
// parse_config has already cut its text into rows.
std::vector<Word> split_words(std::string_view text) {
    std::vector<Word> words;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t' || text[i] == '\r') {
            ++i;
            continue;
        }
        Word w;
        // Points at the half being filled: the key until the first unquoted '=', then the value.
        // It refers into w, so w may be moved away only once the word is complete.
        std::string* into = &w.key;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') {
            const char c = text[i];
            // Just the first '=' splits the word: a=b=c gives the key a and the value b=c.
            if (c == '=' && !w.has_value) {
                w.has_value = true;
                into = &w.value;
                ++i;
            } else if (c == '"') {
                const std::size_t close = text.find('"', i + 1);
                if (close == std::string_view::npos)
                    throw ConfigError(fmt::format("a quoted value has no closing quote: {}", text.substr(i)));
                // The quoted run is copied unexamined, so blanks and '=' inside it are plain text.
                // An empty pair of quotes adds no characters, yet still yields a word.
                into->append(text.substr(i + 1, close - i - 1));
                i = close + 1;
            } else {
                into->push_back(c);
                ++i;
            }
        }
        words.push_back(std::move(w));
    }
    return words;
}

// Accepts plain decimal text that is used up completely. "12x" fails because p stops before the
// end, "0x60" because it stops at the x, and a value too large for int through ec. Both limits are
// inclusive.
int parse_int(const std::string& text, const char* what, int low, int high) {
    int value = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || p != end || value < low || value > high)
        throw ConfigError(fmt::format("{} \"{}\" is not a number from {} to {}", what, text, low, high));
    return value;
}

// from_chars also reads "inf" and "nan", hence the finite check beside the range check. Exponents
// are allowed: "1e3" gives 1000, the highest scale accepted.
double parse_scale(const std::string& text, const char* what) {
    double value = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || p != end || !std::isfinite(value) || !valid_time_scale(value))
        throw ConfigError(fmt::format("{} \"{}\" is not a number from 0 to 1000", what, text));
    return value;
}

// The spellings are matched exactly, so "Yes" is refused. The argument what names the key in the
// message.
bool parse_yes_no(const std::string& text, const char* what) {
    if (text == "yes" || text == "1" || text == "on" || text == "true") return true;
    if (text == "no" || text == "0" || text == "off" || text == "false") return false;
    throw ConfigError(fmt::format("{} \"{}\" is not yes or no", what, text));
}

// Two steps, because the allowed values have a gap: 50 passes the range 0 to 126 but is then
// refused by valid_sad, while 0 and 96 pass both.
int parse_sad(const std::string& text) {
    const int sad = parse_int(text, "sad", 0, kLastSad);
    if (!valid_sad(sad)) throw ConfigError(fmt::format("sad {} is not 0 (none) or 96 to 126", sad));
    return sad;
}

// Reads the pairs from index first on. Instrument values wait in optionals until every word has
// been read, because naming a model replaces the whole instrument: "serial=X model=M" must keep X
// although the model comes later. If a key is repeated, the last one wins, and keys not given
// leave the device's value or the model's.
void apply_device_words(const std::vector<Word>& words, std::size_t first, DeviceConfig& device) {
    std::optional<std::string> model, firmware, serial, manufacturer;
    std::optional<std::vector<std::string>> options;
    std::optional<std::uint64_t> seed;
    std::optional<double> sweep_scale;
    for (std::size_t i = first; i < words.size(); ++i) {
        const Word& w = words[i];
        if (!w.has_value)
            throw ConfigError(fmt::format("\"{}\" is not a key=value pair", w.key));
        if (w.key == "sad") {
            device.sad = parse_sad(w.value);
        } else if (w.key == "model") {
            if (w.value.empty()) throw ConfigError("model is empty");
            model = w.value;
        } else if (w.key == "firmware") {
            if (w.value.empty()) throw ConfigError("firmware is empty");
            firmware = w.value;
        } else if (w.key == "serial") {
            serial = w.value;
        } else if (w.key == "manufacturer") {
            manufacturer = w.value;
        } else if (w.key == "options") {
            std::vector<std::string> codes;
            // A view into w.value that shrinks from the front; each code is copied into codes. An
            // empty value skips the loop and still sets the optional, so "options=" replaces the
            // list with an empty one.
            std::string_view rest = w.value;
            while (!rest.empty()) {
                const std::size_t comma = rest.find(',');
                // Without a comma, find returns npos and substr takes all that is left, which
                // makes it the last code.
                const std::string_view code = rest.substr(0, comma);
                if (code.empty()) throw ConfigError(fmt::format("options \"{}\" holds an empty code", w.value));
                codes.emplace_back(code);
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
            options = std::move(codes);
        } else if (w.key == "seed") {
            std::uint64_t value = 0;
            const char* end = w.value.data() + w.value.size();
            // The unsigned parse refuses a minus sign, and a number beyond 64 bits comes back as
            // an error instead of wrapping.
            auto [p, ec] = std::from_chars(w.value.data(), end, value);
            if (w.value.empty() || ec != std::errc() || p != end)
                throw ConfigError(fmt::format("seed \"{}\" is not a whole number", w.value));
            seed = value;
        } else if (w.key == "sweep_time_scale") {
            sweep_scale = parse_scale(w.value, "sweep_time_scale");
        } else {
            throw ConfigError(fmt::format("unknown key \"{}\" (expected sad, model, firmware, options, serial, "
                                          "manufacturer, seed or sweep_time_scale)",
                                          w.key));
        }
    }
    // A named model gets the facts of that model; the rest override them.
    if (model) device.instrument = config_for_model(*model, firmware.value_or(device.instrument.firmware));
    // Needed apart from the model lookup: firmware may be given without a model, and then this is
    // the line that stores it.
    if (firmware) device.instrument.firmware = *firmware;
    if (options) device.instrument.options = std::move(*options);
    if (serial) device.instrument.serial_number = *serial;
    if (manufacturer) device.instrument.manufacturer = *manufacturer;
    if (seed) device.instrument.seed = *seed;
    if (sweep_scale) device.instrument.time_scale = *sweep_scale;
}

// The checks between statements, in the order of the statements.
class Checker {
public:
    // emplace leaves an existing entry alone, so on a duplicate the iterator still holds the line
    // of the first board statement for the message.
    void board(const BoardConfig& b, int line) {
        auto [it, fresh] = board_lines_.emplace(b.index, line);
        if (!fresh)
            throw ConfigError(fmt::format("board {} is configured twice (first on line {})", b.index, it->second));
        pads_[b.index] = b.pad;
    }

    // Devices may come before the board line; their checks run at the end.
    void device(const DeviceConfig& d, int line) { devices_.push_back({d.board, d.pad, d.sad, line}); }

    // Call it once all statements are read. It runs outside the per-line catch of parse_config, so
    // its messages add their own "line N: " prefix from the stored line.
    void finish() const {
        std::map<std::pair<int, int>, std::pair<int, int>> at;  // (board, pad) -> (sad, line)
        for (const auto& d : devices_) {
            const auto where = [&] { return fmt::format("line {}: ", d.line); };
            auto pad = pads_.find(d.board);
            if (pad == pads_.end())
                throw ConfigError(where() + fmt::format("device on board {}, which no board line configures", d.board));
            // Secondary addresses don't help here: a device at the board's own primary address is
            // refused whatever its sad.
            if (pad->second == d.pad)
                throw ConfigError(where() + fmt::format("primary address {} is the address of board {} itself", d.pad,
                                                        d.board));
            // Compares each device with those placed before it and stops at itself. Each pair is
            // thus tested once, and the error is charged to the later statement while naming the
            // earlier line.
            for (const auto& other : devices_) {
                if (&other == &d) break;
                if (other.board != d.board || other.pad != d.pad) continue;
                if (other.sad == d.sad)
                    throw ConfigError(where() + fmt::format("board {} already has a device at {} (line {})", d.board,
                                                            describe(d.pad, d.sad), other.line));
                // Several devices may share a primary address if each has its own secondary: 5/96
                // and 5/97 pass, but a plain 5 beside 5/96 does not.
                if (other.sad == 0 || d.sad == 0)
                    throw ConfigError(where() + fmt::format("primary address {} on board {} cannot hold devices both "
                                                            "with and without a secondary address (line {})",
                                                            d.pad, d.board, other.line));
            }
        }
    }

    static std::string describe(int pad, int sad) {
        return sad ? fmt::format("primary address {} sad {}", pad, sad) : fmt::format("primary address {}", pad);
    }

private:
    struct Placed {
        int board, pad, sad, line;
    };
    std::map<int, int> board_lines_;
    std::map<int, int> pads_;
    std::vector<Placed> devices_;
};

// Handles one statement whose comment and ';' are already removed. Errors thrown here carry no
// line number; parse_config adds it. A blank statement is accepted and does nothing.
void parse_statement(std::string_view statement, int line, BusConfig& config, Checker& checker) {
    const std::vector<Word> words = split_words(statement);
    if (words.empty()) return;
    const Word& head = words[0];
    if (head.has_value) throw ConfigError(fmt::format("\"{}={}\" does not start a statement", head.key, head.value));
    if (head.key == "time_scale") {
        // The number is a bare word, so it sits in key, not in value. A repeated time_scale
        // replaces the former one.
        if (words.size() != 2 || words[1].has_value) throw ConfigError("time_scale takes one number");
        config.time_scale = parse_scale(words[1].key, "time_scale");
    } else if (head.key == "board") {
        if (words.size() < 2 || words[1].has_value) throw ConfigError("board needs its number");
        BoardConfig b;
        b.index = parse_int(words[1].key, "board number", 0, kBoardCount - 1);
        for (std::size_t i = 2; i < words.size(); ++i) {
            const Word& w = words[i];
            // Both "pad 5" and "pad=5" are accepted. The first form uses up the following word as
            // well, hence the extra step of i.
            if (w.key == "pad" && !w.has_value) {
                if (i + 1 >= words.size() || words[i + 1].has_value) throw ConfigError("pad needs a number");
                b.pad = parse_int(words[++i].key, "pad", 0, kMaxPad);
            } else if (w.key == "pad") {
                b.pad = parse_int(w.value, "pad", 0, kMaxPad);
            } else if (w.key == "sc" && w.has_value) {
                b.system_controller = parse_yes_no(w.value, "sc");
            } else {
                throw ConfigError(fmt::format("board: unknown word \"{}\" (expected pad <n> or sc=yes|no)", w.key));
            }
        }
        checker.board(b, line);
        config.boards.push_back(b);
    } else if (head.key == "device") {
        if (words.size() < 3 || words[1].has_value || words[2].has_value)
            throw ConfigError("device needs a board number and a primary address");
        DeviceConfig d;
        d.board = parse_int(words[1].key, "board number", 0, kBoardCount - 1);
        d.pad = parse_int(words[2].key, "primary address", 0, kMaxPad);
        apply_device_words(words, 3, d);
        // The checker copies just the address numbers and the line, so the device itself can be
        // moved into the config next.
        checker.device(d, line);
        config.devices.push_back(std::move(d));
    } else {
        throw ConfigError(fmt::format("unknown statement \"{}\" (expected board, device or time_scale)", head.key));
    }
}

}  // namespace

// Works on local objects and returns them after finish has passed, so a caller gets either a
// checked configuration or an exception. Empty text gives a configuration without boards or
// devices.
BusConfig parse_config(std::string_view text) {
    BusConfig config;
    Checker checker;
    int line = 0;
    std::size_t pos = 0;
    for (;;) {
        ++line;
        const std::size_t nl = text.find('\n', pos);
        std::string_view row = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // ';' ends a statement and '#' starts a comment, both outside quotes.
        bool quoted = false;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= row.size(); ++i) {
            // One step past the row acts as a ';', so the last statement needs no terminator. The
            // step also gets through when a quote is still open, and split_words then reports the
            // missing closing quote.
            const char c = i < row.size() ? row[i] : ';';
            if (c == '"') quoted = !quoted;
            if (quoted && i < row.size()) continue;
            if (c != ';' && c != '#') continue;
            try {
                parse_statement(row.substr(start, i - start), line, config, checker);
            } catch (const ConfigError& e) {
                throw ConfigError(fmt::format("line {}: {}", line, e.what()));
            }
            // Leaves the row before the comment text is scanned, so quotes in a comment don't
            // count.
            if (c == '#') break;
            start = i + 1;
        }
        if (nl == std::string_view::npos) break;
        // After a final newline pos equals the text size, which substr allows; the loop then reads
        // one empty row and ends.
        pos = nl + 1;
    }
    checker.finish();
    return config;
}

// Starts at word 0 since there is no statement head. The address checks of Checker are not run
// here.
void parse_device_options(std::string_view text, DeviceConfig& device) {
    apply_device_words(split_words(text), 0, device);
}

// Built directly, without the parser or Checker, so edits must keep their rules by hand: here 18
// differs from the board's own address 0.
BusConfig default_config() {
    BusConfig config;
    config.boards.push_back(BoardConfig{0, 0, true});
    DeviceConfig analyzer;
    analyzer.board = 0;
    analyzer.pad = 18;
    config.devices.push_back(std::move(analyzer));
    return config;
}

}  // namespace zeta::sim::gpib
