// One keeper per kept type on a server: a second start command for a type already kept
// would only watch its daemon fail to start four times and end without a word.
#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "monp.h"

namespace {

std::string exe_of(const std::string& proc_dir) {
    char buf[4096];
    const ssize_t n = readlink((proc_dir + "/exe").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Whether one of the process's arguments is the type argument "--TYPE" of `type`.
bool keeps(const std::string& proc_dir, std::string_view type) {
    std::ifstream in(proc_dir + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    size_t at = cmdline.find('\0');  // past argument zero
    while (at != std::string::npos && at + 1 < cmdline.size()) {
        const size_t end = cmdline.find('\0', at + 1);
        const std::string_view arg =
            std::string_view(cmdline).substr(at + 1, end == std::string::npos ? end : end - at - 1);
        if (arg.size() == type.size() + 2 && arg.substr(0, 2) == "--" &&
            strncasecmp(arg.data() + 2, type.data(), type.size()) == 0)
            return true;
        at = end;
    }
    return false;
}

}  // namespace

int monp_other_keeper(const char* type) {
    const std::string self = exe_of("/proc/self");
    if (self.empty()) return 0;
    const pid_t me = getpid();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    int found = 0;
    while (dirent* e = readdir(proc)) {
        int pid = 0;
        const std::string_view name(e->d_name);
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || end != name.data() + name.size() || pid == me) continue;
        const std::string dir = "/proc/" + std::string(name);
        if (exe_of(dir) == self && keeps(dir, type)) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}
