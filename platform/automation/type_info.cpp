/*
 * Describes interfaces, enums, classes and the libraries that hold them, and keeps a process-wide
 * catalogue of published libraries. A library description is checked and cloned by create_type_lib
 * and wrapped in a library object, which makes type info objects on demand; each of these holds a
 * reference back to its library. Publishing stores another clone of the description, not the
 * object, under the catalogue's mutex. Lookups work on a snapshot of that list and wrap what they
 * find in a new library object, and find_type_lib goes on to the registered sources. Free helpers
 * resolve names to dispatch identifiers and print members as IDL text.
 */
#include "platform/automation/type_info.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/automation/error_info.h"
#include "platform/automation/object.h"

namespace zeta::automation {

std::string_view member_kind_name(MemberKind k) {
    switch (k) {
        case MemberKind::Method: return "method";
        case MemberKind::PropGet: return "propget";
        case MemberKind::PropPut: return "propput";
        case MemberKind::PropPutRef: return "propputref";
    }
    // Reached only for a value outside the enumerators; keeps the function returning a printable
    // word.
    return "method";
}

// A return value is not something the caller passes, so it is not counted: three parameters with a
// retval give 2. Loops that stop at arg_count() rely on the retval being the last parameter.
std::size_t MemberDesc::arg_count() const { return has_retval() ? params.size() - 1 : params.size(); }

// Counts the non-optional arguments wherever they stand, so the result is a number of arguments
// and not the position of the last required one.
std::size_t MemberDesc::required_count() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < arg_count(); ++i)
        if (!params[i].is_optional()) ++n;
    return n;
}

ClassInterface implements(std::shared_ptr<const InterfaceDesc> desc, bool is_default, bool is_source) {
    ClassInterface ci;
    // A null desc leaves name and iid at their defaults. They are copied out here because desc is
    // moved away below.
    if (desc) {
        ci.name = desc->name;
        ci.iid = desc->iid;
    }
    ci.is_default = is_default;
    ci.is_source = is_source;
    ci.desc = std::move(desc);
    return ci;
}

// ---- TypeDesc ----

const InterfaceDesc* TypeDesc::as_interface() const {
    // get_if gives null when another kind of type is held, and the held pointer may itself be
    // null. Both cases come out as null here, which is why is_null() can be built from the three
    // as_ functions.
    auto* p = std::get_if<std::shared_ptr<const InterfaceDesc>>(&v_);
    return p ? p->get() : nullptr;
}
const EnumDesc* TypeDesc::as_enum() const {
    auto* p = std::get_if<std::shared_ptr<const EnumDesc>>(&v_);
    return p ? p->get() : nullptr;
}
const ClassDesc* TypeDesc::as_class() const {
    auto* p = std::get_if<std::shared_ptr<const ClassDesc>>(&v_);
    return p ? p->get() : nullptr;
}
std::shared_ptr<const InterfaceDesc> TypeDesc::interface_ptr() const {
    auto* p = std::get_if<std::shared_ptr<const InterfaceDesc>>(&v_);
    return p ? *p : nullptr;
}
bool TypeDesc::is_null() const { return !as_interface() && !as_enum() && !as_class(); }

// Every interface kind except Custom reports Dispatch, dual ones included; GetTypeAttr tells those
// apart with its dual flag. An empty TypeDesc falls through to CoClass, so test is_null() first
// where that matters.
TypeKind TypeDesc::kind() const {
    if (auto* i = as_interface()) return i->kind == InterfaceKind::Custom ? TypeKind::Interface : TypeKind::Dispatch;
    if (as_enum()) return TypeKind::Enum;
    return TypeKind::CoClass;
}

namespace {
// name() and help_string() return references, so an empty TypeDesc needs a string that outlives
// the call.
const std::u16string empty_text;
}

const std::u16string& TypeDesc::name() const {
    if (auto* i = as_interface()) return i->name;
    if (auto* e = as_enum()) return e->name;
    if (auto* c = as_class()) return c->name;
    return empty_text;
}
Guid TypeDesc::guid() const {
    if (auto* i = as_interface()) return i->iid;
    if (auto* e = as_enum()) return e->guid;
    if (auto* c = as_class()) return c->clsid;
    return Guid{};
}
const std::u16string& TypeDesc::help_string() const {
    if (auto* i = as_interface()) return i->help_string;
    if (auto* e = as_enum()) return e->help_string;
    if (auto* c = as_class()) return c->help_string;
    return empty_text;
}
std::uint32_t TypeDesc::help_context() const {
    if (auto* i = as_interface()) return i->help_context;
    if (auto* e = as_enum()) return e->help_context;
    if (auto* c = as_class()) return c->help_context;
    return 0;
}
bool TypeDesc::hidden() const {
    if (auto* i = as_interface()) return i->hidden;
    if (auto* e = as_enum()) return e->hidden;
    if (auto* c = as_class()) return c->hidden;
    return false;
}

// ---- description helpers ----

std::vector<const MemberDesc*> all_members(const InterfaceDesc& desc) {
    // The walk runs from the derived interface to its root, so the base chain must end in null.
    // The pointers returned point into desc and its bases and are valid only while those live.
    std::vector<const InterfaceDesc*> chain;
    for (const InterfaceDesc* d = &desc; d; d = d->base.get()) chain.push_back(d);
    std::vector<const MemberDesc*> out;
    // Reversed so that the root's members come first. With C derived from B derived from A the
    // result is A's, B's, then C's members, and a search that takes the first match therefore
    // prefers an inherited member to a later one of the same name or identifier.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        for (const MemberDesc& m : (*it)->members) out.push_back(&m);
    return out;
}

// names[0] is the member and the rest are its parameters. For {"Item", "Index", "Foo"}, where Item
// has dispatch identifier 5 and Index as its first parameter, ids becomes {5, 0, DISPID_UNKNOWN}
// and the result is DISP_E_UNKNOWNNAME: one unknown parameter does not stop the others from being
// resolved.
HRESULT ids_of_names(const std::vector<const MemberDesc*>& members, const char16_t* const* names,
                     std::uint32_t count, DISPID* ids) {
    if (!names || !ids) return E_POINTER;
    if (count == 0) return E_INVALIDARG;
    // Filled before any lookup, so that every early return below leaves all ids defined, and so
    // that the loop can use DISPID_UNKNOWN as its mark for "not found yet".
    std::fill(ids, ids + count, DISPID_UNKNOWN);
    if (!names[0]) return DISP_E_UNKNOWNNAME;
    const std::u16string_view wanted(names[0]);
    auto named = std::find_if(members.begin(), members.end(),
                              [&](const MemberDesc* m) { return equals_ignore_case(m->name, wanted); });
    if (named == members.end()) return DISP_E_UNKNOWNNAME;
    const DISPID id = (*named)->dispid;
    ids[0] = id;
    HRESULT hr = S_OK;
    for (std::uint32_t i = 1; i < count; ++i) {
        if (names[i]) {
            const std::u16string_view pname(names[i]);
            // Accessors of one property share the dispatch identifier; any of them may
            // declare the parameter (the put has the value, the get the indexes).
            for (const MemberDesc* m : members) {
                if (m->dispid != id) continue;
                // The identifier of a parameter is its position in the accessor that declares it.
                // Stopping at arg_count() keeps the retval from being found by name.
                for (std::size_t k = 0; k < m->arg_count(); ++k) {
                    if (equals_ignore_case(m->params[k].name, pname)) {
                        ids[i] = static_cast<DISPID>(k);
                        break;
                    }
                }
                // The first accessor that declares the name decides the position; without this a
                // later accessor could overwrite it with a different one.
                if (ids[i] != DISPID_UNKNOWN) break;
            }
        }
        // A null entry in names was skipped above and so counts as unknown too.
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

// Flags are peeled off from the outside in, by-reference before array: VT_BYREF|VT_ARRAY|VT_I4
// becomes "SAFEARRAY(long)*". A type without a name here prints as VT_ and its decimal number.
std::string idl_type_name(VARTYPE vt) {
    if (vt & VT_BYREF) return idl_type_name(static_cast<VARTYPE>(vt & ~VT_BYREF)) + "*";
    if (vt & VT_ARRAY) return "SAFEARRAY(" + idl_type_name(static_cast<VARTYPE>(vt & ~VT_ARRAY)) + ")";
    switch (vt) {
        case VT_EMPTY: return "EMPTY";
        case VT_NULL: return "NULL";
        case VT_I2: return "short";
        case VT_I4: return "long";
        case VT_R4: return "float";
        case VT_R8: return "double";
        case VT_CY: return "CURRENCY";
        case VT_DATE: return "DATE";
        case VT_BSTR: return "BSTR";
        case VT_DISPATCH: return "IDispatch*";
        case VT_ERROR: return "SCODE";
        case VT_BOOL: return "VARIANT_BOOL";
        case VT_VARIANT: return "VARIANT";
        case VT_UNKNOWN: return "IUnknown*";
        case VT_DECIMAL: return "DECIMAL";
        case VT_I1: return "char";
        case VT_UI1: return "unsigned char";
        case VT_UI2: return "unsigned short";
        case VT_UI4: return "unsigned long";
        case VT_I8: return "int64";
        case VT_UI8: return "uint64";
        case VT_INT: return "int";
        case VT_UINT: return "unsigned int";
        case VT_VOID: return "void";
        case VT_HRESULT: return "HRESULT";
        default: return fmt::format("VT_{}", vt);
    }
}

namespace {

std::string quoted(std::u16string_view text) {
    std::string s = "\"";
    // Escaping byte by byte works on UTF-8 because the bytes of a multi-byte character are never
    // equal to a quote or a backslash.
    for (char c : utf16_to_utf8(text)) {
        if (c == '"' || c == '\\') s += '\\';
        s += c;
    }
    return s + "\"";
}

// Default values as IDL writes them; only the scalar kinds a default can hold.
std::string default_text(const Variant& v) {
    switch (v.vt()) {
        case VT_BSTR: return quoted(v.as_bstr().view());
        case VT_I1: return std::to_string(v.as_i1());
        case VT_UI1: return std::to_string(v.as_ui1());
        case VT_I2: return std::to_string(v.as_i2());
        case VT_UI2: return std::to_string(v.as_ui2());
        case VT_I4: case VT_INT: return std::to_string(v.as_i4());
        case VT_UI4: case VT_UINT: return std::to_string(v.as_ui4());
        case VT_I8: return std::to_string(v.as_i8());
        case VT_UI8: return std::to_string(v.as_ui8());
        case VT_R4: return fmt::format("{}", v.as_r4());
        case VT_R8: case VT_DATE: return fmt::format("{}", v.as_r8());
        // A true VARIANT_BOOL is -1, all bits set, not 1.
        case VT_BOOL: return v.as_bool() ? "-1" : "0";
        // The cast to unsigned prints the bit pattern; a failure code is negative as a signed
        // number and would otherwise come out with a minus sign.
        case VT_ERROR: return fmt::format("0x{:08x}", static_cast<std::uint32_t>(v.as_error()));
        case VT_EMPTY: return "EMPTY";
        case VT_NULL: return "NULL";
        default: return "0";
    }
}

}  // namespace

// Builds one line of IDL. A property get with dispatch identifier 1 and a by-reference string
// retval gives: [id(0x00000001), propget] HRESULT Name([out, retval] BSTR* value).
std::string format_member(const MemberDesc& m) {
    std::string attrs = fmt::format("id(0x{:08x})", static_cast<std::uint32_t>(m.dispid));
    if (m.kind != MemberKind::Method) attrs += fmt::format(", {}", member_kind_name(m.kind));
    if (m.hidden) attrs += ", hidden";
    if (m.restricted) attrs += ", restricted";
    if (!m.help_string.empty()) attrs += ", helpstring(" + quoted(m.help_string) + ")";
    if (m.help_context) attrs += fmt::format(", helpcontext({})", m.help_context);
    std::string params;
    for (const ParamDesc& p : m.params) {
        std::string flags;
        auto add = [&](std::string_view f) {
            if (!flags.empty()) flags += ", ";
            flags += f;
        };
        if (p.is_in()) add("in");
        if (p.is_out()) add("out");
        if (p.is_retval()) add("retval");
        // A default value already makes the parameter one that can be left out, so only one of the
        // two attributes is printed.
        if (p.is_optional() && !p.has_default()) add("optional");
        if (p.has_default()) add("defaultvalue(" + default_text(p.default_value) + ")");
        std::string type = p.type_name.empty() ? idl_type_name(p.vt) : utf16_to_utf8(p.type_name);
        if (!p.type_name.empty()) {
            // idl_type_name adds its own stars, but a type given by name has none yet. An
            // interface gets one for being a pointer and another when passed by reference, so IFoo
            // can become "IFoo**", while a by-reference enum gets just one.
            if (p.base_vt() == VT_UNKNOWN || p.base_vt() == VT_DISPATCH) type += "*";
            if (p.vt & VT_BYREF) type += "*";
        }
        if (!params.empty()) params += ", ";
        params += fmt::format("[{}] {} {}", flags, type, utf16_to_utf8(p.name));
    }
    return fmt::format("[{}] HRESULT {}({})", attrs, utf16_to_utf8(m.name), params);
}

// ---- type infos and libraries ----

namespace {

// Descriptions handed in may have been allocated by a module's code: a shared_ptr's
// control block holds the routine that frees it, which goes away when the module
// unloads. Library and type info objects keep copies made here instead.
class Cloner {
public:
    // Copies an interface together with its whole base chain. Each source is copied once per
    // Cloner, so two interfaces with a common base still share one base object in the copy.
    std::shared_ptr<const InterfaceDesc> iface(const std::shared_ptr<const InterfaceDesc>& d) {
        if (!d) return nullptr;
        auto it = done_.find(d.get());
        if (it != done_.end()) return it->second;
        auto c = std::make_shared<InterfaceDesc>(*d);
        c->base = iface(d->base);
        // Keyed by the address of the source, so the sources must stay alive as long as the Cloner
        // is in use. Callers use a temporary Cloner while they hold the description.
        done_[d.get()] = c;
        return c;
    }
    TypeDesc type(const TypeDesc& t) {
        if (t.as_interface()) return TypeDesc(iface(t.interface_ptr()));
        if (const EnumDesc* e = t.as_enum()) return TypeDesc(std::make_shared<const EnumDesc>(*e));
        if (const ClassDesc* k = t.as_class()) {
            auto c = std::make_shared<ClassDesc>(*k);
            // Goes through iface() so that a class and the library's own type list end up pointing
            // at the same copy of an interface. Left out, the copied class would still hold the
            // caller's pointers.
            for (ClassInterface& ci : c->interfaces) ci.desc = iface(ci.desc);
            return TypeDesc(std::shared_ptr<const ClassDesc>(std::move(c)));
        }
        return TypeDesc();
    }
    std::shared_ptr<const LibraryDesc> library(const LibraryDesc& l) {
        // The copy starts out sharing its types with the source; the loop then replaces each of
        // them. The source is not changed.
        auto c = std::make_shared<LibraryDesc>(l);
        for (TypeDesc& t : c->types) t = type(t);
        return c;
    }

private:
    std::map<const InterfaceDesc*, std::shared_ptr<const InterfaceDesc>> done_;
};

// A null out means the caller does not want this text, which is not an error.
HRESULT copy_text(Bstr* out, std::u16string_view text) {
    if (out) *out = Bstr(text);
    return S_OK;
}

class TypeLibImpl;

// One type seen through ITypeInfo. Asking for something the kind of type does not have, such as
// the members of an enum, fails with E_UNEXPECTED or a not-found code. The reference in lib_ keeps
// the library alive for as long as one of its type infos is held.
class TypeInfoImpl final : public Object<TypeInfoImpl, ITypeInfo> {
public:
    // lib may be null for an interface that belongs to no library.
    TypeInfoImpl(TypeDesc type, ComPtr<ITypeLib> lib, std::shared_ptr<const LibraryDesc> lib_desc, std::uint32_t index)
        : type_(std::move(type)), lib_(std::move(lib)), lib_desc_(std::move(lib_desc)), index_(index) {}

    HRESULT GetTypeAttr(TypeAttr* out) override {
        if (!out) return E_POINTER;
        TypeAttr a;
        a.guid = type_.guid();
        a.kind = type_.kind();
        a.hidden = type_.hidden();
        // A standalone interface has no library, so the locale and version keep the defaults of
        // TypeAttr.
        if (lib_desc_) {
            a.lcid = lib_desc_->lcid;
            a.major = lib_desc_->major;
            a.minor = lib_desc_->minor;
        }
        if (auto* i = type_.as_interface()) {
            // Counts the interface's own members only, matching the range GetMember accepts.
            // FindMember and FindMemberByName also search inherited members.
            a.member_count = static_cast<std::uint32_t>(i->members.size());
            // A base counts as the one implemented type, which GetImplType returns at index 0.
            a.interface_count = i->base ? 1 : 0;
            a.dual = i->kind == InterfaceKind::Dual;
        } else if (auto* e = type_.as_enum()) {
            a.enum_count = static_cast<std::uint32_t>(e->members.size());
        } else if (auto* c = type_.as_class()) {
            a.interface_count = static_cast<std::uint32_t>(c->interfaces.size());
            a.creatable = c->creatable;
            a.aggregatable = c->aggregatable;
            a.control = c->control;
        }
        *out = a;
        return S_OK;
    }

    HRESULT GetTypeDesc(TypeDesc* out) override {
        if (!out) return E_POINTER;
        *out = type_;
        return S_OK;
    }

    HRESULT GetDocumentation(DISPID memid, Bstr* name, Bstr* help_string, std::uint32_t* help_context,
                             Bstr* help_file) override {
        // Set before the member is looked up, so the help file is filled in even when the call
        // then returns TYPE_E_ELEMENTNOTFOUND.
        copy_text(help_file, lib_desc_ ? std::u16string_view(lib_desc_->help_file) : std::u16string_view{});
        if (memid == MEMBERID_NIL) {
            copy_text(name, type_.name());
            copy_text(help_string, type_.help_string());
            if (help_context) *help_context = type_.help_context();
            return S_OK;
        }
        // The accessors of a property share an identifier, so the text comes from the first of
        // them in all_members order.
        const MemberDesc* m = find(memid, ALL_MEMBER_KINDS);
        if (!m) return TYPE_E_ELEMENTNOTFOUND;
        copy_text(name, m->name);
        copy_text(help_string, m->help_string);
        if (help_context) *help_context = m->help_context;
        return S_OK;
    }

    HRESULT GetMember(std::uint32_t index, MemberDesc* out) override {
        if (!out) return E_POINTER;
        auto* i = type_.as_interface();
        if (!i) return E_UNEXPECTED;
        if (index >= i->members.size()) return DISP_E_BADINDEX;
        *out = i->members[index];
        return S_OK;
    }

    // kinds is a mask of kind_bit values, which lets a caller pick the get or the put among
    // accessors with the same identifier. A mask of 0 matches nothing.
    HRESULT FindMember(DISPID id, std::uint16_t kinds, MemberDesc* out) override {
        if (!out) return E_POINTER;
        const MemberDesc* m = find(id, kinds);
        if (!m) return TYPE_E_ELEMENTNOTFOUND;
        *out = *m;
        return S_OK;
    }

    HRESULT FindMemberByName(const char16_t* name, std::uint16_t kinds, MemberDesc* out) override {
        if (!out || !name) return E_POINTER;
        auto* i = type_.as_interface();
        if (!i) return TYPE_E_ELEMENTNOTFOUND;
        for (const MemberDesc* m : all_members(*i)) {
            if ((kind_bit(m->kind) & kinds) && equals_ignore_case(m->name, name)) {
                *out = *m;
                return S_OK;
            }
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }

    HRESULT GetIDsOfNames(const char16_t* const* names, std::uint32_t count, DISPID* ids) override {
        auto* i = type_.as_interface();
        if (!i) {
            if (!names || !ids) return E_POINTER;
            // Enums and classes have no members to name, but ids is still filled, as ids_of_names
            // does, so that a caller never reads unset entries.
            std::fill(ids, ids + count, DISPID_UNKNOWN);
            return DISP_E_UNKNOWNNAME;
        }
        return ids_of_names(all_members(*i), names, count, ids);
    }

    HRESULT GetEnumMember(std::uint32_t index, EnumMember* out) override {
        if (!out) return E_POINTER;
        auto* e = type_.as_enum();
        if (!e) return E_UNEXPECTED;
        if (index >= e->members.size()) return DISP_E_BADINDEX;
        *out = e->members[index];
        return S_OK;
    }

    HRESULT FindEnumValue(const char16_t* name, std::int32_t* value) override {
        if (!name || !value) return E_POINTER;
        auto* e = type_.as_enum();
        if (!e) return E_UNEXPECTED;
        for (const EnumMember& m : e->members) {
            if (equals_ignore_case(m.name, name)) {
                *value = m.value;
                return S_OK;
            }
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }

    HRESULT GetImplType(std::uint32_t index, ClassInterface* out) override {
        if (!out) return E_POINTER;
        if (auto* c = type_.as_class()) {
            if (index >= c->interfaces.size()) return DISP_E_BADINDEX;
            *out = c->interfaces[index];
            return S_OK;
        }
        if (auto* i = type_.as_interface()) {
            // An interface has at most one implemented type, its base, so any index but 0 is out
            // of range.
            if (index != 0 || !i->base) return DISP_E_BADINDEX;
            *out = implements(i->base);
            return S_OK;
        }
        return E_UNEXPECTED;
    }

    HRESULT GetImplTypeInfo(std::uint32_t index, ITypeInfo** out) override;

    HRESULT GetContainingTypeLib(ITypeLib** lib, std::uint32_t* index) override {
        if (!lib) return E_POINTER;
        *lib = nullptr;
        if (lib_) {
            if (index) *index = index_;
            return lib_.copy_to(lib);
        }
        // A standalone interface: the library that published it, if any.
        ComPtr<ITypeInfo> published;
        // A type info found in the catalogue is made by a library object and has lib_ set, so this
        // call goes one level deep and ends in the branch above.
        if (succeeded(find_published_type_info(type_.guid(), published.put())) && published)
            return published->GetContainingTypeLib(lib, index);
        return TYPE_E_ELEMENTNOTFOUND;
    }

private:
    // Returns a pointer into type_, valid while this object lives, or null for a type that is not
    // an interface.
    const MemberDesc* find(DISPID id, std::uint16_t kinds) const {
        auto* i = type_.as_interface();
        if (!i) return nullptr;
        for (const MemberDesc* m : all_members(*i))
            if (m->dispid == id && (kind_bit(m->kind) & kinds)) return m;
        return nullptr;
    }

    TypeDesc type_;
    ComPtr<ITypeLib> lib_;
    std::shared_ptr<const LibraryDesc> lib_desc_;
    // Position in the library's types; read only when lib_ is set.
    std::uint32_t index_;
};

// A view over a description that is never changed, so several library objects can share one
// description.
class TypeLibImpl final : public Object<TypeLibImpl, ITypeLib> {
public:
    explicit TypeLibImpl(std::shared_ptr<const LibraryDesc> desc) : desc_(std::move(desc)) {}

    std::uint32_t GetTypeInfoCount() override { return static_cast<std::uint32_t>(desc_->types.size()); }

    HRESULT GetTypeInfo(std::uint32_t index, ITypeInfo** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (index >= desc_->types.size()) return DISP_E_BADINDEX;
        // Made on demand: a type info holds its library, so the library cannot hold them.
        *out = new TypeInfoImpl(desc_->types[index], ComPtr<ITypeLib>(this), desc_, index);
        return S_OK;
    }

    HRESULT GetTypeInfoType(std::uint32_t index, TypeKind* out) override {
        if (!out) return E_POINTER;
        if (index >= desc_->types.size()) return DISP_E_BADINDEX;
        *out = desc_->types[index].kind();
        return S_OK;
    }

    HRESULT GetTypeInfoOfGuid(const Guid& guid, ITypeInfo** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // Types without a GUID report a null one, so a search for the null GUID would otherwise
        // return the first of those.
        if (guid.is_null()) return TYPE_E_ELEMENTNOTFOUND;
        for (std::size_t i = 0; i < desc_->types.size(); ++i)
            if (desc_->types[i].guid() == guid) return GetTypeInfo(static_cast<std::uint32_t>(i), out);
        return TYPE_E_ELEMENTNOTFOUND;
    }

    HRESULT FindTypeInfo(const char16_t* name, ITypeInfo** out) override {
        if (!out || !name) return E_POINTER;
        *out = nullptr;
        for (std::size_t i = 0; i < desc_->types.size(); ++i)
            if (equals_ignore_case(desc_->types[i].name(), name)) return GetTypeInfo(static_cast<std::uint32_t>(i), out);
        return TYPE_E_ELEMENTNOTFOUND;
    }

    HRESULT GetLibAttr(LibAttr* out) override {
        if (!out) return E_POINTER;
        *out = LibAttr{desc_->guid, desc_->lcid, desc_->major, desc_->minor};
        return S_OK;
    }

    HRESULT GetDocumentation(std::int32_t index, Bstr* name, Bstr* help_string, std::uint32_t* help_context,
                             Bstr* help_file) override {
        // Index -1 stands for the library itself and 0 upwards for its types. The size is cast to
        // signed because comparing -1 with an unsigned size would turn it into a huge number.
        if (index < -1 || index >= static_cast<std::int32_t>(desc_->types.size())) return DISP_E_BADINDEX;
        copy_text(help_file, desc_->help_file);
        if (index == -1) {
            copy_text(name, desc_->name);
            copy_text(help_string, desc_->help_string);
            if (help_context) *help_context = desc_->help_context;
        } else {
            const TypeDesc& t = desc_->types[static_cast<std::size_t>(index)];
            copy_text(name, t.name());
            copy_text(help_string, t.help_string());
            if (help_context) *help_context = t.help_context();
        }
        return S_OK;
    }

    HRESULT GetLibraryDesc(std::shared_ptr<const LibraryDesc>* out) override {
        // Hands out the shared description, not a copy; a caller that must outlive the module that
        // made it clones it, as publish_type_lib does.
        if (!out) return E_POINTER;
        *out = desc_;
        return S_OK;
    }

private:
    std::shared_ptr<const LibraryDesc> desc_;
};

// Searches from the nearest place outwards: the own library, the libraries it imports, the whole
// catalogue, and last a standalone type info made from the description. Only the last has no
// library of its own.
HRESULT TypeInfoImpl::GetImplTypeInfo(std::uint32_t index, ITypeInfo** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ClassInterface ci;
    HRESULT hr = GetImplType(index, &ci);
    if (failed(hr)) return hr;
    // Prefer an entry of a library, so that the type info knows where it belongs.
    if (lib_ && succeeded(lib_->GetTypeInfoOfGuid(ci.iid, out))) return S_OK;
    if (lib_desc_) {
        // Imports are resolved through find_type_lib, so a library that is not yet published can
        // still be supplied by a source. An import that cannot be found is passed over.
        for (const LibraryRef& ref : lib_desc_->imports) {
            ComPtr<ITypeLib> imported;
            if (succeeded(find_type_lib(ref.guid, imported.put())) && succeeded(imported->GetTypeInfoOfGuid(ci.iid, out)))
                return S_OK;
        }
    }
    if (succeeded(find_published_type_info(ci.iid, out))) return S_OK;
    if (ci.desc) {
        *out = make_type_info(ci.desc).detach();
        return S_OK;
    }
    return TYPE_E_ELEMENTNOTFOUND;
}

// The catalogue keeps descriptions, not library objects: a held object would count
// as a live object of the module and keep it from ever unloading. Every lookup
// hands out a new library object over the published description.
struct Catalogue {
    // Guards both lists below. It is not recursive, so no function that takes it may be called
    // while it is held.
    std::mutex mutex;
    // At most one entry for each library GUID, because publishing the same GUID again replaces the
    // entry in place.
    std::vector<std::shared_ptr<const LibraryDesc>> libs;
    std::vector<TypeLibSource> sources;
};

Catalogue& catalogue() {
    // Created on first use, so publishing also works from the initialisers of other static
    // objects.
    static Catalogue c;
    return c;
}

// Returns a copy of the list so that callers can walk it without the lock and call functions that
// take it again. The shared pointers keep a description alive even if it is withdrawn meanwhile.
std::vector<std::shared_ptr<const LibraryDesc>> published_libraries() {
    Catalogue& c = catalogue();
    std::lock_guard lock(c.mutex);
    return c.libs;
}

}  // namespace

HRESULT create_type_lib(std::shared_ptr<const LibraryDesc> desc, ITypeLib** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto fail = [&](const std::string& why) {
        return report_error(E_INVALIDARG, GUID_NULL, u"TypeLib", utf8_to_utf16(why));
    };
    // Unlike the failures below, a null description sets no error information.
    if (!desc) return E_INVALIDARG;
    if (desc->guid.is_null()) return fail("type library " + utf16_to_utf8(desc->name) + " has no GUID");
    for (std::size_t i = 0; i < desc->types.size(); ++i) {
        const TypeDesc& t = desc->types[i];
        if (t.is_null()) return fail(fmt::format("type {} of library {} is empty", i, utf16_to_utf8(desc->name)));
        // Compares each type with the earlier ones only, so every pair is checked once: four types
        // take six comparisons.
        for (std::size_t j = 0; j < i; ++j) {
            const TypeDesc& o = desc->types[j];
            if (equals_ignore_case(t.name(), o.name()))
                return fail("type library " + utf16_to_utf8(desc->name) + " holds two types named " +
                            utf16_to_utf8(t.name()));
            // Several types may have no GUID; only real ones must differ.
            if (!t.guid().is_null() && t.guid() == o.guid())
                return fail("types " + utf16_to_utf8(o.name()) + " and " + utf16_to_utf8(t.name()) +
                            " have the same GUID " + t.guid().to_string());
        }
    }
    try {
        *out = new TypeLibImpl(Cloner().library(*desc));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

ComPtr<ITypeInfo> make_type_info(std::shared_ptr<const InterfaceDesc> desc) {
    if (!desc) return nullptr;
    // adopt takes over the reference the new object starts with instead of adding a second one,
    // which would never be released.
    return ComPtr<ITypeInfo>::adopt(new TypeInfoImpl(TypeDesc(Cloner().iface(desc)), nullptr, nullptr, 0));
}

HRESULT publish_type_lib(ITypeLib* lib) {
    if (!lib) return E_POINTER;
    std::shared_ptr<const LibraryDesc> desc;
    HRESULT hr = lib->GetLibraryDesc(&desc);
    if (failed(hr)) return hr;
    if (!desc) return E_INVALIDARG;
    // Cloned even though create_type_lib has done so already, because lib may be another
    // implementation of ITypeLib whose description belongs to a module.
    desc = Cloner().library(*desc);
    Catalogue& c = catalogue();
    // Must stay declared above the lock: locals are destroyed in reverse order, so the mutex is
    // released before the old description is freed. Library objects already handed out keep the
    // old one alive.
    std::shared_ptr<const LibraryDesc> replaced;  // dropped outside the lock
    std::lock_guard lock(c.mutex);
    for (auto& held : c.libs) {
        if (held->guid == desc->guid) {
            replaced = std::exchange(held, std::move(desc));
            return S_OK;
        }
    }
    c.libs.push_back(std::move(desc));
    return S_OK;
}

// Creates and publishes in one step. out may be null, and it is written only when both steps
// succeed.
HRESULT publish_type_lib(std::shared_ptr<const LibraryDesc> desc, ITypeLib** out) {
    ComPtr<ITypeLib> lib;
    HRESULT hr = create_type_lib(std::move(desc), lib.put());
    if (failed(hr)) return hr;
    hr = publish_type_lib(lib.get());
    if (failed(hr)) return hr;
    if (out) *out = lib.detach();
    return S_OK;
}

HRESULT withdraw_type_lib(const Guid& libid) {
    Catalogue& c = catalogue();
    std::shared_ptr<const LibraryDesc> removed;
    std::lock_guard lock(c.mutex);
    auto it = std::find_if(c.libs.begin(), c.libs.end(), [&](const auto& d) { return d->guid == libid; });
    // S_FALSE still counts as success, so withdrawing a library that is not there is no error.
    if (it == c.libs.end()) return S_FALSE;
    removed = std::move(*it);
    c.libs.erase(it);
    return S_OK;
}

HRESULT find_published_type_lib(const Guid& libid, ITypeLib** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    for (auto& desc : published_libraries()) {
        if (desc->guid != libid) continue;
        try {
            *out = new TypeLibImpl(desc);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    return TYPE_E_LIBNOTREGISTERED;
}

HRESULT find_published_type_info(const Guid& guid, ITypeInfo** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (guid.is_null()) return TYPE_E_ELEMENTNOTFOUND;
    for (auto& desc : published_libraries()) {
        for (const TypeDesc& t : desc->types) {
            if (t.guid() != guid) continue;
            ComPtr<ITypeLib> lib;
            // Looks the library up again by its GUID, after the snapshot was taken. If it was
            // withdrawn in between, this fails with TYPE_E_LIBNOTREGISTERED.
            HRESULT hr = find_published_type_lib(desc->guid, lib.put());
            if (failed(hr)) return hr;
            return lib->GetTypeInfoOfGuid(guid, out);
        }
    }
    return TYPE_E_ELEMENTNOTFOUND;
}

void add_type_lib_source(TypeLibSource source) {
    if (!source) return;
    Catalogue& c = catalogue();
    std::lock_guard lock(c.mutex);
    // A source is kept once however often it is added, so a single removal takes it out.
    if (std::find(c.sources.begin(), c.sources.end(), source) == c.sources.end()) c.sources.push_back(source);
}

void remove_type_lib_source(TypeLibSource source) {
    Catalogue& c = catalogue();
    std::lock_guard lock(c.mutex);
    std::erase(c.sources, source);
}

HRESULT find_type_lib(const Guid& libid, ITypeLib** out) {
    HRESULT hr = find_published_type_lib(libid, out);
    // Stopping on E_POINTER keeps a null out from reaching the write below. Any other failure goes
    // on to the sources, with *out already null.
    if (succeeded(hr) || hr == E_POINTER) return hr;
    std::vector<TypeLibSource> sources;
    {
        Catalogue& c = catalogue();
        std::lock_guard lock(c.mutex);
        sources = c.sources;
    }
    // Called outside the lock: a source may itself look into this catalogue.
    for (TypeLibSource s : sources) {
        ITypeLib* lib = nullptr;
        // A source that reports success but gives no library is treated as not having it, and the
        // next one is asked.
        if (succeeded(s(libid, &lib)) && lib) {
            *out = lib;
            return S_OK;
        }
    }
    return TYPE_E_LIBNOTREGISTERED;
}

}  // namespace zeta::automation
