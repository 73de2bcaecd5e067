// Type information: a library of an interface with a described base, an
// enumeration and classes, looked up by index, GUID, name and dispatch identifier;
// class flags and interface lists; invalid libraries; the catalogue of published
// libraries with its sources; and the type info an object's IDispatch hands out.
#include "platform/automation/type_info.h"

#include <gtest/gtest.h>

#include "platform/automation/dispatch.h"
#include "platform/automation/error_info.h"
#include "platform/automation/object.h"

using namespace zeta::automation;

namespace {

// Checks type libraries from description to lookup. make_library gathers two interface tables, an
// enumeration and two classes into one description, and create_type_lib turns it into the library
// that the fixture's tests query. Expected indices, counts and strings come from that description,
// so a change there shifts expectations in several tests. The catalogue tests work on state shared
// by the whole process, so they withdraw their library or remove their source at the end.
// CAnalyzer supplies a live object whose IDispatch must hand out type info tied to the published
// library.
struct IComponent : IDispatch {
    ZETA_INTERFACE("{5B1E7C40-8D2A-4F61-B3A9-6C0D00000001}", IDispatch);
    virtual HRESULT get_Version(Bstr* value) = 0;

protected:
    ~IComponent() = default;
};

struct IAnalyzer : IComponent {
    ZETA_INTERFACE("{5B1E7C40-8D2A-4F61-B3A9-6C0D00000002}", IComponent);
    virtual HRESULT get_Span(double* value) = 0;
    virtual HRESULT put_Span(double value) = 0;
    virtual HRESULT Preset() = 0;
    virtual HRESULT SaveImage(const Bstr& file, std::int32_t format) = 0;

protected:
    ~IAnalyzer() = default;
};

const Guid kLibId = Guid::literal("{5B1E7C40-8D2A-4F61-B3A9-6C0D000000A0}");
// Identifies EventsLib, which make_library imports. The deliberately invalid libraries borrow it
// as a well-formed GUID, which does no harm because they are never published.
const Guid kOtherLibId = Guid::literal("{5B1E7C40-8D2A-4F61-B3A9-6C0D000000A1}");
const Guid kEventsIid = Guid::literal("{5B1E7C40-8D2A-4F61-B3A9-6C0D000000E0}");
const Guid kFormatGuid = Guid::literal("{5B1E7C40-8D2A-4F61-B3A9-6C0D000000F0}");
const Guid kAnalyzerClsid = Guid::literal("{5B1E7C40-8D2A-4F61-B3A9-6C0D000000C1}");
const Guid kCoreClsid = Guid::literal("{5B1E7C40-8D2A-4F61-B3A9-6C0D000000C2}");

const InterfaceTable<IComponent>& dispatch_table(dispatch_tag<IComponent>) {
    static const InterfaceTable<IComponent> table =
        describe_interface<IComponent>(u"IComponent", u"Component information", {.hidden = true})
            .propget(1, u"Version", &IComponent::get_Version, u"Version text");
    return table;
}

const InterfaceTable<IAnalyzer>& dispatch_table(dispatch_tag<IAnalyzer>) {
    // inherits links to the IComponent table without copying its members, so the interface has
    // four members of its own and Version is reached through the base. help_context(49) applies to
    // the method added just before it, Preset. The Format parameter names its enumeration by text,
    // and its default of 100 equals ImageFormat_UseSuffix.
    static const InterfaceTable<IAnalyzer> table =
        describe_interface<IAnalyzer>(u"IAnalyzer", u"The analyzer", {.help_context = 7})
            .inherits(dispatch_table(dispatch_tag<IComponent>{}))
            .propget(0x100, u"Span", &IAnalyzer::get_Span, u"Set/get the frequency span.")
            .propput(0x100, u"Span", &IAnalyzer::put_Span, u"Set/get the frequency span.")
            .method(0x101, u"Preset", &IAnalyzer::Preset, u"Performs a preset.")
            .help_context(49)
            .method(0x102, u"SaveImage", &IAnalyzer::SaveImage, u"Saves the screen",
                    {in(u"FileName"), opt(u"Format", 100).type(u"ImageFormat")});
    return table;
}

const InterfaceTable<IDispatch>& log_events() {
    // There is no C++ interface with methods to point at, so the member is declared with explicit
    // variant types instead of having them deduced from a method pointer. The resulting type is
    // not dual.
    static const InterfaceTable<IDispatch> table =
        describe_dispinterface(u"ILogEvents", kEventsIid, u"Log events")
            .declare(1, u"WriteLog", MemberKind::Method, u"",
                     {in(u"Source", VT_BSTR), in(u"Logging", VT_I4), in(u"LogMessage", VT_BSTR)});
    return table;
}

// Builds a new description on each call, so a test can alter a copy without touching the others.
// The order of types fixes the indices the tests use: IComponent 0, IAnalyzer 1, ImageFormat 2,
// Analyzer 3, Core 4.
std::shared_ptr<const LibraryDesc> make_library() {
    auto lib = std::make_shared<LibraryDesc>();
    lib->name = u"AnalyzerLib";
    lib->guid = kLibId;
    lib->major = 1;
    lib->minor = 2;
    lib->lcid = 0x409;
    lib->help_string = u"Analyzer Automation Server";
    lib->help_file = u"Analyzer.hlp";
    // ILogEvents is named by the Analyzer class but is not among this library's types. The import
    // tells the lookup which library describes it.
    lib->imports = {{u"EventsLib", kOtherLibId, 1, 0}};
    lib->types = {
        dispatch_table(dispatch_tag<IComponent>{}).desc(),
        dispatch_table(dispatch_tag<IAnalyzer>{}).desc(),
        EnumDesc{.name = u"ImageFormat",
                 .guid = kFormatGuid,
                 .help_string = u"Screen image formats",
                 .members = {{u"ImageFormat_BMP", 0, u""}, {u"ImageFormat_GIF", 3, u""}, {u"ImageFormat_UseSuffix", 100, u"By extension"}}},
        ClassDesc{.name = u"Analyzer",
                  .clsid = kAnalyzerClsid,
                  .help_string = u"Analyzer Class",
                  .creatable = true,
                  .aggregatable = true,
                  .interfaces = {implements(dispatch_table(dispatch_tag<IAnalyzer>{}).desc(), true),
                                 ClassInterface{.name = u"ILogEvents", .iid = kEventsIid, .is_default = true,
                                                .is_source = true}}},
        ClassDesc{.name = u"Core", .clsid = kCoreClsid, .creatable = false, .hidden = true},
    };
    return lib;
}

class TypeLibTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the bodies can use lib without
    // checking it.
    void SetUp() override { ASSERT_EQ(create_type_lib(make_library(), lib.put()), S_OK); }
    // Uses EXPECT because the ASSERT macros need a function that returns void. A failed lookup is
    // therefore recorded with the name, and the calling test carries on.
    ComPtr<ITypeInfo> info(const char16_t* name) {
        ComPtr<ITypeInfo> ti;
        EXPECT_EQ(lib->FindTypeInfo(name, ti.put()), S_OK) << utf16_to_utf8(name);
        return ti;
    }
    ComPtr<ITypeLib> lib;
};

TEST_F(TypeLibTest, LibraryAttributesAndDocumentation) {
    EXPECT_EQ(lib->GetTypeInfoCount(), 5u);
    LibAttr a;
    ASSERT_EQ(lib->GetLibAttr(&a), S_OK);
    EXPECT_EQ(a.guid, kLibId);
    EXPECT_EQ(a.lcid, 0x409u);
    EXPECT_EQ(a.major, 1);
    EXPECT_EQ(a.minor, 2);
    Bstr name, doc, file;
    // Starts at 99 so that the 0 expected below proves the call wrote the value.
    std::uint32_t ctx = 99;
    // Index -1 asks for the documentation of the library itself; indices from 0 upwards ask for
    // one of its types.
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, &ctx, &file), S_OK);
    EXPECT_EQ(name, u"AnalyzerLib");
    EXPECT_EQ(doc, u"Analyzer Automation Server");
    EXPECT_EQ(ctx, 0u);
    EXPECT_EQ(file, u"Analyzer.hlp");
    ASSERT_EQ(lib->GetDocumentation(2, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(name, u"ImageFormat");
    EXPECT_EQ(doc, u"Screen image formats");
    // Valid type indices run from 0 to 4, so 5 is the first one past the end. On the other side,
    // -2 shows that -1 is the sole negative index with a meaning.
    EXPECT_EQ(lib->GetDocumentation(5, &name, nullptr, nullptr, nullptr), DISP_E_BADINDEX);
    EXPECT_EQ(lib->GetDocumentation(-2, &name, nullptr, nullptr, nullptr), DISP_E_BADINDEX);
    std::shared_ptr<const LibraryDesc> desc;
    ASSERT_EQ(lib->GetLibraryDesc(&desc), S_OK);
    ASSERT_EQ(desc->imports.size(), 1u);
    EXPECT_EQ(desc->imports[0].guid, kOtherLibId);
}

TEST_F(TypeLibTest, TypesByIndexGuidAndName) {
    // Must follow the order of types in make_library.
    const TypeKind kinds[] = {TypeKind::Dispatch, TypeKind::Dispatch, TypeKind::Enum, TypeKind::CoClass,
                              TypeKind::CoClass};
    for (std::uint32_t i = 0; i < 5; ++i) {
        TypeKind k;
        ASSERT_EQ(lib->GetTypeInfoType(i, &k), S_OK);
        EXPECT_EQ(k, kinds[i]) << i;
        ComPtr<ITypeInfo> ti;
        ASSERT_EQ(lib->GetTypeInfo(i, ti.put()), S_OK);
        ComPtr<ITypeLib> holder;
        std::uint32_t index = 99;
        // Goes back from the type to its library. It must give the very same library object and
        // the index the type was fetched with, not an equal copy.
        ASSERT_EQ(ti->GetContainingTypeLib(holder.put(), &index), S_OK);
        EXPECT_EQ(holder.get(), lib.get());
        EXPECT_EQ(index, i);
    }
    ComPtr<ITypeInfo> ti;
    EXPECT_EQ(lib->GetTypeInfo(5, ti.put()), DISP_E_BADINDEX);

    // One lookup serves interface identifiers and class identifiers alike, as the Analyzer class
    // below shows.
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IAnalyzer::iid, ti.put()), S_OK);
    Bstr name;
    ti->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
    EXPECT_EQ(name, u"IAnalyzer");
    ASSERT_EQ(lib->GetTypeInfoOfGuid(kAnalyzerClsid, ti.put()), S_OK);
    ti->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
    EXPECT_EQ(name, u"Analyzer");
    // The library mentions this identifier in the Analyzer class's interface list, but a mention
    // does not make it one of the library's types.
    EXPECT_EQ(lib->GetTypeInfoOfGuid(kEventsIid, ti.put()), TYPE_E_ELEMENTNOTFOUND);
    // The null GUID must match nothing, because a library may hold enumerations that were
    // described without a GUID.
    EXPECT_EQ(lib->GetTypeInfoOfGuid(GUID_NULL, ti.put()), TYPE_E_ELEMENTNOTFOUND);

    // Names are found regardless of case; the type is declared as ImageFormat.
    ASSERT_EQ(lib->FindTypeInfo(u"imageformat", ti.put()), S_OK);
    TypeAttr a;
    ti->GetTypeAttr(&a);
    EXPECT_EQ(a.guid, kFormatGuid);
    EXPECT_EQ(lib->FindTypeInfo(u"Nothing", ti.put()), TYPE_E_ELEMENTNOTFOUND);
}

TEST_F(TypeLibTest, InterfaceAttributesAndDocumentation) {
    auto ti = info(u"IAnalyzer");
    TypeAttr a;
    ASSERT_EQ(ti->GetTypeAttr(&a), S_OK);
    EXPECT_EQ(a.guid, IAnalyzer::iid);
    EXPECT_EQ(a.kind, TypeKind::Dispatch);
    EXPECT_TRUE(a.dual);
    EXPECT_FALSE(a.hidden);
    EXPECT_EQ(a.member_count, 4u) << "own members; the base adds Version";
    EXPECT_EQ(a.interface_count, 1u);
    // The locale and the version below are the library's: the interface description sets neither,
    // and the type info takes them from the library that contains it.
    EXPECT_EQ(a.lcid, 0x409u);
    EXPECT_EQ(a.major, 1);
    EXPECT_EQ(a.minor, 2);

    Bstr name, help, file;
    std::uint32_t ctx = 0;
    ASSERT_EQ(ti->GetDocumentation(MEMBERID_NIL, &name, &help, &ctx, &file), S_OK);
    EXPECT_EQ(name, u"IAnalyzer");
    EXPECT_EQ(help, u"The analyzer");
    EXPECT_EQ(ctx, 7u);
    EXPECT_EQ(file, u"Analyzer.hlp");
    ASSERT_EQ(ti->GetDocumentation(0x101, &name, &help, &ctx, nullptr), S_OK);
    EXPECT_EQ(name, u"Preset");
    EXPECT_EQ(help, u"Performs a preset.");
    EXPECT_EQ(ctx, 49u);
    ASSERT_EQ(ti->GetDocumentation(1, &name, nullptr, nullptr, nullptr), S_OK) << "an inherited member";
    EXPECT_EQ(name, u"Version");
    // An identifier found neither in the interface nor in its base is reported as a missing
    // element, whereas a bad position gives DISP_E_BADINDEX.
    EXPECT_EQ(ti->GetDocumentation(0x555, &name, nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);

    TypeAttr base_attr;
    ASSERT_EQ(info(u"IComponent")->GetTypeAttr(&base_attr), S_OK);
    EXPECT_TRUE(base_attr.hidden);
    EXPECT_EQ(base_attr.interface_count, 0u) << "IDispatch is not described";
}

TEST_F(TypeLibTest, MembersByIndexDispidAndName) {
    auto ti = info(u"IAnalyzer");
    // Span appears twice because its getter and setter are separate members with their own
    // positions, although they share one dispatch identifier.
    const char16_t* names[] = {u"Span", u"Span", u"Preset", u"SaveImage"};
    const MemberKind kinds[] = {MemberKind::PropGet, MemberKind::PropPut, MemberKind::Method, MemberKind::Method};
    for (std::uint32_t i = 0; i < 4; ++i) {
        MemberDesc m;
        ASSERT_EQ(ti->GetMember(i, &m), S_OK);
        EXPECT_EQ(m.name, names[i]);
        EXPECT_EQ(m.kind, kinds[i]);
    }
    MemberDesc m;
    EXPECT_EQ(ti->GetMember(4, &m), DISP_E_BADINDEX);

    // One dispatch identifier, two accessors: the kind mask picks one.
    ASSERT_EQ(ti->FindMember(0x100, DISPATCH_PROPERTYPUT, &m), S_OK);
    EXPECT_EQ(m.kind, MemberKind::PropPut);
    // VT_R8 was deduced from the double parameter of put_Span; the table does not state it.
    EXPECT_EQ(m.params[0].vt, VT_R8);
    // With every kind allowed, the expected match is the getter, which precedes the setter in the
    // table.
    ASSERT_EQ(ti->FindMember(0x100, ALL_MEMBER_KINDS, &m), S_OK);
    EXPECT_EQ(m.kind, MemberKind::PropGet);
    // The identifier exists, but not as a method, so the kind mask turns a match into a missing
    // element.
    EXPECT_EQ(ti->FindMember(0x100, DISPATCH_METHOD, &m), TYPE_E_ELEMENTNOTFOUND);
    // Version belongs to IComponent, so this search has to continue into the base interface.
    ASSERT_EQ(ti->FindMember(1, DISPATCH_PROPERTYGET, &m), S_OK);
    EXPECT_EQ(m.name, u"Version");

    ASSERT_EQ(ti->FindMemberByName(u"SAVEIMAGE", ALL_MEMBER_KINDS, &m), S_OK);
    EXPECT_EQ(m.dispid, 0x102);
    ASSERT_EQ(m.params.size(), 2u);
    EXPECT_EQ(m.params[1].default_value, Variant::i4(100));
    EXPECT_EQ(m.params[1].type_name, u"ImageFormat");
    EXPECT_EQ(ti->FindMemberByName(u"Span", DISPATCH_METHOD, &m), TYPE_E_ELEMENTNOTFOUND);

    // The first name selects the member and the rest name its parameters. The identifier of a
    // parameter is its position, so format, the second parameter of SaveImage, yields 1. Both
    // names match regardless of case.
    const char16_t* call[] = {u"saveimage", u"format"};
    DISPID ids[2];
    ASSERT_EQ(ti->GetIDsOfNames(call, 2, ids), S_OK);
    EXPECT_EQ(ids[0], 0x102);
    EXPECT_EQ(ids[1], 1);
}

TEST_F(TypeLibTest, BaseInterfaceTypeInfo) {
    auto ti = info(u"IAnalyzer");
    ClassInterface base;
    // For an interface, the implemented type at index 0 is its described base. There is one at
    // most here, so index 1 is out of range.
    ASSERT_EQ(ti->GetImplType(0, &base), S_OK);
    EXPECT_EQ(base.name, u"IComponent");
    EXPECT_EQ(ti->GetImplType(1, &base), DISP_E_BADINDEX);
    ComPtr<ITypeInfo> base_info;
    ASSERT_EQ(ti->GetImplTypeInfo(0, base_info.put()), S_OK);
    ComPtr<ITypeLib> holder;
    std::uint32_t index = 99;
    ASSERT_EQ(base_info->GetContainingTypeLib(holder.put(), &index), S_OK);
    EXPECT_EQ(index, 0u) << "the base is the library's own entry";
}

TEST_F(TypeLibTest, EnumerationValues) {
    auto ti = info(u"ImageFormat");
    TypeAttr a;
    ASSERT_EQ(ti->GetTypeAttr(&a), S_OK);
    EXPECT_EQ(a.kind, TypeKind::Enum);
    EXPECT_EQ(a.enum_count, 3u);
    EnumMember m;
    // Takes a position, not a value: position 2 holds the member whose value is 100.
    ASSERT_EQ(ti->GetEnumMember(2, &m), S_OK);
    EXPECT_EQ(m.name, u"ImageFormat_UseSuffix");
    EXPECT_EQ(m.value, 100);
    EXPECT_EQ(m.help_string, u"By extension");
    EXPECT_EQ(ti->GetEnumMember(3, &m), DISP_E_BADINDEX);
    std::int32_t v = 0;
    ASSERT_EQ(ti->FindEnumValue(u"imageformat_gif", &v), S_OK);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(ti->FindEnumValue(u"ImageFormat_TIF", &v), TYPE_E_ELEMENTNOTFOUND);
    // Asking an interface for an enumeration value is a wrong kind of question and gives
    // E_UNEXPECTED, unlike the missing name above. The member query on the enumeration below is
    // the reverse case.
    EXPECT_EQ(info(u"IAnalyzer")->FindEnumValue(u"ImageFormat_GIF", &v), E_UNEXPECTED);
    MemberDesc md;
    EXPECT_EQ(ti->GetMember(0, &md), E_UNEXPECTED);
}

TEST_F(TypeLibTest, ClassFlagsAndInterfaces) {
    auto analyzer = info(u"Analyzer");
    TypeAttr a;
    ASSERT_EQ(analyzer->GetTypeAttr(&a), S_OK);
    EXPECT_EQ(a.kind, TypeKind::CoClass);
    EXPECT_TRUE(a.creatable);
    EXPECT_TRUE(a.aggregatable);
    EXPECT_FALSE(a.hidden);
    EXPECT_EQ(a.interface_count, 2u);

    ClassInterface ci;
    ASSERT_EQ(analyzer->GetImplType(0, &ci), S_OK);
    EXPECT_EQ(ci.name, u"IAnalyzer");
    EXPECT_EQ(ci.iid, IAnalyzer::iid);
    EXPECT_TRUE(ci.is_default);
    EXPECT_FALSE(ci.is_source);
    ASSERT_EQ(analyzer->GetImplType(1, &ci), S_OK);
    EXPECT_EQ(ci.name, u"ILogEvents");
    // Both entries are default without conflict: one is the default interface the class
    // implements, the other the default interface it raises events on, as is_source tells.
    EXPECT_TRUE(ci.is_default);
    EXPECT_TRUE(ci.is_source);
    EXPECT_EQ(analyzer->GetImplType(2, &ci), DISP_E_BADINDEX);

    ComPtr<ITypeInfo> ti;
    // IAnalyzer resolves without any publication because it is in the same library as the class.
    ASSERT_EQ(analyzer->GetImplTypeInfo(0, ti.put()), S_OK);
    Bstr name;
    ti->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
    EXPECT_EQ(name, u"IAnalyzer");
    EXPECT_EQ(analyzer->GetImplTypeInfo(1, ti.put()), TYPE_E_ELEMENTNOTFOUND)
        << "the event interface's library is not published";

    TypeAttr core;
    ASSERT_EQ(info(u"Core")->GetTypeAttr(&core), S_OK);
    EXPECT_FALSE(core.creatable);
    EXPECT_TRUE(core.hidden);
    EXPECT_EQ(core.interface_count, 0u);
}

TEST(TypeLib, InvalidLibrariesAreRefused) {
    // Supplies a description that is valid as it stands, so each variant below breaks a single
    // rule and its refusal can be put down to that rule.
    auto base = [] {
        LibraryDesc d;
        d.name = u"Bad";
        d.guid = kOtherLibId;
        return d;
    };
    ComPtr<ITypeLib> lib;
    LibraryDesc no_guid = base();
    no_guid.guid = GUID_NULL;
    LibraryDesc same_name = base();
    // The two names differ in case alone. Since lookup by name ignores case, they would be
    // ambiguous.
    same_name.types = {EnumDesc{.name = u"Mode"}, ClassDesc{.name = u"MODE", .clsid = kCoreClsid}};
    LibraryDesc same_guid = base();
    same_guid.types = {ClassDesc{.name = u"A", .clsid = kCoreClsid}, ClassDesc{.name = u"B", .clsid = kCoreClsid}};
    LibraryDesc empty_type = base();
    // A default-constructed TypeDesc describes no type at all.
    empty_type.types = {TypeDesc()};
    for (const LibraryDesc* d : {&no_guid, &same_name, &same_guid, &empty_type}) {
        // Clears what an earlier failure left behind, so the error information taken below must
        // come from this round's call.
        clear_error_info();
        EXPECT_EQ(create_type_lib(std::make_shared<const LibraryDesc>(*d), lib.put()), E_INVALIDARG);
        EXPECT_FALSE(lib);
        EXPECT_TRUE(take_error_info()) << "the reason is in the error information";
    }
    // Enumerations without GUID do not clash with each other.
    LibraryDesc two_enums = base();
    two_enums.types = {EnumDesc{.name = u"A"}, EnumDesc{.name = u"B"}};
    EXPECT_EQ(create_type_lib(std::make_shared<const LibraryDesc>(two_enums), lib.put()), S_OK);
}

// ---- the catalogue ----

HRESULT events_library_source(const Guid& libid, ITypeLib** out) {
    // A source answers for the libraries it knows and returns this code for any other identifier.
    // For its own, it builds a new library on each call.
    if (libid != kOtherLibId) return TYPE_E_LIBNOTREGISTERED;
    auto d = std::make_shared<LibraryDesc>();
    d->name = u"EventsLib";
    d->guid = kOtherLibId;
    d->types = {log_events().desc()};
    return create_type_lib(d, out);
}

TEST(TypeCatalogue, PublishFindReplaceWithdraw) {
    ComPtr<ITypeLib> lib;
    // Expects a catalogue without this library, so any earlier test that published it must have
    // withdrawn it.
    EXPECT_EQ(find_published_type_lib(kLibId, lib.put()), TYPE_E_LIBNOTREGISTERED);
    ASSERT_EQ(publish_type_lib(make_library()), S_OK);
    // find_type_lib also consults the registered sources, while find_published_type_lib looks at
    // this binary's publications alone.
    ASSERT_EQ(find_type_lib(kLibId, lib.put()), S_OK);
    EXPECT_EQ(lib->GetTypeInfoCount(), 5u);

    ComPtr<ITypeInfo> ti;
    ASSERT_EQ(find_published_type_info(kFormatGuid, ti.put()), S_OK);
    TypeAttr a;
    ti->GetTypeAttr(&a);
    EXPECT_EQ(a.kind, TypeKind::Enum);

    // A second publication under the same GUID replaces the first.
    auto smaller = std::make_shared<LibraryDesc>(*make_library());
    // Keeps the first type, IComponent, and drops the other four, which is why the count below is
    // 1 and the enumeration can no longer be found.
    smaller->types.resize(1);
    ASSERT_EQ(publish_type_lib(smaller), S_OK);
    ASSERT_EQ(find_published_type_lib(kLibId, lib.put()), S_OK);
    EXPECT_EQ(lib->GetTypeInfoCount(), 1u);
    EXPECT_EQ(find_published_type_info(kFormatGuid, ti.put()), TYPE_E_ELEMENTNOTFOUND);

    EXPECT_EQ(withdraw_type_lib(kLibId), S_OK);
    // Withdrawing a library that is not there is harmless and reported as S_FALSE, which still
    // counts as success.
    EXPECT_EQ(withdraw_type_lib(kLibId), S_FALSE);
    EXPECT_EQ(find_type_lib(kLibId, lib.put()), TYPE_E_LIBNOTREGISTERED);
    // lib held the one-type library until the lookup above; a failed lookup must leave the pointer
    // empty rather than the old result in place.
    EXPECT_FALSE(lib);
}

// A description made by a module must not be kept: freeing it later would run code
// of a module that may be unloaded by then.
TEST(TypeCatalogue, LibrariesKeepTheirOwnCopiesOfDescriptions) {
    const auto& iface = dispatch_table(dispatch_tag<IAnalyzer>{}).desc();
    std::shared_ptr<const LibraryDesc> desc = make_library();
    // Taken after make_library, because the description holds references of its own to the
    // interface. The later comparison then shows just what the library, the catalogue and the type
    // info added.
    const long iface_refs = iface.use_count();
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(create_type_lib(desc, lib.put()), S_OK);
    ASSERT_EQ(publish_type_lib(desc), S_OK);
    ComPtr<ITypeInfo> standalone = make_type_info(iface);
    // The created library, the publication and the standalone type info are all still alive here,
    // so a count of 1 means that none of them kept the caller's description.
    EXPECT_EQ(desc.use_count(), 1);
    EXPECT_EQ(iface.use_count(), iface_refs);

    // The copies keep the links between types.
    ComPtr<ITypeInfo> analyzer, base;
    ASSERT_EQ(lib->FindTypeInfo(u"IAnalyzer", analyzer.put()), S_OK);
    TypeDesc t;
    ASSERT_EQ(analyzer->GetTypeDesc(&t), S_OK);
    ASSERT_TRUE(t.as_interface()->base);
    EXPECT_EQ(t.as_interface()->base->name, u"IComponent");
    withdraw_type_lib(kLibId);
}

TEST(TypeCatalogue, SourcesAnswerForLibrariesOfOtherModules) {
    ComPtr<ITypeLib> lib;
    EXPECT_EQ(find_type_lib(kOtherLibId, lib.put()), TYPE_E_LIBNOTREGISTERED);
    // Registered twice on purpose: the single removal at the end must be enough to stop the source
    // answering.
    add_type_lib_source(&events_library_source);
    add_type_lib_source(&events_library_source);
    ASSERT_EQ(find_type_lib(kOtherLibId, lib.put()), S_OK);
    EXPECT_EQ(find_published_type_lib(kOtherLibId, lib.put()), TYPE_E_LIBNOTREGISTERED)
        << "sources are not this binary's own publications";

    // A class of the main library finds its source interface through the import.
    ComPtr<ITypeLib> main;
    ASSERT_EQ(create_type_lib(make_library(), main.put()), S_OK);
    ComPtr<ITypeInfo> analyzer, events;
    ASSERT_EQ(main->FindTypeInfo(u"Analyzer", analyzer.put()), S_OK);
    // The same request fails in ClassFlagsAndInterfaces, where no source is registered. Here the
    // import leads to EventsLib, which the source supplies, and the interface is found there.
    ASSERT_EQ(analyzer->GetImplTypeInfo(1, events.put()), S_OK);
    TypeAttr a;
    ASSERT_EQ(events->GetTypeAttr(&a), S_OK);
    EXPECT_EQ(a.kind, TypeKind::Dispatch);
    EXPECT_FALSE(a.dual);
    MemberDesc m;
    ASSERT_EQ(events->FindMemberByName(u"writelog", DISPATCH_METHOD, &m), S_OK);
    EXPECT_EQ(m.params.size(), 3u);

    // The source list outlives the test, and a source left in it would make ILogEvents resolvable
    // in tests that expect it to be missing.
    remove_type_lib_source(&events_library_source);
    EXPECT_EQ(find_type_lib(kOtherLibId, lib.put()), TYPE_E_LIBNOTREGISTERED) << "added twice, kept once";
}

// ---- the type info behind an object's IDispatch ----

class CAnalyzer : public Object<CAnalyzer, DispatchImpl<IAnalyzer>> {
public:
    HRESULT get_Version(Bstr* value) override {
        *value = u"2.0";
        return S_OK;
    }
    HRESULT get_Span(double* value) override {
        *value = span;
        return S_OK;
    }
    HRESULT put_Span(double value) override {
        span = value;
        return S_OK;
    }
    // Preset and SaveImage have bodies so that the class can be instantiated; the test asks for
    // type information and does not call them.
    HRESULT Preset() override { return S_OK; }
    HRESULT SaveImage(const Bstr&, std::int32_t) override { return S_OK; }
    double span = 1e6;
};

TEST(TypeCatalogue, DispatchTypeInfoBelongsToThePublishedLibrary) {
    auto obj = make_object<CAnalyzer>();
    ComPtr<ITypeInfo> ti;
    ComPtr<ITypeLib> lib;

    // Unpublished: a type info of the description alone.
    ASSERT_EQ(obj->GetTypeInfo(0, LOCALE_USER_DEFAULT, ti.put()), S_OK);
    // The containing library is optional for a type info, and its absence is reported as a missing
    // element. The index may be null when the caller does not want it.
    EXPECT_EQ(ti->GetContainingTypeLib(lib.put(), nullptr), TYPE_E_ELEMENTNOTFOUND);
    TypeAttr a;
    ASSERT_EQ(ti->GetTypeAttr(&a), S_OK);
    EXPECT_EQ(a.member_count, 4u);
    EXPECT_EQ(a.major, 0) << "no library, no version";

    ASSERT_EQ(publish_type_lib(make_library()), S_OK);
    // Asks the same object again after publication: the answer must reflect what is published now,
    // not what was published when the object was made or first asked.
    ASSERT_EQ(obj->GetTypeInfo(0, LOCALE_USER_DEFAULT, ti.put()), S_OK);
    std::uint32_t index = 99;
    ASSERT_EQ(ti->GetContainingTypeLib(lib.put(), &index), S_OK);
    // IAnalyzer is the second entry in make_library, hence index 1.
    EXPECT_EQ(index, 1u);
    LibAttr la;
    lib->GetLibAttr(&la);
    EXPECT_EQ(la.guid, kLibId);
    Bstr file;
    // The help file is set on the library and not on the interface, so getting it here proves that
    // the type info reads through to its library.
    ti->GetDocumentation(MEMBERID_NIL, nullptr, nullptr, nullptr, &file);
    EXPECT_EQ(file, u"Analyzer.hlp");

    // A type info made before publication finds the library later too.
    ComPtr<ITypeInfo> standalone = make_type_info(dispatch_table(dispatch_tag<IAnalyzer>{}).desc());
    ASSERT_EQ(standalone->GetContainingTypeLib(lib.put(), &index), S_OK);
    EXPECT_EQ(index, 1u);
    // Leaves the catalogue as the other tests expect to find it, without this library.
    withdraw_type_lib(kLibId);
}

}  // namespace
