// The callbacks every network-partition plug-in gets: a status notice that wakes the
// process's status handling, and the fatal-server request that takes this server down.
#include "actctrl.h"
#include "moxipc.h"
#include "npres_int.h"

namespace npres {

std::atomic<bool> gDown{false};

// Built on first use and returned by reference, so the resolution, the callbacks and NPLOG all
// work on the same object.
NpProcess& proc() {
    static NpProcess p;
    return p;
}

// Copies the settings but only the pointers to the tables, so the caller's tables must outlive
// every resolution and callback.
void npres_setup(const NpProcess& process) {
    proc() = process;
}

bool npres_down() {
    return gDown;
}

// Accepts 0x2000001 to 0x2000003 and 0x200000b to 0x2000012. A value between them such as
// 0x2000004 is replaced by 0x2000002 in the stored settings too, so later calls find a valid code.
int nprecover() {
    int& code = proc().nprecover;
    bool valid =
        (code >= 0x2000001 && code <= 0x2000003) || (code >= 0x200000b && code <= 0x2000012);
    if (!valid) {
        NPLOG(1, "invalid nprecover(0x%08x)", code);
        code = 0x2000002;
    }
    return code;
}

bool post_action(int code, const char* what) {
    auto handover = actctrl::hand_halt_to_pm(
        proc().phnmlog, "nm", code, actctrl::HaltStop::never,
        [code, what](actctrl::HaltStep step, int ret) {
            if (step == actctrl::HaltStep::post)
                NPLOG(1, "shmcm_setaction(%s) failed.(nprecover:0x%08x ret:%d)", what, code, ret);
            else
                NPLOG(1, "sem_set_pmnotice() failed.(ret:%d)", ret);
        });
    return handover.failed == actctrl::HaltStep::none;
}

}  // namespace npres

using namespace npres;

// The status is only checked and logged: the wake-up carries neither the resource nor its state.
// Module 1 is accepted without a wake-up, and 2 to 5 raise it.
void NotifyStatus(int ModuleID, char* ResourceName, int Status) {
    const char* word = Status == 1 ? "NORMAL" : Status == 2 ? "ERROR" : "INVALID!";
    NPLOG(4, "NotifyStatus(ModuleID:%d RscName:%s Status:%s)", ModuleID,
          ResourceName ? ResourceName : "null", word);
    if (Status != 1 && Status != 2) {
        NPLOG(4, "Status invalid.(Status:%d)", Status);
        return;
    }
    if (ModuleID == 1) return;
    if (ModuleID < 2 || ModuleID > 5) {
        NPLOG(4, "ModuleID invalid.(ModuleID:%d)", ModuleID);
        return;
    }
    if (int ret = sem_set_npchange(); ret != 0) NPLOG(4, "sem_set_npchange() failed.ret=%d", ret);
}

void FatalServer(int ModuleID, char* ResourceName, char* ErrMsg) {
    NPLOG(4, "FatalServer(ModuleID:%d RscName:%s)", ModuleID, ResourceName ? ResourceName : "null");
    // The flag is set before the action is ordered, so a second fatal request arriving meanwhile
    // is dropped, and a resolution started later returns 0 at once.
    if (gDown.exchange(true)) {
        NPLOG(4, "Already down request received. FatalServer ignore.");
        return;
    }
    int code = nprecover();
    const char* msg = ErrMsg ? ErrMsg : "";
    // The cluster-stop text takes the message alone, while the other one takes this server's name
    // before it.
    if (code == 0x2000001)
        NPEVENT(nm_ev::cluster_stopped, msg);
    else
        NPEVENT(nm_ev::server_shut_down, proc().gTable ? proc().gTable->name : "", msg);
    actctrl::hand_halt_to_pm(proc().phnmlog, "nm", code, actctrl::HaltStop::never,
                             [code](actctrl::HaltStep step, int ret) {
                                 if (step == actctrl::HaltStep::post)
                                     NPLOG(1, "shmcm_setaction(%d) faild.(ret:%d)", code, ret);
                                 else
                                     NPLOG(1, "sem_set_pmnotice() faild.(ret:%d)", ret);
                             });
}
