// The two commands: the process list through the shell's fixed pipeline, and the control
// command of the installation with an argument vector (install path and instance reach no
// shell). Both stop with the monitor: a SIGTERM ends the running command's group and then
// the run.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cs_text.h"
#include "moxcommon.h"
#include "moxcommon_run.h"
#include "oracleasw.h"

namespace {

// Runs the command of `cmdflag`; its output into `output`, its exit code into `exitcode`.
int run_command(int cmdflag, std::string* output, int* exitcode) {
    char line[1024];
    if (make_command_line(line, sizeof line, cmdflag) != SUCCESS) {
        MONTRACE(1, "make command line error");
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_INTERNAL, OTHER_ERR);
        return OTHER_ERR;
    }
    MONTRACE(8, "command: %s", line);
    cs::ChildSpec spec;
    if (cmdflag == 1) {
        spec.argv = status_argv();
        spec.path = spec.argv[0];
    } else {
        spec = cs::shell_spec(line);
    }
    cs::PipedRun run = RunMonitorCommand(std::move(spec), true);
    if (gsignalflag) CheckSignal();
    if (run.result.end == cs::ChildEnd::not_started) {
        MONTRACE(1, "popen error(%d)", run.result.value);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "popen", run.result.value);
        return API_ERR;
    }
    if (run.result.end != cs::ChildEnd::exited) {
        MONTRACE(1, "command aborted(%d)", run.result.value);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "command aborted", 0);
        return API_ERR;
    }
    *exitcode = run.result.value;
    output->clear();
    for (std::size_t at = 0; at < run.out.size();) {
        const std::size_t nl = run.out.find('\n', at);
        const std::size_t end = nl == std::string::npos ? run.out.size() : nl + 1;
        if (end > at) output->append(run.out, at, end - at);
        at = end;
    }
    MONTRACE(8, "command exit code(%d) output length(%zu)", *exitcode, output->size());
    if (output->empty()) {
        MONTRACE(1, "the command printed nothing");
        return OTHER_ERR;
    }
    return SUCCESS;
}

std::size_t count_of(const std::string& text, const char* what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

int InitOracleas() {
    if (access(gconfig.strinstpath, X_OK) != 0) {
        MONTRACE(1, "access(%s) error(%d)", gconfig.strinstpath, errno);
        // A long path gives way in the 128-byte description; the trace has it whole.
        cs::copy_field(gshmbuf, cs::fit_text({{"Can not found install path. (install path="},
                                              {gconfig.strinstpath, true},
                                              {") "}},
                                             sizeof gshmbuf - 1));
        return INSTALL_PATH_ERR;
    }
    return SUCCESS;
}

int CheckOpmnProcess() {
    std::string output;
    int exitcode = 0;
    if (int r = run_command(0, &output, &exitcode); r != SUCCESS) return r;
    if (count_of(output, "/opmn/bin/opmn -d") < 2) {
        MONTRACE(1, "opmn processes are not found");
        LogTrace_2(output.c_str(), 40, 0, 1);
        return OTHER_ERR;
    }
    return SUCCESS;
}

int CheckStatus() {
    std::string output;
    int exitcode = 0;
    if (int r = run_command(1, &output, &exitcode); r != SUCCESS) return r;
    return CheckOracleasErr(exitcode, output);
}

int DoCheck() {
    switch (gconfig.monmethod) {
        case 0: {
            const int r = CheckOpmnProcess();
            return r != SUCCESS ? r : CheckStatus();
        }
        case 1:
            return CheckOpmnProcess();
        default:
            return CheckStatus();
    }
}

int EndCheck() {
    // Each command's output is read whole and its stream closed where it ran.
    return 0;
}

int CheckOracleas() {
    int ret = InitOracleas();
    if (ret == SUCCESS) ret = DoCheck();
    EndCheck();
    return ret;
}
