// The ten entries the system-resource agent calls by name (prefix "_bi_srmonitor"). They
// run in the agent's own process (direct calls): the samples and settings they keep would
// be lost in a forked child.
#include "moxsrad.h"
#include "srm.h"

#define SRM_ENTRY __attribute__((visibility("default")))

extern "C" {
SRM_ENTRY int32_t _bi_srmonitor_init(main_daemon_control*, char* arg, int32_t) {
    return frame_init(arg);
}
SRM_ENTRY int32_t _bi_srmonitor_monitor(main_daemon_control*, char*, int32_t) {
    return srmonitor_mon_monitor();
}
SRM_ENTRY int32_t _bi_srmonitor_analyze(main_daemon_control*, char*, int32_t) {
    return srmonitor_ana_analyze();
}
SRM_ENTRY int32_t _bi_srmonitor_store_data(main_daemon_control*, char*, int32_t) {
    return srmonitor_mon_store_data();
}
SRM_ENTRY int32_t _bi_srmonitor_action(main_daemon_control*, char*, int32_t) {
    return srmonitor_act_action();
}
SRM_ENTRY int32_t _bi_srmonitor_disk_monitor(main_daemon_control*, char*, int32_t) {
    // A pass that could not be set up is no reason for the agent to call the actions.
    srmonitor_disk_monitor();
    return 0;
}
SRM_ENTRY int32_t _bi_srmonitor_disk_analyze(main_daemon_control*, char*, int32_t) {
    return srmonitor_disk_analyze();
}
SRM_ENTRY int32_t _bi_srmonitor_logctl(main_daemon_control*, char* arg, int32_t) {
    return frame_logctl(arg);
}
SRM_ENTRY int32_t _bi_srmonitor_background_off(main_daemon_control*, char*, int32_t) {
    g_background_mode = 0;
    return 0;
}
SRM_ENTRY int32_t _bi_srmonitor_quit(main_daemon_control*, char*, int32_t) {
    return frame_quit();
}
}
