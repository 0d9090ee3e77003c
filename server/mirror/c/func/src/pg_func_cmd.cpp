// The timed runner of one command. The command is a child in a process group of its own,
// so at the time-out it is killed with everything it started and reaped before the runner
// returns: no command outlives its time-out, and no thread is left blocked in a wait.
#include <chrono>
#include <cstring>

#include "cs_child.h"
#include "mdfunc_int.h"
#include "mdfunc_status.h"

namespace {
constexpr const char* kSrcCmd = "c/func/pg_func_ioctl";
}

using namespace mdfunc;

extern "C" {

BOOL moxthread(PG_CMD_INFO* cmd) {
    if (cmd == nullptr) return FALSE;
    cmd->ret = MDFUNC_CMD_STARTED;
    cs::ChildSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", std::string(cmd->cmdline, strnlen(cmd->cmdline, sizeof cmd->cmdline))};
    spec.own_process_group = true;
    int error = 0;
    auto child = cs::Child::start(spec, &error);
    if (!child) {
        MDF_TRACE(kSrcCmd, kLevelError, "create thread error: %d", error);
        cmd->ret = MDFUNC_ERR_THREAD_START;
        return FALSE;
    }
    const int timeout = cmd->timeout < 0 ? 0 : cmd->timeout;
    const auto pid = static_cast<unsigned>(child->pid());
    MDF_TRACE(kSrcCmd, kLevelDetail, "thread start: %x, timeout: %d", pid, timeout);
    const auto started = std::chrono::steady_clock::now();
    const cs::ChildResult result = child->wait(std::chrono::seconds(timeout));
    MDF_TRACE(kSrcCmd, kLevelDetail, "thread last for %d second",
              static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count()));
    if (result.end == cs::ChildEnd::timed_out) {
        MDF_TRACE(kSrcCmd, kLevelError, "timeout occur for %x", pid);
        MDF_TRACE(kSrcCmd, kLevelDetail, "thread is canceled: %d", 0);
        cmd->ret = MDFUNC_ERR_THREAD_TIMEOUT;
        return FALSE;
    }
    if (result.wait_status < 0) {
        MDF_TRACE(kSrcCmd, kLevelError, "create thread error: %d", result.value);
        cmd->ret = MDFUNC_ERR_THREAD_START;
        return FALSE;
    }
    if (cmd->start_routine != nullptr) {
        cmd->start_routine(cmd, result.wait_status);
    } else {
        cmd->ret = result.ok() ? MDFUNC_CMD_STARTED : MDFUNC_ERR_CMD_FAILED;
    }
    MDF_TRACE(kSrcCmd, kLevelDetail, "thread is joined: %d", 0);
    return TRUE;
}

}  // extern "C"
