// Automation values (Variant) and automation arrays (SafeArray), with the OLE type
// numbers that stored files and callers depend on.
//
// By-reference values point at storage the caller owns:
//   VT_BYREF|VT_I2..VT_UI8, VT_R4, VT_R8  -> the matching C++ integer or real
//   VT_BYREF|VT_BOOL -> VARIANT_BOOL*, VT_BYREF|VT_ERROR -> SCODE*,
//   VT_BYREF|VT_DATE -> double*, VT_BYREF|VT_CY -> Currency*,
//   VT_BYREF|VT_BSTR -> Bstr*, VT_BYREF|VT_VARIANT -> Variant*,
//   VT_BYREF|VT_UNKNOWN -> ComPtr<IUnknown>*, VT_BYREF|VT_DISPATCH -> ComPtr<IDispatch>*,
//   VT_BYREF|VT_ARRAY|t -> SafeArray* (an array without dimensions is a null array).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/automation/bstr.h"
#include "platform/automation/idispatch.h"
#include "platform/automation/unknown.h"

namespace zeta::automation {

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using SCODE = std::int32_t;
using DATE = double;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_TYPEMASK = 0x0FFF,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
};

/// Currency: a 64-bit integer scaled by 10 000.
struct Currency {
    std::int64_t int64 = 0;
    friend bool operator==(Currency, Currency) = default;
};

/// True for the scalar kinds a Variant can hold by value (not VT_VARIANT).
bool is_scalar_vartype(VARTYPE vt) noexcept;
/// True for the element kinds a SafeArray can hold.
bool is_array_element_vartype(VARTYPE vt) noexcept;
/// True for any type number a Variant can carry, with its VT_ARRAY/VT_BYREF flags.
bool is_valid_vartype(VARTYPE vt) noexcept;
/// "VT_I4", "VT_ARRAY|VT_R4", "VT_BYREF|VT_VARIANT".
std::string vartype_name(VARTYPE vt);

class SafeArray;

class Variant {
public:
    Variant() noexcept;
    ~Variant();
    Variant(const Variant& other);
    Variant(Variant&& other) noexcept;
    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other) noexcept;

    // The common kinds convert implicitly; the others have named factories.
    template <class B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
    Variant(B b) noexcept : Variant() {
        vt_ = VT_BOOL;
        u_.i64 = b ? VARIANT_TRUE : VARIANT_FALSE;
    }
    Variant(std::int16_t v) noexcept;
    Variant(std::int32_t v) noexcept;
    Variant(float v) noexcept;
    Variant(double v) noexcept;
    Variant(Bstr s) noexcept;
    Variant(const char16_t* s);
    Variant(std::u16string_view s);
    Variant(SafeArray a);

    static Variant null() noexcept;
    static Variant i1(std::int8_t v) noexcept;
    static Variant ui1(std::uint8_t v) noexcept;
    static Variant i2(std::int16_t v) noexcept;
    static Variant ui2(std::uint16_t v) noexcept;
    static Variant i4(std::int32_t v) noexcept;
    static Variant ui4(std::uint32_t v) noexcept;
    static Variant i8(std::int64_t v) noexcept;
    static Variant ui8(std::uint64_t v) noexcept;
    static Variant int_(std::int32_t v) noexcept;
    static Variant uint_(std::uint32_t v) noexcept;
    static Variant r4(float v) noexcept;
    static Variant r8(double v) noexcept;
    static Variant cy(Currency v) noexcept;
    static Variant date(DATE v) noexcept;
    static Variant boolean(bool v) noexcept;
    static Variant bool_raw(VARIANT_BOOL v) noexcept;
    static Variant error(SCODE v) noexcept;
    /// An optional argument the caller left out: VT_ERROR holding DISP_E_PARAMNOTFOUND.
    static Variant missing() noexcept;
    static Variant bstr(Bstr s) noexcept;
    static Variant from_utf8(std::string_view s);
    static Variant dispatch(IDispatch* p) noexcept;
    static Variant unknown(IUnknown* p) noexcept;
    static Variant array(SafeArray a);
    /// A by-reference value; see the table at the top of this header for what p is.
    static Variant byref(VARTYPE vt, void* p) noexcept;

    VARTYPE vt() const noexcept { return vt_; }
    bool is_empty() const noexcept { return vt_ == VT_EMPTY; }
    bool is_null() const noexcept { return vt_ == VT_NULL; }
    bool is_missing() const noexcept { return vt_ == VT_ERROR && static_cast<SCODE>(u_.i64) == DISP_E_PARAMNOTFOUND; }
    bool is_array() const noexcept { return (vt_ & VT_ARRAY) != 0; }
    bool is_byref() const noexcept { return (vt_ & VT_BYREF) != 0; }

    // Raw stored values; each is meaningful only for its own type number.
    std::int8_t as_i1() const noexcept { return static_cast<std::int8_t>(u_.i64); }
    std::uint8_t as_ui1() const noexcept { return static_cast<std::uint8_t>(u_.u64); }
    std::int16_t as_i2() const noexcept { return static_cast<std::int16_t>(u_.i64); }
    std::uint16_t as_ui2() const noexcept { return static_cast<std::uint16_t>(u_.u64); }
    std::int32_t as_i4() const noexcept { return static_cast<std::int32_t>(u_.i64); }
    std::uint32_t as_ui4() const noexcept { return static_cast<std::uint32_t>(u_.u64); }
    std::int64_t as_i8() const noexcept { return u_.i64; }
    std::uint64_t as_ui8() const noexcept { return u_.u64; }
    float as_r4() const noexcept { return u_.r4; }
    double as_r8() const noexcept { return u_.r8; }
    DATE as_date() const noexcept { return u_.r8; }
    Currency as_cy() const noexcept { return Currency{u_.i64}; }
    VARIANT_BOOL as_bool() const noexcept { return static_cast<VARIANT_BOOL>(u_.i64); }
    SCODE as_error() const noexcept { return static_cast<SCODE>(u_.i64); }
    const Bstr& as_bstr() const noexcept { return str_; }
    Bstr& as_bstr() noexcept { return str_; }
    IUnknown* as_unknown() const noexcept { return obj_.get(); }
    IDispatch* as_dispatch() const noexcept;
    const SafeArray* as_array() const noexcept { return arr_.get(); }
    SafeArray* as_array() noexcept { return arr_.get(); }
    void* as_byref() const noexcept { return u_.ref; }
    template <class T>
    T* byref_as() const noexcept {
        return static_cast<T*>(u_.ref);
    }

    /// Back to VT_EMPTY, releasing what is held.
    void clear() noexcept;
    /// A copy of the value a by-reference variant points at (VT_BYREF|VT_VARIANT
    /// yields the inner variant); other values are copied as they are.
    Variant deref() const;
    /// Writes v through this by-reference variant, converting to the target's type.
    HRESULT assign_through(const Variant& v) const;

    /// Deep structural equality: same type number and same value (arrays element
    /// by element, objects by pointer, reals bit-compatible with ==, NaN == NaN).
    friend bool operator==(const Variant& a, const Variant& b);

private:
    VARTYPE vt_ = VT_EMPTY;
    union {
        std::int64_t i64;
        std::uint64_t u64;
        double r8;
        float r4;
        void* ref;
    } u_;
    Bstr str_;
    ComPtr<IUnknown> obj_;
    std::unique_ptr<SafeArray> arr_;
};

/// Readable text of a value for logs and test failures, e.g. "VT_I4 42".
std::string debug_string(const Variant& v);
void PrintTo(const Variant& v, std::ostream* os);

struct SafeArrayBound {
    std::uint32_t elements = 0;
    std::int32_t lower_bound = 0;
    friend bool operator==(SafeArrayBound, SafeArrayBound) = default;
};

/// An automation array: one or more dimensions, a lower bound each, elements
/// stored first-index-fastest. Dimensions are numbered from 1, as clients count.
class SafeArray {
public:
    /// A null array: no element type, no dimensions.
    SafeArray() = default;
    SafeArray(VARTYPE element, std::span<const SafeArrayBound> bounds);
    SafeArray(VARTYPE element, std::initializer_list<SafeArrayBound> bounds)
        : SafeArray(element, std::span<const SafeArrayBound>(bounds.begin(), bounds.size())) {}
    static SafeArray vector(VARTYPE element, std::uint32_t count, std::int32_t lower_bound = 0);
    /// A one-dimensional VT_UI1 array that takes bytes over as its storage (a block of
    /// megabytes is neither cleared nor copied again).
    static SafeArray bytes(std::vector<std::uint8_t>&& bytes, std::int32_t lower_bound = 0);
    /// A one-dimensional array of element (whose storage type is T) that takes values over.
    template <class T>
    static SafeArray adopt(VARTYPE element, std::vector<T>&& values, std::int32_t lower_bound = 0) {
        SafeArray a = vector(element, 0, lower_bound);
        if (!std::holds_alternative<std::vector<T>>(a.data_))
            throw HResultError(DISP_E_BADVARTYPE, "array element type does not match");
        a.take(values.size(), lower_bound);
        a.data_ = std::move(values);
        return a;
    }

    /// A one-dimensional array filled from values; T must fit the element type.
    template <class T>
    static SafeArray from(VARTYPE element, std::span<const T> values, std::int32_t lower_bound = 0) {
        SafeArray a = vector(element, static_cast<std::uint32_t>(values.size()), lower_bound);
        auto d = a.data<T>();
        for (std::size_t i = 0; i < values.size(); ++i) d[i] = values[i];
        return a;
    }

    VARTYPE element_type() const noexcept { return vt_; }
    std::uint32_t dims() const noexcept { return static_cast<std::uint32_t>(bounds_.size()); }
    bool is_null() const noexcept { return bounds_.empty(); }
    const std::vector<SafeArrayBound>& bounds() const noexcept { return bounds_; }
    /// Lower bound, upper bound and count of dimension dim (1-based); DISP_E_BADINDEX
    /// for a dimension the array does not have.
    HRESULT lbound(std::uint32_t dim, std::int32_t* out) const noexcept;
    HRESULT ubound(std::uint32_t dim, std::int32_t* out) const noexcept;
    std::int32_t lbound(std::uint32_t dim = 1) const noexcept;
    std::int32_t ubound(std::uint32_t dim = 1) const noexcept;
    std::uint32_t count(std::uint32_t dim = 1) const noexcept;
    /// Total number of elements.
    std::size_t size() const noexcept;
    /// Bytes one element takes in the raw form (sizeof of its C++ type).
    std::size_t element_size() const noexcept;

    /// Position of an element in first-index-fastest order; one index per dimension.
    HRESULT offset_of(std::span<const std::int32_t> indices, std::size_t* out) const noexcept;
    HRESULT get(std::span<const std::int32_t> indices, Variant* out) const;
    HRESULT get(std::initializer_list<std::int32_t> indices, Variant* out) const {
        return get(std::span<const std::int32_t>(indices.begin(), indices.size()), out);
    }
    /// Stores v, converted to the element type with the standard conversions.
    HRESULT put(std::span<const std::int32_t> indices, const Variant& v);
    HRESULT put(std::initializer_list<std::int32_t> indices, const Variant& v) {
        return put(std::span<const std::int32_t>(indices.begin(), indices.size()), v);
    }
    /// Element at a flat position, as a Variant of the element type.
    Variant at(std::size_t offset) const;
    /// Stores at a flat position, converting as put does.
    HRESULT set_at(std::size_t offset, const Variant& v);

    /// Typed access to the storage. T is the C++ type of the element type:
    /// int8_t I1, uint8_t UI1, int16_t I2/BOOL, uint16_t UI2, int32_t I4/INT/ERROR,
    /// uint32_t UI4/UINT, int64_t I8/CY, uint64_t UI8, float R4, double R8/DATE,
    /// Bstr BSTR, Variant VARIANT, ComPtr<IUnknown> UNKNOWN/DISPATCH. Throws
    /// HResultError(DISP_E_BADVARTYPE) for any other T.
    template <class T>
    std::span<T> data() {
        auto* v = std::get_if<std::vector<T>>(&data_);
        if (!v) throw HResultError(DISP_E_BADVARTYPE, "array element type does not match");
        return std::span<T>(*v);
    }
    template <class T>
    std::span<const T> data() const {
        auto* v = std::get_if<std::vector<T>>(&data_);
        if (!v) throw HResultError(DISP_E_BADVARTYPE, "array element type does not match");
        return std::span<const T>(*v);
    }

    friend bool operator==(const SafeArray& a, const SafeArray& b);

private:
    using Storage = std::variant<std::monostate, std::vector<std::int8_t>, std::vector<std::uint8_t>,
                                 std::vector<std::int16_t>, std::vector<std::uint16_t>, std::vector<std::int32_t>,
                                 std::vector<std::uint32_t>, std::vector<std::int64_t>, std::vector<std::uint64_t>,
                                 std::vector<float>, std::vector<double>, std::vector<Bstr>, std::vector<Variant>,
                                 std::vector<ComPtr<IUnknown>>>;
    VARTYPE vt_ = VT_EMPTY;
    std::vector<SafeArrayBound> bounds_;
    /// Checks and sets the one dimension of an array that takes over count elements.
    void take(std::size_t count, std::int32_t lower_bound);
    Storage data_;
};

}  // namespace zeta::automation
