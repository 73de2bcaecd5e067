// Creating, timing and destroying the core and abort channels of a server.
#include "lan_drivers/lanrpc/lancore.h"

namespace zeta::lan::lanrpc {

int LanRpcProtocol::create_sync(Driver& d, LanServer& s) { return rpc::create_sync(d, s, kCoreProgram); }
int LanRpcProtocol::create_async(Driver& d, LanServer& s) { return rpc::create_async(d, s, kAbortProgram); }
bool LanRpcProtocol::set_timeout(void* client, std::uint32_t seconds) { return rpc::set_timeout(client, seconds); }
void LanRpcProtocol::destroy(LanServer& s) { rpc::destroy(s); }

}  // namespace zeta::lan::lanrpc
