// The LAN I/O object through the real nvtcpi31 driver against the simulator's VXI-11
// server on loopback, its registration with the I/O manager, and its Find over the
// announcements of local simulated instruments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "io_contract/errors.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/automation/property_bag.h"
#include "platform/io_library/io_manager.h"
#include "platform/io_library/log_sink.h"
#include "platform/veld_core/lan_io.h"
#include "simulator/announce/lan_finder.h"
#include "simulator/announce/local_instruments.h"
#include "simulator/vxi11/vxi11_server.h"
#include "tests/support/child_process.h"

namespace {

using namespace zeta;
using automation::Bstr;
using automation::ComPtr;
using automation::HRESULT;
using automation::Variant;
using automation::VARIANT_BOOL;
using automation::VARIANT_FALSE;
using automation::VARIANT_TRUE;
using io::IIO;
using io::IIOGpib;
namespace sv = sim::vxi11;
namespace fs = std::filesystem;

// Reads the text of the latest failure. Some tests call it without using the result, just to take
// an error they expected.
std::u16string take_description() {
    return automation::read_error_fields(automation::take_error_info().get()).description.str();
}

// For messages that carry more than the expected words, such as a driver's error number after a
// fixed beginning.
bool contains(const std::u16string& text, std::u16string_view part) { return text.find(part) != std::u16string::npos; }

/// Counts the bus operations that reach the simulated analyzer and passes everything on.
class CountingInstrument final : public sim::Instrument {
public:
    // Shares ownership of the wrapped analyzer, so the analyzer lives as long as its wrapper does.
    explicit CountingInstrument(std::shared_ptr<sim::Instrument> inner) : inner_(std::move(inner)) {}
    void write(std::span<const std::uint8_t> bytes, bool end) override { inner_->write(bytes, end); }
    sim::ReadResult read(std::size_t max_bytes, std::optional<std::uint8_t> term_char, std::chrono::milliseconds timeout,
                         const std::atomic<bool>* abort) override {
        return inner_->read(max_bytes, term_char, timeout, abort);
    }
    // Counts before forwarding, as clear and trigger do, so a test can tell that a call reached
    // the analyzer and was not answered by the client side alone.
    std::uint8_t serial_poll() override {
        ++polls;
        return inner_->serial_poll();
    }
    void device_clear() override {
        ++clears;
        inner_->device_clear();
    }
    void trigger() override {
        ++triggers;
        inner_->trigger();
    }
    void set_remote(bool remote) override { inner_->set_remote(remote); }
    void set_local_lockout(bool lockout) override { inner_->set_local_lockout(lockout); }
    bool remote() const override { return inner_->remote(); }
    bool local_lockout() const override { return inner_->local_lockout(); }
    bool service_request() const override { return inner_->service_request(); }
    void on_service_request(std::function<void()> handler) override { inner_->on_service_request(std::move(handler)); }
    const sim::InstrumentConfig& config() const override { return inner_->config(); }
    sim::Faults faults() const override { return inner_->faults(); }
    void set_faults(const sim::Faults& faults) override { inner_->set_faults(faults); }
    void push_error(int number, const std::string& text) override { inner_->push_error(number, text); }
    std::vector<std::string> received_messages() const override { return inner_->received_messages(); }
    std::optional<std::vector<std::uint8_t>> file(const std::string& name) const override { return inner_->file(name); }
    void put_file(const std::string& name, std::vector<std::uint8_t> bytes) override {
        inner_->put_file(name, std::move(bytes));
    }
    void set_signals(std::vector<sim::Signal> signals) override { inner_->set_signals(std::move(signals)); }
    void clear_received_messages() override { inner_->clear_received_messages(); }

    // Atomic because the server's side raises them while a test reads them.
    std::atomic<int> polls{0}, clears{0}, triggers{0};

private:
    std::shared_ptr<sim::Instrument> inner_;
};

/// One server for the whole suite; the environment it needs is set before any thread runs.
class LanIO : public ::testing::Test {
protected:
    // The order matters: the private runtime directory and the driver path are set first, then the
    // server starts, and only then is its port known and put in the environment. Registration
    // comes last.
    static void SetUpTestSuite() {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // made.
        char templ[] = "/tmp/lan_io_test.XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        runtime_dir = new std::string(templ);
        ::setenv("XDG_RUNTIME_DIR", runtime_dir->c_str(), 1);
        ::setenv("ZETA_LAN_IO_DRIVER", NVTCPI31_PATH, 1);

        sim::InstrumentConfig ic;
        ic.time_scale = 0.01;
        // A pointer to a shared pointer: the suite keeps its own share beside the server's and
        // gives it up in TearDownTestSuite, not in a static destructor at exit.
        instrument = new std::shared_ptr<CountingInstrument>(
            std::make_shared<CountingInstrument>(sim::Instrument::create(ic)));
        sv::ServerConfig sc;
        sc.instruments.push_back({*instrument, -1});
        std::string why;
        // The raw pointer owns the server until TearDownTestSuite deletes it; null means the start
        // failed for the reason printed below.
        server = sv::Server::start(sc, &why).release();
        ASSERT_NE(server, nullptr) << why;
        port = std::to_string(server->core_port());
        // Addresses without a port reach this server too, not the port mapper.
        ::setenv("ZETA_VELD_SERVER_PORT", port.c_str(), 1);
        ASSERT_EQ(veld::register_lan_io_classes(), automation::S_OK);
        ASSERT_EQ(sim::register_announced_instruments_finder(), automation::S_OK);
    }
    // The server goes first, while the analyzer it serves still has the suite's share. The
    // directory needs a null check because it is dereferenced; the deletes accept null by
    // themselves.
    static void TearDownTestSuite() {
        delete server;
        delete instrument;
        if (runtime_dir) fs::remove_all(*runtime_dir);
        delete runtime_dir;
    }
    // The analyzer is shared, so a fault such as never_answer left by a test that stopped early
    // would make each later query time out.
    void SetUp() override {
        (*instrument)->set_faults({});
        (*instrument)->clear_received_messages();
    }

    static std::string address(const std::string& device = "inst0") {
        return "TCPIP0::127.0.0.1," + port + "::" + device + "::INSTR";
    }
    // Adds a test failure and returns null when the connect fails, so callers assert on the
    // pointer before using it.
    static ComPtr<IIO> connect(const std::string& text) {
        HRESULT hr = automation::S_OK;
        ComPtr<IIO> io = veld::connect_lan_io(text, &hr);
        EXPECT_TRUE(io) << text << ": " << std::hex << hr << " " << automation::utf16_to_utf8(take_description());
        return io;
    }
    // A failed query is recorded here and gives an empty string. The caller's search then fails
    // too, without reading an answer that never came.
    static std::string query(IIO* io, const char* command) {
        Variant answer;
        const HRESULT hr = io->Query(Variant(Bstr::from_utf8(command)), &answer);
        EXPECT_EQ(hr, automation::S_OK) << command << ": " << automation::utf16_to_utf8(take_description());
        return automation::succeeded(hr) ? answer.as_bstr().utf8() : std::string();
    }

    static inline std::string* runtime_dir = nullptr;
    static inline std::shared_ptr<CountingInstrument>* instrument = nullptr;
    static inline sv::Server* server = nullptr;
    static inline std::string port;
};

// Each form must reach the same analyzer and give its address back exactly as written, not in one
// common spelling. The interface type still reads TCPIP, for the lan[...] forms too.
TEST_F(LanIO, ConnectsByEveryAddressForm) {
    const std::string forms[] = {
        address(),
        "tcpip::127.0.0.1," + port,
        "TCPIP0::127.0.0.1," + port + "::inst0",
        "TCPIP0::127.0.0.1::inst0::INSTR",  // the configured server port, no port mapper
        "lan[127.0.0.1]:inst0",
        "LAN[127.0.0.1]",
        "TCPIP0::127.0.0.1," + port + "::gpib0,1::INSTR",  // the analyzer behind the gateway
    };
    for (const std::string& text : forms) {
        ComPtr<IIO> io = connect(text);
        ASSERT_TRUE(io) << text;
        EXPECT_NE(query(io.get(), "*IDN?").find("K2602B"), std::string::npos) << text;
        Bstr got;
        ASSERT_EQ(io->get_Address(&got), automation::S_OK);
        EXPECT_EQ(got.utf8(), text);
        ASSERT_EQ(io->get_InterfaceType(&got), automation::S_OK);
        EXPECT_EQ(got.view(), u"TCPIP");
    }
}

// Checks two ways of reading over one link: Query, which gathers pieces until the answer ends, and
// ReadBytes, which returns what a single raw read gave.
TEST_F(LanIO, ReadsResponsesInPiecesAndRaw) {
    ComPtr<IIO> io = connect(address());
    ASSERT_TRUE(io);
    // A piece smaller than the answer: Read keeps asking until END.
    ASSERT_EQ(io->put_BufferSize(3), automation::S_OK);
    const std::string idn = query(io.get(), "*IDN?");
    EXPECT_EQ(idn.rfind("Norvale Technologies,K2602B,", 0), 0u) << idn;
    // The analyzer's closing newline is kept in the answer, so callers that compare whole answers
    // must allow for it.
    EXPECT_EQ(idn.back(), '\n');

    // A read terminator stops a raw read at it; the rest stays for the next read.
    ASSERT_EQ(io->Output(Variant(u"*IDN?")), automation::S_OK);
    // The terminator ends the read and is itself delivered: "Norvale Technologies," is 21 bytes,
    // comma included, out of the 64 allowed.
    ASSERT_EQ(io->put_ReadTerminator(','), automation::S_OK);
    automation::SafeArray buffer = automation::SafeArray::vector(automation::VT_UI1, 64, 0);
    // The count works both ways: it goes in as the most bytes wanted and comes back as the number
    // read, so it is set to 64 again before the next read.
    std::int32_t count = 64;
    ASSERT_EQ(io->ReadBytes(&count, &buffer), automation::S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data<std::uint8_t>().data()), count),
              "Norvale Technologies,");
    // Switches the terminator off, so the next read takes the remainder of the same answer instead
    // of stopping at the next comma.
    ASSERT_EQ(io->put_ReadTerminator(-1), automation::S_OK);
    count = 64;
    ASSERT_EQ(io->ReadBytes(&count, &buffer), automation::S_OK);
    // Compares only the first seven bytes, enough to show that the read resumed right after the
    // first comma.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data<std::uint8_t>().data()), 7), "K2602B,");

    // A negative length is refused with its own message, in ReadBytes and in WriteBytes alike.
    count = -1;
    EXPECT_EQ(io->ReadBytes(&count, &buffer), io::NVLIO_E_FAILED);
    EXPECT_EQ(take_description(), io::kMsgNegativeLength);
    EXPECT_EQ(io->WriteBytes(-1, &buffer), io::NVLIO_E_FAILED);
    take_description();
}

// Covers the setting and its effect: -5 is accepted but held at 1, and 150 then bounds a query
// that gets no answer.
TEST_F(LanIO, TimeoutIsEachCallsLimit) {
    ComPtr<IIO> io = connect(address());
    ASSERT_TRUE(io);
    std::int32_t t = 0;
    ASSERT_EQ(io->put_Timeout(-5), automation::S_OK);
    ASSERT_EQ(io->get_Timeout(&t), automation::S_OK);
    EXPECT_EQ(t, 1);
    ASSERT_EQ(io->put_Timeout(150), automation::S_OK);

    sim::Faults f;
    // The analyzer takes the command but sends nothing, so the read ends only when its limit runs
    // out.
    f.never_answer = true;
    (*instrument)->set_faults(f);
    const auto start = std::chrono::steady_clock::now();
    Variant answer;
    EXPECT_EQ(io->Query(Variant(u"*IDN?"), &answer), io::NVLIO_E_TIMEOUT);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::u16string why = take_description();
    EXPECT_TRUE(contains(why, u"timeout (LAN driver error 15)")) << automation::utf16_to_utf8(why);
    // The bound is below 150 ms to allow for timers that differ a little, yet high enough to show
    // that the call waited instead of failing at once.
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));

    // After a device clear the link answers again.
    (*instrument)->set_faults({});
    ASSERT_EQ(io->Clear(), automation::S_OK);
    // The short limit has done its work; 5 s keeps a busy machine from failing the recovery query.
    ASSERT_EQ(io->put_Timeout(5000), automation::S_OK);
    EXPECT_NE(query(io.get(), "*IDN?").find("K2602B"), std::string::npos);
}

// Checks each control on the analyzer itself, by counts for clear, trigger and poll and by state
// for the remote and lockout controls.
TEST_F(LanIO, GpibControlsReachTheAnalyzer) {
    ComPtr<IIO> plain = connect(address());
    ASSERT_TRUE(plain);
    ComPtr<IIOGpib> io;
    ASSERT_EQ(plain->QueryInterface(IIOGpib::iid, io.put_void()), automation::S_OK);
    CountingInstrument& inst = **instrument;

    // The counts run on through the whole suite, so the checks compare with values taken after the
    // connect instead of with zero.
    const int clears = inst.clears, triggers = inst.triggers, polls = inst.polls;
    ASSERT_EQ(io->Clear(), automation::S_OK);
    EXPECT_EQ(inst.clears, clears + 1);
    ASSERT_EQ(io->Trigger(), automation::S_OK);
    EXPECT_EQ(inst.triggers, triggers + 1);
    // Starts with all bits set, so a clear request bit can only come from the poll.
    std::uint8_t stb = 0xff;
    ASSERT_EQ(io->SerialPoll(&stb), automation::S_OK);
    EXPECT_EQ(inst.polls, polls + 1);
    EXPECT_EQ(stb & 0x40, 0);

    // Puts the analyzer in local first, so that the remote state seen after RemoteEnable is that
    // call's doing.
    ASSERT_EQ(io->GoToLocal(), automation::S_OK);
    EXPECT_FALSE(inst.remote());
    ASSERT_EQ(io->RemoteEnable(), automation::S_OK);
    EXPECT_TRUE(inst.remote());
    // Back to local once more: the remote state checked after LocalLockout must then come from
    // that call and not from the earlier RemoteEnable.
    ASSERT_EQ(io->GoToLocal(), automation::S_OK);
    EXPECT_FALSE(inst.local_lockout());
    ASSERT_EQ(io->LocalLockout(), automation::S_OK);
    EXPECT_TRUE(inst.remote());
    EXPECT_TRUE(inst.local_lockout());
    // Undone directly on the shared analyzer, so later tests do not start in remote or lockout.
    inst.set_local_lockout(false);
    inst.set_remote(false);
}

TEST_F(LanIO, BusMembersAreRefusedPlainly) {
    ComPtr<IIO> plain = connect(address());
    ASSERT_TRUE(plain);
    ComPtr<IIOGpib> io;
    ASSERT_EQ(plain->QueryInterface(IIOGpib::iid, io.put_void()), automation::S_OK);
    VARIANT_BOOL b = 0;
    std::int16_t s = 0;
    std::int32_t l = 0;
    // These calls run in the listed order while the array is filled, before any result is checked,
    // so one wrong answer does not keep the others from being tried.
    const HRESULT results[] = {io->get_RemoteState(&b),   io->get_BoardNumber(&s),
                               io->SendCommand(Variant(), 1), io->ControlRequest(1, 0), io->StatusRequest(1, &l),
                               io->PassControl(3),        io->get_AutoCheckErrors(&b)};
    for (HRESULT hr : results) {
        EXPECT_EQ(hr, automation::E_NOTIMPL);
    }
    // The text is read after one more refused call made just for it, so it is known which call
    // left it.
    io->get_PrimaryAddress(&s);
    EXPECT_EQ(take_description(), veld::kMsgNotOnLan);
}

TEST_F(LanIO, ErrorsSayWhatFailed) {
    ComPtr<IIO> io;
    // Created without an address, so the object exists but has no link, and a query must say so
    // instead of trying to connect.
    ASSERT_EQ(veld::create_lan_io(nullptr, IIO::iid, io.put_void()), automation::S_OK);
    Variant answer;
    EXPECT_EQ(io->Query(Variant(u"*IDN?"), &answer), io::NVLIO_E_FAILED);
    EXPECT_EQ(take_description(), io::kMsgNotConnected);

    // The cases fail at different stages: an address of another kind, port 0 refused in the text
    // itself, a device the server does not have, and a port where nothing listens. For the last
    // only the start of the text is compared, leaving the driver's number open.
    struct Case {
        std::string address;
        std::u16string_view expected;
    } cases[] = {
        {"GPIB0::5::INSTR", u"Bad Connect String: not a LAN address"},
        {"TCPIP0::127.0.0.1,0::inst0", u"Bad Connect String"},
        {address("inst7"), u"Could not open instrument."},  // no such device on the server
        {"TCPIP0::127.0.0.1,1::inst0", u"(LAN driver error "},  // nothing listens there
    };
    for (const Case& c : cases) {
        // One object takes each bad address in turn, so a failed Connect must leave it fit for
        // another try.
        EXPECT_EQ(io->Connect(Variant(Bstr::from_utf8(c.address))), io::NVLIO_E_FAILED) << c.address;
        const std::u16string why = take_description();
        EXPECT_TRUE(contains(why, c.expected)) << c.address << ": " << automation::utf16_to_utf8(why);
    }
    // CheckAddress succeeds whether or not the address can be used and gives its verdict in the
    // flag. The flag starts as the opposite of what is expected, so an unwritten one would fail.
    VARIANT_BOOL ok = VARIANT_TRUE;
    ASSERT_EQ(io->CheckAddress(Bstr::from_utf8(address("inst7")), &ok), automation::S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);
    ASSERT_EQ(io->CheckAddress(Bstr::from_utf8(address()), &ok), automation::S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
}

TEST_F(LanIO, CloseFromAnotherThreadEndsABlockedRead) {
    ComPtr<IIO> io = connect(address());
    ASSERT_TRUE(io);
    // Twice the 10 s allowed below, so a read that finishes in time was ended by Close and not by
    // its own limit.
    ASSERT_EQ(io->put_Timeout(20000), automation::S_OK);
    sim::Faults f;
    f.never_answer = true;
    (*instrument)->set_faults(f);
    // The query goes out first, so the read waits for an answer that the fault keeps back.
    ASSERT_EQ(io->Output(Variant(u"*IDN?")), automation::S_OK);
    const auto start = std::chrono::steady_clock::now();
    // The lambda uses the pointer by reference, which is sound because the future is declared
    // later: it is destroyed first and waits for its thread.
    auto reader = std::async(std::launch::async, [&] {
        ComPtr<io::IResponse> r;
        const HRESULT hr = io->Read(r.put());
        take_description();
        return hr;
    });
    // The read may not have reached the server yet; either way it must end at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ComPtr<io::IInitialize> init;
    ASSERT_EQ(io->get_Initializer(init.put()), automation::S_OK);
    ASSERT_EQ(init->Close(), automation::S_OK);
    // Waits with a limit of its own before the result is taken, so a stuck read is reported as a
    // failed assertion.
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(automation::failed(reader.get()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // Initialize connects again to the address it had.
    (*instrument)->set_faults({});
    // No address is passed: the object must remember the one from its first connect. The fault is
    // lifted beforehand so that the query can be answered.
    ASSERT_EQ(init->Initialize(), automation::S_OK);
    EXPECT_NE(query(io.get(), "*IDN?").find("K2602B"), std::string::npos);
}

TEST_F(LanIO, CreatedByTheManagerAndByProgId) {
    ASSERT_EQ(veld::register_lan_io_classes(), automation::S_OK);  // a second call changes nothing
    ComPtr<IIO> io;
    // Spaces around the address must not matter, neither for choosing the class nor for
    // connecting.
    ASSERT_EQ(io::create_io(Bstr::from_utf8("  " + address() + " "), io.put()), automation::S_OK);
    EXPECT_NE(query(io.get(), "*IDN?").find("K2602B"), std::string::npos);
    ComPtr<IIO> lan;
    // Has no port, so it reaches this server only through the port the suite put in the
    // environment.
    ASSERT_EQ(io::create_io(Bstr(u"lan[127.0.0.1]:inst0"), lan.put()), automation::S_OK);
    EXPECT_NE(query(lan.get(), "*IDN?").find("K2602B"), std::string::npos);

    HRESULT hr = automation::S_OK;
    // Created under the name without a version, the object reports the full versioned one. Unlike
    // those from create_io it comes unconnected, hence the Connect below.
    ComPtr<IIO> by_name = automation::create<IIO>(std::string(veld::kLanIOVersionIndependentProgId), &hr);
    ASSERT_TRUE(by_name) << std::hex << hr;
    Bstr progid;
    ASSERT_EQ(by_name->get_ComponentProgID(&progid), automation::S_OK);
    EXPECT_EQ(progid.utf8(), veld::kLanIOProgId);
    ASSERT_EQ(by_name->Connect(Variant(Bstr::from_utf8(address()))), automation::S_OK);
    EXPECT_NE(query(by_name.get(), "*IDN?").find("K2602B"), std::string::npos);
}

TEST_F(LanIO, LogsTrafficAndDriverFailuresUnderItsInstanceName) {
    ComPtr<IIO> io = connect(address());
    ASSERT_TRUE(io);
    std::vector<std::string> lines;
    std::mutex m;
    // The printer refers to the list and the mutex, so it is declared after them and destroyed
    // first. The lock lets records arrive from another thread, and the instance filter drops those
    // of other objects.
    io::ScopedLogPrinter printer([&](const io::LogRecord& r) {
        std::lock_guard g(m);
        if (r.instance == "bench") lines.push_back(r.message);
    });
    // The name is set before logging is switched on, so the traffic is logged under it from the
    // first record.
    ASSERT_EQ(io->put_InstanceName(Bstr(u"bench")), automation::S_OK);
    ASSERT_EQ(io->put_LogInterface(VARIANT_TRUE), automation::S_OK);
    query(io.get(), "*IDN?");
    // Makes the second query fail quickly: the log must hold a failed read as well as the command
    // and its answer.
    ASSERT_EQ(io->put_Timeout(50), automation::S_OK);
    sim::Faults f;
    f.never_answer = true;
    (*instrument)->set_faults(f);
    Variant answer;
    EXPECT_EQ(io->Query(Variant(u"*IDN?"), &answer), io::NVLIO_E_TIMEOUT);
    take_description();
    (*instrument)->set_faults({});
    // Logging is switched off before the lines are gathered, so the log is complete when it is
    // searched.
    ASSERT_EQ(io->put_LogInterface(VARIANT_FALSE), automation::S_OK);
    {
        std::lock_guard g(m);
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        EXPECT_NE(all.find("*IDN?"), std::string::npos) << all;
        EXPECT_NE(all.find("K2602B"), std::string::npos) << all;
        EXPECT_NE(all.find("Read failed: timeout (LAN driver error 15)"), std::string::npos) << all;
    }

}

TEST_F(LanIO, FindInstrumentsListsAnnouncedInstruments) {
    std::string why;
    // The announcement lasts as long as this object: while it lives both addresses are found, and
    // dropping it further down takes them away.
    auto a = sim::LocalAnnouncement::publish({{address(), "K2602B", 0}, {address("gpib0,1"), "K2602B", 0}}, &why);
    ASSERT_TRUE(a) << why;
    // The path must lie in the suite's private directory. That keeps other simulators on the
    // machine out of the counts below.
    EXPECT_EQ(a->path().rfind(*runtime_dir + "/zeta/instruments/", 0), 0u) << a->path();

    std::vector<ComPtr<IIO>> found;
    ASSERT_EQ(io::find_instruments(Bstr(u"TCPIP*"), &found), automation::S_OK);
    // Stops on a wrong count, since the first entry is used by index.
    ASSERT_EQ(found.size(), 2u);
    Bstr got;
    ASSERT_EQ(found[0]->get_Address(&got), automation::S_OK);
    EXPECT_EQ(got.utf8(), address());
    // Checked before the query below, as that one does open a link. It also requires that the
    // links of earlier tests are gone.
    EXPECT_EQ(server->link_count(), 0u);  // listing opens nothing
    EXPECT_NE(query(found[0].get(), "*IDN?").find("K2602B"), std::string::npos);  // connected on first use

    found.clear();
    // The lower-case pattern has to match the upper-case address, and of the two announced only
    // the gpib0,1 one fits it.
    ASSERT_EQ(io::find_instruments(Bstr::from_utf8("tcpip0::127.0.0.1," + port + "::gpib*"), &found),
              automation::S_OK);
    EXPECT_EQ(found.size(), 1u);
    found.clear();
    ASSERT_EQ(io::find_instruments(Bstr(u"GPIB*"), &found), automation::S_OK);
    EXPECT_TRUE(found.empty());

    // Find on a closed object gives the addresses.
    ComPtr<IIO> io;
    ASSERT_EQ(veld::create_lan_io(nullptr, IIO::iid, io.put_void()), automation::S_OK);
    std::int32_t count = 0;
    automation::SafeArray list;
    // A pattern without a star works as a beginning: TCPIP finds both addresses, as TCPIP* did
    // above.
    ASSERT_EQ(io->Find(Bstr(u"TCPIP"), &count, &list), automation::S_OK);
    EXPECT_EQ(count, 2);
    // Withdraws the announcement, so the same search on the same object must now give a count of 0
    // and still succeed.
    a.reset();
    ASSERT_EQ(io->Find(Bstr(u"TCPIP"), &count, &list), automation::S_OK);
    EXPECT_EQ(count, 0);
}

TEST_F(LanIO, ZetaSimAnnouncesWhileItServes) {
    // The child has to announce in the runtime directory this process reads, or the search below
    // cannot find it.
    zeta::testing::SimDaemon daemon(ZETA_SIM_PROGRAM, {"--models=K2605B"}, zeta::testing::child_environment({}));
    const std::string& text = daemon.printed();
    // This text shows that the simulator got through its start, so the search does not run too
    // early.
    ASSERT_NE(text.find("Stop with"), std::string::npos) << text;

    std::vector<ComPtr<IIO>> found;
    // Each question mark stands for one character and the star for any run of them, so TCPIP0 with
    // any host and port fits while gateway addresses do not.
    ASSERT_EQ(io::find_instruments(Bstr(u"TCPIP?::*::inst0::INSTR"), &found), automation::S_OK);
    ComPtr<IIO> io;
    for (auto& f : found) {
        Bstr a;
        f->get_Address(&a);
        // Picks the instrument by the address the child printed, so one announced by something
        // else is not taken for it.
        if (text.find(a.utf8()) != std::string::npos) io = f;  // the address it printed
    }
    ASSERT_TRUE(io) << text;
    EXPECT_NE(query(io.get(), "*IDN?").find("K2605B"), std::string::npos);
    // The links are dropped before the simulator is stopped, so it does not have to shut down
    // under a connected client.
    io.reset();
    found.clear();

    // Kept from before the stop, because it identifies this child's announcements afterwards.
    const pid_t pid = daemon.pid();
    // A zero exit status means an orderly end, after which no announcement with this process id
    // may remain. Entries of other processes are left out of account.
    EXPECT_EQ(daemon.stop(), 0) << text;
    for (const sim::LocalInstrument& i : sim::read_local_instruments()) EXPECT_NE(i.pid, pid) << i.address;
}

}  // namespace
