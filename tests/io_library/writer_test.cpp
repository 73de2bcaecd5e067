/*
 * Checks the message builder that turns strings and variants into instrument commands. WriteString
 * and WriteValue append to a buffer, and a completing call, WriteLast or WriteString with
 * VARIANT_TRUE, hands the whole buffer to the attached I/O object as one output. A fake I/O object
 * records what it receives, as text in outputs or as bytes in written, and can be told to fail.
 * The tests fix the text of each value type and what becomes of the buffer: a refused value or a
 * missing I/O object leaves it intact, while a completed send empties it even when the output
 * fails.
 */
#include "platform/io_library/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/io_library/fake_io.h"

using namespace zeta::io;
using namespace zeta::io::testing;

namespace {

// Members are initialized in order of declaration, so io must stay above writer, which is built
// from it. Each test makes its own pair and so starts with no recorded outputs.
struct Built {
    ComPtr<FakeIO> io = make_object<FakeIO>();
    ComPtr<IWrite> writer = make_writer(io.get());
};

TEST(Writer, SaveRegisterIsOneMessage) {
    Built b;
    ASSERT_EQ(b.writer->WriteString(Bstr(u"*SAV"), VARIANT_FALSE), S_OK);
    // Flag 1 puts a space before the value, which gives "*SAV 3".
    ASSERT_EQ(b.writer->WriteValue(1, Variant(std::int32_t{3})), S_OK);
    EXPECT_TRUE(b.io->outputs.empty());  // nothing goes out before the message is complete
    ASSERT_EQ(b.writer->WriteLast(Variant(u"")), S_OK);
    EXPECT_EQ(b.io->outputs, (std::vector<std::u16string>{u"*SAV 3"}));
}

// The flag picks the separator: 0 none, 1 a space, 2 a comma. Doubles keep 15 significant digits,
// so 123456.789012345678 ends in 346, while a float is written at its own precision and 0.1f stays
// 0.1. Currency counts ten-thousandths, so 125000 is 12.5. Empty, null and missing values add
// nothing, not even the separator. Three bytes become the block "#13" plus data: one length digit,
// then the length 3. That message is given its length of 10 because it contains a zero character.
TEST(Writer, ValueForms) {
    const float nan_f = std::numeric_limits<float>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        Variant value;
        std::int32_t flag;
        std::u16string message;
    } cases[] = {
        {Variant::i4(-42), 1, u"CMD -42"},
        {Variant::i2(7), 1, u"CMD 7"},
        {Variant::ui1(255), 1, u"CMD 255"},
        {Variant::i8(-9000000000), 1, u"CMD -9000000000"},
        {Variant::ui4(4000000000u), 1, u"CMD 4000000000"},
        {Variant(true), 1, u"CMD 1"},
        {Variant(false), 1, u"CMD 0"},
        {Variant::r8(1.5e9), 1, u"CMD 1500000000"},
        {Variant::r8(2.5e15), 1, u"CMD 2.5E+15"},
        {Variant::r8(-1.5e-7), 1, u"CMD -1.5E-07"},
        {Variant::r8(123456.789012345678), 1, u"CMD 123456.789012346"},
        {Variant::r8(0.1), 1, u"CMD 0.1"},
        {Variant::r8(-0.0), 1, u"CMD 0"},
        {Variant::r4(0.1f), 1, u"CMD 0.1"},
        {Variant::r4(nan_f), 1, u"CMD NAN"},
        {Variant::r8(inf), 1, u"CMD INF"},
        {Variant::r8(-inf), 1, u"CMD NINF"},
        {Variant::cy(Currency{125000}), 1, u"CMD 12.5"},
        {Variant(u"TRACE1"), 1, u"CMD TRACE1"},
        {Variant(u"'title'"), 1, u"CMD 'title'"},
        {Variant::i4(5), 0, u"CMD5"},
        {Variant::i4(5), 2, u"CMD,5"},
        {Variant(), 1, u"CMD"},
        {Variant::null(), 1, u"CMD"},
        {Variant::missing(), 1, u"CMD"},
        {Variant(SafeArray::from<double>(VT_R8, std::vector<double>{1, 2.5, -3})), 1, u"CMD 1,2.5,-3"},
        {Variant(SafeArray::from<Bstr>(VT_BSTR, std::vector<Bstr>{Bstr(u"A"), Bstr(u"B")})), 1, u"CMD A,B"},
        {Variant(SafeArray::from<std::uint8_t>(VT_UI1, Bytes{'a', 0, 0xFF})), 1,
         std::u16string(u"CMD #13a\0\u00FF", 10)},
    };
    for (const auto& c : cases) {
        // Names the value in any failure below, since all rows share the same assertions.
        SCOPED_TRACE(debug_string(c.value));
        Built b;
        ASSERT_EQ(b.writer->WriteString(Bstr(u"CMD"), VARIANT_FALSE), S_OK);
        ASSERT_EQ(b.writer->WriteValue(c.flag, c.value), S_OK) << pending_description();
        ASSERT_EQ(b.writer->WriteLast(Variant()), S_OK);
        // Fatal, because the next line reads element 0.
        ASSERT_EQ(b.io->outputs.size(), 1u);
        EXPECT_EQ(b.io->outputs[0], c.message);
    }
}

TEST(Writer, ByReferenceValuesAreReadThrough) {
    Built b;
    double value = 2.25;
    ASSERT_EQ(b.writer->WriteString(Bstr(u"SENS:FREQ:STAR"), VARIANT_FALSE), S_OK);
    // The variant holds only the address of value; the writer has to follow it and then format
    // 2.25 as it would a double passed directly.
    ASSERT_EQ(b.writer->WriteValue(1, Variant::byref(VT_R8, &value)), S_OK);
    ASSERT_EQ(b.writer->WriteLast(Variant()), S_OK);
    EXPECT_EQ(b.io->outputs, (std::vector<std::u16string>{u"SENS:FREQ:STAR 2.25"}));
}

// Refuses, in turn, an unknown flag, a date, a two-dimensional array and an object pointer, all
// against one buffer that already holds CMD, so that any partial append would show in the message
// at the end.
TEST(Writer, RefusedValuesAndFlags) {
    Built b;
    ASSERT_EQ(b.writer->WriteString(Bstr(u"CMD"), VARIANT_FALSE), S_OK);
    EXPECT_EQ(b.writer->WriteValue(3, Variant::i4(1)), E_INVALIDARG);
    EXPECT_EQ(pending_description(), "Unknown WriteValue flag 3 (0, 1 or 2)");
    EXPECT_EQ(b.writer->WriteValue(1, Variant::date(36526.5)), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(pending_description(), "A value of type VT_DATE cannot be written");
    SafeArray square(VT_I4, {{2, 0}, {2, 0}});
    EXPECT_EQ(b.writer->WriteValue(1, Variant(std::move(square))), DISP_E_TYPEMISMATCH);
    // A refused last value must also stop the send; otherwise CMD would go out without its
    // argument.
    EXPECT_EQ(b.writer->WriteLast(Variant::unknown(b.io.get())), DISP_E_TYPEMISMATCH);
    clear_error_info();
    // Nothing refused was appended.
    Bstr message;
    ASSERT_EQ(b.writer->get_Message(&message), S_OK);
    EXPECT_EQ(message, Bstr(u"CMD"));
    EXPECT_TRUE(b.io->outputs.empty());
}

// Completing through WriteString sends at once and leaves a length of 0, so the next message does
// not begin with the previous one.
TEST(Writer, EachCompletionSendsOneMessageAndEmptiesTheBuilder) {
    Built b;
    ASSERT_EQ(b.writer->WriteString(Bstr(u"*CLS"), VARIANT_TRUE), S_OK);
    std::int32_t length = -1;
    ASSERT_EQ(b.writer->get_Length(&length), S_OK);
    EXPECT_EQ(length, 0);
    ASSERT_EQ(b.writer->WriteString(Bstr(u":INIT:IMM;"), VARIANT_FALSE), S_OK);
    ASSERT_EQ(b.writer->WriteString(Bstr(u"*WAI"), VARIANT_TRUE), S_OK);
    EXPECT_EQ(b.io->outputs, (std::vector<std::u16string>{u"*CLS", u":INIT:IMM;*WAI"}));

    ASSERT_EQ(b.writer->WriteString(Bstr(u"dropped"), VARIANT_FALSE), S_OK);
    ASSERT_EQ(b.writer->get_Length(&length), S_OK);
    EXPECT_EQ(length, 7);
    // Clear discards the seven buffered characters without sending them: the next output is *RST
    // alone, and it is the third and not the fourth.
    ASSERT_EQ(b.writer->Clear(), S_OK);
    ASSERT_EQ(b.writer->WriteLast(Variant(u"*RST")), S_OK);
    EXPECT_EQ(b.io->outputs.back(), u"*RST");
    EXPECT_EQ(b.io->outputs.size(), 3u);
}

TEST(Writer, CompletionNeedsAnIOObject) {
    auto writer = make_writer(nullptr);
    ComPtr<IIO> io;
    // Having no object is not an error for the getter, which succeeds and hands back null.
    ASSERT_EQ(writer->get_IO(io.put()), S_OK);
    EXPECT_FALSE(io);
    ASSERT_EQ(writer->WriteString(Bstr(u"*IDN?"), VARIANT_FALSE), S_OK);
    // With nowhere to send, completion fails under the writer's own source and interface, and the
    // text stays in the buffer.
    EXPECT_EQ(writer->WriteLast(Variant()), NVLIO_E_FAILED);
    const ErrorFields e = read_error_fields(take_error_info().get());
    EXPECT_EQ(e.description, Bstr(u"The message builder is not attached to an I/O object"));
    EXPECT_EQ(e.source, Bstr(u"NvlIOUtils.Writer.1"));
    EXPECT_EQ(e.iid, IWrite::iid);

    // The message waits for an object to be attached.
    auto fake = make_object<FakeIO>();
    ASSERT_EQ(writer->Attach(fake.get()), S_OK);
    ASSERT_EQ(writer->get_IO(io.put()), S_OK);
    EXPECT_TRUE(same_object(io.get(), fake.get()));
    // Adds nothing itself, so the *IDN? that goes out can only be the text buffered before Attach.
    ASSERT_EQ(writer->WriteLast(Variant()), S_OK);
    EXPECT_EQ(fake->outputs, (std::vector<std::u16string>{u"*IDN?"}));
}

// The caller sees the I/O object's own code, description and source, not a replacement from the
// writer. Unlike a completion with no object attached, a failed send empties the buffer, so a
// retry has to build the message again.
TEST(Writer, FailedOutputPassesTheIOErrorOnAndDropsTheMessage) {
    Built b;
    b.io->write_result = NVLIO_E_TIMEOUT;
    ASSERT_EQ(b.writer->WriteString(Bstr(u"*TRG"), VARIANT_FALSE), S_OK);
    EXPECT_EQ(b.writer->WriteLast(Variant()), NVLIO_E_TIMEOUT);
    const ErrorFields e = read_error_fields(take_error_info().get());
    EXPECT_EQ(e.description, Bstr(u"Output failed in the fake"));
    EXPECT_EQ(e.source, Bstr(u"Zeta.FakeIO"));
    std::int32_t length = -1;
    ASSERT_EQ(b.writer->get_Length(&length), S_OK);
    EXPECT_EQ(length, 0);
}

// The 27 bytes are 21 of command text, the 3 of "#13" and 3 of data. Each character becomes
// exactly one byte, so 0x80 and 0xFF are not widened to two as UTF-8 would do, and the zero does
// not end the message. WriteLast puts no separator before its value, hence the comma in the
// string.
TEST(Writer, ThroughTheUtilityTheMessageBecomesBytes) {
    Built b;
    b.io->output_through_utility = true;
    ASSERT_EQ(b.writer->WriteString(Bstr(u":MMEM:DATA \"C:X.STA\","), VARIANT_FALSE), S_OK);
    ASSERT_EQ(b.writer->WriteLast(Variant(SafeArray::from<std::uint8_t>(VT_UI1, Bytes{0, 0x80, 0xFF}))), S_OK);
    ASSERT_EQ(b.io->written.size(), 1u);
    EXPECT_EQ(b.io->written[0], bytes_of(std::string(":MMEM:DATA \"C:X.STA\",#13\0\x80\xFF", 27)));
}

TEST(Writer, ClassFactoryCreation) {
    ComPtr<IWrite> w;
    ASSERT_EQ(create_writer(nullptr, IWrite::iid, w.put_void()), S_OK);
    ASSERT_TRUE(w);
    // Clients find the class by this identifier, so changing it would break their lookup.
    EXPECT_EQ(kWriterClass.clsid, Guid::literal("{AFF8D8E0-CE0D-11D3-98BB-00108301CB39}"));
}

}  // namespace
