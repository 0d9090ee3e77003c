// The VM control library: settings of the server's VM and of its manager read afresh for
// each forced stop, the manager's tool run through "/bin/sh -c" with every value one
// single-quoted word, each attempt in a process group of its own that is ended and reaped
// when its time is up, and the tool's words "powered off" taken as the VM being off.
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cs_run.h"
#include "cs_text.h"
#include "moxlog.h"
#include "moxmci.h"
#include "moxvmctrl.h"
#include "moxxml.h"

namespace {

constexpr const char* kType = "vmctrl";
constexpr size_t kCmdMax = 3071;
constexpr size_t kOutputMax = 8192;

struct SVR {
    char manager[256];
    char vmname[256];
    char datacentername[256];
};
struct VCLIST {
    int32_t timeout;
    int32_t retrynum;
    char username[256];
    char password[256];
    char unpackedpassword[256];
    char vcenterip[1024];
    char action[256];
    char command[256];
};

std::mutex g_mutex;  // one forced stop at a time: the records are process-wide
SVR svr;
VCLIST vcent;
LOGLIB_OBJ* phcmdlog = nullptr;

__attribute__((format(printf, 2, 3))) void cmdlog(int level, const char* format, ...) {
    if (phcmdlog == nullptr) return;
    char text[4096];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    log_trace(phcmdlog, level, __FILE__, __LINE__, "vmctrl", "%s", text);
}

int log_setting(const char* key, int fallback) {
    char path[128];
    std::snprintf(path, sizeof path, "/root/%s/log/%s", kType, key);
    int32_t v = 0;
    int size = sizeof v;
    return xmllib_get_value(path, MOXXML_VALUE_INT, &v, &size) == 0 ? v : fallback;
}

void cmd_loginit() {
    if (phcmdlog != nullptr) return;
    if (log_init(kType, &phcmdlog, log_setting("level", 4), log_setting("size", 1000000),
                 nullptr) != 0)
        phcmdlog = nullptr;
}

void cmd_logterm() {
    if (phcmdlog != nullptr) log_term(phcmdlog);
    phcmdlog = nullptr;
}

int read_text(const std::string& path, char* buf, int cap) {
    int size = cap;
    const int r = xmllib_get_value(path.c_str(), MOXXML_VALUE_STRING, buf, &size);
    if (r != 0) cmdlog(1, "xmllib_get_value(%s) failed(%#x).", path.c_str(), r);
    return r;
}

int read_int(const std::string& path, int32_t* v) {
    int size = sizeof *v;
    const int r = xmllib_get_value(path.c_str(), MOXXML_VALUE_INT, v, &size);
    if (r != 0) cmdlog(1, "xmllib_get_value(%s) failed(%#x).", path.c_str(), r);
    return r;
}

int vmctrl_getparameter(const char* server) {
    std::memset(&svr, 0, sizeof svr);
    std::memset(&vcent, 0, sizeof vcent);
    const std::string srv = std::string("/root/server@") + server + "/vm/forcestop@0/";
    if (int r = read_text(srv + "manager", svr.manager, sizeof svr.manager)) return r;
    if (int r = read_text(srv + "vmname", svr.vmname, sizeof svr.vmname)) return r;
    if (int r = read_text(srv + "param1", svr.datacentername, sizeof svr.datacentername)) return r;
    const std::string mgr = std::string("/root/vmctrl/manager@") + svr.manager + "/";
    const std::string fs = mgr + "forcestop/vcenter/";
    if (int r = read_text(fs + "action", vcent.action, sizeof vcent.action)) return r;
    if (int r = read_int(fs + "retrynum", &vcent.retrynum)) return r;
    if (vcent.retrynum < 0) {
        cmdlog(1, "xmllib_get_value(%s) failed(%#x).", (fs + "retrynum").c_str(), 9);
        return 9;
    }
    if (int r = read_int(fs + "timeout", &vcent.timeout)) return r;
    if (vcent.timeout <= 0) {
        cmdlog(1, "timeout should be > 0");
        return 11;
    }
    if (int r = read_text(fs + "command", vcent.command, sizeof vcent.command)) return r;
    if (int r = read_text(mgr + "ip", vcent.vcenterip, sizeof vcent.vcenterip)) return r;
    if (int r = read_text(mgr + "username", vcent.username, sizeof vcent.username)) return r;
    if (int r = read_text(mgr + "password", vcent.password, sizeof vcent.password)) return r;
    if (int r =
            mci_unpack_pwd(vcent.password, vcent.unpackedpassword, sizeof vcent.unpackedpassword);
        r != 0) {
        cmdlog(1, "unpack password failed.(errno=%d)", r);
        return r;
    }
    cmdlog(4,
           "manager:%s, vmname:%s, datacenter:%s, timeout:%d, action:%s, retrynum:%d, "
           "command:%s, vcenter:%s, username:%s",
           svr.manager, svr.vmname, svr.datacentername, vcent.timeout, vcent.action, vcent.retrynum,
           vcent.command, vcent.vcenterip, vcent.username);
    return 0;
}

// The tool's line: its configured command as written, each value one quoted word. The
// password is not on it: a command line is readable by every local user for the tool's
// whole run, so the password travels in the tool's environment (kPasswordVariable), which
// only root reads, as the vCenter command-line tools take it when no --password is given.
bool build_line(std::string& line) {
    line = vcent.command;
    const std::pair<const char*, const char*> words[] = {
        {"--server", vcent.vcenterip},        {"--username", vcent.username},
        {"--datacenter", svr.datacentername}, {"--vmname", svr.vmname},
        {"--operation", vcent.action},
    };
    for (const auto& [option, value] : words) {
        line += ' ';
        line += option;
        line += ' ';
        line += cs::shell_word(value);
    }
    line += " 2>&1";
    return line.size() <= kCmdMax;
}

void wipe(std::string& s) {
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

constexpr std::string_view kPasswordVariable = "VI_PASSWORD";

// This process's environment with the password set in it (a value of the caller's own is
// replaced); the caller wipes every entry when the tool has run.
std::vector<std::string> tool_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.size() > kPasswordVariable.size() && entry.starts_with(kPasswordVariable) &&
            entry[kPasswordVariable.size()] == '=')
            continue;
        env.emplace_back(entry);
    }
    env.push_back(std::string(kPasswordVariable) + "=" + vcent.unpackedpassword);
    return env;
}

int forcestop_locked(const char* server) {
    if (getuid() != 0) {
        cmdlog(1, "not root user.(uid=%d)", static_cast<int>(getuid()));
        return VMCTRL_NOT_ROOT;
    }
    if (server == nullptr || vmctrl_getparameter(server) != 0) {
        cmdlog(1, "invalied vmctrl parameters");
        return VMCTRL_BAD_SETTINGS;
    }
    std::string line;
    const bool fits = build_line(line);
    cs::ChildSpec spec = cs::shell_spec(line);
    spec.env = tool_environment();
    std::memset(vcent.unpackedpassword, 0, sizeof vcent.unpackedpassword);
    struct WipeEnv {
        cs::ChildSpec& spec;
        ~WipeEnv() {
            for (std::string& e : *spec.env) wipe(e);
        }
    } wipe_env{spec};
    if (!fits) {
        cmdlog(1, "command line is too long.");
        return VMCTRL_BAD_SETTINGS;
    }
    cs::RunIo io;
    io.merged = true;
    io.max_output = kOutputMax;
    for (int attempt = 0; attempt <= vcent.retrynum; ++attempt) {
        cs::PipedRun run = cs::run_piped(spec, std::chrono::seconds(vcent.timeout), io);
        if (run.result.end == cs::ChildEnd::timed_out) {
            cmdlog(
                2,
                "the %dth time do exec_func_with_timeout ,the iRet of exec_func_with_timeout is %d",
                attempt, 11);
            continue;
        }
        if (run.result.end == cs::ChildEnd::not_started) {
            cmdlog(1, "vmctrl forcestop has been done failed!");
            return VMCTRL_FAILED;
        }
        cmdlog(4, "%s", run.out.c_str());
        if (run.out.find("powered off") != std::string::npos) {
            cmdlog(4, "vmctrl forcestop has been done successfully!");
            return 0;
        }
        cmdlog(1, "vmctrl forcestop has been failed!");
        return VMCTRL_FAILED;
    }
    cmdlog(1, "we have try %d time(s),but still failed to do forcestop!", vcent.retrynum + 1);
    return VMCTRL_FAILED;
}

}  // namespace

int vmctrl_init(const char* caller) {
    std::lock_guard lock(g_mutex);
    if (xmllib_init(kType) != 0) return VMCTRL_INIT_XML;
    if (xmllib_load_policy(kType) != 0) {
        xmllib_term();
        return VMCTRL_INIT_POLICY;
    }
    if (xmllib_load_config() != 0) {
        xmllib_unload_policy(kType);
        xmllib_term();
        return VMCTRL_INIT_CONFIG;
    }
    cmd_loginit();
    cmdlog(4, "vmctrl starting");
    cmdlog(4, "vmctrl_init function called by %s", caller ? caller : "(null)");
    cmdlog(4, "vmctrl init has been initialized successfully!");
    return 0;
}

int vmctrl_forcestop(const char* server) {
    std::lock_guard lock(g_mutex);
    return forcestop_locked(server);
}

int vmctrl_term(const char* caller) {
    std::lock_guard lock(g_mutex);
    int result = 0;
    if (int r = xmllib_unload_policy(kType); r != 0) cmdlog(2, "fail to unload policy .ret:%d", r);
    if (int r = xmllib_unload_config(); r != 0) cmdlog(2, "failed to unload config .ret:%d", r);
    if (int r = xmllib_term(); r != 0) {
        cmdlog(1, "xmllib term failed.ret:%d", r);
        result = VMCTRL_TERM_XML;
    }
    cmdlog(4, "vmctrl ending");
    cmdlog(4, "vmctrl_term function called by %s", caller ? caller : "(null)");
    cmdlog(4, "%s",
           result ? "vmctrl term has been failed!" : "vmctrl term has been done successfully!");
    cmdlog(4, "end-(ret=%d)", result);
    cmd_logterm();
    return result;
}
