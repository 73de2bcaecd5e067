// A VXI-11 server in front of simulated analyzers: the core channel (TCP), the
// abort channel (TCP, on a port of its own) and calls back to the clients'
// interrupt servers for service requests. It listens on 127.0.0.1 only.
//
// Device names: "inst0".."instN" reach analyzer 0..N; the interface name
// ("gpib0" by default) reaches the simulated bus itself and "gpib0,A" the
// analyzer at bus address A. Every connection has its own thread, so a read
// that waits for a sweep blocks nothing but its own connection; device_abort
// arrives on another connection and ends it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simulator/instrument.h"

namespace zeta::sim::vxi11 {

/// One analyzer behind the server.
struct ServedInstrument {
    std::shared_ptr<Instrument> instrument;
    int gpib_address = -1;  ///< bus address behind the interface name; -1: index + 1
};

struct ServerConfig {
    std::vector<ServedInstrument> instruments;
    std::string interface_name = "gpib0";   ///< empty: no gateway names
    std::uint16_t core_port = 0;            ///< 0: an ephemeral port
    std::uint16_t abort_port = 0;           ///< 0: an ephemeral port
    std::uint32_t max_recv_size = 65536;    ///< largest device_write data accepted (at least 1)
    bool register_with_portmapper = false;  ///< pmap_set both programs (failure ignored)
    /// Fault for client tests: a device_read returns up to this many bytes more
    /// than its requestSize asked for (0: requestSize is honoured).
    std::uint32_t read_reply_extra = 0;
    /// For fuzzing: every interrupt channel goes to this loopback port, whatever port
    /// the client names, so that the server calls nothing else on the machine (0: the
    /// client's port).
    std::uint16_t interrupt_port = 0;
};

class Server {
public:
    /// Binds, listens and starts serving; nullptr with *error set on failure.
    static std::unique_ptr<Server> start(const ServerConfig& config, std::string* error = nullptr);
    virtual ~Server() = default;

    /// Closes the listeners and every connection, ends blocked reads, joins the
    /// threads and unregisters from the port mapper. Idempotent; the destructor calls it.
    virtual void stop() = 0;
    virtual std::uint16_t core_port() const = 0;
    virtual std::uint16_t abort_port() const = 0;
    /// Whether pmap_set succeeded for the core program.
    virtual bool registered_with_portmapper() const = 0;
    /// Links open now (for tests).
    virtual std::size_t link_count() const = 0;
    /// Device names the server answers, in order ("inst0", ..., "gpib0", "gpib0,1", ...).
    virtual std::vector<std::string> device_names() const = 0;
};

}  // namespace zeta::sim::vxi11
