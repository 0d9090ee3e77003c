// Operations that run the cluster command on this server instead of asking a control daemon:
// starting the cluster cannot go through a daemon that is not running yet.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "acl_request.h"
#include "cs_child.h"
#include "cs_reaper.h"

namespace {

// The cluster command's exit code for a failure on some of the servers.
constexpr int cl_partial_failure = 36;
constexpr int exec_failed_exit = AC_ERROR_EXECCMD & 0xff;

struct DevNull {
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ~DevNull() {
        if (fd >= 0) close(fd);
    }
};

void trace_cmdline(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
    ACL_TR(8, "cmdline:%s", line.c_str());
}

// Runs the cluster command with argv (argv[0] included). With wait, *exitcode receives its
// exit status; the command is killed when it does not end within the API time-out + 10 s.
int exec_cmd(const std::string& cmdpath, const std::vector<std::string>& argv, bool wait,
             int* exitcode) {
    ACL_TR(16, "=> %s() start", __func__);
    const AclInfo info = get_info();
    const int limit = static_cast<int>(info ? info->tout : 0) + 10;
    DevNull null;
    cs::ChildSpec spec;
    spec.path = cmdpath;
    spec.argv = argv;
    spec.stdio[0] = spec.stdio[1] = spec.stdio[2] = null.fd;
    spec.exec_failed_status = exec_failed_exit;
    spec.own_process_group = true;
    int err = 0;
    auto child = cs::Child::start(spec, &err);
    int rc = 0;
    if (!child) {
        // A program that cannot be executed is an exit status of 24, as a failed exec in the
        // child would give; only a failed fork is the library's own failure.
        if (err == ENOENT || err == EACCES || err == ENOEXEC || err == ENOTDIR) {
            ACL_TR(1, "cmd error exit.(ret=%d)", exec_failed_exit);
            if (wait) *exitcode = exec_failed_exit;
        } else {
            ACL_TR(1, "fork failed(errno=%d).", err);
            rc = AC_ERROR_OTHER;
        }
        ACL_TR(16, "<= %s() end", __func__);
        return rc;
    }
    ACL_TR(8, "fork success.");
    if (!wait) {
        // Reaped by a thread of its own, so that the caller's SIGCHLD handling is untouched
        // and no zombie is left behind.
        cs::reap_in_background(std::move(*child));
        ACL_TR(16, "<= %s() end", __func__);
        return 0;
    }
    cs::ChildResult res = child->wait(std::chrono::seconds(limit));
    switch (res.end) {
        case cs::ChildEnd::exited:
            *exitcode = res.value;
            if (res.value != 0)
                ACL_TR(1, "cmd error exit.(ret=%d)", res.value);
            else
                ACL_TR(8, "cmd success.");
            break;
        case cs::ChildEnd::timed_out:
            ACL_TR(8, "cmd timeout.(to=%d)", limit);
            rc = AC_ERROR_TIMEOUT;
            break;
        default:
            ACL_TR(1, "command abnormal exited.(err=%d)", res.value);
            rc = AC_ERROR_EXECCMD;
            break;
    }
    ACL_TR(16, "<= %s() end", __func__);
    return rc;
}

// Runs the command with the options after "moxcl" and judges its exit code.
int run_cl(const char* label, std::vector<std::string> opts, bool partial_code) {
    std::vector<std::string> argv{"moxcl"};
    argv.insert(argv.end(), opts.begin(), opts.end());
    trace_cmdline(argv);
    int exitcode = 0;
    int rc = exec_cmd(acl_extra().clpath, argv, true, &exitcode);
    if (rc != 0) {
        ACL_TRL(1, label, "exec_cmd(%s %s) failed(%#x).", argv[0].c_str(), argv[1].c_str(),
                static_cast<unsigned>(rc));
        return rc;
    }
    if (exitcode == 0) return 0;
    ACL_TRL(1, label, "cmd(%s) failed(%d).", argv[0].c_str(), exitcode);
    return partial_code && exitcode == cl_partial_failure ? ACL_RC_SOMEFAILED : AC_ERROR_EXECCMD;
}

std::string caller_type() {
    const AclInfo info = get_info();
    return info ? info->type : "";
}

}  // namespace

MOX_API int apiclw_srv_start(const char* host, const char* name, uint32_t opt) {
    AclCall call("w_srv_start", 8);
    if (int rc = check_lib_host(host); rc != 0) return rc;
    if (name == nullptr) {
        ACL_TR(1, "Invalid parameter.(name)");
        return AC_ERROR_PARAM;
    }
    const std::string t = caller_type();
    switch (opt) {
        case 1:
            return run_cl(call.label(), {"-s", "-h", name, "--type", t}, false);
        case 2:
            return run_cl(call.label(), {"--resume", "-h", name, "--type", t}, false);
        case 0x1001:
            return run_cl(call.label(), {"-s", "-h", name, "--type", t, "--pm", "--md"}, false);
        default:
            ACL_TR(1, "The option was not specified. failed.");
            return AC_ERROR_PARAM;
    }
}

MOX_API int apiclw_allsrv_start(const char* host, uint32_t opt) {
    AclCall call("w_allsrv_start", 8);
    if (int rc = check_lib_host(host); rc != 0) return rc;
    const std::string t = caller_type();
    switch (opt) {
        case 1:
            return run_cl(call.label(), {"-s", "-a", "--type", t}, true);
        case 2:
            return run_cl(call.label(), {"--resume", "--type", t}, true);
        case 0x1001:
            return run_cl(call.label(), {"-s", "-a", "--type", t, "--pm", "--md"}, true);
        default:
            ACL_TR(1, "The option was not specified. failed.");
            return AC_ERROR_PARAM;
    }
}

MOX_API int apiclw_md_start(const char* host, const char* /*name*/, uint32_t /*opt*/) {
    AclCall call("w_md_start", 8);
    if (int rc = check_lib_host(host); rc != 0) return rc;
    return run_cl(call.label(), {"-s", "-a", "--md", "--type", caller_type()}, false);
}

MOX_API int apiclw_md_stop(const char* host, const char* /*name*/, uint32_t /*opt*/) {
    AclCall call("w_md_stop", 8);
    if (int rc = check_lib_host(host); rc != 0) return rc;
    return run_cl(call.label(), {"-t", "-a", "--md", "--type", caller_type()}, false);
}

MOX_API int apiclw_mgr_alt_restart(const char* host, const char* name, int32_t object,
                                   uint32_t /*opt*/) {
    AclCall call("w_mgr_alt_restart", 8);
    if (int rc = check_lib_host(host); rc != 0) return rc;
    std::vector<std::string> argv{"moxcl", "-r"};
    if (name == nullptr) argv.emplace_back("-a");
    switch (object) {
        case 1:
            argv.emplace_back("--web");
            break;
        case 2:
            argv.emplace_back("--alert");
            break;
        case 3:
            argv.emplace_back("--web");
            argv.emplace_back("--alert");
            break;
        default:
            ACL_TR(1, "The option was not specified. failed.");
            return AC_ERROR_PARAM;
    }
    if (name != nullptr) {
        argv.emplace_back("-h");
        argv.emplace_back(name);
    }
    argv.emplace_back("--type");
    argv.emplace_back(caller_type());
    trace_cmdline(argv);
    int rc = exec_cmd(acl_extra().clpath, argv, false, nullptr);
    if (rc != 0) ACL_TR(1, "exec_cmd(%s) failed(%#x).", argv[0].c_str(), static_cast<unsigned>(rc));
    return rc;
}
