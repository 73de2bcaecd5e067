// Test support for the NI-488 I/O server: objects made through the real load-by-name
// path (ZETA_GPIB_LIBRARY pointing at the built simulated library), a fixture that
// gives every test a freshly configured simulated bus, the thread's error
// information as fields, and a recorder that the binding hook puts in front of ibrd
// and ibwrt so that tests see the pieces the object asks for.
//
//   class ReadTest : public zeta::ni488::testing::SimBusTest {};
//   TEST_F(ReadTest, Something) {
//       configure("board 0 pad 0; device 0 18");
//       auto io = connect("GPIB0::18::INSTR");
//       ...
//       EXPECT_THAT(call_log(), HasSubstr("ibtmo(32, 12)"));
//   }
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "io_contract/errors.h"
#include "io_contract/interfaces.h"
#include "ni488_server/gpib_binding.h"
#include "ni488_server/ni488.h"
#include "platform/automation/error_info.h"
#include "platform/automation/object.h"
#include "simulator/gpib/sim_gpib_control.h"

namespace zeta::ni488::testing {

using automation::Bstr;
using automation::ComPtr;
using automation::ErrorFields;
using automation::HRESULT;
using automation::S_OK;
using automation::SafeArray;
using automation::Variant;
using automation::VARIANT_BOOL;
using automation::VARIANT_FALSE;
using automation::VARIANT_TRUE;
using io::IIO;
using io::IIOGpib;

// The build defines where the libraries are; a suite built without them does not compile.
inline constexpr const char* kSimLibrary = ZETA_SIM_GPIB_LIBRARY;
inline constexpr const char* kSimLinuxLibrary = ZETA_SIM_GPIB_LINUX_LIBRARY;
inline constexpr const char* kSimFunctionWordsLibrary = ZETA_SIM_GPIB_NI_LIBRARY;
inline constexpr const char* kPartialLibrary = ZETA_PARTIAL_GPIB_LIBRARY;

/// The thread's pending error information as plain fields (taking clears it).
inline ErrorFields take_error() { return automation::read_error_fields(automation::take_error_info().get()); }

inline std::string utf8(const Bstr& b) { return b.utf8(); }

/// A new I/O object through the class factory's creation function; null with *hr set.
inline ComPtr<IIOGpib> make_gpib(HRESULT* hr = nullptr) {
    ComPtr<IIOGpib> io;
    const HRESULT r = create_ni488(nullptr, IIOGpib::iid, io.put_void());
    if (hr) *hr = r;
    if (automation::failed(r)) io.reset();
    return io;
}

/// Every byte count and END the recorded calls asked for and got.
struct RecordedCall {
    long requested = 0;
    int count = 0;
    int sta = 0;
    std::string bytes;  ///< ibwrt: what was written; ibrd: what arrived
};

/// A binding hook that puts recorders in front of ibrd and ibwrt, and can hide the
/// END bit of reads (a device that does not assert END). Plain function pointers
/// cannot carry state, so the recorder is one per process; the fixture resets it.
class Recorder {
public:
    static Recorder& instance() {
        static Recorder r;
        return r;
    }

    void reset() {
        std::lock_guard lock(mutex_);
        reads_.clear();
        writes_.clear();
        hide_end_ = false;
    }
    void hide_end(bool on) {
        std::lock_guard lock(mutex_);
        hide_end_ = on;
    }
    std::vector<RecordedCall> reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    std::vector<RecordedCall> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

    /// The hook: remembers the real entries and replaces ibrd and ibwrt.
    static void hook(GpibEntryPoints& table) {
        Recorder& r = instance();
        std::lock_guard lock(r.mutex_);
        r.real_ibrd_ = table.ibrd;
        r.real_ibwrt_ = table.ibwrt;
        r.sta_ = table.user_ibsta;
        r.cnt_ = table.user_ibcnt;
        table.ibrd = &Recorder::ibrd;
        table.ibwrt = &Recorder::ibwrt;
    }

private:
    static int ibrd(int ud, void* buffer, long count) {
        Recorder& r = instance();
        int (*real)(int, void*, long) = nullptr;
        {
            std::lock_guard lock(r.mutex_);
            real = r.real_ibrd_;
        }
        int sta = real(ud, buffer, count);
        std::lock_guard lock(r.mutex_);
        if (r.hide_end_) {
            *r.sta_ &= ~kEnd;
            sta = *r.sta_;
        }
        const int got = *r.cnt_;
        r.reads_.push_back({count, got, *r.sta_, std::string(static_cast<const char*>(buffer), got > 0 ? got : 0)});
        return sta;
    }
    static int ibwrt(int ud, const void* buffer, long count) {
        Recorder& r = instance();
        int (*real)(int, const void*, long) = nullptr;
        {
            std::lock_guard lock(r.mutex_);
            real = r.real_ibwrt_;
        }
        const int sta = real(ud, buffer, count);
        std::lock_guard lock(r.mutex_);
        r.writes_.push_back({count, *r.cnt_, sta, std::string(static_cast<const char*>(buffer), count > 0 ? count : 0)});
        return sta;
    }

    mutable std::mutex mutex_;
    int (*real_ibrd_)(int, void*, long) = nullptr;
    int (*real_ibwrt_)(int, const void*, long) = nullptr;
    int* sta_ = nullptr;
    int* cnt_ = nullptr;
    bool hide_end_ = false;
    std::vector<RecordedCall> reads_;
    std::vector<RecordedCall> writes_;
};

/// Every test gets the simulated library by name, a bus of its own configuration with
/// time limits scaled down (a "1 s" limit waits 10 ms), an empty call log and the
/// recorder in front of ibrd and ibwrt.
class SimBusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("ZETA_GPIB_LIBRARY", kSimLibrary, 1);
        ASSERT_EQ(register_ni488_classes(), S_OK);
        control_ = new zeta::sim::SimGpibControl(kSimLibrary);
        set_binding_hook(&Recorder::hook);
    }
    static void TearDownTestSuite() {
        set_binding_hook({});
        delete control_;
        control_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(control().reset()) << control().last_error();
        configure("board 0 pad 0; device 0 18");
        Recorder::instance().reset();
        automation::clear_error_info();
    }
    void TearDown() override { EXPECT_EQ(control().open_descriptors(), 0) << "a descriptor was left open"; }

    static zeta::sim::SimGpibControl& control() { return *control_; }

    /// Replaces the bus; the time scale stays small.
    void configure(const std::string& text) {
        ASSERT_TRUE(control().configure("time_scale 0.01; " + text)) << control().last_error();
        control().clear_call_log();
    }
    std::string call_log() const { return control().call_log(); }
    void clear_call_log() { control().clear_call_log(); }

    /// A new object connected to address (the test fails when it does not connect).
    ComPtr<IIOGpib> connect(const std::u16string& address) {
        HRESULT hr = S_OK;
        ComPtr<IIOGpib> io = make_gpib(&hr);
        EXPECT_EQ(hr, S_OK) << take_error().description.utf8();
        if (!io) return nullptr;
        hr = io->Connect(Variant(Bstr(address)));
        EXPECT_EQ(hr, S_OK) << take_error().description.utf8();
        clear_call_log();
        return io;
    }

    /// The lines of the call log that begin with name followed by "(".
    std::vector<std::string> calls(const std::string& name) const {
        std::vector<std::string> out;
        std::istringstream in(call_log());
        for (std::string line; std::getline(in, line);)
            if (line.rfind(name + "(", 0) == 0) out.push_back(line);
        return out;
    }

private:
    static inline zeta::sim::SimGpibControl* control_ = nullptr;
};

/// The description, help context and interface of a failure, for table checks.
struct Failure {
    HRESULT hr;
    std::string description;
    std::uint32_t help_context;
};

inline Failure failure_of(HRESULT hr) {
    const ErrorFields f = take_error();
    return {hr, f.description.utf8(), f.help_context};
}

inline bool operator==(const Failure& a, const Failure& b) {
    return a.hr == b.hr && a.description == b.description && a.help_context == b.help_context;
}

inline void PrintTo(const Failure& f, std::ostream* os) {
    *os << automation::hresult_hex(f.hr) << " \"" << f.description << "\" help " << f.help_context;
}

}  // namespace zeta::ni488::testing
