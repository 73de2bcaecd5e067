// Connection and identification of the core: connecting by name through the I/O
// manager and by program identifier, adopting a client's I/O object, identification
// against the model table and the expected identity, options, VerifyDevice, Close
// and CleanupConnection; and the model and option tables themselves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzer_server/model_table.h"
#include "analyzer_server/zeta_core.h"
#include "platform/automation/error_info.h"
#include "tests/analyzer_server/sim_fixture.h"

namespace zeta::server {
namespace {

using namespace automation;
using testing::LogRecorder;
using testing::ProbeIO;
using testing::take_error;
using Op = ProbeIO::Op;

// The first line of a failed Connect or IO put. Some expected texts below hold it twice, because
// the wrapped inner failure starts with the same words.
const std::string kConnectFailed = "IZetaEZ::Connect method failed";

// A value of another type and an array without elements both give an empty vector, so a test that
// needs to know an array came back checks vt() as well.
std::vector<std::u16string> strings_of(const Variant& v) {
    std::vector<std::u16string> out;
    if (v.vt() != (VT_ARRAY | VT_BSTR) || !v.as_array()) return out;
    for (const Bstr& s : v.as_array()->data<Bstr>()) out.push_back(s.str());
    return out;
}

// Starting rfind at position 0 allows a match only at the front, so the rest of a long text is not
// searched. An empty prefix matches every text.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// ---- the tables ----

TEST(ModelTable, ModelsAreFoundByExactName) {
    struct Case {
        std::u16string_view name;
        std::int16_t index;
    };
    // Lower case, a trailing blank and a shortened name each give -1: the lookup neither folds
    // case nor trims nor accepts a prefix.
    const Case cases[] = {{u"K2601B", 0},  {u"K2611B", 12}, {u"K3040A", 13}, {u"k2601b", -1},
                          {u"K2601B ", -1}, {u"K2601", -1},  {u"", -1},       {u"X9000A", -1}};
    for (const Case& c : cases) EXPECT_EQ(find_model(c.name), c.index) << utf16_to_utf8(c.name);
    // The valid indexes run from 0 to 13, so -1 and 14 are the nearest ones outside. -1 is also
    // what find_model returns for an unknown name, so its result can go straight into model_at and
    // be tested for null.
    EXPECT_EQ(model_at(-1), nullptr);
    EXPECT_EQ(model_at(14), nullptr);
    // An ASSERT, because the next lines dereference the row and the test must stop on null.
    ASSERT_NE(model_at(13), nullptr);
    EXPECT_EQ(model_at(13)->min_frequency, 3);
    EXPECT_EQ(model_at(13)->max_frequency, 26.5e9);
    EXPECT_EQ(model_at(4)->max_attenuation, 65);
    EXPECT_EQ(model_at(0)->max_reference_level, 50);
}

// The limits with options are worked out from the table row and a set of option bits. With HSR the
// lowest resolution bandwidth goes from 1000 to 10 and the shortest sweep time from 0.005 to
// 0.00002, while the other limits compared stay equal to the row.
TEST(ModelTable, OptionsWidenTheResolutionBandwidthAndSweepTimeOnly) {
    const ModelLimits& row = *model_at(find_model(u"K2602B"));
    const ModelLimits plain = effective_limits(row, 0);
    EXPECT_EQ(plain.min_resolution_bandwidth, 1000);
    EXPECT_EQ(plain.min_sweep_time, 0.005);
    const ModelLimits widened = effective_limits(row, option_bit(u"HSR"));
    EXPECT_EQ(widened.min_resolution_bandwidth, 10);
    EXPECT_EQ(widened.min_sweep_time, 0.00002);
    EXPECT_EQ(widened.max_resolution_bandwidth, row.max_resolution_bandwidth);
    EXPECT_EQ(widened.max_frequency, row.max_frequency);
    EXPECT_EQ(widened.min_reference_level, row.min_reference_level);
}

TEST(ModelTable, OptionBitsFollowTheRows) {
    const auto options = option_table();
    // The size is asserted first, since the descriptions at indexes 0 and 17 are read below.
    ASSERT_EQ(options.size(), 18u);
    for (std::size_t i = 0; i < options.size(); ++i) {
        // The bit follows from the row's position: row 0 has 1 and row 17 has 131072. Moving a row
        // would therefore change the bits of the options after it.
        EXPECT_EQ(options[i].bit, 1u << i);
        EXPECT_EQ(options[i].code.size(), 3u);
        EXPECT_EQ(option_bit(options[i].code), options[i].bit);
    }
    EXPECT_EQ(options[0].description, u"RS-232 and Parallel Interface");
    EXPECT_EQ(options[17].description, u"DSP & Fast ADC");
    // An unknown code gives 0, which adds nothing when it is combined with other bits by OR.
    EXPECT_EQ(option_bit(u"nbw"), 0u);
}

TEST(ModelTable, OptionAnswersParse) {
    // The expected sets are built from option_bit rather than from literal bits, so these cases do
    // not depend on the order of the rows.
    const std::uint32_t nbw = option_bit(u"NBW"), tg5 = option_bit(u"TG5"), hsr = option_bit(u"HSR");
    struct Case {
        std::u16string_view answer;
        std::uint32_t set;
    };
    const Case cases[] = {
        {u"\"NBW,TG5\"\n", nbw | tg5},
        {u"\"\"\n", 0},
        {u"", 0},
        {u"\n", 0},
        {u"\"", 0},
        {u"NBW", nbw},
        {u"\"NBW\"", nbw},
        {u"\"NBW,XYZ,HSR\"\n", nbw | hsr},  // unknown codes are ignored
        {u"\"nbw\"\n", 0},                 // codes are case-sensitive
        {u"\"NBW, TG5\"\n", nbw},          // " TG5" is no code
        {u"\"HSR,,NBW\"\r\n", nbw | hsr},
        {u"NBWTG5", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_option_answer(c.answer), c.set) << utf16_to_utf8(c.answer);
    // A bit set does not remember the order of the answer: NBW was named first, yet the tracking
    // generator's description comes out first.
    EXPECT_EQ(option_descriptions(nbw | tg5),
              (std::vector<std::u16string_view>{u"50 Ohm Tracking Generator", u"Narrow Bandwidths"}));
    EXPECT_TRUE(option_descriptions(0).empty());
}

// ---- connecting ----

class ConnectionTest : public testing::SimCoreTest {
protected:
    std::string serial() const { return instrument().config().serial_number; }
    // Having no I/O object is not an error: get_IO still succeeds and hands back null, so tests
    // read a null result as "none installed".
    ComPtr<IUnknown> installed_io() {
        ComPtr<IUnknown> io;
        EXPECT_EQ(core->get_IO(io.put()), S_OK);
        return io;
    }
    // The state starts as false, so a failing call reads as not connected besides failing the
    // expectation.
    bool connected() {
        VARIANT_BOOL state = VARIANT_FALSE;
        EXPECT_EQ(core->get_ConnectedStatus(&state), S_OK);
        return state == VARIANT_TRUE;
    }
    Bstr connection_name() {
        Bstr name;
        EXPECT_EQ(core->get_ConnectionName(&name), S_OK);
        return name;
    }
};

TEST_F(ConnectionTest, ConnectByNameThroughTheIOManager) {
    add_instrument(sim::config_for_model("K2602B", "A.03.05", {"NBW", "TG5"}));
    // The empty second argument leaves the choice of I/O object to the I/O manager;
    // ConnectByProgramIdentifier passes the identifier instead.
    ASSERT_EQ(core->Connect(address(), Bstr()), S_OK) << take_error().description.utf8();
    // The whole list is compared, so one more message during a connection, or a change of order,
    // fails the test.
    EXPECT_EQ(sent(), (std::vector<std::string>{"*IDN?", ":SYST:OPT?"}));
    EXPECT_TRUE(connected());
    EXPECT_EQ(connection_name(), address());

    Bstr text;
    ASSERT_EQ(core->get_InstrumentManufacturer(&text), S_OK);
    EXPECT_EQ(text.view(), u"Norvale");  // the first token of "Norvale Technologies"
    ASSERT_EQ(core->get_InstrumentModel(&text), S_OK);
    EXPECT_EQ(text.view(), u"K2602B");
    ASSERT_EQ(core->get_InstrumentSerialNumber(&text), S_OK);
    EXPECT_EQ(text.utf8(), serial());
    ASSERT_EQ(core->get_InstrumentFirmwareVersion(&text), S_OK);
    EXPECT_EQ(text.view(), u"A.03.05");
    ASSERT_EQ(core->get_ConnectedModel(&text), S_OK);
    EXPECT_EQ(text.view(), u"K2602B");
    VARIANT_BOOL supported = VARIANT_FALSE;
    ASSERT_EQ(core->get_SupportedStatus(&supported), S_OK);
    EXPECT_EQ(supported, VARIANT_TRUE);
    EXPECT_EQ(core->model_index(), find_model(u"K2602B"));

    Variant options;
    ASSERT_EQ(core->Options(&options), S_OK);
    EXPECT_EQ(options.as_array()->lbound(1), 0);
    EXPECT_EQ(strings_of(options), (std::vector<std::u16string>{u"50 Ohm Tracking Generator", u"Narrow Bandwidths"}));

    // The I/O manager chose the simulated kind; the object says what it is.
    ComPtr<io::IIO> io = installed_io().try_query<io::IIO>();
    ASSERT_TRUE(io);
    Bstr progid;
    ASSERT_EQ(io->get_ComponentProgID(&progid), S_OK);
    EXPECT_EQ(progid.utf8(), sim::kSimIOProgId);
}

TEST_F(ConnectionTest, ConnectByProgramIdentifier) {
    add_instrument(sim::config_for_model("K2604B"));
    ASSERT_EQ(core->Connect(address(), Bstr::from_utf8(sim::kSimIOProgId)), S_OK) << take_error().description.utf8();
    EXPECT_EQ(sent(), (std::vector<std::string>{"*IDN?", ":SYST:OPT?"}));
    Bstr model;
    ASSERT_EQ(core->get_InstrumentModel(&model), S_OK);
    EXPECT_EQ(model.view(), u"K2604B");
    Variant options;
    ASSERT_EQ(core->Options(&options), S_OK);
    // The type is checked separately because strings_of is empty for a value that is no array too.
    // A model without options must still give clients an array they can loop over.
    EXPECT_EQ(options.vt(), VT_ARRAY | VT_BSTR);
    EXPECT_TRUE(strings_of(options).empty());
}

// All cases run on the same core, one after the other, so each also shows that the failure before
// it left the core ready for another attempt.
TEST_F(ConnectionTest, FailedConnectionsLeaveNoIOObject) {
    add_instrument();
    struct Case {
        Bstr name;
        Bstr progid;
        HRESULT hr;  // 0: any failure
        std::string description_prefix;
        std::string description_part;
    };
    const Case cases[] = {
        {Bstr(u""), Bstr(), E_UNEXPECTED,
         kConnectFailed + "\nThe connection failed because no connection name was specified", ""},
        {address(), Bstr(u"No.Such.IOServer"), 0, kConnectFailed + "\n" + kConnectFailed, ""},
        {Bstr(u"SIM::no_such_instrument"), Bstr(), 0, kConnectFailed + "\n" + kConnectFailed,
         "Could not open instrument."},
        {Bstr(u"GPIB0::18::INSTR"), Bstr::from_utf8(sim::kSimIOProgId), E_FAIL,
         kConnectFailed + "\nThe specified connection name is not supported", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.utf8() + " / " + c.progid.utf8());
        const HRESULT hr = core->Connect(c.name, c.progid);
        EXPECT_TRUE(failed(hr));
        // The marker 0 equals S_OK, which no failing call can return, so it can stand for "any
        // failure" without hiding a real expectation.
        if (c.hr) {
            EXPECT_EQ(hr, c.hr);
        }
        const ErrorFields e = take_error();
        EXPECT_TRUE(starts_with(e.description.utf8(), c.description_prefix)) << e.description.utf8();
        // Searching for an empty part finds it at position 0, so the cases that give no part pass
        // this check.
        EXPECT_NE(e.description.utf8().find(c.description_part), std::string::npos) << e.description.utf8();
        EXPECT_EQ(e.help_context, 40u);
        EXPECT_FALSE(installed_io());
        EXPECT_FALSE(connected());
        EXPECT_EQ(connection_name(), c.name);  // the name asked for stays
    }
    // After all that, a good name still connects.
    ASSERT_EQ(core->Connect(address(), Bstr()), S_OK) << take_error().description.utf8();
}

TEST_F(ConnectionTest, ConnectingAgainToTheConnectedNameIdentifiesAgain) {
    connect(sim::config_for_model("K2602B", "A.03.05", {"NBW"}));
    // Holding a reference keeps the object alive, so a new object cannot turn up at the same
    // address and make the pointer comparison below pass by chance.
    ComPtr<IUnknown> first = installed_io();
    ASSERT_EQ(core->Connect(address(), Bstr()), S_OK);
    // The log holds a single pair of messages: connect() leaves it empty, and this pair comes from
    // the second Connect.
    EXPECT_EQ(sent(), (std::vector<std::string>{"*IDN?", ":SYST:OPT?"}));
    EXPECT_EQ(installed_io().get(), first.get());
    EXPECT_EQ(core->option_set(), option_bit(u"NBW"));
}

TEST_F(ConnectionTest, ConnectAfterCloseReconnectsThroughTheSameObject) {
    connect();
    ComPtr<IUnknown> first = installed_io();
    ASSERT_EQ(core->Close(), S_OK);
    EXPECT_FALSE(connected());
    EXPECT_EQ(installed_io().get(), first.get());
    EXPECT_EQ(connection_name(), address());
    // Close ends the link to the instrument but keeps the I/O object and the connection name,
    // which is what lets the next Connect reuse them.
    EXPECT_FALSE(sim::connected_instrument(first.try_query<io::IIO>().get()));

    // Naming a program identifier does not force a new object here: the one that is already
    // installed is connected again.
    ASSERT_EQ(core->Connect(address(), Bstr::from_utf8(sim::kSimIOProgId)), S_OK) << take_error().description.utf8();
    EXPECT_TRUE(connected());
    EXPECT_EQ(installed_io().get(), first.get());
    EXPECT_TRUE(sim::connected_instrument(first.try_query<io::IIO>().get()));
}

TEST_F(ConnectionTest, ConnectingElsewhereClosesTheOldConnection) {
    connect(sim::config_for_model("K2602B"));
    ComPtr<io::IIO> old_io = installed_io().try_query<io::IIO>();
    ASSERT_TRUE(sim::connected_instrument(old_io.get()));
    sim::ScopedSimInstrument other("core_bench_other", sim::config_for_model("K2801A"));
    ASSERT_EQ(core->Connect(Bstr::from_utf8(other.address()), Bstr()), S_OK) << take_error().description.utf8();
    EXPECT_FALSE(sim::connected_instrument(old_io.get()));
    // Two COM pointers denote the same object only if their IUnknown pointers match, so the IIO
    // pointer is converted before it is compared.
    EXPECT_NE(installed_io().get(), ComPtr<IUnknown>(old_io.try_query<IUnknown>()).get());
    Bstr model;
    ASSERT_EQ(core->get_InstrumentModel(&model), S_OK);
    EXPECT_EQ(model.view(), u"K2801A");
    // The instrument other is a local and is destroyed before the fixture releases the core, so
    // the core has to let go of its connection first.
    core->CleanupConnection();
}

TEST_F(ConnectionTest, AnUnsupportedModelStaysConnectedWithoutOptions) {
    add_instrument(sim::config_for_model("X9000A", "A.03.05", {"NBW"}));
    ASSERT_EQ(core->Connect(address(), Bstr()), S_OK) << take_error().description.utf8();
    EXPECT_EQ(sent(), std::vector<std::string>{"*IDN?"});  // no options asked of an unknown model
    EXPECT_TRUE(connected());
    // Starts as true so that a call which forgets to write the answer fails the check.
    VARIANT_BOOL supported = VARIANT_TRUE;
    ASSERT_EQ(core->get_SupportedStatus(&supported), S_OK);
    EXPECT_EQ(supported, VARIANT_FALSE);
    EXPECT_EQ(core->connected_model(), nullptr);
    // The simulated instrument does have NBW, but it was not asked, so the answer is an empty
    // array and not an error.
    Variant options;
    ASSERT_EQ(core->Options(&options), S_OK);
    EXPECT_EQ(options.vt(), VT_ARRAY | VT_BSTR);
    EXPECT_TRUE(strings_of(options).empty());
    Bstr model;
    ASSERT_EQ(core->get_ConnectedModel(&model), S_OK);
    EXPECT_EQ(model.view(), u"X9000A");
}

TEST_F(ConnectionTest, DeviceErrorsAfterAConnectionAreReportedButTheConnectionStays) {
    add_instrument();
    // Switched on before connecting, so that the error queued below is noticed by the check that
    // follows the identification.
    ASSERT_EQ(core->put_DetectDeviceErrors(VARIANT_TRUE), S_OK);
    instrument().push_error(-350, "Too many errors");
    // A failing Connect does not always mean there is no connection: here the identification
    // succeeded and only the device error is reported. A caller has to read the connected status
    // to tell the two apart.
    EXPECT_EQ(core->Connect(address(), Bstr()), E_FAIL);
    EXPECT_EQ(take_error().help_context, 47u);
    EXPECT_TRUE(connected());
    // The status register is asked last, after the identification messages.
    EXPECT_EQ(sent().back(), "*ESR?");
}

// ---- the expected identity ----

struct IdentityField {
    // Pointers to the setter and the getter let one loop run the same checks over the four
    // identity values.
    HRESULT (CZetaCore::*put)(const Bstr&);
    HRESULT (CZetaCore::*get)(Bstr*);
    // Must differ from what the simulated instrument reports, or the mismatch test would connect.
    const char16_t* wrong;
    std::string message;
    std::uint32_t help;
};

// The help contexts are 42, 43, 44 and 46, with a gap, so each row carries its own number instead
// of deriving it from its position.
const IdentityField kIdentityFields[] = {
    {&CZetaCore::put_InstrumentManufacturer, &CZetaCore::get_InstrumentManufacturer, u"Acme",
     "The expected instrument manufacturer name failed to verify with connected instrument", 42},
    {&CZetaCore::put_InstrumentModel, &CZetaCore::get_InstrumentModel, u"K2605B",
     "The expected instrument model name/number failed to verify with connected instrument", 43},
    {&CZetaCore::put_InstrumentSerialNumber, &CZetaCore::get_InstrumentSerialNumber, u"US99999999",
     "The expected instrument serial number failed to verify with connected instrument", 44},
    {&CZetaCore::put_InstrumentFirmwareVersion, &CZetaCore::get_InstrumentFirmwareVersion, u"A.03.06",
     "The expected instrument firmware version failed to verify with connected instrument", 46},
};

TEST_F(ConnectionTest, ExpectedIdentityValuesThatDoNotMatchFailTheIdentification) {
    add_instrument(sim::config_for_model("K2601B", "A.03.05"));
    for (const IdentityField& f : kIdentityFields) {
        SCOPED_TRACE(f.message);
        ASSERT_EQ(((*core).*f.put)(Bstr(f.wrong)), S_OK);
        // CreateNewIO and ConnectToInstrument are called as separate steps, so the verification
        // message arrives as it is, without the line that Connect puts in front.
        ASSERT_EQ(core->CreateNewIO(address(), Bstr()), S_OK);
        Bstr model(u"untouched");
        EXPECT_EQ(core->ConnectToInstrument(&model), E_FAIL);
        const ErrorFields e = take_error();
        EXPECT_EQ(e.description.utf8(), f.message);
        EXPECT_EQ(e.help_context, f.help);
        // On failure the output parameter keeps its old value, so a caller cannot take the model
        // of a refused instrument for a connected one.
        EXPECT_EQ(model.view(), u"untouched");
        EXPECT_FALSE(connected());
        // CleanupConnection forgets the expected values with the identity.
        ASSERT_EQ(core->CleanupConnection(), S_OK);
    }
    // Through Connect the verification failure comes wrapped, and the server is left
    // without an I/O object.
    ASSERT_EQ(core->put_InstrumentModel(Bstr(u"K2605B")), S_OK);
    // Connect wraps the failure: its own line comes first, the verification message second, and
    // the help context becomes 40 instead of the 43 that belongs to the model.
    EXPECT_EQ(core->Connect(address(), Bstr()), E_FAIL);
    const ErrorFields e = take_error();
    EXPECT_EQ(e.description.utf8(), kConnectFailed + "\n" + kIdentityFields[1].message);
    EXPECT_EQ(e.help_context, 40u);
    EXPECT_FALSE(installed_io());
}

TEST_F(ConnectionTest, MatchingExpectedIdentityValuesConnect) {
    add_instrument(sim::config_for_model("K2601B", "A.03.05"));
    ASSERT_EQ(core->put_InstrumentManufacturer(Bstr(u"Norvale")), S_OK);
    ASSERT_EQ(core->put_InstrumentModel(Bstr(u"K2601B")), S_OK);
    ASSERT_EQ(core->put_InstrumentSerialNumber(Bstr::from_utf8(serial())), S_OK);
    ASSERT_EQ(core->put_InstrumentFirmwareVersion(Bstr(u"A.03.05")), S_OK);
    ASSERT_EQ(core->Connect(address(), Bstr()), S_OK) << take_error().description.utf8();

    // Close forgets them: the next identification accepts another model.
    ASSERT_EQ(core->Close(), S_OK);
    // A K3040A differs from the expected K2601B and has another serial number, so this connection
    // can succeed only if the expected values are gone.
    sim::ScopedSimInstrument other("core_bench_verify_other", sim::config_for_model("K3040A"));
    ASSERT_EQ(core->Connect(Bstr::from_utf8(other.address()), Bstr()), S_OK) << take_error().description.utf8();
    core->CleanupConnection();
}

TEST_F(ConnectionTest, IdentityPropertiesAreReadOnlyWhileConnected) {
    // Before a connection the getters fail, although the setters would accept a value: what can be
    // read is the identity of a connected instrument, not the expectation.
    for (const IdentityField& f : kIdentityFields) {
        Bstr value;
        EXPECT_EQ(((*core).*f.get)(&value), E_FAIL);
        EXPECT_EQ(take_error().description.view(), CZetaCore::kMsgNotConnected);
    }
    connect();
    for (const IdentityField& f : kIdentityFields) {
        SCOPED_TRACE(f.help);
        Bstr before;
        ASSERT_EQ(((*core).*f.get)(&before), S_OK);
        // The write is refused because a connection exists, before the value matters. The code is
        // E_UNEXPECTED, while the help context is the one that a mismatch of the same value
        // reports.
        EXPECT_EQ(((*core).*f.put)(Bstr(f.wrong)), E_UNEXPECTED);
        const ErrorFields e = take_error();
        EXPECT_EQ(e.description.view(), CZetaCore::kMsgCannotSetWhileConnected);
        EXPECT_EQ(e.help_context, f.help);
        Bstr after;
        ASSERT_EQ(((*core).*f.get)(&after), S_OK);
        EXPECT_EQ(after, before);
    }
    // Reads are answered from the stored identity, and refused writes do not reach the instrument
    // either.
    EXPECT_TRUE(sent().empty());
}

// ---- options that cannot be read ----

TEST_F(ConnectionTest, AFailedOptionsReadDrainsTheErrorQueue) {
    add_instrument(sim::config_for_model("K2602B", "A.03.05", {"NBW"}));
    ComPtr<ProbeIO> probe = probe_for_bench();
    ASSERT_TRUE(probe);
    // Puts an entry into the instrument's queue, so that the drain has something to remove.
    instrument().push_error(-113, "Undefined header");
    // The identification's read passes, the options read fails.
    probe->fail(Op::Read, io::NVLIO_E_TIMEOUT, u"Timeout occurred", 1, 1);
    ASSERT_EQ(core->put_IO(static_cast<io::IIO*>(probe.get())), S_OK) << take_error().description.utf8();
    EXPECT_TRUE(connected());
    // NBW is installed, but a failed read counts as no options; the connection itself is kept.
    EXPECT_EQ(core->option_set(), 0u);
    const std::vector<std::string> messages = sent();
    // Only a lower bound is fixed: after the two identification messages at least one queue query
    // must follow, and how many there are depends on the queue.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0], "*IDN?");
    EXPECT_EQ(messages[1], ":SYST:OPT?");
    for (std::size_t i = 2; i < messages.size(); ++i) EXPECT_EQ(messages[i], ":SYST:ERR?");
    // The queue is empty now.
    std::int32_t number = -1;
    Bstr description;
    // The number starts at -1, so the 0 below must come from the call; 0 is the SCPI answer for an
    // empty error queue.
    ASSERT_EQ(core->QueryInstrumentError(&number, &description), S_OK);
    EXPECT_EQ(number, 0);
}

// ---- adopting a client's I/O object ----

TEST_F(ConnectionTest, IOPutAdoptsAClientsObject) {
    add_instrument(sim::config_for_model("K2803A"));
    HRESULT hr = S_OK;
    ComPtr<io::IIO> io = sim::connect_sim_io(bench->address(), &hr);
    ASSERT_TRUE(io) << hresult_hex(hr);
    // Empties the log after the test's own connection, so that the list below holds only what the
    // core sends.
    clear_sent();

    ASSERT_EQ(core->put_IO(io.get()), S_OK) << take_error().description.utf8();
    EXPECT_EQ(sent(), (std::vector<std::string>{"*IDN?", ":SYST:OPT?"}));
    EXPECT_TRUE(connected());
    // Compares object identity, since the two pointers are of different interface types.
    EXPECT_TRUE(same_object(installed_io().get(), io.get()));
    Bstr io_address;
    ASSERT_EQ(io->get_Address(&io_address), S_OK);
    // No name was passed to the core, so it takes the connection name from the adopted object's
    // address.
    EXPECT_EQ(connection_name(), io_address);

    // The same object again: identified again, its connection untouched.
    clear_sent();
    ASSERT_EQ(core->put_IO(io.get()), S_OK);
    EXPECT_EQ(sent(), (std::vector<std::string>{"*IDN?", ":SYST:OPT?"}));
    EXPECT_TRUE(sim::connected_instrument(io.get()));

    // Null removes it, closing the instrument connection it had.
    ASSERT_EQ(core->put_IO(nullptr), S_OK);
    EXPECT_FALSE(installed_io());
    EXPECT_FALSE(connected());
    // The test still holds io, so the link was ended by the core and not by the release of a last
    // reference.
    EXPECT_FALSE(sim::connected_instrument(io.get()));
}

TEST_F(ConnectionTest, IOPutOfAnObjectThatIsNoIOObjectFails) {
    connect();
    // A working COM object that does not offer the I/O interface, so the call fails on the
    // interface and not on a null pointer.
    auto not_io = make_object<LogRecorder>();
    EXPECT_EQ(core->put_IO(static_cast<IForwardWriteLog*>(not_io.get())), E_UNEXPECTED);
    const ErrorFields e = take_error();
    EXPECT_EQ(e.description.utf8(), kConnectFailed + "\n" + "There is no I/O automation server loaded");
    EXPECT_EQ(e.help_context, 40u);
    // The earlier working connection is gone as well: a failed put does not fall back to the
    // object that was installed before.
    EXPECT_FALSE(installed_io());
    EXPECT_FALSE(connected());
}

TEST_F(ConnectionTest, AnInstrumentThatDoesNotIdentifyItselfFailsTheConnection) {
    add_instrument();
    ComPtr<ProbeIO> probe = probe_for_bench();
    ASSERT_TRUE(probe);
    // Installs the object without identifying, so that the failure of ConnectToInstrument can be
    // seen before a wrapper changes its text.
    ASSERT_EQ(core->InstallExistingIO(static_cast<io::IIO*>(probe.get())), S_OK);
    probe->fail(Op::Read, io::NVLIO_E_TIMEOUT, u"Timeout occurred");
    Bstr model;
    // The I/O object's own code, a timeout, comes through unchanged; only the description is
    // replaced by one that speaks of the identification.
    EXPECT_EQ(core->ConnectToInstrument(&model), io::NVLIO_E_TIMEOUT);
    const ErrorFields e = take_error();
    EXPECT_EQ(e.description.utf8(),
              "The device automation server failed to connect to the instrument (the instrument did not return an "
              "identification string)");
    EXPECT_EQ(e.help_context, 40u);
    EXPECT_FALSE(connected());

    // Through IO put the failure is wrapped and the object let go.
    probe->fail(Op::Read, io::NVLIO_E_TIMEOUT, u"Timeout occurred");
    // Wrapping changes the text alone: the caller still receives the timeout code.
    EXPECT_EQ(core->put_IO(static_cast<io::IIO*>(probe.get())), io::NVLIO_E_TIMEOUT);
    EXPECT_TRUE(starts_with(take_error().description.utf8(), kConnectFailed + "\nThe device automation server"));
    EXPECT_FALSE(installed_io());
}

// ---- VerifyDevice ----

TEST_F(ConnectionTest, VerifyDeviceComparesTheGivenValues) {
    Bstr none;
    VARIANT_BOOL verified = VARIANT_FALSE;
    // Without a connection there is nothing to compare with, so the call fails instead of
    // answering false.
    EXPECT_EQ(core->VerifyDevice(none, none, none, &verified), E_FAIL);
    EXPECT_EQ(take_error().description.view(), CZetaCore::kMsgNotConnected);

    connect(sim::config_for_model("K2602B", "A.03.05"));
    const Bstr sn = Bstr::from_utf8(serial());
    struct Case {
        Bstr model, version, serial;
        bool expected;
    };
    // A null or empty string means "do not compare", so three of them verify a supported model. A
    // value that is given must match exactly: "k2602b" fails against "K2602B".
    const Case cases[] = {
        {none, none, none, true},
        {Bstr(u"K2602B"), Bstr(u"A.03.05"), sn, true},
        {Bstr(u"K2601B"), none, none, false},
        {Bstr(u"k2602b"), none, none, false},
        {none, Bstr(u"A.03.06"), none, false},
        {none, none, Bstr(u"US0"), false},
        {Bstr(u""), Bstr(u""), Bstr(u""), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model.utf8() + "/" + c.version.utf8() + "/" + c.serial.utf8());
        // Set to the opposite of the expected answer, so a call that leaves it unwritten cannot
        // pass.
        verified = c.expected ? VARIANT_FALSE : VARIANT_TRUE;
        ASSERT_EQ(core->VerifyDevice(c.model, c.version, c.serial, &verified), S_OK);
        EXPECT_EQ(verified, c.expected ? VARIANT_TRUE : VARIANT_FALSE);
    }
    // The comparison uses the identity read at connection time; nothing is sent to the instrument.
    EXPECT_TRUE(sent().empty());
}

TEST_F(ConnectionTest, VerifyDeviceWithoutArgumentsRefusesAnUnsupportedModel) {
    connect(sim::config_for_model("X9000A"));
    VARIANT_BOOL verified = VARIANT_TRUE;
    // With no values given, the answer depends on whether the model is in the table. Naming the
    // model turns the call into a plain comparison, so the same X9000A verifies below.
    ASSERT_EQ(core->VerifyDevice(Bstr(), Bstr(), Bstr(), &verified), S_OK);
    EXPECT_EQ(verified, VARIANT_FALSE);
    ASSERT_EQ(core->VerifyDevice(Bstr(u"X9000A"), Bstr(), Bstr(), &verified), S_OK);
    EXPECT_EQ(verified, VARIANT_TRUE);
}

// ---- Close, CleanupConnection and release ----

TEST_F(ConnectionTest, CloseAndCleanupFollowTheStateTable) {
    // No I/O object: both succeed and do nothing.
    EXPECT_EQ(core->Close(), S_OK);
    EXPECT_EQ(core->CleanupConnection(), S_OK);

    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    ASSERT_TRUE(connected());

    // Connected -> I/O object, not connected.
    ASSERT_EQ(core->Close(), S_OK);
    // The probe counts calls to Initializer, and Close makes exactly one. The count stays 1 to the
    // end of the test, which shows that no later step closes explicitly.
    EXPECT_EQ(probe->calls(Op::Initializer), 1);
    EXPECT_FALSE(connected());
    EXPECT_TRUE(same_object(installed_io().get(), static_cast<io::IIO*>(probe.get())));
    EXPECT_EQ(connection_name(), address());
    EXPECT_FALSE(sim::connected_instrument(probe->inner()));
    Bstr model;
    EXPECT_EQ(core->get_InstrumentModel(&model), E_FAIL);
    // Takes the error information left by the expected failure, so it cannot be mistaken for that
    // of a later call.
    take_error();
    // After Close the identity can be written again, this time as an expected value for the next
    // identification.
    EXPECT_EQ(core->put_InstrumentModel(Bstr(u"K2602B")), S_OK);

    // Not connected: Close sends nothing and closes nothing.
    clear_sent();
    EXPECT_EQ(core->Close(), S_OK);
    EXPECT_EQ(probe->calls(Op::Initializer), 1);
    EXPECT_TRUE(sent().empty());

    // Back to connected through the same object, then CleanupConnection drops it.
    ASSERT_EQ(core->Connect(address(), Bstr()), S_OK) << take_error().description.utf8();
    EXPECT_TRUE(connected());
    ASSERT_EQ(core->CleanupConnection(), S_OK);
    EXPECT_FALSE(connected());
    EXPECT_FALSE(installed_io());
    EXPECT_EQ(connection_name(), address());
    // The connection was not closed explicitly: the object closes when its last
    // reference (ours, here) goes.
    EXPECT_EQ(probe->calls(Op::Initializer), 1);
}

TEST_F(ConnectionTest, AFailingCloseIsReported) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    probe->fail(Op::Initializer);
    // The code of the I/O object is passed on, and the description puts the core's own line in
    // front of the object's message.
    EXPECT_EQ(core->Close(), io::NVLIO_E_FAILED);
    const ErrorFields e = take_error();
    EXPECT_EQ(e.description.utf8(), "The instrument connection failed to close\nInjected I/O failure");
    EXPECT_EQ(e.help_context, 0u);
}

TEST_F(ConnectionTest, ReleasingTheCoreClosesTheConnection) {
    ComPtr<ProbeIO> probe = connect_probed();
    ASSERT_TRUE(probe);
    // Leaves error information pending before the release; whatever the core does while closing
    // must not replace or clear it.
    report_error(E_FAIL, GUID_NULL, u"caller", u"still pending");
    core.reset();
    // The test still holds the probe, so the single call was made by the core as it went away and
    // not by the probe's own release.
    EXPECT_EQ(probe->calls(Op::Initializer), 1);
    EXPECT_FALSE(sim::connected_instrument(probe->inner()));
    // The release left the caller's error information alone.
    EXPECT_EQ(take_error().description.utf8(), "still pending");
}

TEST_F(ConnectionTest, SupportedModelsListsTheTableInOrder) {
    Variant list;
    ASSERT_EQ(core->get_SupportedModels(&list), S_OK);
    ASSERT_EQ(list.vt(), VT_ARRAY | VT_BSTR);
    EXPECT_EQ(list.as_array()->dims(), 1u);
    EXPECT_EQ(list.as_array()->lbound(1), 0);
    const std::vector<std::u16string> names = strings_of(list);
    // The 14 names match the valid indexes 0 to 13 of model_at. The size is asserted because index
    // 10 is read below.
    ASSERT_EQ(names.size(), 14u);
    EXPECT_EQ(names.front(), u"K2601B");
    // An entry from the middle helps to pin the order, which the first and last names alone would
    // not.
    EXPECT_EQ(names[10], u"K2603B");
    EXPECT_EQ(names.back(), u"K3040A");

    // The same member answers through ISupportDeviceConnect.
    ComPtr<ISupportDeviceConnect> connect_steps = ComPtr<IZetaEZ>(core.get()).try_query<ISupportDeviceConnect>();
    ASSERT_TRUE(connect_steps);
    Variant again;
    ASSERT_EQ(connect_steps->get_SupportedModels(&again), S_OK);
    // Both interfaces must give the same list, so a client may use either one.
    EXPECT_EQ(again, list);
}

}  // namespace
}  // namespace zeta::server
