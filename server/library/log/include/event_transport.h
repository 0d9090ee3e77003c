// Receive side of the event transports, for moxevent (static target `moxeventtp`):
// the UNIX datagram socket "<install path>/tmp/sockevent", a UDP port on 127.0.0.1, or a
// System V message queue. Typical loop:
//
//     EVENT_CONFIG_INFO conf{};  event_read_config(&conf, instpath);   // or fill it
//     event_set_config(&conf, instpath);
//     if (conf.method == EVENTC_METHOD_MQ) event_cre_msqkey(dir, file, dmode, fmode);
//     int fd;  if (event_createsocket(&fd, conf.port) != 0) exit(15);
//     EVENTC_LOG_INFO rec;
//     for (;;) {
//         memset(&rec, 0, sizeof rec);
//         if (event_request(fd, &rec, sizeof rec) != 0) continue;   // 2 quiet, 4 bad
//         if (event_conv_byteorder(&rec, 0) || event_chkrequest(&rec) ||
//             event_conv_byteorder(&rec, 1)) continue;               // dropped
//         ... dispatch on rec.dest (host order now)
//     }
//     event_closesocket(fd);
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "eventc.h"
#include "mox_export.h"

typedef struct EVENT_CONFIG_INFO {
    int32_t port;
    int32_t method;      // eventc_method_val
    int32_t msqsize;     // queue capacity in MiB
    int32_t msqipcmode;  // queue permission bits
    int32_t msqopt;      // msgrcv flags
    int32_t reserve;
} EVENT_CONFIG_INFO;

// Queue key settings with their defaults, as the daemon reads them.
typedef struct EVENT_MSQKEY_INFO {
    char dir[1024];    // "/root/cluster/event/msq/key/dir", "work/ipc"
    char file[256];    // "/root/cluster/event/msq/key/file", "msgq.key"
    int32_t dirmode;   // 0755
    int32_t filemode;  // 0644
} EVENT_MSQKEY_INFO;

#define EVENT_TP_SUCCESS 0
#define EVENT_TP_QUIET 2  // event_request: nothing within a second
#define EVENT_TP_ERROR 4

#ifdef __cplusplus
extern "C" {
#endif

// Reads method, port and queue settings through libmoxxml (policies "cluster", "event" and
// mox.conf); the method is required, the port too for method 1. 0 or 4.
int event_read_config(EVENT_CONFIG_INFO* conf, EVENT_MSQKEY_INFO* msq);
// Sets the settings and install path the functions below use.
void event_set_config(const EVENT_CONFIG_INFO* conf, const char* instpath);
int event_cre_msqkey(const char* dir, const char* file, int dirmode, int filemode);
int event_createsocket(int* fd, int port);
// 0 a record, 2 a quiet second (or an empty no-wait queue read), 4 otherwise.
int event_request(int fd, EVENTC_LOG_INFO* buf, int size);
int event_chkrequest(const EVENTC_LOG_INFO* rec);
// stage 0: dest, pid, tid; stage 1: the body (and the alert level mapping for type 5);
// stage 2: both. 0, or 1 for an unknown stage or a type above 7.
int event_conv_byteorder(EVENTC_LOG_INFO* rec, int stage);
// Closes the socket; for the queue, removes it.
void event_closesocket(int fd);

#ifdef __cplusplus
}
#endif
