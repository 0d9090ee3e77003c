// How the daemon ends its server or itself: the shutdown modes and their action codes,
// the posting of an action to the process manager (rc_term), the choice between the
// operator's server-stop path and a direct post (rc_exec_termaction), and the isolate flag
// in the registry that tells the next cluster start whether the last run ended normally.
#include <cstdio>
#include <cstring>

#include "actctrl.h"
#include "api.h"
#include "gmint.h"
#include "moxipc.h"
#include "moxreg.h"
#include "rc.h"

namespace {

struct ModeText {
    int mode;
    const char* name;
    const char* exec_text;
};

const ModeText kModes[] = {
    {1, "stop", "exec srv stop!"},         {2, "halt", "exec srv halt!"},
    {3, "reboot", "exec srv reboot!"},     {4, "suspend", nullptr},
    {8, "sysrq", "exec srv SYSRQ!"},       {9, "kareset", "exec srv KA RESET!"},
    {10, "kapanic", "exec srv KA PANIC!"}, {11, "bmcreset", "exec srv BMC RESET!"},
    {12, "bmcoff", "exec srv BMC OFF!"},   {13, "bmccycle", "exec srv BMC CYCLE!"},
    {14, "bmcnmi", "exec srv BMC NMI!"},   {15, "iofencing", "exec srv IO Fencing!"},
};

// The action code of a mode; from a command 0x1000000, from inside the cluster 0x2000000.
int action_code(int mode, int origin) {
    return origin | (mode <= 4 ? mode : mode + 3);
}

}  // namespace

int rc_action_mode(int action, const char** text) {
    static char texts[2][16][48];
    static bool filled = false;
    if (!filled) {
        for (const ModeText& m : kModes) {
            std::snprintf(texts[0][m.mode], sizeof texts[0][m.mode], "%s mode! (from command)",
                          m.name);
            std::snprintf(texts[1][m.mode], sizeof texts[1][m.mode], "%s mode! (from internal)",
                          m.name);
        }
        filled = true;
    }
    for (const ModeText& m : kModes) {
        for (int origin : {0x1000000, 0x2000000})
            if (action == action_code(m.mode, origin)) {
                if (text != nullptr) *text = texts[origin == 0x1000000 ? 0 : 1][m.mode];
                return m.mode;
            }
    }
    return 0;
}

int rc_term(int opt, int flags) {
    if (!((opt >= 1 && opt <= 4) || (opt >= 8 && opt <= 15))) {
        RCTR(1, "parameter failed(%#x).", static_cast<unsigned>(opt));
        return RC_ERROR_PARAM;
    }
    // Set before the notice, whose answer reads it; an action never posted leaves it as it was.
    const int previous = rc_normal_end.exchange(flags == 0x100 ? 1 : 0);
    auto handover = actctrl::hand_halt_to_pm(
        rc_tracehandle, "rc", action_code(opt, 0x2000000), actctrl::HaltStop::at_any,
        [previous](actctrl::HaltStep step, int ret) {
            if (step == actctrl::HaltStep::post) {
                rc_normal_end = previous;
                RCTR(1, "shmcm_setaction failed(%#x).", static_cast<unsigned>(ret));
            } else {
                RCTR(1, "sem_pmnotice failed(%#x).", static_cast<unsigned>(ret));
            }
        });
    return handover.failed == actctrl::HaltStep::none ? 0 : RC_ERROR_SHM;
}

int rc_exec_termaction(int downopt) {
    if (downopt == 0) {
        RCTR(4, "exec none!");
        return 0;
    }
    const char* text = nullptr;
    for (const ModeText& m : kModes)
        if (m.mode == downopt) text = m.exec_text;
    // A mode that no path accepts is refused before anything is set: rc_srv_end without a
    // posted action would leave the daemon waiting for an end that never comes.
    if (text == nullptr) {
        RCTR(1, "exec srv %d (unknown)!", downopt);
        return 0;
    }
    RCTR(1, "%s", text);
    int own = 0;
    if (int ret = rc_get_int("/root/rc/checkgroup/ownaction", &own); ret != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", "/root/rc/checkgroup/ownaction",
             static_cast<unsigned>(ret));
        own = 0;
    }
    if (own != 0) {
        RC_DAT_SRV_STOP_IN in{downopt};
        rc_api_srv_stop(&in, sizeof in, nullptr, nullptr);
    } else {
        rc_srv_end = 1;
        rc_term(downopt, 0x200);
    }
    return 0;
}

int rc_setregterm(int normal_end) {
    if (rc_suspend != 0) return 0;
    char fname[1024] = "";
    if (rc_get_str("/root/reg/cluster/isolate/file", fname, sizeof fname) != 0) {
        RCTR(4, "isolate fname : unknown");
        return RC_ERROR_OTHER;
    }
    RCTR(8, "isolate fname : %s", fname);
    int lock = 0;
    if (rc_get_int("/root/reg/cluster/isolate/lock", &lock) != 0) {
        lock = 0;
        RCTR(4, "isolate lock  : unknown(use:0)");
    } else {
        RCTR(8, "isolate lock  : %d", lock);
    }
    int value = normal_end != 0 && rc_normal_end == 1 ? 1 : 0;
    if (int ret = reg_set("cluster", fname, 1, 4, &value, lock); ret != 0)
        RCTR(1, "reg_set(%s) failed(%#x).", fname, static_cast<unsigned>(ret));
    RCTR(4, "isolate flag  : %d", value);
    return 0;
}

int rc_decide_isolated(void) {
    int ret = rc_setregterm(0);
    if (ret != 0) RCTR(1, "rc_setregterm(FALSE) failed.");
    return ret;
}
