// The monitor's RPC client: one socket of its own per client, every step (the port
// mapper's answer, the connect, each call) bounded by the monitor's time-out and ended at
// once by a stop. The library's own clients wait out their time-outs through a stop
// (they retry an interrupted wait) and ask the port mapper without a bound of ours.
#pragma once

#include <netinet/in.h>
#include <rpc/rpc.h>

#include <cstdint>
#include <memory>

#include "cs_fd.h"

struct NfsClient {
    cs::UniqueFd sock;
    bool stream = true;
    uint32_t prog = 0;
    uint32_t vers = 0;
    uint32_t xid = 0;
    // Where a datagram goes: the socket is never connected, as a server may answer from
    // another of its addresses.
    sockaddr_in peer{};
    AUTH* auth = nullptr;
    struct rpc_err last {};  // the last call's failure
    ~NfsClient();
};

// The port the port mapper at `addr` (its port ignored) gives for the program: 0 when it
// does not know it or cannot be asked, with errno and the library's creation error
// (rpc_createerr) set as its own lookup sets them.
int nfs_getport(sockaddr_in addr, uint32_t prog, uint32_t vers, int protocol, int seconds);

// A client over TCP or UDP; `addr`'s port 0 asks the port mapper first. Null on failure,
// with rpc_createerr set.
std::unique_ptr<NfsClient> nfs_client_create(sockaddr_in addr, uint32_t prog, uint32_t vers,
                                             bool stream, int seconds);

// One call allowed `seconds` (over UDP sent again every `retry` seconds until then).
enum clnt_stat nfs_call(NfsClient* client, uint32_t proc, xdrproc_t args, void* argp,
                        xdrproc_t results, void* resp, int seconds, int retry);
