/*
 * Exercises formatted reads, writes and traffic logging against a fake I/O object that lives in
 * the test process. For a read, bytes are queued in the fake and its Enter hands over to the
 * utility, which calls back into Read and decodes the answer by format code. For a write,
 * OutputData turns a value into bytes and the fake's WriteBytes records them. Failures are judged
 * by the return code and by the pending error information, which is used up by reading it. Log
 * registrations and printers are shared by the whole process, so each test removes what it adds.
 */
#include "platform/io_library/io_utility.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ieee488/block.h"
#include "platform/io_library/log_sink.h"
#include "tests/io_library/fake_io.h"

using namespace zeta::io;
using namespace zeta::io::testing;
using zeta::ieee488::ByteOrder;

namespace {

// Builds the response with the library's own encoder, so these rows check a round trip. The rows
// with literal "#..." strings pin down the byte layout itself.
template <class T>
std::string block_of(const std::vector<T>& values, ByteOrder order) {
    const auto b = zeta::ieee488::encode_typed_block<T>(values, order);
    return std::string(b.begin(), b.end());
}

// `vt` and `T` describe the same element type twice and must agree, such as VT_R4 with float.
template <class T>
Variant array_of(VARTYPE vt, std::vector<T> values) {
    return Variant(SafeArray::from<T>(vt, std::span<const T>(values)));
}

// ---- EnterData ------------------------------------------------------------------------

TEST(EnterData, Formats) {
    // K, in either case, and the empty format give the text back with its line ending. In "#15..."
    // the 1 says that one length digit follows and the 5 that five bytes do. "#10" is a valid
    // empty block and gives an empty array. "#0" gives no length, so the data runs to the final
    // newline; that row passes a length of 8 because its text contains a zero byte.
    struct {
        const char* format;
        std::string response;
        Variant expected;
    } cases[] = {
        {"K", "ZETA,ZSA3,1,A.03.03\n", Variant(u"ZETA,ZSA3,1,A.03.03\n")},
        {"", "1\n", Variant(u"1\n")},
        {"k", "x", Variant(u"x")},
        {"R4BE", block_of<float>({-50.5f, 1e-3f}, ByteOrder::big) + "\n", array_of<float>(VT_R4, {-50.5f, 1e-3f})},
        {"r4be", block_of<float>({2.0f}, ByteOrder::big), array_of<float>(VT_R4, {2.0f})},
        {"R4LE", block_of<float>({2.0f}, ByteOrder::little) + "\r\n", array_of<float>(VT_R4, {2.0f})},
        {"R8BE", block_of<double>({0.1, -7}, ByteOrder::big), array_of<double>(VT_R8, {0.1, -7})},
        {"R8LE", block_of<double>({0.1}, ByteOrder::little), array_of<double>(VT_R8, {0.1})},
        {"I1", "#15\x01\x02;,\xFF\n", array_of<std::uint8_t>(VT_UI1, {1, 2, ';', ',', 0xFF})},
        {"I1", "#10\n", array_of<std::uint8_t>(VT_UI1, {})},
        {"I1", std::string("#0WMF\x00\x01\n", 8), array_of<std::uint8_t>(VT_UI1, {'W', 'M', 'F', 0, 1})},
        {"I2BE", block_of<std::int16_t>({-2, 300}, ByteOrder::big), array_of<std::int16_t>(VT_I2, {-2, 300})},
        {"I2LE", block_of<std::int16_t>({-2}, ByteOrder::little), array_of<std::int16_t>(VT_I2, {-2})},
        {"I4BE", block_of<std::int32_t>({-70000}, ByteOrder::big), array_of<std::int32_t>(VT_I4, {-70000})},
        {"I4LE", block_of<std::int32_t>({5}, ByteOrder::little), array_of<std::int32_t>(VT_I4, {5})},
        {"I8BE", block_of<std::int64_t>({-1}, ByteOrder::big), array_of<std::int64_t>(VT_I8, {-1})},
        {"I8LE", block_of<std::int64_t>({1ll << 40}, ByteOrder::little), array_of<std::int64_t>(VT_I8, {1ll << 40})},
        {"A", "-50.5,-60,+1.5E+01\n", array_of<double>(VT_R8, {-50.5, -60, 15})},
        {"A", "\n", array_of<double>(VT_R8, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.response);
        auto io = make_object<FakeIO>();
        // Queued before Enter, since the fake reports a timeout when it has nothing to hand out.
        io->responses.push_back(bytes_of(c.response));
        Variant result;
        ASSERT_EQ(io->Enter(&result, Bstr::from_utf8(c.format)), S_OK) << pending_description();
        EXPECT_EQ(result, c.expected) << debug_string(result);
        if (result.is_array()) {
            // Arrays start at index 0, which the comparison of values might not reveal.
            EXPECT_EQ(result.as_array()->lbound(1), 0);
        }
        // One Enter takes exactly one response, even when that response is empty of data.
        EXPECT_EQ(io->reads, 1);
    }
}

TEST(EnterData, BadDataFailsWithTheReason) {
    // Each row breaks one rule. "#15abcde" carries 5 bytes, which 4-byte floats cannot divide.
    // "#3100abcd" announces 100 bytes and brings 4. In "#12ab;#12cd" the first block fills bytes 0
    // to 4, so the extra data starts at byte 5. In "1,two" the bad field starts at byte 2.
    struct {
        const char* format;
        std::string response;
        HRESULT code;
        std::string description;
    } cases[] = {
        {"R4BE", "#15abcde\n", NVLIO_E_FAILED,
         "IEEE 488.2 block: payload size is not a multiple of the element size (5 bytes of payload)"},
        {"R4BE", "#3100abcd", NVLIO_E_FAILED,
         "IEEE 488.2 block: announced length is larger than the data (100 bytes announced, 4 present)"},
        {"R4BE", "-50.5,-60\n", NVLIO_E_FAILED, "IEEE 488.2 block: not a block (does not begin with \"#\")"},
        {"I1", "#12ab;#12cd\n", NVLIO_E_FAILED, "IEEE 488.2 block: data follows the block (at byte 5)"},
        {"I1", "", NVLIO_E_FAILED, "IEEE 488.2 block: no data"},
        {"A", "1,two\n", NVLIO_E_FAILED, "The field \"two\" is not a number (at byte 2 of the response)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.response);
        auto io = make_object<FakeIO>();
        io->responses.push_back(bytes_of(c.response));
        // A recognisable value, so the last check can tell an untouched result from one that was
        // cleared.
        Variant result = Variant::i4(99);
        EXPECT_EQ(io->Enter(&result, Bstr::from_utf8(c.format)), c.code);
        // Read once and kept, because taking the error information removes it.
        const ErrorFields e = read_error_fields(take_error_info().get());
        EXPECT_EQ(e.description.utf8(), c.description);
        EXPECT_EQ(e.source, Bstr(u"NvlIOUtils.NvlUtilsObject.1"));
        EXPECT_EQ(e.help_context, 44u);
        EXPECT_EQ(result, Variant::i4(99));  // untouched on failure
    }
}

TEST(EnterData, UnknownFormatFailsBeforeReading) {
    auto io = make_object<FakeIO>();
    io->responses.push_back(bytes_of("1\n"));
    Variant result;
    EXPECT_EQ(io->Enter(&result, Bstr(u"R5BE")), E_INVALIDARG);
    EXPECT_EQ(pending_description(),
              "Unknown Enter format \"R5BE\" (known formats: K, A, I1, I2BE, I2LE, I4BE, I4LE, I8BE, I8LE, R4BE, "
              "R4LE, R8BE, R8LE)");
    // The format is checked before the device is asked, so a misspelt format does not use up an
    // answer.
    EXPECT_EQ(io->reads, 0);
    // A format with a character outside ASCII is refused in the same way.
    EXPECT_EQ(io->Enter(&result, Bstr(u"R4B\u00C9")), E_INVALIDARG);
    clear_error_info();
}

TEST(EnterData, AFailingReadIsPassedOn) {
    auto io = make_object<FakeIO>();
    io->read_result = NVLIO_E_TIMEOUT;
    Variant result;
    // The block format plays no part: the read fails first, and its code and report reach the
    // caller without being rewritten.
    EXPECT_EQ(io->Enter(&result, Bstr(u"R4BE")), NVLIO_E_TIMEOUT);
    const ErrorFields e = read_error_fields(take_error_info().get());
    EXPECT_EQ(e.description, Bstr(u"Timeout occurred"));
    EXPECT_EQ(e.source, Bstr(u"Zeta.FakeIO"));  // the I/O object's own report
    EXPECT_TRUE(result.is_empty());
}

// A response of another implementation: only its text is known.
class ForeignResponse : public Object<ForeignResponse, DispatchImpl<IResponse>> {
public:
    explicit ForeignResponse(std::u16string text) : text_(std::move(text)) {}
    // The only member that works. With the others answering E_NOTIMPL, the utility has to recover
    // the bytes from the text, one character for each byte.
    HRESULT get_Value(Variant* value) override {
        *value = Variant(Bstr(text_));
        return S_OK;
    }
    HRESULT get_Fields(IResponseFields**) override { return E_NOTIMPL; }
    HRESULT SetData(const std::uint8_t*, std::int32_t) override { return E_NOTIMPL; }

private:
    std::u16string text_;
};

// Replaces Read completely, so the queued responses and `read_result` of the base class have no
// effect here.
class ForeignIO : public FakeIO {
public:
    std::u16string text;
    HRESULT Read(IResponse** response) override {
        ++reads;
        *response = make_object<ForeignResponse>(text).detach();
        return S_OK;
    }
};

TEST(EnterData, ForeignResponsesAreReadThroughTheirText) {
    auto io = make_object<ForeignIO>();
    // The length is given because the text contains zero characters. After "#14" come 00 00 80 3F,
    // the question mark being 3F, which is 1.0 in little-endian order.
    io->text = std::u16string(u"#14\0\0\u0080?", 7);  // 1.0 as a little-endian float
    Variant result;
    ASSERT_EQ(io->Enter(&result, Bstr(u"R4LE")), S_OK) << pending_description();
    EXPECT_EQ(result, array_of<float>(VT_R4, {1.0f}));
    // U+20AC is larger than a byte can hold. The read must fail and name the position instead of
    // cutting the character down to its low byte.
    io->text = u"#12\u20AC!";
    EXPECT_EQ(io->Enter(&result, Bstr(u"I1")), NVLIO_E_FAILED);
    EXPECT_EQ(pending_description(), "The response text holds a character that is not a byte (U+20AC at position 3)");
}

// ---- OutputData -----------------------------------------------------------------------

TEST(OutputData, StringsBytesAndNumbers) {
    // Characters up to U+00FF go out as one byte each, so é becomes E9 and not the two bytes of
    // UTF-8. Signed bytes keep their bit pattern, -1 being FF. Numbers are sent as text. No line
    // ending is added to any of them.
    struct {
        Variant data;
        Bytes sent;
    } cases[] = {
        {Variant(u"*IDN?"), bytes_of("*IDN?")},
        {Variant(u":DISP:TITL 'caf\u00E9'"), bytes_of(":DISP:TITL 'caf\xE9'")},
        {Variant(u""), Bytes{}},
        {array_of<std::uint8_t>(VT_UI1, {0, 1, 0xFF, '\n'}), Bytes{0, 1, 0xFF, '\n'}},
        {Variant(SafeArray::from<std::int8_t>(VT_I1, std::vector<std::int8_t>{-1, 65})), Bytes{0xFF, 'A'}},
        {Variant::i4(-3), bytes_of("-3")},
        {Variant::r8(2.5e-9), bytes_of("2.5E-09")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug_string(c.data));
        auto io = make_object<FakeIO>();
        auto utility = make_io_utility();
        ASSERT_EQ(utility->OutputData(io.get(), c.data), S_OK) << pending_description();
        // Every value goes out in a single WriteBytes call, and even the empty string makes one,
        // with no bytes.
        ASSERT_EQ(io->written.size(), 1u);
        EXPECT_EQ(io->written[0], c.sent);
    }
    // A string by reference is read through.
    auto io = make_object<FakeIO>();
    // The variant only points at this string, so it must outlive the call.
    Bstr text(u"*RST");
    ASSERT_EQ(make_io_utility()->OutputData(io.get(), Variant::byref(VT_BSTR, &text)), S_OK);
    EXPECT_EQ(io->written, (std::vector<Bytes>{bytes_of("*RST")}));
}

TEST(OutputData, Refusals) {
    auto io = make_object<FakeIO>();
    auto utility = make_io_utility();
    // The omega lies above U+00FF and has no single-byte form, so the message is refused and not
    // altered.
    EXPECT_EQ(utility->OutputData(io.get(), Variant(u"\u03A9 ohm")), E_INVALIDARG);
    EXPECT_EQ(pending_description(),
              "The message holds a character that cannot be sent as one byte (U+03A9 at position 0)");
    EXPECT_EQ(utility->OutputData(io.get(), Variant()), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(pending_description(), "OutputData sends a string or an array of bytes");
    // A single double is sent as text, but an array of doubles is not: only byte arrays are
    // accepted.
    EXPECT_EQ(utility->OutputData(io.get(), array_of<double>(VT_R8, {1.0})), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(utility->OutputData(nullptr, Variant(u"x")), E_POINTER);
    clear_error_info();
    // Every refusal above came before anything was sent, so no partial message reached the device.
    EXPECT_TRUE(io->written.empty());

    io->write_result = NVLIO_E_FAILED;
    // The value is fine this time; the failure and its description come from the device's own
    // WriteBytes.
    EXPECT_EQ(utility->OutputData(io.get(), Variant(u"x")), NVLIO_E_FAILED);
    EXPECT_EQ(pending_description(), "Write failed in the fake");
}

// ---- logging --------------------------------------------------------------------------

TEST(RegisterLog, RegisteredObjectsLogTheirTraffic) {
    // Declared before the printer that refers to it, so the printer is destroyed first and never
    // writes to a vector that is gone.
    std::vector<LogRecord> lines;
    ScopedLogPrinter printer([&](const LogRecord& r) { lines.push_back(r); });
    auto io = make_object<FakeIO>();
    // Never registered; its write below must leave no line.
    auto other = make_object<FakeIO>();
    auto utility = make_io_utility();

    std::int32_t cookie = 0;
    ASSERT_EQ(utility->RegisterLog(io.get(), Bstr(u"Analyzer1"), &cookie), S_OK);
    EXPECT_GT(cookie, 0);
    ASSERT_EQ(utility->OutputData(io.get(), Variant(u"*IDN?")), S_OK);
    io->responses.push_back(bytes_of("ZETA,ZSA3\n"));
    Variant result;
    ASSERT_EQ(utility->EnterData(io.get(), &result, Bstr(u"K")), S_OK);
    ASSERT_EQ(utility->OutputData(other.get(), Variant(u"not logged")), S_OK);

    // What is read, the I/O object's own Read logs (so that an answer read without
    // EnterData is logged too); the fake's Read logs nothing.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].instance, "Analyzer1");
    EXPECT_EQ(lines[0].message, "logging on");
    EXPECT_EQ(lines[1].logging, NvlIO_Logging_Output);
    EXPECT_EQ(lines[1].message, "write 5 bytes: \"*IDN?\"");

    ASSERT_EQ(utility->UnregisterLog(cookie), S_OK);
    ASSERT_EQ(utility->OutputData(io.get(), Variant(u"*RST")), S_OK);
    // Still two: neither the withdrawal nor the write after it adds a line.
    EXPECT_EQ(lines.size(), 2u);
    // A cookie works once. Withdrawing it again is an error here and names the cookie.
    EXPECT_EQ(utility->UnregisterLog(cookie), E_INVALIDARG);
    EXPECT_EQ(pending_description(), "No log registration has cookie " + std::to_string(cookie));
}

TEST(RegisterLog, TrafficLinesShowShortMessagesAndSummariseBlocks) {
    EXPECT_EQ(traffic_line("read", bytes_of("ZETA,ZSA3\n")), "read 10 bytes: \"ZETA,ZSA3\\n\"");
    // The header "#3400" takes 5 bytes and announces 400; with the payload and the newline that
    // makes 406. The line shows the size and header in place of the raw data.
    std::vector<std::uint8_t> block = bytes_of("#3400");
    block.resize(5 + 400, 0x80);
    block.push_back('\n');
    EXPECT_EQ(traffic_line("read", block), "read 406 bytes: block of 400 bytes, #3400...");
    // A long answer that is no block is cut, not summarised.
    const std::string text(300, 'a');
    // Only the first 160 characters are shown, but the count in front still gives the full 300.
    EXPECT_EQ(traffic_line("read", bytes_of(text)), "read 300 bytes: \"" + std::string(160, 'a') + "...\"");
}

TEST(RegisterLog, RegistrationsAreProcessWideAndByIdentity) {
    std::vector<LogRecord> lines;
    ScopedLogPrinter printer([&](const LogRecord& r) { lines.push_back(r); });
    auto io = make_object<FakeIO>();
    std::int32_t cookie = 0;
    // Registered through one utility object, logged through another, and through an
    // interface pointer other than the one registered.
    ASSERT_EQ(make_io_utility()->RegisterLog(io.get(), Bstr(u""), &cookie), S_OK);
    // Counted after registering, because that already wrote a line of its own.
    const std::size_t before = lines.size();
    ComPtr<IDispatch> as_dispatch = io.try_query<IDispatch>();
    ASSERT_TRUE(as_dispatch);
    // Logged through a different interface pointer of the same object. It must still be
    // recognised, so registrations are matched by object and not by pointer value.
    log_io(as_dispatch.get(), NvlIO_Logging_Info, "hello");
    ASSERT_EQ(lines.size(), before + 1);
    // The object was registered with an empty name, for which "IO" is used.
    EXPECT_EQ(lines.back().instance, "IO");
    EXPECT_TRUE(is_logged(io.get()));
    ASSERT_EQ(make_io_utility()->UnregisterLog(cookie), S_OK);
    EXPECT_FALSE(is_logged(io.get()));

    std::int32_t* none = nullptr;
    EXPECT_EQ(make_io_utility()->RegisterLog(io.get(), Bstr(u"x"), none), E_POINTER);
    clear_error_info();
}

TEST(LogSink, PrintersComeAndGo) {
    LogSink& sink = LogSink::instance();
    int first = 0, second = 0;
    // Has to be detached by hand before the test ends, as the function refers to local counters
    // and the sink lives on.
    const auto a = sink.attach([&](const LogRecord&) { ++first; });
    {
        ScopedLogPrinter b([&](const LogRecord&) { ++second; });
        sink.write("X", NvlIO_Logging_Info, "one");
    }
    sink.write("X", NvlIO_Logging_Info, "two");
    EXPECT_TRUE(sink.detach(a));
    // The second detach finds nothing to remove and says so.
    EXPECT_FALSE(sink.detach(a));
    sink.write("X", NvlIO_Logging_Info, "three");
    // The first printer saw "one" and "two" and was gone before "three"; the second saw only
    // "one".
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);
    // A printer that throws loses its line and nothing else.
    ScopedLogPrinter thrower([](const LogRecord&) { throw std::runtime_error("printer broke"); });
    sink.write("X", NvlIO_Logging_Info, "four");
}

TEST(LogSink, PrintableLines) {
    // Quotes and backslashes are escaped as well as line endings, so a logged message can stand
    // between quotes without ambiguity.
    EXPECT_EQ(printable(bytes_of("a\"b\\c\r\n\t")), "a\\\"b\\\\c\\r\\n\\t");
    // Bytes that cannot be printed appear as two upper-case hexadecimal digits.
    EXPECT_EQ(printable(Bytes{'#', '1', '2', 0x00, 0xFF}), "#12\\x00\\xFF");
    // The limit of 3 counts characters of the message; the dots that mark the cut come on top.
    EXPECT_EQ(printable(bytes_of("abcdef"), 3), "abc...");
}

}  // namespace
