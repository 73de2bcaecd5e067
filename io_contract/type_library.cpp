/*
 * Assembles the description of the NvlIOUtils type library and publishes it. The private build
 * function gathers the interface descriptions from their dispatch tables, then appends the
 * enumerations and the classes, each of which refers to one interface description.
 * io_type_library_desc keeps the single result for the life of the process, and
 * publish_io_type_library passes it on and turns exceptions into an HRESULT. A member changed in a
 * dispatch table therefore reaches the library without an edit here, while a new interface,
 * enumeration or class has to be listed by hand.
 */
#include "io_contract/type_library.h"

#include "io_contract/enums.h"
#include "io_contract/errors.h"
#include "io_contract/interfaces.h"
#include "platform/automation/error_info.h"

namespace zeta::io {

using namespace automation;

namespace {

// The classes of the I/O library that implement these (platform/io_library) declare
// the same identifiers for their own use.
constexpr Guid kResponseClsid = Guid::literal("{AFF8D8DF-CE0D-11D3-98BB-00108301CB39}");
constexpr Guid kWriterClsid = Guid::literal("{AFF8D8E0-CE0D-11D3-98BB-00108301CB39}");
// The compiler does not compare these identifiers with the ones declared beside the
// implementations. A change on one side alone would make the library describe a class under an
// identifier by which nobody can create it.
constexpr Guid kNvlUtilsObjectClsid = Guid::literal("{AFF8D8E2-CE0D-11D3-98BB-00108301CB39}");

template <class I>
std::shared_ptr<const InterfaceDesc> desc_of() {
    return dispatch_table(dispatch_tag<I>{}).desc();
}

// The arguments are taken by value and moved into the description, and fields not set here keep
// the defaults of EnumDesc.
EnumDesc make_enum(std::u16string name, std::u16string help, std::vector<EnumMember> members) {
    EnumDesc e;
    e.name = std::move(name);
    e.help_string = std::move(help);
    e.members = std::move(members);
    return e;
}

// The numbers come from the constants in enums.h, while the names are repeated as text. Changing a
// value there is enough for it to appear here, but a new or renamed enumerator needs its own edit
// in this list.
std::vector<TypeDesc> enumerations() {
    return {
        make_enum(u"NvlIO_Logging", u"Kinds of log messages",
                  {{u"NvlIO_Logging_Info", NvlIO_Logging_Info, u"A plain message"},
                   {u"NvlIO_Logging_Error", NvlIO_Logging_Error, u"An error report"},
                   {u"NvlIO_Logging_Output", NvlIO_Logging_Output, u"Data sent to the instrument"},
                   {u"NvlIO_Logging_Input", NvlIO_Logging_Input, u"Data received from the instrument"}}),
        make_enum(u"NvlIO_SRQMechanism", u"Service-request notification mechanisms",
                  {{u"NvlIO_SRQMechanism_Poll", NvlIO_SRQMechanism_Poll, u"The client polls"},
                   {u"NvlIO_SRQMechanism_IOEvent", NvlIO_SRQMechanism_IOEvent, u"IO_Event_Fired events"}}),
        make_enum(u"NvlIO_ControlRequest", u"Requests of ControlRequest",
                  {{u"NvlIO_ControlRequest_InterfaceClear", NvlIO_ControlRequest_InterfaceClear, u""},
                   {u"NvlIO_ControlRequest_EndOfTransfer", NvlIO_ControlRequest_EndOfTransfer, u""}}),
        make_enum(u"NvlIO_StatusRequest", u"Requests of StatusRequest",
                  {{u"NvlIO_StatusRequest_REN", NvlIO_StatusRequest_REN, u""},
                   {u"NvlIO_StatusRequest_SRQ", NvlIO_StatusRequest_SRQ, u""},
                   {u"NvlIO_StatusRequest_NDAC", NvlIO_StatusRequest_NDAC, u""},
                   {u"NvlIO_StatusRequest_SystemController", NvlIO_StatusRequest_SystemController, u""},
                   {u"NvlIO_StatusRequest_ControllerInCharge", NvlIO_StatusRequest_ControllerInCharge, u""},
                   {u"NvlIO_StatusRequest_Talker", NvlIO_StatusRequest_Talker, u""},
                   {u"NvlIO_StatusRequest_Listener", NvlIO_StatusRequest_Listener, u""},
                   {u"NvlIO_StatusRequest_BoardNumber", NvlIO_StatusRequest_BoardNumber, u""},
                   {u"NvlIO_StatusRequest_Reserved", NvlIO_StatusRequest_Reserved, u""}}),
        make_enum(u"NvlIO_ItemKind", u"How response fields decode their items",
                  {{u"NvlIO_ItemKind_Fields", NvlIO_ItemKind_Fields, u"All fields as strings"},
                   {u"NvlIO_ItemKind_Long", NvlIO_ItemKind_Long, u"32-bit integers"},
                   {u"NvlIO_ItemKind_Real32Block", NvlIO_ItemKind_Real32Block, u"Blocks of 4-byte reals"},
                   {u"NvlIO_ItemKind_String", NvlIO_ItemKind_String, u"Strings"}}),
        make_enum(u"NvlIO_Parity", u"Serial parity",
                  {{u"NvlIO_Parity_None", NvlIO_Parity_None, u""},
                   {u"NvlIO_Parity_Odd", NvlIO_Parity_Odd, u""},
                   {u"NvlIO_Parity_Even", NvlIO_Parity_Even, u""}}),
        make_enum(u"NvlIO_Handshake", u"Serial handshake",
                  {{u"NvlIO_Handshake_None", NvlIO_Handshake_None, u""},
                   {u"NvlIO_Handshake_XonXoff", NvlIO_Handshake_XonXoff, u""},
                   {u"NvlIO_Handshake_RtsCts", NvlIO_Handshake_RtsCts, u""},
                   {u"NvlIO_Handshake_DtrDsr", NvlIO_Handshake_DtrDsr, u""}}),
    };
}

// Each class gets exactly one interface, entered with true as its default: the one a client works
// with when it creates the class without naming an interface.
ClassDesc make_class(std::u16string name, const Guid& clsid, std::u16string help,
                     std::shared_ptr<const InterfaceDesc> default_interface) {
    ClassDesc c;
    c.name = std::move(name);
    c.clsid = clsid;
    c.help_string = std::move(help);
    c.interfaces = {implements(std::move(default_interface), true)};
    return c;
}

// The finished list has 25 entries: 14 interfaces, 7 enumerations and 4 classes. The object is
// filled through a non-const pointer and returned as pointer to const, so after this function
// nobody changes it through the shared description.
std::shared_ptr<const LibraryDesc> build() {
    auto lib = std::make_shared<LibraryDesc>();
    lib->name = u"NvlIOUtils";
    lib->guid = LIBID_NvlIOUtils;
    lib->major = kNvlIOUtilsMajor;
    lib->minor = kNvlIOUtilsMinor;
    // Locale 0 marks the library as language-neutral.
    lib->lcid = 0;
    lib->help_string = u"Norvale I/O Automation Utilities";
    lib->help_file = std::u16string(kIOHelpFile);
    lib->types = {
        desc_of<IComponentInfo>(), desc_of<IIO>(),         desc_of<IIOGpib>(),         desc_of<IIOSerial>(),
        desc_of<IInitialize>(),    desc_of<IIOEvents>(),   desc_of<ILogEvents>(),      desc_of<IIOManager>(),
        desc_of<IIOCollection>(),  desc_of<IResponse>(),   desc_of<IResponseFields>(), desc_of<IWrite>(),
        desc_of<IIOUtility>(),     desc_of<IResponseSource>(),
    };
    // The temporary vector lives until the loop ends, and the non-const reference lets std::move
    // really move each description instead of copying its strings.
    for (TypeDesc& e : enumerations()) lib->types.push_back(std::move(e));
    lib->types.push_back(make_class(u"NvlIOManager", CLSID_NvlIOManager, u"NvlIOManager Class", desc_of<IIOManager>()));
    lib->types.push_back(make_class(u"Response", kResponseClsid, u"Response Class", desc_of<IResponse>()));
    lib->types.push_back(make_class(u"Writer", kWriterClsid, u"Writer Class", desc_of<IWrite>()));
    lib->types.push_back(
        make_class(u"NvlUtilsObject", kNvlUtilsObjectClsid, u"NvlUtilsObject Class", desc_of<IIOUtility>()));
    return lib;
}

}  // namespace

// The static is set on the first call, and later calls copy only the shared pointer. An exception
// from build leaves it unset, so a later call starts over.
std::shared_ptr<const LibraryDesc> io_type_library_desc() {
    static const std::shared_ptr<const LibraryDesc> desc = build();
    return desc;
}

// The function is noexcept, so an exception that got past the handler would end the process.
HRESULT publish_io_type_library(ITypeLib** out) noexcept {
    try {
        // Building the description happens inside the try as well, so a failing member table and a
        // failing publication reach the caller in the same way, as an HRESULT.
        return publish_type_lib(io_type_library_desc(), out);
    } catch (...) {
        // GUID_NULL is passed because the failure belongs to the library as a whole and to no
        // single interface.
        return hresult_from_current_exception(GUID_NULL, u"NvlIOUtils");
    }
}

}  // namespace zeta::io
