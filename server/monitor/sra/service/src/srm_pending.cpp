// Modules not built yet: the actions and disk capacity answer as an idle module would (nothing
// held, nothing found), so the frame, its entries, the sampling and the settings run.
#include "srm.h"
#include "srm_ana_conf.h"

int srmonitor_diskcap_mon_init(const char*) {
    return 0;
}
int srmonitor_diskcap_ana_init(const char*) {
    return 0;
}
int srm_diskcap_read_builder_xmlfile(int*, int*, const char*) {
    return 0;
}
int srmonitor_act_init() {
    return 0;
}
int srm_act_init_configuration() {
    return 0;
}
int srm_act_init_set_config(const char*, int) {
    return 0;
}
int srm_act_conf_script(const char*, int) {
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
