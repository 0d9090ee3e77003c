// Group-manager services answered on behalf of peers (see gmint_api.h). The CPU-frequency
// control is not in use on this build, so its answers are the "not in use" ones.
#include "gmint_api.h"

#include <cstring>
#include <string>
#include <vector>

#include "cpuctrl.h"
#include "gmint.h"
#include "rc.h"
#include "rc_side.h"
#include "shmrm.h"

// The figures the resource data thread published last; RC_ERROR_OTHER when no group uses
// the prediction (the peer then reads use 0).
int rc_gmint_rscdata_get(RDL_RSC_DATA_SRV* data) {
    std::lock_guard lk(rc_rscdata_mutex);
    if (g_rscdata == nullptr) return RC_ERROR_OTHER;
    *data = *g_rscdata;
    return 0;
}

int rc_gmint_checkrsc_stat(int* bpending, int* bfailure) {
    *bpending = 0;
    *bfailure = 0;
    std::vector<std::string> names;
    if (int r = rc_enum_rsc_names("", &names); r != 0) return r;
    for (const std::string& n : names) {
        int stat = 0;
        if (shmrm_getrscstat(nullptr, nullptr, n.c_str(), &stat) != 0) continue;
        if (stat == MOX_STATUS_ONLINE_PENDING || stat == MOX_STATUS_OFFLINE_PENDING) *bpending = 1;
        if (stat == MOX_STATUS_ONLINE_FAILURE || stat == MOX_STATUS_OFFLINE_FAILURE) *bfailure = 1;
    }
    return 0;
}
