// Modules not built yet: the analysis of the samples answers as an idle module would
// (nothing held, nothing found), so the frame, its entries, the sampling, the settings,
// disk capacity and the actions run.
#include <string>

#include "moxxml.h"
#include "srm.h"
#include "srm_action.h"
#include "srm_ana_conf.h"
#include "srm_diskcap.h"

int32_t g_analyze_result = 0;
int32_t g_srm_action_type = 0;

int srm_ana_result_check(int32_t kind, int32_t result) {
    if (result != 0)
        g_analyze_result |= kind;
    else
        g_analyze_result &= ~kind;
    return g_analyze_result;
}

int srmonitor_ana_analyze() {
    return 0;
}
int srmonitor_ana_logctl(uint64_t, int32_t) {
    return 0;
}
void srmonitor_ana_quit() {}

void srm_act_collect(std::vector<srm_act_proc_entry>&, srm_act_sys_entry&) {}

// The disk-capacity entries and the script of the one "sraw" monitor of the cluster
// configuration, until the reader of its other settings reads them in its place.
void srm_diskcap_read_cluster_settings() {
    if (xmllib_init("sraw") == 0 && xmllib_load_config() == 0) {
        int size = 0;
        if (xmllib_enum_value("/root/monitor/sraw", nullptr, &size) == MOX_XMLERR_NOTENOUGH_SIZE &&
            size == MOXXML_ENUM_ENTRY_LEN) {
            char name[MOXXML_ENUM_ENTRY_LEN] = "";
            if (xmllib_enum_value("/root/monitor/sraw", name, &size) == 0) {
                int tsize = 0, tnum = 0;
                srm_diskcap_read_builder_xmlfile(&tsize, &tnum, name);
                const std::string key = std::string("/root/monitor/sraw@") + name +
                                        "/parameters/system/action/script_exec";
                char script[1025] = "";
                int len = sizeof script;
                if (xmllib_get_value(key.c_str(), MOXXML_VALUE_STRING, script, &len) == 0)
                    srm_ana_form_script_commands(script);
            }
        }
        xmllib_unload_config();
    }
    xmllib_term();
}
