// What the connection settings tests stand on: the I/O library's classes and the I/O
// kinds a user's process has (GPIB through the NI-488 I/O server module over the
// simulated GPIB library, serial, LAN, simulated instruments), the simulated bus, a
// scripted user, and zeta-sim started as a child process with its serial face.
#pragma once

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "io_setting/io_settings_class.h"
#include "platform/automation/error_info.h"
#include "platform/io_library/io_manager.h"
#include "platform/io_library/serial_io.h"
#include "platform/ui/scripted_ui.h"
#include "platform/veld_core/lan_io.h"
#include "simulator/gpib/sim_gpib_control.h"
#include "simulator/models.h"
#include "simulator/sim_io/sim_io.h"
#include "state_manager/collection.h"

extern char** environ;

namespace zeta::iosetting::test {

using namespace automation;

inline std::string error_text() { return read_error_fields(take_error_info().get()).description.utf8(); }

/// Registers everything once per process.
class IOEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("ZETA_GPIB_LIBRARY", ZETA_SIM_GPIB_LIBRARY, 1);
        setenv("ZETA_LAN_IO_DRIVER", NVTCPI31_PATH, 1);
        // Held for the whole process, as a bus outlives its clients: the NI-488 I/O
        // object's binding loads and unloads it with every connection, and what the
        // bus keeps between connections would otherwise go with each unload.
        static void* gpib_bus = dlopen(ZETA_SIM_GPIB_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(gpib_bus, nullptr) << dlerror();
        void* module = dlopen(ZETA_NVLNI488_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK) << error_text();
        ASSERT_EQ(io::register_io_library_classes(), S_OK) << error_text();
        ASSERT_EQ(io::register_serial_io_classes(), S_OK) << error_text();
        ASSERT_EQ(sim::register_sim_io_classes(), S_OK) << error_text();
        ASSERT_EQ(veld::register_lan_io_classes(), S_OK) << error_text();
        ASSERT_EQ(io::register_io_kind(io::progid_io_kind("NvlIONI488.GPIB", {u"GPIB"}, u"NI-488.2 GPIB")), S_OK)
            << error_text();
    }
};

inline sim::SimGpibControl& bus() {
    static sim::SimGpibControl control(ZETA_SIM_GPIB_LIBRARY);
    return control;
}

/// Settings as the toolbar fills them: the supported models, the instrument class and
/// the serial default under "RS232".
inline ComPtr<_IOSettingsClass> toolbar_settings(std::vector<std::u16string> models = {u"K2602B", u"K2605B"}) {
    ComPtr<_IOSettingsClass> s = make_io_settings_class();
    EXPECT_EQ(s->put_SupportedModels(keyed_text_collection(models).get()), S_OK);
    EXPECT_EQ(s->put_InstrumentClass(Bstr(u"Spectrum Analyzer")), S_OK);
    return s;
}

/// zeta-sim with its serial face, stopped by SIGTERM at the end.
class SimProcess {
public:
    SimProcess() {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const char* argv[] = {ZETA_SIM_PROGRAM, "--serial", "--no-announce", nullptr};
        if (posix_spawn(&pid_, ZETA_SIM_PROGRAM, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        FILE* in = fdopen(out[0], "r");
        char line[1024];
        while (in && fgets(line, sizeof line, in)) {
            const std::string l(line);
            if (l.find("  serial ") == 0) serial_device_ = l.substr(9, l.find(' ', 9) - 9);
            if (l.find("  connection text ") == 0) connection_text_ = l.substr(18, l.find('\n') - 18);
            if (l.find("::inst0::INSTR") != std::string::npos) vxi11_address_ = l.substr(2, l.find(' ', 2) - 2);
            if (l.find("Stop with") == 0) break;
        }
        out_ = in;
    }
    ~SimProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (out_) fclose(out_);
    }
    bool ready() const { return pid_ > 0 && !serial_device_.empty() && !connection_text_.empty(); }
    const std::string& serial_device() const { return serial_device_; }
    const std::string& connection_text() const { return connection_text_; }
    const std::string& vxi11_address() const { return vxi11_address_; }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    std::string serial_device_;
    std::string connection_text_;
    std::string vxi11_address_;
};

}  // namespace zeta::iosetting::test
