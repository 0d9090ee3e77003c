// Policies and configuration the keeper reads before it forks.
#include <cstdio>
#include <cstring>
#include <string>

#include "cs_text.h"
#include "monp.h"
#include "moxxml.h"
#include "moxxml_read.h"

namespace {

// A required key that cannot be read ends the reading.
bool required_str(const char* path, char* buffer, size_t size) {
    int ret = moxxml::read_text(path, {buffer, size}).code;
    if (ret != 0) MONPLOG(1, "xmllib_get_value(%s) failed. (ret=%d)", path, ret);
    return ret == 0;
}

bool required_int(const char* path, int* value) {
    int ret = moxxml::read_int(path, *value).code;
    if (ret != 0) MONPLOG(1, "xmllib_get_value(%s) failed. (ret=%d)", path, ret);
    return ret == 0;
}

void optional_str(const char* path, char* buffer, size_t size, const char* fallback) {
    int ret = moxxml::read_text(path, {buffer, size}).code;
    if (ret != 0) {
        MONPLOG(4, "xmllib_get_value(%s) failed, use default. (ret=%d)", path, ret);
        cs::copy_field(buffer, size, fallback);
    }
}

void optional_int(const char* path, int* value, int fallback) {
    int ret = moxxml::read_int(path, *value).code;
    if (ret != 0) {
        MONPLOG(4, "xmllib_get_value(%s) failed, use default. (ret=%d)", path, ret);
        *value = fallback;
    }
}

int read_keys() {
    monp_globals& g = g_monp;
    // One byte short of the field: the "/" appended must fit, and a longer path is refused
    // by the read instead of losing its end.
    char value[sizeof g.all.instpath - 1] = {};
    if (!required_str("/root/all/path", value, sizeof value)) return 1;
    std::snprintf(g.all.instpath, sizeof g.all.instpath, "%s/", value);
    if (!required_int("/root/all/core", &g.all.core)) return 1;
    optional_int("/root/all/stacksize", &g.all.stacksize, 0);
    optional_str("/root/all/env/alloc", g.all.env_malchk, sizeof g.all.env_malchk, "0");
    optional_str("/root/all/env/path", g.all.env_path, sizeof g.all.env_path, "");
    optional_str("/root/all/env/lang", g.all.env_lang, sizeof g.all.env_lang, "");
    optional_int("/root/dummyconf", &g.all.dummyconf, 0);

    if (!required_str("/root/monp/type", g.my.type, sizeof g.my.type)) return 1;
    if (!required_str("/root/monp/path", g.my.path, sizeof g.my.path)) return 1;
    if (!required_int("/root/monp/log/level", &g.my.loglevel)) return 1;
    if (!required_int("/root/monp/log/size", &g.my.logsize)) return 1;
    if (!required_str("/root/monp/elog/path", g.my.elog.scr, sizeof g.my.elog.scr)) return 1;
    if (!required_str("/root/monp/elog/arcpath", g.my.elog.arc, sizeof g.my.elog.arc)) return 1;
    optional_int("/root/monp/elog/rotate", &g.my.elog.rotate, 5);
    optional_int("/root/monp/elog/pattern", &g.my.elog.pattern, 5);
    optional_str("/root/pm/lockf", g.my.lkfpath, sizeof g.my.lkfpath, "");
    optional_str("/root/monp/md/dirpath", g.my.mddirpath, sizeof g.my.mddirpath, "work/init.d");
    optional_str("/root/monp/md/filename", g.my.mdfilename, sizeof g.my.mdfilename, "init_md");
    optional_int("/root/monp/init/timeout", &g.my.initto, 10);
    if (g.my.initto < 0) {
        MONPLOG(2, "invalid initto(%d,use:%d)", g.my.initto, 10);
        g.my.initto = 10;
    }

    std::string prefix = std::string("/root/") + g.param.type;
    if (!required_str((prefix + "/type").c_str(), g.kept.type, sizeof g.kept.type)) return 1;
    if (!required_str((prefix + "/path").c_str(), g.kept.path, sizeof g.kept.path)) return 1;
    if (std::strcmp(g.param.type, "vuvadi") == 0) {
        optional_int("/root/vuvadi/use", &g.kept.useflag, 1);
    } else if (std::strcmp(g.param.type, "webalert") == 0) {
        optional_int("/root/webalert/use", &g.kept.useflag, 1);
    }
    return 0;
}

}  // namespace

int monp_getconfig() {
    int ret = xmllib_init("monp");
    if (ret != 0) {
        MONPLOG(1, "xmllib_init() failed. (ret=%d)", ret);
        return ret;
    }
    const char* policies[] = {"all", "pm", "monp", g_monp.param.type};
    int loaded = 0;
    for (const char* policy : policies) {
        ret = xmllib_load_policy(policy);
        if (ret != 0) {
            MONPLOG(1, "xmllib_load_policy(%s) failed. (ret=%d)", policy, ret);
            break;
        }
        ++loaded;
    }
    bool config = false;
    if (ret == 0) {
        int cret = xmllib_load_config();
        if (cret != 0) {
            MONPLOG(2, "xmllib_load_config() failed. (ret=%d)", cret);
            // The keeper's own settings come from its policies; the administrator who
            // started it learns where the configuration is broken (the launcher still has
            // the terminal here). The daemons it keeps read mox.conf and end on it.
            char why[1024] = "";
            if (xmllib_last_parse_error(why, sizeof why) == MOX_XMLERR_SUCCESS) {
                g_monp.config_why = why;
                g_monp.config_unreadable = true;
            }
        } else {
            config = true;
        }
        ret = read_keys();
    }
    if (config) xmllib_unload_config();
    for (int i = loaded - 1; i >= 0; --i) xmllib_unload_policy(policies[i]);
    xmllib_term();
    return ret;
}

int monp_xml_getcprocpolicy(const char* ldtype, MONP_CPROCPOLICY_INFO& info) {
    int ret = xmllib_init("monp");
    if (ret != 0) return ret;
    ret = xmllib_load_policy(ldtype);
    if (ret == 0) {
        char key[128];
        std::snprintf(key, sizeof key, "/root/%s/type", ldtype);
        ret = moxxml::read_text(key, info.type).code;
        if (ret == 0) {
            std::snprintf(key, sizeof key, "/root/%s/path", ldtype);
            ret = moxxml::read_text(key, info.path).code;
        }
        xmllib_unload_policy(ldtype);
    }
    xmllib_term();
    return ret;
}
