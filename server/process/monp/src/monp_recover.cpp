// Recovery actions of the keeper when its daemon cannot be kept: stop of the cluster
// through the cluster command, halt or reboot through the server-down command, falling
// back once to the system shutdown command.
#include <cstdio>
#include <string>
#include <vector>

#include "cs_child.h"
#include "cs_run.h"
#include "cs_text.h"
#include "monp.h"

namespace {

// Runs the command of a program policy; the status in `run`, 0 or 4.
int run_policy_command(const char* ldtype, const std::vector<std::string>& args, monp_run& run,
                       std::string& path) {
    MONP_CPROCPOLICY_INFO info;
    int ret = monp_xml_getcprocpolicy(ldtype, info);
    if (ret != 0) {
        MONPLOG(1, "monp_xml_getcprocpolicy() failed. (type=%s ret=%d ldtype=%s)", g_monp.kept.type,
                ret, ldtype);
        return 4;
    }
    // The path is filled in before the program is started, so a caller can tell the failures
    // apart: an empty path means the policy was not read, a set one that the command failed to
    // run.
    path = std::string(g_monp.all.instpath) + info.path;
    std::vector<std::string> argv = {std::string(cs::program_name(path))};
    argv.insert(argv.end(), args.begin(), args.end());
    MONPLOG(4, "path=%s bin=%s", path.c_str(), argv[0].c_str());
    // With a stop signal of 0, monp_create_process never signals the command, so a stop request
    // reaching the keeper does not cut the recovery short.
    ret = monp_create_process(path, argv, 0, 0, run);
    if (ret != 0) {
        MONPLOG(1, "monp_create_process() failed. (type=%s ret=%d path=%s)", g_monp.kept.type, ret,
                path.c_str());
        return 4;
    }
    return 0;
}

// Gives 0 only when the shell exited by itself with status 0; a signal or a non-zero exit both
// become 4.
int shell_fallback(const char* cmdline) {
    cs::ChildResult result = cs::run_shell(cmdline);
    if (result.end != cs::ChildEnd::exited) {
        MONPLOG(1, "system(%s) failed. (ret:%d,errno:%d)", cmdline, result.value, 0);
        return 4;
    }
    if (result.value != 0) {
        MONPLOG(1, "cmd(%s) failed (ret=%d errno=%d).", cmdline, result.value, 0);
        return 4;
    }
    MONPLOG(4, "cmd(%s) success.", cmdline);
    return 0;
}

// Tries the policy command first and the system command second, and raises the failure event only
// when no attempt is left.
int server_down(bool reboot) {
    const char* mytype = g_monp.my.type;
    const int failed = reboot ? moxlog::id_of<monp_ev::server_reboot_failed, int>
                              : moxlog::id_of<monp_ev::server_shutdown_failed, int>;
    if (reboot)
        monp_event(monp_ev::server_reboot, g_monp.kept.type);
    else
        monp_event(monp_ev::server_shutdown, g_monp.kept.type);
    std::vector<std::string> args;
    if (reboot) args.emplace_back("-r");
    // A halt passes "--type", the type and "--nochk"; a reboot passes the same with "-r" in front.
    args.insert(args.end(), {"--type", mytype, "--nochk"});
    monp_run run;
    std::string path;
    int ret = run_policy_command("down", args, run, path);
    // Both values count: `ret` says whether the command could be run, `run.status` how it ended.
    if (ret == 0 && run.status == 0) return 0;
    if (path.empty()) {
        // The policy could not be read: no further attempt.
        monp_event_int(failed, run.status);
        return 4;
    }
    MONPLOG(1, "system %s failed. (type=%s ret=%d path=%s stat=%#x)", reboot ? "reboot" : "halt",
            g_monp.kept.type, ret, path.c_str(), static_cast<unsigned>(run.status));
    const char* fallback = reboot ? "shutdown -r now" : "shutdown -h now";
    MONPLOG(1, "retry, path=%s", fallback);
    ret = shell_fallback(fallback);
    // The event carries the status of the policy command, not that of the fallback.
    if (ret != 0) monp_event_int(failed, run.status);
    return ret;
}

}  // namespace

int monp_stop_cluster() {
    monp_event(monp_ev::cluster_stop, g_monp.kept.type);
    monp_run run;
    std::string path;
    int ret = run_policy_command("cl", {"-t", "--type", g_monp.my.type, "--nochk"}, run, path);
    // A command that ran but ended with, say, status 1 is turned into 4 here, so the event below
    // covers both kinds of failure.
    if (ret == 0 && run.status != 0) {
        MONPLOG(1, "stop of cluster failed. (type=%s ret=%d path=%s stat=%#x)", g_monp.kept.type,
                ret, path.c_str(), static_cast<unsigned>(run.status));
        ret = 4;
    }
    if (ret != 0) monp_event_int(monp_ev::cluster_stop_failed, run.status);
    return ret;
}

int monp_os_halt() {
    return server_down(false);
}
int monp_os_reboot() {
    return server_down(true);
}
