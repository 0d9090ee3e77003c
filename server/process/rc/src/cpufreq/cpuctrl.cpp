// CPU frequency control: settings, CPU count, driver load, governor check and level
// changes through each CPU's cpufreq governor file.
#include "cpuctrl.h"
#include "cs_daemon.h"
#include "cs_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cs_run.h"
#include "moxxml.h"

namespace {

// The flags and counts, read by the change and check threads and the request threads
// while another sets them.
struct cpuctrl_flags {
    std::atomic<int32_t> initflag{0};
    std::atomic<int32_t> getconf{0};
    std::atomic<int32_t> loadflag{0};
    std::atomic<int32_t> buse{0};
    std::atomic<int32_t> bdriver{0};
    std::atomic<int32_t> interval{0};
    std::atomic<int32_t> cpunum{0};

    void clear() {
        for (std::atomic<int32_t>* f :
             {&initflag, &getconf, &loadflag, &buse, &bdriver, &interval, &cpunum})
            f->store(0);
    }
};

struct cpuctrl_opt {
    char myname[256];
    char drvname[1024];
    char loadcmd[1024], loadopt[1024];
    char unloadcmd[1024], unloadopt[1024];
    char level[32];
    char high[32], low[32];
    char ctrlpath[1024];
    char fgovernor[1024];
    char lgovernor[1024], fcpufreq[1024], lcpufreq[1024], fdriver[1024], fmaxfreq[1024],
        fminfreq[1024];
    char fcpuinfo[1024];
    char cpustr[1024];
};

cpuctrl_opt cfopt{};
cpuctrl_flags cfflag;
// Read by the change and check threads while the manager sets it.
std::atomic<LOGLIB_OBJ*> cfhandle{nullptr};

#define CPULOG(level, ...) \
    log_trace(cfhandle.load(), (level), "src/cpuctrl", __LINE__, __func__, __VA_ARGS__)

template <size_t N>
void read_text(const std::string& path, char (&dst)[N], const char* def) {
    char buf[1024] = "";
    int size = sizeof buf;
    if (int r = xmllib_get_value(path.c_str(), MOXXML_VALUE_STRING, buf, &size); r != 0) {
        CPULOG(2, "xmllib_get_value(%s) failed(%d).", path.c_str(), r);
        cs::copy_field(dst, def);
        return;
    }
    cs::copy_field(dst, buf);
}

int read_int(const char* path, int def) {
    int32_t v = 0;
    int size = sizeof v;
    if (int r = xmllib_get_value(path, MOXXML_VALUE_INT, &v, &size); r != 0) {
        CPULOG(2, "xmllib_get_value(%s) failed(%d).", path, r);
        return def;
    }
    return v;
}

// The configuration and the policy "cluster" loaded for one reading.
struct ConfScope {
    int code = 0;
    bool policy = false;
    ConfScope() {
        if (xmllib_load_config() != 0) {
            code = 9;
            return;
        }
        if (int r = xmllib_reload_config(); r != 0)
            CPULOG(2, "xmllib_reload_config() failed(%d).", r);
        if (xmllib_load_policy("cluster") != 0) {
            xmllib_unload_config();
            code = 10;
            return;
        }
        policy = true;
    }
    ~ConfScope() {
        if (code != 0) return;
        if (int r = xmllib_unload_policy("cluster"); r != 0)
            CPULOG(2, "xmllib_unload_policy(cluster) failed(%d).", r);
        if (int r = xmllib_unload_config(); r != 0)
            CPULOG(2, "xmllib_unload_config() failed(%d).", r);
    }
};

int cpuctrl_getconf() {
    ConfScope scope;
    if (scope.code != 0) return scope.code;
    cfflag.buse = read_int("/root/cluster/cpufreq/use", 0);
    cfflag.interval = read_int("/root/cluster/cpufreq/interval", 30);
    read_text("/root/cluster/cpufreq/high", cfopt.high, "performance");
    read_text("/root/cluster/cpufreq/low", cfopt.low, "powersave");
    cfflag.bdriver = read_int("/root/cluster/cpufreq/driver/use", 0);
    read_text("/root/cluster/cpufreq/driver/name", cfopt.drvname, "acpi_cpufreq");
    char own[1024] = "";
    read_text(std::string("/root/server@") + cfopt.myname + "/cpufreq/driver/name", own, "");
    if (own[0] != '\0') cs::copy_field(cfopt.drvname, own);
    read_text("/root/cluster/cpufreq/driver/load/command", cfopt.loadcmd, "modprobe");
    read_text("/root/cluster/cpufreq/driver/load/option", cfopt.loadopt, "");
    read_text("/root/cluster/cpufreq/driver/unload/command", cfopt.unloadcmd, "modprobe");
    read_text("/root/cluster/cpufreq/driver/unload/option", cfopt.unloadopt, "-r");
    read_text("/root/cluster/cpufreq/file/path", cfopt.ctrlpath,
              "/sys/devices/system/cpu/cpu%d/cpufreq");
    read_text("/root/cluster/cpufreq/file/governor", cfopt.fgovernor, "scaling_governor");
    read_text("/root/cluster/cpufreq/file/governorlist", cfopt.lgovernor,
              "scaling_available_governors");
    read_text("/root/cluster/cpufreq/file/curfreq", cfopt.fcpufreq, "scaling_cur_freq");
    read_text("/root/cluster/cpufreq/file/curfreqlist", cfopt.lcpufreq,
              "scaling_avalable_frequencies");
    read_text("/root/cluster/cpufreq/file/driver", cfopt.fdriver, "scaling_driver");
    read_text("/root/cluster/cpufreq/file/maxfreq", cfopt.fmaxfreq, "scaling_max_freq");
    read_text("/root/cluster/cpufreq/file/minfreq", cfopt.fminfreq, "scaling_min_freq");
    read_text("/root/cluster/cpufreq/cpuinfo/path", cfopt.fcpuinfo, "/proc/cpuinfo");
    read_text("/root/cluster/cpufreq/cpuinfo/string", cfopt.cpustr, "processor");
    return 0;
}

// The governor file of one CPU. The directory format holds one "%d" for the CPU number;
// only that is replaced, the rest of the configured text stays data.
std::string governor_file(int cpu) {
    std::string dir = cfopt.ctrlpath;
    if (size_t at = dir.find("%d"); at != std::string::npos)
        dir.replace(at, 2, std::to_string(cpu));
    return dir + "/" + cfopt.fgovernor;
}

int cpuctrl_countcpu() {
    FILE* f = std::fopen(cfopt.fcpuinfo, "re");
    if (f == nullptr) {
        CPULOG(1, "fopen(%s) failed(errno:%d)", cfopt.fcpuinfo, errno);
        return 14;
    }
    int n = 0;
    char buf[1024];
    bool line_start = true;
    const size_t plen = std::strlen(cfopt.cpustr);
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        if (line_start && std::strncmp(buf, cfopt.cpustr, plen) == 0) ++n;
        line_start = std::strchr(buf, '\n') != nullptr;
    }
    std::fclose(f);
    cfflag.cpunum = n;
    CPULOG(8, "CPU NUM : %d", n);
    return 0;
}

// Runs "command options... name" without a shell; its output is logged line by line.
int cpuctrl_cmdexec(const char* cmd, const char* opt, const char* name) {
    cs::ChildSpec spec;
    std::string shown = std::string("\"") + cmd + "\" " + opt + " " + name;
    CPULOG(8, "cmd:%s", shown.c_str());
    spec.argv.emplace_back(cmd);
    std::string_view opts = opt;
    while (!opts.empty()) {
        const size_t b = opts.find_first_not_of(" \t");
        if (b == std::string_view::npos) break;
        opts.remove_prefix(b);
        const size_t e = std::min(opts.find_first_of(" \t"), opts.size());
        spec.argv.emplace_back(opts.substr(0, e));
        opts.remove_prefix(e);
    }
    spec.argv.emplace_back(name);
    auto found = cs::find_program(cmd);
    if (!found) {
        CPULOG(1, "popen(%s) failed(ret:%d,errno:%d)", shown.c_str(), -1, ENOENT);
        return 13;
    }
    spec.path = *found;
    cs::CapturedRun run = cs::run_captured_merged(spec, std::chrono::seconds(60));
    std::string_view out = run.output;
    while (!out.empty()) {
        const size_t nl = std::min(out.find('\n'), out.size());
        std::string line(out.substr(0, nl));
        out.remove_prefix(std::min(nl + 1, out.size()));
        for (size_t i = 0; i + 1 < line.size(); ++i)
            if (line[i] == '%') line[i] = '#';
        CPULOG(1, "STDOUT<%s>", line.c_str());
    }
    if (run.result.end == cs::ChildEnd::not_started) {
        CPULOG(1, "popen(%s) failed(ret:%d,errno:%d)", shown.c_str(), -1, run.result.value);
        return 13;
    }
    if (!run.result.ok()) {
        CPULOG(1, "cmd(%s) failed(ret:%d,errno:%d)", shown.c_str(), run.result.wait_status, 0);
        return 15;
    }
    CPULOG(1, "cmd(%s) success", shown.c_str());
    return 0;
}

int cpuctrl_loaddrv() {
    cfflag.loadflag = 0;
    if (cfflag.buse != 1) {
        CPULOG(8, "use flag : OFF");
        return 0;
    }
    if (cfflag.bdriver == 0) {
        CPULOG(8, "driver use flag : OFF");
        return 0;
    }
    if (int r = cpuctrl_cmdexec(cfopt.loadcmd, cfopt.loadopt, cfopt.drvname); r != 0) {
        CPULOG(1, "cputrl_cmdexec_popen(%s) failed(ret:%d)", cfopt.loadcmd, r);
        return 11;
    }
    cfflag.loadflag = 1;
    return 0;
}

// First line of a file without its line end, cut to 31 characters; false when unreadable.
bool first_line(const std::string& path, char (&out)[32]) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
        CPULOG(1, "fopen(%s) failed(errno:%d)", path.c_str(), errno);
        return false;
    }
    char buf[33] = "";
    if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
    std::fclose(f);
    buf[std::strcspn(buf, "\n")] = '\0';
    cs::copy_field(out, buf);
    return true;
}

int cpuctrl_getlevel_in(char (&level)[32], int* same) {
    if (!first_line(governor_file(0), level)) cs::copy_field(level, "-");
    *same = 1;
    for (int cpu = 1; cpu < cfflag.cpunum; ++cpu) {
        char other[32];
        if (!first_line(governor_file(cpu), other)) continue;
        if (std::strcmp(other, level) != 0) {
            CPULOG(1, "CPU%d(%s) != CPU0(%s)", cpu, other, level);
            *same = 0;
        }
    }
    return 0;
}

int cpuctrl_changelevel_in(const char* level) {
    char cur[32];
    int same = 0;
    cpuctrl_getlevel_in(cur, &same);
    const char* target = std::strcmp(level, "high") == 0  ? cfopt.high
                         : std::strcmp(level, "low") == 0 ? cfopt.low
                                                          : level;
    cs::copy_field(cfopt.level, target);
    char want[32];
    cs::copy_field(want, target);
    if (std::strcmp(want, cur) == 0 && same == 1) {
        CPULOG(8, "cpufreq level : %s(cur:%s)", want, cur);
        return 6;
    }
    CPULOG(4, "cpufreq level : %s(cur:%s)", want, cur);
    for (int cpu = 0; cpu < cfflag.cpunum; ++cpu) {
        const std::string path = governor_file(cpu);
        FILE* f = std::fopen(path.c_str(), "we");
        if (f == nullptr) {
            CPULOG(1, "fopen(%s) failed(errno:%d)", path.c_str(), errno);
            return 14;
        }
        const size_t len = std::strlen(want);
        if (size_t w = std::fwrite(want, 1, len, f); w != len)
            CPULOG(1, "fwrite(%s) failed(ret:%d,errno:%d)", path.c_str(), static_cast<int>(w),
                   errno);
        std::fclose(f);
    }
    return 0;
}

int cpuctrl_checkgovernor() {
    char kept[32];
    int same = 0;
    cpuctrl_getlevel_in(kept, &same);
    CPULOG(4, "getlevel: cur=%s", kept);
    auto back = [&] {
        if (int r = cpuctrl_changelevel_in(kept); r != 0 && r != 6)
            CPULOG(1, "cpuctrl_changelevel_in(%s) failed(ret:%d). ignore", kept, r);
    };
    for (const char* which : {"low", "high"}) {
        if (int r = cpuctrl_changelevel_in(which); r != 0 && r != 6) {
            CPULOG(1, "cpuctrl_changelevel_in(%s) failed(ret:%d)", which, r);
            return 16;
        }
        char now[32];
        cpuctrl_getlevel_in(now, &same);
        const char* want = std::strcmp(which, "low") == 0 ? cfopt.low : cfopt.high;
        if (std::strcmp(now, want) != 0) {
            if (std::strcmp(which, "low") == 0) {
                CPULOG(1, "change failed: LOW=%s, cur=%s", want, now);
            } else {
                CPULOG(1, "change failed: HIGH=%s, cur=%s", want, now);
            }
            back();
            return 16;
        }
        CPULOG(4, "getlevel: new=%s", now);
    }
    back();
    return 0;
}

// Count, driver, governor files and governor check; the first failure's code.
int prepare() {
    if (cpuctrl_countcpu() != 0) return 1;
    if (cpuctrl_loaddrv() != 0) return 11;
    for (int cpu = 0; cpu < cfflag.cpunum; ++cpu) {
        struct stat st {};
        const std::string path = governor_file(cpu);
        if (stat(path.c_str(), &st) != 0) {
            CPULOG(1, "stat(%s) failed(errno:%d)", path.c_str(), errno);
            return 2;
        }
    }
    // The check switches every governor: with the control off it would change the server
    // unasked, so it runs only when the control is in use.
    if (cfflag.buse == 1 && cpuctrl_checkgovernor() != 0) return 2;
    cfflag.initflag = 1;
    CPULOG(4, "CPUCTRL: use(%d),driver(%d,%s),load(%d),cpunum(%d),interval(%d)", cfflag.buse.load(),
           cfflag.bdriver.load(), cfopt.drvname, cfflag.loadflag.load(), cfflag.cpunum.load(),
           cfflag.interval.load());
    return 0;
}

int changelevel(const char* level, bool check_use) {
    if (level == nullptr) return 7;
    if (cfflag.initflag != 1) {
        CPULOG(8, "not inited");
        return 3;
    }
    if (check_use) {
        int use = 0;
        cpuctrl_getuseflag(&use);
        if (use != 1) {
            CPULOG(8, "use flag : OFF");
            return 5;
        }
    }
    return cpuctrl_changelevel_in(level);
}

int getlevel(char* level, bool check_use) {
    if (level == nullptr) return 7;
    std::snprintf(level, 32, "%s", "-");
    if (cfflag.initflag != 1) return 0;
    if (check_use) {
        int use = 0;
        cpuctrl_getuseflag(&use);
        if (use != 1) return 0;
    }
    char cur[32];
    int same = 0;
    cpuctrl_getlevel_in(cur, &same);
    cs::copy_field(level, 32, cur);
    return 0;
}

}  // namespace

int cpuctrl_init(LOGLIB_OBJ* handle) {
    std::memset(&cfopt, 0, sizeof cfopt);
    cfflag.clear();
    cfflag.interval = 30;
    if (handle == nullptr) return 7;
    cfhandle = handle;
    char host[256] = "";
    if (!cs::short_host_name(host)) CPULOG(1, "gethostname() failed(errno:%d)", errno);
    cs::copy_field(cfopt.myname, host);
    if (cpuctrl_getconf() != 0) return 8;
    cfflag.getconf = 1;
    const int r = prepare();
    if (r == 0) return 0;
    return cfflag.buse == 1 ? 4 : r;
}

int cpuctrl_term(const char* type) {
    if (type != nullptr) CPULOG(4, "cpuctrl_term(%s).", type);
    cfhandle = nullptr;
    return 0;
}

int cpuctrl_getuseflag(int* use) {
    if (cfflag.getconf != 1) {
        if (cpuctrl_getconf() != 0) return 8;
        cfflag.getconf = 1;
    }
    const int old = cfflag.buse;
    int flag = 0;
    {
        ConfScope scope;
        if (scope.code != 0) {
            cfflag.buse = 0;
            if (use != nullptr) *use = 0;
            return scope.code;
        }
        flag = read_int("/root/cluster/cpufreq/use", 0);
    }
    cfflag.buse = flag;
    if (use != nullptr) *use = flag;
    if (old != 1 && flag == 1) {
        CPULOG(1, "use flag OFF -> ON");
        if (prepare() != 0) return 4;
    } else if (old == 1 && flag != 1) {
        CPULOG(1, "use flag ON -> OFF");
    }
    return 0;
}

int cpuctrl_getint(int* interval) {
    if (interval != nullptr) *interval = cfflag.interval;
    return 0;
}

int cpuctrl_changelevel(const char* level) {
    return changelevel(level, true);
}

int cpuctrl_getlevel(char* level) {
    return getlevel(level, true);
}

int cpuctrl_changelevel_force(const char* level) {
    return changelevel(level, false);
}

int cpuctrl_getlevel_force(char* level) {
    return getlevel(level, false);
}

int cpuctrl_unloaddrv(void) {
    if (cfflag.loadflag != 1) {
        CPULOG(8, "not loaded");
        return 0;
    }
    if (cpuctrl_cmdexec(cfopt.unloadcmd, cfopt.unloadopt, cfopt.drvname) != 0) return 12;
    cfflag.loadflag = 0;
    return 0;
}
