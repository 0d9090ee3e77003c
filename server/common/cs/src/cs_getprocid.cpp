// Lowest process id running a command name, read from /proc without any shell, so a name
// holding shell characters is only ever compared.
#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "cs_procstr.h"
#include "cs_text.h"
#include "cs_trace.h"

// Walks the numeric entries of /proc in whatever order readdir returns them and keeps the smallest
// pid whose comm line equals the given name exactly. Zero stands for each failure alike: a null
// name, a /proc that cannot be opened, or no match.
extern "C" int cs_getprocid(const char* ppnm, LOGLIB_OBJ* plog) {
    CS_TRACE(plog, 32, "start - (pnm=%s)", ppnm != nullptr ? ppnm : "(null)");
    if (ppnm == nullptr) return 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        CS_TRACE(plog, 1, "popen() failed. (cmd=%s errno=%d)", "/proc", errno);
        return 0;
    }
    int lowest = 0;
    while (dirent* entry = readdir(proc)) {
        const char* name = entry->d_name;
        const int pid = cs::parse_int(name).value_or(0);
        if (pid <= 0) continue;
        // Once a match is held a higher pid cannot win, so its comm is not even opened: with 812
        // held, 900 is skipped and 417 is still read.
        if (lowest != 0 && pid >= lowest) continue;
        std::string path = "/proc/" + std::string(name) + "/comm";
        FILE* f = std::fopen(path.c_str(), "re");
        // A process can end between readdir and this open; it is passed over and the scan goes on.
        if (f == nullptr) continue;
        char comm[64] = {};
        bool got = std::fgets(comm, sizeof comm, f) != nullptr;
        std::fclose(f);
        if (!got) continue;
        comm[std::strcspn(comm, "\n")] = '\0';
        if (std::strcmp(comm, ppnm) == 0) lowest = pid;
    }
    closedir(proc);
    if (lowest == 0) {
        CS_TRACE(plog, 1, "fgets() failed. (pnm=%s errno=%d)", ppnm, 0);
        return 0;
    }
    CS_TRACE(plog, 32, "end - (pnm=%s pid=%d)", ppnm, lowest);
    return lowest;
}
