// The interconnect connector: a connected TCP socket to the mirror agent of a server, over
// the first of that server's interconnects (in priority order) whose address answers a ping,
// bound to this server's own address on the same interconnect.
#pragma once

#include "mox_export.h"

#define IC_API_ERR_PARAM 0x1000002
#define IC_API_ERR_ALLOC 0x1000003
#define IC_API_ERR_BUFFER 0x1000006
#define IC_API_ERR_NOTFOUND 0x1000007  // no own address on the interconnect, or no candidate
#define IC_API_ERR_NOTINIT 0x1000008
#define IC_API_ERR_NOTCONN 0x1000009  // no interconnect could be connected
#define IC_API_ERR_RANGE 0x100000B
#define IC_API_ERR_SOCK 0x100000C
#define IC_API_ERR_CONFIG 0x1000010
#define IC_API_ERR_DOWN 0x1000011  // no usable interconnect (node manager present)
#define IC_API_ERR_UNLOCK 0x1000012

#define IC_API_MAX_TOUT 86400

extern "C" {

MOX_EXPORT int ic_api_init(void);
MOX_EXPORT int ic_api_term(void);
MOX_EXPORT int ic_api_setport(int port);
MOX_EXPORT int ic_api_settout(unsigned int seconds);
MOX_EXPORT int ic_api_set_ping_tout(unsigned int seconds);
MOX_EXPORT int ic_api_connect(const char* server, int* sock);
MOX_EXPORT int ic_api_close(int sock);

}  // extern "C"
