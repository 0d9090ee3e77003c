// The runner of the volume-manager tools. A record carries the program and its arguments
// and the line shown for them; the program runs in a process group of its own through
// cs::run_piped, which kills and reaps that whole group at the time-out, so a hanging tool
// never outlives its caller's wait. Kind 2 captures the output in chunks of at most 1022
// characters, each logged with '%' turned into '#' (but its last character), the first
// 14999 characters kept; the pipe is read to its end whatever is kept.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "cs_fd.h"
#include "cs_run.h"
#include "cs_text.h"
#include "moxipc.h"
#include "moxxml.h"
#include "volmgr_func.h"
#include "volmgr_log.h"

// Builds a command record argument by argument and runs it through four layers, each giving its
// caller a simpler answer. moxfunc_exec_cmd runs the program and sorts how it ended,
// moxfunc_thread turns a time-out into a return code, moxfunc_locked_thread holds the command lock
// around that, and moxfunc_run folds it all into one of two failure codes. The MOXFUNC_CMD is the
// state they share: it must be reset before arguments are added, and the exit status and output
// are left in it. The name checks and volmgr_get_value serve the callers that fill in the
// arguments.
LOGLIB_OBJ* _moxfunc_loghandle = nullptr;
LOGLIB_OBJ* _lvm_loghandle = nullptr;
LOGLIB_OBJ* _vxvm_loghandle = nullptr;
LOGLIB_OBJ* _zpool_log_handle = nullptr;
int _lvm_logsize = 0;

namespace {

constexpr size_t kChunk = 1022;
constexpr size_t kKeep = MOXFUNC_STDOUT_LEN - 1;
constexpr size_t kLogged = 1024 * 1024;

#define LOG(level, ...) VM_LOG(_moxfunc_loghandle, level, __VA_ARGS__)

// One chunk as fgets would hand it over: '%' but the last becomes '#', logged, kept.
void take_chunk(MOXFUNC_CMD* cmd, std::string chunk, size_t& kept) {
    // Writing i + 1 < size() keeps an empty chunk from wrapping below zero. "10%\n" becomes
    // "10#\n", while a last piece "10%" without a newline stays as it is.
    for (size_t i = 0; i + 1 < chunk.size(); ++i)
        if (chunk[i] == '%') chunk[i] = '#';
    LOG(2, "%s", chunk.c_str());
    if (kept >= kKeep) return;
    // With 14990 characters kept, a chunk of 20 gives 9 more; later chunks are then logged but no
    // longer kept.
    const size_t n = std::min(chunk.size(), kKeep - kept);
    std::memcpy(cmd->stdout_ + kept, chunk.data(), n);
    kept += n;
    cmd->stdout_[kept] = '\0';
}

// The output cut as fgets would cut it: lines with their newline, at most 1022
// characters a piece.
void take_output(MOXFUNC_CMD* cmd, std::string_view out, size_t& kept) {
    while (!out.empty()) {
        const size_t nl = out.find('\n');
        // A line of 1022 characters and its newline gives two pieces, the second only the newline.
        // No piece is empty, so the loop ends.
        const size_t len = std::min(nl == std::string_view::npos ? out.size() : nl + 1, kChunk);
        take_chunk(cmd, std::string(out.substr(0, len)), kept);
        out.remove_prefix(len);
    }
}

// The arguments lie back to back in args, each with its terminator, so "zpool\0import\0" goes with
// nargs 2 and an empty argument takes one byte.
std::vector<std::string> args_of(const MOXFUNC_CMD* cmd) {
    std::vector<std::string> out;
    const char* p = cmd->args;
    for (int i = 0; i < cmd->nargs; ++i) {
        out.emplace_back(p);
        p += out.back().size() + 1;
    }
    return out;
}

}  // namespace

void moxfunc_cmd_reset(MOXFUNC_CMD* cmd, int exec_type) {
    std::memset(cmd, 0, sizeof *cmd);
    cmd->exec_type = exec_type;
}

bool moxfunc_cmd_arg(MOXFUNC_CMD* cmd, const char* arg) {
    size_t used = 0;
    for (int i = 0; i < cmd->nargs; ++i) used += std::strlen(cmd->args + used) + 1;
    const size_t len = std::strlen(arg);
    const size_t shown = std::strlen(cmd->cmdline);
    // Both limits are tested before anything is written, so false leaves the record as it was. An
    // argument of 5 characters needs 6 bytes in args and 7 in cmdline, where a blank is counted
    // too.
    if (used + len + 1 > sizeof cmd->args || shown + len + 2 > sizeof cmd->cmdline) return false;
    std::memcpy(cmd->args + used, arg, len + 1);
    ++cmd->nargs;
    std::snprintf(cmd->cmdline + shown, sizeof cmd->cmdline - shown, "%s%s", shown ? " " : "", arg);
    return true;
}

// Only the shown line is rebuilt. The program is started from args, so a suffix such as " 2>&1" is
// text for the reader, and io.merged does the real joining.
void moxfunc_cmd_show(MOXFUNC_CMD* cmd, const char* prefix, const char* suffix) {
    std::string line = prefix;
    for (const std::string& a : args_of(cmd)) {
        if (line.size() > std::strlen(prefix)) line += ' ';
        line += a;
    }
    line += suffix;
    cs::copy_field(cmd->cmdline, line);
}

// Blanks, tabs and newlines separate words and quotes have no meaning, so a value with a blank in
// it becomes two arguments. Empty text adds none and returns true.
bool moxfunc_cmd_words(MOXFUNC_CMD* cmd, const char* text) {
    std::string_view t(text);
    while (!t.empty()) {
        const size_t b = t.find_first_not_of(" \t\n");
        if (b == std::string_view::npos) break;
        t.remove_prefix(b);
        const size_t e = std::min(t.find_first_of(" \t\n"), t.size());
        if (!moxfunc_cmd_arg(cmd, std::string(t.substr(0, e)).c_str())) return false;
        t.remove_prefix(e);
    }
    return true;
}

int moxfunc_exec_cmd(MOXFUNC_CMD* cmd, int timeout, bool* timed_out) {
    *timed_out = false;
    const int kind = cmd->exec_type;
    if (kind != MOXFUNC_EXEC_SYSTEM && kind != MOXFUNC_EXEC_POPEN) {
        LOG(1, "param NG(%s=%d)", "exec_type", kind);
        return MOXFUNC_EXIT_PARAM;
    }
    if (kind == MOXFUNC_EXEC_SYSTEM)
        LOG(8, "%s(%s)", "system", cmd->cmdline);
    else
        LOG(4, "%s(%s)", "popen", cmd->cmdline);
    cs::ChildSpec spec;
    spec.argv = args_of(cmd);
    if (spec.argv.empty()) spec.argv.emplace_back("");
    spec.path = spec.argv[0];

    cs::RunIo io;
    size_t kept = 0;
    io.merged = kind != MOXFUNC_EXEC_POPEN || cmd->errlog[0] == '\0';
    // Read to the end whatever it prints; what is logged and kept comes from the first MiB.
    io.max_output = kLogged;
    const cs::PipedRun run = cs::run_piped(spec, std::chrono::seconds(timeout), io);
    if (kind == MOXFUNC_EXEC_POPEN) {
        take_output(cmd, run.out, kept);
        if (!io.merged && !run.err.empty()) {
            cs::UniqueFd errlog(
                open(cmd->errlog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
            if (errlog && write(errlog.get(), run.err.data(), run.err.size()) < 0)
                LOG(2, "%s NG(ret=0x%x, errno=%d)", "write", -1, errno);
        }
    }
    const int fail = kind == MOXFUNC_EXEC_SYSTEM ? MOXFUNC_EXIT_SYSTEM : MOXFUNC_EXIT_PCLOSE;
    int exitval = MOXFUNC_EXIT_OK;
    switch (run.result.end) {
        case cs::ChildEnd::exited:
            cmd->ret = run.result.value;
            break;
        case cs::ChildEnd::not_started:
            // A program that is missing or may not be run ends as a shell reports it.
            if (run.result.value == ENOENT || run.result.value == EACCES ||
                run.result.value == ENOEXEC || run.result.value == ENOTDIR) {
                cmd->ret = run.result.value == ENOENT || run.result.value == ENOTDIR ? 127 : 126;
                if (kind == MOXFUNC_EXEC_POPEN) {
                    char text[1100];
                    std::snprintf(text, sizeof text, "%s: %s", spec.path.c_str(),
                                  std::strerror(run.result.value));
                    if (io.merged) take_output(cmd, std::string(text) + "\n", kept);
                }
                break;
            }
            // The failure is not the tool's own, so exitval tells it. cmd->ret is not set here and
            // is still 0 after a reset, which is why callers look at exitval first.
            LOG(1, "%s NG(ret=0x%x, errno=%d)", kind == 1 ? "system" : "popen", -1,
                run.result.value);
            exitval = kind == MOXFUNC_EXEC_SYSTEM ? MOXFUNC_EXIT_SYSTEM : MOXFUNC_EXIT_POPEN;
            break;
        case cs::ChildEnd::timed_out:
            *timed_out = true;
            exitval = fail;
            break;
        default:
            LOG(1, "%s NG(ret=0x%x, errno=%d)", kind == 1 ? "system" : "pclose",
                run.result.wait_status, run.result.value);
            exitval = fail;
            break;
    }
    LOG(8, "exit(ret=%d)", exitval);
    return exitval;
}

// timed_out starts as true, so a timeout of 0 or less runs nothing and is reported as a time-out.
// exitval then reads MOXFUNC_EXIT_OK, so the return value must be checked before it.
int moxfunc_thread(int timeout, MOXFUNC_CMD* cmd, int* exitval) {
    int ret = MOXFUNC_THREAD_OK;
    int value = MOXFUNC_EXIT_OK;
    bool timed_out = true;
    if (timeout > 0) value = moxfunc_exec_cmd(cmd, timeout, &timed_out);
    if (timed_out) {
        LOG(1, "timeout(%dsec)", timeout);
        ret = MOXFUNC_THREAD_TIMEOUT;
    }
    if (exitval != nullptr) *exitval = value;
    LOG(8, "exit(ret=%d)", ret);
    return ret;
}

// The lock is best effort: if it can't be taken the command runs without it, and locked makes sure
// that only a lock really taken is given back. The timeout covers the run, not the wait for the
// lock.
int moxfunc_locked_thread(LOGLIB_OBJ* log, MOXFUNC_CMD* cmd, int timeout, int lock, int* exitval) {
    bool locked = false;
    if (lock != 0) {
        if (int r = sem_entercrit_vxcmd(); r != 0)
            VM_LOG(log, 2, "%s NG(ret=0x%x), ignore", "sem_entercrit_vxcmd", r);
        else
            locked = true;
    }
    const int r = moxfunc_thread(timeout, cmd, exitval);
    if (locked)
        if (int l = sem_leavecrit_vxcmd(); l != 0)
            VM_LOG(log, 2, "%s NG(ret=0x%x), ignore", "sem_leavecrit_vxcmd", l);
    if (r != 0) VM_LOG(log, 1, "%s NG(ret=0x%x)", "moxfunc_thread", r);
    return r;
}

// A time-out gives runner_fail. A tool that could not be started or that exits with anything but 0
// gives cmd_fail, with its line and output logged.
int moxfunc_run(LOGLIB_OBJ* log, MOXFUNC_CMD* cmd, int timeout, int lock, int runner_fail,
                int cmd_fail) {
    int exitval = 0;
    if (moxfunc_locked_thread(log, cmd, timeout, lock, &exitval) != 0) return runner_fail;
    if (exitval != 0 || cmd->ret != 0) {
        VM_LOG(log, 1, "cmd NG([%s], ret=%d, stdout=[\n%s\n])", cmd->cmdline, cmd->ret,
               cmd->stdout_);
        return cmd_fail;
    }
    return 0;
}

bool moxfunc_name_ok(const char* name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '-') return false;
    for (const char* p = name; *p != '\0'; ++p) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || std::strchr("_.+:-", c) != nullptr;
        if (!ok) return false;
    }
    return true;
}

// The name becomes part of a configuration path, so '/' and '@' are refused. Unlike in
// moxfunc_name_ok, a leading '-' is let through.
bool moxfunc_host_ok(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    for (const char* p = name; *p != '\0'; ++p) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        if (!ok) return false;
    }
    // "." and ".." would step out of the server's key.
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// A key starting with '/' is a full path; otherwise "import/timeout" of resource "vol1" is read
// from /root/resource/volmgr@vol1/parameters/import/timeout. The library gets the address of a
// copy of size, so a change it makes there is not passed on.
int volmgr_get_value(const char* rsc, const char* key, int kind, void* buf, int size) {
    char path[1200];
    if (key[0] == '/')
        cs::copy_field(path, key);
    else
        std::snprintf(path, sizeof path, "/root/resource/volmgr@%s/parameters/%s", rsc, key);
    int sz = size;
    return xmllib_get_value(path, kind, buf, &sz);
}
