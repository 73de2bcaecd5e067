// An ONC RPC client over a connected TCP socket, for the driver's core and abort
// channels. It is a CLIENT as the RPC run time defines one (the rpcgen stubs,
// clnt_control, clnt_sperror and clnt_destroy work on it), with what the driver
// needs of the run time's own TCP client done differently:
//
//   - writes use MSG_NOSIGNAL, so a server that went away gives the call an error and
//     never raises SIGPIPE; the calling thread's signal mask is left alone (the run
//     time's client masks every signal around each call);
//   - a reply is read without a poll before each read: the time limit is the socket's
//     receive timeout, set when the limit changes;
//   - the bytes of a large opaque item (a device_read block) go from the socket
//     straight into the caller's storage, without passing through a record buffer.
//
// Replies to earlier calls that were sent without waiting (a zero time limit) are
// skipped by their transaction id, as the run time does.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

namespace zeta::lan::rpc {

/// A client of program/version over fd (connected, blocking). The client owns fd
/// only after CLSET_FD_CLOSE, as with the run time's clients. nullptr with
/// rpc_createerr set when it cannot be made.
CLIENT* stream_client_create(int fd, unsigned long program, unsigned long version);

/// True for a client made by stream_client_create.
bool is_stream_client(const CLIENT* c);

}  // namespace zeta::lan::rpc
