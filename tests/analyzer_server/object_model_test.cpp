// The object model of the server: the interfaces each object answers, the one
// utilities object and its forwarded reference counting, tear-down, the WriteLog
// connection point, forwarding to the core, and a utilities object without a core.
#include <gtest/gtest.h>

#include <functional>

#include "analyzer_server/error_handler.h"
#include "analyzer_server/utilities.h"
#include "tests/analyzer_server/ez_fixture.h"

namespace zeta::server::testing {
namespace {

using namespace automation;

// Checks that the top-level object, its utilities object and the core act as one group in
// identity, lifetime, error information and log events. Lifetime is watched from outside, through
// the module's object count and the calls a probe I/O object has received. Failures are provoked
// by using an object that was never connected, which yields E_FAIL and this text without needing
// an instrument. WriteLogTest adds an event sink to the same fixture, and LoneObjectTest makes
// utilities, core and aggregated objects directly instead of through the top-level object.
constexpr std::u16string_view kNotConnected = u"The device automation server is not currently connected to an instrument";

class ObjectModelTest : public SimZetaTest {};

TEST_F(ObjectModelTest, TopLevelObjectAnswersItsInterfaces) {
    for (const Guid& iid : {IZetaEZ::iid, IDispatch::iid, IEZ::iid, ISupportErrorInfo::iid, IForwardWriteLog::iid,
                            IConnectionPointContainer::iid, IUnknown::iid}) {
        ComPtr<IUnknown> p;
        EXPECT_EQ(ez->QueryInterface(iid, p.put_void()), S_OK) << iid.to_string();
    }
    ComPtr<IUnknown> none;
    // The utilities object and the core are objects of their own, so QueryInterface on the
    // top-level object must not reach them; get_Utilities is the way to the first.
    EXPECT_EQ(ez->QueryInterface(IUtilities::iid, none.put_void()), E_NOINTERFACE);
    EXPECT_EQ(ez->QueryInterface(IZetaCore::iid, none.put_void()), E_NOINTERFACE);

    // IDispatch is IZetaEZ's: its type information names IZetaEZ.
    ComPtr<IDispatch> disp = ez.try_query<IDispatch>();
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(disp->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.put()), S_OK);
    Bstr name;
    // MEMBERID_NIL asks for the documentation of the type itself and not of one of its members.
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(name.utf8(), "IZetaEZ");

    ComPtr<ISupportErrorInfo> sei = ez.try_query<ISupportErrorInfo>();
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IZetaEZ::iid), S_OK);
    // S_FALSE is a success code, so the exact value is compared; a SUCCEEDED test could not tell
    // yes from no.
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IForwardWriteLog::iid), S_FALSE);
}

TEST_F(ObjectModelTest, UtilitiesObjectAnswersItsInterfaces) {
    for (const Guid& iid : {IUtilities::iid, IDispatch::iid, io::IComponentInfo::iid, ISupportErrorInfo::iid}) {
        ComPtr<IUnknown> p;
        EXPECT_EQ(utilities->QueryInterface(iid, p.put_void()), S_OK) << iid.to_string();
    }
    ComPtr<IUnknown> none;
    // Sharing the owner's reference count does not make it the same object: the owner's interface
    // stays out of reach from here.
    EXPECT_EQ(utilities->QueryInterface(IZetaEZ::iid, none.put_void()), E_NOINTERFACE);
    ComPtr<ISupportErrorInfo> sei = utilities.try_query<ISupportErrorInfo>();
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IUtilities::iid), S_OK);
}

TEST_F(ObjectModelTest, UtilitiesIsTheSameObjectOnEveryCall) {
    for (int i = 0; i < 3; ++i) {
        ComPtr<IUtilities> again;
        ASSERT_EQ(ez->get_Utilities(again.put()), S_OK);
        // Both are IUtilities pointers, so the raw addresses can be compared.
        EXPECT_EQ(again.get(), utilities.get());
    }
    // Through IDispatch too.
    ComPtr<IDispatch> disp = ez.try_query<IDispatch>();
    Variant result;
    ASSERT_EQ(dispatch_call(disp.get(), u"Utilities", DISPATCH_PROPERTYGET, {}, &result), S_OK);
    ASSERT_EQ(result.vt(), VT_DISPATCH);
    // Pointers to two different interfaces of one object may differ, so identity is compared here
    // instead of addresses.
    EXPECT_TRUE(same_object(result.as_dispatch(), utilities.get()));
    EXPECT_EQ(ez->get_Utilities(nullptr), E_POINTER);
}

TEST_F(ObjectModelTest, UtilitiesObjectKeepsTheTopLevelObjectAndTheConnectionAlive) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    // Taken after connecting, so that the objects made for the connection are in the count too.
    const long objects_before_release = module_object_count();
    ez.reset();
    // Nothing went: the utilities object holds the top-level object, which holds the core.
    EXPECT_EQ(module_object_count(), objects_before_release);

    Bstr version;
    ASSERT_EQ(utilities->get_ComponentVersion(&version), S_OK);
    EXPECT_EQ(version.utf8(), "2, 0, 285, 0 Wed Dec 20 16:15:38 MST 2000");
    std::int32_t bits = -1;
    // Unlike the version above, this needs a working connection; compare the unconnected failures
    // elsewhere in these tests.
    EXPECT_EQ(utilities->StatusBits(&bits), S_OK) << take_error().description.utf8();
    // The Initializer call serves as the mark of closing: none may have arrived while the
    // utilities object is still held, and exactly one after its release.
    EXPECT_EQ(probe->calls(ProbeIO::Op::Initializer), 0) << "closed too early";

    // The last reference to either object destroys everything and closes the connection.
    utilities.reset();
    EXPECT_EQ(probe->calls(ProbeIO::Op::Initializer), 1) << "the connection was not closed";
    // The one reference left is the local variable probe.
    EXPECT_EQ(probe->ref_count(), 1u) << "the core still holds the I/O object";
}

TEST_F(ObjectModelTest, AnyReferenceToTheUtilitiesObjectCountsOnTheOwner) {
    // The fixture's own objects are already counted, so later counts are compared with this value
    // and not with zero.
    const long baseline = module_object_count();
    ComPtr<IZetaEZ> second;
    ASSERT_EQ(make_zeta_ez(second.put()), S_OK);
    ComPtr<IUtilities> u;
    ASSERT_EQ(second->get_Utilities(u.put()), S_OK);
    // IUnknown, IDispatch and IComponentInfo references each keep the owner alive.
    ComPtr<IUnknown> identity = u.try_query<IUnknown>();
    ComPtr<IDispatch> disp = u.try_query<IDispatch>();
    ComPtr<io::IComponentInfo> info = u.try_query<io::IComponentInfo>();
    // After these four releases identity is the only reference left to the second pair of objects,
    // and it is an IUnknown of the utilities object, not of the owner.
    second.reset();
    u.reset();
    disp.reset();
    info.reset();
    Bstr manufacturer;
    // A fresh query and a call that succeeds show that the object still works, not merely that its
    // memory has not gone.
    ComPtr<io::IComponentInfo> again = identity.try_query<io::IComponentInfo>();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get_ComponentManufacturer(&manufacturer), S_OK);
    EXPECT_EQ(manufacturer.utf8(), "Norvale Technologies");
    again.reset();
    EXPECT_GT(module_object_count(), baseline);
    // The last reference frees the utilities object and its owner together, which brings the count
    // back to the baseline.
    identity.reset();
    EXPECT_EQ(module_object_count(), baseline);
}

TEST_F(ObjectModelTest, ReleasingBothFreesEveryObject) {
    const long baseline = module_object_count();
    {
        ComPtr<IZetaEZ> second;
        ASSERT_EQ(make_zeta_ez(second.put()), S_OK);
        ComPtr<IUtilities> u;
        ASSERT_EQ(second->get_Utilities(u.put()), S_OK);
        EXPECT_GT(module_object_count(), baseline);
        // Release the utilities object first this time.
        u.reset();
        // The owner is still held by second, so releasing the utilities pointer frees nothing yet;
        // the end of the block releases the owner and with it the rest.
        EXPECT_GT(module_object_count(), baseline);
    }
    EXPECT_EQ(module_object_count(), baseline);
}

TEST_F(ObjectModelTest, ForwardedFailureKeepsTheCoresResultAndErrorInformation) {
    // The fixture makes the objects but does not connect them, so any command sent now fails in
    // the core.
    ASSERT_EQ(ez->Output(Variant(Bstr(u"*RST"))), E_FAIL);
    const ErrorFields f = take_error();
    EXPECT_EQ(f.description.utf8(), utf16_to_utf8(kNotConnected));
    // The source names the error handler's class, not the top-level class the client called.
    EXPECT_EQ(f.source.utf8(), "NvlZeta.ErrorHandler.1");
    EXPECT_EQ(f.help_context, 0u);
    EXPECT_EQ(f.help_file.utf8(), "");

    // Starts at the opposite of the expected answer, so a getter that wrote nothing would be
    // caught. The call itself succeeds without a connection.
    VARIANT_BOOL connected = VARIANT_TRUE;
    ASSERT_EQ(ez->get_ConnectedStatus(&connected), S_OK);
    EXPECT_EQ(connected, VARIANT_FALSE);
}

TEST_F(ObjectModelTest, ConnectedThroughTheTopLevelObject) {
    connect(sim::config_for_model("K2604B"));
    VARIANT_BOOL connected = VARIANT_FALSE;
    ASSERT_EQ(ez->get_ConnectedStatus(&connected), S_OK);
    EXPECT_EQ(connected, VARIANT_TRUE);
    Bstr model;
    ASSERT_EQ(utilities->get_InstrumentModel(&model), S_OK);
    EXPECT_EQ(model.utf8(), "K2604B");
    Bstr name;
    ASSERT_EQ(ez->get_ConnectionName(&name), S_OK);
    EXPECT_EQ(name, address());

    ASSERT_EQ(ez->Output(Variant(Bstr(u"*CLS"))), S_OK);
    // S_OK alone would not show that the command reached the instrument unchanged.
    EXPECT_EQ(last_sent(), "*CLS");
    ASSERT_EQ(ez->Close(), S_OK);
    ASSERT_EQ(ez->get_ConnectedStatus(&connected), S_OK);
    EXPECT_EQ(connected, VARIANT_FALSE);
}

TEST_F(ObjectModelTest, ComponentProgIDIsTheTopLevelClasssOwn) {
    Bstr progid;
    ASSERT_EQ(utilities->get_ComponentProgID(&progid), S_OK);
    EXPECT_EQ(progid.utf8(), "NvlZeta.ZetaEZ.1");
}

TEST_F(ObjectModelTest, ReadStateDataFailureIsWrappedByTheUtilitiesObject) {
    // A recognisable value of another type, to show below that a failed read leaves the caller's
    // variant alone.
    Variant state = Variant::i4(7);
    ASSERT_EQ(utilities->ReadStateData(&state), E_FAIL);
    const ErrorFields f = take_error();
    // The utilities object puts its own line first and keeps the core's text after the line break,
    // so the cause is not lost.
    EXPECT_EQ(f.description.utf8(), "IUtilities::ReadStateData method failed\n" + utf16_to_utf8(kNotConnected));
    EXPECT_EQ(f.help_context, 57u);
    EXPECT_EQ(state.vt(), VT_I4) << "the caller's value changed on failure";
}

// ---- WriteLog events ----

class WriteLogTest : public SimZetaTest {
protected:
    void SetUp() override {
        SimZetaTest::SetUp();
        sink = make_object<LogEventSink>();
    }
    void TearDown() override {
        sink.reset();
        SimZetaTest::TearDown();
    }
    // Sends a command while unconnected: one call gives one failure in the core, and so one report
    // when logging is on.
    HRESULT fail_once() { return ez->Output(Variant(Bstr(u"*RST"))); }

    ComPtr<LogEventSink> sink;
};

TEST_F(WriteLogTest, FailingMemberLogsOnceWhileLoggingIsOn) {
    // The returned cookie identifies the connection for a later unadvise; zero means that none was
    // made.
    ASSERT_NE(advise_log(ez.get(), sink.get()), 0u);
    // The switch sits on the utilities object while the events come out of the top-level object's
    // connection point, so this also shows that the two are linked.
    ASSERT_EQ(utilities->put_LogInterface(VARIANT_TRUE), S_OK);
    ASSERT_EQ(fail_once(), E_FAIL);
    ASSERT_EQ(sink->events.size(), 1u);
    const LogEventSink::Event& e = sink->events[0];
    EXPECT_EQ(e.dispid, 1);
    EXPECT_EQ(e.lcid, LOCALE_USER_DEFAULT);
    EXPECT_EQ(e.flags, DISPATCH_METHOD);
    ASSERT_EQ(e.args.size(), 3u);
    // Text, number, text reads the same in both directions, so these checks do not depend on the
    // order in which the arguments are stored. The accessors below tell source from message.
    EXPECT_EQ(e.args[0].vt(), VT_BSTR);
    EXPECT_EQ(e.args[1].vt(), VT_I4);
    EXPECT_EQ(e.args[2].vt(), VT_BSTR);
    EXPECT_EQ(utf16_to_utf8(e.source()), "CZetaCore::Core Server Object");
    EXPECT_EQ(e.logging(), 1);
    EXPECT_EQ(e.message(), kNotConnected);
    // The report's error information is still what the caller gets.
    EXPECT_EQ(take_error().description.utf8(), utf16_to_utf8(kNotConnected));
}

TEST_F(WriteLogTest, NothingWhileLoggingIsOff) {
    ASSERT_NE(advise_log(ez.get(), sink.get()), 0u);
    // Covers the state before logging was ever switched on; the second failure covers logging
    // switched on and off again.
    ASSERT_EQ(fail_once(), E_FAIL);
    ASSERT_EQ(utilities->put_LogInterface(VARIANT_TRUE), S_OK);
    ASSERT_EQ(utilities->put_LogInterface(VARIANT_FALSE), S_OK);
    ASSERT_EQ(fail_once(), E_FAIL);
    EXPECT_TRUE(sink->events.empty());
}

TEST_F(WriteLogTest, SinkConnectedTwiceHearsTwiceUntilUnadvised) {
    // Each advise makes a connection of its own, even for a sink already connected. One failure
    // therefore gives two events, and after the first cookie is given back the next failure gives
    // one.
    const std::uint32_t first = advise_log(ez.get(), sink.get());
    const std::uint32_t second = advise_log(ez.get(), sink.get());
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);
    ASSERT_EQ(utilities->put_LogInterface(VARIANT_TRUE), S_OK);
    ASSERT_EQ(fail_once(), E_FAIL);
    EXPECT_EQ(sink->events.size(), 2u);

    ASSERT_EQ(unadvise_log(ez.get(), first), S_OK);
    // Emptied so that the count below covers only the failure after the unadvise.
    sink->events.clear();
    ASSERT_EQ(fail_once(), E_FAIL);
    EXPECT_EQ(sink->events.size(), 1u);
}

TEST_F(WriteLogTest, FailingSinkDisturbsNeitherTheOthersNorTheReport) {
    ComPtr<LogEventSink> bad = make_object<LogEventSink>();
    bad->leave_error = true;
    // The bad sink is connected before the good one, so a delivery loop that ran in that order and
    // stopped at a failure would leave sink without its event.
    ASSERT_NE(advise_log(ez.get(), bad.get()), 0u);
    ASSERT_NE(advise_log(ez.get(), sink.get()), 0u);
    ASSERT_EQ(utilities->put_LogInterface(VARIANT_TRUE), S_OK);
    ASSERT_EQ(fail_once(), E_FAIL);
    EXPECT_EQ(bad->events.size(), 1u);
    EXPECT_EQ(sink->events.size(), 1u);
    // Error information is a single slot per thread that a sink can overwrite while it runs; the
    // caller must still find the core's text in it.
    EXPECT_EQ(take_error().description.utf8(), utf16_to_utf8(kNotConnected));
}

TEST_F(WriteLogTest, ForwardWriteLogFiresToEverySinkAndSucceeds) {
    ASSERT_NE(advise_log(ez.get(), sink.get()), 0u);
    ComPtr<IForwardWriteLog> forward = ez.try_query<IForwardWriteLog>();
    ASSERT_TRUE(forward);
    // Logging was not switched on in this test, so a direct call fires whatever LogInterface says.
    // The level 3 is passed through as given.
    EXPECT_EQ(forward->ForwardWriteLog(Bstr(u"Src"), 3, Bstr(u"Msg")), S_OK);
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(utf16_to_utf8(sink->events[0].source()), "Src");
    EXPECT_EQ(sink->events[0].logging(), 3);
    EXPECT_EQ(utf16_to_utf8(sink->events[0].message()), "Msg");
}

TEST_F(WriteLogTest, OneConnectionPointForILogEvents) {
    ComPtr<IConnectionPointContainer> cpc = ez.try_query<IConnectionPointContainer>();
    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(cpc->EnumConnectionPoints(points.put()), S_OK);
    IConnectionPoint* got[2] = {nullptr, nullptr};
    std::uint32_t fetched = 0;
    // Asks for two although one is expected: a fetched count of 1 then proves that there is no
    // second connection point.
    points->Next(2, got, &fetched);
    ASSERT_EQ(fetched, 1u);
    Guid iid;
    ASSERT_EQ(got[0]->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, io::ILogEvents::iid);
    // Next hands over a reference with each pointer, and a raw array does not release it by
    // itself.
    got[0]->Release();
    ComPtr<IConnectionPoint> other;
    EXPECT_EQ(cpc->FindConnectionPoint(io::IIOEvents::iid, other.put()), CONNECT_E_NOCONNECTION);
}

// ---- objects made on their own ----

class LoneObjectTest : public SimZetaTest {};

TEST_F(LoneObjectTest, UtilitiesWithoutCoreFailsEveryForwardedMember) {
    ComPtr<IUtilities> lone;
    // No outer object is given and no core is installed, so forwarded members have nothing to
    // forward to.
    ASSERT_EQ(create_utilities(nullptr, IUtilities::iid, lone.put_void()), S_OK);
    struct Case {
        const char* wrapper;
        std::uint32_t help;
        std::function<HRESULT()> call;
    };
    // The calls in the table capture these by reference, so they are declared first and live as
    // long as the table.
    std::int32_t n = 0;
    VARIANT_BOOL b = 0;
    Bstr s;
    Variant v;
    // The texts and help numbers are what clients receive and cannot be worked out from the method
    // names: get_DetectDeviceErrors reports DeviceDetectErrors, and Preset reports PresetDevice.
    // The numbers are not unique either: 47 and 49 each stand for two members.
    const Case cases[] = {
        {"IUtilities::StatusBits method failed", 15, [&] { return lone->StatusBits(&n); }},
        {"IUtilities::RangeChecking (write) property failed", 17, [&] { return lone->put_RangeChecking(-1); }},
        {"IUtilities::Timeout (read) property failed", 38, [&] { return lone->get_Timeout(&n); }},
        {"IUtilities::ClearDevice method is not implemented", 56, [&] { return lone->ClearDevice(); }},
        {"IUtilities::DeviceDetectErrors (read) property failed", 47,
         [&] { return lone->get_DetectDeviceErrors(&b); }},
        {"IUtilities::InstrumentFirmwareVersion (write) property failed", 46,
         [&] { return lone->put_InstrumentFirmwareVersion(Bstr(u"A")); }},
        {"IUtilities::IO (read) property failed", 0,
         [&] {
             // A new pointer for the call; whatever it held would be released on return.
             ComPtr<IUnknown> io;
             return lone->get_IO(io.put());
         }},
        {"IUtilities::PresetDevice method is not implemented", 49, [&] { return lone->Preset(); }},
        {"IUtilities::ResetDevice method failed", 51, [&] { return lone->Reset(); }},
        {"IUtilities::ReadStateData method failed", 57, [&] { return lone->ReadStateData(&v); }},
        {"IUtilities::WriteStateData method failed", 59, [&] { return lone->WriteStateData(v); }},
        {"IUtilities::ComponentVersion (read) property failed", 39, [&] { return lone->get_ComponentVersion(&s); }},
        {"IUtilities::LogInterface (write) property failed", 49, [&] { return lone->put_LogInterface(-1); }},
        {"IUtilities::InstanceName (read) property failed", 47, [&] { return lone->get_InstanceName(&s); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wrapper);
        EXPECT_EQ(c.call(), E_FAIL);
        const ErrorFields f = take_error();
        // Only the beginning is compared, because the cause may follow the wrapper's line.
        EXPECT_TRUE(f.description.utf8().starts_with(c.wrapper)) << f.description.utf8();
        EXPECT_EQ(f.help_context, c.help);
    }
    // Answered by the object itself: no core needed.
    Bstr progid;
    EXPECT_EQ(lone->get_ComponentProgID(&progid), S_OK);
    EXPECT_EQ(progid.utf8(), "NvlZeta.ZetaEZ.1");
}

TEST_F(LoneObjectTest, InstallCoreNeedsAnObjectWithIUtilities) {
    ComPtr<IUtilities> lone;
    ASSERT_EQ(create_utilities(nullptr, IUtilities::iid, lone.put_void()), S_OK);
    // Null is refused with a failure and error information, not accepted as a way to unlink the
    // core.
    EXPECT_EQ(lone->_InstallCore(nullptr), E_FAIL);
    EXPECT_EQ(take_error().description.utf8(),
              "The device automation server failed to initialize because it could not link its core object to one "
              "or more subsystem objects");

    // A core made on its own links and serves the forwarded members.
    ComPtr<IZetaCore> core;
    ASSERT_EQ(create_zeta_core(nullptr, IZetaCore::iid, core.put_void()), S_OK);
    ASSERT_EQ(lone->_InstallCore(core.get()), S_OK);
    VARIANT_BOOL range = 0;
    // range starts at 0, so reading VARIANT_TRUE shows that the value came from the linked core.
    ASSERT_EQ(lone->get_RangeChecking(&range), S_OK);
    EXPECT_EQ(range, VARIANT_TRUE);
}

TEST_F(LoneObjectTest, UtilitiesWithoutOwnerCountsOnlyItself) {
    ComPtr<CUtilities> lone = make_object<CUtilities>();
    EXPECT_EQ(lone->owner(), nullptr);
    // With no owner to forward to, the object counts for itself: lone holds one reference, AddRef
    // makes it two and Release returns to one.
    EXPECT_EQ(lone->AddRef(), 2u);
    EXPECT_EQ(lone->Release(), 1u);
}

TEST_F(LoneObjectTest, AggregationHandsOutTheInnerUnknownOnly) {
    // The outer object here is just another object whose count we can watch.
    ComPtr<LogEventSink> outer = make_object<LogEventSink>();
    // Declared after outer and so destroyed before it: the outer object has to outlive the object
    // aggregated into it.
    ComPtr<IUnknown> inner;
    // Under aggregation the creator must ask for IUnknown, since only the inner unknown controls
    // the inner object's own lifetime. Any other interface is refused, even one the class has.
    EXPECT_EQ(create_zeta_ez(outer.get(), IZetaEZ::iid, inner.put_void()), CLASS_E_NOAGGREGATION);
    ASSERT_EQ(create_zeta_ez(outer.get(), IUnknown::iid, inner.put_void()), S_OK);
    ComPtr<IZetaEZ> through_inner;
    ASSERT_EQ(inner->QueryInterface(IZetaEZ::iid, through_inner.put_void()), S_OK);
    // References taken on the aggregated object count on the outer one, its
    // utilities object's included.
    const std::uint32_t outer_refs = outer->ref_count();
    ComPtr<IUtilities> u;
    ASSERT_EQ(through_inner->get_Utilities(u.put()), S_OK);
    EXPECT_EQ(outer->ref_count(), outer_refs + 1);
    u.reset();
    through_inner.reset();
    EXPECT_EQ(outer->ref_count(), outer_refs - 1);
}

}  // namespace
}  // namespace zeta::server::testing
