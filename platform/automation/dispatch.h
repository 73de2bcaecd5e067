// Dispatch: a declarative member table per interface, bound to the interface's C++
// methods, from which IDispatch and the type information are answered.
//
//   // ithing.h, next to the interface:
//   const InterfaceTable<IThing>& dispatch_table(dispatch_tag<IThing>);
//
//   // ithing.cpp:
//   const InterfaceTable<IThing>& dispatch_table(dispatch_tag<IThing>) {
//       static const InterfaceTable<IThing> table =
//           describe_interface<IThing>(u"IThing", u"IThing Interface")
//               .method(0x1C2, u"StatusBits", &IThing::StatusBits, u"Returns ...", {out_retval(u"Value")})
//               .propget(1, u"Timeout", &IThing::get_Timeout, u"Gets/sets the timeout.")
//               .propput(1, u"Timeout", &IThing::put_Timeout, u"Gets/sets the timeout.")
//               .method(3, u"ReportError", &IThing::ReportError, u"...", {in(u"ErrorMessage"), in(u"ErrorCode")})
//               .method(4, u"Enable", &IThing::Enable, u"...", {in(u"On", VT_BOOL)}).hidden();
//       return table;
//   }
//
//   // the object:
//   class CThing : public Object<CThing, DispatchImpl<IThing>> { ... };
//
// Parameter types follow the C++ signature: Bstr / const Bstr& -> VT_BSTR,
// int32_t -> VT_I4, uint32_t -> VT_UI4, int16_t -> VT_I2, uint16_t -> VT_UI2,
// int8_t -> VT_I1, uint8_t -> VT_UI1, float -> VT_R4, double -> VT_R8, Currency ->
// VT_CY, Variant / const Variant& -> VT_VARIANT, SafeArray -> VT_ARRAY|VT_VARIANT,
// a 32-bit C++ enum -> VT_I4, IUnknown* -> VT_UNKNOWN, IDispatch* (or a pointer to an
// interface deriving from it) -> VT_DISPATCH, other interface pointers -> VT_UNKNOWN
// (the object is asked for that interface). T* and I** are [out] (or [in, out])
// parameters, VT_BYREF of the same type. An explicit type overrides where the C++
// type is ambiguous: VARIANT_BOOL is int16_t, so write in(u"On", VT_BOOL); DATE is
// double (VT_DATE); an HRESULT argument is int32_t (VT_I4, or VT_ERROR); a SafeArray
// names its element type (VT_ARRAY|VT_R4). 64-bit integers need VT_I8 / VT_UI8
// spelled out, because an automation "long" is int32_t and C++ long is 64-bit here.
//
// A declaration that cannot be right (parameter list that does not match the C++
// signature, a type that does not fit, a retval that is not last, two members with
// one dispatch identifier and kind, ...) throws std::logic_error when the table is
// built, naming the interface and member.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/automation/idispatch.h"
#include "platform/automation/type_info.h"
#include "platform/automation/unknown.h"
#include "platform/automation/variant.h"

namespace zeta::automation {

// ---- parameter declarations ----

/// One entry of a member's parameter list, in C++ parameter order.
struct Param {
    std::u16string name{};
    std::uint16_t flags = PARAMFLAG_FIN;
    VARTYPE vt = VT_EMPTY;  ///< VT_EMPTY: deduced from the C++ type; VT_BYREF is added for pointers
    Variant default_value{};  ///< with PARAMFLAG_FHASDEFAULT
    std::u16string type_name{};

    /// Overrides the automation type (VT_BOOL, VT_DATE, VT_ERROR, VT_ARRAY|VT_R4, ...).
    Param as(VARTYPE type) const;
    /// Makes the parameter optional (an [in, out, optional] VARIANT*, for example).
    Param optional() const;
    /// Names the declared type for listings ("Nvl_ImageFormat", "IZetaCore").
    Param type(std::u16string_view name) const;
};

/// [in]
Param in(std::u16string_view name, VARTYPE vt = VT_EMPTY);
/// [out] (a pointer parameter)
Param out(std::u16string_view name, VARTYPE vt = VT_EMPTY);
/// [in, out] (a pointer parameter)
Param in_out(std::u16string_view name, VARTYPE vt = VT_EMPTY);
/// [out, retval]; the last parameter. Its value is the call's result.
Param out_retval(std::u16string_view name, VARTYPE vt = VT_EMPTY);
/// [in, optional]. Left out, a VARIANT receives Variant::missing() and any other
/// type its empty value ("", 0, VARIANT_FALSE, null object).
Param opt(std::u16string_view name);
/// [in, optional, defaultvalue(...)]: left out, the member receives the default,
/// converted to the parameter's type when the table is built.
Param opt(std::u16string_view name, Variant default_value);

/// Tag through which DispatchImpl finds an interface's table by argument-dependent
/// lookup: declare `const InterfaceTable<IThing>& dispatch_table(dispatch_tag<IThing>);`
/// in the interface's namespace.
template <class I>
using dispatch_tag = std::type_identity<I>;

struct InterfaceOptions {
    bool hidden = false;
    std::uint32_t help_context = 0;
};

template <class I>
class InterfaceBuilder;

namespace detail {

struct TableData;

/// What the dispatcher hands a bound member for one call.
struct CallFrame {
    const Variant* const* inputs;  ///< per C++ parameter: the value to load, null for [out]-only and retval
    Variant* outputs;              ///< per C++ parameter: filled for out parameters after success
    const ParamDesc* params;
    std::size_t failed_param;  ///< set when an input cannot be converted
};

class MemberBinder {
public:
    virtual ~MemberBinder() = default;
    /// Converts the inputs, calls the member, collects the outputs. *called says
    /// whether the member ran (false: an argument was rejected).
    virtual HRESULT call(void* self, CallFrame& frame, bool* called) const = 0;
};

/// What the C++ type of one parameter allows.
struct ArgInfo {
    VARTYPE vt;  ///< deduced type, VT_BYREF for pointers
    bool pointer;
    bool (*allows)(VARTYPE base);
    Guid iid;
    bool needs_explicit_type;
};

/// The standard conversion of an argument to a parameter type (VT_VARIANT: the
/// value read through a reference).
HRESULT coerce(const Variant& src, VARTYPE vt, Variant* out);
/// An object argument asked for iid (IUnknown: the pointer as given); null for an
/// empty or null-object argument; DISP_E_TYPEMISMATCH for anything else.
HRESULT coerce_object(const Variant& src, const Guid& iid, void** out);

template <class T, class = void>
struct ValueTraits {
    static constexpr bool supported = false;
};

template <VARTYPE Natural>
struct ExactTraits {
    static constexpr bool supported = true;
    static constexpr VARTYPE natural = Natural;
    static constexpr bool needs_explicit_type = false;
    static bool allows(VARTYPE vt) { return vt == Natural; }
};

template <>
struct ValueTraits<std::int8_t> : ExactTraits<VT_I1> {
    static std::int8_t get(const Variant& c) { return c.as_i1(); }
    static Variant make(std::int8_t v, VARTYPE) { return Variant::i1(v); }
};
template <>
struct ValueTraits<std::uint8_t> : ExactTraits<VT_UI1> {
    static std::uint8_t get(const Variant& c) { return c.as_ui1(); }
    static Variant make(std::uint8_t v, VARTYPE) { return Variant::ui1(v); }
};
template <>
struct ValueTraits<std::int16_t> : ExactTraits<VT_I2> {
    static bool allows(VARTYPE vt) { return vt == VT_I2 || vt == VT_BOOL; }
    static std::int16_t get(const Variant& c) { return c.vt() == VT_BOOL ? c.as_bool() : c.as_i2(); }
    static Variant make(std::int16_t v, VARTYPE vt) { return vt == VT_BOOL ? Variant::bool_raw(v) : Variant::i2(v); }
};
template <>
struct ValueTraits<std::uint16_t> : ExactTraits<VT_UI2> {
    static std::uint16_t get(const Variant& c) { return c.as_ui2(); }
    static Variant make(std::uint16_t v, VARTYPE) { return Variant::ui2(v); }
};
template <>
struct ValueTraits<std::int32_t> : ExactTraits<VT_I4> {
    static bool allows(VARTYPE vt) { return vt == VT_I4 || vt == VT_INT || vt == VT_ERROR; }
    static std::int32_t get(const Variant& c) { return c.vt() == VT_ERROR ? c.as_error() : c.as_i4(); }
    static Variant make(std::int32_t v, VARTYPE vt) {
        if (vt == VT_ERROR) return Variant::error(v);
        return vt == VT_INT ? Variant::int_(v) : Variant::i4(v);
    }
};
template <>
struct ValueTraits<std::uint32_t> : ExactTraits<VT_UI4> {
    static bool allows(VARTYPE vt) { return vt == VT_UI4 || vt == VT_UINT; }
    static std::uint32_t get(const Variant& c) { return c.as_ui4(); }
    static Variant make(std::uint32_t v, VARTYPE vt) { return vt == VT_UINT ? Variant::uint_(v) : Variant::ui4(v); }
};
template <>
struct ValueTraits<std::int64_t> : ExactTraits<VT_I8> {
    static constexpr bool needs_explicit_type = true;
    static std::int64_t get(const Variant& c) { return c.as_i8(); }
    static Variant make(std::int64_t v, VARTYPE) { return Variant::i8(v); }
};
template <>
struct ValueTraits<std::uint64_t> : ExactTraits<VT_UI8> {
    static constexpr bool needs_explicit_type = true;
    static std::uint64_t get(const Variant& c) { return c.as_ui8(); }
    static Variant make(std::uint64_t v, VARTYPE) { return Variant::ui8(v); }
};
template <>
struct ValueTraits<float> : ExactTraits<VT_R4> {
    static float get(const Variant& c) { return c.as_r4(); }
    static Variant make(float v, VARTYPE) { return Variant::r4(v); }
};
template <>
struct ValueTraits<double> : ExactTraits<VT_R8> {
    static bool allows(VARTYPE vt) { return vt == VT_R8 || vt == VT_DATE; }
    static double get(const Variant& c) { return c.as_r8(); }
    static Variant make(double v, VARTYPE vt) { return vt == VT_DATE ? Variant::date(v) : Variant::r8(v); }
};
template <>
struct ValueTraits<Currency> : ExactTraits<VT_CY> {
    static Currency get(const Variant& c) { return c.as_cy(); }
    static Variant make(Currency v, VARTYPE) { return Variant::cy(v); }
};
template <>
struct ValueTraits<Bstr> : ExactTraits<VT_BSTR> {
    static Bstr get(const Variant& c) { return c.as_bstr(); }
    static Variant make(const Bstr& v, VARTYPE) { return Variant::bstr(v); }
};
template <>
struct ValueTraits<Variant> : ExactTraits<VT_VARIANT> {
    static Variant get(const Variant& c) { return c; }
    static Variant get(Variant&& c) { return std::move(c); }
    static Variant make(const Variant& v, VARTYPE) { return v; }
};
template <>
struct ValueTraits<SafeArray> : ExactTraits<VT_ARRAY | VT_VARIANT> {
    static bool allows(VARTYPE vt) {
        return (vt & VT_ARRAY) && is_array_element_vartype(static_cast<VARTYPE>(vt & ~VT_ARRAY));
    }
    static SafeArray get(const Variant& c) { return c.as_array() ? *c.as_array() : SafeArray(); }
    static Variant make(const SafeArray& v, VARTYPE) { return Variant::array(v); }
};
// Enumerations travel as their 32-bit value.
template <class E>
struct ValueTraits<E, std::enable_if_t<std::is_enum_v<E> && sizeof(E) == 4>> : ExactTraits<VT_I4> {
    static E get(const Variant& c) { return static_cast<E>(c.as_i4()); }
    static Variant make(E v, VARTYPE) { return Variant::i4(static_cast<std::int32_t>(v)); }
};

template <class I>
constexpr bool is_interface_v = std::is_class_v<I> && std::is_base_of_v<IUnknown, I>;

template <class I>
struct ObjectTraits {
    static constexpr bool dispatch = std::is_base_of_v<IDispatch, I>;
    static constexpr VARTYPE natural = dispatch ? VT_DISPATCH : VT_UNKNOWN;
    static bool allows(VARTYPE vt) { return vt == VT_UNKNOWN || (dispatch && vt == VT_DISPATCH); }
    static Guid iid() {
        if constexpr (std::is_same_v<I, IUnknown> || std::is_same_v<I, IDispatch>)
            return Guid{};
        else
            return I::iid;
    }
    static Variant make(I* p, VARTYPE vt) {
        if constexpr (dispatch) {
            if (vt == VT_DISPATCH) return Variant::dispatch(static_cast<IDispatch*>(p));
        }
        return Variant::unknown(static_cast<IUnknown*>(p));
    }
};

template <class I>
HRESULT load_object(const Variant& src, ComPtr<I>* out) {
    void* p = nullptr;
    HRESULT hr = coerce_object(src, I::iid, &p);
    if (succeeded(hr)) *out = ComPtr<I>::adopt(static_cast<I*>(p));
    return hr;
}

template <class A>
constexpr bool always_false_v = false;

// How one C++ parameter type is loaded from an argument, passed and written back.
template <class A, class = void>
struct ArgSlot {
    static_assert(always_false_v<A>,
                  "unsupported automation parameter type: use Bstr, int32_t, uint32_t, int16_t (VARIANT_BOOL), "
                  "double, float, Variant, SafeArray, a 32-bit enum, an interface pointer, or a pointer to one of "
                  "these for out parameters");
};

// [in] by value or by const reference.
template <class A>
struct ArgSlot<A, std::enable_if_t<!std::is_pointer_v<std::remove_cvref_t<A>> &&
                                   ValueTraits<std::remove_cvref_t<A>>::supported>> {
    using T = std::remove_cvref_t<A>;
    using Traits = ValueTraits<T>;
    static ArgInfo info() { return {Traits::natural, false, &Traits::allows, Guid{}, Traits::needs_explicit_type}; }
    T value{};
    HRESULT load(const Variant& src, VARTYPE vt) {
        Variant c;
        HRESULT hr = coerce(src, vt, &c);
        if (succeeded(hr)) value = Traits::get(std::move(c));
        return hr;
    }
    // A parameter taken by value gets the loaded value moved in: the slot is not
    // read again after the call.
    decltype(auto) pass() {
        if constexpr (std::is_reference_v<A>)
            return (value);
        else
            return std::move(value);
    }
    void output(Variant&, VARTYPE) const {}
};

// [out] or [in, out] value.
template <class A>
struct ArgSlot<A, std::enable_if_t<std::is_pointer_v<A> && !std::is_const_v<std::remove_pointer_t<A>> &&
                                   ValueTraits<std::remove_pointer_t<A>>::supported>> {
    using T = std::remove_pointer_t<A>;
    using Traits = ValueTraits<T>;
    static ArgInfo info() {
        return {static_cast<VARTYPE>(Traits::natural | VT_BYREF), true, &Traits::allows, Guid{},
                Traits::needs_explicit_type};
    }
    T value{};
    HRESULT load(const Variant& src, VARTYPE vt) {
        Variant c;
        HRESULT hr = coerce(src, vt, &c);
        if (succeeded(hr)) value = Traits::get(c);
        return hr;
    }
    T* pass() { return &value; }
    void output(Variant& out, VARTYPE vt) const { out = Traits::make(value, vt); }
};

// [in] interface pointer.
template <class A>
struct ArgSlot<A, std::enable_if_t<std::is_pointer_v<A> && is_interface_v<std::remove_pointer_t<A>>>> {
    using I = std::remove_pointer_t<A>;
    using Traits = ObjectTraits<I>;
    static ArgInfo info() { return {Traits::natural, false, &Traits::allows, Traits::iid(), false}; }
    ComPtr<I> object;
    HRESULT load(const Variant& src, VARTYPE) { return load_object(src, &object); }
    I* pass() { return object.get(); }
    void output(Variant&, VARTYPE) const {}
};

// [out] or [in, out] interface pointer: the member hands back a reference we own.
template <class A>
struct ArgSlot<A, std::enable_if_t<std::is_pointer_v<A> && std::is_pointer_v<std::remove_pointer_t<A>> &&
                                   is_interface_v<std::remove_pointer_t<std::remove_pointer_t<A>>>>> {
    using I = std::remove_pointer_t<std::remove_pointer_t<A>>;
    using Traits = ObjectTraits<I>;
    static ArgInfo info() {
        return {static_cast<VARTYPE>(Traits::natural | VT_BYREF), true, &Traits::allows, Traits::iid(), false};
    }
    I* raw = nullptr;
    ArgSlot() = default;
    ArgSlot(const ArgSlot&) = delete;
    ArgSlot& operator=(const ArgSlot&) = delete;
    ~ArgSlot() {
        if (raw) raw->Release();
    }
    HRESULT load(const Variant& src, VARTYPE) {
        ComPtr<I> initial;
        HRESULT hr = load_object(src, &initial);
        if (succeeded(hr)) raw = initial.detach();  // an [in, out] value belongs to the member now
        return hr;
    }
    I** pass() { return &raw; }
    void output(Variant& out, VARTYPE vt) const { out = Traits::make(raw, vt); }
};

template <class M>
struct MemberPointer;
template <class C, class... Args>
struct MemberPointer<HRESULT (C::*)(Args...)> {
    using Class = C;
    using Pointer = HRESULT (C::*)(Args...);
    using Slots = std::tuple<ArgSlot<Args>...>;
    static constexpr std::size_t arity = sizeof...(Args);
    static std::array<ArgInfo, sizeof...(Args)> infos() { return {ArgSlot<Args>::info()...}; }
};
template <class C, class... Args>
struct MemberPointer<HRESULT (C::*)(Args...) noexcept> : MemberPointer<HRESULT (C::*)(Args...)> {};

template <class I, class M>
class Binder final : public MemberBinder {
    using MP = MemberPointer<M>;
    using C = typename MP::Class;

public:
    explicit Binder(typename MP::Pointer pm) : pm_(pm) {}

    HRESULT call(void* self, CallFrame& frame, bool* called) const override {
        return call_with(self, frame, called, std::make_index_sequence<MP::arity>{});
    }

private:
    template <std::size_t... K>
    HRESULT call_with(void* self, CallFrame& frame, bool* called, std::index_sequence<K...>) const {
        typename MP::Slots slots;
        HRESULT hr = S_OK;
        auto load = [&](auto& slot, std::size_t k) {
            if (failed(hr) || !frame.inputs[k]) return;
            hr = slot.load(*frame.inputs[k], frame.params[k].base_vt());
            if (failed(hr)) frame.failed_param = k;
        };
        (load(std::get<K>(slots), K), ...);
        (void)load;  // unused for members without parameters
        if (failed(hr)) return hr;
        C* obj = static_cast<C*>(static_cast<I*>(self));
        *called = true;
        hr = (obj->*pm_)(std::get<K>(slots).pass()...);
        if (succeeded(hr)) (std::get<K>(slots).output(frame.outputs[K], frame.params[K].base_vt()), ...);
        return hr;
    }

    typename MP::Pointer pm_;
};

/// E_UNEXPECTED with the pending exception's text as error information (used when a
/// table cannot be built).
HRESULT dispatch_table_failure(const Guid& iid) noexcept;

/// The non-template part of a builder: collects members and checks each one.
class BuilderCore {
public:
    BuilderCore(std::u16string_view name, const Guid& iid, InterfaceKind kind, std::u16string_view help,
                const InterfaceOptions& options);

    void add(DISPID id, std::u16string_view name, MemberKind kind, std::u16string_view help,
             std::span<const ArgInfo> args, std::initializer_list<Param> params, std::shared_ptr<const MemberBinder> binder);
    void add_unbound(DISPID id, std::u16string_view name, MemberKind kind, std::u16string_view help,
                     std::initializer_list<Param> params);
    void set_base(std::shared_ptr<const TableData> base, void* (*to_base)(void*));
    MemberDesc& last(std::string_view modifier);
    /// Checks the members against each other and the base; throws std::logic_error.
    std::shared_ptr<const TableData> finish() const;

private:
    [[noreturn]] void fail(std::u16string_view member, const std::string& why) const;

    InterfaceDesc desc_;
    std::vector<std::shared_ptr<const MemberBinder>> binders_;
    std::shared_ptr<const TableData> base_;
    void* (*to_base_)(void*) = nullptr;
};

}  // namespace detail

// ---- tables ----

/// The member table of one interface: its description and the bound members.
/// Cheap to copy; immutable.
class DispatchTable {
public:
    /// The interface description (own members; the base through desc()->base).
    const std::shared_ptr<const InterfaceDesc>& desc() const;
    const Guid& iid() const;
    /// Every member in slot order, those of the described bases first.
    const std::vector<const MemberDesc*>& members() const;

    /// IDispatch::GetTypeInfo: the type info of a published library that describes
    /// this interface, else a type info of the description alone.
    HRESULT get_type_info(std::uint32_t index, ITypeInfo** out) const;
    /// IDispatch::GetIDsOfNames (riid must be null).
    HRESULT get_ids_of_names(const Guid& riid, const char16_t* const* names, std::uint32_t count, DISPID* ids) const;
    /// IDispatch::Invoke on self, a pointer to the table's interface type.
    HRESULT invoke_erased(void* self, DISPID member, const Guid& riid, std::uint16_t flags, DispParams* params,
                          Variant* result, ExcepInfo* excep, std::uint32_t* arg_err) const;

    const std::shared_ptr<const detail::TableData>& data() const { return data_; }

protected:
    explicit DispatchTable(std::shared_ptr<const detail::TableData> data) : data_(std::move(data)) {}

private:
    std::shared_ptr<const detail::TableData> data_;
};

/// The table of interface I, built from describe_interface<I>(...).
template <class I>
class InterfaceTable : public DispatchTable {
public:
    InterfaceTable(const InterfaceBuilder<I>& builder) : DispatchTable(builder.core().finish()) {}

    HRESULT invoke(I* self, DISPID member, std::uint16_t flags, DispParams* params, Variant* result,
                   ExcepInfo* excep = nullptr, std::uint32_t* arg_err = nullptr) const {
        return invoke_erased(self, member, GUID_NULL, flags, params, result, excep, arg_err);
    }
};

template <class I>
class InterfaceBuilder {
public:
    InterfaceBuilder(std::u16string_view name, const Guid& iid, InterfaceKind kind, std::u16string_view help,
                     const InterfaceOptions& options)
        : core_(name, iid, kind, help, options) {}

    /// Members of the base interface B come first in slot order and are reached
    /// through this table too.
    template <class B>
    InterfaceBuilder& inherits(const InterfaceTable<B>& base) {
        static_assert(!std::is_same_v<B, I> && interface_derives_from<I, B>(), "I must derive from B");
        core_.set_base(base.data(), [](void* p) -> void* { return static_cast<B*>(static_cast<I*>(p)); });
        return *this;
    }

    template <class M>
        requires std::is_member_function_pointer_v<M>
    InterfaceBuilder& method(DISPID id, std::u16string_view name, M pm, std::u16string_view help = {},
                             std::initializer_list<Param> params = {}) {
        return bind(id, name, MemberKind::Method, pm, help, params);
    }
    /// Property get: the last parameter is the [out, retval] value (named "Value"
    /// unless a list says otherwise); any before it are [in] indexes.
    template <class M>
        requires std::is_member_function_pointer_v<M>
    InterfaceBuilder& propget(DISPID id, std::u16string_view name, M pm, std::u16string_view help = {},
                              std::initializer_list<Param> params = {}) {
        return bind(id, name, MemberKind::PropGet, pm, help, params);
    }
    /// Property put: the last parameter is the [in] value.
    template <class M>
        requires std::is_member_function_pointer_v<M>
    InterfaceBuilder& propput(DISPID id, std::u16string_view name, M pm, std::u16string_view help = {},
                              std::initializer_list<Param> params = {}) {
        return bind(id, name, MemberKind::PropPut, pm, help, params);
    }
    template <class M>
        requires std::is_member_function_pointer_v<M>
    InterfaceBuilder& propputref(DISPID id, std::u16string_view name, M pm, std::u16string_view help = {},
                                 std::initializer_list<Param> params = {}) {
        return bind(id, name, MemberKind::PropPutRef, pm, help, params);
    }
    /// A member that is described but has no C++ method (members of a dispatch-only
    /// event interface). Every parameter states its type; calling it through the
    /// table gives DISP_E_MEMBERNOTFOUND.
    InterfaceBuilder& declare(DISPID id, std::u16string_view name, MemberKind kind, std::u16string_view help,
                              std::initializer_list<Param> params = {}) {
        core_.add_unbound(id, name, kind, help, params);
        return *this;
    }

    // Modifiers of the member added last.
    InterfaceBuilder& hidden() {
        core_.last("hidden").hidden = true;
        return *this;
    }
    InterfaceBuilder& restricted() {
        core_.last("restricted").restricted = true;
        return *this;
    }
    InterfaceBuilder& help_context(std::uint32_t context) {
        core_.last("help_context").help_context = context;
        return *this;
    }

    const detail::BuilderCore& core() const { return core_; }

private:
    template <class M>
    InterfaceBuilder& bind(DISPID id, std::u16string_view name, MemberKind kind, M pm, std::u16string_view help,
                           std::initializer_list<Param> params) {
        using MP = detail::MemberPointer<M>;
        static_assert(std::is_base_of_v<typename MP::Class, I>, "the member must belong to the interface or its bases");
        const auto infos = MP::infos();
        core_.add(id, name, kind, help, infos, params, std::make_shared<const detail::Binder<I, M>>(pm));
        return *this;
    }

    detail::BuilderCore core_;
};

/// Starts the table of interface I: dual when I derives from IDispatch, custom when
/// it derives from IUnknown only.
template <class I>
InterfaceBuilder<I> describe_interface(std::u16string_view name, std::u16string_view help = {},
                                       const InterfaceOptions& options = {}) {
    static_assert(detail::is_interface_v<I>, "I must be an interface");
    constexpr InterfaceKind kind = std::is_base_of_v<IDispatch, I> ? InterfaceKind::Dual : InterfaceKind::Custom;
    return InterfaceBuilder<I>(name, I::iid, kind, help, options);
}

/// Starts the table of a dispatch-only interface (an event interface that sinks
/// receive through Invoke); its members are added with declare().
inline InterfaceBuilder<IDispatch> describe_dispinterface(std::u16string_view name, const Guid& iid,
                                                          std::u16string_view help = {},
                                                          const InterfaceOptions& options = {}) {
    return InterfaceBuilder<IDispatch>(name, iid, InterfaceKind::Dispatch, help, options);
}

/// The table DispatchImpl<I> uses: dispatch_table(dispatch_tag<I>{}) found by
/// argument-dependent lookup.
template <class I>
const auto& interface_table() {
    return dispatch_table(dispatch_tag<I>{});
}

/// IDispatch for interface I from its table. List it in place of I:
///   class CThing : public Object<CThing, DispatchImpl<IThing>, ISupportErrorInfo> { ... };
/// Each DispatchImpl answers for its own interface, so an object with several dual
/// interfaces gets the right table through each of them.
///
/// Invoke when the member fails: if the member left thread error information and
/// the caller passed an ExcepInfo, the information is taken into it (scode = the
/// member's HRESULT) and Invoke returns DISP_E_EXCEPTION; otherwise Invoke returns
/// the member's HRESULT unchanged and leaves any error information pending, so a
/// caller without ExcepInfo can still take it.
template <class I>
class DispatchImpl : public I {
public:
    HRESULT GetTypeInfoCount(std::uint32_t* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(std::uint32_t index, LCID, ITypeInfo** info) override {
        try {
            return interface_table<I>().get_type_info(index, info);
        } catch (...) {
            return table_failure();
        }
    }
    HRESULT GetIDsOfNames(const Guid& riid, const char16_t* const* names, std::uint32_t count, LCID,
                          DISPID* ids) override {
        try {
            return interface_table<I>().get_ids_of_names(riid, names, count, ids);
        } catch (...) {
            return table_failure();
        }
    }
    HRESULT Invoke(DISPID member, const Guid& riid, LCID, std::uint16_t flags, DispParams* params, Variant* result,
                   ExcepInfo* excep, std::uint32_t* arg_err) override {
        try {
            return interface_table<I>().invoke_erased(static_cast<I*>(this), member, riid, flags, params, result,
                                                      excep, arg_err);
        } catch (...) {
            return table_failure();
        }
    }

protected:
    ~DispatchImpl() = default;

private:
    // The table is built on first use; a declaration it refuses must not escape
    // through IDispatch. The reason goes into the error information.
    static HRESULT table_failure() { return detail::dispatch_table_failure(I::iid); }
};

/// Invokes a member of obj through a table, as its IDispatch would.
template <class I>
HRESULT invoke_member(I* obj, const InterfaceTable<I>& table, DISPID member, std::uint16_t flags, DispParams* params,
                      Variant* result, ExcepInfo* excep = nullptr, std::uint32_t* arg_err = nullptr) {
    return table.invoke(obj, member, flags, params, result, excep, arg_err);
}

// ---- client side ----

struct NamedArg {
    std::u16string name{};
    Variant value{};
};

/// Calls a member by name on any IDispatch. args are in the member's order (the
/// helper reverses them); for a property put the last one is the value and travels
/// as the named argument DISPID_PROPERTYPUT. To receive an [out] argument pass
/// Variant::byref(VT_VARIANT, &slot). *arg_err, when the call rejects an argument, is
/// its position in args (named arguments count after the positional ones).
HRESULT dispatch_call(IDispatch* disp, std::u16string_view name, std::uint16_t flags, std::span<const Variant> args,
                      std::span<const NamedArg> named, Variant* result = nullptr, ExcepInfo* excep = nullptr,
                      std::uint32_t* arg_err = nullptr);
HRESULT dispatch_call(IDispatch* disp, std::u16string_view name, std::uint16_t flags, std::span<const Variant> args,
                      Variant* result = nullptr, ExcepInfo* excep = nullptr, std::uint32_t* arg_err = nullptr);
HRESULT dispatch_call(IDispatch* disp, std::u16string_view name, std::uint16_t flags,
                      std::initializer_list<Variant> args, Variant* result = nullptr, ExcepInfo* excep = nullptr,
                      std::uint32_t* arg_err = nullptr);

/// The dispatch identifier of a member name (GetIDsOfNames for one name).
HRESULT dispatch_id_of(IDispatch* disp, std::u16string_view name, DISPID* id);

}  // namespace zeta::automation
