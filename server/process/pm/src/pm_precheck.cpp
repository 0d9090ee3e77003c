// The launcher's look at the configuration before moxpm leaves the terminal: the mistakes
// that keep this server out of the cluster or a group from starting (a configuration the
// parser refuses, a host name that names no server, a type without its policy file, a
// resource without a setting it needs, one floating address given to two resources, one
// port given to two mirrors) are told once on standard error, where the administrator who
// typed the start command sees them, and the start command ends non-zero. The daemon is
// started all the same: its own checks, log lines and events stay as they are.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cs_conf.h"
#include "cs_daemon.h"
#include "cs_logdirect.h"
#include "cs_procstr.h"
#include "cs_text.h"
#include "moxxml.h"
#include "pm.h"

namespace {

using cs::names_of;

// The event daemon's log directory, found while the configuration library is up.
std::string direct_log_dir;

// MOX_XMLERR_SUCCESS when the type's policy loads; MOX_XMLERR_INVALID_XML when its file is
// there but not a policy (`why` then says where, when the parser told).
int load_result(const std::string& type, std::string* why) {
    const int ret = xmllib_load_policy(type.c_str());
    if (ret == MOX_XMLERR_SUCCESS) {
        xmllib_unload_policy(type.c_str());
    } else if (ret == MOX_XMLERR_INVALID_XML) {
        char text[1024] = "";
        if (xmllib_last_parse_error(text, sizeof text) == MOX_XMLERR_SUCCESS) *why = text;
    }
    return ret;
}

// The first type of the configuration whose policy file is missing or malformed, with an
// object that needs it ("resource fip@fip1"); empty when every one is there. `why` tells a
// malformed one from a missing one: "" for a missing file.
std::string missing_policy(std::string* needed_by, std::string* why, bool* malformed) {
    struct Kind {
        const char* section;
        const char* word;
    };
    static constexpr Kind kinds[] = {{"resource", "resource"},
                                     {"monitor", "monitor"},
                                     {"heartbeat", "heartbeat"},
                                     {"networkpartition", "network partition resource"}};
    for (const Kind& k : kinds) {
        const std::string base = std::string("/root/") + k.section;
        for (const std::string& type : names_of((base + "/types").c_str())) {
            if (type.empty()) continue;
            const int loaded = load_result(type, why);
            if (loaded == MOX_XMLERR_SUCCESS) continue;
            *malformed = loaded == MOX_XMLERR_INVALID_XML;
            const std::vector<std::string> objects = names_of((base + "/" + type).c_str());
            *needed_by = std::string(k.word) + " " + type +
                         (objects.empty() ? std::string() : "@" + objects.front());
            return type;
        }
    }
    return {};
}

int check(const char* install) {
    if (int ret = xmllib_load_config(); ret != MOX_XMLERR_SUCCESS) {
        char why[1024] = "";
        if (xmllib_last_parse_error(why, sizeof why) != MOX_XMLERR_SUCCESS)
            cs::copy_field(why, ret == MOX_XMLERR_INVALID_PATH ? "not a readable XML document"
                                                               : "cannot be read");
        pm_tell("%s/etc/mox.conf: %s\n", install, why);
        return 15;
    }
    int dummy = 0;
    int size = sizeof dummy;
    if (xmllib_get_value("/root/dummyconf", MOXXML_VALUE_INT, &dummy, &size) == 0 && dummy != 0) {
        xmllib_unload_config();
        return 0;  // the daemon ends at once on it, successfully
    }
    int ret = 0;
    char host[256] = {};
    const std::vector<std::string> servers = names_of("/root/server");
    bool named = false;
    if (cs::short_host_name(host))
        for (const std::string& s : servers) named = named || s == host;
    std::string needed_by, why;
    bool malformed = false;
    if (std::string type = missing_policy(&needed_by, &why, &malformed); !type.empty()) {
        if (!malformed) {
            pm_tell("%s/etc/policy/%s.pol is missing (%s needs it)\n", install, type.c_str(),
                    needed_by.c_str());
        } else if (why.empty()) {
            pm_tell("%s/etc/policy/%s.pol is malformed (%s needs it)\n", install, type.c_str(),
                    needed_by.c_str());
        } else {
            pm_tell("%s/etc/policy/%s.pol is malformed: %s (%s needs it)\n", install, type.c_str(),
                    why.c_str(), needed_by.c_str());
        }
        ret = 16;
    }
    if (const std::optional<cs::MissingSetting> missing = cs::missing_setting()) {
        pm_tell("%s needs %s (in mox.conf or etc/policy/%s.pol)\n", missing->object.c_str(),
                missing->key.c_str(), missing->type.c_str());
        if (ret == 0) ret = 31;
    }
    if (int guard = pm_check_split_guard(); guard != 0 && ret == 0) ret = guard;
    if (const std::optional<cs::SharedAddress> shared = cs::shared_floating_address()) {
        pm_tell("fip@%s and fip@%s have the same floating address %s\n", shared->first.c_str(),
                shared->second.c_str(), shared->address.c_str());
        if (ret == 0) ret = 30;
    }
    if (const std::optional<cs::SharedMirrorPort> shared = cs::shared_mirror_port()) {
        pm_tell("%s\n", cs::mirror_port_text(*shared).c_str());
        if (ret == 0) ret = 30;
    }
    if (!named) {
        pm_tell("host name %s is not a server of %s/etc/mox.conf\n", host, install);
        if (ret == 0) ret = 21;
    }
    xmllib_unload_config();
    return ret;
}

}  // namespace

void pm_tell(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "moxpm: %s", text);
    // Without the event daemon no log line of ours reaches a file: this one goes there itself.
    if (!direct_log_dir.empty() && cs_getprocid("moxevent", nullptr) == 0) {
        std::string line(text);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        cs::log_direct(direct_log_dir, "pm", "moxpm", line.c_str());
    }
}

int pm_precheck() {
    if (xmllib_init("pm") != MOX_XMLERR_SUCCESS) return 0;  // the daemon logs it
    char install[1024] = "";
    xmllib_get_installpath(install, sizeof install);
    direct_log_dir = cs::event_log_dir(install);
    const int ret = check(install);
    xmllib_term();
    return ret;
}
