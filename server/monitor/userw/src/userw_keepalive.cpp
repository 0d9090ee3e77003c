// The keepalive driver, with the kernel-heartbeat driver beside it: both device nodes made,
// their modules linked below the install path and loaded, initialised by request, the
// keep-alive started and fed once a cycle; a ratio change is handed to the driver. The
// kernel-heartbeat driver found already open belongs to the cluster's kernel-mode heartbeat
// and is left as it is. The stop sequence undoes only what the start did, in reverse.
#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cs_text.h"
#include "moxxml.h"
#include "moxxml_read.h"
#include "userw.h"

bool khboflag = false;
bool kaoflag = false;

namespace {

int32_t le(int v) {
    return static_cast<int32_t>(htole32(static_cast<uint32_t>(v)));
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool link_exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A module path with the release put in; an absolute one is taken as written.
void with_release(char (&out)[1024], const char* tmpl, const std::string& release) {
    const std::string path = tmpl[0] == '/' ? std::string(tmpl) : userw_fill(tmpl, "%s", release);
    cs::copy_field(out, path);
}

std::string below_inspath(const USERW_INFO* p, const char* path) {
    if (path[0] == '/') return path;
    return std::string(p->inspath) + "/" + path;
}

// The text after the last "/" up to its last "."; the whole component without a ".".
std::string module_of_link(const char* link) {
    std::string name(link);
    if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    if (size_t dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
    return name;
}

std::string command_text(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// One driver's settings: the kernel-heartbeat driver or the keepalive driver.
struct Driver {
    const char* tag;  // "khb" or "ka"
    const char* dev;
    int major;
    int minor;
    bool oflag;
    const char* olink;
    const char* kolink;
    const char* opath;
    const char* kopath;
    char* link;  // the path list's link field
};

Driver khb_of(const USERW_INFO* p, ADDR_LIST* l) {
    return {"khb",       p->khbdev,    p->khbmajor,  p->khbminor,   khboflag,
            p->khbolink, p->khbkolink, l->pkhbopath, l->pkhbkopath, l->pkhblink};
}

Driver ka_of(const USERW_INFO* p, ADDR_LIST* l) {
    return {"ka",       p->kadev,    p->kamajor,  p->kaminor,   kaoflag,
            p->kaolink, p->kakolink, l->pkaopath, l->pkakopath, l->pkalink};
}

int driver_term(const USERW_INFO* p, const Driver& d) {
    if (d.link[0] == '\0') return 0;
    const bool ka = std::strcmp(d.tag, "ka") == 0;
    const std::vector<std::string> cmd = {p->rmmodcmd, module_of_link(d.link)};
    UTR(8, ka ? "userw_ka_term rmmod." : "userw_khb_term rmmod.");
    const int r = ka ? userw_exec_nologcmd(cmd) : userw_exec_cmd(cmd);
    if (r != 0)
        UTR(1, "rmmod(%s) failed. Ignore...", command_text(cmd).c_str());
    else
        UTR(4, "rmmod(%s) succeeded.", command_text(cmd).c_str());
    return 0;
}

int driver_init(const USERW_INFO* p, const Driver& d) {
    const bool ka = std::strcmp(d.tag, "ka") == 0;
    if (path_exists(d.dev)) {
        if (ka) UTR(4, "%s: Device is already.", d.dev);
        unlink(d.dev);
    } else {
        UTR(4, "%s: Device not found.", d.dev);
    }
    UTR(4, "Create device. (%s)", d.dev);
    UTR(8, ka ? "userw_ka_init mknod." : "userw_khb_init mknod");
    if (int r = userw_exec_cmd(
            {p->mknodcmd, d.dev, "c", std::to_string(d.major), std::to_string(d.minor)});
        r != 0) {
        UTR(1, "mknod(%s) failed.", d.dev);
        userw_result_word("mknod");
        return r;
    }
    UTR(8, "mknod(%s) succeeded.", d.dev);

    const std::string link = std::string(p->inspath) + "/" + (d.oflag ? d.olink : d.kolink);
    // The recorded link is removed at the end: cut, it would name another file.
    if (!cs::copy_field(d.link, 1024, link)) {
        UTR(1, "link path too long. (%s)", link.c_str());
        d.link[0] = '\0';
        userw_result_word("link");
        return 1;
    }
    if (link_exists(link)) {
        UTR(8, "device found.");
        unlink(link.c_str());
    }
    const char* module = d.oflag ? d.opath : d.kopath;
    const std::string target = below_inspath(p, module);
    if (symlink(target.c_str(), link.c_str()) != 0) {
        if (module[0] == '/')
            UTR(1, "link(%s) failed.", link.c_str());
        else
            UTR(1, "link(%s) failed.(err=%d)", link.c_str(), errno);
        userw_result_word("link");
        return 1;
    }

    UTR(8, ka ? "userw_ka_init insmod." : "userw_khb_init insmod.");
    const std::string major = "g_major=" + std::to_string(d.major);
    const std::string minor = "g_minor=" + std::to_string(d.minor);
    std::vector<std::string> load = {p->insmodcmd, link, major, minor};
    UTR(1, ka ? "cmdline = %s" : "command=%s", command_text(load).c_str());
    if (userw_exec_nologcmd(load) != 0) {
        driver_term(p, d);
        if (ka) UTR(4, "userw_ka_init retry insmod.");
        load = {p->insmodcmd, "-f", link, major, minor};
        if (int r = userw_exec_nologcmd(load); r != 0) {
            UTR(1, "insmod(%s) failed.", "keepalive");
            userw_result_word("insmod");
            return r;
        }
    }
    if (ka)
        UTR(4, "insmod(%s) succeeded.", module);
    else
        UTR(8, "insmod(%s) succeeded.", command_text(load).c_str());
    UTR(4, "return(%d)", 0);
    return 0;
}

// One driver request with its record (or none); 0 when the driver took it.
int request(int fd, unsigned long number, void* record = nullptr, size_t size = 0) {
    return userw_devops()->ioctl(fd, number, record, size);
}

struct Keepalive : UserwMethod {
    USERW_INFO* p;
    ADDR_LIST* list;
    std::unique_ptr<MYSTR_INFO> rec;
    int fd = -1;
    int fdhb = -1;
    bool khbopenflag = false;
    bool khbinitflag = false;
    bool kainitflag = false;

    Keepalive(USERW_INFO* info, ADDR_LIST* paths) : p(info), list(paths) { word = "keepalive"; }

    int open_dev(const char* dev) { return userw_devops()->open(dev, O_RDWR); }

    int khb_set() {
        if (request(fdhb, KHB_IOCTL_INIT, &rec->khbinit, sizeof rec->khbinit) != 0) {
            UTR(1, "ioctl failed(KHB_IOCTL_INIT)err=%d", errno);
            userw_result_word("userw_khb_set()");
            return 99;
        }
        UTR(4, "ioctl(KHB_IOCTL_INIT) success.");
        khbinitflag = true;
        return 0;
    }
    void khb_end() {
        if (request(fdhb, KHB_IOCTL_TERM, &rec->khbterm, sizeof rec->khbterm) != 0)
            UTR(2, "ioctl failed(KHB_IOCTL_TERM)err=%d", errno);
        else
            UTR(8, "ioctl(KHB_IOCTL_TERM) success.");
    }
    int ka_set() {
        if (request(fd, KA_IOCTL_INIT, &rec->kainit, sizeof rec->kainit) != 0) {
            UTR(1, "ioctl failed(KA_IOCTL_INIT)err=%d", errno);
            userw_result_word("userw_ka_set()");
            return 99;
        }
        UTR(4, "ioctl (KA_IOCTL_INIT) success.");
        kainitflag = true;
        if (request(fd, KA_IOCTL_SET_KAINFO, &rec->kakainfo, sizeof rec->kakainfo) != 0) {
            UTR(1, "ioctl failed(KA_IOCTL_SET_KAINFO)err=%d", errno);
            userw_result_word("userw_ka_set()");
            return 99;
        }
        UTR(4, "ioctl (KA_IOCTL_SET_KAINFO) success.");
        return 0;
    }
    void ka_end() {
        if (request(fd, KA_IOCTL_STOP_KA) != 0)
            UTR(2, "ioctl failed(KA_IOCTL_STOP_KA)err=%d", errno);
        else
            UTR(8, "ioctl(KA_IOCTL_STOP_KA) success.");
        if (request(fd, KA_IOCTL_TERM, &rec->katerm, sizeof rec->katerm) != 0)
            UTR(2, "ioctl failed(KA_IOCTL_TERM)err=%d", errno);
        else
            UTR(8, "ioctl(KA_IOCTL_TERM) success.");
    }

    // The start sequence: 0, or the status the method ends with.
    int start() {
        if (watchflag == 1) {
            te = p->timeout;
        } else {
            int r = 0;
            int period = 0;
            userw_shmcm_getratio(&r, &period);
            ratio = r;
            te = p->timeout * r;
            UTR(4, "ratio: %d, timeout: %d", ratio, te);
        }
        fdhb = open_dev(p->khbdev);
        if (fdhb < 0) {
            UTR(4, "open failed. moxkhb is not loaded.(errno=%d)", errno);
        } else {
            UTR(4, "open success.moxkhb already loaded.");
            khbopenflag = true;
        }
        rec.reset(new (std::nothrow) MYSTR_INFO{});
        if (!rec) {
            UTR(1, "malloc(%d) failed. (errno=%d)", static_cast<int>(sizeof(MYSTR_INFO)), ENOMEM);
            userw_result_word("malloc()");
            return 1;
        }
        if (userwdrv_xml_get_config(p, rec.get(), khbopenflag) != 0) {
            UTR(1, "driver_xml_get_config() failed. return(%d)", 1);
            return 1;
        }
        if (!khbopenflag) {
            if (userw_khb_init(p, list, te) != 0) {
                UTR(1, "userw_khb_init() failed. return(%d)", 1);
                return 1;
            }
            UTR(8, "userw_khb_init() succeeded.");
            UTR(4, "open(%s, O_RDWR)...", p->khbdev);
            fdhb = open_dev(p->khbdev);
            if (fdhb < 0) {
                UTR(1, "open(%s, O_RDONLY) failed. (errno=%d)", p->khbdev, errno);
                return 1;
            }
            if (khb_set() != 0) {
                UTR(1, "userw_khb_set failed");
                return 1;
            }
            UTR(8, "userw_khb_set success");
        }
        UTR(8, "open(%s, O_RDONLY) succeeded.", p->khbdev);
        if (userw_ka_init(p, list, te) != 0) {
            if (!khbopenflag) {
                userw_khb_term(p, list);
                UTR(1, "userw_khb_term done.");
            }
            UTR(1, "userw_ka_init() failed. return(%d)", 1);
            return 1;
        }
        UTR(8, "userw_ka_init() succeeded.");
        UTR(4, "open(%s, O_RDWR)...", p->kadev);
        fd = open_dev(p->kadev);
        if (fd < 0) {
            UTR(1, "open(%s, O_RDWR) failed. (errno=%d)", p->kadev, errno);
            return 1;
        }
        UTR(8, "open(%s, O_RDONLY) succeeded.", p->kadev);
        if (ka_set() != 0) {
            UTR(1, "userw_ka_set failed");
            return 1;
        }
        UTR(8, "userw_ka_set success");
        if (request(fd, KA_IOCTL_START_KA) != 0) {
            UTR(1, "KA_IOCTL_START_KA failed. (errno=%d)", errno);
            return 99;
        }
        UTR(8, "KA_IOCTL_START_KA success.");
        const int nowayout = watchflag == 1 ? 1 : p->fnowayout;
        UTR(8, "nowayout=%d", nowayout);
        rec->kanowayout.nowayout = le(nowayout);
        if (request(fd, KA_IOCTL_SET_NOWAYOUT, &rec->kanowayout, sizeof rec->kanowayout) != 0) {
            UTR(1, "ioctl failed(KA_IOCTL_SET_NOWAYOUT)err=%d", errno);
            userw_result_word("userw_ka_set()");
            return 99;
        }
        UTR(4, "ioctl (KA_IOCTL_SET_NOWAYOUT) success.(nowayout=%d)", nowayout);
        return 0;
    }

    int keepalive() override {
        UTR(8, "ioctl(KA_IOCTL_KA)...");
        if (request(fd, KA_IOCTL_KA) != 0) {
            UTR(2, "ioctl(KA_IOCTL_KA) failed. (errno=%d)", errno);
            return -1;
        }
        UTR(8, "ioctl(KA_IOCTL_KA) successed.");
        return 0;
    }

    void ratio_step(int r) override {
        UTR(4, "ratio change:ratio=%d", r);
        rec->kasettoratio.toratio = le(r);
        te = p->timeout * r;
        if (request(fd, KA_IOCTL_SET_TORATIO, &rec->kasettoratio, sizeof rec->kasettoratio) != 0)
            UTR(2, "KA_IOCTL_SET_TORATIO failed.");
        else
            UTR(2, "KA_IOCTL_SET_TORATIO successed.");
        ratio = r;
    }

    void stop() {
        if (kainitflag) ka_end();
        if (fd >= 0) {
            userw_devops()->close(fd);
            fd = -1;
        }
        userw_ka_term(p, list);
        if (!khbopenflag) {
            if (khbinitflag) khb_end();
            if (fdhb >= 0) {
                userw_devops()->close(fdhb);
                fdhb = -1;
            }
            userw_khb_term(p, list);
        } else if (fdhb >= 0) {
            // Only this process's descriptor: the driver itself is the heartbeat's.
            userw_devops()->close(fdhb);
            fdhb = -1;
        }
        rec.reset();
    }
};

}  // namespace

int userw_ka_paths(const USERW_INFO* p, ADDR_LIST* l, const std::string& release) {
    with_release(l->pkhbopath, p->khbopath, release);
    with_release(l->pkaopath, p->kaopath, release);
    with_release(l->pkhbkopath, p->khbkopath, release);
    with_release(l->pkakopath, p->kakopath, release);
    UTR(8, "moxkhb.o path = %s", l->pkhbopath);
    UTR(8, "moxka.o path = %s", l->pkaopath);
    UTR(8, "moxkhb.ko path = %s", l->pkhbkopath);
    UTR(8, "moxka.ko path = %s", l->pkakopath);
    const std::string khbful = below_inspath(p, l->pkhbkopath);
    UTR(8, "khbfulpath=%s", khbful.c_str());
    khboflag = !path_exists(khbful);
    if (khboflag)
        UTR(8, "driver is moxkhb.o");
    else
        UTR(4, "driver is moxkhb.ko");
    const std::string kaful = below_inspath(p, l->pkakopath);
    UTR(8, "kafulpath=%s", kaful.c_str());
    kaoflag = !path_exists(kaful);
    if (kaoflag)
        UTR(8, "driver is moxka.o");
    else
        UTR(4, "driver is moxka.ko");
    return 0;
}

int userw_khb_init(const USERW_INFO* p, ADDR_LIST* l, int) {
    return driver_init(p, khb_of(p, l));
}
int userw_ka_init(const USERW_INFO* p, ADDR_LIST* l, int) {
    return driver_init(p, ka_of(p, l));
}
int userw_khb_term(const USERW_INFO* p, ADDR_LIST* l) {
    return driver_term(p, khb_of(p, l));
}
int userw_ka_term(const USERW_INFO* p, ADDR_LIST* l) {
    return driver_term(p, ka_of(p, l));
}

int userwdrv_xml_get_config(const USERW_INFO* p, MYSTR_INFO* r, bool khbopen) {
    cs::copy_field(r->kainit.type, "userw");
    cs::copy_field(r->katerm.type, "userw");
    cs::copy_field(r->kainit.edition, p->edition);
    r->kainit.sendcount = le(p->sendcount);
    r->kakainfo.kato = le(p->timeout * 1000);
    r->kakainfo.kaint = le(watchflag == 1 ? 0 : p->interval * 1000);
    r->kakainfo.kaact = le(std::strcmp(p->action, "PANIC") == 0 ? 1 : 0);
    if (xmllib_load_policy("all") != 0) {
        userw_result_word("xmllib_load_policy()");
        return 1;
    }
    if (xmllib_load_policy("userw") != 0) {
        xmllib_unload_policy("all");
        userw_result_word("xmllib_load_policy()");
        return 1;
    }
    int ret = 0;
    char version[16] = "";
    if (moxxml::Read rd = moxxml::read_text("/root/all/version", version); !rd.ok()) {
        UTR(1, "xmllib_get_value(%s) failed. (ret=%d)", "/root/all/version", rd.code);
        ret = 1;
    }
    cs::copy_field(r->kainit.version, version);
    if (ret == 0 && !khbopen) {
        UTR(8, "edition %s", p->edition);
        UTR(8, "version %s", version);
        cs::copy_field(r->khbinit.type, "userw");
        cs::copy_field(r->khbterm.type, "userw");
        cs::copy_field(r->khbinit.edition, p->edition);
        cs::copy_field(r->khbinit.version, version);
        int maxsv = 32;
        if (moxxml::Read rd = moxxml::read_int("/root/all/num/server", maxsv); !rd.ok()) {
            UTR(1, "xmllib_get_value(%s) failed. (ret=%d)", "/root/all/num/server", rd.code);
            maxsv = 32;
        }
        int maxhbr = 16;
        if (moxxml::Read rd = moxxml::read_int("/root/all/num/hbr", maxhbr); !rd.ok()) {
            UTR(1, "xmllib_get_value(%s) failed. (ret=%d)", "/root/all/num/hbr", rd.code);
            maxhbr = 16;
        }
        r->khbinit.maxsv = le(maxsv);
        r->khbinit.maxhbr = le(maxhbr);
    }
    xmllib_unload_policy("userw");
    xmllib_unload_policy("all");
    return ret;
}

int userw_keepalive(USERW_INFO* p, ADDR_LIST* list) {
    Keepalive m(p, list);
    int result = m.start();
    if (result == 0) {
        if (watchflag == 1)
            userw_halt_wait(p);
        else
            result = userw_cycle(p, m);
    }
    m.stop();
    UTR(4, "return(%d)", result);
    return result;
}
