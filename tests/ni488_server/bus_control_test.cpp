// Bus control and service requests: the driver call behind each member, trigger
// lists, bus commands, interface and status requests, waiting for and draining
// service requests, the SRQ mechanisms, the members refused on a closed object and
// the driver's error texts as the error convention reports them.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ni488_test_support.h"
#include "platform/automation/convert.h"
#include "simulator/instrument.h"

namespace zeta::ni488 {
namespace {

using namespace testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Gives each test a simulated bus with board 0 and devices at 5, 7 and 18, and an object already
// connected to 18. Tests clear the call log, call a member, then compare the driver calls logged.
// Refusals are compared as a Failure of result code, error text and help number, and the help
// number tells which member reported the error.
class BusControlTest : public SimBusTest {
protected:
    void SetUp() override {
        SimBusTest::SetUp();
        configure("board 0 pad 0; device 0 5; device 0 7; device 0 18 model=K2601B");
        io = connect(u"GPIB0::18::INSTR");
        ASSERT_TRUE(io);
    }
    void TearDown() override {
        // The object is closed and released before the base fixture is taken down, so its last
        // driver calls still find the simulated bus in place.
        close(io.get());
        io.reset();
        SimBusTest::TearDown();
    }
    static void close(IIOGpib* object) {
        // If connecting fails in SetUp, the test body is skipped but TearDown still runs, with a
        // null object.
        if (!object) return;
        ComPtr<io::IInitialize> init;
        object->get_Initializer(init.put());
        init->Close();
    }
    /// Makes the instrument request service: the operation-complete event reaches the
    /// status byte's event summary bit, which is enabled for service requests.
    void request_service() {
        Variant answer;
        // Bit 0 of the event register (value 1) is operation complete, and 32 is 0x20, the event
        // summary bit of the status byte. Both must be enabled for *OPC to end in a service
        // request.
        ASSERT_EQ(io->Output(Variant(u"*CLS;*ESE 1;*SRE 32")), S_OK);
        // The answer can come only after the line before it has been carried out, so a late *CLS
        // cannot wipe out the event that *OPC raises.
        ASSERT_EQ(io->Query(Variant(u"*OPC?"), &answer), S_OK);  // run before *OPC below
        // Nothing here waits for the request to reach the bus, so a caller that needs it must wait
        // for it.
        ASSERT_EQ(io->Output(Variant(u"*OPC")), S_OK);
    }

    ComPtr<IIOGpib> io;
};

TEST_F(BusControlTest, OneDriverCallEach) {
    struct Case {
        const char* member;
        std::function<HRESULT()> call;
        const char* logged;
    };
    std::uint8_t status = 0;
    // In the logged calls 32 is the device's descriptor and 0 is the board. Trigger and
    // PassControl go to the board and carry the device address as an argument, so 18 appears as
    // 0x0012. The ibrsp text is left open after the descriptor, so the rest of that entry is not
    // compared.
    const Case cases[] = {
        {"Clear", [&] { return io->Clear(); }, "ibclr(32)"},
        {"Trigger", [&] { return io->Trigger(); }, "Trigger(0, 0x0012)"},
        {"GoToLocal", [&] { return io->GoToLocal(); }, "ibloc(32)"},
        {"RemoteEnable", [&] { return io->RemoteEnable(); }, "ibsre(0, 1)"},
        {"SerialPoll", [&] { return io->SerialPoll(&status); }, "ibrsp(32"},
        {"RemoteState put", [&] { return io->put_RemoteState(VARIANT_FALSE); }, "ibsre(0, 0)"},
        {"ControlRequest 1", [&] { return io->ControlRequest(1, 0); }, "ibsic(32)"},
        {"ControlRequest 2", [&] { return io->ControlRequest(2, 0); }, "ibeot(32, 0)"},
        {"PassControl", [&] { return io->PassControl(5); }, "PassControl(0, 0x0005)"},  // last: the board gives up control
    };
    for (const Case& c : cases) {
        clear_call_log();
        const HRESULT hr = c.call();
        // Passing control away makes the board lose its controller role; the others succeed.
        if (std::string(c.member) != "PassControl") {
            EXPECT_EQ(hr, S_OK) << c.member << ": " << take_error().description.utf8();
        }
        EXPECT_THAT(call_log(), HasSubstr(c.logged)) << c.member;
        // The log has one call per line. A match right after a line break would mean the call came
        // second or was repeated, so together with the check above this makes it the first entry
        // and the only one of its kind.
        EXPECT_THAT(call_log(), ::testing::Not(HasSubstr("\n" + std::string(c.logged)))) << c.member << ": one call";
    }
}

TEST_F(BusControlTest, LocalLockoutIsRemoteEnableThenLLO) {
    clear_call_log();
    ASSERT_EQ(io->LocalLockout(), S_OK);
    const std::string log = call_log();
    // A missing ibsre gives npos, the largest value, and fails here. A missing ibcmd would slip
    // through for the same reason, which is why the next line asks for exactly one such call.
    ASSERT_LT(log.find("ibsre(0, 1)"), log.find("ibcmd(0, "));
    EXPECT_THAT(calls("ibcmd"), ElementsAre(HasSubstr(", 1) ")));
    // The log shows only that one command byte was sent; the instrument's own state shows that the
    // byte was the lockout.
    EXPECT_TRUE(control().instrument(0, 18)->local_lockout());

    // A failing remote enable ends it there.
    ASSERT_TRUE(control().inject_error("ibsre", 5));
    clear_call_log();
    // The help number is 135, that of LocalLockout, although the step that failed is remote
    // enable, whose own member reports 137.
    EXPECT_EQ(failure_of(io->LocalLockout()),
              (Failure{io::NVLIO_E_FAILED, "GPIB board not System Controller as required", 135}));
    EXPECT_THAT(calls("ibcmd"), IsEmpty());
}

TEST_F(BusControlTest, RemoteStateAndATNReadTheLastStatusWord) {
    // The write comes first so that there is a fresh status word showing the device in remote;
    // ibloc then leaves one without that bit.
    ASSERT_EQ(io->Output(Variant(u"*CLS")), S_OK);
    VARIANT_BOOL remote = VARIANT_FALSE;
    ASSERT_EQ(io->get_RemoteState(&remote), S_OK);
    EXPECT_EQ(remote, VARIANT_TRUE);
    ASSERT_EQ(io->GoToLocal(), S_OK);
    ASSERT_EQ(io->get_RemoteState(&remote), S_OK);
    EXPECT_EQ(remote, VARIANT_FALSE);
    // Only the success of reading ATN is checked, not the value it returns.
    VARIANT_BOOL atn = VARIANT_TRUE;
    EXPECT_EQ(io->get_ATN(&atn), S_OK);
}

TEST_F(BusControlTest, TriggerAddresses) {
    // Builds an array with the element type vt from plain ints, so that the same address list can
    // be passed in 8, 16 and 32 bits.
    const auto array = [](automation::VARTYPE vt, std::vector<int> values) {
        SafeArray a = SafeArray::vector(vt, static_cast<std::uint32_t>(values.size()), 1);
        for (std::size_t i = 0; i < values.size(); ++i) a.set_at(i, Variant(values[i]));
        return Variant(std::move(a));
    };
    struct Case {
        const char* what;
        Variant addresses;
        HRESULT hr;
        const char* message;
        const char* logged;
    };
    // The list holds 32 addresses and a proper -1 at the end, so its length is the only ground for
    // refusal. It also shows that the terminator counts towards the limit of 32 entries.
    std::vector<int> long_list(33, 5);
    long_list.back() = -1;
    SafeArray strings = SafeArray::vector(automation::VT_BSTR, 2);
    // A byte cannot hold -1, so 255 ends a byte list. An empty or missing argument is no error: it
    // becomes a plain Trigger with NOADDR instead of a TriggerList call.
    const Case cases[] = {
        {"16-bit", array(automation::VT_I2, {5, 7, -1}), S_OK, "", "TriggerList(0, {0x0005, 0x0007, NOADDR})"},
        {"32-bit", array(automation::VT_I4, {5, 7, -1}), S_OK, "", "TriggerList(0, {0x0005, 0x0007, NOADDR})"},
        {"bytes, 255 ends", array(automation::VT_UI1, {5, 7, 255}), S_OK, "", "TriggerList(0, {0x0005, 0x0007, NOADDR})"},
        {"empty", Variant(), S_OK, "", "Trigger(0, NOADDR)"},
        {"missing", Variant::missing(), S_OK, "", "Trigger(0, NOADDR)"},
        {"unterminated", array(automation::VT_I2, {5, 7}), io::NVLIO_E_FAILED, "Address list not terminated with -1.", ""},
        {"strings", Variant(strings), io::NVLIO_E_FAILED, "Unsupported Data type for argument conversion.", ""},
        {"no array", Variant(5), io::NVLIO_E_FAILED, "Addresses Must be an array!", ""},
        {"33 entries", array(automation::VT_I2, long_list), io::NVLIO_E_FAILED, "Address list holds more than 32 entries.", ""},
    };
    for (const Case& c : cases) {
        clear_call_log();
        const HRESULT hr = io->TriggerAddresses(c.addresses);
        if (c.hr == S_OK) {
            EXPECT_EQ(hr, S_OK) << c.what << ": " << take_error().description.utf8();
            EXPECT_THAT(call_log(), HasSubstr(c.logged)) << c.what;
        } else {
            EXPECT_EQ(failure_of(hr), (Failure{c.hr, c.message, 122})) << c.what;
            // A refused list must leave no call in the log, which means the whole list is checked
            // before the driver is used.
            EXPECT_THAT(call_log(), IsEmpty()) << c.what;
        }
    }
}

TEST_F(BusControlTest, SendCommand) {
    SafeArray bytes = SafeArray::from<std::uint8_t>(automation::VT_UI1, std::vector<std::uint8_t>{0x3F, 0x5F, 0x11});
    clear_call_log();
    // The count sent is the smaller of the argument and the array's length: 2 of 3 bytes here, and
    // 3 when 100 are asked for below.
    ASSERT_EQ(io->SendCommand(Variant(bytes), 2), S_OK);
    EXPECT_THAT(calls("ibcmd"), ElementsAre(HasSubstr(", 2) ")));
    clear_call_log();
    ASSERT_EQ(io->SendCommand(Variant(bytes), 100), S_OK);  // no more than the array holds
    EXPECT_THAT(calls("ibcmd"), ElementsAre(HasSubstr(", 3) ")));
    // The count of 2 would fit both values, so what is refused is the type: neither a string nor
    // an array of 16-bit elements is taken as bytes.
    EXPECT_EQ(failure_of(io->SendCommand(Variant(u"?_"), 2)),
              (Failure{io::NVLIO_E_FAILED, "Command must be an array of Bytes.", 138}));
    EXPECT_EQ(failure_of(io->SendCommand(Variant(SafeArray::vector(automation::VT_I2, 2)), 2)),
              (Failure{io::NVLIO_E_FAILED, "Command must be an array of Bytes.", 138}));
}

TEST_F(BusControlTest, ControlRequestRefusalsAndClosedObject) {
    EXPECT_EQ(failure_of(io->ControlRequest(3, 0)),
              (Failure{io::NVLIO_E_FAILED, "Error::Unknown GPIB Control request.", 97}));
    // No connection check: a closed object's descriptor is refused by the driver.
    ComPtr<IIOGpib> closed = make_gpib();
    clear_call_log();
    // The unopened object hands its descriptor -1 to ibsic, and the failure returns with the text
    // of error number 0.
    EXPECT_EQ(failure_of(closed->ControlRequest(1, 0)), (Failure{io::NVLIO_E_FAILED, "System Error", 97}));
    EXPECT_THAT(calls("ibsic"), ElementsAre(HasSubstr("ibsic(-1)")));
}

TEST_F(BusControlTest, StatusRequests) {
    struct Case {
        std::int32_t request;
        std::int32_t value;
    };
    ASSERT_EQ(io->Output(Variant(u"*CLS")), S_OK);  // REN asserted by connecting, board talking to the device
    const Case cases[] = {
        {1, 1},  // REN
        {2, 0},  // SRQ: nobody requests service
        {4, 1},  // the board is system controller
        {8, 0},  // board number
    };
    for (const Case& c : cases) {
        // The starting value is none of the expected results, so a request that succeeds without
        // writing its answer is noticed even where 0 is expected.
        std::int32_t value = -99;
        EXPECT_EQ(io->StatusRequest(c.request, &value), S_OK) << c.request;
        EXPECT_EQ(value, c.value) << c.request;
    }
    ASSERT_EQ(io->Output(Variant(u"*CLS")), S_OK);
    std::int32_t value = -99;
    // Request 5 returns the masked bit 0x20 itself, so a caller has to test for non-zero and not
    // for 1. Request 7 likewise gives 0 or the bare bit 4, and either is accepted here.
    ASSERT_EQ(io->StatusRequest(5, &value), S_OK);
    EXPECT_EQ(value, 32);  // the CIC bit as it is, not 1
    ASSERT_EQ(io->StatusRequest(7, &value), S_OK);
    EXPECT_TRUE(value == 0 || value == 4);
    // Request 9 succeeds but leaves the caller's variable alone, so S_OK does not prove that a
    // value was written. Request 10 is refused.
    value = 12345;
    EXPECT_EQ(io->StatusRequest(9, &value), S_OK);
    EXPECT_EQ(value, 12345);
    EXPECT_EQ(failure_of(io->StatusRequest(10, &value)), (Failure{io::NVLIO_E_FAILED, "Unknown request!", 109}));
    ASSERT_TRUE(control().inject_error("iblines", 0));
    // A failing iblines comes back as plain E_FAIL, not as the NVLIO_E_FAILED used for an unknown
    // request.
    EXPECT_EQ(io->StatusRequest(1, &value), automation::E_FAIL);
    take_error();
}

TEST_F(BusControlTest, WaitForSRQOnAQuietBus) {
    std::int32_t before = 0;
    io->get_Timeout(&before);
    clear_call_log();
    // A marker value: when the wait times out, the status byte must not be written.
    std::uint8_t status = 0xAA;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of(io->WaitForSRQ(500, &status)),
              (Failure{io::NVLIO_E_TIMEOUT, "No SRQ's detected, timeout occurred!", 141}));
    // The wait itself is limited to 1 s by its code, so 5 s leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(status, 0xAA);
    // 500 ms waits as code 11 (1 s), and the limit goes back to what it was.
    EXPECT_THAT(calls("ibtmo"), ElementsAre(HasSubstr("ibtmo(32, 11)"), HasSubstr("ibtmo(32, 12)")));
    // The mask is 0x4000 for the time limit plus 0x0800 for the device's service request. Without
    // the first bit the wait would not end on a quiet bus.
    EXPECT_THAT(calls("ibwait"), ElementsAre(HasSubstr("ibwait(32, 0x4800)")));
    std::int32_t after = 0;
    io->get_Timeout(&after);
    // The temporary limit must be undone on the failing path too, or later reads and writes would
    // run with the limit of the wait.
    EXPECT_EQ(after, before);
}

TEST_F(BusControlTest, WaitForSRQWithAServiceRequest) {
    request_service();
    std::uint8_t status = 0;
    // The limit is generous because request_service returns before the request is known to have
    // arrived; the wait ends as soon as it does.
    ASSERT_EQ(io->WaitForSRQ(10000, &status), S_OK) << take_error().description.utf8();
    EXPECT_EQ(status & 0x40, 0x40);  // RQS
    EXPECT_EQ(status & 0x20, 0x20);  // the event summary that caused it
    // The poll took the request away.
    std::int32_t srq = -1;
    // Request 2 reads the SRQ line, which drops because the wait ended with a serial poll.
    // Starting from -1 shows that the 0 was really written.
    ASSERT_EQ(io->StatusRequest(2, &srq), S_OK);
    EXPECT_EQ(srq, 0);
}

TEST_F(BusControlTest, DrainServiceRequests) {
    request_service();
    std::uint8_t status = 0;
    // This wait polls the first request away, so the one raised next is the one left for draining.
    ASSERT_EQ(io->WaitForSRQ(10000, &status), S_OK);  // the request is there
    request_service();
    clear_call_log();
    // Poll until the device no longer requests service.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The loop that follows reads the SRQ line until it is asserted, so that draining does not run
    // ahead of the request. After 5 s it gives up and the test goes on to its checks.
    std::int32_t srq = 0;
    while (srq == 0 && std::chrono::steady_clock::now() < deadline) io->StatusRequest(2, &srq);
    EXPECT_EQ(io->DrainServiceRequests(), S_OK);
    // At least one serial poll must have been made; how many draining takes is left open.
    EXPECT_THAT(calls("ibrsp"), ::testing::Not(IsEmpty()));
    ASSERT_EQ(io->StatusRequest(2, &srq), S_OK);
    EXPECT_EQ(srq, 0);
    ASSERT_TRUE(control().inject_error("ibrsp", 6));
    // Driver error 6 keeps its timeout result code when it comes from a poll inside the drain.
    EXPECT_EQ(failure_of(io->DrainServiceRequests()), (Failure{io::NVLIO_E_TIMEOUT, "Timeout occurred", 153}));
}

TEST_F(BusControlTest, SRQMechanisms) {
    const std::string async =
        "This NI-488-based GPIB Server does not currently support the asynchronous event Mechanism for SRQ's.";
    // Mechanism 1 is accepted, 2 and 3 are known but refused as unsupported, and 0 is invalid.
    // Disabling follows the same split for 1 and 2, but words its refusal differently.
    EXPECT_EQ(failure_of(io->EnableSRQEvent(2)), (Failure{io::NVLIO_E_FAILED, async, 131}));
    EXPECT_EQ(failure_of(io->EnableSRQEvent(3)), (Failure{io::NVLIO_E_FAILED, async, 131}));
    EXPECT_EQ(io->EnableSRQEvent(1), S_OK);
    EXPECT_EQ(failure_of(io->EnableSRQEvent(0)), (Failure{io::NVLIO_E_FAILED, "Invalid SRQ Event Mechanism", 131}));
    EXPECT_EQ(failure_of(io->DisableSRQEvent(2)),
              (Failure{io::NVLIO_E_FAILED, "Currently IO_Event_Fired Mechanism not supported for SRQ's.", 129}));
    EXPECT_EQ(io->DisableSRQEvent(1), S_OK);
    EXPECT_EQ(failure_of(io->DisableSRQEvent(4)), (Failure{io::NVLIO_E_FAILED, "Invalid SRQ Event Mechanism", 129}));
}

TEST_F(BusControlTest, ClosedObjectRefusals) {
    // The object is created but never connected. The variables below are valid targets shared by
    // all the calls, so no call can fail because of a bad argument.
    ComPtr<IIOGpib> closed = make_gpib();
    std::uint8_t status = 0;
    std::int32_t value = 0;
    VARIANT_BOOL flag = 0;
    Variant v;
    ComPtr<io::IResponse> response;
    SafeArray bytes = SafeArray::vector(automation::VT_UI1, 4);
    std::int32_t count = 4;
    struct Case {
        const char* member;
        std::function<HRESULT()> call;
        std::uint32_t help;
    };
    // Each member reports its own help number; only the two directions of RemoteState share one,
    // 9. The arguments would be accepted on an open object, such as the known request 8 or a byte
    // array for SendCommand, so the refusal can come only from the connection check.
    const Case cases[] = {
        {"Clear", [&] { return closed->Clear(); }, 35},
        {"Enter", [&] { return closed->Enter(&v, Bstr(u"K")); }, 44},
        {"Output", [&] { return closed->Output(Variant(u"*CLS")); }, 50},
        {"Query", [&] { return closed->Query(Variant(u"*IDN?"), &v); }, 51},
        {"Read", [&] { return closed->Read(response.put()); }, 52},
        {"ReadBytes", [&] { return closed->ReadBytes(&count, &bytes); }, 53},
        {"WriteBytes", [&] { return closed->WriteBytes(4, &bytes); }, 59},
        {"ATN", [&] { return closed->get_ATN(&flag); }, 5},
        {"RemoteState get", [&] { return closed->get_RemoteState(&flag); }, 9},
        {"RemoteState put", [&] { return closed->put_RemoteState(VARIANT_TRUE); }, 9},
        {"StatusRequest", [&] { return closed->StatusRequest(8, &value); }, 109},
        {"TriggerAddresses", [&] { return closed->TriggerAddresses(Variant()); }, 122},
        {"GoToLocal", [&] { return closed->GoToLocal(); }, 134},
        {"LocalLockout", [&] { return closed->LocalLockout(); }, 135},
        {"PassControl", [&] { return closed->PassControl(5); }, 136},
        {"RemoteEnable", [&] { return closed->RemoteEnable(); }, 137},
        {"SendCommand", [&] { return closed->SendCommand(Variant(bytes), 4); }, 138},
        {"SerialPoll", [&] { return closed->SerialPoll(&status); }, 139},
        {"Trigger", [&] { return closed->Trigger(); }, 140},
    };
    // The log is cleared once, before the loop, so the check after it covers the whole table.
    clear_call_log();
    for (const Case& c : cases)
        EXPECT_EQ(failure_of(c.call()),
                  (Failure{io::NVLIO_E_FAILED, "Must connect to a device before attempting I/O.", c.help}))
            << c.member;
    EXPECT_THAT(call_log(), IsEmpty());  // nothing reached the driver, nor NvlUtilsObject
    // Without a connection check, these fail through the driver.
    EXPECT_EQ(failure_of(closed->WaitForSRQ(100, &status)), (Failure{io::NVLIO_E_FAILED, "System Error", 141}));
    EXPECT_EQ(failure_of(closed->DrainServiceRequests()), (Failure{io::NVLIO_E_FAILED, "System Error", 153}));
}

TEST_F(BusControlTest, DriverErrorsFollowTheErrorConvention) {
    struct Case {
        int error;
        HRESULT hr;
        const char* text;
    };
    // Error 6 is the one row with the timeout result code. Error 0 is a real failure with a text
    // of its own, so zero must not be read as "no error". Number 23 lies beyond the text table and
    // gets the fallback sentence.
    const Case cases[] = {
        {0, io::NVLIO_E_FAILED, "System Error"},
        {1, io::NVLIO_E_FAILED, "Function Requires GPIB board to be Commander In Charge"},
        {2, io::NVLIO_E_FAILED, "No Listeners on the GPIB board"},
        {6, io::NVLIO_E_TIMEOUT, "Timeout occurred"},
        {7, io::NVLIO_E_FAILED, "Nonexistent GPIB board"},
        {14, io::NVLIO_E_FAILED, "GPIB bus error"},
        {16, io::NVLIO_E_FAILED, "SRQ stuck in ON position"},
        {20, io::NVLIO_E_FAILED, "Table problem"},
        {23, io::NVLIO_E_FAILED, "Unknown Error has occurred!"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(control().inject_error("ibclr", c.error)) << control().last_error();
        const HRESULT hr = io->Clear();
        // The error details are collected straight after the call, before another member can
        // replace them.
        const ErrorFields e = take_error();
        EXPECT_EQ(hr, c.hr) << c.error;
        EXPECT_EQ(e.description.utf8(), c.text) << c.error;
        EXPECT_EQ(e.help_context, 35u);
        EXPECT_EQ(e.help_file, u"NvlIOUtils.hlp");
        EXPECT_EQ(e.source, u"NvlIONI488.GPIB.1");
        // Clear is declared by the general interface, so the error names IIO although the call
        // went through an IIOGpib pointer.
        EXPECT_EQ(e.iid, IIO::iid);
    }
    ASSERT_TRUE(control().inject_error("ibloc", 4));
    // The result is ignored because only the interface named in the error details matters here.
    io->GoToLocal();
    EXPECT_EQ(take_error().iid, IIOGpib::iid);  // the interface that declares the member
}

}  // namespace
}  // namespace zeta::ni488
