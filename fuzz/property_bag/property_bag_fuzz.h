// The property bag decoder's fuzz body, its seed corpus and a deterministic mutator.
// The libFuzzer target runs the body on every input; the bag's unit test runs it on
// the seeds and on mutations of them, so the ordinary build exercises it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/common/fuzz_support.h"
#include "platform/automation/error_info.h"
#include "platform/automation/property_bag.h"

namespace zeta::fuzz {

using namespace zeta::automation;

/// A persistable object that keeps whatever it is loaded with and saves it back in
/// the same order, under the class identifier it was created for. It answers
/// IDispatch (without members) so that it can come back as VT_DISPATCH too.
class EchoObject final : public Object<EchoObject, IPersistPropertyBag, IDispatch> {
public:
    explicit EchoObject(const CLSID& clsid) : clsid_(clsid) {}

    HRESULT GetTypeInfoCount(std::uint32_t* count) override {
        if (count) *count = 0;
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

    void add(std::u16string name, Variant value) { values_.emplace_back(std::move(name), std::move(value)); }

    HRESULT GetClassID(CLSID* out) override {
        if (!out) return E_POINTER;
        *out = clsid_;
        return S_OK;
    }
    HRESULT InitNew() override {
        values_.clear();
        return S_OK;
    }
    HRESULT Load(IPropertyBag* bag, IErrorLog*) override {
        // Bags handed to Load are always ours; reading every entry also re-creates
        // the objects nested in them.
        auto* own = static_cast<PropertyBag*>(bag);
        values_.clear();
        try {
            for (auto& name : own->names()) add(name, own->read(name));
        } catch (const HResultError& e) {
            return e.code();
        }
        return S_OK;
    }
    HRESULT Save(IPropertyBag* bag, bool, bool) override {
        for (auto& [name, value] : values_) {
            const HRESULT hr = bag->Write(name.c_str(), value);
            if (failed(hr)) return hr;
        }
        return S_OK;
    }

private:
    CLSID clsid_;
    std::vector<std::pair<std::u16string, Variant>> values_;
};

inline HRESULT create_echo_object(const CLSID& clsid, IUnknown** out) {
    *out = static_cast<IUnknown*>(static_cast<IPersistPropertyBag*>(new EchoObject(clsid)));
    return S_OK;
}

/// Decodes data into a bag and checks what must hold for any input. On failure: the
/// code is E_INVALIDARG, error information says what is wrong and the bag is as it
/// was. On success: the re-encoded bag decodes to an equal bag that encodes to the
/// same bytes, and reading every value (creating its objects) and writing it to a
/// new bag gives an equal bag again. Returns "" when all holds, else what broke.
inline std::string property_bag_round_trip(std::span<const std::uint8_t> data) {
    ScopedBagObjectCreator creator(create_echo_object);
    clear_error_info();

    auto bag = make_object<PropertyBag>();
    bag->write(u"sentinel", Variant(std::int32_t{7}));
    const auto before = bag->contents();
    const HRESULT hr = bag->set_contents(data);
    if (failed(hr)) {
        if (hr != E_INVALIDARG) return "decoding failed with " + hresult_hex(hr) + " instead of E_INVALIDARG";
        const ErrorFields info = read_error_fields(take_error_info().get());
        if (info.description.utf8().rfind("property bag: ", 0) != 0)
            return "decoding failed without a description: \"" + info.description.utf8() + "\"";
        if (bag->contents() != before) return "a failed decode changed the bag";
        return {};
    }

    const auto first = bag->contents();
    auto again = make_object<PropertyBag>();
    if (failed(again->set_contents(first)))
        return "the re-encoded bag does not decode: " + read_error_fields(take_error_info().get()).description.utf8();
    if (!again->equals(*bag)) return "the second decode differs from the first";
    if (again->contents() != first) return "encoding the second decode gives other bytes";

    auto copy = make_object<PropertyBag>();
    try {
        for (const auto& name : bag->names()) copy->write(name, bag->read(name));
    } catch (const HResultError& e) {
        return std::string("reading and writing back failed: ") + e.what();
    }
    if (!copy->equals(*bag)) return "reading and writing back every value gives another bag";
    return {};
}

// ---- seeds -------------------------------------------------------------------

inline constexpr CLSID kEchoClsidA = Guid::literal("{0F3C2E11-5A6B-4C7D-8E9F-A0B1C2D3E4F5}");
inline constexpr CLSID kEchoClsidB = Guid::literal("{1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9}");

template <class T>
SafeArray seed_vector(VARTYPE vt, std::initializer_list<T> values, std::int32_t lower_bound = 0) {
    return SafeArray::from<T>(vt, std::span<const T>(values.begin(), values.size()), lower_bound);
}

/// Named seed encodings covering every value kind, arrays, nesting, objects and a
/// file of a newer minor version.
inline std::vector<std::pair<std::string, std::vector<std::uint8_t>>> property_bag_seeds() {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds;
    auto add = [&](std::string name, const PropertyBag& bag) { seeds.emplace_back(std::move(name), bag.contents()); };

    add("empty", *make_object<PropertyBag>());

    auto scalars = make_object<PropertyBag>();
    scalars->write(u"Empty", Variant());
    scalars->write(u"Null", Variant::null());
    scalars->write(u"I1", Variant::i1(-128));
    scalars->write(u"I2", Variant::i2(-32768));
    scalars->write(u"I4", Variant::i4(std::numeric_limits<std::int32_t>::min()));
    scalars->write(u"I8", Variant::i8(std::numeric_limits<std::int64_t>::min()));
    scalars->write(u"UI1", Variant::ui1(255));
    scalars->write(u"UI2", Variant::ui2(65535));
    scalars->write(u"UI4", Variant::ui4(0xFFFFFFFFu));
    scalars->write(u"UI8", Variant::ui8(0xFFFFFFFFFFFFFFFFull));
    scalars->write(u"Int", Variant::int_(-5));
    scalars->write(u"UInt", Variant::uint_(5));
    scalars->write(u"R4", Variant::r4(1.5f));
    scalars->write(u"R8", Variant::r8(-2.25e-300));
    scalars->write(u"CY", Variant::cy(Currency{123456789}));
    scalars->write(u"Date", Variant::date(36880.677523148));
    scalars->write(u"Str", Variant(u"K2601B \u00e9\U0001F600"));
    scalars->write(u"NullStr", Variant(Bstr()));
    scalars->write(u"EmptyStr", Variant(Bstr(u"")));
    scalars->write(u"Bool", Variant(true));
    scalars->write(u"Error", Variant::missing());
    add("scalars", *scalars);

    auto arrays = make_object<PropertyBag>();
    arrays->write(u"Bytes", Variant(seed_vector<std::uint8_t>(VT_UI1, {0, 1, 2, 0xFF})));
    arrays->write(u"I2", Variant(seed_vector<std::int16_t>(VT_I2, {-1, 2}, 1)));
    arrays->write(u"I4", Variant(seed_vector<std::int32_t>(VT_I4, {7, -7, 0x7FFFFFFF})));
    arrays->write(u"R8", Variant(seed_vector<double>(VT_R8, {0.5, -1e10})));
    arrays->write(u"Bool", Variant(seed_vector<std::int16_t>(VT_BOOL, {-1, 0})));
    arrays->write(u"Str", Variant(seed_vector<Bstr>(VT_BSTR, {Bstr(u"a"), Bstr(), Bstr(u"")})));
    SafeArray trace(VT_R4, {{3, 1}, {2, 1}});
    for (std::size_t i = 0; i < trace.size(); ++i) trace.data<float>()[i] = -50.0f + static_cast<float>(i);
    arrays->write(u"Trace", Variant(std::move(trace)));
    arrays->write(u"NoElements", Variant(SafeArray::vector(VT_I8, 0, -3)));
    SafeArray none;
    arrays->write(u"NullArray", Variant::byref(VT_ARRAY | VT_DATE, &none).deref());
    add("arrays", *arrays);

    SafeArray inner = SafeArray::vector(VT_VARIANT, 3);
    inner.data<Variant>()[0] = Variant::r8(3.5);
    inner.data<Variant>()[1] = Variant::null();
    inner.data<Variant>()[2] = Variant(seed_vector<std::uint8_t>(VT_UI1, {9, 8}));
    SafeArray outer = SafeArray::vector(VT_VARIANT, 3, 1);
    outer.data<Variant>()[0] = Variant(std::int32_t{1});
    outer.data<Variant>()[1] = Variant(u"two");
    outer.data<Variant>()[2] = Variant(std::move(inner));
    auto nested = make_object<PropertyBag>();
    nested->write(u"Nested", Variant(std::move(outer)));
    add("nested_variants", *nested);

    auto child = ComPtr<EchoObject>::adopt(new EchoObject(kEchoClsidB));
    child->add(u"Level", Variant(std::int32_t{2}));
    auto parent = ComPtr<EchoObject>::adopt(new EchoObject(kEchoClsidA));
    parent->add(u"Name", Variant(u"outer"));
    parent->add(u"Child", Variant::unknown(static_cast<IPersistPropertyBag*>(child.get())));
    auto objects = make_object<PropertyBag>();
    objects->write(u"Object", Variant::unknown(static_cast<IPersistPropertyBag*>(parent.get())));
    objects->write(u"Nothing", Variant::unknown(nullptr));
    objects->write(u"Dispatch", Variant::dispatch(static_cast<IDispatch*>(child.get())));
    SafeArray list = SafeArray::vector(VT_UNKNOWN, 2);
    list.data<ComPtr<IUnknown>>()[0] = static_cast<IPersistPropertyBag*>(child.get());
    objects->write(u"List", Variant(std::move(list)));
    add("objects", *objects);

    // A file of minor version 1 with an entry of a tag this reader does not know
    // (0x000E) before a known one: the reader skips the first entry.
    std::vector<std::uint8_t> newer = {'Z', 'B', 'A', 'G', 1, 0, 1, 0, 2, 0, 0, 0,
                                       1, 0, 0, 0, 'D', 0, 4, 0, 0, 0, 0x0E, 0, 0xAA, 0xBB,
                                       1, 0, 0, 0, 'K', 0, 2, 0, 0, 0, 0x01, 0};
    seeds.emplace_back("newer_minor", std::move(newer));
    return seeds;
}

// ---- mutations -------------------------------------------------------------------


/// One to three random edits of input: bit flips, interesting bytes and 32-bit
/// values, insertions, deletions, truncation and duplicated runs.
inline std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> b, SeedSequence& rng) {
    static constexpr std::uint32_t kInteresting[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000,
                                                     0xFFFFFFFE, 0xFFFFFFFF, 4000000000u, 0x2000, 0x200C};
    const std::size_t edits = 1 + rng.below(3);
    for (std::size_t e = 0; e < edits; ++e) {
        const std::size_t at = rng.below(b.size() + 1);
        switch (rng.below(7)) {
            case 0:
                if (at < b.size()) b[at] ^= static_cast<std::uint8_t>(1u << rng.below(8));
                break;
            case 1:
                if (at < b.size()) b[at] = static_cast<std::uint8_t>(kInteresting[rng.below(std::size(kInteresting))]);
                break;
            case 2:
                if (at + 4 <= b.size()) {
                    const std::uint32_t v = kInteresting[rng.below(std::size(kInteresting))];
                    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
                }
                break;
            case 3:
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng.next()));
                break;
            case 4:
                if (at < b.size()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            case 5:
                b.resize(at);
                break;
            default:
                if (at < b.size()) {
                    const std::size_t n = 1 + rng.below(std::min<std::size_t>(16, b.size() - at));
                    std::vector<std::uint8_t> run(b.begin() + static_cast<std::ptrdiff_t>(at),
                                                  b.begin() + static_cast<std::ptrdiff_t>(at + n));
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
                }
                break;
        }
    }
    return b;
}

}  // namespace zeta::fuzz
