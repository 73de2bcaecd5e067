// The member tables of the I/O contract: each one builds and dispatches the members
// of its description (their order, identifiers and help are in the type library's
// golden dump, tests/golden/NvlIOUtils.typelib.txt); the persisted properties of the
// GPIB object are members of its table; and the C++ slots follow the tables' order.
#include "io_contract/interfaces.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/automation/object.h"
#include "tests/support/dispatch_checks.h"

using namespace zeta::automation;
using namespace zeta::io;

namespace {

std::string u8(std::u16string_view s) { return utf16_to_utf8(s); }

using zeta::testing::consecutive;
using zeta::testing::slot_of;
using zeta::testing::slots;
using zeta::testing::table_of;

// ---- every table builds ----

struct TableCase {
    const char* name;
    // A function rather than a reference, so the table is first asked for inside the test body. A
    // table that throws while building then fails its own case instead of stopping the program
    // while the cases are being registered.
    std::function<const DispatchTable&()> table;
    Guid iid;
    // The kind the description must declare: Dual, Dispatch or Custom.
    InterfaceKind kind;
};

class EveryTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(EveryTable, Builds) {
    const TableCase& c = GetParam();
    const DispatchTable* t = nullptr;
    // The address is stored because a reference could not be bound inside the macro and used after
    // it. The assertion is fatal, so the null pointer is never dereferenced below.
    ASSERT_NO_THROW(t = &c.table());
    EXPECT_EQ(u8(t->desc()->name), c.name);
    // The identifier is compared twice, here on the table and below on its description, because
    // each exposes one and they could drift apart.
    EXPECT_EQ(t->iid(), c.iid);
    EXPECT_EQ(t->desc()->kind, c.kind);
    EXPECT_EQ(t->desc()->iid, c.iid);
    EXPECT_FALSE(t->members().empty());
    zeta::testing::expect_table_follows_description(*t);
}

// The lambda makes the interface name the suffix of the test name, so names must be unique and
// made of letters, digits or underscores. A new interface needs a row here to be covered.
INSTANTIATE_TEST_SUITE_P(
    IOContract, EveryTable,
    ::testing::Values(
        TableCase{"IComponentInfo", table_of<IComponentInfo>, IComponentInfo::iid, InterfaceKind::Dual},
        TableCase{"IIO", table_of<IIO>, IIO::iid, InterfaceKind::Dual},
        TableCase{"IIOGpib", table_of<IIOGpib>, IIOGpib::iid, InterfaceKind::Dual},
        TableCase{"IIOSerial", table_of<IIOSerial>, IIOSerial::iid, InterfaceKind::Dual},
        TableCase{"IInitialize", table_of<IInitialize>, IInitialize::iid, InterfaceKind::Dual},
        TableCase{"IIOEvents", table_of<IIOEvents>, IIOEvents::iid, InterfaceKind::Dispatch},
        TableCase{"ILogEvents", table_of<ILogEvents>, ILogEvents::iid, InterfaceKind::Dispatch},
        TableCase{"IIOManager", table_of<IIOManager>, IIOManager::iid, InterfaceKind::Dual},
        TableCase{"IIOCollection", table_of<IIOCollection>, IIOCollection::iid, InterfaceKind::Dual},
        TableCase{"IResponse", table_of<IResponse>, IResponse::iid, InterfaceKind::Dual},
        TableCase{"IResponseFields", table_of<IResponseFields>, IResponseFields::iid, InterfaceKind::Dual},
        TableCase{"IWrite", table_of<IWrite>, IWrite::iid, InterfaceKind::Dual},
        TableCase{"IIOUtility", table_of<IIOUtility>, IIOUtility::iid, InterfaceKind::Dual},
        TableCase{"IResponseSource", table_of<IResponseSource>, IResponseSource::iid, InterfaceKind::Custom}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(InterfaceIdentifiers, EnumVariantIsTheStandardOne) {
    EXPECT_EQ(IEnumVARIANT::iid.to_string(), "{00020404-0000-0000-C000-000000000046}");
}

TEST(DispatchIdentifiers, PersistedPropertiesOfTheGpibObject) {
    const DispatchTable& t = table_of<IIOGpib>();
    // The loop below checks only what the array holds, so a dropped entry would pass unnoticed
    // without this count.
    ASSERT_EQ(std::size(kGpibPersistedProperties), 11u);
    for (const PersistedProperty& p : kGpibPersistedProperties) {
        SCOPED_TRACE(u8(p.name));
        // The lookup takes pointers to terminated strings and a string view promises no
        // terminator, hence the copy. It must outlive the names array that points into it.
        const std::u16string name(p.name);
        const char16_t* names[] = {name.c_str()};
        DISPID id = 0;
        ASSERT_EQ(t.get_ids_of_names(GUID_NULL, names, 1, &id), S_OK);
        EXPECT_EQ(id, p.dispid);
        // Both accessors exist and carry the persisted type.
        int accessors = 0;
        // Getter and setter share one identifier, so the walk goes through the whole table instead
        // of stopping at the first match.
        for (const MemberDesc* m : t.members()) {
            if (m->dispid != p.dispid) continue;
            ++accessors;
            // A getter carries the property's type as its result, a setter as its last parameter.
            // That is why a matching setter must have at least one parameter.
            const VARTYPE vt = m->kind == MemberKind::PropGet ? m->result_vt : m->params.back().vt;
            EXPECT_EQ(vt, p.vt) << member_kind_name(m->kind);
        }
        EXPECT_EQ(accessors, 2);
    }
}

// ---- C++ slots ----

TEST(CppSlots, FollowTheTables) {
    // IUnknown 0-2, IDispatch 3-6; IComponentInfo from 7, IIO from 15.
    EXPECT_EQ(slots(&IComponentInfo::get_ComponentManufacturer, &IComponentInfo::get_ComponentDescription,
                    &IComponentInfo::get_ComponentVersion, &IComponentInfo::get_ComponentProgID,
                    &IComponentInfo::put_LogInterface, &IComponentInfo::get_LogInterface,
                    &IComponentInfo::get_InstanceName, &IComponentInfo::put_InstanceName),
              consecutive(7, 8));
    // IComponentInfo fills slots 7 to 14, so IIO starts at 15, and its 24 members end at 38.
    // Inserting or moving a virtual method shifts every slot after it and breaks callers built
    // against the old order.
    EXPECT_EQ(slots(&IIO::CheckAddress, &IIO::Clear, &IIO::Connect, &IIO::get_Address, &IIO::Unused105,
                    &IIO::Unused106, &IIO::Enter, &IIO::Find, &IIO::get_Initializer, &IIO::get_InterfaceType,
                    &IIO::Output, &IIO::Read, &IIO::get_BufferSize, &IIO::put_BufferSize, &IIO::ReadBytes,
                    &IIO::get_ReadTerminator, &IIO::put_ReadTerminator, &IIO::Query, &IIO::get_Timeout,
                    &IIO::put_Timeout, &IIO::get_Writer, &IIO::WriteBytes, &IIO::get_WriteTerminator,
                    &IIO::put_WriteTerminator),
              consecutive(15, 24));
    // The first slot after IIO: 15 + 24 = 39. IIOSerial starts at the same number because both
    // interfaces extend IIO separately.
    EXPECT_EQ(slot_of(&IIOGpib::get_ATN), 39u);
    // The last slot follows from the number of members the description lists for this interface
    // alone: ten of them would end at 39 + 10 - 1 = 48. A virtual method absent from the
    // description, or the reverse, makes the two sides differ.
    EXPECT_EQ(slot_of(&IIOGpib::WaitForSRQ), 39u + table_of<IIOGpib>().desc()->members.size() - 1);
    EXPECT_EQ(slot_of(&IIOSerial::get_BaudRate), 39u);
    // The I/O objects call Attach through slot 14 of the builder.
    EXPECT_EQ(slots(&IWrite::WriteString, &IWrite::WriteValue, &IWrite::WriteLast, &IWrite::Clear,
                    &IWrite::get_Message, &IWrite::get_Length, &IWrite::get_IO, &IWrite::Attach),
              consecutive(7, 8));
    // This interface is Custom and has no IDispatch part, so its members start right after the
    // three of IUnknown.
    EXPECT_EQ(slot_of(&IResponseSource::Read), 3u);
    EXPECT_EQ(slot_of(&IResponse::SetData), 9u);
}

}  // namespace
