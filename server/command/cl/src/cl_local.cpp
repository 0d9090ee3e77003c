// What the cluster command does on this server: the daemons' environment, the start of
// the process manager and of the service programs, cluster action requests through the
// common segment, stop requests through the API, and the waits that follow them.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "apicl.h"
#include "cl.h"
#include "cmdframe.h"
#include "cs_child.h"
#include "cs_fd.h"
#include "cs_run.h"
#include "cs_text.h"
#include "moxipc.h"
#include "moxxml.h"
#include "stop_failed_mark.h"

using namespace cl;

namespace {

constexpr int kExecFailed = 255;

std::string install_file(const char* rel) {
    return std::string(_ipath) + "/" + rel;
}

std::string pmpath() {
    return install_file(_pmpath);
}

void sleep_seconds(int s) {
    std::this_thread::sleep_for(std::chrono::seconds(s));
}

// Where a service program lies: a name without "/" along PATH, a relative path against
// the bin directory, an absolute path as it is.
std::string resolve_program(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    if (path.find('/') != std::string::npos) return install_file("bin") + "/" + path;
    const char* env = std::getenv("PATH");
    std::string list = env != nullptr ? env : "";
    size_t start = 0;
    // The test is <= so that an empty entry at the end counts too: for "/a:" the second round has
    // start 3, equal to the size, and an empty dir.
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        if (dir.empty()) dir = install_file("bin");
        std::string cand = dir + "/" + path;
        if (access(cand.c_str(), X_OK) == 0) return cand;
        start = end + 1;
    }
    return path;
}

// Runs a program with its standard streams on /dev/null and polls it every 100 ms, at
// most ten times `timeout` polls; a program still running then is left running.
int run_polled(const std::string& path, std::vector<std::string> argv, int timeout,
               const char* what) {
    // One descriptor serves all three streams and must stay open until the child has been started;
    // close-on-exec keeps this extra copy out of the program.
    cs::UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    cs::ChildSpec spec;
    spec.path = path;
    spec.argv = std::move(argv);
    spec.stdio[0] = spec.stdio[1] = spec.stdio[2] = null.get();
    spec.exec_failed_status = kExecFailed;
    int err = 0;
    bool exec_failed = false;
    auto child = cs::Child::start(spec, &err, &exec_failed);
    if (!child) {
        // Two kinds of failure leave child empty: if no process could be made it is an internal
        // error, if the program could not be executed it is a service error.
        if (!exec_failed) {
            CLTRACE(1, "fork() failed(err:%d).", err);
            return CMD_ERR_INTERNAL;
        }
        CLTRACE(1, "service(%s) %s failed(stat:%d).", path.c_str(), what, kExecFailed);
        return CMD_ERR_SERVICE;
    }
    // For timeout 30 this is 300, so the loop looks 301 times with 300 pauses of 100 ms between,
    // about 30 seconds. With 0 it looks once and does not pause.
    const long polls = static_cast<long>(timeout) * 10;
    for (long i = 0; i <= polls; ++i) {
        auto res = child->poll();
        if (res) {
            if (res->end == cs::ChildEnd::wait_failed) return CMD_ERR_INTERNAL;
            if (res->end == cs::ChildEnd::signalled) {
                CLTRACE(1, "service(%s) abnormal exit(err:%d).", path.c_str(), res->value);
                return CMD_ERR_SERVICE;
            }
            if (res->value != 0) {
                CLTRACE(1, "service(%s) %s failed(stat:%d).", path.c_str(), what, res->value);
                return CMD_ERR_SERVICE;
            }
            return 0;
        }
        if (i < polls) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    CLTRACE(1, "service(%s) timeout %ds.", path.c_str(), timeout);
    child->detach();
    return CMD_ERR_TIMEOUT;
}

int servicekick(const std::string& path, const char* word, int timeout) {
    const std::string prog = resolve_program(path);
    return run_polled(prog, {std::string(cs::program_name(prog)), word}, timeout, word);
}

// Loads its own policy and must unload it on each way out after that. XML errors come back or-ed
// with CMD_XMLERR_BASE, other results as run_polled gave them.
int exec_roset() {
    int rc = xmllib_load_policy("roset");
    tracexml(rc, __FILE__, __LINE__, __func__, "xmllib_load_policy(roset)");
    if (rc != 0) return rc | CMD_XMLERR_BASE;
    char path[1024] = {};
    int size = sizeof path - 1;
    int timeout = 0;
    int tsize = sizeof timeout;
    rc = xmllib_get_value("/root/roset/path", MOXXML_VALUE_STRING, path, &size);
    if (rc == 0) rc = xmllib_get_value("/root/roset/timeout", MOXXML_VALUE_INT, &timeout, &tsize);
    if (rc != 0) {
        tracexml(rc, __FILE__, __LINE__, __func__, "xmllib_get_value(/root/roset)");
        xmllib_unload_policy("roset");
        return rc | CMD_XMLERR_BASE;
    }
    const std::string prog = install_file(path);
    // Ten seconds are added to the configured limit, so a value of 20 waits about 30 seconds
    // before the program is left behind.
    rc = run_polled(prog, {std::string(cs::program_name(prog)), "-o", "-a"}, timeout + 10, "roset");
    CLTRACE(rc == 0 ? 8 : 1, "roset(%s) result %d.", prog.c_str(), rc);
    xmllib_unload_policy("roset");
    return rc;
}

// Attaches once per run. A failure leaves the flag at 0, so the next call tries again.
int attach_shmcm() {
    if (_initshmcm) return 0;
    int rc = shmcm_attach();
    traceshmcm(rc, __FILE__, __LINE__, __func__, "shmcm_attach()");
    if (rc == 0) _initshmcm = 1;
    return rc;
}

int current_action(int* action) {
    char acttype[32] = {};
    char name[32] = {};
    int rc = shmcm_getaction(action, acttype, name);
    traceshmcm(rc, __FILE__, __LINE__, __func__, "shmcm_getaction()");
    return rc;
}

bool is_suspend(int action) {
    return action == CL_ACT_SUSPEND || action == CL_ACT_DSUSPEND;
}

// Starts the process manager and waits for its first process. A server whose stored action is a
// suspend is refused, so clmyresume has to store the resume action before it calls this. If the
// segment cannot be attached, the start goes on without that check.
int pmkick() {
    const std::string prog = pmpath();
    if (attach_shmcm() == 0) {
        int action = 0;
        if (current_action(&action) != 0) return CMD_ERR_INTERNAL;
        if (is_suspend(action)) {
            CLTRACE(1, "server status invalid");
            return CMD_ERR_SV_STAT;
        }
    }
    cs::ChildSpec spec;
    spec.path = prog;
    spec.argv = {prog};
    spec.exec_failed_status = kExecFailed;
    int err = 0;
    bool exec_failed = false;
    auto child = cs::Child::start(spec, &err, &exec_failed);
    if (!child) {
        CLTRACE(1, exec_failed ? "start localhost is failed. (stat=%d)" : "fork() failed(err:%d).",
                exec_failed ? kExecFailed : err);
        return CMD_ERR_INTERNAL;
    }
    // The process manager forks into the background at once; its first process ends.
    cs::ChildResult res = child->wait();
    if (res.end != cs::ChildEnd::exited || res.value != 0) {
        CLTRACE(1, "start localhost is failed. (stat=%d)", res.wait_status);
        return CMD_ERR_INTERNAL;
    }
    return 0;
}

int pmstart() {
    if (pmcheck() != 0) return CMD_ERR_NOTSTOP;
    // The result is not used: a failure is logged and the process manager is started all the same.
    exec_roset();
    return pmkick();
}

// Waits for the process manager to disappear. With _waitto 0 it returns success without looking, a
// negative value waits without limit, and a positive one is a number of seconds.
int pmwait() {
    if (_waitto == 0) {
        CLTRACE(4, "not wait service(pm) stop.");
        return 0;
    }
    const std::string prog = pmpath();
    for (int i = 0; _waitto < 0 || i < _waitto; ++i) {
        if (checkexec(prog.c_str()) == 0) return 0;
        sleep_seconds(1);
    }
    // One more look after the last pause: with _waitto 3 the checks come at 0, 1, 2 and 3 seconds,
    // so an end during the third second is not reported as a timeout.
    if (checkexec(prog.c_str()) == 0) return 0;
    CLTRACE(1, "service(pm) stop timeout %ds.", _waitto);
    return CMD_ERR_TIMEOUT;
}

// Returns 0 when the daemon runs, the reverse of pmcheck and checkexec, where 0 means that no
// process was found.
int mdcheck() {
    char real[4096];
    const std::string path = install_file(_mdpath);
    // Links in the path are resolved so that the lookup gets the file itself; if that fails, for
    // instance because the file is missing, the configured path is used.
    const std::string prog = realpath(path.c_str(), real) != nullptr ? real : path;
    if (checkexec(prog.c_str()) != 0) {
        CLTRACE(8, "mdagent daemon exists.");
        return 0;
    }
    CLTRACE(8, "mdagent daemon not exists.");
    return CMD_ERR_MDNOTSTART;
}

// Reads the settings of one service below the program kind, for example "/root/cl/md/timeout". The
// policy must already be loaded. A null output pointer skips its value; path must have room for
// 1024 bytes. CL_SVC_EVENT has no key here and gives CMD_ERR_SERVICENAME.
int getsvcinfo(int svcid, char* path, int* timeout, int* sleep) {
    const char* key = nullptr;
    switch (svcid) {
        case CL_SVC_CLUSTER:
            key = "cluster";
            break;
        case CL_SVC_MDAGENT:
            key = "md";
            break;
        case CL_SVC_WEB:
            key = "vuvadi";
            break;
        case CL_SVC_ALERT:
            key = "alertsync";
            break;
        default:
            return CMD_ERR_SERVICENAME;
    }
    char k[128];
    if (path != nullptr) {
        std::snprintf(k, sizeof k, "/root/%s/%s/path", type, key);
        int size = 1023;
        std::memset(path, 0, 1024);
        int rc = xmllib_get_value(k, MOXXML_VALUE_STRING, path, &size);
        tracexml(rc, __FILE__, __LINE__, __func__, "xmllib_get_value(%s)", k);
        // A missing and an empty path both mean that this service is not configured. A missing
        // timeout or sleep value further down is an XML error instead.
        if (rc == MOX_XMLERR_NOTEXIST_PATH || (rc == 0 && path[0] == '\0'))
            return CMD_ERR_SERVICENAME;
        if (rc != 0) return rc | CMD_XMLERR_BASE;
    }
    struct {
        const char* name;
        int* out;
    } ints[] = {{"timeout", timeout}, {"sleep", sleep}};
    for (auto& v : ints) {
        if (v.out == nullptr) continue;
        std::snprintf(k, sizeof k, "/root/%s/%s/%s", type, key, v.name);
        int size = sizeof(int);
        int rc = xmllib_get_value(k, MOXXML_VALUE_INT, v.out, &size);
        tracexml(rc, __FILE__, __LINE__, __func__, "xmllib_get_value(%s)", k);
        if (rc != 0) return rc | CMD_XMLERR_BASE;
    }
    return 0;
}

// Common path of service_start and service_stop: it raises the begin event, handles the special
// cases of the mirror agent, runs the program and raises the failure event. With localflag set no
// events are raised, and a service for which getmsgid gives no daemon name stays without them too.
int service_op(MOX_CL_OPTION* opt, int svcid, bool start) {
    int evtid = 0;
    int failid = 0;
    const char* daemon = nullptr;
    if (!opt->localflag) {
        getmsgid(nullptr, svcid, start, &evtid, &failid, &daemon);
        if (daemon != nullptr) clevent(evtid, daemon, chgtype(opt->exectype));
    }
    int ret = 0;
    bool done = false;
    if (svcid == CL_SVC_MDAGENT) {
        // The wanted state is tested before the running cluster, so stopping an agent that is
        // already stopped succeeds even while the process manager runs. Otherwise a running
        // process manager blocks both start and stop, unless force is set.
        const bool running = mdcheck() == 0;
        if (start && running) {
            CLTRACE(4, "mdagent alredy started.");
            done = true;
        } else if (!start && !running) {
            CLTRACE(4, "mdagent alredy stopped.");
            done = true;
        } else if (!opt->force && pmcheck() != 0) {
            ret = CMD_ERR_MDSVSTAT;
            failid = start ? moxlog::id_of<cl_ev::not_started_daemons_running, const char*, int>
                           : moxlog::id_of<cl_ev::not_stopped_daemons_running, const char*, int>;
            done = true;
        }
    }
    if (!done) {
        char path[1024];
        int timeout = 0;
        ret = getsvcinfo(svcid, path, &timeout, nullptr);
        if (ret == 0) {
            if (start && svcid == CL_SVC_MDAGENT) {
                // The agent is stopped before it is started; a failure here is logged and does not
                // keep the start from being tried.
                int rc = servicekick(path, "stop", timeout);
                if (rc != 0) CLTRACE(1, "service(%s) stop before start failed(%d).", path, rc);
            }
            ret = servicekick(path, start ? "start" : "stop", timeout);
        }
    }
    if (!opt->localflag && ret != 0 && daemon != nullptr) clevent_ret(failid, daemon, ret);
    return ret;
}

// The services a start or stop names besides the cluster daemons.
struct ServiceResults {
    // Zero is the result of a success and also what a service that was not asked for keeps.
    int md = 0;
    int web = 0;
    int alert = 0;
};

int cksvstat(const char* target, const char* local) {
    return cmdframe_cksvstat(target, local, true);
}

// Asks twice, first without a buffer for the size in bytes, then for the records. The two extra
// codes are accepted from the first call only; the second must return 0.
int getsrvname(void* h, std::vector<std::string>* names) {
    int size = 0;
    int rc = apicl_srv_enum(h, nullptr, &size);
    traceapicl(rc, __FILE__, __LINE__, __func__, "apicl_srv_enum(size)");
    if (rc != 0 && rc != 0x1000006 && rc != 0x2000006) return rc;
    if (size <= 0) return CMD_ERR_INTERNAL;
    // One record more than the division gives, so a size that is not a whole number of records
    // still fits. size is then raised to the full capacity for the second call, and the loop
    // counts by what that call leaves in it.
    std::vector<MOX_NAME> list(static_cast<size_t>(size) / sizeof(MOX_NAME) + 1);
    size = static_cast<int>(list.size() * sizeof(MOX_NAME));
    rc = apicl_srv_enum(h, list.data(), &size);
    traceapicl(rc, __FILE__, __LINE__, __func__, "apicl_srv_enum()");
    if (rc != 0) return rc;
    for (size_t i = 0; i < static_cast<size_t>(size) / sizeof(MOX_NAME); ++i)
        names->emplace_back(list[i].name, strnlen(list[i].name, sizeof list[i].name));
    return 0;
}

struct Peer {
    std::string name;
    uint32_t stat = 0;  // its node state here, when asked for
};

// The other servers this server's API server lists, read over one connection that is
// closed before the return; with `with_state` each with the node state held for it here.
int list_peers(const char* local, bool with_state, std::vector<Peer>* peers) {
    void* h = nullptr;
    int rc = apicl_connect(local, &h);
    traceapicl(rc, __FILE__, __LINE__, __func__, "apicl_connect(%s)", local);
    if (rc != 0) return rc;
    std::vector<std::string> names;
    rc = getsrvname(h, &names);
    // Having rc in the condition covers a failed name list as well as a failed state query, so
    // each way leads to the one apicl_close below. After a failure peers holds the servers read so
    // far.
    for (size_t i = 0; rc == 0 && i < names.size(); ++i) {
        if (names[i] == local) continue;
        Peer p{names[i]};
        if (with_state) {
            MOX_SRV_STAT_EX rec{};
            int size = sizeof rec;
            rc = apicl_srvstat_get_ex(h, p.name.c_str(), &rec, &size);
            traceapicl(rc, __FILE__, __LINE__, __func__, "apicl_srvstat_get_ex(%s)",
                       p.name.c_str());
            if (rc != 0) break;
            p.stat = rec.stat;
        }
        peers->push_back(std::move(p));
    }
    apicl_close(h);
    return rc;
}

// After the check of the target, opens and closes a connection to each other server only to learn
// whether it answers; the first that does not ends the check with CMD_ERR_SV_DEACT.
int cksvstat_all(const char* target, const char* local) {
    if (int rc = cksv(target); rc != 0) return rc;
    std::vector<Peer> peers;
    if (int rc = list_peers(local, false, &peers); rc != 0) return rc;
    for (const Peer& p : peers) {
        void* other = nullptr;
        int rc = apicl_connect(p.name.c_str(), &other);
        traceapicl(rc, __FILE__, __LINE__, __func__, "apicl_connect(%s)", p.name.c_str());
        if (rc != 0) return CMD_ERR_SV_DEACT;
        apicl_close(other);
    }
    return 0;
}

// The outcome goes only to the log; clmyresume returns CMD_ERR_TIMEOUT whether or not the command
// worked.
void clact_exec(const char* cmdline) {
    cs::ChildResult r = cs::run_shell(cmdline);
    if (r.end == cs::ChildEnd::exited && r.value == 0)
        CLTRACE(4, "cmd(%s) success", cmdline);
    else if (r.end == cs::ChildEnd::exited)
        CLTRACE(1, "cmd(%s) failed(%d,err:%d).", cmdline, r.value, errno);
    else
        CLTRACE(1, "system(%s) failed(%d,err:%d).", cmdline, r.wait_status, r.value);
}

}  // namespace

// Requests an action on this server through the shared segment. The action is stored before the
// process manager gets its notice, so the notice does not arrive ahead of the value it announces.
int clmyaction(MOX_CL_OPTION* opt, int action) {
    const bool resume = action == CL_ACT_RESUME;
    if (!_initshmcm) {
        int rc = attach_shmcm();
        if (rc != 0) {
            // Without the segment there is no suspended state to resume; for the other actions a
            // failed shmget is reported as a cluster that is not started.
            if (resume) return CMD_ERR_SV_STAT;
            return rc == SHMCM_ERR_SHMGET ? CMD_ERR_NOTSTART : CMD_ERR_INTERNAL;
        }
    }
    if (!opt->shmflag) {
        int cur = 0;
        if (current_action(&cur) != 0) return CMD_ERR_INTERNAL;
        // Resume needs a suspended server, the other actions one that is not. With CL_ACT_SUSPEND
        // stored, resume compares true with true and goes on, while halt compares false with true
        // and is refused. A set shmflag skips this test.
        if (resume != is_suspend(cur)) {
            CLTRACE(1, "server status invalid");
            return CMD_ERR_SV_STAT;
        }
    }
    if (!_initsem) {
        int rc = sem_attach();
        tracesem(rc, __FILE__, __LINE__, __func__, "sem_attach()");
        if (rc != 0) return CMD_ERR_INTERNAL;
        _initsem = 1;
    }
    // Cleared before the request goes out, so that a notice left from an earlier command is not
    // taken for the answer to this one.
    sem_clear_cmdnotice();
    int rc = shmcm_setaction(action, "all", type);
    traceshmcm(rc, __FILE__, __LINE__, __func__, "shmcm_setaction(%#x)", action);
    if (rc != 0) return CMD_ERR_INTERNAL;
    // Resume ends here without notice or wait: clmyresume has made sure that no process manager
    // runs, then starts one and waits itself.
    if (resume) return 0;
    rc = sem_set_pmnotice();
    tracesem(rc, __FILE__, __LINE__, __func__, "sem_set_pmnotice()");
    if (rc != 0) return CMD_ERR_INTERNAL;
    if (opt->waitflag) {
        // A timeout of 0 is passed on as -1. Whatever makes the wait fail, the caller gets
        // CMD_ERR_TIMEOUT.
        const int tout = opt->timeout != 0 ? opt->timeout : -1;
        rc = sem_wait_cmdnotice(tout);
        tracesem(rc, __FILE__, __LINE__, __func__, "sem_wait_cmdnotice(%d)", tout);
        if (rc != 0) return CMD_ERR_TIMEOUT;
    }
    return 0;
}

void currlimit() {
    struct {
        const char* name;
        int res;
    } limits[] = {{"core file size", RLIMIT_CORE},
                  {"open files", RLIMIT_NOFILE},
                  {"stack size", RLIMIT_STACK},
                  {"max user processes", RLIMIT_NPROC},
                  {"virtual memory", RLIMIT_AS}};
    for (auto& l : limits) {
        rlimit r{};
        if (getrlimit(static_cast<__rlimit_resource>(l.res), &r) != 0) continue;
        if (r.rlim_cur == RLIM_INFINITY)
            CLTRACE(4, "%s: unlimited", l.name);
        else
            CLTRACE(4, "%s: %llu", l.name, static_cast<unsigned long long>(r.rlim_cur));
    }
}

void setcore() {
    // The directory is changed whether or not core files are wanted. Programs started later
    // inherit it, along with the limit set below.
    const std::string bin = install_file("bin");
    if (chdir(bin.c_str()) != 0)
        tracesys(-1, errno, __FILE__, __LINE__, __func__, "chdir(%s)", bin.c_str());
    if (_core == 1) {
        rlimit r{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_CORE, &r) != 0)
            tracesys(-1, errno, __FILE__, __LINE__, __func__, "setrlimit(RLIMIT_CORE)");
    }
}

void setstack() {
    if (_szstack <= 0) return;
    rlimit r{static_cast<rlim_t>(_szstack), RLIM_INFINITY};
    if (setrlimit(RLIMIT_STACK, &r) != 0)
        tracesys(-1, errno, __FILE__, __LINE__, __func__, "setrlimit(RLIMIT_STACK)");
}

void setpath() {
    // An empty configured PATH keeps the inherited one in front of the bin directory:
    // an empty list entry would stand for the working directory.
    std::string front = _envpath;
    if (front.empty()) {
        const char* inherited = std::getenv("PATH");
        front = inherited != nullptr && *inherited != '\0' ? inherited
                                                           : "/usr/sbin:/usr/bin:/sbin:/bin";
    }
    setenv("PATH", (front + ":" + install_file("bin")).c_str(), 1);
    // The loader reads this at program start, so it affects the programs started from here and not
    // this process. An inherited value is replaced, not extended.
    setenv("LD_LIBRARY_PATH", install_file("lib").c_str(), 1);
    if (_envlang[0] != '\0') setenv("LANG", _envlang, 1);
    setenv("MALLOC_CHECK_", _envalloc, 1);
}

// Returns CMD_ERR_NOTSTOP when at least one process runs the program, else 0. A lookup that yields
// no list also gives 0.
int checkexec(const char* path) {
    auto pids = cs::pids_running(path);
    if (pids && !pids->empty()) return CMD_ERR_NOTSTOP;
    return 0;
}

int pmcheck() {
    if (checkexec(pmpath().c_str()) != 0) {
        CLTRACE(4, "cluster daemon exists.");
        return CMD_ERR_NOTSTOP;
    }
    return 0;
}

int service_start(MOX_CL_OPTION* opt, int svcid) {
    return service_op(opt, svcid, true);
}

int service_stop(MOX_CL_OPTION* opt, int svcid) {
    return service_op(opt, svcid, false);
}

// Sleeps once for the longest configured time, not for the sum: 5 and 12 seconds give 12. A
// service whose value cannot be read does not count.
int resleep(MOX_CL_OPTION* opt) {
    int longest = 0;
    const struct {
        bool on;
        int svcid;
    } chosen[] = {{opt->mdflag != 0, CL_SVC_MDAGENT},
                  {opt->pmflag != 0, CL_SVC_CLUSTER},
                  {opt->webflag != 0, CL_SVC_WEB},
                  {opt->alertflag != 0, CL_SVC_ALERT}};
    for (const auto& c : chosen) {
        int s = 0;
        if (c.on && getsvcinfo(c.svcid, nullptr, nullptr, &s) == 0 && s > longest) longest = s;
    }
    CLTRACE(4, "wait %d(sec) ...", longest);
    if (longest > 0) sleep_seconds(longest);
    return 0;
}

namespace {

// The library and its timeout are set up once, the port on each successful call. An exectype in
// the options wins over the program kind.
int init_apicl(MOX_CL_OPTION* opt) {
    if (!_initapicl) {
        const char* t = opt->exectype[0] != '\0' ? opt->exectype : type;
        int rc = apicl_init(t);
        traceapicl(rc, __FILE__, __LINE__, __func__, "apicl_init(%s)", t);
        if (rc != 0) return rc;
        _initapicl = 1;
        if (opt->apitimeout != 0) {
            rc = apicl_settout(opt->apitimeout);
            traceapicl(rc, __FILE__, __LINE__, __func__, "apicl_settout(%u)", opt->apitimeout);
            if (rc != 0) return rc;
        }
    }
    apicl_setport(opt->port, 0);
    return 0;
}

}  // namespace

int clact_api(MOX_CL_OPTION* opt, uint32_t optword) {
    if (int rc = init_apicl(opt); rc != 0) return rc;
    char local[256] = {};
    if (cmd_gethostname(local) != 0) return CMD_ERR_INTERNAL;
    // Written back into opt, so later users of the same options see this server's name as the
    // target.
    if (opt->desthost[0] == '\0') cs::copy_field(opt->desthost, local);
    // The low byte holds the operation: 4 is suspend, while 0x1000003 gives 3. An unforced suspend
    // needs a connection to each listed server; the other requests go through cksvstat.
    const bool suspend = (optword & 0xff) == 4;
    int rc = suspend && !opt->force ? cksvstat_all(opt->desthost, local)
                                    : cksvstat(opt->desthost, local);
    if (rc != 0) return rc;
    rc = opt->allflag ? apiclw_allsrv_stop(opt->desthost, optword)
                      : apiclw_srv_stop(opt->desthost, optword);
    traceapicl(rc, __FILE__, __LINE__, __func__, "apiclw_%ssrv_stop(%s, %#x)",
               opt->allflag ? "all" : "", opt->desthost, optword);
    if (rc == 0x8000014) return CMD_ERR_SV_SOME;
    if (rc == 0x8000040) return CMD_ERR_SV_EXIST;
    return rc;
}

int lost_peers(MOX_CL_OPTION* opt, std::vector<std::string>* lost) {
    if (int rc = init_apicl(opt); rc != 0) return rc;
    char local[256] = {};
    if (cmd_gethostname(local) != 0) return CMD_ERR_INTERNAL;
    std::vector<Peer> peers;
    // The loop below also runs after a failure, so lost gets the servers read before it and the
    // caller must look at the result too. Names are appended; lost is not emptied first.
    int rc = list_peers(local, true, &peers);
    // The control daemon sends a cluster stop to every peer but those it holds offline.
    for (const Peer& p : peers)
        if (p.stat == 2) lost->push_back(p.name);
    return rc;
}

int clmystart(MOX_CL_OPTION* opt) {
    if (int rc = getmdinfo(nullptr); rc != 0) {
        CLTRACE(1, "getmdinfo failed(%d).", rc);
        _mdchkflag = 0;
    }
    ServiceResults sr;
    if (opt->mdflag && _mdchkflag) sr.md = service_start(opt, CL_SVC_MDAGENT);
    if (opt->webflag) sr.web = service_start(opt, CL_SVC_WEB);
    if (opt->alertflag) sr.alert = service_start(opt, CL_SVC_ALERT);
    // The service results count only when the cluster itself is not asked for; otherwise the
    // return value tells about the cluster start alone.
    if (!opt->pmflag) return retedit(sr.md, sr.web, sr.alert);
    int ret = 0;
    if (!opt->localflag) {
        opt->action = 1;
        // Only CMD_ERR_SV_SUS stops the start here; any other result is let through.
        if (trn_cksvstat(opt, 0) == CMD_ERR_SV_SUS) {
            CLTRACE(1, "some server is suspended.");
            ret = CMD_ERR_SV_SUS;
        }
    }
    if (ret == 0 && !opt->force && !_moxdummyflag) {
        int rc = trn_connect(opt, 1, 0);
        if (rc != 0) {
            CLTRACE(1, "trncl_connect failed(%d).", rc);
            ret = CMD_ERR_TRNCONNECT;
        } else {
            int evt = 0;
            ret = trn_getsvstat_ex(opt, CL_SVC_EVENT, &evt, nullptr);
            // Begins at 1, the value that counts as running, so a run without the mirror check
            // passes the tests below.
            int md = 1;
            if (ret == 0 && _mdchkflag) ret = trn_getsvstat_ex(opt, CL_SVC_MDAGENT, &md, nullptr);
            if (ret == 0) {
                if (evt != 1 && md != 1)
                    ret = CMD_ERR_EVTMDNOTSTART;
                else if (evt != 1)
                    ret = CMD_ERR_EVTNOTSTART;
                else if (md != 1)
                    ret = CMD_ERR_MDAGNTNOTSTART;
            }
        }
    }
    if (ret == 0) ret = pmstart();
    trn_discon();
    trn_freelist();
    CLTRACE(ret == 0 ? 4 : 1,
            ret == 0 ? "service start localhost success." : "service start localhost failed.");
    return ret;
}

// The mirror agent goes last: service_op refuses to stop it while the process manager runs, unless
// force is set. A failed cluster stop or wait returns before the agent is touched.
int clmystop(MOX_CL_OPTION* opt) {
    ServiceResults sr;
    if (opt->alertflag) sr.alert = service_stop(opt, CL_SVC_ALERT);
    if (opt->webflag) sr.web = service_stop(opt, CL_SVC_WEB);
    if (!opt->pmflag) {
        if (opt->mdflag) sr.md = service_stop(opt, CL_SVC_MDAGENT);
        return retedit(sr.md, sr.web, sr.alert);
    }
    int ret = opt->shmflag ? clmyaction(opt, CL_ACT_STOP)
                           : clact_api(opt, opt->nochkflag ? 1u : 0x1000001u);
    if (ret == 0) ret = pmwait();
    // Only a wait that saw the manager end knows how its stop went.
    if (ret == 0 && _waitto != 0 && access(mox::stop_failed_mark(_ipath).c_str(), F_OK) == 0) {
        char local[256] = {};
        if (cmd_gethostname(local) != 0) return CMD_ERR_INTERNAL;
        CLTRACE(1, "stop localhost failed: the control daemon could not stop its groups.");
        printprefix(mkclstr(CL_OPT_STOP, 1), local);
        printerr(CMD_ERR_RSC_OFFLINE);
        // The stop counts as failed because the mark exists; its text only supplies the resource
        // lines and stays empty if the file cannot be opened.
        std::string mark;
        if (std::ifstream in(mox::stop_failed_mark(_ipath)); in)
            mark.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::fputs(mox::stop_failed_lines(mox::stop_failed_resources(mark)).c_str(), stdout);
        std::fflush(stdout);
        return CMD_ERR_CMD;
    }
    if (ret == 0 && opt->mdflag) ret = service_stop(opt, CL_SVC_MDAGENT);
    return ret;
}

int clmyrestart(MOX_CL_OPTION* opt) {
    int rc = clmystop(opt);
    // A failed stop ends the restart, with two exceptions: the result CMD_ERR_MDNOTSTART, or a run
    // in which both the web and the alert service were asked for.
    if (rc != 0 && rc != CMD_ERR_MDNOTSTART && !(opt->webflag && opt->alertflag)) return rc;
    resleep(opt);
    rc = clmystart(opt);
    if (rc == 0) CLTRACE(4, "service restart localhost success.");
    return rc;
}

int clmyshutdown(MOX_CL_OPTION* opt) {
    if (opt->shmflag) return clmyaction(opt, CL_ACT_HALT);
    return clact_api(opt, opt->nochkflag ? 2u : 0x1000002u);
}

int clmyreboot(MOX_CL_OPTION* opt) {
    if (opt->shmflag) return clmyaction(opt, CL_ACT_REBOOT);
    return clact_api(opt, opt->nochkflag ? 3u : 0x1000003u);
}

int clmysuspend(MOX_CL_OPTION* opt) {
    int ret = opt->shmflag ? clmyaction(opt, CL_ACT_SUSPEND) : clact_api(opt, 4);
    // A suspended server has no process manager, so the suspend is complete only when that process
    // has ended, within the limit of _waitto.
    if (ret == 0) ret = pmwait();
    CLTRACE(ret == 0 ? 4 : 1,
            ret == 0 ? "suspend localhost success." : "suspend localhost failed.");
    return ret;
}

// The order matters: first the resume action, because pmkick refuses a suspended server, then the
// process manager, then the wait for its notice. A process manager that already runs means the
// server is not suspended and gives CMD_ERR_SV_STAT.
int clmyresume(MOX_CL_OPTION* opt) {
    int ret = 0;
    if (pmcheck() != 0) {
        ret = CMD_ERR_SV_STAT;
    } else {
        ret = clmyaction(opt, CL_ACT_RESUME);
        if (ret == 0) ret = pmkick();
        if (ret == 0) {
            int rc = sem_wait_cmdnotice(_resumeto);
            tracesem(rc, __FILE__, __LINE__, __func__, "sem_wait_cmdnotice(%d)", _resumeto);
            if (rc != 0) {
                // 1 runs the halt command, 2 the reboot command, and other values only leave a log
                // line; the result is a timeout in each case.
                if (_resumeact == 1) {
                    CLTRACE(1, "resume timeout. (act=shutdown)");
                    clact_exec(_haltcmd);
                } else if (_resumeact == 2) {
                    CLTRACE(1, "resume timeout. (act=reboot)");
                    clact_exec(_rebootcmd);
                } else {
                    CLTRACE(1, "resume timeout. (act=no action)");
                }
                ret = CMD_ERR_TIMEOUT;
            }
        }
    }
    CLTRACE(ret == 0 ? 4 : 1, ret == 0 ? "resume localhost success." : "resume localhost failed.");
    return ret;
}

// Reduces the stored action to 2 for the suspended values, 1 for the five values listed first, and
// 0 for the rest. A segment that cannot be attached or read also gives 0.
int clnodestat() {
    if (attach_shmcm() != 0) return 0;
    int action = 0;
    if (current_action(&action) != 0) return 0;
    switch (action) {
        case 0:
        case 0x1000000:
        case 0x2000000:
        case CL_ACT_RESUME:
        case 0x2000005:
            return 1;
        case CL_ACT_SUSPEND:
        case CL_ACT_DSUSPEND:
            return 2;
        default:
            return 0;
    }
}
