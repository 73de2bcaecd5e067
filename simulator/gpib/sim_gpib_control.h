// Configuration and inspection of the simulated GPIB bus, for tests and tools.
//
// Both simulated libraries (libzeta_sim_gpib.so, libzeta_sim_gpib_linux.so) export
// the C functions below beside the driver calls; each library has a bus of its own.
// A client that loads the library by name (as the NI-488 I/O object does) reaches
// the same bus as a test that opens the same path, because the dynamic loader hands
// out one copy per path. SimGpibControl binds them from such a handle.
//
// Configuration text, one statement per line (';' also ends a statement; '#' starts
// a comment that runs to the end of the line):
//
//   time_scale <x>                    real waiting per driver second (default 1; 0.01 makes T1s wait 10 ms)
//   board <n> [pad <p>] [sc=yes|no]   board 0..9 with its own primary address (default 0),
//                                     system controller (default yes; it starts as controller in charge)
//   device <board> <pad> [key=value ...]
//                                     a simulated analyzer at primary address 0..30 on a configured board;
//                                     keys: sad (0 none, or 96..126), model, firmware, options (codes
//                                     separated by commas), serial, manufacturer, seed, sweep_time_scale
//                                     (real seconds per simulated sweep second, default 0.01).
//                                     A value may be written in double quotes to hold spaces.
//
// At load (and at sim_gpib_reset) the bus takes its configuration from the text in
// ZETA_SIM_GPIB_CONFIG (a value starting with '/' or '.' names a file instead), else
// from the file named by ZETA_SIM_GPIB_CONFIG_FILE, else "board 0 pad 0; device 0 18"
// (one analyzer at the usual factory address 18).
// ZETA_SIM_GPIB_TIME_SCALE, when set, overrides the time scale. A start-up
// configuration with an error is reported on standard error and leaves the bus
// empty, so that every call fails with ENEB instead of reaching an unexpected bus.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every function returning int returns 0 on success and -1 on failure, with the
 * reason in sim_gpib_last_error() (a per-thread text, "" after a success). */

/** As freshly loaded: closes every descriptor (blocked calls end with EABO), clears
 *  the call log and injected errors, and applies the start-up configuration. */
int sim_gpib_reset(void);
/** Replaces the whole bus with the one the configuration text describes; on an error
 *  nothing changes. */
int sim_gpib_configure(const char* text);
/** As sim_gpib_configure with the text of a file. */
int sim_gpib_configure_file(const char* path);
/** Adds board 0..9 or changes its primary address and system-controller role
 *  (a changed board keeps its devices and descriptors). */
int sim_gpib_configure_board(int board, int pad, int system_controller);
/** Removes a board with its devices; its descriptors become invalid (EDVR). */
int sim_gpib_remove_board(int board);
/** Attaches a new simulated analyzer; options holds the key=value pairs of a device
 *  line (may be NULL or empty). sad is 0 (none) or 96..126. */
int sim_gpib_attach(int board, int pad, int sad, const char* options);
/** Attaches an existing instrument: instrument points to a
 *  std::shared_ptr<zeta::sim::Instrument> (copied). Use SimGpibControl::attach. */
int sim_gpib_attach_instrument(int board, int pad, int sad, const void* instrument);
/** Copies the instrument at the address into *out, a std::shared_ptr<zeta::sim::Instrument>. */
int sim_gpib_get_instrument(int board, int pad, int sad, void* out);
/** Detaches the instrument at the address. */
int sim_gpib_detach(int board, int pad, int sad);
/** Real seconds waited per driver second; 0 makes every time limit expire at once. */
int sim_gpib_set_time_scale(double scale);
double sim_gpib_time_scale(void);
/** The reason of the last failed control call of this thread. */
const char* sim_gpib_last_error(void);
/** Device descriptors open now (for leak checks). */
int sim_gpib_open_descriptors(void);
/** The last 10000 driver calls, one line each, with the exported name the client called:
 *  "name(arguments) -> ibsta=0xNNNN[ iberr=N][ ibcnt=N][ ud=N][ (injected)]", naming only
 *  the words the call set. Copies up to size-1 bytes and a NUL; returns the length of
 *  the whole text. */
size_t sim_gpib_call_log(char* buffer, size_t size);
void sim_gpib_clear_call_log(void);
/** Fault injection: the next count calls of the entry point (by name; ibfind and
 *  ibfindA count as one) fail with ERR and the error number, doing nothing else
 *  (EABO also sets TIMO). count 0 removes the injection. */
int sim_gpib_inject_error(const char* entry_point, int iberr, int count);

#ifdef __cplusplus
}

#include <dlfcn.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace zeta::sim {

class Instrument;

/// The control functions of one simulated library, bound by dlsym from a handle of
/// its own (dlopen of the same path shares the bus with every other user of it).
class SimGpibControl {
public:
    /// Opens the library at path; throws std::runtime_error when it or a function is missing.
    explicit SimGpibControl(const std::string& path) {
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error("cannot load " + path + ": " + dlerror());
        bind(reset_, "sim_gpib_reset");
        bind(configure_, "sim_gpib_configure");
        bind(configure_file_, "sim_gpib_configure_file");
        bind(configure_board_, "sim_gpib_configure_board");
        bind(remove_board_, "sim_gpib_remove_board");
        bind(attach_, "sim_gpib_attach");
        bind(attach_instrument_, "sim_gpib_attach_instrument");
        bind(get_instrument_, "sim_gpib_get_instrument");
        bind(detach_, "sim_gpib_detach");
        bind(set_time_scale_, "sim_gpib_set_time_scale");
        bind(time_scale_, "sim_gpib_time_scale");
        bind(last_error_, "sim_gpib_last_error");
        bind(open_descriptors_, "sim_gpib_open_descriptors");
        bind(call_log_, "sim_gpib_call_log");
        bind(clear_call_log_, "sim_gpib_clear_call_log");
        bind(inject_error_, "sim_gpib_inject_error");
    }
    ~SimGpibControl() {
        if (handle_) dlclose(handle_);
    }
    SimGpibControl(const SimGpibControl&) = delete;
    SimGpibControl& operator=(const SimGpibControl&) = delete;

    /// The library handle (for dlsym of the driver calls).
    void* handle() const { return handle_; }

    // Each returns true on success; last_error() tells why not.
    bool reset() { return reset_() == 0; }
    bool configure(const std::string& text) { return configure_(text.c_str()) == 0; }
    bool configure_file(const std::string& path) { return configure_file_(path.c_str()) == 0; }
    bool configure_board(int board, int pad, bool system_controller = true) {
        return configure_board_(board, pad, system_controller ? 1 : 0) == 0;
    }
    bool remove_board(int board) { return remove_board_(board) == 0; }
    bool attach(int board, int pad, int sad = 0, const std::string& options = {}) {
        return attach_(board, pad, sad, options.c_str()) == 0;
    }
    bool attach(int board, int pad, int sad, const std::shared_ptr<Instrument>& instrument) {
        return attach_instrument_(board, pad, sad, &instrument) == 0;
    }
    std::shared_ptr<Instrument> instrument(int board, int pad, int sad = 0) {
        std::shared_ptr<Instrument> out;
        if (get_instrument_(board, pad, sad, &out) != 0) return nullptr;
        return out;
    }
    bool detach(int board, int pad, int sad = 0) { return detach_(board, pad, sad) == 0; }
    bool set_time_scale(double scale) { return set_time_scale_(scale) == 0; }
    double time_scale() { return time_scale_(); }
    std::string last_error() { return last_error_(); }
    int open_descriptors() { return open_descriptors_(); }
    std::string call_log() {
        std::string text(call_log_(nullptr, 0), '\0');
        if (!text.empty()) call_log_(text.data(), text.size() + 1);
        return text;
    }
    void clear_call_log() { clear_call_log_(); }
    bool inject_error(const std::string& entry_point, int iberr, int count = 1) {
        return inject_error_(entry_point.c_str(), iberr, count) == 0;
    }

private:
    template <typename F>
    void bind(F*& slot, const char* name) {
        void* p = dlsym(handle_, name);
        if (!p) {
            dlclose(handle_);
            handle_ = nullptr;
            throw std::runtime_error(std::string("simulated GPIB library lacks ") + name);
        }
        slot = reinterpret_cast<F*>(p);
    }

    void* handle_ = nullptr;
    int (*reset_)() = nullptr;
    int (*configure_)(const char*) = nullptr;
    int (*configure_file_)(const char*) = nullptr;
    int (*configure_board_)(int, int, int) = nullptr;
    int (*remove_board_)(int) = nullptr;
    int (*attach_)(int, int, int, const char*) = nullptr;
    int (*attach_instrument_)(int, int, int, const void*) = nullptr;
    int (*get_instrument_)(int, int, int, void*) = nullptr;
    int (*detach_)(int, int, int) = nullptr;
    int (*set_time_scale_)(double) = nullptr;
    double (*time_scale_)() = nullptr;
    const char* (*last_error_)() = nullptr;
    int (*open_descriptors_)() = nullptr;
    size_t (*call_log_)(char*, size_t) = nullptr;
    void (*clear_call_log_)() = nullptr;
    int (*inject_error_)(const char*, int, int) = nullptr;
};

}  // namespace zeta::sim

#endif
