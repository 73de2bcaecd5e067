// The type library NvlIOUtils: its whole description against its golden dump, and
// lookups through the published catalogue.
#include "io_contract/type_library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io_contract/interfaces.h"
#include "tests/support/type_library_dump.h"

using namespace zeta::automation;
using namespace zeta::io;

namespace {

// Identity, help file, every interface with its members, the enumerations and the
// classes with their default interfaces, as clients of the published library see
// them: against tests/golden/NvlIOUtils.typelib.txt.
TEST(TypeLibraryGolden, NvlIOUtils) {
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(publish_io_type_library(lib.put()), S_OK);
    std::shared_ptr<const LibraryDesc> desc;
    ASSERT_EQ(lib->GetLibraryDesc(&desc), S_OK);
    zeta::testing::expect_golden_type_library("NvlIOUtils", zeta::testing::dump_type_library(*desc));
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
