// Remote-execution plug-ins: fail a group over through the group command, run a script of
// the script directory, and clear the error state of message-receive monitors. Each takes
// its input in network order, converts it in place, runs in the worker of the connection
// that asked and reports its outcome as event 30 or 31.
//
// The group command and the scripts run as leaders of their own process group, so a
// time-out stops whatever they started too. A script name from the network is a name in
// the script directory only (no ".." component); the shell is given the path quoted.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cs_child.h"
#include "cs_text.h"
#include "moxxml.h"
#include "shmrm.h"
#include "trnsv.h"
#include "trnsv_rexec.h"

namespace {

enum {
    kDone = 0,
    kBadInput = 1,
    kNoMemory = 3,
    kAttach = 6,
    kLookup = 7,
    kGroupInactive = 10,
    kNoGroup = 12,
    kNoResource = 13,
    kNoScript = 14,
    kNotExecutable = 15,
    kTimedOut = 16,
    kFailed = 17,
    kInternal = 18,
};

constexpr int kStatusOnline = 1;
constexpr int kStatusOffline = 2;
constexpr int kStatusOnlineFailure = 0x101;

void event(int result, const std::string& text) {
    TRNSVEVENT1((result == 0 ? moxlog::id_of<trnsv_ev::request_done, const char*>
                             : moxlog::id_of<trnsv_ev::request_refused_before, const char*>),
                text.c_str());
}

// What the log lines call the program; the two kinds word their lines a little apart.
struct WaitTexts {
    const char* what;
    const char* timeout_what;
    const char* failed_dot;
};

// Stops a timed-out program's group: SIGTERM, up to 31 looks 100 ms apart, then SIGKILL.
void stop_group(cs::Child& child) {
    const pid_t pid = child.pid();
    const std::vector<cs::StopStep> steps = {{SIGTERM, 31, std::chrono::milliseconds(100)},
                                             {SIGKILL, 1, std::chrono::milliseconds(100)}};
    cs::stop_child(
        child, steps,
        [fn = __func__, pid](const cs::StopReport& r) {
            if (r.event == cs::StopEvent::signal_failed)
                TRNSVLOG_AS(fn, 1, "kill(%d,%s) failed(%d).", static_cast<int>(pid),
                            r.signal == SIGTERM ? "SIGTERM" : "SIGKILL", r.error);
            if (r.event == cs::StopEvent::step_passed && r.signal == SIGKILL)
                TRNSVLOG_AS(fn, 1, "process(%d) not stopped.", static_cast<int>(pid));
            return true;
        },
        false);
}

// Waits for a started program within timeout seconds less a reserve of 3 for stopping
// it: 0, 16, 17 or 18; *status receives an exit status.
int wait_program(cs::Child& child, int timeout, const WaitTexts& t, int* status) {
    *status = 0;
    const long limit = (static_cast<long>(timeout) - 3) * 10;
    for (long polls = 0;; ++polls) {
        if (polls >= limit) {
            TRNSVLOG(1, "%s timeout.(sec=%d).", t.timeout_what, static_cast<int>(polls / 10));
            stop_group(child);
            return kTimedOut;
        }
        if (auto done = child.poll_for(std::chrono::milliseconds(100))) {
            switch (done->end) {
                case cs::ChildEnd::exited:
                    *status = done->value;
                    if (done->value == 0) {
                        TRNSVLOG(4, "%s success.", t.what);
                        return kDone;
                    }
                    TRNSVLOG(1, "%s failed%s(state=0x%08x)", t.what, t.failed_dot,
                             static_cast<unsigned>(done->wait_status));
                    return kFailed;
                case cs::ChildEnd::wait_failed:
                    TRNSVLOG(1, "waitpid failed.");
                    return kInternal;
                default:
                    TRNSVLOG(1, "%s abnormal exit(state=0x%08x,err=%d).", t.what,
                             static_cast<unsigned>(done->wait_status), errno);
                    return kInternal;
            }
        }
    }
}

// The group command with its arguments (none: every group); 0, 10-18 as wait_program.
int run_group_command(const std::vector<std::string>& args, int timeout) {
    cs::ChildSpec spec;
    spec.path = std::string(trnsv_settings()->allpol.inspath) + "/bin/moxgrp";
    spec.argv = {"moxgrp"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.own_process_group = true;
    spec.exec_failed_status = 255;
    int err = 0;
    bool exec_failed = false;
    auto child = cs::Child::start(spec, &err, &exec_failed);
    if (!child) {
        if (exec_failed) {
            TRNSVLOG(1, "moxgrp failed(state=0x%08x)", 255U << 8);
            return kFailed;
        }
        TRNSVLOG(1, "fork failed.(errno=%d)", err);
        return kInternal;
    }
    int status = 0;
    return wait_program(*child, timeout, {"moxgrp", "moxgrp command", ""}, &status);
}

// The group of a resource: 0, 13 or 7.
int group_of_resource(const std::string& rsc, std::string* group) {
    char grp[32] = {};
    int rc = shmrm_getrscgrp(grp, nullptr, rsc.c_str());
    if (rc == SHMRM_NOTFOUND) {
        TRNSVLOG(1, "rsc(%s) is not found.", rsc.c_str());
        return kNoResource;
    }
    if (rc != 0) return kLookup;
    *group = std::string(grp, strnlen(grp, sizeof grp));
    return 0;
}

// 0 when the group may be failed over; 12 (only when missing is 12), 7 or 10.
int group_active(const std::string& group, int missing) {
    int stat = 0;
    int rc = shmrm_getgrpstat(group.c_str(), &stat);
    if (rc == SHMRM_NOTFOUND) return missing;
    if (rc != 0) return kLookup;
    if (stat == kStatusOffline) {
        TRNSVLOG(1, "grp(%s) is not active.", group.c_str());
        return kGroupInactive;
    }
    return 0;
}

class RmAttach {
  public:
    RmAttach() : ok_(shmrm_attach() == 0) {}
    ~RmAttach() {
        if (!ok_) return;
        if (int rc = shmrm_detach(); rc != 0) TRNSVLOG(1, "shmrm_detach() failed. (ret=%d)", rc);
    }
    bool ok() const { return ok_; }

  private:
    bool ok_;
};

int32_t host32(int32_t v) {
    return static_cast<int32_t>(ntohl(static_cast<uint32_t>(v)));
}

int group_failover(const std::string& rsc, const std::string& grp, int timeout, std::string* text) {
    RmAttach rm;
    if (!rm.ok()) return kAttach;
    std::string group = grp;
    if (!rsc.empty()) {
        if (int rc = group_of_resource(rsc, &group); rc != 0) return rc;
        if (int rc = group_active(group, kLookup); rc != 0) return rc;
    } else if (!group.empty()) {
        *text = "Failover group(" + group + ")";
        if (int rc = group_active(group, kNoGroup); rc != 0) return rc;
    } else {
        *text = "Failover all groups";
        return run_group_command({"-m"}, timeout);
    }
    return run_group_command({"-m", group}, timeout);
}

// The shell runs the file; the path is one quoted word whatever characters it holds.
std::string quoted(const std::string& path) {
    std::string q = "'";
    for (char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Policies loaded and the configuration library started for one call, undone at its end.
class PolicyScope {
  public:
    PolicyScope() {
        if (xmllib_init("trnsv") != 0) TRNSVLOG(1, "xmllib_init() failed.");
    }
    ~PolicyScope() {
        for (const std::string& t : loaded_)
            if (int rc = xmllib_unload_policy(t.c_str()); rc != 0)
                TRNSVLOG(1, "xmllib_unload_policy() failed. (ret=%#x type=%s)", rc, t.c_str());
        if (int rc = xmllib_term(); rc != 0) TRNSVLOG(1, "xmllib_term() failed. (ret=%#x)", rc);
    }
    bool load(const char* type) {
        if (int rc = xmllib_load_policy(type); rc != 0) {
            TRNSVLOG(1, "xmllib_load_policy(%s) failed.(ret=%d)", type, rc);
            return false;
        }
        loaded_.emplace_back(type);
        return true;
    }
    std::optional<std::string> get(const char* key) {
        char buf[1024] = {};
        int size = sizeof buf - 1;
        if (xmllib_get_value(key, MOXXML_VALUE_STRING, buf, &size) != 0) {
            TRNSVLOG(1, "xmllib_get_value(%s) failed.", key);
            return std::nullopt;
        }
        return std::string(buf);
    }

  private:
    std::vector<std::string> loaded_;
};

// 0 when path may be run; 14 or 15.
int check_script(const std::string& path, bool stat_done, const struct stat& st) {
    struct stat own {};
    const struct stat* s = &st;
    if (!stat_done) {
        if (stat(path.c_str(), &own) != 0) {
            TRNSVLOG(1, "stat failed.(err=%d path=%s)", errno, path.c_str());
            return kNoScript;
        }
        s = &own;
    }
    if (S_ISDIR(s->st_mode)) {
        TRNSVLOG(1, "script(%s) is not exist.", path.c_str());
        return kNoScript;
    }
    if ((s->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        TRNSVLOG(1, "script(%s) not available.", path.c_str());
        return kNotExecutable;
    }
    return 0;
}

// Runs a script to its end or time-out: 0, 16, 17 or 18 with its exit status.
int run_script(const std::string& path, int timeout, int* status) {
    cs::ChildSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"/bin/sh", "-c", quoted(path)};
    spec.own_process_group = true;
    spec.exec_failed_status = 255;
    int err = 0;
    auto child = cs::Child::start(spec, &err);
    if (!child) {
        TRNSVLOG(1, "fork() failed(err:%d).", err);
        TRNSVLOG(1, "trnexecscript_prcfork failed.(%s:%d)", path.c_str(), kInternal);
        return kInternal;
    }
    return wait_program(*child, timeout, {"script", "script", "."}, status);
}

}  // namespace

int moxexecgrpfo(void* in, int insize, void** out, int* outsize) {
    std::string text = "Failover group";
    if (in == nullptr || insize < static_cast<int>(sizeof(MOXEXECGRPFO_IN_PARAM)) ||
        out == nullptr || outsize == nullptr) {
        TRNSVLOG(1, "invalid idata. (%p %d)", in, insize);
        event(kBadInput, text);
        return kBadInput;
    }
    auto* rec = static_cast<MOXEXECGRPFO_IN_PARAM*>(in);
    rec->timeout = host32(rec->timeout);
    const int ret =
        group_failover(trnsv_field(rec->rscname, sizeof rec->rscname), "", rec->timeout, &text);
    event(ret, text);
    return ret;
}

int moxexecgrpfo_ex(void* in, int insize, void** out, int* outsize) {
    std::string text = "Failover group";
    if (in == nullptr || insize < static_cast<int>(sizeof(MOXEXECGRPFO_EX_IN_PARAM)) ||
        out == nullptr || outsize == nullptr) {
        TRNSVLOG(1, "invalid idata. (%p %d)", in, insize);
        event(kBadInput, text);
        return kBadInput;
    }
    auto* rec = static_cast<MOXEXECGRPFO_EX_IN_PARAM*>(in);
    rec->timeout = host32(rec->timeout);
    const int ret =
        group_failover(trnsv_field(rec->rscname, sizeof rec->rscname),
                       trnsv_field(rec->grpname, sizeof rec->grpname), rec->timeout, &text);
    event(ret, text);
    return ret;
}

namespace {

// Both script plug-ins; out_rec is the _ex output (null for the plain one).
int exec_script(const std::string& name, int timeout, bool ex, void** out, int* outsize) {
    const std::string text = "execute script(" + name + ")";
    PolicyScope xml;
    int ret = 0;
    if (!xml.load("all") || !xml.load("trnreq") || (ex && !xml.load("rexec"))) ret = kInternal;
    std::optional<std::string> inst;
    if (ret == 0 && !(inst = xml.get("/root/all/path"))) ret = kInternal;
    std::string path;
    struct stat st {};
    bool found = false;
    if (ret == 0 && cs::has_parent_step(name)) {
        TRNSVLOG(1, "script(%s) is not exist.", name.c_str());
        ret = kNoScript;
    }
    if (ret == 0) {
        auto dir = xml.get("/root/trnreq/scriptpath");
        if (dir) {
            path = *inst + "/" + *dir + "/" + name;
            found = stat(path.c_str(), &st) == 0;
            if (!found) TRNSVLOG(ex ? 2 : 1, "stat failed.(err=%d path=%s)", errno, path.c_str());
        }
        if (!found && ex) {
            if (auto rdir = xml.get("/root/rexec/scriptpath")) {
                path = *inst + "/" + *rdir + "/" + name;
                found = stat(path.c_str(), &st) == 0;
                if (!found) TRNSVLOG(1, "stat failed.(err=%d path=%s)", errno, path.c_str());
            } else {
                ret = kInternal;
            }
        } else if (!dir) {
            ret = kInternal;
        }
        if (ret == 0 && !found) ret = kNoScript;
    }
    if (ret == 0) ret = check_script(path, true, st);
    MOXEXECSCRIPT_EX_OUT_PARAM* rec = nullptr;
    if (ret == 0 && ex) {
        rec = static_cast<MOXEXECSCRIPT_EX_OUT_PARAM*>(std::calloc(1, sizeof *rec));
        if (rec == nullptr) {
            TRNSVLOG(1, "calloc() failed. (err=%d)", errno);
            ret = kNoMemory;
        } else {
            *out = rec;
            *outsize = sizeof *rec;
        }
    }
    if (ret == 0) {
        int status = 0;
        ret = run_script(path, timeout, &status);
        if (ex && ret == kFailed) ret = kDone;  // the exit status travels in sreturn
        if (rec != nullptr && (ret == kDone))
            rec->sreturn = static_cast<int32_t>(htonl(static_cast<uint32_t>(status)));
    }
    event(ret, text);
    return ret;
}

}  // namespace

int moxexecscript(void* in, int insize, void** out, int* outsize) {
    if (in == nullptr || insize < static_cast<int>(sizeof(MOXEXECSCRIPT_IN_PARAM)) ||
        out == nullptr || outsize == nullptr) {
        TRNSVLOG(1, "invalid idata. (%p %d)", in, insize);
        event(kBadInput, "execute script");
        return kBadInput;
    }
    auto* rec = static_cast<MOXEXECSCRIPT_IN_PARAM*>(in);
    rec->timeout = host32(rec->timeout);
    return exec_script(trnsv_field(rec->script, sizeof rec->script), rec->timeout, false, out,
                       outsize);
}

int moxexecscript_ex(void* in, int insize, void** out, int* outsize) {
    if (outsize != nullptr) *outsize = 0;
    if (in == nullptr || insize < static_cast<int>(sizeof(MOXEXECSCRIPT_EX_IN_PARAM)) ||
        out == nullptr || outsize == nullptr) {
        TRNSVLOG(1, "invalid idata. (%p %d)", in, insize);
        event(kBadInput, "execute script");
        return kBadInput;
    }
    auto* rec = static_cast<MOXEXECSCRIPT_EX_IN_PARAM*>(in);
    rec->timeout = host32(rec->timeout);
    return exec_script(trnsv_field(rec->script, sizeof rec->script), rec->timeout, true, out,
                       outsize);
}

int moxexecclear(void* in, int insize, void** out, int* outsize) {
    const char* text = "clear status of monitor";
    if (in == nullptr || insize < static_cast<int>(sizeof(MOXEXEC_EXNOTICE_IN_PARAM)) ||
        out == nullptr || outsize == nullptr) {
        TRNSVLOG(1, "invalid idata. (%p %d)", in, insize);
        event(kBadInput, text);
        return kBadInput;
    }
    *out = nullptr;
    *outsize = 0;
    const auto* rec = static_cast<const MOXEXEC_EXNOTICE_IN_PARAM*>(in);
    const int monnum = rec->monnum;  // host order: set by the request handler
    const size_t avail = (static_cast<size_t>(insize) - sizeof *rec) / sizeof(TRNSV_MRW_IN_INFO);
    if (monnum < 1 || static_cast<size_t>(monnum) > avail) {
        TRNSVLOG(1, "no idata. (monnum=%d)", monnum);
        event(kBadInput, text);
        return kBadInput;
    }
    const size_t size = sizeof(MOXEXEC_EXNOTICE_OUT_PARAM) +
                        static_cast<size_t>(monnum) * sizeof(TRNSV_MRW_OUT_INFO);
    auto* res = static_cast<MOXEXEC_EXNOTICE_OUT_PARAM*>(std::calloc(1, size));
    if (res == nullptr) {
        event(kNoMemory, text);
        return kNoMemory;
    }
    RmAttach rm;
    if (!rm.ok()) {
        std::free(res);
        event(kAttach, text);
        return kAttach;
    }
    *out = res;
    *outsize = static_cast<int>(size);
    res->monnum = monnum;
    for (int i = 0; i < monnum; ++i) {
        const std::string name = trnsv_field(rec->mrw[i].name, sizeof rec->mrw[i].name);
        const char* n = name.c_str();
        if (shmrm_setmonscriptcnt("mrw", n, 0) != 0 || shmrm_setmonfo("mrw", n, 0) != 0 ||
            shmrm_setmonrestartcnt("mrw", n, 0) != 0 || shmrm_setmonfinactcnt("mrw", n, 0) != 0)
            TRNSVLOG(1, "counter reset failed. (mon=%s)", n);
        TRNSV_MRW_OUT_INFO& e = res->mrw[i];
        std::memcpy(e.name, name.data(), std::min(name.size(), sizeof e.name - 1));
        int stat = 0;
        if (shmrm_getmonstat("mrw", n, &stat) != 0) {
            e.result = TRANS_RES_STAT_FAIL_SHMGET;
        } else if (stat == kStatusOnlineFailure) {
            e.result =
                shmrm_setmonstat("mrw", n, kStatusOnline) == 0 ? 0 : TRANS_RES_STAT_FAIL_SHMSET;
        } else if (stat == kStatusOnline) {
            TRNSVLOG(4, "monstat(%#x) ONLINE.", static_cast<unsigned>(stat));
            e.result = 0;
        } else {
            TRNSVLOG(2, "monstat(%#x) not ONLINE_FAILURE.", static_cast<unsigned>(stat));
            e.result = TRANS_RES_STAT_FAIL_INVALIDMONSTAT;
        }
        event(e.result, "clear status of monitor(" + name + ")");
        e.result = static_cast<int32_t>(htonl(static_cast<uint32_t>(e.result)));
    }
    res->monnum = static_cast<int32_t>(htonl(static_cast<uint32_t>(monnum)));
    return kDone;
}
