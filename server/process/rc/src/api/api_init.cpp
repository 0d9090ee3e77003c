// Registration with the API server library at start and release at the end, and the OS
// description and release that resource agents receive as MOX_OSNAME and MOX_OSVER.
//
// The OS values come from lsb_release (found along PATH) and, when there is no such
// command, from /etc/os-release; whatever cannot be found takes the defaults "Linux" and
// the empty text. Finding them never fails the start.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "api.h"
#include "apisv.h"
#include "cs_run.h"
#include "cs_text.h"
#include "rc.h"

char lsbrel[256];
char lsbrelver[256];

namespace {

struct OsValue {
    const char* option;  // of lsb_release
    const char* def;
    const char* key;  // in /etc/os-release
};

std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (line.size() > 255) line.resize(255);
    return line;
}

void strip_quotes(std::string* v) {
    if (!v->empty() && v->front() == '"') v->erase(0, 1);
    if (!v->empty() && v->back() == '"') v->pop_back();
}

void from_os_release(const OsValue& what, char (&value)[256]) {
    FILE* f = std::fopen("/etc/os-release", "r");
    if (f == nullptr) {
        RCTR(1, "fopen(/etc/os-release) failed(errno=%d).", errno);
        return;
    }
    std::string prefix = std::string(what.key) + "=";
    char buf[256];
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        std::string line(buf);
        bool whole = !line.empty() && line.back() == '\n';
        if (whole) line.pop_back();
        if (line.rfind(prefix, 0) == 0) {
            std::string v = line.substr(prefix.size());
            strip_quotes(&v);
            cs::copy_field(value, v.c_str());
            RCTR(4, "release(%s)", value);
            break;
        }
        // The rest of an over-long line is not a line of its own.
        while (!whole && std::fgets(buf, sizeof buf, f) != nullptr) {
            size_t n = std::strlen(buf);
            whole = n > 0 && buf[n - 1] == '\n';
        }
    }
    std::fclose(f);
}

void find_value(const OsValue& what, char (&value)[256]) {
    std::memset(value, 0, sizeof value);
    std::string cmd = std::string("lsb_release ") + what.option + " -s 2>&1";
    auto prog = cs::find_program("lsb_release");
    if (!prog) {
        std::snprintf(value, sizeof value, "%s", what.def);
        from_os_release(what, value);
        return;
    }
    cs::ChildSpec spec;
    spec.path = *prog;
    spec.argv = {"lsb_release", what.option, "-s"};
    cs::CapturedRun run = cs::run_captured_merged(spec, std::chrono::seconds(10), 4096);
    const cs::ChildResult& r = run.result;
    if (r.end == cs::ChildEnd::not_started) {
        std::snprintf(value, sizeof value, "%s", what.def);
        if (r.value == ENOENT) {
            from_os_release(what, value);
            return;
        }
        RCTR(2, "popen failed(errno:%d)->use(%s)", r.value, value);
        return;
    }
    if (run.output.empty()) {
        std::snprintf(value, sizeof value, "%s", what.def);
        RCTR(2, "fgets failed(errno:%d)->use(%s)", 0, value);
        return;
    }
    if (r.end != cs::ChildEnd::exited) {
        std::snprintf(value, sizeof value, "%s", what.def);
        RCTR(2, "cmd(%s) failed(ret:%d,errno:%d)->use(%s)", cmd.c_str(), r.wait_status, 0, value);
        return;
    }
    if (r.value != 0) {
        std::snprintf(value, sizeof value, "%s", what.def);
        RCTR(2, "cmd(%s) failed(ret:%d,errno:%d)->use(%s)", cmd.c_str(), r.value, 0, value);
        return;
    }
    std::string v = first_line(run.output);
    strip_quotes(&v);
    cs::copy_field(value, v.c_str());
    RCTR(4, "release(%s)", value);
}

}  // namespace

void rc_api_find_osrel(void) {
    find_value({"-d", "Linux", "PRETTY_NAME"}, lsbrel);
    find_value({"-r", "", "VERSION_ID"}, lsbrelver);
    std::snprintf(g_envblk_ex.osname, sizeof g_envblk_ex.osname, "%s", lsbrel);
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
