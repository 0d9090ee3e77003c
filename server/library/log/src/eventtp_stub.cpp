// Temporary: no transport opens until the receive side lands.
#include "event_transport.h"

// Makes configuration, receiving and checking fail at once, so a caller gets no settings and
// accepts no record; event_createsocket still sets a given descriptor to -1, and closing does
// nothing.
int event_read_config(EVENT_CONFIG_INFO*, EVENT_MSQKEY_INFO*) { return EVENT_TP_ERROR; }
void event_set_config(const EVENT_CONFIG_INFO*, const char*) {}
int event_cre_msqkey(const char*, const char*, int, int) { return EVENT_TP_ERROR; }
int event_createsocket(int* fd, int) {
    if (fd) *fd = -1;
    return EVENT_TP_ERROR;
}
int event_request(int, EVENTC_LOG_INFO*, int) { return EVENT_TP_ERROR; }
int event_chkrequest(const EVENTC_LOG_INFO*) { return EVENT_TP_ERROR; }
int event_conv_byteorder(EVENTC_LOG_INFO*, int) { return 1; }
void event_closesocket(int) {}
