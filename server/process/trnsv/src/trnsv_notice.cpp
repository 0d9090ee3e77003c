// The notice plug-in "moxexecnotice": an outside error report for message-receive monitors.
// For each selected monitor it marks the monitor failed, stamps the error time, runs the
// pre-action script when one is configured and carries out the recovery the monitor's
// thresholds choose: a recovery script, a restart or a failover through this server's
// control daemon, or a final action. Final actions that end the server are not done here:
// they are handed back (result 19) and queued by the request after its reply.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "apicl.h"
#include "cs.h"
#include "cs_child.h"
#include "moxreg.h"
#include "moxxml.h"
#include "rc_util.h"
#include "shmrm.h"
#include "trnsv.h"
#include "trnsv_rexec.h"

namespace {

constexpr int kOnline = 1;
constexpr int kOnlineFailure = 0x101;
constexpr int kNoSet = TRANS_RES_STAT_FAIL_NOSET;  // 38: no pre-action ran
constexpr int kNoRecovery = 99;
constexpr int kLate = TRANS_RES_STAT_FAIL_LATEEXECUTE;  // 33
constexpr int kSomeGroupsFailed = 0x8000014;

enum Word { kRecovery = 0, kRestart = 1, kFailover = 2, kFinal = 3 };
const char* const kWords[] = {"RECOVERY", "RESTART", "FAILOVER", "FINALACTION"};

struct Monitor {
    std::string name;
    std::string reltype, relname;
    int restart = 0, fo = 0, script = 0, migration = 0, site = 0, action = 0;
    int preuse = 0, prerestart = 0, prefailover = 0;
    Word word = kFinal;
};

struct Context {
    std::string host;
    std::string instpath;  // with "/"
    std::string version, major;
};

std::optional<int> get_int(const std::string& key) {
    int v = 0;
    if (trnsv_get_int(key.c_str(), &v) != 0) return std::nullopt;
    return v;
}

std::optional<std::string> get_str(const std::string& key, int size) {
    std::vector<char> buf(static_cast<size_t>(size) + 1, 0);
    if (trnsv_get_str(key.c_str(), buf.data(), size + 1) != 0) return std::nullopt;
    return std::string(buf.data());
}

// Reads the monitor's recovery settings; false when a needed one is missing.
bool read_monitor(Monitor* m) {
    const std::string base = "/root/monitor/mrw@" + m->name;
    auto type = get_str(base + "/relation/type", 31);
    auto name = get_str(base + "/relation/name", 31);
    auto restart = get_int(base + "/emergency/threshold/restart");
    auto fo = get_int(base + "/emergency/threshold/fo");
    auto script = get_int(base + "/emergency/threshold/script");
    auto action = get_int(base + "/emergency/action");
    if (!type || !name || !restart || !fo || !script || !action) {
        TRNSVLOG(1, "monitor setting not readable. (mon=%s)", m->name.c_str());
        return false;
    }
    m->reltype = *type;
    m->relname = *name;
    m->restart = *restart;
    m->fo = *fo;
    m->script = *script;
    m->action = *action;
    m->migration = get_int(base + "/emergency/prefailover/migration").value_or(0);
    m->site = get_int(base + "/emergency/site").value_or(0);
    m->preuse = get_int(base + "/emergency/preaction/use").value_or(0);
    m->prerestart = get_int(base + "/emergency/preaction/userestart").value_or(0);
    m->prefailover = get_int(base + "/emergency/preaction/usefailover").value_or(0);
    m->word = m->script != 0    ? kRecovery
              : m->fo != 0      ? kFailover
              : m->restart != 0 ? kRestart
                                : kFinal;
    return true;
}

// The notice script's environment: ours and the eleven MOX_ strings.
std::vector<std::string> script_env(const Context& cx, const Monitor& m, int status) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    const char* monstat = status == 257 || status == 258 ? "FAILURE"
                          : status == 1 || status == 2   ? "SUCCESS"
                                                         : "";
    env.push_back("MOX_MONITORNAME=" + m.name);
    env.push_back(std::string("MOX_MONITORSTATUS=") + monstat);
    env.push_back(std::string("MOX_ACTION=") + kWords[m.word]);
    env.push_back(std::string("MOX_RECOVERYCOUNT=") + (m.word == kRecovery ? "1" : "0"));
    env.push_back(std::string("MOX_RESTARTCOUNT=") + (m.word == kRestart ? "1" : "0"));
    env.push_back(std::string("MOX_FAILOVERCOUNT=") + (m.word == kFailover ? "1" : "0"));
    env.push_back("MOX_VERSION_FULL=" + cx.version);
    env.push_back("MOX_VERSION_MAJOR=" + cx.major);
    env.push_back("MOX_PATH=" + cx.instpath);
    env.push_back(std::string("MOX_OSNAME=") + gtrnsvrscctrl.osname);
    env.push_back(std::string("MOX_OSVER=") + gtrnsvrscctrl.osver);
    return env;
}

// Runs the monitor's configured script: 0 (ended normally, status in *exit_status), 18,
// 25, 26, 29 or 37. before_start runs once the checks passed, just before the start.
template <typename F>
int run_notice_script(const Context& cx, const Monitor& m, int* exit_status, F before_start) {
    *exit_status = 0;
    const std::string base = "/root/monitor/mrw@" + m.name + "/emergency/preaction/";
    auto configured = get_str(base + "path", 1023);
    if (!configured) return TRANS_RES_STAT_FAIL_UNKOWN;
    int timeout = 5;
    if (auto t = get_int(base + "timeout"))
        timeout = *t;
    else
        TRNSVLOG(2, "xmllib_get_value() failed. (key=%stimeout)", base.c_str());
    std::string path = *configured;
    if (path.empty() || (path[0] != '/' && path[0] != '"'))
        path = cx.instpath + "scripts/monitor.s/" + m.name + "/" + path;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        TRNSVLOG(1, "script(%s) is not exist.", path.c_str());
        return TRANS_RES_STAT_FAIL_NOEXISTSCRIPT;
    }
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        TRNSVLOG(1, "script(%s) not available.", path.c_str());
        return TRANS_RES_STAT_FAIL_NOTAVAILABLE;
    }
    std::vector<std::string> env = script_env(cx, m, kOnlineFailure);
    if (env.size() >= 256) {
        TRNSVLOG(1, "too many envs(%d).", static_cast<int>(env.size()));
        return TRANS_RES_STAT_FAIL_UNKOWN;
    }
    // The administrator's own configured path, run by the shell as the command line.
    cs::ChildSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"/bin/sh", "-c", "\"" + path + "\""};
    spec.env = std::move(env);
    spec.own_process_group = true;
    spec.exec_failed_status = 255;
    before_start();
    auto child = cs::Child::start(spec);
    if (!child) return TRANS_RES_STAT_FAIL_UNKOWN;
    for (long polls = 0;; ++polls) {
        if (polls >= static_cast<long>(timeout) * 10) {
            TRNSVLOG(1, "script timeout.(sec=%d).", timeout);
            // One still there after SIGKILL is reaped by its owner on the way out.
            cs::stop_process(*child, SIGTERM, std::chrono::milliseconds(3100));
            return TRANS_RES_STAT_FAIL_SCRIPTTIMEOUT;
        }
        if (auto done = child->poll_for(std::chrono::milliseconds(100))) {
            if (done->end == cs::ChildEnd::exited) {
                TRNSVLOG(4, "script execute.(state=%d)", done->value);
                *exit_status = done->value;
                return 0;
            }
            if (done->end == cs::ChildEnd::wait_failed) {
                TRNSVLOG(1, "waitpid failed.");
                return TRANS_RES_STAT_FAIL_UNKOWN;
            }
            return TRANS_RES_STAT_FAIL_EXECUTE;
        }
    }
}

int api_result(int rc) {
    if (rc == 0) return 0;
    return rc == kSomeGroupsFailed ? TRANS_RES_STAT_FAIL_SOMEEXECUTE : TRANS_RES_STAT_FAIL_EXECUTE;
}

// The group a relation names: 0 with the name (may be empty), else 6 or 20.
int target_group(const Monitor& m, std::string* group) {
    if (m.reltype == "grp") {
        *group = m.relname;
        return 0;
    }
    if (m.reltype != "rsc") {
        TRNSVLOG(1, "erract failed. (reltype=%s)", m.reltype.c_str());
        return TRANS_RES_STAT_FAIL_INVALIDCONF;
    }
    char grp[32] = {};
    if (shmrm_getrscgrp(grp, nullptr, m.relname.c_str()) != 0) return TRANS_RES_STAT_FAIL_SHMGET;
    *group = std::string(grp, strnlen(grp, sizeof grp));
    return 0;
}

// Carries out the monitor's recovery into e; text receives the event text.
void recover(const Context& cx, const Monitor& m, TRNSV_MRW_OUT_INFO& e, std::string* text,
             bool* handed_back) {
    const char* host = cx.host.c_str();
    const char* n = m.name.c_str();
    auto start = [&](const std::string& t) {
        *text = t;
        TRNSVEVENT2(trnsv_ev::recovery_starting, text->c_str(), n);
    };
    if (m.word == kRecovery) {
        e.acttype = TRANS_ACTTYPE_SCRIPT;
        e.sresult = kNoSet;
        int status = 0;
        e.result = run_notice_script(cx, m, &status, [&] { start("Recovery script"); });
        shmrm_setmonscriptcnt("mrw", n, 1);
        return;
    }
    if (m.restart != 0) {
        e.acttype = TRANS_ACTTYPE_RESTART;
        start("Restart target(" + m.relname + ")");
        int rc = 0;
        if (m.reltype == "grp") {
            rc = apiclw_grp_restart(host, m.relname.c_str(), 0);
        } else if (m.reltype == "rsc") {
            rc = apiclw_rsc_restart(host, m.relname.c_str(), 0);
        } else {
            TRNSVLOG(1, "erract failed. (reltype=%s)", m.reltype.c_str());
            e.result = TRANS_RES_STAT_FAIL_INVALIDCONF;
            return;
        }
        e.result = rc == 0 ? 0 : TRANS_RES_STAT_FAIL_EXECUTE;
        shmrm_setmonrestartcnt("mrw", n, 1);
        return;
    }
    if (m.fo != 0) {
        e.acttype = TRANS_ACTTYPE_FAILOVER;
        std::string group;
        if (int rc = target_group(m, &group); rc != 0) {
            *text = "Failover group";
            e.result = rc;
            return;
        }
        uint32_t opt = m.migration != 0 ? 6 : 2;
        if (m.site != 0) opt += 0x20;
        int rc = 0;
        if (!group.empty()) {
            start("Failover group(" + group + ")");
            rc = apiclw_grp_failover(host, n, group.c_str(), opt);
        } else {
            *text = "Failover all groups";
            int size = 0;
            if (xmllib_enum_value("/root/group", nullptr, &size) != MOX_XMLERR_NOTENOUGH_SIZE) {
                e.result = 30;
                return;
            }
            const int count = size / MOXXML_ENUM_ENTRY_LEN;
            if (count == 0) {
                TRNSVLOG(1, "group number is 0.");
                e.result = TRANS_RES_STAT_FAIL_NOEXISTGRP;
                return;
            }
            std::vector<MOX_RESULT> rows(static_cast<size_t>(count));
            int rsize = static_cast<int>(rows.size() * sizeof(MOX_RESULT));
            start(*text);
            rc = apiclw_allgrp_failover(host, n, rows.data(), &rsize, opt);
        }
        e.result = api_result(rc);
        shmrm_setmonfo("mrw", n, 1);
        return;
    }
    e.acttype = TRANS_ACTTYPE_OTHER;
    e.action = m.action;
    TRNSVLOG(4, "erract = %d.", m.action);
    switch (m.action) {
        case 1:
            *text = "None";
            e.result = 0;
            break;
        case 2: {
            std::string group;
            if (int rc = target_group(m, &group); rc != 0) {
                *text = "Stop group";
                e.result = rc;
                return;
            }
            start(group.empty() ? "Stop group" : "Stop group(" + group + ")");
            e.result =
                api_result(apiclw_grp_stop(host, group.empty() ? nullptr : group.c_str(), 0));
            break;
        }
        case 3:
            start("Stop the cluster");
            e.result = api_result(apiclw_srv_stop(host, 1) == 0 ? 0 : -1);
            break;
        case 16:
            if (m.reltype != "rsc") {
                *text = "Stop resource()";
                e.result = TRANS_RES_STAT_FAIL_INVALIDCONF;
                return;
            }
            start("Stop resource(" + m.relname + ")");
            e.result = api_result(
                apiclw_rsc_stop(host, m.relname.c_str(), nullptr, nullptr, 1) == 0 ? 0 : -1);
            break;
        default:
            if (m.action >= 4 && m.action <= 15) {
                e.result = kLate;
                *handed_back = true;
            } else {
                *text = "Unknown action(" + std::to_string(m.action) + ")";
                e.result = 4;
            }
            break;
    }
    if (int rc = shmrm_setmonfinactcnt("mrw", n, 1); rc != 0)
        TRNSVLOG(1, "shmrm_setmonfinactcnt() failed. (ret=%#x)", static_cast<unsigned>(rc));
}

// Everything a notice sets up, undone in reverse whatever happened.
struct Setup {
    bool xml = false, reg = false, config = false, rm = false, api = false;
    std::vector<std::string> policies;
    ~Setup() {
        if (rm && shmrm_detach() != 0) TRNSVLOG(1, "shmrm_detach() failed.");
        if (api) apicl_term("trnsv");
        if (config) xmllib_unload_config();
        for (const std::string& p : policies) xmllib_unload_policy(p.c_str());
        if (reg) reg_term("trnsv");
        if (xml) xmllib_term();
    }
};

int32_t net(int32_t v) {
    return static_cast<int32_t>(htonl(static_cast<uint32_t>(v)));
}

}  // namespace

int moxexecnotice(void* in, int insize, void** out, int* outsize) {
    auto fail = [](int rc) {
        TRNSVEVENT1(trnsv_ev::request_refused_before, "notification from external");
        return rc;
    };
    if (out == nullptr || outsize == nullptr) {
        TRNSVLOG(1, "invalid odata. (%p %p)", static_cast<void*>(out), static_cast<void*>(outsize));
        return fail(1);
    }
    *out = nullptr;
    *outsize = 0;
    if (in == nullptr || insize < static_cast<int>(sizeof(MOXEXEC_EXNOTICE_IN_PARAM)))
        return fail(1);
    const auto* rec = static_cast<const MOXEXEC_EXNOTICE_IN_PARAM*>(in);
    const int monnum = rec->monnum;
    const size_t avail = (static_cast<size_t>(insize) - sizeof *rec) / sizeof(TRNSV_MRW_IN_INFO);
    if (monnum < 1 || static_cast<size_t>(monnum) > avail) {
        TRNSVLOG(1, "no idata. (monnum=%d)", monnum);
        return fail(1);
    }
    const size_t size = sizeof(MOXEXEC_EXNOTICE_OUT_PARAM) +
                        static_cast<size_t>(monnum) * sizeof(TRNSV_MRW_OUT_INFO);
    auto* res = static_cast<MOXEXEC_EXNOTICE_OUT_PARAM*>(std::calloc(1, size));
    if (res == nullptr) return fail(3);
    Setup s;
    s.xml = xmllib_init("trnsv") == 0;
    s.reg = reg_init("trnsv") == 0;
    int ret = 0;
    if (!(s.config = xmllib_load_config() == 0)) ret = 18;
    for (const char* p : {"all", "mrw", "rm", "reg"}) {
        if (ret != 0) break;
        if (xmllib_load_policy(p) != 0)
            ret = 18;
        else
            s.policies.emplace_back(p);
    }
    if (ret != 0) TRNSVLOG(1, "configuration or policy not loaded.");
    if (ret == 0 && !(s.rm = shmrm_attach() == 0)) ret = 6;
    if (ret == 0) {
        if (int rc = apicl_init("trnsv"); rc != 0) {
            TRNSVLOG(1, "apicl_init() failed. (ret=%#x)", static_cast<unsigned>(rc));
            ret = 18;
        } else {
            s.api = true;
        }
    }
    Context cx;
    char host[256] = {};
    if (ret == 0 && cs_gethostname(host, sizeof host, 1, gtrnsvloghdl) != 0) ret = 18;
    cx.host = host;
    if (ret == 0) {
        auto inst = get_str("/root/all/path", 1023);
        auto ver = get_str("/root/all/version", 15);
        if (!inst || !ver) {
            ret = 18;
        } else {
            cx.instpath = *inst + "/";
            cx.version = *ver;
            const size_t dot = ver->find('.');
            cx.major = dot == std::string::npos ? "-" : ver->substr(0, dot);
        }
    }
    if (ret != 0) {
        std::free(res);
        return fail(ret);
    }
    const int norecovery = get_int("/root/rm/errordetect/norecovery").value_or(0);
    const auto regfile = get_str("/root/reg/monitor/monitor_t/file", 255);
    const int reglock = get_int("/root/reg/monitor/monitor_t/lock").value_or(0);
    bool handed_back = false;
    *out = res;
    *outsize = static_cast<int>(size);
    res->monnum = monnum;
    for (int i = 0; i < monnum; ++i) {
        TRNSV_MRW_OUT_INFO& e = res->mrw[i];
        Monitor m;
        m.name = trnsv_field(rec->mrw[i].name, sizeof rec->mrw[i].name);
        const char* n = m.name.c_str();
        std::memcpy(e.name, m.name.data(), std::min(m.name.size(), sizeof e.name - 1));
        e.sresult = kNoSet;
        std::string text = "notification from external";
        const int erract =
            get_int("/root/monitor/mrw@" + m.name + "/parameters/erract").value_or(0);
        int stat = 0;
        if (int rc = shmrm_getmonstat("mrw", n, &stat); rc != 0) {
            TRNSVLOG(1, "shmrm_getmonstat failed. (mon=%s ret=%d)", n, rc);
            e.result = 30;
        } else if (!(stat == kOnline || (stat == kOnlineFailure && erract != 0))) {
            TRNSVLOG(1, "target(%s) is not normal. (stat=%d)", n, stat);
            e.result = TRANS_RES_STAT_FAIL_NOTACTMON;
        } else {
            if (shmrm_setmonstat("mrw", n, kOnlineFailure) != 0)
                TRNSVLOG(1, "shmrm_setmonstat(%s) failed.", n);
            if (regfile) {
                if (int regrc = reg_set_localtime("monitor", n, regfile->c_str(), reglock);
                    regrc != 0)
                    TRNSVLOG(1, "reg_set_localtime(%s) failed. (ret=%d)", n, regrc);
                const int dlrc = apiclw_timeinfo_delivery(host, 0);
                if (dlrc != 0 && dlrc != 0x1000009 && dlrc != 0x1000011)
                    TRNSVLOG(1, "apiclw_timeinfo_delivery() failed. (ret=%#x)",
                             static_cast<unsigned>(dlrc));
            }
            if (!read_monitor(&m)) {
                e.result = 30;
            } else if (norecovery != 0) {
                e.acttype = m.script != 0    ? TRANS_ACTTYPE_SCRIPT
                            : m.restart != 0 ? TRANS_ACTTYPE_RESTART
                            : m.fo != 0      ? TRANS_ACTTYPE_FAILOVER
                                             : TRANS_ACTTYPE_OTHER;
                if (e.acttype == TRANS_ACTTYPE_OTHER) e.action = m.action;
                e.result = kNoRecovery;
                if (m.preuse || m.prerestart || m.prefailover) e.sresult = kNoRecovery;
                continue;
            } else {
                if (m.preuse || m.prerestart || m.prefailover) {
                    int status = 0;
                    e.sresult = run_notice_script(
                        cx, m, &status, [&] { TRNSVEVENT1(trnsv_ev::pre_action_starting, n); });
                    if (e.sresult == 0) e.sreturn = status;
                    TRNSVEVENT1(
                        (e.sresult == 0 ? moxlog::id_of<trnsv_ev::pre_action_ended, const char*>
                                        : moxlog::id_of<trnsv_ev::pre_action_failed, const char*>),
                        n);
                }
                text.clear();
                bool late = false;
                recover(cx, m, e, &text, &late);
                if (late) {
                    handed_back = true;
                    continue;
                }
            }
        }
        if (e.result == 0)
            TRNSVEVENT2(trnsv_ev::recovery_succeeded, text.c_str(), n);
        else
            TRNSVEVENT2(trnsv_ev::recovery_failed, text.c_str(), n);
    }
    for (int i = 0; i < monnum; ++i) {
        TRNSV_MRW_OUT_INFO& e = res->mrw[i];
        e.acttype = net(e.acttype);
        e.action = net(e.action);
        e.result = net(e.result);
        e.sresult = net(e.sresult);
        e.sreturn = net(e.sreturn);
    }
    res->monnum = net(monnum);
    return handed_back ? 19 : 0;
}
