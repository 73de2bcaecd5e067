// The core that loads LAN drivers and offers their sessions to I/O objects.
//
//   std::string why;
//   auto driver = zeta::veld::Driver::load("nvtcpi31", &why);   // or a path to the .so
//   zeta::veld::Session s;
//   int rc = s.open(driver, "127.0.0.1", "inst0", zeta::veld::CoreConfig::from_environment());
//   rc = s.write("*IDN?\n", zeta::veld::kFlagEnd, 5000);
//   std::string reply; rc = s.read(reply, 256, 5000);
//
// Every operation returns 0 or the driver's error number (error_text names it).
// Drivers stay loaded for the life of the process: they keep the hooks record and
// may run threads of their own. Error reports of a driver go to the application log
// (zeta::io::LogSink) under the instance name "veld" as error lines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/veld_core/driver_abi.h"
#include "platform/veld_core/lan_address.h"

namespace zeta::veld {

inline constexpr std::int32_t kFlagWaitLock = NV_FLAG_WAIT_LOCK;
inline constexpr std::int32_t kFlagEnd = NV_FLAG_END;
inline constexpr std::int32_t kFlagTermChar = NV_FLAG_TERMCHAR;

/// Control codes of the driver's control entry.
enum class Control : std::int32_t {
    Clear = 0,
    Trigger = 1,
    SerialPoll = 3,   ///< one status byte into the buffer
    Local = 10,
    Remote = 11,
    LocalLockout = 0x020008,  ///< the bus command LLO (the driver sends it through docmd)
};

/// Core error numbers of our own (outside the driver's range).
inline constexpr int kErrNoDriver = 1000;    ///< the session has no driver or is not open
inline constexpr int kErrBadArgument = 1001; ///< an argument the core itself rejects

/// What the core tells a driver at open. Absent texts are left for the driver's defaults.
struct CoreConfig {
    std::int32_t unit_word = 0;
    std::optional<std::string> client_timeout = "120";  ///< seconds; "0" for no limit
    std::optional<std::string> server_timeout = "25";   ///< seconds added to every RPC limit
    std::optional<std::string> report_level = "1";     ///< 0: no error reports
    std::optional<std::string> server_port;             ///< absent: the port mapper is asked
    /// ms the link set-up of one open may take (connections and link creation); 0: the
    /// driver's LAN timeout bounds it. An I/O object sets its I/O timeout here.
    std::uint32_t open_timeout_ms = 0;

    /// The defaults above, overridden by ZETA_VELD_CLIENT_TIMEOUT, ZETA_VELD_SERVER_TIMEOUT,
    /// ZETA_VELD_REPORT_LEVEL, ZETA_VELD_SERVER_PORT and ZETA_VELD_UNIT_WORD where set
    /// (an empty variable makes the text absent).
    static CoreConfig from_environment();
};

/// A loaded driver: its table and information record.
class Driver {
public:
    /// Loads a driver by name ("nvtcpi31": searched in $ZETA_VELD_DRIVER_DIR, beside this
    /// library, then by the dynamic loader as nvtcpi31.so) or by a path containing '/'.
    /// The entry function is "<name without trailing digits>_getentry" (nvtcpi_getentry)
    /// unless entry is given. Loading the same file again gives the same driver.
    /// nullptr with *error set on failure.
    static std::shared_ptr<Driver> load(std::string_view name_or_path, std::string* error = nullptr,
                                        std::string_view entry = {});

    const std::string& path() const { return path_; }
    std::string description() const;
    std::int32_t interface_type() const { return info_.interface_type; }
    /// The filled slot, or nullptr.
    template <typename Fn>
    Fn entry(int slot) const {
        if (slot < 0 || slot >= NV_TABLE_SLOTS) return nullptr;
        return reinterpret_cast<Fn>(table_.slot[slot]);
    }

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

private:
    Driver() = default;
    friend struct DriverAccess;
    std::string path_;
    void* handle_ = nullptr;
    NvDriverTable table_{};
    NvDriverInfo info_{};
};

/// Interrupt delivery as the drivers see it through the state hook (on by default).
/// Changing it calls every function the drivers registered through the register hook.
void set_interrupts_enabled(bool enabled);
bool interrupts_enabled();
/// Functions registered through the register hook now.
std::size_t registered_hook_count();

/// A short text for a driver or core error number ("timeout", ...); "no error" for 0.
std::string error_text(int code);

/// One open session with a device through a driver. Move-only; closes when destroyed.
class Session {
public:
    Session() = default;
    ~Session();
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// Opens host (a name or a dotted address) and device ("inst0", "gpib0,5").
    /// Closes an earlier session first.
    int open(std::shared_ptr<Driver> driver, const std::string& host, const std::string& device,
             const CoreConfig& config);
    /// Opens a parsed address: its port, when it has one, replaces config's server port
    /// (the port mapper is then not asked).
    int open(std::shared_ptr<Driver> driver, const LanAddress& address, const CoreConfig& config);
    bool is_open() const { return token_ != 0; }
    NvSession token() const { return token_; }
    const std::shared_ptr<Driver>& driver() const { return driver_; }

    /// Writes all of data (in the driver's chunks); END with the last byte when flags has kFlagEnd.
    int write(std::string_view data, std::int32_t flags, std::uint32_t time_ms, std::uint32_t* written = nullptr);
    /// Reads up to max bytes into out (replaced); *reason gets NV_REASON_* bits.
    int read(std::string& out, std::uint32_t max, std::uint32_t time_ms, std::int32_t* reason = nullptr,
             std::int32_t flags = 0, std::int32_t term_char = 0);
    /// Reads up to max bytes into buffer; *received gets the count (never above max).
    int read_into(void* buffer, std::uint32_t max, std::uint32_t* received, std::uint32_t time_ms,
                  std::int32_t* reason = nullptr, std::int32_t flags = 0, std::int32_t term_char = 0);
    /// Raw control entry.
    int control(std::int32_t code, std::uint32_t time_ms, void* buffer = nullptr, std::int32_t length = 0,
                std::int32_t flags = 0);
    int control(Control code, std::uint32_t time_ms) { return control(static_cast<std::int32_t>(code), time_ms); }
    /// Serial poll: the status byte into *stb.
    int serial_poll(std::uint8_t* stb, std::uint32_t time_ms);
    int lock(std::uint32_t time_ms, bool wait = true);
    int unlock();
    /// Ends an exchange blocked on another thread; safe while that exchange runs.
    int abort();
    /// Installs handler for the device's service requests (nullptr removes it). The
    /// driver calls it on its callback thread with this session's token and arg, never
    /// after the handler is removed or the session closed; it must return quickly.
    int set_srq_handler(NvSrqHandler handler, std::intptr_t arg);
    int close();

private:
    std::shared_ptr<Driver> driver_;
    NvSession token_ = 0;
};

}  // namespace zeta::veld
