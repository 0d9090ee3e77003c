// Entry of the final-action control: chooses the branch of an action code, runs it, and
// when it fails starts the fallback: the process manager (and the IO-fencing command for
// a shutdown) reaches the operating system directly, every other daemon hands a halt or
// reboot to the process manager through the common segment and its notice.
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "actctrl_local.h"
#include "cs_run.h"
#include "moxbmc.h"
#include "moxipc.h"

namespace actctrl {

std::atomic<LOGLIB_OBJ*> loghandle{nullptr};

namespace {

enum class Fallback { shutdown, reboot };

std::mutex gactctrlmtx_iofencing;

bool is_type(const char* type, const char* name) {
    return type != nullptr && std::strcmp(type, name) == 0;
}

// Code without its family (0x1000000 requested by a command, 0x2000000 by the cluster).
int action_of(int code) {
    if ((code & ~0xff) != 0x1000000 && (code & ~0xff) != 0x2000000) return -1;
    return code & 0xff;
}

// Whether the process manager recorded in the common segment has ended (or its process id
// now belongs to another program). An unreadable record says nothing.
bool pm_gone() {
    int pid = 0;
    int recover = 0;
    int retry = 0;
    char path[1024] = {};
    if (shmcm_getpinfo("pm", &pid, path, &recover, &retry) != 0) return false;
    if (pid <= 0) return true;
    // Empty also for an ended process and for a zombie.
    const std::string exe = cs::process_exe(pid);
    if (exe.empty()) return true;
    std::string_view program(exe);
    std::string_view recorded(path);
    if (recorded.empty()) return false;
    if (recorded.front() == '/') return program != recorded;
    // The manager records its path relative to the install path.
    if (!program.ends_with(recorded)) return true;
    size_t at = program.size() - recorded.size();
    return at != 0 && program[at - 1] != '/';
}

void run_fallback_command(const char* cmdline) {
    cs::ChildResult result = cs::run_shell(cmdline);
    if (result.end != cs::ChildEnd::exited) {
        ACTLOG(1, "system() failed.");
    } else if (result.value != 0) {
        ACTLOG(1, "cmd failed(%d).", result.value);
    }
}

void post_to_pm(int code, const char* type) {
    int ret = shmcm_setaction(code, "all", type);
    if (ret != 0) {
        ACTLOG(1, "shmcm_setaction failed(%#x).", code);
        return;
    }
    if (sem_set_pmnotice() != 0) ACTLOG(1, "sem_pmnotice failed(%#x).", code);
}

void fallback(Fallback kind, const char* type) {
    if (kind == Fallback::shutdown) {
        ACTLOG(1, "final action failed, os shutdown.");
        if (is_type(type, "pm") || is_type(type, "iofencing")) {
            run_fallback_command("/sbin/shutdown -h now");
        } else {
            post_to_pm(0x2000002, type);
        }
    } else {
        ACTLOG(1, "final action failed, os reboot.");
        if (is_type(type, "pm")) {
            run_fallback_command("/sbin/shutdown -r now");
        } else {
            post_to_pm(0x2000003, type);
        }
    }
}

int io_fencing(int code, const char* type) {
    std::lock_guard lock(gactctrlmtx_iofencing);
    // The daemons that own the BMC watchdog open it for the fencing's watchdog-off step.
    static constexpr const char* bmc_users[] = {"pm", "trnsv", "nm", "rc", "rm", "iofencing"};
    bool library = false, device = false;
    for (const char* user : bmc_users) {
        if (!is_type(type, user)) continue;
        int r = libmoxbmc_init();
        if (r != 0) {
            ACTLOG(1, "libmoxbmc_init() failed.(ret=%d)", r);
            return 1;
        }
        ACTLOG(4, "libmoxbmc_init() succeed.(ret=%d)", r);
        library = true;
        r = bmc_init();
        if (r != 0) {
            ACTLOG(1, "bmc_init() failed.(ret=%d)", r);
            r = libmoxbmc_term();
            if (r != 0) {
                ACTLOG(4, "libmoxbmc_term() failed.(ret=%d)", r);
            } else {
                ACTLOG(4, "libmoxbmc_term() succeed.(ret=%d)", r);
            }
            return 1;
        }
        ACTLOG(4, "bmc_init() succeed.(ret=%d)", r);
        device = true;
        break;
    }
    int ret = exec_acpicmd(code, type);
    if (ret != 0) {
        ACTLOG(1, "final act IO Fencing() failed.(ret=%d)", ret);
    } else {
        ACTLOG(1, "final act IO Fencing() succeed.(ret=%d)", ret);
    }
    if (device) {
        if (int r = bmc_term(); r != 0) {
            ACTLOG(4, "bmc_term() failed.(ret=%d)", r);
        } else {
            ACTLOG(4, "bmc_term() succeed.(ret=%d)", r);
        }
    }
    if (library) {
        if (int r = libmoxbmc_term(); r != 0) {
            ACTLOG(4, "libmoxbmc_term() failed.(ret=%d)", r);
        } else {
            ACTLOG(4, "libmoxbmc_term() succeed.(ret=%d)", r);
        }
    }
    return ret;
}

}  // namespace
}  // namespace actctrl

using namespace actctrl;

int actctrl_main(LOGLIB_OBJ* handle, const char* type, int code) {
    // The log library leaves the handle null whenever the event daemon cannot be reached;
    // refusing then would silently disable the final actions of every daemon that started
    // while the event daemon was down. The action is carried out without log lines.
    loghandle.store(handle, std::memory_order_release);
    ACTLOG(4, "actctrl start(type:%s opt:%#x)", type != nullptr ? type : "", code);

    int ret = 0;
    Fallback kind = Fallback::shutdown;
    switch (action_of(code)) {
        case 0x02:
            ret = actctrl_halt();
            if (ret != 0) ACTLOG(1, "final act halt(%#x) failed.(%d)", code, ret);
            break;
        case 0x03:
            kind = Fallback::reboot;
            ret = actctrl_reboot();
            if (ret != 0) ACTLOG(1, "final act reboot(%#x) failed.(%d)", code, ret);
            break;
        case 0x0b:
            ret = actctrl_sysrq();
            if (ret != 0) ACTLOG(1, "final act sysrq(%#x) failed.(%d)", code, ret);
            break;
        case 0x0c:
        case 0x0d:
            kind = action_of(code) == 0x0c ? Fallback::reboot : Fallback::shutdown;
            ret = exec_keepalive(code, type);
            if (ret != 0) ACTLOG(1, "final act keepalive(%#x) failed.(%d)", code, ret);
            break;
        case 0x0e:
        case 0x0f:
        case 0x10:
        case 0x11:
            kind = (action_of(code) == 0x0e || action_of(code) == 0x10) ? Fallback::reboot
                                                                        : Fallback::shutdown;
            ret = exec_ipmicmd(code);
            if (ret != 0) ACTLOG(1, "final act BMC(%#x) failed.(%d)", code, ret);
            break;
        case 0x12:
            ret = io_fencing(code, type);
            break;
        default:
            ACTLOG(1, "Invalid request code.(%#x)", code);
            ret = 3;
            break;
    }
    ACTLOG(4, "actctrl end.(ret=%d)", ret);
    if (ret == 0) return 0;
    fallback(kind, type);
    return ret;
}

int actctrl_without_pm(LOGLIB_OBJ* handle, const char* type, int code) {
    int action = action_of(code);
    bool ends_server = action == 0x02 || action == 0x03 || (action >= 0x0b && action <= 0x12);
    if (!ends_server || !pm_gone()) return 0;
    // Left to a dead manager the request would wait for the next one, while this server,
    // which its peers may already count as down, goes on running its groups.
    loghandle.store(handle, std::memory_order_release);
    ACTLOG(1, "pm is not running: action(%#x) carried out by %s", code, type ? type : "");
    actctrl_main(handle, type, code);
    return 1;
}

// Stops the module's background threads and waits for them, so that the caller may end its
// log after it.
void actctrl_term(void) {
    actctrl::stop_fencing_threads();
    actctrl::join_bmc_requests();
}

namespace actctrl {

HaltHandover hand_halt_to_pm(LOGLIB_OBJ* handle, const char* type, int code, HaltStop stop,
                             const std::function<void(HaltStep step, int ret)>& report) {
    HaltHandover h;
    h.post = shmcm_setaction(code, "all", type);
    if (h.post != 0) {
        h.failed = HaltStep::post;
        if (report) report(HaltStep::post, h.post);
        if (stop != HaltStop::never) return h;
    }
    h.noticed = true;
    h.notice = sem_set_pmnotice();
    if (h.notice != 0) {
        if (h.failed == HaltStep::none) h.failed = HaltStep::notice;
        if (report) report(HaltStep::notice, h.notice);
        if (stop == HaltStop::at_any) return h;
    }
    h.acted = actctrl_without_pm(handle, type, code) != 0;
    return h;
}

}  // namespace actctrl
