// A server of the older LAN RPC protocol in front of simulated analyzers, as a
// LAN-to-GPIB gateway of the generation before VXI-11 offers them: the core
// channel, the abort channel (a port of its own) and calls back to the
// clients' callback programs for service requests (procedure 30) and
// interrupts (procedure 31).
//
// Device names: "inst0".."instN" reach analyzer 0..N; the interface name
// ("gpib0") the bus itself and "gpib0,A" the analyzer at bus address A; the
// empty name the server as a whole (it hears every analyzer's service
// requests). A link reply states the address fields itself (type 9 kind 2 for
// instN with the analyzer index as unit word; 1/1 for the interface; 1/2 with
// the bus address behind it; 9/1 for the server).
//
// Callbacks go only to the address the client's core connection comes from,
// so the server cannot be made to call a third party. Interrupts: condition 1
// (service request, on by default; lan_set_intr_cond value 0 turns it off)
// is reported with reason 1 and the status byte as value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simulator/instrument.h"

namespace zeta::sim::lanrpc {

struct ServedInstrument {
    std::shared_ptr<Instrument> instrument;
    int gpib_address = -1;  ///< bus address behind the interface name; -1: index + 1
};

struct ServerConfig {
    std::vector<ServedInstrument> instruments;
    std::string interface_name = "gpib0";   ///< empty: no gateway names
    std::string listen_address = "127.0.0.1";  ///< dotted IPv4 address to listen on
    std::uint16_t core_port = 0;            ///< 0: an ephemeral port
    std::uint16_t abort_port = 0;           ///< 0: an ephemeral port
    std::uint32_t max_recv_size = 65536;    ///< largest lan_write data accepted (at least 1)
    bool register_with_portmapper = false;  ///< pmap_set both programs (failure ignored)
    /// Fault for client tests: a lan_read returns up to this many bytes more than asked for.
    std::uint32_t read_reply_extra = 0;
};

/// Where a client asked to be called back.
struct CallbackSeen {
    std::uint32_t host_addr = 0;  ///< host byte order, as the request carried it
    std::uint16_t host_port = 0;
    std::uint32_t proc_num = 0;
    bool accepted = false;
};

/// One request as it arrived (for tests that check what a client sent).
struct RequestSeen {
    std::uint32_t proc = 0;
    long lid = 0;
    std::uint32_t timeout = 0;   ///< the request's time field, when it has one
    int flags = 0;
    long cmd = 0;                ///< lan_docmd
    int enable = 0;              ///< lan_set_callback
    std::uint32_t proc_num = 0;  ///< lan_set_callback: the procedure to call back
};

class Server {
public:
    static std::unique_ptr<Server> start(const ServerConfig& config, std::string* error = nullptr);
    virtual ~Server() = default;

    /// Closes the listeners and every connection, ends blocked reads and joins the threads. Idempotent.
    virtual void stop() = 0;
    virtual std::uint16_t core_port() const = 0;
    virtual std::uint16_t abort_port() const = 0;
    virtual bool registered_with_portmapper() const = 0;
    virtual std::size_t link_count() const = 0;
    virtual std::vector<std::string> device_names() const = 0;
    /// The last lan_set_callback request with enable set (for tests).
    virtual CallbackSeen last_callback() const = 0;
    /// Callbacks sent so far (procedures 30 and 31).
    virtual std::size_t callbacks_sent() const = 0;
    /// The last 1000 requests of the core channel with a link, in order.
    virtual std::vector<RequestSeen> requests() const = 0;
};

}  // namespace zeta::sim::lanrpc
