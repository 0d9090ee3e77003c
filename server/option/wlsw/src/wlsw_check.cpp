// One or two client runs and the reading of their output. A SIGTERM while the client runs
// ends its group; the script is removed before the run ends.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cs_text.h"
#include "moxcommon.h"
#include "moxcommon_run.h"
#include "wlsw.h"

int InitWls() {
    if (access(gconfig.strdomainenv, F_OK) != 0) {
        const int err = errno;
        MONTRACE(1, "access(%s)(%d:%s)", gconfig.strdomainenv, err, std::strerror(err));
        // A long path gives way in the 128-byte description; the trace has it whole.
        cs::copy_field(
            gshmbuf,
            cs::fit_text({{"Failed to access with "}, {gconfig.strdomainenv, true}, {". "}},
                         sizeof gshmbuf - 1));
        return ACCESS_ERR;
    }
    return SUCCESS;
}

int DoCheck(int method) {
    if (method != 1 && method != 2) {
        MONTRACE(1, "check method error(%d)", method);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_INTERNAL, PARAM_ERR);
        return PARAM_ERR;
    }
    std::string command;
    std::string shown;
    const int built = method == 1 ? make_command_line_admin(&command, &shown)
                                  : make_command_line_wlst(&command, &shown);
    if (built != SUCCESS) {
        MONTRACE(1, "make command line error(%d)", built);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_INTERNAL, built);
        return built;
    }
    MONTRACE(8, "command1: %s", shown.c_str());
    MONTRACE(8, "command2: %s", shell_line(shown).c_str());
    cs::PipedRun run = RunMonitorCommand(cs::shell_spec(shell_line(command)), false);
    if (gsignalflag) {
        EndCheck();
        CheckSignal();
    }
    if (run.result.end == cs::ChildEnd::not_started) {
        MONTRACE(1, "popen error(%d:%s)", run.result.value, std::strerror(run.result.value));
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "popen", run.result.value);
        return API_ERR;
    }
    gstatus = kWlsUndecided;
    int ret = ACK_DATA_EXCEPTION_ERR;
    int number = 0;
    for (std::size_t at = 0; at < run.out.size() && gstatus == kWlsUndecided; ++number) {
        const std::size_t nl = run.out.find('\n', at);
        std::string line =
            run.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? run.out.size() : nl + 1;
        if (line.size() > 7167) line.resize(7167);
        LogTrace_2(line.c_str(), 40, number, 16);
        ret = CheckWlsErr(line.c_str(), method);
        if (gstatus != kWlsUndecided) MONTRACE(8, "weblogic status: %d", gstatus);
    }
    if (gstatus == kWlsUndecided) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_ACKDATA, "WEBLOGIC");
        return ACK_DATA_EXCEPTION_ERR;
    }
    return ret;
}

int EndCheck() {
    // The client's output was read whole where it ran; the script goes with the check.
    delete_py_file();
    return 0;
}

int CheckWls() {
    int ret = InitWls();
    if (ret == SUCCESS) {
        if (gconfig.checkmethod != 2) {
            ret = DoCheck(1);
            if (ret != SUCCESS) MONTRACE(2, "check weblogic error(Admin:%d)", ret);
        }
        if (gconfig.checkmethod == 2 || (gconfig.checkmethod == 0 && ret != SUCCESS)) {
            ret = DoCheck(2);
            if (ret != SUCCESS) MONTRACE(2, "check weblogic error(WLST:%d)", ret);
        }
    }
    EndCheck();
    return ret;
}
