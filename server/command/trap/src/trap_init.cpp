// The start of a run, in the order that decides its exit status: log, root, configuration
// library, settings, install path, destinations, arguments. Everything later steps need
// is copied out, so the configuration is unloaded before anything is sent.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "moxxml.h"
#include "trap.h"

LOGLIB_OBJ* loghandle = nullptr;

namespace {

// What the start loaded, so that the end unloads exactly that.
struct Loaded {
    bool xmllib = false;
    bool policy = false;
    bool config = false;
};

int read_int(const char* key, int& value) {
    int32_t read = 0;
    int size = sizeof read;
    const int rc = xmllib_get_value(key, MOXXML_VALUE_INT, &read, &size);
    if (rc == MOX_XMLERR_SUCCESS) value = read;
    return rc;
}

int read_oids(oidinfo_t& oid) {
    struct Key {
        const char* name;
        std::string oidinfo_t::*field;
    };
    static constexpr Key kKeys[] = {
        {"enterprise", &oidinfo_t::enterprise}, {"modtype", &oidinfo_t::modtype},
        {"srchost", &oidinfo_t::srchost},       {"evtid", &oidinfo_t::evtid},
        {"timestamp", &oidinfo_t::timestamp},   {"message", &oidinfo_t::message},
    };
    for (const Key& k : kKeys) {
        const std::string key = std::string("/root/") + kTrapType + "/oid/" + k.name;
        char buf[MOXXML_ELEMENT_ATTR_LEN] = {};
        int size = sizeof buf;
        const int rc = xmllib_get_value(key.c_str(), MOXXML_VALUE_STRING, buf, &size);
        if (rc != MOX_XMLERR_SUCCESS) {
            TRAP_LOG("init", 1, "xmllib_get_value(%s) failed(ret=%d)", key.c_str(), rc);
            return TRAP_ERR_OID;
        }
        oid.*k.field = buf;
    }
    return TRAP_OK;
}

int loadinfo() {
    int rc = xmllib_load_policy("all");
    if (rc != MOX_XMLERR_SUCCESS) {
        TRAP_LOG("loadinfo", 1, "xmllib_load_policy(all) failed(ret:%d)", rc);
        return rc;
    }
    char inst[1024] = {};
    int size = sizeof inst;
    rc = xmllib_get_value("/root/all/path", MOXXML_VALUE_STRING, inst, &size);
    if (rc != MOX_XMLERR_SUCCESS) {
        TRAP_LOG("loadinfo", 1, "xmllib_get_value(%s) failed(ret:%d)", "/root/all/path", rc);
        xmllib_unload_policy("all");
        return rc;
    }
    const std::string work = std::string(inst) + "/bin";
    if (chdir(work.c_str()) != 0)
        TRAP_LOG("loadinfo", 2, "chdir(%s) failed(errno=%d)", work.c_str(), errno);
    int core = 0;
    rc = read_int("/root/all/core", core);
    if (rc != MOX_XMLERR_SUCCESS) {
        TRAP_LOG("loadinfo", 2, "xmllib_get_value(%s) failed(ret:%d)", "/root/all/core", rc);
    } else if (core == 1) {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &unlimited);
        TRAP_LOG("loadinfo", 4, "set RLIM_INFINITY");
    } else {
        TRAP_LOG("loadinfo", 4, "not set RLIM_INFINITY");
    }
    if (int urc = xmllib_unload_policy("all"); urc != MOX_XMLERR_SUCCESS)
        TRAP_LOG("loadinfo", 2, "xmllib_unload_policy(all) failed(ret:%d)", urc);
    TRAP_LOG("loadinfo", 8, "Install path : %s", inst);
    TRAP_LOG("loadinfo", 8, "work directory : %s", work.c_str());
    return 0;
}

int start(cmdinfo_t& info, int argc, char** argv, Loaded& loaded) {
    loaded.xmllib = true;  // a failed first use still counts as one
    if (xmllib_init(kTrapType) != MOX_XMLERR_SUCCESS) return TRAP_ERR_XMLINIT;
    if (xmllib_load_policy(kTrapType) != MOX_XMLERR_SUCCESS) return TRAP_ERR_POLICY;
    loaded.policy = true;
    if (xmllib_load_config() != MOX_XMLERR_SUCCESS) return TRAP_ERR_CONFIG;
    loaded.config = true;
    int level = 0;
    int size = 0;
    if (read_int("/root/trap/log/level", level) != MOX_XMLERR_SUCCESS) return TRAP_ERR_LOGLEVEL;
    if (read_int("/root/trap/log/size", size) != MOX_XMLERR_SUCCESS) return TRAP_ERR_LOGSIZE;
    if (int rc = read_oids(info.poidinfo); rc != TRAP_OK) return rc;

    log_term(loghandle);
    loghandle = nullptr;
    if (log_init(kTrapType, &loghandle, level, size, nullptr) != MOXLOG_SUCCESS)
        return TRAP_ERR_LOG;
    TRAP_LOG("init", 4, "log_init(lv=%d,sz=%d).", level, size);
    TRAP_LOG("init", 4, "entoid=%s", info.poidinfo.enterprise.c_str());

    if (int rc = loadinfo(); rc != 0) {
        TRAP_LOG("init", 1, "loadinfo failed. (ret=%d)", rc);
        return TRAP_ERR_INSTPATH;
    }
    if (int rc = trap_get_config(info); rc != TRAP_OK) {
        TRAP_LOG("init", 1, "get_config() error(ret=%d).", rc);
        return TRAP_ERR_DEST;
    }
    if (trap_get_args(argc, argv, info.parginfo) != 0) return TRAP_ERR_ARGS;
    return TRAP_OK;
}

}  // namespace

int trap_check_user() {
    if (getuid() != 0) {
        TRAP_LOG("check_user", 1, "not root.");
        return -1;
    }
    TRAP_LOG("check_user", 8, "root.");
    return 0;
}

int trap_init_cmd(cmdinfo_t& info, int argc, char** argv) {
    const bool logging = log_init(kTrapType, &loghandle, 0, 0, nullptr) == MOXLOG_SUCCESS;
    // The event daemon admits root senders only: for anyone else the log cannot open, and
    // the user is what refuses the run.
    if (trap_check_user() != 0) return TRAP_ERR_NOTROOT;
    if (!logging) return TRAP_ERR_LOG;
    Loaded loaded;
    const int status = start(info, argc, argv, loaded);
    if (loaded.config) {
        if (int rc = xmllib_unload_config(); rc != MOX_XMLERR_SUCCESS)
            TRAP_LOG("init", 2, "xmllib_unload_config() error(ret=%d).", rc);
    }
    if (loaded.policy) {
        if (int rc = xmllib_unload_policy(kTrapType); rc != MOX_XMLERR_SUCCESS)
            TRAP_LOG("init", 2, "xmllib_unload_policy() error(ret=%d).", rc);
    }
    if (loaded.xmllib) {
        if (int rc = xmllib_term(); rc != MOX_XMLERR_SUCCESS)
            TRAP_LOG("init", 2, "xmllib_term() error(ret=%d).", rc);
    }
    return status;
}

void trap_term_cmd(cmdinfo_t& info) {
    info = cmdinfo_t{};
    // The handle is gone after log_term, whatever it returns: a failure has no log left.
    if (loghandle != nullptr) log_term(loghandle);
    loghandle = nullptr;
}
