// Registration with the API server library at start and release at the end, and the OS
// description and release that resource agents receive as MOX_OSNAME and MOX_OSVER.
//
// The OS values come from lsb_release (found along PATH) and, when there is no such
// command, from /etc/os-release; whatever cannot be found takes the defaults "Linux" and
// the empty text. Finding them never fails the start.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "api.h"
#include "apisv.h"
#include "cs_os.h"
#include "cs_text.h"
#include "rc.h"

char lsbrel[256];
char lsbrelver[256];

namespace {

// Logs how `value` was found, in the words of the start-up trace.
void trace_value(const cs::OsQuery& q, const char* option, const char* def,
                 const std::optional<std::string>& from_file, int file_errno,
                 const std::string& value) {
    const cs::ChildResult& r = q.result;
    if (q.missing()) {
        if (file_errno != 0) {
            RCTR(1, "fopen(/etc/os-release) failed(errno=%d).", file_errno);
        } else if (from_file) {
            RCTR(4, "release(%s)", value.c_str());
        }
        return;
    }
    std::string cmd = std::string("lsb_release ") + option + " -s 2>&1";
    if (r.end == cs::ChildEnd::not_started) {
        RCTR(2, "popen failed(errno:%d)->use(%s)", r.value, def);
    } else if (q.output.empty()) {
        RCTR(2, "fgets failed(errno:%d)->use(%s)", 0, def);
    } else if (r.end != cs::ChildEnd::exited) {
        RCTR(2, "cmd(%s) failed(ret:%d,errno:%d)->use(%s)", cmd.c_str(), r.wait_status, 0, def);
    } else if (r.value != 0) {
        RCTR(2, "cmd(%s) failed(ret:%d,errno:%d)->use(%s)", cmd.c_str(), r.value, 0, def);
    } else {
        RCTR(4, "release(%s)", value.c_str());
    }
}

}  // namespace

void rc_api_find_osrel(void) {
    const cs::OsIdentity& os = cs::os_identity();
    cs::copy_field(lsbrel, os.name);
    cs::copy_field(lsbrelver, os.version);
    trace_value(os.description, "-d", "Linux", os.pretty_name, os.os_release_errno, os.name);
    trace_value(os.release, "-r", "", os.version_id, os.os_release_errno, os.version);
    cs::copy_field(g_envblk_ex.osname, lsbrel);
    std::memset(g_envblk_ex.osver, 0, sizeof g_envblk_ex.osver);
    // The agents' MOX_OSVER holds 31 characters.
    std::memcpy(g_envblk_ex.osver, lsbrelver, strnlen(lsbrelver, 31));
}

int rc_api_init(void) {
    RCTR(4, "libapisv is comming...");
    if (int ret = apisv_init(rc_api_callback); ret != 0) {
        RCTR(1, "apisv_init() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_API;
    }
    rc_api_find_osrel();
    RCTR(4, "libapisv is done");
    return 0;
}

int rc_api_term(void) {
    RCTR(4, "libapisv is stopping...");
    if (int ret = apisv_term(); ret != 0) {
        RCTR(1, "apisv_term() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_API;
    }
    RCTR(4, "libapisv is done");
    return 0;
}
