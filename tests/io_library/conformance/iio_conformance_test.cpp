// What the I/O contract says alike for every I/O object, checked once against each:
// the serial object over a pseudo terminal with an answering analyzer, the LAN object
// against the simulator's VXI-11 server on loopback, the simulated instrument in
// process and the NI-488 object over the simulated NI-488.2 library. What is one
// object's own stays in that object's suite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "io_contract/errors.h"
#include "io_contract/interfaces.h"
#include "ni488_server/ni488.h"
#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"
#include "platform/automation/object.h"
#include "platform/automation/property_bag.h"
#include "platform/io_library/log_sink.h"
#include "platform/io_library/serial_io.h"
#include "platform/veld_core/lan_io.h"
#include "simulator/gpib/sim_gpib_control.h"
#include "simulator/instrument.h"
#include "simulator/sim_io/sim_io.h"
#include "simulator/vxi11/vxi11_server.h"
#include "tests/io_library/pty_analyzer.h"

using namespace zeta::automation;
using namespace zeta::io;

namespace {

// Reading empties the thread's error slot, so each check sees the report of the call just before
// it and none left from an earlier one.
ErrorFields taken() { return read_error_fields(take_error_info().get()); }

// ---- the objects under test: how each is made and reached ----

struct SerialObject {
    // The code for a buffer that is no byte array. It is a constant of each object type because
    // the objects do not agree on it; the message and help context are the same for all.
    static constexpr HRESULT kNotByteArray = E_INVALIDARG;
    static constexpr std::u16string_view kProgId = u"NvlIOUtils.Serial.1";
    static constexpr std::u16string_view kInterfaceType = u"ASRL";
    static constexpr std::u16string_view kInstancePrefix = u"Serial I/O Server ";
    // Runs once before the first test of the suite. A fatal assertion returns from this function
    // only, so the pointer stays null when registration fails.
    static void start() {
        ASSERT_EQ(register_serial_io_classes(), S_OK);
        responder = new zeta::io::testing::PtyAnalyzer;
    }
    // Also runs when start gave up early; deleting a null pointer does nothing.
    static void stop() {
        delete responder;
        responder = nullptr;
    }
    static HRESULT make(ComPtr<IIO>* io) { return create_serial_io(nullptr, IIO::iid, io->put_void()); }
    // Usable only between start and stop, because the address comes from the running analyzer.
    static std::u16string address() { return responder->address(); }
    static inline zeta::io::testing::PtyAnalyzer* responder = nullptr;
};

struct LanObject {
    static constexpr HRESULT kNotByteArray = E_INVALIDARG;
    static constexpr std::u16string_view kProgId = u"NvlIOLan.LAN.1";
    static constexpr std::u16string_view kInterfaceType = u"TCPIP";
    static constexpr std::u16string_view kInstancePrefix = u"LAN I/O Server ";
    // The driver path is put in the environment before any object is made. The server is started
    // here too, so one server answers all tests of the suite.
    static void start() {
        ::setenv("ZETA_LAN_IO_DRIVER", NVTCPI31_PATH, 1);
        zeta::sim::InstrumentConfig ic;
        ic.time_scale = 0.01;
        zeta::sim::vxi11::ServerConfig sc;
        sc.instruments.push_back({zeta::sim::Instrument::create(ic), -1});
        std::string why;
        // release hands the server from the smart pointer to the static raw pointer, which makes
        // stop responsible for deleting it. On failure the result is null and the reason is in
        // why, which the next assertion prints.
        server = zeta::sim::vxi11::Server::start(sc, &why).release();
        ASSERT_NE(server, nullptr) << why;
        ASSERT_EQ(zeta::veld::register_lan_io_classes(), S_OK);
    }
    static void stop() {
        delete server;
        server = nullptr;
    }
    static HRESULT make(ComPtr<IIO>* io) { return zeta::veld::create_lan_io(nullptr, IIO::iid, io->put_void()); }
    static std::u16string address() {
        // The port is asked of the running server and written after the host, separated by a
        // comma: port 40001 gives "...,40001::inst0::INSTR".
        return utf8_to_utf16("TCPIP0::127.0.0.1," + std::to_string(server->core_port()) + "::inst0::INSTR");
    }
    static inline zeta::sim::vxi11::Server* server = nullptr;
};

struct SimObject {
    static constexpr HRESULT kNotByteArray = E_INVALIDARG;
    static constexpr std::u16string_view kProgId = u"NvlIOSim.Simulated.1";
    static constexpr std::u16string_view kInterfaceType = u"SIM";
    static constexpr std::u16string_view kInstancePrefix = u"Simulated I/O Server ";
    static void start() {
        ASSERT_EQ(zeta::sim::register_sim_io_classes(), S_OK);
        // The instrument exists as long as this object does, so it is kept across all tests of the
        // suite and its address stays valid for each connect.
        bench = new zeta::sim::ScopedSimInstrument("conformance1");
    }
    static void stop() {
        delete bench;
        bench = nullptr;
    }
    static HRESULT make(ComPtr<IIO>* io) { return zeta::sim::create_sim_io(nullptr, IIO::iid, io->put_void()); }
    static std::u16string address() { return utf8_to_utf16(bench->address()); }
    static inline zeta::sim::ScopedSimInstrument* bench = nullptr;
};

// The one object here that departs from the others in two ways: its code for a wrong buffer type,
// and an address after Initialize that is not the one given to Connect.
struct Ni488Object {
    // The server's own checks refuse a buffer that is no byte array as an I/O failure.
    static constexpr HRESULT kNotByteArray = NVLIO_E_FAILED;
    static constexpr std::u16string_view kProgId = u"NvlIONI488.GPIB.1";
    static constexpr std::u16string_view kInterfaceType = u"GPIB";
    static constexpr std::u16string_view kInstancePrefix = u"NI-488 I/O Server ";
    static void start() {
        ::setenv("ZETA_GPIB_LIBRARY", ZETA_SIM_GPIB_LIBRARY, 1);
        ASSERT_EQ(zeta::ni488::register_ni488_classes(), S_OK);
        // The control opens the same library the server is pointed to above, so what is configured
        // here is the bus the object will find.
        control = new zeta::sim::SimGpibControl(ZETA_SIM_GPIB_LIBRARY);
        // Reset comes before configure, so the bench starts from a known state. The device at 18
        // on board 0 is the one address() names; changing one without the other leaves the tests
        // with nothing to connect to.
        ASSERT_TRUE(control->reset()) << control->last_error();
        ASSERT_TRUE(control->configure("time_scale 0.01; board 0 pad 0; device 0 18")) << control->last_error();
    }
    static void stop() {
        delete control;
        control = nullptr;
    }
    static HRESULT make(ComPtr<IIO>* io) { return zeta::ni488::create_ni488(nullptr, IIO::iid, io->put_void()); }
    static std::u16string address() { return u"GPIB0::18::INSTR"; }
    /// Initialize connects to the address the board and primary address make.
    static std::u16string initialized_address() { return u"GPIB0::18"; }
    static inline zeta::sim::SimGpibControl* control = nullptr;
};

/// The address Initialize connects to: the one saved, unless the object builds its own.
template <class T>
std::u16string initialized_address() {
    // The requires test asks at compile time whether the type has its own function. The branch has
    // to be constexpr: in an ordinary if, the call would not compile for the three types without
    // one.
    if constexpr (requires { T::initialized_address(); }) return T::initialized_address();
    else return T::address();
}

// The peer is shared by a whole suite, while each test gets a fresh, unconnected object. State
// kept by the peer can therefore carry over between tests, state of the object cannot.
template <class T>
class IIOConformance : public ::testing::Test {
protected:
    static void SetUpTestSuite() { T::start(); }
    static void TearDownTestSuite() { T::stop(); }
    // The thread's error slot is cleared after creation, so anything left by making the object
    // cannot be mistaken for a report of the test.
    void SetUp() override {
        ASSERT_EQ(T::make(&io), S_OK) << taken().description.utf8();
        clear_error_info();
    }
    // A helper with a fatal assertion must return void. The assertion leaves this helper only, and
    // the test body goes on with its next line.
    void connect() { ASSERT_EQ(io->Connect(Variant(Bstr(T::address()))), S_OK) << taken().description.utf8(); }
    std::string identity() { return identity_of(io.get()); }
    // Takes the object as a parameter so that a second one can be asked as well. It returns a
    // value and so cannot use fatal assertions: a failed query is recorded and gives an empty
    // string, which then fails the callers' search for a comma.
    std::string identity_of(IIO* object) {
        Variant answer;
        const HRESULT hr = object->Query(Variant(u"*IDN?"), &answer);
        EXPECT_EQ(hr, S_OK) << taken().description.utf8();
        Bstr text;
        if (failed(hr) || failed(to_bstr(answer, &text))) return {};
        return text.utf8();
    }
    /// The failure of hr as the contract reports it: code, description, help context, interface.
    void expect_failure(HRESULT hr, HRESULT code, std::u16string_view description, std::uint32_t help_context,
                        const Guid& iid, const char* member) {
        // The call under test is written as the first argument, so it has already run and left its
        // report when the body starts. One taken() fetches all fields, since a second one would
        // find the slot empty.
        EXPECT_EQ(hr, code) << member;
        const ErrorFields e = taken();
        EXPECT_EQ(e.description, description) << member;
        EXPECT_EQ(e.help_context, help_context) << member;
        EXPECT_EQ(e.iid, iid) << member;
        EXPECT_EQ(e.source, T::kProgId) << member;
        EXPECT_EQ(e.help_file, kIOHelpFile) << member;
    }

    // Released with the fixture after each test, and so before stop removes the peer it may be
    // connected to.
    ComPtr<IIO> io;
};

using Objects = ::testing::Types<SerialObject, LanObject, SimObject, Ni488Object>;

// Gives the typed suites readable names instead of numbers. The last return catches whatever is
// not tested above it, so a new object type needs a line of its own or it will be reported as
// Ni488.
class ObjectNames {
public:
    template <class T>
    static std::string GetName(int) {
        if (std::is_same_v<T, SerialObject>) return "Serial";
        if (std::is_same_v<T, LanObject>) return "Lan";
        if (std::is_same_v<T, SimObject>) return "Sim";
        return "Ni488";
    }
};

TYPED_TEST_SUITE(IIOConformance, Objects, ObjectNames);

TYPED_TEST(IIOConformance, SaysWhatItIs) {
    Bstr text;
    ASSERT_EQ(this->io->get_InterfaceType(&text), S_OK);
    EXPECT_EQ(text, TypeParam::kInterfaceType);
    ASSERT_EQ(this->io->get_ComponentProgID(&text), S_OK);
    EXPECT_EQ(text, TypeParam::kProgId);
    ASSERT_EQ(this->io->get_ComponentManufacturer(&text), S_OK);
    EXPECT_EQ(text, u"Norvale Technologies");
    ASSERT_EQ(this->io->get_InstanceName(&text), S_OK);
    // Only the start is compared; what follows the prefix is left to the object.
    EXPECT_TRUE(text.view().starts_with(TypeParam::kInstancePrefix)) << text.utf8();
    // Having no connection is no error here: the call succeeds and the text says so.
    ASSERT_EQ(this->io->get_Address(&text), S_OK);
    EXPECT_EQ(text, u"Not Connected");

    // The object's type depends on the template parameter, so the compiler needs the word template
    // to read the angle bracket as an argument list.
    ComPtr<ISupportErrorInfo> support = this->io.template try_query<ISupportErrorInfo>();
    ASSERT_TRUE(support);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IIO::iid), S_OK);
    // S_FALSE counts as success, so a caller has to compare with S_OK and not merely test for
    // failure.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IWrite::iid), S_FALSE);
    EXPECT_TRUE(this->io.template try_query<IResponseSource>());
    EXPECT_TRUE(this->io.template try_query<IDispatch>());
}

TYPED_TEST(IIOConformance, UnusedSlotsAreNotImplemented) {
    this->expect_failure(this->io->Unused105(), E_NOTIMPL, kMsgNotImplemented, help::kNotImplemented, IIO::iid,
                         "Unused105");
    this->expect_failure(this->io->Unused106(), E_NOTIMPL, kMsgNotImplemented, help::kNotImplemented, IIO::iid,
                         "Unused106");
}

TYPED_TEST(IIOConformance, AClosedObjectRefusesEveryExchange) {
    IIO* object = this->io.get();
    Variant v;
    ComPtr<IResponse> response;
    // The count and the four-byte array are valid arguments, which leaves the missing connection
    // as the only ground for refusal.
    std::int32_t count = 4;
    SafeArray bytes = SafeArray::vector(VT_UI1, 4);
    struct Case {
        const char* member;
        std::function<HRESULT()> call;
        std::uint32_t help;
    };
    // The calls are stored, not made, so that each runs just before its own report is read. Code,
    // text and interface are the same in every row; the help context alone tells which member
    // refused.
    const Case cases[] = {
        {"Output", [&] { return object->Output(Variant(u"*CLS")); }, help::kOutput},
        {"Query", [&] { return object->Query(Variant(u"*IDN?"), &v); }, help::kQuery},
        {"Enter", [&] { return object->Enter(&v, Bstr(u"K")); }, help::kEnter},
        {"Read", [&] { return object->Read(response.put()); }, help::kRead},
        {"ReadBytes", [&] { return object->ReadBytes(&count, &bytes); }, help::kReadBytes},
        {"WriteBytes", [&] { return object->WriteBytes(4, &bytes); }, help::kWriteBytes},
        {"Clear", [&] { return object->Clear(); }, help::kClear},
    };
    for (const Case& c : cases) this->expect_failure(c.call(), NVLIO_E_FAILED, kMsgNotConnected, c.help, IIO::iid, c.member);
    // Connect without an address needs one of its own first.
    EXPECT_EQ(object->Connect(Variant()), NVLIO_E_FAILED);
    EXPECT_EQ(taken().help_context, help::kConnect);
}

TYPED_TEST(IIOConformance, ConnectsQueriesAndReportsItsAddress) {
    // The bad address comes first on purpose: the good connect below then also shows that a failed
    // attempt leaves the object usable.
    EXPECT_EQ(this->io->Connect(Variant(u"NOT-AN-ADDRESS::0")), NVLIO_E_FAILED);
    const ErrorFields bad = taken();
    // Only the beginning is fixed, so an object may add its own details after it.
    EXPECT_TRUE(bad.description.view().starts_with(kMsgBadConnectString)) << bad.description.utf8();
    EXPECT_EQ(bad.help_context, help::kConnect);

    this->connect();
    const std::string id = this->identity();
    // An identification answer is a list of fields separated by commas, so a comma tells a real
    // answer from an empty or broken one.
    EXPECT_NE(id.find(','), std::string::npos) << id;
    Bstr address;
    ASSERT_EQ(this->io->get_Address(&address), S_OK);
    // The address must come back exactly as it was given to Connect, with no rewriting into
    // another form.
    EXPECT_EQ(address.str(), TypeParam::address());
    // Connect without an address reconnects to the one it has.
    ASSERT_EQ(this->io->Connect(Variant()), S_OK) << taken().description.utf8();
    EXPECT_EQ(this->identity(), id);
}

TYPED_TEST(IIOConformance, ByteExchangesCheckTheirArguments) {
    this->connect();
    SafeArray bytes = SafeArray::vector(VT_UI1, 4);
    // WriteBytes reports a negative length under a help context made for that case, while
    // ReadBytes below uses its ordinary one. The difference is part of what is checked.
    this->expect_failure(this->io->WriteBytes(-1, &bytes), NVLIO_E_FAILED, kMsgNegativeLength, help::kNegativeLength,
                         IIO::iid, "WriteBytes");
    std::int32_t count = -1;
    this->expect_failure(this->io->ReadBytes(&count, &bytes), NVLIO_E_FAILED, kMsgNegativeLength, help::kReadBytes,
                         IIO::iid, "ReadBytes");
    // Zero is the boundary: nothing to transfer is a success, not a refusal, in both directions.
    EXPECT_EQ(this->io->WriteBytes(0, &bytes), S_OK);
    count = 0;
    EXPECT_EQ(this->io->ReadBytes(&count, &bytes), S_OK);
    // Four elements match the count of four, so the element type is the only thing wrong.
    SafeArray words = SafeArray::vector(VT_I4, 4);
    this->expect_failure(this->io->WriteBytes(4, &words), TypeParam::kNotByteArray, kMsgNotByteArray, help::kWriteBytes, IIO::iid,
                         "WriteBytes");
    // The count is passed by address and was zero for the previous call, so it is set again to ask
    // for a real transfer.
    count = 4;
    this->expect_failure(this->io->ReadBytes(&count, &words), TypeParam::kNotByteArray, kMsgNotByteArray, help::kReadBytes,
                         IIO::iid, "ReadBytes");
}

TYPED_TEST(IIOConformance, FindNeedsAClosedObject) {
    this->connect();
    // Starting from -1 shows that Find itself stores the zero, even though it refuses. A caller
    // that ignores the code then sees no instruments rather than an unset number.
    std::int32_t count = -1;
    SafeArray addresses;
    this->expect_failure(this->io->Find(Bstr(TypeParam::kInterfaceType), &count, &addresses), NVLIO_E_FAILED,
                         kMsgFindConnected, help::kFind, IIO::iid, "Find");
    EXPECT_EQ(count, 0);
}

TYPED_TEST(IIOConformance, SettingsKeepWhatIsPut) {
    // The settings are put on an object that was never connected, so they must be held by the
    // object itself and not depend on a device being there.
    EXPECT_EQ(this->io->put_BufferSize(4096), S_OK);
    EXPECT_EQ(this->io->put_ReadTerminator(13), S_OK);
    // A negative terminator is stored and read back unchanged in its signed 16-bit type.
    EXPECT_EQ(this->io->put_WriteTerminator(-1), S_OK);
    EXPECT_EQ(this->io->put_Timeout(3000), S_OK);
    std::int32_t i4 = 0;
    std::int16_t i2 = 0;
    ASSERT_EQ(this->io->get_BufferSize(&i4), S_OK);
    EXPECT_EQ(i4, 4096);
    ASSERT_EQ(this->io->get_ReadTerminator(&i2), S_OK);
    EXPECT_EQ(i2, 13);
    ASSERT_EQ(this->io->get_WriteTerminator(&i2), S_OK);
    EXPECT_EQ(i2, -1);
    ASSERT_EQ(this->io->get_Timeout(&i4), S_OK);
    EXPECT_EQ(i4, 3000);
    // A null output pointer is answered with a code and must not be written through.
    EXPECT_EQ(this->io->get_Timeout(nullptr), E_POINTER);
    EXPECT_EQ(this->io->get_InterfaceType(nullptr), E_POINTER);
}

TYPED_TEST(IIOConformance, LogsUnderItsInstanceNameWhileLoggingIsOn) {
    this->connect();
    // The printer may be called from a thread other than the test's, so every access to the
    // records takes this lock.
    std::mutex m;
    std::vector<LogRecord> records;
    // Declared after the mutex and the records it captures by reference. Locals are destroyed in
    // reverse order, so the printer is gone before they are.
    ScopedLogPrinter printer([&](const LogRecord& r) {
        std::lock_guard lock(m);
        records.push_back(r);
    });
    // Counts only records with this test's instance name, which keeps other objects' output out of
    // the result. It takes the lock itself, and the mutex is not recursive, so it must not be
    // called while the lock is held.
    const auto ours = [&] {
        std::lock_guard lock(m);
        std::size_t n = 0;
        for (const LogRecord& r : records) n += r.instance == "conformance-log";
        return n;
    };
    ASSERT_EQ(this->io->put_InstanceName(Bstr(u"conformance-log")), S_OK);
    // A full exchange with logging still off: the count of zero after it shows that the name alone
    // does not start any logging.
    this->identity();
    EXPECT_EQ(ours(), 0u);
    ASSERT_EQ(this->io->put_LogInterface(VARIANT_TRUE), S_OK);
    VARIANT_BOOL on = VARIANT_FALSE;
    ASSERT_EQ(this->io->get_LogInterface(&on), S_OK);
    EXPECT_EQ(on, VARIANT_TRUE);
    const std::string id = this->identity();
    // The count is kept so that the last check can demand exactly this number once logging is off
    // again.
    const std::size_t logged = ours();
    EXPECT_GE(logged, 2u);  // the query and its answer
    {
        std::lock_guard lock(m);
        std::string all;
        for (const LogRecord& r : records)
            if (r.instance == "conformance-log") all += r.message + "\n";
        EXPECT_NE(all.find("*IDN?"), std::string::npos) << all;
        // Only the first field of the answer is looked for: from "A,B,1,2" that is "A". The check
        // does not depend on how the rest of the answer is written in the log.
        EXPECT_NE(all.find(id.substr(0, id.find(','))), std::string::npos) << all;
    }
    ASSERT_EQ(this->io->put_LogInterface(VARIANT_FALSE), S_OK);
    this->identity();
    EXPECT_EQ(ours(), logged);
}

TYPED_TEST(IIOConformance, TheInitializerSavesLoadsAndReconnects) {
    ComPtr<IInitialize> init;
    ASSERT_EQ(this->io->get_Initializer(init.put()), S_OK);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->Initialize(), NVLIO_E_FAILED);  // nothing to connect to yet
    EXPECT_EQ(taken().help_context, help::kInitialize);

    this->connect();
    // Each value set here is looked for again further down: in the property table, in the bag, or
    // in the second object.
    ASSERT_EQ(this->io->put_Timeout(1000), S_OK);
    ASSERT_EQ(this->io->put_BufferSize(2048), S_OK);
    ASSERT_EQ(this->io->put_ReadTerminator(10), S_OK);
    Variant props;
    ASSERT_EQ(init->Properties(&props), S_OK);
    ASSERT_EQ(props.vt(), VT_ARRAY | VT_VARIANT);
    const SafeArray& table = *props.as_array();
    ASSERT_EQ(table.dims(), 2u);
    std::vector<std::u16string> names;
    // The dimension number counts from 1, the indices from 0. Dimension 1 is the rows, with the
    // name in column 0 and the value in column 1.
    for (std::int32_t row = 0; row < static_cast<std::int32_t>(table.count(1)); ++row) {
        Variant name, value;
        ASSERT_EQ(table.get({row, 0}, &name), S_OK);
        ASSERT_EQ(table.get({row, 1}, &value), S_OK);
        names.push_back(name.as_bstr().str());
        if (names.back() == u"Timeout") {
            EXPECT_EQ(value, Variant(1000));
        }
        if (names.back() == u"BufferSize") {
            EXPECT_EQ(value, Variant(2048));
        }
    }
    // Every object lists the common settings first, in this order.
    const std::vector<std::u16string> common{u"LogInterface", u"InstanceName", u"BufferSize",
                                             u"ReadTerminator", u"Timeout", u"WriteTerminator"};
    // Fatal, because the next line reads six names and would run past the end of a shorter list.
    // An object may list more of its own after these.
    ASSERT_GE(names.size(), common.size());
    EXPECT_EQ(std::vector<std::u16string>(names.begin(), names.begin() + 6), common);

    auto bag = make_object<PropertyBag>();
    ASSERT_EQ(init->Save(bag.get()), S_OK);
    EXPECT_EQ(bag->read(u"Timeout"), Variant(1000));

    // The second object is made and loaded while the first is still connected; only Initialize,
    // further down, needs the device to be free.
    ComPtr<IIO> other;
    ASSERT_EQ(TypeParam::make(&other), S_OK);
    ComPtr<IInitialize> other_init;
    ASSERT_EQ(other->get_Initializer(other_init.put()), S_OK);
    ASSERT_EQ(other_init->Load(bag.get()), S_OK) << taken().description.utf8();
    this->io.reset();  // the port or device is the other object's now
    // Dropping the test's reference does not end the connection, because the initializer still
    // holds its owner. This Close does, and it has to come before the other object's Initialize.
    init->Close();
    ASSERT_EQ(other_init->Initialize(), S_OK) << taken().description.utf8();
    std::int32_t timeout = 0;
    ASSERT_EQ(other->get_Timeout(&timeout), S_OK);
    // This object was never given the value directly, so it can only have come through the bag.
    EXPECT_EQ(timeout, 1000);
    std::int16_t terminator = 0;
    ASSERT_EQ(other->get_ReadTerminator(&terminator), S_OK);
    EXPECT_EQ(terminator, 10);
    EXPECT_NE(this->identity_of(other.get()).find(','), std::string::npos);
    Bstr address;
    ASSERT_EQ(other->get_Address(&address), S_OK);
    // For the NI-488 object the result is "GPIB0::18", although the saved object was connected to
    // "GPIB0::18::INSTR"; for the others it is the same address as before.
    EXPECT_EQ(address.str(), initialized_address<TypeParam>());
    // The initializer keeps its owner alive; its Close ends the connection.
    other.reset();
    EXPECT_EQ(other_init->Close(), S_OK);
}

}  // namespace
