// The simulated analyzer's SCPI front end: message framing over a byte stream and
// the parser that turns one program message into program message units with
// absolute headers (the ";" and ":" path rules applied) and typed parameters.
// Internal to the simulator; it shares no code with any controller-side parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zeta::sim::detail {

/// Splits a byte stream into program messages. A message ends with END on its
/// last byte, or with a line feed outside a definite-length block (and outside an
/// indefinite block, which only END ends). The terminating line feed is dropped.
class MessageFramer {
public:
    struct Message {
        std::string bytes;
        bool overflow = false;  ///< longer than the input buffer; bytes is empty
    };

    explicit MessageFramer(std::size_t max_message_bytes = std::size_t{64} << 20)
        : max_bytes_(max_message_bytes) {}

    /// Feeds bytes; every message they complete is appended to out.
    void feed(std::span<const std::uint8_t> bytes, bool end, std::vector<Message>& out);
    /// True when no part of a message is buffered.
    bool idle() const { return !started_; }
    void reset();

private:
    enum class State { normal, string, hash, block_digits, block_data, indefinite };
    void complete(std::vector<Message>& out);
    void append(const std::uint8_t* p, std::size_t n);

    std::size_t max_bytes_;
    std::string buffer_;
    bool started_ = false;
    bool overflow_ = false;
    State state_ = State::normal;
    char quote_ = 0;
    int digits_left_ = 0;
    std::uint64_t block_left_ = 0;
};

/// One parameter of a program message unit.
struct Param {
    enum class Kind { numeric, character, string, block };
    Kind kind = Kind::numeric;
    double number = 0.0;   ///< numeric (decimal or #H/#Q/#B)
    std::string suffix;    ///< numeric: unit suffix in upper case, or empty
    std::string text;      ///< character: upper case; string: contents; block: the bytes
};

/// One header node as sent: the mnemonic in upper case without its numeric suffix.
struct Node {
    std::string name;
    std::optional<std::uint32_t> suffix;
};

/// One program message unit.
struct Unit {
    bool common = false;       ///< "*IDN?" and the like: nodes holds the one mnemonic
    std::vector<Node> nodes;   ///< the absolute header path
    bool query = false;
    std::vector<Param> params;
    int error = 0;             ///< non-zero: the message could not be parsed from here on
};

/// Parses a whole program message (without its terminator). Empty units (";;",
/// a trailing ";") are skipped. At the first syntax error the result ends with a
/// unit that carries the error number, and nothing after it is parsed.
std::vector<Unit> parse_message(std::string_view message);

/// Longest program mnemonic, character data and suffix accepted.
inline constexpr std::size_t max_mnemonic_length = 12;

}  // namespace zeta::sim::detail
