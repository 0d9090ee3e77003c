// Command name of a process, as the process-status listing prints it.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cs_procstr.h"
#include "cs_trace.h"

extern "C" int cs_getprocnm(int npid, char* ppnm, int nlen, LOGLIB_OBJ* plog) {
    CS_TRACE(plog, 32, "start - (pid=%d len=%d)", npid, nlen);
    if (ppnm == nullptr || nlen < 3) return 6;
    std::memset(ppnm, 0, static_cast<std::size_t>(nlen));
    // The pid is a number, so nothing from outside reaches the shell's text.
    char cmd[128];
    std::snprintf(cmd, sizeof cmd, "ps -p %d --no-heading | /bin/gawk '{ print $NF }'", npid);
    FILE* pipe = popen(cmd, "re");
    if (pipe == nullptr) {
        CS_TRACE(plog, 1, "popen() failed. (cmd=%s errno=%d)", cmd, errno);
        CS_TRACE(plog, 1, "end - (ret=%d pnm=%s)", 6, ppnm);
        return 6;
    }
    int ret = 0;
    if (std::fgets(ppnm, nlen - 1, pipe) == nullptr) {
        CS_TRACE(plog, 1, "fgets() failed. (pnm=%s errno=%d)", ppnm, errno);
        std::memset(ppnm, 0, static_cast<std::size_t>(nlen));
        ret = 6;
    }
    pclose(pipe);
    CS_TRACE(plog, ret == 0 ? 32 : 1, "end - (ret=%d pnm=%s)", ret, ppnm);
    return ret;
}
