// The module's frame: the agent loads it as "clusterManagementMIB" and calls the two entry
// points. Start-up reads the configuration, opens the cache, builds the object identifiers,
// binds the agent functions by name and registers the objects; the first failure stops it,
// and the module then stays loaded serving nothing. The agent libraries are opened at run
// time so that one module file serves whichever agent loads it.
#include <dlfcn.h>
#include <errno.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cs.h"
#include "mgtmib.h"
#include "moxxml.h"

#include "cs_text.h"
LOGLIB_OBJ* g_mgtmib_log = nullptr;
MgtmibConf g_mgtmib_conf{};
NetsnmpApi g_netsnmp{};

namespace {

constexpr char kDefaultRootOid[] = "1.3.6.1.4.1.58317.2.3.207.1.2";
constexpr int kDefaultLogLevel = 4;
constexpr int kDefaultLogSize = 1000000;
constexpr uint32_t kDefaultTimeout = 7;
constexpr uint32_t kDefaultTtl = 1000;

void* g_lib_agent = nullptr;
void* g_lib_helpers = nullptr;
void* g_lib_snmp = nullptr;

int read_int(const std::string& key, int32_t& out) {
    int32_t value = 0;
    int size = sizeof value;
    const int rc = xmllib_get_value(key.c_str(), MOXXML_VALUE_INT, &value, &size);
    if (rc == MOX_XMLERR_SUCCESS) out = value;
    return rc;
}

int read_text(const std::string& key, char* out, int size) {
    return xmllib_get_value(key.c_str(), MOXXML_VALUE_STRING, out, &size);
}

std::string key_of(const char* type, const char* rest) {
    return std::string("/root/") + type + "/" + rest;
}

}  // namespace

// ---------------------------------------------------------------- configuration

int get_hostname(char* buf) {
    if (buf == nullptr) return 3;
    return cs_gethostname(buf, 256, 1, g_mgtmib_log);
}

void dump_configuration() {
    const MgtmibConf& c = g_mgtmib_conf;
    MGTMIB_LOG(4, "   : max_server  = %d", c.max_server);
    MGTMIB_LOG(4, "   : max_group   = %d", c.max_group);
    MGTMIB_LOG(4, "   : log_level   = %X", c.log_level);
    MGTMIB_LOG(4, "   : log_size    = %d", c.log_size);
    MGTMIB_LOG(4, "   : root_oid    = %s", c.root_oid);
    MGTMIB_LOG(4, "   : hostname    = %s", c.hostname);
    MGTMIB_LOG(4, "   : tout_sec    = %u", c.tout_sec);
    MGTMIB_LOG(4, "   : retry_times = %u", c.retry_times);
    MGTMIB_LOG(4, "   : ttl         = %u", c.ttl);
}

namespace {

// Every key but the two counts falls back to its default, with the key's failure logged.
int read_keys(MgtmibConf* conf) {
    const char* all = "all";
    const char* own = kMgtmibType;
    std::string key = key_of(all, "num/server");
    int rc = read_int(key, conf->max_server);
    if (rc != 0) {
        MGTMIB_LOG(1, "NG : xmllib_get_value(%s) ret = %X", key.c_str(), rc);
        return rc;
    }
    key = key_of(all, "num/group");
    rc = read_int(key, conf->max_group);
    if (rc != 0) {
        MGTMIB_LOG(1, "NG : xmllib_get_value(%s) ret = %X", key.c_str(), rc);
        return rc;
    }
    // true when the key could not be read and the default was taken.
    auto int_or = [&](const char* rest, int32_t& field, int32_t fallback) {
        const std::string k = key_of(own, rest);
        const int r = read_int(k, field);
        if (r == 0) return false;
        MGTMIB_LOG(1, "NG : xmllib_get_value(%s) ret = %X", k.c_str(), r);
        field = fallback;
        return true;
    };
    if (int_or("log/level", conf->log_level, kDefaultLogLevel))
        MGTMIB_LOG(4, "   : log level is default to %X.", conf->log_level);
    if (int_or("log/size", conf->log_size, kDefaultLogSize))
        MGTMIB_LOG(4, "   : log size is default to %d.", conf->log_size);
    key = key_of(own, "oid/root");
    if (rc = read_text(key, conf->root_oid, sizeof conf->root_oid); rc != 0) {
        MGTMIB_LOG(1, "NG : xmllib_get_value(%s) ret = %X", key.c_str(), rc);
        cs::copy_field(conf->root_oid, kDefaultRootOid);
        MGTMIB_LOG(4, "   : root oid is default to %s.", conf->root_oid);
    }
    key = key_of(own, "api/hostname");
    if (rc = read_text(key, conf->hostname, sizeof conf->hostname); rc != 0) {
        MGTMIB_LOG(4, "   : not specified hostname. (%s) ret = %X", key.c_str(), rc);
        if (int hrc = get_hostname(conf->hostname); hrc != 0) {
            MGTMIB_LOG(1, "NG : get_hostname() ret = %X", hrc);
            std::snprintf(conf->hostname, sizeof conf->hostname, "localhost");
        }
        MGTMIB_LOG(4, "   : hostname is default to %s.", conf->hostname);
    }
    auto uint_or = [&](const char* rest, uint32_t& field, uint32_t fallback) {
        int32_t value = static_cast<int32_t>(fallback);
        const bool defaulted = int_or(rest, value, static_cast<int32_t>(fallback));
        field = static_cast<uint32_t>(value);
        return defaulted;
    };
    if (uint_or("api/timeout", conf->tout_sec, kDefaultTimeout))
        MGTMIB_LOG(4, "   : timeout is default to %u.", conf->tout_sec);
    if (uint_or("api/retry", conf->retry_times, 0))
        MGTMIB_LOG(4, "   : retry times is default to %u.", conf->retry_times);
    if (uint_or("ttl", conf->ttl, kDefaultTtl))
        MGTMIB_LOG(4, "   : ttl is default to %u.", conf->ttl);
    return 0;
}

}  // namespace

int load_configuration(MgtmibConf* conf) {
    MGTMIB_TRACE();
    if (conf == nullptr) return 3;
    *conf = MgtmibConf{};
    int rc = 0;
    bool all_loaded = false;
    bool own_loaded = false;
    // The module's keys may stand in the configuration too; without one the policies'
    // values apply.
    const bool config_loaded = xmllib_load_config() == 0;
    if (rc = xmllib_load_policy("all"); rc != 0) {
        MGTMIB_LOG(1, "NG : xmllib_load_policy(%s) ret = %X", "all", rc);
    } else {
        all_loaded = true;
        if (rc = xmllib_load_policy(kMgtmibType); rc != 0) {
            MGTMIB_LOG(1, "NG : xmllib_load_policy(%s) ret = %X", kMgtmibType, rc);
        } else {
            own_loaded = true;
            rc = read_keys(conf);
        }
    }
    if (own_loaded && xmllib_unload_policy(kMgtmibType) != 0)
        MGTMIB_LOG(1, "NG : xmllib_unload_policy(%s)", kMgtmibType);
    if (all_loaded && xmllib_unload_policy("all") != 0)
        MGTMIB_LOG(1, "NG : xmllib_unload_policy(%s)", "all");
    if (config_loaded) xmllib_unload_config();
    dump_configuration();
    return rc;
}

int unload_configuration(MgtmibConf* conf) {
    if (conf == nullptr) return 3;
    return 0;
}

void init_log_if_not_init() {
    if (g_mgtmib_log != nullptr) return;
    if (log_init(kMgtmibType, &g_mgtmib_log, g_mgtmib_conf.log_level, g_mgtmib_conf.log_size,
                 nullptr) != 0) {
        g_mgtmib_log = nullptr;
        return;
    }
    MGTMIB_LOG(4, "OK : init log because loglib is not init.");
    dump_configuration();
}

// ---------------------------------------------------------------- OID builder

OidBuilder* oid_builder_create() {
    OidBuilder* b = try_make<OidBuilder>().release();
    if (b == nullptr) MGTMIB_LOG(1, "NG : calloc()");
    return b;
}

int oid_builder_free(OidBuilder* builder) {
    if (builder == nullptr) return 2;
    std::unique_ptr<OidBuilder> owned(builder);
    return 0;
}

int oid_builder_addtail(OidBuilder* builder, uint32_t value) {
    if (builder == nullptr) return 2;
    try {
        builder->buf.push_back(value);
    } catch (const std::bad_alloc&) {
        MGTMIB_LOG(1, "NG : realloc(%zu) err = %d", builder->buf.size() + 1, ENOMEM);
        return 3;
    }
    return 0;
}

int oid_builder_addtail_ex(OidBuilder* builder, ...) {
    va_list ap;
    va_start(ap, builder);
    int rc = 0;
    for (;;) {
        const int value = va_arg(ap, int);
        if (value == -1) break;
        if (value < 0) {
            MGTMIB_LOG(1, "NG : specified minus value. value = %d", value);
            rc = 4;
            break;
        }
        if (rc = oid_builder_addtail(builder, static_cast<uint32_t>(value)); rc != 0) break;
    }
    va_end(ap);
    return rc;
}

int oid_builder_addtail_from_str(OidBuilder* builder, const char* text) {
    if (builder == nullptr) {
        MGTMIB_LOG(1, "NG : target is null.");
        return 2;
    }
    if (text == nullptr) {
        MGTMIB_LOG(1, "NG : str is null.");
        return 2;
    }
    const std::string_view all(text);
    size_t at = 0;
    while (at <= all.size()) {
        size_t dot = all.find('.', at);
        if (dot == std::string_view::npos) dot = all.size();
        const std::string piece(all.substr(at, dot - at));
        at = dot + 1;
        if (piece.empty()) continue;
        errno = 0;
        char* end = nullptr;
        const long value = std::strtol(piece.c_str(), &end, 10);
        if (end == piece.c_str()) {
            MGTMIB_LOG(1, "NG : no valid string. errstr = %s", piece.c_str());
            return 1;
        }
        if (*end != '\0') {
            MGTMIB_LOG(1, "NG : strtol() err = %d errstr = %s", errno, end);
            return 1;
        }
        // Sub-identifiers are 32-bit: anything beyond the signed range is refused.
        if (errno == ERANGE || value > INT32_MAX || value < INT32_MIN) {
            MGTMIB_LOG(1, "NG : over flow.");
            return 4;
        }
        if (errno != 0) {
            MGTMIB_LOG(1, "NG : unknown error. err = %d", errno);
            return 1;
        }
        if (int rc = oid_builder_addtail(builder, static_cast<uint32_t>(value)); rc != 0) {
            MGTMIB_LOG(1, "NG : oid_builder_addtail() ret = %X", rc);
            return rc;
        }
    }
    return 0;
}

int oid_builder_get_oid_length(const OidBuilder* builder, size_t* length) {
    if (builder == nullptr || length == nullptr) return 2;
    *length = builder->buf.size();
    return 0;
}

oid_t* create_oid_t_from_str(const char* text) {
    std::unique_ptr<OidBuilder> builder(oid_builder_create());
    if (!builder) {
        MGTMIB_LOG(1, "NG : oid_builder_create()");
        return nullptr;
    }
    if (int rc = oid_builder_addtail_from_str(builder.get(), text); rc != 0) {
        MGTMIB_LOG(1, "NG : oid_builder_addtail_from_str() ret = %X", rc);
        return nullptr;
    }
    std::unique_ptr<oid_t> id = try_make<oid_t>();
    if (!id) {
        MGTMIB_LOG(1, "NG : calloc() err = %d", ENOMEM);
        return nullptr;
    }
    size_t length = 0;
    oid_builder_get_oid_length(builder.get(), &length);
    id->oid_ = try_make<oid[]>(length > 0 ? length : 1);
    if (!id->oid_) {
        MGTMIB_LOG(1, "NG : oid_builder_get_oid()");
        return nullptr;
    }
    std::copy(builder->buf.begin(), builder->buf.end(), id->oid_.get());
    id->len = length;
    return id.release();
}

int free_oid_t(oid_t* id) {
    if (id == nullptr) return 3;
    std::unique_ptr<oid_t> owned(id);
    return 0;
}

// ---------------------------------------------------------------- agent functions

namespace {

// Where each function lives: the 5.5 agent kept the table helpers in libnetsnmphelpers,
// later agents moved them into libnetsnmpagent and left that library empty.
#ifdef MGTMIB_NETSNMP55
constexpr bool kHelpersLibrary = true;
#else
constexpr bool kHelpersLibrary = false;
#endif

template <class F>
bool bind(void* lib, const char* name, F& slot) {
    dlerror();
    void* address = dlsym(lib, name);
    if (const char* err = dlerror(); err != nullptr) {
        MGTMIB_LOG(1, "NG : dlsym(%s) msg = %s", name, err);
        return false;
    }
    if (address == nullptr) {
        MGTMIB_LOG(1, "NG : dlsym(%s) = 0", name);
        return false;
    }
    slot = reinterpret_cast<F>(address);
    return true;
}

}  // namespace

int dl_netsnmp_unload_api() {
    g_netsnmp = NetsnmpApi{};
    for (void** lib : {&g_lib_agent, &g_lib_helpers, &g_lib_snmp}) {
        if (*lib != nullptr) dlclose(*lib);
        *lib = nullptr;
    }
    return 0;
}

int dl_netsnmp_load_api() {
    MGTMIB_TRACE();
    struct Library {
        const char* name;
        void** handle;
    } libraries[] = {{"libnetsnmpagent.so", &g_lib_agent},
                     {"libnetsnmphelpers.so", &g_lib_helpers},
                     {"libnetsnmp.so", &g_lib_snmp}};
    for (const Library& l : libraries) {
        *l.handle = dlopen(l.name, RTLD_NOW);
        if (*l.handle == nullptr) {
            const char* err = dlerror();
            MGTMIB_LOG(1, "NG : dlopen(%s) msg = %s", l.name, err != nullptr ? err : "");
            dl_netsnmp_unload_api();
            return 2;
        }
    }
    void* helpers = kHelpersLibrary ? g_lib_helpers : g_lib_agent;
    NetsnmpApi& a = g_netsnmp;
    const bool ok =
        bind(g_lib_agent, "netsnmp_create_handler_registration",
             a.netsnmp_create_handler_registration_) &&
        bind(g_lib_agent, "netsnmp_unregister_handler", a.netsnmp_unregister_handler_) &&
        bind(helpers, "netsnmp_register_scalar", a.netsnmp_register_scalar_) &&
        bind(g_lib_snmp, "snmp_set_var_typed_value", a.snmp_set_var_typed_value_) &&
        bind(g_lib_agent, "netsnmp_set_request_error", a.netsnmp_set_request_error_) &&
        bind(helpers, "netsnmp_table_helper_add_indexes", a.netsnmp_table_helper_add_indexes_) &&
        bind(helpers, "netsnmp_register_table_iterator", a.netsnmp_register_table_iterator_) &&
        bind(helpers, "netsnmp_extract_iterator_context", a.netsnmp_extract_iterator_context_) &&
        bind(helpers, "netsnmp_extract_table_info", a.netsnmp_extract_table_info_);
    if (!ok) {
        dl_netsnmp_unload_api();
        return 4;
    }
    return 0;
}

// ---------------------------------------------------------------- start and end

int mgtmib_init() {
    if (log_init(kMgtmibType, &g_mgtmib_log, kDefaultLogLevel, kDefaultLogSize, nullptr) != 0)
        g_mgtmib_log = nullptr;
    MGTMIB_TRACE();
    int rc = xmllib_init(kMgtmibType);
    if (rc != 0) {
        MGTMIB_LOG(1, "NG : xmllib_init(%s) ret = %X", kMgtmibType, rc);
        return rc;
    }
    rc = load_configuration(&g_mgtmib_conf);
    if (rc != 0) {
        MGTMIB_LOG(1, "NG : load_configuration() ret = %X", rc);
        return rc;
    }
    if (rc = xmllib_term(); rc != 0) {
        MGTMIB_LOG(1, "NG : xmllib_term() ret = %X", rc);
        return rc;
    }
    if (g_mgtmib_log != nullptr) {
        if (int lrc = log_term(g_mgtmib_log); lrc != 0)
            MGTMIB_LOG(1, "NG : log_term() before reinit. ret = %X", lrc);
    }
    g_mgtmib_log = nullptr;
    if (log_init(kMgtmibType, &g_mgtmib_log, g_mgtmib_conf.log_level, g_mgtmib_conf.log_size,
                 nullptr) == 0) {
        MGTMIB_LOG(4, "OK : reinit log. level = %X size = %d", g_mgtmib_conf.log_level,
                   g_mgtmib_conf.log_size);
    } else {
        g_mgtmib_log = nullptr;
    }
    const MgtmibConf& c = g_mgtmib_conf;
    if (rc = instance_init(kMgtmibType, c.hostname, c.tout_sec, c.retry_times); rc != 0) {
        MGTMIB_LOG(1, "NG : instance_init(%s, %s, %u, %u) ret = %X", kMgtmibType, c.hostname,
                   c.tout_sec, c.retry_times, rc);
        return rc;
    }
    return 0;
}

int mgtmib_term() {
    int result = 0;
    if (int rc = instance_term(); rc != 0) {
        MGTMIB_LOG(1, "NG : instance_term() ret = %X", rc);
        result = rc;
    }
    unload_configuration(&g_mgtmib_conf);
    if (g_mgtmib_log != nullptr) {
        LOGLIB_OBJ* log = g_mgtmib_log;
        g_mgtmib_log = nullptr;
        if (int rc = log_term(log); rc != 0) result = rc;
    }
    return result;
}

void init_clusterManagementMIB() {
    struct Step {
        const char* name;
        int (*run)();
    };
    const Step steps[] = {
        {"mgtmib_init", mgtmib_init},
        {"init_times",
         [] {
             init_times();
             return 0;
         }},
        {"init_oids", init_oids},
        {"dl_netsnmp_load_api", dl_netsnmp_load_api},
        {"register_scalar_handler", register_scalar_handler},
        {"initialize_table_clusterServerTable", initialize_table_clusterServerTable},
        {"initialize_table_clusterGroupTable", initialize_table_clusterGroupTable},
    };
    for (const Step& s : steps) {
        if (int rc = s.run(); rc != 0) {
            MGTMIB_LOG(1, "NG : %s() ret = %X", s.name, rc);
            MGTMIB_LOG(1, "NG : init_clusterManagementMIB()");
            unregister_all_handler();
            MGTMIB_LOG(4, "   : unregister all handlers.");
            return;
        }
        MGTMIB_LOG(4, "OK : %s()", s.name);
    }
    MGTMIB_LOG(4, "OK : init_clusterManagementMIB()");
}

void deinit_clusterManagementMIB() {
    unregister_all_handler();
    MGTMIB_LOG(4, "   : unregister_all_handler()");
    dl_netsnmp_unload_api();
    MGTMIB_LOG(4, "   : dl_netsnmp_unload_api()");
    if (int rc = term_oids(); rc != 0) {
        MGTMIB_LOG(1, "NG : term_oids() ret = %X", rc);
    } else {
        MGTMIB_LOG(4, "OK : term_oids()");
    }
    // The log closes inside: the outcome is written before.
    MGTMIB_LOG(4, "   : mgtmib_term()");
    mgtmib_term();
}
