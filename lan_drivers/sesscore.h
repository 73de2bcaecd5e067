// Session and server records, the protocol layer interface and the driver
// state shared by every entry. One Driver instance serves the whole process
// (the exported entries use it); tests build their own over a fake protocol.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/veld_core/driver_abi.h"
#include "lan_drivers/utils.h"

namespace zeta::lan {

/// One instrument server address: a core and an abort channel shared by every
/// session to that address.
struct LanSession;

/// A special connection: an extra link to one server on which a LAN interface
/// session hears that server's service requests.
struct SpecialConn {
    std::shared_ptr<LanSession> conn;  ///< the link's record (its own handle)
    NvSession owner = 0;               ///< the LAN interface session it serves
};

struct LanServer {
    std::string name;              ///< host name as first given
    std::uint32_t address = 0;     ///< IPv4, network order; with the port, the record's key
    std::uint16_t port = 0;        ///< core port, network order; 0: port mapper
    std::uint16_t abort_port = 0;  ///< network order, from the last link creation
    void* core = nullptr;          ///< protocol layer's core channel client
    void* abort = nullptr;         ///< protocol layer's abort channel client
    int refcount = 0;              ///< sessions using the record
    int instrument_devices = 0;    ///< open device sessions of type 9
    bool intr_channel = false;     ///< interrupt channel created at the server
    std::uint32_t connect_limit_ms = 0;  ///< while an open sets up channels: their TCP connection limit; 0 none
    std::list<SpecialConn> specials;  ///< newest first, keyed by the owning session
};

/// One open session.
struct LanSession {
    NvSession token = 0;                  ///< handle given to the core
    std::uint32_t handle = 0;             ///< callback handle: unique among live records, never an address
    NvSession owner = 0;                  ///< special connection: the LAN interface session it serves
    bool is_interface_only = false;       ///< the LAN interface session
    std::string host, device;
    std::int32_t link_id = 0;
    std::int32_t type = 0, kind = 0, primary = -1, secondary = -1, unit_word = 0;
    std::uint32_t max_recv_size = 0;
    std::shared_ptr<LanServer> server;
    NvSrqHandler srq_handler = nullptr;
    intptr_t srq_arg = 0;
    NvIntrHandler intr_handler = nullptr;
    intptr_t intr_arg = 0;
    std::atomic<std::int32_t> lock_count{0};  ///< nesting count of locks held
    bool lock_free = true;                ///< the lock event: set while no lock is held
    std::thread::id lock_owner;
};

/// What a link creation reports.
struct LinkInfo {
    std::int32_t link_id = 0;
    AddressFields fields;
    std::uint16_t abort_port = 0;     ///< network order
    std::uint32_t max_recv_size = 0;
    std::int32_t unit_word = 0;       ///< the server's value (older protocol); 0 in VXI-11
};

enum class GenericOp { Trigger, Clear, Remote, Local };

/// Where a server calls back: the callback record of an enable request.
struct CallbackRecord {
    std::uint32_t host_addr = 0;   ///< host byte order
    std::uint16_t host_port = 0;   ///< host byte order
    std::uint32_t prog_num = 0;
    std::uint32_t prog_vers = 1;
    std::uint32_t prog_family = 0;  ///< 0: TCP
    std::uint32_t proc_num = 0;     ///< 30 service request, 31 interrupt
};

inline constexpr std::uint32_t kSrqProcedure = 30;
inline constexpr std::uint32_t kIntrProcedure = 31;

/// One decoded callback.
struct CallbackArgs {
    std::vector<std::uint8_t> handle;
    std::int32_t reason = 0;
    std::int32_t value = 0;
};

class Driver;

/// The protocol layer. Each call is one exchange; the driver holds its mutex
/// around every call. Returns 0, a driver number or the server's error code.
class Protocol {
public:
    virtual ~Protocol() = default;
    virtual int create_sync(Driver& d, LanServer& s) = 0;
    virtual int create_async(Driver& d, LanServer& s) = 0;
    /// clnt_control CLSET_TIMEOUT on one channel; false on failure.
    virtual bool set_timeout(void* client, std::uint32_t seconds) = 0;
    virtual void destroy(LanServer& s) = 0;
    virtual int connect(Driver& d, LanServer& s, std::int32_t client_id, const std::string& device,
                        LinkInfo* out) = 0;
    virtual int disconnect(Driver& d, LanServer& s, std::int32_t lid) = 0;
    virtual int write(Driver& d, LanServer& s, std::int32_t lid, std::uint32_t time, std::int32_t flags,
                      const std::uint8_t* data, std::uint32_t len, std::uint32_t* written) = 0;
    virtual int read(Driver& d, LanServer& s, std::int32_t lid, std::int32_t flags, std::uint32_t time,
                     std::int32_t term, std::uint8_t* buf, std::uint32_t request, std::uint32_t* got,
                     std::int32_t* reason) = 0;
    virtual int generic(Driver& d, LanServer& s, GenericOp op, std::int32_t lid, std::int32_t flags,
                        std::uint32_t time) = 0;
    virtual int readstb(Driver& d, LanServer& s, std::int32_t lid, std::int32_t flags, std::uint32_t time,
                        std::uint8_t* stb) = 0;
    virtual int lock(Driver& d, LanServer& s, std::int32_t lid, std::int32_t flags, std::uint32_t time) = 0;
    virtual int unlock(Driver& d, LanServer& s, std::int32_t lid) = 0;
    virtual int docmd(Driver& d, LanServer& s, std::int32_t lid, std::int32_t flags, std::uint32_t time,
                      std::int32_t cmd, bool network_order, std::int32_t datasize, std::uint32_t length,
                      std::uint8_t* data) = 0;
    virtual int abort(Driver& d, LanServer& s, std::int32_t lid) = 0;
    virtual int set_intr_cond(Driver& d, LanSession& s, std::int32_t cond, std::int32_t value) = 0;
    /// Control codes 0, 6-9, 15 and every code the common table does not list.
    virtual int control_specific(Driver& d, LanSession& s, std::int32_t flags, std::uint32_t time,
                                 std::int32_t code, std::int32_t data_size, std::int32_t length,
                                 std::uint8_t* buffer) = 0;

    // ---- service requests and interrupts --------------------------------
    /// The callback program this build serves.
    virtual std::uint32_t callback_program() const { return 0; }
    /// Whether servers call procedure 31 (interrupts) as well as 30.
    virtual bool serves_interrupts() const { return false; }
    /// The local address (network order) of the server's core channel socket:
    /// the address the server already reaches this computer on.
    virtual std::optional<std::uint32_t> local_address(LanServer&) { return std::nullopt; }
    /// Enables or disables callbacks of one link (mutex held by the caller).
    virtual int enable_callback(Driver&, LanServer&, std::int32_t /*lid*/, bool /*enable*/,
                                const CallbackRecord&, std::uint32_t /*handle*/) {
        return err(LanError::NotSupported);
    }
    /// The callback service is going away: forget what the server knows of it
    /// (mutex held by the caller).
    virtual void release_callback(Driver&, LanServer&) {}
    /// Decodes the arguments of callback procedure 30 or 31; false when malformed.
    virtual bool decode_callback(std::uint32_t /*proc*/, const std::uint8_t* /*args*/, std::size_t /*size*/,
                                 CallbackArgs* /*out*/) {
        return false;
    }
};

class CallbackServer;

/// The process-wide driver state and the entries' bodies.
class Driver {
public:
    explicit Driver(std::unique_ptr<Protocol> protocol);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Entries.
    int open(std::int32_t primary, std::int32_t secondary, std::int32_t protocol, const char* host,
             const char* device, const NvConfig* config, NvSession* out);
    int close(NvSession s);
    int write(NvSession s, std::int32_t flags, std::uint32_t time, const void* data, std::uint32_t length,
              std::uint32_t* written);
    int read(NvSession s, std::int32_t flags, std::uint32_t time, std::int32_t term, void* buffer,
             std::uint32_t length, std::uint32_t* received, std::int32_t* reason);
    int control(NvSession s, std::int32_t flags, std::uint32_t time, std::int32_t code, std::int32_t data_size,
                std::int32_t length, void* buffer);
    int lock(NvSession s, std::int32_t flags, std::uint32_t time);
    int unlock(NvSession s);
    int set_srq_handler(NvSession s, NvSrqHandler handler, intptr_t arg);
    int set_intr_handler(NvSession s, NvIntrHandler handler, intptr_t arg);
    int set_intr_cond(NvSession s, std::int32_t cond, std::int32_t value);
    void set_hooks(const NvHooks* hooks);
    int abort(NvSession s);

    /// Formats and delivers one error report (number 0: without a number).
    void report(int number, const char* message);

    // Mutex discipline: 0, 15 on time-out.
    int take_mutex();
    void release_mutex();

    /// Applies the LAN timeout rules to an operation's time; 0 or 18.
    int apply_lan_timeout(std::uint32_t* time);
    /// Sets the explicit LAN timeout (control 0x60000); value in ms.
    int set_lan_timeout_ms(std::int32_t ms);
    /// Reads the LAN timeout as control 0x60001 answers it.
    std::int32_t get_lan_timeout_ms();
    std::uint32_t current_lan_timeout() const { return lan_timeout_; }

    // For tests and the loader stand-in.
    std::size_t session_count();
    std::size_t server_count();
    /// Handlers installed now (each kind counted separately per session).
    int handler_count();
    /// Port of the callback service (host order); 0 while none runs.
    std::uint16_t callback_port();
    /// Callbacks dropped so far: unknown program, version, procedure or handle, malformed.
    std::uint64_t callbacks_dropped() const { return dropped_.load(); }
    /// Special connections of every server.
    std::size_t special_count();
    /// Stops the callback service and joins its thread (driver unload).
    void shutdown_callbacks();

    /// The enable switch the driver registers with the core (1: deliver, 0: hold).
    static void enable_switch(int enable);
    /// Called by the callback service for one decoded callback.
    void dispatch_callback(std::uint32_t proc, const CallbackArgs& args);
    /// Counts a dropped callback and reports it.
    void drop_callback(int number, const char* message);
    /// Blocks while the core holds interrupt delivery back; false when stop became true.
    bool wait_delivery(const std::atomic<bool>& stop);
    /// Wakes wait_delivery to look at its stop flag.
    void set_delivery_wake();
    /// The callback thread names itself (a default id when it ends).
    void note_callback_thread(std::thread::id id);
    std::shared_ptr<LanSession> find(NvSession s);
    Protocol& protocol() { return *protocol_; }

private:
    friend class DriverAccess;
    friend class CallbackServer;
    friend int lan_abort_exchange(Driver&, LanSession&);
    int connect(LanSession& s, const NvConfig* config);
    void close_conn(LanSession& s);
    void forget_server(const std::shared_ptr<LanServer>& srv);
    bool apply_timeout_to_all(std::uint32_t seconds);
    void first_open(const NvConfig* config);
    int lock_walk(LanSession& self, std::int32_t flags, std::uint32_t time);

    // Service requests (intf_srq.cpp); mutex held where noted.
    int count_handler(bool had, bool has);       // takes the mutex
    int enable_record(LanSession& rec, std::uint32_t proc, bool enable);  // takes the mutex
    int start_callbacks();                       // mutex held
    void stop_callbacks_if_unused();             // mutex held
    std::uint32_t new_handle();                  // table lock held
    void publish(LanSession& rec);               // handle entry from the record's handlers
    void unpublish(std::uint32_t handle);        // removes it and waits for a callback in progress
    int add_special(LanSession& owner, const std::shared_ptr<LanServer>& srv);  // mutex held
    int add_specials_for_intf(LanSession& owner);
    int add_specials_for_device(const std::shared_ptr<LanServer>& srv);       // mutex held
    int remove_specials_for_intf(LanSession& owner);
    int remove_specials_for_device(LanServer& srv);                           // mutex held
    void set_delivery(bool enabled);
    void wait_idle(NvSession token);             // until no handler of the session runs (not on the callback thread)

    std::unique_ptr<Protocol> protocol_;
    std::recursive_timed_mutex mutex_;
    std::condition_variable_any lock_event_;  // notified whenever a session's lock event is set
    std::list<std::shared_ptr<LanSession>> sessions_;
    std::list<std::shared_ptr<LanServer>> servers_;
    std::weak_ptr<LanServer> last_used_;
    NvSession next_token_ = 0;
    bool first_open_done_ = false;
    int report_level_ = 1;
    std::mutex hooks_mutex_;
    std::mutex table_mutex_;  // token lookups; the lists change under both mutexes
    std::mutex abort_mutex_;  // abort exchanges run beside a blocked core exchange
    NvHooks hooks_{};
    std::uint32_t client_timeout_ = 120, server_timeout_ = 25;
    std::atomic<std::uint32_t> lan_timeout_{25};
    std::uint32_t largest_io_ms_ = 0;
    bool explicit_ = false, infinite_ = false;

    // Service requests. The handle table is what callbacks are routed by: a
    // handle is looked up here under table_mutex_, never turned into a pointer.
    struct CallbackTarget {
        NvSession session = 0;  ///< passed to the handler (the owner for a special connection)
        NvSrqHandler srq = nullptr;
        intptr_t srq_arg = 0;
        NvIntrHandler intr = nullptr;
        intptr_t intr_arg = 0;
    };
    std::unordered_map<std::uint32_t, CallbackTarget> handles_;  // table_mutex_
    NvSession in_flight_ = 0;                // session whose handler runs now (table_mutex_)
    std::condition_variable in_flight_done_;  // with table_mutex_
    std::thread::id callback_thread_;        // table_mutex_
    int handler_count_ = 0;                  // mutex_
    std::unique_ptr<CallbackServer> callback_;  // mutex_
    std::mutex delivery_mutex_;
    std::condition_variable delivery_cv_;
    bool delivery_ = true;                   // the interrupt-enable event
    std::atomic<std::uint64_t> dropped_{0};
};

/// Seconds used for "no limit".
inline constexpr std::uint32_t kInfiniteSeconds = 2147483647u;
inline constexpr std::uint32_t kInfiniteMs = 2147483647u;

/// Adds a driver to (or removes it from) those the enable switch reaches.
void register_driver(Driver* d, bool add);

/// The driver behind the exported entries (built with the VXI-11 layer).
Driver& process_driver();

}  // namespace zeta::lan
