// Removable media: the Windows medium is a file system mounted at `mnt`, the Linux medium
// one tar archive written straight onto the device. Every outside program runs through
// cmdexec with an argument vector (never a shell: device and mount point come from the
// command line); the policy's option strings are split on blanks. Before a mount, the
// mount table is searched for the device or the mount point by a worker thread, so a
// search that hangs costs at most the check's time-out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "cfctrl.h"
#include "cs_child.h"
#include "cs_fd.h"
#include "cs_run.h"

namespace {

std::vector<std::string> split_blanks(const char* text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

void pause_seconds(int n) {
    std::this_thread::sleep_for(std::chrono::seconds(n));
}

// The mount table's notation of a path: each space written as \040.
std::string field_form(const std::string& path) {
    std::string out;
    for (char ch : path) {
        if (ch == ' ')
            out += "\\040";
        else
            out += ch;
    }
    return out;
}

std::string real_path(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? field_form(buf) : std::string();
}

// One check of the mount table: what to look for and what the worker found.
struct cfctrl_minfo {
    std::string grepcmd;
    std::string file;
    std::string dev;  // field forms
    std::string mnt;
    bool use_real = false;  // later queries search the real paths in /proc/mounts
    int ret = 0;
    int chkint = 0;
    int chkretry = 0;
    std::atomic<bool> stop{false};
};

std::atomic<int> thend{0};

// One query of the search command; 0, or 1 when it could not be run (`ret` -1).
int query(cfctrl_minfo* mi, const std::string& dev, const std::string& mnt, const std::string& file,
          int* count) {
    cs::ChildSpec spec;
    spec.path = mi->grepcmd;
    spec.argv = {mi->grepcmd, "-F"};
    for (const auto& p : {dev, mnt}) {
        if (p.empty()) continue;
        spec.argv.push_back("-e");
        spec.argv.push_back(p);
    }
    spec.argv.push_back(file);
    std::string shown;
    for (const auto& a : spec.argv) shown += (shown.empty() ? "" : " ") + quoted(a);
    spec.own_process_group = true;
    const cs::CapturedRun run = cs::run_captured(spec, std::chrono::seconds(10), 1024 * 1024);
    cs::for_each_line(run.error, [&](std::string_view line) {
        CMDLOG(4, "%s said: %.*s", mi->grepcmd.c_str(), static_cast<int>(line.size()), line.data());
    });
    if (run.result.end == cs::ChildEnd::not_started) {
        mi->ret = -1;
        return 1;
    }
    *count = 0;
    std::istringstream out(run.output);
    for (std::string line; std::getline(out, line);) {
        if (line.size() > 1023) line.resize(1023);
        std::string shownline = line;
        for (size_t i = 0; i + 1 < shownline.size(); ++i)
            if (shownline[i] == '%') shownline[i] = '#';
        CMDLOG(8, "msg<%s>", shownline.c_str());
        const size_t s1 = line.find(' ');
        if (s1 == std::string::npos) continue;
        const size_t s2 = line.find(' ', s1 + 1);
        if (s2 == std::string::npos) continue;
        const std::string first = line.substr(0, s1), second = line.substr(s1 + 1, s2 - s1 - 1);
        if ((!dev.empty() && first == dev) || (!mnt.empty() && second == mnt)) ++*count;
    }
    switch (run.result.end) {
        case cs::ChildEnd::exited:
            if (run.result.value == 0) {
                CMDLOG(8, "%s : success.", shown.c_str());
            } else if (run.result.value == 1) {
                CMDLOG(8, "%s : can't grep.", shown.c_str());
            } else {
                CMDLOG(1, "%s : failed. (ret=%d)", shown.c_str(), run.result.value);
                *count = -1;
            }
            break;
        default:
            CMDLOG(1, "pclose(%s) error. (ret=%d,errno=%d)", shown.c_str(), run.result.wait_status,
                   run.result.value);
            *count = -1;
    }
    return 0;
}

int mntinfo_popen(cfctrl_minfo* mi) {
    int count = 0;
    if (!mi->use_real) {
        if (query(mi, mi->dev, mi->mnt, mi->file, &count) != 0) return 1;
        if (count != 0) {
            mi->ret = count;
            CMDLOG(4, count > 0 ? "msg<entry num:%d>" : "msg<no entry>", count);
            return 0;
        }
        mi->use_real = true;
    }
    const std::string rdev = real_path(mi->dev), rmnt = real_path(mi->mnt);
    CMDLOG(4, "realpath use, path:<%s><%s>", rdev.c_str(), rmnt.c_str());
    if (rdev.empty() && rmnt.empty()) {
        count = 0;
    } else if (query(mi, rdev, rmnt, "/proc/mounts", &count) != 0) {
        return 1;
    }
    if (count > 0)
        CMDLOG(4, "msg<entry num:%d>", count);
    else
        CMDLOG(4, "msg<no entry>");
    mi->ret = count;
    return 0;
}

// Sleeps `seconds` unless the caller gave up on the check.
void nap(cfctrl_minfo* mi, int seconds) {
    for (int i = 0; i < seconds * 10 && !mi->stop.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void mntinfo_popenth(cfctrl_minfo* mi) {
    bool found = false;
    for (int retry = 0; retry < mi->chkretry && !mi->stop.load(); ++retry) {
        if (int rc = mntinfo_popen(mi); rc != 0)
            CMDLOG(1, "mntinfo_popen(retry:%d) failed(ret:%d)", retry, rc);
        else if (mi->ret > 0) {
            found = true;
            break;
        }
        nap(mi, mi->chkint);
    }
    if (!found && !mi->stop.load()) {
        if (int rc = mntinfo_popen(mi); rc != 0)
            CMDLOG(1, "mntinfo_popen(last) failed(ret:%d)", rc);
    }
    thend.store(1);
}

}  // namespace

int cmdexec(const std::vector<std::string>& argv, const std::string& shown, const std::string& cwd,
            bool quiet) {
    CMDLOG(8, "<<< ENTER >>>");
    cs::ChildSpec spec;
    spec.path = argv.at(0);
    spec.argv = argv;
    spec.cwd = cwd;
    cs::UniqueFd null;
    if (quiet) {
        null = cs::UniqueFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
        spec.stdio[1] = spec.stdio[2] = null.get();
    }
    const cs::ChildResult r = cs::run_child(spec);
    if (r.end == cs::ChildEnd::exited && r.value != 0) {
        CMDLOG(1, "cmd(%s) failed(ret:%d,errno:%d)", shown.c_str(), r.value, 0);
        return CMDLEAVE(8, CFCTRL_CMD_FAILED);
    }
    if (!r.ok()) {
        CMDLOG(1, "system(%s) failed(ret:%d,errno:%d)", shown.c_str(), r.wait_status,
               r.end == cs::ChildEnd::not_started ? r.value : 0);
        return CMDLEAVE(8, CFCTRL_CMD_RUN);
    }
    CMDLOG(4, "cmd(%s) success", shown.c_str());
    return CMDLEAVE(8, 0);
}

int mountsinfo(cfctrl_opt* popt, int fcheck) {
    CMDLOG(8, "<<< ENTER >>>");
    if (popt->bmntchk == 0) return CMDLEAVE(8, 0);
    static const char* const kinds[] = {"mounts(pre-mount)", "mounts(pre-umount)",
                                        "mounts(post-mount)", "mounts(post-umount)"};
    CMDLOG(8, "<<< %s >>>", fcheck >= 1 && fcheck <= 4 ? kinds[fcheck - 1] : "mounts(unknown)");
    cfctrl_minfo mi;
    const int timeout = (popt->chkint + 10) * popt->chkretry;
    if (access(popt->grepfile, F_OK) != 0) {
        CMDLOG(1, "%s not exist ignore. (errno=%d)", popt->grepfile, errno);
        return CMDLEAVE(8, 0);
    }
    if (access(popt->grepcmd, F_OK) != 0) {
        CMDLOG(1, "invalid cmdpath ignore. %s (errno=%d)", popt->grepcmd, errno);
        return CMDLEAVE(8, 0);
    }
    mi.grepcmd = popt->grepcmd;
    mi.file = popt->grepfile;
    mi.dev = field_form(popt->dev);
    mi.mnt = field_form(popt->mnt);
    mi.chkint = popt->chkint;
    mi.chkretry = popt->chkretry;
    thend.store(0);
    std::thread worker;
    try {
        worker = std::thread(mntinfo_popenth, &mi);
    } catch (const std::system_error& e) {
        CMDLOG(1, "pthread_create(%#x, %s) failed(ret:%d,errno:%d)", 0, "mntinfo_popenth",
               e.code().value(), e.code().value());
        return CMDLEAVE(8, 0);
    }
    for (long i = 0; i < static_cast<long>(timeout) * 10 && thend.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool timed_out = thend.load() == 0;
    if (timed_out) {
        // The worker stops after its current query, which has a time-out of its own.
        CMDLOG(1, "%s : thread timeout ignore.", popt->grepcmd);
        mi.stop.store(true);
    }
    worker.join();
    if (timed_out) return CMDLEAVE(8, fcheck == 2 ? 1 : 0);
    if (mi.ret == -1) return CMDLEAVE(8, 0);
    if (fcheck == 1) return CMDLEAVE(8, mi.ret > 0 ? 1 : 0);
    return CMDLEAVE(8, fcheck == 2 ? mi.ret : 0);
}

int cfmount(cfctrl_opt* popt) {
    CMDLOG(8, "<<< ENTER >>>");
    struct stat st {};
    if (stat(popt->mnt, &st) != 0) {
        CMDLOG(1, "mntpoint(%s) does not exist", popt->mnt);
        return CMDLEAVE(8, CFCTRL_NO_MNTPOINT);
    }
    if (int rc = mountsinfo(popt, 1); rc > 0) {
        CMDLOG(1, "mountsinfo(1) failed(ret:%d)", rc);
        return CMDLEAVE(8, CFCTRL_MOUNTED);
    }
    std::vector<std::string> argv = {popt->mntcmd, popt->mode == CFCTRL_MODE_PULL ? "-w" : "-r"};
    std::string shown = std::string(popt->mntcmd) + " " + argv[1];
    if (popt->mntfs[0] != '\0') {
        argv.insert(argv.end(), {"-t", popt->mntfs});
        shown += std::string(" -t ") + popt->mntfs;
    }
    if (popt->mntopt[0] != '\0') {
        argv.push_back("-o");
        for (auto& w : split_blanks(popt->mntopt)) argv.push_back(w);
        shown += std::string(" -o ") + popt->mntopt;
    }
    argv.insert(argv.end(), {popt->dev, popt->mnt});
    shown += " " + quoted(popt->dev) + " " + quoted(popt->mnt);
    const std::string quiet = shown + " > /dev/null 2>&1";
    for (int i = 0; i < popt->mntretry; ++i) {
        const int rc = cmdexec(argv, quiet, {}, true);
        if (rc == 0) return CMDLEAVE(8, 0);
        CMDLOG(1, "execcmd(%s) failed(ret:%d)", quiet.c_str(), rc);
        pause_seconds(1);
    }
    return CMDLEAVE(8, cmdexec(argv, shown) == 0 ? 0 : CFCTRL_MOUNT);
}

int cfumount(cfctrl_opt* popt) {
    CMDLOG(8, "<<< ENTER >>>");
    const std::vector<std::string> argv = {popt->umntcmd, popt->mnt};
    const std::string shown = std::string(popt->umntcmd) + " " + quoted(popt->mnt);
    // A count of 0 still makes one attempt, as the mount makes its visible one.
    const int attempts = popt->umntretry > 0 ? popt->umntretry : 1;
    for (int i = 0; i < attempts; ++i) {
        const int rc = cmdexec(argv, shown);
        if (rc == 0) return CMDLEAVE(8, 0);
        CMDLOG(1, "execcmd(%s) failed(ret:%d)", shown.c_str(), rc);
        std::fputs("\n  retry umount.....\n", stdout);
        std::fflush(stdout);
        pause_seconds(1);
    }
    return CMDLEAVE(8, CFCTRL_UMOUNT);
}

namespace {

// The archiver run in the work directory (the command itself never changes directory).
int tar_in_work(cfctrl_opt* popt, const char* opts, std::vector<std::string> tail,
                const std::string& shown) {
    struct stat st {};
    if (stat(popt->workdir, &st) != 0 || !S_ISDIR(st.st_mode) || access(popt->workdir, X_OK) != 0) {
        CMDLOG(1, "chdir(%s) failed(errno:%d)", popt->workdir, errno);
        return CFCTRL_CHDIR;
    }
    std::vector<std::string> argv = {popt->tarcmd};
    for (auto& w : split_blanks(opts)) argv.push_back(w);
    argv.insert(argv.end(), tail.begin(), tail.end());
    return cmdexec(argv, shown, popt->workdir);
}

}  // namespace

int cftarx(cfctrl_opt* popt) {
    CMDLOG(8, "<<< ENTER >>>");
    const std::string shown =
        std::string(popt->tarcmd) + " " + popt->tarxopt + " " + quoted(popt->dev);
    const int rc = tar_in_work(popt, popt->tarxopt, {popt->dev}, shown);
    if (rc == CFCTRL_CHDIR) return CMDLEAVE(8, rc);
    return CMDLEAVE(8, rc == 0 ? 0 : CFCTRL_TARX);
}

int cftarc(cfctrl_opt* popt) {
    CMDLOG(8, "<<< ENTER >>>");
    const std::string shown = std::string(popt->tarcmd) + " " + popt->tarcopt + " " +
                              quoted(popt->dev) + " " + quoted(".");
    const int rc = tar_in_work(popt, popt->tarcopt, {popt->dev, "."}, shown);
    if (rc == CFCTRL_CHDIR) return CMDLEAVE(8, rc);
    return CMDLEAVE(8, rc == 0 ? 0 : CFCTRL_TARC);
}
