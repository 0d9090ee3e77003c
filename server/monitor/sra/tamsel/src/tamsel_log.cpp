// Initialisation, the syslog identity with its two ring files, and the log writer: every
// line goes to the trace; the warning to alert classes also to syslog and the error log.
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "tamsel.h"
#include "tamsel_internal.h"

int tamsel_errno = 0;

namespace {
bool log_open = false;
std::string syslog_identity;  // openlog keeps the pointer

int init_common(const char* identity, const char* directory, int log_switch, int size) {
    tamsel::clear_work_buffer();
    tamsel_errno = 0;
    if (tamsel::timer_table_init() != 0) return -1;
    if (identity != nullptr && log_switch != 0) tamsel_openlog(identity, directory, size);
    tamsel::execlock_init(identity, directory);
    return 0;
}
}  // namespace

extern "C" {

int tamsel_init(const char* identity) {
    return init_common(identity, "/var/tmp", 1, 1000000);
}

int tamsel_init2(const char* identity, const char* directory, int log_switch) {
    return init_common(identity, directory, log_switch, 1000000);
}

int tamsel_init3(const char* identity, const char* directory, int log_switch, int size) {
    return init_common(identity, directory, log_switch, size);
}

int tamsel_exit(void) {
    __tamsel_daemon_exit();
    __tamsel_syslog_exit();
    __tamsel_tmevent_exit();
    tamsel_closelog();
    return 0;
}

void tamsel_openlog(const char* identity, const char* directory, int size) {
    syslog_identity = identity ? identity : "";
    ::openlog(syslog_identity.c_str(), LOG_PID | LOG_CONS | LOG_NOWAIT, LOG_DAEMON);
    const char* dir = directory ? directory : "";
    char path[1024];
    std::snprintf(path, sizeof path, "%s/%s.log", dir, syslog_identity.c_str());
    tamsel_open_trace(path, size);
    std::snprintf(path, sizeof path, "%s/%s.errlog", dir, syslog_identity.c_str());
    tamsel_open_errlog(path, size);
    log_open = true;
}

void tamsel_closelog(void) {
    if (!log_open) return;
    ::closelog();
    tamsel_close_trace();
    tamsel_close_errlog();
    log_open = false;
}

void tamsel_putlog(int output_class, const char* format, ...) {
    if (!log_open) return;
    char text[8192];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) text[0] = '\0';
    tamsel::trace_text(text);
    int priority = -1;
    switch (output_class & 0xff00) {
        case TAMSEL_LOG_WARNING:
            priority = LOG_WARNING;
            break;
        case TAMSEL_LOG_ERR:
            priority = LOG_ERR;
            break;
        case TAMSEL_LOG_CRIT:
            priority = LOG_CRIT;
            break;
        case TAMSEL_LOG_ALERT:
            priority = LOG_ALERT;
            break;
        default:
            return;
    }
    ::syslog(priority, "%s", text);
    tamsel::errlog_text(text);
}
}
