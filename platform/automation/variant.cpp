/*
 * Implements the two value types that automation calls pass around: Variant, a tagged value, and
 * SafeArray, an array of one element type with one or more dimensions. The type number vt_ decides
 * which part of a Variant counts: the union, the string, the object pointer or the owned array.
 * Conversion is left to change_type; assign_through and set_at convert into a temporary before
 * they store, so a failed conversion leaves the target as it was. The switches over type numbers
 * must agree: at and set_at have to ask for the same C++ storage type that the SafeArray
 * constructor chose.
 */
#include "platform/automation/variant.h"

#include <cmath>
#include <cstring>
#include <ostream>

#include <fmt/format.h>

#include "platform/automation/convert.h"

namespace zeta::automation {

// ---- type numbers ----------------------------------------------------------

bool is_scalar_vartype(VARTYPE vt) noexcept {
    // Lists the types that stand alone in a Variant. VT_VARIANT is left out because it is valid
    // only behind VT_BYREF or VT_ARRAY, which the two functions below add.
    switch (vt) {
        case VT_EMPTY: case VT_NULL: case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
        case VT_I8: case VT_UI8: case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
        case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN:
            return true;
        default:
            return false;
    }
}

bool is_array_element_vartype(VARTYPE vt) noexcept {
    // These two carry no data, so an array of them would have nothing to store; a VT_VARIANT array
    // can still hold empty or null elements.
    if (vt == VT_EMPTY || vt == VT_NULL) return false;
    return vt == VT_VARIANT || is_scalar_vartype(vt);
}

bool is_valid_vartype(VARTYPE vt) noexcept {
    // Rejects flag bits other than array and byref before the base type is looked at.
    if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return false;
    const VARTYPE base = vt & VT_TYPEMASK;
    // Tested before VT_BYREF, so a reference to an array is judged by its element type:
    // VT_BYREF|VT_ARRAY|VT_VARIANT passes, VT_BYREF|VT_ARRAY|VT_NULL does not.
    if (vt & VT_ARRAY) return is_array_element_vartype(base);
    if (vt & VT_BYREF) return base == VT_VARIANT || (is_scalar_vartype(base) && base != VT_EMPTY && base != VT_NULL);
    return is_scalar_vartype(base);
}

std::string vartype_name(VARTYPE vt) {
    // Indexed by the type number itself, so the order is fixed and gaps need an entry: VT_I1 is 16
    // and must stay the 17th name. Numbers past the end are printed as digits, for example VT_27.
    static constexpr const char* kNames[] = {
        "VT_EMPTY", "VT_NULL", "VT_I2",   "VT_I4",      "VT_R4",    "VT_R8",   "VT_CY",      "VT_DATE",
        "VT_BSTR",  "VT_DISPATCH", "VT_ERROR", "VT_BOOL", "VT_VARIANT", "VT_UNKNOWN", "VT_DECIMAL", "VT_15",
        "VT_I1",    "VT_UI1",  "VT_UI2",  "VT_UI4",     "VT_I8",    "VT_UI8",  "VT_INT",     "VT_UINT",
        "VT_VOID",  "VT_HRESULT"};
    std::string out;
    if (vt & VT_BYREF) out += "VT_BYREF|";
    if (vt & VT_ARRAY) out += "VT_ARRAY|";
    const VARTYPE base = vt & VT_TYPEMASK;
    if (base < std::size(kNames))
        out += kNames[base];
    else
        out += fmt::format("VT_{}", base);
    return out;
}

// ---- Variant ---------------------------------------------------------------

Variant::Variant() noexcept { u_.i64 = 0; }
Variant::~Variant() = default;

// An object is shared by taking another reference, while an array is duplicated, so changing the
// copy's elements does not touch the source.
Variant::Variant(const Variant& o) : vt_(o.vt_), u_(o.u_), str_(o.str_), obj_(o.obj_) {
    if (o.arr_) arr_ = std::make_unique<SafeArray>(*o.arr_);
}

Variant::Variant(Variant&& o) noexcept
    : vt_(o.vt_), u_(o.u_), str_(std::move(o.str_)), obj_(std::move(o.obj_)), arr_(std::move(o.arr_)) {
    // The source becomes a proper VT_EMPTY. Without this its type number would still promise a
    // string, object or array that has just been moved away.
    o.vt_ = VT_EMPTY;
    o.u_.i64 = 0;
    o.str_ = Bstr();
}

Variant& Variant::operator=(const Variant& o) {
    if (this != &o) {
        // The copy is completed before this value changes, so an exception while duplicating an
        // array leaves it intact. It also keeps the source readable when o lives inside the array
        // this value owns.
        Variant copy(o);
        *this = std::move(copy);
    }
    return *this;
}

Variant& Variant::operator=(Variant&& o) noexcept {
    // Without this test a self-move would end by emptying the value it should keep.
    if (this != &o) {
        vt_ = o.vt_;
        u_ = o.u_;
        str_ = std::move(o.str_);
        obj_ = std::move(o.obj_);
        arr_ = std::move(o.arr_);
        o.vt_ = VT_EMPTY;
        o.u_.i64 = 0;
        o.str_ = Bstr();
    }
    return *this;
}

Variant::Variant(std::int16_t v) noexcept : Variant() {
    vt_ = VT_I2;
    u_.i64 = v;
}
Variant::Variant(std::int32_t v) noexcept : Variant() {
    vt_ = VT_I4;
    u_.i64 = v;
}
Variant::Variant(float v) noexcept : Variant() {
    vt_ = VT_R4;
    u_.r4 = v;
}
Variant::Variant(double v) noexcept : Variant() {
    vt_ = VT_R8;
    u_.r8 = v;
}
Variant::Variant(Bstr s) noexcept : Variant() {
    vt_ = VT_BSTR;
    str_ = std::move(s);
}
Variant::Variant(const char16_t* s) : Variant(Bstr(s)) {}
Variant::Variant(std::u16string_view s) : Variant(Bstr(s)) {}
Variant::Variant(SafeArray a) : Variant() {
    // The type number combines the flag and the element type: an array of VT_R4 (4) gets 0x2000 |
    // 4 = 0x2004.
    vt_ = static_cast<VARTYPE>(VT_ARRAY | a.element_type());
    arr_ = std::make_unique<SafeArray>(std::move(a));
}

// Signed types are stored through i64 and unsigned ones through u64, so the whole 64-bit slot is
// defined: i1(-1) fills it with -1, ui1(255) with 255. Equality relies on this when it compares
// i64 whatever the width.
#define ZETA_VARIANT_INT_FACTORY(fn, vtype, ctype, field) \
    Variant Variant::fn(ctype v) noexcept {             \
        Variant r;                                      \
        r.vt_ = vtype;                                  \
        r.u_.field = v;                                 \
        return r;                                       \
    }
ZETA_VARIANT_INT_FACTORY(i1, VT_I1, std::int8_t, i64)
ZETA_VARIANT_INT_FACTORY(ui1, VT_UI1, std::uint8_t, u64)
ZETA_VARIANT_INT_FACTORY(i2, VT_I2, std::int16_t, i64)
ZETA_VARIANT_INT_FACTORY(ui2, VT_UI2, std::uint16_t, u64)
ZETA_VARIANT_INT_FACTORY(i4, VT_I4, std::int32_t, i64)
ZETA_VARIANT_INT_FACTORY(ui4, VT_UI4, std::uint32_t, u64)
ZETA_VARIANT_INT_FACTORY(i8, VT_I8, std::int64_t, i64)
ZETA_VARIANT_INT_FACTORY(ui8, VT_UI8, std::uint64_t, u64)
ZETA_VARIANT_INT_FACTORY(int_, VT_INT, std::int32_t, i64)
ZETA_VARIANT_INT_FACTORY(uint_, VT_UINT, std::uint32_t, u64)
ZETA_VARIANT_INT_FACTORY(bool_raw, VT_BOOL, VARIANT_BOOL, i64)
ZETA_VARIANT_INT_FACTORY(error, VT_ERROR, SCODE, i64)
ZETA_VARIANT_INT_FACTORY(r8, VT_R8, double, r8)
ZETA_VARIANT_INT_FACTORY(date, VT_DATE, DATE, r8)
#undef ZETA_VARIANT_INT_FACTORY

Variant Variant::null() noexcept {
    Variant r;
    r.vt_ = VT_NULL;
    return r;
}
Variant Variant::r4(float v) noexcept { return Variant(v); }
Variant Variant::cy(Currency v) noexcept {
    Variant r;
    r.vt_ = VT_CY;
    r.u_.i64 = v.int64;
    return r;
}
// VARIANT_TRUE is -1 (all bits set), not 1, so a C++ bool has to be mapped; bool_raw keeps
// whatever value it is given.
Variant Variant::boolean(bool v) noexcept { return bool_raw(v ? VARIANT_TRUE : VARIANT_FALSE); }
// An argument left out is passed as a VT_ERROR holding this code, which differs from VT_EMPTY and
// VT_NULL.
Variant Variant::missing() noexcept { return error(DISP_E_PARAMNOTFOUND); }
Variant Variant::bstr(Bstr s) noexcept { return Variant(std::move(s)); }
Variant Variant::from_utf8(std::string_view s) { return Variant(Bstr::from_utf8(s)); }
Variant Variant::dispatch(IDispatch* p) noexcept {
    Variant r;
    r.vt_ = VT_DISPATCH;
    // Stored as IUnknown so that both object types share obj_ and its reference counting;
    // as_dispatch casts back, relying on the VT_DISPATCH tag set here.
    r.obj_ = static_cast<IUnknown*>(p);
    return r;
}
Variant Variant::unknown(IUnknown* p) noexcept {
    Variant r;
    r.vt_ = VT_UNKNOWN;
    r.obj_ = p;
    return r;
}
Variant Variant::array(SafeArray a) { return Variant(std::move(a)); }
Variant Variant::byref(VARTYPE vt, void* p) noexcept {
    Variant r;
    // Only the address is kept, so the target must outlive this value. It must also have the
    // layout deref reads: a Bstr for VT_BSTR, a SafeArray for array types, a ComPtr<IUnknown> or
    // ComPtr<IDispatch> for objects, not a bare interface pointer.
    r.vt_ = static_cast<VARTYPE>(vt | VT_BYREF);
    r.u_.ref = p;
    return r;
}

IDispatch* Variant::as_dispatch() const noexcept {
    // Only VT_DISPATCH values store an IDispatch; anything else has none.
    return vt_ == VT_DISPATCH ? static_cast<IDispatch*>(obj_.get()) : nullptr;
}

// Move-assigning an empty value also drops the string, the object reference and the array, not
// just the type number.
void Variant::clear() noexcept { *this = Variant(); }

Variant Variant::deref() const {
    // The result holds its own copy of the value, or its own reference to an object, and is never
    // VT_BYREF itself. A value that is no reference is copied as it is; a null reference gives
    // VT_EMPTY.
    if (!is_byref()) return *this;
    if (!u_.ref) return Variant();
    const VARTYPE base = vt_ & ~VT_BYREF;
    if (base & VT_ARRAY) {
        const auto* a = static_cast<const SafeArray*>(u_.ref);
        Variant r(*a);
        r.vt_ = base;  // keep the declared element type even for a null array
        return r;
    }
    switch (base) {
        case VT_I1: return i1(*static_cast<const std::int8_t*>(u_.ref));
        case VT_UI1: return ui1(*static_cast<const std::uint8_t*>(u_.ref));
        case VT_I2: return i2(*static_cast<const std::int16_t*>(u_.ref));
        case VT_UI2: return ui2(*static_cast<const std::uint16_t*>(u_.ref));
        case VT_I4: return i4(*static_cast<const std::int32_t*>(u_.ref));
        case VT_UI4: return ui4(*static_cast<const std::uint32_t*>(u_.ref));
        case VT_I8: return i8(*static_cast<const std::int64_t*>(u_.ref));
        case VT_UI8: return ui8(*static_cast<const std::uint64_t*>(u_.ref));
        case VT_INT: return int_(*static_cast<const std::int32_t*>(u_.ref));
        case VT_UINT: return uint_(*static_cast<const std::uint32_t*>(u_.ref));
        case VT_R4: return r4(*static_cast<const float*>(u_.ref));
        case VT_R8: return r8(*static_cast<const double*>(u_.ref));
        case VT_DATE: return date(*static_cast<const double*>(u_.ref));
        case VT_CY: return cy(*static_cast<const Currency*>(u_.ref));
        case VT_BOOL: return bool_raw(*static_cast<const VARIANT_BOOL*>(u_.ref));
        case VT_ERROR: return error(*static_cast<const SCODE*>(u_.ref));
        case VT_BSTR: return Variant(*static_cast<const Bstr*>(u_.ref));
        // Recurses because the Variant referred to may itself be a reference; the chain is
        // followed down to a plain value.
        case VT_VARIANT: return static_cast<const Variant*>(u_.ref)->deref();
        case VT_UNKNOWN: return unknown(static_cast<const ComPtr<IUnknown>*>(u_.ref)->get());
        case VT_DISPATCH: return dispatch(static_cast<const ComPtr<IDispatch>*>(u_.ref)->get());
        default: return Variant();
    }
}

HRESULT Variant::assign_through(const Variant& v) const {
    // The method is const because it writes to the target of the reference and not to this value.
    // A value that is no reference has no target, hence the type mismatch.
    if (!is_byref()) return DISP_E_TYPEMISMATCH;
    if (!u_.ref) return E_POINTER;
    const VARTYPE base = vt_ & ~VT_BYREF;
    // A VARIANT target accepts any type, so nothing is converted. The value is dereferenced first
    // so that the target does not keep an address that may go stale once the call returns.
    if (base == VT_VARIANT) {
        *static_cast<Variant*>(u_.ref) = v.deref();
        return S_OK;
    }
    // Converted into a temporary of exactly the target's type, so the stores below can use the
    // matching accessor and the target stays unchanged when conversion fails.
    Variant c;
    HRESULT hr = change_type(c, v, base);
    if (failed(hr)) return hr;
    if (base & VT_ARRAY) {
        *static_cast<SafeArray*>(u_.ref) = c.arr_ ? std::move(*c.arr_) : SafeArray();
        return S_OK;
    }
    switch (base) {
        case VT_I1: *static_cast<std::int8_t*>(u_.ref) = c.as_i1(); break;
        case VT_UI1: *static_cast<std::uint8_t*>(u_.ref) = c.as_ui1(); break;
        case VT_I2: *static_cast<std::int16_t*>(u_.ref) = c.as_i2(); break;
        case VT_UI2: *static_cast<std::uint16_t*>(u_.ref) = c.as_ui2(); break;
        case VT_I4: case VT_INT: *static_cast<std::int32_t*>(u_.ref) = c.as_i4(); break;
        case VT_UI4: case VT_UINT: *static_cast<std::uint32_t*>(u_.ref) = c.as_ui4(); break;
        case VT_I8: *static_cast<std::int64_t*>(u_.ref) = c.as_i8(); break;
        case VT_UI8: *static_cast<std::uint64_t*>(u_.ref) = c.as_ui8(); break;
        case VT_R4: *static_cast<float*>(u_.ref) = c.as_r4(); break;
        case VT_R8: case VT_DATE: *static_cast<double*>(u_.ref) = c.as_r8(); break;
        case VT_CY: *static_cast<Currency*>(u_.ref) = c.as_cy(); break;
        case VT_BOOL: *static_cast<VARIANT_BOOL*>(u_.ref) = c.as_bool(); break;
        case VT_ERROR: *static_cast<SCODE*>(u_.ref) = c.as_error(); break;
        case VT_BSTR: *static_cast<Bstr*>(u_.ref) = c.as_bstr(); break;
        // Assigning a raw pointer to a ComPtr adds a reference before the old one is released, so
        // the target keeps the object after c is destroyed.
        case VT_UNKNOWN: *static_cast<ComPtr<IUnknown>*>(u_.ref) = c.as_unknown(); break;
        case VT_DISPATCH: *static_cast<ComPtr<IDispatch>*>(u_.ref) = c.as_dispatch(); break;
        default: return DISP_E_BADVARTYPE;
    }
    return S_OK;
}

namespace {
// Ordinary comparison says NaN differs from itself; here two NaNs match, so a value equals its own
// copy.
bool same_real(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
}  // namespace

bool operator==(const Variant& a, const Variant& b) {
    // Nothing is converted: VT_I2 1 and VT_I4 1 are different values.
    if (a.vt_ != b.vt_) return false;
    // References are equal when they point at the same address; the values behind them are not
    // read.
    if (a.is_byref()) return a.u_.ref == b.u_.ref;
    if (a.is_array()) {
        // A missing array equals only another missing one, and neither pointer is followed before
        // that is settled.
        if (!a.arr_ || !b.arr_) return !a.arr_ && !b.arr_;
        return *a.arr_ == *b.arr_;
    }
    switch (a.vt_) {
        case VT_EMPTY: case VT_NULL: return true;
        case VT_R4: return same_real(a.u_.r4, b.u_.r4);
        case VT_R8: case VT_DATE: return same_real(a.u_.r8, b.u_.r8);
        // A null string and an empty one are kept apart, even if the string comparison alone would
        // treat them as equal.
        case VT_BSTR: return a.str_.is_null() == b.str_.is_null() && a.str_ == b.str_;
        case VT_UNKNOWN: case VT_DISPATCH: return a.obj_.get() == b.obj_.get();
        // Compares the raw slot for integers, currency, errors and booleans, so VT_BOOL 1 and
        // VT_BOOL -1 are unequal although both count as true.
        default: return a.u_.i64 == b.u_.i64;
    }
}

std::string debug_string(const Variant& v) {
    std::string out = vartype_name(v.vt());
    // Prints the address and leaves the target unread, so a stale or null reference can still be
    // listed.
    if (v.is_byref()) return out + fmt::format(" -> {}", v.as_byref());
    if (v.is_array()) {
        const SafeArray* a = v.as_array();
        if (!a || a->is_null()) return out + " (null array)";
        out += " [";
        for (std::uint32_t d = 1; d <= a->dims(); ++d)
            out += fmt::format("{}{}..{}", d > 1 ? "," : "", a->lbound(d), a->ubound(d));
        out += "] {";
        // At most 8 elements are printed, in storage order, so large arrays stay readable; ", ..."
        // marks the rest. Elements that are arrays themselves are printed by recursion.
        const std::size_t n = std::min<std::size_t>(a->size(), 8);
        for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + debug_string(a->at(i));
        if (a->size() > n) out += ", ...";
        return out + "}";
    }
    switch (v.vt()) {
        case VT_EMPTY: case VT_NULL: return out;
        case VT_BSTR: return out + (v.as_bstr().is_null() ? " (null)" : " \"" + v.as_bstr().utf8() + "\"");
        case VT_R4: return out + " " + format_r8_utf8(v.as_r4());
        case VT_R8: case VT_DATE: return out + " " + format_r8_utf8(v.as_r8());
        // Unsigned types have their own case so that large values are not shown as negative.
        case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT: return out + fmt::format(" {}", v.as_ui8());
        case VT_ERROR: return out + " " + hresult_hex(v.as_error());
        // Currency is an integer count of ten-thousandths: 1.5 is held as 15000 and printed as
        // 15000/10000.
        case VT_CY: return out + fmt::format(" {}/10000", v.as_cy().int64);
        case VT_UNKNOWN: case VT_DISPATCH: return out + fmt::format(" {}", static_cast<const void*>(v.as_unknown()));
        default: return out + fmt::format(" {}", v.as_i8());
    }
}

void PrintTo(const Variant& v, std::ostream* os) { *os << debug_string(v); }

// ---- SafeArray -------------------------------------------------------------

namespace {

template <class T>
void make_storage(auto& storage, std::size_t n) {
    // The n elements are value-initialised: numbers are 0, object pointers null, Variants
    // VT_EMPTY.
    storage.template emplace<std::vector<T>>(n);
}

}  // namespace

SafeArray::SafeArray(VARTYPE element, std::span<const SafeArrayBound> bounds) : vt_(element) {
    // Checks everything before any storage is made. VT_EMPTY and VT_NULL are refused as element
    // types, and failures are thrown as HResultError, since a constructor has no result to return.
    if (!is_array_element_vartype(element)) throw HResultError(DISP_E_BADVARTYPE, "not an array element type");
    if (bounds.empty()) throw HResultError(E_INVALIDARG, "an array has at least one dimension");
    bounds_.assign(bounds.begin(), bounds.end());
    std::size_t n = 1;
    for (const auto& b : bounds_) {
        // Divides instead of multiplying so the test itself cannot overflow. A dimension of 0
        // elements is allowed; it skips the division and makes the total 0.
        if (b.elements && n > SIZE_MAX / b.elements) throw HResultError(E_OUTOFMEMORY, "array too large");
        n *= b.elements;
        // The upper bound must stay representable.
        if (b.elements && static_cast<std::int64_t>(b.lower_bound) + b.elements - 1 > INT32_MAX)
            throw HResultError(E_INVALIDARG, "array bounds out of range");
    }
    // Several types share one storage type, such as VT_BOOL with VT_I2, VT_CY with VT_I8 and
    // VT_DATE with VT_R8, so vt_ is needed to tell what the numbers mean. A new type needs a case
    // here, in at and in set_at.
    switch (element) {
        case VT_I1: make_storage<std::int8_t>(data_, n); break;
        case VT_UI1: make_storage<std::uint8_t>(data_, n); break;
        case VT_I2: case VT_BOOL: make_storage<std::int16_t>(data_, n); break;
        case VT_UI2: make_storage<std::uint16_t>(data_, n); break;
        case VT_I4: case VT_INT: case VT_ERROR: make_storage<std::int32_t>(data_, n); break;
        case VT_UI4: case VT_UINT: make_storage<std::uint32_t>(data_, n); break;
        case VT_I8: case VT_CY: make_storage<std::int64_t>(data_, n); break;
        case VT_UI8: make_storage<std::uint64_t>(data_, n); break;
        case VT_R4: make_storage<float>(data_, n); break;
        case VT_R8: case VT_DATE: make_storage<double>(data_, n); break;
        case VT_BSTR: make_storage<Bstr>(data_, n); break;
        case VT_VARIANT: make_storage<Variant>(data_, n); break;
        case VT_UNKNOWN: case VT_DISPATCH: make_storage<ComPtr<IUnknown>>(data_, n); break;
        default: throw HResultError(DISP_E_BADVARTYPE, "not an array element type");
    }
}

SafeArray SafeArray::bytes(std::vector<std::uint8_t>&& bytes, std::int32_t lower_bound) {
    return adopt<std::uint8_t>(VT_UI1, std::move(bytes), lower_bound);
}

void SafeArray::take(std::size_t count, std::int32_t lower_bound) {
    // Both tests come before the bound is written, so a throw leaves it as it was. bounds_ must
    // already have its first entry, because only the element count is filled in here.
    if (count > UINT32_MAX) throw HResultError(E_OUTOFMEMORY, "array too large");
    const auto n = static_cast<std::uint32_t>(count);
    if (n && static_cast<std::int64_t>(lower_bound) + n - 1 > INT32_MAX)
        throw HResultError(E_INVALIDARG, "array bounds out of range");
    bounds_[0].elements = n;
}

SafeArray SafeArray::vector(VARTYPE element, std::uint32_t count, std::int32_t lower_bound) {
    const SafeArrayBound b{count, lower_bound};
    // The span points at a local, which is fine because the constructor copies the bounds.
    return SafeArray(element, std::span<const SafeArrayBound>(&b, 1));
}

HRESULT SafeArray::lbound(std::uint32_t dim, std::int32_t* out) const noexcept {
    if (!out) return E_POINTER;
    // Dimensions count from 1, so 0 is out of range. On failure *out is not written, and the
    // overloads that return the bound directly depend on that for their defaults.
    if (dim < 1 || dim > dims()) return DISP_E_BADINDEX;
    *out = bounds_[dim - 1].lower_bound;
    return S_OK;
}

HRESULT SafeArray::ubound(std::uint32_t dim, std::int32_t* out) const noexcept {
    if (!out) return E_POINTER;
    if (dim < 1 || dim > dims()) return DISP_E_BADINDEX;
    const auto& b = bounds_[dim - 1];
    *out = static_cast<std::int32_t>(static_cast<std::int64_t>(b.lower_bound) + b.elements - 1);
    return S_OK;
}

std::int32_t SafeArray::lbound(std::uint32_t dim) const noexcept {
    std::int32_t v = 0;
    lbound(dim, &v);
    return v;
}

std::int32_t SafeArray::ubound(std::uint32_t dim) const noexcept {
    // With the default of 0 from lbound, -1 makes a loop from lower to upper bound run zero times
    // for a dimension that does not exist.
    std::int32_t v = -1;
    ubound(dim, &v);
    return v;
}

std::uint32_t SafeArray::count(std::uint32_t dim) const noexcept {
    return dim >= 1 && dim <= dims() ? bounds_[dim - 1].elements : 0;
}

std::size_t SafeArray::size() const noexcept {
    // Without dimensions the product below would stay 1 and report an element that a null array
    // does not have.
    if (bounds_.empty()) return 0;
    std::size_t n = 1;
    for (const auto& b : bounds_) n *= b.elements;
    return n;
}

std::size_t SafeArray::element_size() const noexcept {
    // Measures the C++ type in storage: 2 bytes for VT_BOOL, the size of the string or pointer
    // wrapper for strings and objects, and 0 for a null array.
    return std::visit(
        [](const auto& v) -> std::size_t {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>)
                return 0;
            else
                return sizeof(typename V::value_type);
        },
        data_);
}

HRESULT SafeArray::offset_of(std::span<const std::int32_t> indices, std::size_t* out) const noexcept {
    if (!out) return E_POINTER;
    if (indices.size() != bounds_.size()) return DISP_E_BADINDEX;
    // The first dimension varies fastest. With bounds 0..1 and 1..3, indices (1, 3) become 1 and 2
    // after the lower bounds are subtracted, and the offset is 1*1 + 2*2 = 5, the last of 6
    // elements.
    std::size_t offset = 0, stride = 1;
    for (std::size_t d = 0; d < bounds_.size(); ++d) {
        // Subtracts in 64 bits, since an index and a lower bound at opposite ends of the 32-bit
        // range would overflow.
        const std::int64_t rel = static_cast<std::int64_t>(indices[d]) - bounds_[d].lower_bound;
        if (rel < 0 || rel >= bounds_[d].elements) return DISP_E_BADINDEX;
        offset += static_cast<std::size_t>(rel) * stride;
        stride *= bounds_[d].elements;
    }
    *out = offset;
    return S_OK;
}

Variant SafeArray::at(std::size_t i) const {
    // Takes a flat storage position, as offset_of computes it, not an index with lower bounds. A
    // bad position throws here, while set_at returns DISP_E_BADINDEX.
    if (i >= size()) throw HResultError(DISP_E_BADINDEX);
    switch (vt_) {
        case VT_I1: return Variant::i1(std::get<std::vector<std::int8_t>>(data_)[i]);
        case VT_UI1: return Variant::ui1(std::get<std::vector<std::uint8_t>>(data_)[i]);
        case VT_I2: return Variant::i2(std::get<std::vector<std::int16_t>>(data_)[i]);
        case VT_BOOL: return Variant::bool_raw(std::get<std::vector<std::int16_t>>(data_)[i]);
        case VT_UI2: return Variant::ui2(std::get<std::vector<std::uint16_t>>(data_)[i]);
        case VT_I4: return Variant::i4(std::get<std::vector<std::int32_t>>(data_)[i]);
        case VT_INT: return Variant::int_(std::get<std::vector<std::int32_t>>(data_)[i]);
        case VT_ERROR: return Variant::error(std::get<std::vector<std::int32_t>>(data_)[i]);
        case VT_UI4: return Variant::ui4(std::get<std::vector<std::uint32_t>>(data_)[i]);
        case VT_UINT: return Variant::uint_(std::get<std::vector<std::uint32_t>>(data_)[i]);
        case VT_I8: return Variant::i8(std::get<std::vector<std::int64_t>>(data_)[i]);
        case VT_CY: return Variant::cy(Currency{std::get<std::vector<std::int64_t>>(data_)[i]});
        case VT_UI8: return Variant::ui8(std::get<std::vector<std::uint64_t>>(data_)[i]);
        case VT_R4: return Variant::r4(std::get<std::vector<float>>(data_)[i]);
        case VT_R8: return Variant::r8(std::get<std::vector<double>>(data_)[i]);
        case VT_DATE: return Variant::date(std::get<std::vector<double>>(data_)[i]);
        case VT_BSTR: return Variant(std::get<std::vector<Bstr>>(data_)[i]);
        case VT_VARIANT: return std::get<std::vector<Variant>>(data_)[i];
        case VT_UNKNOWN: return Variant::unknown(std::get<std::vector<ComPtr<IUnknown>>>(data_)[i].get());
        case VT_DISPATCH:
            // Objects are stored as IUnknown whatever the element type. The cast down is right
            // only when the element really was stored as an IDispatch, which is why set_at
            // converts to vt_ first.
            return Variant::dispatch(static_cast<IDispatch*>(std::get<std::vector<ComPtr<IUnknown>>>(data_)[i].get()));
        default: return Variant();
    }
}

HRESULT SafeArray::set_at(std::size_t i, const Variant& v) {
    if (i >= size()) return DISP_E_BADINDEX;
    if (vt_ == VT_VARIANT) {
        // Dereferenced so that the array owns its element and does not depend on a caller's
        // variable.
        std::get<std::vector<Variant>>(data_)[i] = v.deref();
        return S_OK;
    }
    Variant c;
    // Converts before storing, so on failure the old element remains and the caller gets the
    // conversion's error code.
    HRESULT hr = change_type(c, v, vt_);
    if (failed(hr)) return hr;
    switch (vt_) {
        case VT_I1: std::get<std::vector<std::int8_t>>(data_)[i] = c.as_i1(); break;
        case VT_UI1: std::get<std::vector<std::uint8_t>>(data_)[i] = c.as_ui1(); break;
        case VT_I2: std::get<std::vector<std::int16_t>>(data_)[i] = c.as_i2(); break;
        case VT_BOOL: std::get<std::vector<std::int16_t>>(data_)[i] = c.as_bool(); break;
        case VT_UI2: std::get<std::vector<std::uint16_t>>(data_)[i] = c.as_ui2(); break;
        case VT_I4: case VT_INT: std::get<std::vector<std::int32_t>>(data_)[i] = c.as_i4(); break;
        case VT_ERROR: std::get<std::vector<std::int32_t>>(data_)[i] = c.as_error(); break;
        case VT_UI4: case VT_UINT: std::get<std::vector<std::uint32_t>>(data_)[i] = c.as_ui4(); break;
        case VT_I8: std::get<std::vector<std::int64_t>>(data_)[i] = c.as_i8(); break;
        case VT_CY: std::get<std::vector<std::int64_t>>(data_)[i] = c.as_cy().int64; break;
        case VT_UI8: std::get<std::vector<std::uint64_t>>(data_)[i] = c.as_ui8(); break;
        case VT_R4: std::get<std::vector<float>>(data_)[i] = c.as_r4(); break;
        case VT_R8: case VT_DATE: std::get<std::vector<double>>(data_)[i] = c.as_r8(); break;
        case VT_BSTR: std::get<std::vector<Bstr>>(data_)[i] = c.as_bstr(); break;
        case VT_UNKNOWN: case VT_DISPATCH: std::get<std::vector<ComPtr<IUnknown>>>(data_)[i] = c.as_unknown(); break;
        default: return DISP_E_BADVARTYPE;
    }
    return S_OK;
}

HRESULT SafeArray::get(std::span<const std::int32_t> indices, Variant* out) const {
    if (!out) return E_POINTER;
    std::size_t off = 0;
    HRESULT hr = offset_of(indices, &off);
    if (failed(hr)) return hr;
    *out = at(off);
    return S_OK;
}

HRESULT SafeArray::put(std::span<const std::int32_t> indices, const Variant& v) {
    std::size_t off = 0;
    HRESULT hr = offset_of(indices, &off);
    if (failed(hr)) return hr;
    return set_at(off, v);
}

bool operator==(const SafeArray& a, const SafeArray& b) {
    // Bounds count as well as contents: the same three values indexed 0..2 and 1..3 are unequal.
    if (a.vt_ != b.vt_ || a.bounds_ != b.bounds_) return false;
    // Reals go through Variant comparison so that NaN matches NaN, which comparing the vectors
    // directly would not do. Variant elements may hold reals and follow the same rule.
    if (a.vt_ == VT_R4 || a.vt_ == VT_R8 || a.vt_ == VT_DATE || a.vt_ == VT_VARIANT) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!(a.at(i) == b.at(i))) return false;
        return true;
    }
    return a.data_ == b.data_;
}

}  // namespace zeta::automation
