// The agent configuration "dovuze.conf": one "KEY value" a line, escapes as in the
// service file, and the trace call of the whole daemon.
#include <regex.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "sra_event_ids.h"
#include "srad.h"
#include "tamsel.h"

main_daemon_control daemon_ctrl;
main_daemon_control* daemon_ctrl_p = &daemon_ctrl;
int stderr_only_flag = 0;
LOGLIB_OBJ* phandle_deamon = nullptr;
std::string g_install_path;

namespace {
constexpr int64_t mib = 1048576;
// The ring size is a 32-bit count of bytes: 2048 MiB and more is held at 2047 MiB.
constexpr long max_tracelog_mib = 2047;

bool copy_path(char (&field)[1024], const std::string& value) {
    if (value.size() > 1023) return false;
    std::memset(field, 0, sizeof field);
    std::memcpy(field, value.data(), value.size());
    return true;
}

// 0 stored, 1 not a key of the table, 2 a value that does not fit.
int configfile_set_param(const std::string& key, const std::string& value) {
    if (key == "SERVICE_FILE") return copy_path(daemon_ctrl.service_file_name, value) ? 0 : 2;
    if (key == "TRACELOG_PATH") return copy_path(daemon_ctrl.tracelog_file_path, value) ? 0 : 2;
    if (key == "TRACELOG_SIZE") {
        long v = std::atol(value.c_str());
        if (v < 0) v = 0;
        if (v > max_tracelog_mib) v = max_tracelog_mib;
        daemon_ctrl.tracelog_size = static_cast<uint32_t>(v * mib);
        return 0;
    }
    if (key == "HEARTBEAT_TIMEOUT") {
        int v = std::atoi(value.c_str());
        daemon_ctrl.heartbeat_timeout = v < 1 ? 600 : v;
        return 0;
    }
    if (key == "UTIL_CMD_TIMEOUT") {
        int v = std::atoi(value.c_str());
        daemon_ctrl.util_cmd_timeout = v < 1 ? 60 : v;
        return 0;
    }
    return 1;
}
}  // namespace

void com_putlog(int level, const char* format, ...) {
    if (stderr_only_flag) return;
    char text[16384];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // Classes 0 and 1 both stay in the trace ring file: no daemon line reaches syslog or
    // the error log.
    tamsel_putlog(level >= 1 && level <= 6 ? 1 : 0, "%s", text);
}

void srad_event(int id) {
    log_write(phandle_deamon, MOXLOG_LEVEL_EVENT, id, nullptr, 0, nullptr, nullptr);
}
void srad_event(int id, const char* text) {
    log_write(phandle_deamon, MOXLOG_LEVEL_EVENT, id, nullptr, 0, nullptr, nullptr, text);
}
void srad_event(int id, const char* first, const char* second) {
    log_write(phandle_deamon, MOXLOG_LEVEL_EVENT, id, nullptr, 0, nullptr, nullptr, first, second);
}

std::string srad_unescape(const std::string& line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\') {
            if (i + 1 < line.size()) out.push_back(line[++i]);
        } else if (c == ':') {
            out.push_back(SRAD_SEP);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void configfile_defaults() {
    daemon_ctrl = main_daemon_control{};
    daemon_ctrl.check_interval = 1;
    copy_path(daemon_ctrl.service_file_name,
              g_install_path + "/ha/sra/local/conf/vudod_event.conf");
    std::strcpy(daemon_ctrl.retry_over_action, "CONTINUE");
    copy_path(daemon_ctrl.tracelog_file_path, g_install_path + "/log/ha/sra");
    daemon_ctrl.tracelog_size = static_cast<uint32_t>(30 * mib);
    daemon_ctrl.heartbeat_timeout = 600;
    daemon_ctrl.util_cmd_timeout = 60;
}

int configfile_init(const char* path) {
    configfile_defaults();
    std::ifstream in(path);
    if (!in) return -1;
    regex_t re;
    std::string pattern = "^([^:\t ]+)[\t ]+([^:\t ]+)[\t ]*$";
    for (char& c : pattern) {
        if (c == ':') c = SRAD_SEP;
    }
    if (::regcomp(&re, pattern.c_str(), REG_EXTENDED) != 0) return -1;
    std::string raw;
    int number = 0;
    int rc = 0;
    while (rc == 0 && std::getline(in, raw)) {
        ++number;
        if (raw.size() > 4095) raw.resize(4095);
        const std::string line = srad_unescape(raw);
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
        regmatch_t m[3];
        int kind = 2;
        if (::regexec(&re, line.c_str(), 3, m, 0) == 0) {
            kind = configfile_set_param(line.substr(static_cast<size_t>(m[1].rm_so),
                                                    static_cast<size_t>(m[1].rm_eo - m[1].rm_so)),
                                        line.substr(static_cast<size_t>(m[2].rm_so),
                                                    static_cast<size_t>(m[2].rm_eo - m[2].rm_so)));
        }
        if (kind == 0) continue;
        const std::string n = std::to_string(number);
        if (kind == 1) {
            com_putlog(4, "A configuration file error occurred. (1) [line = %d, %s]", number,
                       line.c_str());
            srad_event(sra_ev::config_unknown_key.id, n.c_str(), line.c_str());
        } else {
            com_putlog(4, "A configuration file error occurred. (2) [line=%d, %s]", number,
                       line.c_str());
            srad_event(sra_ev::config_bad_line.id, n.c_str(), line.c_str());
        }
        rc = -1;
    }
    ::regfree(&re);
    return rc;
}
