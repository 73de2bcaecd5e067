// The gateway's VXI-11 server: the core channel and the abort channel over TCP, in
// front of this computer's I/O objects (no interrupt channel: create_intr_chan and
// device_enable_srq answer "not supported").
//
// A link's device name is turned into an instrument address by the gateway rules
// (gateway_rules.h) and the I/O object comes from the I/O manager by that address;
// links to the same address share one I/O object, opened by the first link and
// closed with the last. Calls on one device run one at a time. device_write hands
// the bytes to the I/O object as they came (no terminator added); device_read
// reads one whole response from it (GPIB: up to END; serial: up to the line
// terminator or the read buffer) and hands it out in pieces of at most
// requestSize, with END on the last piece of a complete response.
//
// Every connection is checked against the allow rule before anything is read
// from it; a refused peer is logged and closed. Sizes are bounded: a call record
// of at most 1 MiB, device_write data up to the advertised maxRecvSize, device
// names up to 128 characters, at most 64 connections and 256 links.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/zeta-gateway/gateway_rules.h"
#include "io_contract/interfaces.h"
#include "platform/automation/unknown.h"

namespace zeta::gateway {

/// Opens the I/O object of an address; false with *why set when it cannot.
using DeviceOpener = std::function<bool(const std::string& address, automation::ComPtr<io::IIO>* io, std::string* why)>;

struct ServerConfig {
    DeviceMap devices;
    DeviceOpener open;
    std::uint32_t listen_address = 0x7F000001;  ///< host order; 127.0.0.1 by default
    std::vector<Network> allowed;                ///< peers besides loopback
    std::uint16_t core_port = 0;                 ///< 0: ephemeral
    std::uint16_t abort_port = 0;                ///< 0: ephemeral
    std::uint32_t max_recv_size = 65536;         ///< largest device_write data accepted
    bool register_with_portmapper = false;
    /// One line per event worth a note (refused peers, links, failures); may be empty.
    std::function<void(const std::string&)> log;
};

class Server {
public:
    /// Binds, listens and serves; nullptr with *error set on failure.
    static std::unique_ptr<Server> start(ServerConfig config, std::string* error = nullptr);
    virtual ~Server() = default;
    /// Closes the listeners and the connections, joins the threads, and takes our
    /// own port-mapper entries back. Idempotent.
    virtual void stop() = 0;
    virtual std::uint16_t core_port() const = 0;
    virtual std::uint16_t abort_port() const = 0;
    /// Whether our entries went into the port mapper (never when another server's were there).
    virtual bool registered_with_portmapper() const = 0;
    /// Why registration did not happen ("no port mapper", "already registered by another server").
    virtual std::string portmapper_note() const = 0;
};

}  // namespace zeta::gateway
