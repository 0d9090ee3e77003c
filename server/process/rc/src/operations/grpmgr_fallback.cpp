// The group manager's forms of the autonomic and site choices: it holds group records.
#include "gmint.h"
#include "grpmgr_local.h"
#include "rc.h"
#include "rc_side.h"

bool rc_anm_list_present(void) {
    return g_autonomiclist != nullptr;
}

int rc_gmint_getstrtnode_anm(MOX_GRP_INFO* info, int num, char* srvname) {
    RcGrpInfo g;
    if (int ret = rc_grp_info_read(info->name, &g); ret != 0) return ret;
    return rc_gmint_getstrtnode_anm(info->name, &g, num, srvname);
}

int rc_gmint_getstrtnode_site(MOX_GRP_INFO* info, int num, int manual, char* srvname) {
    RcGrpInfo g;
    if (int ret = rc_grp_info_read(info->name, &g); ret != 0) return ret;
    return rc_gmint_getstrtnode_site(info->name, &g, num, manual, srvname);
}
