/*
 * Binds the driver library at run time and turns its error numbers into texts. Loading opens the
 * library, walks a constant table of names and fills one slot per row; the first name that cannot
 * be found ends the load, and dropping the half-built driver closes the library. The finished
 * table then passes through the binding hook before the caller receives the driver. One mutex
 * serialises driver calls across the process, and a second guards the hook.
 */
#include "ni488_server/gpib_binding.h"

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace zeta::ni488 {

namespace {

// How one slot of the table is filled from a symbol address.
using Assign = void (*)(GpibEntryPoints&, void*);

// Each instantiation is a plain function with the Assign signature, so slots of different types
// can sit side by side in one constant table.
template <auto Member>
void assign(GpibEntryPoints& table, void* symbol) {
    using Slot = std::remove_reference_t<decltype(table.*Member)>;
    // A status word's symbol is the address of an int, the others are addresses of code; the two
    // need different casts from void*.
    if constexpr (std::is_same_v<Slot, int*>)
        table.*Member = static_cast<int*>(symbol);
    else
        table.*Member = reinterpret_cast<Slot>(symbol);
}

struct Entry {
    EntryPointName names;
    Assign fill;
    Assign fill_function = nullptr;  ///< a status word's function
};

using T = GpibEntryPoints;

// Row order must match GpibEntryPoints, because entry_point_names() and used_linux_names() report
// by position.
constexpr Entry kEntries[] = {
    {{"ibask", ""}, &assign<&T::ibask>},
    {{"ibclr", ""}, &assign<&T::ibclr>},
    {{"ibcmd", ""}, &assign<&T::ibcmd>},
    {{"ibconfig", ""}, &assign<&T::ibconfig>},
    {{"ibdev", ""}, &assign<&T::ibdev>},
    {{"ibeos", ""}, &assign<&T::ibeos>},
    {{"ibeot", ""}, &assign<&T::ibeot>},
    {{"ibfindA", "ibfind"}, &assign<&T::ibfindA>},
    {{"iblines", ""}, &assign<&T::iblines>},
    {{"ibln", ""}, &assign<&T::ibln>},
    {{"ibloc", ""}, &assign<&T::ibloc>},
    {{"ibonl", ""}, &assign<&T::ibonl>},
    {{"ibrd", ""}, &assign<&T::ibrd>},
    {{"ibrsp", ""}, &assign<&T::ibrsp>},
    {{"ibsic", ""}, &assign<&T::ibsic>},
    {{"ibsre", ""}, &assign<&T::ibsre>},
    {{"ibtmo", ""}, &assign<&T::ibtmo>},
    {{"ibtrg", ""}, &assign<&T::ibtrg>},
    {{"ibwait", ""}, &assign<&T::ibwait>},
    {{"ibwrt", ""}, &assign<&T::ibwrt>},
    {{"FindLstn", ""}, &assign<&T::FindLstn>},
    {{"PassControl", ""}, &assign<&T::PassControl>},
    {{"Receive", ""}, &assign<&T::Receive>},
    {{"SendIFC", ""}, &assign<&T::SendIFC>},
    {{"Trigger", ""}, &assign<&T::Trigger>},
    {{"TriggerList", ""}, &assign<&T::TriggerList>},
    {{"user_ibsta", "ibsta", "Ibsta", "ThreadIbsta"}, &assign<&T::user_ibsta>, &assign<&T::ibsta_function>},
    {{"user_iberr", "iberr", "Iberr", "ThreadIberr"}, &assign<&T::user_iberr>, &assign<&T::iberr_function>},
    {{"user_ibcnt", "ibcnt", "Ibcnt", "ThreadIbcnt"}, &assign<&T::user_ibcnt>, &assign<&T::ibcnt_function>},
};


// The driver's status words belong to the whole process, so calls of every object
// are serialised here, each together with the reading of its words.
std::mutex& driver_mutex() {
    static std::mutex m;
    return m;
}

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

BindingHook& hook() {
    static BindingHook h;
    return h;
}

// Indexed by the driver's error number: 6 gives "Timeout occurred", 14 "GPIB bus error". The
// "Unknown Error" rows hold the places of unused numbers, so removing one would shift the texts
// after it.
constexpr std::u16string_view kErrorTexts[] = {
    u"System Error",
    u"Function Requires GPIB board to be Commander In Charge",
    u"No Listeners on the GPIB board",
    u"GPIB board not addresses correctly",
    u"Invalid argument to function call",
    u"GPIB board not System Controller as required",
    u"Timeout occurred",
    u"Nonexistent GPIB board",
    u"DMA error",
    u"Unknown Error",
    u"Asynchronous I/O in progress",
    u"No capability for operation",
    u"File system error",
    u"Unknown Error",
    u"GPIB bus error",
    u"Serial poll status byte queue overflow",
    u"SRQ stuck in ON position",
    u"Unknown Error",
    u"Unknown Error",
    u"Unknown Error",
    u"Table problem",
};

}  // namespace

std::span<const EntryPointName> entry_point_names() noexcept {
    static const auto names = [] {
        std::array<EntryPointName, std::size(kEntries)> a{};
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = kEntries[i].names;
        return a;
    }();
    return names;
}

std::string gpib_library_name() {
    const char* env = std::getenv("ZETA_GPIB_LIBRARY");
    // A variable that is set but empty counts as not set.
    if (env && *env) return env;
    return std::string(kDefaultGpibLibrary);
}

std::u16string_view gpib_error_text(int error) noexcept {
    // The sign is tested before the cast; a negative number would otherwise turn into a huge
    // index.
    if (error < 0 || static_cast<std::size_t>(error) >= std::size(kErrorTexts)) return u"Unknown Error has occurred!";
    return kErrorTexts[error];
}

BindingHook set_binding_hook(BindingHook h) {
    std::lock_guard lock(hook_mutex());
    return std::exchange(hook(), std::move(h));
}

// The mutex is not recursive, so a callable given to run() must not call run() or last_status()
// itself.
GpibDriver::DriverLock::DriverLock() { driver_mutex().lock(); }
GpibDriver::DriverLock::~DriverLock() { driver_mutex().unlock(); }

std::unique_ptr<GpibDriver> GpibDriver::load(std::string* why) { return load_from(gpib_library_name(), why); }

std::unique_ptr<GpibDriver> GpibDriver::load_from(const std::string& library, std::string* why) {
    auto fail = [why](std::string reason) -> std::unique_ptr<GpibDriver> {
        if (why) *why = std::move(reason);
        return nullptr;
    };
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror() may answer null, and a string cannot be built from that.
        const char* e = dlerror();
        return fail("cannot load " + library + ": " + (e ? e : "unknown reason"));
    }
    std::unique_ptr<GpibDriver> driver(new GpibDriver);
    driver->handle_ = handle;  // closed by the destructor on every failure below
    driver->linux_.reserve(std::size(kEntries));
    for (const Entry& e : kEntries) {
        const std::string name(e.names.name);
        void* symbol = dlsym(handle, name.c_str());
        bool used_linux = false;
        if (!symbol && !e.names.linux_name.empty()) {
            symbol = dlsym(handle, std::string(e.names.linux_name).c_str());
            used_linux = symbol != nullptr;
        }
        Assign fill = e.fill;
        // Status words that are no data of the library: their functions, the
        // process-wide one first.
        for (std::string_view f : {e.names.function_name, e.names.thread_function_name}) {
            // The first hit wins: for user_ibsta the order is user_ibsta, ibsta, Ibsta,
            // ThreadIbsta. Once a function name is tried, fill switches too, so that the address
            // lands in the function slot.
            if (symbol || f.empty()) break;
            symbol = dlsym(handle, std::string(f).c_str());
            fill = e.fill_function;
        }
        // Lists the names tried, for example "user_ibsta (or ibsta, Ibsta(), ThreadIbsta())", or
        // just "ibrd" where there is one spelling.
        if (!symbol) {
            std::string missing = name;
            if (!e.names.linux_name.empty()) missing += " (or " + std::string(e.names.linux_name);
            if (!e.names.function_name.empty())
                missing += ", " + std::string(e.names.function_name) + "(), " +
                           std::string(e.names.thread_function_name) + "()";
            if (!e.names.linux_name.empty()) missing += ")";
            return fail(library + " lacks the entry point " + missing);
        }
        // For a status word the slot not filled stays null, which is how word() chooses between
        // data and function.
        fill(driver->calls_, symbol);
        driver->linux_.push_back(used_linux);
    }
    // The hook is copied under its lock and called outside it, so a hook may itself call
    // set_binding_hook without deadlock.
    BindingHook h;
    {
        std::lock_guard lock(hook_mutex());
        h = hook();
    }
    if (h) h(driver->calls_);
    return driver;
}

GpibDriver::~GpibDriver() {
    if (handle_) dlclose(handle_);
}

// The word belongs to the process, so it may reflect a call made for another object since this
// one's last.
int GpibDriver::last_status() const {
    DriverLock lock;
    return word(calls_.user_ibsta, calls_.ibsta_function);
}

}  // namespace zeta::ni488
