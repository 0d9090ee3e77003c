// The BMC watchdog through the outside IPMI tool: started, given the time-out and
// refreshed at the start, refreshed once a cycle, given a new time-out at a ratio change,
// stopped at the end. Each run is the tool with exactly one argument word, judged by its
// exit status; the tool does not inherit the monitor's real-time policy.
#include <sched.h>

#include <cerrno>
#include <optional>
#include <string>

#include "cs_child.h"
#include "userw.h"

namespace {

enum class ToolRun { ok, failed, signalled, not_forked, not_waited };

struct Tool {
    const USERW_INFO* p;

    // One run with `arg`; `status` gets the tool's exit status.
    ToolRun run(const std::string& arg, int* status, const char* exec_prefix = "") const {
        cs::ChildSpec spec;
        spec.path = p->ipmipath;
        spec.argv = {p->ipmipath, arg};
        spec.exec_failed_status = 1;
        // The tool starts under the normal time-sharing policy: a child of a process with
        // this flag does, whatever the monitor's own policy is.
        sched_param param{};
        const int policy = sched_getscheduler(0);
        sched_getparam(0, &param);
        const bool reset =
            policy >= 0 && sched_setscheduler(0, policy | SCHED_RESET_ON_FORK, &param) == 0;
        int error = 0;
        bool exec_failed = false;
        std::optional<cs::Child> child = cs::Child::start(spec, &error, &exec_failed);
        if (reset) sched_setscheduler(0, policy, &param);
        if (exec_failed) {
            UTR(1, "%sexeclp() failed. (ret=%d path=%s errno=%d)", exec_prefix, -1, p->ipmipath,
                error);
            *status = 1;
            return ToolRun::failed;
        }
        if (!child) {
            errno = error;
            return ToolRun::not_forked;
        }
        const cs::ChildResult r = child->wait();
        if (r.end == cs::ChildEnd::signalled) return ToolRun::signalled;
        if (r.end != cs::ChildEnd::exited) return ToolRun::not_waited;
        *status = r.value;
        return r.value == 0 ? ToolRun::ok : ToolRun::failed;
    }
};

struct Ipmi : UserwMethod {
    const USERW_INFO* p;
    Tool tool;
    int last = 0;
    explicit Ipmi(const USERW_INFO* info) : p(info), tool{info} {
        word = "ipmi";
        log_times = true;
    }

    void cap() {
        if (te > p->ipmimaxtime) {
            UTR(4, "timeout %dsec over. set timeout=%dsec", te, p->ipmimaxtime);
            te = p->ipmimaxtime;
        }
    }
    std::string set_arg() const { return userw_fill(p->ipmiset, "%d", std::to_string(te)); }

    // The three start runs; 0, or the status the method ends with.
    int start() {
        for (const std::string& arg :
             {std::string(p->ipmistart), set_arg(), std::string(p->ipmiref)}) {
            int status = 0;
            switch (tool.run(arg, &status)) {
                case ToolRun::ok:
                    break;
                case ToolRun::not_forked:
                    UTR(1, "fork() failed. (errno=%d)", errno);
                    userw_result_word("fork");
                    return 99;
                case ToolRun::not_waited:
                    UTR(1, "waitpid failed.");
                    userw_result_word("exec");
                    return 1;
                case ToolRun::signalled:
                    UTR(1, "ipmicmd abnormal exit.(err=%d)", errno);
                    break;
                case ToolRun::failed:
                    UTR(1, "ipmicmd failed.(stat=%d)", status);
                    userw_result_word("ipmicmd");
                    return 1;
            }
        }
        return 0;
    }

    int keepalive() override {
        int status = 0;
        switch (tool.run(p->ipmiref, &status)) {
            case ToolRun::ok:
                return 0;
            case ToolRun::not_forked:
                UTR(1, "fork() failed. (errno=%d)", errno);
                return -1;
            case ToolRun::not_waited:
                UTR(1, "waitpid failed.");
                return -1;
            case ToolRun::signalled:
                UTR(1, "ipmicmd abnormal exit.(err=%d)", errno);
                return -1;
            case ToolRun::failed:
                UTR(8, "ipmicmd failed.(stat=%d)", status);
                return -1;
        }
        return -1;
    }

    void ratio_step(int r) override {
        te = p->timeout * r;
        UTR(4, "ratio   : %d", r);
        UTR(4, "timeout : %dsec", te);
        cap();
        int status = 0;
        switch (tool.run(set_arg(), &status)) {
            case ToolRun::ok:
                ratio = r;
                break;
            case ToolRun::not_forked:
                UTR(1, "fork() failed. (errno=%d)", errno);
                break;
            case ToolRun::not_waited:
                UTR(1, "waitpid failed.");
                break;
            case ToolRun::signalled:
                UTR(8, "ipmicmd abnormal exit.(err=%d)", errno);
                break;
            case ToolRun::failed:
                UTR(1, "ipmicmd failed.(stat=%d)", status);
                break;
        }
    }

    int stop(int result) {
        int status = 0;
        switch (tool.run(p->ipmistop, &status, "ipmi stop (")) {
            case ToolRun::ok:
                break;
            case ToolRun::not_forked:
                UTR(1, "ipmi stop (fork() failed. (errno=%d))", errno);
                userw_result_word("fork");
                return 1;
            case ToolRun::not_waited:
                UTR(1, "waitpid failed.");
                return 99;
            case ToolRun::signalled:
                UTR(8, "ipmicmd abnormal exit.(err=%d)", errno);
                break;
            case ToolRun::failed:
                UTR(1, "ipmicmd failed.(stat=%d)", status);
                userw_result_word("ipmicmd");
                return 99;
        }
        UTR(4, "return(%d)", result);
        return result;
    }
};

}  // namespace

int userw_ipmi(USERW_INFO* p) {
    Ipmi m(p);
    if (watchflag == 1) {
        m.te = p->timeout;
    } else {
        int ratio = 0;
        int period = 0;
        userw_shmcm_getratio(&ratio, &period);
        m.ratio = ratio;
        m.te = p->timeout * ratio;
        UTR(4, "ratio: %d, timout: %d", ratio, m.te);
        m.cap();
    }
    if (int r = m.start(); r != 0) return r;
    int result = 0;
    if (watchflag == 1)
        userw_halt_wait(p);
    else
        result = userw_cycle(p, m);
    return m.stop(result);
}
