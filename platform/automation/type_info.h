// Type information: plain description records of interfaces, enumerations, classes
// and libraries, the ITypeInfo / ITypeLib interfaces that answer questions about
// them, and the process-wide catalogue where modules publish their libraries by GUID.
//
// Descriptions are immutable once handed out and shared through shared_ptr, so a
// type info keeps what it describes alive. Interface descriptions are normally made
// by describe_interface (dispatch.h) and taken from the table with desc().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/automation/bstr.h"
#include "platform/automation/guid.h"
#include "platform/automation/idispatch.h"
#include "platform/automation/unknown.h"
#include "platform/automation/variant.h"

namespace zeta::automation {

/// A library GUID that no catalogue knows.
inline constexpr HRESULT TYPE_E_LIBNOTREGISTERED = hresult(0x8002801D);

/// Member identifier that names the type itself in GetDocumentation.
inline constexpr DISPID MEMBERID_NIL = DISPID_UNKNOWN;

/// What a member is. The values are the DISPATCH_ flags that reach it, so a set of
/// kinds is a mask of DISPATCH_METHOD | DISPATCH_PROPERTYGET | ...
enum class MemberKind : std::uint16_t {
    Method = DISPATCH_METHOD,
    PropGet = DISPATCH_PROPERTYGET,
    PropPut = DISPATCH_PROPERTYPUT,
    PropPutRef = DISPATCH_PROPERTYPUTREF,
};
inline constexpr std::uint16_t ALL_MEMBER_KINDS =
    DISPATCH_METHOD | DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF;
constexpr std::uint16_t kind_bit(MemberKind k) { return static_cast<std::uint16_t>(k); }
/// "method", "propget", "propput", "propputref".
std::string_view member_kind_name(MemberKind k);

// Parameter flags (the values type libraries use).
inline constexpr std::uint16_t PARAMFLAG_NONE = 0x00;
inline constexpr std::uint16_t PARAMFLAG_FIN = 0x01;
inline constexpr std::uint16_t PARAMFLAG_FOUT = 0x02;
inline constexpr std::uint16_t PARAMFLAG_FRETVAL = 0x08;
inline constexpr std::uint16_t PARAMFLAG_FOPT = 0x10;
inline constexpr std::uint16_t PARAMFLAG_FHASDEFAULT = 0x20;

/// One parameter of a member, in declaration order.
struct ParamDesc {
    std::u16string name{};
    /// VT_BSTR, VT_VARIANT, VT_ARRAY|VT_R4 ...; out, in-out and retval parameters
    /// carry VT_BYREF (a long* is VT_BYREF|VT_I4).
    VARTYPE vt = VT_VARIANT;
    std::uint16_t flags = PARAMFLAG_FIN;
    /// With PARAMFLAG_FOPT: what the member receives when the caller leaves the
    /// argument out (Variant::missing() for a VARIANT without declared default).
    Variant default_value{};
    /// Declared type name for display when the automation type says too little
    /// (an enumeration, a specific interface); empty otherwise.
    std::u16string type_name{};
    /// Interface a VT_UNKNOWN / VT_DISPATCH parameter asks its object for (null for
    /// plain IUnknown / IDispatch).
    Guid interface_iid{};

    bool is_in() const { return (flags & PARAMFLAG_FIN) != 0; }
    bool is_out() const { return (flags & PARAMFLAG_FOUT) != 0; }
    bool is_retval() const { return (flags & PARAMFLAG_FRETVAL) != 0; }
    bool is_optional() const { return (flags & PARAMFLAG_FOPT) != 0; }
    bool has_default() const { return (flags & PARAMFLAG_FHASDEFAULT) != 0; }
    /// The type without VT_BYREF.
    VARTYPE base_vt() const { return static_cast<VARTYPE>(vt & ~VT_BYREF); }
};

/// One member of an interface: a method or one accessor of a property (a property
/// with get and put is two members sharing a dispatch identifier and a name).
struct MemberDesc {
    DISPID dispid = DISPID_UNKNOWN;
    std::u16string name{};
    MemberKind kind = MemberKind::Method;
    std::u16string help_string{};
    std::uint32_t help_context = 0;
    /// Every parameter in C++ order; an [out, retval] parameter is the last one.
    std::vector<ParamDesc> params{};
    /// What a dispatch caller receives in *result: the retval's type without
    /// VT_BYREF, or VT_VOID when the member has no retval.
    VARTYPE result_vt = VT_VOID;
    bool hidden = false;
    bool restricted = false;

    /// Parameters a caller passes (all but the retval).
    std::size_t arg_count() const;
    /// Parameters a caller must pass.
    std::size_t required_count() const;
    bool has_retval() const { return !params.empty() && params.back().is_retval(); }
};

enum class InterfaceKind : std::uint8_t {
    Dual,      ///< derives from IDispatch; callable by slot and by dispatch identifier
    Dispatch,  ///< dispatch only (event interfaces): members reached through Invoke
    Custom,    ///< derives from IUnknown only
};

struct InterfaceDesc {
    std::u16string name{};
    Guid iid{};
    InterfaceKind kind = InterfaceKind::Dual;
    /// "IDispatch", "IUnknown" or the name of a described base.
    std::u16string base_name{};
    /// The described base, whose members come before ours in slot order; null when
    /// the base is IDispatch or IUnknown.
    std::shared_ptr<const InterfaceDesc> base{};
    std::u16string help_string{};
    std::uint32_t help_context = 0;
    bool hidden = false;
    /// Own members in slot order.
    std::vector<MemberDesc> members{};
};

struct EnumMember {
    std::u16string name{};
    std::int32_t value = 0;
    std::u16string help_string{};
};

struct EnumDesc {
    std::u16string name{};
    Guid guid{};  ///< may stay null
    std::u16string help_string{};
    std::uint32_t help_context = 0;
    bool hidden = false;
    std::vector<EnumMember> members{};
};

/// One interface a class names: its default interface, other interfaces, and the
/// event (source) interfaces.
struct ClassInterface {
    std::u16string name{};
    Guid iid{};
    bool is_default = false;
    bool is_source = false;
    bool restricted = false;
    /// The description when the interface is one of ours; null for an interface of
    /// another library (found through the library's imports when asked).
    std::shared_ptr<const InterfaceDesc> desc{};
};
/// A class interface entry for a described interface.
ClassInterface implements(std::shared_ptr<const InterfaceDesc> desc, bool is_default = false, bool is_source = false);

struct ClassDesc {
    std::u16string name{};
    Guid clsid{};
    std::u16string help_string{};
    std::uint32_t help_context = 0;
    bool creatable = true;
    bool hidden = false;
    bool aggregatable = false;
    bool control = false;
    std::vector<ClassInterface> interfaces{};
};

/// Names another library that this one imports types from.
struct LibraryRef {
    std::u16string name{};
    Guid guid{};
    std::uint16_t major = 1;
    std::uint16_t minor = 0;
};

enum class TypeKind : std::uint8_t {
    Enum = 0,
    Interface = 3,  ///< a custom (IUnknown-derived) interface
    Dispatch = 4,   ///< a dual or dispatch-only interface
    CoClass = 5,
};

/// One type of a library: an interface, an enumeration or a class.
class TypeDesc {
public:
    TypeDesc() = default;
    TypeDesc(std::shared_ptr<const InterfaceDesc> d) : v_(std::move(d)) {}
    TypeDesc(std::shared_ptr<const EnumDesc> d) : v_(std::move(d)) {}
    TypeDesc(std::shared_ptr<const ClassDesc> d) : v_(std::move(d)) {}
    TypeDesc(EnumDesc d) : v_(std::make_shared<const EnumDesc>(std::move(d))) {}
    TypeDesc(ClassDesc d) : v_(std::make_shared<const ClassDesc>(std::move(d))) {}

    const InterfaceDesc* as_interface() const;
    const EnumDesc* as_enum() const;
    const ClassDesc* as_class() const;
    std::shared_ptr<const InterfaceDesc> interface_ptr() const;
    bool is_null() const;

    TypeKind kind() const;
    const std::u16string& name() const;
    Guid guid() const;
    const std::u16string& help_string() const;
    std::uint32_t help_context() const;
    bool hidden() const;

private:
    std::variant<std::shared_ptr<const InterfaceDesc>, std::shared_ptr<const EnumDesc>,
                 std::shared_ptr<const ClassDesc>>
        v_;
};

struct LibraryDesc {
    std::u16string name{};
    Guid guid{};
    std::uint16_t major = 1;
    std::uint16_t minor = 0;
    LCID lcid = 0;
    /// The library's description ("... Type Library").
    std::u16string help_string{};
    std::uint32_t help_context = 0;
    std::u16string help_file{};
    std::vector<LibraryRef> imports{};
    /// In declaration order; type infos are numbered in this order.
    std::vector<TypeDesc> types{};
};

/// What GetTypeAttr tells about a type.
struct TypeAttr {
    Guid guid{};
    TypeKind kind = TypeKind::Dispatch;
    LCID lcid = 0;
    std::uint16_t major = 0;  ///< the containing library's version, 0.0 without one
    std::uint16_t minor = 0;
    std::uint32_t member_count = 0;     ///< own members of an interface
    std::uint32_t enum_count = 0;       ///< members of an enumeration
    std::uint32_t interface_count = 0;  ///< interfaces of a class; 1 for an interface with a described base
    bool dual = false;
    bool hidden = false;
    bool creatable = false;
    bool aggregatable = false;
    bool control = false;
};

struct LibAttr {
    Guid guid{};
    LCID lcid = 0;
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
};

struct ITypeLib;

/// Answers questions about one interface, enumeration or class. Records are copied
/// out. Lookups by dispatch identifier and by name cover the inherited members of
/// a described base too; member by index covers the type's own members.
struct ITypeInfo : IUnknown {
    ZETA_INTERFACE("{00020401-0000-0000-C000-000000000046}", IUnknown);

    virtual HRESULT GetTypeAttr(TypeAttr* out) = 0;
    /// The whole description record.
    virtual HRESULT GetTypeDesc(TypeDesc* out) = 0;
    /// Name, help string, help context and help file (the library's) of the type
    /// (MEMBERID_NIL) or of the first member with that dispatch identifier. Any of
    /// the out pointers may be null. TYPE_E_ELEMENTNOTFOUND for an unknown member.
    virtual HRESULT GetDocumentation(DISPID memid, Bstr* name, Bstr* help_string, std::uint32_t* help_context,
                                     Bstr* help_file) = 0;
    /// Own member number index (slot order); DISP_E_BADINDEX past the end.
    virtual HRESULT GetMember(std::uint32_t index, MemberDesc* out) = 0;
    /// First member with that dispatch identifier whose kind is in kinds (a mask of
    /// DISPATCH_ flags); TYPE_E_ELEMENTNOTFOUND when none.
    virtual HRESULT FindMember(DISPID id, std::uint16_t kinds, MemberDesc* out) = 0;
    /// As FindMember, by name without regard to case.
    virtual HRESULT FindMemberByName(const char16_t* name, std::uint16_t kinds, MemberDesc* out) = 0;
    /// The member name and then parameter names to dispatch identifiers and
    /// parameter positions, as IDispatch::GetIDsOfNames does.
    virtual HRESULT GetIDsOfNames(const char16_t* const* names, std::uint32_t count, DISPID* ids) = 0;
    /// Enumeration member number index; DISP_E_BADINDEX past the end, E_UNEXPECTED
    /// when the type is no enumeration.
    virtual HRESULT GetEnumMember(std::uint32_t index, EnumMember* out) = 0;
    /// Value of an enumeration member by name without regard to case.
    virtual HRESULT FindEnumValue(const char16_t* name, std::int32_t* value) = 0;
    /// Interface number index of a class; for an interface, index 0 is its base.
    virtual HRESULT GetImplType(std::uint32_t index, ClassInterface* out) = 0;
    /// Type info of GetImplType(index), looked up in this library, then in the
    /// published libraries; TYPE_E_ELEMENTNOTFOUND when nothing describes it.
    virtual HRESULT GetImplTypeInfo(std::uint32_t index, ITypeInfo** out) = 0;
    /// The library holding this type and the type's index in it.
    virtual HRESULT GetContainingTypeLib(ITypeLib** lib, std::uint32_t* index) = 0;

protected:
    ~ITypeInfo() = default;
};

/// A library of types.
struct ITypeLib : IUnknown {
    ZETA_INTERFACE("{00020402-0000-0000-C000-000000000046}", IUnknown);

    virtual std::uint32_t GetTypeInfoCount() = 0;
    /// DISP_E_BADINDEX past the end.
    virtual HRESULT GetTypeInfo(std::uint32_t index, ITypeInfo** out) = 0;
    virtual HRESULT GetTypeInfoType(std::uint32_t index, TypeKind* out) = 0;
    /// By interface, class or enumeration GUID; TYPE_E_ELEMENTNOTFOUND when absent.
    virtual HRESULT GetTypeInfoOfGuid(const Guid& guid, ITypeInfo** out) = 0;
    /// By type name without regard to case; TYPE_E_ELEMENTNOTFOUND when absent.
    virtual HRESULT FindTypeInfo(const char16_t* name, ITypeInfo** out) = 0;
    virtual HRESULT GetLibAttr(LibAttr* out) = 0;
    /// Of the library (index -1) or of type number index; out pointers may be null.
    virtual HRESULT GetDocumentation(std::int32_t index, Bstr* name, Bstr* help_string, std::uint32_t* help_context,
                                     Bstr* help_file) = 0;
    /// The whole description record, imports included.
    virtual HRESULT GetLibraryDesc(std::shared_ptr<const LibraryDesc>* out) = 0;

protected:
    ~ITypeLib() = default;
};

/// Builds a library. E_INVALIDARG (with error information) for a null library
/// GUID, an empty type, or two types with the same name or the same GUID.
HRESULT create_type_lib(std::shared_ptr<const LibraryDesc> desc, ITypeLib** out);
/// A type info of an interface that belongs to no library (GetContainingTypeLib
/// then looks for a published library that holds the interface).
ComPtr<ITypeInfo> make_type_info(std::shared_ptr<const InterfaceDesc> desc);

// The catalogue: the libraries published in this process, by library GUID. It lives
// in the shared automation library, so a module that publishes its library (at load
// or when first asked) makes it visible to every client in the process. Sources
// (a loaded module's DllGetTypeLib, added by the module loader) are asked for what
// is not published. Library and type info objects keep their own copies of the
// descriptions, so they stay valid after the module that described them unloads.

/// Publishes a library's description under its GUID, replacing one published
/// before. The catalogue keeps the description only (no live object, so a module
/// that publishes can still unload); each lookup hands out a new library object.
HRESULT publish_type_lib(ITypeLib* lib);
/// Builds and publishes a library; the library on success through out when given.
HRESULT publish_type_lib(std::shared_ptr<const LibraryDesc> desc, ITypeLib** out = nullptr);
/// Removes a published library; S_FALSE when none was published under that GUID.
HRESULT withdraw_type_lib(const Guid& libid);
/// A library published in this process; TYPE_E_LIBNOTREGISTERED when none.
HRESULT find_published_type_lib(const Guid& libid, ITypeLib** out);
/// The type info of an interface, class or enumeration in any published library;
/// TYPE_E_ELEMENTNOTFOUND when none holds it.
HRESULT find_published_type_info(const Guid& guid, ITypeInfo** out);

/// Signature of a module's DllGetTypeLib entry point.
using TypeLibSource = HRESULT (*)(const Guid& libid, ITypeLib** out);
inline constexpr const char* TYPE_LIB_ENTRY_POINT = "DllGetTypeLib";
/// Adds a place to look for libraries nobody published (a loaded module's
/// DllGetTypeLib). Adding one twice keeps one entry.
void add_type_lib_source(TypeLibSource source);
/// Removes it again, before the module is unloaded.
void remove_type_lib_source(TypeLibSource source);
/// A published library, else the first source that knows the GUID;
/// TYPE_E_LIBNOTREGISTERED when none does.
HRESULT find_type_lib(const Guid& libid, ITypeLib** out);

// Helpers over descriptions, shared by the dispatcher and the type infos.

/// Every member of an interface in slot order, those of described bases first.
std::vector<const MemberDesc*> all_members(const InterfaceDesc& desc);
/// IDispatch::GetIDsOfNames over a member list: names[0] is a member name, the
/// others parameter names of that member (retvals excluded), each mapped to its
/// position. Unknown names give DISPID_UNKNOWN and DISP_E_UNKNOWNNAME.
HRESULT ids_of_names(const std::vector<const MemberDesc*>& members, const char16_t* const* names,
                     std::uint32_t count, DISPID* ids);
/// IDL-style type of a parameter or result: "long", "BSTR*", "SAFEARRAY(float)".
std::string idl_type_name(VARTYPE vt);
/// One line describing a member for listings, e.g.
/// [id(0x000001c3), propget, helpstring("...")] long Timeout()
std::string format_member(const MemberDesc& m);

}  // namespace zeta::automation
