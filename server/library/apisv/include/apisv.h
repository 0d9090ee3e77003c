// libmoxapisv: the server side of the cluster API, hosted by the group/resource control
// daemon. It listens on "/root/cluster/api/port", serves each connection in a thread of its
// own and answers every request through the host's callback:
//
//     int rc_api_callback(int code, void* in, int insize, void** out, int* outsize);
//     apisv_init(rc_api_callback);   // at start; 0 or a 0x2000000-family code
//     ...
//     apisv_term();                  // at stop; 0x200000d when workers did not end in time
//
// The callback runs concurrently in up to 15 threads (4 per configured server). It gets the
// request data behind the header with the integers the handler reads in host order, may
// place a malloc()ed reply record into *out with its length in *outsize (the library frees
// it), and returns 0 or the daemon's result code, which becomes the reply's status.
//
// Settings: the cluster's keys ("/root/cluster/api/port", "/root/all/num/server", ...) and
// the "apisv" policy: "/root/apisv/log/level", "/root/apisv/log/size",
// "/root/apisv/recv/maxsize" (largest request payload, bytes), "/root/apisv/recv/timeout"
// (milliseconds a started request may take to arrive) and "/root/apisv/allow/clients"
// (addresses or address/prefix, separated by blanks or commas, allowed besides loopback and
// the configured servers' device addresses). A connection from this server itself is
// served only when its socket belongs to root; one peer address holds at most its share
// of the slots (maxcon over the number of servers), and a connection idle for five minutes
// is closed.
#pragma once

#include "mox_export.h"

typedef int (*PAPISVCALLBACK)(int code, void* in, int insize, void** out, int* outsize);

MOX_API int apisv_init(PAPISVCALLBACK callback);
MOX_API int apisv_term(void);
// Inside the callback: 1 when the request came from loopback or a configured server's
// address, 2 from a client admitted only by "/root/apisv/allow/clients" (its address is
// copied into `addr`), 0 outside a request (the host's own in-process calls).
MOX_API int apisv_peer_class(char* addr, int size);
