// moxaltd, the alert synchronisation daemon: the server list from the cluster
// configuration, the receive loop with its dispatch of datagrams and the periodic actions
// that the timer thread asks for. The protocol itself lives in libmoxalertlog.
#pragma once

#include <atomic>

#include "moxalertmsg.h"
#include "moxlog.h"

#define ALTD_LOG(level, ...) \
    log_write(alt_log_handle, (level), eid, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Run flag: cleared by the stop handler; the loop and the timer thread end on it. Atomic
// (and lock-free, so a signal handler may store it) because both threads read it.
extern std::atomic<int> is_service;
extern std::atomic<int> stop_signal_number;
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// Builds or refreshes local_svr and server_list_head from the configuration and queues the
// servers that are new; 0 or -1.
int create_svrlist(void);

// Receive loop until is_service is 0; 0 after a stop, -1 when it could not start.
int daemon_main(void);

// The receive rules and the dispatch of one datagram of len bytes held in buf (room for
// AL_MSG_MAX_DATAGRAM + AL_MSG_TRAILER_LEN + 1 bytes) from addr (text) and source port;
// with a cluster key its trailer is checked and cut off first. 0, or -1 when refused or
// its handler failed.
int message_handle(char* buf, int len, const char* addr, int port);
