// Property bags: the named-value store in which an object's container persists it
// (IPropertyBag, IPersistPropertyBag, IErrorLog), and PropertyBag, an in-memory bag
// whose contents form is one byte array in the encoding of docs/property-bag-format.md.
//
// Objects are persisted when they are written: Write asks the object's
// IPersistPropertyBag to Save into a nested bag (clear_dirty and
// save_all_properties true) and keeps its class identifier with that bag. Reading such a value creates a new object of that class through the
// bag object creator and Loads it from the nested bag. The bag never holds a live
// object, so its contents form can always be produced and decoding never runs
// foreign code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/automation/idispatch.h"
#include "platform/automation/object.h"
#include "platform/automation/variant.h"

namespace zeta::automation {

/// Receives the errors an object meets while it loads from a property bag.
struct IErrorLog : IUnknown {
    ZETA_INTERFACE("{3127CA40-446E-11CE-8135-00AA004BB851}", IUnknown);
    /// name: the property that failed; info: what went wrong (scode and description).
    virtual HRESULT AddError(const char16_t* name, ExcepInfo* info) = 0;

protected:
    ~IErrorLog() = default;
};

/// A named-value store.
struct IPropertyBag : IUnknown {
    ZETA_INTERFACE("{55272A00-42CB-11CE-8135-00AA004BB851}", IUnknown);
    /// Reads the value stored under name (compared without regard to case). On entry
    /// value->vt() is the type wanted: VT_EMPTY takes the value as stored, any other
    /// type converts it with change_type. E_INVALIDARG when nothing is stored under
    /// name; *value is untouched on failure. Failures are also reported to log when
    /// one is given.
    virtual HRESULT Read(const char16_t* name, Variant* value, IErrorLog* log) = 0;
    /// Stores value under name, replacing an earlier value of that name in place.
    virtual HRESULT Write(const char16_t* name, const Variant& value) = 0;

protected:
    ~IPropertyBag() = default;
};

/// Objects that can say which class they are, for re-creation.
struct IPersist : IUnknown {
    ZETA_INTERFACE("{0000010C-0000-0000-C000-000000000046}", IUnknown);
    virtual HRESULT GetClassID(CLSID* out) = 0;

protected:
    ~IPersist() = default;
};

/// Objects that save their state to and load it from a property bag.
struct IPersistPropertyBag : IPersist {
    ZETA_INTERFACE("{37D84F60-42CB-11CE-8135-00AA004BB851}", IPersist);
    /// Puts a new object into its initial state instead of loading it.
    virtual HRESULT InitNew() = 0;
    virtual HRESULT Load(IPropertyBag* bag, IErrorLog* log) = 0;
    /// clear_dirty: the object is no longer dirty afterwards; save_all_properties:
    /// write every property, also those equal to their defaults.
    virtual HRESULT Save(IPropertyBag* bag, bool clear_dirty, bool save_all_properties) = 0;

protected:
    ~IPersistPropertyBag() = default;
};

/// Makes an object of a class while a bag is read: on success *out holds one
/// reference to the new object's IUnknown.
using BagObjectCreator = std::function<HRESULT(const CLSID& clsid, IUnknown** out)>;

/// The default creator: creation by class identifier through the registry
/// (co_create_instance); REGDB_E_CLASSNOTREG where that is not available.
HRESULT default_bag_object_creator(const CLSID& clsid, IUnknown** out);
/// Replaces the process-wide creator used by every bag and returns the previous
/// one; an empty function restores the default.
BagObjectCreator set_bag_object_creator(BagObjectCreator creator);

/// Sets a creator for the life of a scope and puts the previous one back (tests).
class ScopedBagObjectCreator {
public:
    explicit ScopedBagObjectCreator(BagObjectCreator creator) : previous_(set_bag_object_creator(std::move(creator))) {}
    ~ScopedBagObjectCreator() { set_bag_object_creator(std::move(previous_)); }
    ScopedBagObjectCreator(const ScopedBagObjectCreator&) = delete;
    ScopedBagObjectCreator& operator=(const ScopedBagObjectCreator&) = delete;

private:
    BagObjectCreator previous_;
};

/// Magic and version of the contents form (see docs/property-bag-format.md).
inline constexpr std::uint8_t kPropertyBagMagic[4] = {'Z', 'B', 'A', 'G'};
inline constexpr std::uint16_t kPropertyBagMajorVersion = 1;
inline constexpr std::uint16_t kPropertyBagMinorVersion = 0;
/// Deepest level a value may sit at: the entries of a bag are at level 0, the
/// elements of an array of VARIANT and the entries of an object's nested bag one
/// level below their array or object.
inline constexpr int kPropertyBagMaxDepth = 32;

/// An in-memory property bag: names compared without regard to case, entries kept
/// in the order they were first written.
///
///   auto bag = make_object<PropertyBag>();
///   bag->write(u"Name", Variant(u"State 1"));
///   Variant bytes = bag->contents_variant();          // VT_ARRAY|VT_UI1
///   auto again = make_object<PropertyBag>();
///   HRESULT hr = again->set_contents(bytes);          // E_INVALIDARG + error info if corrupt
///   Variant name = again->read(u"Name", Variant(u""));
class PropertyBag final : public Object<PropertyBag, IPropertyBag> {
public:
    PropertyBag() = default;

    // IPropertyBag. Both set thread error information on failure.
    HRESULT Read(const char16_t* name, Variant* value, IErrorLog* log) override;
    /// Fails with DISP_E_BADVARTYPE for a type the encoding cannot carry, E_NOINTERFACE
    /// for an object without IPersistPropertyBag, E_INVALIDARG for values nested
    /// deeper than kPropertyBagMaxDepth, or what the object's Save returned.
    HRESULT Write(const char16_t* name, const Variant& value) override;

    // C++ helpers for the components that own a bag. They throw HResultError where
    // Read and Write would fail (the text says why), so call them inside a
    // ZETA_AUTOMATION_TRY block.

    /// The value stored under name as stored (objects are created anew), or
    /// default_value when nothing is stored under that name.
    Variant read(std::u16string_view name, const Variant& default_value = Variant()) const;
    /// Stores value under name (by-reference values are stored by value). A name may
    /// not hold U+0000.
    void write(std::u16string_view name, const Variant& value);

    bool contains(std::u16string_view name) const;
    std::size_t count() const noexcept { return entries_.size(); }
    /// Names in entry order, spelt as first written.
    std::vector<std::u16string> names() const;
    void clear() noexcept;

    /// The contents form: the whole bag as one byte array. Throws HResultError only
    /// for a bag too large for the format's 32-bit lengths.
    std::vector<std::uint8_t> contents() const;
    /// The contents form as VT_ARRAY|VT_UI1, one dimension, lower bound 0.
    Variant contents_variant() const;
    /// Replaces every entry with those decoded from a contents form. Corrupt or
    /// unsupported bytes fail with E_INVALIDARG and thread error information that
    /// says what is wrong; the bag is then unchanged.
    HRESULT set_contents(std::span<const std::uint8_t> bytes);
    /// The same from a Variant holding a one-dimensional VT_ARRAY|VT_UI1 (any lower
    /// bound; by reference too).
    HRESULT set_contents(const Variant& bytes);
    /// A new bag filled from a contents form.
    static HRESULT from_contents(const Variant& bytes, ComPtr<PropertyBag>* out);

    /// Same names (exactly), in the same order, with equal values; persisted objects
    /// compare by class identifier and nested bag.
    bool equals(const PropertyBag& other) const;

private:
    friend struct BagCodec;

    struct Entry {
        std::u16string name;
        Variant value;  // persisted objects are held as internal records
    };

    const Entry* find(std::u16string_view name) const;
    void put(std::u16string_view name, Variant value);

    std::vector<Entry> entries_;
    std::unordered_map<std::u16string, std::size_t> index_;  // case-folded name -> position
};

}  // namespace zeta::automation
