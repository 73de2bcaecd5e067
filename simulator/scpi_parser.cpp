/*
 * Works in two stages on the bytes sent to the simulated instrument. The framer is a state machine
 * that finds where each message ends; it keeps its state between feed calls, so a message may
 * arrive in pieces. The parser then goes once, left to right, over a whole message and resolves
 * each header against the path left by an earlier one. Both stages interpret quotes and # blocks
 * and have to agree on them, or a message would be cut in the wrong place. Syntax errors travel as
 * an internal exception and come out as a unit's error number.
 */
#include "simulator/scpi_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zeta::sim::detail {

// ---- framing ----------------------------------------------------------------------

void MessageFramer::reset() {
    // After complete has moved buffer_ away its content is unspecified, and this clear makes it
    // empty again. The size limit is kept.
    buffer_.clear();
    started_ = false;
    overflow_ = false;
    state_ = State::normal;
    quote_ = 0;
    digits_left_ = 0;
    block_left_ = 0;
}

void MessageFramer::append(const std::uint8_t* p, std::size_t n) {
    if (overflow_) return;
    // A message of exactly max_bytes_ still fits.
    if (buffer_.size() + n > max_bytes_) {
        // The message is dropped, but its end must still be found.
        overflow_ = true;
        buffer_.clear();
        buffer_.shrink_to_fit();
        return;
    }
    buffer_.append(reinterpret_cast<const char*>(p), n);
}

// Resets the framer as well, so an unclosed string or a short block cannot change how the next
// message is read.
void MessageFramer::complete(std::vector<Message>& out) {
    Message m;
    m.overflow = overflow_;
    if (!overflow_) m.bytes = std::move(buffer_);
    out.push_back(std::move(m));
    reset();
}

void MessageFramer::feed(std::span<const std::uint8_t> bytes, bool end, std::vector<Message>& out) {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        started_ = true;
        if (state_ == State::block_data) {
            // Block contents go in whole: any byte, line feeds included.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(block_left_, n - i));
            append(bytes.data() + i, take);
            i += take;
            block_left_ -= take;
            if (block_left_ == 0) state_ = State::normal;
            // END inside a block closes the message even if bytes are still owed. When the parser
            // reads such a block it finds the length too large and reports -161.
            if (i == n && end) complete(out);
            continue;
        }
        const std::uint8_t c = bytes[i];
        const bool last = end && i + 1 == n;
        ++i;
        bool terminator = false;
        switch (state_) {
            // What follows the # decides. In #15HELLO the 1 says that one length digit follows,
            // the 5 sets block_left_, and the next five bytes are taken whole.
            case State::hash:
                if (c >= '1' && c <= '9') {
                    state_ = State::block_digits;
                    digits_left_ = c - '0';
                    block_left_ = 0;
                    break;
                }
                if (c == '0') {
                    state_ = State::indefinite;
                    break;
                }
                // Not a block, as in #HFF, so the byte gets the normal treatment: it may be a line
                // feed, a quote or another #.
                state_ = State::normal;
                [[fallthrough]];
            case State::normal:
                if (c == '\n') terminator = true;
                else if (c == '"' || c == '\'') {
                    state_ = State::string;
                    quote_ = static_cast<char>(c);
                } else if (c == '#') {
                    state_ = State::hash;
                }
                break;
            // A doubled quote needs no case of its own: the first closes the string and the second
            // opens it again at once.
            case State::string:
                // An unterminated string ends with the message; the parser reports it.
                if (c == '\n') terminator = true;
                else if (c == static_cast<std::uint8_t>(quote_)) state_ = State::normal;
                break;
            case State::block_digits:
                if (c >= '0' && c <= '9') {
                    // Saturate: a silly length only makes the block run to END.
                    if (block_left_ < (std::uint64_t{1} << 60)) block_left_ = block_left_ * 10 + (c - '0');
                    // A zero length, as in #10, has no data to wait for.
                    if (--digits_left_ == 0) state_ = block_left_ ? State::block_data : State::normal;
                } else {
                    state_ = State::normal;
                    if (c == '\n') terminator = true;
                }
                break;
            case State::indefinite:
                // Only line feed with END ends an indefinite block.
                if (c == '\n' && last) terminator = true;
                break;
            case State::block_data:
                break;
        }
        // Skips the append, so the line feed is not stored, and the test of last, so a line feed
        // carrying END does not complete a second message. A line feed on its own still yields an
        // empty message.
        if (terminator) {
            complete(out);
            continue;
        }
        append(&c, 1);
        if (last) complete(out);
    }
    // An empty write with END ends a message sent in earlier pieces.
    if (n == 0 && end && started_) complete(out);
}

// ---- parsing ----------------------------------------------------------------------

namespace {

// Plain ASCII ranges, so the locale has no say, and bytes above 127, which may be negative as
// char, match nothing.
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// 488.2 white space: every control character and the blank, the line feed included
// (one can only appear here when END ended the message after it).
bool is_space(char c) { return static_cast<unsigned char>(c) <= 32; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Good for one run, since pos_ is not rewound. peek has no bounds check, so a helper either tests
// at_end first or is entered with a character waiting.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    std::vector<Unit> run() {
        std::vector<Unit> out;
        for (;;) {
            skip_space();
            if (at_end()) break;
            if (peek() == ';') {
                ++pos_;
                continue;
            }
            Unit unit;
            try {
                parse_unit(unit);
            } catch (const Fail& f) {
                // The half-built unit is dropped for a fresh one, so the error comes without nodes
                // or parameters. Units finished earlier are kept. Parsing stops because pos_ may
                // be in the middle of anything.
                Unit bad;
                bad.error = f.number;
                out.push_back(std::move(bad));
                break;
            }
            out.push_back(std::move(unit));
        }
        return out;
    }

private:
    struct Fail {
        int number;
    };

    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }
    void skip_space() {
        while (!at_end() && is_space(peek())) ++pos_;
    }
    [[noreturn]] static void fail(int number) { throw Fail{number}; }

    std::string mnemonic() {
        if (at_end() || !is_alpha(peek())) fail(-102);
        std::string m;
        while (!at_end() && (is_alpha(peek()) || is_digit(peek()) || peek() == '_')) m += upper(s_[pos_++]);
        // Digits count towards the limit, since a numeric suffix is still attached here.
        if (m.size() > max_mnemonic_length) fail(-112);
        return m;
    }

    // TRAC2 becomes TRAC with suffix 2, while TRAC alone leaves the optional empty, so a missing
    // suffix can be told from a number. The length limit in mnemonic leaves at most 11 digits,
    // which cannot overflow v before the range test.
    static Node split_suffix(std::string m) {
        Node node;
        std::size_t cut = m.size();
        while (cut > 1 && is_digit(m[cut - 1])) --cut;
        if (cut < m.size()) {
            std::uint64_t v = 0;
            for (std::size_t i = cut; i < m.size(); ++i) v = v * 10 + static_cast<std::uint64_t>(m[i] - '0');
            if (v > 0xFFFFFFFFu) fail(-114);
            node.suffix = static_cast<std::uint32_t>(v);
        }
        m.resize(cut);
        node.name = std::move(m);
        return node;
    }

    // Entered on a non-blank character. Returns with pos_ at the end or on the ';' that run then
    // skips.
    void parse_unit(Unit& unit) {
        if (peek() == '*') {
            ++pos_;
            // Leaves path_ alone, so a common command between two units does not disturb the
            // header path.
            unit.common = true;
            unit.nodes.push_back(Node{mnemonic(), std::nullopt});
        } else {
            bool absolute = false;
            if (peek() == ':') {
                absolute = true;
                ++pos_;
            }
            // After SENS:FREQ:STAR 1 the path is SENS:FREQ, so a following STOP 2 becomes
            // SENS:FREQ:STOP. A leading colon starts from an empty path.
            std::vector<Node> nodes = absolute ? std::vector<Node>{} : path_;
            for (;;) {
                nodes.push_back(split_suffix(mnemonic()));
                if (!at_end() && peek() == ':') {
                    ++pos_;
                    continue;
                }
                break;
            }
            // The next header without a leading colon starts below this one's parent.
            path_.assign(nodes.begin(), nodes.end() - 1);
            unit.nodes = std::move(nodes);
        }
        // The question mark must touch the header; after a blank it would be read as a parameter
        // and fail with -101.
        if (!at_end() && peek() == '?') {
            unit.query = true;
            ++pos_;
        }
        if (at_end() || peek() == ';') return;
        if (!is_space(peek())) fail(-102);
        skip_space();
        if (at_end() || peek() == ';') return;
        for (;;) {
            unit.params.push_back(parameter());
            skip_space();
            if (at_end() || peek() == ';') return;
            if (peek() != ',') fail(-103);
            ++pos_;
            skip_space();
            // A comma demands another parameter, and parameter relies on a character being there.
            if (at_end() || peek() == ';') fail(-102);
        }
    }

    Param parameter() {
        const char c = peek();
        if (c == '"' || c == '\'') return string_data();
        if (c == '#') return hash_data();
        if (c == '+' || c == '-' || c == '.' || is_digit(c)) return decimal();
        if (is_alpha(c)) {
            Param p;
            p.kind = Param::Kind::character;
            while (!at_end() && (is_alpha(peek()) || is_digit(peek()) || peek() == '_')) p.text += upper(s_[pos_++]);
            if (p.text.size() > max_mnemonic_length) fail(-144);
            return p;
        }
        if (c == '(') fail(-178);
        fail(-101);
    }

    // Only the kind of quote that opened the string ends it; the other kind is plain text. 'it''s'
    // yields it's.
    Param string_data() {
        const char q = s_[pos_++];
        Param p;
        p.kind = Param::Kind::string;
        for (;;) {
            if (at_end()) fail(-151);
            const char c = s_[pos_++];
            if (c == q) {
                if (!at_end() && peek() == q) {
                    p.text += q;
                    ++pos_;
                    continue;
                }
                return p;
            }
            p.text += c;
        }
    }

    Param hash_data() {
        ++pos_;
        if (at_end()) fail(-161);
        const char c = peek();
        Param p;
        if (c >= '1' && c <= '9') {
            const std::size_t digits = static_cast<std::size_t>(c - '0');
            ++pos_;
            // Written as a subtraction, which cannot wrap because pos_ does not pass the size. For
            // #15HELLO digits is 1, length 5 and the text HELLO.
            if (s_.size() - pos_ < digits) fail(-161);
            std::uint64_t length = 0;
            for (std::size_t i = 0; i < digits; ++i) {
                const char d = s_[pos_++];
                if (!is_digit(d)) fail(-161);
                length = length * 10 + static_cast<std::uint64_t>(d - '0');
            }
            if (length > s_.size() - pos_) fail(-161);
            p.kind = Param::Kind::block;
            p.text.assign(s_.substr(pos_, static_cast<std::size_t>(length)));
            pos_ += static_cast<std::size_t>(length);
            return p;
        }
        if (c == '0') {
            // An indefinite block runs to the end of the message.
            ++pos_;
            p.kind = Param::Kind::block;
            p.text.assign(s_.substr(pos_));
            pos_ = s_.size();
            return p;
        }
        int base = 0;
        switch (upper(c)) {
            case 'H': base = 16; break;
            case 'Q': base = 8; break;
            case 'B': base = 2; break;
            default: fail(-102);
        }
        ++pos_;
        double value = 0;
        std::size_t count = 0;
        while (!at_end()) {
            const char d = upper(peek());
            int v = -1;
            if (is_digit(d)) v = d - '0';
            else if (d >= 'A' && d <= 'F') v = d - 'A' + 10;
            if (v < 0 || v >= base) {
                // A letter or digit outside the base is an error, like the 2 in #B12, while a
                // blank, comma or ';' just ends the number.
                if (is_alpha(d) || is_digit(d)) fail(-121);
                break;
            }
            // #HFF gives 15 * 16 + 15 = 255. A double holds integers exactly up to 2^53; larger
            // values may be rounded.
            value = value * base + v;
            ++pos_;
            ++count;
        }
        if (count == 0) fail(-121);
        if (count > 64) fail(-124);
        p.kind = Param::Kind::numeric;
        p.number = value;
        return p;
    }

    Param decimal() {
        const std::size_t start = pos_;
        bool negative = false;
        if (peek() == '+' || peek() == '-') {
            negative = peek() == '-';
            ++pos_;
        }
        const std::size_t digits_start = pos_;
        std::size_t mantissa_digits = 0;
        while (!at_end() && is_digit(peek())) {
            ++pos_;
            ++mantissa_digits;
        }
        if (!at_end() && peek() == '.') {
            ++pos_;
            while (!at_end() && is_digit(peek())) {
                ++pos_;
                ++mantissa_digits;
            }
        }
        if (mantissa_digits == 0) fail(-121);
        if (mantissa_digits > 255) fail(-124);
        // E starts an exponent only when a digit follows, with or without a sign between.
        // Otherwise pos_ stays put and the letter begins the unit: 2EV is 2 with the suffix EV.
        if (!at_end() && upper(peek()) == 'E') {
            std::size_t e = pos_ + 1;
            if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
            if (e < s_.size() && is_digit(s_[e])) {
                pos_ = e;
                std::size_t exp_digits = 0;
                while (!at_end() && is_digit(peek())) {
                    ++pos_;
                    ++exp_digits;
                }
                if (exp_digits > 6) fail(-123);
            }
        }
        (void)start;
        // from_chars takes no leading '+'; the sign is put back afterwards.
        double value = 0;
        const char* first = s_.data() + digits_start;
        const char* last = s_.data() + pos_;
        const auto r = std::from_chars(first, last, value, std::chars_format::general);
        // At most 255 mantissa digits stay inside the range of a double, so the sign of the
        // exponent tells the two cases apart: 1E-400 becomes 0 and 1E400 fails with -123.
        if (r.ec == std::errc::result_out_of_range) {
            // Underflow reads as zero; overflow is an error.
            const std::string_view text(first, static_cast<std::size_t>(last - first));
            const auto epos = text.find_first_of("eE");
            if (epos == std::string_view::npos || text.substr(epos + 1).find('-') == std::string_view::npos)
                fail(-123);
            value = 0;
        } else if (r.ec != std::errc() || r.ptr != last) {
            fail(-121);
        }
        if (!std::isfinite(value)) fail(-123);
        Param p;
        p.kind = Param::Kind::numeric;
        p.number = negative ? -value : value;
        // A unit suffix may follow, with or without white space before it.
        std::size_t look = pos_;
        while (look < s_.size() && is_space(s_[look])) ++look;
        if (look < s_.size() && is_alpha(s_[look])) {
            // The blanks are passed only when a letter follows. 10 MHZ and 10MHz both give 10 with
            // the suffix MHZ.
            pos_ = look;
            while (!at_end() && (is_alpha(peek()) || peek() == '/')) p.suffix += upper(s_[pos_++]);
            if (p.suffix.size() > max_mnemonic_length) fail(-134);
        }
        return p;
    }

    // Not owned; the message must outlive the parser.
    std::string_view s_;
    std::size_t pos_ = 0;
    // The last header without its final node. Empty at the start, so the first header is read from
    // the root.
    std::vector<Node> path_;
};

}  // namespace

// The units own copies of their text, so message need only live through this call.
std::vector<Unit> parse_message(std::string_view message) { return Parser(message).run(); }

}  // namespace zeta::sim::detail
