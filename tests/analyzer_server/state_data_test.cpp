// Instrument state data against a simulated analyzer: the command sequences of
// ReadStateData and WriteStateData with and without a register 17 file of the user's,
// the exact message that carries the data, a round trip that restores settings, and
// the failures of both transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "analyzer_server/utilities.h"
#include "sim_fixture.h"

namespace zeta::server::testing {
namespace {

using automation::E_FAIL;
using automation::E_INVALIDARG;
using automation::SafeArray;
using automation::VT_ARRAY;
using automation::VT_UI1;

using Bytes = std::vector<std::uint8_t>;
using Messages = std::vector<std::string>;

const std::string kCatalog = ":MMEM:CAT? \"C:\"";
const std::string kDataQuery = ":MMEM:DATA? \"C:REG17.STA\"";
const std::string kDelete = ":MMEM:DEL \"C:REG17.STA\"";
const std::string kDataCommand = ":MMEM:DATA \"C:REG17.STA\", ";

/// A recognisable register 17 file of the user's.
const Bytes kUserFile = {'u', 's', 'e', 'r', 0, 1, 2, '\n', 0xFF};

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xFF);
    return b;
}

Variant byte_array(const Bytes& bytes) {
    return Variant(SafeArray::from<std::uint8_t>(VT_UI1, std::span<const std::uint8_t>(bytes)));
}

Bytes bytes_of(const Variant& v) {
    if (v.vt() != (VT_ARRAY | VT_UI1) || !v.as_array()) return {};
    auto d = v.as_array()->data<std::uint8_t>();
    return Bytes(d.begin(), d.end());
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

class StateDataTest : public SimCoreTest {
protected:
    /// Waits until the instrument has executed every message sent so far (it works
    /// through them on a thread of its own), so that its files can be inspected.
    void settle() {
        std::int32_t done = 0;
        ASSERT_EQ(core->QueryForLongResult(u"*OPC?", &done), S_OK) << take_error().description.utf8();
    }
    double start_frequency() {
        double value = 0;
        EXPECT_EQ(core->QueryForDoubleResult(u"SENS:FREQ:STAR?", &value), S_OK);
        return value;
    }
    /// The timeouts put into the probe since `from`.
    static std::vector<std::int32_t> timeouts_since(const ProbeIO& probe, std::size_t from) {
        const auto& all = probe.timeouts_put();
        return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
    }
};

// ---- reading ----

TEST_F(StateDataTest, ReadWithoutARegister17File) {
    connect();
    Variant state;
    ASSERT_EQ(core->ReadStateData(&state), S_OK) << take_error().description.utf8();
    EXPECT_EQ(sent(), (Messages{kCatalog, "*LRN?", "*SAV 17", kDataQuery, kDelete}));
    ASSERT_EQ(state.vt(), VT_ARRAY | VT_UI1);
    EXPECT_FALSE(bytes_of(state).empty());
    settle();
    EXPECT_FALSE(instrument().file("C:REG17.STA"));
    EXPECT_FALSE(instrument().file("C:TMP.STA"));
}

TEST_F(StateDataTest, ReadWithARegister17FileSavesItAsideAndPutsItBack) {
    connect();
    instrument().put_file("C:REG17.STA", kUserFile);
    Variant state;
    ASSERT_EQ(core->ReadStateData(&state), S_OK) << take_error().description.utf8();
    EXPECT_EQ(sent(), (Messages{kCatalog, "*LRN?", ":MMEM:COPY \"C:REG17.STA\", \"C:TMP.STA\"", "*OPC?", "*SAV 17",
                                kDataQuery, kDelete, ":MMEM:COPY \"C:TMP.STA\", \"C:REG17.STA\""}));
    EXPECT_NE(bytes_of(state), kUserFile);
    settle();
    EXPECT_EQ(instrument().file("C:REG17.STA"), kUserFile);
    // The copy stays behind on the drive.
    EXPECT_EQ(instrument().file("C:TMP.STA"), kUserFile);
}

// An analyzer whose drive runs memory commands late: the copy aside has not run
// when a later step fails and its report clears the device. The user's register 17
// file must survive that (before the copy was confirmed, nothing destructive is sent).
TEST_F(StateDataTest, ACopyAsideNotYetRunIsNeverOvertakenByTheSaveAndTheDelete) {
    connect();
    instrument().put_file("C:REG17.STA", kUserFile);
    // The read's raised limit is the configured one plus five seconds; the drive takes longer.
    ASSERT_EQ(core->put_Timeout(100), S_OK);
    sim::Faults faults;
    faults.memory_command_delay = std::chrono::milliseconds(5600);
    instrument().set_faults(faults);
    Variant state;
    EXPECT_TRUE(automation::failed(core->ReadStateData(&state)));
    take_error();
    const Messages messages = sent();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "*SAV 17"), 0) << "the save overtook the copy";
    // Whatever is still queued on the analyzer runs; then register 17 is the user's.
    instrument().set_faults(sim::Faults{});
    ASSERT_EQ(core->put_Timeout(30000), S_OK);
    settle();
    EXPECT_EQ(instrument().file("C:REG17.STA"), kUserFile) << ::testing::PrintToString(sent());
}

// A slow drive within the time limit: the read waits for the copy and succeeds.
TEST_F(StateDataTest, ReadWaitsForASlowCopyAside) {
    connect();
    instrument().put_file("C:REG17.STA", kUserFile);
    sim::Faults faults;
    faults.memory_command_delay = std::chrono::milliseconds(300);
    instrument().set_faults(faults);
    Variant state;
    ASSERT_EQ(core->ReadStateData(&state), S_OK) << take_error().description.utf8();
    EXPECT_FALSE(bytes_of(state).empty());
    settle();
    EXPECT_EQ(instrument().file("C:REG17.STA"), kUserFile);
    EXPECT_EQ(instrument().file("C:TMP.STA"), kUserFile);
}

TEST_F(StateDataTest, ReadRaisesTheTimeoutByFiveSeconds) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    const std::size_t before = probe->timeouts_put().size();
    Variant state;
    ASSERT_EQ(core->ReadStateData(&state), S_OK) << take_error().description.utf8();
    EXPECT_EQ(timeouts_since(*probe, before), (std::vector<std::int32_t>{10000, 5000}));
}

// The data query fails (the instrument's blocks arrive malformed): the rest of the
// sequence still runs and register 17 is back, but the read fails and returns nothing.
TEST_F(StateDataTest, ReadFailsWhenTheDataQueryFailsAndStillRestoresRegister17) {
    connect();
    instrument().put_file("C:REG17.STA", kUserFile);
    sim::Faults faults;
    faults.malformed_blocks = true;
    instrument().set_faults(faults);

    Variant state = Variant(std::int32_t{42});
    const HRESULT hr = core->ReadStateData(&state);
    EXPECT_TRUE(automation::failed(hr));
    const ErrorFields e = take_error();
    EXPECT_TRUE(e.description.view().starts_with(u"CZetaCore::QueryForVariantResult() method failed\n"))
        << e.description.utf8();
    EXPECT_EQ(state, Variant(std::int32_t{42}));

    const Messages all = sent();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], kDelete);
    EXPECT_EQ(all.back(), ":MMEM:COPY \"C:TMP.STA\", \"C:REG17.STA\"");
    settle();
    EXPECT_EQ(instrument().file("C:REG17.STA"), kUserFile);
    EXPECT_FALSE(core->long_transfer_active());
}

// What a client holding the utilities object sees of the same failure.
TEST_F(StateDataTest, TheUtilitiesObjectWrapsTheReadFailure) {
    connect();
    auto utilities = automation::make_object<CUtilities>();
    ASSERT_EQ(utilities->_InstallCore(static_cast<IZetaCore*>(core.get())), S_OK);
    sim::Faults faults;
    faults.malformed_blocks = true;
    instrument().set_faults(faults);

    Variant state;
    EXPECT_TRUE(automation::failed(utilities->ReadStateData(&state)));
    const ErrorFields e = take_error();
    EXPECT_TRUE(e.description.view().starts_with(
        u"IUtilities::ReadStateData method failed\nCZetaCore::QueryForVariantResult() method failed\n"))
        << e.description.utf8();
    EXPECT_EQ(e.help_context, 57u);
    EXPECT_TRUE(state.is_empty());
    utilities->_InstallCore(nullptr);
}

// "*SAV 17" fails and the data query after it succeeds: the save's failure is the
// result. Scripted answers stand in for the instrument, because the device clear of the
// save's report may discard a copy the instrument has not executed yet.
TEST_F(StateDataTest, ReadFailsWithTheFirstFailureWhenSaveFails) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    probe->answer("0,1000,\"REG17.STA,STA,9\"\n");
    probe->answer("#13abc\n");
    probe->answer("1\n");
    probe->answer("#14user\n");
    // Messages of the read: catalog, *LRN?, copy aside, *OPC?, then "*SAV 17".
    probe->fail(ProbeIO::Op::Output, io::NVLIO_E_FAILED, u"Save failed", 1, 4);
    const std::size_t before = probe->timeouts_put().size();

    Variant state;
    EXPECT_EQ(core->ReadStateData(&state), io::NVLIO_E_FAILED);
    const ErrorFields e = take_error();
    EXPECT_EQ(e.description, u"CZetaCore::SendWithNoArg() method failed\nSave failed");
    EXPECT_TRUE(state.is_empty());

    // Everything after the failed save still ran, under the raised timeout.
    EXPECT_EQ(probe->script_sent(), (Messages{kCatalog, "*LRN?", ":MMEM:COPY \"C:REG17.STA\", \"C:TMP.STA\"", "*OPC?",
                                              kDataQuery, kDelete, ":MMEM:COPY \"C:TMP.STA\", \"C:REG17.STA\""}));
    EXPECT_EQ(timeouts_since(*probe, before), (std::vector<std::int32_t>{10000, 5000, 10000, 5000}));
}

TEST_F(StateDataTest, ReadTreatsAnUnreadableCatalogAsNoRegister17File) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    probe->fail(ProbeIO::Op::Read);  // the catalog's answer
    Variant state;
    ASSERT_EQ(core->ReadStateData(&state), S_OK) << take_error().description.utf8();
    EXPECT_EQ(sent(), (Messages{kCatalog, "*LRN?", "*SAV 17", kDataQuery, kDelete}));
    EXPECT_FALSE(bytes_of(state).empty());
}

// ---- writing ----

TEST_F(StateDataTest, WriteOf2345BytesIsOneMessage) {
    connect();
    const Bytes data = pattern(2345);
    ASSERT_EQ(core->WriteStateData(byte_array(data)), S_OK) << take_error().description.utf8();
    const std::string message = kDataCommand + "#42345" + text_of(data);
    ASSERT_EQ(message.size(), 26u + 6u + 2345u);
    EXPECT_EQ(sent(), (Messages{":SYST:PRES", kCatalog, message, "*RCL 17", kDelete}));
    settle();
    EXPECT_FALSE(instrument().file("C:REG17.STA"));
}

TEST_F(StateDataTest, BlockHeaderDigits) {
    struct Row {
        std::size_t size;
        const char* header;
    };
    connect();
    for (const Row& row : {Row{0, "#10"}, Row{9, "#19"}, Row{999, "#3999"}, Row{1000, "#41000"},
                           Row{12000, "#512000"}}) {
        SCOPED_TRACE(row.size);
        clear_sent();
        const Bytes data = pattern(row.size);
        ASSERT_EQ(core->WriteStateData(byte_array(data)), S_OK) << take_error().description.utf8();
        const Messages all = sent();
        ASSERT_EQ(all.size(), 5u);
        EXPECT_EQ(all[2], kDataCommand + row.header + text_of(data));
    }
}

TEST_F(StateDataTest, WriteWithARegister17FileSavesItAsideAndPutsItBack) {
    connect();
    instrument().put_file("C:REG17.STA", kUserFile);
    const Bytes data = pattern(100);
    ASSERT_EQ(core->WriteStateData(byte_array(data)), S_OK) << take_error().description.utf8();
    EXPECT_EQ(sent(), (Messages{":SYST:PRES", kCatalog, ":MMEM:COPY \"C:REG17.STA\",\"R:TESSR.STA\"",
                                kDataCommand + "#3100" + text_of(data), "*RCL 17",
                                ":MMEM:COPY \"R:TESSR.STA\",\"C:REG17.STA\";:MMEM:DEL \"R:TESSR.STA\""}));
    settle();
    EXPECT_EQ(instrument().file("C:REG17.STA"), kUserFile);
    EXPECT_FALSE(instrument().file("R:TESSR.STA"));
}

TEST_F(StateDataTest, WriteRaisesTheTimeoutByAMinute) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    const std::size_t before = probe->timeouts_put().size();
    ASSERT_EQ(core->WriteStateData(byte_array(pattern(10))), S_OK) << take_error().description.utf8();
    EXPECT_EQ(timeouts_since(*probe, before), (std::vector<std::int32_t>{65000, 5000}));
}

TEST_F(StateDataTest, RoundTripRestoresTheSettings) {
    connect();
    instrument().put_file("C:REG17.STA", kUserFile);
    ASSERT_EQ(core->SendWithNoArg(u"SENS:FREQ:STAR 123000000"), S_OK);
    Variant state;
    ASSERT_EQ(core->ReadStateData(&state), S_OK) << take_error().description.utf8();
    ASSERT_EQ(core->SendWithNoArg(u"SENS:FREQ:STAR 456000000"), S_OK);
    ASSERT_EQ(start_frequency(), 456e6);

    ASSERT_EQ(core->WriteStateData(state), S_OK) << take_error().description.utf8();
    EXPECT_EQ(start_frequency(), 123e6);
    // The user's register 17 survived both transfers; the instrument met no error.
    EXPECT_EQ(instrument().file("C:REG17.STA"), kUserFile);
    std::int32_t number = -1;
    Bstr description;
    ASSERT_EQ(core->QueryInstrumentError(&number, &description), S_OK);
    EXPECT_EQ(number, 0) << description.utf8();
}

TEST_F(StateDataTest, WriteAcceptsAnyArrayAndUsesItsStorage) {
    connect();
    // Dimension 1 has two elements, so the first two bytes of the storage are sent.
    const std::int32_t values[] = {0x04030201, 0x08070605};
    const Variant state(SafeArray::from<std::int32_t>(automation::VT_I4, std::span<const std::int32_t>(values), 1));
    ASSERT_EQ(core->WriteStateData(state), S_OK) << take_error().description.utf8();
    const Messages all = sent();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[2], kDataCommand + "#12" + "\x01\x02");

    // By reference, as a dispatch caller may pass it.
    clear_sent();
    Variant bytes = byte_array({'a', 'b', 'c'});
    const Variant byref = Variant::byref(automation::VT_BYREF | automation::VT_VARIANT, &bytes);
    ASSERT_EQ(core->WriteStateData(byref), S_OK) << take_error().description.utf8();
    ASSERT_EQ(sent().size(), 5u);
    EXPECT_EQ(sent()[2], kDataCommand + "#13abc");
}

TEST_F(StateDataTest, WriteWithoutAnArrayFailsAfterThePreset) {
    connect();
    const Bstr strings[] = {Bstr(u"a")};
    for (const Variant& state : {Variant(), Variant(Bstr(u"state")), Variant(SafeArray()),
                                 Variant(SafeArray::from<Bstr>(automation::VT_BSTR, std::span<const Bstr>(strings)))}) {
        SCOPED_TRACE(automation::debug_string(state));
        clear_sent();
        EXPECT_EQ(core->WriteStateData(state), E_INVALIDARG);
        const ErrorFields e = take_error();
        EXPECT_EQ(e.description, u"IUtilities::WriteStateData method failed");
        EXPECT_EQ(e.help_context, 59u);
        EXPECT_EQ(sent(), Messages{":SYST:PRES"});
    }
}

TEST_F(StateDataTest, WriteStopsAtTheFirstFailure) {
    using Op = ProbeIO::Op;
    struct Row {
        const char* name;
        Op op;
        int after;
        Messages sent;
    };
    const std::string data = kDataCommand + "#14" + "abcd";
    const std::vector<Row> rows = {
        // The catalog's query is the second message, after the preset.
        {"catalog", Op::Output, 1, {":SYST:PRES"}},
        {"copy aside", Op::Output, 2, {":SYST:PRES", kCatalog}},
        {"data", Op::WriteBytes, 0, {":SYST:PRES", kCatalog, ":MMEM:COPY \"C:REG17.STA\",\"R:TESSR.STA\""}},
        {"recall", Op::Output, 3, {":SYST:PRES", kCatalog, ":MMEM:COPY \"C:REG17.STA\",\"R:TESSR.STA\"", data}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ComPtr<ProbeIO> probe = connect_probed();
        ASSERT_TRUE(probe);
        instrument().put_file("C:REG17.STA", kUserFile);
        probe->fail(row.op, io::NVLIO_E_FAILED, u"Injected I/O failure", 1, row.after);
        EXPECT_EQ(core->WriteStateData(byte_array({'a', 'b', 'c', 'd'})), io::NVLIO_E_FAILED);
        const ErrorFields e = take_error();
        EXPECT_TRUE(e.description.view().starts_with(u"IUtilities::WriteStateData method failed\n"))
            << e.description.utf8();
        EXPECT_TRUE(e.description.view().ends_with(u"\nInjected I/O failure")) << e.description.utf8();
        EXPECT_EQ(e.help_context, 59u);
        EXPECT_EQ(sent(), row.sent);
        EXPECT_FALSE(core->long_transfer_active());
        EXPECT_EQ(probe->timeouts_put().back(), 5000);
        core->CleanupConnection();
    }
}

TEST_F(StateDataTest, WriteReportsDeviceErrorsWhileTheTestIsOn) {
    connect();
    ASSERT_EQ(core->put_DetectDeviceErrors(automation::VARIANT_TRUE), S_OK);
    // Bytes the instrument cannot load as a state: the recall fails on the instrument.
    EXPECT_EQ(core->WriteStateData(byte_array(pattern(16))), E_FAIL);
    const ErrorFields e = take_error();
    EXPECT_EQ(e.description, u"The following instrument device errors have been detected: \tExecution ");
    EXPECT_EQ(e.help_context, 47u);
    settle();
    EXPECT_FALSE(instrument().file("C:REG17.STA"));
}

}  // namespace
}  // namespace zeta::server::testing
