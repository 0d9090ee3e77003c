// The software watchdog module: the running kernel's release, the module file among six
// candidates built from the configured templates, the device node, and loading and
// unloading the module with the configured commands.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cs_run.h"
#include "userw.h"

#include "cs_text.h"
char userw_module_path[1024];
bool softoflag = false;

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

// Candidate 0 or 3 with its first "softdog.ko" and the rest replaced by `file`.
std::string with_file(const std::string& base, const char* file) {
    const size_t at = base.find("softdog.ko");
    if (at == std::string::npos) return "";
    return base.substr(0, at) + file;
}

// Name of the module: `driver` up to its first ".".
std::string module_name(const USERW_INFO* p) {
    std::string name(p->driver);
    return name.substr(0, name.find('.'));
}

}  // namespace

int userw_kernel_release(const char* method, std::string* release) {
    UTR(8, "popen(uname -r)");
    cs::ChildSpec spec;
    spec.path = cs::find_program("uname").value_or("/bin/uname");
    spec.argv = {"uname", "-r"};
    const cs::PipedRun run = cs::run_piped(spec, std::chrono::seconds(60));
    if (run.result.end == cs::ChildEnd::not_started) {
        UTR(1, "popen(uname -r) failed. (errno=%d)", run.result.value);
        userw_result_word("popen");
        return 1;
    }
    UTR(8, "popen(uname -r) succeeded.");
    const size_t nl = run.out.find('\n');
    if (run.out.empty() || nl == 0) {
        UTR(1, "popen(uname -r) failed. (errno=%d)", 0);
        userw_result_word("popen");
        return 1;
    }
    *release = run.out.substr(0, nl);
    const cs::ChildResult& r = run.result;
    if (r.end != cs::ChildEnd::exited) {
        UTR(1, "Command(uname -r) failed. (ret=%d)", r.wait_status);
        userw_result_word("uname");
        return 99;
    }
    if (r.value != 0) {
        if (std::strcmp(method, "softdog") == 0)
            UTR(1, "Command(uname -r) failed. (ret=%d,cmd=%d)", r.wait_status, r.value);
        else
            UTR(1, "Command(uname -r) failed. (ret=%d)", r.value);
        userw_result_word("uname");
        return 99;
    }
    return 0;
}

int userw_find_softdog(const USERW_INFO* p, const std::string& release) {
    const std::string c0 = userw_fill(p->driverpath, "%s", release);
    const std::string c3 = userw_fill(p->sdriverpath, "%s", release);
    const std::string candidates[6] = {c0, with_file(c0, p->driver), with_file(c0, p->xzdriver),
                                       c3, with_file(c3, p->driver), with_file(c3, p->xzdriver)};
    for (int i = 0; i < 6; ++i) {
        UTR(8, "check driver[%d]:%s", i, candidates[i].c_str());
        if (!exists(candidates[i])) continue;
        // A cut path names another file: such a candidate cannot be loaded.
        if (candidates[i].size() >= sizeof userw_module_path) {
            UTR(1, "driver path too long. (%s)", candidates[i].c_str());
            continue;
        }
        UTR(4, "driver is %s", candidates[i].c_str());
        cs::copy_field(userw_module_path, candidates[i]);
        softoflag = i == 1 || i == 4;
        return 0;
    }
    UTR(1, "softdog driver not found");
    userw_result_word("driver not found.");
    return 1;
}

int userw_wd_term(const USERW_INFO* p) {
    const std::vector<std::string> cmd = {p->rmmodcmd, module_name(p)};
    std::string text = std::string(p->rmmodcmd) + " " + module_name(p);
    if (userw_exec_cmd(cmd) != 0)
        UTR(1, "rmmod(%s) failed. Ignore...", text.c_str());
    else
        UTR(4, "rmmod(%s) succeeded.", text.c_str());
    return 0;
}

int userw_wd_init(const USERW_INFO* p, int te) {
    const char* dev = "/dev/watchdog";
    struct stat st {};
    if (stat(dev, &st) != 0) {
        UTR(4, "%s: Device not found.", dev);
        UTR(4, "Create device. (%s)", dev);
        if (int r = userw_exec_cmd({p->mknodcmd, dev, "c", "10", "130"}); r != 0) {
            UTR(1, "mknod(%s) failed.", dev);
            userw_result_word("mknod");
            return r;
        }
        UTR(8, "mknod(%s) succeeded.", dev);
    }
    UTR(4, "%s: Device is found.", dev);
    userw_wd_term(p);
    const std::string target = softoflag ? module_name(p) : std::string(userw_module_path);
    if (softoflag)
        UTR(4, "nowayout=%d.", p->fnowayout);
    else
        UTR(4, "path=%s", userw_module_path);
    const std::string margin = "soft_margin=" + std::to_string(te);
    const std::string nowayout = "nowayout=" + std::to_string(p->fnowayout);
    std::vector<std::string> load = {p->insmodcmd, target};
    if (watchflag == 0 && p->execact == 0) load.push_back("soft_noboot=1");
    load.push_back(nowayout);
    load.push_back(margin);
    if (userw_exec_cmd(load) != 0) {
        userw_wd_term(p);
        UTR(4, "insmod(%s) failed. Retry without nowayout.", target.c_str());
        if (int r = userw_exec_cmd({p->insmodcmd, target, margin}); r != 0) {
            UTR(1, "insmod(%s) failed.", p->driver);
            userw_result_word("insmod");
            return r;
        }
        UTR(8, "insmod(%s) succeeded. Without nowayout.", target.c_str());
    }
    UTR(4, "insmod(%s) succeeded.", target.c_str());
    UTR(4, "return(%d)", 0);
    return 0;
}
