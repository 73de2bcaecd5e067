// Reading and writing: the time-limit table as the object applies it, reads in
// pieces (and the message that ends at a piece boundary), ReadBytes and WriteBytes
// counts and terminators, Output, Enter and Query through NvlUtilsObject, the event
// status check and the message builder.
#include <memory>
#include <string>
#include <vector>

#include "ni488_test_support.h"
#include "platform/automation/convert.h"
#include "simulator/instrument.h"

namespace zeta::ni488 {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class ReadingTest : public SimBusTest {
protected:
    void SetUp() override {
        SimBusTest::SetUp();
        configure("board 0 pad 0; device 0 18 model=K2601B");
        io = connect(u"GPIB0::18::INSTR");
        ASSERT_TRUE(io);
        Recorder::instance().reset();
    }
    void TearDown() override {
        if (io) {
            ComPtr<io::IInitialize> init;
            io->get_Initializer(init.put());
            init->Close();
        }
        io.reset();
        SimBusTest::TearDown();
    }
    std::shared_ptr<zeta::sim::Instrument> instrument() { return control().instrument(0, 18); }
    void pad_answers_to(std::size_t bytes) {
        zeta::sim::Faults f;
        f.oversized_reply = bytes;
        instrument()->set_faults(f);
    }
    std::string read_text(HRESULT* hr = nullptr) {
        ComPtr<io::IResponse> response;
        const HRESULT r = io->Read(response.put());
        if (hr) *hr = r;
        if (!response) return {};
        Variant value;
        response->get_Value(&value);
        return value.as_bstr().utf8();
    }

    ComPtr<IIOGpib> io;
};

// ---- time limits ----

TEST_F(ReadingTest, TimeoutRoundsToTheCodeInForce) {
    struct Case {
        std::int32_t requested;
        std::int32_t stored;
        int code;
    };
    const Case cases[] = {{2500, 3000, 12}, {40000, 100000, 15}, {0, 0, 0}, {-7, 1, 5}, {500, 1000, 11}, {10001, 30000, 14}};
    for (const Case& c : cases) {
        clear_call_log();
        EXPECT_EQ(io->put_Timeout(c.requested), S_OK);
        std::int32_t stored = -1;
        io->get_Timeout(&stored);
        EXPECT_EQ(stored, c.stored) << c.requested;
        EXPECT_THAT(calls("ibtmo"), ElementsAre(HasSubstr("ibtmo(32, " + std::to_string(c.code) + ")")))
            << c.requested;
    }
}

TEST_F(ReadingTest, TimeoutOnAClosedObjectIsStoredOnly) {
    ComPtr<IIOGpib> closed = make_gpib();
    clear_call_log();
    EXPECT_EQ(closed->put_Timeout(2500), S_OK);
    std::int32_t stored = 0;
    closed->get_Timeout(&stored);
    EXPECT_EQ(stored, 3000);
    EXPECT_THAT(call_log(), IsEmpty());
}

TEST_F(ReadingTest, ReadTerminatorSwitchesEndOfStringReading) {
    clear_call_log();
    ASSERT_EQ(io->put_ReadTerminator(10), S_OK);
    EXPECT_THAT(calls("ibconfig"), ElementsAre(HasSubstr("ibconfig(32, 0xC, 1)"), HasSubstr("ibconfig(32, 0xF, 10)")));
    clear_call_log();
    ASSERT_EQ(io->put_ReadTerminator(0x10A), S_OK);  // the low byte is the character
    EXPECT_THAT(calls("ibconfig"), ElementsAre(HasSubstr("ibconfig(32, 0xC, 1)"), HasSubstr("ibconfig(32, 0xF, 10)")));
    std::int16_t value = 0;
    io->get_ReadTerminator(&value);
    EXPECT_EQ(value, 0x10A);
    Variant answer;
    ASSERT_EQ(io->Query(Variant(u"*OPC?"), &answer), S_OK);
    EXPECT_EQ(answer.as_bstr(), u"1\n");
    clear_call_log();
    ASSERT_EQ(io->put_ReadTerminator(-1), S_OK);
    EXPECT_THAT(calls("ibconfig"), ElementsAre(HasSubstr("ibconfig(32, 0xC, 0)")));
    clear_call_log();
    ASSERT_EQ(io->put_WriteTerminator(10), S_OK);
    EXPECT_THAT(call_log(), IsEmpty());
}

// ---- message reads ----

TEST_F(ReadingTest, QueryIdentifies) {
    Variant answer;
    ASSERT_EQ(io->Query(Variant(u"*IDN?"), &answer), S_OK) << take_error().description.utf8();
    EXPECT_EQ(answer.vt(), automation::VT_BSTR);
    EXPECT_THAT(answer.as_bstr().utf8(), HasSubstr("K2601B"));
    EXPECT_THAT(Recorder::instance().writes(), ElementsAre(::testing::Field(&RecordedCall::bytes, "*IDN?")));
}

TEST_F(ReadingTest, ReadsInPiecesOfTheBufferSizeLessOne) {
    pad_answers_to(1500);
    ASSERT_EQ(io->Output(Variant(u"*IDN?")), S_OK);
    HRESULT hr = S_OK;
    const std::string text = read_text(&hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(text.size(), 1500u);
    EXPECT_THAT(text, HasSubstr("K2601B"));
    const auto reads = Recorder::instance().reads();
    ASSERT_THAT(reads, SizeIs(2));
    EXPECT_EQ(reads[0].requested, 1023);
    EXPECT_EQ(reads[0].count, 1023);
    EXPECT_EQ(reads[1].requested, 1023);
    EXPECT_EQ(reads[1].count, 477);
}

TEST_F(ReadingTest, MessageEndingAtAPieceBoundaryIsOneRead) {
    pad_answers_to(1023);
    ASSERT_EQ(io->Output(Variant(u"*IDN?")), S_OK);
    HRESULT hr = automation::E_FAIL;
    const std::string text = read_text(&hr);
    EXPECT_EQ(hr, S_OK) << take_error().description.utf8();
    EXPECT_EQ(text.size(), 1023u);
    // END came with the last byte of the full piece: no second read waiting out the limit.
    EXPECT_THAT(Recorder::instance().reads(), SizeIs(1));
}

TEST_F(ReadingTest, FullPieceWithoutEndReadsOnAndTimesOut) {
    pad_answers_to(1023);
    // Long enough (after the bus's time scale) for the answer to be ready on a loaded
    // machine; the second read then waits it out.
    ASSERT_EQ(io->put_Timeout(30000), S_OK);
    ASSERT_EQ(io->Output(Variant(u"*IDN?")), S_OK);
    Recorder::instance().hide_end(true);  // a device that does not assert END
    ComPtr<io::IResponse> response;
    const HRESULT hr = io->Read(response.put());
    EXPECT_EQ(failure_of(hr), (Failure{io::NVLIO_E_TIMEOUT, "Timeout occurred", 52}));
    ASSERT_TRUE(response);  // what arrived before the time-out is handed out
    Variant value;
    response->get_Value(&value);
    EXPECT_EQ(value.as_bstr().size(), 1023u);
    EXPECT_THAT(Recorder::instance().reads(), SizeIs(2));
}

TEST_F(ReadingTest, LargeAnswerArrivesWholeInOneResponse) {
    constexpr std::size_t kSize = 1 << 20;
    pad_answers_to(kSize);
    ASSERT_EQ(io->put_BufferSize(10240), S_OK);
    ASSERT_EQ(io->Output(Variant(u"*IDN?")), S_OK);
    HRESULT hr = automation::E_FAIL;
    const std::string text = read_text(&hr);
    EXPECT_EQ(hr, S_OK);
    ASSERT_EQ(text.size(), kSize);
    EXPECT_NE(text.find("K2601B"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text[kSize - 2], ' ');  // padded with blanks up to the line feed
    EXPECT_EQ(Recorder::instance().reads().size(), (kSize + 10238) / 10239);
}

TEST_F(ReadingTest, BufferSizeBelowTwoStillEnds) {
    for (std::int32_t size : {1, 0, -5}) {
        ASSERT_EQ(io->put_BufferSize(size), S_OK);
        Recorder::instance().reset();
        ASSERT_EQ(io->Output(Variant(u"*OPC?")), S_OK);
        EXPECT_EQ(read_text(), "1\n") << size;
        EXPECT_THAT(Recorder::instance().reads(), SizeIs(2));  // one byte per piece
    }
}

TEST_F(ReadingTest, ResponseSourceReadsAsIIORead) {
    auto source = io.try_query<io::IResponseSource>();
    ASSERT_TRUE(source);
    ASSERT_EQ(io->Output(Variant(u"*OPC?")), S_OK);
    ComPtr<io::IResponse> response;
    ASSERT_EQ(source->Read(response.put()), S_OK);
    Variant value;
    response->get_Value(&value);
    EXPECT_EQ(value.as_bstr(), u"1\n");
}

// ---- raw bytes ----

SafeArray bytes_of(const std::string& text) {
    return SafeArray::from<std::uint8_t>(automation::VT_UI1,
                                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST_F(ReadingTest, ReadBytesCountsTheClosingZeroOfAShortRead) {
    ASSERT_EQ(io->Output(Variant(u"*OPC?")), S_OK);
    SafeArray buffer = SafeArray::vector(automation::VT_UI1, 100);
    std::int32_t count = 100;
    ASSERT_EQ(io->ReadBytes(&count, &buffer), S_OK);
    EXPECT_EQ(count, 3);  // "1\n" and the zero after it
    const auto b = buffer.data<std::uint8_t>();
    EXPECT_EQ(std::string(b.begin(), b.begin() + 3), std::string("1\n\0", 3));
    EXPECT_THAT(Recorder::instance().reads(), ElementsAre(::testing::Field(&RecordedCall::requested, 100)));

    // The array's size limits the read; a full read counts no zero.
    ASSERT_EQ(io->Output(Variant(u"*OPC?")), S_OK);
    SafeArray two = SafeArray::vector(automation::VT_UI1, 2, 1);
    count = 100;
    ASSERT_EQ(io->ReadBytes(&count, &two), S_OK);
    EXPECT_EQ(count, 2);
}

// Negative counts and buffers of other types are refused as by every I/O object (the
// IIO conformance suite); here what is this object's own: a count of 0 reaches no
// driver call, and signed bytes are no byte array.
TEST_F(ReadingTest, ByteExchangesOfNothingAndOfSignedBytes) {
    SafeArray bytes = SafeArray::vector(automation::VT_UI1, 4);
    SafeArray signed_bytes = SafeArray::vector(automation::VT_I1, 4);
    std::int32_t count = 0;
    clear_call_log();
    EXPECT_EQ(io->ReadBytes(&count, &bytes), S_OK);
    EXPECT_EQ(io->WriteBytes(0, &bytes), S_OK);
    EXPECT_THAT(call_log(), IsEmpty());

    count = 4;
    EXPECT_EQ(failure_of(io->ReadBytes(&count, &signed_bytes)),
              (Failure{io::NVLIO_E_FAILED, "Buffer must be an array of Bytes.", 53}));
    EXPECT_EQ(failure_of(io->WriteBytes(4, &signed_bytes)),
              (Failure{io::NVLIO_E_FAILED, "Buffer must be an array of Bytes.", 59}));
    EXPECT_THAT(call_log(), IsEmpty());
}

TEST_F(ReadingTest, WriteBytesAppendsTheWriteTerminator) {
    SafeArray five = bytes_of("*CLS;");
    ASSERT_EQ(io->put_WriteTerminator(10), S_OK);
    ASSERT_EQ(io->WriteBytes(5, &five), S_OK);
    ASSERT_EQ(io->put_WriteTerminator(-1), S_OK);
    ASSERT_EQ(io->WriteBytes(5, &five), S_OK);
    ASSERT_EQ(io->WriteBytes(100, &five), S_OK);  // no more than the array holds
    ASSERT_EQ(io->WriteBytes(4, &five), S_OK);
    const auto writes = Recorder::instance().writes();
    ASSERT_THAT(writes, SizeIs(4));
    EXPECT_EQ(writes[0].bytes, "*CLS;\n");
    EXPECT_EQ(writes[1].bytes, "*CLS;");
    EXPECT_EQ(writes[2].bytes, "*CLS;");
    EXPECT_EQ(writes[3].bytes, "*CLS");
}

// ---- formatted I/O ----

TEST_F(ReadingTest, OutputThenEnter) {
    ASSERT_EQ(io->Output(Variant(u"*IDN?")), S_OK);
    Variant answer;
    ASSERT_EQ(io->Enter(&answer, Bstr(u"K")), S_OK);
    EXPECT_THAT(answer.as_bstr().utf8(), HasSubstr("K2601B"));
}

TEST_F(ReadingTest, AutoCheckErrorsFailsOnTheEventStatusBit) {
    Variant answer;
    ASSERT_EQ(io->Output(Variant(u"*ESE 255")), S_OK);
    ASSERT_EQ(io->Output(Variant(u"NOSUCHCOMMAND")), S_OK);  // without the check: fine
    ASSERT_EQ(io->Query(Variant(u"*OPC?"), &answer), S_OK);  // the instrument has run both
    ASSERT_EQ(io->put_AutoCheckErrors(VARIANT_TRUE), S_OK);
    EXPECT_EQ(failure_of(io->Output(Variant(u"*ESE 255"))),
              (Failure{io::NVLIO_E_EVENT_STATUS, "Event Status Bit is asserted", 50}));
    answer.clear();
    EXPECT_EQ(failure_of(io->Query(Variant(u"*OPC?"), &answer)),
              (Failure{io::NVLIO_E_EVENT_STATUS, "Event Status Bit is asserted", 51}));
    EXPECT_TRUE(answer.is_empty());  // the check comes before the read

    // With the event status register cleared the bit goes, and so does the failure.
    ASSERT_EQ(io->put_AutoCheckErrors(VARIANT_FALSE), S_OK);
    ASSERT_EQ(io->Clear(), S_OK);
    ASSERT_EQ(io->Output(Variant(u"*CLS")), S_OK);
    ASSERT_EQ(io->Query(Variant(u"*OPC?"), &answer), S_OK);
    ASSERT_EQ(io->put_AutoCheckErrors(VARIANT_TRUE), S_OK);
    EXPECT_EQ(io->Query(Variant(u"*OPC?"), &answer), S_OK) << take_error().description.utf8();
    EXPECT_EQ(answer.as_bstr(), u"1\n");
}

TEST_F(ReadingTest, WriterIsBoundToTheObject) {
    ComPtr<io::IWrite> writer;
    ASSERT_EQ(io->get_Writer(writer.put()), S_OK);
    ComPtr<IIO> bound;
    ASSERT_EQ(writer->get_IO(bound.put()), S_OK);
    EXPECT_TRUE(automation::same_object(bound.get(), io.get()));
    ASSERT_EQ(writer->WriteString(Bstr(u"*SRE"), VARIANT_FALSE), S_OK);
    ASSERT_EQ(writer->WriteValue(1, Variant(16)), S_OK);
    ASSERT_EQ(writer->WriteLast(Variant(u"")), S_OK);
    EXPECT_THAT(Recorder::instance().writes(), ElementsAre(::testing::Field(&RecordedCall::bytes, "*SRE 16")));
    Variant answer;
    ASSERT_EQ(io->Query(Variant(u"*SRE?"), &answer), S_OK);
    EXPECT_EQ(answer.as_bstr(), u"16\n");
}

}  // namespace
}  // namespace zeta::ni488
