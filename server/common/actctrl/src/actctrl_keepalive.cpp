// Keepalive final actions: the kernel-heartbeat and keepalive drivers are loaded and
// initialised when not loaded yet, the keepalive driver is asked for a manual reset or
// panic, and everything this call set up is released again.
#include <endian.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "actctrl_dev.h"
#include "actctrl_local.h"
#include "cs_run.h"
#include "cs_text.h"
#include "moxxml.h"

namespace {

int sys_open(const char* path, int flags) {
    return open(path, flags | O_CLOEXEC);
}
int sys_ioctl(int fd, unsigned long request, void* record, size_t) {
    return ioctl(fd, request, record);
}
int sys_close(int fd) {
    return close(fd);
}
long sys_write(int fd, const void* data, size_t size) {
    return write(fd, data, size);
}
const ACTCTRL_DEVOPS sys_ops{sys_open, sys_ioctl, sys_close, sys_write};
const ACTCTRL_DEVOPS* g_ops = &sys_ops;

struct Settings {
    std::string inspath, edition, mknodcmd, insmodcmd, rmmodcmd;
    std::string khbdev, khbopath, khbkopath, khbolink, khbkolink;
    std::string kadev, kaopath, kakopath, kaolink, kakolink;
    int khbmajor = 10, khbminor = 240, kamajor = 10, kaminor = 241, sendcount = 2;
};

// Module paths of one driver on this host and the link it was loaded through.
struct Module {
    std::string opath, kopath, link;
    bool only_o = false;
};

std::optional<std::string> get_text(const char* path) {
    char buf[1024] = "";
    int size = sizeof buf;
    if (int r = xmllib_get_value(path, MOXXML_VALUE_STRING, buf, &size); r != 0) {
        ACTLOG(2, "xmllib_get_value(%s) failed. (ret=%d)", path, r);
        return std::nullopt;
    }
    return std::string(buf);
}
std::string text_or(const char* path, const char* def) {
    return get_text(path).value_or(def);
}
int int_or(const char* path, int def, int level = 2) {
    int32_t v = 0;
    int size = sizeof v;
    if (int r = xmllib_get_value(path, MOXXML_VALUE_INT, &v, &size); r != 0) {
        if (level == 1) {
            ACTLOG(1, "xmllib_get_value(%s) failed. (ret=%d)", path, r);
        } else {
            ACTLOG(2, "xmllib_get_value(%s) failed. (ret=%d)", path, r);
        }
        return def;
    }
    return v;
}

int khbka_get_config(Settings* s) {
    static const char* const policies[] = {"all", "cluster", "userw", "lankhb"};
    int loaded = 0;
    int ret = 0;
    for (const char* p : policies) {
        if (int r = xmllib_load_policy(p); r != 0) {
            ACTLOG(1, "xmllib_load_policy(%s) failed. (ret=%d)", p, r);
            ret = 1;
            break;
        }
        ACTLOG(8, "xmllib_load_policy(%s) succeeded.", p);
        ++loaded;
    }
    if (ret == 0) {
        auto edition = get_text("/root/all/edition");
        if (!edition) ret = 1;
        s->edition = edition.value_or("").substr(0, 15);
        s->mknodcmd = text_or("/root/monitor/userw/parameters/mknod", "/bin/mknod");
        s->insmodcmd = text_or("/root/monitor/userw/parameters/insmod", "/sbin/insmod");
        s->rmmodcmd = text_or("/root/monitor/userw/parameters/rmmod", "/sbin/rmmod");
        s->khbdev = text_or("/root/lankhb/khb/device", "/dev/moxkhb");
        s->khbmajor = int_or("/root/lankhb/khb/major", 10);
        s->khbminor = int_or("/root/lankhb/khb/minor", 240);
        s->khbopath =
            text_or("/root/lankhb/khb/opath", "drivers/khb/distribution/current/moxkhb-%s.o");
        s->khbkopath =
            text_or("/root/lankhb/khb/kopath", "drivers/khb/distribution/current/moxkhb-%s.ko");
        s->khbolink = text_or("/root/lankhb/khb/olink", "drivers/khb/moxkhb.o");
        s->khbkolink = text_or("/root/lankhb/khb/kolink", "drivers/khb/moxkhb.ko");
        s->kadev = text_or("/root/monitor/userw/parameters/ka/device", "/dev/moxka");
        s->kamajor = int_or("/root/cluster/driver/ka/major", 10);
        s->kaminor = int_or("/root/cluster/driver/ka/minor", 241);
        s->kaopath = text_or("/root/monitor/userw/parameters/ka/opath",
                             "drivers/ka/distribution/current/moxka-%s.o");
        s->kakopath = text_or("/root/monitor/userw/parameters/ka/kopath",
                              "drivers/ka/distribution/current/moxka-%s.ko");
        s->kaolink = text_or("/root/monitor/userw/parameters/ka/olink", "drivers/ka/moxka.o");
        s->kakolink = text_or("/root/monitor/userw/parameters/ka/kolink", "drivers/ka/moxka.ko");
        s->sendcount = int_or("/root/monitor/userw/parameters/ka/sendcount", 2);
        auto inspath = get_text("/root/all/path");
        if (!inspath) ret = 1;
        s->inspath = inspath.value_or("");
    }
    for (int i = loaded - 1; i >= 0; --i) {
        if (int r = xmllib_unload_policy(policies[i]); r != 0) {
            ACTLOG(2, "xmllib_unload_policy(%s) failed. (ret=%d)", policies[i], r);
        } else {
            ACTLOG(8, "xmllib_unload_policy(%s) succeeded.", policies[i]);
        }
    }
    return ret;
}

struct Records {
    KHB_INIT khbinit{};
    KHB_TERM khbterm{};
    KA_INIT kainit{};
    KA_TERM katerm{};
    KA_MANUAL_ACTION kaaction{};
};

int driver_get_config(const Settings& s, Records* r, const char* type, bool khb_open) {
    cs::copy_field(r->kainit.type, type);
    cs::copy_field(r->katerm.type, type);
    r->kainit.sendcount = static_cast<int32_t>(htole32(static_cast<uint32_t>(s.sendcount)));
    if (int code = xmllib_load_policy("all"); code != 0) {
        ACTLOG(1, "xmllib_load_policy(%s) failed. (ret=%d)", "all", code);
        return 1;
    }
    int ret = 0;
    cs::copy_field(r->kainit.edition, s.edition);
    char version[16] = "";
    int size = sizeof version;
    if (int code = xmllib_get_value("/root/all/version", MOXXML_VALUE_STRING, version, &size);
        code != 0) {
        ACTLOG(1, "xmllib_get_value(%s) failed. (ret=%d)", "/root/all/version", code);
        ret = 1;
    }
    cs::copy_field(r->kainit.version, version);
    if (ret == 0 && !khb_open) {
        cs::copy_field(r->khbinit.edition, s.edition);
        cs::copy_field(r->khbinit.version, version);
        cs::copy_field(r->khbinit.type, type);
        cs::copy_field(r->khbterm.type, type);
        r->khbinit.maxsv = static_cast<int32_t>(
            htole32(static_cast<uint32_t>(int_or("/root/all/num/server", 32, 1))));
        r->khbinit.maxhbr = static_cast<int32_t>(
            htole32(static_cast<uint32_t>(int_or("/root/all/num/hbr", 16, 1))));
    }
    if (int code = xmllib_unload_policy("all"); code != 0) {
        ACTLOG(2, "xmllib_unload_policy(%s) failed. (ret=%d)", "all", code);
    } else {
        ACTLOG(8, "xmllib_unload_policy(%s) succeeded.", "all");
    }
    return ret;
}

std::string with_release(const std::string& path, const std::string& release) {
    if (!path.empty() && path[0] == '/') return path;
    std::string out = path;
    if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, release);
    return out;
}

int kakhb_get_addrlist(const Settings& s, Module* khb, Module* ka) {
    cs::ChildSpec spec;
    spec.path = cs::find_program("uname").value_or("uname");
    spec.argv = {"uname", "-r"};
    cs::CapturedRun run = cs::run_captured(spec, std::chrono::seconds(10));
    cs::for_each_line(run.error, [&](std::string_view line) {
        ACTLOG(4, "uname said: %.*s", static_cast<int>(line.size()), line.data());
    });
    if (!run.result.ok()) {
        ACTLOG(1, "cmd failed(state=0x%08x)", static_cast<unsigned>(run.result.wait_status));
        return 99;
    }
    ACTLOG(8, "cmd succeeded.");
    std::string release = run.output.substr(0, std::min<size_t>(run.output.find('\n'), 1023));
    ACTLOG(4, "result=%s", release.c_str());
    khb->opath = with_release(s.khbopath, release);
    ka->opath = with_release(s.kaopath, release);
    khb->kopath = with_release(s.khbkopath, release);
    ka->kopath = with_release(s.kakopath, release);
    ACTLOG(8, "moxkhb.o path = %s", khb->opath.c_str());
    ACTLOG(8, "moxka.o path = %s", ka->opath.c_str());
    ACTLOG(8, "moxkhb.ko path = %s", khb->kopath.c_str());
    ACTLOG(8, "moxka.ko path = %s", ka->kopath.c_str());
    for (Module* m : {khb, ka}) {
        const std::string full = s.inspath + "/" + m->kopath;
        struct stat st {};
        m->only_o = stat(full.c_str(), &st) != 0;
        ACTLOG(8, "%s=%s", m == khb ? "khbfulpath" : "kafulpath", full.c_str());
        ACTLOG(8, "driver is %s",
               m == khb ? (m->only_o ? "moxkhb.o" : "moxkhb.ko")
                        : (m->only_o ? "moxka.o" : "moxka.ko"));
    }
    return 0;
}

// Runs a program by argument vector with the module parameters, as the load commands
// take them; the output is logged by the runner. No shell: the settings stay data.
int run_argv(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return actctrl_exec_cmd(argv.data());
}

void drvunload(const Settings& s, Module* m, bool khb) {
    if (m->link.empty()) return;
    std::string name = m->link.substr(m->link.rfind('/') + 1);
    name = name.substr(0, name.rfind('.'));
    ACTLOG(8, khb ? "actctrl_khb_drvunload rmmod." : "actctrl_ka_drvunload rmmod.");
    const std::string shown = "\"" + s.rmmodcmd + "\" " + name;
    if (run_argv({s.rmmodcmd, name}) != 0) {
        ACTLOG(1, "rmmod(%s) failed. Ignore...", shown.c_str());
    } else {
        ACTLOG(4, "rmmod(%s) succeeded.", shown.c_str());
    }
    ACTLOG(4, "return(%d)", 0);
}

int drvload(const Settings& s, Module* m, bool khb) {
    const std::string& dev = khb ? s.khbdev : s.kadev;
    const int major = khb ? s.khbmajor : s.kamajor;
    const int minor = khb ? s.khbminor : s.kaminor;
    struct stat st {};
    if (lstat(dev.c_str(), &st) == 0) {
        if (!khb) ACTLOG(4, "%s: Device is already.", dev.c_str());
        unlink(dev.c_str());
    } else {
        ACTLOG(4, "%s: Device not found.", dev.c_str());
    }
    ACTLOG(4, "Create device. (%s)", dev.c_str());
    if (int r = run_argv({s.mknodcmd, dev, "c", std::to_string(major), std::to_string(minor)});
        r != 0) {
        ACTLOG(1, "mknod(%s) failed.", dev.c_str());
        return khb ? r : 1;
    }
    ACTLOG(8, "mknod(%s) succeeded.", dev.c_str());
    const std::string& linkrel =
        m->only_o ? (khb ? s.khbolink : s.kaolink) : (khb ? s.khbkolink : s.kakolink);
    const std::string& modpath = m->only_o ? m->opath : m->kopath;
    m->link = s.inspath + "/" + linkrel;
    if (lstat(m->link.c_str(), &st) == 0) {
        ACTLOG(8, "device found.");
        unlink(m->link.c_str());
    }
    const std::string target = modpath[0] == '/' ? modpath : s.inspath + "/" + modpath;
    if (symlink(target.c_str(), m->link.c_str()) != 0) {
        ACTLOG(1, "link(%s) failed.(err=%d)", m->link.c_str(), errno);
        return 1;
    }
    ACTLOG(8, khb ? "actctrl_khb_drvload insmod." : "actctrl_ka_drvload insmod.");
    std::vector<std::string> args = {s.insmodcmd, m->link, "g_major=" + std::to_string(major),
                                     "g_minor=" + std::to_string(minor)};
    int r = run_argv(args);
    if (r != 0) {
        drvunload(s, m, khb);
        if (!khb) ACTLOG(4, "actctrl_ka_drvload retry insmod.");
        args.push_back("-f");
        r = run_argv(args);
        if (r != 0) {
            if (khb) {
                ACTLOG(1, "insmod(khb) failed.");
            } else {
                ACTLOG(1, "insmod(%s) failed.", "keepalive");
            }
            return 1;
        }
    }
    ACTLOG(4, "insmod(%s) succeeded.", m->link.c_str());
    return 0;
}

int request(int fd, unsigned long number, void* record, size_t size) {
    return g_ops->ioctl(fd, number, record, size);
}

}  // namespace

void actctrl_set_devops(const ACTCTRL_DEVOPS* ops) {
    g_ops = ops != nullptr ? ops : &sys_ops;
}

namespace actctrl {

int exec_keepalive(int code, const char* type) {
    Settings s;
    if (int r = khbka_get_config(&s); r != 0) {
        ACTLOG(1, "actctrl_khbka_get_config() failed. return(%d)", r);
        return 1;
    }
    Records rec;
    Module khb, ka;
    int khbfd = g_ops->open(s.khbdev.c_str(), O_RDWR);
    if (khbfd < 0) {
        ACTLOG(4, "open failed. moxkhb is not loaded.(errno=%d)", errno);
    } else {
        ACTLOG(4, "open success.moxkhb already loaded.");
    }
    int kafd = g_ops->open(s.kadev.c_str(), O_RDWR);
    if (kafd < 0) {
        ACTLOG(4, "open failed. moxka is not loaded.(errno=%d)", errno);
    } else {
        ACTLOG(4, "open success.moxka already loaded.");
    }
    bool khb_loaded = false, khb_inited = false, ka_loaded = false, ka_inited = false;
    int ret = 0;
    auto step = [&]() -> int {
        if (int r = driver_get_config(s, &rec, type != nullptr ? type : "", khbfd >= 0); r != 0) {
            ACTLOG(1, "actctrl_driver_get_config() failed. return(%d)", r);
            return 1;
        }
        if (int r = kakhb_get_addrlist(s, &khb, &ka); r != 0) {
            ACTLOG(1, "actctrl_kakhb_get_addrlist() failed. return(%d)", r);
            return 99;
        }
        if (khbfd < 0) {
            if (int r = drvload(s, &khb, true); r != 0) {
                ACTLOG(1, "actctrl_khb_drvload() failed. return(%d)", r);
                return r;
            }
            khb_loaded = true;
            ACTLOG(4, "open(%s, O_RDWR)...", s.khbdev.c_str());
            khbfd = g_ops->open(s.khbdev.c_str(), O_RDWR);
            if (khbfd < 0) {
                ACTLOG(1, "open(%s, O_RDWR) failed. (errno=%d)", s.khbdev.c_str(), errno);
                return 1;
            }
            if (request(khbfd, KHB_IOCTL_INIT, &rec.khbinit, sizeof rec.khbinit) != 0) {
                ACTLOG(1, "ioctl failed(KHB_IOCTL_INIT)err=%d", errno);
                ACTLOG(1, "actctrl_khb_init failed");
                return 1;
            }
            ACTLOG(4, "ioctl(KHB_IOCTL_INIT) success.");
            khb_inited = true;
        }
        if (kafd < 0) {
            if (int r = drvload(s, &ka, false); r != 0) {
                ACTLOG(1, "actctrl_ka_drvload() failed. return(%d)", r);
                return 1;
            }
            ka_loaded = true;
            ACTLOG(8, "actctrl_ka_drvload() succeeded.");
        } else {
            g_ops->close(kafd);
            kafd = -1;
        }
        ACTLOG(4, "open(%s, O_RDWR)...", s.kadev.c_str());
        kafd = g_ops->open(s.kadev.c_str(), O_RDWR);
        if (kafd < 0) {
            ACTLOG(1, "open(%s, O_RDWR) failed. (errno=%d)", s.kadev.c_str(), errno);
            return 1;
        }
        if (ka_loaded) {
            if (request(kafd, KA_IOCTL_INIT, &rec.kainit, sizeof rec.kainit) != 0) {
                ACTLOG(1, "ioctl failed(KA_IOCTL_INIT) err=%d", errno);
                ACTLOG(1, "actctrl_ka_init failed");
                return 1;
            }
            ACTLOG(4, "ioctl (KA_IOCTL_INIT) success.");
            ka_inited = true;
        }
        const int action = code & 0xff;
        if (action != 0x0c && action != 0x0d) {
            ACTLOG(1, "Invalid request code.(%d)", code);
            return 3;
        }
        rec.kaaction.action = static_cast<int32_t>(htole32(action == 0x0c ? 0u : 1u));
        ACTLOG(4, "ioctl(KA_IOCTL_MANUAL_ACTION)...");
        if (request(kafd, KA_IOCTL_MANUAL_ACTION, &rec.kaaction, sizeof rec.kaaction) != 0) {
            ACTLOG(2, "ioctl(KA_IOCTL_MANUAL_ACTION) failed. (errno=%d)", errno);
            return -1;
        }
        ACTLOG(4, "ioctl(KA_IOCTL_MANUAL_ACTION) successed.");
        return 0;
    };
    ret = step();
    // Release in reverse: keepalive term, close, unload; then the kernel heartbeat.
    if (ka_inited && request(kafd, KA_IOCTL_TERM, &rec.katerm, sizeof rec.katerm) != 0)
        ACTLOG(2, "ioctl failed(KA_IOCTL_TERM)err=%d", errno);
    if (kafd >= 0) g_ops->close(kafd);
    if (ka_loaded) drvunload(s, &ka, false);
    if (khb_inited && request(khbfd, KHB_IOCTL_TERM, &rec.khbterm, sizeof rec.khbterm) != 0)
        ACTLOG(2, "ioctl failed(KHB_IOCTL_TERM)err=%d", errno);
    if (khbfd >= 0) g_ops->close(khbfd);
    if (khb_loaded) drvunload(s, &khb, true);
    return ret;
}

}  // namespace actctrl
