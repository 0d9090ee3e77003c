// libmoxsnmpmgr: receives SNMP trap datagrams on one UDP port and hands each one, as raw
// bytes, to its user's callback in a thread of its own. It decodes nothing.
//
//     int keep(char* buf, int size) { ...copy...; return 0; }
//     snmpmgr_start(htons(162), keep);     // as root; 0 once the port is bound
//     ...
//     snmpmgr_stop();                       // waits up to 30 s for running callbacks
#pragma once

#include <stdint.h>

#include "mox_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The buffer belongs to the library and is freed when the callback returns; the callback
// runs in a thread of its own per datagram and must be thread-safe. Its result is ignored.
typedef int (*snmpmgr_callback_t)(char* buf, int size);

// port: in network byte order. 0 listening; 6 already started; 1 not root; 1 to 4 the
// listener's start report (4: the port could not be bound); 110 no report within 30 s; a
// log, configuration or thread library code otherwise.
MOX_API int snmpmgr_start(uint16_t port, snmpmgr_callback_t callback);
MOX_API int snmpmgr_stop(void);
MOX_API int libmoxsnmpmgr_init(void);
MOX_API int libmoxsnmpmgr_term(void);
// The bytes as lower-case hexadecimal in the next of 100 slots (valid until it is reused
// 100 calls later); null for a length outside 1 to 511.
MOX_API const char* snmpmgr_buff2str(const void* bytes, int length);

#ifdef __cplusplus
}
#endif
