/*
 * Finds LAN driver libraries by name, loads each into the process once and forwards the I/O calls
 * of a session to the function slots the driver filled. Driver::load tries its candidate paths in
 * turn, fetches the entry function, lets it fill the table and hands over the hooks; Session::open
 * then trades host, device and configuration for a token that the later calls pass back to the
 * driver. A token of 0 means closed, and calls on such a session return kErrNoDriver, except
 * close, which returns 0. Loaded drivers and the hook state are process-wide, each behind its own
 * mutex.
 */
#include "platform/veld_core/veld_core.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "io_contract/enums.h"
#include "platform/io_library/log_sink.h"

namespace zeta::veld {

// Driver's constructor and fields are private and this struct is its friend, so load can build and
// fill one from here. make uses new because std::make_shared could not reach the private
// constructor.
struct DriverAccess {
    static std::shared_ptr<Driver> make() { return std::shared_ptr<Driver>(new Driver()); }
    static Driver& of(Driver& d) { return d; }
    static std::string& path(Driver& d) { return d.path_; }
    static void*& handle(Driver& d) { return d.handle_; }
    static NvDriverTable& table(Driver& d) { return d.table_; }
    static NvDriverInfo& info(Driver& d) { return d.info_; }
};

namespace {

// The hooks are plain C functions without a context argument, so their state is
// the process's: one core per process.
struct HookState {
    // Guards the two fields below. It is not recursive, so no driver function may be called while
    // it is held: one that asked the state hook would deadlock.
    std::mutex mutex;
    std::vector<NvEnableFn> registered;
    bool enabled = true;
};

HookState& hook_state() {
    static HookState* s = new HookState();  // never destroyed: drivers may call hooks at exit
    return *s;
}

// Called by a driver to add (reg nonzero) or remove (reg 0) a function. A function is kept once
// however often it is added, so one removal is enough, and removing an unknown one changes
// nothing. Adding does not call the function; the current state is asked through veld_state_hook.
extern "C" void veld_register_hook(NvEnableFn fn, int reg) {
    if (fn == nullptr) return;
    auto& s = hook_state();
    std::lock_guard<std::mutex> g(s.mutex);
    auto it = std::find(s.registered.begin(), s.registered.end(), fn);
    if (reg != 0 && it == s.registered.end()) s.registered.push_back(fn);
    if (reg == 0 && it != s.registered.end()) s.registered.erase(it);
}

extern "C" void veld_state_hook(int* enabled) {
    if (enabled == nullptr) return;
    auto& s = hook_state();
    std::lock_guard<std::mutex> g(s.mutex);
    *enabled = s.enabled ? 1 : 0;
}

// Strips the trailing line ends because the text goes to the log as one line: "failed\r\n" is
// logged as "failed". Line breaks inside the text stay.
extern "C" void veld_message_sink(const char* text) {
    if (text == nullptr) return;
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    io::LogSink::instance().write("veld", io::NvlIO_Logging_Error, line);
}

// Has static storage because the drivers are given its address and keep it after load returns.
const NvHooks g_hooks{veld_register_hook, veld_state_hook, veld_message_sink};

// Maps the path string that was loaded to its driver. The reference held here keeps a Driver alive
// after its last session closes, so a later load of that path finds it without running the entry
// function again.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Driver>> by_path;
};

Registry& registry() {
    static Registry* r = new Registry();  // drivers are never unloaded
    return *r;
}

// Asks the dynamic loader which file contains a function of this code and cuts the name at the
// last slash. The result is empty when the lookup fails or the name has no slash, and load then
// skips this candidate.
std::string own_directory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&veld_message_sink), &info) == 0 || info.dli_fname == nullptr) return {};
    std::string p(info.dli_fname);
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// Derives the entry symbol by cutting, in this order, the directory, ".so", a leading "lib" and
// the trailing digits. "drivers/libnvilan31.so" becomes "libnvilan31", "nvilan31", "nvilan" and
// finally "nvilan_getentry". The suffix has to go before the digits, which would otherwise not be
// at the end.
std::string entry_name(std::string_view name_or_path) {
    std::string base(name_or_path);
    if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
    if (base.size() > 3 && base.compare(base.size() - 3, 3, ".so") == 0) base.resize(base.size() - 3);
    if (base.compare(0, 3, "lib") == 0 && base.size() > 3) base = base.substr(3);
    while (!base.empty() && base.back() >= '0' && base.back() <= '9') base.pop_back();
    return base + "_getentry";
}

void set_error(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

// Tells three cases apart: an unset variable gives the fallback, an empty one gives no text,
// anything else its value. With ZETA_VELD_CLIENT_TIMEOUT unset the limit stays "120"; set to
// nothing, the driver receives a null pointer through c_text.
std::optional<std::string> env_text(const char* name, std::optional<std::string> fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr) return fallback;
    if (*v == '\0') return std::nullopt;
    return std::string(v);
}

// The pointer borrows from t, which has to outlive its use.
const char* c_text(const std::optional<std::string>& t) { return t ? t->c_str() : nullptr; }

}  // namespace

CoreConfig CoreConfig::from_environment() {
    CoreConfig c;
    c.client_timeout = env_text("ZETA_VELD_CLIENT_TIMEOUT", c.client_timeout);
    c.server_timeout = env_text("ZETA_VELD_SERVER_TIMEOUT", c.server_timeout);
    c.report_level = env_text("ZETA_VELD_REPORT_LEVEL", c.report_level);
    c.server_port = env_text("ZETA_VELD_SERVER_PORT", c.server_port);
    if (auto unit = env_text("ZETA_VELD_UNIT_WORD", std::nullopt)) {
        char* end = nullptr;
        // Base 0 accepts decimal, 0x and leading-0 octal: "0x10" gives 16 and "010" gives 8. Text
        // without digits or with something after them, such as "12x", leaves the default.
        const long v = std::strtol(unit->c_str(), &end, 0);
        if (end != unit->c_str() && *end == '\0') c.unit_word = static_cast<std::int32_t>(v);
    }
    return c;
}

std::shared_ptr<Driver> Driver::load(std::string_view name_or_path, std::string* error, std::string_view entry) {
    // A NUL inside the name is refused because dlopen takes a C string and would see only the part
    // before it.
    if (name_or_path.empty() || name_or_path.find('\0') != std::string_view::npos) {
        set_error(error, "no driver name");
        return nullptr;
    }
    std::vector<std::string> candidates;
    const std::string name(name_or_path);
    if (name.find('/') != std::string::npos) {
        candidates.push_back(name);
    } else {
        // A bare name gets the suffix, so "nvtcpi31" is looked for as "nvtcpi31.so". A name with a
        // slash is used as given and is the only candidate.
        const std::string file = name.find(".so") != std::string::npos ? name : name + ".so";
        if (const char* dir = std::getenv("ZETA_VELD_DRIVER_DIR"); dir != nullptr && *dir != '\0')
            candidates.push_back(std::string(dir) + "/" + file);
        if (auto own = own_directory(); !own.empty()) candidates.push_back(own + "/" + file);
        candidates.push_back(file);
    }

    auto& reg = registry();
    // Held through loading and set-up, so two threads asking for the same driver cannot both
    // initialise it. The hooks lock another mutex, so a driver may register a function while it is
    // being set up.
    std::lock_guard<std::mutex> g(reg.mutex);
    std::string last_error = "driver " + name + " not found";
    for (const auto& path : candidates) {
        if (auto it = reg.by_path.find(path); it != reg.by_path.end()) return it->second;
        // NODELETE: the driver keeps our hooks and may have threads running; it stays loaded.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        // A candidate that does not load only moves the search on. When none loads, the caller
        // gets the loader's message for the last one tried, which for a bare name is the plain
        // file name.
        if (handle == nullptr) {
            const char* why = dlerror();
            last_error = why != nullptr ? why : ("cannot load " + path);
            continue;
        }
        const std::string sym = entry.empty() ? entry_name(name) : std::string(entry);
        auto get = reinterpret_cast<NvGetEntryFn>(dlsym(handle, sym.c_str()));
        // A file that loads but lacks the entry symbol ends the search; later candidates are not
        // tried. Because of RTLD_NODELETE, dlclose gives back the handle but leaves the code
        // mapped.
        if (get == nullptr) {
            dlclose(handle);
            set_error(error, path + ": no entry " + sym);
            return nullptr;
        }
        auto d = DriverAccess::make();
        DriverAccess::path(*d) = path;
        DriverAccess::handle(*d) = handle;
        get(&DriverAccess::table(*d), nullptr, nullptr, &DriverAccess::info(*d));
        auto set_hooks = d->entry<NvSetHooksFn>(NV_SLOT_SET_HOOKS);
        // Session::open and Session::close call these two slots without a null check and rely on
        // this test. The other slots may stay empty; the session methods check them at each call.
        if (d->entry<NvOpenFn>(NV_SLOT_OPEN) == nullptr || d->entry<NvCloseFn>(NV_SLOT_CLOSE) == nullptr) {
            set_error(error, path + ": the driver filled no open or close entry");
            return nullptr;
        }
        // The hooks go in before the driver enters the registry, so no caller can open a session
        // on a driver that lacks them.
        if (set_hooks != nullptr) set_hooks(&g_hooks);
        reg.by_path.emplace(path, d);
        return d;
    }
    set_error(error, last_error);
    return nullptr;
}

// The length is bounded by the field's size, so a description that fills it without a terminating
// NUL is not read past its end.
std::string Driver::description() const {
    const char* d = info_.description;
    return std::string(d, strnlen(d, NV_DESCRIPTION_SIZE));
}

void set_interrupts_enabled(bool enabled) {
    std::vector<NvEnableFn> fns;
    {
        auto& s = hook_state();
        std::lock_guard<std::mutex> g(s.mutex);
        // Without a change nobody is called, so registered functions hear transitions only.
        if (s.enabled == enabled) return;
        s.enabled = enabled;
        fns = s.registered;
    }
    // Outside the lock: a driver's function may ask the state hook.
    for (auto fn : fns) fn(enabled ? 1 : 0);
}

bool interrupts_enabled() {
    auto& s = hook_state();
    std::lock_guard<std::mutex> g(s.mutex);
    return s.enabled;
}

std::size_t registered_hook_count() {
    auto& s = hook_state();
    std::lock_guard<std::mutex> g(s.mutex);
    return s.registered.size();
}

// Numbers without a text of their own still give a usable message: 7 reads "driver error 7".
std::string error_text(int code) {
    switch (code) {
        case 0: return "no error";
        case 2: return "host name cannot be resolved";
        case 3: return "RPC client cannot be created";
        case 4: return "unknown session";
        case 5: return "invalid parameter";
        case 6: return "request not sent or reply not received";
        case 8: return "operation not supported";
        case 9: return "out of memory or reply larger than the buffer";
        case 11: return "device locked by another link";
        case 12: return "no lock held";
        case 14: return "RPC encoding failure";
        case 15: return "timeout";
        case 17: return "I/O error";
        case 18: return "operating-system failure";
        case 21: return "invalid address";
        case 22: return "program, version or procedure not available";
        case 23: return "aborted";
        case 128: return "driver bookkeeping inconsistency";
        case kErrNoDriver: return "session not open";
        case kErrBadArgument: return "invalid argument";
        default: return "driver error " + std::to_string(code);
    }
}

Session::~Session() { close(); }

// Zeroing the source's token keeps its destructor from closing the session that now belongs here.
Session::Session(Session&& other) noexcept : driver_(std::move(other.driver_)), token_(other.token_) {
    other.token_ = 0;
}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        close();
        driver_ = std::move(other.driver_);
        token_ = other.token_;
        other.token_ = 0;
    }
    return *this;
}

int Session::open(std::shared_ptr<Driver> driver, const std::string& host, const std::string& device,
                  const CoreConfig& config) {
    // The earlier session ends before the arguments are checked, so a failed open leaves the
    // object closed, never on its old session.
    close();
    if (!driver) return kErrNoDriver;
    if (host.empty() || device.empty() || host.find('\0') != std::string::npos ||
        device.find('\0') != std::string::npos)
        return kErrBadArgument;
    auto fn = driver->entry<NvOpenFn>(NV_SLOT_OPEN);
    // Kept in a named variable because the record below holds only pointers into the texts; a
    // temporary would be gone before the driver reads it. A limit of 0 is passed as null.
    const std::optional<std::string> open_limit =
        config.open_timeout_ms ? std::optional<std::string>(std::to_string(config.open_timeout_ms)) : std::nullopt;
    NvConfig c{config.unit_word,           c_text(config.client_timeout), c_text(config.server_timeout),
               c_text(config.report_level), c_text(config.server_port),    c_text(open_limit)};
    NvSession s = 0;
    const int rc = fn(nullptr, -1, -1, 0, host.c_str(), device.c_str(), &c, &s);
    if (rc != 0) return rc;
    // Token 0 marks a closed session here, so a driver that reports success with it is treated as
    // failed.
    if (s == 0) return kErrBadArgument;
    driver_ = std::move(driver);
    token_ = s;
    return 0;
}

int Session::open(std::shared_ptr<Driver> driver, const LanAddress& address, const CoreConfig& config) {
    if (address.port == 0) return open(std::move(driver), address.host, address.device, config);
    CoreConfig c = config;
    // Works on a copy, so the caller's configuration keeps its own port. Port 40123 is passed as
    // the text "40123".
    c.server_port = std::to_string(address.port);
    return open(std::move(driver), address.host, address.device, c);
}

int Session::write(std::string_view data, std::int32_t flags, std::uint32_t time_ms, std::uint32_t* written) {
    if (written != nullptr) *written = 0;
    if (token_ == 0) return kErrNoDriver;
    auto fn = driver_->entry<NvWriteFn>(NV_SLOT_WRITE);
    if (fn == nullptr) return kErrNoDriver;
    // The driver takes a 32-bit length; without this test 4294967296 bytes would be cast to 0.
    if (data.size() > UINT32_MAX) return kErrBadArgument;
    std::uint32_t n = 0;
    const int rc = fn(token_, flags, time_ms, data.data(), static_cast<std::uint32_t>(data.size()), &n);
    if (written != nullptr) *written = n;
    return rc;
}

int Session::read(std::string& out, std::uint32_t max, std::uint32_t time_ms, std::int32_t* reason,
                  std::int32_t flags, std::int32_t term_char) {
    if (reason != nullptr) *reason = 0;
    auto fn = token_ == 0 ? nullptr : driver_->entry<NvReadFn>(NV_SLOT_READ);
    if (fn == nullptr) {
        out.clear();
        return kErrNoDriver;
    }
    // Resizing without clearing first zero-fills only the growth: a caller reading large
    // blocks into the same string does not pay for clearing megabytes on every read.
    out.resize(max);
    std::uint32_t n = 0;
    std::int32_t why = 0;
    const int rc = fn(token_, flags, time_ms, term_char, out.data(), max, &n, &why);
    // Cuts the string to what arrived, whatever the return code, so bytes received before a
    // timeout stay available. The minimum keeps a count above max from growing the string.
    out.resize(std::min(n, max));
    if (reason != nullptr) *reason = why;
    return rc;
}

int Session::control(std::int32_t code, std::uint32_t time_ms, void* buffer, std::int32_t length,
                     std::int32_t flags) {
    if (token_ == 0) return kErrNoDriver;
    auto fn = driver_->entry<NvControlFn>(NV_SLOT_CONTROL);
    if (fn == nullptr) return kErrNoDriver;
    return fn(token_, flags, time_ms, code, 0, length, buffer);
}

int Session::serial_poll(std::uint8_t* stb, std::uint32_t time_ms) {
    if (stb == nullptr) return kErrBadArgument;
    std::uint8_t buf[4] = {};  // the driver writes one byte; a control buffer is four
    const int rc = control(static_cast<std::int32_t>(Control::SerialPoll), time_ms, buf, 1);
    *stb = buf[0];
    return rc;
}

// Reads straight into the caller's memory, which must hold max bytes, and so avoids the
// zero-filling of read. received must not be null, while reason may be.
int Session::read_into(void* buffer, std::uint32_t max, std::uint32_t* received, std::uint32_t time_ms,
                       std::int32_t* reason, std::int32_t flags, std::int32_t term_char) {
    *received = 0;
    if (reason != nullptr) *reason = 0;
    auto fn = token_ == 0 ? nullptr : driver_->entry<NvReadFn>(NV_SLOT_READ);
    if (fn == nullptr) return kErrNoDriver;
    std::uint32_t n = 0;
    std::int32_t why = 0;
    const int rc = fn(token_, flags, time_ms, term_char, buffer, max, &n, &why);
    *received = std::min(n, max);
    if (reason != nullptr) *reason = why;
    return rc;
}

int Session::lock(std::uint32_t time_ms, bool wait) {
    if (token_ == 0) return kErrNoDriver;
    auto fn = driver_->entry<NvLockFn>(NV_SLOT_LOCK);
    if (fn == nullptr) return kErrNoDriver;
    return fn(token_, wait ? NV_FLAG_WAIT_LOCK : 0, time_ms);
}

int Session::unlock() {
    if (token_ == 0) return kErrNoDriver;
    auto fn = driver_->entry<NvUnlockFn>(NV_SLOT_UNLOCK);
    if (fn == nullptr) return kErrNoDriver;
    return fn(token_);
}

int Session::abort() {
    if (token_ == 0) return kErrNoDriver;
    auto fn = driver_->entry<NvAbortFn>(NV_SLOT_ABORT);
    if (fn == nullptr) return kErrNoDriver;
    return fn(token_);
}

int Session::set_srq_handler(NvSrqHandler handler, std::intptr_t arg) {
    if (token_ == 0) return kErrNoDriver;
    auto fn = driver_->entry<NvSetSrqHandlerFn>(NV_SLOT_SET_SRQ_HANDLER);
    if (fn == nullptr) return kErrNoDriver;
    // Removing the handler also passes 0 for arg, so no stale value reaches the driver.
    return fn(token_, handler, handler != nullptr ? arg : 0);
}

// May be called repeatedly; a closed session returns 0. The object counts as closed even when the
// driver reports an error, and that error is returned once.
int Session::close() {
    if (token_ == 0) return 0;
    auto fn = driver_->entry<NvCloseFn>(NV_SLOT_CLOSE);
    const int rc = fn(token_);
    token_ = 0;
    driver_.reset();
    return rc;
}

}  // namespace zeta::veld
