// The member tables of the I/O contract: each one builds; the members stand in the
// contract's order with their dispatch identifiers; every bound member reaches the
// C++ method of its own name when invoked by dispatch identifier; and the C++ slots
// follow the same order.
#include "io_contract/interfaces.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/automation/object.h"

using namespace zeta::automation;
using namespace zeta::io;

namespace {

std::string u8(std::u16string_view s) { return utf16_to_utf8(s); }

template <class I>
const DispatchTable& table_of() {
    return dispatch_table(dispatch_tag<I>{});
}

// ---- every table builds ----

struct TableCase {
    const char* name;
    std::function<const DispatchTable&()> table;
    Guid iid;
    InterfaceKind kind;
};

class EveryTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(EveryTable, Builds) {
    const TableCase& c = GetParam();
    const DispatchTable* t = nullptr;
    ASSERT_NO_THROW(t = &c.table());
    EXPECT_EQ(u8(t->desc()->name), c.name);
    EXPECT_EQ(t->iid(), c.iid);
    EXPECT_EQ(t->desc()->kind, c.kind);
    EXPECT_FALSE(t->members().empty());
}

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

TEST(InterfaceIdentifiers, AreTheContractsOwn) {
    EXPECT_EQ(IComponentInfo::iid.to_string(), "{AFF8D8FC-CE0D-11D3-98BB-00108301CB39}");
    EXPECT_EQ(IIO::iid.to_string(), "{AFF8D8EE-CE0D-11D3-98BB-00108301CB39}");
    EXPECT_EQ(IIOGpib::iid.to_string(), "{AFF8D8EF-CE0D-11D3-98BB-00108301CB39}");
    EXPECT_EQ(IIOSerial::iid.to_string(), "{AFF8D8F0-CE0D-11D3-98BB-00108301CB39}");
    EXPECT_EQ(IInitialize::iid.to_string(), "{AFF8D8FD-CE0D-11D3-98BB-00108301CB39}");
    EXPECT_EQ(IIOEvents::iid.to_string(), "{AFF8D8F4-CE0D-11D3-98BB-00108301CB39}");
    EXPECT_EQ(ILogEvents::iid.to_string(), "{AFF8D8FE-CE0D-11D3-98BB-00108301CB39}");
    EXPECT_EQ(IIOManager::iid.to_string(), "{AFF8D8F8-CE0D-11D3-98BB-00108301CB39}");
    EXPECT_EQ(IIOCollection::iid.to_string(), "{AFF8D8F7-CE0D-11D3-98BB-00108301CB39}");
    EXPECT_EQ(IResponse::iid.to_string(), "{AFF8D8EC-CE0D-11D3-98BB-00108301CB39}");
    EXPECT_EQ(IResponseFields::iid.to_string(), "{AFF8D8EB-CE0D-11D3-98BB-00108301CB39}");
    EXPECT_EQ(IWrite::iid.to_string(), "{AFF8D8ED-CE0D-11D3-98BB-00108301CB39}");
    EXPECT_EQ(IIOUtility::iid.to_string(), "{AFF8D8F9-CE0D-11D3-98BB-00108301CB39}");
    EXPECT_EQ(IResponseSource::iid.to_string(), "{AFF8D901-CE0D-11D3-98BB-00108301CB39}");
    EXPECT_EQ(IEnumVARIANT::iid.to_string(), "{00020404-0000-0000-C000-000000000046}");
}

// ---- order and dispatch identifiers ----

// "get Name" / "put Name" / "Name" for each member in slot order, with its identifier.
std::vector<std::string> listing(const DispatchTable& t) {
    std::vector<std::string> out;
    for (const MemberDesc* m : t.members()) {
        std::string kind = m->kind == MemberKind::PropGet ? "get " : m->kind == MemberKind::PropPut ? "put " : "";
        out.push_back(kind + u8(m->name) + " " + std::to_string(m->dispid));
    }
    return out;
}

const std::vector<std::string> kComponentInfo = {
    "get ComponentManufacturer 1", "get ComponentDescription 2", "get ComponentVersion 3",
    "get ComponentProgID 4",       "put LogInterface 5",         "get LogInterface 5",
    "get InstanceName 6",          "put InstanceName 6",
};

const std::vector<std::string> kIIOOwn = {
    "CheckAddress 101",        "Clear 102",          "Connect 103",           "get Address 104",
    "Unused105 105",           "Unused106 106",      "Enter 107",             "Find 108",
    "get Initializer 109",     "get InterfaceType 110", "Output 111",         "Read 112",
    "get BufferSize 113",      "put BufferSize 113", "ReadBytes 114",         "get ReadTerminator 115",
    "put ReadTerminator 115",  "Query 120",          "get Timeout 116",       "put Timeout 116",
    "get Writer 117",          "WriteBytes 118",     "get WriteTerminator 119", "put WriteTerminator 119",
};

const std::vector<std::string> kIIOGpibOwn = {
    "get ATN 201",          "put ATN 201",          "get AutoCheckErrors 202", "put AutoCheckErrors 202",
    "get BoardNumber 203",  "put BoardNumber 203",  "TriggerAddresses 204",    "Unused205 205",
    "DisableSRQEvent 206",  "Unused207 207",        "DrainServiceRequests 208", "Unused209 209",
    "EnableSRQEvent 210",   "Unused211 211",        "ControlRequest 212",      "StatusRequest 213",
    "Unused214 214",        "GoToLocal 215",        "LocalLockout 216",        "PassControl 217",
    "get PrimaryAddress 218", "put PrimaryAddress 218", "RemoteEnable 219",   "get RemoteState 220",
    "put RemoteState 220",  "get SecondaryAddress 221", "put SecondaryAddress 221", "SendCommand 222",
    "SerialPoll 223",       "get T1Delay 224",      "put T1Delay 224",         "Trigger 225",
    "Unused226 226",        "WaitForSRQ 227",
};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(SlotOrder, IComponentInfoIIOAndIIOGpibFollowTheContract) {
    EXPECT_EQ(listing(table_of<IComponentInfo>()), kComponentInfo);
    EXPECT_EQ(listing(table_of<IIO>()), concat({kComponentInfo, kIIOOwn}));
    EXPECT_EQ(listing(table_of<IIOGpib>()), concat({kComponentInfo, kIIOOwn, kIIOGpibOwn}));
}

TEST(SlotOrder, AuxiliaryInterfacesFollowTheContract) {
    EXPECT_EQ(listing(table_of<IInitialize>()),
              (std::vector<std::string>{"Close 1", "Properties 2", "Initialize 3", "Load 4", "Save 5"}));
    EXPECT_EQ(listing(table_of<IIOManager>()), (std::vector<std::string>{"CreateIO 1", "FindInstruments 2"}));
    EXPECT_EQ(listing(table_of<IIOCollection>()),
              (std::vector<std::string>{"get Count 1", "get Item 0", "get _NewEnum -4"}));
    EXPECT_EQ(listing(table_of<IResponse>()), (std::vector<std::string>{"get Value 1", "get Fields 2", "SetData 3"}));
    EXPECT_EQ(listing(table_of<IResponseFields>()),
              (std::vector<std::string>{"Next 1", "get Item 2", "put Separator 3", "get Separator 3", "get Count 4",
                                        "put ItemKind 5", "get ItemKind 5", "put Option 6", "get Option 6",
                                        "Skip 7"}));
    EXPECT_EQ(listing(table_of<IWrite>()),
              (std::vector<std::string>{"WriteString 1", "WriteValue 2", "WriteLast 3", "Clear 4", "get Message 5",
                                        "get Length 6", "get IO 7", "Attach 8"}));
    EXPECT_EQ(listing(table_of<IIOUtility>()),
              (std::vector<std::string>{"OutputData 1", "EnterData 2", "RegisterLog 3", "UnregisterLog 4"}));
    EXPECT_EQ(listing(table_of<ILogEvents>()), (std::vector<std::string>{"WriteLog 1"}));
}

TEST(DispatchIdentifiers, PersistedPropertiesOfTheGpibObject) {
    const DispatchTable& t = table_of<IIOGpib>();
    ASSERT_EQ(std::size(kGpibPersistedProperties), 11u);
    for (const PersistedProperty& p : kGpibPersistedProperties) {
        SCOPED_TRACE(u8(p.name));
        const std::u16string name(p.name);
        const char16_t* names[] = {name.c_str()};
        DISPID id = 0;
        ASSERT_EQ(t.get_ids_of_names(GUID_NULL, names, 1, &id), S_OK);
        EXPECT_EQ(id, p.dispid);
        // Both accessors exist and carry the persisted type.
        int accessors = 0;
        for (const MemberDesc* m : t.members()) {
            if (m->dispid != p.dispid) continue;
            ++accessors;
            const VARTYPE vt = m->kind == MemberKind::PropGet ? m->result_vt : m->params.back().vt;
            EXPECT_EQ(vt, p.vt) << member_kind_name(m->kind);
        }
        EXPECT_EQ(accessors, 2);
    }
}

TEST(DispatchIdentifiers, HelpContextsAndHiddenUnusedMembers) {
    const DispatchTable& t = table_of<IIOGpib>();
    auto find = [&](std::u16string_view name, MemberKind kind) -> const MemberDesc* {
        for (const MemberDesc* m : t.members())
            if (m->name == name && m->kind == kind) return m;
        return nullptr;
    };
    struct Case {
        std::u16string_view name;
        MemberKind kind;
        std::uint32_t help;
    };
    for (const Case& c : {Case{u"Clear", MemberKind::Method, 35}, Case{u"Connect", MemberKind::Method, 40},
                          Case{u"Query", MemberKind::Method, 51}, Case{u"WriteBytes", MemberKind::Method, 59},
                          Case{u"ATN", MemberKind::PropGet, 5}, Case{u"ATN", MemberKind::PropPut, 2},
                          Case{u"T1Delay", MemberKind::PropPut, 74}, Case{u"WaitForSRQ", MemberKind::Method, 141},
                          Case{u"DrainServiceRequests", MemberKind::Method, 153}}) {
        const MemberDesc* m = find(c.name, c.kind);
        ASSERT_NE(m, nullptr) << u8(c.name);
        EXPECT_EQ(m->help_context, c.help) << u8(c.name);
    }
    int unused = 0;
    for (const MemberDesc* m : t.members()) {
        if (m->name.starts_with(u"Unused")) {
            ++unused;
            EXPECT_TRUE(m->hidden) << u8(m->name);
            EXPECT_EQ(m->help_context, 2u) << u8(m->name);
        }
    }
    EXPECT_EQ(unused, 8);
}

// ---- C++ slots ----

// The vtable slot of a virtual member function (Itanium C++ ABI: the pointer holds
// 1 + the byte offset in the vtable).
template <class M>
std::size_t slot_of(M pm) {
    static_assert(sizeof(M) == 2 * sizeof(std::uintptr_t));
    std::uintptr_t raw[2];
    std::memcpy(raw, &pm, sizeof raw);
    return (raw[0] - 1) / sizeof(void*);
}

template <class... M>
std::vector<std::size_t> slots(M... pm) {
    return {slot_of(pm)...};
}

std::vector<std::size_t> consecutive(std::size_t first, std::size_t n) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(first + i);
    return out;
}

TEST(CppSlots, FollowTheTables) {
    // IUnknown 0-2, IDispatch 3-6; IComponentInfo from 7, IIO from 15.
    EXPECT_EQ(slots(&IComponentInfo::get_ComponentManufacturer, &IComponentInfo::get_ComponentDescription,
                    &IComponentInfo::get_ComponentVersion, &IComponentInfo::get_ComponentProgID,
                    &IComponentInfo::put_LogInterface, &IComponentInfo::get_LogInterface,
                    &IComponentInfo::get_InstanceName, &IComponentInfo::put_InstanceName),
              consecutive(7, 8));
    EXPECT_EQ(slots(&IIO::CheckAddress, &IIO::Clear, &IIO::Connect, &IIO::get_Address, &IIO::Unused105,
                    &IIO::Unused106, &IIO::Enter, &IIO::Find, &IIO::get_Initializer, &IIO::get_InterfaceType,
                    &IIO::Output, &IIO::Read, &IIO::get_BufferSize, &IIO::put_BufferSize, &IIO::ReadBytes,
                    &IIO::get_ReadTerminator, &IIO::put_ReadTerminator, &IIO::Query, &IIO::get_Timeout,
                    &IIO::put_Timeout, &IIO::get_Writer, &IIO::WriteBytes, &IIO::get_WriteTerminator,
                    &IIO::put_WriteTerminator),
              consecutive(15, 24));
    EXPECT_EQ(slot_of(&IIOGpib::get_ATN), 39u);
    EXPECT_EQ(slot_of(&IIOGpib::WaitForSRQ), 39u + kIIOGpibOwn.size() - 1);
    EXPECT_EQ(slot_of(&IIOSerial::get_BaudRate), 39u);
    // The I/O objects call Attach through slot 14 of the builder.
    EXPECT_EQ(slots(&IWrite::WriteString, &IWrite::WriteValue, &IWrite::WriteLast, &IWrite::Clear,
                    &IWrite::get_Message, &IWrite::get_Length, &IWrite::get_IO, &IWrite::Attach),
              consecutive(7, 8));
    EXPECT_EQ(slot_of(&IResponseSource::Read), 3u);
    EXPECT_EQ(slot_of(&IResponse::SetData), 9u);
}

}  // namespace
