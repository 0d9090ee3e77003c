// Time-out action of a resource whose agent ran past its time-out: nothing, a halt or
// reboot through the server stop, or one of the final actions of the final-action control;
// any other configured value halts. Events: 204/205 (224/225 after a stop) for halt and
// reboot, 240-247 (280-287) for the final actions and 260-267 (300-307) when they fail.
#include <cstdint>

#include "actctrl.h"
#include "api.h"
#include "gmthrd.h"
#include "rc.h"

namespace {

const char* const kFinalNames[] = {"sysrq",  "kareset",  "kapanic", "bmcreset",
                                   "bmcoff", "bmccycle", "bmcnmi",  "iofencing"};
const char* const kFinalUpper[] = {"SYSRQ",  "KARESET",  "KAPANIC", "BMCRESET",
                                   "BMCOFF", "BMCCYCLE", "BMCNMI",  "IOFENCING"};

void request_srv_stop(int32_t opt) {
    if (int ret = rc_api_srv_stop(&opt, sizeof opt, nullptr, nullptr); ret != 0)
        RCTR(1, "rc_api_srv_stop(%d) failed(%#x).", opt, static_cast<unsigned>(ret));
}

}  // namespace

int rc_gmthrd_rsctoact(const char* grpname, const char* rscname, int mode) {
    const bool act = mode == 1;
    int code = rc_rscto_opt;
    if (code == 0) return 0;
    if (code != 2 && code != 3 && !(code >= 8 && code <= 15)) {
        RCTR(1, "invalid act(opt:%d, grp:%s,rsc:%s) -> halt", code, grpname, rscname);
        code = 2;
    }
    if (code == 2 || code == 3) {
        RCTR(1, code == 2 ? "exec srv halt!(grp:%s,rsc:%s)" : "exec srv reboot!(grp:%s,rsc:%s)",
             grpname, rscname);
        RCEVT((act ? 204 : 224) + (code - 2), rscname);
        if (rc_em_use == 1)
            rc_grp_emstop = 1;
        else
            rc_grp_end = 1;
        request_srv_stop(code);
        return 0;
    }
    const int i = code - 8;
    RCTR(1, "exec srv %s!(grp:%s,rsc:%s)", kFinalNames[i], grpname, rscname);
    RCEVT((act ? 240 : 280) + i, rscname);
    if (rc_em_use == 1) rc_grp_emstop = 1;
    rc_srv_end = 1;
    if (int ret = actctrl_main(rc_tracehandle, "rc", 0x200000b + i); ret != 0) {
        RCTR(1, "actctrl_main(%s) failed(ret:%d)", kFinalUpper[i], ret);
        RCEVT((act ? 260 : 300) + i, rscname);
    }
    return 0;
}
