// Modules not built yet: analysis, actions and disk capacity answer as an idle module
// would (nothing held, nothing found), so the frame, its entries and the sampling run.
#include "srm.h"

int srmonitor_diskcap_mon_init(const char*) {
    return 0;
}
int srmonitor_diskcap_ana_init(const char*) {
    return 0;
}
int srmonitor_ana_init(const char*) {
    return 0;
}
int srmonitor_ana_analyze() {
    return 0;
}
int srmonitor_ana_logctl(uint64_t, int32_t) {
    return 0;
}
void srmonitor_ana_quit() {}
int srmonitor_act_init() {
    return 0;
}
int srmonitor_act_action() {
    return 0;
}
void srmonitor_act_quit() {}
int srmonitor_disk_monitor() {
    return 0;
}
int srmonitor_disk_analyze() {
    return 0;
}
int srmonitor_diskmon_logctl(uint64_t, int32_t) {
    return 0;
}
int srmonitor_diskana_logctl(uint64_t, int32_t) {
    return 0;
}
void srm_diskcap_quit() {}
