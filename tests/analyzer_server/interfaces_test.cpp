// The member tables and the type library NvlZetaLib: every table builds and
// dispatches the members of its description, and the C++ slots follow the same
// order; every bound member of IZetaEZ and IUtilities reaches the C++ method of its
// own name when invoked by dispatch identifier; the library's whole description
// (members, dispatch identifiers, arguments and their defaults, help strings and
// contexts, enumerations, classes and their flags) is its golden dump,
// tests/golden/NvlZetaLib.typelib.txt; the classes' interfaces resolve into the
// imported library.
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
#include "tests/support/dispatch_checks.h"
#include "tests/support/type_library_dump.h"

namespace zeta::server {
namespace {

using namespace automation;

// Converts to a narrow string so that comparisons take ordinary literals and failures print
// readable text.
std::string u8(std::u16string_view s) { return utf16_to_utf8(s); }

using zeta::testing::consecutive;
using zeta::testing::slot_of;
using zeta::testing::slots;
using zeta::testing::table_of;

// ---- every table builds ----

struct TableCase {
    // Compared with the name in the table's description and also used as the suffix of the test
    // name.
    const char* name;
    // A function and not a reference, so that the table is asked for inside the test body, where
    // an exception from building it is reported as a failure of that one case.
    std::function<const DispatchTable&()> table;
    Guid iid;
    InterfaceKind kind;
    bool hidden;
};

// Runs the same checks on each interface table, so a new interface needs only a new row in the
// list below.
class EveryTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(EveryTable, Builds) {
    const TableCase& c = GetParam();
    // A pointer, because the assignment happens inside the assertion macro and the result is
    // needed after it.
    const DispatchTable* t = nullptr;
    ASSERT_NO_THROW(t = &c.table());
    EXPECT_EQ(u8(t->desc()->name), c.name);
    // The identifier is checked twice, here on the table and below on its description. The
    // expected value is a literal in the row, so a changed identifier in the interface declaration
    // cannot pass unnoticed.
    EXPECT_EQ(t->iid(), c.iid);
    EXPECT_EQ(t->desc()->kind, c.kind);
    EXPECT_EQ(t->desc()->hidden, c.hidden);
    EXPECT_EQ(t->desc()->iid, c.iid);
    // Guards the check that follows, which could otherwise succeed on an empty table without
    // comparing anything.
    EXPECT_FALSE(t->members().empty());
    zeta::testing::expect_table_follows_description(*t);
}

// The expected name, identifier, kind and hidden flag are written out by hand here and not derived
// from the code under test. Dual marks the interfaces that also answer IDispatch; the two Custom
// ones start directly after IUnknown.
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

// ---- C++ slots ----

TEST(CppSlots, FollowTheTables) {
#if !defined(__x86_64__)
    // The slot numbers are read from the representation of member pointers, which depends on the
    // platform's C++ ABI.
    GTEST_SKIP() << "member pointer layout checked for x86-64 only";
#endif
    // IUnknown 0-2, IDispatch 3-6; IEZ from 7, IZetaEZ from 10.
    EXPECT_EQ(slots(&IEZ::Close, &IEZ::Connect, &IEZ::get_ConnectionName), consecutive(7, 3));
    // The methods are listed in the order of the description, and the expected length comes from
    // the table. A member added to the table but not here makes the lengths differ, and two
    // swapped virtual functions break the run of numbers. For IZetaEZ the 35 members take slots 10
    // to 44.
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
        consecutive(10, table_of<IZetaEZ>().desc()->members.size()));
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
        consecutive(15, table_of<IUtilities>().desc()->members.size()));
    // A dual interface: three IUnknown and four IDispatch slots come first, so its own first
    // method has slot 7.
    EXPECT_EQ(slot_of(&IZetaCore::_InstallEasy), 7u);
    // A custom interface has no IDispatch part, so its first method follows IUnknown directly at
    // slot 3.
    EXPECT_EQ(slot_of(&IForwardWriteLog::ForwardWriteLog), 3u);
    // Eight methods from slot 3, thus slots 3 to 10. The count is written out here, so a new
    // method must be added to the list and to the number.
    EXPECT_EQ(slots(&ISupportDeviceConnect::InstallExistingIO, &ISupportDeviceConnect::CreateNewIO,
                    &ISupportDeviceConnect::ConnectToInstrument, &ISupportDeviceConnect::CleanupConnection,
                    &ISupportDeviceConnect::get_ConnectedStatus, &ISupportDeviceConnect::get_SupportedModels,
                    &ISupportDeviceConnect::get_ConnectedModel, &ISupportDeviceConnect::get_SupportedStatus),
              consecutive(3, 8));
    // Nine methods after the IDispatch part, slots 7 to 15. DebugMessageEnabled has only a put
    // method in this list and so takes a single slot.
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

// Stands in for the real object behind the dispatch implementation. Each method stores its own
// name and returns S_OK without touching its arguments, so only the routing is tested. The macro
// marks each method as an override, so a signature that drifts from the interface stops the build.
class RecordingEZ final : public Object<RecordingEZ, DispatchImpl<IZetaEZ>> {
public:
    // Name of the method that ran last; the test helper empties it after each read.
    std::string last;
    // This and the next two methods come from the base interface IEZ, which occupies slots 7 to 9
    // ahead of the members of IZetaEZ.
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

// The same recorder for the utilities interface. A method added to IUtilities needs a line here
// too, or the class stays abstract and cannot be created.
class RecordingUtilities final : public Object<RecordingUtilities, DispatchImpl<IUtilities>> {
public:
    std::string last;
    // The first eight methods come from the base IComponentInfo, slots 7 to 14; those of
    // IUtilities itself start with StatusBits.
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

// Invokes every member of the table with every argument given and checks that the
// C++ method of the member's own name ran.
template <class I, class Recorder>
void expect_each_member_reaches_its_method(Recorder& obj) {
    // The shared helper makes the calls through the interface pointer and uses the callback to ask
    // which method ran.
    zeta::testing::expect_every_member_reaches_its_method(table_of<I>(), static_cast<I*>(&obj), [&] {
        // Reads and clears in one step. Without the clearing, a member that reached no method
        // would report the name left by the previous call.
        std::string ran = obj.last;
        obj.last.clear();
        return ran;
    });
}

TEST(Binding, EveryIZetaEZMemberReachesItsMethod) {
    // Held through a counted pointer, as the object expects; the helper receives only a reference,
    // valid while this pointer lives.
    ComPtr<RecordingEZ> ez = make_object<RecordingEZ>();
    expect_each_member_reaches_its_method<IZetaEZ>(*ez);
}

TEST(Binding, EveryIUtilitiesMemberReachesItsMethod) {
    ComPtr<RecordingUtilities> u = make_object<RecordingUtilities>();
    expect_each_member_reaches_its_method<IUtilities>(*u);
}

// ---- the type library ----

class TypeLibraryTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use the library
    // pointer without checking it.
    void SetUp() override { ASSERT_EQ(publish_zeta_type_library(lib.put()), S_OK); }

    // Looks a type up by name. A failed lookup is recorded but does not end the test, because
    // fatal assertions cannot be used in a function that returns a value.
    ComPtr<ITypeInfo> type(std::u16string_view name) {
        // Copied because the lookup takes a null-terminated string, which a string view does not
        // promise.
        const std::u16string n(name);
        ComPtr<ITypeInfo> info;
        EXPECT_EQ(lib->FindTypeInfo(n.c_str(), info.put()), S_OK) << u8(name);
        return info;
    }

    ComPtr<ITypeLib> lib;
};

TEST(TypeLibraryGolden, NvlZetaLib) {
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(publish_zeta_type_library(lib.put()), S_OK);
    // The dump works on the library's own description, obtained through the published interface,
    // so it covers what a client of the library is given.
    std::shared_ptr<const LibraryDesc> desc;
    ASSERT_EQ(lib->GetLibraryDesc(&desc), S_OK);
    // Compares the whole dump with the stored one, so an intended change to an interface must come
    // with an updated golden file.
    zeta::testing::expect_golden_type_library("NvlZetaLib", zeta::testing::dump_type_library(*desc));
}

TEST_F(TypeLibraryTest, ZetaEZNamesILogEventsAsDefaultSourceFromTheImportedLibrary) {
    ComPtr<ITypeInfo> ez = type(u"ZetaEZ");
    ASSERT_TRUE(ez);
    TypeAttr attr;
    ASSERT_EQ(ez->GetTypeAttr(&attr), S_OK);
    // Checked fatally because index 1 is used below: with two interfaces, the valid indexes are 0
    // and 1.
    ASSERT_EQ(attr.interface_count, 2u);
    ClassInterface source;
    ASSERT_EQ(ez->GetImplType(1, &source), S_OK);
    // Both flags matter. The source flag marks an interface that the object calls on its clients,
    // and the default flag makes it the one that event-aware clients connect to without naming it.
    EXPECT_TRUE(source.is_default);
    EXPECT_TRUE(source.is_source);
    EXPECT_EQ(source.iid, io::ILogEvents::iid);
    ComPtr<ITypeInfo> events;
    // A matching identifier alone does not show that the reference can be followed. Fetching the
    // type information and reading its name proves that it resolves to a real description.
    ASSERT_EQ(ez->GetImplTypeInfo(1, events.put()), S_OK);
    Bstr name;
    // MEMBERID_NIL asks for the documentation of the type itself instead of one of its members.
    // The null arguments leave out the help text, context and file.
    ASSERT_EQ(events->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(name.utf8(), "ILogEvents");

    // IUtilities' base comes from the imported library too.
    ComPtr<ITypeInfo> utilities = type(u"IUtilities");
    ComPtr<ITypeInfo> base;
    // For an interface, index 0 of the implemented types is its base interface, unlike a class,
    // where the indexes count the interfaces it offers.
    ASSERT_EQ(utilities->GetImplTypeInfo(0, base.put()), S_OK);
    ASSERT_EQ(base->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(name.utf8(), "IComponentInfo");
}

}  // namespace
}  // namespace zeta::server
