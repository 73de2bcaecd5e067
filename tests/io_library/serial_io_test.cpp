// The serial I/O object against an answering analyzer on the master side of a
// pseudo terminal pair: exchanges, timeouts, Close during a blocked read, the line
// settings as the slave sees them, refused values and addresses, CreateIO.
#include "platform/io_library/serial_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/automation/object.h"
#include "platform/io_library/io_manager.h"
#include "tests/io_library/pty_analyzer.h"

using namespace zeta::automation;
using namespace zeta::io;

using zeta::io::testing::PtyAnalyzer;

namespace {

// Goes through take_error_info, so it is called right after the failed call it is about and once
// for each failure; a test that needs several fields, as BadAddressesFailClearly does, keeps the
// result in a local.
ErrorFields taken() { return read_error_fields(take_error_info().get()); }

// Yields an empty string when the variant has no text form, and strips trailing CR and LF so that
// expected answers can be written without the line terminator.
std::string text_of(const Variant& v) {
    Bstr b;
    if (failed(to_bstr(v, &b))) return {};
    std::string s = b.utf8();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// io is declared after analyzer and so is released first, while the terminal pair behind its
// connection still exists.
class SerialIOTest : public ::testing::Test {
protected:
    // Leaves io created but not connected, so that a test can choose line settings before it calls
    // connect().
    void SetUp() override {
        ASSERT_EQ(register_serial_io_classes(), S_OK);
        ASSERT_TRUE(analyzer.ready()) << "no pseudo terminal";
        ASSERT_EQ(create_serial_io(nullptr, IIOSerial::iid, io.put_void()), S_OK);
    }
    // A failed assertion here returns from this helper only, not from the test that called it.
    void connect() { ASSERT_EQ(io->Connect(Variant(Bstr(analyzer.address()))), S_OK) << taken().description.utf8(); }
    // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value; after
    // a failed query the caller still gets the text of whatever r holds.
    std::string query(std::u16string_view command) {
        Variant r;
        const HRESULT hr = io->Query(Variant(command), &r);
        EXPECT_EQ(hr, S_OK) << utf16_to_utf8(command) << ": " << taken().description.utf8();
        return text_of(r);
    }

    PtyAnalyzer analyzer;
    ComPtr<IIOSerial> io;
};

TEST_F(SerialIOTest, QueriesAndSettingsReachTheAnalyzer) {
    connect();
    EXPECT_EQ(query(u"*IDN?"), "Norvale Technologies,ZS-7000,SIM0001,1.00");
    ASSERT_EQ(io->Output(Variant(u"FREQ:CENT 2.5E9")), S_OK);
    // Reads back the text just sent, which fails if Output lost the command or if the command and
    // this query ran together on the line.
    EXPECT_EQ(query(u"FREQ:CENT?"), "2.5E9");
    // The address and interface type it reports: the IIO conformance suite.
}

TEST_F(SerialIOTest, ATraceLongerThanOneReadArrivesWhole) {
    connect();
    // Large enough that the size limit does not end the read, so only the end of the answer can.
    // The 400 commas counted below separate 401 values, and a read that returned just the first
    // piece would show fewer.
    ASSERT_EQ(io->put_BufferSize(100000), S_OK);
    ASSERT_EQ(io->Output(Variant(u"TRAC? TRACE1")), S_OK);
    ComPtr<IResponse> response;
    ASSERT_EQ(io->Read(response.put()), S_OK) << taken().description.utf8();
    Variant data;
    ASSERT_EQ(response->get_Value(&data), S_OK);
    const std::string text = text_of(data);
    EXPECT_EQ(std::count(text.begin(), text.end(), ','), 400);
}

// The answer is 41 characters and a newline, 42 bytes in all, so with a limit of 10 it takes at
// least five reads: four of 10 bytes and one of 2.
TEST_F(SerialIOTest, BufferSizeEndsAReadAndTheRestWaitsForTheNext) {
    connect();
    ASSERT_EQ(io->put_BufferSize(10), S_OK);
    ASSERT_EQ(io->Output(Variant(u"*IDN?")), S_OK);
    std::string whole;
    // The newline marks the end of the answer. The cap of ten reads leaves room for short ones and
    // still ends the loop if the newline is lost.
    for (int i = 0; i < 10 && (whole.empty() || whole.back() != '\n'); ++i) {
        ComPtr<IResponse> response;
        ASSERT_EQ(io->Read(response.put()), S_OK) << taken().description.utf8();
        Variant data;
        ASSERT_EQ(response->get_Value(&data), S_OK);
        Bstr b;
        // Converts directly because text_of would strip the newline that the loop waits for.
        ASSERT_EQ(to_bstr(data, &b), S_OK);
        EXPECT_LE(b.utf8().size(), 10u);
        whole += b.utf8();
    }
    EXPECT_EQ(whole, "Norvale Technologies,ZS-7000,SIM0001,1.00\n");
}

TEST_F(SerialIOTest, ASilentAnalyzerTimesOut) {
    connect();
    // The limit stays at 50 ms for the second query too, so that answer must arrive promptly and
    // must not be mixed with anything left from the unanswered one.
    ASSERT_EQ(io->put_Timeout(50), S_OK);
    Variant r;
    EXPECT_EQ(io->Query(Variant(u"HOLD?"), &r), NVLIO_E_TIMEOUT);
    EXPECT_EQ(taken().description, u"Timeout occurred");
    // The line still works after the timeout.
    EXPECT_EQ(query(u"*IDN?"), "Norvale Technologies,ZS-7000,SIM0001,1.00");
}

TEST_F(SerialIOTest, CloseEndsABlockedRead) {
    connect();
    ASSERT_EQ(io->put_Timeout(0), S_OK);  // no limit: only Close ends it
    // Written by the reader thread and read by the test thread, hence atomic.
    std::atomic<HRESULT> result{S_OK};
    std::thread reader([&] {
        ComPtr<IResponse> response;
        result = io->Read(response.put());
    });
    // Gives the reader time to be inside Read, so that Close meets a blocked call and not one that
    // has yet to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ComPtr<IInitialize> init;
    ASSERT_EQ(io->get_Initializer(init.put()), S_OK);
    ASSERT_EQ(init->Close(), S_OK);
    // Returns only when Read has returned; if Close did not wake the reader, the test would hang
    // here.
    reader.join();
    EXPECT_EQ(result.load(), NVLIO_E_FAILED);
    Variant r;
    // After Close the object refuses further traffic with the not-connected text instead of
    // reopening the line.
    EXPECT_EQ(io->Query(Variant(u"*IDN?"), &r), NVLIO_E_FAILED);
    EXPECT_EQ(taken().description, kMsgNotConnected);
}

// Opens a pair of its own instead of using the analyzer's, because the test has to close the
// master end itself.
TEST_F(SerialIOTest, AHungUpLineFailsAReadInsteadOfWaiting) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    // The slave cannot be opened until grantpt and unlockpt have run on the master, so both come
    // before Connect.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // Copied into a string because ptsname returns a pointer to storage that a later call may
    // overwrite.
    const std::string path = ptsname(master);
    ASSERT_EQ(io->Connect(Variant(Bstr(utf8_to_utf16("ASRL" + path + "::INSTR")))), S_OK);
    ASSERT_EQ(io->put_Timeout(0), S_OK);  // no limit: only the hang-up ends the read
    ::close(master);
    ComPtr<IResponse> response;
    // With the master gone no byte can ever arrive; a read that took the hang-up for mere silence
    // would wait forever, since the timeout is off.
    EXPECT_EQ(io->Read(response.put()), NVLIO_E_FAILED);
    EXPECT_TRUE(taken().description.view().starts_with(u"Read failed: "));
}

// Covers both routes by which a setting reaches the line: values put while closed are remembered
// and applied by Connect, and values put while open take effect at once.
TEST_F(SerialIOTest, LineSettingsApplyAtConnectAndWhileOpen) {
    ASSERT_EQ(io->put_BaudRate(19200), S_OK);
    ASSERT_EQ(io->put_DataBits(7), S_OK);
    ASSERT_EQ(io->put_Parity(NvlIO_Parity_Even), S_OK);
    ASSERT_EQ(io->put_StopBits(2), S_OK);
    connect();
    termios t{};
    // Terminal attributes belong to the device and not to one descriptor, so the analyzer's own
    // slave descriptor shows what the serial object set through its connection.
    ASSERT_EQ(tcgetattr(analyzer.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B19200);
    // A pseudo terminal keeps 8 bits without parity whatever it is given; stop bits show.
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    std::int32_t bits = 0;
    // The property is asked because the terminal cannot show the 7 bits.
    ASSERT_EQ(io->get_DataBits(&bits), S_OK);
    EXPECT_EQ(bits, 7);
    // ICANON would hold input back until a line is complete, and ECHO would send the analyzer's
    // answers back to it as if they were commands.
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO)) << "raw mode";

    ASSERT_EQ(io->put_BaudRate(115200), S_OK);
    ASSERT_EQ(io->put_StopBits(1), S_OK);
    ASSERT_EQ(io->put_Handshake(NvlIO_Handshake_XonXoff), S_OK);
    ASSERT_EQ(tcgetattr(analyzer.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_iflag & IXON);
    // Changing from one handshake to another must also undo the first, so IXON has to be gone
    // here.
    ASSERT_EQ(io->put_Handshake(NvlIO_Handshake_RtsCts), S_OK);
    ASSERT_EQ(tcgetattr(analyzer.slave(), &t), 0);
    EXPECT_FALSE(t.c_iflag & IXON);
}

// Each row names a setter, its getter, a value to refuse and the default that must survive. For
// example, 12345 baud is refused and the getter still answers 9600.
TEST_F(SerialIOTest, RefusedValuesKeepTheSetting) {
    struct Case {
        const char* what;
        HRESULT (IIOSerial::*put)(std::int32_t);
        HRESULT (IIOSerial::*get)(std::int32_t*);
        std::int32_t value;
        std::int32_t kept;
    };
    const Case cases[] = {
        {"baud 12345", &IIOSerial::put_BaudRate, &IIOSerial::get_BaudRate, 12345, 9600},
        {"baud 0", &IIOSerial::put_BaudRate, &IIOSerial::get_BaudRate, 0, 9600},
        {"data bits 9", &IIOSerial::put_DataBits, &IIOSerial::get_DataBits, 9, 8},
        {"data bits 4", &IIOSerial::put_DataBits, &IIOSerial::get_DataBits, 4, 8},
        {"stop bits 3", &IIOSerial::put_StopBits, &IIOSerial::get_StopBits, 3, 1},
        {"parity 7", &IIOSerial::put_Parity, &IIOSerial::get_Parity, 7, NvlIO_Parity_None},
        {"handshake DTR/DSR", &IIOSerial::put_Handshake, &IIOSerial::get_Handshake, NvlIO_Handshake_DtrDsr,
         NvlIO_Handshake_None},
        {"DTR 2", &IIOSerial::put_DTRState, &IIOSerial::get_DTRState, 2, 1},
    };
    // The table runs first on the closed object and then on the open one, so refusal does not
    // depend on there being a device to reject the value.
    for (bool open : {false, true}) {
        if (open) connect();
        for (const Case& c : cases) {
            // The parentheses are required because a call binds more tightly than ->*; get()
            // supplies the raw pointer that the member pointer is applied to.
            EXPECT_EQ((io.get()->*c.put)(c.value), E_INVALIDARG) << c.what;
            EXPECT_FALSE(taken().description.empty()) << c.what;
            std::int32_t v = 0;
            ASSERT_EQ((io.get()->*c.get)(&v), S_OK);
            EXPECT_EQ(v, c.kept) << c.what;
        }
    }
    // The getters only show the remembered values; this shows that no refused value reached the
    // device either.
    termios t{};
    ASSERT_EQ(tcgetattr(analyzer.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_FALSE(t.c_cflag & CSTOPB);
}

TEST_F(SerialIOTest, ModemLinesOfAPseudoTerminalFailClearly) {
    std::int32_t v = -1;
    EXPECT_EQ(io->get_CTSState(&v), NVLIO_E_FAILED);
    EXPECT_EQ(taken().description, kMsgNotConnected);
    // While closed there is no line to drive, so the value is only stored. Connect then has to
    // tolerate a device that cannot apply it.
    ASSERT_EQ(io->put_DTRState(0), S_OK) << "kept for Connect";
    connect();  // a device without modem lines still connects
    EXPECT_EQ(io->get_CTSState(&v), NVLIO_E_FAILED);
    EXPECT_TRUE(taken().description.view().starts_with(u"The CTS line cannot be read")) << "";
    EXPECT_EQ(io->get_DSRState(&v), NVLIO_E_FAILED);
    EXPECT_EQ(io->put_RTSState(0), NVLIO_E_FAILED);
    EXPECT_TRUE(taken().description.view().starts_with(u"The RTS line cannot be set"));
    // The getter still succeeds and answers 1, so the 0 that could not be set was not remembered.
    ASSERT_EQ(io->get_RTSState(&v), S_OK);
    EXPECT_EQ(v, 1);
}

TEST_F(SerialIOTest, ClearFlushesWhatWaits) {
    connect();
    ASSERT_EQ(io->Output(Variant(u"*IDN?")), S_OK);
    // Wait for the answer to be queued, then drop it.
    pollfd p{analyzer.slave(), POLLIN, 0};
    // Polling reports waiting input without consuming it. Without this wait Clear could run before
    // the answer arrived, and the later Read would then find it.
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_EQ(io->Clear(), S_OK);
    ASSERT_EQ(io->put_Timeout(30), S_OK);
    ComPtr<IResponse> response;
    EXPECT_EQ(io->Read(response.put()), NVLIO_E_TIMEOUT);
}

TEST_F(SerialIOTest, BadAddressesFailClearly) {
    // A writable array, since mkstemp replaces the X characters in place. The file really exists,
    // so its refusal comes from the path lying outside /dev and not from a missing file.
    char file[] = "/tmp/serial_io_test_XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct Case {
        std::string address;
        std::u16string_view starts;
    };
    // Rows with kMsgBadConnectString are refused for their text alone; rows with kMsgCouldNotOpen
    // have an acceptable path that fails on opening. /dev/pts/../null leads to /dev/null, yet gets
    // the first message where the plain spelling gets the second, so the dots themselves are
    // refused.
    const Case cases[] = {
        {std::string("ASRL") + file + "::INSTR", kMsgBadConnectString},
        {"ASRL/etc/passwd::INSTR", kMsgBadConnectString},
        {"ASRL/dev/../etc/passwd::INSTR", kMsgBadConnectString},
        {"ASRL/dev/pts/../null::INSTR", kMsgBadConnectString},
        {"ASRL0::INSTR", kMsgBadConnectString},
        {"COM0", kMsgBadConnectString},
        {"ASRLx::INSTR", kMsgBadConnectString},
        {"ASRL/dev/::INSTR", kMsgBadConnectString},
        {"ASRL/dev/pts::INSTR", kMsgCouldNotOpen},           // a directory
        {"ASRL/dev/null::INSTR", kMsgCouldNotOpen},          // a device, not a terminal
        {"ASRL/dev/ttyNOSUCH9::INSTR", kMsgCouldNotOpen},    // missing
        {"ASRL/dev/pts/999999::INSTR", kMsgCouldNotOpen},    // missing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(io->Connect(Variant(Bstr(utf8_to_utf16(c.address)))), NVLIO_E_FAILED) << c.address;
        const ErrorFields f = taken();
        EXPECT_TRUE(f.description.view().starts_with(c.starts)) << c.address << ": " << f.description.utf8();
        EXPECT_EQ(f.source, u"NvlIOUtils.Serial.1");
    }
    std::remove(file);
    // Port numbers start at 1 and device names at 0, so ASRL1 becomes ttyS0 and com3 becomes
    // ttyS2, with letter case ignored. A full device path is taken as it stands.
    EXPECT_EQ(serial_device_path(u"ASRL1::INSTR"), "/dev/ttyS0");
    EXPECT_EQ(serial_device_path(u"com3"), "/dev/ttyS2");
    EXPECT_EQ(serial_device_path(u"ASRL/dev/ttyUSB0::INSTR"), "/dev/ttyUSB0");
}

TEST_F(SerialIOTest, CreateIOReachesTheSerialObject) {
    ComPtr<IIOManager> manager = create<IIOManager>("NvlIOUtils.NvlIOManager");
    ASSERT_TRUE(manager);
    ComPtr<IIO> made;
    ASSERT_EQ(manager->CreateIO(Bstr(analyzer.address()), made.put()), S_OK) << taken().description.utf8();
    // CreateIO hands out the general interface; the query shows that the address alone led to a
    // serial object.
    EXPECT_TRUE(made.try_query<IIOSerial>());
    Variant r;
    ASSERT_EQ(made->Query(Variant(u"*IDN?"), &r), S_OK) << taken().description.utf8();
    EXPECT_EQ(text_of(r), "Norvale Technologies,ZS-7000,SIM0001,1.00");
    ComPtr<IIOSerial> by_progid = create<IIOSerial>("NvlIOUtils.Serial");
    EXPECT_TRUE(by_progid);
    EXPECT_EQ(register_serial_io_classes(), S_OK) << "idempotent";
}

TEST_F(SerialIOTest, FindListsOnlyTerminalsQuickly) {
    std::int32_t count = -1;
    SafeArray found;
    ASSERT_EQ(io->Find(Bstr(u"ASRL*"), &count, &found), S_OK);
    // A machine without serial ports is a valid result, so zero is accepted and the loop then
    // checks nothing.
    EXPECT_GE(count, 0);
    for (std::int32_t i = 0; i < count; ++i) {
        Bstr a = found.data<Bstr>()[static_cast<std::size_t>(i)];
        EXPECT_TRUE(a.view().starts_with(u"ASRL")) << a.utf8();
        // Each listed address must be one that the address parser accepts, or a user could pick an
        // entry that Connect refuses.
        EXPECT_TRUE(serial_device_path(a.view()).has_value()) << a.utf8();
    }
    // Reuses count and found from the first search, so an empty result has to overwrite the old
    // count with 0.
    ASSERT_EQ(io->Find(Bstr(u"GPIB*"), &count, &found), S_OK);
    EXPECT_EQ(count, 0);
    connect();
    // Searching is for an object that is not connected; once the line is open, Find fails.
    EXPECT_EQ(io->Find(Bstr(u"ASRL*"), &count, &found), NVLIO_E_FAILED);
}

}  // namespace
