// Creating, timing and destroying the core and abort channels of a server.
#include "lan_drivers/rpc_client.h"
#include "lan_drivers/vxi11/std_lancore.h"

namespace zeta::lan::vxi11 {

int Vxi11Protocol::create_sync(Driver& d, LanServer& s) { return rpc::create_sync(d, s, kCoreProgram); }
int Vxi11Protocol::create_async(Driver& d, LanServer& s) { return rpc::create_async(d, s, kAbortProgram); }
bool Vxi11Protocol::set_timeout(void* client, std::uint32_t seconds) { return rpc::set_timeout(client, seconds); }
void Vxi11Protocol::destroy(LanServer& s) { rpc::destroy(s); }

}  // namespace zeta::lan::vxi11
