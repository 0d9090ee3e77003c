// The connector's life cycle: counted initialisation and termination, the settings that may
// be given before or between them, and the hooks through which the shared connection layer
// reads this library's server table.
//
// The layer (server table, interconnect states, connection list) is libmoxapicl's, linked in
// statically: its state here is this library's own, apart from any cluster API client the
// same process runs.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "ic_internal.h"
#include "mdfunc.h"
#include "moxxml.h"
#include "shmnm.h"

namespace {

// Calls of ic_api_init not yet matched by ic_api_term. Only the step from 0 to 1 loads anything
// and only the step from 1 to 0 tears it down.
int unum = 0;  // under init_mutex
std::mutex init_mutex;

// The published object is const: a setter changes a copy and swaps the pointer under this mutex,
// so a reader that took the earlier one goes on with unchanged values. Init and term take this
// mutex while holding init_mutex, so never take init_mutex while holding this one.
std::mutex settings_mutex;
std::shared_ptr<const AclSettings> settings;
IcKeepalive keepalive;
std::string install_path;
bool nm_present = false;

// Given by ic_api_setport / ic_api_settout / ic_api_set_ping_tout; kept across cycles.
bool port_set = false;
// A flag of its own is needed because 0 is a valid time-out: ic_api_settout(0) must differ from
// never having been called.
bool tout_set = false;
uint16_t preset_port = 0;
uint32_t preset_tout = 0;
unsigned ping_tout = 3;

// Loaded in this order and unloaded in reverse.
const char* const policies[] = {"all", "apicl", "apisv", "mdagent"};
constexpr int policy_count = 4;

// Undoes the loading steps done so far: the policies loaded, then the reader itself.
void unload_config(int policies_loaded, bool config_loaded) {
    // The configuration goes before the policies, the reader last. With policies_loaded at 2,
    // "apicl" is unloaded, then "all".
    if (config_loaded) xmllib_unload_config();
    for (int i = policies_loaded - 1; i >= 0; --i) xmllib_unload_policy(policies[i]);
    xmllib_term();
}

// On success the caller owes one unload_config() with the two values given back. On failure
// everything has already been undone here, so the caller must not unload again.
int load_config(int* policies_loaded, bool* config_loaded) {
    *policies_loaded = 0;
    *config_loaded = false;
    if (int rc = xmllib_init("apicl"); rc != 0) {
        ACL_TR(1, "xmllib_init(%s) failed(%#x)", "apicl", static_cast<unsigned>(rc));
        return IC_API_ERR_CONFIG;
    }
    for (const char* pol : policies) {
        if (int rc = xmllib_load_policy(pol); rc != 0) {
            ACL_TR(1, "xmllib_load_policy(%s) failed(%#x)", pol, static_cast<unsigned>(rc));
            unload_config(*policies_loaded, false);
            return IC_API_ERR_CONFIG;
        }
        // Counted only once loaded: if the third policy fails the count is 2, and just the first
        // two are unloaded.
        ++*policies_loaded;
    }
    if (int rc = xmllib_load_config(); rc != 0) {
        ACL_TR(1, "xmllib_load_config failed(%#x)", static_cast<unsigned>(rc));
        unload_config(*policies_loaded, false);
        return IC_API_ERR_CONFIG;
    }
    *config_loaded = true;
    return 0;
}

// Sets the numeric and the text form together, since connecting uses the text: szdst is what
// connect_one() hands to getaddrinfo as the service.
void set_port_fields(MOXAC_INFO* info, uint16_t port) {
    info->ndst = port;
    info->nsrc = 65535;
    std::snprintf(info->szdst, sizeof(info->szdst), "%u", port);
    std::snprintf(info->szsrc, sizeof(info->szsrc), "%u", 65535u);
}

// Needs the configuration loaded. It fills everything but the host table, which read_srvinfo()
// adds afterwards.
int read_settings(MOXAC_INFO* info, std::string* ipath) {
    if (int rc = get_hostname(info->myname, AC_ERROR_BASE); rc != 0) {
        ACL_TR(1, "get_hostname failed(%#x).", static_cast<unsigned>(rc));
        return IC_API_ERR_CONFIG;
    }
    if (acl_xml_int("/root/all/num/server", &info->maxsv) != 0 ||
        acl_xml_int("/root/all/num/hbr", &info->maxic) != 0 ||
        acl_xml_text("/root/all/edition", info->edition, sizeof(info->edition)) != 0 ||
        acl_xml_text("/root/all/version", info->version, sizeof(info->version)) != 0 ||
        acl_xml_int("/root/apicl/log/level", &info->loglevel) != 0 ||
        acl_xml_int("/root/apicl/log/size", &info->logsize) != 0)
        return IC_API_ERR_CONFIG;
    char path[ACL_ADDR_LEN] = {};
    if (acl_xml_text("/root/all/path", path, sizeof(path)) != 0) return IC_API_ERR_CONFIG;
    *ipath = path;
    // A port given by ic_api_setport wins, and the configured one is then not even read, so a
    // missing or bad key cannot fail the start.
    if (port_set) {
        set_port_fields(info, preset_port);
    } else {
        int port = 0;
        if (acl_xml_int("/root/cluster/api/port", &port) != 0) return IC_API_ERR_CONFIG;
        // Checked before the value is narrowed to 16 bits, where 65537 would turn into 1.
        if (port <= 0 || port > 65535) {
            ACL_TR(1, "port no.%d is out of range.", port);
            return IC_API_ERR_CONFIG;
        }
        set_port_fields(info, static_cast<uint16_t>(port));
    }
    if (tout_set) {
        info->tout = preset_tout;
    } else {
        int tout = 0;
        if (acl_xml_int("/root/cluster/api/timeout", &tout) != 0) return IC_API_ERR_CONFIG;
        // Both ends are allowed: 0 and 86400 pass, 86401 fails.
        if (tout < 0 || tout > IC_API_MAX_TOUT) {
            ACL_TR(1, "timeout value is out of range(%d/%d).", tout, IC_API_MAX_TOUT);
            return IC_API_ERR_CONFIG;
        }
        info->tout = static_cast<uint32_t>(tout);
    }
    std::vector<std::string> servers;
    bool absent = false;
    if (acl_xml_names("/root/server", 0, &servers, &absent) != 0) return IC_API_ERR_CONFIG;
    info->svnum = static_cast<int>(servers.size());
    std::snprintf(info->type, sizeof(info->type), "%s", "mdadmn");
    return 0;
}

// The keepalive keys are optional; one that is there but unreadable fails the start.
int read_keepalive(IcKeepalive* k) {
    struct Key {
        const char* path;
        int* dst;
    };
    const Key keys[] = {{"/root/mdagent/keepalive/idle", &k->idle},
                        {"/root/mdagent/keepalive/interval", &k->interval},
                        {"/root/mdagent/keepalive/retry", &k->retry}};
    for (const Key& key : keys) {
        int v = 0;
        int rc = acl_xml_int(key.path, &v);
        // A missing key leaves the field at the value the caller's IcKeepalive already had.
        if (rc == MOX_XMLERR_NOTEXIST_PATH) continue;
        // Zero and negative values count as unreadable too. Fields stored before the failure don't
        // matter, as first_init() then drops the whole structure.
        if (rc != 0 || v <= 0) return IC_API_ERR_CONFIG;
        *key.dst = v;
    }
    return 0;
}

// The connector writes the trace of the function library's own module.
void open_trace(const MOXAC_INFO& info) {
    uint32_t size = 0;
    int code = 0;
    // The first call passes no buffer and only asks for the size; if size stays 0, the configured
    // level and size are used under the type "mdadmn".
    TarvosGetLogConf(MDFUNC_MODULE_MDFUNC, nullptr, &size, &code);
    char* type = nullptr;
    if (size > 0 && TarvosGetModuleType(MDFUNC_MODULE_MDFUNC, &type, &code)) {
        std::vector<unsigned char> buf(size, 0);
        auto* conf = reinterpret_cast<LPPG_LOG_CONF>(buf.data());
        if (TarvosGetLogConf(MDFUNC_MODULE_MDFUNC, conf, &size, &code))
            traceopen(type, conf->level, conf->size, nullptr);
        else
            traceopen(type, info.loglevel, info.logsize, nullptr);
        std::free(type);
    } else {
        traceopen("mdadmn", info.loglevel, info.logsize, nullptr);
    }
    ACL_TR(1, "===Function module initialize =Version<%s> Compile Date<%s> Time<%s>", info.version,
           __DATE__, __TIME__);
}

void publish(std::shared_ptr<const AclSettings> next) {
    std::lock_guard<std::mutex> lk(settings_mutex);
    settings = std::move(next);
}

// Builds the new settings aside and publishes them only when every read has succeeded, so after a
// failure get_info() still returns nothing.
int first_init() {
    int loaded = 0;
    bool config = false;
    if (load_config(&loaded, &config) != 0) return IC_API_ERR_CONFIG;
    auto fresh = std::make_shared<AclSettings>();
    fresh->hosts = std::make_shared<AclHostTable>();
    std::string ipath;
    IcKeepalive ka;
    int rc = read_settings(&fresh->info, &ipath);
    bool traced = false;
    if (rc == 0) {
        open_trace(fresh->info);
        traced = true;
        rc = read_srvinfo(&fresh->info);
        // Handed over before rc is looked at, so that whatever table read_srvinfo() left behind
        // has its owner on the failure path too.
        fresh->hosts->owner.svnum = fresh->info.svnum;
        fresh->hosts->owner.phosts = fresh->info.phosts;
        if (rc != 0) {
            ACL_TR(1, "read_srvinfo() failed(%#x).", static_cast<unsigned>(rc));
            rc = rc == AC_ERROR_ALLOC ? IC_API_ERR_ALLOC : IC_API_ERR_CONFIG;
        }
    }
    if (rc == 0) rc = read_keepalive(&ka);
    if (rc != 0) {
        unload_config(loaded, config);
        if (traced) traceclose();
        return rc;
    }
    {
        std::lock_guard<std::mutex> lk(settings_mutex);
        settings = std::move(fresh);
        keepalive = ka;
        install_path = ipath;
    }
    bool attached = false;
    // Running without the node manager is allowed. nm_present then stays false, and ic_api_connect
    // neither refreshes the interconnect states nor keeps a record of the connection.
    if (int nrc = shmnm_attach(); nrc != 0)
        ACL_TR(2, "shmnm_attach() failed(%d). ignore.", nrc);
    else
        attached = true;
    {
        std::lock_guard<std::mutex> lk(settings_mutex);
        nm_present = attached;
    }
    // Must come after the settings are published, because the connection layer reaches the server
    // table through get_info().
    read_icstat();
    // The states are kept for the log only: the choice of interconnects does not use them,
    // so the thread never cuts a connection.
    if (attached) acl_icstat_start(false);
    // All that is needed later has been copied by now, so a changed configuration file is noticed
    // only after a full termination and a new start.
    unload_config(loaded, config);
    return 0;
}

void last_term() {
    int failed = acl_icstat_stop();
    // This local share keeps the settings alive to the end of the function, past publish(nullptr).
    const AclInfo info = get_info();
    uint32_t limit = info ? info->tout : 0;
    // Gives open connections up to tout seconds to leave the list, looking once a second: with
    // tout 3 it sleeps at most three times, with 0 not at all.
    for (uint32_t waited = 0; !acl_list_empty() && waited < limit; ++waited) sleep(1);
    if (!acl_list_empty()) ACL_TR(1, "thread wait timeout.");
    bool attached = false;
    {
        // The flag is cleared before the detach, so a call that starts now no longer counts on the
        // segment.
        std::lock_guard<std::mutex> lk(settings_mutex);
        attached = nm_present;
        nm_present = false;
    }
    if (attached) shmnm_detach();
    acl_nm_detach();
    // A thread that did not end keeps its share of the table; it is freed after it.
    if (failed != 0) ACL_TR(2, "not free_info()!");
    publish(nullptr);
    traceclose();
}

// Initialisation and termination run whole: a cancelled caller must not leave half a cycle.
class NoCancel {
  public:
    // Declared ahead of the lock in its users, so it is destroyed after it: the mutex is released
    // before cancellation can take effect again.
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~NoCancel() { pthread_setcancelstate(old_, nullptr); }

  private:
    int old_ = 0;
};

}  // namespace

// ---- hooks of the connection layer
std::mutex& acl_list_mutex() {
    // Local to the function so that it is constructed on first use, whatever the order in which
    // files are initialised.
    static std::mutex m;
    return m;
}
std::mutex& acl_info_mutex() {
    static std::mutex m;
    return m;
}

// Null before the first successful start and after the last termination, so callers must test it.
AclInfo get_info() {
    std::lock_guard<std::mutex> lk(settings_mutex);
    return AclInfo(settings);
}

// The index found is the position in phosts, and "localhost" stands for this server's configured
// name. *svid is written only on success.
int check_hostname(const char* host, int* svid) {
    const AclInfo info = get_info();
    if (host == nullptr || info == nullptr) return AC_ERROR_PARAM;
    const char* name = std::strcmp(host, "localhost") == 0 ? info->myname : host;
    for (int i = 0; i < info->svnum && info->phosts != nullptr; ++i) {
        if (std::strcmp(info->phosts[i].name, name) == 0) {
            *svid = i;
            return 0;
        }
    }
    ACL_TR(1, "server:%s is not in config file!.", host);
    return AC_ERROR_PARAM;
}

// ---- the connector's own
IcCallSettings ic_call_settings() {
    // Everything is copied under one lock, so a connection attempt works with one consistent set
    // even if a setter runs meanwhile.
    std::lock_guard<std::mutex> lk(settings_mutex);
    IcCallSettings s;
    s.info = AclInfo(settings);
    s.keepalive = keepalive;
    s.install_path = install_path;
    s.ping_tout = ping_tout;
    s.nm_present = nm_present;
    return s;
}

int ic_usecount() {
    // Waits while an initialisation or termination is running, including the wait for open
    // connections in last_term(). ic_api_connect comes through here and waits likewise.
    std::lock_guard<std::mutex> lk(init_mutex);
    return unum;
}

extern "C" {

int ic_api_init(void) {
    NoCancel nc;
    std::lock_guard<std::mutex> lk(init_mutex);
    // A second caller blocks on the mutex until the first load has ended, so a return of 0 here
    // means the settings are in place.
    if (++unum > 1) {
        ACL_TR(4, "initialized");
        return 0;
    }
    int rc = first_init();
    // Back to 0 so that the next call tries the whole start again.
    if (rc != 0) unum = 0;
    return rc;
}

int ic_api_term(void) {
    NoCancel nc;
    std::lock_guard<std::mutex> lk(init_mutex);
    if (unum == 0) {
        ACL_TR(1, "not initialized.");
        return IC_API_ERR_NOTINIT;
    }
    if (--unum == 0) last_term();
    return 0;
}

int ic_api_setport(int port) {
    auto p = static_cast<uint16_t>(static_cast<unsigned>(port) & 0xffffu);
    // Only the low 16 bits count, so 0 and 65536 both end here; the earlier port stays and the
    // call still reports success.
    if (p == 0) {
        ACL_TR(2, "port no.%d can't set to dst port. ignore.", port);
        return 0;
    }
    std::lock_guard<std::mutex> lk(settings_mutex);
    preset_port = p;
    port_set = true;
    if (settings) {
        // The copy shares the host table with the object it replaces; only the port fields differ.
        // Connections begun earlier keep the old port.
        auto next = std::make_shared<AclSettings>(*settings);
        set_port_fields(&next->info, p);
        settings = std::move(next);
    }
    return 0;
}

int ic_api_settout(unsigned int seconds) {
    // A refused value leaves the earlier time-out, preset or configured, in force.
    if (seconds > IC_API_MAX_TOUT) {
        ACL_TR(1, "timeout value is out of range(%d/%d).", static_cast<int>(seconds),
               IC_API_MAX_TOUT);
        return IC_API_ERR_RANGE;
    }
    std::lock_guard<std::mutex> lk(settings_mutex);
    preset_tout = seconds;
    tout_set = true;
    if (settings) {
        auto next = std::make_shared<AclSettings>(*settings);
        next->info.tout = seconds;
        settings = std::move(next);
    }
    return 0;
}

int ic_api_set_ping_tout(unsigned int seconds) {
    std::lock_guard<std::mutex> lk(settings_mutex);
    // Not part of AclSettings, so no copy is needed; the next ic_api_connect picks it up through
    // ic_call_settings().
    ping_tout = seconds;
    return 0;
}

}  // extern "C"
