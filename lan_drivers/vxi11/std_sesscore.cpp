// Creating, timing and destroying the core and abort channels of a server.
#include <arpa/inet.h>

#include "lan_drivers/no_sigpipe.h"
#include "lan_drivers/vxi11/std_lancore.h"

namespace zeta::lan::vxi11 {

namespace {
CLIENT* create(std::uint32_t address, std::uint16_t port, unsigned long program) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = port;
    int sock = RPC_ANYSOCK;
    return clnttcp_create(&sa, program, 1, &sock, 0, 0);
}
}  // namespace

int Vxi11Protocol::create_sync(Driver& d, LanServer& s) {
    if (s.core != nullptr) {
        d.report(5, "sync already in use");
        return err(LanError::Param);
    }
    CLIENT* c = create(s.address, s.port, kCoreProgram);
    if (c == nullptr) {
        d.report(3, clnt_spcreateerror("core connect failed"));
        return err(LanError::NoClient);
    }
    s.core = c;
    return 0;
}

int Vxi11Protocol::create_async(Driver& d, LanServer& s) {
    if (s.abort != nullptr) {
        d.report(5, "async already in use");
        return err(LanError::Param);
    }
    // The abort port comes from the link reply; 0 would ask the port mapper
    // for the abort program, which is what a server without one expects.
    CLIENT* c = create(s.address, s.abort_port, kAbortProgram);
    if (c == nullptr) {
        d.report(3, clnt_spcreateerror("async connect failed"));
        return err(LanError::NoClient);
    }
    s.abort = c;
    return 0;
}

bool Vxi11Protocol::set_timeout(void* client, std::uint32_t seconds) {
    if (client == nullptr) return true;
    timeval tv{static_cast<time_t>(seconds > kMaxRpcSeconds ? kMaxRpcSeconds : seconds), 0};
    return clnt_control(static_cast<CLIENT*>(client), CLSET_TIMEOUT, reinterpret_cast<char*>(&tv)) != 0;
}

void Vxi11Protocol::destroy(LanServer& s) {
    const NoSigpipe no_sigpipe;
    if (s.abort != nullptr) clnt_destroy(static_cast<CLIENT*>(s.abort));
    if (s.core != nullptr) clnt_destroy(static_cast<CLIENT*>(s.core));
    s.abort = nullptr;
    s.core = nullptr;
}

}  // namespace zeta::lan::vxi11
