// The one runner of the library's system commands (file-system check, mount, unmount,
// read-only setting, release path): a program with an argument vector, found along PATH,
// in a process group of its own, never waited for longer than its time-out. At the
// time-out the whole group is ended (SIGTERM, SIGKILL after a grace) and reaped, since a
// check or mount left running while the next step acts on the device can corrupt the file
// system. Output is logged line by line; exit statuses are judged by the command's kind.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mdadmn.h"

namespace mdadmn {

// Kinds of command (`cmdid`): which exit statuses count as success.
enum : int {
    CMD_KIND_MNTINFO = 0,  // the mount-table query (read in-process, no command)
    CMD_KIND_FSCK = 1,
    CMD_KIND_MOUNT = 2,
    CMD_KIND_UMOUNT = 3,
    CMD_KIND_OTHER = 4,
    CMD_KIND_RELPATH = 5,
    CMD_KIND_ROSET = 9,
    CMD_KIND_MKFS = 10,  // only exit status 0 is success
};

struct PG_CMD_INFO {
    // argv[0] names the program: looked up along PATH unless it holds a "/". Configured
    // program and option texts are split into words by cs::split_blanks; devices, mount
    // points and files are one word each.
    std::vector<std::string> argv;
    // When set, this text is fed to the standard input again and again ("yes Yes |").
    std::string feed;
    // When set, standard output and error go to this file, truncated ("> file 2>&1");
    // otherwise both are logged line by line.
    std::string outfile;
    // Where each output line goes, "%" already shown as "#"; unset: the library's log at
    // information level.
    std::function<void(std::string_view)> on_output;
    // Called once the program was found, right before it starts (a check announces itself
    // only when it runs).
    std::function<void()> on_start;
    int timeout = 0;  // seconds; 0 or less runs nothing and counts as a time-out
    int cmdid = CMD_KIND_OTHER;
    int ret = MDADMN_OK;  // MDADMN_OK, or MDADMN_ERR_CMD_*
    int cmdret = -1;      // the exit status when the program exited, else -1
};

// The command as the logs show it.
std::string command_text(const PG_CMD_INFO& cmd);

// Whether an exit status counts as success for the kind; `level` receives the log level
// of a failure. The only place that judges a command's exit status.
bool exit_counts_as_success(int cmdid, int status, int* level);

// Runs the command to its end or its time-out. TRUE when it ended (or could not start)
// within the time-out, FALSE on the time-out; `ret` carries the result in every case.
// (Not the function library's moxthread, which runs its driver commands by a shell.)
BOOL moxthread(PG_CMD_INFO* cmd);

}  // namespace mdadmn
