// The I/O object and its session: interfaces and identity, component texts and
// defaults, instance names, addressing and connecting, the address properties,
// T1Delay, CheckAddress, logging registration, the initializer and persistence.
#include <string>
#include <vector>

#include "ni488_test_support.h"
#include "platform/automation/connection_point.h"
#include "platform/automation/convert.h"
#include "platform/automation/property_bag.h"
#include "platform/io_library/log_sink.h"

namespace zeta::ni488 {
namespace {

using namespace testing;
using automation::DispatchImpl;
using automation::Object;
using io::IInitialize;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Exercises the NI-488 I/O object directly, without the analyzer server, on a simulated bus with
// two boards. Tests make an object, connect it by address string or by its address properties, and
// compare its answers, its error info and the logged library calls with exact expectations.
// Closing and initializing go through a separate initializer object obtained from the I/O object,
// which also saves and loads the settings. A connection locks the address properties until it is
// closed, so the order of puts, Connect and Close matters throughout.
class SessionTest : public SimBusTest {
protected:
    void SetUp() override {
        SimBusTest::SetUp();
        // The CheckAddress and Connect tests rely on this layout: 5 and 18 answer on board 0, 7
        // answers on board 1, and there is no board 4.
        configure("board 0 pad 0; board 1 pad 0; device 0 5; device 0 18; device 1 7");
    }
    static ComPtr<IInitialize> initializer(IIOGpib* io) {
        ComPtr<IInitialize> init;
        // EXPECT and not ASSERT, since an ASSERT can't be used in a function that returns a value.
        // On failure the caller gets whatever the pointer holds.
        EXPECT_EQ(io->get_Initializer(init.put()), S_OK);
        return init;
    }
};

// ---- identity ----

TEST_F(SessionTest, AnswersItsInterfaces) {
    ComPtr<IIOGpib> io = make_gpib();
    ASSERT_TRUE(io);
    for (const automation::Guid& iid :
         {IIO::iid, IIOGpib::iid, io::IComponentInfo::iid, automation::IDispatch::iid, io::IResponseSource::iid,
          automation::IPersistPropertyBag::iid, automation::IPersist::iid, automation::ISupportErrorInfo::iid,
          automation::IConnectionPointContainer::iid}) {
        ComPtr<automation::IUnknown> p;
        EXPECT_EQ(io->QueryInterface(iid, p.put_void()), S_OK) << iid.to_string();
    }
    auto info = io.try_query<automation::ISupportErrorInfo>();
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IIOGpib::iid), S_OK);  // IIO: the IIO conformance suite
    // S_FALSE is the regular COM answer for an interface without error info; it is a success code,
    // so a test for failure alone would miss the difference.
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(io::IComponentInfo::iid), automation::S_FALSE);
    automation::CLSID clsid;
    EXPECT_EQ(io.try_query<automation::IPersistPropertyBag>()->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_NvlNI488);
}

TEST_F(SessionTest, ThreeConnectionPointsNothingFired) {
    ComPtr<IIOGpib> io = connect(u"GPIB0::18::INSTR");
    auto container = io.try_query<automation::IConnectionPointContainer>();
    ASSERT_TRUE(container);
    ComPtr<automation::IEnumConnectionPoints> points;
    ASSERT_EQ(container->EnumConnectionPoints(points.put()), S_OK);
    std::vector<automation::Guid> iids;
    automation::IConnectionPoint* point = nullptr;
    while (points->Next(1, &point, nullptr) == S_OK) {
        automation::Guid g;
        point->GetConnectionInterface(&g);
        iids.push_back(g);
        // Next hands out a counted reference in a raw pointer, so the loop has to release each
        // point itself.
        point->Release();
    }
    EXPECT_THAT(iids, ElementsAre(IPropertyNotifySink::iid, io::IIOEvents::iid, io::ILogEvents::iid));

    // A log sink connected to ILogEvents hears nothing while the object works.
    struct Sink final : Object<Sink, automation::IDispatch> {
        // Invoke is the single way an event can reach this sink, so a count of zero means that
        // nothing was fired.
        int calls = 0;
        HRESULT GetTypeInfoCount(std::uint32_t* n) override { return *n = 0, S_OK; }
        HRESULT GetTypeInfo(std::uint32_t, automation::LCID, automation::ITypeInfo**) override {
            return automation::E_NOTIMPL;
        }
        HRESULT GetIDsOfNames(const automation::Guid&, const char16_t* const*, std::uint32_t, automation::LCID,
                              automation::DISPID*) override {
            return automation::E_NOTIMPL;
        }
        HRESULT Invoke(automation::DISPID, const automation::Guid&, automation::LCID, std::uint16_t,
                       automation::DispParams*, Variant*, automation::ExcepInfo*, std::uint32_t*) override {
            ++calls;
            return S_OK;
        }
    };
    auto sink = automation::make_object<Sink>();
    ComPtr<automation::IConnectionPoint> log;
    ASSERT_EQ(container->FindConnectionPoint(io::ILogEvents::iid, log.put()), S_OK);
    std::uint32_t cookie = 0;
    ASSERT_EQ(log->Advise(sink.get(), &cookie), S_OK);
    Variant answer;
    EXPECT_EQ(io->Query(Variant(u"*IDN?"), &answer), S_OK);
    // Logging is turned on as well, to show that this setting does not send events to the sink
    // either.
    EXPECT_EQ(io->put_LogInterface(VARIANT_TRUE), S_OK);
    EXPECT_EQ(sink->calls, 0);
    // Ends the connection made by Advise, so the container gives up its reference to the sink
    // before the object closes.
    EXPECT_EQ(log->Unadvise(cookie), S_OK);
    initializer(io.get())->Close();
}

TEST_F(SessionTest, ComponentTextsAndDefaults) {
    ComPtr<IIOGpib> io = make_gpib();
    ASSERT_TRUE(io);
    // The manufacturer, program identifier, interface type and the address before a
    // connection are checked with every I/O object's by the IIO conformance suite.
    Bstr text;
    io->get_ComponentDescription(&text);
    EXPECT_EQ(text, u"Norvale Technologies NI-488 I/O Automation Server");
    io->get_ComponentVersion(&text);
    EXPECT_EQ(text, u"1, 0, 31, 0 (Wed Dec 13 04:30:46 MST 2000)");

    std::int32_t l = 0;
    std::int16_t s = 0;
    // Starts as true so that a getter that wrote nothing could not pass for one that answered
    // false; it is set to true again before the next getter for the same reason.
    VARIANT_BOOL b = VARIANT_TRUE;
    io->get_Timeout(&l);
    EXPECT_EQ(l, 2500);
    io->get_BufferSize(&l);
    EXPECT_EQ(l, 1024);
    io->get_T1Delay(&l);
    EXPECT_EQ(l, 1);
    io->get_ReadTerminator(&s);
    EXPECT_EQ(s, -1);
    io->get_WriteTerminator(&s);
    EXPECT_EQ(s, -1);
    for (auto get : {&IIOGpib::get_BoardNumber, &IIOGpib::get_PrimaryAddress, &IIOGpib::get_SecondaryAddress}) {
        // Clears the previous getter's -1, so each of the three has to write its own.
        s = 0;
        (io.get()->*get)(&s);
        EXPECT_EQ(s, -1);
    }
    io->get_AutoCheckErrors(&b);
    EXPECT_EQ(b, VARIANT_FALSE);
    b = VARIANT_TRUE;
    io->get_LogInterface(&b);
    EXPECT_EQ(b, VARIANT_FALSE);
}

// A new object is numbered by the count of live objects, itself included. If first brings the
// count to 1 it is named "NI-488 I/O Server 1" and second gets 2. The count is read and not
// assumed to be 1, so the test holds even if other objects are alive.
TEST_F(SessionTest, InstanceNamesCountTheLiveObjects) {
    ComPtr<IIOGpib> first = make_gpib();
    const long live = live_ni488_records();
    Bstr name;
    first->get_InstanceName(&name);
    EXPECT_EQ(name.utf8(), "NI-488 I/O Server " + std::to_string(live));
    ComPtr<IIOGpib> second = make_gpib();
    second->get_InstanceName(&name);
    EXPECT_EQ(name.utf8(), "NI-488 I/O Server " + std::to_string(live + 1));
    second.reset();
    // The count falls when an object goes, so a number can be given out again later; the default
    // name is no lasting identity.
    EXPECT_EQ(live_ni488_records(), live);
    EXPECT_EQ(first->put_InstanceName(Bstr(u"bench")), S_OK);
    first->get_InstanceName(&name);
    EXPECT_EQ(name, u"bench");
}

TEST_F(SessionTest, NotUsedMembersAreNotImplemented) {
    ComPtr<IIOGpib> io = make_gpib();
    const Variant v;
    const std::vector<std::pair<const char*, HRESULT>> results = {
        {"ATN put", io->put_ATN(VARIANT_TRUE)},
        {"Unused205", io->Unused205(v, v, v, v, v, v)},
        {"Unused207", io->Unused207()},
        {"Unused209", io->Unused209(v, v, v, v, v, v)},
        {"Unused211", io->Unused211()},
        {"Unused214", io->Unused214()},
        {"Unused226", io->Unused226(v, v, v)},
    };
    for (const auto& [name, hr] : results) EXPECT_EQ(hr, automation::E_NOTIMPL) << name;
    // The loop above compares return codes alone. This call is made again so that its error info
    // is the latest one and can be checked for text and help context.
    EXPECT_EQ(failure_of(io->Unused207()), (Failure{automation::E_NOTIMPL, "Not Implemented", 2}));
}

// ---- connecting ----

TEST_F(SessionTest, ConnectTable) {
    struct Case {
        std::u16string address;
        const char* open_call;  // the call that opened it, as the call log shows it
        std::int16_t board, primary, secondary;
    };
    const Case cases[] = {
        {u"GPIB0::5::INSTR", "ibdev(0, 5, 0x0, 11, 1, 0x0)", 0, 5, -1},
        {u"gpib1,7", "ibdev(1, 7, 0x0, 11, 1, 0x0)", 1, 7, -1},
        {u"GPIB0::18", "ibdev(0, 18, 0x0, 11, 1, 0x0)", 0, 18, -1},
        {u"GPIB0", "ibfindA(\"GPIB0\")", 0, 0, -1},  // the board: its own address
    };
    for (const Case& c : cases) {
        const std::string text = automation::utf16_to_utf8(c.address);
        ComPtr<IIOGpib> io = make_gpib();
        // Cleared for each case, so a match can't come from the call that opened an earlier one.
        clear_call_log();
        ASSERT_EQ(io->Connect(Variant(Bstr(c.address))), S_OK) << text << ": " << take_error().description.utf8();
        EXPECT_THAT(call_log(), HasSubstr(c.open_call)) << text;
        std::int16_t v = 0;
        io->get_BoardNumber(&v);
        EXPECT_EQ(v, c.board) << text;
        io->get_PrimaryAddress(&v);
        EXPECT_EQ(v, c.primary) << text;
        io->get_SecondaryAddress(&v);
        EXPECT_EQ(v, c.secondary) << text;
        Bstr address;
        io->get_Address(&address);
        // The object returns the address as the caller spelled it, so "gpib1,7" is not turned into
        // the "GPIB1::7" form.
        EXPECT_EQ(address.str(), c.address);
        // The library knows a fixed set of timeouts, so a request is raised to the next one: 2500
        // ms becomes 3000 ms. Before connecting, the default still reads 2500.
        std::int32_t timeout = 0;
        io->get_Timeout(&timeout);
        EXPECT_EQ(timeout, 3000) << text;  // the default 2500 applied, as the code it maps to
    }
}

TEST_F(SessionTest, ConnectSettingsForTheNewConnection) {
    ComPtr<IIOGpib> io = make_gpib();
    clear_call_log();
    ASSERT_EQ(io->Connect(Variant(u"GPIB0::18::INSTR")), S_OK);
    const std::string log = call_log();
    // In this order after the open.
    const char* in_order[] = {"ibask(32, 0x200", "ibask(32, 0x1", "SendIFC(32)", "ibconfig(32, 0x7, 1)",
                              "ibconfig(32, 0xC, 0)", "ibsre(32, 1)", "ibeot(32, 1)", "ibtmo(32, 12)"};
    std::size_t at = log.find("ibdev(");
    ASSERT_NE(at, std::string::npos);
    // Each search starts where the last match was found, so the calls must appear in the listed
    // order, though others may lie between them. After a miss the position stays put, so the
    // remaining calls are still checked.
    for (const char* call : in_order) {
        const std::size_t next = log.find(call, at);
        EXPECT_NE(next, std::string::npos) << call << " after position " << at << " in\n" << log;
        if (next != std::string::npos) at = next;
    }
    initializer(io.get())->Close();
}

// Refusals come at three stages: a string that can't be parsed, a well-formed address that the
// library can't open, and no name while the board and primary address are unset. An empty and a
// missing argument count alike as no name. The same code and help context 40 are reported
// throughout, so the message alone tells the stages apart.
TEST_F(SessionTest, ConnectRefusals) {
    ComPtr<IIOGpib> io = make_gpib();
    struct Case {
        Variant address;
        const char* message;
    };
    const Case cases[] = {
        {Variant(u"GPIB12::3"), "Bad Connect String"},
        {Variant(u"GPB0"), "Bad Connect String"},
        {Variant(u"GPI"), "Bad Connect String"},
        {Variant(u"ASRL1::INSTR"), "Bad Connect String"},
        {Variant(5), "Bad Connect String"},
        {Variant(u"GPIB4::5::INSTR"), "Could not open instrument."},  // no board 4
        {Variant(u"GPIB0::31::INSTR"), "Could not open instrument."},  // no such primary address
        {Variant(u"GPIBX"), "Could not open instrument."},             // no such name
        {Variant(), "Must set Board Number and Primary Address before connecting without a name."},
        {Variant::missing(), "Must set Board Number and Primary Address before connecting without a name."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_of(io->Connect(c.address)), (Failure{io::NVLIO_E_FAILED, c.message, 40}))
            << automation::debug_string(c.address);
        // A refused Connect must not leave the attempted address behind.
        Bstr address;
        io->get_Address(&address);
        EXPECT_EQ(address, u"Not Connected");
    }
    // These are GPIB4::5 and GPIB0::31. The unparsable strings and the calls without a name stop
    // earlier, and GPIBX is not opened through ibdev.
    EXPECT_THAT(calls("ibdev"), ::testing::SizeIs(2));  // only the two that got as far as opening
}

// With no name, Connect uses the board and primary address properties and builds the address text
// from them. The result is "GPIB0::18", without the "::INSTR" a caller might have typed.
TEST_F(SessionTest, ConnectWithoutAName) {
    ComPtr<IIOGpib> io = make_gpib();
    ASSERT_EQ(io->put_BoardNumber(0), S_OK);
    ASSERT_EQ(io->put_PrimaryAddress(18), S_OK);
    ASSERT_EQ(io->Connect(Variant()), S_OK) << take_error().description.utf8();
    Bstr address;
    io->get_Address(&address);
    EXPECT_EQ(address, u"GPIB0::18");

    // A second Connect closes the first connection before it opens the next.
    clear_call_log();
    ASSERT_EQ(io->Connect(Variant(u"GPIB0::5::INSTR")), S_OK);
    const std::string log = call_log();
    // If ibonl were missing, find would return npos, the largest value, and the comparison would
    // fail.
    EXPECT_LT(log.find("ibonl(32, 0)"), log.find("ibdev("));
    initializer(io.get())->Close();
}

// Close takes two descriptors offline, the device's (32) and then the board's (0), and resets the
// board number to -1 while the primary address stays. Initialize therefore fails until the board
// is set again; after that the kept primary address 18 is enough to reconnect.
TEST_F(SessionTest, CloseForgetsTheBoardAndInitializeNeedsIt) {
    ComPtr<IIOGpib> io = connect(u"GPIB0::18::INSTR");
    ComPtr<IInitialize> init = initializer(io.get());
    ASSERT_EQ(init->Close(), S_OK);
    EXPECT_THAT(calls("ibonl"), ElementsAre(HasSubstr("ibonl(32, 0)"), HasSubstr("ibonl(0, 0)")));
    EXPECT_EQ(init->Close(), S_OK);  // nothing open: still fine
    std::int16_t v = 0;
    io->get_BoardNumber(&v);
    EXPECT_EQ(v, -1);
    io->get_PrimaryAddress(&v);
    EXPECT_EQ(v, 18);
    Bstr address;
    io->get_Address(&address);
    EXPECT_EQ(address, u"GPIB0::18::INSTR");  // keeps its last value

    const HRESULT hr = init->Initialize();
    // Taken straight after the failing call, before another call can replace the error info.
    const ErrorFields e = take_error();
    EXPECT_EQ(hr, io::NVLIO_E_FAILED);
    EXPECT_EQ(e.description, u"Must set Board Number and Primary Address befor Initiailze is called.");
    EXPECT_EQ(e.help_context, 92u);
    EXPECT_EQ(e.iid, IInitialize::iid);
    EXPECT_EQ(e.source, u"{AFF8D8EA-CE0D-11D3-98BB-00108301CB39}");

    ASSERT_EQ(io->put_BoardNumber(0), S_OK);
    ASSERT_EQ(init->Initialize(), S_OK);
    io->get_Address(&address);
    // The kept text ended in "::INSTR"; Initialize replaces it with one built from the properties.
    EXPECT_EQ(address, u"GPIB0::18");
    init->Close();
}

// The three address properties describe the open connection, so a put is refused, with its own
// message and help context, until Close. A refused put leaves the value as it was, which the read
// of 18 below confirms.
TEST_F(SessionTest, AddressPropertiesRefusedWhileConnected) {
    ComPtr<IIOGpib> io = connect(u"GPIB0::18::INSTR");
    EXPECT_EQ(failure_of(io->put_BoardNumber(1)),
              (Failure{io::NVLIO_E_FAILED, "Must close before changing Board Number.", 7}));
    EXPECT_EQ(failure_of(io->put_PrimaryAddress(5)),
              (Failure{io::NVLIO_E_FAILED, "Must close before changing Primary Address.", 8}));
    EXPECT_EQ(failure_of(io->put_SecondaryAddress(96)),
              (Failure{io::NVLIO_E_FAILED, "Must close before changing Secondary Address.", 10}));
    // The put is repeated because failure_of has already used up the error info of the earlier
    // one.
    io->put_PrimaryAddress(5);
    EXPECT_EQ(take_error().iid, IIOGpib::iid);
    std::int16_t v = 0;
    io->get_PrimaryAddress(&v);
    EXPECT_EQ(v, 18);
    initializer(io.get())->Close();
    EXPECT_EQ(io->put_SecondaryAddress(96), S_OK);
    io->get_SecondaryAddress(&v);
    EXPECT_EQ(v, 96);
}

// Values 1 to 3 are accepted; 0 and 4 test both edges of the range. While closed a put is stored
// without touching the library; while connected it is also sent with ibconfig, to the board's
// descriptor 0 and not the device's 32.
TEST_F(SessionTest, T1Delay) {
    ComPtr<IIOGpib> io = make_gpib();
    for (std::int32_t bad : {0, 4, -1}) {
        EXPECT_EQ(failure_of(io->put_T1Delay(bad)),
                  (Failure{io::NVLIO_E_FAILED, "T1Delay value out of range.  Valid range is 1-3.", 74}))
            << bad;
    }
    clear_call_log();
    EXPECT_EQ(io->put_T1Delay(2), S_OK);
    EXPECT_THAT(call_log(), IsEmpty());  // closed: stored only
    std::int32_t v = 0;
    io->get_T1Delay(&v);
    EXPECT_EQ(v, 2);

    ASSERT_EQ(io->Connect(Variant(u"GPIB0::18::INSTR")), S_OK);
    clear_call_log();
    EXPECT_EQ(io->put_T1Delay(3), S_OK);
    EXPECT_THAT(calls("ibconfig"), ElementsAre(HasSubstr("ibconfig(0, 0x11, 3)")));
    // Makes ibconfig fail although 1 is a valid value, to show that a library error reaches the
    // caller with its own text and the property's help context 74.
    ASSERT_TRUE(control().inject_error("ibconfig", 4));
    EXPECT_EQ(failure_of(io->put_T1Delay(1)), (Failure{io::NVLIO_E_FAILED, "Invalid argument to function call", 74}));
    initializer(io.get())->Close();
}

TEST_F(SessionTest, CheckAddress) {
    ComPtr<IIOGpib> io = connect(u"GPIB0::5::INSTR");
    struct Case {
        std::u16string address;
        VARIANT_BOOL supported;
    };
    const Case cases[] = {
        {u"GPIB0::18::INSTR", VARIANT_TRUE}, {u"GPIB1,7", VARIANT_TRUE},   {u"GPIB0", VARIANT_TRUE},
        {u"GPIB4::9::INSTR", VARIANT_FALSE},  // no board 4: nothing answers
        {u"GPIB0::9::INSTR", VARIANT_FALSE},  // a board, but no listener at 9
        {u"GPIB1::18", VARIANT_FALSE},        // 18 listens on board 0 only
        {u"GPIB0::31", VARIANT_FALSE},        {u"ASRL1::INSTR", VARIANT_FALSE}, {u"", VARIANT_FALSE},
    };
    for (const Case& c : cases) {
        // Neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a call that left the result unset
        // would fail the comparison.
        VARIANT_BOOL supported = 42;
        // An address that is malformed or doesn't answer is a normal result: the call returns S_OK
        // and says no through the flag.
        EXPECT_EQ(io->CheckAddress(Bstr(c.address), &supported), S_OK);
        EXPECT_EQ(supported, c.supported) << automation::utf16_to_utf8(c.address);
    }
    // The object's own connection is as it was.
    Bstr address;
    io->get_Address(&address);
    EXPECT_EQ(address, u"GPIB0::5::INSTR");
    std::int16_t primary = 0;
    io->get_PrimaryAddress(&primary);
    EXPECT_EQ(primary, 5);
    Variant answer;
    // The query shows that probing other addresses left the object's own descriptor usable, which
    // the stored address alone would not.
    EXPECT_EQ(io->Query(Variant(u"*IDN?"), &answer), S_OK);
    initializer(io.get())->Close();
}

// A source is registered with the log sink at most once per object: a second put of true leaves
// the count at before + 1, and one put of false removes it. Connect likewise keeps a registration
// that already exists. Close removes the registration but not the setting.
TEST_F(SessionTest, LoggingRegistersOnce) {
    io::LogSink& sink = io::LogSink::instance();
    const std::size_t before = sink.source_count();
    ComPtr<IIOGpib> io = make_gpib();
    ASSERT_EQ(io->put_LogInterface(VARIANT_TRUE), S_OK);
    ASSERT_EQ(io->put_LogInterface(VARIANT_TRUE), S_OK);
    EXPECT_EQ(sink.source_count(), before + 1);
    ASSERT_EQ(io->put_LogInterface(VARIANT_FALSE), S_OK);
    EXPECT_EQ(sink.source_count(), before);

    // Connect registers when LogInterface is on; Close stops the logging.
    ASSERT_EQ(io->put_InstanceName(Bstr(u"bench")), S_OK);
    io->put_LogInterface(VARIANT_TRUE);
    io->put_LogInterface(VARIANT_FALSE);
    std::vector<std::string> lines;
    io::ScopedLogPrinter printer([&](const io::LogRecord& r) { lines.push_back(r.instance + ": " + r.message); });
    io->put_LogInterface(VARIANT_TRUE);
    io->put_LogInterface(VARIANT_FALSE);
    // Drops what the switching on and off printed, so the check below sees lines from this
    // connection.
    lines.clear();
    // LogInterface true before Connect: the registration made by the put is kept.
    io->put_LogInterface(VARIANT_TRUE);
    ASSERT_EQ(io->Connect(Variant(u"GPIB0::18::INSTR")), S_OK);
    EXPECT_EQ(sink.source_count(), before + 1);
    Variant answer;
    ASSERT_EQ(io->Query(Variant(u"*IDN?"), &answer), S_OK);
    // The line begins with the instance name set earlier, which is how lines from several objects
    // are told apart.
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("bench: write")));
    initializer(io.get())->Close();
    EXPECT_EQ(sink.source_count(), before);
    VARIANT_BOOL on = VARIANT_FALSE;
    io->get_LogInterface(&on);
    EXPECT_EQ(on, VARIANT_TRUE);  // the setting stays; the next Connect registers again
}

// ---- the initializer ----

TEST_F(SessionTest, InitializerIsPartOfItsObject) {
    ComPtr<IIOGpib> io = make_gpib();
    ComPtr<IInitialize> a = initializer(io.get());
    ComPtr<IInitialize> b = initializer(io.get());
    EXPECT_EQ(a.get(), b.get());
    EXPECT_TRUE(a.try_query<INI488IOInit>());
    EXPECT_FALSE(a.try_query<IIO>());
    auto errors = a.try_query<automation::ISupportErrorInfo>();
    ASSERT_TRUE(errors);
    EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IInitialize::iid), S_OK);
    errors.reset();
    ComPtr<automation::IUnknown> u1, u2;
    a->QueryInterface(automation::IUnknown::iid, u1.put_void());
    b.try_query<INI488IOInit>()->QueryInterface(automation::IUnknown::iid, u2.put_void());
    EXPECT_EQ(u1.get(), u2.get());
    u1.reset();
    u2.reset();
    b.reset();

    // Holding only the initializer keeps the object alive and usable.
    const long live = live_ni488_records();
    io->put_BoardNumber(0);
    io->put_PrimaryAddress(18);
    io.reset();
    EXPECT_EQ(live_ni488_records(), live);
    ASSERT_EQ(a->Initialize(), S_OK) << take_error().description.utf8();
    a.reset();  // the object goes, and closes its connection (checked by the fixture)
    EXPECT_EQ(live_ni488_records(), live - 1);
}

TEST_F(SessionTest, SetNI488RefusesAnUnknownRecord) {
    ComPtr<IIOGpib> io = make_gpib();
    auto init = initializer(io.get()).try_query<INI488IOInit>();
    // A pointer to an integer that was never registered as a record; it must be refused and not
    // used as one.
    std::int32_t token = -12345;
    EXPECT_EQ(init->SetNI488(&token), automation::E_INVALIDARG);
    EXPECT_EQ(init->SetNI488(nullptr), automation::E_POINTER);
}

// Releasing the last reference is enough to close the connection. The open count goes from 1 to 0,
// and the log shows ibonl on the device's descriptor, with no Close called.
TEST_F(SessionTest, DestroyingAConnectedObjectClosesIt) {
    ComPtr<IIOGpib> io = connect(u"GPIB0::18::INSTR");
    EXPECT_EQ(control().open_descriptors(), 1);
    io.reset();
    EXPECT_EQ(control().open_descriptors(), 0);
    EXPECT_THAT(calls("ibonl"), ::testing::Contains(HasSubstr("ibonl(32, 0)")));
}

// ---- persistence ----

const char16_t* const kNames[] = {u"LogInterface",   u"InstanceName",    u"BufferSize",     u"ReadTerminator",
                                  u"Timeout",        u"WriteTerminator", u"AutoCheckErrors", u"BoardNumber",
                                  u"PrimaryAddress", u"SecondaryAddress", u"T1Delay"};

// Properties returns a zero-based table of 11 rows and 2 columns, name and value, in the order of
// kNames. Value types count too: terminators and addresses are 16-bit, while buffer size, timeout
// and T1Delay are 32-bit.
TEST_F(SessionTest, PropertiesListsTheSettings) {
    ComPtr<IIOGpib> io = make_gpib();
    io->put_BufferSize(10240);
    io->put_PrimaryAddress(18);
    io->put_T1Delay(3);
    Variant table;
    ASSERT_EQ(initializer(io.get())->Properties(&table), S_OK);
    ASSERT_EQ(table.vt(), automation::VT_ARRAY | automation::VT_VARIANT);
    const SafeArray& a = *table.as_array();
    ASSERT_EQ(a.dims(), 2u);
    EXPECT_EQ(a.count(1), 11u);
    EXPECT_EQ(a.count(2), 2u);
    EXPECT_EQ(a.lbound(1), 0);
    EXPECT_EQ(a.lbound(2), 0);
    const Variant expected[] = {Variant(false),       Variant(), Variant(10240),       Variant(std::int16_t{-1}),
                                Variant(2500),        Variant(std::int16_t{-1}), Variant(false),
                                Variant(std::int16_t{-1}), Variant(std::int16_t{18}), Variant(std::int16_t{-1}),
                                Variant(3)};
    for (std::int32_t row = 0; row < 11; ++row) {
        Variant name, value;
        ASSERT_EQ(a.get({row, 0}, &name), S_OK);
        ASSERT_EQ(a.get({row, 1}, &value), S_OK);
        EXPECT_EQ(name.as_bstr(), kNames[row]);
        // The default name depends on how many objects are alive, so its type is checked and not
        // its text.
        if (row == 1) {
            EXPECT_EQ(value.vt(), automation::VT_BSTR);  // the instance name
        } else {
            EXPECT_EQ(value, expected[row]) << automation::utf16_to_utf8(kNames[row]);
        }
    }
}

TEST_F(SessionTest, SaveAndLoadRoundTrip) {
    ComPtr<IIOGpib> a = make_gpib();
    a->put_InstanceName(Bstr(u"Analyzer"));
    a->put_BufferSize(4096);
    a->put_ReadTerminator(10);
    a->put_Timeout(500);
    a->put_WriteTerminator(10);
    a->put_AutoCheckErrors(VARIANT_TRUE);
    a->put_BoardNumber(0);
    a->put_PrimaryAddress(18);
    a->put_T1Delay(2);
    auto bag = automation::make_object<automation::PropertyBag>();
    ASSERT_EQ(initializer(a.get())->Save(bag.get()), S_OK);
    std::vector<std::u16string> names(std::begin(kNames), std::end(kNames));
    // Compares the order as well as the names. Load depends on it below, where Timeout is applied
    // before BoardNumber.
    EXPECT_EQ(bag->names(), names);
    // The put of 500 was raised to 1000, the next timeout the library offers, and the raised value
    // is what gets saved.
    EXPECT_EQ(bag->read(u"Timeout"), Variant(1000));  // saved as in force

    ComPtr<IIOGpib> b = make_gpib();
    ASSERT_EQ(initializer(b.get())->Load(bag.get()), S_OK) << take_error().description.utf8();
    Variant left, right;
    ASSERT_EQ(initializer(a.get())->Properties(&left), S_OK);
    ASSERT_EQ(initializer(b.get())->Properties(&right), S_OK);
    // Comparing the two whole tables covers every setting at once, including the instance name,
    // which b takes over from a.
    EXPECT_EQ(left, right);
    ASSERT_EQ(initializer(b.get())->Initialize(), S_OK);
    Bstr address;
    b->get_Address(&address);
    EXPECT_EQ(address, u"GPIB0::18");

    // A connected object refuses the address properties, so the load fails there.
    bag->write(u"Timeout", Variant(100));
    const HRESULT hr = initializer(b.get())->Load(bag.get());
    EXPECT_EQ(failure_of(hr), (Failure{io::NVLIO_E_FAILED, "Must close before changing Board Number.", 7}));
    std::int32_t timeout = 0;
    b->get_Timeout(&timeout);
    // Load stops at the first refused property and does not undo the earlier ones, so a failed
    // load can leave an object partly changed.
    EXPECT_EQ(timeout, 100);  // loaded before BoardNumber
    initializer(b.get())->Close();

    // Absent names keep the current values.
    auto partial = automation::make_object<automation::PropertyBag>();
    partial->write(u"BufferSize", Variant(512));
    ASSERT_EQ(initializer(b.get())->Load(partial.get()), S_OK);
    std::int32_t size = 0;
    b->get_BufferSize(&size);
    EXPECT_EQ(size, 512);
    b->get_Timeout(&timeout);
    // Still the value from the failed load: Close didn't reset it, and the partial bag doesn't
    // name it.
    EXPECT_EQ(timeout, 100);
}

}  // namespace
}  // namespace zeta::ni488
