// Settings of the transaction server: the "all" and "trnsv" policies and the configuration
// file, read once at start into the records every handler reads without locks, and the
// identify-alert settings of the "cluster" policy that start-up validates.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "cs.h"
#include "cs_child.h"
#include "cs_os.h"
#include "cs_run.h"
#include "moxxml.h"
#include "moxxml_settings.h"
#include "trnsv.h"

TRNSV_RSCCTRL_INFO gtrnsvrscctrl;
TRNSV_CIALERT_INFO gciconf;

namespace {

moxxml::Snapshot<TRNSV_SETTINGS>& published() {
    static moxxml::Snapshot<TRNSV_SETTINGS> settings;
    static std::once_flag defaults;
    std::call_once(defaults, [] { settings.publish(TRNSV_SETTINGS{}); });
    return settings;
}

std::mutex gldpolmtx;
std::vector<std::string> gldpol;  // policy types loaded so far

// A query's first output line, without one pair of quotes; *ok false (and the failure
// logged) when it could not be run or failed.
std::string first_line(const cs::OsQuery& q, const char* arg, const std::string& used, bool* ok) {
    const cs::ChildResult& r = q.result;
    *ok = r.ok();
    if (!*ok) {
        int status = r.end == cs::ChildEnd::timed_out ? kRunTimedOut
                     : r.end == cs::ChildEnd::exited  ? r.value
                                                      : -1;
        int err = r.end == cs::ChildEnd::not_started ? r.value : 0;
        TRNSVLOG(2, "cmd(%s %s -s) failed(ret:%d,errno:%d)->use(%s)", "/usr/bin/lsb_release", arg,
                 status, err, used.c_str());
        return {};
    }
    std::string out = q.first_line().value_or("");
    if (!out.empty() && out.front() == '"') out.erase(0, 1);
    if (!out.empty() && out.back() == '"') out.pop_back();
    return out;
}

void copy_text(char* dst, size_t cap, const std::string& s) {
    std::memset(dst, 0, cap);
    std::memcpy(dst, s.data(), std::min(s.size(), cap - 1));
}

bool req_int(const char* key, int* v) {
    int rc = trnsv_get_int(key, v);
    if (rc != 0) TRNSVLOG(1, "xmllib_get_value() failed. (ret=%#x key=%s)", rc, key);
    return rc == 0;
}

bool req_str(const char* key, char* buf, int size) {
    int rc = trnsv_get_str(key, buf, size);
    if (rc != 0) TRNSVLOG(1, "xmllib_get_value() failed. (ret=%#x key=%s)", rc, key);
    return rc == 0;
}

// An optional integer of an entry: a failure is logged and leaves 0.
int opt_int(const char* key) {
    int v = 0;
    if (trnsv_get_int(key, &v) != 0) {
        TRNSVLOG(1, "xmllib_get_value() failed, use 0. (key=%s)", key);
        v = 0;
    }
    return v;
}

bool entry_present(const char* key) {
    char buf[256];
    return trnsv_get_str(key, buf, sizeof buf) == 0;
}

bool get_allpolicy(TRNSV_SETTINGS& settings) {
    TRNSV_ALLPOL_INFO& all = settings.allpol;
    if (!req_str("/root/all/path", all.inspath, sizeof all.inspath) ||
        !req_str("/root/all/edition", all.clsinfo.edition, sizeof all.clsinfo.edition) ||
        !req_str("/root/all/version", all.clsinfo.version, sizeof all.clsinfo.version))
        return false;
    std::snprintf(all.instpath, sizeof all.instpath, "%s/", all.inspath);
    if (trnsv_get_int("/root/all/num/server", &all.svrnum) != 0) {
        TRNSVLOG(1, "xmllib_get_value() failed. (key=/root/all/num/server)");
    } else if (all.svrnum + 8 > settings.maxclt) {
        settings.maxclt = all.svrnum + 8;
        TRNSVLOG(4, "*** max client->%d ***", settings.maxclt);
    }
    gtrnsvrscctrl.tckconf = gtrnsvclktk;
    const cs::OsIdentity& os = cs::os_identity();
    // A missing lsb_release leaves the values of /etc/os-release (or the defaults).
    const std::string& used = os.description.missing() ? os.name : std::string("Linux");
    bool ok = false;
    std::string name = first_line(os.description, "-d", used, &ok);
    std::string ver = ok ? first_line(os.release, "-r", used, &ok) : std::string();
    if (!ok && os.description.missing()) {
        name = os.name;
        ver = os.version;
    } else if (!ok) {
        name = "Linux";
        ver.clear();
    }
    copy_text(gtrnsvrscctrl.osname, sizeof gtrnsvrscctrl.osname, name);
    copy_text(gtrnsvrscctrl.osver, sizeof gtrnsvrscctrl.osver, ver);
    if (trnsv_get_str("/root/cluster/check/chkconf", gtrnsvrscctrl.chkconf,
                      sizeof gtrnsvrscctrl.chkconf) != 0) {
        TRNSVLOG(2, "chkconf is not set, use default.");
        copy_text(gtrnsvrscctrl.chkconf, sizeof gtrnsvrscctrl.chkconf, "/work/cfmgr/up/mox.conf");
    }
    std::string chk = gtrnsvrscctrl.chkconf;
    copy_text(gtrnsvrscctrl.chkdir, sizeof gtrnsvrscctrl.chkdir, chk.substr(0, chk.rfind('/')));
    return true;
}

// Replaces the first word of a command line (a policy type) by that type's program path.
bool resolve_cmdline(char* cmd, size_t cap) {
    std::string line = cmd;
    size_t blank = line.find(' ');
    std::string type = line.substr(0, blank);
    if (trnsv_xml_loadpolicy(type.c_str()) != 0) return false;
    char path[1024] = {};
    char key[128];
    std::snprintf(key, sizeof key, "/root/%s/path", type.c_str());
    if (!req_str(key, path, sizeof path)) return false;
    std::string full = path;
    if (blank != std::string::npos) full += line.substr(blank);
    copy_text(cmd, cap, full);
    return true;
}

bool get_commands(TRNSV_POLICY_INFO& pol) {
    char key[128];
    for (int n = 1;; ++n) {
        std::snprintf(key, sizeof key, "/root/trnsv/execcmd/cmd%d/id", n);
        if (!entry_present(key)) return true;
        TRNSV_COMMAND_INFO c{};
        auto k = [&](const char* rest) {
            std::snprintf(key, sizeof key, "/root/trnsv/execcmd/cmd%d/%s", n, rest);
            return key;
        };
        if (!req_str(k("id"), c.id, sizeof c.id) || !req_str(k("cmdline"), c.cmd, sizeof c.cmd) ||
            !req_int(k("timeout/exec"), &c.timeout_exec) ||
            !req_int(k("timeout/comm"), &c.timeout_comm) || !req_int(k("retry"), &c.retry))
            return false;
        c.exclusive = opt_int(k("exclusive"));
        c.procprio = opt_int(k("proctrl/priority"));
        if (!resolve_cmdline(c.cmd, sizeof c.cmd)) return false;
        pol.cmdinfo.push_back(c);
    }
}

bool get_scripts(TRNSV_POLICY_INFO& pol, const TRNSV_ALLPOL_INFO& all) {
    char key[128];
    for (int n = 1;; ++n) {
        std::snprintf(key, sizeof key, "/root/trnsv/transfile/scr%d/id", n);
        if (!entry_present(key)) return true;
        TRNSV_SCRIPT_INFO s{};
        auto k = [&](const char* rest) {
            std::snprintf(key, sizeof key, "/root/trnsv/transfile/scr%d/%s", n, rest);
            return key;
        };
        if (!req_str(k("id"), s.id, sizeof s.id) ||
            !req_str(k("collect/cmdline"), s.scrpath[0], sizeof s.scrpath[0]) ||
            !req_str(k("collect/wkdir"), s.wkdir[0], sizeof s.wkdir[0]))
            return false;
        s.exclusive[0] = opt_int(k("collect/exclusive"));
        s.procprio[0] = opt_int(k("collect/proctrl/priority"));
        if (!req_str(k("delivery/cmdline"), s.scrpath[1], sizeof s.scrpath[1]) ||
            !req_str(k("delivery/wkdir"), s.wkdir[1], sizeof s.wkdir[1]) ||
            !req_str(k("delivery/extractdir"), s.extractdir, sizeof s.extractdir))
            return false;
        std::string extract = std::string(all.inspath) + s.extractdir;
        if (cs_rmdir(extract.c_str(), gtrnsvloghdl) != 0)
            TRNSVLOG(2, "cs_rmdir() failed. (path=%s)", extract.c_str());
        if (!req_str(k("arname"), s.arname, sizeof s.arname) ||
            !req_int(k("timeout/exec"), &s.timeout_exec) ||
            !req_int(k("timeout/comm"), &s.timeout_comm) || !req_int(k("retry"), &s.retry))
            return false;
        s.exclusive[1] = opt_int(k("delivery/exclusive"));
        s.procprio[1] = opt_int(k("delivery/proctrl/priority"));
        pol.scrinfo.push_back(s);
    }
}

bool get_plugin_tables(TRNSV_POLICY_INFO& pol) {
    char key[128];
    for (int n = 1;; ++n) {
        std::snprintf(key, sizeof key, "/root/trnsv/getparam/dll%d/id", n);
        if (!entry_present(key)) break;
        TRNSV_DLL_INFO d{};
        if (!req_str(key, d.id, sizeof d.id)) return false;
        std::snprintf(key, sizeof key, "/root/trnsv/getparam/dll%d/path", n);
        if (!req_str(key, d.path, sizeof d.path)) return false;
        pol.dllinfo.push_back(d);
    }
    for (int n = 1;; ++n) {
        std::snprintf(key, sizeof key, "/root/trnsv/execparam/func%d/id", n);
        if (!entry_present(key)) break;
        TRNSV_EXPAR_INFO e{};
        if (!req_str(key, e.id, sizeof e.id)) return false;
        pol.exparinfo.push_back(e);
    }
    return true;
}

using moxxml::at;
using moxxml::Type;
using P = TRNSV_POLICY_INFO;

// The policy's integers; its texts stay on req_str, which leaves one byte more of room
// than a table row does. A failed required row ends the read, as the texts' do.
// clang-format off
constexpr moxxml::Setting<P> kLog[] = {
    {"/root/trnsv/log/level", Type::integer, 0, INT_MIN, INT_MAX, true, at<&P::loglevel>},
    {"/root/trnsv/log/size", Type::integer, 0, INT_MIN, INT_MAX, true, at<&P::logsize>},
};
// Raised when between 0 and the minimum, under its own line: checked after.
constexpr moxxml::Setting<P> kStack[] = {
    {"/root/trnsv/thread/stacksize", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&P::stacksize>},
};
constexpr moxxml::Setting<P> kPackets[] = {
    {"/root/trnsv/packet/recv", Type::integer, 0, INT_MIN, INT_MAX, true,
     at<&P::recv_packet_size>},
    {"/root/trnsv/packet/send", Type::integer, 0, INT_MIN, INT_MAX, true,
     at<&P::send_packet_size>},
    {"/root/trnsv/packet/max", Type::integer, 0, INT_MIN, INT_MAX, true,
     at<&P::max_packet_size>},
    {"/root/trnsv/comm/timeout/recv", Type::integer, 0, INT_MIN, INT_MAX, true,
     at<&P::recv_timeout>},
    {"/root/trnsv/comm/timeout/send", Type::integer, 0, INT_MIN, INT_MAX, true,
     at<&P::send_timeout>},
};
// Optional bounds of what peers may hold; defaults where a policy does not say.
constexpr moxxml::Setting<P> kBounds[] = {
    {"/root/trnsv/connection/max", Type::integer, 256, 1, INT_MAX, false,
     at<&P::max_connections>},
    {"/root/trnsv/connection/peer", Type::integer, 64, 1, INT_MAX, false,
     at<&P::max_peer_connections>},
    {"/root/trnsv/connection/idle", Type::integer, 600, 1, INT_MAX, false, at<&P::idle_timeout>},
};
// clang-format on

void required(const moxxml::Failure& f) {
    TRNSVLOG(1, "xmllib_get_value() failed. (ret=%#x key=%s)", f.code, f.path.c_str());
}

bool get_mypolicy(TRNSV_POLICY_INFO& p, const TRNSV_ALLPOL_INFO& all) {
    if (!req_str("/root/trnsv/type", p.type, sizeof p.type) ||
        !req_str("/root/trnsv/version", p.version, sizeof p.version) ||
        !req_str("/root/trnsv/path", p.path, sizeof p.path) || !moxxml::read(kLog, p, required))
        return false;
    moxxml::read(kStack, p,
                 [](const moxxml::Failure&) { TRNSVLOG(2, "thread stacksize is not set."); });
    if (p.stacksize > 0 && p.stacksize < 16384) {
        TRNSVLOG(1, "invalid thread stacksize. (val=%d->%d)", p.stacksize, 16384);
        p.stacksize = 16384;
    }
    if (!moxxml::read(kPackets, p, required)) return false;
    // Sizes a reply or a read could not be made with are refused here, not at the first
    // request.
    if (p.recv_packet_size <= 0 || p.send_packet_size <= TRANS_HEADER_SIZE) {
        TRNSVLOG(1, "invalid packet size. (recv=%d send=%d)", p.recv_packet_size,
                 p.send_packet_size);
        return false;
    }
    moxxml::read(kBounds, p, [](const moxxml::Failure&) {});
    return get_commands(p) && get_scripts(p, all) && get_plugin_tables(p) &&
           req_str("/root/trnsv/dorvexac/cmdline", p.dorvexac_cmdline, sizeof p.dorvexac_cmdline) &&
           req_str("/root/trnsv/syslog/path", p.syslog_fpath, sizeof p.syslog_fpath);
}

}  // namespace

std::shared_ptr<const TRNSV_SETTINGS> trnsv_settings() {
    return published().get();
}

void trnsv_publish_settings(TRNSV_SETTINGS settings) {
    published().publish(std::move(settings));
}

bool trnsv_run_output(const std::vector<std::string>& argv, bool with_stderr, int timeout,
                      std::string* out, int* status) {
    *status = -1;
    cs::ChildSpec spec;
    spec.path = argv.front();
    spec.argv = argv;
    spec.own_process_group = true;  // a pipeline's every process goes at the bound
    // The bound holds while reading too: a command that hangs keeps its pipe open. What a
    // descendant writes after the program ended is read as well.
    cs::RunIo io;
    io.merged = with_stderr;
    io.max_output = std::string().max_size();
    io.to_end_of_file = true;
    cs::CapturedRun run = cs::run_captured(std::move(spec), std::chrono::seconds(timeout), io);
    cs::for_each_line(run.error, [&](std::string_view line) {
        TRNSVLOG(4, "%s said: %.*s", argv.front().c_str(), static_cast<int>(line.size()),
                 line.data());
    });
    *out = std::move(run.output);
    switch (run.result.end) {
        case cs::ChildEnd::exited:
            *status = run.result.value;
            return true;
        case cs::ChildEnd::timed_out:
            *status = kRunTimedOut;
            return false;
        case cs::ChildEnd::not_started:
            errno = run.result.value;
            return false;
        default:
            return false;
    }
}

int trnsv_get_int(const char* key, int* value) {
    int v = 0;
    int size = sizeof v;
    int rc = xmllib_get_value(key, MOXXML_VALUE_INT, &v, &size);
    if (rc == 0) *value = v;
    return rc;
}

int trnsv_get_str(const char* key, char* buf, int size) {
    std::memset(buf, 0, static_cast<size_t>(size));
    int len = size - 1;
    return xmllib_get_value(key, MOXXML_VALUE_STRING, buf, &len);
}

int trnsv_xml_init() {
    int rc = xmllib_init("trnsv");
    if (rc != 0) TRNSVLOG(1, "xmllib_init() failed. (ret=%d)", rc);
    return rc == 0 ? 0 : TRNSV_SYSTEM;
}

int trnsv_xml_term() {
    int rc = xmllib_term();
    if (rc != 0) TRNSVLOG(1, "xmllib_term() failed. (ret=%d)", rc);
    return rc == 0 ? 0 : TRNSV_SYSTEM;
}

int trnsv_xml_loadpolicy(const char* type) {
    std::lock_guard lock(gldpolmtx);
    if (std::find(gldpol.begin(), gldpol.end(), type) != gldpol.end()) return 0;
    int rc = xmllib_load_policy(type);
    if (rc != 0) {
        TRNSVLOG(1, "xmllib_load_policy() failed. (ret=%d type=%s)", rc, type);
        return TRNSV_SYSTEM;
    }
    gldpol.emplace_back(type);
    return 0;
}

int trnsv_xml_unloadpolicy(const char* type) {
    std::lock_guard lock(gldpolmtx);
    int ret = 0;
    for (auto it = gldpol.begin(); it != gldpol.end();) {
        if (type != nullptr && *it != type) {
            ++it;
            continue;
        }
        if (int rc = xmllib_unload_policy(it->c_str()); rc != 0) {
            TRNSVLOG(1, "xmllib_unload_policy() failed. (ret=%d type=%s)", rc, it->c_str());
            ret = TRNSV_SYSTEM;
        }
        it = gldpol.erase(it);
    }
    return ret;
}

int trnsv_xml_loadconfig() {
    int rc = xmllib_load_config();
    if (rc != 0) TRNSVLOG(2, "xmllib_load_config() failed. (ret=%d)", rc);
    return rc == 0 ? 0 : TRNSV_SYSTEM;
}

int trnsv_xml_unloadconfig() {
    int rc = xmllib_unload_config();
    if (rc != 0) TRNSVLOG(2, "xmllib_unload_config() failed. (ret=%d)", rc);
    return rc == 0 ? 0 : TRNSV_SYSTEM;
}

int trnsv_get_config() {
    if (trnsv_xml_init() != 0) return TRNSV_SYSTEM;
    bool ok = trnsv_xml_loadpolicy("all") == 0 && trnsv_xml_loadpolicy("trnsv") == 0;
    const bool config = ok && xmllib_load_config() == 0;
    if (ok && !config) TRNSVLOG(2, "configuration file not loaded, policies only.");
    TRNSV_SETTINGS next;
    ok = ok && get_allpolicy(next) && get_mypolicy(next.pol, next.allpol) &&
         req_int("/root/cluster/trns/port", &next.conf.port);
    trnsv_publish_settings(std::move(next));
    trnsv_xml_unloadpolicy(nullptr);
    if (config) xmllib_unload_config();
    if (trnsv_xml_term() != 0) ok = false;
    return ok ? 0 : TRNSV_SYSTEM;
}

int trnsv_cialert_getconf() {
    gciconf = TRNSV_CIALERT_INFO{};
    if (xmllib_init("trnsv") != 0) return TRNSV_SYSTEM;
    int ret = 0;
    if (xmllib_load_policy("cluster") != 0) {
        xmllib_term();
        return TRNSV_SYSTEM;
    }
    const bool config = xmllib_load_config() == 0;
    struct Key {
        const char* path;
        int* field;
    } keys[] = {{"/root/cluster/cialert/use", &gciconf.use},
                {"/root/cluster/cialert/interval", &gciconf.interval},
                {"/root/cluster/cialert/timeout", &gciconf.timeout},
                {"/root/cluster/cialert/objitem/server/use", &gciconf.chksv},
                {"/root/cluster/cialert/objitem/group/use", &gciconf.chkgrp},
                {"/root/cluster/cialert/objitem/monitor/use", &gciconf.chkmon}};
    for (const Key& k : keys) {
        if (!req_int(k.path, k.field)) {
            ret = TRNSV_SYSTEM;
            break;
        }
        if (k.field == &gciconf.interval && gciconf.interval <= 9) {
            TRNSVLOG(1, "cialert interval is small. (%d)", gciconf.interval);
            gciconf.interval = 10;
        }
        if (k.field == &gciconf.timeout && gciconf.timeout < 30) {
            TRNSVLOG(1, "cialert timeout is small. (%d)", gciconf.timeout);
            gciconf.timeout = 30;
        }
    }
    if (ret == 0 && gciconf.timeout < gciconf.interval) {
        TRNSVLOG(1, "cialert invalid to and int. (to=%d int=%d)", gciconf.timeout,
                 gciconf.interval);
        ret = TRNSV_BADCONF;
    }
    if (ret == 0)
        TRNSVLOG(4, "use:%d,interval:%d,timeout:%d,chksv:%d", gciconf.use, gciconf.interval,
                 gciconf.timeout, gciconf.chksv);
    xmllib_unload_policy("cluster");
    if (config) xmllib_unload_config();
    if (xmllib_term() != 0) ret = TRNSV_SYSTEM;
    return ret;
}

int trnsv_cialert_getuseflag() {
    if (xmllib_init("trnsv") != 0) return TRNSV_SYSTEM;
    if (int rc = xmllib_load_policy("cluster"); rc != 0) {
        TRNSVLOG(1, "xmllib_load_policy() failed. (ret=%d type=%s)", rc, "cluster");
        xmllib_term();
        return TRNSV_SYSTEM;
    }
    const bool config = xmllib_load_config() == 0;
    if (!config) TRNSVLOG(2, "xmllib_load_config() failed.");
    // An edited configuration file takes effect at the next pass.
    if (config && xmllib_reload_config() != 0) TRNSVLOG(2, "xmllib_reload_config() failed.");
    int ret = req_int("/root/cluster/cialert/use", &gciconf.use) ? 0 : TRNSV_SYSTEM;
    xmllib_unload_policy("cluster");
    if (config) xmllib_unload_config();
    if (xmllib_term() != 0) {
        gciconf.use = 0;
        ret = TRNSV_SYSTEM;
    }
    return ret;
}
