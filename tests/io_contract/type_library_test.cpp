// The type library NvlIOUtils: its identity, every interface of the contract, the
// enumerations and the four classes, and lookups through the published catalogue.
#include "io_contract/type_library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io_contract/interfaces.h"

using namespace zeta::automation;
using namespace zeta::io;

namespace {

const TypeDesc* find_type(const LibraryDesc& lib, std::u16string_view name) {
    for (const TypeDesc& t : lib.types)
        if (t.name() == name) return &t;
    return nullptr;
}

TEST(TypeLibrary, IdentityAndHelpFile) {
    auto lib = io_type_library_desc();
    EXPECT_EQ(lib->name, u"NvlIOUtils");
    EXPECT_EQ(lib->guid.to_string(), "{AFF8D8E7-CE0D-11D3-98BB-00108301CB39}");
    EXPECT_EQ(lib->major, 1);
    EXPECT_EQ(lib->minor, 0);
    EXPECT_EQ(lib->help_file, u"NvlIOUtils.hlp");
}

TEST(TypeLibrary, ListsEveryInterface) {
    auto lib = io_type_library_desc();
    struct Case {
        std::u16string_view name;
        Guid iid;
        TypeKind kind;
    };
    const Case cases[] = {
        {u"IComponentInfo", IComponentInfo::iid, TypeKind::Dispatch},
        {u"IIO", IIO::iid, TypeKind::Dispatch},
        {u"IIOGpib", IIOGpib::iid, TypeKind::Dispatch},
        {u"IIOSerial", IIOSerial::iid, TypeKind::Dispatch},
        {u"IInitialize", IInitialize::iid, TypeKind::Dispatch},
        {u"IIOEvents", IIOEvents::iid, TypeKind::Dispatch},
        {u"ILogEvents", ILogEvents::iid, TypeKind::Dispatch},
        {u"IIOManager", IIOManager::iid, TypeKind::Dispatch},
        {u"IIOCollection", IIOCollection::iid, TypeKind::Dispatch},
        {u"IResponse", IResponse::iid, TypeKind::Dispatch},
        {u"IResponseFields", IResponseFields::iid, TypeKind::Dispatch},
        {u"IWrite", IWrite::iid, TypeKind::Dispatch},
        {u"IIOUtility", IIOUtility::iid, TypeKind::Dispatch},
        {u"IResponseSource", IResponseSource::iid, TypeKind::Interface},
    };
    for (const Case& c : cases) {
        const TypeDesc* t = find_type(*lib, c.name);
        ASSERT_NE(t, nullptr) << utf16_to_utf8(c.name);
        EXPECT_EQ(t->guid(), c.iid) << utf16_to_utf8(c.name);
        EXPECT_EQ(t->kind(), c.kind) << utf16_to_utf8(c.name);
    }
}

TEST(TypeLibrary, ClassesNameTheirDefaultInterfaces) {
    const Guid kResponse = Guid::literal("{AFF8D8DF-CE0D-11D3-98BB-00108301CB39}");
    const Guid kWriter = Guid::literal("{AFF8D8E0-CE0D-11D3-98BB-00108301CB39}");
    const Guid kUtils = Guid::literal("{AFF8D8E2-CE0D-11D3-98BB-00108301CB39}");
    auto lib = io_type_library_desc();
    struct Case {
        std::u16string_view name;
        Guid clsid;
        Guid default_iid;
    };
    for (const Case& c : {Case{u"NvlIOManager", CLSID_NvlIOManager, IIOManager::iid},
                          Case{u"Response", kResponse, IResponse::iid},
                          Case{u"Writer", kWriter, IWrite::iid},
                          Case{u"NvlUtilsObject", kUtils, IIOUtility::iid}}) {
        const TypeDesc* t = find_type(*lib, c.name);
        ASSERT_NE(t, nullptr) << utf16_to_utf8(c.name);
        ASSERT_NE(t->as_class(), nullptr);
        EXPECT_EQ(t->guid(), c.clsid);
        ASSERT_EQ(t->as_class()->interfaces.size(), 1u);
        EXPECT_EQ(t->as_class()->interfaces[0].iid, c.default_iid);
        EXPECT_TRUE(t->as_class()->interfaces[0].is_default);
    }
    EXPECT_EQ(CLSID_NvlIOManager.to_string(), "{AFF8D8E1-CE0D-11D3-98BB-00108301CB39}");
}

TEST(TypeLibrary, LoggingEnumerationHoldsTheErrorValue) {
    auto lib = io_type_library_desc();
    const TypeDesc* t = find_type(*lib, u"NvlIO_Logging");
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->as_enum(), nullptr);
    bool found = false;
    for (const EnumMember& m : t->as_enum()->members)
        if (m.value == 1) found = m.name == u"NvlIO_Logging_Error";
    EXPECT_TRUE(found);
}

TEST(TypeLibrary, PublishedLibraryAnswersLookups) {
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(publish_io_type_library(lib.put()), S_OK);
    ASSERT_EQ(publish_io_type_library(), S_OK) << "publishing twice is harmless";

    ComPtr<ITypeLib> found;
    ASSERT_EQ(find_published_type_lib(LIBID_NvlIOUtils, found.put()), S_OK);
    EXPECT_EQ(found->GetTypeInfoCount(), lib->GetTypeInfoCount());

    // IIO's Clear, through the catalogue: its documentation carries the help
    // context and the library's help file.
    ComPtr<ITypeInfo> io;
    ASSERT_EQ(find_published_type_info(IIO::iid, io.put()), S_OK);
    Bstr name, file;
    std::uint32_t context = 0;
    ASSERT_EQ(io->GetDocumentation(102, &name, nullptr, &context, &file), S_OK);
    EXPECT_EQ(name, u"Clear");
    EXPECT_EQ(context, 35u);
    EXPECT_EQ(file, u"NvlIOUtils.hlp");

    // Inherited members are found through the derived interface.
    ComPtr<ITypeInfo> gpib;
    ASSERT_EQ(find_published_type_info(IIOGpib::iid, gpib.put()), S_OK);
    MemberDesc m;
    ASSERT_EQ(gpib->FindMemberByName(u"LogInterface", DISPATCH_PROPERTYGET, &m), S_OK);
    EXPECT_EQ(m.dispid, 5);
}

}  // namespace
