// The API request frame: the table of the 79 callback codes with the smallest request each
// accepts, and the callback the API server library calls for every request.
//
// Codes a peer could use to stop or end a server (talk, server and cluster stop, final
// action, fast heartbeat time-out) are served only to loopback and the configured servers,
// which the API server admits from this server itself only for root (any local user can
// reach loopback); a client admitted by the allow-list alone is refused them. Calls made
// inside the daemon do not pass through here and are not affected.
#include <cstdlib>

#include "api.h"
#include "apisv.h"
#include "moxxml_hold.h"
#include "rc.h"

namespace {

constexpr int kCodes = 79;

bool privileged(int code) {
    return code == 0 || code == 7 || code == 8 || code == 52 || code == 77;
}

}  // namespace

// Rows without a handler are codes whose handlers are not built yet; they are refused.
const rc_ctl_callback rc_api_ctl_callbacks[kCodes] = {
    /* 0 */ {0, rc_api_rctalk_callback},
    /* 1 */ {260, rc_api_rsc_restart},
    /* 2 */ {260, rc_api_grp_restart},
    /* 3 */ {260, rc_api_grp_start},
    /* 4 */ {260, rc_api_grp_stop},
    /* 5 */ {516, rc_api_grp_move},
    /* 6 */ {516, rc_api_grp_failover},
    /* 7 */ {4, rc_api_srv_stop},
    /* 8 */ {4, rc_api_allsrv_stop},
    /* 9 */ {8, rc_api_to_extend},
    /* 10 */ {8, rc_api_allto_extend},
    /* 11 */ {0, rc_api_enum_srv},
    /* 12 */ {0, rc_api_enum_grp},
    /* 13 */ {0, rc_api_enum_rsc},
    /* 14 */ {0, rc_api_enum_mon},
    /* 15 */ {0, rc_api_enum_ic},
    /* 16 */ {0, rc_api_get_mox_info},
    /* 17 */ {0, rc_api_get_moxadd_info},
    /* 18 */ {1, rc_api_get_srv_info},
    /* 19 */ {1, rc_api_get_grp_info},
    /* 20 */ {1, rc_api_get_rsc_info},
    /* 21 */ {1, rc_api_get_mon_info},
    /* 22 */ {1, rc_api_get_ic_info},
    /* 23 */ {256, rc_api_get_srv_stat},
    /* 24 */ {256, rc_api_get_grp_stat},
    /* 25 */ {256, rc_api_get_rsc_stat},
    /* 26 */ {256, rc_api_get_mon_stat},
    /* 27 */ {256, rc_api_get_ic_stat},
    /* 28 */ {0, rc_api_get_bootwait_stat},
    /* 29 */ {0, rc_api_get_mdagent_info},
    /* 30 */ {0, rc_api_get_mdagentadd_info},
    /* 31 */ {1, rc_api_get_rsc_prop},
    /* 32 */ {1, rc_api_get_mon_prop},
    /* 33 */ {388, rc_api_get_rsc_params},
    /* 34 */ {388, rc_api_get_mon_params},
    /* 35 */ {1, rc_api_get_srv_info_ex},
    /* 36 */ {0, rc_api_get_mgipinfo},
    /* 37 */ {548, rc_api_rsc_start},
    /* 38 */ {548, rc_api_rsc_stop},
    /* 39 */ {296, rc_api_ctrl_mon},
    /* 40 */ {32, rc_api_enum_np},
    /* 41 */ {0, rc_api_get_mox_info_ex},
    /* 42 */ {1, rc_api_get_np_info},
    /* 43 */ {1, rc_api_get_np_ping_info},
    /* 44 */ {256, rc_api_get_srv_stat_ex},
    /* 45 */ {256, rc_api_get_np_stat},
    /* 46 */ {544, rc_api_get_rsccom},
    /* 47 */ {800, rc_api_get_rscvals},
    /* 48 */ {288, rc_api_get_moncom},
    /* 49 */ {544, rc_api_get_monvals},
    /* 50 */ {792, rc_api_setevt},
    /* 51 */ {256, rc_api_get_srvadd_info},
    /* 52 */ {8, rc_api_server_action},
    /* 53 */ {548, rc_api_rsc_restart_ex},
    /* 54 */ {32, rc_api_enum_srvgrp},
    /* 55 */ {256, rc_api_enum_srvgrp_srv},
    /* 56 */ {0, rc_api_get_moxadd_info_ex},
    /* 57 */ {32, rc_api_set_cpufreq},
    /* 58 */ {0, rc_api_get_cpufreq},
    /* 59 */ {260, rc_api_allgrp_failover},
    /* 60 */ {516, rc_api_grp_migrate},
    /* 61 */ {256, rc_api_get_mon_ret},
    /* 62 */ {288, rc_api_enum_grp_srvgrp},
    /* 63 */ {256, rc_api_get_ic_stat_old},
    /* 64 */ {256, rc_api_get_np_stat_old},
    /* 65 */ {256, rc_api_get_mon_stat_ex},
    /* 66 */ {0, rc_api_get_moxjra_info},
    /* 67 */ {260, rc_api_grpwait_cancel},
    /* 68 */ {288, rc_api_get_moncom_ex},
    /* 69 */ {260, rc_api_get_timeinfo_srv},
    /* 70 */ {516, rc_api_get_timeinfo_grp},
    /* 71 */ {516, rc_api_get_timeinfo_mon},
    /* 72 */ {516, rc_api_clear_timeinfo},
    /* 73 */ {4, rc_api_delivery_timeinfo},
    /* 74 */ {256, rc_api_get_mon_ret_ex},
    /* 75 */ {516, rc_api_get_rsc_depend_list},
    /* 76 */ {256, rc_api_get_srvtime_info},
    /* 77 */ {256, rc_api_svr_fast_hbtimeout},
    /* 78 */ {432, rc_api_set_ocwminfo},
};
static_assert(sizeof(rc_api_ctl_callbacks) / sizeof(rc_api_ctl_callbacks[0]) == kCodes);

int rc_api_callback(int code, void* in, int insize, void** out, int* outsize) {
    RCTR(8, ">>[i] code: %d, [i] idatasize: %d", code, insize);
    int ret = 0;
    bool called = false;
    if (static_cast<unsigned>(code) >= static_cast<unsigned>(kCodes)) {
        RCTR(1, "code failed(%d) test=%d.", code, static_cast<int>(sizeof(rc_api_ctl_callbacks)));
        ret = RC_ERROR_OTHER;
    } else if (rc_api_ctl_callbacks[code].callback == nullptr) {
        RCTR(1, "code failed(%d).", code);
        ret = RC_ERROR_OTHER;
    } else if (insize < rc_api_ctl_callbacks[code].idatasize) {
        RCTR(1, "idatasize failed(code:%d,sz:%d isz:%d).", code, insize,
             rc_api_ctl_callbacks[code].idatasize);
        ret = RC_ERROR_OTHER;
    } else {
        char addr[64] = "";
        if (privileged(code) && apisv_peer_class(addr, sizeof addr) == 2) {
            RCTR(1, "code(%d) refused from %s.", code, addr);
            ret = RC_ERROR_OTHER;
        } else {
            *out = nullptr;
            *outsize = 0;
            called = true;
            // A reply is built of many reads: all of them from one version of mox.conf,
            // whatever another request reloads meanwhile.
            moxxml::ConfigHold hold;
            ret = rc_api_ctl_callbacks[code].callback(in, insize, out, outsize);
        }
    }
    if (ret != 0) {
        // A failed request never carries data, whatever the handler left behind.
        if (called) std::free(*out);
        *out = nullptr;
        *outsize = 0;
    }
    RCTR(8, "<<[o] retcode: %#x (code: %d), [o] odatasize: %d", static_cast<unsigned>(ret), code,
         *outsize);
    return ret;
}
