// The NI-488.2 driver library, bound at run time: the one table of entry points the
// GPIB I/O object calls, the loader that fills it from a shared library found by
// name, the driver's status bits and error texts, and the process-wide lock that
// keeps each driver call together with the reading of its status words.
//
//   std::string why;
//   std::unique_ptr<GpibDriver> driver = GpibDriver::load(&why);   // ZETA_GPIB_LIBRARY
//   if (!driver) ...;                                               // why: the missing symbol
//   DriverStatus st = driver->run([&](const GpibEntryPoints& ib) { return ib.ibclr(ud); });
//   if (st.sta & kErr) ... gpib_error_text(st.err) ...
//
// The library is named by the environment variable ZETA_GPIB_LIBRARY (default
// "libgpib.so.0", the Linux GPIB library). Every entry point is looked up under the
// name the NI-488.2 interface gives it and then, where the Linux library spells it
// otherwise, under that name (ibfindA / ibfind, user_ibsta / ibsta, user_iberr /
// iberr, user_ibcnt / ibcnt). A library that offers the status words only as
// functions is bound through them (Ibsta / ThreadIbsta, Iberr / ThreadIberr, Ibcnt /
// ThreadIbcnt). All of them must be found; otherwise the library is closed again and
// loading fails.
//
// Tests and fault injection see every call through the table: a binding hook, when
// set, is handed each new table before the object that loads it makes its first
// call, and may replace any entry (keep the original to call through).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zeta::ni488 {

/// A 16-bit IEEE 488.2 address: primary in the low byte, secondary in the high byte.
using Addr4882 = short;
/// Ends an address list; also "no address" for Trigger.
inline constexpr Addr4882 kNoAddress = -1;

/// The driver's entry points, in the order of entry_point_names().
struct GpibEntryPoints {
    int (*ibask)(int ud, int option, int* value) = nullptr;
    int (*ibclr)(int ud) = nullptr;
    int (*ibcmd)(int ud, const void* commands, long count) = nullptr;
    int (*ibconfig)(int ud, int option, int value) = nullptr;
    int (*ibdev)(int board, int pad, int sad, int tmo, int eot, int eos) = nullptr;
    int (*ibeos)(int ud, int eos) = nullptr;
    int (*ibeot)(int ud, int eot) = nullptr;
    int (*ibfindA)(const char* name) = nullptr;
    int (*iblines)(int ud, short* lines) = nullptr;
    int (*ibln)(int ud, int pad, int sad, short* listener) = nullptr;
    int (*ibloc)(int ud) = nullptr;
    int (*ibonl)(int ud, int online) = nullptr;
    int (*ibrd)(int ud, void* buffer, long count) = nullptr;
    int (*ibrsp)(int ud, char* status_byte) = nullptr;
    int (*ibsic)(int ud) = nullptr;
    int (*ibsre)(int ud, int enable) = nullptr;
    int (*ibtmo)(int ud, int tmo) = nullptr;
    int (*ibtrg)(int ud) = nullptr;
    int (*ibwait)(int ud, int mask) = nullptr;
    int (*ibwrt)(int ud, const void* buffer, long count) = nullptr;
    void (*FindLstn)(int board, const Addr4882* pads, Addr4882* results, int limit) = nullptr;
    void (*PassControl)(int board, Addr4882 address) = nullptr;
    void (*Receive)(int board, Addr4882 address, void* buffer, long count, int termination) = nullptr;
    void (*SendIFC)(int board) = nullptr;
    void (*Trigger)(int board, Addr4882 address) = nullptr;
    void (*TriggerList)(int board, const Addr4882* addresses) = nullptr;
    // The status words, shared by the whole process...
    int* user_ibsta = nullptr;
    int* user_iberr = nullptr;
    int* user_ibcnt = nullptr;
    // ... or, where the library has no such data, the functions that answer them.
    int (*ibsta_function)() = nullptr;
    int (*iberr_function)() = nullptr;
    int (*ibcnt_function)() = nullptr;
};

/// One entry of the table: the name looked up first and the Linux library's
/// spelling tried next (empty where it is the same); for a status word, the
/// functions tried when neither is data of the library.
struct EntryPointName {
    std::string_view name;
    std::string_view linux_name;
    std::string_view function_name = {};
    std::string_view thread_function_name = {};
};

/// Every entry point in table order: 26 functions, then the three status words.
std::span<const EntryPointName> entry_point_names() noexcept;

/// The library name used when ZETA_GPIB_LIBRARY is not set.
inline constexpr std::string_view kDefaultGpibLibrary = "libgpib.so.0";
/// ZETA_GPIB_LIBRARY, or the default.
std::string gpib_library_name();

// ---- status word bits and error numbers ----

inline constexpr int kErr = 0x8000;
inline constexpr int kTimo = 0x4000;
inline constexpr int kEnd = 0x2000;
inline constexpr int kRqs = 0x0800;
inline constexpr int kRem = 0x0040;
inline constexpr int kCic = 0x0020;
inline constexpr int kAtn = 0x0010;
inline constexpr int kTacs = 0x0008;
inline constexpr int kLacs = 0x0004;

inline constexpr int kErrorTimeout = 6;      ///< EABO: the time limit ran out
inline constexpr int kErrorNoListener = 2;   ///< ENOL
inline constexpr int kErrorNoBoard = 7;      ///< ENEB
inline constexpr int kErrorBus = 14;         ///< EBUS

/// The text of an NI-488.2 error number ("Timeout occurred" for 6, "Unknown Error
/// has occurred!" above 20 and for negative numbers).
std::u16string_view gpib_error_text(int error) noexcept;

/// The status words after one driver call, and the call's own result (a descriptor
/// for ibdev and ibfindA; 0 for calls without a result).
struct DriverStatus {
    int sta = 0;
    int err = 0;
    int cnt = 0;
    int result = 0;

    bool failed() const noexcept { return (sta & kErr) != 0; }
};

/// Called with each newly bound table; may replace entries.
using BindingHook = std::function<void(GpibEntryPoints&)>;
/// Installs a hook for every later load (an empty function removes it) and returns
/// the previous one.
BindingHook set_binding_hook(BindingHook hook);

/// One loaded driver library and its bound table. Not copyable; closing the library
/// is the destructor's job.
class GpibDriver {
public:
    /// Loads gpib_library_name() and binds every entry point. Null on failure, with
    /// the reason (the loader's message or the first missing name) in *why when given;
    /// the library is then closed again.
    static std::unique_ptr<GpibDriver> load(std::string* why = nullptr);
    /// The same from a library path or name.
    static std::unique_ptr<GpibDriver> load_from(const std::string& library, std::string* why = nullptr);

    ~GpibDriver();
    GpibDriver(const GpibDriver&) = delete;
    GpibDriver& operator=(const GpibDriver&) = delete;

    /// The bound table (after the binding hook).
    const GpibEntryPoints& calls() const noexcept { return calls_; }
    /// The dlopen handle.
    void* handle() const noexcept { return handle_; }
    /// Which spelling matched for each entry (true: the Linux name), in table order.
    const std::vector<bool>& used_linux_names() const noexcept { return linux_; }
    /// True when the status words are read through functions of the library.
    bool status_word_functions() const noexcept { return calls_.user_ibsta == nullptr; }

    /// Runs one driver call under the process-wide driver lock and reads the status
    /// words before the lock is let go. f(calls()) returns the call's int result, or
    /// nothing for the calls that have none.
    template <class F>
    DriverStatus run(F&& f) const {
        DriverLock lock;
        DriverStatus st;
        if constexpr (std::is_void_v<decltype(f(calls_))>) {
            f(calls_);
        } else {
            st.result = static_cast<int>(f(calls_));
        }
        st.sta = word(calls_.user_ibsta, calls_.ibsta_function);
        st.err = word(calls_.user_iberr, calls_.iberr_function);
        st.cnt = word(calls_.user_ibcnt, calls_.ibcnt_function);
        return st;
    }

    /// The last status word as it stands now (read under the driver lock).
    int last_status() const;

private:
    GpibDriver() = default;
    /// A status word from its data, or from its function where there is no data.
    static int word(const int* data, int (*function)()) { return data ? *data : function(); }

    /// Holds the process-wide driver lock for its lifetime.
    class DriverLock {
    public:
        DriverLock();
        ~DriverLock();
        DriverLock(const DriverLock&) = delete;
        DriverLock& operator=(const DriverLock&) = delete;
    };

    void* handle_ = nullptr;
    GpibEntryPoints calls_{};
    std::vector<bool> linux_;
};

}  // namespace zeta::ni488
