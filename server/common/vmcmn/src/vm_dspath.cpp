/*
 * Turns a local path such as root/volume/rest into "[name] rest", the datastore form. A volume
 * that is itself a link gives its own name; otherwise the links in root are searched for one whose
 * target begins with the volume's name. Each refusal returns -1 after a trace line and leaves out
 * unchanged.
 */
#include "vm_dspath.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vmcmn {
namespace {

// The attribute lets the compiler check each call's arguments against its format. Text beyond 1023
// characters is cut.
void say(DsTraceFn trace, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void say(DsTraceFn trace, int level, const char* format, ...) {
    if (trace == nullptr) return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    trace(level, text);
}

}  // namespace

int datastore_path(const std::string& root, const std::string& local, std::string& out,
                   DsTraceFn trace, bool monitor_texts) {
    struct stat st;
    if (lstat(local.c_str(), &st) != 0) {
        say(trace, 1, "lstat (%s: errno=%d)", local.c_str(), errno);
        return -1;
    }
    const std::string prefix = root + "/";
    // With root "/vmfs/volumes" and "/vmfs/volumes/ds2/vm 1/vm 1.vmx" the prefix has 14 characters
    // and the slash is at 17, giving volume "ds2" and rest "vm 1/vm 1.vmx". An empty volume or an
    // empty rest is refused.
    const size_t slash = local.find('/', prefix.size());
    if (local.compare(0, prefix.size(), prefix) != 0 || slash == std::string::npos ||
        slash == prefix.size() || slash + 1 >= local.size()) {
        say(trace, 1, "invalid vm configuration path (%s)", local.c_str());
        return -1;
    }
    const std::string volume = local.substr(prefix.size(), slash - prefix.size());
    const std::string rest = local.substr(slash + 1);
    const std::string volpath = prefix + volume;
    if (lstat(volpath.c_str(), &st) != 0) {
        say(trace, 1, "lstat (%s: errno=%d)", volpath.c_str(), errno);
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        say(trace, 2, "%s is not FSID. (rename datastore may cause function failure)",
            volume.c_str());
        out = "[" + volume + "] " + rest;
        return 0;
    }
    if (stat(root.c_str(), &st) != 0) {
        say(trace, 1, monitor_texts ? "Could not found dir '%s'." : "can not find dir '%s'.",
            root.c_str());
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        say(trace, 1, "'%s' is not a dir.", root.c_str());
        return -1;
    }
    dirent** list = nullptr;
    // Sorted by name, so of ds1 and ds2 with the same target ds1 wins.
    const int n = scandir(root.c_str(), &list, nullptr, alphasort);
    if (n < 0) {
        say(trace, 1, "scandir failed. (%s).", root.c_str());
        return -1;
    }
    std::string name;
    for (int i = 0; i < n; ++i) {
        const std::string entry = prefix + list[i]->d_name;
        char target[1025];
        // Once a name is found no more links are read, but the loop runs on to free every entry.
        // readlink writes no terminator, hence the spare byte in target.
        const ssize_t len = name.empty() ? readlink(entry.c_str(), target, 1024) : -1;
        if (len > 0) {
            target[len] = '\0';
            if (std::string(target, len).compare(0, volume.size(), volume) == 0)
                name = list[i]->d_name;
        }
        free(list[i]);
    }
    free(list);
    if (name.empty()) {
        say(trace, 1, "can not find %s", volpath.c_str());
        return -1;
    }
    out = "[" + name + "] " + rest;
    return 0;
}

}  // namespace vmcmn
