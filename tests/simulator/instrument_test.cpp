// The simulated instrument as a transport sees it: the IEEE 488.2 exchange rules,
// status byte and service requests, block answers byte for byte, memory and saved
// states, trace modes over sweeps, *WAI, device clear and the faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "simulator/models.h"
#include "tests/simulator/sim_test_support.h"

namespace zeta::sim::test {
namespace {

// The shifts run from the top byte down, so the text is big-endian on any host: 1.5f has the bits
// 0x3FC00000 and gives 3F C0 00 00. This is the expected form under :FORM:BORD NORM.
std::string be32(float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    return {static_cast<char>(bits >> 24), static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
            static_cast<char>(bits)};
}
// The same four bytes reversed, the expected form under :FORM:BORD SWAP.
std::string le32(float v) {
    std::string s = be32(v);
    std::reverse(s.begin(), s.end());
    return s;
}
std::string be64(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    std::string s;
    for (int i = 7; i >= 0; --i) s += static_cast<char>(bits >> (8 * i));
    return s;
}
// Going through the unsigned type keeps the two's complement pattern of negative values: -10500
// becomes FF FF D6 FC.
std::string be_int(std::int32_t v) {
    const auto bits = static_cast<std::uint32_t>(v);
    return {static_cast<char>(bits >> 24), static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
            static_cast<char>(bits)};
}

// The payload of one definite block at the start of text; fails on anything else.
std::string block_payload(const std::string& text, std::size_t* consumed = nullptr) {
    // The second character counts the length digits, so '0', the mark of an indefinite block, is
    // refused here too. On failure the result is empty and consumed is left untouched.
    if (text.size() < 2 || text[0] != '#' || text[1] < '1' || text[1] > '9') {
        ADD_FAILURE() << "not a block: " << text.substr(0, 20);
        return {};
    }
    // For "#212" followed by twelve bytes, digits is 2, length is 12 and consumed becomes 16, the
    // offset of whatever follows the block.
    const std::size_t digits = static_cast<std::size_t>(text[1] - '0');
    const std::size_t length = std::stoul(text.substr(2, digits));
    if (consumed) *consumed = 2 + digits + length;
    return text.substr(2 + digits, length);
}

// Reads the bytes as big-endian, so the query behind the payload must have run with :FORM:BORD
// NORM. One to three bytes left over at the end are ignored.
std::vector<float> floats_of(const std::string& payload) {
    std::vector<float> out;
    for (std::size_t i = 0; i + 4 <= payload.size(); i += 4) {
        std::uint32_t bits = 0;
        // The cast to an unsigned byte stops a char of 0x80 or above from being sign-extended over
        // the bits already collected.
        for (int k = 0; k < 4; ++k) bits = (bits << 8) | static_cast<std::uint8_t>(payload[i + k]);
        out.push_back(std::bit_cast<float>(bits));
    }
    return out;
}

// Sets byte order and format in the same message as the query, so the decoding fits whatever a
// test chose before. Both settings stay in force afterwards.
std::vector<float> trace(const Bench& bench, int n) {
    return floats_of(block_payload(bench.query(":FORM:BORD NORM;:FORM:TRAC:DATA REAL,32;:TRACE:DATA? TRACE" +
                                               std::to_string(n))));
}

// ---- exchange rules --------------------------------------------------------------------

TEST(SimExchange, AnswerIsReadableOnlyAfterACompleteQueryMessage) {
    Bench bench;
    bench.raw("*ID", false);
    bench.raw("N?", false);
    EXPECT_TRUE(bench.silent());  // no terminator yet
    bench.raw("\n", true);
    EXPECT_EQ(bench.answer(), "Norvale Technologies,K2602B,US00000001,A.03.05");
    // END alone ends the message too.
    bench.raw("*OPC?", true);
    EXPECT_EQ(bench.answer(), "1");
    // The silent read queued -420, and the two queries answered since then have not removed it.
    EXPECT_EQ(bench.errors(), std::vector<int>{-420});  // from the silent read above
}

TEST(SimExchange, ReadWithNothingAskedTimesOutWithQueryUnterminated) {
    Bench bench;
    const ReadResult r = bench.in->read(100, std::nullopt, 10ms);
    EXPECT_EQ(r.status, ReadResult::Status::timeout);
    EXPECT_TRUE(r.data.empty());
    // Power-on (0x80) and query error (0x04) together read as 132; the power-on bit is still set
    // because nothing has read or cleared the register before.
    EXPECT_EQ(bench.query("*ESR?"), std::to_string(0x80 | 0x04));
    EXPECT_EQ(bench.errors(), std::vector<int>{-420});
}

TEST(SimExchange, NewMessageInterruptsAnUnreadAnswer) {
    Bench bench;
    bench.send("*IDN?");
    bench.send(":FREQ:CENT 1GHZ");
    EXPECT_TRUE(bench.silent());
    bench.send("*IDN?");
    const ReadResult part = bench.in->read(7, std::nullopt, 5s);  // half read, then interrupted
    EXPECT_EQ(test::text_of(part.data), "Norvale");
    EXPECT_FALSE(part.end);
    EXPECT_EQ(bench.query("*OPC?"), "1");
    // Two queries in one write: the first answer is lost to the second.
    bench.raw("*IDN?\n*OPC?\n", true);
    EXPECT_EQ(bench.answer(), "1");
    // In order: -410 when the frequency command meets the unread identity, -420 from the silent
    // read after it, -410 for the half-read identity, and -410 for the first of the two queries
    // sent in one write.
    EXPECT_EQ(bench.errors(), (std::vector<int>{-410, -420, -410, -410}));
}

TEST(SimExchange, ReadHonoursMaxBytesAndTermChar) {
    Bench bench;
    bench.send("*IDN?;*OPC?");
    // Three reads share one answer, each going on where the last one stopped: first the byte limit
    // ends the read, then the comma, which is delivered as part of the data.
    ReadResult r = bench.in->read(8, std::nullopt, 5s);
    EXPECT_EQ(text_of(r.data), "Norvale ");
    EXPECT_FALSE(r.end);
    r = bench.in->read(100, static_cast<std::uint8_t>(','), 5s);
    EXPECT_EQ(text_of(r.data), "Technologies,");
    EXPECT_TRUE(r.term_char);
    EXPECT_FALSE(r.end);
    // The line feed is both the requested termination character and the last byte of the answer,
    // so both flags are set together.
    r = bench.in->read(100, static_cast<std::uint8_t>('\n'), 5s);
    EXPECT_EQ(text_of(r.data), "K2602B,US00000001,A.03.05;1\n");
    EXPECT_TRUE(r.term_char);
    EXPECT_TRUE(r.end);
    EXPECT_TRUE(bench.silent());
}

TEST(SimExchange, ReadCanBeAborted) {
    Bench bench;
    std::atomic<bool> abort{false};
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        abort = true;
    });
    // The expected status is aborted, not timeout, so -1 ms must not count as a deadline that has
    // already passed. The flag set after about 20 ms is what ends this read.
    const ReadResult r = bench.in->read(10, std::nullopt, std::chrono::milliseconds(-1), &abort);
    // The thread writes to the local flag by reference and must be joined before that flag goes
    // out of scope.
    t.join();
    EXPECT_EQ(r.status, ReadResult::Status::aborted);
}

TEST(SimExchange, RecordsTheMessagesReceived) {
    Bench bench;
    bench.send("*RST");
    // The block announces three bytes, so the line feed among them is data and the message is
    // recorded as one entry, not two.
    bench.raw(":MMEM:DATA \"C:X\",#13a\nb", true);
    EXPECT_EQ(bench.query("*OPC?"), "1");
    EXPECT_EQ(bench.in->received_messages(),
              (std::vector<std::string>{"*RST", ":MMEM:DATA \"C:X\",#13a\nb", "*OPC?"}));
    bench.in->clear_received_messages();
    EXPECT_TRUE(bench.in->received_messages().empty());
}

// ---- status byte and service requests -------------------------------------------------------

class SrqCounter {
public:
    // Counts service requests through the instrument's callback. The mutex and condition variable
    // let the callback come from a thread other than the one that waits in the test.
    explicit SrqCounter(Instrument& in) : in_(in) {
        in.on_service_request([this] {
            std::lock_guard lk(m_);
            ++count_;
            cv_.notify_all();
        });
    }
    // The callback captures this, so it has to be removed before the counter dies. The tests
    // declare the counter after the bench, which destroys it first, while the instrument still
    // exists.
    ~SrqCounter() { in_.on_service_request(nullptr); }
    // Waits for a total since construction, not for n further requests, so a request that arrived
    // before the call counts at once. Gives false after five seconds.
    bool wait_for(int n) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, 5s, [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard lk(m_);
        return count_;
    }

private:
    Instrument& in_;
    std::mutex m_;
    std::condition_variable cv_;
    int count_ = 0;
};

TEST(SimStatus, CommandErrorRequestsServiceUntilPolled) {
    Bench bench;
    SrqCounter srq(*bench.in);
    // Bit 5 is used twice: *ESE 32 lets a command error into the event summary, and *SRE 32 lets
    // that summary, also 0x20 in the status byte, request service.
    bench.send("*CLS;*ESE 32;*SRE 32");
    bench.send("FOO");
    ASSERT_TRUE(srq.wait_for(1));
    EXPECT_TRUE(bench.in->service_request());
    // Summary (RQS), event summary, error queue not empty.
    EXPECT_EQ(bench.in->serial_poll(), 0x40 | 0x20 | 0x04);
    EXPECT_FALSE(bench.in->service_request());
    // The first poll took away the request bit alone; the event summary and the queued error
    // remain because polling does not remove their causes.
    EXPECT_EQ(bench.in->serial_poll(), 0x20 | 0x04);
    // *STB? shows the master summary without clearing anything.
    EXPECT_EQ(bench.query("*STB?"), std::to_string(0x40 | 0x20 | 0x04));
    // The summary bit stayed set throughout, and a reason that merely persists raises no second
    // request.
    EXPECT_EQ(srq.count(), 1);
    // Clearing the reason and raising it again makes a new request.
    bench.send("*CLS");
    bench.send("FOO");
    ASSERT_TRUE(srq.wait_for(2));
    EXPECT_EQ(bench.in->serial_poll() & 0x40, 0x40);
}

TEST(SimStatus, MessageAvailableRequestsService) {
    Bench bench;
    SrqCounter srq(*bench.in);
    // 16 is the message available bit (0x10), so an answer waiting to be read is itself the reason
    // for service.
    bench.send("*SRE 16");
    bench.send("*IDN?");
    ASSERT_TRUE(srq.wait_for(1));
    EXPECT_EQ(bench.in->serial_poll(), 0x40 | 0x10);
    (void)bench.answer();
    // Reading the answer emptied the output, which drops 0x10; the request bit already went with
    // the poll before.
    EXPECT_EQ(bench.in->serial_poll(), 0);
}

TEST(SimStatus, OperationCompleteAfterTheSweepRequestsService) {
    Bench bench;
    SrqCounter srq(*bench.in);
    // *OPC sets event bit 0 once the sweep is over, and the masks 1 and 32 carry it through to a
    // service request. *CLS removes the power-on bit first, so *ESR? can later read exactly 1.
    bench.send("*CLS;*ESE 1;*SRE 32;:INIT:CONT OFF;:SWE:TIME 2;:INIT:IMM;*OPC");
    ASSERT_TRUE(srq.wait_for(1));
    EXPECT_EQ(bench.query("*ESR?"), "1");
    EXPECT_EQ(bench.errors(), std::vector<int>{});
}

TEST(SimStatus, PushedErrorsRequestServiceToo) {
    Bench bench;
    SrqCounter srq(*bench.in);
    bench.send("*CLS;*ESE 8;*SRE 32");
    // The answer shows that the message before it has been carried out. An error pushed earlier
    // could be wiped by *CLS or arrive before the masks are set.
    EXPECT_EQ(bench.query("*OPC?"), "1");
    bench.in->push_error(-310, "System error");
    ASSERT_TRUE(srq.wait_for(1));
    EXPECT_EQ(bench.query(":SYST:ERR?"), "-310,\"System error\"");
}

// ---- blocks byte for byte -----------------------------------------------------------------

TEST(SimBlocks, TraceDataInEveryFormat) {
    Bench bench;
    // Loading values into a trace also puts it into VIEW, as the next query shows, so no sweep
    // overwrites them while the formats are compared.
    bench.send(":FORM ASC;:TRAC TRACE2,-10.5,-20.25,1.5");
    EXPECT_EQ(bench.query(":TRAC2:MODE?;:TRAC:DATA? TRACE2"), "VIEW;-1.05000E+01,-2.02500E+01,1.50000E+00");
    // Three values of four bytes make twelve, hence "#212"; with REAL,64 below they make 24, hence
    // "#224".
    EXPECT_EQ(bench.query(":FORM:BORD NORM;:FORM:TRAC:DATA REAL,32;:TRACE:DATA? TRACE2"),
              "#212" + be32(-10.5f) + be32(-20.25f) + be32(1.5f));
    EXPECT_EQ(bench.query(":FORM:BORD SWAP;:TRACE:DATA? TRACE2"), "#212" + le32(-10.5f) + le32(-20.25f) + le32(1.5f));
    EXPECT_EQ(bench.query(":FORM:BORD NORM;:FORM REAL,64;:TRAC2?"), "#224" + be64(-10.5) + be64(-20.25) + be64(1.5));
    // Integers are sent in thousandths of the unit: -10.5 becomes -10500. The byte order is still
    // NORM from the query before.
    EXPECT_EQ(bench.query(":FORM INT,32;:TRAC? TRACE2"), "#212" + be_int(-10500) + be_int(-20250) + be_int(1500));
}

TEST(SimBlocks, ThreeTracesInOneAnswerAndDataBackIn) {
    Bench bench;
    // Trace data may also come in as a block of the present format.
    bench.send(":FORM:BORD NORM;:FORM REAL,32;:TRAC TRACE1,#18" + be32(1) + be32(2));
    // This block is in swapped order, yet the later answer in NORM order must hold 3 and 4. That
    // works only if incoming bytes are decoded by the present byte order and stored as numbers.
    bench.send(":FORM:BORD SWAP;:TRAC TRACE2,#18" + le32(3) + le32(4));
    bench.send(":FORM ASC;:TRAC TRACE3,5,6");
    // DATA? without a leading colon stays under :TRACE, and the semicolon at the end adds nothing
    // to the answer.
    const std::string answer =
        bench.query(":FORM:BORD NORM;:FORM:TRAC:DATA REAL,32;:TRACE:DATA? TRACE1;DATA? TRACE2;DATA? TRACE3;");
    EXPECT_EQ(answer, "#18" + be32(1) + be32(2) + ";#18" + be32(3) + be32(4) + ";#18" + be32(5) + be32(6));
    EXPECT_EQ(bench.errors(), std::vector<int>{});
}

TEST(SimBlocks, SweptTracesHaveOnePointPerSweepPoint) {
    Bench bench;
    const std::string answer =
        bench.query(":FORM:BORD NORM;:FORM:TRAC:DATA REAL,32;:INIT:IMM;*WAI;:TRACE:DATA? TRACE1;DATA? TRACE2;DATA? TRACE3;");
    std::size_t at = 0;
    // The answers are walked by their announced lengths, since a semicolon may also occur among
    // the binary data and could not be searched for.
    for (int t = 0; t < 3; ++t) {
        std::size_t used = 0;
        const std::string payload = block_payload(answer.substr(at), &used);
        // 401 points of four bytes are 1604 bytes, so each block takes 6 + 1604 = 1610 characters.
        EXPECT_EQ(answer.substr(at, 6), "#41604");
        const auto values = floats_of(payload);
        ASSERT_EQ(values.size(), 401u);
        // A wide range that readings in the wrong byte order or shifted by a byte would soon
        // leave.
        for (float v : values) EXPECT_TRUE(v > -200 && v < 30) << v;
        at += used;
        if (t < 2) {
            EXPECT_EQ(answer[at], ';');
            ++at;
        }
    }
    EXPECT_EQ(at, answer.size());
}

// ---- memory and saved states ----------------------------------------------------------------------

TEST(SimMemory, FileDataBlockMayHoldLineFeedsAndNeedsNoTerminator) {
    Bench bench;
    // The data holds the characters that framing and parsing treat specially: line feed,
    // semicolon, quote, '#' and a zero byte. The zero byte is appended separately with its own
    // length; ten, one and two bytes make thirteen.
    const std::string data = std::string("\n\nA;B\"C#1\n", 10) + std::string(1, '\0') + "\r\n";
    ASSERT_EQ(data.size(), 13u);
    const std::string message = ":MMEM:DATA \"C:TEST.BIN\", #213" + data;
    // In three writes, END only on the last data byte (a line feed).
    bench.raw(message.substr(0, 20), false);
    // The first cut falls inside the quoted file name; this write ends between the two length
    // digits, after "#21", so the 3 comes with the data.
    bench.raw(message.substr(20, 8), false);
    bench.raw(message.substr(28), true);
    EXPECT_EQ(bench.query(":MMEM:DATA? \"C:TEST.BIN\""), "#213" + data);
    // The lower-case name finds the same file, so lookups ignore case.
    EXPECT_EQ(bench.in->file("c:test.bin"), bytes_of(data));
    EXPECT_NE(bench.query(":MMEM:CAT? \"C:\"").find("TEST.BIN"), std::string::npos);
    EXPECT_EQ(bench.errors(), std::vector<int>{});
}

TEST(SimMemory, PutFileAndFileReachTheDrives) {
    Bench bench;
    bench.in->put_file("R:TESSR.STA", {1, 2, 3});
    // There is no drive Z, so nothing is stored and the call reports nothing; the last check of
    // this test shows it.
    bench.in->put_file("Z:NOWHERE.BIN", {1});
    // The catalog opens with used and free bytes: 3 + 2097149 = 2097152, the 2 MiB of the RAM
    // drive.
    EXPECT_EQ(bench.query(":MMEM:CAT? \"R:\""), "3,2097149,\"TESSR.STA,STAT,3\"");
    EXPECT_EQ(bench.in->file("R:TESSR.STA"), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(bench.in->file("C:TESSR.STA"));
    EXPECT_FALSE(bench.in->file("Z:NOWHERE.BIN"));
}

// One answer string stands for the whole state, so the tests can compare states by comparing text.
const char* const kStateQuery =
    ":FREQ:CENT?;SPAN?;:BAND?;:BAND:AUTO?;:SWE:TIME?;:TRAC2:MODE?;:UNIT:POW?;:DISP:ANN:TITL:DATA?;:INIT:CONT?;"
    ":POW:ATT?;:SWE:POIN?;:DISP:WIND:TRAC:Y:SPAC?";
// Each setting made here is read back by kStateQuery, which adds only whether the bandwidth is
// automatic. A setting added here needs its query there, or its loss in a saved state would go
// unnoticed.
const char* const kStateSetup =
    ":FREQ:CENT 1GHZ;SPAN 20MHZ;:BAND 30KHZ;:SWE:TIME 0.5;:TRAC2:MODE MAXH;:UNIT:POW DBUV;"
    ":DISP:ANN:TITL:DATA \"Saved\";:INIT:CONT OFF;:POW:ATT 30;:SWE:POIN 601;:DISP:WIND:TRAC:Y:SPAC LIN";

TEST(SimSavedState, SaveAndRecallThroughTheDriveAndBackInThroughFileData) {
    Bench bench;
    bench.send(kStateSetup);
    const std::string saved = bench.query(kStateQuery);
    bench.send("*SAV 17");
    // A register is a plain file on drive C, with its number written in two digits: 17 gives
    // REG17.STA and 4 gives REG04.STA.
    const auto file = bench.in->file("C:REG17.STA");
    ASSERT_TRUE(file);
    const std::string data = block_payload(bench.query(":MMEM:DATA? \"C:REG17.STA\""));
    EXPECT_EQ(bytes_of(data), *file);
    EXPECT_EQ(data.substr(0, 4), "ZSTA");

    // Both steps are needed: without the reset the recall would have nothing to restore, and
    // without the deletion it could succeed from the old file instead of the one sent back.
    bench.send("*RST;:MMEM:DEL \"C:REG17.STA\"");
    EXPECT_NE(bench.query(kStateQuery), saved);
    // Back in as the state transfer does it: one message, no terminator, END on the last byte.
    const std::string length = std::to_string(data.size());
    // The header is built from the size: 1234 bytes would give "#41234".
    bench.raw(":MMEM:DATA \"C:REG17.STA\", #" + std::to_string(length.size()) + length + data, true);
    bench.send("*RCL 17");
    EXPECT_EQ(bench.query(kStateQuery), saved);
    EXPECT_EQ(bench.errors(), std::vector<int>{});

    // The learned state comes as a block and goes back in through :SYST:SET.
    const std::string learned = bench.query("*LRN?");
    // Equality holds byte for byte only as long as the saved form contains nothing that differs
    // between two saves of the same settings.
    EXPECT_EQ(block_payload(learned), data);
    bench.send("*RST");
    bench.send(":SYST:SET " + learned);
    EXPECT_EQ(bench.query(kStateQuery), saved);
    EXPECT_EQ(bench.errors(), std::vector<int>{});
}

TEST(SimSavedState, ReadAndWriteSequencesKeepAUsersRegister17) {
    Bench bench;
    bench.send(":FREQ:CENT 2GHZ;SPAN 5MHZ;*SAV 17");  // the user's own register 17
    // Keeps a copy of the bytes, to be compared after each sequence has overwritten and restored
    // the register.
    const auto users = *bench.in->file("C:REG17.STA");
    bench.send(kStateSetup);
    const std::string wanted = bench.query(kStateQuery);

    // Reading the state.
    EXPECT_NE(bench.query(":MMEM:CAT? \"C:\"").find("REG17.STA"), std::string::npos);
    (void)bench.query("*LRN?");
    // *SAV 17 is about to overwrite the register, so the user's file is parked under another name
    // first and copied back once the state has been fetched.
    bench.send(":MMEM:COPY \"C:REG17.STA\", \"C:TMP.STA\"");
    bench.send("*SAV 17");
    const std::string state = block_payload(bench.query(":MMEM:DATA? \"C:REG17.STA\""));
    bench.send(":MMEM:DEL \"C:REG17.STA\"");
    bench.send(":MMEM:COPY \"C:TMP.STA\", \"C:REG17.STA\"");
    // 128 is the power-on bit alone, so none of the steps above raised an error. Reading clears
    // the register, which is why the second sequence must end with "0".
    EXPECT_EQ(bench.query("*ESR?"), "128");
    EXPECT_EQ(*bench.in->file("C:REG17.STA"), users);
    EXPECT_EQ(bench.query(kStateQuery), wanted);

    // Writing it back after a preset.
    bench.send(":SYST:PRES");
    EXPECT_NE(bench.query(":MMEM:CAT? \"C:\"").find("REG17.STA"), std::string::npos);
    // The upload goes to the user's register again, so its file moves to the RAM drive beforehand
    // and returns after *RCL.
    bench.send(":MMEM:COPY \"C:REG17.STA\",\"R:TESSR.STA\"");
    const std::string length = std::to_string(state.size());
    bench.raw(":MMEM:DATA \"C:REG17.STA\", #" + std::to_string(length.size()) + length + state, true);
    bench.send("*RCL 17");
    bench.send(":MMEM:COPY \"R:TESSR.STA\",\"C:REG17.STA\";:MMEM:DEL \"R:TESSR.STA\"");
    EXPECT_EQ(bench.query("*ESR?"), "0");
    EXPECT_EQ(bench.query(kStateQuery), wanted);
    EXPECT_EQ(*bench.in->file("C:REG17.STA"), users);
    EXPECT_FALSE(bench.in->file("R:TESSR.STA"));
}

TEST(SimSavedState, CorruptFilesAreAnExecutionError) {
    Bench bench;
    bench.send("*SAV 4");
    const auto good = *bench.in->file("C:REG04.STA");
    // An empty file, one without the leading ZSTA, and a good one that lacks its last byte.
    std::vector<std::vector<std::uint8_t>> bad = {{}, bytes_of("not a state"), {good.begin(), good.end() - 1}};
    auto flipped = good;
    // One flipped bit leaves the length and the leading mark intact, so only a check of the
    // contents can catch it.
    flipped[flipped.size() / 2] ^= 0x40;
    bad.push_back(flipped);
    auto newer_major = good;
    newer_major[4] = 2;
    bad.push_back(newer_major);
    // Gives the settings a known value; reading it back after the failed recalls shows that a
    // refused file changes nothing.
    bench.send(":FREQ:CENT 1GHZ");
    for (const auto& bytes : bad) {
        bench.in->put_file("C:REG05.STA", bytes);
        bench.send("*RCL 5");
        // Reading the errors also empties the queue, so each round sees exactly its own -200.
        EXPECT_EQ(bench.errors(), std::vector<int>{-200});
    }
    EXPECT_EQ(bench.query(":FREQ:CENT?"), "+1.00000000000E+09");
    // A state of another model is brought into this one's limits.
    Bench wide(config_for_model("K2607B"));
    wide.send(":FREQ:CENT 20GHZ;*SAV 6");
    // The file is carried from the model that reaches 20 GHz to the default one, where the recall
    // has to end with a stop frequency of at most 3.1 GHz.
    bench.in->put_file("C:REG06.STA", *wide.in->file("C:REG06.STA"));
    bench.send("*RCL 6");
    EXPECT_LE(bench.number(":FREQ:STOP?"), 3.1e9);
}

TEST(SimSavedState, TitlesInUtf8SurviveSaveAndRecall) {
    Bench bench;
    // The title holds a two-byte and a three-byte character, so bytes above 0x7F must pass the
    // parser, the saved file and the answer unchanged.
    bench.send(":DISP:ANN:TITL:DATA \"Messung M\xC3\xBCnchen \xE2\x84\x96 3\";*SAV 8;*RST;*RCL 8");
    EXPECT_EQ(bench.query(":DISP:ANN:TITL:DATA?"), "\"Messung M\xC3\xBCnchen \xE2\x84\x96 3\"");
    EXPECT_EQ(bench.errors(), std::vector<int>{});
}

TEST(SimSavedState, StoreAndLoadStateFilesByName) {
    Bench bench;
    // The reset comes after the store, so 123 MHz can return only from the file.
    bench.send(":FREQ:CENT 123MHZ;:MMEM:STOR:STAT 1,\"C:MINE.STA\";*RST");
    bench.send(":MMEM:LOAD:STAT 1,\"C:MINE.STA\"");
    EXPECT_EQ(bench.query(":FREQ:CENT?"), "+1.23000000000E+08");
    EXPECT_EQ(bench.errors(), std::vector<int>{});
}

TEST(SimScreen, StoredScreenIsAPlaceableMetafileOnTheRamDrive) {
    Bench bench;
    // The second pass finds the picture left by the first and so takes the deleting branch.
    for (int i = 0; i < 2; ++i) {
        // The capture sequence: catalog, delete an old picture, store, fetch.
        if (bench.query(":MMEM:CAT? \"R:\"").find("TESSR.WMF") != std::string::npos) {
            bench.send(":MMEM:DEL \"R:TESSR.WMF\"");
        }
        bench.send(":DISP:ANN:TITL:DATA \"Screen test\";:MMEM:STOR:SCR \"R:TESSR.WMF\"");
        const std::string wmf = block_payload(bench.query(":MMEM:DATA? \"R:TESSR.WMF\""));
        ASSERT_GT(wmf.size(), 100u);
        // A placeable metafile opens with the key 0x9AC6CDD7, stored low byte first.
        EXPECT_EQ(wmf.substr(0, 4), std::string("\xD7\xCD\xC6\x9A", 4));
    }
    EXPECT_EQ(bench.errors(), std::vector<int>{});
}

// ---- sweeps and trace modes --------------------------------------------------------------------

TEST(SimSweeps, HeldTracesAccumulateViewFreezesBlankHides) {
    Bench bench;
    bench.send("*RST;:TRAC1:MODE WRIT;:TRAC2:MODE MAXH;:TRAC3:MODE MINH");
    std::vector<float> high, low;
    for (int sweep = 0; sweep < 6; ++sweep) {
        bench.send(":INIT:IMM;*WAI");
        // The traces are read in three separate queries; the comparison below relies on no further
        // sweep starting between them.
        const auto w = trace(bench, 1), mx = trace(bench, 2), mn = trace(bench, 3);
        ASSERT_EQ(w.size(), 401u);
        // The first sweep is its own maximum and minimum. Later ones widen the expected envelope
        // point by point from the live trace, independently of the instrument's own holding.
        if (high.empty()) {
            high = w;
            low = w;
        }
        for (std::size_t i = 0; i < w.size(); ++i) {
            high[i] = std::max(high[i], w[i]);
            low[i] = std::min(low[i], w[i]);
        }
        EXPECT_EQ(mx, high) << "sweep " << sweep;
        EXPECT_EQ(mn, low) << "sweep " << sweep;
    }
    // The sweeps have to differ from each other, otherwise the hold modes would pass without
    // holding anything.
    EXPECT_NE(high, low);

    const auto frozen = trace(bench, 1);
    // After one more sweep the viewed trace must be unchanged, and the blanked one must still
    // answer with the values it held.
    bench.send(":TRAC1:MODE VIEW;:TRAC2:MODE BLAN;:INIT:IMM;*WAI");
    EXPECT_EQ(trace(bench, 1), frozen);
    EXPECT_EQ(trace(bench, 2), high);
    bench.send(":TRAC1:MODE WRIT;:INIT:IMM;*WAI");
    EXPECT_NE(trace(bench, 1), frozen);
}

TEST(SimSweeps, EqualSeedsGiveEqualSweeps) {
    InstrumentConfig a, b, c;
    // The other two keep the default seed. All three get the same commands, so the seed is what
    // separates their sweeps.
    c.seed = 2;
    Bench one(a), two(b), three(c);
    for (const Bench* bench : {&one, &two, &three}) bench->send("*RST;:INIT:IMM;*WAI");
    EXPECT_EQ(trace(one, 1), trace(two, 1));
    EXPECT_NE(trace(one, 1), trace(three, 1));
}

TEST(SimSweeps, WaitHoldsTheAnswerUntilTheSweepEnds) {
    InstrumentConfig config;
    // Instrument time is multiplied by this factor: a sweep of 4 s takes 4 × 0.02 = 0.08 s.
    config.time_scale = 0.02;
    Bench bench(config);
    bench.send("*RST;:SWE:TIME 4");  // 80 ms of real time
    // Besides giving the old values, this call leaves the byte order at NORM, which decoding the
    // answer below depends on.
    const auto before = trace(bench, 1);
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = bench.query(":FORM REAL,32;:INIT:IMM;*WAI;:TRAC? TRACE1");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The answer holds the new sweep, so it cannot come before the sweep has run.
    EXPECT_NE(floats_of(block_payload(answer)), before);
    EXPECT_GE(elapsed, 80ms);

    const auto start2 = std::chrono::steady_clock::now();
    // *OPC? holds back its own answer until the sweep is done, without a *WAI before it.
    EXPECT_EQ(bench.query(":INIT:IMM;*OPC?"), "1");
    EXPECT_GE(std::chrono::steady_clock::now() - start2, 80ms);
    // Without a sweep running *WAI does not wait for anything.
    EXPECT_EQ(bench.query("*WAI;*OPC?"), "1");
}

TEST(SimSweeps, TriggerStartsASweep) {
    Bench bench;
    bench.send("*RST");
    const auto before = trace(bench, 1);
    bench.in->trigger();
    // The answer comes only after the triggered sweep has finished, so the trace read next is the
    // new one.
    EXPECT_EQ(bench.query("*OPC?"), "1");
    EXPECT_NE(trace(bench, 1), before);
    bench.send("*TRG;*WAI");
    EXPECT_NE(trace(bench, 1), before);
}

TEST(SimSweeps, ContinuousSweepsRenewTheTrace) {
    Bench bench;
    const auto first = trace(bench, 1);
    std::vector<float> later = first;
    // Polls up to 200 times and stops at the first change, so the test does not depend on the
    // exact sweep time and still ends if no sweep comes.
    for (int i = 0; i < 200 && later == first; ++i) {
        std::this_thread::sleep_for(2ms);
        later = trace(bench, 1);
    }
    EXPECT_NE(later, first);
}

TEST(SimSweeps, DeviceClearEndsAWait) {
    InstrumentConfig config;
    // At this scale the 1000 s sweep would take as long in real time, so the quick answers below
    // require device clear to end both the wait and the sweep.
    config.time_scale = 1;
    Bench bench(config);
    bench.send("*RST;:SWE:TIME 1000;:INIT:IMM;*WAI;*IDN?");
    EXPECT_TRUE(bench.silent(20ms));
    bench.in->device_clear();
    EXPECT_EQ(bench.query("*WAI;*OPC?"), "1");
    // Device clear drops pending work but leaves the settings as they were.
    EXPECT_EQ(bench.query(":SWE:TIME?"), "+1.00000000000E+03");
}

TEST(SimSweeps, DeviceClearEmptiesInputAndOutput) {
    Bench bench;
    bench.send("*IDN?");
    ASSERT_EQ(bench.in->read(3, std::nullopt, 5s).data.size(), 3u);
    bench.in->device_clear();
    EXPECT_TRUE(bench.silent());
    // An unfinished message waits in the input. If it survived the clear, the next write would
    // complete it to a centre frequency of 1 GHz.
    bench.raw(":FREQ:CENT 1", false);
    bench.in->device_clear();
    bench.raw("GHZ\n", true);  // no longer the end of the earlier message
    EXPECT_EQ(bench.query(":FREQ:CENT?"), "+1.55000000000E+09");
    // -420 is from the silent read and -113 from "GHZ" taken as a header of its own. The half-read
    // answer leaves no -410, since device clear is no interruption by a new message.
    EXPECT_EQ(bench.errors(), (std::vector<int>{-420, -113}));
}

TEST(SimBus, RemoteAndLocalLockout) {
    Bench bench;
    EXPECT_FALSE(bench.in->remote());
    bench.in->set_remote(true);
    bench.in->set_local_lockout(true);
    EXPECT_TRUE(bench.in->remote());
    EXPECT_TRUE(bench.in->local_lockout());
    // Leaving remote also cancels the lockout, without a separate call.
    bench.in->set_remote(false);
    EXPECT_FALSE(bench.in->local_lockout());
}

// ---- faults ----------------------------------------------------------------------------

TEST(SimFaults, AnswerDelay) {
    Bench bench;
    Faults f;
    f.answer_delay = 40ms;
    bench.in->set_faults(f);
    EXPECT_EQ(bench.in->faults().answer_delay, 40ms);
    // The clock starts before the query is sent, so a slow machine can only lengthen the measured
    // time and not break the lower bound.
    const auto start = std::chrono::steady_clock::now();
    bench.send("*OPC?");
    EXPECT_TRUE(bench.silent(0ms));  // not yet
    EXPECT_EQ(bench.answer(), "1");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    bench.in->set_faults({});
    EXPECT_EQ(bench.errors(), std::vector<int>{});  // a slow answer is no unterminated query
}

TEST(SimFaults, NeverAnswer) {
    Bench bench;
    Faults f;
    f.never_answer = true;
    bench.in->set_faults(f);
    bench.send(":FREQ:CENT 1GHZ;CENT?");
    EXPECT_TRUE(bench.silent());
    // The fault must be lifted before the checks, as they are queries themselves.
    bench.in->set_faults({});
    EXPECT_EQ(bench.query(":FREQ:CENT?"), "+1.00000000000E+09");  // commands still work
    EXPECT_EQ(bench.errors(), std::vector<int>{});
}

TEST(SimFaults, DropAfterBytes) {
    Bench bench;
    Faults f;
    // The limit counts over several reads of one connection: four bytes go out first, then the
    // remaining six together with the closed status.
    f.drop_after_bytes = 10;
    bench.in->set_faults(f);
    bench.send("*IDN?");
    ReadResult r = bench.in->read(4, std::nullopt, 5s);
    EXPECT_EQ(r.status, ReadResult::Status::ok);
    r = bench.in->read(100, std::nullopt, 5s);
    EXPECT_EQ(r.status, ReadResult::Status::closed);
    EXPECT_EQ(text_of(r.data), "ale Te");
    EXPECT_FALSE(r.end);
    // The rest of the answer is gone; the next connection gets ten bytes again.
    bench.send("*IDN?");
    r = bench.in->read(100, std::nullopt, 5s);
    EXPECT_EQ(r.status, ReadResult::Status::closed);
    EXPECT_EQ(text_of(r.data), "Norvale Te");
    // An answer that fits is delivered whole.
    bench.send("*OPC?");
    r = bench.in->read(100, std::nullopt, 5s);
    EXPECT_EQ(r.status, ReadResult::Status::ok);
    EXPECT_EQ(text_of(r.data), "1\n");
}

TEST(SimFaults, MalformedBlocks) {
    Bench bench;
    bench.send(":FORM ASC;:TRAC TRACE1,1,2");
    Faults f;
    f.malformed_blocks = true;
    bench.in->set_faults(f);
    // The announced length is three too large: eight bytes are called 11, and the two bytes of the
    // file below are called 5. The block sent in by that same message is still read correctly.
    EXPECT_EQ(bench.query(":FORM REAL,32;:TRAC? TRACE1"), "#211" + be32(1) + be32(2));
    EXPECT_EQ(bench.query(":MMEM:DATA \"C:A\",#12ab;:MMEM:DATA? \"C:A\""), "#15ab");
}

TEST(SimFaults, OversizedReply) {
    Bench bench;
    Faults f;
    f.oversized_reply = 5000;
    bench.in->set_faults(f);
    bench.send("*IDN?");
    std::string all;
    for (;;) {
        const ReadResult r = bench.in->read(1024, std::nullopt, 5s);
        // The assertion also ends the loop: a read that fails would not set the end flag, and the
        // test would go on forever.
        ASSERT_EQ(r.status, ReadResult::Status::ok);
        all += text_of(r.data);
        if (r.end) break;
    }
    // The total includes the final line feed; the identity stands at the front and the rest is
    // filling.
    EXPECT_EQ(all.size(), 5000u);
    EXPECT_EQ(all.substr(0, 28), "Norvale Technologies,K2602B,");
    EXPECT_EQ(all.back(), '\n');
}

TEST(SimFaults, CorruptScreenImage) {
    Bench bench;
    Faults f;
    f.corrupt_screen_image = true;
    bench.in->set_faults(f);
    bench.send(":MMEM:STOR:SCR \"R:TESSR.WMF\"");
    // The block around the image stays well formed, so the damage shows only in the contents.
    const std::string garbage = block_payload(bench.query(":MMEM:DATA? \"R:TESSR.WMF\""));
    EXPECT_FALSE(garbage.empty());
    EXPECT_NE(garbage.substr(0, 4), std::string("\xD7\xCD\xC6\x9A", 4));
    // A metafile without the placeable header may start with 01 00, so that beginning is ruled out
    // as well. The explicit length keeps the zero byte in the comparison.
    EXPECT_NE(garbage.substr(0, 2), std::string("\x01\x00", 2));
}

}  // namespace
}  // namespace zeta::sim::test
