// Connection points: firing order, duplicates, empty entries, changes to the list
// during an event, cookie and interface errors, dispatch argument order,
// enumeration, the container's lifetime, and that nothing leaks.
#include "platform/automation/connection_point.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/automation/error_info.h"
#include "platform/automation/object.h"

using namespace zeta::automation;

namespace {

// A custom event interface and a dispatch-only one.
struct ITickEvents : IUnknown {
    ZETA_INTERFACE("{0B7E2C61-5A3D-4F0E-8C21-7D4400000001}", IUnknown);
    virtual HRESULT OnTick(std::int32_t n) = 0;

protected:
    // Protected and non-virtual, so code that holds an interface pointer cannot delete through it;
    // an object ends through Release.
    ~ITickEvents() = default;
};

// Declares no methods of its own. Its events arrive through IDispatch::Invoke, so the interface id
// is what tells it apart from a plain IDispatch.
struct ILogEventsForTest : IDispatch {
    ZETA_INTERFACE("{0B7E2C61-5A3D-4F0E-8C21-7D4400000002}", IDispatch);

protected:
    ~ILogEventsForTest() = default;
};

struct ISource : IUnknown {
    ZETA_INTERFACE("{0B7E2C61-5A3D-4F0E-8C21-7D4400000003}", IUnknown);
    virtual HRESULT Tick(std::int32_t n) = 0;

protected:
    ~ISource() = default;
};

// An id for which Source adds no point, used to make the lookup fail.
constexpr Guid kNoSuchEvents = Guid::literal("{0B7E2C61-5A3D-4F0E-8C21-7D44000000FF}");

// A server object with one point of each kind, as a server class adds them.
class Source : public Object<Source, ISource, ConnectionPointContainer> {
public:
    // The container base is built before the members, so the points can be added in the
    // initializer list. ticks_ is declared first and therefore added first; the enumeration test
    // relies on that order.
    Source()
        : ticks_(add_connection_point(ITickEvents::iid, SinkKind::custom)),
          log_(add_connection_point(ILogEventsForTest::iid, SinkKind::dispatch)) {}

    // The result of OnTick is dropped in the lambda, so what Tick returns comes from the walk over
    // the sinks and not from a sink.
    HRESULT Tick(std::int32_t n) override {
        return ticks_.for_each_sink<ITickEvents>([n](ITickEvents* sink) { sink->OnTick(n); });
    }
    // Fires member 1 with the arguments in their natural order. The sinks receive them reversed,
    // as DispParams requires.
    HRESULT WriteLog(const Bstr& source, std::int32_t logging, const Bstr& message) {
        return fire_dispatch(log_, 1, LOCALE_USER_DEFAULT, source, logging, message);
    }

    // Public references to the points, so that tests can read connection_count and fire on a point
    // directly.
    ConnectionPoint& ticks_;
    ConnectionPoint& log_;
};

// Custom sink: records its name, then runs an optional action.
class TickSink : public Object<TickSink, ITickEvents> {
public:
    // The log is borrowed, not owned, and must outlive the sink. The fixture passes its own member
    // for this.
    TickSink(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
    HRESULT OnTick(std::int32_t n) override {
        // The line is written before the action runs, so a sink that disconnects itself during the
        // event is still on record.
        log_->push_back(name_ + std::to_string(n));
        if (on_tick) on_tick();
        return S_OK;
    }
    std::function<void()> on_tick;

private:
    std::string name_;
    std::vector<std::string>* log_;
};

// Answers IUnknown only.
class Plain : public Object<Plain, ISource> {
public:
    HRESULT Tick(std::int32_t) override { return S_OK; }
};

// Dispatch sink that records every Invoke as it saw it.
struct Call {
    DISPID member = 0;
    Guid riid;
    LCID lcid = 0;
    std::uint16_t flags = 0;
    std::uint32_t named = 0;
    std::vector<Variant> rgvarg;  // in DispParams order: last argument first
    std::string who;
};

class RecordingDispatch : public Object<RecordingDispatch, IDispatch> {
public:
    RecordingDispatch(std::string who, std::vector<Call>* calls) : who_(std::move(who)), calls_(calls) {}

    HRESULT GetTypeInfoCount(std::uint32_t* count) override {
        if (count) *count = 0;
        return S_OK;
    }
    // With no type information and no names to look up, a sink like this can be reached by member
    // id alone.
    HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const Guid&, const char16_t* const*, std::uint32_t, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID member, const Guid& riid, LCID lcid, std::uint16_t flags, DispParams* params,
                   Variant* result, ExcepInfo* excep, std::uint32_t*) override {
        Call c;
        c.member = member;
        c.riid = riid;
        c.lcid = lcid;
        c.flags = flags;
        c.named = params->cNamedArgs;
        // Copies the arguments out, because the array belongs to the caller and is gone or changed
        // after the call. params itself is dereferenced unchecked, so a firing without arguments
        // must still pass a DispParams.
        c.rgvarg.assign(params->rgvarg, params->rgvarg + params->cArgs);
        c.who = who_;
        calls_->push_back(c);
        // Overwrites the caller's array after the copy above was taken. The record stays true, and
        // a firing that shares one array between sinks would show "scribbled" in the next record.
        if (scribble && params->cArgs > 0) params->rgvarg[0] = Variant(u"scribbled");
        // Gives an answer when one is asked for, and fills both error channels below on failure,
        // so the tests can show that firing an event lets none of it through.
        if (result) *result = Variant(99);
        if (failure != S_OK) {
            if (excep) excep->bstrDescription = Bstr(u"sink failed");
            return report_error(failure, GUID_NULL, u"sink", u"sink failed");
        }
        return S_OK;
    }

    HRESULT failure = S_OK;
    bool scribble = false;

private:
    std::string who_;
    std::vector<Call>* calls_;
};

// A sink whose default IDispatch is not its event interface: Advise must take the
// event interface it answers for ILogEventsForTest.
class TwoFacedSink : public Object<TwoFacedSink, IDispatch> {
public:
    // Both inner sinks write to the same call list; the name in a record tells which of them was
    // reached.
    explicit TwoFacedSink(std::vector<Call>* calls)
        : default_(make_object<RecordingDispatch>("default", calls)),
          events_(make_object<RecordingDispatch>("events", calls)) {}
    // The event interface id leads to events_, while the IDispatch methods of this class forward
    // to default_. The two answers therefore differ in a visible way.
    HRESULT QueryInterfaceExtra(const Guid& riid, void** out) {
        if (riid == ILogEventsForTest::iid) return events_->QueryInterface(IDispatch::iid, out);
        return E_NOINTERFACE;
    }
    HRESULT GetTypeInfoCount(std::uint32_t* c) override { return default_->GetTypeInfoCount(c); }
    HRESULT GetTypeInfo(std::uint32_t i, LCID l, ITypeInfo** t) override { return default_->GetTypeInfo(i, l, t); }
    HRESULT GetIDsOfNames(const Guid& r, const char16_t* const* n, std::uint32_t c, LCID l, DISPID* d) override {
        return default_->GetIDsOfNames(r, n, c, l, d);
    }
    HRESULT Invoke(DISPID m, const Guid& r, LCID l, std::uint16_t f, DispParams* p, Variant* v, ExcepInfo* e,
                   std::uint32_t* a) override {
        return default_->Invoke(m, r, l, f, p, v, e, a);
    }

private:
    ComPtr<RecordingDispatch> default_;
    ComPtr<RecordingDispatch> events_;
};

class ConnectionPointTest : public ::testing::Test {
protected:
    // The object count is taken before the source exists, so that TearDown can demand the same
    // number again. The two lookups also show that both points were registered.
    void SetUp() override {
        baseline_ = module_object_count();
        source_ = make_object<Source>();
        ASSERT_EQ(source_->FindConnectionPoint(ITickEvents::iid, ticks_.put()), S_OK);
        ASSERT_EQ(source_->FindConnectionPoint(ILogEventsForTest::iid, log_.put()), S_OK);
    }
    void TearDown() override {
        // Locals of the test body are already destroyed when TearDown runs, so after these resets
        // nothing of the test should still hold an object. Error information is cleared before the
        // count, so that a report left behind cannot disturb the comparison.
        ticks_.reset();
        log_.reset();
        source_.reset();
        clear_error_info();
        EXPECT_EQ(module_object_count(), baseline_) << "objects leaked";
    }

    ComPtr<TickSink> tick_sink(const std::string& name) { return make_object<TickSink>(name, &log_lines_); }
    // Uses EXPECT and not ASSERT because the function returns a value. A refused sink is thus
    // reported, but the test goes on with cookie 0.
    std::uint32_t advise(IConnectionPoint* point, IUnknown* sink) {
        std::uint32_t cookie = 0;
        EXPECT_EQ(point->Advise(sink, &cookie), S_OK);
        EXPECT_NE(cookie, 0u);
        return cookie;
    }
    // Clears the log first, so the returned lines belong to this one event.
    std::vector<std::string> tick(std::int32_t n = 1) {
        log_lines_.clear();
        EXPECT_EQ(source_->Tick(n), S_OK);
        return log_lines_;
    }

    long baseline_ = 0;
    ComPtr<Source> source_;
    ComPtr<IConnectionPoint> ticks_;
    ComPtr<IConnectionPoint> log_;
    std::vector<std::string> log_lines_;
};

using Lines = std::vector<std::string>;

TEST_F(ConnectionPointTest, FiresInListOrderAndADuplicateSinkHearsTwice) {
    auto a = tick_sink("a"), b = tick_sink("b");
    // The same sink is connected twice with another between them. Connections are told apart by
    // cookie, not by object, so a must be heard both before and after b.
    const std::uint32_t c1 = advise(ticks_.get(), a.get());
    const std::uint32_t c2 = advise(ticks_.get(), b.get());
    const std::uint32_t c3 = advise(ticks_.get(), a.get());
    EXPECT_NE(c1, c2);
    EXPECT_NE(c1, c3);
    EXPECT_NE(c2, c3);
    EXPECT_EQ(tick(7), (Lines{"a7", "b7", "a7"}));

    // Unadvising one of the duplicates leaves the other.
    EXPECT_EQ(ticks_->Unadvise(c1), S_OK);
    // c1 was the first entry of a, so b now comes first: the order follows the list, not the
    // sinks.
    EXPECT_EQ(tick(), (Lines{"b1", "a1"}));
    EXPECT_EQ(source_->ticks_.connection_count(), 2u);
}

TEST_F(ConnectionPointTest, UnadviseLeavesAnEmptyEntryThatIsSkippedThenReused) {
    auto a = tick_sink("a"), b = tick_sink("b"), c = tick_sink("c"), d = tick_sink("d");
    advise(ticks_.get(), a.get());
    const std::uint32_t cb = advise(ticks_.get(), b.get());
    advise(ticks_.get(), c.get());
    ASSERT_EQ(ticks_->Unadvise(cb), S_OK);
    // The entry of b stays in the list as a gap, which the event must step over.
    EXPECT_EQ(tick(), (Lines{"a1", "c1"}));

    // The next Advise fills the empty entry, so d fires where b did.
    const std::uint32_t cd = advise(ticks_.get(), d.get());
    EXPECT_NE(cd, cb) << "cookies are not handed out again";
    EXPECT_EQ(tick(), (Lines{"a1", "d1", "c1"}));
}

TEST_F(ConnectionPointTest, CookieErrors) {
    auto a = tick_sink("a");
    EXPECT_EQ(ticks_->Unadvise(0), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(ticks_->Unadvise(12345), CONNECT_E_NOCONNECTION);
    const std::uint32_t c = advise(ticks_.get(), a.get());
    // The cookie is live on the other point, so this would succeed if cookies were looked up
    // across the whole container.
    EXPECT_EQ(log_->Unadvise(c), CONNECT_E_NOCONNECTION) << "a cookie belongs to its point";
    EXPECT_EQ(ticks_->Unadvise(c), S_OK);
    EXPECT_EQ(ticks_->Unadvise(c), CONNECT_E_NOCONNECTION);

    // Starts at a value other than 0, so the check below proves that a failed Advise clears the
    // cookie.
    std::uint32_t cookie = 77;
    EXPECT_EQ(ticks_->Advise(nullptr, &cookie), E_POINTER);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(ticks_->Advise(a.get(), nullptr), E_POINTER);
    EXPECT_TRUE(tick().empty());
}

// Three kinds of sink are used: one with neither event interface nor IDispatch, one with IDispatch
// alone, and one with the custom event interface alone.
TEST_F(ConnectionPointTest, SinkWithoutTheEventInterfaceIsRefused) {
    std::vector<Call> calls;
    auto plain = make_object<Plain>();
    auto disp = make_object<RecordingDispatch>("d", &calls);
    auto a = tick_sink("a");
    std::uint32_t cookie = 77;

    EXPECT_EQ(ticks_->Advise(plain.get(), &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    // A custom point takes no IDispatch instead of its interface.
    EXPECT_EQ(ticks_->Advise(disp.get(), &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(log_->Advise(plain.get(), &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(log_->Advise(a.get(), &cookie), CONNECT_E_CANNOTCONNECT);
    // A dispatch point falls back to the sink's IDispatch.
    EXPECT_EQ(log_->Advise(disp.get(), &cookie), S_OK);
    // The one accepted sink is counted, and the refused attempts left no entry behind on either
    // point.
    EXPECT_EQ(source_->log_.connection_count(), 1u);
    EXPECT_EQ(source_->ticks_.connection_count(), 0u);
}

TEST_F(ConnectionPointTest, SinksMayChangeTheListDuringAnEvent) {
    auto a = tick_sink("a"), b = tick_sink("b"), c = tick_sink("c"), late = tick_sink("late");
    const std::uint32_t ca = advise(ticks_.get(), a.get());
    advise(ticks_.get(), b.get());
    const std::uint32_t cc = advise(ticks_.get(), c.get());
    // The action changes the list while the event is walking it. In that same event c must be
    // skipped although it was connected at the start, b must still be reached, and late must wait.
    // The action runs once, since a is gone by the second event.
    a->on_tick = [&] {
        EXPECT_EQ(ticks_->Unadvise(ca), S_OK);  // itself
        EXPECT_EQ(ticks_->Unadvise(cc), S_OK);  // one not yet called
        advise(ticks_.get(), late.get());       // joins from the next event on
    };
    EXPECT_EQ(tick(), (Lines{"a1", "b1"}));
    EXPECT_EQ(tick(), (Lines{"late1", "b1"}));  // late took a's empty entry
}

TEST_F(ConnectionPointTest, SinkHeldOnlyByThePointMayUnadviseItselfDuringTheEvent) {
    // Declared outside the block because the lambda refers to it after the block has ended.
    std::uint32_t cookie = 0;
    {
        auto only = tick_sink("only");
        cookie = advise(ticks_.get(), only.get());
        only->on_tick = [this, &cookie] { ticks_->Unadvise(cookie); };
    }  // the point holds the last reference now
    // The sink drops its own last connection while its OnTick is running. The firing code has to
    // hold a reference during the call, or the sink would be destroyed under its running action.
    EXPECT_EQ(tick(), (Lines{"only1"}));
    EXPECT_TRUE(tick().empty());
}

TEST_F(ConnectionPointTest, DispatchSinksSeeTheArgumentsLastFirst) {
    std::vector<Call> calls;
    auto first = make_object<RecordingDispatch>("first", &calls);
    auto second = make_object<RecordingDispatch>("second", &calls);
    first->scribble = true;           // must not change what the second sink sees
    first->failure = E_FAIL;          // results and error information are dropped
    advise(log_.get(), first.get());
    advise(log_.get(), second.get());
    // The first sink is connected a second time after the other one, so the list also continues
    // past two sinks when one has failed and scribbled.
    advise(log_.get(), first.get());

    // Sets the caller's error information before the event. The failing sink reports an error of
    // its own, which must not replace this one.
    report_error(E_INVALIDARG, GUID_NULL, u"caller", u"the report being logged");
    EXPECT_EQ(source_->WriteLog(Bstr(u"CZetaCore::Core Server Object"), 1, Bstr(u"Output failed")), S_OK);

    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].who, "first");
    EXPECT_EQ(calls[1].who, "second");
    EXPECT_EQ(calls[2].who, "first");
    // Reversed against the call to WriteLog: the message, its last argument, stands at index 0.
    const std::vector<Variant> expected{Variant(u"Output failed"), Variant(1),
                                        Variant(u"CZetaCore::Core Server Object")};
    for (const Call& c : calls) {
        SCOPED_TRACE(c.who);
        EXPECT_EQ(c.member, 1);
        EXPECT_EQ(c.lcid, LOCALE_USER_DEFAULT);
        EXPECT_EQ(c.flags, DISPATCH_METHOD);
        EXPECT_EQ(c.riid, GUID_NULL);
        EXPECT_EQ(c.named, 0u);
        EXPECT_EQ(c.rgvarg, expected);
    }
    EXPECT_EQ(calls[1].rgvarg[1].vt(), VT_I4);
    // Reads the report back after the event; "sink failed" here would mean that a sink's error had
    // leaked to the caller.
    EXPECT_EQ(read_error_fields(take_error_info().get()).description, u"the report being logged");
}

TEST_F(ConnectionPointTest, FireDispatchWithoutArgumentsAndOnACustomPoint) {
    std::vector<Call> calls;
    auto sink = make_object<RecordingDispatch>("s", &calls);
    advise(log_.get(), sink.get());
    // No arguments means an empty list, not a refused call. The locale given here is passed on
    // unchanged.
    EXPECT_EQ(fire_dispatch(source_->log_, 5, LOCALE_EN_US), S_OK);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, 5);
    EXPECT_EQ(calls[0].lcid, LOCALE_EN_US);
    EXPECT_TRUE(calls[0].rgvarg.empty());

    // The kind of the point decides, not its sinks: nothing is connected to ticks_, and a dispatch
    // firing is still refused. for_each_sink applies the same rule to its interface type.
    EXPECT_EQ(fire_dispatch(source_->ticks_, 1, LOCALE_USER_DEFAULT, 3), E_NOINTERFACE);
    EXPECT_EQ(source_->ticks_.for_each_sink<IDispatch>([](IDispatch*) {}), E_NOINTERFACE);
}

TEST_F(ConnectionPointTest, DispatchPointPrefersTheEventInterfaceOverTheDefaultDispatch) {
    std::vector<Call> calls;
    auto sink = make_object<TwoFacedSink>(&calls);
    advise(log_.get(), sink.get());
    source_->WriteLog(Bstr(u"s"), 1, Bstr(u"m"));
    ASSERT_EQ(calls.size(), 1u);
    // "default" here would mean that Advise had asked for IDispatch first and connected the wrong
    // half of the sink.
    EXPECT_EQ(calls[0].who, "events");
}

TEST_F(ConnectionPointTest, EnumConnectionsListsLiveEntriesOnly) {
    auto a = tick_sink("a"), b = tick_sink("b"), c = tick_sink("c");
    const std::uint32_t ca = advise(ticks_.get(), a.get());
    const std::uint32_t cb = advise(ticks_.get(), b.get());
    const std::uint32_t cc = advise(ticks_.get(), c.get());
    // Leaves a gap in the middle of the list, which the enumeration must not report as a
    // connection.
    ASSERT_EQ(ticks_->Unadvise(cb), S_OK);

    ComPtr<IEnumConnections> e;
    ASSERT_EQ(ticks_->EnumConnections(e.put()), S_OK);
    CONNECTDATA got[4];
    // Preset to a wrong number so that a count left unwritten would be noticed.
    std::uint32_t fetched = 99;
    // Four are asked for and two exist: the two are delivered, and S_FALSE says that the request
    // was not filled.
    EXPECT_EQ(e->Next(4, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(got[0].cookie, ca);
    EXPECT_TRUE(same_object(got[0].sink.get(), a.get()));
    EXPECT_EQ(got[1].cookie, cc);
    EXPECT_TRUE(same_object(got[1].sink.get(), c.get()));
    // The count may be omitted when one element is asked for. With two it is required, since the
    // caller could not tell how many arrived.
    EXPECT_EQ(e->Next(1, got, nullptr), S_FALSE);
    EXPECT_EQ(e->Next(2, got, nullptr), E_POINTER);
    EXPECT_EQ(e->Next(1, nullptr, &fetched), E_POINTER);

    // Reset, Skip and Clone keep their position.
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(1), S_OK);
    ComPtr<IEnumConnections> clone;
    ASSERT_EQ(e->Clone(clone.put()), S_OK);
    // Cloned after skipping one, so the clone continues at the second live entry, which is c.
    EXPECT_EQ(clone->Next(1, got, nullptr), S_OK);
    EXPECT_EQ(got[0].cookie, cc);
    // One entry is left after the skip above, so skipping five runs off the end and gives S_FALSE.
    EXPECT_EQ(e->Skip(5), S_FALSE);

    // The enumeration is a snapshot: later changes do not show.
    ASSERT_EQ(ticks_->Unadvise(ca), S_OK);
    EXPECT_EQ(e->Reset(), S_OK);
    // a was disconnected above and is still listed, because the enumerator works on the list as it
    // was when it was made.
    EXPECT_EQ(e->Next(4, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 2u);
}

TEST_F(ConnectionPointTest, ContainerFindsAndEnumeratesItsPoints) {
    ComPtr<IConnectionPointContainer> container = source_.try_query<IConnectionPointContainer>();
    ASSERT_TRUE(container);

    ComPtr<IConnectionPoint> none;
    EXPECT_EQ(container->FindConnectionPoint(kNoSuchEvents, none.put()), CONNECT_E_NOCONNECTION);
    EXPECT_FALSE(none);
    EXPECT_EQ(container->FindConnectionPoint(ITickEvents::iid, nullptr), E_POINTER);

    Guid g;
    EXPECT_EQ(ticks_->GetConnectionInterface(&g), S_OK);
    EXPECT_EQ(g, ITickEvents::iid);
    ComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(log_->GetConnectionPointContainer(back.put()), S_OK);
    // same_object compares identities, so it matches although the two pointers are to different
    // interfaces of the source.
    EXPECT_TRUE(same_object(back.get(), static_cast<ISource*>(source_.get())));

    // A point is an object of its own, not another face of the container.
    EXPECT_FALSE(same_object(ticks_.get(), static_cast<ISource*>(source_.get())));
    EXPECT_FALSE(ticks_.try_query<IConnectionPointContainer>());
    EXPECT_TRUE(ticks_.try_query<IConnectionPoint>());

    ComPtr<IEnumConnectionPoints> e;
    ASSERT_EQ(container->EnumConnectionPoints(e.put()), S_OK);
    // Raw pointers with room for one more than exist. Next hands out a reference with each
    // pointer, which the two Release calls below give back; without them the leak check in
    // TearDown would fail.
    IConnectionPoint* points[3] = {};
    std::uint32_t fetched = 0;
    EXPECT_EQ(e->Next(3, points, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    // The points come in the order in which the constructor of Source added them.
    EXPECT_EQ(points[0], ticks_.get());
    EXPECT_EQ(points[1], log_.get());
    points[0]->Release();
    points[1]->Release();
}

TEST_F(ConnectionPointTest, AddingAPointTwiceIsRefused) {
    struct Twice : Object<Twice, ISource, ConnectionPointContainer> {
        // The second call asks for another kind but the same interface id. The id alone decides,
        // so it is refused.
        Twice() {
            add_connection_point(ITickEvents::iid, SinkKind::custom);
            add_connection_point(ITickEvents::iid, SinkKind::dispatch);
        }
        HRESULT Tick(std::int32_t) override { return S_OK; }
    };
    ComPtr<ISource> made;
    // The refusal happens inside a constructor, which has no return value; create_instance has to
    // turn it into an HRESULT.
    EXPECT_EQ(create_instance<Twice>(nullptr, ISource::iid, made.put_void()), E_INVALIDARG);
}

TEST_F(ConnectionPointTest, APointKeepsItsContainerAliveAndTheContainerReleasesItsSinks) {
    auto a = tick_sink("a");
    advise(ticks_.get(), a.get());
    // Taken while the point holds its reference, so the count must fall by exactly one when the
    // source goes.
    const std::uint32_t sink_refs = a->ref_count();

    ComPtr<IConnectionPoint> held = ticks_;
    ticks_.reset();
    log_.reset();
    source_.reset();
    // The two objects are the source and the sink. The held point adds nothing to the count.
    EXPECT_EQ(module_object_count(), baseline_ + 2) << "source and sink alive while a point is held";

    ComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(held->GetConnectionPointContainer(back.put()), S_OK);
    back.reset();
    // The held point was all that kept the source alive, so the release of its sinks happens here,
    // before the checks below.
    held.reset();  // the last reference to the source
    EXPECT_EQ(a->ref_count(), sink_refs - 1) << "the destroyed source released its sink";
    EXPECT_EQ(module_object_count(), baseline_ + 1);
}

TEST_F(ConnectionPointTest, AdviseAndUnadviseFromSeveralThreads) {
    constexpr int kThreads = 4, kRounds = 200;
    auto a = tick_sink("a");
    // One list per thread, sized before the threads start, so the threads share no list and need
    // no lock for them.
    std::vector<std::vector<std::uint32_t>> cookies(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::uint32_t c = 0;
                if (succeeded(ticks_->Advise(a.get(), &c))) cookies[t].push_back(c);
                // Each second round gives back the cookie just received, so a thread keeps one
                // connection for every two rounds: 4 * 200 / 2 = 400 remain in total.
                if (i % 2 == 1) {
                    ticks_->Unadvise(cookies[t].back());
                    cookies[t].pop_back();
                }
            }
        });
    }
    for (auto& th : threads) th.join();

    std::vector<std::uint32_t> all;
    for (const auto& v : cookies) all.insert(all.end(), v.begin(), v.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRounds / 2));
    EXPECT_EQ(source_->ticks_.connection_count(), all.size());
    // Sorting puts equal cookies side by side, where adjacent_find can see them.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "cookies are unique";
    // Disconnecting with each cookie once more proves that the surviving cookies still name live
    // entries.
    for (std::uint32_t c : all) EXPECT_EQ(ticks_->Unadvise(c), S_OK);
    EXPECT_EQ(source_->ticks_.connection_count(), 0u);
}

}  // namespace
