/*
 * Checks the reading and writing of IEEE 488.2 arbitrary blocks, where a "#" header comes before
 * raw bytes. A table drives the plain decoder through good and broken input; later tests build on
 * it with compound answers, single blocks, typed elements in both byte orders and the encoder. A
 * decoded payload is a view into the input, so the input has to outlive the Block, and a reader
 * moves on by adding the consumed count. The last tests run the fuzz checks on seeds and on
 * mutated seeds.
 */
#include "platform/ieee488/block.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "fuzz/ieee488_block/block_fuzz.h"

using namespace zeta::ieee488;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the view by its length, so zero bytes inside a payload survive the comparison.
std::string text_of(std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); }

// One row of the decoder table. The payload and consumed fields are compared for good rows,
// error_offset for bad ones; the remaining field of a row is just filled in.
struct Case {
    const char* name;
    // A std::string rather than a literal pointer, because binary_payload holds a zero byte and
    // needs its length of 7 given explicitly.
    std::string input;
    std::size_t element_size;
    BlockError error;
    std::string payload;  // when good
    // Header and payload together: "#15hello" has a 3-byte header and 5 bytes of data, so 8. For
    // an indefinite block a closing line feed counts too: "#0abc\n" gives 6 with a payload of 3.
    std::size_t consumed;
    // For a bad digit this is the index of that digit. For a cut header or payload it is the end
    // of the input, where the next byte was expected: 3 for "#31", 7 for "#15hell". For a wrong
    // element size it is the end of the block, 8 for "#15abcde".
    std::size_t error_offset;  // when bad
};

// The first digit after "#" says how many length digits follow, and zero means an indefinite
// block. Leading zeros in the length are allowed, while blanks and signs are not. Bytes after a
// definite payload are left for the caller: "#13abcdef" yields "abc" and stops at 6. An announced
// length far beyond the data has to be reported, not read.
const Case kCases[] = {
    // good definite blocks
    {"one_digit", "#15hello", 1, BlockError::none, "hello", 8, 0},
    {"empty_payload", "#10", 1, BlockError::none, "", 3, 0},
    {"leading_zeros", "#3005abcde", 1, BlockError::none, "abcde", 10, 0},
    {"stops_at_length", "#13abcdef", 1, BlockError::none, "abc", 6, 0},
    {"binary_payload", std::string("#14\0#;\n", 7), 1, BlockError::none, std::string("\0#;\n", 4), 7, 0},
    {"followed_by_lf", "#12ab\n", 1, BlockError::none, "ab", 5, 0},
    {"nine_digits", "#9000000004wxyz", 4, BlockError::none, "wxyz", 15, 0},
    {"whole_reals", "#18abcdefgh", 4, BlockError::none, "abcdefgh", 11, 0},
    // indefinite blocks take the rest of the message, less the closing line feed
    {"indefinite", "#0abc\n", 1, BlockError::none, "abc", 6, 0},
    {"indefinite_no_lf", "#0abc", 1, BlockError::none, "abc", 5, 0},
    {"indefinite_only_one_lf", "#0ab\n\n", 1, BlockError::none, "ab\n", 6, 0},
    {"indefinite_empty", "#0", 1, BlockError::none, "", 2, 0},
    {"indefinite_empty_lf", "#0\n", 1, BlockError::none, "", 3, 0},
    {"indefinite_reals", "#0abcdefgh\n", 4, BlockError::none, "abcdefgh", 11, 0},
    // not blocks, bad headers
    {"empty", "", 1, BlockError::empty, "", 0, 0},
    {"text", "1,2,3", 1, BlockError::not_a_block, "", 0, 0},
    {"leading_blank", " #15hello", 1, BlockError::not_a_block, "", 0, 0},
    {"hash_alone", "#", 1, BlockError::truncated_header, "", 0, 1},
    {"letter_digit", "#A5hello", 1, BlockError::bad_header_digit, "", 0, 1},
    {"hex_number", "#H1F", 1, BlockError::bad_header_digit, "", 0, 1},
    {"length_cut", "#31", 1, BlockError::truncated_header, "", 0, 3},
    {"no_length", "#4", 1, BlockError::truncated_header, "", 0, 2},
    {"length_letter", "#2a1xyz", 1, BlockError::bad_length_digit, "", 0, 2},
    {"length_blank", "#2 1x", 1, BlockError::bad_length_digit, "", 0, 2},
    {"length_sign", "#2-1x", 1, BlockError::bad_length_digit, "", 0, 2},
    // truncated payloads and huge announced lengths
    {"one_short", "#15hell", 1, BlockError::length_exceeds_data, "", 0, 7},
    {"huge", "#9999999999abc", 1, BlockError::length_exceeds_data, "", 0, 14},
    {"huge_nothing", "#9999999999", 1, BlockError::length_exceeds_data, "", 0, 11},
    // odd sizes
    {"odd_reals", "#15abcde", 4, BlockError::bad_element_size, "", 0, 8},
    {"odd_doubles", "#212abcdefghijkl", 8, BlockError::bad_element_size, "", 0, 16},
    {"odd_indefinite", "#0abcde\n", 4, BlockError::bad_element_size, "", 0, 7},
};

class BlockCases : public ::testing::TestWithParam<Case> {};

TEST_P(BlockCases, Decode) {
    const Case& c = GetParam();
    const Block b = decode_block(c.input, c.element_size);
    // Names are compared in place of enumerators, so a failing row prints words instead of a
    // number.
    EXPECT_EQ(block_error_name(b.error), block_error_name(c.error)) << describe(b);
    if (c.error == BlockError::none) {
        EXPECT_TRUE(b.ok());
        EXPECT_EQ(text_of(b.payload), c.payload);
        // The pointer check that follows also covers empty payloads: for "#10" the view has no
        // bytes but must still begin right after the 3-byte header.
        EXPECT_EQ(b.consumed, c.consumed);
        // The payload is a view into the input, not a copy.
        EXPECT_EQ(reinterpret_cast<const char*>(b.payload.data()), c.input.data() + b.header_size);
    } else {
        EXPECT_FALSE(b.ok());
        EXPECT_TRUE(b.payload.empty());
        // A failed decode consumes nothing, so a loop that adds consumed without looking at ok()
        // would stay where it is.
        EXPECT_EQ(b.consumed, 0u);
        EXPECT_EQ(b.error_offset, c.error_offset);
    }
}

// The row name becomes part of the test name. GoogleTest accepts letters, digits and underscores
// there and needs each name to be different.
INSTANTIATE_TEST_SUITE_P(Table, BlockCases, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Putting names and messages into sets shows that no two errors share one: a duplicate would make
// the set smaller than the list.
TEST(Block, EveryErrorHasANameAndAMessage) {
    std::set<std::string_view> names, messages;
    for (BlockError e : kAllBlockErrors) {
        EXPECT_NE(block_error_name(e), "unknown");
        EXPECT_FALSE(block_error_message(e).empty());
        names.insert(block_error_name(e));
        messages.insert(block_error_message(e));
    }
    EXPECT_EQ(names.size(), std::size(kAllBlockErrors));
    EXPECT_EQ(messages.size(), std::size(kAllBlockErrors));
    // The last enumerator is in the list, so the list has not been left behind.
    EXPECT_EQ(static_cast<int>(kAllBlockErrors[std::size(kAllBlockErrors) - 1]),
              static_cast<int>(std::size(kAllBlockErrors)) - 1);
    // A value outside the enumeration falls back to "unknown". The loop above requires a different
    // name for each listed error, so a forgotten one would show up.
    EXPECT_EQ(block_error_name(static_cast<BlockError>(99)), "unknown");
}

// The detail in brackets depends on the error: announced and present byte counts for a short
// payload, the byte index for a bad digit, the payload size for a wrong element size.
TEST(Block, DescriptionsTellWhatAndWhere) {
    EXPECT_EQ(describe(decode_block("#3100abc")),
              "IEEE 488.2 block: announced length is larger than the data (100 bytes announced, 3 present)");
    EXPECT_EQ(describe(decode_block("#2a1xyz")),
              "IEEE 488.2 block: a byte of the length field is not a decimal digit (at byte 2)");
    EXPECT_EQ(describe(decode_block("#15abcde", 4)),
              "IEEE 488.2 block: payload size is not a multiple of the element size (5 bytes of payload)");
    EXPECT_EQ(describe(decode_block("#10")), "IEEE 488.2 block: no error");
}

// Walks an answer of several blocks the way a reader would. The positions run 0 to 7, past ";" to
// 8, on to 19, past " ; " to 22, and end at 29. The indefinite block has to come last, because it
// takes the rest of the message.
TEST(Block, CompoundAnswerOfThreeBlocks) {
    const std::string answer = "#14abcd;#18efghijkl ; #0mnop\n";
    const auto data = as_bytes(answer);
    std::vector<std::string> payloads;
    std::size_t pos = 0;
    for (;;) {
        const Block b = decode_block(data.subspan(pos), 4);
        ASSERT_TRUE(b.ok()) << describe(b) << " at " << pos;
        payloads.push_back(text_of(b.payload));
        // The decoder was given a subspan, so consumed counts from the start of this block and is
        // added to pos, not assigned.
        pos += b.consumed;
        const std::size_t next = skip_unit_separator(data, pos);
        // An unchanged position means no separator followed, which ends the answer.
        if (next == pos) break;
        pos = next;
    }
    EXPECT_EQ(payloads, (std::vector<std::string>{"abcd", "efghijkl", "mnop"}));
    EXPECT_EQ(pos, answer.size());
}

// Blanks on both sides of the semicolon are skipped with it: from index 2 the blank, the semicolon
// and two more blanks lead to "cd" at 6. Without a semicolon the position comes back unchanged,
// even when it lies past the end of the data.
TEST(Block, SkipUnitSeparatorNeedsASemicolon) {
    const auto data = as_bytes("ab ;  cd\n,x");
    EXPECT_EQ(skip_unit_separator(data, 2), 6u);
    EXPECT_EQ(skip_unit_separator(data, 6), 6u);  // "cd" is not a separator
    EXPECT_EQ(skip_unit_separator(data, 8), 8u);  // "\n," is not one either
    EXPECT_EQ(skip_unit_separator(data, 100), 100u);
}

// After the payload a single block may have nothing, CR, LF or CR LF. A second line feed or
// another block is trailing data. In "#0ab;cd\n" the semicolon is payload, since an indefinite
// block has no end of its own.
TEST(Block, SingleBlockAllowsOnlyATerminatorAfterIt) {
    struct {
        std::string input;
        BlockError error;
    } cases[] = {
        {"#12ab", BlockError::none},           {"#12ab\n", BlockError::none},
        {"#12ab\r\n", BlockError::none},       {"#12ab\r", BlockError::none},
        {"#12ab\n\n", BlockError::trailing_data}, {"#12ab;#12cd", BlockError::trailing_data},
        {"#12abc", BlockError::trailing_data}, {"#0ab;cd\n", BlockError::none},
        {"#13ab", BlockError::length_exceeds_data},
    };
    for (const auto& c : cases) {
        const Block b = decode_single_block(as_bytes(c.input));
        EXPECT_EQ(block_error_name(b.error), block_error_name(c.error)) << c.input;
    }
    // The offset points at the first byte that does not belong there: "#12ab" fills 0 to 4, so the
    // X is at 5.
    EXPECT_EQ(decode_single_block(as_bytes("#12abX")).error_offset, 5u);
}

TEST(Block, BigEndianReals) {
    // -50.5 = 0xC24A0000, 1.0 = 0x3F800000
    const Bytes data = {'#', '1', '8', 0xC2, 0x4A, 0x00, 0x00, 0x3F, 0x80, 0x00, 0x00};
    // Called without an order, the decoder reads the most significant byte first. The length in
    // the header is decimal text, so the byte order touches the elements and not the header.
    const auto r = decode_real32_block(data);
    ASSERT_TRUE(r.ok()) << describe(r.block);
    EXPECT_EQ(r.values, (std::vector<float>{-50.5f, 1.0f}));
    EXPECT_EQ(r.block.consumed, data.size());
    const auto le = decode_real32_block(data, ByteOrder::little);
    ASSERT_TRUE(le.ok());
    // The same bytes 3F 80 00 00 read from the low end give 0x0000803F. The expected value is
    // built from its bits because it has no handy decimal form.
    EXPECT_EQ(le.values[1], std::bit_cast<float>(std::uint32_t{0x0000803F}));
}

// Appending to the caller's storage gives what the converter into a new vector gives,
// in both orders and for every element size, after what the storage held.
template <class T>
void expect_same_appended(const Bytes& payload, ByteOrder order) {
    // One element is in the storage beforehand. It must still be there afterwards, with the
    // decoded elements starting at index 1.
    std::vector<T> into(1, T{42});
    append_elements<T>(payload, order, into);
    const std::vector<T> fresh = decode_elements<T>(payload, order);
    ASSERT_EQ(into.size(), fresh.size() + 1) << sizeof(T);
    const T kept{42};
    EXPECT_EQ(std::memcmp(&into[0], &kept, sizeof(T)), 0) << "what the storage held is kept";
    // Compared as bytes: a real made of arbitrary bytes may be a NaN.
    EXPECT_EQ(std::memcmp(fresh.data(), into.data() + 1, fresh.size() * sizeof(T)), 0) << sizeof(T);
}

TEST(Block, AppendsToTheCallersStorageAsIntoANewVector) {
    Bytes payload;
    // 41 bytes leave one over for the element sizes 2, 4 and 8, giving 20, 10 and 5 whole
    // elements. The factor 37 is odd, so the 41 byte values all differ and a misplaced byte
    // changes the result.
    for (int i = 0; i < 41; ++i) payload.push_back(static_cast<std::uint8_t>(i * 37 + 1));  // a partial last element
    for (ByteOrder order : {ByteOrder::big, ByteOrder::little}) {
        expect_same_appended<std::uint8_t>(payload, order);
        expect_same_appended<std::int16_t>(payload, order);
        expect_same_appended<std::int32_t>(payload, order);
        expect_same_appended<std::int64_t>(payload, order);
        expect_same_appended<float>(payload, order);
        expect_same_appended<double>(payload, order);
    }
}

TEST(Block, TypedDecodersInBothOrders) {
    const Bytes payload = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(decode_elements<std::int32_t>(payload, ByteOrder::big),
              (std::vector<std::int32_t>{0x01020304, 0x05060708}));
    EXPECT_EQ(decode_elements<std::int32_t>(payload, ByteOrder::little),
              (std::vector<std::int32_t>{0x04030201, 0x08070605}));
    EXPECT_EQ(decode_elements<std::int64_t>(payload, ByteOrder::big), (std::vector<std::int64_t>{0x0102030405060708}));
    // The fourth 16-bit element is made of the bytes 07 08, which read low byte first give 0x0807.
    EXPECT_EQ(decode_elements<std::int16_t>(payload, ByteOrder::little)[3], 0x0807);
    // FF FE is 0xFFFE, which is -2 as a signed 16-bit value; a conversion that lost the sign would
    // give 65534.
    EXPECT_EQ(decode_elements<std::int16_t>(Bytes{0xFF, 0xFE}, ByteOrder::big)[0], -2);
    EXPECT_EQ(decode_elements<std::uint8_t>(payload, ByteOrder::big), payload);
    // A partial last element is dropped by the element converter (the block decoder refuses it).
    EXPECT_EQ(decode_elements<std::int32_t>(std::span(payload).first(7), ByteOrder::big).size(), 1u);

    const double doubles[] = {1.5, -0.0, std::numeric_limits<double>::infinity()};
    for (ByteOrder order : {ByteOrder::big, ByteOrder::little}) {
        const auto block = encode_typed_block<double>(doubles, order);
        const auto r = decode_real64_block(block, order);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r.values.size(), 3u);
        EXPECT_EQ(r.values[0], 1.5);
        // Minus zero compares equal to zero, so its sign bit is tested directly.
        EXPECT_TRUE(std::signbit(r.values[1]));
        EXPECT_TRUE(std::isinf(r.values[2]));
    }
    const auto big = encode_elements<double>(std::span(doubles, 1), ByteOrder::big);
    EXPECT_EQ(big, (Bytes{0x3F, 0xF8, 0, 0, 0, 0, 0, 0}));
    // Five bytes do not divide into 4-byte integers. The block error is passed on in the result
    // and no partial list of values is returned.
    const auto ints = decode_int32_block(as_bytes("#15abcde"));
    EXPECT_EQ(ints.block.error, BlockError::bad_element_size);
    EXPECT_TRUE(ints.values.empty());
    EXPECT_EQ(decode_int64_block(encode_typed_block<std::int64_t>(std::vector<std::int64_t>{-3}, ByteOrder::big))
                  .values,
              (std::vector<std::int64_t>{-3}));
    // A definite block ends at its announced length, so the semicolon after "xyz" does not disturb
    // the typed decoder, unlike decode_single_block.
    EXPECT_EQ(decode_byte_block(as_bytes("#13xyz;")).values, (Bytes{'x', 'y', 'z'}));
}

// A header is "#", the number of length digits, then the length: 1000 has four digits, so
// "#41000". The digit count is itself one digit, which limits a length to nine digits; one byte
// more cannot be written and throws.
TEST(Block, EncoderHeaders) {
    EXPECT_EQ(block_header(0), "#10");
    EXPECT_EQ(block_header(9), "#19");
    EXPECT_EQ(block_header(10), "#210");
    EXPECT_EQ(block_header(1000), "#41000");
    EXPECT_EQ(block_header(kMaxDefiniteLength), "#9999999999");
    EXPECT_THROW(block_header(kMaxDefiniteLength + 1), std::length_error);
    EXPECT_EQ(text_of(encode_block(std::string_view("hello"))), "#15hello");
    std::string s = ":MMEM:DATA \"C:REG17.STA\", ";
    // Appends to text already in the string, so a command and its data can be built in one buffer.
    append_block(s, as_bytes("ab"));
    EXPECT_EQ(s, ":MMEM:DATA \"C:REG17.STA\", #12ab");

    // Round trip across the digit-count boundaries.
    for (std::size_t n : {0u, 1u, 9u, 10u, 99u, 100u, 1000u, 12345u}) {
        const Bytes payload(n, 0x5A);
        const Bytes block = encode_block(payload);
        const Block b = decode_block(block);
        ASSERT_TRUE(b.ok()) << n;
        EXPECT_EQ(b.payload.size(), n);
        EXPECT_EQ(b.consumed, block.size());
    }
}

// ---- the fuzz body in the ordinary build ---------------------------------------------

TEST(BlockFuzz, SeedsHoldTheInvariants) {
    // The check returns an empty string when its invariants hold and a description when not. The
    // trace adds the seed's name to a failure.
    for (const auto& [name, bytes] : zeta::fuzz::block::block_seeds()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(zeta::fuzz::block::block_check(bytes), "");
    }
}

TEST(BlockFuzz, MutationsHoldTheInvariants) {
    const auto seeds = zeta::fuzz::block::block_seeds();
    // A constant starts the sequence rather than the clock, so a run does not depend on when it is
    // made.
    zeta::fuzz::block::SeedSequence rng(4882);
    int good = 0;
    for (int i = 0; i < 20000; ++i) {
        const auto input = zeta::fuzz::block::mutate(seeds[rng.below(seeds.size())].second, rng);
        // Stops at the first broken invariant, since further mutations would add little, and gives
        // the index to find the input again.
        ASSERT_EQ(zeta::fuzz::block::block_check(input), "") << "mutation " << i;
        if (decode_block(input).ok()) ++good;
    }
    // Enough mutations must still be blocks for the good-block checks to run.
    EXPECT_GT(good, 1000);
}

}  // namespace
