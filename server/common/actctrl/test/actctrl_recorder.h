// The shutdown command and the kernel's system-request files replaced by recorders inside
// the test sandbox (its private mount namespace), and the proof that they are in place.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testfile.h"

namespace actctrl_recorder {

inline const std::string actions = "/tmp/actctrl-actions.log";
inline const std::string fail_flag = "/tmp/actctrl-fail";
inline const std::string sysrq_enable = "/tmp/actctrl-sysrq";
inline const std::string sysrq_trigger = "/tmp/actctrl-sysrq-trigger";

// Recorder answering for every name it is called by (on Debian all are systemctl).
inline const char* const recorder =
    "#!/bin/sh\n"
    "line=${0##*/}\n"
    "for a in \"$@\"; do line=\"$line $a\"; done\n"
    "printf '%s\\n' \"$line\" >> /tmp/actctrl-actions.log\n"
    "[ -e /tmp/actctrl-fail ] && exit 1\n"
    "exit 0\n";

inline bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Installs the recorders; false when one could not be put in place. have_sysrq tells
// whether the kernel has the system-request files at all.
inline bool install(bool* have_sysrq) {
    namespace fs = std::filesystem;
    bool ok = true;
    // Every directory the shutdown command can be found in gets a tmpfs holding only the
    // recorder, so no path can reach the real command.
    std::vector<fs::path> mounted;
    for (const char* dir : {"/sbin", "/usr/sbin"}) {
        std::error_code ec;
        fs::path real = fs::canonical(dir, ec);
        if (ec || std::find(mounted.begin(), mounted.end(), real) != mounted.end()) continue;
        mounted.push_back(real);
        if (mount("actctrl-sbin", real.c_str(), "tmpfs", 0, "mode=0755") != 0 && errno != EBUSY) {
            ok = false;
        }
        testfile::write_file(real / "shutdown", recorder, 0755);
    }
    // Kernels without the system-request files give the stand-ins nothing to cover; the
    // open then fails as it would on such a server.
    testfile::write_file(sysrq_enable, "0");
    testfile::write_file(sysrq_trigger, "");
    *have_sysrq = false;
    for (auto [standin, path] : {std::pair{sysrq_enable, "/proc/sys/kernel/sysrq"},
                                 std::pair{sysrq_trigger, "/proc/sysrq-trigger"}}) {
        if (!fs::exists(path)) continue;
        *have_sysrq = true;
        if (mount(standin.c_str(), path, nullptr, MS_BIND, nullptr) != 0) ok = false;
    }
    return ok;
}

// Empty when every recorder is in place, else the path that is not covered.
inline std::string uncovered() {
    namespace fs = std::filesystem;
    for (auto [standin, path] : {std::pair{sysrq_enable, "/proc/sys/kernel/sysrq"},
                                 std::pair{sysrq_trigger, "/proc/sysrq-trigger"}}) {
        if (fs::exists(path) && !same_file(path, standin)) return path;
    }
    for (const char* path : {"/sbin/shutdown", "/usr/sbin/shutdown"}) {
        if (fs::exists(fs::path(path).parent_path()) && testfile::read_file(path) != recorder) {
            return path;
        }
    }
    return "";
}

}  // namespace actctrl_recorder
