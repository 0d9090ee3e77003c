// The disk agent's tools: each runs as an argument vector in a process group of its own
// (cs::run_piped), its output (standard output and error together) read line by line into
// the trace while it runs. A tool that outlives its time-out has its whole group killed and reaped
// before the runner returns, so no late mount lands after the resource moved on; SIGTERM to the
// agent (the group manager's time-out) ends the running tool's group first. The traces
// show each command in the form of a shell line, though no shell ever runs it.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cs_child.h"
#include "cs_fd.h"
#include "cs_run.h"
#include "cs_text.h"
#include "disk.h"
#include "disk_event_ids.h"
#include "disk_tables.h"
#include "moxlog.h"
#include "tracersc.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLineMax = 1023;   // the longest command line a trace shows
constexpr size_t kPieceMax = 1022;  // longer output lines are traced in pieces

enum class ToolEnd { exited, signalled, timed_out, not_started, wait_failed };

struct ToolResult {
    ToolEnd end = ToolEnd::not_started;
    int value = 0;  // exit status, signal or errno
};

using LineSink = std::function<void(const char*)>;

// Hands the output's lines (over-long ones in pieces) to the sink, with every "%" but a
// piece's last character shown as "#".
void split_lines(std::string_view line, const LineSink& sink) {
    do {
        std::string piece(line.substr(0, kPieceMax));
        line.remove_prefix(piece.size());
        for (size_t i = 0; i + 1 < piece.size(); ++i)
            if (piece[i] == '%') piece[i] = '#';
        sink(piece.c_str());
    } while (!line.empty());
}

ToolResult from_child(const cs::ChildResult& r) {
    switch (r.end) {
        case cs::ChildEnd::exited:
            return {ToolEnd::exited, r.value};
        case cs::ChildEnd::signalled:
            return {ToolEnd::signalled, r.value};
        case cs::ChildEnd::timed_out:
            return {ToolEnd::timed_out, 0};
        case cs::ChildEnd::not_started:
            return {ToolEnd::not_started, r.value};
        default:
            return {ToolEnd::wait_failed, r.value};
    }
}

// Runs the tool in a group of its own to its end or its time-out (then the group is ended
// and the tool reaped). Output, standard error with it, goes to the sink or nowhere;
// stdin is a "Yes" for every question when asked, else /dev/null.
ToolResult run_tool(const std::vector<std::string>& argv, int timeout_s, const LineSink& sink,
                    bool feed_yes) {
    if (timeout_s <= 0) return {ToolEnd::timed_out, 0};
    cs::UniqueFd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
    cs::ChildSpec spec;
    spec.path = argv[0];
    spec.argv = argv;
    spec.own_process_group = true;
    cs::RunIo io;
    io.merged = true;
    if (feed_yes) {
        io.input.emplace();
        for (int i = 0; i < 4096; ++i) *io.input += "Yes\n";
    } else {
        spec.stdio[0] = devnull.get();
    }
    io.on_line = [&](cs::RunStream, std::string_view line) {
        if (sink) split_lines(line, sink);
    };
    return from_child(cs::run_piped(spec, std::chrono::seconds(timeout_s), io).result);
}

std::string quoted(const char* s) {
    return std::string("\"") + s + "\"";
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

void append_words(std::vector<std::string>& argv, const char* text) {
    for (auto& w : disktab::words(text)) argv.push_back(std::move(w));
}

struct Request {
    std::string line;  // as a shell line, for the trace
    std::vector<std::string> argv;
    const char* name;  // "roset", "relpath", "mount", "umount", "raw"
    int timeout;
    bool output;  // trace the output (else it is dropped)
    int exitcode = 0;
};

// A line longer than any trace could show is refused rather than run cut.
bool fits(const std::string& line) {
    if (line.size() <= kLineMax) return true;
    TR(1, "command line too long. (%zu)", line.size());
    disk_text("Internal error. (status=%d)", DISK_ERR_INTERNAL);
    return false;
}

// A tool that did not exit: 12 after its time-out, else 14, each with its trace and
// message. `started` and `waited` name the step a message blames for a failed start or
// wait; a failed start is traced with the command line when one is given.
int not_exited(const ToolResult& t, const char* name, int timeout, const char* started,
               const char* waited, const char* line) {
    switch (t.end) {
        case ToolEnd::timed_out:
            TR(1, "%s : thread timeout.", name);
            disk_text("Command timeout. (%s, timeout=%d)", name, timeout);
            return DISK_ERR_TIMEOUT;
        case ToolEnd::not_started:
            if (line != nullptr)
                TR(1, "popen(%s, r) failed. (errno=%d)", line, t.value);
            else
                TR(1, "%s(%s) error. (errno=%d)", started, name, t.value);
            disk_text("Command failed. (%s(%s), errno=%d)", started, name, t.value);
            return DISK_ERR_CMDSTART;
        default:
            TR(1, "%s(%s) error. (ret=%d)", waited, name, t.value);
            disk_text("Command failed. (%s(%s), errno=%d)", waited, name,
                      t.end == ToolEnd::wait_failed ? t.value : 0);
            return DISK_ERR_CMDSTART;
    }
}

int cmd_thread(Request& r) {
    TR(4, "(%s)", r.line.c_str());
    if (!fits(r.line)) return DISK_ERR_INTERNAL;
    TR(4, "thread start timeout:%d", r.timeout);
    const auto start = Clock::now();
    const LineSink sink = r.output ? LineSink([](const char* l) { TR(2, "%s", l); }) : LineSink();
    const ToolResult t = run_tool(r.argv, r.timeout, sink, false);
    TR(4, "thread end time:%f", std::chrono::duration<double>(Clock::now() - start).count());
    // A tool whose output nobody reads stands for one the shell ran through system().
    const bool by_system = !r.output;
    if (t.end != ToolEnd::exited)
        return not_exited(t, r.name, r.timeout, by_system ? "system" : "popen",
                          by_system ? "system" : "pclose", nullptr);
    r.exitcode = t.value;
    if (t.value == 0) {
        TR(4, "%s : success.", r.name);
        return 0;
    }
    if (t.value == 1 && std::strcmp(r.name, "relpath") == 0) {
        TR(4, "%s : kill some process.", r.name);
        return 0;
    }
    TR(1, "%s : failed. (ret=%d)", r.name, t.value);
    disk_text("Command failed. (%s, ret=%d)", r.name, t.value);
    return DISK_ERR_CMDFAIL;
}

// A file-system check or repair request.
struct FsckRequest {
    std::string line;
    std::vector<std::string> argv;
    char name[32];  // the tool's path, cut to the field
    const char* device;
    const char* option = "";  // what reiserfsck asked for
    bool feed_yes = false;
    bool xfs = false;
    bool rerun = false;
    int timeout;
    int exitcode = 0;
};

int fsck_thread(FsckRequest& r) {
    TR(4, "(%s)", r.line.c_str());
    if (!fits(r.line)) return DISK_ERR_INTERNAL;
    if (r.rerun)
        traceevent(disk_ev::tool_rerun, __FILE__, __LINE__, __func__, r.name, r.device, r.option);
    else
        traceevent(disk_ev::fsck_started, __FILE__, __LINE__, __func__, r.name, r.device);
    TR(4, "thread start timeout:%d", r.timeout);
    const auto start = Clock::now();
    const bool logged = fsck_log_init() == 0;
    const LineSink sink(
        [](const char* l) { trace_ex(2, __FILE__, __LINE__, "exec_cmd_fsck", "%s", l); });
    const ToolResult t = run_tool(r.argv, r.timeout, sink, r.feed_yes);
    if (logged) fsck_log_term();
    TR(4, "thread end time:%f", std::chrono::duration<double>(Clock::now() - start).count());
    if (t.end != ToolEnd::exited)
        return not_exited(t, r.name, r.timeout, "popen", "pclose", r.line.c_str());
    r.exitcode = t.value;
    if (t.value == 0 || (t.value == 1 && !r.xfs)) {
        traceevent(disk_ev::fsck_clean, __FILE__, __LINE__, __func__, r.name, r.device);
        TR(4, "%s : clean file system. (ret=%d)", r.name, t.value);
        return 0;
    }
    traceevent(disk_ev::tool_failed, __FILE__, __LINE__, __func__, r.name, r.device, t.value);
    TR(1, "%s : failed. (ret=%d)", r.name, t.value);
    disk_text("Command failed. (%s, ret=%d)", r.name, t.value);
    return DISK_ERR_CMDFAIL;
}

bool path_exists(const char* path) {
    struct stat st;
    if (stat(path, &st) == 0) return true;
    TR(1, "invalid cmdpath. %s (errno=%d)", path, errno);
    disk_text("Command path was invalid. (%s)", path);
    return false;
}

// The mount section around a mount or unmount, whatever the result.
struct MountSection {
    explicit MountSection(bool on) : on_(on) {
        if (on_) disk_entercrit_mount();
    }
    ~MountSection() {
        if (on_) disk_leavecrit_mount();
    }
    bool on_;
};

}  // namespace

int cmd_roset(const CMDPATH_PARAM* r, const char* device, const char* disktype, int flag) {
    TR(4, "<<< roset >>>");
    if (!path_exists(r->path)) return DISK_ERR_CMDPATH;
    if (std::strcmp(disktype, "lvm") == 0) {
        TR(8, "disktype is lvm. skip roset.");
        return 0;
    }
    if (std::strcmp(disktype, "disk") != 0 && std::strcmp(disktype, "raw") != 0) {
        TR(1, "disktype is invalid. (%s)", disktype);
        disk_text("Internal error. (status=%d)", DISK_ERR_INTERNAL);
        return DISK_ERR_INTERNAL;
    }
    if (flag != 0 && flag != 1) {
        TR(1, "roflag is invalid. (%d)", flag);
        disk_text("Internal error. (status=%d)", DISK_ERR_INTERNAL);
        return DISK_ERR_INTERNAL;
    }
    const char* mode = flag == 0 ? "-w" : "-o";
    Request req{
        "exec " + quoted(r->path) + " " + mode + " -d " + quoted(device) + " > /dev/null 2>&1",
        {r->path, mode, "-d", device},
        "roset",
        r->timeout,
        false};
    return cmd_thread(req);
}

int cmd_relpath(const CMDPATH_PARAM* r, const char* path) {
    TR(4, "<<< relpath >>>");
    if (!path_exists(r->path)) return DISK_ERR_CMDPATH;
    Request req{"exec " + quoted(r->path) + " " + quoted(path) + " > /dev/null 2>&1",
                {r->path, path},
                "relpath",
                r->timeout,
                false};
    return cmd_thread(req);
}

int cmd_mount(const MOUNT_PARAM* m, const char* device, const char* fs) {
    TR(4, "<<< mount >>>");
    Request req{"", {m->path, "-t", fs}, "mount", m->timeout, true};
    if (m->option[0] != '\0') {
        req.argv.push_back("-o");
        req.argv.push_back(m->option);
    }
    req.argv.push_back(device);
    req.argv.push_back(m->point);
    req.line = "exec " + quoted(m->path) + " -t " + fs +
               (m->option[0] != '\0' ? std::string(" -o ") + m->option : std::string()) + " " +
               quoted(device) + " " + quoted(m->point) + " 2>&1";
    int ret;
    {
        MountSection section(m->lock != 0);
        ret = cmd_thread(req);
    }
    if (ret == DISK_ERR_TIMEOUT)
        traceevent(disk_ev::tool_timed_out, __FILE__, __LINE__, __func__, "mount", device);
    else if (ret == DISK_ERR_CMDFAIL)
        traceevent(disk_ev::tool_failed, __FILE__, __LINE__, __func__, "mount", device,
                   req.exitcode);
    return ret;
}

int mount_nas(const NAS_PARAM* n) {
    TR(4, "<<< mount >>>");
    const MOUNT_PARAM* m = &n->mount;
    const std::string source = std::string(n->server) + ":" + n->share;
    Request req{"", {m->path, "-t", n->fs}, "mount", m->timeout, true};
    if (m->option[0] != '\0') {
        req.argv.push_back("-o");
        req.argv.push_back(m->option);
    }
    req.argv.push_back(source);
    req.argv.push_back(m->point);
    req.line = "exec " + quoted(m->path) + " -t " + n->fs +
               (m->option[0] != '\0' ? std::string(" -o ") + m->option : std::string()) + " " +
               quoted(source.c_str()) + " " + quoted(m->point) + " 2>&1";
    MountSection section(m->lock != 0);
    return cmd_thread(req);
}

int bind_raw(const RAW_PARAM* r) {
    const std::string tool = raw_program(r->rawpath);
    Request req{"exec " + quoted(r->rawpath) + " " + quoted(r->rawdevice) + " " +
                    quoted(r->device) + " 2>&1",
                {tool, r->rawdevice, r->device},
                "raw",
                r->bind.timeout,
                true};
    return cmd_thread(req);
}

int unbind_raw(const RAW_PARAM* r) {
    const std::string tool = raw_program(r->rawpath);
    Request req{"exec " + quoted(r->rawpath) + " " + quoted(r->rawdevice) + " 0 0 2>&1",
                {tool, r->rawdevice, "0", "0"},
                "raw",
                r->unbind.timeout,
                true};
    return cmd_thread(req);
}

int ping_nas(const NAS_PARAM* n) {
    TR(4, "<<< ping >>>");
    struct stat st {};
    if (stat(n->pingpath, &st) != 0) {
        TR(1, "invalid cmdpath. %s (errno=%d)", n->pingpath, errno);
        disk_text("Command path was invalid. (%s)", n->pingpath);
        return DISK_ERR_CMDPATH;
    }
    TR(4, "(exec \"%s\" -c %d %s > /dev/null 2>&1)", n->pingpath, n->pingto, n->server);
    // A server that is no host name or address never reaches the command line: the ping
    // program's own answer for a target it cannot use.
    int status = 2;
    if (cs::host_name_or_address(n->server)) {
        cs::ChildSpec spec;
        spec.path = n->pingpath;
        spec.argv = {n->pingpath, "-c", std::to_string(n->pingto), n->server};
        cs::UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
        spec.stdio[0] = spec.stdio[1] = spec.stdio[2] = null.get();
        spec.own_process_group = true;
        const cs::ChildResult r = cs::run_child(spec);
        if (r.end != cs::ChildEnd::exited) {
            const int e = r.end == cs::ChildEnd::not_started ? r.value : 0;
            TR(1, "system(%s) error. (ret=%d,errno=%d)", "ping", r.wait_status, e);
            disk_text("Command failed. (%s(%s), errno=%d)", "system", "ping", e);
            return DISK_ERR_CMDSTART;
        }
        status = r.value;
    }
    if (status == 0) {
        TR(8, "%s : success.", "ping");
        return 0;
    }
    TR(1, "%s : failed. (ret=%d)", "ping", status);
    disk_text("Command failed. (%s, ret=%d)", "ping", status);
    return DISK_ERR_CMDFAIL;
}

int cmd_umount(const UMOUNT_PARAM* u, const char* point) {
    TR(4, "<<< umount >>>");
    Request req{"", {u->path}, "umount", u->timeout, true};
    append_words(req.argv, u->option);
    req.argv.push_back(point);
    req.line = "exec " + joined({quoted(u->path), u->option, quoted(point)}) + " 2>&1";
    MountSection section(u->lock != 0);
    return cmd_thread(req);
}

int cmd_fsck(const FSCK_PARAM* f, const char* device, const char* fs) {
    TR(4, "<<< fsck >>>");
    FsckRequest req{};
    req.device = device;
    req.timeout = f->timeout;
    const char* tool;
    if (std::strcmp(fs, "reiserfs") == 0) {
        tool = f->reiserpath;
        req.argv = {tool};
        append_words(req.argv, f->option);
        req.argv.push_back(device);
        req.feed_yes = true;
        req.line = "exec yes Yes | " + joined({quoted(tool), f->option, quoted(device)}) + " 2>&1";
    } else if (std::strcmp(fs, "xfs") == 0) {
        tool = f->xfspath;
        req.xfs = true;
        req.argv = {tool};
        append_words(req.argv, f->xfsoption);
        req.argv.push_back(device);
        req.line = "exec " + joined({quoted(tool), f->xfsoption, quoted(device)}) + " 2>&1";
    } else {
        tool = f->path;
        req.argv = {tool, "-t", fs};
        append_words(req.argv, f->option);
        req.argv.push_back(device);
        req.line = "exec " + joined({quoted(tool), "-t", fs, f->option, quoted(device)}) + " 2>&1";
    }
    // Messages name the tool cut to the field, as the other commands' names are.
    std::snprintf(req.name, sizeof req.name, "%.*s", static_cast<int>(sizeof req.name - 1), tool);
    const int ret = fsck_thread(req);
    if (ret != DISK_ERR_CMDFAIL || !req.feed_yes) return ret;
    bool allowed;
    if (req.exitcode == 4) {
        req.option = "--rebuild-tree";
        allowed = f->rebuildopt != 0;
    } else if (req.exitcode == 6) {
        req.option = "--fix-fixable";
        allowed = f->fixopt != 0;
    } else {
        return ret;
    }
    TR(2, "ret=%d,need to do %s comannd with %s option", ret, tool, req.option);
    if (!allowed) {
        traceevent(disk_ev::option_not_enabled, __FILE__, __LINE__, __func__, req.name, device,
                   req.option);
        return DISK_ERR_CMDFAIL;
    }
    req.argv = {tool, req.option, device};
    req.line = "exec yes Yes | " + joined({quoted(tool), req.option, quoted(device)}) + " 2>&1";
    req.rerun = true;
    return fsck_thread(req);
}
