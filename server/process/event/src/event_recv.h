// Receiving records with their sender (see event_recv.cpp).
#pragma once

#include "event.h"

// Asks the transport to carry sender credentials; 0 or 4.
int event_prepare_receiver(int fd, int method);
// 0 a record (sender filled in), 2 a quiet second, 4 a bad datagram or interrupted wait.
int event_receive(int fd, int method, EVENTC_LOG_INFO* buf, event_sender* sender);
// The same without waiting: 2 at once when nothing is queued (and for other transports).
int event_receive_queued(int fd, int method, EVENTC_LOG_INFO* buf, event_sender* sender);
// A descriptor the one-second wait also ends on (the spool directory's watch).
void event_set_wake_fd(int fd);
// How many records the socket's queue holds, which the pauses between looks keep below.
void event_set_queue_bound(int records);
