// moxcfctrl's start: root check, configuration and log, installation values, limits, the
// single-instance check, the command line, the policy values, the transaction client and
// the mode's work directory, then the mode's flow; the exit status is the result code.
#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cfctrl.h"
#include "cs_run.h"
#include "cs_text.h"
#include "moxtrncl.h"
#include "moxxml.h"

int conntout = 120;
int bulimit = 0;
int stacksize = 0;
int modeflag = 0;
CfConvEnv g_conv;

namespace {

// Held for the whole run: the lock that makes this run the only one.
int g_lockfd = -1;

void conv_trace(int level, const char*, int line, const char* func, const char* text) {
    cmdlog(level, "src/cfctrl.c", line, func, "%s", text);
}

void conv_oper(const char* text) {
    puterr("%s", text);
}

bool exists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0;
}

bool set_text(char* dst, size_t size, std::string_view value) {
    if (value.size() >= size) return false;
    std::memcpy(dst, value.data(), value.size());
    dst[value.size()] = '\0';
    return true;
}

// A string value of the loaded policies; false when unreadable.
bool get_string(const char* path, char* buf, size_t size) {
    int sz = static_cast<int>(size) - 1;
    std::memset(buf, 0, size);
    return xmllib_get_value(path, MOXXML_VALUE_STRING, buf, &sz) == 0;
}

bool get_int(const char* path, int* value) {
    int32_t v = 0;
    int sz = sizeof v;
    if (xmllib_get_value(path, MOXXML_VALUE_INT, &v, &sz) != 0) return false;
    *value = v;
    return true;
}

// Instances that started before this one (ties by process id): of two started at once the
// later one finds the earlier, never both each other.
bool earlier_instance(const std::string& self_path) {
    const auto pids = cs::pids_running(self_path);
    if (!pids) return false;
    const auto own = cs::process_start_ticks(getpid());
    for (pid_t pid : *pids) {
        const auto start = cs::process_start_ticks(pid);
        if (!start) continue;  // already gone
        if (!own || *start < *own || (*start == *own && pid < getpid())) {
            CMDLOG(1, "running instance found(pid:%d)", static_cast<int>(pid));
            return true;
        }
    }
    return false;
}

}  // namespace

int checkexec(cfctrl_opt* popt) {
    CMDLOG(8, "<<< ENTER >>>");
    if (int rc = xmllib_load_policy("cfctrl"); rc != 0) {
        CMDLOG(1, "xmllib_load_policy(cfctrl) failed(ret:%d)", rc);
        return CMDLEAVE(8, CFCTRL_CFCTRL_POLICY);
    }
    char path[1024];
    if (!get_string("/root/cfctrl/path", path, sizeof path)) {
        CMDLOG(1, "xmllib_get_value(/root/cfctrl/path) failed");
        xmllib_unload_policy("cfctrl");
        return CMDLEAVE(8, CFCTRL_NO_CMDPATH);
    }
    if (!get_int("/root/cfctrl/timeout", &conntout) || conntout <= 0) conntout = 120;
    xmllib_unload_policy("cfctrl");
    const std::string self = std::string(popt->instpath) + "/" + path;
    if (earlier_instance(self)) return CMDLEAVE(8, CFCTRL_RUNNING);
    // The /proc scan cannot see an instance started by another path (a copy, a link); the
    // lock on the work directory can.
    g_lockfd = open(popt->workdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_lockfd >= 0 && flock(g_lockfd, LOCK_EX | LOCK_NB) != 0) {
        CMDLOG(1, "flock(%s) failed(errno:%d)", popt->workdir, errno);
        if (errno == EWOULDBLOCK) return CMDLEAVE(8, CFCTRL_RUNNING);
    }
    return CMDLEAVE(8, 0);
}

int getipath(cfctrl_opt* popt) {
    CMDLOG(8, "<<< ENTER >>>");
    if (int rc = xmllib_load_policy("all"); rc != 0) {
        CMDLOG(1, "xmllib_load_policy(all) failed(ret:%d)", rc);
        return CMDLEAVE(8, CFCTRL_ALL_POLICY);
    }
    if (!get_string("/root/all/path", popt->instpath, sizeof popt->instpath) ||
        popt->instpath[0] == '\0') {
        CMDLOG(1, "xmllib_get_value(/root/all/path) failed");
        xmllib_unload_policy("all");
        return CMDLEAVE(8, CFCTRL_NO_INSTPATH);
    }
    if (!get_int("/root/all/core", &bulimit)) bulimit = 0;
    if (!get_int("/root/all/stacksize", &stacksize) || stacksize < 0) stacksize = 0;
    xmllib_unload_policy("all");

    if (getcwd(popt->precurdir, sizeof popt->precurdir) == nullptr) popt->precurdir[0] = '\0';
    std::snprintf(popt->curdir, sizeof popt->curdir, "%.1000s/bin", popt->instpath);
    if (chdir(popt->curdir) != 0) CMDLOG(1, "chdir(%s) failed(errno:%d)", popt->curdir, errno);
    std::snprintf(popt->workdir, sizeof popt->workdir, "%.1000s/work", popt->instpath);
    if (!exists(popt->workdir)) {
        CMDLOG(1, "work directory(%s) does not exist", popt->workdir);
        return CMDLEAVE(8, CFCTRL_NO_WORK);
    }
    std::strcat(popt->workdir, "/cfctrl");
    if (!exists(popt->workdir)) {
        if (mkdir(popt->workdir, 0700) != 0 || chmod(popt->workdir, g_conv.dirmode) != 0) {
            CMDLOG(1, "mkdir(%s) failed(errno:%d)", popt->workdir, errno);
            return CMDLEAVE(8, CFCTRL_MKDIR);
        }
    }
    CMDLOG(1, "install path   : %s", popt->instpath);
    CMDLOG(1, "work directory : %s", popt->workdir);
    return CMDLEAVE(8, 0);
}

int checkopt(int narg, char** pparg, cfctrl_opt* popt) {
    CMDLOG(8, "<<< ENTER >>>");
    std::strcpy(popt->mnt, "/mnt/floppy");
    std::strcpy(popt->dev, "/dev/fd0");
    popt->type = CFCTRL_TYPE_NONE;
    popt->target[0] = '\0';
    popt->bmntchk = 1;
    popt->bclean = popt->bnocheck = popt->bforce = 0;

    enum {
        kStartup = 256,
        kPush,
        kPull,
        kHelp,
        kDpush,
        kCompcheck,
        kNocheck,
        kForce,
        kNomntchk,
        kClean
    };
    static const option longopts[] = {
        {"startup", no_argument, nullptr, kStartup},
        {"push", no_argument, nullptr, kPush},
        {"pull", no_argument, nullptr, kPull},
        {"help", no_argument, nullptr, kHelp},
        {"dpush", no_argument, nullptr, kDpush},
        {"compcheck", no_argument, nullptr, kCompcheck},
        {"nocheck", no_argument, nullptr, kNocheck},
        {"force", no_argument, nullptr, kForce},
        {"nomntchk", no_argument, nullptr, kNomntchk},
        {"clean", no_argument, nullptr, kClean},
        {nullptr, 0, nullptr, 0},
    };
    struct ModeOpt {
        int opt, mode;
        const char* name;
    };
    static const ModeOpt modes[] = {
        {kStartup, CFCTRL_MODE_STARTUP, "startup"},
        {kPush, CFCTRL_MODE_PUSH, "push"},
        {kPull, CFCTRL_MODE_PULL, "pull"},
        {kHelp, CFCTRL_MODE_HELP, "help"},
        {kDpush, CFCTRL_MODE_DPUSH, "dpush"},
        {kCompcheck, CFCTRL_MODE_COMPCHECK, "compcheck"},
    };
    optind = 1;
    int c;
    while ((c = getopt_long(narg, pparg, "c:d:h:lm:p:wx:", longopts, nullptr)) != -1) {
        bool ok = true;
        const ModeOpt* mode = nullptr;
        for (const auto& m : modes)
            if (m.opt == c) mode = &m;
        if (mode != nullptr) {
            if (popt->mode != CFCTRL_MODE_NONE) {
                CMDLOG(1, "mode is already set(%d)", popt->mode);
                return CMDLEAVE(8, CFCTRL_BAD_OPTION);
            }
            popt->mode = mode->mode;
            if (mode->mode == CFCTRL_MODE_DPUSH || mode->mode == CFCTRL_MODE_COMPCHECK)
                modeflag = mode->mode;
            CMDLOG(1, "mode : %s", mode->name);
            continue;
        }
        switch (c) {
            case kNocheck:
                popt->bnocheck = 1;
                CMDLOG(1, "nocheck config : TRUE");
                break;
            case kForce:
                popt->bforce = 1;
                CMDLOG(1, "force : TRUE");
                break;
            case kNomntchk:
                popt->bmntchk = 0;
                CMDLOG(1, "mount check : FALSE");
                break;
            case kClean:
                popt->bclean = 1;
                CMDLOG(1, "clean : TRUE");
                break;
            case 'c':
                ok = set_text(popt->conn, sizeof popt->conn, optarg);
                CMDLOG(1, "conn : %s", optarg);
                break;
            case 'h':
                ok = set_text(popt->host, sizeof popt->host, optarg);
                CMDLOG(1, "host : %s", optarg);
                break;
            case 'd':
                ok = set_text(popt->dev, sizeof popt->dev, optarg);
                CMDLOG(1, "device : %s", optarg);
                break;
            case 'm':
                ok = set_text(popt->mnt, sizeof popt->mnt, optarg);
                CMDLOG(1, "mount point : %s", optarg);
                break;
            case 'l':
            case 'w':
                ok = popt->type == CFCTRL_TYPE_NONE;
                popt->type = c == 'l' ? CFCTRL_TYPE_LINUX : CFCTRL_TYPE_WINDOWS;
                CMDLOG(1, "type : %s", c == 'l' ? "linux" : "windows");
                break;
            case 'p': {
                const std::string_view arg(optarg);
                int port = -1;
                const auto [p, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), port);
                ok = !arg.empty() && ec == std::errc() && p == arg.data() + arg.size() &&
                     port >= 0 && port <= 65535;
                // The record keeps 16 bits; a port above 32767 is stored by its bits.
                popt->port = static_cast<int16_t>(static_cast<uint16_t>(port));
                CMDLOG(1, "port : %s", optarg);
                break;
            }
            case 'x': {
                const std::string_view arg(optarg);
                ok = arg.size() <= 1023;
                if (ok && (arg.empty() || arg.front() != '/')) {
                    const std::string full = std::string(popt->precurdir) + "/" + std::string(arg);
                    ok = set_text(popt->target, sizeof popt->target, full);
                } else if (ok) {
                    ok = set_text(popt->target, sizeof popt->target, arg);
                }
                CMDLOG(1, "target : %s", popt->target);
                break;
            }
            default:
                ok = false;
        }
        if (!ok) {
            CMDLOG(1, "invalid option(%c)", c > 0 && c < 128 ? c : '?');
            return CMDLEAVE(8, CFCTRL_BAD_OPTION);
        }
    }
    if (popt->mode == CFCTRL_MODE_NONE) {
        CMDLOG(1, "invalid mode(%d)", popt->mode);
        return CMDLEAVE(8, CFCTRL_BAD_MODE);
    }
    if (popt->mode == CFCTRL_MODE_HELP) return CMDLEAVE(8, 0);
    const bool check_only = popt->mode == CFCTRL_MODE_DPUSH || popt->mode == CFCTRL_MODE_COMPCHECK;
    if ((check_only && (popt->bnocheck || popt->host[0] != '\0')) ||
        (popt->mode == CFCTRL_MODE_COMPCHECK && popt->bforce)) {
        CMDLOG(1, "invalid mode combination(%d)", popt->mode);
        return CMDLEAVE(8, CFCTRL_BAD_MODE);
    }
    if (popt->target[0] != '\0') {
        if (!exists(popt->target)) {
            puterr("target(%s) does not exist.", popt->target);
            return CMDLEAVE(8, CFCTRL_NO_TARGET);
        }
        if (popt->type == CFCTRL_TYPE_NONE) {
            CMDLOG(1, "-x needs -l or -w");
            return CMDLEAVE(8, CFCTRL_BAD_OPTION);
        }
    }
    if (popt->type == CFCTRL_TYPE_NONE) popt->type = CFCTRL_TYPE_INSTALL;
    return CMDLEAVE(8, 0);
}

int getcmdinfo(cfctrl_opt* popt) {
    CMDLOG(8, "<<< ENTER >>>");
    if (int rc = xmllib_load_policy("cfctrl"); rc != 0) {
        CMDLOG(1, "xmllib_load_policy(cfctrl) failed(ret:%d)", rc);
        return CMDLEAVE(8, CFCTRL_CFCTRL_POLICY);
    }
    const bool cfmgr_policy = xmllib_load_policy("cfmgr") == 0;
    if (!cfmgr_policy) CMDLOG(1, "xmllib_load_policy(cfmgr) failed");

    auto mode_value = [&](const char* key, mode_t* into, mode_t def) {
        int v = 0;
        if (cfmgr_policy && get_int(key, &v)) {
            *into = static_cast<mode_t>(v);
        } else {
            *into = def;
            CMDLOG(1, "%s : default(%#o)", key, static_cast<unsigned>(def));
        }
    };
    mode_value("/root/cfmgr/mode/conf", &g_conv.confmode, 0600);
    char ocw[1024];
    if (get_string("/root/cluster/ocw/ocwpath", ocw, sizeof ocw) && ocw[0] != '\0') {
        struct stat st {};
        if (stat(ocw, &st) == 0 && S_ISREG(st.st_mode)) {
            g_conv.confmode = 0644;
            CMDLOG(1, "conf mode changed.(0600->0644)");
        }
    }
    mode_value("/root/cfmgr/mode/file", &g_conv.filemode, 0755);
    mode_value("/root/cfmgr/mode/directory", &g_conv.dirmode, 0755);

    struct StrKey {
        const char* key;
        char* into;
        const char* def;
        bool empty_ok;
    };
    const StrKey strs[] = {
        {"/root/cfctrl/mount/path", popt->mntcmd, "/bin/mount", false},
        {"/root/cfctrl/mount/fs", popt->mntfs, "vfat", true},
        {"/root/cfctrl/mount/option", popt->mntopt, "shortname=mixed", true},
        {"/root/cfctrl/umount/path", popt->umntcmd, "/bin/umount", false},
        {"/root/cfctrl/tar/path", popt->tarcmd, "/bin/tar", false},
        {"/root/cfctrl/tar/create", popt->tarcopt, "-cf", true},
        {"/root/cfctrl/tar/extract", popt->tarxopt, "-xf", true},
        {"/root/cfctrl/grep/path", popt->grepcmd, "/bin/grep", false},
        {"/root/cfctrl/grep/file", popt->grepfile, "/proc/mounts", false},
    };
    for (const auto& k : strs) {
        if (!get_string(k.key, k.into, 1024) || (!k.empty_ok && k.into[0] == '\0')) {
            cs::copy_field(k.into, 1024, k.def);
            CMDLOG(1, "%s : default(%s)", k.key, k.def);
        }
    }
    struct IntKey {
        const char* key;
        int* into;
        int def;
        int min;
    };
    int mntchk = 1;
    const IntKey ints[] = {
        {"/root/cfctrl/mount/retry", &popt->mntretry, 3, 0},
        {"/root/cfctrl/mount/check", &mntchk, 1, 0},
        {"/root/cfctrl/mount/checkint", &popt->chkint, 1, 1},
        {"/root/cfctrl/mount/checkretry", &popt->chkretry, 5, 0},
        {"/root/cfctrl/umount/retry", &popt->umntretry, 3, 0},
    };
    for (const auto& k : ints) {
        if (!get_int(k.key, k.into) || *k.into < k.min) {
            *k.into = k.def;
            CMDLOG(1, "%s : default(%d)", k.key, k.def);
        }
    }
    if (popt->bmntchk != 0) popt->bmntchk = mntchk;

    if (cfmgr_policy && xmllib_unload_policy("cfmgr") != 0)
        CMDLOG(1, "xmllib_unload_policy(cfmgr) failed");
    if (xmllib_unload_policy("cfctrl") != 0) CMDLOG(1, "xmllib_unload_policy(cfctrl) failed");
    CMDLOG(4, "mnt  : cmd(%s),fs(%s),opt(%s),retry(%d)", popt->mntcmd, popt->mntfs, popt->mntopt,
           popt->mntretry);
    CMDLOG(4, "chk  : chk(%d),int(%d),retry(%d)", popt->bmntchk, popt->chkint, popt->chkretry);
    CMDLOG(4, "grep : cmd(%s),file(%s)", popt->grepcmd, popt->grepfile);
    CMDLOG(4, "umnt : cmd(%s),retry(%d)", popt->umntcmd, popt->umntretry);
    CMDLOG(4, "tar  : cmd(%s),cre(%s),ext(%s)", popt->tarcmd, popt->tarcopt, popt->tarxopt);
    return CMDLEAVE(8, 0);
}

int loadinfo(cfctrl_opt* popt) {
    CMDLOG(8, "<<< ENTER >>>");
    int rc = 0;
    {
        CfPathConfig conf;
        rc = conf.load(g_conv, std::string(popt->workdir) + "/mox.conf");
        if (rc == 0 && !get_int("/root/selvane/create", &popt->bcreate)) rc = CFCTRL_NO_CREATE;
        if (rc == 0 && !get_int("/root/selvane/restart", &popt->brestart)) rc = CFCTRL_NO_RESTART;
    }
    if (rc != 0) return CMDLEAVE(8, rc);
    CMDLOG(1, "create flag  : %d", popt->bcreate);
    CMDLOG(1, "restart flag : %d", popt->brestart);
    return CMDLEAVE(8, 0);
}

namespace {

const char* mode_subdir(int mode) {
    switch (mode) {
        case CFCTRL_MODE_STARTUP:
            return "/startup";
        case CFCTRL_MODE_PUSH:
        case CFCTRL_MODE_DPUSH:
        case CFCTRL_MODE_COMPCHECK:
            return "/push";
        case CFCTRL_MODE_PULL:
            return "/pull";
        default:
            return nullptr;
    }
}

void set_limits() {
    if (bulimit != 0) {
        const rlimit rl{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &rl);
        CMDLOG(4, "set RLIMIT_CORE");
    } else {
        CMDLOG(4, "not set RLIMIT_CORE");
    }
    if (stacksize > 0) {
        const rlimit rl{static_cast<rlim_t>(stacksize), RLIM_INFINITY};
        setrlimit(RLIMIT_STACK, &rl);
        CMDLOG(4, "set RLIMIT_STACK");
    } else {
        CMDLOG(4, "not set RLIMIT_STACK");
    }
}

// Ends a run after the log was opened.
int finish(int rc, bool print) {
    if (print) putmsg(rc);
    CMDLOG(4, "cfctrl shutting down");
    cmd_logterm();
    xmllib_term();
    return rc;
}

int run_mode(cfctrl_opt* opt) {
    const char* sub = mode_subdir(opt->mode);
    if (sub == nullptr) {
        CMDLOG(1, "invalid mode(%d)", opt->mode);
        return CFCTRL_BAD_MODE;
    }
    std::strcat(opt->workdir, sub);
    // The folder holds copies of the configuration, passwords included: root's alone.
    struct stat st {};
    if (lstat(opt->workdir, &st) == 0) {
        if (int rc = emptydir(g_conv, opt->workdir); rc != 0)
            CMDLOG(1, "emptydir(%s) failed(%d)", opt->workdir, rc);
        if (chmod(opt->workdir, 0700) != 0)
            CMDLOG(1, "chmod(%s) failed(errno:%d)", opt->workdir, errno);
    } else if (mkdir(opt->workdir, 0700) != 0) {
        CMDLOG(1, "mkdir(%s) failed(errno:%d)", opt->workdir, errno);
        return CFCTRL_MKDIR;
    }
    switch (opt->mode) {
        case CFCTRL_MODE_STARTUP:
            return cfstartup(opt);
        case CFCTRL_MODE_PULL:
            return cfpull(opt);
        default:
            return cfpush(opt);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (getuid() != 0) {
        putmsg(CFCTRL_NOT_ROOT);
        return CFCTRL_NOT_ROOT;
    }
    g_conv.trace = conv_trace;
    g_conv.oper = conv_oper;
    g_conv.single_mkdir = true;
    static cfctrl_opt opt;
    std::memset(&opt, 0, sizeof opt);
    if (xmllib_init("cfctrl") != 0) {
        putmsg(CFCTRL_XML_INIT);
        return CFCTRL_XML_INIT;
    }
    xmllib_load_config();
    cmd_loginit();
    CMDLOG(4, "cfctrl starting");
    if (int rc = getipath(&opt); rc != 0) return finish(rc, true);
    set_limits();
    if (int rc = checkexec(&opt); rc == CFCTRL_RUNNING) {
        CMDLOG(1, "cfctrl is already started");
        return finish(rc, true);
    } else if (rc != 0) {
        CMDLOG(1, "checkexec() failed(ret:%d)", rc);
    }
    if (int rc = checkopt(argc, argv, &opt); rc == CFCTRL_NO_TARGET) {
        return finish(rc, true);
    } else if (rc != 0 || opt.mode == CFCTRL_MODE_HELP) {
        putusage();
        return finish(rc, false);
    }
    if (int rc = getcmdinfo(&opt); rc != 0) return finish(rc, true);
    if (trncl_initialize() != 0) return finish(CFCTRL_TRNCL_INIT, true);
    const int rc = run_mode(&opt);
    if (trncl_terminate() != 0) CMDLOG(1, "trncl_terminate() failed");
    if (xmllib_unload_config() != 0) CMDLOG(1, "xmllib_unload_config() failed");
    return finish(rc, true);
}
