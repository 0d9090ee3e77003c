// The system-resource agent's control record and the calling contract of its plug-in
// entries: a plug-in of a service whose name begins with "_bi" receives the record.
#pragma once

#include <cstdint>

extern "C" {

struct service_control;

struct main_daemon_control {
    uint32_t check_interval;
    service_control* service_control_top;
    char service_file_name[1024];
    char retry_over_action[128];
    char tracelog_file_path[1024];
    uint32_t tracelog_size;
    int32_t heartbeat_timeout;
    int32_t util_cmd_timeout;
};
// In the daemon's memory only: its pointer makes it 2208 bytes on x86_64.
static_assert(sizeof(main_daemon_control) == 2208);

// Entries of "_bi" services and of any other service; the argument text is a modifiable
// copy of at most 8192 characters.
typedef int32_t (*srad_bi_entry)(main_daemon_control* control, char* arg, int32_t previous);
typedef int32_t (*srad_entry)(char* arg, int32_t previous);
}
