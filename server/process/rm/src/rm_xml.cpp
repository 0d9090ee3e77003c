// Configuration access of the resource monitor: library wrappers with the list of loaded
// policies, the readers of the daemon-wide settings, the enumerations and the lookup of a
// resource's group. A default here is what the daemon puts in place when neither the
// configuration nor a loaded policy has the key.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cs_conf.h"
#include "cs_os.h"
#include "cs_procstr.h"
#include "cs_text.h"
#include "moxipc.h"
#include "moxxml.h"
#include "moxxml_settings.h"
#include "rm.h"

namespace {

std::mutex grmpolmtx;
std::vector<std::string> gprmpolref;  // loaded policy types, in loading order

void copy_text(char* dest, std::size_t size, const char* src) {
    rm_strcopy(dest, size, src);
}

bool req_int(const char* key, int* field) {
    int ret = rm_get_int(key, field);
    if (ret != 0) RMLOG(1, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", ret, key, 4);
    return ret == 0;
}

bool req_text(const char* key, char* field, int size) {
    int ret = rm_get_text(key, field, size);
    if (ret != 0) RMLOG(1, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", ret, key, size);
    return ret == 0;
}

using moxxml::at;
using moxxml::Type;
using Own = RM_MYPOLICY_INFO;

// Groups in the order they were always read, each logged at one level; a value out of range
// is replaced and logged under the setting's own line.
// clang-format off
constexpr moxxml::Setting<Own> kOwnHead[] = {
    {"/root/rm/type", Type::text, "", INT_MIN, INT_MAX, true, at<&Own::type>},
    {"/root/rm/path", Type::text, "", INT_MIN, INT_MAX, true, at<&Own::path>},
    {"/root/rm/log/level", Type::integer, 0, INT_MIN, INT_MAX, true, at<&Own::loglevel>},
    {"/root/rm/log/size", Type::integer, 0, INT_MIN, INT_MAX, true, at<&Own::logsize>},
    // Only a size between 0 and the minimum is raised, at another level: checked after.
    {"/root/rm/thread/stacksize", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&Own::stacksize>},
};
constexpr moxxml::Setting<Own> kOwnRetries[] = {
    {"/root/rm/nomem/retry", Type::integer, 10, 1, INT_MAX, false,
     at<&Own::nomemretry>, {10, "invalid nomem retry. (val=%d)"}},
    {"/root/rm/nomem/interval", Type::integer, 1000, 10, INT_MAX, false,
     at<&Own::nomemintv>, {1000, "invalid nomem interval. (val=%d)"}},
    {"/root/rm/recovery/retry", Type::integer, 0, INT_MIN, INT_MAX, true, at<&Own::rcretry>},
    {"/root/rm/recovery/interval", Type::integer, 0, INT_MIN, INT_MAX, true, at<&Own::rcintv>},
    {"/root/cluster/monitors/ratio/interval", Type::integer, 1, 1, 10, true,
     at<&Own::monintv_r>, {1, "invalid interval ratio. (val=%d)"}},
};
constexpr moxxml::Setting<RM_ELOG_INFO> kOwnElog[] = {
    {"/root/rm/elog/path", Type::text, "", INT_MIN, INT_MAX, true, at<&RM_ELOG_INFO::scr>},
    {"/root/rm/elog/arcpath", Type::text, "", INT_MIN, INT_MAX, true, at<&RM_ELOG_INFO::arc>},
    {"/root/rm/elog/rotate", Type::integer, 10, INT_MIN, INT_MAX, false,
     at<&RM_ELOG_INFO::rotate>},
    {"/root/rm/elog/pattern", Type::integer, 1, INT_MIN, INT_MAX, false,
     at<&RM_ELOG_INFO::pattern>},
    {"/root/rm/elog/reset", Type::integer, 1800, INT_MIN, INT_MAX, false,
     at<&RM_ELOG_INFO::reset>},
};
constexpr moxxml::Setting<Own> kOwnTail[] = {
    {"/root/rm/dlog/path", Type::text, "", INT_MIN, INT_MAX, true, at<&Own::eispath>},
    {"/root/rm/polling/reconfirmation/intvflg", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&Own::breconf_intv>},
    {"/root/rm/polling/kill", Type::integer, 15, INT_MIN, INT_MAX, false, at<&Own::sig>},
    {"/root/rm/monvmw/margin", Type::integer, 5, INT_MIN, INT_MAX, false, at<&Own::intmargin>},
};
// Logged at level 2.
constexpr moxxml::Setting<Own> kOwnAgent[] = {
    {"/root/rm/agent/retrynum", Type::integer, 3, 1, INT_MAX, false,
     at<&Own::agentmonretry>, {3, "agent proc retrynum  is invalid (%d)."}},
    {"/root/rm/agent/interval", Type::integer, 10, 1, INT_MAX, false,
     at<&Own::agentmonint>, {10, "agent proc interval is invalid (%d)."}},
    {"/root/rm/errordetect/norecovery", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&Own::norecovery>},
    {"/root/rm/healthchk/margin", Type::integer, 10, INT_MIN, INT_MAX, false,
     at<&Own::chkmargin>},
};

// The cluster policy's values, logged at level 1; the stamp of the health check is taken
// between the two groups.
constexpr moxxml::Setting<RM_CONF_INFO> kClusterConf[] = {
    {"/root/cluster/survive/monitor", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&RM_CONF_INFO::chksurvive>},
    {"/root/cluster/sysinfo/collect", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&RM_CONF_INFO::getsysinfo>},
};
constexpr moxxml::Setting<RM_HCHECK_INFO> kHealthCheckUse[] = {
    {"/root/cluster/healthcheck/use", Type::integer, 1, INT_MIN, INT_MAX, false,
     at<&RM_HCHECK_INFO::use>},
};
constexpr moxxml::Setting<RM_HCHECK_INFO> kHealthCheckTimes[] = {
    {"/root/cluster/healthcheck/retry", Type::integer, 10, 0, INT_MAX, false,
     at<&RM_HCHECK_INFO::retry>, {10, "invalid hchkretry(%d):change to %d"}},
    {"/root/cluster/healthcheck/interval", Type::integer, 60, 1, INT_MAX, false,
     at<&RM_HCHECK_INFO::interval>, {60, "invalid hchkintv(%d):change to %d"}},
};
// clang-format on

template <int Level>
void report(const moxxml::Failure& f) {
    if (f.message != nullptr) {
        RMLOG(Level, "%s", moxxml::correction_line(f).c_str());
        return;
    }
    RMLOG(Level, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", f.code, f.path.c_str(),
          f.size);
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct EnumSpec {
    const char* what;
    bool accept_missing;  // answer 4 (no such element) is an empty list
    int empty_level;
    const char* empty_what;  // logged as "<what> (size=N)" when the list is empty
    int empty_result;
};

int enum_values(const std::string& key, const EnumSpec& spec, char** list, int* count) {
    *list = nullptr;
    *count = 0;
    int size = 0;
    int ret = xmllib_enum_value(key.c_str(), nullptr, &size);
    if (ret == 4 && spec.accept_missing) {
        size = 0;
    } else if (ret != 0 && ret != 3) {
        RMLOG(1, "xmllib_enum_value() failed. (ret=%#x key=%s size=%d)", ret, key.c_str(), size);
        return RM_NG;
    }
    int n = size / RM_ENUM_SIZE;
    if (n == 0) {
        RMLOG(spec.empty_level, "%s (size=%d)", spec.empty_what, size);
        return spec.empty_result;
    }
    std::vector<char> entries;
    try {
        ret = cs::read_enumeration(key.c_str(), &entries, &size);
    } catch (const std::bad_alloc&) {
        RMLOG(1, "calloc() failed. (size=%d errno=%d)", size, ENOMEM);
        return RM_NOMEM;
    }
    if (ret != 0) {
        RMLOG(1, "xmllib_enum_value() failed. (ret=%#x key=%s size=%d)", ret, key.c_str(), size);
        return RM_NG;
    }
    // The callers own the list and free it.
    n = size / RM_ENUM_SIZE;
    char* buf = static_cast<char*>(std::calloc(static_cast<std::size_t>(size), 1));
    if (buf == nullptr) {
        RMLOG(1, "calloc() failed. (size=%d errno=%d)", size, errno);
        return RM_NOMEM;
    }
    std::memcpy(buf, entries.data(), static_cast<std::size_t>(size));
    for (int i = 0; i < n; ++i) RMLOG(8, "%s[%d]: %s", spec.what, i, buf + i * RM_ENUM_SIZE);
    *list = buf;
    *count = n;
    return RM_OK;
}

}  // namespace

int rm_get_int(const char* key, int* value) {
    int v = 0;
    int size = sizeof v;
    int ret = xmllib_get_value(key, 1, &v, &size);
    if (ret == 0) *value = v;
    return ret;
}

int rm_get_text(const char* key, char* buf, int size) {
    int sz = size;
    return xmllib_get_value(key, 0, buf, &sz);
}

int rm_xml_init() {
    int ret = xmllib_init(RM_TYPE);
    if (ret != 0) {
        RMLOG(1, "xmllib_init() failed. (ret=%#x)", ret);
        return RM_NG;
    }
    return RM_OK;
}

int rm_xml_term() {
    int ret = xmllib_term();
    if (ret != 0) {
        RMLOG(1, "xmllib_term() failed. (ret=%#x)", ret);
        return RM_NG;
    }
    return RM_OK;
}

int rm_xml_loadconfig(const char* path, void** handle) {
    int ret = 0;
    if (path == nullptr) {
        ret = xmllib_load_config();
    } else {
        if (handle == nullptr) {
            RMLOG(1, "invalid parameter. (hdl=%p)", static_cast<void*>(handle));
            return RM_NG;
        }
        RMLOG(4, "config path -> %s)", path);
        MOXXML_XMLDOC* doc = nullptr;
        ret = xmllib_load_pathconfig(path, &doc);
        if (ret == 0) *handle = doc;
    }
    if (ret != 0) {
        RMLOG(1, "xmllib_load_config() failed. (ret=%#x)", ret);
        return RM_NG;
    }
    return RM_OK;
}

int rm_xml_unloadconfig(void* handle) {
    int ret = handle == nullptr ? xmllib_unload_config()
                                : xmllib_unload_pathconfig(static_cast<MOXXML_XMLDOC*>(handle));
    if (ret != 0) {
        RMLOG(1, "xmllib_unload_config() failed. (ret=%#x)", ret);
        return RM_NG;
    }
    return RM_OK;
}

int rm_xml_loadpolicy(const char* type) {
    if (type == nullptr) return RM_NG;
    std::lock_guard lock(grmpolmtx);
    for (const std::string& t : gprmpolref) {
        if (t == type) {
            RMLOG(2, "already loaded. (type=%s)", type);
            return RM_OK;
        }
    }
    int ret = xmllib_load_policy(type);
    if (ret != 0) {
        RMLOG(1, "xmllib_load_policy() failed. (ret=%#x type=%s)", ret, type);
        return RM_NG;
    }
    gprmpolref.emplace_back(std::string(type).substr(0, 31));
    RMLOG(8, "end - (ret=%d ldnum=%zu)", 0, gprmpolref.size());
    return RM_OK;
}

int rm_xml_unloadpolicy(const char* type) {
    std::lock_guard lock(grmpolmtx);
    int result = RM_OK;
    for (auto it = gprmpolref.begin(); it != gprmpolref.end();) {
        if (type != nullptr && *it != type) {
            ++it;
            continue;
        }
        int ret = xmllib_unload_policy(it->c_str());
        bool one = type != nullptr;
        if (ret != 0) {
            RMLOG(1, "xmllib_unload_policy() failed. (ret=%#x type=%s)", ret, it->c_str());
            result = RM_NG;
            ++it;
        } else {
            it = gprmpolref.erase(it);
        }
        if (one) break;
    }
    return result;
}

int rm_xml_getclsinfo() {
    // Started from the copy in force and published on every path, as the policy is.
    RM_SETTINGS next = *rm_settings();
    struct Publish {
        const RM_SETTINGS& s;
        ~Publish() { rm_publish_settings(s); }
    } publish{next};
    if (!req_int("/root/cluster/bootwait", &next.conf.nbootw)) return RM_NG;
    int result = RM_OK;
    int ret = rm_get_int("/root/cluster/heartbeat/timeout", &next.conf.nhbto);
    if (ret != 0) {
        RMLOG(1, "xmllib_get_value() value. (ret=%#x key=%s size=%d)", ret,
              "/root/cluster/heartbeat/timeout", 4);
        result = RM_NG;
    }
    char key[512];
    std::snprintf(key, sizeof key, "/root/server@%s/priority", grmhostname);
    if (!req_int(key, &grmhostpri)) return RM_NG;
    ret = xmllib_load_policy("cluster");
    if (ret != 0) {
        RMLOG(1, "xmllib_load_policy(cluster) failed(ret:%d)", ret);
        next.conf.chksurvive = 0;
        next.conf.getsysinfo = 0;
        next.hcheck.use = 0;
        return result;
    }
    moxxml::read(kClusterConf, next.conf, report<1>);
    moxxml::read(kHealthCheckUse, next.hcheck, report<1>);
    if (next.hcheck.use != 0) {
        auto stamp = static_cast<int>(rm_ticks());
        ret = shmcm_sethealthcheck(RM_TYPE, stamp);
        if (ret != 0) {
            RMLOG(1, "shmcm_sethealthcheck() failed(ret:%d). ignore.", ret);
        } else {
            RMLOG(4, "shmcm_sethealthcheck(0x%lx).", static_cast<unsigned long>(stamp));
        }
    }
    moxxml::read(kHealthCheckTimes, next.hcheck, report<1>);
    RMLOG(4, "healthcheck(use:%d,interval:%d,retry:%d)", next.hcheck.use, next.hcheck.interval,
          next.hcheck.retry);
    ret = xmllib_unload_policy("cluster");
    if (ret != 0) RMLOG(1, "xmllib_unload_policy(cluster) failed(ret:%d)", ret);
    return result;
}

int rm_xml_getallpolicy() {
    // Started from the copy in force and published on every path, as the policy is.
    RM_SETTINGS next = *rm_settings();
    struct Publish {
        const RM_SETTINGS& s;
        ~Publish() { rm_publish_settings(s); }
    } publish{next};
    // One byte short of the field: the "/" appended must fit, and a longer path is refused
    // by the read instead of losing its end.
    char path[sizeof next.allpol.instpath - 1] = {};
    if (!req_text("/root/all/path", path, sizeof path)) return RM_NG;
    std::snprintf(next.allpol.instpath, sizeof next.allpol.instpath, "%s/", path);
    if (!req_text("/root/all/version", next.allpol.szversion, sizeof next.allpol.szversion))
        return RM_NG;
    next.allpol.szmajorver[0] = '\0';
    if (const char* dot = std::strchr(next.allpol.szversion, '.')) {
        std::snprintf(next.allpol.szmajorver, sizeof next.allpol.szmajorver, "%.*s",
                      static_cast<int>(dot - next.allpol.szversion), next.allpol.szversion);
    }
    if (!req_int("/root/all/num/monitor", &next.allpol.nmaxrsc)) return RM_NG;

    // A missing lsb_release leaves the values of /etc/os-release (or the defaults).
    const cs::OsIdentity& os = cs::os_identity();
    auto start_errno = [](const cs::ChildResult& r) {
        return r.end == cs::ChildEnd::not_started ? r.value : 0;
    };
    const cs::ChildResult& name_run = os.description.result;
    if (auto line = os.description.first_line(); !line) {
        const std::string& name = os.description.missing() ? os.name : std::string("Linux");
        RMLOG(1, "popen failed(errno:%d)->use(%s)", start_errno(name_run), name.c_str());
        copy_text(next.allpol.osname, sizeof next.allpol.osname, name.c_str());
    } else if (WIFSIGNALED(name_run.wait_status)) {
        RMLOG(1, "Command(OS name) failed. (ret=%d)", name_run.wait_status);
        copy_text(next.allpol.osname, sizeof next.allpol.osname, line->c_str());
    } else if (WEXITSTATUS(name_run.wait_status) != 0) {
        RMLOG(1, "Command(OS name) failed. (ret=%d)", WEXITSTATUS(name_run.wait_status));
        copy_text(next.allpol.osname, sizeof next.allpol.osname, "Linux");
    } else {
        copy_text(next.allpol.osname, sizeof next.allpol.osname, line->c_str());
    }
    const cs::ChildResult& ver_run = os.release.result;
    if (auto line = os.release.first_line(); !line) {
        RMLOG(1, "popen(OS ver) failed. (errno=%d)", start_errno(ver_run));
        copy_text(next.allpol.osversion, sizeof next.allpol.osversion,
                  os.release.missing() ? os.version.c_str() : "");
    } else {
        if (!WIFEXITED(ver_run.wait_status) || WEXITSTATUS(ver_run.wait_status) != 0)
            RMLOG(1, "Command(OS ver) failed. (ret=%d)", ver_run.wait_status);
        copy_text(next.allpol.osversion, sizeof next.allpol.osversion, line->c_str());
    }
    RMLOG(8, "instpath=%s version=%s major=%s os=%s/%s max=%d", next.allpol.instpath,
          next.allpol.szversion, next.allpol.szmajorver, next.allpol.osname, next.allpol.osversion,
          next.allpol.nmaxrsc);
    return RM_OK;
}

int rm_xml_getmypolicy() {
    // Started from the copy in force, and published on every path: a read that fails leaves
    // what it read before the failure in force as the daemon ends.
    RM_MYPOLICY_INFO p = *rm_policy();
    struct Publish {
        const RM_MYPOLICY_INFO& p;
        ~Publish() { rm_publish_policy(p); }
    } publish{p};
    if (!moxxml::read(kOwnHead, p, report<1>)) return RM_NG;
    if (p.stacksize > 0 && p.stacksize < 16384) {
        RMLOG(2, "invalid thread stacksize. (val=%d->%d)", p.stacksize, 16384);
        p.stacksize = 16384;
    }
    if (!moxxml::read(kOwnRetries, p, report<1>) || !moxxml::read(kOwnElog, p.elog, report<1>) ||
        !moxxml::read(kOwnTail, p, report<1>))
        return RM_NG;

    const std::string inst = rm_settings()->allpol.instpath;
    const std::string fallback = inst + "work/";
    char arc[1024] = {};
    std::string eipath;
    int ret = rm_get_text("/root/rm/dlog/arcpath", arc, sizeof arc);
    if (ret != 0) {
        RMLOG(2, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", ret,
              "/root/rm/dlog/arcpath", static_cast<int>(sizeof arc));
        eipath = fallback;
    } else {
        eipath = arc[0] == '/' ? std::string(arc) : inst + arc;
        if (!is_dir(eipath)) {
            RMLOG(2, "dir() is not exist.(path=%s)", eipath.c_str());
            eipath = fallback;
        }
    }
    if (eipath.empty() || eipath.back() != '/') eipath += '/';
    RMLOG(4, "errdetail logpath=%s", eipath.c_str());
    eipath += "rm";
    copy_text(p.eipath, sizeof p.eipath, eipath.c_str());

    moxxml::read(kOwnAgent, p, report<2>);
    return RM_OK;
}

int rm_xml_getregpolicy() {
    // Started from the copy in force and published on every path, as the policy is.
    RM_SETTINGS next = *rm_settings();
    struct Publish {
        const RM_SETTINGS& s;
        ~Publish() { rm_publish_settings(s); }
    } publish{next};
    RM_REGPOLICY_INFO& r = next.regpol;
    int ret = rm_get_text("/root/reg/rm/halt/file", r.file, sizeof r.file);
    if (ret != 0)
        RMLOG(1, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", ret,
              "/root/reg/rm/halt/file", 255);
    req_int("/root/reg/rm/halt/lock", &r.lock);
    req_int("/root/reg/rm/halt/count", &r.count);
    req_int("/root/reg/rm/halt/reset", &r.reset);
    ret = rm_get_text("/root/reg/monitor/monitor_t/file", r.errfile, sizeof r.errfile);
    if (ret != 0)
        RMLOG(1, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", ret,
              "/root/reg/monitor/monitor_t/file", 255);
    if (!req_int("/root/reg/monitor/monitor_t/lock", &r.errlock)) r.errlock = 0;
    RMLOG(8, "file->%s", r.file);
    RMLOG(8, "lock->%d", r.lock);
    RMLOG(8, "count->%d", r.count);
    RMLOG(8, "reset->%d", r.reset);
    RMLOG(8, "errfile->%s", r.errfile);
    RMLOG(8, "errlock->%d", r.errlock);
    return RM_OK;
}

int rm_xml_enum_srv(char** list, int* count) {
    return enum_values("/root/server", {"srv", false, 2, "server is unregistered.", RM_NG}, list,
                       count);
}

int rm_xml_enum_monsrv(const char* type, const char* name, char** list, int* count) {
    std::string key = std::string("/root/monitor/") + type + "@" + name + "/polling/servers";
    return enum_values(key, {"srvid", true, 8, "unregistered monitoring server.", RM_OK}, list,
                       count);
}

int rm_xml_enum_montype(char** list, int* count) {
    return enum_values("/root/monitor/types", {"type", true, 2, "monitor is unregistered.", RM_OK},
                       list, count);
}

int rm_xml_enum_monname(const char* type, char** list, int* count) {
    std::string key = std::string("/root/monitor/") + type;
    return enum_values(key, {type, false, 2, "invalid monitor. (size=%d)", RM_OK}, list, count);
}

int rm_xml_enum_grp(char** list, int* count) {
    return enum_values("/root/group", {"grp", false, 2, "group is unregistered.", RM_OK}, list,
                       count);
}

int rm_xml_enum_rsc(const char* grp, char** list, int* count) {
    std::string key = std::string("/root/group@") + grp + "/resource";
    int ret = enum_values(key, {"rsc", false, 2, "resource is unregistered.", RM_OK}, list, count);
    if (ret != RM_OK) return ret;
    for (int i = 0; i < *count; ++i) {
        char* entry = *list + i * RM_ENUM_SIZE;
        const char* at = std::strchr(entry, '@');
        if (at == nullptr) {
            RMLOG(1, "invalid resource. (rsc[%d] -> %s)", i, entry);
            continue;
        }
        char name[32] = {};
        if (!cs::copy_field(name, at + 1)) RMLOG(1, "resource name too long, cut. (%s)", at + 1);
        std::memset(entry, 0, RM_ENUM_SIZE);
        std::memcpy(entry, name, sizeof name);
    }
    return RM_OK;
}

int rm_rsctogrp(const char* prsc, char* pgrp) {
    char* grps = nullptr;
    int ngrp = 0;
    int ret = rm_xml_enum_grp(&grps, &ngrp);
    if (ret != RM_OK) {
        RMLOG(1, "rm_xml_enum_grp() failed. (ret=%d key=%s size=%d)", ret, "/root/group", 0);
        return RM_NG;
    }
    int result = RM_NG;
    int nrsc = 0;
    for (int g = 0; g < ngrp && result != RM_OK; ++g) {
        const char* grp = grps + g * RM_ENUM_SIZE;
        char* rscs = nullptr;
        ret = rm_xml_enum_rsc(grp, &rscs, &nrsc);
        if (ret != RM_OK) {
            RMLOG(1, "rm_xml_enum_rsc() failed. (ret=%d grp=%s)", ret, grp);
            continue;
        }
        for (int r = 0; r < nrsc; ++r) {
            if (std::strcmp(rscs + r * RM_ENUM_SIZE, prsc) == 0) {
                if (cs::copy_field(pgrp, 32, grp)) {
                    RMLOG(8, "%s->%s", prsc, pgrp);
                    result = RM_OK;
                } else {
                    RMLOG(1, "group name too long. (%s)", grp);
                    pgrp[0] = '\0';
                }
                break;
            }
        }
        std::free(rscs);
    }
    if (result != RM_OK) RMLOG(1, "not found group. (grpnum=%d rscnum=%d)", ngrp, nrsc);
    std::free(grps);
    return result;
}
