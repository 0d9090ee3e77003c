// Realtime push (realtime.cpp): the hand-over of a "RealTimeRefresh" connection from the
// connection reader, the realtime thread with both watches, and the counters it raises.
#pragma once

#include <atomic>

#include "webmc.h"

// Raised on every alert time-information change; read by the alert time-information answer.
extern std::atomic<int> event_alert_timeinfo_flag;

// Takes the socket of the slot `cn` (whose address it checks) for good: registered,
// refused with an answer, or closed.
int create_realtime_update_connect(connection* cn, int sockfd);
// Reads what a push client has sent since the last look (non-blocking): answers each
// heartbeat; the count answered, or -1 when the connection is to be dropped.
int read_push_heartbeats(int fd, const char* ip);
// Sends all of buf within `timeout` seconds in all; len, or -1.
int send_message(int s, const char* buf, int len, int flags, int timeout);
int realtime_start();
void realtime_stop();
