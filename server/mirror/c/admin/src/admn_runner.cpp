// The command runner (admn_runner.h), on cs::run_piped: the child gets a process group of
// its own and no descriptor above stderr, its output is drained while it runs, and at the
// time-out the whole group is ended and reaped before the caller goes on.
#include "admn_runner.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "admn_log.h"
#include "cs_fd.h"
#include "cs_run.h"

namespace mdadmn {
namespace {

// A line of output is logged in pieces no longer than this, as it was read before.
constexpr size_t kOutputPiece = 2047;
// How long a timed-out command's group has to end on SIGTERM before it gets SIGKILL.
constexpr std::chrono::seconds kGrace{3};

struct KindRule {
    int cmdid;
    bool one_ok;  // exit status 1 counts as success beside 0
    int level;    // log level of a failure
};

constexpr KindRule kKinds[] = {
    {CMD_KIND_FSCK, true, MOXLOG_LEVEL_ERROR},    {CMD_KIND_MOUNT, false, MOXLOG_LEVEL_ERROR},
    {CMD_KIND_UMOUNT, false, MOXLOG_LEVEL_ERROR}, {CMD_KIND_OTHER, true, MOXLOG_LEVEL_ERROR},
    {CMD_KIND_RELPATH, true, MOXLOG_LEVEL_ERROR}, {CMD_KIND_ROSET, false, MOXLOG_LEVEL_WARNING},
    {CMD_KIND_MKFS, false, MOXLOG_LEVEL_ERROR},
};

std::string shown_word(const std::string& word) {
    if (!word.empty() && word.find_first_of(" \t\n\"") == std::string::npos) return word;
    return "\"" + word + "\"";
}

void log_output(const PG_CMD_INFO& cmd, std::string_view line) {
    std::string shown(line);
    for (char& c : shown) {
        if (c == '%') c = '#';
    }
    size_t at = 0;
    do {
        const std::string piece = shown.substr(at, kOutputPiece);
        if (cmd.on_output) {
            cmd.on_output(piece);
        } else {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "cmd output: %s", piece.c_str());
        }
        at += kOutputPiece;
    } while (at < shown.size());
}

void start_failed(PG_CMD_INFO* cmd, const std::string& text, int err) {
    ADMN_LOG(MOXLOG_LEVEL_ERROR, "popen(%s, r) failed.(errno=%d),(msg=%s)", text.c_str(), err,
             strerror(err));
    cmd->ret = MDADMN_ERR_CMD_FAILED;
}

}  // namespace

std::string command_text(const PG_CMD_INFO& cmd) {
    std::string text;
    if (!cmd.feed.empty()) {
        std::string answer = cmd.feed;
        while (!answer.empty() && answer.back() == '\n') answer.pop_back();
        text = "yes " + shown_word(answer) + " | ";
    }
    for (size_t i = 0; i < cmd.argv.size(); ++i) text += (i ? " " : "") + shown_word(cmd.argv[i]);
    text += cmd.outfile.empty() ? " 2>&1" : " > " + shown_word(cmd.outfile) + " 2>&1";
    return text;
}

bool exit_counts_as_success(int cmdid, int status, int* level) {
    for (const KindRule& k : kKinds) {
        if (k.cmdid != cmdid) continue;
        if (level != nullptr) *level = k.level;
        return status == 0 || (k.one_ok && status == 1);
    }
    if (level != nullptr) *level = MOXLOG_LEVEL_ERROR;
    return false;
}

BOOL moxthread(PG_CMD_INFO* cmd) {
    if (cmd == nullptr) return FALSE;
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Enter");
    cmd->ret = MDADMN_OK;
    cmd->cmdret = -1;
    const std::string text = command_text(*cmd);
    if (cmd->timeout <= 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "timeout occur for %s", text.c_str());
        cmd->ret = MDADMN_ERR_CMD_TIMEOUT;
        return FALSE;
    }
    const auto program = cmd->argv.empty() ? std::nullopt : cs::find_program(cmd->argv[0]);
    if (!program) {
        start_failed(cmd, text, ENOENT);
        return TRUE;
    }
    cs::ChildSpec spec;
    spec.path = *program;
    spec.argv = cmd->argv;
    cs::RunIo io;
    io.merged = true;
    io.grace = kGrace;
    io.on_line = [cmd](cs::RunStream, std::string_view line) { log_output(*cmd, line); };
    if (!cmd->feed.empty()) {
        io.input = cmd->feed;
        io.repeat_input = true;
    }
    // Without a feed the program reads nothing: in a group of its own it would stop at a
    // read from the caller's terminal instead of failing.
    cs::UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (cmd->feed.empty()) spec.stdio[0] = null_in.get();
    cs::UniqueFd out;
    if (!cmd->outfile.empty()) {
        out.reset(::open(cmd->outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY,
                         0666));
        if (!out) {
            start_failed(cmd, text, errno);
            return TRUE;
        }
        spec.stdio[1] = out.get();
        spec.stdio[2] = out.get();
        io.keep_output = true;
    }

    if (cmd->on_start) cmd->on_start();
    const auto started = std::chrono::steady_clock::now();
    const cs::PipedRun run = cs::run_piped(spec, std::chrono::seconds(cmd->timeout), io);
    const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "thread start: %x, timeout: %d", run.pid, cmd->timeout);
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "thread last for %d second", static_cast<int>(lasted.count()));

    const cs::ChildResult& r = run.result;
    BOOL finished = TRUE;
    switch (r.end) {
        case cs::ChildEnd::timed_out:
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "timeout occur for %x", run.pid);
            ADMN_LOG(MOXLOG_LEVEL_INFO, "%s: process group ended by signal %d", text.c_str(),
                     r.value);
            cmd->ret = MDADMN_ERR_CMD_TIMEOUT;
            finished = FALSE;
            break;
        case cs::ChildEnd::not_started:
            start_failed(cmd, text, r.value);
            break;
        case cs::ChildEnd::exited: {
            cmd->cmdret = r.value;
            int level = MOXLOG_LEVEL_ERROR;
            if (exit_counts_as_success(cmd->cmdid, r.value, &level)) {
                ADMN_LOG(MOXLOG_LEVEL_INFO, "%s success", text.c_str());
            } else {
                ADMN_LOG(level, "%s: failed(ret=%d)", text.c_str(), r.value);
                cmd->ret = MDADMN_ERR_CMD_FAILED;
            }
            break;
        }
        default: {
            const int err = r.end == cs::ChildEnd::wait_failed ? r.value : 0;
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "pclose(%s) error. (ret:%d,errno<%d>, msg<%s>)",
                     text.c_str(), r.wait_status, err,
                     r.end == cs::ChildEnd::signalled ? strsignal(r.value) : strerror(err));
            cmd->ret = MDADMN_ERR_CMD_FAILED;
        }
    }
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Leave");
    return finished;
}

}  // namespace mdadmn
