// The simulated-instrument I/O object against a simulated analyzer: formatted and
// raw I/O, blocks, the message builder, timeouts, faults, service requests, the
// error convention, dispatch by name, persistence and routing through the manager.
#include "simulator/sim_io/sim_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io_contract/errors.h"
#include "io_contract/interfaces.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/automation/property_bag.h"
#include "platform/io_library/io_manager.h"
#include "platform/io_library/log_sink.h"

using namespace zeta::automation;
using namespace zeta::io;
using zeta::sim::config_for_model;
using zeta::sim::Faults;
using zeta::sim::ScopedSimInstrument;
using zeta::sim::SimInstrumentTable;

namespace {

// Reads the error record a failing call left behind, so it belongs straight after that call.
// Inside an assertion's message it runs only when the assertion fails.
ErrorFields taken() { return read_error_fields(take_error_info().get()); }

// A value of another type gives an empty string, so a comparison with real text fails and nothing
// throws.
std::string text_of(const Variant& v) { return v.vt() == VT_BSTR ? v.as_bstr().utf8() : std::string(); }

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::string identity_of(const zeta::sim::InstrumentConfig& c) {
    return c.manufacturer + "," + c.model + "," + c.serial_number + "," + c.firmware;
}

// Members are destroyed in reverse order, so io goes before the bench instrument it is connected
// to. A fatal failure in SetUp makes gtest skip the test body, which is why the tests use io
// without checking it.
class SimIOTest : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp runs again for each test in the process, so registering a second time must give
        // S_OK as well.
        ASSERT_EQ(zeta::sim::register_sim_io_classes(), S_OK);
        HRESULT hr = S_OK;
        io = zeta::sim::connect_sim_io(bench.address(), &hr);
        ASSERT_TRUE(io) << hresult_hex(hr);
    }

    // Returns the answer without its line end. A fatal assertion needs a void function, so this
    // one uses EXPECT: after a failure the caller goes on with whatever text there was.
    std::string query(std::u16string_view command) {
        Variant r;
        const HRESULT hr = io->Query(Variant(command), &r);
        EXPECT_EQ(hr, S_OK) << utf16_to_utf8(command) << ": " << taken().description.utf8();
        return trimmed(text_of(r));
    }
    // A fatal failure here leaves just this helper, not the test that called it.
    void output(std::u16string_view command) {
        const HRESULT hr = io->Output(Variant(command));
        ASSERT_EQ(hr, S_OK) << utf16_to_utf8(command) << ": " << taken().description.utf8();
    }

    ScopedSimInstrument bench{"bench1", config_for_model("K2602B", "A.03.05", {"NBW"})};
    ComPtr<IIO> io;
};

TEST_F(SimIOTest, IdentityRoundTripThroughQuery) {
    Variant r;
    ASSERT_EQ(io->Query(Variant(u"*IDN?"), &r), S_OK);
    ASSERT_EQ(r.vt(), VT_BSTR);
    EXPECT_EQ(trimmed(text_of(r)), identity_of(bench->config()));
    // The query reached the instrument as one message.
    ASSERT_FALSE(bench->received_messages().empty());
    EXPECT_EQ(trimmed(bench->received_messages().back()), "*IDN?");
}

TEST_F(SimIOTest, TraceBlockThroughR4BEInSmallPieces) {
    // The number of points comes from the instrument, so the test does not depend on the model's
    // default.
    const int points = std::stoi(query(u":SWE:POIN?"));
    ASSERT_GT(points, 0);
    ASSERT_EQ(io->put_BufferSize(100), S_OK);  // many pieces per block
    output(u":FORM:TRAC:DATA REAL,32");
    output(u":TRACE:DATA? TRACE1");
    Variant trace;
    ASSERT_EQ(io->Enter(&trace, Bstr(u"R4BE")), S_OK) << taken().description.utf8();
    ASSERT_EQ(trace.vt(), VT_ARRAY | VT_R4);
    ASSERT_EQ(trace.as_array()->size(), static_cast<std::size_t>(points));
    // R4BE takes the data as big-endian four-byte floats. Swapped bytes would mostly give absurd
    // magnitudes, which the finiteness and range checks can catch.
    for (float v : trace.as_array()->data<float>()) {
        ASSERT_TRUE(std::isfinite(v));
        ASSERT_GT(v, -250.0f);
        ASSERT_LT(v, 60.0f);
    }
}

TEST_F(SimIOTest, StateBlockThroughI1MatchesTheFile) {
    // Register 17 becomes the file C:REG17.STA, with the number in two digits (3 gives REG03
    // further down). The bytes read through the I/O object are then compared with the instrument's
    // own copy.
    output(u"*SAV 17");
    output(u":MMEM:DATA? \"C:REG17.STA\"");
    Variant state;
    ASSERT_EQ(io->Enter(&state, Bstr(u"I1")), S_OK) << taken().description.utf8();
    ASSERT_EQ(state.vt(), VT_ARRAY | VT_UI1);
    const auto file = bench->file("C:REG17.STA");
    ASSERT_TRUE(file.has_value());
    ASSERT_FALSE(file->empty());
    const auto bytes = state.as_array()->data<std::uint8_t>();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), *file);
}

TEST_F(SimIOTest, MessageBuilderSendsOneMessage) {
    ComPtr<IWrite> writer;
    ASSERT_EQ(io->get_Writer(writer.put()), S_OK);
    // Counted first because earlier traffic may already be in the list; what matters is growth by
    // exactly one.
    const std::size_t before = bench->received_messages().size();
    // VARIANT_FALSE keeps the message open. WriteValue adds the 3 after a separating blank, and
    // WriteLast with an empty string adds nothing but the end, which sends *SAV 3.
    ASSERT_EQ(writer->WriteString(Bstr(u"*SAV"), VARIANT_FALSE), S_OK);
    ASSERT_EQ(writer->WriteValue(1, Variant(3)), S_OK);
    EXPECT_EQ(bench->received_messages().size(), before);  // nothing sent before the message is complete
    ASSERT_EQ(writer->WriteLast(Variant(u"")), S_OK);
    const auto messages = bench->received_messages();
    ASSERT_EQ(messages.size(), before + 1);
    EXPECT_EQ(trimmed(messages.back()), "*SAV 3");
    EXPECT_EQ(query(u"*OPC?"), "1");  // the instrument works through its messages in order
    EXPECT_TRUE(bench->file("C:REG03.STA").has_value());
}

TEST_F(SimIOTest, SilentInstrumentTimesOut) {
    Faults f;
    f.never_answer = true;
    bench->set_faults(f);
    ASSERT_EQ(io->put_Timeout(50), S_OK);
    Variant r;
    EXPECT_EQ(io->Query(Variant(u"*IDN?"), &r), NVLIO_E_TIMEOUT);
    ErrorFields e = taken();
    EXPECT_EQ(e.description, u"Timeout occurred");
    EXPECT_EQ(e.source, u"NvlIOSim.Simulated.1");
    EXPECT_EQ(e.help_file, u"NvlIOUtils.hlp");
    EXPECT_EQ(e.iid, IIO::iid);

    // Read on its own: the response comes back with the failure, holding what arrived.
    ComPtr<IResponse> response;
    // Nothing is sent before this Read. It fails with the same code but still fills in the
    // response, so a caller can fetch a partial answer; here nothing arrived and the value is
    // empty text.
    EXPECT_EQ(io->Read(response.put()), NVLIO_E_TIMEOUT);
    e = taken();
    EXPECT_EQ(e.help_context, help::kRead);
    ASSERT_TRUE(response);
    Variant value;
    ASSERT_EQ(response->get_Value(&value), S_OK);
    EXPECT_EQ(text_of(value), "");

    // The instrument answers again once the fault is gone.
    bench->set_faults(Faults{});
    // The plain identity also shows that the unanswered query left nothing behind in the input.
    EXPECT_EQ(query(u"*IDN?"), identity_of(bench->config()));
}

TEST_F(SimIOTest, SlowAndMalformedAnswers) {
    // A delayed answer arrives within a long enough timeout and times out otherwise.
    Faults f;
    // 60 ms lies between the two timeouts tried: 2000 lets the answer through, 10 gives up first.
    f.answer_delay = std::chrono::milliseconds(60);
    bench->set_faults(f);
    ASSERT_EQ(io->put_Timeout(2000), S_OK);
    EXPECT_EQ(query(u"*IDN?"), identity_of(bench->config()));
    ASSERT_EQ(io->put_Timeout(10), S_OK);
    Variant r;
    EXPECT_EQ(io->Query(Variant(u"*IDN?"), &r), NVLIO_E_TIMEOUT);
    // Takes the timeout's record, so that the description checked below belongs to the block
    // failure.
    taken();

    // A corrupt block header fails the block format cleanly.
    f = Faults{};
    f.malformed_blocks = true;
    bench->set_faults(f);
    ASSERT_EQ(io->put_Timeout(2000), S_OK);
    output(u":FORM:TRAC:DATA REAL,32");
    output(u":TRACE:DATA? TRACE1");
    Variant trace;
    // NVLIO_E_FAILED and not NVLIO_E_TIMEOUT: the block is rejected for its content, not because
    // data stayed away.
    EXPECT_EQ(io->Enter(&trace, Bstr(u"R4BE")), NVLIO_E_FAILED);
    EXPECT_FALSE(taken().description.empty());
    bench->set_faults(Faults{});
    // The remainder of the rejected block must not turn up at the start of this answer.
    EXPECT_EQ(query(u"*IDN?"), identity_of(bench->config()));
}

TEST_F(SimIOTest, TimeoutValues) {
    // A negative value is stored as 1 and not as 0, which would mean waiting without limit.
    const std::pair<std::int32_t, std::int32_t> cases[] = {{123, 123}, {0, 0}, {-5, 1}, {100000, 100000}};
    for (auto [put, expected] : cases) {
        ASSERT_EQ(io->put_Timeout(put), S_OK);
        // Starts at a value no row expects, so a getter that writes nothing fails.
        std::int32_t got = -1;
        ASSERT_EQ(io->get_Timeout(&got), S_OK);
        EXPECT_EQ(got, expected) << put;
    }
}

TEST_F(SimIOTest, CloseEndsAWaitingRead) {
    Faults f;
    f.never_answer = true;
    bench->set_faults(f);
    ASSERT_EQ(io->put_Timeout(0), S_OK);  // no limit: only the Close ends the wait
    output(u"*IDN?");
    ComPtr<IInitialize> init;
    ASSERT_EQ(io->get_Initializer(init.put()), S_OK);
    std::atomic<HRESULT> read_hr{S_OK};
    std::thread reader([&] {
        ComPtr<IResponse> response;
        read_hr = io->Read(response.put());
    });
    // Gives the reader time to get inside Read. If it started later, the closed object should
    // refuse it with the same NVLIO_E_FAILED, so a slow machine does not change the result.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(init->Close(), S_OK);
    reader.join();
    EXPECT_EQ(read_hr.load(), NVLIO_E_FAILED);
    Variant r;
    EXPECT_EQ(io->Query(Variant(u"*IDN?"), &r), NVLIO_E_FAILED);
    EXPECT_EQ(taken().description, kMsgNotConnected);
}

// Drop after N answer bytes: the read that would pass byte N fails, and so does
// everything after it until Connect. When N falls on the end of an answer, that
// answer gets through and the next read finds the connection gone.
TEST_F(SimIOTest, DroppedConnectionFailsUntilConnect) {
    // query strips the line end, hence the extra 1: the drop limit counts the line feed too.
    const std::size_t idn_length = query(u"*IDN?").size() + 1;  // with its line feed
    const std::u16string_view lost = u"The connection to the simulated instrument was lost.";
    // 10 cuts the answer in the middle, so the first Query fails; idn_length lets one whole answer
    // through, so the second Query fails. Both must end with the same lost-connection error.
    for (const std::size_t limit : {std::size_t{10}, idn_length}) {
        SCOPED_TRACE(limit);
        Faults f;
        f.drop_after_bytes = limit;
        bench->set_faults(f);
        Variant r;
        if (limit == idn_length) {
            EXPECT_EQ(query(u"*IDN?"), identity_of(bench->config()));
            EXPECT_EQ(io->Query(Variant(u"*IDN?"), &r), NVLIO_E_FAILED);
        } else {
            EXPECT_EQ(io->Query(Variant(u"*IDN?"), &r), NVLIO_E_FAILED);
        }
        // The failing call is Query, but the help context is that of Read, because the loss is met
        // while reading the answer.
        ErrorFields e = taken();
        EXPECT_EQ(e.description, lost);
        EXPECT_EQ(e.help_context, help::kRead);
        // The fault is lifted before the next calls, so their failures come from the lost
        // connection and not from the fault setting.
        bench->set_faults(Faults{});
        for (const std::function<HRESULT()>& op : std::vector<std::function<HRESULT()>>{
                 [&] { return io->Output(Variant(u"*CLS")); },
                 [&] { return io->Query(Variant(u"*IDN?"), &r); },
                 [&] { return io->Clear(); },
             }) {
            EXPECT_EQ(op(), NVLIO_E_FAILED);
            EXPECT_EQ(taken().description, lost);
        }
        ASSERT_EQ(io->Connect(Variant()), S_OK);  // the last address again
        EXPECT_EQ(query(u"*IDN?"), identity_of(bench->config()));
    }
}

TEST_F(SimIOTest, WaitForServiceRequest) {
    ComPtr<IIOGpib> gpib = ComPtr<IIO>(io).try_query<IIOGpib>();
    ASSERT_TRUE(gpib);
    std::uint8_t status = 0;
    // A quiet instrument: the wait ends with the timeout code.
    EXPECT_EQ(gpib->WaitForSRQ(30, &status), NVLIO_E_TIMEOUT);
    ErrorFields e = taken();
    EXPECT_EQ(e.description, u"No SRQ's detected, timeout occurred!");
    EXPECT_EQ(e.help_context, help::kWaitForSRQ);
    EXPECT_EQ(e.iid, IIOGpib::iid);

    // Operation complete sets ESR bit 0; with *ESE 1 and *SRE 32 that requests service.
    output(u"*CLS");
    // The clear comes first so that an earlier event cannot request service. The 1 enables the
    // operation complete bit of the event register, and 32 is 0x20, the bit that sums that
    // register up in the status byte.
    output(u"*ESE 1;*SRE 32");
    output(u"*OPC");
    ASSERT_EQ(gpib->WaitForSRQ(2000, &status), S_OK) << taken().description.utf8();
    // 0x40 is the request bit and 0x20 the event summary; the mask lets other status bits be set
    // as well.
    EXPECT_EQ(status & 0x60, 0x60);  // RQS and ESB
    EXPECT_FALSE(bench->service_request());  // the poll took the request
}

TEST_F(SimIOTest, RawBytes) {
    // WriteBytes appends the write terminator; a short ReadBytes ends with a counted zero.
    const std::string idn = "*IDN?";
    SafeArray out = SafeArray::from<std::uint8_t>(
        VT_UI1, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(idn.data()), idn.size()));
    ASSERT_EQ(io->WriteBytes(static_cast<std::int32_t>(idn.size()), &out), S_OK);
    SafeArray in = SafeArray::vector(VT_UI1, 200);
    // count goes in as the room in the array and comes out as the bytes stored plus the closing
    // zero: an identity of 30 characters and its line feed would give 32.
    std::int32_t count = 200;
    ASSERT_EQ(io->ReadBytes(&count, &in), S_OK);
    const std::string expected = identity_of(bench->config()) + "\n";
    ASSERT_EQ(count, static_cast<std::int32_t>(expected.size() + 1));
    const auto got = in.data<std::uint8_t>();
    EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    EXPECT_EQ(got[expected.size()], 0);

    // Without a write terminator END alone ends the message.
    ASSERT_EQ(io->put_WriteTerminator(-1), S_OK);
    ASSERT_EQ(io->WriteBytes(static_cast<std::int32_t>(idn.size()), &out), S_OK);
    count = 200;
    ASSERT_EQ(io->ReadBytes(&count, &in), S_OK);
    EXPECT_EQ(count, static_cast<std::int32_t>(expected.size() + 1));

    // A count larger than the array reads only what fits; zero and negative counts.
    SafeArray small = SafeArray::vector(VT_UI1, 4);
    ASSERT_EQ(io->put_WriteTerminator(10), S_OK);
    ASSERT_EQ(io->WriteBytes(5, &out), S_OK);
    count = 100;
    ASSERT_EQ(io->ReadBytes(&count, &small), S_OK);
    // The array is full after four bytes, so there is no room for a closing zero and the count is
    // exactly 4.
    EXPECT_EQ(count, 4);
    // Discards the unread rest of the answer, so the zero-length read below succeeds with nothing
    // waiting and without a timeout.
    ASSERT_EQ(io->Clear(), S_OK);
    count = 0;
    EXPECT_EQ(io->ReadBytes(&count, &small), S_OK);
    count = -1;
    EXPECT_EQ(io->ReadBytes(&count, &small), NVLIO_E_FAILED);
    ErrorFields e = taken();
    EXPECT_EQ(e.description, kMsgNegativeLength);
    EXPECT_EQ(e.help_context, help::kReadBytes);
    // The message is the same as for ReadBytes but the help context differs, so both calls are
    // checked in full.
    EXPECT_EQ(io->WriteBytes(-1, &out), NVLIO_E_FAILED);
    e = taken();
    EXPECT_EQ(e.description, kMsgNegativeLength);
    EXPECT_EQ(e.help_context, help::kNegativeLength);
    // The element type is checked too, and a mismatch is an argument error and not an I/O failure.
    SafeArray strings = SafeArray::vector(VT_BSTR, 3);
    EXPECT_EQ(io->WriteBytes(3, &strings), E_INVALIDARG);
    EXPECT_EQ(taken().description, u"Buffer must be an array of Bytes.");
}

TEST_F(SimIOTest, ReadTerminatorEndsAResponseEarly) {
    // The comma ends the read after the first identity field and stays part of the value, so the
    // result is the manufacturer with its comma.
    ASSERT_EQ(io->put_ReadTerminator(','), S_OK);
    output(u"*IDN?");
    ComPtr<IResponse> response;
    ASSERT_EQ(io->Read(response.put()), S_OK);
    Variant value;
    ASSERT_EQ(response->get_Value(&value), S_OK);
    EXPECT_EQ(text_of(value), bench->config().manufacturer + ",");
}

TEST_F(SimIOTest, RemoteAndLocal) {
    ComPtr<IIOGpib> gpib = ComPtr<IIO>(io).try_query<IIOGpib>();
    ASSERT_TRUE(gpib);
    output(u"*CLS");
    EXPECT_TRUE(bench->remote());  // addressed with remote enable asserted
    VARIANT_BOOL state = VARIANT_FALSE;
    ASSERT_EQ(gpib->get_RemoteState(&state), S_OK);
    EXPECT_EQ(state, VARIANT_TRUE);
    // Going local does not last: LocalLockout brings the device back to remote. Releasing remote
    // enable clears both states at once, and after that even a message leaves the device local.
    ASSERT_EQ(gpib->GoToLocal(), S_OK);
    EXPECT_FALSE(bench->remote());
    ASSERT_EQ(gpib->LocalLockout(), S_OK);
    EXPECT_TRUE(bench->remote());
    EXPECT_TRUE(bench->local_lockout());
    ASSERT_EQ(gpib->put_RemoteState(VARIANT_FALSE), S_OK);
    EXPECT_FALSE(bench->remote());
    EXPECT_FALSE(bench->local_lockout());
    output(u"*CLS");
    EXPECT_FALSE(bench->remote());  // remote enable released: the device stays local
}

TEST_F(SimIOTest, FindListsTheTableWhileClosed) {
    // A second entry lets the wildcard patterns match two instruments while an exact name matches
    // one.
    ScopedSimInstrument other("bench2");
    std::int32_t count = -1;
    SafeArray found;
    EXPECT_EQ(io->Find(Bstr(u"SIM*"), &count, &found), NVLIO_E_FAILED);  // connected
    EXPECT_EQ(taken().description, u"Must close the session before object can be used for Find().");

    ComPtr<IInitialize> init;
    ASSERT_EQ(io->get_Initializer(init.put()), S_OK);
    ASSERT_EQ(init->Close(), S_OK);
    struct Case {
        std::u16string pattern;
        std::vector<std::u16string> expected;
    };
    // Matching ignores case, ? stands for one character, and the bare word sim finds the same
    // entries as SIM*. No match is still S_OK, with a count of 0.
    const Case cases[] = {
        {u"SIM*", {u"SIM::bench1", u"SIM::bench2"}},
        {u"sim", {u"SIM::bench1", u"SIM::bench2"}},
        {u"SIM::BENCH2", {u"SIM::bench2"}},
        {u"SIM::bench?", {u"SIM::bench1", u"SIM::bench2"}},
        {u"SIM::nothing*", {}},
        {u"GPIB*", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf16_to_utf8(c.pattern));
        // Reset for each row: the check that found stays untouched means something only if it
        // starts out null.
        count = -1;
        found = SafeArray();
        ASSERT_EQ(io->Find(Bstr(c.pattern), &count, &found), S_OK);
        // Other tests' instruments may be in the table too; ours must be there, in order.
        std::vector<std::u16string> ours;
        if (count > 0) {
            ASSERT_EQ(found.element_type(), VT_BSTR);
            ASSERT_EQ(found.lbound(), 0);
            ASSERT_EQ(found.size(), static_cast<std::size_t>(count));
            for (const Bstr& a : found.data<Bstr>()) {
                if (a.view().starts_with(u"SIM::bench") || a.view().starts_with(u"SIM::nothing"))
                    ours.push_back(a.str());
            }
        } else {
            EXPECT_EQ(count, 0);
            EXPECT_TRUE(found.is_null());  // left untouched
        }
        EXPECT_EQ(ours, c.expected);
    }
}

TEST(SimIO, AddressForms) {
    struct Case {
        std::string_view address;
        std::optional<std::string> name;
    };
    // Accepted names here mix letters, digits, dots, dashes and underscores; a blank, an empty
    // part and a second name are refused. The last row passes its length because a view made from
    // the plain literal would stop at the embedded zero and repeat the empty-name row.
    const Case cases[] = {
        {"SIM::bench1", "bench1"},
        {"sim::bench1::instr", "bench1"},
        {"SIM::K2602B::INSTR", "K2602B"},
        {"SIM::a.b-c_d", "a.b-c_d"},
        {"SIM::", std::nullopt},
        {"SIM", std::nullopt},
        {"SIM::bench1::", std::nullopt},
        {"SIM::bench1::SOCKET", std::nullopt},
        {"SIM::bench 1", std::nullopt},
        {"SIM::a::b::INSTR", std::nullopt},
        {"GPIB0::18::INSTR", std::nullopt},
        {"SIMX::bench1", std::nullopt},
        {std::string_view("SIM::\0x", 7), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(zeta::sim::parse_sim_address(c.address), c.name) << c.address;
    // The limit is on the name alone: 64 characters pass, 65 do not.
    EXPECT_FALSE(zeta::sim::parse_sim_address("SIM::" + std::string(65, 'a')).has_value());
    EXPECT_TRUE(zeta::sim::parse_sim_address("SIM::" + std::string(64, 'a')).has_value());
    // A search pattern counts as SIM in either case, but a longer word that merely starts with
    // those letters does not.
    EXPECT_TRUE(zeta::sim::has_sim_prefix("sim*"));
    EXPECT_FALSE(zeta::sim::has_sim_prefix("SIMULATOR"));
    EXPECT_THROW(SimInstrumentTable::instance().create("bad name"), std::invalid_argument);
}

TEST(SimIO, ConnectAndCheckAddress) {
    ASSERT_EQ(zeta::sim::register_sim_io_classes(), S_OK);
    ScopedSimInstrument bench("bench3");
    ComPtr<IIO> io;
    ASSERT_EQ(zeta::sim::create_sim_io(nullptr, IIO::iid, io.put_void()), S_OK);
    struct Case {
        std::u16string address;
        bool supported;
        HRESULT connect;
        std::u16string_view message;
    };
    // A well-formed address with no such instrument gives kMsgCouldNotOpen, while an address of
    // another form gives kMsgBadConnectString. The second row connects without closing the first
    // connection and finds bench3 under another spelling.
    const Case cases[] = {
        {u"SIM::bench3", true, S_OK, u""},
        {u"SIM::Bench3::INSTR", true, S_OK, u""},
        {u"SIM::nosuch", false, NVLIO_E_FAILED, kMsgCouldNotOpen},
        {u"GPIB0::18::INSTR", false, NVLIO_E_FAILED, kMsgBadConnectString},
        {u"", false, NVLIO_E_FAILED, kMsgBadConnectString},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf16_to_utf8(c.address));
        // Starts as true, so a refused address must actively clear it; CheckAddress itself returns
        // S_OK either way.
        VARIANT_BOOL supported = VARIANT_TRUE;
        ASSERT_EQ(io->CheckAddress(Bstr(c.address), &supported), S_OK);
        EXPECT_EQ(supported, c.supported ? VARIANT_TRUE : VARIANT_FALSE);
        EXPECT_EQ(io->Connect(Variant(Bstr(c.address))), c.connect);
        if (failed(c.connect)) {
            const ErrorFields e = taken();
            EXPECT_EQ(e.description, c.message);
            EXPECT_EQ(e.help_context, help::kConnect);
        } else {
            Bstr address;
            ASSERT_EQ(io->get_Address(&address), S_OK);
            EXPECT_EQ(address.view(), c.address);  // as given
            EXPECT_EQ(zeta::sim::connected_instrument(io.get()), bench.instrument());
        }
    }
    // A model name not in the table makes an instrument of that model.
    SimInstrumentTable::instance().remove("K3040A");
    VARIANT_BOOL supported = VARIANT_FALSE;
    ASSERT_EQ(io->CheckAddress(Bstr(u"SIM::k3040a"), &supported), S_OK);
    EXPECT_EQ(supported, VARIANT_TRUE);
    EXPECT_FALSE(SimInstrumentTable::instance().find("K3040A"));  // CheckAddress opens nothing
    ASSERT_EQ(io->Connect(Variant(u"SIM::k3040a")), S_OK);
    auto made = SimInstrumentTable::instance().find("K3040A");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->config().model, "K3040A");
    EXPECT_EQ(SimInstrumentTable::instance().entered_name("k3040a"), "K3040A");
    // The table is shared by the whole process, so the entry must not outlive the test.
    SimInstrumentTable::instance().remove("K3040A");
}

TEST(SimIO, ClosedObjectRefusesIO) {
    ComPtr<IIO> io;
    ASSERT_EQ(zeta::sim::create_sim_io(nullptr, IIO::iid, io.put_void()), S_OK);
    ComPtr<IIOGpib> gpib = io.try_query<IIOGpib>();
    ASSERT_TRUE(gpib);
    // What every I/O object refuses while closed is checked by the IIO conformance
    // suite; here the members a simulated device adds.
    std::uint8_t status = 0;
    VARIANT_BOOL flag = 0;
    struct Case {
        const char* member;
        std::function<HRESULT()> call;
        Guid iid;
        std::uint32_t help;
    };
    const Case cases[] = {
        {"SerialPoll", [&] { return gpib->SerialPoll(&status); }, IIOGpib::iid, help::kSerialPoll},
        {"Trigger", [&] { return gpib->Trigger(); }, IIOGpib::iid, help::kTrigger},
        {"GoToLocal", [&] { return gpib->GoToLocal(); }, IIOGpib::iid, help::kGoToLocal},
        {"RemoteState", [&] { return gpib->get_RemoteState(&flag); }, IIOGpib::iid, help::kRemoteState},
        {"WaitForSRQ", [&] { return gpib->WaitForSRQ(10, &status); }, IIOGpib::iid, help::kWaitForSRQ},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), NVLIO_E_FAILED) << c.member;
        const ErrorFields e = taken();
        EXPECT_EQ(e.description, kMsgNotConnected) << c.member;
        EXPECT_EQ(e.help_context, c.help) << c.member;
        EXPECT_EQ(e.iid, c.iid) << c.member;
        EXPECT_EQ(e.source, u"NvlIOSim.Simulated.1") << c.member;
        EXPECT_EQ(e.help_file, u"NvlIOUtils.hlp") << c.member;
    }

    // Bus and board members have no meaning for one simulated device.
    std::int32_t value = 0;
    std::int16_t shorty = 0;
    // The object is still unconnected here, so E_NOTIMPL must take precedence over the
    // not-connected error.
    const std::pair<const char*, std::function<HRESULT()>> not_implemented[] = {
        {"ATN", [&] { return gpib->get_ATN(&flag); }},
        {"BoardNumber", [&] { return gpib->put_BoardNumber(0); }},
        {"PrimaryAddress", [&] { return gpib->get_PrimaryAddress(&shorty); }},
        {"StatusRequest", [&] { return gpib->StatusRequest(1, &value); }},
        {"SendCommand", [&] { return gpib->SendCommand(Variant(), 1); }},
    };
    for (const auto& [member, call] : not_implemented) {
        EXPECT_EQ(call(), E_NOTIMPL) << member;
        const ErrorFields e = taken();
        EXPECT_EQ(e.description, kMsgNotImplemented) << member;
        EXPECT_EQ(e.help_context, help::kNotImplemented) << member;
    }
}

TEST_F(SimIOTest, ErrorSupportCoversTheGpibInterface) {
    ComPtr<ISupportErrorInfo> support = io.try_query<ISupportErrorInfo>();
    ASSERT_TRUE(support);
    // A client asks this before it relies on an error record; without S_OK for IIOGpib it may
    // ignore the details of a failure there.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IIOGpib::iid), S_OK);
}

TEST_F(SimIOTest, DispatchByName) {
    ComPtr<IDispatch> disp = io.try_query<IDispatch>();
    ASSERT_TRUE(disp);
    Variant result;
    ASSERT_EQ(dispatch_call(disp.get(), u"Query", DISPATCH_METHOD, {Variant(u"*IDN?")}, &result), S_OK);
    EXPECT_EQ(trimmed(text_of(result)), identity_of(bench->config()));

    ASSERT_EQ(dispatch_call(disp.get(), u"InterfaceType", DISPATCH_PROPERTYGET, {}, &result), S_OK);
    EXPECT_EQ(text_of(result), "SIM");

    ASSERT_EQ(dispatch_call(disp.get(), u"Timeout", DISPATCH_PROPERTYPUT, {Variant(700)}), S_OK);
    ASSERT_EQ(dispatch_call(disp.get(), u"Timeout", DISPATCH_PROPERTYGET, {}, &result), S_OK);
    EXPECT_EQ(result, Variant(700));

    ASSERT_EQ(dispatch_call(disp.get(), u"Output", DISPATCH_METHOD, {Variant(u"*SAV 5")}), S_OK);
    // An answer to *OPC? means the save before it is done, so the file can be looked for.
    EXPECT_EQ(query(u"*OPC?"), "1");
    EXPECT_TRUE(bench->file("C:REG05.STA").has_value());

    ExcepInfo excep;
    // Through dispatch a failure is reported as DISP_E_EXCEPTION, and the member's own code moves
    // to scode, with the text and source beside it.
    EXPECT_EQ(dispatch_call(disp.get(), u"Connect", DISPATCH_METHOD, {Variant(u"GPIB0::5")}, nullptr, &excep),
              DISP_E_EXCEPTION);
    EXPECT_EQ(excep.scode, NVLIO_E_FAILED);
    EXPECT_EQ(excep.bstrDescription, u"Bad Connect String");
    EXPECT_EQ(excep.bstrSource, u"NvlIOSim.Simulated.1");

    // A timeout and not the not-connected error: the refused Connect above left the existing
    // connection in place.
    EXPECT_EQ(dispatch_call(disp.get(), u"WaitForSRQ", DISPATCH_METHOD, {Variant(20)}, &result, &excep),
              DISP_E_EXCEPTION);
    EXPECT_EQ(excep.scode, NVLIO_E_TIMEOUT);
}

TEST_F(SimIOTest, InitializerSavesLoadsAndReconnects) {
    ASSERT_EQ(io->put_Timeout(777), S_OK);
    ASSERT_EQ(io->put_BufferSize(4096), S_OK);
    ASSERT_EQ(io->put_ReadTerminator(-1), S_OK);
    ComPtr<IInitialize> init;
    ASSERT_EQ(io->get_Initializer(init.put()), S_OK);

    Variant props;
    ASSERT_EQ(init->Properties(&props), S_OK);
    ASSERT_EQ(props.vt(), VT_ARRAY | VT_VARIANT);
    const SafeArray& table = *props.as_array();
    ASSERT_EQ(table.dims(), 2u);
    Variant cell;
    // Without this flag a table that lacks the Timeout row would pass the loop unnoticed.
    bool saw_timeout = false;
    // Column 0 holds the name and column 1 the value. cell is reused for both, so the name is
    // compared before it is overwritten.
    for (std::int32_t row = 0; row < static_cast<std::int32_t>(table.count(1)); ++row) {
        ASSERT_EQ(table.get({row, 0}, &cell), S_OK);
        if (cell.as_bstr() == u"Timeout") {
            ASSERT_EQ(table.get({row, 1}, &cell), S_OK);
            EXPECT_EQ(cell, Variant(777));
            saw_timeout = true;
        }
    }
    EXPECT_TRUE(saw_timeout);

    auto bag = make_object<PropertyBag>();
    ASSERT_EQ(init->Save(bag.get()), S_OK);
    EXPECT_EQ(bag->read(u"Address"), Variant(u"SIM::bench1"));

    ComPtr<IIO> other;
    ASSERT_EQ(zeta::sim::create_sim_io(nullptr, IIO::iid, other.put_void()), S_OK);
    ComPtr<IInitialize> other_init;
    ASSERT_EQ(other->get_Initializer(other_init.put()), S_OK);
    // Load fills in the settings and Initialize connects with them, so the order matters: before
    // Load there is no address to open.
    EXPECT_EQ(other_init->Initialize(), NVLIO_E_FAILED);  // no address yet
    EXPECT_EQ(taken().help_context, help::kInitialize);
    ASSERT_EQ(other_init->Load(bag.get()), S_OK);
    ASSERT_EQ(other_init->Initialize(), S_OK) << taken().description.utf8();
    std::int32_t timeout = 0;
    ASSERT_EQ(other->get_Timeout(&timeout), S_OK);
    EXPECT_EQ(timeout, 777);
    EXPECT_EQ(zeta::sim::connected_instrument(other.get()), bench.instrument());
    // The initializer keeps its owner alive.
    other.reset();
    // Without that, this call would run on a destroyed object.
    EXPECT_EQ(other_init->Close(), S_OK);
}

TEST_F(SimIOTest, ManagerRoutesSimAddresses) {
    HRESULT hr = S_OK;
    ComPtr<IIOManager> manager = create<IIOManager>("NvlIOUtils.NvlIOManager", &hr);
    ASSERT_TRUE(manager) << hresult_hex(hr);

    ComPtr<IIO> routed;
    // The blanks around the address, the lower case and the INSTR ending must all be accepted, and
    // CreateIO hands the object out already connected.
    ASSERT_EQ(manager->CreateIO(Bstr(u"  sim::bench1::INSTR "), routed.put()), S_OK) << taken().description.utf8();
    Bstr type;
    ASSERT_EQ(routed->get_InterfaceType(&type), S_OK);
    EXPECT_EQ(type, u"SIM");
    EXPECT_EQ(zeta::sim::connected_instrument(routed.get()), bench.instrument());
    Variant r;
    ASSERT_EQ(routed->Query(Variant(u"*IDN?"), &r), S_OK);  // connected already
    EXPECT_EQ(trimmed(text_of(r)), identity_of(bench->config()));

    // Emptied first, so the later check that routed is null shows that the failed call handed
    // nothing out.
    routed.reset();
    EXPECT_EQ(manager->CreateIO(Bstr(u"SIM::nosuch"), routed.put()), NVLIO_E_FAILED);
    EXPECT_EQ(taken().description, kMsgCouldNotOpen);
    EXPECT_FALSE(routed);

    ComPtr<IIOCollection> list;
    ASSERT_EQ(manager->FindInstruments(Bstr(u"SIM*"), list.put()), S_OK);
    std::int32_t count = 0;
    ASSERT_EQ(list->get_Count(&count), S_OK);
    bool listed = false;
    for (std::int32_t i = 1; i <= count; ++i) {
        ComPtr<IIO> item;
        ASSERT_EQ(list->get_Item(Variant(i), item.put()), S_OK);
        Bstr address;
        ASSERT_EQ(item->get_Address(&address), S_OK);
        EXPECT_TRUE(address.view().starts_with(u"SIM::")) << address.utf8();
        // Other tests' instruments may be listed too, so one hit on bench1 is enough, and the |=
        // keeps it through later items.
        listed |= address == u"SIM::bench1";
    }
    EXPECT_TRUE(listed);

    // By program identifier, as a client that names the I/O class creates it.
    ComPtr<IIO> by_progid = create<IIO>("NvlIOSim.Simulated", &hr);
    ASSERT_TRUE(by_progid) << hresult_hex(hr);
    // An object created by name starts unconnected, unlike one from CreateIO, so the client calls
    // Connect itself.
    EXPECT_EQ(by_progid->Connect(Variant(u"SIM::bench1")), S_OK);
}

}  // namespace
