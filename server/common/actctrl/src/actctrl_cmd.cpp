// Command runners of the driver code: one by argument vector with a 10-second limit whose
// output is logged, one by shell command line without output.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "actctrl_local.h"
#include "cs_run.h"

namespace {

int finish(int ret) {
    ACTLOG(8, "return(%d)", ret);
    return ret;
}

// Logs the output line by line; a "%" would be read as a format by later log readers.
void log_output(std::string_view output) {
    while (!output.empty()) {
        // Lines longer than 1023 bytes are logged in pieces of that size.
        const size_t len = std::min({output.find('\n'), output.size(), size_t{1023}});
        std::string text(output.substr(0, len));
        output.remove_prefix(len);
        if (len < 1023 && !output.empty() && output.front() == '\n') output.remove_prefix(1);
        for (size_t i = 0; i + 1 < text.size(); ++i) {
            if (text[i] == '%') text[i] = '#';
        }
        ACTLOG(1, "%s", text.c_str());
    }
}

}  // namespace

int actctrl_exec_cmd(char* const argv[]) {
    using namespace std::chrono_literals;
    if (argv == nullptr || argv[0] == nullptr) return finish(99);
    cs::ChildSpec spec;
    spec.path = cs::find_program(argv[0]).value_or(argv[0]);
    for (char* const* arg = argv; *arg != nullptr; ++arg) spec.argv.emplace_back(*arg);
    // The output is read while the command runs: a command writing more than a pipe
    // holds would otherwise stall until the time-out killed it.
    cs::CapturedRun run = cs::run_captured(spec, 10s);
    cs::for_each_line(run.error, [&](std::string_view line) {
        ACTLOG(4, "%s said: %.*s", argv[0], static_cast<int>(line.size()), line.data());
    });
    const cs::ChildResult& result = run.result;
    switch (result.end) {
        case cs::ChildEnd::exited:
            if (result.value != 0) {
                ACTLOG(1, "cmd failed(state=0x%08x)", result.value);
                return finish(99);
            }
            ACTLOG(8, "cmd succeeded.");
            log_output(run.output);
            return finish(0);
        case cs::ChildEnd::signalled:
            ACTLOG(8, "cmd abnormal exit(state=0x%08x,err=%d).", result.value, errno);
            return finish(99);
        case cs::ChildEnd::timed_out:
            ACTLOG(2, "cmd timeout.(to=%d pid=%d)", 10, run.pid);
            ACTLOG(8, "daemon exit(sig=%d).", result.value);
            return finish(99);
        case cs::ChildEnd::not_started:
            if (result.value == ENOENT || result.value == EACCES || result.value == ENOEXEC) {
                // The exec itself failed: the child ended with its exec-failure status.
                ACTLOG(1, "cmd failed(state=0x%08x)", 255);
            } else {
                ACTLOG(1, "fork() failed.(errno=%d)", result.value);
            }
            return finish(99);
        default:
            ACTLOG(1, "waitpid failed.");
            return finish(99);
    }
}

int actctrl_exec_nologcmd(const char* cmdline) {
    if (cmdline == nullptr) return finish(1);
    ACTLOG(8, "system(%s, r)...", cmdline);
    cs::ChildResult result = cs::run_shell(cmdline);
    int ret = 0;
    if (result.end != cs::ChildEnd::exited) {
        ACTLOG(1, "cmd %s failed.", cmdline);
        ret = 1;
    } else if (result.value != 0) {
        ACTLOG(1, "cmd %s failed (ret=%d).", cmdline, result.value);
        ret = 1;
    } else {
        ACTLOG(4, "%s is success.", cmdline);
        ACTLOG(8, "Command(%s) succeeded.", cmdline);
    }
    return finish(ret);
}
