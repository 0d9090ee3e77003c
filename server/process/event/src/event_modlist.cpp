// Module lookup, file names and the small file helpers the handlers share.
#include "event_modlist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

event_settings g_event;
event_mod_list g_modules;

event_mod_info* event_getmodinfo(const char* type) {
    for (auto& mod : g_modules) {
        if (std::strncmp(mod.type, type, sizeof mod.type) == 0) return &mod;
    }
    return nullptr;
}

std::string event_below_instpath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    return g_event.instpath + path;
}

std::string event_default_logdir() {
    std::string dir = g_event.policy.logpath;
    if (dir.empty()) dir = "log/";
    if (dir.back() != '/') dir += '/';
    dir = event_below_instpath(dir);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    return event_below_instpath("log/");
}

namespace {
const char* prefix(event_file which) {
    return which == event_file::log ? "log" : "err";
}

// A name part is added only while the whole name stays below 1024 characters.
void add_part(std::string& name, const char* part) {
    if (name.size() + 1 + std::strlen(part) < EVENTC_PATH_LEN) (name += '.') += part;
}

std::string base_without_cur(const event_mod_info& mod) {
    if (mod.notdefpath == -1) return mod.dirpath;
    std::string name = mod.dirpath + mod.type;
    if (mod.nolog != -1) add_part(name, "log");
    return name;
}
}  // namespace

std::string event_filename(const event_mod_info& mod, event_file which, bool as_module_log) {
    if (as_module_log || mod.logtype == 0 || which == event_file::err)
        return mod.dirpath + mod.type + "." + prefix(which) + ".cur";
    std::string name = base_without_cur(mod);
    if (mod.notdefpath != -1 && mod.nocur != -1) add_part(name, "cur");
    return name;
}

std::string event_rotatedname(const event_mod_info& mod, event_file which, bool as_module_log,
                              int index) {
    std::string base = (as_module_log || mod.logtype == 0 || which == event_file::err)
                           ? mod.dirpath + mod.type + "." + prefix(which)
                           : base_without_cur(mod);
    base += ".pre";
    if (index > 1) base += std::to_string(index - 1);
    return base;
}

int event_rotatecount(const event_mod_info& mod, bool as_module_log) {
    int count = (as_module_log || mod.logtype == 0)
                    ? static_cast<int>(std::min<uint32_t>(g_event.policy.rotate, EVENT_ROTATE_MAX))
                    : mod.rotate;
    return count < 2 ? 2 : std::min(count, EVENT_ROTATE_MAX);
}

FileStream event_openappend(const std::string& path) {
    // Close-on-exec: destination programs must not inherit the log files.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) ::close(fd);
    return FileStream(file);
}

std::string event_gettimeofdate() {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char text[64];
    size_t used = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    std::snprintf(text + used, sizeof text - used, ".%03d", static_cast<int>(now.tv_usec / 1000));
    return text;
}
