// Test support for the analyzer server at the level clients see it: a top-level
// object (ZetaEZ) with its utilities object, connected to a simulated analyzer, and a
// WriteLog sink that records the events it receives.
//
//   class TraceClientTest : public zeta::server::testing::SimZetaTest {};
//   TEST_F(TraceClientTest, GetTrace) {
//       connect(sim::config_for_model("K2601B"));     // ZetaEZ Connect through the I/O manager
//       Variant trace;
//       ASSERT_EQ(ez->GetTrace(1, VARIANT_FALSE, &trace), S_OK);
//       EXPECT_EQ(last_sent(), ":FORM:BORD NORM;:FORM:TRAC:DATA REAL,32;:TRACE:DATA? TRACE1");
//   }
//
// The fixture enters the module's four classes in the local class table for each
// test, so program identifiers resolve as after registration (error reports carry the
// source "NvlZeta.ErrorHandler.1", ComponentProgID answers "NvlZeta.ZetaEZ.1")
// without touching any registry.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analyzer_server/interfaces.h"
#include "analyzer_server/registration.h"
#include "analyzer_server/zeta_ez.h"
#include "platform/automation/connection_point.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/error_info.h"
#include "tests/analyzer_server/sim_fixture.h"

namespace zeta::server::testing {

// ---- a WriteLog sink ----------------------------------------------------------------

/// An event sink for ILogEvents: answers IDispatch (and ILogEvents) and records every
/// Invoke. Optionally leaves error information of its own behind in each call, to
/// show that the source keeps the caller's error information safe.
class LogEventSink final : public automation::Object<LogEventSink, IDispatch> {
public:
    struct Event {
        DISPID dispid = 0;
        automation::LCID lcid = 0;
        std::uint16_t flags = 0;
        /// As received: last argument first (LogMessage, Logging, Source).
        std::vector<Variant> args;
        std::u16string source() const { return args.size() == 3 ? args[2].as_bstr().str() : u""; }
        std::int32_t logging() const { return args.size() == 3 ? args[1].as_i4() : -1; }
        std::u16string message() const { return args.size() == 3 ? args[0].as_bstr().str() : u""; }
    };

    HRESULT QueryInterfaceExtra(const Guid& riid, void** out) {
        if (riid != io::ILogEvents::iid) return automation::E_NOINTERFACE;
        *out = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }

    HRESULT GetTypeInfoCount(std::uint32_t* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(std::uint32_t, automation::LCID, automation::ITypeInfo**) override {
        return automation::E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(const Guid&, const char16_t* const*, std::uint32_t, automation::LCID, DISPID*) override {
        return automation::E_NOTIMPL;
    }
    HRESULT Invoke(DISPID member, const Guid&, automation::LCID lcid, std::uint16_t flags,
                   automation::DispParams* params, Variant*, automation::ExcepInfo*, std::uint32_t*) override {
        Event e{member, lcid, flags, {}};
        for (std::uint32_t i = 0; params && i < params->cArgs; ++i) e.args.push_back(params->rgvarg[i]);
        events.push_back(std::move(e));
        if (leave_error)
            automation::report_error(automation::E_FAIL, automation::GUID_NULL, u"LogEventSink", u"The sink failed");
        return leave_error ? automation::E_FAIL : S_OK;
    }

    std::vector<Event> events;
    bool leave_error = false;  ///< fail each Invoke and leave error information
};

/// Connects sink to the ILogEvents point of a top-level object; the cookie, or 0 on failure.
inline std::uint32_t advise_log(IZetaEZ* ez, IDispatch* sink) {
    ComPtr<automation::IConnectionPointContainer> cpc =
        ComPtr<IZetaEZ>(ez).try_query<automation::IConnectionPointContainer>();
    if (!cpc) return 0;
    ComPtr<automation::IConnectionPoint> point;
    if (automation::failed(cpc->FindConnectionPoint(io::ILogEvents::iid, point.put()))) return 0;
    std::uint32_t cookie = 0;
    if (automation::failed(point->Advise(sink, &cookie))) return 0;
    return cookie;
}

inline HRESULT unadvise_log(IZetaEZ* ez, std::uint32_t cookie) {
    ComPtr<automation::IConnectionPointContainer> cpc =
        ComPtr<IZetaEZ>(ez).try_query<automation::IConnectionPointContainer>();
    ComPtr<automation::IConnectionPoint> point;
    if (!cpc || automation::failed(cpc->FindConnectionPoint(io::ILogEvents::iid, point.put())))
        return automation::E_FAIL;
    return point->Unadvise(cookie);
}

// ---- the fixture ------------------------------------------------------------------

/// A fresh top-level object (ez) and its utilities object (utilities) per test; not
/// connected until connect() or connect_probed().
class SimZetaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(register_test_classes(), S_OK);
        ASSERT_EQ(classes_.result(), S_OK);
        automation::clear_error_info();
        ASSERT_EQ(make_zeta_ez(ez.put()), S_OK) << take_error().description.utf8();
        ASSERT_EQ(ez->get_Utilities(utilities.put()), S_OK);
    }
    void TearDown() override {
        utilities.reset();
        ez.reset();
        bench.reset();
        automation::clear_error_info();
    }

    /// A simulated instrument of this test (replacing an earlier one); not connected.
    sim::Instrument& add_instrument(const sim::InstrumentConfig& config = sim::config_for_model("K2602B")) {
        static std::atomic<int> counter{0};
        bench = std::make_unique<sim::ScopedSimInstrument>("ez_bench_" + std::to_string(++counter), config);
        return *bench->instrument();
    }
    /// "SIM::<name>" of the test's instrument.
    Bstr address() const { return Bstr::from_utf8(bench->address()); }

    /// A new instrument with config, and IZetaEZ Connect to it through the I/O manager.
    sim::Instrument& connect(const sim::InstrumentConfig& config = sim::config_for_model("K2602B")) {
        sim::Instrument& inst = add_instrument(config);
        const HRESULT hr = ez->Connect(address(), Bstr(u""));
        EXPECT_EQ(hr, S_OK) << take_error().description.utf8();
        clear_sent();
        return inst;
    }
    /// A new instrument with config, a simulated I/O object connected to it wrapped in
    /// a ProbeIO, installed with IUtilities IO put (which identifies the instrument).
    ComPtr<ProbeIO> connect_probed(const sim::InstrumentConfig& config = sim::config_for_model("K2602B")) {
        add_instrument(config);
        HRESULT hr = S_OK;
        ComPtr<io::IIO> io = sim::connect_sim_io(bench->address(), &hr);
        EXPECT_TRUE(io) << automation::hresult_hex(hr);
        if (!io) return nullptr;
        ComPtr<ProbeIO> probe = automation::make_object<ProbeIO>(io);
        hr = utilities->put_IO(static_cast<io::IIO*>(probe.get()));
        EXPECT_EQ(hr, S_OK) << take_error().description.utf8();
        clear_sent();
        return probe;
    }

    sim::Instrument& instrument() const { return *bench->instrument(); }
    /// Messages the instrument received since the last clear_sent().
    std::vector<std::string> sent() const { return bench->instrument()->received_messages(); }
    std::string last_sent() const {
        auto all = sent();
        return all.empty() ? std::string() : all.back();
    }
    void clear_sent() { bench->instrument()->clear_received_messages(); }

    ComPtr<IZetaEZ> ez;
    ComPtr<IUtilities> utilities;
    std::unique_ptr<sim::ScopedSimInstrument> bench;

private:
    LocalZetaClasses classes_;
};

}  // namespace zeta::server::testing
