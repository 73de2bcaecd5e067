/*
 * Builds tables of automation members from C++ declarations and answers IDispatch calls from them.
 * A builder checks each declared parameter against its C++ argument, then freezes the result in a
 * shared TableData, with the entries of a base interface placed first. A call picks an entry by
 * identifier and kind, maps the caller's arguments to parameters, walks the object pointer through
 * the entry's casts, runs the binder and copies outputs back on success. The functions at the end
 * work from the client's side, turning plain argument lists into the reversed layout that Invoke
 * expects. Mistakes in a declaration throw std::logic_error while the table is built; problems in
 * a call come back as an HRESULT, with an argument index where one applies.
 */
#include "platform/automation/dispatch.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"

namespace zeta::automation {

// ---- parameter declarations ----

Param Param::as(VARTYPE type) const {
    // The modifiers change a copy and return it, so they can be chained and leave the original
    // declaration as it was.
    Param p = *this;
    p.vt = type;
    return p;
}
Param Param::optional() const {
    Param p = *this;
    // Sets no default value, so BuilderCore::add gives the parameter the empty value of its type.
    p.flags |= PARAMFLAG_FOPT;
    return p;
}
Param Param::type(std::u16string_view name_of_type) const {
    Param p = *this;
    p.type_name = std::u16string(name_of_type);
    return p;
}

namespace {
// A type of VT_EMPTY means "take it from the C++ argument"; BuilderCore::add resolves it, while
// add_unbound rejects it because it has no C++ argument to ask.
Param make_param(std::u16string_view name, std::uint16_t flags, VARTYPE vt) {
    Param p;
    p.name = std::u16string(name);
    p.flags = flags;
    p.vt = vt;
    return p;
}
}  // namespace

Param in(std::u16string_view name, VARTYPE vt) { return make_param(name, PARAMFLAG_FIN, vt); }
Param out(std::u16string_view name, VARTYPE vt) { return make_param(name, PARAMFLAG_FOUT, vt); }
Param in_out(std::u16string_view name, VARTYPE vt) { return make_param(name, PARAMFLAG_FIN | PARAMFLAG_FOUT, vt); }
// The retval flag comes on top of the out flag, because add() tests the out flag alone when it
// matches declarations with C++ pointers.
Param out_retval(std::u16string_view name, VARTYPE vt) {
    return make_param(name, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, vt);
}
Param opt(std::u16string_view name) { return make_param(name, PARAMFLAG_FIN | PARAMFLAG_FOPT, VT_EMPTY); }
Param opt(std::u16string_view name, Variant default_value) {
    // The default is kept here as given. It is converted to the parameter's type in add(), where
    // that type is known.
    Param p = make_param(name, PARAMFLAG_FIN | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT, VT_EMPTY);
    p.default_value = std::move(default_value);
    return p;
}

namespace detail {

// ---- conversions ----

HRESULT coerce(const Variant& src, VARTYPE vt, Variant* out) {
    // A VARIANT parameter takes a value of any type, so nothing is converted; only references are
    // read through.
    if (vt == VT_VARIANT) {
        *out = src.deref();
        return S_OK;
    }
    return change_type(*out, src, vt);
}

// On success *out is either null or a reference the caller must release. An empty value and a null
// object both give null with S_OK; any other value that is not an object is a type mismatch.
HRESULT coerce_object(const Variant& src, const Guid& iid, void** out) {
    *out = nullptr;
    const Variant v = src.deref();
    if (v.vt() == VT_EMPTY) return S_OK;
    if (v.vt() != VT_UNKNOWN && v.vt() != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    IUnknown* u = v.as_unknown();
    if (!u) return S_OK;
    if (iid == IUnknown::iid) {
        u->AddRef();
        *out = u;
        return S_OK;
    }
    // Only a VT_DISPATCH value is known to hold an IDispatch pointer. A VT_UNKNOWN value has to go
    // through QueryInterface below, even when the object does support IDispatch.
    if (iid == IDispatch::iid && v.vt() == VT_DISPATCH) {
        IDispatch* d = v.as_dispatch();
        d->AddRef();
        *out = d;
        return S_OK;
    }
    // A QueryInterface that succeeds but yields null counts as a failure too, so a null result
    // with S_OK can only mean that the argument itself was empty or null.
    if (failed(u->QueryInterface(iid, out)) || !*out) {
        *out = nullptr;
        return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}

namespace {

// What an optional parameter without declared default receives.
Variant empty_value_of(VARTYPE vt) {
    // Arrays are handled before the switch, which compares whole type codes: VT_ARRAY | VT_I4
    // matches no case there and becomes a vector of VT_I4 with no elements.
    if (vt & VT_ARRAY) return Variant::array(SafeArray::vector(static_cast<VARTYPE>(vt & ~VT_ARRAY), 0));
    switch (vt) {
        // A VARIANT can carry the "missing" marker, so the method can tell an omitted argument
        // from an empty one. The other types have no such marker and get a zero, an empty string
        // or a null object.
        case VT_VARIANT: return Variant::missing();
        case VT_BSTR: return Variant::bstr(Bstr(std::u16string()));
        case VT_I1: return Variant::i1(0);
        case VT_UI1: return Variant::ui1(0);
        case VT_I2: return Variant::i2(0);
        case VT_UI2: return Variant::ui2(0);
        case VT_I4: return Variant::i4(0);
        case VT_UI4: return Variant::ui4(0);
        case VT_INT: return Variant::int_(0);
        case VT_UINT: return Variant::uint_(0);
        case VT_I8: return Variant::i8(0);
        case VT_UI8: return Variant::ui8(0);
        case VT_R4: return Variant::r4(0);
        case VT_R8: return Variant::r8(0);
        case VT_DATE: return Variant::date(0);
        case VT_CY: return Variant::cy(Currency{});
        case VT_BOOL: return Variant::bool_raw(VARIANT_FALSE);
        case VT_ERROR: return Variant::error(S_OK);
        case VT_UNKNOWN: return Variant::unknown(nullptr);
        case VT_DISPATCH: return Variant::dispatch(nullptr);
        default: return Variant();
    }
}

std::string u8(std::u16string_view s) { return utf16_to_utf8(s); }

}  // namespace

// Call this from within a catch block, since it reads the exception being handled. When that has
// no text, the message for its code is used instead.
HRESULT dispatch_table_failure(const Guid& iid) noexcept {
    // A table that cannot be built is E_UNEXPECTED whatever was thrown; the text says why.
    const CaughtException caught = read_current_exception(E_UNEXPECTED);
    try {
        return report_error(E_UNEXPECTED, iid, u"IDispatch",
                            utf8_to_utf16(caught.text.empty() ? hresult_message(caught.code) : caught.text));
    } catch (...) {
        clear_error_info();  // no memory for the description
        return E_UNEXPECTED;
    }
}

// ---- tables ----

struct TableEntry {
    // Both pointers are borrowed: they point into the InterfaceDesc and the binders that a
    // TableData keeps alive.
    const MemberDesc* desc;
    const MemberBinder* binder;          // null for a described-only member
    std::vector<void* (*)(void*)> casts;  // from the table's interface to the member's
};

// The finished table. Its entries hold raw pointers into desc and binders, and for inherited
// members into those of base, so these shared pointers must live as long as the entries do.
struct TableData {
    std::shared_ptr<const InterfaceDesc> desc;
    std::vector<std::shared_ptr<const MemberBinder>> binders;  // parallel to desc->members
    std::shared_ptr<const TableData> base;
    std::vector<const MemberDesc*> all;  // slot order, base first
    std::vector<TableEntry> entries;     // parallel to all
};

BuilderCore::BuilderCore(std::u16string_view name, const Guid& iid, InterfaceKind kind, std::u16string_view help,
                         const InterfaceOptions& options) {
    desc_.name = std::u16string(name);
    desc_.iid = iid;
    desc_.kind = kind;
    // This is the default root; set_base() replaces it when the interface inherits from another
    // table.
    desc_.base_name = kind == InterfaceKind::Custom ? u"IUnknown" : u"IDispatch";
    desc_.help_string = std::u16string(help);
    desc_.help_context = options.help_context;
    desc_.hidden = options.hidden;
    if (name.empty()) fail(u"", "an interface needs a name");
}

// Does not return: it throws std::logic_error with a text such as "dispatch table IShape::Area:
// declared twice".
void BuilderCore::fail(std::u16string_view member, const std::string& why) const {
    std::string where = u8(desc_.name);
    if (!member.empty()) where += "::" + u8(member);
    throw std::logic_error("dispatch table " + where + ": " + why);
}

// to_base turns a pointer to this interface into a pointer to the base interface. finish() puts it
// in front of the casts of each inherited entry.
void BuilderCore::set_base(std::shared_ptr<const TableData> base, void* (*to_base)(void*)) {
    if (!base) fail(u"", "inherits from an empty table");
    if (base_) fail(u"", "inherits twice");
    if (!desc_.members.empty()) fail(u"", "inherits() must come before the members");
    desc_.base = base->desc;
    desc_.base_name = base->desc->name;
    base_ = std::move(base);
    to_base_ = to_base;
}

// The reference points into the member vector, so it must not be kept across the next add(), which
// may move the elements.
MemberDesc& BuilderCore::last(std::string_view modifier) {
    if (desc_.members.empty()) fail(u"", std::string(modifier) + "() needs a member before it");
    return desc_.members.back();
}

// Turns one declaration into a MemberDesc in three steps: it fills in the parameters of a property
// accessor that lists none, checks each parameter against its C++ argument, and then checks the
// rules of the member's kind. Nothing is stored until the end, so a declaration that fails a check
// leaves the builder unchanged.
void BuilderCore::add(DISPID id, std::u16string_view name, MemberKind kind, std::u16string_view help,
                      std::span<const ArgInfo> args, std::initializer_list<Param> params,
                      std::shared_ptr<const MemberBinder> binder) {
    if (name.empty()) fail(u"", fmt::format("member with dispatch identifier {} has no name", id));
    const std::size_t n = args.size();
    std::vector<Param> given(params);
    if (given.empty() && n > 0) {
        // Property accessors have one obvious shape; methods must say what their pointers are.
        if (kind == MemberKind::Method)
            fail(name, fmt::format("the C++ method has {} parameters; list them", n));
        // All arguments but the last are indexes. A property get with three C++ arguments becomes
        // Index1, Index2 and the retval Value; a put with one argument gets just the [in] Value.
        for (std::size_t k = 0; k + 1 < n; ++k) given.push_back(in(u"Index" + utf8_to_utf16(std::to_string(k + 1))));
        given.push_back(kind == MemberKind::PropGet ? out_retval(u"Value") : in(u"Value"));
    }
    if (given.size() != n)
        fail(name, fmt::format("{} parameters listed, the C++ method has {}", given.size(), n));

    MemberDesc m;
    m.dispid = id;
    m.name = std::u16string(name);
    m.kind = kind;
    m.help_string = std::u16string(help);
    bool seen_optional = false;
    for (std::size_t k = 0; k < n; ++k) {
        const Param& g = given[k];
        const ArgInfo& a = args[k];
        if (g.name.empty()) fail(name, fmt::format("parameter {} has no name", k + 1));
        const std::string pname = u8(g.name);
        // Names are compared without regard to case, because automation clients may spell them in
        // any case.
        for (std::size_t j = 0; j < k; ++j)
            if (equals_ignore_case(given[j].name, g.name)) fail(name, "two parameters named " + pname);
        const bool is_out = (g.flags & PARAMFLAG_FOUT) != 0;
        const bool is_retval = (g.flags & PARAMFLAG_FRETVAL) != 0;
        const bool is_opt = (g.flags & PARAMFLAG_FOPT) != 0;
        // The declaration and the C++ type must agree in both directions, since a pointer is how
        // the method hands a value back.
        if (is_out != a.pointer)
            fail(name, is_out ? "parameter " + pname + " is [out] but its C++ type is no pointer"
                              : "parameter " + pname + " is a C++ pointer; declare it out, in_out or out_retval");
        // invoke_erased takes the result from the last output slot, so a retval anywhere else
        // would not be found.
        if (is_retval && k + 1 != n) fail(name, "the retval " + pname + " must be the last parameter");
        // An omitted argument is replaced by a default fed in as input, which means nothing for a
        // parameter that takes no input.
        if (is_opt && !(g.flags & PARAMFLAG_FIN)) fail(name, "an [out] parameter cannot be optional: " + pname);

        VARTYPE base;
        // A declared type wins if the C++ argument allows it; without one the C++ type decides.
        // VT_BYREF is stripped either way and added again below from a.pointer alone, so a
        // declaration may carry it or not.
        if (g.vt != VT_EMPTY) {
            base = static_cast<VARTYPE>(g.vt & ~VT_BYREF);
            if (!a.allows(base))
                fail(name, "parameter " + pname + ": " + vartype_name(base) + " does not fit its C++ type (" +
                               vartype_name(static_cast<VARTYPE>(a.vt & ~VT_BYREF)) + ")");
        } else {
            if (a.needs_explicit_type)
                fail(name, "parameter " + pname +
                               " is a 64-bit integer: declare VT_I8 or VT_UI8 (an automation long is int32_t)");
            base = static_cast<VARTYPE>(a.vt & ~VT_BYREF);
        }

        ParamDesc p;
        p.name = g.name;
        p.flags = g.flags;
        // With base VT_I4, a pointer argument is stored as VT_I4 | VT_BYREF and a plain one as
        // VT_I4.
        p.vt = a.pointer ? static_cast<VARTYPE>(base | VT_BYREF) : base;
        p.type_name = g.type_name;
        p.interface_iid = a.iid;
        if (is_opt) {
            seen_optional = true;
            if (g.flags & PARAMFLAG_FHASDEFAULT) {
                if (base == VT_UNKNOWN || base == VT_DISPATCH) {
                    // The only object a declaration can name is none.
                    if (!g.default_value.is_empty() && g.default_value.as_unknown())
                        fail(name, "the default of object parameter " + pname + " can only be empty");
                    p.default_value = empty_value_of(base);
                } else {
                    // The default is converted once, while the table is built. A bad one therefore
                    // fails here rather than in some later call, and invoke_erased can point
                    // straight at the stored value.
                    Variant c;
                    const HRESULT hr = coerce(g.default_value, base, &c);
                    if (failed(hr))
                        fail(name, "the default of " + pname + " (" + debug_string(g.default_value) +
                                       ") does not convert to " + vartype_name(base) + ": " + hresult_hex(hr));
                    p.default_value = std::move(c);
                }
            } else {
                p.default_value = empty_value_of(base);
            }
        } else if (seen_optional && !is_retval) {
            // Positional arguments fill parameters from the front, so one could not leave out the
            // optional parameter and still reach a required one behind it. The retval is exempt
            // because the caller does not pass it as an argument.
            fail(name, "required parameter " + pname + " follows an optional one");
        }
        m.params.push_back(std::move(p));
    }
    if (m.has_retval()) m.result_vt = m.params.back().base_vt();

    switch (kind) {
        case MemberKind::PropGet:
            if (!m.has_retval()) fail(name, "a property get needs an [out, retval] last parameter");
            break;
        case MemberKind::PropPut:
        case MemberKind::PropPutRef:
            // The flags must be exactly [in]: an optional value is refused as well, so a put
            // cannot run without one.
            if (m.params.empty() || m.params.back().flags != PARAMFLAG_FIN)
                fail(name, "a property put needs a required [in] value as its last parameter");
            for (const ParamDesc& p : m.params)
                if (p.is_out()) fail(name, "a property put has no [out] parameters");
            break;
        case MemberKind::Method: break;
    }
    // The two vectors grow together, because finish() pairs members and binders by index.
    desc_.members.push_back(std::move(m));
    binders_.push_back(std::move(binder));
}

// Adds a member that is described but cannot be called. It goes through the same checks as a bound
// one, using argument records made from the declaration itself. With its null binder,
// invoke_erased answers DISP_E_MEMBERNOTFOUND once the arguments have passed their checks.
void BuilderCore::add_unbound(DISPID id, std::u16string_view name, MemberKind kind, std::u16string_view help,
                              std::initializer_list<Param> params) {
    // Without a C++ signature the declared types are taken as they are.
    std::vector<ArgInfo> args;
    for (const Param& p : params) {
        if (p.vt == VT_EMPTY) fail(name, "parameter " + u8(p.name) + " of a declared member needs a type");
        const bool pointer = (p.flags & PARAMFLAG_FOUT) != 0;
        const VARTYPE base = static_cast<VARTYPE>(p.vt & ~VT_BYREF);
        args.push_back({pointer ? static_cast<VARTYPE>(base | VT_BYREF) : base, pointer,
                        [](VARTYPE vt) { return is_valid_vartype(vt) || vt == VT_VARIANT; }, Guid{}, false});
    }
    add(id, name, kind, help, args, params, nullptr);
}

// Works on copies of the builder's lists, so later changes to the builder do not reach a finished
// table. The entry pointers go into the copied description, whose member list must not change from
// here on.
std::shared_ptr<const TableData> BuilderCore::finish() const {
    auto data = std::make_shared<TableData>();
    auto desc = std::make_shared<InterfaceDesc>(desc_);
    data->desc = desc;
    data->binders = binders_;
    data->base = base_;
    if (base_) {
        data->all = base_->all;
        for (const TableEntry& e : base_->entries) {
            // The cast to the direct base runs first, then the casts that entry already had. If C
            // inherits B and B inherits A, a member of A has the cast B to A in B's table, and C
            // to B followed by B to A in C's table.
            TableEntry copy{e.desc, e.binder, {to_base_}};
            copy.casts.insert(copy.casts.end(), e.casts.begin(), e.casts.end());
            data->entries.push_back(std::move(copy));
        }
    }
    for (std::size_t i = 0; i < desc->members.size(); ++i) {
        const MemberDesc* m = &desc->members[i];
        // Checks the member against all earlier ones, inherited ones included. One identifier goes
        // with one name, and only the accessors of a property may share it: a get and a put of
        // Size with identifier 1 pass, but a second get fails, as does a method with that
        // identifier.
        for (const MemberDesc* o : data->all) {
            if (o->dispid == m->dispid && !equals_ignore_case(o->name, m->name))
                fail(m->name, fmt::format("dispatch identifier {} is also {}", m->dispid, u8(o->name)));
            if (o->dispid != m->dispid && equals_ignore_case(o->name, m->name))
                fail(m->name, fmt::format("declared with dispatch identifiers {} and {}", o->dispid, m->dispid));
            if (o->dispid == m->dispid && o->kind == m->kind)
                fail(m->name, fmt::format("{} declared twice", member_kind_name(m->kind)));
            if (o->dispid == m->dispid && (o->kind == MemberKind::Method) != (m->kind == MemberKind::Method))
                fail(m->name, "is both a method and a property");
        }
        data->all.push_back(m);
        data->entries.push_back({m, binders_[i].get(), {}});
    }
    return data;
}

}  // namespace detail

// ---- DispatchTable ----

const std::shared_ptr<const InterfaceDesc>& DispatchTable::desc() const { return data_->desc; }
const Guid& DispatchTable::iid() const { return data_->desc->iid; }
const std::vector<const MemberDesc*>& DispatchTable::members() const { return data_->all; }

HRESULT DispatchTable::get_type_info(std::uint32_t index, ITypeInfo** out) const {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    // Published type information is preferred; otherwise it is made from the table's own
    // description. detach() hands the reference over to the caller.
    if (succeeded(find_published_type_info(iid(), out))) return S_OK;
    *out = make_type_info(data_->desc).detach();
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT DispatchTable::get_ids_of_names(const Guid& riid, const char16_t* const* names, std::uint32_t count,
                                        DISPID* ids) const {
    if (!riid.is_null()) return DISP_E_UNKNOWNINTERFACE;
    try {
        return ids_of_names(data_->all, names, count, ids);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

namespace {

// The type a value has once references are read through.
VARTYPE value_vt(const Variant& v) {
    // A reference to a VARIANT is followed to the value inside: VT_BYREF | VT_VARIANT pointing at
    // a VT_BYREF | VT_DISPATCH value gives VT_DISPATCH. A null reference to a VARIANT gives
    // VT_VARIANT.
    if (!v.is_byref()) return v.vt();
    const VARTYPE base = static_cast<VARTYPE>(v.vt() & ~VT_BYREF);
    if (base == VT_VARIANT && v.as_byref()) return value_vt(*v.byref_as<const Variant>());
    return base;
}

bool is_object_value(const Variant& v) {
    const VARTYPE t = value_vt(v);
    return t == VT_DISPATCH || t == VT_UNKNOWN;
}

// The type is tested first, so the value is only dereferenced when it is an error code, the form
// in which a missing argument is passed.
bool is_missing_value(const Variant& v) { return value_vt(v) == VT_ERROR && v.deref().is_missing(); }

// The largest size_t, which no real index reaches. It marks both a parameter without an argument
// and a call frame without a failed parameter.
constexpr std::size_t no_param = std::numeric_limits<std::size_t>::max();

// Picks the member a call means among those sharing the dispatch identifier.
const detail::TableEntry* select_member(const std::vector<detail::TableEntry>& entries, DISPID id,
                                        std::uint16_t flags, const DispParams& params, HRESULT* hr) {
    // One slot each for method, get, put and putref. If a kind occurred twice, the first entry
    // would win, and inherited entries stand first.
    const detail::TableEntry* by_kind[4] = {};
    bool any = false;
    for (const detail::TableEntry& e : entries) {
        if (e.desc->dispid != id) continue;
        any = true;
        const int slot = e.desc->kind == MemberKind::Method    ? 0
                         : e.desc->kind == MemberKind::PropGet ? 1
                         : e.desc->kind == MemberKind::PropPut ? 2
                                                               : 3;
        if (!by_kind[slot]) by_kind[slot] = &e;
    }
    *hr = DISP_E_MEMBERNOTFOUND;
    if (!any) return nullptr;
    const auto* method = by_kind[0];
    const auto* get = by_kind[1];
    const auto* put = by_kind[2];
    const auto* putref = by_kind[3];
    // Put flags are looked at first, so a call that carries one never ends in a method or a
    // property get.
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        // The value: the named DISPID_PROPERTYPUT argument, else the last positional one.
        const Variant* value = params.cArgs ? &params.rgvarg[0] : nullptr;
        for (std::uint32_t i = 0; i < params.cNamedArgs; ++i)
            if (params.rgdispidNamedArgs[i] == DISPID_PROPERTYPUT) value = &params.rgvarg[i];
        // An object value asks for putref even when the caller set only the plain put flag. With
        // both flags set, a number goes to put and an object to putref. If the member has just one
        // of the two, that one is used for either.
        const bool by_ref = ((flags & DISPATCH_PROPERTYPUTREF) && !(flags & DISPATCH_PROPERTYPUT)) ||
                            (value && is_object_value(*value));
        const detail::TableEntry* chosen = by_ref ? (putref ? putref : put) : (put ? put : putref);
        if (chosen) *hr = S_OK;
        return chosen;
    }
    // Callers may set the method and get flags together when they cannot tell which they need. An
    // identifier is never both in a finished table, so whichever kind exists answers.
    if ((flags & DISPATCH_METHOD) && method) {
        *hr = S_OK;
        return method;
    }
    if ((flags & DISPATCH_PROPERTYGET) && get) {
        *hr = S_OK;
        return get;
    }
    return nullptr;
}

void set_arg_err(std::uint32_t* arg_err, std::size_t index) {
    if (arg_err) *arg_err = static_cast<std::uint32_t>(index);
}

// n elements, on the stack when they are few (a call passes a handful of arguments
// and takes a few more working entries per argument), else on the heap.
template <class T, std::size_t N>
class SmallBuffer {
public:
    // n_ settles for good where the elements live: up to and including N they are in local_, above
    // that in heap_. data() and the destructor make the same comparison, so n_ must not change
    // later.
    explicit SmallBuffer(std::size_t n) : n_(n) {
        if (n > N)
            heap_.resize(n);
        else
            std::uninitialized_value_construct_n(local(), n);
    }
    SmallBuffer(std::size_t n, const T& fill) : n_(n) {
        if (n > N)
            heap_.assign(n, fill);
        else
            std::uninitialized_fill_n(local(), n, fill);
    }
    ~SmallBuffer() {
        // Elements in the raw bytes have to be destroyed by hand; those in heap_ are destroyed by
        // the vector.
        if (n_ <= N) std::destroy_n(local(), n_);
    }
    SmallBuffer(const SmallBuffer&) = delete;
    SmallBuffer& operator=(const SmallBuffer&) = delete;
    T* data() { return n_ > N ? heap_.data() : local(); }
    T& operator[](std::size_t i) { return data()[i]; }
    std::size_t size() const { return n_; }

private:
    // The elements are built inside a byte array, and std::launder is what gives a valid pointer
    // to them.
    T* local() { return std::launder(reinterpret_cast<T*>(local_)); }

    std::size_t n_;
    alignas(T) unsigned char local_[sizeof(T) * N];
    std::vector<T> heap_;
};

}  // namespace

// self must point to the interface this table describes, since the entry's casts start from there.
// A failing method yields DISP_E_EXCEPTION if excep is given and error information was left, else
// its own HRESULT. arg_err is an index into rgvarg and is set only when an argument the caller
// passed is to blame.
HRESULT DispatchTable::invoke_erased(void* self, DISPID member, const Guid& riid, std::uint16_t flags,
                                     DispParams* params, Variant* result, ExcepInfo* excep,
                                     std::uint32_t* arg_err) const {
    if (!riid.is_null()) return DISP_E_UNKNOWNINTERFACE;
    if (!self) return E_POINTER;
    if (!(flags & ALL_MEMBER_KINDS)) return E_INVALIDARG;
    DispParams none;
    const DispParams& dp = params ? *params : none;
    if ((dp.cArgs && !dp.rgvarg) || (dp.cNamedArgs && !dp.rgdispidNamedArgs) || dp.cNamedArgs > dp.cArgs)
        return E_INVALIDARG;

    try {
        HRESULT hr;
        const detail::TableEntry* entry = select_member(data_->entries, member, flags, dp, &hr);
        if (!entry) return hr;
        const MemberDesc& m = *entry->desc;
        const std::size_t total = m.params.size();
        // n bounds the parameters that arguments can fill, while total also covers a retval, which
        // goes out through result.
        const std::size_t n = m.arg_count();
        const bool is_put = m.kind == MemberKind::PropPut || m.kind == MemberKind::PropPutRef;

        // Where each parameter's argument stands in rgvarg (-1: not passed).
        constexpr std::size_t absent = no_param;
        SmallBuffer<std::size_t, 8> source(total, absent);
        bool named_indexes = false;  // named arguments other than the put value
        for (std::uint32_t i = 0; i < dp.cNamedArgs; ++i) {
            const DISPID pid = dp.rgdispidNamedArgs[i];
            std::size_t slot;
            if (pid == DISPID_PROPERTYPUT && is_put) {
                // The put value belongs to the last parameter, behind any indexes: for a put with
                // one index, n is 2 and the value goes to slot 1.
                slot = n - 1;
            } else if (pid >= 0 && static_cast<std::size_t>(pid) < n) {
                slot = static_cast<std::size_t>(pid);
                named_indexes = true;
            } else {
                set_arg_err(arg_err, i);
                return DISP_E_PARAMNOTFOUND;
            }
            // The same parameter was named twice.
            if (source[slot] != absent) {
                set_arg_err(arg_err, i);
                return DISP_E_PARAMNOTFOUND;
            }
            source[slot] = i;
        }
        const std::size_t positional = dp.cArgs - dp.cNamedArgs;
        if (positional > n) return DISP_E_BADPARAMCOUNT;
        for (std::size_t k = 0; k < positional; ++k) {
            // For a call f(a, b), rgvarg holds b, a: with cArgs 2, k = 0 gives index 1, which is
            // a. Named arguments stand at the front, so counting down from the end does not reach
            // them.
            const std::size_t index = dp.cArgs - 1 - k;  // the first argument stands last
            // A positional argument falls on a parameter that was also named. The index reported
            // is that of the named one.
            if (source[k] != absent) {
                set_arg_err(arg_err, source[k]);
                return DISP_E_PARAMNOTFOUND;
            }
            source[k] = index;
        }

        SmallBuffer<const Variant*, 8> inputs(total, nullptr);
        for (std::size_t k = 0; k < n; ++k) {
            const ParamDesc& p = m.params[k];
            const Variant* arg = source[k] != absent ? &dp.rgvarg[source[k]] : nullptr;
            // An argument passed as "missing" is treated as if it had been left out, and so gets
            // the default.
            if (arg && is_missing_value(*arg)) {
                if (!p.is_optional()) {
                    set_arg_err(arg_err, source[k]);
                    return DISP_E_PARAMNOTOPTIONAL;
                }
                arg = nullptr;
                source[k] = absent;  // nothing to write back into
            }
            if (!arg) {
                // Without named arguments a gap means that too few were passed. With them the
                // count may be right and the wrong parameter was left open, hence the other code.
                if (!p.is_optional()) return named_indexes ? DISP_E_PARAMNOTOPTIONAL : DISP_E_BADPARAMCOUNT;
                inputs[k] = &p.default_value;
            } else if (p.is_in()) {
                // For a pure [out] parameter the input stays null; what the caller's variable
                // holds is not passed on.
                inputs[k] = arg;
            }
        }
        if (!entry->binder) return DISP_E_MEMBERNOTFOUND;

        void* obj = self;
        // Each cast takes the result of the one before it, so their order matters. An entry the
        // interface declares itself has none.
        for (auto cast : entry->casts) obj = cast(obj);
        SmallBuffer<Variant, 8> outputs(total);
        detail::CallFrame frame{inputs.data(), outputs.data(), m.params.data(), no_param};
        // Only what this member leaves may become the exception information.
        clear_error_info();
        // Tells a method that ran and failed from a call that stopped before reaching it, for
        // instance on an argument that did not convert. Only the first kind may become exception
        // information.
        bool called = false;
        try {
            hr = entry->binder->call(obj, frame, &called);
        } catch (...) {
            // A thrown exception counts as a method that ran, so it is reported by the same path
            // as a returned failure.
            hr = hresult_from_current_exception(iid(), data_->desc->name);
            called = true;
        }
        if (!called) {
            // A failed parameter that was filled from its default has no place in rgvarg, so
            // arg_err is left alone.
            if (frame.failed_param < total && source[frame.failed_param] != absent)
                set_arg_err(arg_err, source[frame.failed_param]);
            return hr;
        }
        if (failed(hr)) {
            if (excep) {
                if (ComPtr<IErrorInfo> info = take_error_info()) {
                    const ErrorFields f = read_error_fields(info.get());
                    *excep = ExcepInfo{};
                    excep->bstrSource = f.source;
                    excep->bstrDescription = f.description;
                    excep->bstrHelpFile = f.help_file;
                    excep->dwHelpContext = f.help_context;
                    // The return value becomes DISP_E_EXCEPTION, so the method's own code travels
                    // in scode.
                    excep->scode = hr;
                    return DISP_E_EXCEPTION;
                }
            }
            return hr;
        }

        // Outputs are written back only after success. If one cannot be stored the loop stops
        // there, and those before it have already been written.
        for (std::size_t k = 0; k < n; ++k) {
            if (!m.params[k].is_out() || source[k] == absent) continue;
            const Variant& target = dp.rgvarg[source[k]];
            if (!target.is_byref()) continue;  // passed by value: the caller does not want it back
            const HRESULT w = target.assign_through(outputs[k]);
            if (failed(w)) {
                set_arg_err(arg_err, source[k]);
                return w;
            }
        }
        if (result) {
            if (m.has_retval())
                *result = std::move(outputs[total - 1]);
            else
                result->clear();
        }
        // Returns hr rather than S_OK, so that other success codes such as S_FALSE reach the
        // caller.
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// ---- client side ----

HRESULT dispatch_id_of(IDispatch* disp, std::u16string_view name, DISPID* id) {
    if (!disp || !id) return E_POINTER;
    // A string_view need not end in a null, which GetIDsOfNames relies on, so the name is copied.
    const std::u16string text(name);
    const char16_t* names[] = {text.c_str()};
    return disp->GetIDsOfNames(GUID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
}

// Looks up the member and its named arguments in one request, lays the arguments out for Invoke
// and translates a reported argument index back. Positions count through args first and then
// named, so with two positional arguments the first named one is number 2.
HRESULT dispatch_call(IDispatch* disp, std::u16string_view name, std::uint16_t flags, std::span<const Variant> args,
                      std::span<const NamedArg> named, Variant* result, ExcepInfo* excep, std::uint32_t* arg_err) {
    if (!disp) return E_POINTER;
    try {
        // The names, each ending in a null: the member's, then the named arguments'.
        SmallBuffer<char16_t, 64> member(name.size() + 1);
        // The buffer is one longer than the name and starts out zeroed, so its last element is the
        // closing null.
        std::copy(name.begin(), name.end(), member.data());
        SmallBuffer<const char16_t*, 4> names(1 + named.size());
        names[0] = member.data();
        for (std::size_t i = 0; i < named.size(); ++i) names[i + 1] = named[i].name.c_str();
        SmallBuffer<DISPID, 4> ids(names.size(), DISPID_UNKNOWN);
        HRESULT hr = disp->GetIDsOfNames(GUID_NULL, names.data(), static_cast<std::uint32_t>(names.size()),
                                         LOCALE_USER_DEFAULT, ids.data());
        if (failed(hr)) return hr;

        // rgvarg: named arguments first, then the positional ones last to first. Keep
        // for each entry its position in the caller's lists, for arg_err.
        const std::size_t count = args.size() + named.size();
        SmallBuffer<Variant, 6> argv(count);
        // One more entry than there are named arguments, as a put adds DISPID_PROPERTYPUT for its
        // value.
        SmallBuffer<DISPID, 4> named_ids(named.size() + 1, DISPID_UNKNOWN);
        SmallBuffer<std::size_t, 6> caller_pos(count, 0);
        std::size_t at = 0, named_count = 0;
        std::size_t positional = args.size();
        const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
        // In a put the last positional argument is the value. It goes out as a named argument at
        // the front, which leaves the others as indexes: args {1, 7} become rgvarg {7, 1} with
        // caller_pos {1, 0}.
        if (put && positional > 0) {
            --positional;
            argv[at] = args[positional];
            named_ids[named_count++] = DISPID_PROPERTYPUT;
            caller_pos[at++] = positional;
        }
        for (std::size_t i = 0; i < named.size(); ++i) {
            argv[at] = named[i].value;
            named_ids[named_count++] = ids[i + 1];
            caller_pos[at++] = args.size() + i;
        }
        // Without a put, args {10, 20} and one named value 5 give argv {5, 20, 10} and caller_pos
        // {2, 1, 0}, so an error at index 0 is reported as argument 2.
        for (std::size_t k = positional; k-- > 0;) {
            argv[at] = args[k];
            caller_pos[at++] = k;
        }
        DispParams dp{argv.data(), named_ids.data(), static_cast<std::uint32_t>(count),
                      static_cast<std::uint32_t>(named_count)};
        // Starts at a value no argument index has. If the callee leaves it alone or gives an index
        // beyond the arguments, the caller's arg_err is not touched.
        std::uint32_t err = std::numeric_limits<std::uint32_t>::max();
        hr = disp->Invoke(ids[0], GUID_NULL, LOCALE_USER_DEFAULT, flags, &dp, result, excep, &err);
        if (arg_err && err < count) *arg_err = static_cast<std::uint32_t>(caller_pos[err]);
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT dispatch_call(IDispatch* disp, std::u16string_view name, std::uint16_t flags, std::span<const Variant> args,
                      Variant* result, ExcepInfo* excep, std::uint32_t* arg_err) {
    return dispatch_call(disp, name, flags, args, std::span<const NamedArg>{}, result, excep, arg_err);
}

HRESULT dispatch_call(IDispatch* disp, std::u16string_view name, std::uint16_t flags,
                      std::initializer_list<Variant> args, Variant* result, ExcepInfo* excep, std::uint32_t* arg_err) {
    return dispatch_call(disp, name, flags, std::span<const Variant>(args.begin(), args.size()),
                         std::span<const NamedArg>{}, result, excep, arg_err);
}

}  // namespace zeta::automation
