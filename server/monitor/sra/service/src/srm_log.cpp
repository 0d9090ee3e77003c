// The plug-in's own trace writer: every line opens, writes and closes its files, so a
// rotation between two lines needs no co-ordination and the disk threads need no lock.
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "moxxml.h"
#include "sra_event_ids.h"
#include "srm.h"

#include "cs_text.h"
LOGLIB_OBJ* phandle = nullptr;
char log_ident[20] = "";
char srm_race_log_path[563] = "";
char srm_local_syslog_path[563] = "";
int32_t srm_com_debug = 0;

void srm_event(int id) {
    if (phandle) log_write(phandle, MOXLOG_LEVEL_EVENT, id, nullptr, 0, nullptr, nullptr);
}
void srm_event(int id, const char* a) {
    if (phandle) log_write(phandle, MOXLOG_LEVEL_EVENT, id, nullptr, 0, nullptr, nullptr, a);
}
void srm_event(int id, const char* a, const char* b) {
    if (phandle) log_write(phandle, MOXLOG_LEVEL_EVENT, id, nullptr, 0, nullptr, nullptr, a, b);
}
void srm_event(int id, const char* a, const char* b, const char* c) {
    if (phandle) log_write(phandle, MOXLOG_LEVEL_EVENT, id, nullptr, 0, nullptr, nullptr, a, b, c);
}

const std::string& srm_install_path() {
    static const std::string path = [] {
        char buf[1024];
        xmllib_get_installpath(buf, sizeof buf);
        return std::string(buf);
    }();
    return path;
}

static void set_log_files(const std::string& dir) {
    std::snprintf(srm_race_log_path, sizeof srm_race_log_path, "%ssrm_trace.log", dir.c_str());
    std::snprintf(srm_local_syslog_path, sizeof srm_local_syslog_path, "%ssrm_syslog.log",
                  dir.c_str());
}

void lcom_log_init(const char* dir, const char* ident) {
    cs::copy_field(log_ident, ident ? ident : "");
    srm_race_log_path[0] = '\0';
    srm_local_syslog_path[0] = '\0';
    if (!srm_install_path().empty()) set_log_files(srm_install_path() + "/log/ha/sra/");
    static const char key[] = "LOG_FILE_PATH";
    if (!dir) {
        lcom_putlog(SRM_TRACE, "%s is nothing.", key);
        return;
    }
    const size_t len = std::strlen(dir);
    struct stat st {};
    if (len == 0 || len >= 512) {
        lcom_putlog(SRM_ERROR, "%s (%s) is too long, or nothing was specified.", key, dir);
        srm_event(sra_ev::log_path_long.id, key, dir);
        return;
    }
    if (stat(dir, &st) != 0) {
        lcom_putlog(SRM_ERROR, "%s (%s) was not found.", key, dir);
        srm_event(sra_ev::log_path_missing.id, key, dir);
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        lcom_putlog(SRM_ERROR, "%s (%s) is not a directory.", key, dir);
        srm_event(sra_ev::log_path_not_dir.id, key, dir);
        return;
    }
    // Joined directly: a directory given without its final "/" places the files beside it.
    set_log_files(dir);
    lcom_putlog(SRM_TRACE, "**** TRACE START (%s) ****", log_ident);
}

void lcom_log_debug() {
    srm_com_debug = 1;
}
void lcom_log_fini() {}

void lcom_putlog(int level, const char* format, ...) {
    FILE* trace = std::fopen(srm_race_log_path, "a");
    int trace_errno = errno;
    if (!trace) {
        const std::string no = std::to_string(trace_errno);
        srm_event(sra_ev::trace_open_failed.id, srm_race_log_path, no.c_str());
    }
    FILE* syslog = nullptr;
    bool syslog_failed = false;
    if (srm_local_syslog_path[0] != '\0') {
        syslog = std::fopen(srm_local_syslog_path, "a");
        if (!syslog) {
            syslog_failed = true;
            const std::string no = std::to_string(errno);
            srm_event(sra_ev::syslog_open_failed.id, srm_local_syslog_path, no.c_str());
        }
    }
    if (trace && !syslog_failed) {
        char text[16384];
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        const time_t now = std::time(nullptr);
        char stamp[32];
        struct tm tm {};
        localtime_r(&now, &tm);
        std::strftime(stamp, sizeof stamp, "%a %b %e %H:%M:%S %Y", &tm);
        char line[16411];
        int n = std::snprintf(line, sizeof line - 1, "%s %s: %s", stamp, log_ident, text);
        if (n < 0) n = 0;
        size_t len = std::min<size_t>(static_cast<size_t>(n), sizeof line - 2);
        if (len == 0 || line[len - 1] != '\n') line[len++] = '\n';
        line[len] = '\0';
        if (level == SRM_DEBUG) {
            if (srm_com_debug == 1) std::fputs(line, trace);
        } else if (level == SRM_TRACE) {
            std::fputs(line, trace);
        } else if (level >= SRM_NOTICE) {
            std::fputs(line, trace);
            if (syslog) std::fputs(line, syslog);
        }
    }
    if (trace) std::fclose(trace);
    if (syslog) std::fclose(syslog);
}
