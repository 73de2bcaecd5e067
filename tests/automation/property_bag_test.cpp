/*
 * Checks a property bag from both ends: values go in through write or Write, travel through the
 * byte form and come back through read or Read, and byte strings built by hand are fed straight to
 * the decoder. Gadget is the persistable object in these tests; its Save runs while a value is
 * being written and its Load runs when an entry is read back, with GadgetCreator supplying the new
 * instance. Enc assembles encodings that the bag itself would refuse to produce, such as
 * overflowing array bounds or duplicate names. Failure tests follow a fixed order: clear the
 * pending error info, make the failing call, then take the description and look for the expected
 * text. Many of them also check that the bag still holds what it held before.
 */
#include "platform/automation/property_bag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/property_bag/property_bag_fuzz.h"
#include "platform/automation/error_info.h"

using namespace zeta::automation;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr CLSID kGadgetClsid = Guid::literal("{9A1C7E20-3B4D-4E5F-8061-72839405A6B7}");

// A persistable test object: a label, a count and an optional child object.
class Gadget final : public Object<Gadget, IDispatch, IPersistPropertyBag> {
public:
    Bstr label;
    std::int32_t count = 0;
    ComPtr<IUnknown> child;
    // Starts true so that a test can see a write reach Save with clear_dirty set: the flag can
    // only turn false there.
    bool dirty = true;
    bool save_itself = false;  // writes itself into its own bag

    // The dispatch methods are stubs. The class lists IDispatch so that a gadget can be held in a
    // VT_DISPATCH value and be asked for as one; the tests call none of its members.
    HRESULT GetTypeInfoCount(std::uint32_t* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const Guid&, const char16_t* const*, std::uint32_t, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID, const Guid&, LCID, std::uint16_t, DispParams*, Variant*, ExcepInfo*,
                   std::uint32_t*) override {
        return DISP_E_MEMBERNOTFOUND;
    }

    // The id returned here is the one the creator is later asked for, so it must match the
    // constant GadgetCreator compares with and the hand-made object encodings spell out.
    HRESULT GetClassID(CLSID* out) override {
        *out = kGadgetClsid;
        return S_OK;
    }
    HRESULT InitNew() override { return S_OK; }
    HRESULT Load(IPropertyBag* bag, IErrorLog* log) override {
        // An empty variant asks for the value as it is stored. Label is therefore expected to be a
        // string already, since no conversion is requested for it.
        Variant v;
        if (HRESULT hr = bag->Read(u"Label", &v, log); failed(hr)) return hr;
        label = v.as_bstr();
        // The type that v holds on entry is the type Read converts to. Without this reset v would
        // still hold the label's string and the count would be requested as text.
        v = Variant::i4(0);  // asks for VT_I4
        if (HRESULT hr = bag->Read(u"Count", &v, log); failed(hr)) return hr;
        count = v.as_i4();
        Variant c;
        // The child is optional, because Save writes it only when there is one. A failed read
        // leaves the pointer null instead of failing the load, and passing no log keeps the
        // absence out of the caller's error log.
        if (succeeded(bag->Read(u"Child", &c, nullptr))) child = c.as_unknown();
        return S_OK;
    }
    HRESULT Save(IPropertyBag* bag, bool clear_dirty, bool) override {
        // A failed write ends the save at once and its code goes back to the bag that asked for
        // it. That is how an error deep inside nested objects reaches the outermost Write.
        if (HRESULT hr = bag->Write(u"Label", Variant(label)); failed(hr)) return hr;
        if (HRESULT hr = bag->Write(u"Count", Variant::i4(count)); failed(hr)) return hr;
        if (child)
            if (HRESULT hr = bag->Write(u"Child", Variant::unknown(child.get())); failed(hr)) return hr;
        // Writing this object makes the bag save it again, which comes back to this line one level
        // deeper. Nothing here ends the recursion; the bag's depth limit does, by failing a Write.
        if (save_itself)
            if (HRESULT hr = bag->Write(u"Self", Variant::dispatch(this)); failed(hr)) return hr;
        // Cleared last, so a save that failed on any of the writes above leaves the object marked
        // as changed.
        if (clear_dirty) dirty = false;
        return S_OK;
    }
};

ComPtr<Gadget> make_gadget(std::u16string_view label, std::int32_t count) {
    auto g = make_object<Gadget>();
    g->label = Bstr(label);
    g->count = count;
    return g;
}

// The result is borrowed: the reference taken by QueryInterface is released when persist goes out
// of scope, so the caller must hold the object through another reference while it uses the
// pointer. The downcast relies on Gadget being the only class in these tests that answers
// IPersistPropertyBag. A null pointer or an object without that interface gives null.
Gadget* as_gadget(IUnknown* p) {
    ComPtr<IPersistPropertyBag> persist;
    if (!p || failed(p->QueryInterface(IPersistPropertyBag::iid, persist.put_void()))) return nullptr;
    return static_cast<Gadget*>(persist.get());
}

// Counts the objects it makes; knows only the gadget class.
struct GadgetCreator {
    int made = 0;
    // Holds refused requests too, while made counts only the gadgets handed out.
    std::vector<CLSID> asked;
    BagObjectCreator fn() {
        // The function captures this, so the creator must outlive the scope that installs it.
        // Tests declare the GadgetCreator first and the ScopedBagObjectCreator after it, which
        // destroys them in the right order.
        return [this](const CLSID& clsid, IUnknown** out) -> HRESULT {
            asked.push_back(clsid);
            if (clsid != kGadgetClsid) return REGDB_E_CLASSNOTREG;
            // A new object starts with one reference, and the caller takes that one over, so there
            // is no AddRef here. The cast goes through IDispatch because the class has two
            // interfaces derived from IUnknown and a direct cast would be ambiguous.
            ++made;
            *out = static_cast<IUnknown*>(static_cast<IDispatch*>(new Gadget()));
            return S_OK;
        };
    }
};

// Records what Read reports to its error log. Answers no IPersistPropertyBag, so it
// also serves as an object that cannot be stored.
class RecordingLog final : public Object<RecordingLog, IErrorLog> {
public:
    std::vector<std::pair<std::u16string, HRESULT>> errors;
    HRESULT AddError(const char16_t* name, ExcepInfo* info) override {
        // The name is copied into a string of its own, so the record stays valid after the
        // caller's pointers are gone.
        errors.emplace_back(name, info->scode);
        return S_OK;
    }
};

// Takes the pending error info instead of peeking at it, so a test that checks the text more than
// once keeps the returned string in a variable.
std::string pending_description() { return read_error_fields(take_error_info().get()).description.utf8(); }

ComPtr<PropertyBag> round_trip(const PropertyBag& bag) {
    auto again = make_object<PropertyBag>();
    // The streamed text is evaluated only if the check fails, so a successful decode does not
    // consume the error info. A failure is recorded but does not stop the test here; the caller
    // still gets a bag to work with.
    EXPECT_EQ(again->set_contents(bag.contents_variant()), S_OK) << pending_description();
    return again;
}

// Little-endian byte builder for hand-made encodings.
struct Enc {
    Bytes b;
    // The builder calls return the same object so that they can be chained on a temporary. The
    // bytes at the end of such a chain belong to that temporary and must be copied within the same
    // expression, as the tests do by initialising a Bytes value or returning one.
    Enc& u8(std::uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Low byte first: 0x4003 becomes 03 40. u32 is made of two of these, low half first, so
    // 0x80000000 becomes 00 00 00 80.
    Enc& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8)); }
    Enc& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16)); }
    // Writes eight bytes: the magic, then the major and minor version. The entry count is not part
    // of it, so callers follow with u32, and can therefore claim a count that does not match the
    // entries.
    Enc& header(std::uint16_t major = 1, std::uint16_t minor = 0) {
        b.insert(b.end(), {'Z', 'B', 'A', 'G'});
        return u16(major).u16(minor);
    }
    Enc& name(std::u16string_view s) {
        // The prefix counts UTF-16 units, not bytes: "ab" gives 02 00 00 00 61 00 62 00.
        u32(static_cast<std::uint32_t>(s.size()));
        for (char16_t c : s) u16(c);
        return *this;
    }
    // An entry whose value bytes are given whole (tag and payload).
    Enc& entry(std::u16string_view n, const Bytes& value) {
        // The length in front of a value covers its tag as well as its payload, so an I4 is
        // announced as 6 bytes: 2 for the tag and 4 for the number. A reader can step over a value
        // it does not know by this length alone.
        name(n).u32(static_cast<std::uint32_t>(value.size()));
        b.insert(b.end(), value.begin(), value.end());
        return *this;
    }
};

Bytes value_i4(std::int32_t v) { return Enc().u16(VT_I4).u32(static_cast<std::uint32_t>(v)).b; }

// Values nested in arrays of VARIANT: depth 0 is a plain I4.
Variant nested_variant(int depth) {
    Variant v = Variant::i4(depth);
    // Each pass moves the value built so far into a new one-element array, so the number of passes
    // is the number of levels. For depth 2 the result is an array holding an array holding I4 2.
    for (int i = 0; i < depth; ++i) {
        SafeArray a = SafeArray::vector(VT_VARIANT, 1);
        a.data<Variant>()[0] = std::move(v);
        v = Variant(std::move(a));
    }
    return v;
}

Bytes nested_variant_value(int depth) {
    Enc e;
    // The encoded twin of nested_variant. With one element per array, the inner value follows
    // directly after the outer bounds, so nesting is just repetition: 12 bytes per level for tag,
    // dimension count, element count and lower bound, then 6 bytes for the I4. Depth 2 gives 30
    // bytes. The two helpers must stay in step, because a test compares the decoded form of one
    // with the other.
    for (int i = 0; i < depth; ++i) e.u16(VT_ARRAY | VT_VARIANT).u16(1).u32(1).u32(0);
    e.u16(VT_I4).u32(static_cast<std::uint32_t>(depth));
    return e.b;
}

// depth objects, each holding the next under "o"; the innermost has an empty bag.
Bytes nested_object_value(int depth) {
    Enc e;
    // An object value is its tag, the 16 bytes of the class id written field by field, and then
    // the entries of its own bag without a second header.
    e.u16(VT_UNKNOWN).u32(kGadgetClsid.data1).u16(kGadgetClsid.data2).u16(kGadgetClsid.data3);
    for (auto x : kGadgetClsid.data4) e.u8(x);
    // The recursion ends at 1, so depth must be at least 1. The innermost object takes 22 bytes: 2
    // for the tag, 16 for the class id and 4 for a count of zero.
    if (depth == 1) return e.u32(0).b;
    // One entry named "o" wraps the next object. For depth 2 that is 22 bytes up to the count, 6
    // for the name, 4 for the length and 22 for the inner object, 54 in total.
    return e.u32(1).entry(u"o", nested_object_value(depth - 1)).b;
}

}  // namespace

// ---- values ----------------------------------------------------------------------

TEST(PropertyBag, EveryValueKindSurvivesTheContentsForm) {
    const double negative_zero = -0.0;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The table leans towards values that a careless encoding would change: the ends of the
    // integer ranges, a boolean stored as 1 instead of the usual -1, strings with an embedded NUL
    // or a lone surrogate, null next to empty strings, and arrays whose lower bound is not zero,
    // given as the last argument of SafeArray::from.
    const struct {
        const char16_t* name;
        Variant value;
    } cases[] = {
        {u"Empty", Variant()},
        {u"Null", Variant::null()},
        {u"I1", Variant::i1(-128)},
        {u"I2", Variant::i2(-32768)},
        {u"I4", Variant::i4(std::numeric_limits<std::int32_t>::min())},
        {u"I8", Variant::i8(std::numeric_limits<std::int64_t>::min())},
        {u"UI1", Variant::ui1(255)},
        {u"UI2", Variant::ui2(65535)},
        {u"UI4", Variant::ui4(0xFFFFFFFFu)},
        {u"UI8", Variant::ui8(0xFFFFFFFFFFFFFFFFull)},
        {u"INT", Variant::int_(-2)},
        {u"UINT", Variant::uint_(0x80000000u)},
        {u"R4", Variant::r4(-3.25f)},
        {u"R4 NaN", Variant::r4(nan)},
        {u"R8", Variant::r8(std::numeric_limits<double>::denorm_min())},
        {u"R8 -0", Variant::r8(negative_zero)},
        {u"CY", Variant::cy(Currency{-922337203685477580})},
        {u"DATE", Variant::date(36880.677523148)},
        {u"BSTR", Variant(u"line 1\r\nline 2 \u00e9\U0001F600")},
        {u"BSTR odd", Variant(std::u16string_view(u"a\0\xD800z", 4))},  // embedded NUL, lone surrogate
        {u"BSTR null", Variant(Bstr())},
        {u"BSTR empty", Variant(Bstr(u""))},
        {u"BOOL", Variant(true)},
        {u"BOOL raw", Variant::bool_raw(1)},
        {u"ERROR", Variant::missing()},
        {u"Array I1", Variant(SafeArray::from<std::int8_t>(VT_I1, std::vector<std::int8_t>{-1, 1}))},
        {u"Array UI1", Variant(SafeArray::from<std::uint8_t>(VT_UI1, std::vector<std::uint8_t>{0, 255}, 5))},
        {u"Array I2", Variant(SafeArray::from<std::int16_t>(VT_I2, std::vector<std::int16_t>{-300}))},
        {u"Array UI2", Variant(SafeArray::from<std::uint16_t>(VT_UI2, std::vector<std::uint16_t>{65535}))},
        {u"Array I4", Variant(SafeArray::from<std::int32_t>(VT_I4, std::vector<std::int32_t>{1, -1}, -2))},
        {u"Array UI4", Variant(SafeArray::from<std::uint32_t>(VT_UI4, std::vector<std::uint32_t>{7}))},
        {u"Array I8", Variant(SafeArray::from<std::int64_t>(VT_I8, std::vector<std::int64_t>{-(1ll << 40)}))},
        {u"Array UI8", Variant(SafeArray::from<std::uint64_t>(VT_UI8, std::vector<std::uint64_t>{1ull << 63}))},
        {u"Array INT", Variant(SafeArray::from<std::int32_t>(VT_INT, std::vector<std::int32_t>{-9}))},
        {u"Array UINT", Variant(SafeArray::from<std::uint32_t>(VT_UINT, std::vector<std::uint32_t>{9}))},
        {u"Array R4", Variant(SafeArray::from<float>(VT_R4, std::vector<float>{1.5f, -0.0f}, 1))},
        {u"Array R8", Variant(SafeArray::from<double>(VT_R8, std::vector<double>{1e300, 2.5}))},
        {u"Array CY", Variant(SafeArray::from<std::int64_t>(VT_CY, std::vector<std::int64_t>{15000}))},
        {u"Array DATE", Variant(SafeArray::from<double>(VT_DATE, std::vector<double>{2.0}))},
        {u"Array BSTR", Variant(SafeArray::from<Bstr>(VT_BSTR, std::vector<Bstr>{Bstr(u"x"), Bstr(), Bstr(u"")}))},
        {u"Array BOOL", Variant(SafeArray::from<std::int16_t>(VT_BOOL, std::vector<std::int16_t>{-1, 0}))},
        {u"Array ERROR", Variant(SafeArray::from<std::int32_t>(VT_ERROR, std::vector<std::int32_t>{E_FAIL}))},
        {u"Array empty", Variant(SafeArray::vector(VT_R8, 0, 1))},
        {u"Null array", [] {
             // Going through a reference gives an array value that knows its element type but has
             // no array behind it. Wrapping an empty SafeArray directly would yield
             // VT_ARRAY|VT_EMPTY, which the bag refuses to store.
             SafeArray none;
             return Variant::byref(VT_ARRAY | VT_BSTR, &none).deref();
         }()},
        {u"Null object", Variant::unknown(nullptr)},
        {u"Null dispatch", Variant::dispatch(nullptr)},
    };
    auto bag = make_object<PropertyBag>();
    for (const auto& c : cases) bag->write(c.name, c.value);
    auto again = round_trip(*bag);
    // Holds only while the names in the table differ by more than letter case; two that matched
    // would share one entry and lower the count.
    ASSERT_EQ(again->count(), std::size(cases));
    EXPECT_TRUE(again->equals(*bag));
    for (const auto& c : cases) {
        SCOPED_TRACE(Bstr(c.name).utf8());
        // The default is a value that no case uses, so an entry lost on the way fails the
        // comparison. With an empty default, losing the "Empty" entry would go unnoticed.
        const Variant v = again->read(c.name, Variant::i4(-1));
        EXPECT_EQ(v, c.value);  // same type, value, null-ness of strings, NaN equal to NaN
        if (v.vt() == VT_BSTR) {
            // Checked separately because a null Bstr compares equal to an empty one.
            EXPECT_EQ(v.as_bstr().is_null(), c.value.as_bstr().is_null());
        }
        if (v.vt() == VT_R8) {
            // Compares bits because -0.0 == 0.0 is true, so an ordinary comparison would miss a
            // lost sign.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(v.as_r8()), std::bit_cast<std::uint64_t>(c.value.as_r8()));
        }
        if (v.is_array() && c.value.as_array()) {
            EXPECT_EQ(v.as_array()->is_null(), c.value.as_array()->is_null());
            EXPECT_EQ(v.as_array()->bounds(), c.value.as_array()->bounds());
        }
    }
    // Encoding is deterministic: the decoded bag writes the same bytes.
    EXPECT_EQ(again->contents(), bag->contents());
}

TEST(PropertyBag, TwoDimensionalArrayKeepsBoundsAndOrder) {
    SafeArray a(VT_R8, {{3, -1}, {2, 5}});  // indices -1..1 by 5..6
    // The value i * 10 + j differs for all six elements, so a swapped or shifted index shows. In
    // storage order they are -5, 5, 15, -4, 6, 16, with the first index moving fastest.
    for (std::int32_t j = 5; j <= 6; ++j)
        for (std::int32_t i = -1; i <= 1; ++i) ASSERT_EQ(a.put({i, j}, Variant::r8(i * 10.0 + j)), S_OK);
    auto bag = make_object<PropertyBag>();
    bag->write(u"Grid", Variant(std::move(a)));
    const Variant v = round_trip(*bag)->read(u"Grid");
    ASSERT_EQ(v.vt(), VT_ARRAY | VT_R8);
    const SafeArray& b = *v.as_array();
    ASSERT_EQ(b.dims(), 2u);
    EXPECT_EQ(b.lbound(1), -1);
    EXPECT_EQ(b.ubound(1), 1);
    EXPECT_EQ(b.lbound(2), 5);
    EXPECT_EQ(b.ubound(2), 6);
    Variant e;
    ASSERT_EQ(b.get({1, 5}, &e), S_OK);
    EXPECT_EQ(e, Variant::r8(15.0));
    ASSERT_EQ(b.get({-1, 6}, &e), S_OK);
    EXPECT_EQ(e, Variant::r8(-4.0));
    EXPECT_EQ(b.data<double>()[1], 5.0);  // first index fastest: (0, 5) second
}

TEST(PropertyBag, NestedArraysOfVariant) {
    SafeArray inner = SafeArray::vector(VT_VARIANT, 3, 1);
    // Positions in data() count from 0 whatever the lower bound is, so the element at position 0
    // has index 1 in this array.
    inner.data<Variant>()[0] = Variant::r8(0.5);
    inner.data<Variant>()[1] = Variant::null();
    inner.data<Variant>()[2] = Variant(SafeArray::from<std::uint8_t>(VT_UI1, std::vector<std::uint8_t>{1, 2, 3}));
    SafeArray outer = SafeArray::vector(VT_VARIANT, 4);
    outer.data<Variant>()[0] = Variant::i4(42);
    outer.data<Variant>()[1] = Variant(u"text");
    outer.data<Variant>()[2] = Variant(std::move(inner));
    outer.data<Variant>()[3] = Variant();
    const Variant value(std::move(outer));
    auto bag = make_object<PropertyBag>();
    bag->write(u"List", value);
    EXPECT_EQ(round_trip(*bag)->read(u"List"), value);
}

TEST(PropertyBag, ByReferenceValuesAreStoredByValue) {
    std::int32_t n = 5;
    Variant inner(u"inside");
    auto bag = make_object<PropertyBag>();
    bag->write(u"N", Variant::byref(VT_I4, &n));
    bag->write(u"V", Variant::byref(VT_VARIANT, &inner));
    // Changed after the write and before the read: getting 5 back shows that the bag copied the
    // number instead of keeping the pointer.
    n = 6;
    EXPECT_EQ(bag->read(u"N"), Variant::i4(5));
    EXPECT_EQ(round_trip(*bag)->read(u"V"), Variant(u"inside"));
}

TEST(PropertyBag, ValuesDeeperThanTheLimitCannotBeWritten) {
    auto bag = make_object<PropertyBag>();
    // Exactly at the limit: 32 arrays around the number are accepted, and one more is refused when
    // it is written, not later when the bag is encoded.
    bag->write(u"Deepest", nested_variant(kPropertyBagMaxDepth));
    EXPECT_EQ(round_trip(*bag)->read(u"Deepest"), nested_variant(kPropertyBagMaxDepth));
    // Drops any description left by earlier calls, so the text checked below can only come from
    // the failing call.
    clear_error_info();
    EXPECT_EQ(bag->Write(u"TooDeep", nested_variant(kPropertyBagMaxDepth + 1)), E_INVALIDARG);
    EXPECT_THAT(pending_description(), HasSubstr("nested deeper than 32 levels"));
    EXPECT_FALSE(bag->contains(u"TooDeep"));
}

TEST(PropertyBag, ValuesTheFormatCannotCarryCannotBeWritten) {
    auto bag = make_object<PropertyBag>();
    clear_error_info();
    EXPECT_EQ(bag->Write(u"Untyped", Variant(SafeArray())), DISP_E_BADVARTYPE);  // VT_ARRAY|VT_EMPTY
    EXPECT_THAT(pending_description(), HasSubstr("cannot write \"Untyped\": a value of type VT_ARRAY|VT_EMPTY"));
    // Empty, but its other counts multiply past 2^64: no reader could make it again.
    const SafeArrayBound huge{0xFFFFFFFF, std::numeric_limits<std::int32_t>::min()};
    EXPECT_EQ(bag->Write(u"Huge", Variant(SafeArray(VT_UI1, {{0, 0}, huge, huge, huge}))), E_INVALIDARG);
    EXPECT_THAT(pending_description(), HasSubstr("multiply past 2^64"));
    std::int32_t n = 1;
    EXPECT_EQ(bag->Write(u"Ref", Variant::byref(VT_ARRAY | VT_VARIANT, nullptr)), S_OK);  // a null reference reads as empty
    EXPECT_EQ(bag->read(u"Ref"), Variant());
    EXPECT_EQ(bag->Write(nullptr, Variant::byref(VT_I4, &n)), E_POINTER);
    // Only "Ref" is there; the refused writes left no entries behind.
    EXPECT_EQ(bag->count(), 1u);
}

// ---- names -----------------------------------------------------------------------

TEST(PropertyBag, NamesIgnoreCaseKeepOrderAndFirstSpelling) {
    auto bag = make_object<PropertyBag>();
    bag->write(u"Alpha", Variant::i4(1));
    bag->write(u"beta", Variant::i4(2));
    bag->write(u"\u00c4rger", Variant::i4(3));
    bag->write(u"ALPHA", Variant(u"replaced"));  // replaces in place
    // Matches the entry above only if case is folded beyond ASCII. Otherwise this would add a
    // fourth name.
    bag->write(u"\u00e4RGER", Variant::i4(4));
    // Five writes leave three names. Position and spelling come from the first write of a name,
    // the value from the last, even when its type changes as with "Alpha".
    EXPECT_EQ(bag->names(), (std::vector<std::u16string>{u"Alpha", u"beta", u"\u00c4rger"}));
    EXPECT_EQ(bag->read(u"alpha"), Variant(u"replaced"));
    EXPECT_EQ(bag->read(u"\u00e4rger"), Variant::i4(4));
    EXPECT_TRUE(bag->contains(u"BETA"));
    // A prefix of an existing name is not a match.
    EXPECT_FALSE(bag->contains(u"bet"));
    auto again = round_trip(*bag);
    EXPECT_EQ(again->names(), bag->names());
    EXPECT_EQ(again->read(u"BeTa"), Variant::i4(2));
}

TEST(PropertyBag, ReadWithDefaultAndThroughTheInterface) {
    auto bag = make_object<PropertyBag>();
    bag->write(u"Count", Variant::i2(12));
    bag->write(u"Text", Variant(u"abc"));
    EXPECT_EQ(bag->read(u"Missing", Variant(u"dflt")), Variant(u"dflt"));
    EXPECT_EQ(bag->read(u"Missing"), Variant());
    // The default is used only when the entry is missing. Its type is not a conversion request, so
    // the stored I2 comes back as it is, unlike with Read, where the incoming type decides.
    EXPECT_EQ(bag->read(u"count", Variant::i4(0)), Variant::i2(12));

    IPropertyBag* ib = bag.get();
    Variant v = Variant::i4(99);
    auto log = make_object<RecordingLog>();
    clear_error_info();
    EXPECT_EQ(ib->Read(u"Missing", &v, log.get()), E_INVALIDARG);
    EXPECT_EQ(v, Variant::i4(99));  // untouched
    EXPECT_THAT(pending_description(), HasSubstr("\"Missing\""));
    ASSERT_EQ(log->errors.size(), 1u);
    EXPECT_EQ(log->errors[0].first, u"Missing");
    EXPECT_EQ(log->errors[0].second, E_INVALIDARG);

    v.clear();
    ASSERT_EQ(ib->Read(u"COUNT", &v, nullptr), S_OK);  // VT_EMPTY: as stored
    EXPECT_EQ(v, Variant::i2(12));
    v = Variant::i2(0);
    ASSERT_EQ(ib->Read(u"Count", &v, nullptr), S_OK);
    EXPECT_EQ(v, Variant::i2(12));
    // "abc" has no numeric reading, so asking for an I4 is a type mismatch and not a missing
    // entry.
    v = Variant::i4(0);
    EXPECT_EQ(ib->Read(u"Text", &v, nullptr), DISP_E_TYPEMISMATCH);
    EXPECT_THAT(pending_description(), HasSubstr("\"Text\""));
    EXPECT_EQ(ib->Read(nullptr, &v, nullptr), E_POINTER);
}

TEST(PropertyBag, ReadConvertsToTheRequestedType) {
    auto bag = make_object<PropertyBag>();
    bag->write(u"Short", Variant::i2(12));
    bag->write(u"Text", Variant(u" 42 "));
    Variant v = Variant::i4(0);
    ASSERT_EQ(bag->Read(u"Short", &v, nullptr), S_OK) << pending_description();
    EXPECT_EQ(v, Variant::i4(12));
    v = Variant::i4(0);
    ASSERT_EQ(bag->Read(u"Text", &v, nullptr), S_OK) << pending_description();
    EXPECT_EQ(v, Variant::i4(42));
    // Only the type of v is the request. Being a string, it makes the stored I2 12 come back as
    // the text "12".
    v = Variant(u"");
    ASSERT_EQ(bag->Read(u"Short", &v, nullptr), S_OK) << pending_description();
    EXPECT_EQ(v, Variant(u"12"));
}

// ---- objects ---------------------------------------------------------------------

TEST(PropertyBag, PersistableObjectsComeBackThroughTheCreator) {
    GadgetCreator creator;
    ScopedBagObjectCreator scope(creator.fn());
    auto inner = make_gadget(u"inner", 2);
    auto outer = make_gadget(u"outer", 1);
    outer->child = static_cast<IDispatch*>(inner.get());

    auto bag = make_object<PropertyBag>();
    bag->write(u"Gadget", Variant::unknown(static_cast<IDispatch*>(outer.get())));
    bag->write(u"AsDispatch", Variant::dispatch(inner.get()));
    SafeArray list = SafeArray::vector(VT_UNKNOWN, 2);
    // Only the first of the two elements is set. The second stays null and must come back as null,
    // which is checked below.
    list.data<ComPtr<IUnknown>>()[0] = static_cast<IDispatch*>(inner.get());
    bag->write(u"List", Variant(std::move(list)));
    EXPECT_FALSE(outer->dirty);  // saved with clear_dirty
    outer->label = Bstr(u"changed after writing");
    EXPECT_EQ(creator.made, 0);  // writing and encoding create nothing

    auto again = round_trip(*bag);
    EXPECT_EQ(creator.made, 0);  // nor does decoding
    const Variant v = again->read(u"Gadget");
    ASSERT_EQ(v.vt(), VT_UNKNOWN);
    // The pointer is not counted; v keeps the gadget alive for as long as g is used.
    Gadget* g = as_gadget(v.as_unknown());
    ASSERT_NE(g, nullptr);
    EXPECT_NE(g, outer.get());
    EXPECT_EQ(g->label, u"outer");  // the state when written
    EXPECT_EQ(g->count, 1);
    Gadget* c = as_gadget(g->child.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->label, u"inner");
    EXPECT_EQ(c->count, 2);
    // One read of "Gadget" makes two objects: the outer one, and its child when Load reads the
    // "Child" entry.
    EXPECT_EQ(creator.made, 2);
    EXPECT_EQ(creator.asked, (std::vector<CLSID>{kGadgetClsid, kGadgetClsid}));

    const Variant d = again->read(u"ASDISPATCH");
    ASSERT_EQ(d.vt(), VT_DISPATCH);
    ASSERT_NE(d.as_dispatch(), nullptr);
    EXPECT_EQ(as_gadget(d.as_dispatch())->label, u"inner");

    const Variant l = again->read(u"List");
    ASSERT_EQ(l.vt(), VT_ARRAY | VT_UNKNOWN);
    EXPECT_EQ(as_gadget(l.as_array()->data<ComPtr<IUnknown>>()[0].get())->count, 2);
    EXPECT_FALSE(l.as_array()->data<ComPtr<IUnknown>>()[1]);

    // Through the interface, asking for IDispatch.
    Variant asked = Variant::dispatch(nullptr);
    // The entry was stored as VT_UNKNOWN. The incoming VT_DISPATCH makes the read hand the object
    // out through its other interface.
    ASSERT_EQ(again->Read(u"Gadget", &asked, nullptr), S_OK);
    ASSERT_EQ(asked.vt(), VT_DISPATCH);
    EXPECT_EQ(as_gadget(asked.as_dispatch())->label, u"outer");
}

TEST(PropertyBag, ObjectsThatCannotBeStoredOrCreatedFailClearly) {
    auto bag = make_object<PropertyBag>();
    auto plain = make_object<RecordingLog>();
    clear_error_info();
    EXPECT_EQ(bag->Write(u"Plain", Variant::unknown(plain.get())), E_NOINTERFACE);
    EXPECT_THAT(pending_description(), HasSubstr("cannot write \"Plain\": the object does not answer IPersistPropertyBag"));
    // The same refusal must reach an object hidden inside an array, and must leave no entry
    // either.
    SafeArray list = SafeArray::vector(VT_VARIANT, 1);
    list.data<Variant>()[0] = Variant::unknown(plain.get());
    EXPECT_EQ(bag->Write(u"InList", Variant(std::move(list))), E_NOINTERFACE);
    EXPECT_EQ(bag->count(), 0u);

    auto selfish = make_gadget(u"self", 0);
    // Each save writes the object again one level deeper, until the depth limit refuses a write.
    // That error passes back through all the pending saves, so the outermost Write fails with
    // E_INVALIDARG.
    selfish->save_itself = true;
    EXPECT_EQ(bag->Write(u"Self", Variant::unknown(static_cast<IDispatch*>(selfish.get()))), E_INVALIDARG);
    EXPECT_THAT(pending_description(), HasSubstr("nested deeper than 32 levels"));
    EXPECT_EQ(bag->count(), 0u);

    bag->write(u"Gadget", Variant::unknown(static_cast<IDispatch*>(make_gadget(u"g", 3).get())));
    auto again = round_trip(*bag);
    // Installed after the round trip, which succeeds without a creator because decoding makes no
    // objects. The missing class shows up only when the entry is read.
    ScopedBagObjectCreator nobody([](const CLSID&, IUnknown**) { return REGDB_E_CLASSNOTREG; });
    Variant v;
    auto log = make_object<RecordingLog>();
    EXPECT_EQ(again->Read(u"Gadget", &v, log.get()), REGDB_E_CLASSNOTREG);
    const std::string text = pending_description();
    EXPECT_THAT(text, HasSubstr("cannot read \"Gadget\""));
    EXPECT_THAT(text, HasSubstr(kGadgetClsid.to_string()));
    ASSERT_EQ(log->errors.size(), 1u);
    EXPECT_EQ(log->errors[0].second, REGDB_E_CLASSNOTREG);
    // An entry that exists but cannot be recreated is an error, not a missing entry, so read
    // throws instead of returning its default.
    EXPECT_THROW(again->read(u"Gadget"), HResultError);
}

// ---- contents form -----------------------------------------------------------------

TEST(PropertyBag, ContentsFormIsAByteArrayFromZero) {
    auto bag = make_object<PropertyBag>();
    bag->write(u"Name", Variant(u"State 1"));
    const Variant c = bag->contents_variant();
    ASSERT_EQ(c.vt(), VT_ARRAY | VT_UI1);
    ASSERT_EQ(c.as_array()->dims(), 1u);
    EXPECT_EQ(c.as_array()->lbound(1), 0);
    const auto d = c.as_array()->data<std::uint8_t>();
    EXPECT_EQ(Bytes(d.begin(), d.end()), bag->contents());

    // Any lower bound is read, by reference too.
    SafeArray from_one = SafeArray::from<std::uint8_t>(VT_UI1, std::span<const std::uint8_t>(d.data(), d.size()), 1);
    ComPtr<PropertyBag> again;
    ASSERT_EQ(PropertyBag::from_contents(Variant::byref(VT_ARRAY | VT_UI1, &from_one), &again), S_OK);
    EXPECT_EQ(again->read(u"name"), Variant(u"State 1"));

    clear_error_info();
    EXPECT_EQ(again->set_contents(Variant(u"not bytes")), E_INVALIDARG);
    EXPECT_THAT(pending_description(), HasSubstr("VT_ARRAY|VT_UI1"));
    // The element type is right, but a 2 by 2 array is not a plain byte sequence. Both refusals
    // leave the entry loaded before in place.
    EXPECT_EQ(again->set_contents(Variant(SafeArray(VT_UI1, {{2, 0}, {2, 0}}))), E_INVALIDARG);
    EXPECT_EQ(again->count(), 1u);
}

// The bytes of version 1.0 as docs/property-bag-format.md shows them; files already
// stored must keep reading the same.
TEST(PropertyBag, EncodingOfVersionOneIsStable) {
    // 48 bytes: 12 for the header and count, 16 for "A" and 20 for "S". The string's length of 10
    // is made of 2 bytes of tag, 4 of character count and 4 for two UTF-16 units.
    const Bytes expected = {
        'Z', 'B', 'A', 'G', 0x01, 0x00, 0x00, 0x00,  // magic, version 1.0
        0x02, 0x00, 0x00, 0x00,                      // two entries
        0x01, 0x00, 0x00, 0x00, 'A', 0x00,           // name "A"
        0x06, 0x00, 0x00, 0x00, 0x03, 0x00,          // 6 bytes: VT_I4
        0x01, 0x00, 0x00, 0x00,                      //   1
        0x01, 0x00, 0x00, 0x00, 'S', 0x00,           // name "S"
        0x0A, 0x00, 0x00, 0x00, 0x08, 0x00,          // 10 bytes: VT_BSTR
        0x02, 0x00, 0x00, 0x00, 'h', 0x00, 'i', 0x00 //   "hi"
    };
    auto bag = make_object<PropertyBag>();
    bag->write(u"A", Variant::i4(1));
    bag->write(u"S", Variant(u"hi"));
    EXPECT_EQ(bag->contents(), expected);

    // An array: VT_ARRAY|VT_I2, one dimension of 2 elements from 1.
    const Bytes array = Enc().header().u32(1).entry(u"V", Enc().u16(VT_ARRAY | VT_I2).u16(1).u32(2).u32(1).u16(7).u16(0xFFFF).b).b;
    // The elements 7 and 0xFFFF must read as 7 and -1, since VT_I2 is signed, and the array must
    // be written back with its lower bound of 1.
    auto a = make_object<PropertyBag>();
    ASSERT_EQ(a->set_contents(array), S_OK) << pending_description();
    EXPECT_EQ(a->read(u"V"), Variant(SafeArray::from<std::int16_t>(VT_I2, std::vector<std::int16_t>{7, -1}, 1)));
    EXPECT_EQ(a->contents(), array);
}

TEST(PropertyBag, NewerMinorVersionSkipsEntriesOfUnknownTags) {
    // Entry "D" has tag 0x000E, unknown to version 1.0; an object's nested bag holds another.
    const Bytes unknown_value = Enc().u16(0x000E).u32(0xDEADBEEF).u32(0).u32(0).u32(0).b;
    Enc object;
    object.u16(VT_UNKNOWN).u32(kGadgetClsid.data1).u16(kGadgetClsid.data2).u16(kGadgetClsid.data3);
    for (auto x : kGadgetClsid.data4) object.u8(x);
    // The unknown entry comes first, so the label and count behind it are reached only if the
    // nested bag is stepped over correctly as well.
    object.u32(3).entry(u"x", unknown_value).entry(u"Label", Enc().u16(VT_BSTR).u32(1).u16('L').b).entry(u"Count", value_i4(5));
    // Builds the same entries under a chosen minor version, so that the version number is the only
    // difference between the accepted and the refused input.
    auto newer = [&](std::uint16_t minor) {
        return Enc().header(1, minor).u32(3).entry(u"D", unknown_value).entry(u"K", value_i4(9)).entry(u"O", object.b).b;
    };
    auto bag = make_object<PropertyBag>();
    ASSERT_EQ(bag->set_contents(newer(3)), S_OK) << pending_description();
    EXPECT_EQ(bag->names(), (std::vector<std::u16string>{u"K", u"O"}));
    EXPECT_EQ(bag->read(u"K"), Variant::i4(9));
    GadgetCreator creator;
    ScopedBagObjectCreator scope(creator.fn());
    const Variant o = bag->read(u"O");
    auto* g = as_gadget(o.as_unknown());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->count, 5);
    EXPECT_EQ(g->label, u"L");
    // Saving again writes the current version without the skipped entries.
    const Bytes saved = bag->contents();
    // Bytes 4 to 7 hold the version, after the four bytes of the magic. They show 1.0 although the
    // bag was read from 1.3.
    EXPECT_EQ(Bytes(saved.begin() + 4, saved.begin() + 8), (Bytes{1, 0, 0, 0}));

    clear_error_info();
    // Under minor version 0 the reader knows the full set of tags, so an unknown one means damaged
    // input instead of something newer to skip.
    EXPECT_EQ(bag->set_contents(newer(0)), E_INVALIDARG);
    EXPECT_THAT(pending_description(), HasSubstr("unknown value tag 0x000E"));
}

// ---- corrupt input -----------------------------------------------------------------

TEST(PropertyBag, EveryTruncationOfAValidEncodingFailsCleanly) {
    const auto seeds = zeta::fuzz::property_bag_seeds();
    for (const auto& [name, bytes] : seeds) {
        SCOPED_TRACE(name);
        auto bag = make_object<PropertyBag>();
        bag->write(u"Keep", Variant::i4(1));
        const Bytes before = bag->contents();
        ASSERT_EQ(bag->set_contents(bytes), S_OK) << pending_description();
        // The check above replaced the contents with the seed. Putting the old ones back gives the
        // loop a known state that each failed decode must leave alone.
        bag->set_contents(before);
        // Tries every proper prefix, from no bytes at all to one byte short of the whole.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            clear_error_info();
            ASSERT_EQ(bag->set_contents(std::span<const std::uint8_t>(bytes.data(), n)), E_INVALIDARG) << n;
            const std::string text = pending_description();
            ASSERT_THAT(text, HasSubstr("property bag: byte ")) << n;
            ASSERT_EQ(bag->contents(), before) << n;
        }
    }
}

TEST(PropertyBag, CorruptInputsFailWithAClearError) {
    const Bytes guid = [] {
        Enc e;
        e.u32(kGadgetClsid.data1).u16(kGadgetClsid.data2).u16(kGadgetClsid.data3);
        for (auto x : kGadgetClsid.data4) e.u8(x);
        return e.b;
    }();
    // Appends raw bytes after an encoding. Its first argument is taken by value, so the original
    // stays usable.
    auto with = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Sizes are checked against what is left in the enclosing value, not in the whole input: with
    // a length of 3, an I4 has its 2-byte tag and 1 of its 4 bytes, hence "needs 4 bytes but 1 are
    // left". Likewise 60000 dimensions at 8 bytes each need 480000, and a lower bound of
    // 2147483647 with 2 elements would end at 2147483648, one past the largest index.
    const struct {
        const char* what;
        Bytes bytes;
        // A part of the expected text. The full message also starts with the byte position, which
        // is checked separately for all cases.
        const char* message;
    } cases[] = {
        {"nothing", {}, "truncated: the magic \"ZBAG\" needs 4 bytes but 0 are left"},
        {"bad magic", Enc().u8('Z').u8('B').u8('A').u8('X').u16(1).u16(0).u32(0).b, "not a property bag"},
        {"newer major version", Enc().header(2, 0).u32(0).b, "format version 2.0 is not supported; this reader reads version 1.x (the file is newer)"},
        {"major version 0", Enc().header(0, 9).u32(0).b, "format version 0.9 is not supported"},
        {"huge entry count", Enc().header().u32(0xFFFFFFFF).b, "4294967295 entries exceed the 0 bytes left"},
        {"huge array", Enc().header().u32(1).entry(u"a", Enc().u16(VT_ARRAY | VT_I4).u16(1).u32(4000000000u).u32(0x80000000).u32(1).u32(2).u32(3).b).b,
         "array of 4000000000 elements exceeds the 12 bytes left"},
        {"array size overflows", Enc().header().u32(1).entry(u"a", Enc().u16(VT_ARRAY | VT_UI1).u16(3).u32(0xFFFFFFFF).u32(0x80000000).u32(0xFFFFFFFF).u32(0x80000000).u32(0xFFFFFFFF).u32(0x80000000).b).b,
         "the element counts of the array multiply past 2^64"},
        {"empty array whose counts overflow", Enc().header().u32(1).entry(u"a", Enc().u16(VT_ARRAY | VT_UI1).u16(4).u32(0xFFFFFFFF).u32(0x80000000).u32(0xFFFFFFFF).u32(0x80000000).u32(0).u32(0).u32(0xFFFFFFFF).u32(0x80000000).b).b,
         "the element counts of the array multiply past 2^64"},
        {"array of variants", Enc().header().u32(1).entry(u"a", Enc().u16(VT_ARRAY | VT_VARIANT).u16(1).u32(3).u32(0).u16(VT_EMPTY).u16(VT_EMPTY).b).b,
         "array of 3 elements exceeds the 4 bytes left"},
        {"many dimensions", Enc().header().u32(1).entry(u"a", Enc().u16(VT_ARRAY | VT_UI1).u16(60000).b).b,
         "truncated: the bounds of 60000 dimensions needs 480000 bytes but 0 are left"},
        {"upper bound overflows", Enc().header().u32(1).entry(u"a", Enc().u16(VT_ARRAY | VT_UI1).u16(1).u32(2).u32(0x7FFFFFFF).u8(1).u8(2).b).b,
         "dimension 1: lower bound 2147483647 with 2 elements passes the largest index"},
        {"unknown tag", Enc().header().u32(1).entry(u"a", Enc().u16(0x0042).b).b, "unknown value tag 0x0042"},
        {"by-reference tag", Enc().header().u32(1).entry(u"a", Enc().u16(VT_BYREF | VT_I4).u32(0).b).b, "unknown value tag 0x4003"},
        {"array of empty", Enc().header().u32(1).entry(u"a", Enc().u16(VT_ARRAY | VT_EMPTY).u16(0).b).b, "unknown value tag 0x2000"},
        {"variant scalar tag", Enc().header().u32(1).entry(u"a", Enc().u16(VT_VARIANT).b).b, "unknown value tag 0x000C"},
        {"unknown tag in array", Enc().header().u32(1).entry(u"a", Enc().u16(VT_ARRAY | VT_VARIANT).u16(1).u32(1).u32(0).u16(0x7777).b).b,
         "unknown value tag 0x7777"},
        {"name longer than input", Enc().header().u32(1).u32(1000).u16('a').u32(0).u32(0).b, "truncated: a name of 1000 characters needs 2000 bytes but"},
        {"null name", Enc().header().u32(1).u32(0xFFFFFFFF).u32(2).u16(VT_EMPTY).b, "an entry name cannot be null"},
        {"NUL in name", Enc().header().u32(1).entry(std::u16string_view(u"a\0b", 3), value_i4(1)).b,
         "an entry name cannot hold a NUL character"},
        {"string longer than value", Enc().header().u32(1).entry(u"s", Enc().u16(VT_BSTR).u32(0x7FFFFFFF).u16('x').b).b,
         "truncated: a string of 2147483647 characters needs 4294967294 bytes but 2 are left"},
        {"value longer than input", Enc().header().u32(1).name(u"v").u32(100).u16(VT_I4).u32(1).b, "the value of \"v\" claims 100 bytes but 6 are left"},
        {"value shorter than its length", Enc().header().u32(1).entry(u"v", with(value_i4(1), {0, 0})).b, "2 bytes after the value of \"v\""},
        {"value cut by its length", Enc().header().u32(1).name(u"v").u32(3).u16(VT_I4).u32(1).b, "truncated: value needs 4 bytes but 1 are left"},
        {"trailing bytes", with(Enc().header().u32(1).entry(u"v", value_i4(1)).b, {0}), "1 bytes of trailing data after the last entry"},
        {"duplicate name", Enc().header().u32(2).entry(u"Name", value_i4(1)).entry(u"NAME", value_i4(2)).b, "a second entry named \"NAME\""},
        {"deep variants", Enc().header().u32(1).entry(u"d", nested_variant_value(kPropertyBagMaxDepth + 1)).b,
         "values nested deeper than 32 levels"},
        {"deep objects", Enc().header().u32(1).entry(u"o", nested_object_value(kPropertyBagMaxDepth + 2)).b,
         "values nested deeper than 32 levels"},
        {"object truncated", Enc().header().u32(1).entry(u"o", with(Enc().u16(VT_UNKNOWN).b, Bytes(guid.begin(), guid.begin() + 10))).b,
         "truncated: class identifier needs 8 bytes but 2 are left"},
        {"object bag count", Enc().header().u32(1).entry(u"o", with(with(Enc().u16(VT_UNKNOWN).b, guid), Enc().u32(5).b)).b,
         "5 entries exceed the 0 bytes left"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bag = make_object<PropertyBag>();
        // Gives the bag something to lose: a decoder that changed the bag before it had accepted
        // the whole input would fail the comparison at the end of the loop.
        bag->write(u"Keep", Variant(u"me"));
        const Bytes before = bag->contents();
        clear_error_info();
        EXPECT_EQ(bag->set_contents(c.bytes), E_INVALIDARG);
        const std::string text = pending_description();
        EXPECT_THAT(text, HasSubstr(c.message));
        EXPECT_THAT(text, ::testing::StartsWith("property bag: byte "));
        EXPECT_EQ(bag->contents(), before);
    }
}

// The decoder's bounds from the accepting side: values just inside each limit decode
// and come back byte for byte.
TEST(PropertyBag, ValuesJustInsideTheLimitsDecodeAndRoundTrip) {
    // Counterparts of the refused bounds: 0x7FFFFFFF with 1 element and 0x7FFFFFFE with 2 both end
    // at index 2147483647, and five one-byte elements use up exactly five bytes. In the last case
    // 0 by 3 elements need no data at all.
    const struct {
        const char* what;
        Bytes value;
    } cases[] = {
        // The last index is exactly the largest one.
        {"lower bound at the largest index", Enc().u16(VT_ARRAY | VT_I2).u16(1).u32(1).u32(0x7FFFFFFF).u16(7).b},
        {"two elements up to the largest index",
         Enc().u16(VT_ARRAY | VT_UI1).u16(1).u32(2).u32(0x7FFFFFFE).u8(1).u8(2).b},
        {"the smallest lower bound", Enc().u16(VT_ARRAY | VT_I4).u16(1).u32(1).u32(0x80000000u).u32(5).b},
        // Elements that fill the bytes left exactly.
        {"elements filling the value", Enc().u16(VT_ARRAY | VT_UI1).u16(1).u32(5).u32(0).u8(1).u8(2).u8(3).u8(4).u8(5).b},
        {"an empty dimension", Enc().u16(VT_ARRAY | VT_I4).u16(2).u32(0).u32(0).u32(3).u32(1).b},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = Enc().header().u32(1).entry(u"v", c.value).b;
        auto bag = make_object<PropertyBag>();
        ASSERT_EQ(bag->set_contents(bytes), S_OK) << pending_description();
        // Comparing bytes also covers the bounds of the empty array, which has no elements that
        // could reveal a difference.
        EXPECT_EQ(bag->contents(), bytes);
        auto again = make_object<PropertyBag>();
        ASSERT_EQ(again->set_contents(bag->contents()), S_OK) << pending_description();
        EXPECT_EQ(again->read(u"v"), bag->read(u"v"));
    }
}

// Names are unique among every entry, the ones a reader skips (tags of a newer minor
// version) included, whatever their letter case.
TEST(PropertyBag, ADuplicateNameAmongSkippedEntriesIsRefused) {
    const Bytes unknown_value = Enc().u16(0x000E).u32(0xDEADBEEF).b;
    const struct {
        const char* what;
        Bytes bytes;
        bool accepted;
    } cases[] = {
        {"two skipped entries of one name",
         Enc().header(1, 3).u32(3).entry(u"D", unknown_value).entry(u"K", value_i4(1)).entry(u"D", unknown_value).b, false},
        {"a skipped entry and a known one", Enc().header(1, 3).u32(2).entry(u"x", unknown_value).entry(u"X", value_i4(1)).b,
         false},
        {"a known entry and a skipped one", Enc().header(1, 3).u32(2).entry(u"K", value_i4(1)).entry(u"k", unknown_value).b,
         false},
        {"distinct names", Enc().header(1, 3).u32(2).entry(u"D", unknown_value).entry(u"E", unknown_value).b, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bag = make_object<PropertyBag>();
        bag->write(u"Keep", Variant(u"me"));
        const Bytes before = bag->contents();
        clear_error_info();
        if (c.accepted) {
            EXPECT_EQ(bag->set_contents(c.bytes), S_OK) << pending_description();
            // Both entries were skipped, and "Keep" is gone too, because a successful decode
            // replaces the old contents even when nothing readable remains.
            EXPECT_TRUE(bag->names().empty());
        } else {
            EXPECT_EQ(bag->set_contents(c.bytes), E_INVALIDARG);
            EXPECT_THAT(pending_description(), HasSubstr("a second entry named"));
            EXPECT_EQ(bag->contents(), before);
        }
    }
}

TEST(PropertyBag, NestingAtTheLimitDecodes) {
    auto bag = make_object<PropertyBag>();
    const Bytes variants = Enc().header().u32(1).entry(u"d", nested_variant_value(kPropertyBagMaxDepth)).b;
    ASSERT_EQ(bag->set_contents(variants), S_OK) << pending_description();
    // Ties the two helpers together: the hand-made bytes must decode to the same value that
    // nested_variant builds in memory.
    EXPECT_EQ(bag->read(u"d"), nested_variant(kPropertyBagMaxDepth));
    EXPECT_EQ(bag->contents(), variants);
    // 33 objects: the innermost one's empty bag adds nothing below level 32.
    const Bytes objects = Enc().header().u32(1).entry(u"o", nested_object_value(kPropertyBagMaxDepth + 1)).b;
    ASSERT_EQ(bag->set_contents(objects), S_OK) << pending_description();
    // No creator is installed here. Decoding and encoding work on the stored state of the objects,
    // so their class need not be available.
    EXPECT_EQ(bag->contents(), objects);
}

// ---- the fuzz body in the ordinary build ---------------------------------------------

TEST(PropertyBagFuzz, SeedsRoundTrip) {
    for (const auto& [name, bytes] : zeta::fuzz::property_bag_seeds()) {
        SCOPED_TRACE(name);
        auto bag = make_object<PropertyBag>();
        ASSERT_EQ(bag->set_contents(bytes), S_OK) << pending_description();
        // An empty result means that the round trip held; otherwise the string is shown as the
        // failure text.
        EXPECT_EQ(zeta::fuzz::property_bag_round_trip(bytes), "");
    }
}

TEST(PropertyBagFuzz, MutationsNeverBreakTheRoundTrip) {
    const auto seeds = zeta::fuzz::property_bag_seeds();
    // The fixed seed makes the sequence repeatable, so the mutation number in a failure message is
    // enough to find the same input again.
    zeta::fuzz::SeedSequence rng(20240611);
    int decoded = 0;
    for (int i = 0; i < 4000; ++i) {
        const auto& seed = seeds[rng.below(seeds.size())].second;
        const Bytes input = zeta::fuzz::mutate(seed, rng);
        // The result must be empty for refused inputs as well as accepted ones; a mutation that no
        // longer decodes is not a failure by itself.
        const std::string broken = zeta::fuzz::property_bag_round_trip(input);
        ASSERT_EQ(broken, "") << "mutation " << i;
        auto bag = make_object<PropertyBag>();
        // Decodes once more just to count how many mutations are still accepted, since the
        // round-trip result does not tell the two outcomes apart.
        if (succeeded(bag->set_contents(input))) ++decoded;
    }
    // Mutations must reach past the header often enough to test the decoder's inside.
    EXPECT_GT(decoded, 100);
}
