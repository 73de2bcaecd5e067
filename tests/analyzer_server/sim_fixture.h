// Test support for the analyzer server: a core object connected to a simulated
// analyzer through the simulated-instrument I/O object, an I/O object that wraps
// another one to count and fail its calls, and a log recorder that stands in for
// the top-level object behind the core's back pointer.
//
//   class SettingsTest : public zeta::server::testing::SimCoreTest {};
//   TEST_F(SettingsTest, StartFrequency) {
//       connect(sim::config_for_model("K2601B"));         // or connect_probed(...)
//       ASSERT_EQ(core->put_StartFrequency(-80e6), S_OK);
//       EXPECT_EQ(last_sent(), "SENS:FREQ:STAR -80000000");
//   }
//
// Each test gets an instrument of its own, named uniquely; what the instrument
// received is in sent() (line feeds removed). Error information left by a failed
// call is taken with take_error().
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer_server/interfaces.h"
#include "analyzer_server/zeta_core.h"
#include "io_contract/errors.h"
#include "io_contract/interfaces.h"
#include "platform/automation/error_info.h"
#include "platform/automation/object.h"
#include "platform/automation/convert.h"
#include "platform/io_library/io_manager.h"
#include "platform/io_library/io_utility.h"
#include "platform/io_library/response.h"
#include "platform/io_library/writer.h"
#include "simulator/instrument.h"
#include "simulator/models.h"
#include "simulator/sim_io/sim_io.h"

namespace zeta::server::testing {

using automation::Bstr;
using automation::ComPtr;
using automation::ErrorFields;
using automation::HRESULT;
using automation::S_OK;
using automation::Variant;

/// The thread's pending error information as plain fields (taking clears it).
inline ErrorFields take_error() { return automation::read_error_fields(automation::take_error_info().get()); }

/// Registers the I/O library's classes and the simulated I/O object's class and kind,
/// once per process.
inline HRESULT register_test_classes() {
    static const HRESULT hr = [] {
        HRESULT r = io::register_io_library_classes();
        if (automation::succeeded(r)) r = sim::register_sim_io_classes();
        return r;
    }();
    return hr;
}

// ---- an I/O object that counts and fails ----------------------------------------

/// Wraps an I/O object: forwards every IIO member to it, counts the calls a test
/// cares about, remembers the timeouts put, and fails chosen members on demand with
/// error information of its own (source "ProbeIO", the given description).
///
/// Scripted answers: after answer(...), the probe stands in for the instrument until
/// end_script(): messages (Output and the message builder's) are recorded in
/// script_sent() instead of being sent, Read hands out the queued answers in order
/// (a timeout failure when none is left), and Enter converts them as the I/O
/// library does. Clear still reaches the instrument.
class ProbeIO final : public automation::Object<ProbeIO, automation::DispatchImpl<io::IIO>> {
public:
    enum class Op {
        Clear,
        Connect,
        CheckAddress,
        Address,
        ComponentProgID,
        Enter,
        Initializer,
        Output,
        Read,
        PutBufferSize,
        GetTimeout,
        PutTimeout,
        Writer,
        WriteBytes,
    };

    explicit ProbeIO(ComPtr<io::IIO> inner) : inner_(std::move(inner)) {}

    /// After `after` more calls of op succeed, the next `times` calls fail with hr and
    /// description.
    void fail(Op op, HRESULT hr = io::NVLIO_E_FAILED, std::u16string description = u"Injected I/O failure",
              int times = 1, int after = 0) {
        failures_[op] = Failure{hr, std::move(description), times, after};
    }
    /// Queues an answer (bytes as the instrument would send them, terminator
    /// included) and starts the scripted mode.
    void answer(std::string bytes) {
        scripted_ = true;
        answers_.push_back(std::move(bytes));
    }
    /// Back to the instrument; unused answers are dropped.
    void end_script() {
        scripted_ = false;
        answers_.clear();
    }
    /// Messages recorded in the scripted mode, as text.
    const std::vector<std::string>& script_sent() const { return script_sent_; }
    /// How many times op was called (failed calls included).
    int calls(Op op) const {
        auto it = calls_.find(op);
        return it == calls_.end() ? 0 : it->second;
    }
    /// Every value put into Timeout, in order.
    const std::vector<std::int32_t>& timeouts_put() const { return timeouts_; }
    io::IIO* inner() const { return inner_.get(); }

    // IComponentInfo
    HRESULT get_ComponentManufacturer(Bstr* v) override { return inner_->get_ComponentManufacturer(v); }
    HRESULT get_ComponentDescription(Bstr* v) override { return inner_->get_ComponentDescription(v); }
    HRESULT get_ComponentVersion(Bstr* v) override { return inner_->get_ComponentVersion(v); }
    HRESULT get_ComponentProgID(Bstr* v) override {
        if (HRESULT hr = enter(Op::ComponentProgID); automation::failed(hr)) return hr;
        return inner_->get_ComponentProgID(v);
    }
    HRESULT put_LogInterface(automation::VARIANT_BOOL v) override { return inner_->put_LogInterface(v); }
    HRESULT get_LogInterface(automation::VARIANT_BOOL* v) override { return inner_->get_LogInterface(v); }
    HRESULT get_InstanceName(Bstr* v) override { return inner_->get_InstanceName(v); }
    HRESULT put_InstanceName(const Bstr& v) override { return inner_->put_InstanceName(v); }

    // IIO
    HRESULT CheckAddress(const Bstr& address, automation::VARIANT_BOOL* supported) override {
        if (HRESULT hr = enter(Op::CheckAddress); automation::failed(hr)) return hr;
        return inner_->CheckAddress(address, supported);
    }
    HRESULT Clear() override {
        if (HRESULT hr = enter(Op::Clear); automation::failed(hr)) return hr;
        return inner_->Clear();
    }
    HRESULT Connect(const Variant& address) override {
        if (HRESULT hr = enter(Op::Connect); automation::failed(hr)) return hr;
        return inner_->Connect(address);
    }
    HRESULT get_Address(Bstr* v) override {
        if (HRESULT hr = enter(Op::Address); automation::failed(hr)) return hr;
        return inner_->get_Address(v);
    }
    HRESULT Unused105() override { return inner_->Unused105(); }
    HRESULT Unused106() override { return inner_->Unused106(); }
    HRESULT Enter(Variant* result, const Bstr& format) override {
        if (HRESULT hr = enter(Op::Enter); automation::failed(hr)) return hr;
        if (scripted_) return io::make_io_utility()->EnterData(this, result, format);
        return inner_->Enter(result, format);
    }
    HRESULT Find(const Bstr& pattern, std::int32_t* count, automation::SafeArray* addresses) override {
        return inner_->Find(pattern, count, addresses);
    }
    HRESULT get_Initializer(io::IInitialize** v) override {
        if (HRESULT hr = enter(Op::Initializer); automation::failed(hr)) return hr;
        return inner_->get_Initializer(v);
    }
    HRESULT get_InterfaceType(Bstr* v) override { return inner_->get_InterfaceType(v); }
    HRESULT Output(const Variant& data) override {
        if (HRESULT hr = enter(Op::Output); automation::failed(hr)) return hr;
        if (scripted_) {
            Bstr text;
            if (HRESULT hr = automation::to_bstr(data, &text); automation::failed(hr)) return hr;
            script_sent_.push_back(text.utf8());
            return S_OK;
        }
        return inner_->Output(data);
    }
    HRESULT Read(io::IResponse** response) override {
        if (HRESULT hr = enter(Op::Read); automation::failed(hr)) return hr;
        if (scripted_) {
            if (!response) return automation::E_POINTER;
            *response = nullptr;
            if (answers_.empty())
                return automation::report_error(io::NVLIO_E_TIMEOUT, io::IIO::iid, u"ProbeIO", io::kMsgTimeout);
            *response = io::make_response(answers_.front()).detach();
            answers_.erase(answers_.begin());
            return S_OK;
        }
        return inner_->Read(response);
    }
    HRESULT get_BufferSize(std::int32_t* v) override { return inner_->get_BufferSize(v); }
    HRESULT put_BufferSize(std::int32_t v) override {
        if (HRESULT hr = enter(Op::PutBufferSize); automation::failed(hr)) return hr;
        return inner_->put_BufferSize(v);
    }
    HRESULT ReadBytes(std::int32_t* count, automation::SafeArray* buffer) override {
        return inner_->ReadBytes(count, buffer);
    }
    HRESULT get_ReadTerminator(std::int16_t* v) override { return inner_->get_ReadTerminator(v); }
    HRESULT put_ReadTerminator(std::int16_t v) override { return inner_->put_ReadTerminator(v); }
    HRESULT Query(const Variant& command, Variant* result) override { return inner_->Query(command, result); }
    HRESULT get_Timeout(std::int32_t* v) override {
        if (HRESULT hr = enter(Op::GetTimeout); automation::failed(hr)) return hr;
        return inner_->get_Timeout(v);
    }
    HRESULT put_Timeout(std::int32_t v) override {
        timeouts_.push_back(v);
        if (HRESULT hr = enter(Op::PutTimeout); automation::failed(hr)) return hr;
        return inner_->put_Timeout(v);
    }
    HRESULT get_Writer(io::IWrite** v) override {
        if (HRESULT hr = enter(Op::Writer); automation::failed(hr)) return hr;
        if (!v) return automation::E_POINTER;
        // Bound to the probe, so that the builder's message passes through Output here.
        *v = io::make_writer(this).detach();
        return S_OK;
    }
    HRESULT WriteBytes(std::int32_t count, automation::SafeArray* buffer) override {
        if (HRESULT hr = enter(Op::WriteBytes); automation::failed(hr)) return hr;
        return inner_->WriteBytes(count, buffer);
    }
    HRESULT get_WriteTerminator(std::int16_t* v) override { return inner_->get_WriteTerminator(v); }
    HRESULT put_WriteTerminator(std::int16_t v) override { return inner_->put_WriteTerminator(v); }

private:
    struct Failure {
        HRESULT hr;
        std::u16string description;
        int times;
        int after;
    };

    HRESULT enter(Op op) {
        ++calls_[op];
        auto it = failures_.find(op);
        if (it == failures_.end() || it->second.times <= 0) return S_OK;
        if (it->second.after > 0) {
            --it->second.after;
            return S_OK;
        }
        --it->second.times;
        return automation::report_error(it->second.hr, io::IIO::iid, u"ProbeIO", it->second.description);
    }

    ComPtr<io::IIO> inner_;
    std::map<Op, Failure> failures_;
    std::map<Op, int> calls_;
    std::vector<std::int32_t> timeouts_;
    bool scripted_ = false;
    std::vector<std::string> answers_;
    std::vector<std::string> script_sent_;
};

// ---- a stand-in for the top-level object behind the back pointer -------------------

/// Answers IForwardWriteLog and records every message; can be told to fail.
class LogRecorder final : public automation::Object<LogRecorder, IForwardWriteLog> {
public:
    struct Entry {
        std::u16string source;
        std::int32_t logging;
        std::u16string message;
    };

    HRESULT ForwardWriteLog(const Bstr& Source, std::int32_t Logging, const Bstr& LogMessage) override {
        entries.push_back({Source.str(), Logging, LogMessage.str()});
        if (fail_with != S_OK)
            return automation::report_error(fail_with, IForwardWriteLog::iid, u"LogRecorder", u"Log sink failed");
        // A sink that fails inside its handler leaves error information behind even
        // though the forwarding itself succeeds.
        if (leave_error) automation::report_error(automation::E_FAIL, automation::GUID_NULL, u"LogRecorder", u"Sink error");
        return S_OK;
    }

    std::vector<Entry> entries;
    HRESULT fail_with = S_OK;  ///< a failure code makes ForwardWriteLog fail
    bool leave_error = false;  ///< succeed, but leave error information pending
};

// ---- the fixture -----------------------------------------------------------------

class SimCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(register_test_classes(), S_OK);
        automation::clear_error_info();
        core = automation::make_object<CZetaCore>();
    }
    void TearDown() override {
        core.reset();
        bench.reset();
        automation::clear_error_info();
    }

    /// A simulated instrument of this test (replacing an earlier one); not connected.
    sim::Instrument& add_instrument(const sim::InstrumentConfig& config = sim::config_for_model("K2602B")) {
        static std::atomic<int> counter{0};
        bench = std::make_unique<sim::ScopedSimInstrument>("core_bench_" + std::to_string(++counter), config);
        return *bench->instrument();
    }
    /// "SIM::<name>" of the test's instrument.
    Bstr address() const { return Bstr::from_utf8(bench->address()); }

    /// A new instrument with config, and Connect to it by name through the I/O manager.
    void connect(const sim::InstrumentConfig& config = sim::config_for_model("K2602B")) {
        add_instrument(config);
        const HRESULT hr = core->Connect(address(), Bstr(u""));
        ASSERT_EQ(hr, S_OK) << take_error().description.utf8();
        clear_sent();
    }
    /// A new instrument with config, a simulated I/O object connected to it wrapped in
    /// a ProbeIO, installed with IO put (which identifies the instrument).
    ComPtr<ProbeIO> connect_probed(const sim::InstrumentConfig& config = sim::config_for_model("K2602B")) {
        add_instrument(config);
        ComPtr<ProbeIO> probe = probe_for_bench();
        const HRESULT hr = probe ? core->put_IO(static_cast<io::IIO*>(probe.get())) : automation::E_FAIL;
        EXPECT_EQ(hr, S_OK) << take_error().description.utf8();
        clear_sent();
        return probe;
    }
    /// A ProbeIO around a new simulated I/O object connected to the test's instrument.
    ComPtr<ProbeIO> probe_for_bench() {
        HRESULT hr = S_OK;
        ComPtr<io::IIO> io = sim::connect_sim_io(bench->address(), &hr);
        EXPECT_TRUE(io) << automation::hresult_hex(hr);
        if (!io) return nullptr;
        return automation::make_object<ProbeIO>(io);
    }

    sim::Instrument& instrument() const { return *bench->instrument(); }
    /// Messages the instrument received since the last clear_sent().
    std::vector<std::string> sent() const { return bench->instrument()->received_messages(); }
    std::string last_sent() const {
        auto all = sent();
        return all.empty() ? std::string() : all.back();
    }
    void clear_sent() { bench->instrument()->clear_received_messages(); }

    ComPtr<CZetaCore> core;
    std::unique_ptr<sim::ScopedSimInstrument> bench;
};

}  // namespace zeta::server::testing
