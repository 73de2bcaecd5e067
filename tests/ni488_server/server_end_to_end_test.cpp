// The analyzer server on the simulated GPIB bus, as a user runs it: both modules
// registered with their own DllRegisterServer, "NvlZeta.ZetaEZ" created from the
// registry, connected to GPIB0::18::INSTR through "NvlIONI488.GPIB.1" (which loads
// NvlNI488.so, which loads the simulated NI-488.2 library by name), and its main paths:
// identification, settings, traces and instrument state data.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "analyzer_server/interfaces.h"
#include "io_contract/interfaces.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "simulator/gpib/sim_gpib_control.h"

namespace {

using namespace zeta::automation;
using zeta::io::IIOGpib;
using zeta::server::IUtilities;
using zeta::server::IZetaEZ;
using ::testing::HasSubstr;

// Drives the analyzer server through its automation interfaces against a simulated instrument at
// primary address 18. The suite loads and registers the two modules once; each test then
// configures the bus again, creates and connects its own server object, and closes and releases it
// at the end. The test's bus control works on the same simulated library as the modules, so
// results can be compared with the calls that reached the bus. Failed calls leave a text in the
// error info, which goes into the assertion messages.
std::string error_text() { return read_error_fields(take_error_info().get()).description.utf8(); }

class ServerEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Set before either module is loaded, so the path is in the environment by the time the
        // library is looked up.
        setenv("ZETA_GPIB_LIBRARY", ZETA_SIM_GPIB_LIBRARY, 1);
        for (const char* path : {ZETA_NVLZETA_MODULE, ZETA_NVLNI488_MODULE}) {
            // RTLD_NOW resolves the module's functions here, so an unresolved one fails the load
            // with a dlerror text and not in the middle of a later test.
            void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(module, nullptr) << dlerror();
            auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
            ASSERT_NE(reg, nullptr);
            ASSERT_EQ(reg(), S_OK) << path << ": " << error_text();
            // The handle is kept until TearDownTestSuite, because the objects created by the tests
            // run code that lives in the module.
            modules_.push_back(module);
        }
        bus_ = new zeta::sim::SimGpibControl(ZETA_SIM_GPIB_LIBRARY);
    }
    static void TearDownTestSuite() {
        delete bus_;
        for (void* m : modules_) dlclose(m);
    }
    void SetUp() override {
        // Must come before Connect: it puts a device at board 0, address 18, which the address
        // string below names. The model and firmware given here are the texts the identification
        // test expects back.
        ASSERT_TRUE(bus_->configure("time_scale 0.01; board 0 pad 0; device 0 18 model=K2602B firmware=A.03.05"))
            << bus_->last_error();
        // Without this, calls logged by an earlier test could satisfy this test's checks on the
        // log.
        bus_->clear_call_log();
        HRESULT hr = S_OK;
        ez = create<IZetaEZ>("NvlZeta.ZetaEZ", &hr);
        ASSERT_TRUE(ez) << hresult_hex(hr) << " " << error_text();
        ASSERT_EQ(ez->Connect(Bstr(u"GPIB0::18::INSTR"), Bstr(u"NvlIONI488.GPIB.1")), S_OK) << error_text();
        ASSERT_EQ(ez->get_Utilities(utilities.put()), S_OK);
    }
    void TearDown() override {
        // ez is null when SetUp stopped before creating the server; there is nothing to close
        // then.
        if (ez) {
            EXPECT_EQ(ez->Close(), S_OK);
        }
        // Both references are dropped before the count, so it also shows that the released server
        // left no descriptor open.
        utilities.reset();
        ez.reset();
        EXPECT_EQ(bus_->open_descriptors(), 0);
    }

    static inline std::vector<void*> modules_;
    static inline zeta::sim::SimGpibControl* bus_ = nullptr;
    ComPtr<IZetaEZ> ez;
    ComPtr<IUtilities> utilities;
};

TEST_F(ServerEndToEnd, IdentifiesOverTheGpibObject) {
    VARIANT_BOOL connected = VARIANT_FALSE;
    ASSERT_EQ(ez->get_ConnectedStatus(&connected), S_OK);
    EXPECT_EQ(connected, VARIANT_TRUE);
    Bstr text;
    ASSERT_EQ(utilities->get_InstrumentModel(&text), S_OK) << error_text();
    EXPECT_EQ(text, u"K2602B");
    ASSERT_EQ(utilities->get_InstrumentFirmwareVersion(&text), S_OK);
    EXPECT_EQ(text, u"A.03.05");

    // The I/O object is ours, connected where asked.
    ComPtr<IUnknown> io;
    ASSERT_EQ(utilities->get_IO(io.put()), S_OK);
    auto gpib = io.try_query<IIOGpib>();
    ASSERT_TRUE(gpib);
    gpib->get_ComponentProgID(&text);
    EXPECT_EQ(text, u"NvlIONI488.GPIB.1");
    gpib->get_Address(&text);
    EXPECT_EQ(text, u"GPIB0::18::INSTR");
    const std::string log = bus_->call_log();
    // In order: board 0, primary address 18, no secondary address, timeout code 11, EOI with the
    // last byte, no end-of-string handling.
    EXPECT_THAT(log, HasSubstr("ibdev(0, 18, 0x0, 11, 1, 0x0)"));
    EXPECT_THAT(log, HasSubstr("*IDN?"));
}

TEST_F(ServerEndToEnd, ReadsAndWritesSettings) {
    ASSERT_EQ(ez->put_CenterFrequency(100e6), S_OK) << error_text();
    ASSERT_EQ(ez->put_SpanFrequency(20e6), S_OK) << error_text();
    double value = 0;
    ASSERT_EQ(ez->get_CenterFrequency(&value), S_OK) << error_text();
    EXPECT_DOUBLE_EQ(value, 100e6);
    // Start and stop follow from centre and span: 100 MHz minus and plus half of 20 MHz gives 90
    // and 110 MHz.
    ASSERT_EQ(ez->get_StartFrequency(&value), S_OK) << error_text();
    EXPECT_DOUBLE_EQ(value, 90e6);
    ASSERT_EQ(ez->get_StopFrequency(&value), S_OK) << error_text();
    EXPECT_DOUBLE_EQ(value, 110e6);
    ASSERT_EQ(ez->get_ReferenceLevel(&value), S_OK) << error_text();
    ASSERT_EQ(ez->get_ResolutionBandwidth(&value), S_OK) << error_text();
    EXPECT_GT(value, 0);
    ASSERT_EQ(ez->get_SweepTime(&value), S_OK) << error_text();
    EXPECT_GT(value, 0);
    Bstr mode;
    ASSERT_EQ(ez->get_TraceMode(1, &mode), S_OK) << error_text();
    EXPECT_FALSE(mode.empty());
}

TEST_F(ServerEndToEnd, ReadsTraces) {
    std::int32_t points = 0;
    ASSERT_EQ(ez->GetSweepNumPoints(&points), S_OK) << error_text();
    ASSERT_GT(points, 0);
    Variant trace;
    ASSERT_EQ(ez->GetTrace(1, VARIANT_TRUE, &trace), S_OK) << error_text();
    ASSERT_EQ(trace.vt(), VT_ARRAY | VT_R4);
    EXPECT_EQ(trace.as_array()->count(1), static_cast<std::uint32_t>(points));
    // The trace array counts from 1, so a caller's loop runs from 1 to points.
    EXPECT_EQ(trace.as_array()->lbound(1), 1);
    Variant all;
    ASSERT_EQ(ez->GetAllTraces(VARIANT_FALSE, &all), S_OK) << error_text();
    ASSERT_EQ(all.vt(), VT_ARRAY | VT_R4);
    // Three traces come back in one array, so 100 points would give 300 elements.
    EXPECT_EQ(all.as_array()->size(), static_cast<std::size_t>(points) * 3);
    EXPECT_THAT(bus_->call_log(), HasSubstr(":FORM:TRAC:DATA REAL,32;"));  // the block came over GPIB
}

TEST_F(ServerEndToEnd, StateDataRoundTrip) {
    ASSERT_EQ(ez->put_CenterFrequency(200e6), S_OK) << error_text();
    Variant state;
    ASSERT_EQ(utilities->ReadStateData(&state), S_OK) << error_text();
    ASSERT_EQ(state.vt(), VT_ARRAY | VT_UI1);
    EXPECT_GT(state.as_array()->size(), 0u);

    // Moves the centre away from the saved 200 MHz, so reading 200 MHz at the end proves that
    // WriteStateData restored it.
    ASSERT_EQ(ez->put_CenterFrequency(300e6), S_OK) << error_text();
    ASSERT_EQ(utilities->WriteStateData(state), S_OK) << error_text();
    double value = 0;
    ASSERT_EQ(ez->get_CenterFrequency(&value), S_OK) << error_text();
    EXPECT_DOUBLE_EQ(value, 200e6);
}

}  // namespace
