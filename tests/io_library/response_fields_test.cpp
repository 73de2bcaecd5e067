/*
 * Checks how an instrument's answer is cut into fields and converted to typed variants, and how
 * the response object holding the bytes behaves. Tests build a response from text or encoded
 * blocks, take its parser, set ItemKind, Option or Separator, and then read in one of two ways.
 * Count and Item address fields by index over the whole answer, while Next and Skip move a cursor
 * that stops at each ";". Failures are checked by their HRESULT and often by the pending error
 * description, which gives the byte offset where parsing stopped. The last tests feed seeds and
 * mutated seeds to the fuzz check, which returns an empty string when its invariants hold.
 */
#include "platform/io_library/response_fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fuzz/response_fields/response_fields_fuzz.h"
#include "platform/automation/convert.h"
#include "platform/automation/dispatch.h"
#include "platform/ieee488/block.h"
#include "platform/io_library/response.h"
#include "tests/io_library/fake_io.h"

using namespace zeta::io;
using namespace zeta::io::testing;
using zeta::ieee488::ByteOrder;

namespace {

// The response object is a temporary that is released after get_Fields, so the parser returned
// here has to work without the caller holding the response. EXPECT is used because gtest's ASSERT
// macros can't be used in a function that returns a value. Pass binary data as std::string: a
// plain char pointer converts to a view that ends at the first zero byte.
ComPtr<IResponseFields> fields_of(std::string_view text) {
    ComPtr<IResponseFields> f;
    EXPECT_EQ(make_response(text)->get_Fields(f.put()), S_OK);
    return f;
}

// The result is a definite-length block: "#", the number of length digits, the length, then the
// payload. One float gives "#14" plus 4 bytes, 7 in all; three floats give "#212" plus 12 bytes,
// 16 in all. The byte offsets expected in the error texts below depend on these sizes.
std::string block_of(const std::vector<float>& values, ByteOrder order = ByteOrder::big) {
    const auto b = zeta::ieee488::encode_typed_block<float>(values, order);
    return std::string(b.begin(), b.end());
}

std::vector<float> reals_of(const Variant& v) {
    EXPECT_EQ(v.vt(), VT_ARRAY | VT_R4) << debug_string(v);
    // EXPECT does not leave the function, so this return keeps the code below from reading an
    // array of another element type, or no array at all, as floats.
    if (v.vt() != (VT_ARRAY | VT_R4)) return {};
    EXPECT_EQ(v.as_array()->dims(), 1u);
    EXPECT_EQ(v.as_array()->lbound(1), 0);
    const auto d = v.as_array()->data<float>();
    return {d.begin(), d.end()};
}

// Works like reals_of: a wrong variant type is reported and gives an empty vector, so the caller's
// comparison fails too instead of the array access going wrong.
std::vector<std::u16string> strings_of(const Variant& v) {
    EXPECT_EQ(v.vt(), VT_ARRAY | VT_BSTR) << debug_string(v);
    if (v.vt() != (VT_ARRAY | VT_BSTR)) return {};
    EXPECT_EQ(v.as_array()->lbound(1), 0);
    std::vector<std::u16string> out;
    for (const Bstr& s : v.as_array()->data<Bstr>()) out.push_back(s.str());
    return out;
}

// ---- the configurations the analyzer server relies on ------------------------------

TEST(ResponseFields, IdentificationFieldsAsStrings) {
    auto f = fields_of("Zeta Instruments,ZSA3,SN000123,A.03.03\n");
    ASSERT_EQ(f->put_ItemKind(NvlIO_ItemKind_String), S_OK);
    const char16_t* expected[] = {u"Zeta Instruments", u"ZSA3", u"SN000123", u"A.03.03"};
    for (std::int32_t i = 0; i < 4; ++i) {
        Variant v;
        ASSERT_EQ(f->get_Item(i, &v), S_OK) << pending_description();
        EXPECT_EQ(v, Variant(expected[i])) << i;
    }
    // Count is asked for only after the items were read, so Item must work without a Count call
    // before it.
    std::int32_t n = 0;
    ASSERT_EQ(f->get_Count(&n), S_OK);
    EXPECT_EQ(n, 4);
    // Valid indexes run from 0 to Count - 1, so both 4 and -1 are refused, and the output variant
    // stays empty after both failures.
    Variant beyond;
    EXPECT_EQ(f->get_Item(4, &beyond), DISP_E_BADINDEX);
    EXPECT_EQ(pending_description(), "Item 4 is out of range: the response has 4 fields");
    EXPECT_EQ(f->get_Item(-1, &beyond), DISP_E_BADINDEX);
    EXPECT_TRUE(beyond.is_empty());
}

// With no ItemKind set, one Next call takes all the comma-separated fields as a string array and
// leaves nothing for a second call. The offset in the error is the full length: 16 + 4 + 8 + 7
// characters of text, 3 commas and the newline make 39.
TEST(ResponseFields, UnconfiguredNextGivesAllFieldsOnce) {
    auto f = fields_of("Zeta Instruments,ZSA3,SN000123,A.03.03\n");
    Variant v;
    ASSERT_EQ(f->Next(&v), S_OK);
    EXPECT_EQ(strings_of(v), (std::vector<std::u16string>{u"Zeta Instruments", u"ZSA3", u"SN000123", u"A.03.03"}));
    Variant again;
    EXPECT_EQ(f->Next(&again), NVLIO_E_FAILED);
    EXPECT_EQ(pending_description(), "No more items in the response (at byte 39 of the response)");
}

TEST(ResponseFields, DateAnswerAsThreeNumbers) {
    auto f = fields_of("2000,12,20\n");
    // The comma is already the default, as ConfigurationIsChecked shows; setting it explicitly
    // must change nothing.
    ASSERT_EQ(f->put_Separator(Bstr(u",")), S_OK);
    ASSERT_EQ(f->put_ItemKind(NvlIO_ItemKind_Long), S_OK);
    std::int32_t n = 0;
    ASSERT_EQ(f->get_Count(&n), S_OK);
    ASSERT_EQ(n, 3);
    const std::int32_t expected[] = {2000, 12, 20};
    for (std::int32_t i = 0; i < 3; ++i) {
        Variant v;
        ASSERT_EQ(f->get_Item(i, &v), S_OK);
        EXPECT_EQ(v, Variant::i4(expected[i]));
    }
}

// The Long kind picks the variant type for each field from its value. Whole numbers in the 32-bit
// range become VT_I4, even when written as +1.00000000E+003; other numbers become VT_R8, and text
// stays a string.
TEST(ResponseFields, LongKindKeepsNumbersAndText) {
    // 3000000000 is above 2147483647 and so becomes a double, while -2147483648 just fits. It is
    // written as -2147483647 - 1 because the literal 2147483648 does not fit an int. The last row
    // shows that blanks around a field are dropped and that Count takes ";" as a field boundary as
    // well as ",".
    struct {
        const char* response;
        std::vector<Variant> items;
    } cases[] = {
        {"0\n", {Variant::i4(0)}},
        {"1,-330,\"Self-test failed\"\n", {Variant::i4(1), Variant::i4(-330), Variant(u"Self-test failed")}},
        {"+1.00000000E+003,2.5,-7,9.91E37\n",
         {Variant::i4(1000), Variant::r8(2.5), Variant::i4(-7), Variant::r8(9.91e37)}},
        {"3000000000,-2147483648", {Variant::r8(3e9), Variant::i4(-2147483647 - 1)}},
        {"SAN,ON", {Variant(u"SAN"), Variant(u"ON")}},
        {" 12 , 13 ;14", {Variant::i4(12), Variant::i4(13), Variant::i4(14)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        auto f = fields_of(c.response);
        ASSERT_EQ(f->put_ItemKind(NvlIO_ItemKind_Long), S_OK);
        std::int32_t n = 0;
        ASSERT_EQ(f->get_Count(&n), S_OK);
        ASSERT_EQ(n, static_cast<std::int32_t>(c.items.size()));
        for (std::int32_t i = 0; i < n; ++i) {
            Variant v;
            ASSERT_EQ(f->get_Item(i, &v), S_OK);
            EXPECT_EQ(v, c.items[static_cast<std::size_t>(i)]) << i;
            std::int32_t as_long = 0;
            // Text is ruled out first so that as_r8 is called on numbers only. The 2e9 limit then
            // leaves out values such as 3e9 and 9.91e37 that no 32-bit integer can hold; 2.5 stays
            // in, so the conversion must also accept a fraction.
            if (v.vt() != VT_BSTR && std::abs(v.as_r8()) < 2e9) {
                EXPECT_EQ(to_i4(v, &as_long), S_OK);
            }
        }
    }
}

// Next reads one block and leaves the cursor in front of the ";", so every further block needs a
// Skip first. Option is true here, which makes Next insist on a block;
// BadBlocksFailWithTheDecodersReason shows plain numbers being refused in that mode.
TEST(ResponseFields, ThreeTraceBlocksWithNextAndSkip) {
    const std::vector<float> t1 = {-50.5f, -60.25f, -70.0f}, t2 = {1.0f, 2.0f, 3.0f}, t3 = {-1e-3f, 0.0f, 1e3f};
    auto f = fields_of(block_of(t1) + ";" + block_of(t2) + ";" + block_of(t3) + "\n");
    ASSERT_EQ(f->put_Option(VARIANT_TRUE), S_OK);
    ASSERT_EQ(f->put_ItemKind(NvlIO_ItemKind_Real32Block), S_OK);
    Variant v;
    ASSERT_EQ(f->Next(&v), S_OK) << pending_description();
    EXPECT_EQ(reals_of(v), t1);
    ASSERT_EQ(f->Skip(), S_OK);
    ASSERT_EQ(f->Next(&v), S_OK) << pending_description();
    EXPECT_EQ(reals_of(v), t2);
    ASSERT_EQ(f->Skip(), S_OK);
    ASSERT_EQ(f->Next(&v), S_OK) << pending_description();
    EXPECT_EQ(reals_of(v), t3);
    // Nothing follows the third block but the newline. Three blocks of 16 bytes, two separators
    // and the newline put the cursor at byte 51.
    EXPECT_EQ(f->Skip(), NVLIO_E_FAILED);
    EXPECT_EQ(pending_description(), "No separator to skip: the response ends here (at byte 51 of the response)");
    EXPECT_EQ(f->Next(&v), NVLIO_E_FAILED);
    EXPECT_EQ(reals_of(v), t3);  // untouched by the failure
    // Count and Item do not depend on the cursor: they still see all three blocks after Next has
    // reached the end.
    std::int32_t n = 0;
    ASSERT_EQ(f->get_Count(&n), S_OK);
    EXPECT_EQ(n, 3);
    Variant second;
    ASSERT_EQ(f->get_Item(1, &second), S_OK);
    EXPECT_EQ(reals_of(second), t2);
}

TEST(ResponseFields, BlockBytesAreNeverSearchedForSeparators) {
    // 0x2C is ',' and 0x3B is ';': a payload full of them is still one element.
    const std::string payload = ",,;;\"#1,;";
    // The payload is 9 bytes long, hence "#19". It holds separators, a quote and the start of
    // another block header, so only stepping over it by its announced length gives the right
    // count. The quoted field and the "#14" block of semicolons that follow make 3 elements.
    const std::string response = "#19" + payload + ",\"a;b,c\",#14;;;;\n";
    auto f = fields_of(response);
    std::int32_t n = 0;
    ASSERT_EQ(f->get_Count(&n), S_OK) << pending_description();
    EXPECT_EQ(n, 3);
    // ItemKind can be changed between reads of the same parser, and each Item call converts with
    // the kind set at that moment.
    ASSERT_EQ(f->put_ItemKind(kItemKindByteBlock), S_OK);
    Variant v;
    ASSERT_EQ(f->get_Item(0, &v), S_OK);
    ASSERT_EQ(v.vt(), VT_ARRAY | VT_UI1);
    const auto d = v.as_array()->data<std::uint8_t>();
    EXPECT_EQ(std::string(d.begin(), d.end()), payload);
    ASSERT_EQ(f->put_ItemKind(kItemKindQuotedString), S_OK);
    ASSERT_EQ(f->get_Item(1, &v), S_OK);
    EXPECT_EQ(v, Variant(u"a;b,c"));
}

// Next crosses a "," by itself but refuses to cross a ";". In "1,2;3" the ";" is at byte 3, and
// the failed call leaves the cursor there, so Skip and then Next still reach the 3.
TEST(ResponseFields, MessageUnitNeedsSkip) {
    auto f = fields_of("1,2;3\n");
    ASSERT_EQ(f->put_ItemKind(kItemKindInteger), S_OK);
    Variant v;
    ASSERT_EQ(f->Next(&v), S_OK);
    EXPECT_EQ(v, Variant::i4(1));
    ASSERT_EQ(f->Next(&v), S_OK);
    EXPECT_EQ(v, Variant::i4(2));
    EXPECT_EQ(f->Next(&v), NVLIO_E_FAILED);
    EXPECT_EQ(pending_description(), "A message unit ends here: Skip steps over the \";\" (at byte 3 of the response)");
    ASSERT_EQ(f->Skip(), S_OK);
    ASSERT_EQ(f->Next(&v), S_OK);
    EXPECT_EQ(v, Variant::i4(3));
}

// ---- bad data and bad configuration ---------------------------------------------

TEST(ResponseFields, BadBlocksFailWithTheDecodersReason) {
    // The sizes count every byte left, the final newline included: "#3100abc" with its newline has
    // 4 bytes present. In second_truncated the first block takes 7 bytes and the ";" is byte 7, so
    // the bad block starts at byte 8. In data_after_block the blank at byte 5 is passed over and
    // the "x" at byte 6 reported, ahead of any complaint that 2 payload bytes are no whole float.
    struct {
        const char* name;
        std::string response;
        bool option;
        int good_before;  // Next calls that succeed first (with Skip between)
        std::string description;
    } cases[] = {
        {"truncated", "#3100abc\n", true, 0,
         "IEEE 488.2 block: announced length is larger than the data (100 bytes announced, 4 present) (at byte 0 of "
         "the response)"},
        {"second_truncated", block_of({1.0f}) + ";#18abc", true, 1,
         "IEEE 488.2 block: announced length is larger than the data (8 bytes announced, 3 present) (at byte 8 of "
         "the response)"},
        {"odd_size", "#15abcde\n", true, 0,
         "IEEE 488.2 block: payload size is not a multiple of the element size (5 bytes of payload) (at byte 0 of "
         "the response)"},
        {"huge", "#9999999999\n", true, 0,
         "IEEE 488.2 block: announced length is larger than the data (999999999 bytes announced, 1 present) (at byte "
         "0 of the response)"},
        {"text_with_option", "-50.5,-60\n", true, 0,
         "IEEE 488.2 block: not a block (does not begin with \"#\") (at byte 0 of the response)"},
        {"text_without_option", "-50.5,abc\n", false, 0,
         "The field \"abc\" is not a number (at byte 6 of the response)"},
        {"data_after_block", "#12ab x\n", true, 0,
         "Unexpected data after an IEEE 488.2 block (at byte 6 of the response)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = fields_of(c.response);
        ASSERT_EQ(f->put_Option(c.option ? VARIANT_TRUE : VARIANT_FALSE), S_OK);
        ASSERT_EQ(f->put_ItemKind(NvlIO_ItemKind_Real32Block), S_OK);
        Variant v;
        // These calls must succeed although a later block is damaged, so Next may not reject an
        // answer because of data it has not reached yet.
        for (int i = 0; i < c.good_before; ++i) {
            ASSERT_EQ(f->Next(&v), S_OK) << pending_description();
            ASSERT_EQ(f->Skip(), S_OK);
        }
        EXPECT_EQ(f->Next(&v), NVLIO_E_FAILED);
        EXPECT_EQ(pending_description(), c.description);
    }
}

TEST(ResponseFields, ErrorInformationNamesTheParser) {
    auto f = fields_of("abc");
    ASSERT_EQ(f->put_ItemKind(kItemKindReal), S_OK);
    Variant v;
    ASSERT_EQ(f->get_Item(0, &v), NVLIO_E_FAILED);
    // Read the error object right after the failing call, before another call can replace the
    // pending error.
    const ErrorFields e = read_error_fields(take_error_info().get());
    EXPECT_EQ(e.source, Bstr(u"NvlIOUtils.ResponseFields"));
    EXPECT_EQ(e.iid, IResponseFields::iid);
    EXPECT_EQ(e.help_file, Bstr(u"NvlIOUtils.hlp"));
    EXPECT_EQ(e.description, Bstr(u"The field \"abc\" is not a number (at byte 0 of the response)"));
    // Automation clients ask ISupportErrorInfo whether the pending error belongs to the interface
    // they called, so the parser has to confirm its own interface id.
    ComPtr<ISupportErrorInfo> support = f.try_query<ISupportErrorInfo>();
    ASSERT_TRUE(support);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IResponseFields::iid), S_OK);
}

TEST(ResponseFields, ConfigurationIsChecked) {
    auto f = fields_of("1,2");
    // The plain kinds run from 0 to 11. The 0x100 bit is accepted only with kinds 6 to 10, so
    // 0x105 and 0x10B fail although 5 and 11 are valid alone, and any higher bit such as 0x200 is
    // refused.
    for (std::int32_t kind : {-1, 12, 0x100, 0x105, 0x10B, 0x200 | 9}) {
        EXPECT_EQ(f->put_ItemKind(kind), E_INVALIDARG) << kind;
        EXPECT_EQ(pending_description(), "Unknown ItemKind " + std::to_string(kind));
    }
    for (std::int32_t kind : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x106, 0x107, 0x108, 0x109, 0x10A})
        EXPECT_EQ(f->put_ItemKind(kind), S_OK) << kind;
    std::int32_t kind = 0;
    // The getter returns the last accepted value with its 0x100 bit, not just the base kind.
    ASSERT_EQ(f->get_ItemKind(&kind), S_OK);
    EXPECT_EQ(kind, 0x10A);
    // An empty separator could never divide anything, and U+2022 is outside Latin-1, so no
    // response byte could match it. Both are refused, and the separator read back below is still
    // the default comma.
    EXPECT_EQ(f->put_Separator(Bstr(u"")), E_INVALIDARG);
    EXPECT_EQ(f->put_Separator(Bstr(u"\u2022")), E_INVALIDARG);
    clear_error_info();
    Bstr sep;
    ASSERT_EQ(f->get_Separator(&sep), S_OK);
    EXPECT_EQ(sep, Bstr(u","));
    // Starts as true so that the false expected below can only come from the getter.
    VARIANT_BOOL option = VARIANT_TRUE;
    ASSERT_EQ(f->get_Option(&option), S_OK);
    EXPECT_EQ(option, VARIANT_FALSE);
}

// ---- the other kinds ------------------------------------------------------------------

TEST(ResponseFields, OtherKinds) {
    const std::string le = block_of({1.5f, -2.0f}, ByteOrder::little);
    // Big-endian 300 is the bytes 01 2C, and 2C is the code of ",", so this payload also checks
    // that a block read by Next is not cut at a separator.
    const auto i16 =
        zeta::ieee488::encode_typed_block<std::int16_t>(std::vector<std::int16_t>{-2, 300}, ByteOrder::big);
    const auto r8 = zeta::ieee488::encode_typed_block<double>(std::vector<double>{0.1}, ByteOrder::big);
    const auto i64 = zeta::ieee488::encode_typed_block<std::int64_t>(std::vector<std::int64_t>{-5}, ByteOrder::little);
    const auto i32 = zeta::ieee488::encode_typed_block<std::int32_t>(std::vector<std::int32_t>{7}, ByteOrder::big);
    // Each row checks just the first Next. String keeps the quotes, while QuotedString removes
    // them and turns doubled quotes into one. Integer rounds halves to even: 2.5 gives 2 and -7.5
    // gives -8. A block of indefinite length, "#0", runs to the final newline, which is not part
    // of its payload. For a block kind, an ASCII list is taken whole up to the ";" or the end.
    struct {
        std::string response;
        std::int32_t kind;
        Variant first;
    } cases[] = {
        {"1.5,2", kItemKindReal, Variant::r8(1.5)},
        {"2.5", kItemKindInteger, Variant::i4(2)},  // half to even
        {"-7.5", kItemKindInteger, Variant::i4(-8)},
        {"\"say \"\"hi\"\"\",x", kItemKindQuotedString, Variant(u"say \"hi\"")},
        {"\"quoted\",x", kItemKindString, Variant(u"\"quoted\"")},
        {"plain", kItemKindQuotedString, Variant(u"plain")},
        {std::string(i16.begin(), i16.end()), kItemKindInt16Block,
         Variant(SafeArray::from<std::int16_t>(VT_I2, std::vector<std::int16_t>{-2, 300}))},
        {std::string(i32.begin(), i32.end()), kItemKindInt32Block,
         Variant(SafeArray::from<std::int32_t>(VT_I4, std::vector<std::int32_t>{7}))},
        {std::string(r8.begin(), r8.end()), kItemKindReal64Block,
         Variant(SafeArray::from<double>(VT_R8, std::vector<double>{0.1}))},
        {std::string(i64.begin(), i64.end()), kItemKindInt64Block | kItemKindLittleEndian,
         Variant(SafeArray::from<std::int64_t>(VT_I8, std::vector<std::int64_t>{-5}))},
        {le, kItemKindReal32Block | kItemKindLittleEndian,
         Variant(SafeArray::from<float>(VT_R4, std::vector<float>{1.5f, -2.0f}))},
        {"#0\x01\x02\n", kItemKindByteBlock, Variant(SafeArray::from<std::uint8_t>(VT_UI1, Bytes{1, 2}))},
        // ASCII lists for the block kinds when Option is false
        {"1.5,-2,3;#10", kItemKindReal32Block, Variant(SafeArray::from<float>(VT_R4, std::vector<float>{1.5f, -2, 3}))},
        {"1,2,255", kItemKindByteBlock, Variant(SafeArray::from<std::uint8_t>(VT_UI1, Bytes{1, 2, 255}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        auto f = fields_of(c.response);
        ASSERT_EQ(f->put_ItemKind(c.kind), S_OK);
        Variant v;
        ASSERT_EQ(f->Next(&v), S_OK) << pending_description();
        EXPECT_EQ(v, c.first) << debug_string(v);
    }
    // The Integer kind fails on a number beyond 32 bits, unlike the Long kind, which falls back to
    // a double.
    auto overflow = fields_of("1e12");
    ASSERT_EQ(overflow->put_ItemKind(kItemKindInteger), S_OK);
    Variant v;
    EXPECT_EQ(overflow->Next(&v), NVLIO_E_FAILED);
    EXPECT_EQ(pending_description(), "The field \"1e12\" does not fit a 32-bit integer (at byte 0 of the response)");
    // An ASCII list is range-checked against the element type: 255 fits a byte, 256 does not. The
    // offset is that of the offending number, byte 2, not the start of the list.
    auto bytes = fields_of("1,256");
    ASSERT_EQ(bytes->put_ItemKind(kItemKindByteBlock), S_OK);
    EXPECT_EQ(bytes->Next(&v), NVLIO_E_FAILED);
    EXPECT_EQ(pending_description(),
              "The number 256 does not fit the item kind's elements (at byte 2 of the response)");
}

// With Option left false, Next decides between list and block anew at each call, by whether the
// data begins with "#". One answer may therefore mix both forms.
TEST(ResponseFields, AsciiListThenBlockInOneAnswer) {
    auto f = fields_of("1.5,-2,3;" + block_of({4.0f}) + "\n");
    ASSERT_EQ(f->put_ItemKind(NvlIO_ItemKind_Real32Block), S_OK);
    Variant v;
    ASSERT_EQ(f->Next(&v), S_OK);
    EXPECT_EQ(reals_of(v), (std::vector<float>{1.5f, -2.0f, 3.0f}));
    ASSERT_EQ(f->Skip(), S_OK);
    ASSERT_EQ(f->Next(&v), S_OK);
    EXPECT_EQ(reals_of(v), (std::vector<float>{4.0f}));
}

TEST(ResponseFields, EmptyAndOddResponses) {
    // A count of -1 means that Count has to fail. Blanks and line ends alone give no fields, but a
    // separator always has a field on each side, so "," gives 2 and "a,,b" gives 3. A lone "#"
    // passes as text, while "#5" promises five length digits that are not there.
    struct {
        std::string response;
        std::int32_t count;
    } cases[] = {
        {"", 0}, {"\n", 0}, {" \r\n", 0}, {"a", 1}, {"a,", 2}, {",", 2}, {"a,,b\n", 3}, {"a;b;c", 3},
        {"\"unterminated", -1}, {"#", 1}, {"#5", -1}, {"\"a\"b,c", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        auto f = fields_of(c.response);
        std::int32_t n = 0;
        if (c.count < 0) {
            EXPECT_EQ(f->get_Count(&n), NVLIO_E_FAILED);
            EXPECT_FALSE(pending_description().empty());
        } else {
            ASSERT_EQ(f->get_Count(&n), S_OK) << pending_description();
            EXPECT_EQ(n, c.count);
        }
    }
    Variant v;
    EXPECT_EQ(fields_of("\n")->Next(&v), NVLIO_E_FAILED);
    clear_error_info();
    // Text after the closing quote makes the field an ordinary one: it still ends at the comma and
    // keeps its quotes.
    auto lenient = fields_of("\"a\"b,c");
    ASSERT_EQ(lenient->get_Item(0, &v), S_OK);
    EXPECT_EQ(v, Variant(u"\"a\"b"));
}

TEST(ResponseFields, OtherSeparators) {
    // Once the blank is the separator it is no longer trimmed, so the two blanks before "c"
    // enclose an empty field.
    auto f = fields_of("a b  c\n");
    ASSERT_EQ(f->put_Separator(Bstr(u" ")), S_OK);
    Variant v;
    ASSERT_EQ(f->Next(&v), S_OK);
    EXPECT_EQ(strings_of(v), (std::vector<std::u16string>{u"a", u"b", u"", u"c"}));
    // A separator may be longer than one character and is matched as a whole, so "1::2::3" has 3
    // fields and not 5.
    auto g = fields_of("1::2::3");
    ASSERT_EQ(g->put_Separator(Bstr(u"::")), S_OK);
    std::int32_t n = 0;
    ASSERT_EQ(g->get_Count(&n), S_OK);
    EXPECT_EQ(n, 3);
}

// ---- the response object ------------------------------------------------------------

TEST(Response, ValueIsTheBytesAsLatin1) {
    // The explicit length is needed because the text holds a zero byte, where a plain literal
    // would end. Each byte becomes the UTF-16 unit of the same value, so FF turns into U+00FF and
    // the conversion can be undone exactly.
    const std::string raw("ab\0\xFF\xE9\n", 6);
    auto r = make_response(raw);
    Variant v;
    ASSERT_EQ(r->get_Value(&v), S_OK);
    ASSERT_EQ(v.vt(), VT_BSTR);
    EXPECT_EQ(v.as_bstr().str(), std::u16string(u"ab\0\u00FF\u00E9\n", 6));
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(bstr_to_latin1(v.as_bstr().view(), &back));
    EXPECT_EQ(back, bytes_of(raw));
    // On failure the last argument receives the index of the first unit above 0xFF. "ok" takes
    // indexes 0 and 1, so it is 2 here.
    std::size_t bad = 0;
    EXPECT_FALSE(bstr_to_latin1(u"ok\u0100", &back, &bad));
    EXPECT_EQ(bad, 2u);
}

// A parser keeps the bytes that were current when get_Fields was called. After SetData the old one
// still counts the 2 fields of "1,2", while Value already gives the new "9".
TEST(Response, SetDataReplacesTheBytesButNotEarlierParsers) {
    ComPtr<IResponse> r;
    ASSERT_EQ(create_response(nullptr, IResponse::iid, r.put_void()), S_OK);
    Variant v;
    ASSERT_EQ(r->get_Value(&v), S_OK);
    // A new response gives an empty string, not an empty variant.
    EXPECT_EQ(v, Variant(u""));
    const std::uint8_t first[] = {'1', ',', '2'};
    ASSERT_EQ(r->SetData(first, 3), S_OK);
    ComPtr<IResponseFields> before;
    ASSERT_EQ(r->get_Fields(before.put()), S_OK);
    const std::uint8_t second[] = {'9'};
    ASSERT_EQ(r->SetData(second, 1), S_OK);
    std::int32_t n = 0;
    ASSERT_EQ(before->get_Count(&n), S_OK);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(r->get_Value(&v), S_OK);
    EXPECT_EQ(v, Variant(u"9"));

    EXPECT_EQ(r->SetData(first, -1), E_INVALIDARG);
    EXPECT_EQ(pending_description(), "Negative Length is invalid.");
    // A null pointer is an error only with a length above zero; with length 0, as below, it clears
    // the response.
    EXPECT_EQ(r->SetData(nullptr, 4), E_POINTER);
    clear_error_info();
    ASSERT_EQ(r->SetData(nullptr, 0), S_OK);
    ASSERT_EQ(r->get_Value(&v), S_OK);
    EXPECT_EQ(v, Variant(u""));
}

TEST(Response, MembersByNameThroughIDispatch) {
    auto r = make_response(std::string_view("ZETA,ZSA3,1,A.03.03\n"));
    Variant value;
    ASSERT_EQ(dispatch_call(r.get(), u"Value", DISPATCH_PROPERTYGET, {}, &value), S_OK);
    EXPECT_EQ(value, Variant(u"ZETA,ZSA3,1,A.03.03\n"));
    Variant fields;
    // Fields comes back as a plain IDispatch, so a late-bound client can go on to set ItemKind and
    // read Item by name without knowing the parser's interface. Item is a property with an
    // argument, the zero-based index, so 1 gives the second field.
    ASSERT_EQ(dispatch_call(r.get(), u"Fields", DISPATCH_PROPERTYGET, {}, &fields), S_OK);
    ASSERT_EQ(fields.vt(), VT_DISPATCH);
    ASSERT_EQ(dispatch_call(fields.as_dispatch(), u"ItemKind", DISPATCH_PROPERTYPUT, {Variant::i4(11)}), S_OK);
    Variant model;
    ASSERT_EQ(dispatch_call(fields.as_dispatch(), u"Item", DISPATCH_PROPERTYGET, {Variant::i4(1)}, &model), S_OK);
    EXPECT_EQ(model, Variant(u"ZSA3"));
}

// ---- the fuzz body in the ordinary build ---------------------------------------------

TEST(ResponseFieldsFuzz, SeedsHoldTheInvariants) {
    for (const auto& [name, bytes] : zeta::fuzz::fields::fields_seeds()) {
        SCOPED_TRACE(name);
        // The check returns a description of the broken invariant, so comparing with an empty
        // string puts that text into the failure message.
        EXPECT_EQ(zeta::fuzz::fields::fields_check(bytes), "");
    }
}

TEST(ResponseFieldsFuzz, MutationsHoldTheInvariants) {
    const auto seeds = zeta::fuzz::fields::fields_seeds();
    // The fixed start value makes each run try the same 1000 inputs, so the mutation number in a
    // failure message is enough to find the input again.
    zeta::fuzz::block::SeedSequence rng(17);
    for (int i = 0; i < 1000; ++i) {
        const auto input = zeta::fuzz::block::mutate(seeds[rng.below(seeds.size())].second, rng);
        // ASSERT stops at the first bad input; the remaining mutations are not tried.
        ASSERT_EQ(zeta::fuzz::fields::fields_check(input), "") << "mutation " << i;
    }
}

}  // namespace
