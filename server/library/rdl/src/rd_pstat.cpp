// The process-table reader: the status of one process by id, or of runs of processes in
// the order of the /proc directory. The stat line comes through moxcs's reader, which takes
// the command name (any user's text) from the first '(' to the last ')'.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "cs_run.h"
#include "cs_text.h"
#include "moxrdcom.h"

namespace {

// Read once per process; every first use writes the same value.
std::atomic<long long> g_btime{0};

// Takes the number after "btime" in /proc/stat: "btime 1700000000" gives 1700000000, the boot time
// in seconds since the epoch. 0 stands for failure and is not stored, so the next call reads the
// file again.
long long boot_time() {
    if (long long known = g_btime.load(std::memory_order_relaxed); known != 0) return known;
    FILE* f = std::fopen("/proc/stat", "re");
    if (f == nullptr) return 0;
    char line[1028];
    long long value = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "btime", 5) != 0) continue;
        std::string_view rest(line + 5);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const size_t end = rest.find_first_of(" \n");
        value = cs::parse_int<long long>(rest.substr(0, end)).value_or(0);
        break;
    }
    std::fclose(f);
    if (value != 0) g_btime.store(value, std::memory_order_relaxed);
    return value;
}

// Letters without a case of their own share 6, so 'D' and 'T' cannot be told apart afterwards.
uint32_t state_code(char letter) {
    switch (letter) {
        case 'S':
            return 1;
        case 'R':
        case 'O':
            return 2;
        case 'Z':
            return 4;
        case 'I':
            return 5;
        default:
            return 6;
    }
}

// Both text copies take the full size of the target array, so the psinfo arrays must be at least
// as large as those of pst_status.
void fill(pst_status& out, const psinfo& in, uint32_t idx) {
    out = pst_status{};
    out.pst_idx = idx;
    out.pst_uid = static_cast<uint32_t>(in.pr_uid);
    out.pst_pid = in.pr_pid;
    out.pst_gid = static_cast<uint32_t>(in.pr_gid);
    out.pst_ppid = in.pr_ppid;
    out.pst_start = in.pr_start.tv_sec;
    out.pst_stat = state_code(in.pr_lwp.pr_sname);
    std::memcpy(out.pst_cmd, in.pr_psargs, sizeof out.pst_cmd);
    std::memcpy(out.pst_ucomm, in.pr_ucomm, sizeof out.pst_ucomm);
    out.lx_swapout = in.lx_swapout;
}

}  // namespace

// An empty string passes with 0, which is why pstat_getproc tests for an empty name itself.
int check_digit(const char* text) {
    if (text == nullptr) return -1;
    for (const char* p = text; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return -1;
    return 0;
}

// Combines the owner of dir (a path such as /proc/1234), its stat line and its cmdline. The
// process can end between these reads, so after -1 info may be partly filled and must be dropped.
int procfs_readstat_wrap(const char* dir, struct psinfo* info) {
    *info = psinfo{};
    const long long btime = boot_time();
    if (btime == 0) return -1;
    struct stat st {};
    if (::stat(dir, &st) != 0) return -1;
    info->pr_uid = static_cast<int32_t>(st.st_uid);
    info->pr_gid = static_cast<int32_t>(st.st_gid);
    auto stat = cs::read_proc_stat(dir, 1028);
    if (!stat) return -1;
    info->pr_pid = stat->pid;
    info->pr_ppid = stat->ppid;
    info->pr_lwp.pr_sname = stat->state;
    const std::string_view comm = std::string_view(stat->comm).substr(0, RD_PST_UCOMM_LEN);
    std::memcpy(info->pr_ucomm, comm.data(), comm.size());
    // The start is counted in clock ticks since boot: 250000 ticks at 100 per second are 2500
    // seconds, which are added to the boot time.
    const long ticks = sysconf(_SC_CLK_TCK);
    info->pr_start.tv_sec = static_cast<int32_t>(
        btime + static_cast<long long>(stat->start_ticks / (ticks > 0 ? ticks : 100)));

    const std::string cmdline = std::string(dir) + "/cmdline";
    const int fd = ::open(cmdline.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char args[RD_PST_CMD_LEN] = {};
    const ssize_t got = ::read(fd, args, sizeof args);
    ::close(fd);
    std::string_view text;
    if (got > 0) {
        // The arguments are separated by zero bytes and the unread tail is zero as well. Turning
        // them all into spaces and trimming the end makes "sleep\0" "60\0" into "sleep 60".
        for (char& c : args)
            if (c == '\0') c = ' ';
        text = std::string_view(args, sizeof args);
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
        info->lx_swapout = 0;
    } else {
        // Kernel threads and zombies have an empty cmdline, so the command name takes its place
        // and lx_swapout records the substitution.
        text = stat->comm;
        info->lx_swapout = 1;
    }
    text = text.substr(0, 1024);
    std::memcpy(info->pr_psargs, text.data(), text.size());
    return 0;
}

int pstat_getproc_single_specified(struct pst_status* buf, size_t, size_t, int pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    psinfo info{};
    if (procfs_readstat_wrap(dir.c_str(), &info) != 0) return -1;
    if (info.pr_pid != pid) return -1;
    fill(*buf, info, 1);
    return 1;
}

// With elemcount 0, index is a process id and one entry is written. Otherwise index is a position
// counted from 1 among the numeric names of /proc: index 3 with elemcount 2 fills from the third
// process on. A caller continues from the last pst_idx plus 1; the result is the number filled, 0
// at the end.
int pstat_getproc(struct pst_status* buf, size_t elemsize, size_t elemcount, int index) {
    if (buf == nullptr) return -1;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return -1;
    if (elemcount == 0) {
        const int ret = pstat_getproc_single_specified(buf, elemsize, 0, index);
        ::closedir(proc);
        if (ret < 0) errno = ESRCH;
        return ret;
    }
    uint32_t position = 0;
    size_t filled = 0;
    while (filled < elemcount) {
        const dirent* entry = ::readdir(proc);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '\0' || check_digit(entry->d_name) != 0) continue;
        // Counted before the process is read, so one that has just ended still uses up a position
        // but no slot in buf.
        ++position;
        if (static_cast<long long>(position) < index) continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        psinfo info{};
        if (procfs_readstat_wrap(dir.c_str(), &info) != 0) continue;
        fill(buf[filled++], info, position);
    }
    ::closedir(proc);
    return static_cast<int>(filled);
}
