// Command name of a process, as the process-status listing prints it.
//
// The listing's last column: the kernel's command name (/proc/PID/comm), its last word
// when it holds blanks, "<defunct>" for a process that has ended and is not reaped yet,
// followed by a newline. Read from /proc directly, so no shell or listing program runs.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "cs_procstr.h"
#include "cs_trace.h"

namespace {

// The state letter of /proc/PID/stat, after the name in parentheses; 0 when unreadable.
char process_state(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return 0;
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

}  // namespace

extern "C" int cs_getprocnm(int npid, char* ppnm, int nlen, LOGLIB_OBJ* plog) {
    CS_TRACE(plog, 32, "start - (pid=%d len=%d)", npid, nlen);
    if (ppnm == nullptr || nlen < 3) return 6;
    std::memset(ppnm, 0, static_cast<std::size_t>(nlen));
    std::string name;
    bool found = false;
    if (npid > 0) {
        std::ifstream in("/proc/" + std::to_string(npid) + "/comm");
        found = static_cast<bool>(std::getline(in, name));
    }
    const int err = errno;
    if (!found) {
        CS_TRACE(plog, 1, "fgets() failed. (pnm=%s errno=%d)", ppnm, err);
        CS_TRACE(plog, 1, "end - (ret=%d pnm=%s)", 6, ppnm);
        return 6;
    }
    if (process_state(npid) == 'Z') {
        name = "<defunct>";
    } else if (const auto blank = name.find_last_of(" \t"); blank != std::string::npos) {
        name.erase(0, blank + 1);
    }
    name += '\n';
    // As many bytes as the listing's line ever gave: room for nlen - 2 and the terminator.
    const std::size_t room = static_cast<std::size_t>(nlen) - 2;
    std::memcpy(ppnm, name.data(), std::min(name.size(), room));
    CS_TRACE(plog, 32, "end - (ret=%d pnm=%s)", 0, ppnm);
    return 0;
}
