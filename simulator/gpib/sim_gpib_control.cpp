// The exported control calls of the simulated bus (declared in sim_gpib_control.h).
#include "simulator/gpib/sim_gpib_control.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "platform/automation/export.h"
#include "simulator/gpib/bus.h"
#include "simulator/gpib/bus_config.h"
#include "simulator/gpib/call_log.h"

using zeta::sim::Instrument;
using zeta::sim::gpib::Bus;
using zeta::sim::gpib::BusConfig;
using zeta::sim::gpib::CallLog;
using zeta::sim::gpib::ConfigError;
using zeta::sim::gpib::DeviceConfig;

namespace {

// Static TLS (initial-exec), as for every thread_local of a module that is loaded
// with dlopen: the leak checker of the sanitizer builds cannot walk dynamic TLS
// blocks safely and fails at exit in some memory layouts.
[[gnu::tls_model("initial-exec")]] thread_local std::string t_last_error;

// Runs a control call: 0 on success, -1 with the reason kept for sim_gpib_last_error.
template <typename F>
int guarded(F f) {
    // No exception may leave through the C interface, so whatever f throws ends here. The reason
    // is kept per thread: a client must ask for it on the thread whose call failed.
    try {
        f();
        // Cleared only once f has succeeded, so the text belongs to this thread's latest guarded
        // call and does not linger from an earlier failure.
        t_last_error.clear();
        return 0;
    } catch (const std::exception& e) {
        t_last_error = e.what();
    } catch (...) {
        t_last_error = "unexpected failure";
    }
    return -1;
}

}  // namespace

ZETA_EXPORT_C int sim_gpib_reset(void) {
    return guarded([] {
        // The log and the injections go first, so they are emptied even when the bus reports a
        // problem and the call returns -1.
        CallLog::instance().clear();
        CallLog::instance().clear_injections();
        if (auto problem = Bus::instance().reset()) throw ConfigError(*problem + "; the simulated bus has no boards");
    });
}

ZETA_EXPORT_C int sim_gpib_configure(const char* text) {
    return guarded([&] {
        if (!text) throw ConfigError("no configuration text given");
        // The text is parsed completely before apply is called; a syntax error throws while the
        // bus still has its former setup.
        Bus::instance().apply(zeta::sim::gpib::parse_config(text));
    });
}

ZETA_EXPORT_C int sim_gpib_configure_file(const char* path) {
    return guarded([&] {
        if (!path) throw ConfigError("no configuration file given");
        // Binary mode hands the bytes to the parser as they are, without newline translation.
        std::ifstream in(path, std::ios::binary);
        if (!in) throw ConfigError(fmt::format("cannot read the configuration file {}", path));
        std::ostringstream text;
        text << in.rdbuf();
        BusConfig config;
        try {
            config = zeta::sim::gpib::parse_config(text.str());
        } catch (const ConfigError& e) {
            // Only parse errors get the path in front; an error from apply, outside this try, is
            // passed on as it is.
            throw ConfigError(fmt::format("{} {}", path, e.what()));
        }
        Bus::instance().apply(config);
    });
}

ZETA_EXPORT_C int sim_gpib_configure_board(int board, int pad, int system_controller) {
    return guarded([&] { Bus::instance().configure_board(board, pad, system_controller != 0); });
}

ZETA_EXPORT_C int sim_gpib_remove_board(int board) {
    return guarded([&] { Bus::instance().remove_board(board); });
}

ZETA_EXPORT_C int sim_gpib_attach(int board, int pad, int sad, const char* options) {
    return guarded([&] {
        DeviceConfig device;
        // -1 marks "not given", so it must be set before the options are parsed. Options without a
        // sad pass the check below; options that say 3 for a device attached at 4 are refused. The
        // address used is the argument.
        device.sad = -1;
        if (options) zeta::sim::gpib::parse_device_options(options, device);
        if (device.sad != -1 && device.sad != sad)
            throw ConfigError(fmt::format("the options give sad {} for a device attached at sad {}", device.sad, sad));
        Bus::instance().attach(board, pad, sad, Instrument::create(device.instrument));
    });
}

ZETA_EXPORT_C int sim_gpib_attach_instrument(int board, int pad, int sad, const void* instrument) {
    return guarded([&] {
        if (!instrument) throw ConfigError("no instrument given");
        // The untyped pointer must point to a std::shared_ptr<Instrument>, not to an Instrument,
        // and the client must share this library's C++ ABI.
        Bus::instance().attach(board, pad, sad, *static_cast<const std::shared_ptr<Instrument>*>(instrument));
    });
}

// out must point to a constructed shared_ptr, since it is assigned to and gives up what it held.
// On failure it is left alone.
ZETA_EXPORT_C int sim_gpib_get_instrument(int board, int pad, int sad, void* out) {
    return guarded([&] {
        if (!out) throw ConfigError("nowhere to put the instrument");
        auto found = Bus::instance().instrument(board, pad, sad);
        if (!found)
            throw ConfigError(fmt::format("board {} has no device at primary address {} sad {}", board, pad, sad));
        *static_cast<std::shared_ptr<Instrument>*>(out) = std::move(found);
    });
}

ZETA_EXPORT_C int sim_gpib_detach(int board, int pad, int sad) {
    return guarded([&] { Bus::instance().detach(board, pad, sad); });
}

ZETA_EXPORT_C int sim_gpib_set_time_scale(double scale) {
    return guarded([&] {
        // NaN and the infinities are turned away first, so the range test sees only finite
        // numbers.
        if (!std::isfinite(scale) || !zeta::sim::gpib::valid_time_scale(scale))
            throw ConfigError(fmt::format("time scale {} is not a number from 0 to 1000", scale));
        Bus::instance().set_time_scale(scale);
    });
}

ZETA_EXPORT_C double sim_gpib_time_scale(void) {
    try {
        return Bus::instance().time_scale();
    } catch (...) {
        return 1.0;  // no bus could be made: real time
    }
}

// The pointer stays good only until the next guarded control call on the same thread, which
// rewrites the string; copy the text to keep it. Empty after a success.
ZETA_EXPORT_C const char* sim_gpib_last_error(void) { return t_last_error.c_str(); }

ZETA_EXPORT_C int sim_gpib_open_descriptors(void) {
    try {
        return Bus::instance().open_descriptors();
    } catch (...) {
        return 0;  // no bus could be made: nothing is open
    }
}

// Returns the full length without the terminator, whatever was copied. A 100-byte log with size 64
// copies 63 bytes and a NUL and returns 100. A null buffer just asks for the length; other threads
// may add lines before the second call, so compare again.
ZETA_EXPORT_C size_t sim_gpib_call_log(char* buffer, size_t size) {
    try {
        const std::string text = CallLog::instance().text();
        if (buffer && size > 0) {
            const std::size_t n = std::min(size - 1, text.size());
            std::memcpy(buffer, text.data(), n);
            buffer[n] = '\0';
        }
        return text.size();
    } catch (...) {
        // No memory for the text: an empty one.
        if (buffer && size > 0) buffer[0] = '\0';
        return 0;
    }
}

ZETA_EXPORT_C void sim_gpib_clear_call_log(void) { CallLog::instance().clear(); }

ZETA_EXPORT_C int sim_gpib_inject_error(const char* entry_point, int iberr, int count) {
    return guarded([&] {
        // An unknown name is refused because no call would ever ask for it and the injection would
        // wait forever. The match is case-sensitive.
        if (!entry_point || !CallLog::known(entry_point))
            throw ConfigError(
                fmt::format("\"{}\" is not a driver call of this library", entry_point ? entry_point : ""));
        if (iberr < 0 || iberr > 31) throw ConfigError(fmt::format("error number {} is not 0 to 31", iberr));
        if (count < 0) throw ConfigError("count is negative");
        // A count of 0 passes the checks and withdraws a pending injection; a new one replaces the
        // old instead of adding to it.
        CallLog::instance().inject(entry_point, iberr, count);
    });
}
