// Forced stop of a server seen down: through its BMC or, for a virtual server, the VM
// control library, once per down period (markers of the server map), followed by the
// administrator's forced-stop script; and the final action a client asks of this server.
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "actctrl.h"
#include "cs_text.h"
#include "fstop_mark.h"
#include "gmint.h"
#include "gmthrd.h"
#include "moxxml.h"
#include "rc.h"
#include "rc_util.h"
#include "shmnm.h"

namespace {

constexpr int kFstopSent = 2;
constexpr int kScriptStarted = 3;

void reload_config() {
    if (int ret = xmllib_reload_config(); ret != 0)
        RCTR(2, "xmllib_reload_config() failed(%#x).", static_cast<unsigned>(ret));
}

int setting(const char* path, int def) {
    int v = def;
    if (int ret = rc_get_int(path, &v); ret != 0) {
        RCTR(8, "xmllib_get_value(%s) failed(%#x).", path, static_cast<unsigned>(ret));
        return def;
    }
    return v;
}

std::string text_setting(const char* path, const char* def) {
    char buf[1024] = "";
    if (int ret = rc_get_str(path, buf, sizeof buf); ret != 0) {
        RCTR(8, "xmllib_get_value(%s) failed(%#x).", path, static_cast<unsigned>(ret));
        return def;
    }
    return buf;
}

// The checks shared by the forced stop and the script: placeholders and this server are
// ignored (0), an unknown name is RC_ERROR_SHM; -1 lets the caller go on with `id`.
int check_server(const char* srvname, int* id) {
    if (srvname == nullptr || srvname[0] == '\0' || std::strcmp(srvname, "???") == 0 ||
        std::strcmp(srvname, "...") == 0) {
        RCTR(4, "invalid server(%s). ignore.", srvname != nullptr ? srvname : "");
        return 0;
    }
    if (std::strcmp(srvname, rc_localsrvname) == 0) {
        RCTR(4, "local server(%s). ignore.", srvname);
        return 0;
    }
    if (int ret = rc_gmint_chgsrvid(srvname, id); ret != 0) {
        RCTR(1, "rc_gmint_chgsrvid(%s) failed(%#x).", srvname, static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    return -1;
}

// Stands for the group of a call made before this server's first node map: the groups the
// lost server held are not known here, and any of them may be started here next.
constexpr char kAnyGroup[] = "(any)";

// Trigger 0 serves group failovers only, 1 server-down notices only, others both.
bool trigger_ignores(int trigger, const char* grpname) {
    if (grpname == kAnyGroup) return false;
    if (trigger == 0 && grpname == nullptr) {
        RCTR(8, "trigger(group failover): ignore(server down).");
        return true;
    }
    if (trigger == 1 && grpname != nullptr) {
        RCTR(8, "trigger(server down): ignore(%s failover).", grpname);
        return true;
    }
    return false;
}

// Whether the node manager shows the server online now; an unreadable state counts as down.
bool node_online(const char* srvname) {
    int stat = 0;
    return shmnm_getnodestat(srvname, &stat) == 0 && stat == MOX_STATUS_ONLINE;
}

RC_SRVMAP_ENTRY* map_entry(int id) {
    RC_SRVMAP* map = rc_srv_map;
    if (map == nullptr || map->stats == nullptr || id < 0 || id >= map->num) return nullptr;
    return &map->stats[id];
}

// An empty file at `mark` below work/fstop, synchronised: it must outlast a crash of this
// server right after the forced stop.
bool write_mark(const char* inst, const std::string& mark) {
    const std::string dir = std::string(inst) + "/" + std::string(mox::kFstopFailedDir);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        RCTR(1, "mkdir(%s) failed(%d).", dir.c_str(), errno);
        return false;
    }
    const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        RCTR(1, "open(%s) failed(%d).", mark.c_str(), errno);
        return false;
    }
    if (fsync(fd) != 0) RCTR(1, "fsync(%s) failed(%d).", mark.c_str(), errno);
    close(fd);
    return true;
}

// The mark that keeps a mirror from being activated here over a server that may still be
// writing to it: set when the forced stop failed, removed once that server is known to be
// stopped or is seen again.
// The other mark, of a forced stop that succeeded, tells the mirror agent that the server is
// off: writes its driver held back for want of a peer may then go on here alone.
void set_failed_mark(const char* srvname, bool failed, bool seen = false) {
    char inst[1024] = "";
    if (rc_get_str("/root/all/path", inst, sizeof inst) != 0) {
        RCTR(1, "xmllib_get_value(%s) failed.", "/root/all/path");
        return;
    }
    const std::string mark = mox::fstop_failed_mark(inst, srvname);
    const std::string done = mox::fstop_done_mark(inst, srvname);
    if (failed || seen) {
        if (unlink(done.c_str()) != 0 && errno != ENOENT)
            RCTR(1, "unlink(%s) failed(%d).", done.c_str(), errno);
    }
    if (!failed) {
        if (unlink(mark.c_str()) != 0 && errno != ENOENT)
            RCTR(1, "unlink(%s) failed(%d).", mark.c_str(), errno);
        if (!seen) write_mark(inst, done);
        return;
    }
    if (write_mark(inst, mark))
        RCTR(4, "forced stop of %s failed: mark %s set.", srvname, mark.c_str());
}

// The BMC events of the four action words, in their order: done and failed.
using S = const char*;
constexpr int kForced[] = {moxlog::id_of<rc_ev::server_forced_power_off, S>,
                           moxlog::id_of<rc_ev::server_forced_power_cycle, S>,
                           moxlog::id_of<rc_ev::server_forced_reset, S>,
                           moxlog::id_of<rc_ev::server_forced_nmi, S>};
constexpr int kForceFailed[] = {moxlog::id_of<rc_ev::server_power_off_failed, S>,
                                moxlog::id_of<rc_ev::server_power_cycle_failed, S>,
                                moxlog::id_of<rc_ev::server_reset_failed, S>,
                                moxlog::id_of<rc_ev::server_nmi_failed, S>};

// Offset of the action word in the BMC event rows; -1 when the word is none of the four.
int action_index(const std::string& action) {
    static const char* const words[] = {"poweroff", "powercycle", "reset", "nmi"};
    for (int i = 0; i < 4; ++i) {
        if (strcasecmp(action.c_str(), words[i]) == 0) return i;
    }
    return -1;
}

// What a forced-stop call did, for the start of the lost server's group that may follow.
enum class Stopped { not_needed, done, failed, left_to_server_down };

int forcestop(const char* srvname, const char* grpname, Stopped* how, int* srvid) {
    *how = Stopped::not_needed;
    reload_config();
    if (setting("/root/cluster/forcestop/use", 0) != 1) {
        RCTR(8, "not use: force stop.");
        return 0;
    }
    int id = -1;
    if (int ret = check_server(srvname, &id); ret >= 0) return ret;
    *srvid = id;
    if (trigger_ignores(setting("/root/cluster/forcestop/trigger", 0), grpname)) {
        if (grpname != nullptr) *how = Stopped::left_to_server_down;
        return 0;
    }
    const std::string virt_key = std::string("/root/server@") + srvname + "/virtual";
    const bool virt = setting(virt_key.c_str(), 0) == 1;
    const std::string action = text_setting("/root/cluster/forcestop/action", "reset");
    const int timeout = setting("/root/cluster/forcestop/timeout", 3);
    if (RC_SRVMAP_ENTRY* e = map_entry(id)) {
        if (e->fstopflag == 1) {
            RCTR(4, "send(%s): deny.", srvname);
            return 0;
        }
        if (e->fstopsend == kFstopSent) {
            RCTR(4, "send(%s): already.", srvname);
            return 0;
        }
    }
    const bool down_before = !node_online(srvname);
    if (virt) {
        if (int ret = actctrl_vm_main(srvname, 0); ret != 0) {
            RCTR(1, "actctrl_vm_main(%s) failed(%#x).", srvname, static_cast<unsigned>(ret));
            RCEVT(rc_ev::vm_force_off_failed, srvname);
            set_failed_mark(srvname, true);
            *how = Stopped::failed;
            return RC_ERROR_OTHER;
        }
        RCTR(4, "FORCESTOP(VM): sv=%s OK.", srvname);
        RCEVT(rc_ev::vm_forced_off, srvname);
    } else {
        const int index = action_index(action);
        if (int ret = actctrl_bmc_main(srvname, 0); ret != 0) {
            RCTR(1, "actctrl_bmc_main(%s,%s,%d) failed(%#x).", srvname, action.c_str(), timeout,
                 static_cast<unsigned>(ret));
            if (index >= 0) RCEVT(kForceFailed[index], srvname);
            set_failed_mark(srvname, true);
            *how = Stopped::failed;
            return RC_ERROR_OTHER;
        }
        RCTR(4, "FORCESTOP: sv=%s,act=%s,to=%d OK.", srvname, action.c_str(), timeout);
        if (index >= 0) RCEVT(kForced[index], srvname);
    }
    // A server that was down when its forced stop began and is online once it ended has
    // come back meanwhile: the stop was of its former life, and its next loss must be
    // forced again.
    if (down_before && node_online(srvname)) {
        RCTR(4, "%s is online again after its forced stop: not marked as stopped.", srvname);
    } else if (RC_SRVMAP_ENTRY* e = map_entry(id)) {
        e->fstopsend = kFstopSent;
        if (down_before) e->fstopdown = 1;
    }
    set_failed_mark(srvname, false);
    *how = Stopped::done;
    return 0;
}

}  // namespace

bool rc_gmint_fstop_marks_end(RC_SRVMAP_ENTRY* e) {
    if (e->fstopdown == 0) return false;
    e->fstopdown = 0;
    if (e->fstopsend == 0 && e->fstopscriptexec == 0) return false;
    RCTR(4, "%s is online again: its forced stop is over.", e->srvname);
    e->fstopsend = 0;
    e->fstopscriptexec = 0;
    rc_gmint_fstop_seen_again(e->srvname);
    return true;
}

void rc_gmint_fstop_seen_again(const char* srvname) {
    if (srvname == nullptr || srvname[0] == '\0') return;
    set_failed_mark(srvname, false, true);
}

void rc_gmint_tell_forcestop_off() {
    if (setting("/root/cluster/forcestop/use", 0) == 1) return;
    RCTR(2,
         "forced stop is off (/root/cluster/forcestop/use is not 1): a lost server that still "
         "runs is not stopped before its groups start here, so they may run on two servers.");
}

int rc_gmint_alloc_envblk_fstopscript(const char* srvname, char** envblk) {
    const std::vector<std::string> vars = {
        std::string("MOX_SERVER_LOCAL=") + rc_localsrvname,
        std::string("MOX_SERVER_DOWN=") + srvname,
        std::string("MOX_VERSION_FULL=") + g_envblk_ex.moxverfl,
        std::string("MOX_VERSION_MAJOR=") + g_envblk_ex.moxvermj,
        std::string("MOX_PATH=") + g_envblk_ex.moxinstpath,
        std::string("MOX_OSNAME=") + g_envblk_ex.osname,
        std::string("MOX_OSVER=") + g_envblk_ex.osver,
    };
    const std::string who = std::string("sv:") + srvname;
    return rc_alloc_envblk_vars(vars, who.c_str(), envblk);
}

void rc_gmint_free_envblk_fstopscript(char* envblk) {
    std::free(envblk);
}

int rc_gmint_fstop_script(const char* srvname, const char* grpname) {
    reload_config();
    char inst[1024] = "";
    if (rc_get_str("/root/all/path", inst, sizeof inst) != 0) {
        RCTR(1, "xmllib_get_value(%s) failed.", "/root/all/path");
        return RC_ERROR_XML;
    }
    if (setting("/root/cluster/npscript/use", 0) != 1) {
        RCTR(8, "not use: script for force stop.");
        return 0;
    }
    int id = -1;
    if (int ret = check_server(srvname, &id); ret >= 0) return ret;
    if (trigger_ignores(setting("/root/cluster/npscript/trigger", 0), grpname)) return 0;
    if (RC_SRVMAP_ENTRY* e = map_entry(id)) {
        if (e->fstopflag == 1) {
            RCTR(4, "send(%s): deny.", srvname);
            return 0;
        }
        if (e->fstopscriptexec == kScriptStarted) {
            RCTR(4, "send(%s): already.", srvname);
            return 0;
        }
    }
    RCEVT0(rc_ev::forcestop_script_started);
    if (RC_SRVMAP_ENTRY* e = map_entry(id)) {
        e->fstopscriptexec = kScriptStarted;
        if (!node_online(srvname)) e->fstopdown = 1;
    }
    char reason[128] = "";
    auto end = [&](int result) {
        if (result == 0) {
            RCEVT0(rc_ev::forcestop_script_ended);
        } else if (reason[0] == '\0') {
            RCEVT0(rc_ev::forcestop_script_timed_out);
        } else {
            RCEVT(rc_ev::forcestop_script_failed, reason);
        }
        return result;
    };
    auto fail = [&](int result, const char* why) {
        cs::copy_field(reason, why);
        return end(result);
    };
    char path[1024] = "";
    if (int ret = rc_get_str("/root/cluster/npscript/path", path, sizeof path); ret != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", "/root/cluster/npscript/path",
             static_cast<unsigned>(ret));
        return fail(RC_ERROR_XML, "Get file path failed.");
    }
    if (path[0] == '\0') {
        RCTR(4, "not use(path is NULL).");
        return end(0);
    }
    // A relative name is a file below scripts/cluster.s, quoted as one shell word.
    const std::string cmd = path[0] == '/' || path[0] == '"'
                                ? std::string(path)
                                : rc_shell_word(std::string(inst) + "/scripts/cluster.s/" + path);
    const int timeout = setting("/root/cluster/npscript/timeout", 10);
    char* env = nullptr;
    if (int ret = rc_gmint_alloc_envblk_fstopscript(srvname, &env); ret != 0)
        return fail(ret, "Cannot allocate memory.");
    RCTR(4, "script for forced stop(%s) starting.", cmd.c_str());
    pid_t pid = -1;
    int started = prcfork_siginit(cmd.c_str(), env, &pid);
    rc_gmint_free_envblk_fstopscript(env);
    if (started != 0) {
        RCTR(1, "prcfork_siginit() failed(%#x).", static_cast<unsigned>(started));
        return fail(RC_ERROR_OTHER, "Create process failed.");
    }
    RcChildWait w = rc_gmthrd_waitchild(pid, timeout, nullptr);
    switch (w.end) {
        case RcChildEnd::exited:
            if (w.value == 0) {
                RCTR(4, "script for forced stop(%s) OK.", cmd.c_str());
                return end(0);
            }
            RCTR(1, "script for forced stop(%s) NG(exit=%d)", cmd.c_str(), w.value << 8);
            std::snprintf(reason, sizeof reason, "Termination code %d was returned.", w.value);
            return end(RC_ERROR_ONLINE);
        case RcChildEnd::signalled:
            RCTR(1, " script for forced stop(%s) NG(exit=%d)", cmd.c_str(), w.value);
            return fail(RC_ERROR_ONLINE, "Process was terminated abnormally.");
        case RcChildEnd::error:
            return fail(RC_ERROR_OTHER, "Internal error.");
        default:
            RCTR(1, "script for forced stop(%s) timeout.", cmd.c_str());
            if (int ret = prckill(pid); ret != 0)
                RCTR(1, "prckill failed(%#x).", static_cast<unsigned>(ret));
            return end(RC_ERROR_ONLINE);
    }
}

int rc_gmint_srv_forcestop(const char* srvname, const char* grpname) {
    Stopped how;
    int id = -1;
    int ret = forcestop(srvname, grpname, &how, &id);
    rc_gmint_fstop_script(srvname, grpname);
    return ret;
}

bool rc_gmint_srv_forcestop_lets_start(const char* srvname, const char* grpname) {
    Stopped how;
    int id = -1;
    forcestop(srvname, grpname, &how, &id);
    rc_gmint_fstop_script(srvname, grpname);
    if (how == Stopped::not_needed || how == Stopped::done) return true;
    // The server-down call of this life did the stop, or is still at it on another thread,
    // or failed: only its mark tells that the server is off.
    if (how == Stopped::left_to_server_down) {
        const RC_SRVMAP_ENTRY* e = map_entry(id);
        if (e == nullptr || e->fstopsend == kFstopSent || e->fstopflag == 1) return true;
    }
    // A server that could not be forced off may still run the group and hold its disk and
    // address: starting it here too is worse than leaving it down until someone knows.
    RCTR(1, "%s is not started: %s has not been forced off.", grpname, srvname);
    RCEVT(rc_ev::group_failover_failed, grpname);
    return false;
}

int rc_gmint_srv_forcestop_unseen_groups(const char* srvname) {
    return rc_gmint_srv_forcestop(srvname, kAnyGroup);
}

int rc_gmint_srv_action(int opt) {
    static const struct {
        int opt, code;
        const char* what;
    } table[] = {{2, 0x2000002, "HALT"},     {3, 0x2000003, "REBOOT"},
                 {8, 0x200000b, "SYSRQ"},    {9, 0x200000c, "KARESET"},
                 {10, 0x200000d, "KAPANIC"}, {11, 0x200000e, "BMCRESET"},
                 {12, 0x200000f, "BMCOFF"},  {13, 0x2000010, "BMCCYCLE"},
                 {14, 0x2000011, "BMCNMI"},  {15, 0x2000012, "IOFENCING"}};
    for (const auto& row : table) {
        if (row.opt != opt) continue;
        if (int ret = actctrl_main(rc_tracehandle, "rc", row.code); ret != 0) {
            RCTR(1, "actctrl_main(%s) failed(ret:%d)", row.what, ret);
            return RC_ERROR_SOMEERROR;
        }
        return 0;
    }
    RCTR(1, "Invalid param.(opt:%d)", opt);
    return RC_ERROR_PARAM;
}
