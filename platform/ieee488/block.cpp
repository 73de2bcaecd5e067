/*
 * Decodes and encodes "#" blocks and converts their payloads to and from typed numbers. Decoding
 * checks the header byte by byte and returns a Block that views the input, so the input must
 * outlive it; failures are returned as values and put into words from one table. Turning a payload
 * into elements is a separate step with its own byte order. On the encoding side the header is
 * built first, and that is where an oversized payload is refused by an exception.
 */
#include "platform/ieee488/block.h"

#include "platform/ieee488/large_buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace zeta::ieee488 {

namespace {

struct ErrorText {
    BlockError error;
    std::string_view name;
    std::string_view message;
};

// Name and message of each error are kept in one row. The lookup compares values rather than
// indexing, so row order is free, but an error without a row is reported as unknown.
constexpr ErrorText kErrorTexts[] = {
    {BlockError::none, "none", "no error"},
    {BlockError::empty, "empty", "no data"},
    {BlockError::not_a_block, "not_a_block", "not a block (does not begin with \"#\")"},
    {BlockError::truncated_header, "truncated_header", "the data ends inside the block header"},
    {BlockError::bad_header_digit, "bad_header_digit", "the digit after \"#\" is not 0 to 9"},
    {BlockError::bad_length_digit, "bad_length_digit", "a byte of the length field is not a decimal digit"},
    {BlockError::length_exceeds_data, "length_exceeds_data", "announced length is larger than the data"},
    {BlockError::bad_element_size, "bad_element_size", "payload size is not a multiple of the element size"},
    {BlockError::trailing_data, "trailing_data", "data follows the block"},
};

const ErrorText* find_text(BlockError e) noexcept {
    for (const auto& t : kErrorTexts)
        if (t.error == e) return &t;
    return nullptr;
}

bool is_digit(std::uint8_t c) noexcept { return c >= '0' && c <= '9'; }

// Payload stays empty and consumed stays 0, so a failed block gives the caller nothing to read or
// step over. Announced and header are passed only by failures found after the whole header was
// read.
Block failure(BlockError e, std::size_t offset, std::uint64_t announced = 0, std::size_t header = 0) noexcept {
    Block b;
    b.error = e;
    b.error_offset = offset;
    b.announced = announced;
    b.header_size = header;
    return b;
}

// Works by shifting, so neither the host's byte order nor the alignment of p matters. The bytes 12
// 34 (hex) give 0x1234 in big order; in little order the loop starts at the last byte and gives
// 0x3412.
template <class U>
U load_unsigned(const std::uint8_t* p, ByteOrder order) noexcept {
    U v = 0;
    if (order == ByteOrder::big) {
        for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | p[i]);
    } else {
        for (std::size_t i = sizeof(U); i-- > 0;) v = static_cast<U>((v << 8) | p[i]);
    }
    return v;
}

// Byte i counts from the least significant end, so big order fills the slot from the back: 0x1234
// is stored as 12 34, and in little order as 34 12.
template <class U>
void store_unsigned(U v, std::uint8_t* p, ByteOrder order) noexcept {
    for (std::size_t i = 0; i < sizeof(U); ++i) {
        const auto byte = static_cast<std::uint8_t>(v >> (8 * i));
        if (order == ByteOrder::big)
            p[sizeof(U) - 1 - i] = byte;
        else
            p[i] = byte;
    }
}

// Only declared for the general case, so an element type of any other width fails to compile.
template <std::size_t N>
struct UnsignedOf;
template <>
struct UnsignedOf<1> {
    using type = std::uint8_t;
};
template <>
struct UnsignedOf<2> {
    using type = std::uint16_t;
};
template <>
struct UnsignedOf<4> {
    using type = std::uint32_t;
};
template <>
struct UnsignedOf<8> {
    using type = std::uint64_t;
};

}  // namespace

std::string_view block_error_name(BlockError e) noexcept {
    const ErrorText* t = find_text(e);
    return t ? t->name : "unknown";
}

std::string_view block_error_message(BlockError e) noexcept {
    const ErrorText* t = find_text(e);
    return t ? t->message : "unknown block error";
}

Block decode_block(std::span<const std::uint8_t> data, std::size_t element_size) noexcept {
    // A size of 0 would make the remainder checks below divide by zero.
    if (element_size == 0) element_size = 1;
    // The checks run in this order because each one makes the next read valid: data[0] needs one
    // byte, data[1] needs two.
    if (data.empty()) return failure(BlockError::empty, 0);
    if (data[0] != '#') return failure(BlockError::not_a_block, 0);
    if (data.size() < 2) return failure(BlockError::truncated_header, data.size());
    if (!is_digit(data[1])) return failure(BlockError::bad_header_digit, 1);

    Block b;
    const std::size_t digits = static_cast<std::size_t>(data[1] - '0');
    if (digits == 0) {
        // Indefinite: the rest of the message, less the line feed that ends it.
        std::size_t end = data.size();
        // Takes off one line feed at most. For "#0AB" and a line feed, end goes from 5 to 4 and
        // the length is 2.
        if (end > 2 && data[end - 1] == '\n') --end;
        const std::size_t length = end - 2;
        if (length % element_size != 0) return failure(BlockError::bad_element_size, end, length, 2);
        b.indefinite = true;
        b.header_size = 2;
        b.payload = data.subspan(2, length);
        // Counts the line feed as well, so nothing is left over for the caller to step across.
        b.consumed = data.size();
        b.announced = length;
        return b;
    }

    // For "#210" the loop takes length from 0 to 1 to 10, and the header is 4 bytes.
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const std::size_t at = 2 + i;
        if (at >= data.size()) return failure(BlockError::truncated_header, data.size());
        if (!is_digit(data[at])) return failure(BlockError::bad_length_digit, at);
        length = length * 10 + static_cast<std::uint64_t>(data[at] - '0');  // at most 9 digits: no overflow
    }
    const std::size_t header = 2 + digits;
    // Cannot wrap: the loop has already found every length digit inside the data, so the size is
    // at least the header.
    const std::size_t available = data.size() - header;
    // Compared in 64 bits before any narrowing. Past this line the length fits the data, so the
    // casts to size_t below lose nothing.
    if (length > available) return failure(BlockError::length_exceeds_data, data.size(), length, header);
    if (length % element_size != 0)
        return failure(BlockError::bad_element_size, header + static_cast<std::size_t>(length), length, header);
    b.header_size = header;
    b.payload = data.subspan(header, static_cast<std::size_t>(length));
    b.consumed = header + static_cast<std::size_t>(length);
    b.announced = length;
    return b;
}

Block decode_block(std::string_view data, std::size_t element_size) noexcept {
    return decode_block(as_bytes(data), element_size);
}

Block decode_single_block(std::span<const std::uint8_t> data, std::size_t element_size) noexcept {
    Block b = decode_block(data, element_size);
    // An indefinite block already reaches to the end of the message, so no rest remains to be
    // checked.
    if (!b.ok() || b.indefinite) return b;
    const auto rest = data.subspan(b.consumed);
    const bool terminator = rest.empty() || (rest.size() == 1 && (rest[0] == '\n' || rest[0] == '\r')) ||
                            (rest.size() == 2 && rest[0] == '\r' && rest[1] == '\n');
    // The good block is given up here: its payload is dropped, while the announced length and
    // header size are kept for the report.
    if (!terminator) return failure(BlockError::trailing_data, b.consumed, b.announced, b.header_size);
    return b;
}

std::size_t skip_unit_separator(std::span<const std::uint8_t> data, std::size_t pos) noexcept {
    // Moves a copy, so that pos can be returned untouched when the blanks lead to no ";". For " ;
    // #" from 0 the result is 3.
    std::size_t at = pos;
    while (at < data.size() && (data[at] == ' ' || data[at] == '\t' || data[at] == '\r' || data[at] == '\n')) ++at;
    if (at >= data.size() || data[at] != ';') return pos;
    ++at;
    while (at < data.size() && (data[at] == ' ' || data[at] == '\t')) ++at;
    return at;
}

std::string describe(const Block& b) {
    std::string text = "IEEE 488.2 block: ";
    text += block_error_message(b.error);
    switch (b.error) {
        case BlockError::none:
        case BlockError::empty:
        case BlockError::not_a_block:
            break;
        case BlockError::length_exceeds_data:
            // For this error the offset is the input size, so taking off the header leaves the
            // payload bytes that did arrive: 17 bytes starting "#3100" give 17 - 5 = 12 present.
            text += " (" + std::to_string(b.announced) + " bytes announced, " +
                    std::to_string(b.error_offset - b.header_size) + " present)";
            break;
        case BlockError::bad_element_size:
            text += " (" + std::to_string(b.announced) + " bytes of payload)";
            break;
        default:
            text += " (at byte " + std::to_string(b.error_offset) + ")";
            break;
    }
    return text;
}

template <class T>
std::vector<T> decode_elements(std::span<const std::uint8_t> payload, ByteOrder order) {
    using U = typename UnsignedOf<sizeof(T)>::type;
    // The division rounds down: 7 bytes of float make one element and the last 3 bytes are
    // ignored.
    std::vector<T> out(payload.size() / sizeof(T));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = std::bit_cast<T>(load_unsigned<U>(payload.data() + i * sizeof(T), order));
    return out;
}

template <class U>
U swapped(U v) noexcept {
    if constexpr (sizeof(U) == 2) return static_cast<U>(__builtin_bswap16(v));
    else if constexpr (sizeof(U) == 4) return static_cast<U>(__builtin_bswap32(v));
    else if constexpr (sizeof(U) == 8) return static_cast<U>(__builtin_bswap64(v));
    else return v;
}

/// The elements of a payload one after the other, as a forward range for an insert.
template <class T, class U>
struct ElementReader {
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = T;
    const std::uint8_t* at;
    bool swap;
    T operator*() const noexcept {
        U v;
        // Copied rather than read through a cast pointer, because the payload may start at any
        // address: after "#210" it begins at offset 4, after "#3100" at offset 5.
        std::memcpy(&v, at, sizeof(T));
        return std::bit_cast<T>(swap ? swapped(v) : v);
    }
    ElementReader& operator++() noexcept {
        at += sizeof(T);
        return *this;
    }
    ElementReader operator++(int) noexcept {
        ElementReader was = *this;
        at += sizeof(T);
        return was;
    }
    // Compares positions only, so the end must lie a whole number of elements after the start;
    // otherwise the walk would step past it.
    friend bool operator==(const ElementReader& a, const ElementReader& b) noexcept { return a.at == b.at; }
};

// Whole words and one swap each, with the order decided once: a block of megabytes
// converts at memory speed.
template <class T>
void append_elements(std::span<const std::uint8_t> payload, ByteOrder order, std::vector<T>& out) {
    using U = typename UnsignedOf<sizeof(T)>::type;
    // Counting whole elements leaves out a partial last one and puts the end position exactly on
    // an element boundary.
    const std::size_t n = payload.size() / sizeof(T);
    const std::uint8_t* p = payload.data();
    // This may move the storage of out, so payload must not be a view into out itself.
    reserve_large(out, n);
    // Each element built once where it goes (an insert of a counted range: no clearing
    // first, no capacity check per element).
    const bool swap = sizeof(T) > 1 && (order == ByteOrder::big) != (std::endian::native == std::endian::big);
    out.insert(out.end(), ElementReader<T, U>{p, swap}, ElementReader<T, U>{p + n * sizeof(T), swap});
}

template <class T>
std::vector<std::uint8_t> encode_elements(std::span<const T> values, ByteOrder order) {
    using U = typename UnsignedOf<sizeof(T)>::type;
    // Sized in full beforehand, so each element is written to its own slot at i * sizeof(T).
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    for (std::size_t i = 0; i < values.size(); ++i)
        store_unsigned<U>(std::bit_cast<U>(values[i]), out.data() + i * sizeof(T), order);
    return out;
}

// The template bodies are in this source file, so other sources can link only against the element
// types instantiated here. A new type needs a line in the list below.
#define ZETA_IEEE488_ELEMENT(T)                                                                  \
    template std::vector<T> decode_elements<T>(std::span<const std::uint8_t>, ByteOrder);     \
    template void append_elements<T>(std::span<const std::uint8_t>, ByteOrder, std::vector<T>&); \
    template std::vector<std::uint8_t> encode_elements<T>(std::span<const T>, ByteOrder);
ZETA_IEEE488_ELEMENT(std::int8_t)
ZETA_IEEE488_ELEMENT(std::uint8_t)
ZETA_IEEE488_ELEMENT(std::int16_t)
ZETA_IEEE488_ELEMENT(std::uint16_t)
ZETA_IEEE488_ELEMENT(std::int32_t)
ZETA_IEEE488_ELEMENT(std::uint32_t)
ZETA_IEEE488_ELEMENT(std::int64_t)
ZETA_IEEE488_ELEMENT(std::uint64_t)
ZETA_IEEE488_ELEMENT(float)
ZETA_IEEE488_ELEMENT(double)
#undef ZETA_IEEE488_ELEMENT

std::string block_header(std::size_t length) {
    // The digit count has to be a single digit. Ten length digits would begin "#10", which a
    // decoder reads as one length digit, 0, and so as an empty block.
    if (length > kMaxDefiniteLength)
        throw std::length_error("IEEE 488.2 block: payload too large for a definite block");
    const std::string digits = std::to_string(length);
    return "#" + std::to_string(digits.size()) + digits;
}

void append_block(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload) {
    // Made before out is touched, so a payload that is too long throws and leaves out as it was.
    const std::string header = block_header(payload.size());
    // With room for both parts reserved, the two inserts do not reallocate. The reserve itself
    // can, so payload must not view out.
    out.reserve(out.size() + header.size() + payload.size());
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
}

void append_block(std::string& out, std::span<const std::uint8_t> payload) {
    out += block_header(payload.size());
    // The size is passed explicitly, so zero bytes in the payload are kept.
    out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
}

std::vector<std::uint8_t> encode_block(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    append_block(out, payload);
    return out;
}

std::vector<std::uint8_t> encode_block(std::string_view payload) { return encode_block(as_bytes(payload)); }

}  // namespace zeta::ieee488
