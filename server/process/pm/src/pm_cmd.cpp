// Commands the manager runs: exit commands (started, not waited for) and the halt and
// reboot commands (run through the shell and waited for).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cs_child.h"
#include "cs_reaper.h"
#include "cs_run.h"
#include "cs_text.h"
#include "pm.h"

namespace {}  // namespace

int cmdfork(const char* text) {
    char line[1024];
    cs::copy_field(line, text);
    cutspace(line);
    if (line[0] == '\0') {
        PMLOG(4, "do nothing");
        return 0;
    }
    std::string command(line);
    size_t blank = command.find(' ');
    cs::ChildSpec spec;
    spec.path = command.substr(0, blank);
    spec.argv = {std::string(cs::program_name(spec.path))};
    if (blank != std::string::npos) spec.argv.push_back(command.substr(blank + 1));
    int error = 0;
    auto child = cs::Child::start(spec, &error);
    if (!child) {
        if (error == EAGAIN || error == ENOMEM) {
            PMLOG(1, "fork(%s) failed(errno:%d)", spec.path.c_str(), error);
            return 18;
        }
        PMLOG(1, "execlp(%s) failed(errno:%d)", spec.path.c_str(), error);
        return 0;
    }
    PMLOG(4, "fork(%s) success(pid:%d)", spec.path.c_str(), child->pid());
    // Not waited for by the sequence; a thread of its own reaps it so it leaves no zombie.
    cs::reap_in_background(std::move(*child));
    return 0;
}

int cmdexec(const char* text) {
    cs::ChildResult result = cs::run_shell(text);
    switch (result.end) {
        case cs::ChildEnd::signalled:
            PMLOG(1, "system(%s) failed(ret:%d,errno:%d)", text, result.value, errno);
            PMLOG(1, "SIGNAL: cmd(%s,sig=%d)", text, result.value);
            if (result.core_dumped) PMLOG(1, "CORE DUMP: cmd(%s)", text);
            return 1;
        case cs::ChildEnd::exited:
            if (result.value != 0) {
                PMLOG(1, "cmd(%s) failed(ret:%d,errno:%d)", text, result.value, errno);
                return 1;
            }
            PMLOG(4, "cmd(%s) success", text);
            return 0;
        default:
            PMLOG(1, "system(%s) failed(ret:%d,errno:%d)", text, -1, result.value);
            return 1;
    }
}
