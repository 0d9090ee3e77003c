// Settings and configuration look-ups: the "all", "trnsv" and "trncl" policies read once
// per initialisation, the servers and their addresses, the LAN-heartbeat priority of a
// device, and the per-script and per-command reply waits.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cs_enum.h"
#include "moxxml_read.h"
#include "trncl_int.h"

namespace {
// Guards the list behind loaded_policies(). It stays locked across the library call as well, so
// that looking a type up, loading it and recording it is one step for other threads.
std::mutex gtrnclldpolmutex;
// Serialises the reply-wait and archive-name look-ups. Both start the configuration library, load
// "trnsv", read and stop the library again, and the lock spans that whole run. They load the
// policy directly, so it does not appear in loaded_policies().
std::mutex gtrnclxmlmutex;

// Policy types loaded by this library and not yet unloaded (gptrnclpolref).
std::vector<std::string>& loaded_policies() {
    // A function-local static is built on first use, so the list does not depend on the order in
    // which other globals are built. The reference is used while gtrnclldpolmutex is held.
    static std::vector<std::string> list;
    return list;
}

// The largest int, so it sorts last. It is the result when no LAN heartbeat can be listed, and
// then it carries neither of the marks below.
constexpr int kNoPriority = 0x7fffffff;
// Or-ed into the priority of devices 100 to 199, which puts them behind lower devices with small
// priorities. Device 100 with priority 100 becomes 0x1000064.
constexpr int kHighRangeMark = 0x1000000;
// Or-ed in for device numbers below 0 or above 199, one bit higher than the mark before, so that
// these sort behind both ranges.
constexpr int kOutOfRangeMark = 0x2000000;
// Reply wait handed out when the id has no entry or its timeout cannot be read.
constexpr int kDefaultReswait = 600;

// Returns the reader's own code, 0 on success, and not a TRNCL_RET_ value: callers compare with 0
// and choose their own result. A failure is logged here, so they need not log it again.
int get_text(const char* key, char* buf, int size) {
    const moxxml::Read r = moxxml::read_text(key, {buf, static_cast<size_t>(size)});
    if (!r.ok())
        TRNCLLOG(1, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", r.code, key, size);
    return r.code;
}

// log_level is the level of the failure message, and 0 or less silences it. Required settings use
// the default 1, the optional usedns uses 2, and the probing of heartbeat devices uses 8.
int get_int(const char* key, int* value, int log_level = 1) {
    const moxxml::Read r = moxxml::read_int(key, *value);
    if (!r.ok() && log_level > 0)
        TRNCLLOG(log_level, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", r.code, key,
                 static_cast<int>(sizeof(int32_t)));
    return r.code;
}

// Enumerates an element list into 256-byte name slots.
int enum_names(const char* key, std::vector<char>& names, int* pcount, int warn_level) {
    *pcount = 0;
    // Asking with a null buffer and size 0 gets the number of bytes needed, so "not enough size"
    // is the expected answer here and not an error.
    int size = 0;
    int rc = xmllib_enum_value(key, nullptr, &size);
    // Names are fetched only when there is something to fetch. A plain success keeps size as
    // reported, and other codes fall through to the failure branch. The byte size then gives the
    // count: 768 bytes in 256-byte slots are 3 names.
    if (rc == MOX_XMLERR_NOTENOUGH_SIZE && size > 0) {
        rc = cs::read_enumeration(key, &names, &size);
    }
    if (rc != MOX_XMLERR_SUCCESS) {
        TRNCLLOG(warn_level, "xmllib_enum_value() failed. (ret=%#x key=%s size=%d)", rc, key, size);
        // The library's code is passed on unchanged because trncl_xml_enum_node() must tell a
        // missing path from other failures.
        return rc;
    }
    *pcount = size / MOXXML_ENUM_ENTRY_LEN;
    return 0;
}

// Scans "<base>%d/id" for id = pid; the entry number (from 1), or 0 when absent.
int find_entry(const char* base, const char* pid) {
    // The loop has no upper bound of its own: the first number without a readable id ends it.
    // Entries must therefore be numbered without gaps, since with scr1 and scr3 but no scr2 the
    // scan stops at 2 and scr3 is not found.
    for (int i = 1;; ++i) {
        char key[256];
        std::snprintf(key, sizeof key, "%s%d/id", base, i);
        char id[32] = {};
        int sz = sizeof id;
        if (xmllib_get_value(key, MOXXML_VALUE_STRING, id, &sz) != MOX_XMLERR_SUCCESS) return 0;
        // The comparison runs through the terminator, so "log" does not match an entry called
        // "logs".
        if (std::strncmp(id, pid, sizeof id) == 0) return i;
    }
}
}  // namespace

// Turns the library's code into a TRNCL_RET_ value after logging the original. A successful call
// has to be paired with trncl_xml_term().
int trncl_xml_init(const char* type) {
    int rc = xmllib_init(type);
    if (rc != MOX_XMLERR_SUCCESS) {
        TRNCLLOG(1, "xmllib_init() failed. (ret=%#x type=%s)", rc, type);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    return 0;
}

int trncl_xml_term() {
    int rc = xmllib_term();
    if (rc != MOX_XMLERR_SUCCESS) {
        TRNCLLOG(1, "xmllib_term() failed. (ret=%#x)", rc);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    return 0;
}

// Loads a type at most once while it stays listed: a repeated request succeeds without calling the
// library, so a single unload undoes it however often it was asked for.
int trncl_xml_loadpolicy(const char* type) {
    std::lock_guard lock(gtrnclldpolmutex);
    auto& list = loaded_policies();
    for (const auto& t : list) {
        if (t == type) {
            TRNCLLOG(2, "already loaded. (type=%s ldtype=%s)", type, t.c_str());
            return 0;
        }
    }
    int rc = xmllib_load_policy(type);
    if (rc != MOX_XMLERR_SUCCESS) {
        TRNCLLOG(1, "xmllib_load_policy() failed. (ret=%#x type=%s)", rc, type);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    // Recorded only after the load succeeded, so that trncl_xml_unloadpolicy() does not try to
    // unload a type that was not loaded.
    list.emplace_back(type);
    return 0;
}

// A null type unloads everything listed, a name just that type. A name that is not listed counts
// as success, because there is nothing to undo.
int trncl_xml_unloadpolicy(const char* type) {
    std::lock_guard lock(gtrnclldpolmutex);
    auto& list = loaded_policies();
    int ret = 0;
    for (auto it = list.begin(); it != list.end();) {
        if (type != nullptr && *it != type) {
            ++it;
            continue;
        }
        int rc = xmllib_unload_policy(it->c_str());
        if (rc != MOX_XMLERR_SUCCESS) {
            TRNCLLOG(1, "xmllib_unload_policy() failed. (ret=%#x type=%s)", rc, it->c_str());
            // One failure does not stop the loop: the other types are still unloaded, and the
            // failed one stays listed so that a later call can try again.
            ret = TRNCL_RET_FAIL_UNKOWN;
            ++it;
            continue;
        }
        // erase() returns the element after the removed one, so the iterator must not be advanced
        // as well.
        it = list.erase(it);
    }
    return ret;
}

// A null path loads the shared configuration and leaves *phdl null, while a path loads that file
// and yields its handle. The result belongs in trncl_xml_unloadconfig(), which picks the matching
// unload by whether the handle is null.
int trncl_xml_loadconfig(const char* path, MOXXML_XMLDOC** phdl) {
    *phdl = nullptr;
    int rc = 0;
    if (path == nullptr) {
        rc = xmllib_load_config();
    } else {
        TRNCLLOG(4, "load config -> %s)", path);
        rc = xmllib_load_pathconfig(path, phdl);
        TRNCLLOG(4, "loading config path -> %s (hdl=%p)", path, static_cast<void*>(*phdl));
    }
    if (rc != MOX_XMLERR_SUCCESS) {
        TRNCLLOG(1, "xmllib_load_config() failed. (ret=%#x path=%p)", rc, path);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    return 0;
}

int trncl_xml_unloadconfig(MOXXML_XMLDOC* hdl) {
    int rc = hdl == nullptr ? xmllib_unload_config() : xmllib_unload_pathconfig(hdl);
    if (rc != MOX_XMLERR_SUCCESS) {
        TRNCLLOG(1, "xmllib_unload_config() failed. (ret=%#x hdl=%p)", rc, static_cast<void*>(hdl));
        return TRNCL_RET_FAIL_UNKOWN;
    }
    return 0;
}

// Fills gtrnclallpol field by field and stops at the first failure, so fields read before it keep
// their new values.
int trncl_xml_get_allpolicy() {
    // One byte short of the field: the "/" appended must fit, and a longer path is refused
    // by the read instead of losing its end.
    char path[sizeof gtrnclallpol.instpath - 1] = {};
    if (get_text("/root/all/path", path, sizeof path) != 0) return TRNCL_RET_FAIL_UNKOWN;
    // If instpath has N bytes, path holds at most N-2 characters. With the "/" and the terminator
    // that is exactly N, so nothing is cut off.
    std::snprintf(gtrnclallpol.instpath, sizeof gtrnclallpol.instpath, "%s/", path);
    if (get_text("/root/all/edition", gtrnclallpol.clsinfo.edition,
                 sizeof gtrnclallpol.clsinfo.edition) != 0 ||
        get_text("/root/all/version", gtrnclallpol.clsinfo.version,
                 sizeof gtrnclallpol.clsinfo.version) != 0)
        return TRNCL_RET_FAIL_UNKOWN;
    return 0;
}

// Fills gtrnclpol in place. Except for usedns, each setting is required, and the first one missing
// ends the read with a failure.
int trncl_xml_get_mypolicy() {
    TRNCL_POLICY_INFO& p = gtrnclpol;
    if (get_text("/root/trncl/type", p.type, sizeof p.type) != 0 ||
        get_text("/root/trncl/version", p.version, sizeof p.version) != 0)
        return TRNCL_RET_FAIL_UNKOWN;
    const struct {
        const char* key;
        int* value;
    } ints[] = {
        {"/root/trncl/log/level", &p.loglevel},
        {"/root/trncl/log/size", &p.logsize},
        {"/root/trncl/packet/recv", &p.recv_packet_size},
        {"/root/trncl/packet/send", &p.send_packet_size},
        {"/root/trncl/packet/max", &p.max_packet_size},
        {"/root/trncl/communication/connect/retry", &p.connretry},
        {"/root/trncl/communication/connect/timeout", &p.conntimeout},
        {"/root/trncl/communication/response/retry", &p.resretry},
        {"/root/trncl/communication/response/timeout", &p.restimeout},
    };
    for (const auto& e : ints)
        if (get_int(e.key, e.value) != 0) return TRNCL_RET_FAIL_UNKOWN;
    // A piece size of 0 or less would never move a byte.
    if (p.recv_packet_size <= 0 || p.send_packet_size <= 0) {
        TRNCLLOG(1, "invalid packet size. (recv=%d send=%d)", p.recv_packet_size,
                 p.send_packet_size);
        return TRNCL_RET_FAIL_UNKOWN;
    }
    // Optional setting: a failed read is logged at the lower level 2 and replaced by 1, so DNS use
    // is on unless configured otherwise.
    if (get_int("/root/trncl/usedns", &p.usedns, 2) != 0) p.usedns = 1;
    return 0;
}

// Starts the library, loads policies and configuration, copies the values into the globals and
// takes everything down again in reverse order. The settings live on in gtrnclpol, gtrnclallpol
// and gtrnclconf. After a successful start, failures go through the common clean-up instead of
// returning early.
int trncl_get_config() {
    int ret = 0;
    if (trncl_xml_init("trncl") != 0) return TRNCL_RET_FAIL_UNKOWN;
    MOXXML_XMLDOC* doc = nullptr;
    // Needed beside doc, because loading the shared configuration leaves the handle null even on
    // success.
    bool config_loaded = false;
    for (const char* type : {"all", "trnsv", "trncl"}) {
        if (int rc = trncl_xml_loadpolicy(type); rc != 0) {
            TRNCLLOG(1, "trncl_xml_loadpolicy() failed. (ret=%d type=%s)", rc, type);
            ret = TRNCL_RET_FAIL_UNKOWN;
            // Types loaded before the failing one stay listed. The unload with a null type further
            // down removes them.
            break;
        }
    }
    if (ret == 0) {
        // A failed load is logged without setting ret. The policy reads still run, and the result
        // is decided by them and by the port read.
        if (int rc = trncl_xml_loadconfig(nullptr, &doc); rc != 0)
            TRNCLLOG(1, "trncl_xml_loadconfig() failed. (ret=%d)", rc);
        else
            config_loaded = true;
        if (config_loaded) trncl_read_key();
        // The rc declared in this condition is still in scope in the else branches, which reuse
        // it. The chain stops at the first failure.
        if (int rc = trncl_xml_get_allpolicy(); rc != 0) {
            TRNCLLOG(1, "trncl_xml_get_allpolicy() failed. (ret=%d)", rc);
            ret = TRNCL_RET_FAIL_UNKOWN;
        } else if (rc = trncl_xml_get_mypolicy(); rc != 0) {
            TRNCLLOG(1, "trncl_xml_get_mypolicy() failed. (ret=%d)", rc);
            ret = TRNCL_RET_FAIL_UNKOWN;
        } else if (get_int("/root/cluster/trns/port", &gtrnclconf.port) != 0) {
            ret = TRNCL_RET_FAIL_UNKOWN;
        }
    }
    if (ret == 0) {
        const TRNCL_POLICY_INFO& p = gtrnclpol;
        TRNCLLOG(4, "port:%d, usedns:%d", gtrnclconf.port, p.usedns);
        TRNCLLOG(4, "recv size:%d, send size:%d", p.recv_packet_size, p.send_packet_size);
        TRNCLLOG(4, "max packet size:%d", p.max_packet_size);
        TRNCLLOG(4, "connect retry:%d, timeout:%d", p.connretry, p.conntimeout);
        TRNCLLOG(4, "response retry:%d, timeout:%d", p.resretry, p.restimeout);
    }
    // From here on failures are only logged: the settings are already copied, so a clean-up error
    // does not change the result.
    if (config_loaded) {
        if (int rc = trncl_xml_unloadconfig(doc); rc != 0)
            TRNCLLOG(1, "trncl_xml_unloadconfig() failed. (ret=%d)", rc);
    }
    if (int rc = trncl_xml_unloadpolicy(nullptr); rc != 0)
        TRNCLLOG(1, "trncl_xml_unloadpolicy() failed. (ret=%d)", rc);
    if (int rc = trncl_xml_term(); rc != 0) TRNCLLOG(1, "trncl_xml_term() failed. (ret=%d)", rc);
    return ret;
}

// On success *ppnames is either null with a count of 0, or one zero-filled block of count slots of
// MOXXML_ENUM_ENTRY_LEN bytes, which the caller releases with free().
int trncl_xml_enum_node(char** ppnames, int* pnum) {
    *ppnames = nullptr;
    *pnum = 0;
    std::vector<char> names;
    int count = 0;
    if (int rc = enum_names("/root/server", names, &count, 1); rc != 0) {
        // A configuration without any server element simply has no servers.
        if (rc == MOX_XMLERR_NOTEXIST_PATH) return 0;
        return TRNCL_RET_FAIL_UNKOWN;
    }
    if (count == 0) return 0;
    auto* out = static_cast<char*>(std::calloc(static_cast<size_t>(count), MOXXML_ENUM_ENTRY_LEN));
    if (out == nullptr) {
        TRNCLLOG(1, "calloc() failed. (errno=%d)", errno);
        return TRNCL_RET_FAIL_MALLOC;
    }
    std::memcpy(out, names.data(), static_cast<size_t>(count) * MOXXML_ENUM_ENTRY_LEN);
    *ppnames = out;
    *pnum = count;
    return 0;
}

// Takes the priority of the first LAN heartbeat that names the device. When heartbeats exist but
// none gives it a priority, the device number serves instead, and without heartbeats the result is
// kNoPriority. It returns 0 in each of these cases.
int trncl_xml_get_ipprio(int devid, int* ppriority) {
    int priority = kNoPriority;
    std::vector<char> hbs;
    int count = 0;
    char key[512];
    std::snprintf(key, sizeof key, "/root/heartbeat/%s", "lanhb");
    // A failed enumeration was already logged by enum_names(), so this message covers just the
    // successful but empty one. Both leave count at 0.
    if (enum_names(key, hbs, &count, 2) == 0 && count == 0)
        TRNCLLOG(2, "lanhb is unregistered. (nsize=%d key=%s)", 0, key);
    bool named = false;
    for (int i = 0; i < count && !named; ++i) {
        const char* hb = &hbs[static_cast<size_t>(i) * MOXXML_ENUM_ENTRY_LEN];
        int device = 0;
        std::snprintf(key, sizeof key, "/root/heartbeat/%s@%s/device", "lanhb", hb);
        if (get_int(key, &device, 8) != 0 || device != devid) continue;
        std::snprintf(key, sizeof key, "/root/heartbeat/%s@%s/priority", "lanhb", hb);
        if (get_int(key, &priority) != 0) {
            // The variable was handed to the read, so it is set back before going on. A later
            // heartbeat on the same device may still supply a priority.
            priority = kNoPriority;
            continue;
        }
        named = true;
    }
    if (count > 0 && !named) priority = devid;
    if (count > 0) {
        // The out-of-range test comes first so that device 200 gets that mark and not the one for
        // 100 and up. Device 150 with heartbeat priority 2 yields 0x1000002.
        if (devid < 0 || devid > 199)
            priority |= kOutOfRangeMark;
        else if (devid >= 100)
            priority |= kHighRangeMark;
    }
    *ppriority = priority;
    return 0;
}

// Has the signature of a qsort() comparator. It compares instead of subtracting, since a
// difference involving 0x7fffffff could overflow an int.
int trncl_xml_sort_ip(const void* pa, const void* pb) {
    int a = static_cast<const TRNCL_NODE_LAN_INFO*>(pa)->npriority;
    int b = static_cast<const TRNCL_NODE_LAN_INFO*>(pb)->npriority;
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Probes device numbers 0 to 98 and then 100 to 198, leaving a range at its first missing device.
// The addresses come back sorted by priority in one block that the caller frees, or as null and 0
// with success when there are none.
int trncl_xml_get_ip(PTRNCL_NODE_LAN_INFO* pplan, int* pnum, const char* pserver) {
    *pplan = nullptr;
    *pnum = 0;
    std::vector<TRNCL_NODE_LAN_INFO> lan;
    int dev = 0;
    bool high = false;
    for (;;) {
        char key[512];
        std::snprintf(key, sizeof key, "/root/server@%s/device@%d/info", pserver, dev);
        char info[TRNCL_IP_LEN] = {};
        int sz = sizeof info;
        if (xmllib_get_value(key, MOXXML_VALUE_STRING, info, &sz) != MOX_XMLERR_SUCCESS) {
            TRNCLLOG(8, "no device. (key=%s)", key);
            // The first miss ends the low range and moves the scan to 100, the second ends the
            // scan. With devices 0, 1 and 100 the probes are 0, 1, 2, 100, 101.
            if (high) break;
            high = true;
            dev = 100;
            continue;
        }
        if (char* slash = std::strchr(info, '/')) *slash = '\0';
        TRNCL_NODE_LAN_INFO e{};
        // Copies the full width of szip, so info must be at least as large. The last byte is then
        // forced to zero.
        std::memcpy(e.szip, info, sizeof e.szip);
        e.szip[sizeof e.szip - 1] = '\0';
        if (int rc = trncl_xml_get_ipprio(dev, &e.npriority); rc != 0) {
            TRNCLLOG(1, "trncl_xml_get_ipprio() failed. (devid=%d ret=%d)", dev, rc);
            return rc;
        }
        lan.push_back(e);
        ++dev;
        if (!high && dev > 98) {
            high = true;
            dev = 100;
        } else if (high && dev > 198) {
            break;
        }
    }
    if (lan.empty()) return 0;
    // Stable: addresses of equal priority keep their device order.
    std::stable_sort(lan.begin(), lan.end(),
                     [](const auto& a, const auto& b) { return trncl_xml_sort_ip(&a, &b) < 0; });
    auto* out =
        static_cast<PTRNCL_NODE_LAN_INFO>(std::calloc(lan.size(), sizeof(TRNCL_NODE_LAN_INFO)));
    if (out == nullptr) {
        TRNCLLOG(1, "calloc() failed. (size=%d errno=%d)",
                 static_cast<int>(lan.size() * sizeof(TRNCL_NODE_LAN_INFO)), errno);
        return TRNCL_RET_FAIL_MALLOC;
    }
    for (size_t i = 0; i < lan.size(); ++i) {
        out[i] = lan[i];
        TRNCLLOG(8, "%s/%s/%08x", pserver, out[i].szip, static_cast<unsigned>(out[i].npriority));
    }
    *pplan = out;
    *pnum = static_cast<int>(lan.size());
    return 0;
}

// An unknown id or an unreadable timeout is not an error: the call returns 0 with the default
// wait. Failures are a null argument, which leaves *pwait untouched, and a library or policy that
// does not start, which leaves it 0.
int trncl_xml_get_reswait(const char* ptype, const char* pid, int* pwait) {
    TRNCLLOG(8, "start - (type=%s id=%s)", ptype ? ptype : "(null)", pid ? pid : "(null)");
    if (ptype == nullptr || pid == nullptr || pwait == nullptr) {
        TRNCLLOG(1, "invalid parameter. (type=%p id=%p wait=%p)", static_cast<const void*>(ptype),
                 static_cast<const void*>(pid), static_cast<void*>(pwait));
        return TRNCL_RET_FAIL_PARAMETER;
    }
    std::lock_guard lock(gtrnclxmlmutex);
    *pwait = 0;
    if (trncl_xml_init("trncl") != 0) return TRNCL_RET_FAIL_UNKOWN;
    int ret = 0;
    if (int rc = xmllib_load_policy("trnsv"); rc != MOX_XMLERR_SUCCESS) {
        TRNCLLOG(1, "xmllib_load_policy() failed. (ret=%#x type=%s)", rc, "trnsv");
        ret = TRNCL_RET_FAIL_UNKOWN;
    } else {
        // Anything other than "cmd" is looked up among the transfer scripts.
        const bool cmd = std::strcmp(ptype, "cmd") == 0;
        const char* base = cmd ? "/root/trnsv/execcmd/cmd" : "/root/trnsv/transfile/scr";
        int entry = find_entry(base, pid);
        int wait = 0;
        char key[256];
        // Built before the entry is tested, but used only when entry is not 0.
        std::snprintf(key, sizeof key, "%s%d/timeout/comm", base, entry);
        if (entry == 0) {
            TRNCLLOG(1, "unmatch id. (id=%s)", pid);
            *pwait = kDefaultReswait;
        } else if (get_int(key, &wait) != 0) {
            *pwait = kDefaultReswait;
        } else {
            *pwait = wait;
        }
        // Unloading belongs to the branch where the load succeeded, while trncl_xml_term() below
        // runs on both.
        xmllib_unload_policy("trnsv");
    }
    trncl_xml_term();
    TRNCLLOG(8, "end - (ret=%d wait=%d)", ret, *pwait);
    return ret;
}

// parname comes without a size, so the caller must provide 256 bytes, the most that is copied. It
// is written only on success.
int trncl_xml_get_rmarname(const char* pid, char* parname) {
    TRNCLLOG(8, "start - (id=%s)", pid ? pid : "(null)");
    if (pid == nullptr || parname == nullptr) {
        TRNCLLOG(1, "invalid parameter. (id=%p arname=%p)", static_cast<const void*>(pid),
                 static_cast<void*>(parname));
        return TRNCL_RET_FAIL_PARAMETER;
    }
    std::lock_guard lock(gtrnclxmlmutex);
    if (trncl_xml_init("trncl") != 0) return TRNCL_RET_FAIL_UNKOWN;
    // Starts as a failure and is cleared only once a name was copied. Unlike the reply wait, an
    // archive name has no default.
    int ret = TRNCL_RET_FAIL_UNKOWN;
    int rc = xmllib_load_policy("trnsv");
    if (rc == MOX_XMLERR_SUCCESS) {
        int entry = find_entry("/root/trnsv/transfile/scr", pid);
        if (entry == 0) {
            TRNCLLOG(1, "unmatch id. (id=%s)", pid);
        } else {
            char key[256];
            std::snprintf(key, sizeof key, "/root/trnsv/transfile/scr%d/arname", entry);
            char name[256] = {};
            if (get_text(key, name, sizeof name) == 0) {
                std::memcpy(parname, name, std::strlen(name) + 1);
                ret = 0;
            }
        }
        xmllib_unload_policy("trnsv");
    } else {
        TRNCLLOG(1, "xmllib_load_policy() failed. (ret=%#x type=%s)", rc, "trnsv");
    }
    trncl_xml_term();
    TRNCLLOG(8, "end - (ret=%d)", ret);
    return ret;
}
