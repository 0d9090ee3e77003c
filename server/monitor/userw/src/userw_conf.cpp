// The settings of the stall monitor: the monitor-mode reader (shared keys, the keys of the
// method, the per-monitor dummy-file keys, the timing), the halt-mode reader over the keys
// below "/root/haltp", the memory-lock switch and the heartbeat timing. Every key with a
// default falls back to it when neither the configuration nor a loaded policy holds it;
// every policy a reader loads is released before it returns.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "moxxml.h"
#include "moxxml_read.h"
#include "userw.h"

#include "cs_text.h"
namespace {

// Policies loaded by one reader, released when it returns.
class Policies {
  public:
    ~Policies() {
        for (const std::string& name : held_) xmllib_unload_policy(name.c_str());
    }
    bool load(const char* name) {
        if (int r = xmllib_load_policy(name); r != 0) {
            UTR(1, "xmllib_load_policy(%s) failed. (ret=%d)", name, r);
            userw_result_word("xmllib_load_policy()");
            return false;
        }
        held_.emplace_back(name);
        return true;
    }
    void release(const char* name) {
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (*it == name) {
                xmllib_unload_policy(name);
                held_.erase(it);
                return;
            }
        }
    }

  private:
    std::vector<std::string> held_;
};

void get_int(const std::string& key, int32_t& field, int32_t fallback) {
    int v = fallback;
    if (moxxml::Read r = moxxml::read_int(key.c_str(), v); !r.ok()) {
        UTR(2, "xmllib_get_value(%s) failed. (ret=%d)", key.c_str(), r.code);
        v = fallback;
    }
    field = v;
}

template <size_t N>
void get_text(const std::string& key, char (&field)[N], const char* fallback) {
    moxxml::text_or(key.c_str(), std::span<char>(field, N), fallback, [&](int code) {
        UTR(2, "xmllib_get_value(%s) failed. (ret=%d)", key.c_str(), code);
    });
}

template <size_t N>
bool get_required(const std::string& key, char (&field)[N]) {
    if (moxxml::Read r = moxxml::read_text(key.c_str(), std::span<char>(field, N)); !r.ok()) {
        UTR(2, "xmllib_get_value(%s) failed. (ret=%d)", key.c_str(), r.code);
        return false;
    }
    return true;
}

const char* kMon = "/root/monitor/userw/parameters/";

std::string mon(const char* tail) {
    return std::string(kMon) + tail;
}

std::string per_mon(const USERW_INFO* p, const char* tail) {
    return std::string("/root/monitor/userw@") + p->rscname + tail;
}

std::string halt(const char* tail) {
    return std::string("/root/haltp/") + tail;
}

int round_up_seconds(int ms) {
    return (ms + 999) / 1000;
}

bool executable(const char* path) {
    if (access(path, X_OK) == 0) return true;
    UTR(1, "not exist or permission denied. (path=%s,err=%d)", path, errno);
    return false;
}

// The IPMI tool in use and its bound: the first tool, else the second one. `key` names
// the keys of the mode.
bool read_ipmi(USERW_INFO* p, std::string (*key)(const char*), bool* in_use_second) {
    get_text(key("ipmipath"), p->ipmipath, "/usr/sbin/wdt");
    bool& second = *in_use_second;
    if (!executable(p->ipmipath)) {
        get_text(key("sipmipath"), p->ipmipath, "/usr/sbin/iwdt");
        if (!executable(p->ipmipath)) {
            userw_result_word("access");
            return false;
        }
        second = true;
    }
    get_text(key("ipmistart"), p->ipmistart, "-e");
    get_text(key("ipmistop"), p->ipmistop, "-d");
    get_text(key("ipmiref"), p->ipmiref, "-r");
    get_text(key("ipmiset"), p->ipmiset, "-t %d");
    if (second)
        get_int(key("sipmimaxtime"), p->ipmimaxtime, 6553);
    else
        get_int(key("ipmimaxtime"), p->ipmimaxtime, 255);
    return true;
}

void read_softdog(USERW_INFO* p, std::string (*key)(const char*)) {
    get_text(key("driver"), p->driver, "softdog.o");
    get_text(key("xzdriver"), p->xzdriver, "softdog.ko.xz");
    get_text(key("driverpath"), p->driverpath,
             "/lib/modules/%s/kernel/drivers/char/watchdog/softdog.ko");
    get_text(key("sdriverpath"), p->sdriverpath,
             "/lib/modules/%s/kernel/drivers/watchdog/softdog.ko");
    get_text(key("mknod"), p->mknodcmd, "/bin/mknod");
    get_text(key("insmod"), p->insmodcmd, "/sbin/insmod");
    get_text(key("rmmod"), p->rmmodcmd, "/sbin/rmmod");
    get_int(key("nowayout"), p->fnowayout, 0);
    get_int(key("openrty"), p->openrty, 5);
    get_int(key("sdmaxtime"), p->sdmaxtime, 0);
}

// The keepalive keys: `key` names the mode's own keys ("ka/device" and the rest).
bool read_keepalive(USERW_INFO* p, Policies& pol, std::string (*key)(const char*)) {
    get_text(key("mknod"), p->mknodcmd, "/bin/mknod");
    get_text(key("insmod"), p->insmodcmd, "/sbin/insmod");
    get_text(key("rmmod"), p->rmmodcmd, "/sbin/rmmod");
    get_int(key("kanowayout"), p->fnowayout, 0);
    get_text("/root/lankhb/khb/device", p->khbdev, "/dev/moxkhb");
    get_int("/root/lankhb/khb/major", p->khbmajor, 10);
    get_int("/root/lankhb/khb/minor", p->khbminor, 240);
    get_text("/root/lankhb/khb/opath", p->khbopath, "drivers/khb/distribution/current/moxkhb-%s.o");
    get_text("/root/lankhb/khb/kopath", p->khbkopath,
             "drivers/khb/distribution/current/moxkhb-%s.ko");
    get_text("/root/lankhb/khb/olink", p->khbolink, "drivers/khb/moxkhb.o");
    get_text("/root/lankhb/khb/kolink", p->khbkolink, "drivers/khb/moxkhb.ko");
    get_text(key("ka/device"), p->kadev, "/dev/moxka");
    if (!pol.load("cluster")) return false;
    get_int("/root/cluster/driver/ka/major", p->kamajor, 10);
    get_int("/root/cluster/driver/ka/minor", p->kaminor, 241);
    pol.release("cluster");
    get_text(key("ka/opath"), p->kaopath, "drivers/ka/distribution/current/moxka-%s.o");
    get_text(key("ka/kopath"), p->kakopath, "drivers/ka/distribution/current/moxka-%s.ko");
    get_text(key("ka/olink"), p->kaolink, "drivers/ka/moxka.o");
    get_text(key("ka/kolink"), p->kakolink, "drivers/ka/moxka.ko");
    return true;
}

void trace_settings(const USERW_INFO* p) {
    UTR(4, "edition     : %s", p->edition);
    UTR(4, "inspath     : %s", p->inspath);
    UTR(4, "nice        : %d", p->nice);
    UTR(4, "schedule    : %d", p->schedule);
    UTR(4, "priority    : %d", p->p);
    UTR(4, "method      : %s", p->method);
    UTR(4, "action      : %s", p->action);
    if (std::strcmp(p->method, "softdog") == 0) {
        UTR(8, "driverpath  : %s", p->driverpath);
        UTR(8, "sdriverpath : %s", p->sdriverpath);
        UTR(8, "insmod      : %s", p->insmodcmd);
        UTR(8, "rmmod       : %s", p->rmmodcmd);
        UTR(8, "mknod       : %s", p->mknodcmd);
        UTR(8, "nowayout    : %d", p->fnowayout);
        UTR(8, "openrty     : %d", p->openrty);
    } else if (std::strcmp(p->method, "ipmi") == 0) {
        UTR(8, "ipmimaxtime : %d", p->ipmimaxtime);
    } else if (std::strcmp(p->method, "keepalive") == 0) {
        UTR(8, "insmod      : %s", p->insmodcmd);
        UTR(8, "rmmod       : %s", p->rmmodcmd);
        UTR(8, "mknod       : %s", p->mknodcmd);
    }
    UTR(4, "repopen     : %d", p->repopen);
    if (p->repopen == 1) UTR(4, "optdev      : %s", p->optdev);
    UTR(4, "repwrite    : %d, writesize: %d", p->repwrite, p->writesize);
    UTR(4, "mkthread    : %d", p->mkthread);
    UTR(4, "truncate    : %d", p->truncate);
    UTR(4, "usehb       : %d", p->usehb);
    UTR(4, "interval    : %d, timeout: %d", p->interval, p->timeout);
    UTR(4, "logintnum   : %d", p->logintnum);
    UTR(8, "timedelay   : %d", p->timedelay);
}

// The directory of the dummy file: created when missing, refused when it is no directory.
bool ensure_optdev(const USERW_INFO* p) {
    struct stat st {};
    if (stat(p->optdev, &st) != 0) {
        if (mkdir(p->optdev, 0744) != 0) {
            UTR(1, "mkdir(%s) failed. (errno=%d)", p->optdev, errno);
            userw_result_word("mkdir failed");
            return false;
        }
        UTR(4, "mkdir(%s) success.", p->optdev);
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        UTR(1, "%s not directory", p->optdev);
        userw_result_word("not directory");
        return false;
    }
    UTR(8, "%s exits", p->optdev);
    return true;
}

}  // namespace

int userw_xml_get_hb(int* timeout_ms, int* interval_ms) {
    if (int r = xmllib_load_policy("nm"); r != 0) {
        UTR(1, "xmllib_load_policy(%s) failed.", "nm");
        userw_result_word("xmllib_load_policy()");
        return 1;
    }
    int to = 90000;
    int itv = 3000;
    if (!moxxml::read_int("/root/cluster/heartbeat/timeout", to).ok()) {
        UTR(2, "xmllib_get_value(%s) failed.", "/root/cluster/heartbeat/timeout");
        to = 90000;
    }
    if (!moxxml::read_int("/root/cluster/heartbeat/interval", itv).ok()) {
        UTR(2, "xmllib_get_value(%s) failed.", "/root/cluster/heartbeat/interval");
        itv = 3000;
    }
    xmllib_unload_policy("nm");
    *timeout_ms = to;
    *interval_ms = itv;
    UTR(8, "timeout : %d", to);
    UTR(8, "interval: %d", itv);
    return 0;
}

int userw_xml_get_mlock() {
    if (xmllib_load_policy("userw") != 0) {
        userw_result_word("xmllib_load_policy()");
        return 1;
    }
    char value[16] = "";
    mlockflag = moxxml::read_text("/root/monitor/userw/parameters/mlock", value).ok() &&
                strcasecmp(value, "yes") == 0;
    xmllib_unload_policy("userw");
    return 0;
}

int userw_xml_get_config(USERW_INFO* p) {
    Policies pol;
    if (!pol.load("all") || !pol.load("userw")) return 1;
    get_int("/root/monitor/userw/proctrl/priority", p->nice, -20);
    if (!get_required("/root/all/edition", p->edition)) {
        userw_result_word("xmllib_get_value");
        return 1;
    }
    get_int(mon("sched/schedule"), p->schedule, 1);
    get_int(mon("sched/priority"), p->p, 1);
    get_text(per_mon(p, "/parameters/method"), p->method, "softdog");
    get_int(per_mon(p, "/parameters/usehb"), p->usehb, 1);
    get_int(mon("logintnum"), p->logintnum, 20);
    get_int(per_mon(p, "/parameters/execact"), p->execact, 1);

    if (std::strcmp(p->method, "softdog") == 0) {
        read_softdog(p, mon);
    } else if (std::strcmp(p->method, "ipmi") == 0) {
        bool second = false;
        if (!read_ipmi(p, mon, &second)) return 1;
        const int32_t bound = second ? 6553 : 255;
        if (p->ipmimaxtime > bound) p->ipmimaxtime = bound;
    } else if (std::strcmp(p->method, "keepalive") == 0) {
        if (!pol.load("lankhb")) return 1;
        if (!read_keepalive(p, pol, mon)) return 1;
        get_text(per_mon(p, "/parameters/action"), p->action, "RESET");
        get_int(mon("ka/sendcount"), p->sendcount, 2);
        pol.release("lankhb");
    } else if (std::strcmp(p->method, "ipmi(Tallmast Option)") == 0) {
        get_int(mon("ipmimaxtime"), p->ipmimaxtime, 255);
        if (p->ipmimaxtime > 255) p->ipmimaxtime = 255;
        if (moxxml::Read r = moxxml::read_text(mon("iofencingaction").c_str(), p->action); r.ok()) {
            UTR(2, "xmllib_get_value(action=%s) (ret=%d)", p->action, r.code);
        } else {
            UTR(2, "xmllib_get_value(%s) failed. (ret=%d)", mon("iofencingaction").c_str(), r.code);
            std::snprintf(p->action, sizeof p->action, "IOFENCING");
        }
    }

    get_int(per_mon(p, "/parameters/repopen"), p->repopen, 0);
    get_int(per_mon(p, "/parameters/recovery/open/unlink"), p->unlink, 1);
    get_int(per_mon(p, "/parameters/truncate"), p->truncate, 0);
    get_int(per_mon(p, "/parameters/repwrite"), p->repwrite, 0);
    get_int(per_mon(p, "/parameters/writesize"), p->writesize, 2000000);
    get_int(per_mon(p, "/parameters/mkthread"), p->mkthread, 0);

    if (!pol.load("rm")) return 1;
    get_int("/root/cluster/delaywarn/monitor", p->timedelay, 80);
    pol.release("rm");

    if (!get_required("/root/all/path", p->inspath)) {
        userw_result_word("userw_xml_get_config");
        return 1;
    }
    if (p->repopen == 1) {
        char tmpl[1024] = "";
        get_text(mon("optdev"), tmpl, "%s/work/userw");
        const std::string optdev = userw_fill(tmpl, "%s", p->inspath);
        if (!cs::copy_field(p->optdev, optdev))
            UTR(1, "optdev too long, cut. (%s)", optdev.c_str());
    }
    if (p->usehb == 1) {
        int to = 0;
        int itv = 0;
        if (int r = userw_xml_get_hb(&to, &itv); r != 0) {
            UTR(1, "userw_xml_get_hb(%p) failed. (ret=%d)", static_cast<void*>(p), r);
            userw_result_word("userw_xml_get_hb()");
            return 1;
        }
        p->timeout = round_up_seconds(to);
        p->interval = round_up_seconds(itv);
    } else {
        get_int(per_mon(p, "/polling/interval"), p->interval, 3);
        get_int(per_mon(p, "/polling/timeout"), p->timeout, 90);
    }
    if (p->repopen == 1 && !ensure_optdev(p)) return 1;
    trace_settings(p);
    return 0;
}

int haltp_xml_get_config(USERW_INFO* p) {
    Policies pol;
    if (!pol.load("cluster")) return 1;
    int32_t use = 1;
    get_int("/root/cluster/haltp", use, 1);
    pol.release("cluster");
    if (use == 0) {
        UTR(1, "not use haltp configuration. (haltp=%d)", use);
        userw_result_word("haltp configuration conflict");
        return 1;
    }
    if (!pol.load("haltp")) return 1;
    get_int(halt("nice"), p->nice, -20);
    get_int(halt("sched/schedule"), p->schedule, 1);
    get_int(halt("sched/priority"), p->p, 1);
    get_text(halt("method"), p->method, "softdog");
    get_int(halt("term"), p->term, 0);
    get_int(halt("usehb"), p->usehb, 1);

    if (std::strcmp(p->method, "ipmi") == 0) {
        bool second = false;
        if (!read_ipmi(p, halt, &second)) return 1;
    } else if (std::strcmp(p->method, "softdog") == 0) {
        read_softdog(p, halt);
    } else if (std::strcmp(p->method, "keepalive") == 0) {
        if (!pol.load("all") || !pol.load("userw") || !pol.load("lankhb")) return 1;
        if (!get_required("/root/all/path", p->inspath)) {
            userw_result_word("xmllib_get_config()");
            return 1;
        }
        if (!get_required("/root/all/edition", p->edition)) {
            userw_result_word("xmllib_get_value");
            return 1;
        }
        if (!read_keepalive(p, pol, halt)) return 1;
        get_text(halt("action"), p->action, "RESET");
        get_int(halt("ka/sendcount"), p->sendcount, 2);
        pol.release("lankhb");
        pol.release("userw");
        pol.release("all");
    } else if (std::strcmp(p->method, "ipmi(Tallmast Option)") == 0) {
        get_int(halt("ipmimaxtime"), p->ipmimaxtime, 255);
        get_text(halt("iofencingaction"), p->action, "IOFENCING");
    }

    if (p->usehb == 1) {
        int to = 0;
        int itv = 0;
        if (int r = userw_xml_get_hb(&to, &itv); r != 0) {
            UTR(1, "userw_xml_get_hb(%p) failed. (ret=%d)", static_cast<void*>(p), r);
            p->timeout = 90;
        } else {
            p->timeout = round_up_seconds(to);
        }
    } else {
        get_int(halt("timeout"), p->timeout, 90);
    }
    pol.release("haltp");
    UTR(4, "nice:     %d", p->nice);
    UTR(4, "schedule: %d", p->schedule);
    UTR(4, "priority: %d", p->p);
    UTR(4, "method:   %s", p->method);
    if (std::strcmp(p->method, "softdog") == 0) {
        UTR(4, "driver:   %s", p->driver);
        UTR(4, "driverpath: %s", p->driverpath);
        UTR(4, "sdriverpath: %s", p->sdriverpath);
        UTR(4, "mknod:    %s", p->mknodcmd);
        UTR(4, "insmod:   %s", p->insmodcmd);
        UTR(4, "rmmod:    %s", p->rmmodcmd);
        UTR(4, "nowayout: %d", p->fnowayout);
        UTR(4, "openrty: %d", p->openrty);
    }
    UTR(4, "term: %d", p->term);
    UTR(4, "timeout: %d", p->timeout);
    return 0;
}
