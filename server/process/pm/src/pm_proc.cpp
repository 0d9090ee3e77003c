// Finding processes by the program they run, through the "exe" links of /proc.
#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "pm.h"

std::string read_exe(pid_t pid) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char target[1024] = {};
    ssize_t len = readlink(link, target, sizeof target - 1);
    if (len <= 0) return {};
    return std::string(target, static_cast<size_t>(len));
}

bool checkpid(pid_t pid, const char* path) {
    return pid > 0 && read_exe(pid) == path;
}

pid_t getmonpm(const char* path, int* result) {
    *result = 0;
    struct dirent** names = nullptr;
    int count = scandir("/proc", &names, nullptr, alphasort);
    if (count < 0) {
        *result = 6;
        return 0;
    }
    pid_t found = 0;
    for (int i = 0; i < count; ++i) {
        const char* name = names[i]->d_name;
        bool numeric = *name != '\0';
        for (const char* p = name; *p != '\0'; ++p) {
            if (!std::isdigit(static_cast<unsigned char>(*p))) numeric = false;
        }
        if (found == 0 && numeric) {
            pid_t pid = static_cast<pid_t>(std::atol(name));
            if (pid != getpid() && read_exe(pid) == path) found = pid;
        }
        std::free(names[i]);
    }
    std::free(names);
    return found;
}
