// The member tables and the type library NvlZetaLib: every table builds; members
// stand in slot order with their dispatch identifiers, and the C++ slots follow the
// same order; every bound member of IZetaEZ and IUtilities reaches the C++ method of
// its own name when invoked by dispatch identifier; optional arguments, Boolean types
// and help strings are those clients see; the library lists its types and classes
// with the right flags.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "analyzer_server/interfaces.h"
#include "analyzer_server/type_library.h"
#include "io_contract/type_library.h"
#include "platform/automation/object.h"

namespace zeta::server {
namespace {

using namespace automation;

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
    bool hidden;
};

class EveryTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(EveryTable, Builds) {
    const TableCase& c = GetParam();
    const DispatchTable* t = nullptr;
    ASSERT_NO_THROW(t = &c.table());
    EXPECT_EQ(u8(t->desc()->name), c.name);
    EXPECT_EQ(t->iid(), c.iid);
    EXPECT_EQ(t->desc()->kind, c.kind);
    EXPECT_EQ(t->desc()->hidden, c.hidden);
    EXPECT_FALSE(t->members().empty());
}

INSTANTIATE_TEST_SUITE_P(
    NvlZeta, EveryTable,
    ::testing::Values(
        TableCase{"IEZ", table_of<IEZ>, Guid::literal("{8D3307E1-F44C-11D3-9D1F-0060B0FB1DE5}"), InterfaceKind::Dual,
                  false},
        TableCase{"IZetaEZ", table_of<IZetaEZ>, Guid::literal("{57CC122E-71FE-11D3-9CC6-0060B0FB1DE5}"),
                  InterfaceKind::Dual, false},
        TableCase{"IUtilities", table_of<IUtilities>, Guid::literal("{8D3307E5-F44C-11D3-9D1F-0060B0FB1DE5}"),
                  InterfaceKind::Dual, false},
        TableCase{"IZetaCore", table_of<IZetaCore>, Guid::literal("{57CC122C-71FE-11D3-9CC6-0060B0FB1DE5}"),
                  InterfaceKind::Dual, true},
        TableCase{"IForwardWriteLog", table_of<IForwardWriteLog>,
                  Guid::literal("{8D3307E3-F44C-11D3-9D1F-0060B0FB1DE5}"), InterfaceKind::Custom, true},
        TableCase{"ISupportDeviceConnect", table_of<ISupportDeviceConnect>,
                  Guid::literal("{8D3307E2-F44C-11D3-9D1F-0060B0FB1DE5}"), InterfaceKind::Custom, false},
        TableCase{"IErrorHandler", table_of<IErrorHandler>, Guid::literal("{8D3307E6-F44C-11D3-9D1F-0060B0FB1DE5}"),
                  InterfaceKind::Dual, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// ---- order and dispatch identifiers ----

// "get Name 0xNN" / "put Name 0xNN" / "Name 0xNN" for each member in slot order.
std::vector<std::string> listing(const DispatchTable& t) {
    std::vector<std::string> out;
    for (const MemberDesc* m : t.members()) {
        std::string kind = m->kind == MemberKind::PropGet ? "get " : m->kind == MemberKind::PropPut ? "put " : "";
        char id[16];
        std::snprintf(id, sizeof id, " 0x%X", static_cast<unsigned>(m->dispid));
        out.push_back(kind + u8(m->name) + id);
    }
    return out;
}

const std::vector<std::string> kIEZ = {"Close 0x1", "Connect 0x2", "get ConnectionName 0x3"};

const std::vector<std::string> kIZetaEZOwn = {
    "Enter 0xCE",
    "Output 0xD7",
    "get Utilities 0xE2",
    "GetScreenImage 0xD0",
    "SaveScreenImage 0xDA",
    "GetTrace 0xD1",
    "GetAllTraces 0xCF",
    "get StartFrequency 0xDE",
    "put StartFrequency 0xDE",
    "get StopFrequency 0xDF",
    "put StopFrequency 0xDF",
    "get CenterFrequency 0xC8",
    "put CenterFrequency 0xC8",
    "get SpanFrequency 0xDD",
    "put SpanFrequency 0xDD",
    "get InputAttenuation 0xD5",
    "put InputAttenuation 0xD5",
    "get ReferenceLevel 0xD8",
    "put ReferenceLevel 0xD8",
    "get SweepTime 0xE1",
    "put SweepTime 0xE1",
    "get VideoBandwidth 0xE3",
    "put VideoBandwidth 0xE3",
    "get ResolutionBandwidth 0xD9",
    "put ResolutionBandwidth 0xD9",
    "GetSweepNumPoints 0xE6",
    "GetInstrumentDateTime 0xE5",
    "get UnitsOfMeasure 0xEA",
    "get ScaleType 0xDC",
    "get ScalePerDivision 0xDB",
    "get TraceMode 0xD3",
    "get SweepMode 0xE8",
    "get ConnectedStatus 0xCA",
    "get SupportedModels 0xE0",
    "get InstrumentConfiguration 0xE9",
};

const std::vector<std::string> kComponentInfo = {
    "get ComponentManufacturer 0x1", "get ComponentDescription 0x2", "get ComponentVersion 0x3",
    "get ComponentProgID 0x4",       "put LogInterface 0x5",         "get LogInterface 0x5",
    "get InstanceName 0x6",          "put InstanceName 0x6",
};

const std::vector<std::string> kIUtilitiesOwn = {
    "StatusBits 0x1C2",
    "get RangeChecking 0x1C6",
    "put RangeChecking 0x1C6",
    "get Timeout 0x1C3",
    "put Timeout 0x1C3",
    "VerifyDevice 0x1C4",
    "_InstallCore 0x1C5",
    "ClearDevice 0x64",
    "ClearStatus 0x65",
    "get DetectDeviceErrors 0x66",
    "put DetectDeviceErrors 0x66",
    "DisplayMessage 0x67",
    "get InstrumentManufacturer 0x6A",
    "put InstrumentManufacturer 0x6A",
    "get InstrumentModel 0x6B",
    "put InstrumentModel 0x6B",
    "get InstrumentSerialNumber 0x6C",
    "put InstrumentSerialNumber 0x6C",
    "get InstrumentFirmwareVersion 0x6D",
    "put InstrumentFirmwareVersion 0x6D",
    "get IO 0x6E",
    "put IO 0x6E",
    "Options 0x6F",
    "get PanelLock 0x70",
    "put PanelLock 0x70",
    "Preset 0x71",
    "QueryInstrumentError 0x72",
    "ReadStateData 0x73",
    "RecallState 0x74",
    "Reset 0x75",
    "SaveState 0x76",
    "SelfTest 0x77",
    "WriteStateData 0x79",
};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(SlotOrder, TopLevelAndUtilitiesInterfaces) {
    EXPECT_EQ(listing(table_of<IEZ>()), kIEZ);
    EXPECT_EQ(listing(table_of<IZetaEZ>()), concat({kIEZ, kIZetaEZOwn}));
    EXPECT_EQ(listing(table_of<IUtilities>()), concat({kComponentInfo, kIUtilitiesOwn}));
}

TEST(SlotOrder, LinkAndErrorInterfaces) {
    EXPECT_EQ(listing(table_of<IZetaCore>()), (std::vector<std::string>{"_InstallEasy 0x1DC"}));
    EXPECT_EQ(listing(table_of<IForwardWriteLog>()), (std::vector<std::string>{"ForwardWriteLog 0x1"}));
    EXPECT_EQ(listing(table_of<ISupportDeviceConnect>()),
              (std::vector<std::string>{"InstallExistingIO 0x1", "CreateNewIO 0x2", "ConnectToInstrument 0x3",
                                        "CleanupConnection 0x4", "get ConnectedStatus 0x5",
                                        "get SupportedModels 0x6", "get ConnectedModel 0x7",
                                        "get SupportedStatus 0x8"}));
    EXPECT_EQ(listing(table_of<IErrorHandler>()),
              (std::vector<std::string>{"get ClassName 0x1", "put ClassName 0x1", "get InstanceName 0x2",
                                        "put InstanceName 0x2", "put DebugMessageEnabled 0x4", "ReportError 0x3",
                                        "ReportException 0x5", "ReportErrorEx 0x6", "ReportExceptionEx 0x7"}));
}

// ---- C++ slots ----

// The vtable slot of a virtual member function (Itanium C++ ABI on x86-64: the
// pointer holds 1 + the byte offset in the vtable).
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
#if !defined(__x86_64__)
    GTEST_SKIP() << "member pointer layout checked for x86-64 only";
#endif
    // IUnknown 0-2, IDispatch 3-6; IEZ from 7, IZetaEZ from 10.
    EXPECT_EQ(slots(&IEZ::Close, &IEZ::Connect, &IEZ::get_ConnectionName), consecutive(7, 3));
    EXPECT_EQ(
        slots(&IZetaEZ::Enter, &IZetaEZ::Output, &IZetaEZ::get_Utilities, &IZetaEZ::GetScreenImage,
              &IZetaEZ::SaveScreenImage, &IZetaEZ::GetTrace, &IZetaEZ::GetAllTraces, &IZetaEZ::get_StartFrequency,
              &IZetaEZ::put_StartFrequency, &IZetaEZ::get_StopFrequency, &IZetaEZ::put_StopFrequency,
              &IZetaEZ::get_CenterFrequency, &IZetaEZ::put_CenterFrequency, &IZetaEZ::get_SpanFrequency,
              &IZetaEZ::put_SpanFrequency, &IZetaEZ::get_InputAttenuation, &IZetaEZ::put_InputAttenuation,
              &IZetaEZ::get_ReferenceLevel, &IZetaEZ::put_ReferenceLevel, &IZetaEZ::get_SweepTime,
              &IZetaEZ::put_SweepTime, &IZetaEZ::get_VideoBandwidth, &IZetaEZ::put_VideoBandwidth,
              &IZetaEZ::get_ResolutionBandwidth, &IZetaEZ::put_ResolutionBandwidth, &IZetaEZ::GetSweepNumPoints,
              &IZetaEZ::GetInstrumentDateTime, &IZetaEZ::get_UnitsOfMeasure, &IZetaEZ::get_ScaleType,
              &IZetaEZ::get_ScalePerDivision, &IZetaEZ::get_TraceMode, &IZetaEZ::get_SweepMode,
              &IZetaEZ::get_ConnectedStatus, &IZetaEZ::get_SupportedModels, &IZetaEZ::get_InstrumentConfiguration),
        consecutive(10, kIZetaEZOwn.size()));
    // IComponentInfo 7-14, IUtilities from 15.
    EXPECT_EQ(
        slots(&IUtilities::StatusBits, &IUtilities::get_RangeChecking, &IUtilities::put_RangeChecking,
              &IUtilities::get_Timeout, &IUtilities::put_Timeout, &IUtilities::VerifyDevice, &IUtilities::_InstallCore,
              &IUtilities::ClearDevice, &IUtilities::ClearStatus, &IUtilities::get_DetectDeviceErrors,
              &IUtilities::put_DetectDeviceErrors, &IUtilities::DisplayMessage,
              &IUtilities::get_InstrumentManufacturer, &IUtilities::put_InstrumentManufacturer,
              &IUtilities::get_InstrumentModel, &IUtilities::put_InstrumentModel,
              &IUtilities::get_InstrumentSerialNumber, &IUtilities::put_InstrumentSerialNumber,
              &IUtilities::get_InstrumentFirmwareVersion, &IUtilities::put_InstrumentFirmwareVersion,
              &IUtilities::get_IO, &IUtilities::put_IO, &IUtilities::Options, &IUtilities::get_PanelLock,
              &IUtilities::put_PanelLock, &IUtilities::Preset, &IUtilities::QueryInstrumentError,
              &IUtilities::ReadStateData, &IUtilities::RecallState, &IUtilities::Reset, &IUtilities::SaveState,
              &IUtilities::SelfTest, &IUtilities::WriteStateData),
        consecutive(15, kIUtilitiesOwn.size()));
    EXPECT_EQ(slot_of(&IZetaCore::_InstallEasy), 7u);
    EXPECT_EQ(slot_of(&IForwardWriteLog::ForwardWriteLog), 3u);
    EXPECT_EQ(slots(&ISupportDeviceConnect::InstallExistingIO, &ISupportDeviceConnect::CreateNewIO,
                    &ISupportDeviceConnect::ConnectToInstrument, &ISupportDeviceConnect::CleanupConnection,
                    &ISupportDeviceConnect::get_ConnectedStatus, &ISupportDeviceConnect::get_SupportedModels,
                    &ISupportDeviceConnect::get_ConnectedModel, &ISupportDeviceConnect::get_SupportedStatus),
              consecutive(3, 8));
    EXPECT_EQ(slots(&IErrorHandler::get_ClassName, &IErrorHandler::put_ClassName, &IErrorHandler::get_InstanceName,
                    &IErrorHandler::put_InstanceName, &IErrorHandler::put_DebugMessageEnabled,
                    &IErrorHandler::ReportError, &IErrorHandler::ReportException, &IErrorHandler::ReportErrorEx,
                    &IErrorHandler::ReportExceptionEx),
              consecutive(7, 9));
}

// ---- every member reaches the method of its name ----

// Objects whose every member records its own C++ name.
#define ZETA_RECORD(fn, ...)             \
    HRESULT fn(__VA_ARGS__) override {   \
        last = #fn;                      \
        return S_OK;                     \
    }

class RecordingEZ final : public Object<RecordingEZ, DispatchImpl<IZetaEZ>> {
public:
    std::string last;
    ZETA_RECORD(Close)
    ZETA_RECORD(Connect, const Bstr&, const Bstr&)
    ZETA_RECORD(get_ConnectionName, Bstr*)
    ZETA_RECORD(Enter, Variant*, const Bstr&)
    ZETA_RECORD(Output, const Variant&)
    ZETA_RECORD(get_Utilities, IUtilities**)
    ZETA_RECORD(GetScreenImage, Nvl_ImageFormat, IDispatch**)
    ZETA_RECORD(SaveScreenImage, const Bstr&, Nvl_ImageFormat)
    ZETA_RECORD(GetTrace, std::int16_t, VARIANT_BOOL, Variant*)
    ZETA_RECORD(GetAllTraces, VARIANT_BOOL, Variant*)
    ZETA_RECORD(get_StartFrequency, double*)
    ZETA_RECORD(put_StartFrequency, double)
    ZETA_RECORD(get_StopFrequency, double*)
    ZETA_RECORD(put_StopFrequency, double)
    ZETA_RECORD(get_CenterFrequency, double*)
    ZETA_RECORD(put_CenterFrequency, double)
    ZETA_RECORD(get_SpanFrequency, double*)
    ZETA_RECORD(put_SpanFrequency, double)
    ZETA_RECORD(get_InputAttenuation, double*)
    ZETA_RECORD(put_InputAttenuation, double)
    ZETA_RECORD(get_ReferenceLevel, double*)
    ZETA_RECORD(put_ReferenceLevel, double)
    ZETA_RECORD(get_SweepTime, double*)
    ZETA_RECORD(put_SweepTime, double)
    ZETA_RECORD(get_VideoBandwidth, double*)
    ZETA_RECORD(put_VideoBandwidth, double)
    ZETA_RECORD(get_ResolutionBandwidth, double*)
    ZETA_RECORD(put_ResolutionBandwidth, double)
    ZETA_RECORD(GetSweepNumPoints, std::int32_t*)
    ZETA_RECORD(GetInstrumentDateTime, Variant*)
    ZETA_RECORD(get_UnitsOfMeasure, Bstr*)
    ZETA_RECORD(get_ScaleType, Bstr*)
    ZETA_RECORD(get_ScalePerDivision, double*)
    ZETA_RECORD(get_TraceMode, std::int16_t, Bstr*)
    ZETA_RECORD(get_SweepMode, NvlZeta_SweepMode*)
    ZETA_RECORD(get_ConnectedStatus, VARIANT_BOOL*)
    ZETA_RECORD(get_SupportedModels, Variant*)
    ZETA_RECORD(get_InstrumentConfiguration, Bstr*)
};

class RecordingUtilities final : public Object<RecordingUtilities, DispatchImpl<IUtilities>> {
public:
    std::string last;
    ZETA_RECORD(get_ComponentManufacturer, Bstr*)
    ZETA_RECORD(get_ComponentDescription, Bstr*)
    ZETA_RECORD(get_ComponentVersion, Bstr*)
    ZETA_RECORD(get_ComponentProgID, Bstr*)
    ZETA_RECORD(put_LogInterface, VARIANT_BOOL)
    ZETA_RECORD(get_LogInterface, VARIANT_BOOL*)
    ZETA_RECORD(get_InstanceName, Bstr*)
    ZETA_RECORD(put_InstanceName, const Bstr&)
    ZETA_RECORD(StatusBits, std::int32_t*)
    ZETA_RECORD(get_RangeChecking, VARIANT_BOOL*)
    ZETA_RECORD(put_RangeChecking, VARIANT_BOOL)
    ZETA_RECORD(get_Timeout, std::int32_t*)
    ZETA_RECORD(put_Timeout, std::int32_t)
    ZETA_RECORD(VerifyDevice, const Bstr&, const Bstr&, const Bstr&, VARIANT_BOOL*)
    ZETA_RECORD(_InstallCore, IZetaCore*)
    ZETA_RECORD(ClearDevice)
    ZETA_RECORD(ClearStatus)
    ZETA_RECORD(get_DetectDeviceErrors, VARIANT_BOOL*)
    ZETA_RECORD(put_DetectDeviceErrors, VARIANT_BOOL)
    ZETA_RECORD(DisplayMessage, const Bstr&)
    ZETA_RECORD(get_InstrumentManufacturer, Bstr*)
    ZETA_RECORD(put_InstrumentManufacturer, const Bstr&)
    ZETA_RECORD(get_InstrumentModel, Bstr*)
    ZETA_RECORD(put_InstrumentModel, const Bstr&)
    ZETA_RECORD(get_InstrumentSerialNumber, Bstr*)
    ZETA_RECORD(put_InstrumentSerialNumber, const Bstr&)
    ZETA_RECORD(get_InstrumentFirmwareVersion, Bstr*)
    ZETA_RECORD(put_InstrumentFirmwareVersion, const Bstr&)
    ZETA_RECORD(get_IO, IUnknown**)
    ZETA_RECORD(put_IO, IUnknown*)
    ZETA_RECORD(Options, Variant*)
    ZETA_RECORD(get_PanelLock, VARIANT_BOOL*)
    ZETA_RECORD(put_PanelLock, VARIANT_BOOL)
    ZETA_RECORD(Preset)
    ZETA_RECORD(QueryInstrumentError, std::int32_t*, Bstr*)
    ZETA_RECORD(ReadStateData, Variant*)
    ZETA_RECORD(RecallState, std::int32_t)
    ZETA_RECORD(Reset)
    ZETA_RECORD(SaveState, std::int32_t)
    ZETA_RECORD(SelfTest, std::int32_t*, Bstr*)
    ZETA_RECORD(WriteStateData, const Variant&)
};

#undef ZETA_RECORD

// A value of the parameter's type for an [in] argument.
Variant sample_value(VARTYPE vt) {
    switch (vt) {
        case VT_BSTR:
            return Variant(Bstr(u"x"));
        case VT_I2:
            return Variant::i2(1);
        case VT_UI4:
            return Variant::ui4(1);
        case VT_R8:
            return Variant::r8(1.5);
        case VT_BOOL:
            return Variant::bool_raw(VARIANT_TRUE);
        case VT_UNKNOWN:
            return Variant::unknown(nullptr);
        case VT_DISPATCH:
            return Variant::dispatch(nullptr);
        default:
            return Variant::i4(1);
    }
}

// Invokes every member of the table with every argument given and checks that the
// C++ method of the member's own name ran.
template <class I, class Recorder>
void expect_each_member_reaches_its_method(Recorder& obj) {
    const auto& table = dispatch_table(dispatch_tag<I>{});
    for (const MemberDesc* m : table.members()) {
        const std::string expected =
            (m->kind == MemberKind::PropGet ? "get_" : m->kind == MemberKind::PropPut ? "put_" : "") + u8(m->name);
        SCOPED_TRACE(expected);
        std::deque<Variant> outs;
        std::vector<Variant> args;  // in member order
        for (const ParamDesc& p : m->params) {
            if (p.is_retval()) continue;
            if (p.is_out()) {
                outs.emplace_back();
                args.push_back(Variant::byref(VT_VARIANT, &outs.back()));
            } else {
                args.push_back(sample_value(p.base_vt()));
            }
        }
        std::vector<Variant> reversed(args.rbegin(), args.rend());
        DISPID put_id = DISPID_PROPERTYPUT;
        DispParams params;
        params.rgvarg = reversed.data();
        params.cArgs = static_cast<std::uint32_t>(reversed.size());
        if (m->kind == MemberKind::PropPut) {
            params.rgdispidNamedArgs = &put_id;
            params.cNamedArgs = 1;
        }
        obj.last.clear();
        Variant result;
        EXPECT_EQ(table.invoke(static_cast<I*>(&obj), m->dispid, kind_bit(m->kind), &params, &result), S_OK);
        EXPECT_EQ(obj.last, expected);
    }
}

TEST(Binding, EveryIZetaEZMemberReachesItsMethod) {
    ComPtr<RecordingEZ> ez = make_object<RecordingEZ>();
    expect_each_member_reaches_its_method<IZetaEZ>(*ez);
}

TEST(Binding, EveryIUtilitiesMemberReachesItsMethod) {
    ComPtr<RecordingUtilities> u = make_object<RecordingUtilities>();
    expect_each_member_reaches_its_method<IUtilities>(*u);
}

// ---- arguments and help strings ----

const MemberDesc* find_member(const DispatchTable& t, std::u16string_view name, MemberKind kind) {
    for (const MemberDesc* m : t.members())
        if (m->name == name && m->kind == kind) return m;
    return nullptr;
}

TEST(Arguments, OptionalArgumentsAndTheirDefaults) {
    const DispatchTable& ez = table_of<IZetaEZ>();
    struct Case {
        std::u16string_view member;
        std::size_t param;
        VARTYPE vt;
        bool has_default;
        Variant default_value;
    };
    const Case cases[] = {
        {u"Connect", 1, VT_BSTR, false, {}},
        {u"Enter", 1, VT_BSTR, true, Variant(Bstr(u"K"))},
        {u"GetScreenImage", 0, VT_I4, true, Variant::i4(Nvl_ImageFormat_WMF)},
        {u"SaveScreenImage", 1, VT_I4, true, Variant::i4(Nvl_ImageFormat_UseSuffix)},
        {u"GetTrace", 0, VT_I2, true, Variant::i2(1)},
        {u"GetTrace", 1, VT_BOOL, true, Variant::bool_raw(VARIANT_FALSE)},
        {u"GetAllTraces", 0, VT_BOOL, true, Variant::bool_raw(VARIANT_FALSE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(u8(c.member));
        const MemberDesc* m = find_member(ez, c.member, MemberKind::Method);
        ASSERT_NE(m, nullptr);
        ASSERT_LT(c.param, m->params.size());
        const ParamDesc& p = m->params[c.param];
        EXPECT_TRUE(p.is_optional());
        EXPECT_EQ(p.base_vt(), c.vt);
        EXPECT_EQ(p.has_default(), c.has_default);
        if (c.has_default) {
            EXPECT_TRUE(p.default_value == c.default_value) << p.default_value.vt();
        }
    }
    EXPECT_EQ(find_member(ez, u"GetScreenImage", MemberKind::Method)->params[0].type_name, u"Nvl_ImageFormat");
    EXPECT_EQ(find_member(ez, u"Enter", MemberKind::Method)->params[0].flags, PARAMFLAG_FIN | PARAMFLAG_FOUT);

    const MemberDesc* verify = find_member(table_of<IUtilities>(), u"VerifyDevice", MemberKind::Method);
    ASSERT_NE(verify, nullptr);
    EXPECT_EQ(verify->required_count(), 0u);
    EXPECT_EQ(verify->result_vt, VT_BOOL);
}

TEST(Arguments, BooleansTravelAsVariantBool) {
    struct Case {
        const DispatchTable* table;
        std::u16string_view member;
        MemberKind kind;
    };
    const Case cases[] = {
        {&table_of<IZetaEZ>(), u"ConnectedStatus", MemberKind::PropGet},
        {&table_of<IUtilities>(), u"RangeChecking", MemberKind::PropGet},
        {&table_of<IUtilities>(), u"RangeChecking", MemberKind::PropPut},
        {&table_of<IUtilities>(), u"DetectDeviceErrors", MemberKind::PropGet},
        {&table_of<IUtilities>(), u"DetectDeviceErrors", MemberKind::PropPut},
        {&table_of<IUtilities>(), u"PanelLock", MemberKind::PropGet},
        {&table_of<IUtilities>(), u"PanelLock", MemberKind::PropPut},
        {&table_of<IUtilities>(), u"LogInterface", MemberKind::PropPut},
        {&table_of<IErrorHandler>(), u"DebugMessageEnabled", MemberKind::PropPut},
        {&table_of<ISupportDeviceConnect>(), u"SupportedStatus", MemberKind::PropGet},
    };
    for (const Case& c : cases) {
        const MemberDesc* m = find_member(*c.table, c.member, c.kind);
        ASSERT_NE(m, nullptr) << u8(c.member);
        const VARTYPE vt = c.kind == MemberKind::PropGet ? m->result_vt : m->params.back().base_vt();
        EXPECT_EQ(vt, VT_BOOL) << u8(c.member) << " " << member_kind_name(c.kind);
    }
}

TEST(HelpStrings, AreTheLibrarysOwnWords) {
    struct Case {
        const DispatchTable* table;
        std::u16string_view member;
        MemberKind kind;
        std::u16string_view help;
        std::uint32_t context;
    };
    const Case cases[] = {
        {&table_of<IZetaEZ>(), u"Close", MemberKind::Method,
         u"Closes the device automation server's connection to the instrument", 0},
        {&table_of<IZetaEZ>(), u"SpanFrequency", MemberKind::PropPut,
         u"Set/get the frequency span. Setting the span to 0 Hz puts the analyzer into zero span.", 27},
        {&table_of<IZetaEZ>(), u"InstrumentConfiguration", MemberKind::PropGet,
         u"Returns the current configured personailty of the Zeta", 0},
        {&table_of<IZetaEZ>(), u"Enter", MemberKind::Method,
         u"Reads a string from the instrument into the specified buffer.", 13},
        {&table_of<IUtilities>(), u"StatusBits", MemberKind::Method,
         u"Returns the the contents of the 'Standard Events' and 'Status Byte' registers of the instrument.  This is "
         u"a destructive read operation.  Status Byte register is returned in lower word.  Standard Events register "
         u"is returned in upper word.",
         15},
        {&table_of<IUtilities>(), u"SelfTest", MemberKind::Method,
         u"Performs self-test on the connected instrument.  Returns results of test.", 53},
        {&table_of<IUtilities>(), u"WriteStateData", MemberKind::Method,
         u"Writes system setup data in the specified buffer to the instrument and updates current system setup.  See "
         u"the ReadStateData method.",
         59},
        {&table_of<IZetaCore>(), u"_InstallEasy", MemberKind::Method,
         u"Installs a back pointer from ZetaCore object to ZetaEZ object.", 0},
    };
    for (const Case& c : cases) {
        const MemberDesc* m = find_member(*c.table, c.member, c.kind);
        ASSERT_NE(m, nullptr) << u8(c.member);
        EXPECT_EQ(u8(m->help_string), u8(c.help));
        EXPECT_EQ(m->help_context, c.context) << u8(c.member);
    }
}

// ---- the type library ----

class TypeLibraryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(publish_zeta_type_library(lib.put()), S_OK); }

    ComPtr<ITypeInfo> type(std::u16string_view name) {
        const std::u16string n(name);
        ComPtr<ITypeInfo> info;
        EXPECT_EQ(lib->FindTypeInfo(n.c_str(), info.put()), S_OK) << u8(name);
        return info;
    }

    ComPtr<ITypeLib> lib;
};

TEST_F(TypeLibraryTest, Attributes) {
    LibAttr attr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr.guid.to_string(), "{57CC1220-71FE-11D3-9CC6-0060B0FB1DE5}");
    EXPECT_EQ(attr.lcid, 0x409u);
    EXPECT_EQ(attr.major, 1);
    EXPECT_EQ(attr.minor, 0);
    Bstr name, help, file;
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &help, nullptr, &file), S_OK);
    EXPECT_EQ(name.utf8(), "NvlZetaLib");
    EXPECT_EQ(help.utf8(), "Norvale Zeta Instrument Automation Server");
    EXPECT_EQ(file.utf8(), "ZetaServer.hlp");

    std::shared_ptr<const LibraryDesc> desc;
    ASSERT_EQ(lib->GetLibraryDesc(&desc), S_OK);
    ASSERT_EQ(desc->imports.size(), 1u);
    EXPECT_EQ(desc->imports[0].guid, io::LIBID_NvlIOUtils);
    std::vector<std::string> names;
    for (const TypeDesc& t : desc->types) names.push_back(u8(t.name()));
    EXPECT_EQ(names, (std::vector<std::string>{"IEZ", "IZetaEZ", "IUtilities", "IZetaCore", "IForwardWriteLog",
                                               "ISupportDeviceConnect", "IErrorHandler", "Nvl_ImageFormat",
                                               "NvlZeta_SweepMode", "ZetaEZ", "ZetaCore", "Utilities",
                                               "ErrorHandler"}));
}

TEST_F(TypeLibraryTest, ClassesWithTheirFlags) {
    struct Case {
        std::u16string_view name;
        const char* clsid;
        const char* help;
        bool creatable;
        bool hidden;
        std::u16string_view default_interface;
    };
    const Case cases[] = {
        {u"ZetaEZ", "{57CC122F-71FE-11D3-9CC6-0060B0FB1DE5}", "ZetaEZ Class", true, false, u"IZetaEZ"},
        {u"ZetaCore", "{57CC122D-71FE-11D3-9CC6-0060B0FB1DE5}", "ZetaCore Class", false, true, u"IZetaCore"},
        {u"Utilities", "{57CC1232-71FE-11D3-9CC6-0060B0FB1DE5}", "UtilitiesNvlK2600 Class", false, false,
         u"IUtilities"},
        {u"ErrorHandler", "{FD47E63C-75B8-11D3-9CC6-0060B0FB1DE5}", "ErrorHandlerNvlK2600 Class", false, true,
         u"IErrorHandler"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(u8(c.name));
        ComPtr<ITypeInfo> info = type(c.name);
        ASSERT_TRUE(info);
        TypeAttr attr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        EXPECT_EQ(attr.kind, TypeKind::CoClass);
        EXPECT_EQ(attr.guid.to_string(), c.clsid);
        EXPECT_EQ(attr.creatable, c.creatable);
        EXPECT_EQ(attr.hidden, c.hidden);
        Bstr help;
        ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, nullptr, &help, nullptr, nullptr), S_OK);
        EXPECT_EQ(help.utf8(), c.help);
        ClassInterface first;
        ASSERT_EQ(info->GetImplType(0, &first), S_OK);
        EXPECT_TRUE(first.is_default);
        EXPECT_FALSE(first.is_source);
        EXPECT_EQ(first.name, c.default_interface);
    }
}

TEST_F(TypeLibraryTest, ZetaEZNamesILogEventsAsDefaultSourceFromTheImportedLibrary) {
    ComPtr<ITypeInfo> ez = type(u"ZetaEZ");
    ASSERT_TRUE(ez);
    TypeAttr attr;
    ASSERT_EQ(ez->GetTypeAttr(&attr), S_OK);
    ASSERT_EQ(attr.interface_count, 2u);
    ClassInterface source;
    ASSERT_EQ(ez->GetImplType(1, &source), S_OK);
    EXPECT_TRUE(source.is_default);
    EXPECT_TRUE(source.is_source);
    EXPECT_EQ(source.iid, io::ILogEvents::iid);
    ComPtr<ITypeInfo> events;
    ASSERT_EQ(ez->GetImplTypeInfo(1, events.put()), S_OK);
    Bstr name;
    ASSERT_EQ(events->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(name.utf8(), "ILogEvents");

    // IUtilities' base comes from the imported library too.
    ComPtr<ITypeInfo> utilities = type(u"IUtilities");
    ComPtr<ITypeInfo> base;
    ASSERT_EQ(utilities->GetImplTypeInfo(0, base.put()), S_OK);
    ASSERT_EQ(base->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(name.utf8(), "IComponentInfo");
}

TEST_F(TypeLibraryTest, Enumerations) {
    struct Case {
        std::u16string_view type;
        std::u16string_view member;
        std::int32_t value;
    };
    const Case cases[] = {
        {u"Nvl_ImageFormat", u"Nvl_ImageFormat_BMP", 0},      {u"Nvl_ImageFormat", u"Nvl_ImageFormat_HiResBMP", 2},
        {u"Nvl_ImageFormat", u"Nvl_ImageFormat_GIF", 3},      {u"Nvl_ImageFormat", u"Nvl_ImageFormat_WMF", 4},
        {u"Nvl_ImageFormat", u"Nvl_ImageFormat_EMF", 5},      {u"Nvl_ImageFormat", u"Nvl_ImageFormat_TIF", 6},
        {u"Nvl_ImageFormat", u"Nvl_ImageFormat_JPG", 7},      {u"Nvl_ImageFormat", u"Nvl_ImageFormat_UseSuffix", 100},
        {u"NvlZeta_SweepMode", u"NvlZeta_SweepMode_Single", 0}, {u"NvlZeta_SweepMode", u"NvlZeta_SweepMode_Continuous", 1},
    };
    for (const Case& c : cases) {
        ComPtr<ITypeInfo> info = type(c.type);
        ASSERT_TRUE(info);
        const std::u16string member(c.member);
        std::int32_t value = -1;
        EXPECT_EQ(info->FindEnumValue(member.c_str(), &value), S_OK) << u8(c.member);
        EXPECT_EQ(value, c.value) << u8(c.member);
    }
    TypeAttr attr;
    ASSERT_EQ(type(u"Nvl_ImageFormat")->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr.enum_count, 8u);
}

}  // namespace
}  // namespace zeta::server
