// libmoxsnmpmgr: receives SNMP trap datagrams on one UDP port, on the local addresses that
// face the configured BMCs, from those BMCs only (with a BMC's community where one is
// configured), and hands each one, as raw bytes, to its user's callback in one of a fixed
// set of worker threads. It decodes nothing else. Without a configured BMC it refuses every
// trap and says so at start.
//
//     int keep(char* buf, int size) { ...copy...; return 0; }
//     snmpmgr_start(htons(162), keep);     // as root; 0 once the port is bound
//     ...
//     snmpmgr_stop();                       // waits up to 30 s for the queued callbacks
#pragma once

#include <stdint.h>

#include "mox_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The buffer belongs to the library and is reused when the callback returns; callbacks run
// in several worker threads at once and must be thread-safe. Their result is ignored. What
// arrives while 1024 datagrams wait for a callback is dropped and counted in the log.
typedef int (*snmpmgr_callback_t)(char* buf, int size);

// port: in network byte order. 0 listening, or refusing every trap for want of a BMC
// address; 6 already started; 1 not root; 3 or 4 the listener's start report (4: the port
// could not be bound, or no BMC address can be reached); 110 no report within 30 s; a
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
