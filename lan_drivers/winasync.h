// The callback service: the one thread per process on which instrument servers
// call back the program this build serves (service requests, interrupts).
#pragma once

#include <cstdint>
#include <memory>

namespace zeta::lan {

class Driver;

/// Listens on every interface on a port of the system's choice, reads ONC RPC
/// calls off the servers' callback connections one at a time and hands
/// procedures 30 and 31 of the callback program to the driver. Calls are
/// read only while the core lets interrupts through; the rest wait in their
/// sockets. Nothing it receives can end the process.
class CallbackServer {
public:
    /// Starts the service; nullptr with the error reported and *number set.
    static std::unique_ptr<CallbackServer> start(Driver& driver, std::uint32_t program, int* number);
    ~CallbackServer();
    CallbackServer(const CallbackServer&) = delete;
    CallbackServer& operator=(const CallbackServer&) = delete;

    /// Ends the thread and closes the port and every callback connection.
    /// Joins the thread, unless called from it (from a handler): then the
    /// thread ends by itself once the handler returns.
    void stop();
    std::uint16_t port() const;

    struct State;

private:
    explicit CallbackServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace zeta::lan
