// The node manager's IPC attach and detach pair, the action-code helpers shared by its
// threads, thread stack settings, and the identity test of a process by its program.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "actctrl.h"
#include "cs_attach.h"
#include "cs_run.h"
#include "moxipc.h"
#include "nm.h"
#include "shmnm.h"

nm_globals g_nm;
std::atomic<int> bstart{0};

namespace {
constexpr cs::AttachStep ipc_steps[] = {{"sem", sem_attach, sem_detach},
                                        {"shmcm", shmcm_attach, shmcm_detach},
                                        {"shmnm", shmnm_attach, shmnm_detach}};
}  // namespace

// 13, 14 or 15 for the object that could not be attached.
int attachipc() {
    int ret = 0;
    const int failed = cs::attach_all(ipc_steps, &ret);
    if (failed == 0) return 0;
    NMLOG(1, "%s_attach() failed(ret:%d)", ipc_steps[failed - 1].name, ret);
    return 12 + failed;
}

int detachipc() {
    cs::detach_all(ipc_steps);
    return 0;
}

int setstacksz(pthread_attr_t* attr) {
    size_t size = 0;
    pthread_attr_getstacksize(attr, &size);
    NMLOG(8, "default stack size:%zu", size);
    if (const int stack = nm_pol()->thstacksz; stack != 0) {
        int ret = pthread_attr_setstacksize(attr, static_cast<size_t>(stack));
        if (ret != 0) NMLOG(1, "pthread_attr_setstacksize(%d) failed(ret:%d)", stack, ret);
    }
    return 0;
}

int getact(int* act) {
    int code = 0;
    char type[32] = {};
    if (shmcm_getaction(&code, type, nullptr) != 0) code = 0;
    *act = code;
    return 0;
}

bool is_ending_action(int act) {
    for (int base : {0x1000000, 0x2000000}) {
        int low = act - base;
        if ((low >= 1 && low <= 4) || (low >= 0xb && low <= 0x12)) return true;
    }
    return false;
}

bool is_suspend_action(int act) {
    return act == 0x1000004 || act == 0x2000004;
}
bool is_resume_action(int act) {
    return act == 0x1000005 || act == 0x2000005;
}

int checkstop() {
    int act = 0;
    getact(&act);
    if (is_suspend_action(act)) return NM_SUSPENDING;
    return is_ending_action(act) ? NM_STOPPING : 0;
}

void usr1_recv(int, pid_t sender) {
    bstart = sender;
}

void post_pm_action(int act) {
    const char* what = act == NM_ACT_HALT ? "halt" : act == NM_ACT_REBOOT ? "reboot" : "stop";
    actctrl::hand_halt_to_pm(phnmlog, "nm", act, actctrl::HaltStop::never,
                             [what](actctrl::HaltStep step, int ret) {
                                 if (step == actctrl::HaltStep::post)
                                     NMLOG(4, "shmcm_setaction(%s) failed(ret:%d)", what, ret);
                                 else
                                     NMLOG(4, "set_set_pmnotice() failed(ret:%d)", ret);
                             });
}

bool process_runs_program(pid_t pid, const char* program) {
    const std::string exe = cs::process_exe(pid);
    return !exe.empty() && exe == program;
}
