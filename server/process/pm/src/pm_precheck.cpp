// The launcher's look at the configuration before moxpm leaves the terminal: the mistakes
// that keep this server out of the cluster or a group from starting (a configuration the
// parser refuses, a host name that names no server, a type without its policy file, a
// resource without a setting it needs, one floating address given to two resources, one
// port given to two mirrors, a group on a server the configuration does not name) are told
// once on standard error, where the administrator who typed the start command sees them,
// and the start command ends non-zero. The daemon then ends before it starts any of its
// daemons (pm_main.cpp): a server whose configuration is refused does not join.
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
    pm_unkeyed_tell();
    int ret = 0;
    char host[256] = {};
    const std::vector<std::string> servers = names_of("/root/server");
    bool named = false;
    if (cs::short_host_name(host))
        for (const std::string& s : servers) named = named || s == host;
    // The upload refuses the same mistakes in the same words (cs::configuration_mistakes).
    for (const cs::ConfMistake& mistake : cs::configuration_mistakes(install)) {
        pm_tell("%s\n", mistake.text.c_str());
        if (ret == 0) ret = mistake.status;
    }
    if (int guard = pm_check_split_guard(); guard != 0 && ret == 0) ret = guard;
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
