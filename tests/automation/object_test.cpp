// Reference counting, QueryInterface rules, aggregation and forwarded reference
// counting of the object helper, and the smart pointer's assignment order.
#include "platform/automation/object.h"

#include <gtest/gtest.h>

#include "platform/automation/bstr.h"

using namespace zeta::automation;

namespace {

struct IAlpha : IUnknown {
    ZETA_INTERFACE("{6C1D6A51-0C5E-4E3A-9A71-1F00000000A1}", IUnknown);
    virtual int alpha() = 0;

protected:
    ~IAlpha() = default;
};

struct IAlphaPlus : IAlpha {
    ZETA_INTERFACE("{6C1D6A51-0C5E-4E3A-9A71-1F00000000A2}", IAlpha);
    virtual int plus() = 0;

protected:
    ~IAlphaPlus() = default;
};

struct IBeta : IUnknown {
    ZETA_INTERFACE("{6C1D6A51-0C5E-4E3A-9A71-1F00000000B1}", IUnknown);
    virtual int beta() = 0;

protected:
    ~IBeta() = default;
};

struct IExtra : IUnknown {
    ZETA_INTERFACE("{6C1D6A51-0C5E-4E3A-9A71-1F00000000E1}", IUnknown);
    virtual int extra() = 0;

protected:
    ~IExtra() = default;
};

class Thing : public Object<Thing, IAlphaPlus, IBeta> {
public:
    int alpha() override { return 1; }
    int plus() override { return 2; }
    int beta() override { return 3; }
};

// Inner object that an outer one aggregates.
class InnerPart : public Object<InnerPart, IBeta> {
public:
    int beta() override { return 30; }
};

class Outer : public Object<Outer, IAlpha> {
public:
    HRESULT FinalConstruct() {
        return create_instance<InnerPart>(controlling_unknown(), IUnknown::iid, inner_.put_void());
    }
    HRESULT QueryInterfaceExtra(const Guid& riid, void** out) {
        if (riid == IBeta::iid) return inner_->QueryInterface(riid, out);
        return E_NOINTERFACE;
    }
    int alpha() override { return 10; }

private:
    ComPtr<IUnknown> inner_;  // the inner object's non-delegating unknown
};

// Forwards its reference counting to an owner while one is set.
class Forwarder : public Object<Forwarder, IExtra> {
public:
    std::uint32_t AddRef() override {
        if (owner_) owner_->AddRef();
        return InnerAddRef();
    }
    std::uint32_t Release() override {
        if (owner_) owner_->Release();
        return InnerRelease();
    }
    int extra() override { return 7; }
    void set_owner(IUnknown* owner) { owner_ = owner; }

private:
    IUnknown* owner_ = nullptr;  // not counted
};

// Owns a forwarding object with a counted reference; the forwarder points back
// without one.
class Owner : public Object<Owner, IAlpha> {
public:
    Owner() : fwd_(new Forwarder) { fwd_->set_owner(static_cast<IAlpha*>(this)); }
    ~Owner() override {
        fwd_->set_owner(nullptr);
        fwd_->Release();
    }
    IExtra* utilities() { return fwd_; }
    int alpha() override { return 10; }

private:
    Forwarder* fwd_;
};

}  // namespace

TEST(Object, StartsAtOneAndDiesAtZero) {
    const long before = module_object_count();
    auto* t = new Thing;
    EXPECT_EQ(module_object_count(), before + 1);
    EXPECT_EQ(t->AddRef(), 2u);
    EXPECT_EQ(t->Release(), 1u);
    EXPECT_EQ(t->Release(), 0u);
    EXPECT_EQ(module_object_count(), before);
}

TEST(Object, QueryInterfaceAnswersListedInterfacesAndTheirBases) {
    auto t = make_object<Thing>();
    EXPECT_EQ(t.query<IAlpha>()->alpha(), 1);
    EXPECT_EQ(t.query<IAlphaPlus>()->plus(), 2);
    EXPECT_EQ(t.query<IBeta>()->beta(), 3);
    EXPECT_FALSE(t.try_query<IExtra>());
    EXPECT_THROW(t.query<IExtra>(), HResultError);

    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(t->QueryInterface(IExtra::iid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);  // nulled on failure
    EXPECT_EQ(t->QueryInterface(IAlpha::iid, nullptr), E_POINTER);

    // Identity: IUnknown from any interface is the same pointer.
    auto b = t.query<IBeta>();
    EXPECT_EQ(t.query<IUnknown>().get(), b.query<IUnknown>().get());
    EXPECT_TRUE(same_object(t.query<IAlpha>().get(), b.get()));
    EXPECT_EQ(t->ref_count(), 2u);  // t and b
}

TEST(Object, AggregatedInnerDelegatesToOuter) {
    const long before = module_object_count();
    {
        ComPtr<IAlpha> outer;
        ASSERT_EQ(create_instance<Outer>(nullptr, IAlpha::iid, outer.put_void()), S_OK);
        auto beta = outer.query<IBeta>();
        EXPECT_EQ(beta->beta(), 30);
        // The inner interface leads back to the outer object: identity and QI.
        EXPECT_EQ(beta.query<IUnknown>().get(), outer.query<IUnknown>().get());
        EXPECT_EQ(beta.query<IAlpha>()->alpha(), 10);
        // References on the inner interface count on the outer object.
        auto* outer_obj = static_cast<Outer*>(outer.get());
        const auto refs = outer_obj->ref_count();
        beta->AddRef();
        EXPECT_EQ(outer_obj->ref_count(), refs + 1);
        beta->Release();
        EXPECT_EQ(module_object_count(), before + 2);
    }
    EXPECT_EQ(module_object_count(), before);
}

TEST(Object, AggregationRefusesAnythingButIUnknown) {
    auto outer = make_object<Thing>();
    void* out = nullptr;
    EXPECT_EQ(create_instance<InnerPart>(outer.query<IAlpha>().get(), IBeta::iid, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
}

TEST(Object, ForwardedReferenceCountingKeepsTheOwnerAlive) {
    const long before = module_object_count();
    ComPtr<IAlpha> top = make_object<Owner>();
    ComPtr<IExtra> util = static_cast<Owner*>(top.get())->utilities();
    top = nullptr;  // the client keeps only the forwarding object...
    EXPECT_EQ(module_object_count(), before + 2);  // ...which keeps its owner alive
    EXPECT_EQ(util->extra(), 7);
    // A reference taken through IUnknown counts on the owner as well.
    ComPtr<IUnknown> identity = util.query<IUnknown>();
    util = nullptr;
    EXPECT_EQ(module_object_count(), before + 2);
    identity = nullptr;  // the last reference to either destroys both
    EXPECT_EQ(module_object_count(), before);
}

TEST(ComPtr, AssignmentAddsBeforeItReleases) {
    auto t = make_object<Thing>();
    ComPtr<IAlpha> a = t.query<IAlpha>();
    ComPtr<IAlpha>& same = a;
    a = same;  // self-assignment keeps the object
    EXPECT_EQ(a->alpha(), 1);
    ComPtr<IAlpha> b;
    b = a.get();
    EXPECT_EQ(t->ref_count(), 3u);
    b = nullptr;
    ComPtr<IAlpha> moved = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(t->ref_count(), 2u);
    IAlpha* raw = moved.detach();
    EXPECT_EQ(t->ref_count(), 2u);
    auto adopted = ComPtr<IAlpha>::adopt(raw);
    EXPECT_EQ(t->ref_count(), 2u);
}

TEST(Guid, ParsesAndPrints) {
    constexpr Guid g = Guid::literal("{57cc122f-71fe-11d3-9cc6-0060b0fb1de5}");
    EXPECT_EQ(g.to_string(), "{57CC122F-71FE-11D3-9CC6-0060B0FB1DE5}");
    EXPECT_EQ(Guid::try_parse("57CC122F-71FE-11D3-9CC6-0060B0FB1DE5"), g);
    for (const char* bad : {"", "{57CC122F-71FE-11D3-9CC6-0060B0FB1DE}", "{57CC122F_71FE-11D3-9CC6-0060B0FB1DE5}",
                            "{57CC122G-71FE-11D3-9CC6-0060B0FB1DE5}", "(57CC122F-71FE-11D3-9CC6-0060B0FB1DE5)"})
        EXPECT_FALSE(Guid::try_parse(bad)) << bad;
    EXPECT_TRUE(GUID_NULL.is_null());
}

TEST(Bstr, NullReadsAsEmptyAndUtf8RoundTrips) {
    Bstr null;
    EXPECT_TRUE(null.is_null());
    EXPECT_EQ(null, Bstr(u""));
    const std::string text = "Stra\xC3\x9F" "e \xF0\x9F\x93\xA1";  // "Straße" and a satellite antenna
    Bstr b = Bstr::from_utf8(text);
    EXPECT_EQ(b.size(), 9u);  // the antenna is a surrogate pair
    EXPECT_EQ(b.utf8(), text);
    EXPECT_EQ(utf8_to_utf16("\xC3"), u"\uFFFD");                 // truncated sequence
    EXPECT_EQ(utf8_to_utf16("\xC0\xAF"), u"\uFFFD");             // overlong
    EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");  // lone surrogate
    EXPECT_TRUE(equals_ignore_case(u"ThreadingModel", u"THREADINGMODEL"));
    EXPECT_TRUE(equals_ignore_case(std::string("Stra\xC3\x9F" "E"), std::string("STRA\xC3\x9F" "e")));
    EXPECT_FALSE(equals_ignore_case(u"a", u"ab"));
}
