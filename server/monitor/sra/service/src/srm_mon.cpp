// Sampling: one sample of the system and its processes per monitor call from /proc and
// /etc/passwd; the CPU and memory figures of the two newest samples go to the prediction
// daemon; the store step writes the held samples to the monitor report and lets them go.
#include "srm_mon.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/utsname.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

#include "cs_run.h"
#include "moxrdcomu.h"
#include "sra_event_ids.h"
#include "srm.h"
#include "srm_xml.h"

std::vector<std::unique_ptr<psmon_resource_data>> res_data_p;
cpuinformation old_cpuinfo;
std::string nodename, osversion, time_zone, srm_mon_ofile;
std::string srm_proc_root = "/proc";
std::string srm_passwd_path = "/etc/passwd";

namespace {

uint32_t total_nthread = 0, total_nproc = 0;
std::vector<srm_user> user_list;

template <typename T>
bool parse_num(std::string_view s, T& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string_view> words(std::string_view line, size_t max = 40) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (out.size() < max) {
        i = line.find_first_not_of(" \t\n", i);
        if (i == std::string_view::npos) break;
        size_t end = line.find_first_of(" \t\n", i);
        if (end == std::string_view::npos) end = line.size();
        out.push_back(line.substr(i, end - i));
        i = end;
    }
    return out;
}

// Lines of a file as its reader takes them; a line that fills the 4096-byte buffer is
// reported as too long (`long_line`).
bool read_lines(const std::string& path, std::vector<std::string>& lines, bool* long_line) {
    FILE* fp = std::fopen(path.c_str(), "r");
    if (!fp) return false;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, fp)) {
        const size_t n = std::strlen(buf);
        if (n >= sizeof buf - 1) {
            if (long_line) *long_line = true;
            // Skip the rest of the over-long line.
            while (buf[std::strlen(buf) - 1] != '\n' && std::fgets(buf, sizeof buf, fp)) {
            }
            lines.emplace_back();  // keeps the place; callers see the flag
            lines.back() = std::string(1, '\x01');
            continue;
        }
        lines.emplace_back(buf, n);
    }
    std::fclose(fp);
    return true;
}

const std::string& uid2name(uint32_t uid) {
    static const std::string none = "none";
    for (const srm_user& u : user_list)
        if (u.uid == uid) return u.name;
    return none;
}

// Key up to ":" and the first word after it.
bool key_value(std::string_view line, std::string_view& key, std::string_view& value) {
    const size_t colon = line.find(':');
    key = line.substr(0, colon);
    if (colon == std::string_view::npos) return false;
    auto w = words(line.substr(colon + 1), 1);
    if (w.empty()) return false;
    value = w[0];
    return true;
}

int collect_base(psmon_procinfo& p, const std::string& dir) {
    const std::string path = dir + "/status";
    FILE* fp = std::fopen(path.c_str(), "r");
    if (!fp) {
        lcom_putlog(SRM_DEBUG, "Process resource file open error. file name = %s, errno = %d.",
                    path.c_str(), errno);
        return -1;
    }
    int result = 0;
    char buf[4096];
    auto bad = [&] {
        result = -2;
        p.analyze_invalid = 1;
    };
    while (std::fgets(buf, sizeof buf, fp)) {
        const std::string_view line(buf);
        if (line.size() >= sizeof buf - 1) {
            result = -1;
            break;
        }
        if (line == "\n" || line.empty()) break;
        std::string_view key, value;
        if (!key_value(line, key, value)) continue;
        if (key == "State") {
            p.status = std::string(value.substr(0, 15));
        } else if (key == "Pid") {
            if (!parse_num(value, p.pid)) {
                result = -1;
                break;
            }
        } else if (key == "Name") {
            p.pname = std::string(value);
        } else if (key == "PPid") {
            if (!parse_num(value, p.ppid)) bad();
        } else if (key == "Uid") {
            if (parse_num(value, p.uid))
                p.user_name = uid2name(p.uid).substr(0, 31);
            else
                bad();
        } else if (key == "VmPeak") {
            if (!parse_num(value, p.mempeak)) bad();
        } else if (key == "VmSize") {
            if (!parse_num(value, p.virtual_memsize)) bad();
        } else if (key == "VmRSS") {
            if (!parse_num(value, p.physical_memsize)) bad();
        } else if (key == "Threads") {
            if (parse_num(value, p.nthread))
                total_nthread += p.nthread;
            else
                bad();
        }
    }
    std::fclose(fp);
    if (result != -1 && (p.pid == 0 || p.pname.empty())) result = -1;
    if (result != -1) ++total_nproc;
    return result;
}

void collect_statistic(psmon_procinfo& p, const std::string& dir) {
    // Fields are counted after the last ")": a command name may hold blanks.
    const auto st = cs::read_proc_stat(dir, 4095);
    if (!st) {
        lcom_putlog(SRM_DEBUG, "Process resource file open error. file name = %s/stat, errno = %d.",
                    dir.c_str(), errno);
        p.analyze_invalid = 1;
        return;
    }
    const auto& f = st->fields;  // f[0] is field 3
    if (!parse_num(f[5 - 3], p.gpid) || !parse_num(f[10 - 3], p.minflt) ||
        !parse_num(f[12 - 3], p.majflt) || !parse_num(f[14 - 3], p.utime) ||
        !parse_num(f[15 - 3], p.stime) || !parse_num(f[18 - 3], p.priority))
        p.analyze_invalid = 1;
}

void collect_pname(psmon_procinfo& p, const std::string& dir) {
    const std::string path = dir + "/cmdline";
    FILE* fp = std::fopen(path.c_str(), "r");
    if (!fp) {
        lcom_putlog(SRM_DEBUG, "Process resource file open error. file name = %s, errno = %d.",
                    path.c_str(), errno);
        return;
    }
    char buf[4096] = {};
    size_t n = 0;
    int c;
    while (n < sizeof buf - 1 && (c = std::fgetc(fp)) != EOF) {
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    std::fclose(fp);
    if (n == 0 || std::strlen(buf) >= sizeof buf - 1) return;
    for (size_t i = 0; i < n; ++i)
        if (buf[i] == '\0') buf[i] = ' ';
    while (n > 0 && (buf[n - 1] == ' ' || buf[n - 1] == '\0')) --n;
    if (n == 0) return;
    p.pname_long = std::string(buf, n);
}

void collect_file(psmon_procinfo& p, const std::string& dir) {
    bool failed = false;
    if (p.status.empty() || p.status[0] != 'Z') {
        const std::string fd = dir + "/fd";
        if (DIR* d = ::opendir(fd.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    ++p.nfile;
            ::closedir(d);
        } else {
            lcom_putlog(SRM_DEBUG, "Process resource file open error. file name = %s, errno = %d.",
                        fd.c_str(), errno);
            failed = true;
        }
    }
    std::vector<std::string> lines;
    bool long_line = false;
    if (read_lines(dir + "/limits", lines, &long_line)) {
        for (const std::string& line : lines) {
            if (line == "\x01") {
                failed = true;
                break;
            }
            auto w = words(line, 5);
            if (w.size() >= 4 && w[0] == "Max" && w[1] == "open" && w[2] == "files" &&
                srm_util_check_digit(std::string(w[3]).c_str()) == 0) {
                if (!parse_num(w[3], p.nfile_max)) failed = true;
            }
        }
    } else {
        struct rlimit rl {};
        if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
            p.nfile_max = static_cast<uint32_t>(rl.rlim_max);
        } else {
            lcom_putlog(SRM_TRACE, "getrlimit() fail. errno=%d. [%s]", errno,
                        "srm_mon_proc_collect_file");
            failed = true;
        }
    }
    if (failed || p.nfile_max == 0) p.analyze_invalid = 1;
}

void collect_procs(std::vector<psmon_procinfo>& procs) {
    DIR* d = ::opendir(srm_proc_root.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '\0' || srm_util_check_digit(e->d_name) != 0) continue;
        const std::string dir = srm_proc_root + "/" + e->d_name;
        psmon_procinfo p;
        if (collect_base(p, dir) == -1) {
            lcom_putlog(SRM_TRACE, "Process resource collect error. pid = %s.", e->d_name);
            continue;
        }
        collect_statistic(p, dir);
        collect_pname(p, dir);
        collect_file(p, dir);
        procs.push_back(std::move(p));
    }
    ::closedir(d);
    std::sort(procs.begin(), procs.end(),
              [](const psmon_procinfo& a, const psmon_procinfo& b) { return a.pid < b.pid; });
}

std::string sys_path(const char* rel) {
    return srm_proc_root + rel;
}

void open_failed(const std::string& path) {
    lcom_putlog(SRM_TRACE, "System resource file open error. file name = %s, errno = %d.",
                path.c_str(), errno);
}

// The first values of a one-line /proc file; false when it cannot be read.
bool first_values(const std::string& path, std::vector<uint64_t>& out, size_t count) {
    std::vector<std::string> lines;
    bool long_line = false;
    if (!read_lines(path, lines, &long_line)) {
        open_failed(path);
        return false;
    }
    if (lines.empty() || long_line) return false;
    auto w = words(lines[0]);
    if (w.size() < count) return false;
    for (size_t i = 0; i < count; ++i) {
        uint64_t v = 0;
        if (!parse_num(w[i], v)) return false;
        out.push_back(v);
    }
    return true;
}

void collect_sys(psmon_sysinfo& s) {
    std::vector<uint64_t> v;
    if (first_values(sys_path("/sys/fs/file-nr"), v, 3)) {
        s.nfile = static_cast<uint32_t>(v[0]);
        const double max = static_cast<double>(v[2]);
        s.nfile_limit = static_cast<uint32_t>(max - max / 100.0);
    } else {
        s.analyze_invalid |= SRM_INVALID_FILE;
    }
    v.clear();
    if (first_values(sys_path("/sys/kernel/threads-max"), v, 1))
        s.nthread_limit = static_cast<uint32_t>(v[0]);
    else
        s.analyze_invalid |= SRM_INVALID_THREAD;
    s.nthread = total_nthread;
    s.procnum = total_nproc;

    std::vector<std::string> lines;
    bool long_line = false;
    const std::string meminfo = sys_path("/meminfo");
    int stored = 0;
    if (read_lines(meminfo, lines, &long_line)) {
        struct Key {
            const char* name;
            uint32_t* field;
            int32_t bit;
        } keys[] = {{"MemTotal", &s.memsize, SRM_INVALID_MEMORY},
                    {"MemFree", &s.memfree, SRM_INVALID_MEMORY},
                    {"Buffers", &s.bufsize, SRM_INVALID_MEMORY},
                    {"Cached", &s.cachesize, SRM_INVALID_MEMORY},
                    {"SwapTotal", &s.swapsize, SRM_INVALID_SWAP},
                    {"SwapFree", &s.swapfree, SRM_INVALID_SWAP}};
        for (const std::string& line : lines) {
            std::string_view key, value;
            if (!key_value(line, key, value)) continue;
            for (Key& k : keys) {
                if (key != k.name) continue;
                if (parse_num(value, *k.field))
                    ++stored;
                else
                    s.analyze_invalid |= k.bit;
            }
        }
    } else {
        open_failed(meminfo);
    }
    if (stored != 6 || long_line) s.analyze_invalid |= SRM_INVALID_MEMORY | SRM_INVALID_SWAP;

    v.clear();
    if (first_values(sys_path("/sys/fs/inode-state"), v, 2)) {
        s.maxinode = static_cast<uint32_t>(v[0]);
        s.ninode = static_cast<uint32_t>(v[0] - v[1]);
    }
    if (srm_mon_sys_collect_cpu(s.cpuinfo, sys_path("/stat")) != 0)
        s.analyze_invalid |= SRM_INVALID_CPU;
}

void count_users(psmon_resource_data& d) {
    for (const psmon_procinfo& p : d.procs) {
        auto it = std::find_if(d.sinfo.usr.begin(), d.sinfo.usr.end(),
                               [&](const monitor_userinfo& u) { return u.uid == p.uid; });
        if (it == d.sinfo.usr.end()) {
            d.sinfo.usr.push_back({p.uid, 0, uid2name(p.uid).substr(0, 31)});
            it = d.sinfo.usr.end() - 1;
        }
        ++it->uproc;
    }
}

}  // namespace

int srm_mon_sys_collect_cpu(cpuinformation& cpu, const std::string& path) {
    cpu = {};
    std::vector<std::string> lines;
    if (!read_lines(path, lines, nullptr)) {
        open_failed(path);
        return -1;
    }
    int result = 0;
    for (const std::string& line : lines) {
        if (line == "\x01") continue;
        if (line == "\n") break;
        auto w = words(line, 9);
        if (w.empty()) continue;
        if (w[0] == "cpu") {
            uint64_t* slots[] = {&cpu.time_user,  &cpu.time_nice,   &cpu.time_system,
                                 &cpu.time_idle,  &cpu.time_iowait, &cpu.time_intr,
                                 &cpu.time_sintr, &cpu.time_steal};
            for (size_t i = 1; i < w.size() && i <= 8; ++i) {
                uint64_t value = 0;
                if (!parse_num(w[i], value)) {
                    result = -1;
                    break;
                }
                *slots[i - 1] = value;
                cpu.time_total += value;
            }
        } else if (w[0].starts_with("cpu")) {
            ++cpu.cpu_number;
        }
    }
    return result;
}

std::vector<srm_user> srm_mon_read_userlist(const std::string& path) {
    std::vector<srm_user> out;
    FILE* fp = std::fopen(path.c_str(), "r");
    if (!fp) {
        lcom_putlog(SRM_TRACE, "File open error. file name = %s, errno = %d.", path.c_str(), errno);
        return out;
    }
    char buf[4096];
    bool skipping = false;
    while (std::fgets(buf, sizeof buf, fp)) {
        const std::string_view line(buf);
        const bool complete = !line.empty() && line.back() == '\n';
        if (skipping || line.size() >= sizeof buf - 1) {
            skipping = !complete;
            if (line.size() >= sizeof buf - 1) skipping = !complete;
            continue;
        }
        std::string_view rest = line.substr(0, complete ? line.size() - 1 : line.size());
        std::string_view f[3];
        size_t n = 0;
        while (n < 3) {
            const size_t colon = rest.find(':');
            f[n++] = rest.substr(0, colon);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        uint32_t uid = 0;
        if (n < 3 || f[0].empty() || !parse_num(f[2], uid)) continue;
        out.push_back({uid, std::string(f[0].substr(0, 31))});
    }
    std::fclose(fp);
    return out;
}

void srm_mon_proc_count_samename(std::vector<psmon_procinfo>& procs) {
    for (size_t i = 0; i < procs.size(); ++i) {
        if (procs[i].proc_count != 0) continue;
        uint32_t count = 0;
        for (size_t j = i; j < procs.size(); ++j)
            if (procs[j].name() == procs[i].name()) ++count;
        for (size_t j = i; j < procs.size(); ++j)
            if (procs[j].name() == procs[i].name()) procs[j].proc_count = count;
    }
}

double srm_mon_cpu_percent(const cpuinformation& older, const cpuinformation& newer) {
    const uint64_t busy =
        (newer.time_user - older.time_user) + (newer.time_nice - older.time_nice) +
        (newer.time_system - older.time_system) + (newer.time_intr - older.time_intr) +
        (newer.time_sintr - older.time_sintr);
    const uint64_t total = newer.time_total - older.time_total;
    if (total == 0) return 0;
    return static_cast<double>(busy * 100) / static_cast<double>(total);
}

std::unique_ptr<psmon_resource_data> srm_mon_com_collect_resource_data() {
    auto d = std::make_unique<psmon_resource_data>();
    user_list = srm_mon_read_userlist(srm_passwd_path);
    d->timestamp = static_cast<int32_t>(std::time(nullptr));
    total_nthread = total_nproc = 0;
    collect_procs(d->procs);
    collect_sys(d->sinfo);
    count_users(*d);
    srm_mon_proc_count_samename(d->procs);
    user_list.clear();
    return d;
}

int srmonitor_mon_init(const char* data_dir) {
    user_list.clear();
    srm_mon_ofile = std::string(data_dir) + "vudod_monitor_list.xml";
    struct utsname u {};
    nodename = ::uname(&u) == 0 ? std::string(u.nodename).substr(0, 64) : "Unknown host";
    // The release file first, the kernel's version text when there is none.
    std::string line;
    if (std::ifstream rel("/etc/redhat-release"); rel) {
        if (!std::getline(rel, line)) line = "Red Hat Linux";
    } else if (std::ifstream ver("/proc/version"); !ver || !std::getline(ver, line)) {
        line = "Linux OS";
    }
    line = line.substr(0, 126);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    osversion = line;
    const time_t now = std::time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    const long off = tm.tm_gmtoff;
    const long a = off < 0 ? -off : off;
    char tz[48];
    std::snprintf(tz, sizeof tz, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    time_zone = tz;
    srm_mon_sys_collect_cpu(old_cpuinfo, sys_path("/stat"));
    g_first_execflg = 1;
    return 0;
}

namespace {

void send_sample() {
    if (res_data_p.size() < 2) return;
    lcom_putlog(SRM_TRACE, "srmonitor_mon_monitor_lumeno start");
    const psmon_resource_data& newer = *res_data_p.back();
    const psmon_resource_data& older = *res_data_p[res_data_p.size() - 2];
    const double cpu = srm_mon_cpu_percent(older.sinfo.cpuinfo, newer.sinfo.cpuinfo);
    rdcomu_trans(std::time(nullptr), cpu, newer.sinfo.memsize, newer.sinfo.memfree);
    lcom_putlog(SRM_TRACE, "srmonitor_mon_monitor_lumeno end");
}

}  // namespace

int srmonitor_mon_monitor() {
    lcom_putlog(SRM_TRACE, "Monitor Start");
    res_data_p.push_back(srm_mon_com_collect_resource_data());
    int result = 0;
    if (g_background_mode == 0) {
        send_sample();
        if (g_first_execflg == 1) {
            if (g_execcmd[0] == '\0') {
                lcom_putlog(SRM_TRACE, "g_execcmd is NULL");
            } else {
                const int r = srm_util_cmd_exec(g_execcmd);
                if (r == 99) {
                    lcom_putlog(SRM_FATAL, "Internal error occurred.");
                    srm_event(sra_ev::internal_error.id);
                    lcom_putlog(SRM_TRACE, "Monitor End[%d]", 99);
                    return 99;
                }
                if (r == 0) g_first_execflg = 0;
            }
        }
    }
    if (res_data_p.size() > SRM_HELD_SAMPLES - 1) result = srmonitor_ana_analyze();
    lcom_putlog(SRM_TRACE, "Monitor End[%d]", result);
    return result;
}

int srmonitor_mon_store_data() {
    const int written = res_data_p.empty() ? 0 : srm_mon_fini_store_resource_data();
    for (auto it = res_data_p.rbegin(); it != res_data_p.rend(); ++it) {
        if (!((*it)->sinfo.analyze_invalid & SRM_INVALID_CPU)) {
            old_cpuinfo = (*it)->sinfo.cpuinfo;
            break;
        }
    }
    if (written == 0)
        res_data_p.clear();
    else if (res_data_p.size() > SRM_HELD_SAMPLES - 1)
        res_data_p.erase(res_data_p.begin());
    return 0;
}

int srmonitor_mon_logctl(uint64_t size, int32_t keep) {
    srm_com_logctl(srm_mon_ofile.c_str(), &srm_mon_movetime, size, keep, 0, 1);
    return 0;
}

void srmonitor_mon_quit() {
    srmonitor_mon_store_data();
}
