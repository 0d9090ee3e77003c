// Making the file system of a data partition: the mkfs line chosen by the configured type,
// run by the command runner with its output kept in a file of the log directory (one per
// device), so that an administrator can read why a mkfs refused.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "admn_log.h"
#include "admn_runner.h"
#include "mdadmn.h"

namespace mdadmn {
namespace {

// A mkfs waited for without bound before; a day ends only one that hangs on a dead disk.
constexpr int kMkfsTimeout = 24 * 60 * 60;

// The install path's "log" directory when it can be read and opened, else the working
// directory.
std::string output_directory() {
    char* install = nullptr;
    int code = 0;
    std::string dir = ".";
    if (TarvosGetMOXCoreConf(&install, nullptr, &code) && install != nullptr) {
        const std::string log = std::string(install) + "/log";
        if (DIR* d = ::opendir(log.c_str())) {
            ::closedir(d);
            dir = log;
        }
    }
    std::free(install);
    return dir;
}

struct MkfsLine {
    const char* name;  // the type, matched over the length of the configured one
    std::vector<std::string> words;
    bool feed_yes;                   // "yes yes |" on the standard input
    std::vector<std::string> retry;  // run once more after a non-zero exit, when given
};

// The first line whose type starts with the configured type; else the generic line.
MkfsLine mkfs_line(const std::string& type) {
    const MkfsLine lines[] = {
        {"ext3", {"mke2fs", "-j"}, false, {}},
        {"xfs", {"mkfs", "-t", "xfs", "-f"}, false, {}},
        {"jfs", {"mkfs", "-t", "jfs", "-f"}, false, {}},
        {"reiserfs", {"mkfs", "-t", "reiserfs", "-f"}, true, {}},
        // An mke2fs that knows no 64bit feature refuses to switch it off.
        {"ext4",
         {"mkfs", "-t", "ext4", "-O", "-uninit_bg,-64bit"},
         false,
         {"mkfs", "-t", "ext4", "-O", "-uninit_bg"}},
    };
    for (const MkfsLine& l : lines) {
        if (std::strncmp(l.name, type.c_str(), type.size()) == 0) return l;
    }
    return {"", {"mkfs", "-t", type}, false, {}};
}

// Runs one mkfs line; false with `no_exit` set when it did not end with an exit status.
bool run_mkfs(PG_CMD_INFO& cmd, bool* no_exit) {
    ADMN_LOG(MOXLOG_LEVEL_INFO, "<%s> start.", command_text(cmd).c_str());
    moxthread(&cmd);
    *no_exit = cmd.cmdret < 0;
    if (*no_exit) {
        ADMN_LOG(
            MOXLOG_LEVEL_ERROR, "system(mkfs) failed,errno<%d>, msg<%s>", 0,
            cmd.ret == MDADMN_ERR_CMD_TIMEOUT ? "timed out" : "not started or ended by a signal");
        return false;
    }
    return cmd.ret == MDADMN_OK;
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

void createTempFile(char* lpBuffer, const char* lpDevice) {
    if (lpBuffer == nullptr) return;
    const std::string dir = output_directory();
    std::string device = lpDevice != nullptr ? lpDevice : "";
    if (device.size() > 1024) device.resize(1024);
    const size_t room = dir.size() < 1004 ? 1004 - dir.size() : 0;
    if (device.size() > room) device.resize(room);
    for (char& c : device) {
        if (c == '/') c = '.';
    }
    std::snprintf(lpBuffer, MDADMN_TEMP_FILE_SIZE, "%s/init_md.mkfs%s.log", dir.c_str(),
                  device.c_str());
}

BOOL MkfsNmpDev(const char* lpFsType, const char* lpDevice, int* lpErrCode) {
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Enter");
    if (lpFsType == nullptr || lpDevice == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_CP_MKFS);
        return FALSE;
    }
    char output[MDADMN_TEMP_FILE_SIZE] = {};
    createTempFile(output, lpDevice);
    const std::string type = lpFsType;
    const MkfsLine line = mkfs_line(type);
    PG_CMD_INFO cmd;
    cmd.argv = line.words;
    cmd.argv.push_back(lpDevice);
    if (line.feed_yes) cmd.feed = "yes\n";
    cmd.outfile = output;
    cmd.timeout = kMkfsTimeout;
    cmd.cmdid = CMD_KIND_MKFS;

    bool no_exit = false;
    bool ok = run_mkfs(cmd, &no_exit);
    if (!ok && !no_exit && !line.retry.empty()) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "<%s> error, exitcode<%d>, retry.",
                 command_text(cmd).c_str(), cmd.cmdret);
        cmd.argv = line.retry;
        cmd.argv.push_back(lpDevice);
        ok = run_mkfs(cmd, &no_exit);
    }
    if (ok) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "<%s> success, exitcode<%d>", command_text(cmd).c_str(),
                 cmd.cmdret);
    } else if (!no_exit) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "mkfs command executed error, exitcode = %d", cmd.cmdret);
    }
    set_code(lpErrCode, ok ? MDADMN_OK : MDADMN_ERR_CP_MKFS);
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Leave");
    return ok ? TRUE : FALSE;
}

}  // extern "C"
