// Text of trace lines and dates. A trace line reads
//   "I 24/05/01 12:00:00.123[01234:01240]file.cpp:0042  function        text\n"
// at most 511 characters with its newline.
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "log_internal.h"

namespace {

const char* level_letter(int level) {
    switch (level) {
        case 1:
            return "E";
        case 2:
            return "W";
        case 4:
            return "I";
        case 8:
        case 16:
        case 32:
            return "T";
        default:
            return "-";
    }
}

struct Now {
    tm local;
    int msec;
};

Now now() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    Now n;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &n.local);
    n.msec = int(tv.tv_usec / 1000);
    return n;
}

}  // namespace

pid_t log_gettid() {
    return pid_t(syscall(SYS_gettid));
}

void log_cre_datestr(char* buf, size_t size, int showyear) {
    Now n = now();
    if (showyear == 1) {
        char year[16];
        std::snprintf(year, sizeof year, "%02d", (n.local.tm_year) % 100);
        std::snprintf(buf, size, "%s/%02d/%02d %02d:%02d:%02d.%03d", year, n.local.tm_mon + 1,
                      n.local.tm_mday, n.local.tm_hour, n.local.tm_min, n.local.tm_sec, n.msec);
    } else {
        std::snprintf(buf, size, "%02d/%02d %02d:%02d:%02d.%03d", n.local.tm_mon + 1,
                      n.local.tm_mday, n.local.tm_hour, n.local.tm_min, n.local.tm_sec, n.msec);
    }
}

void log_cre_eventdate(char* buf, size_t size) {
    Now n = now();
    std::snprintf(buf, size, "%04d/%02d/%02d %02d:%02d:%02d.%03d", n.local.tm_year + 1900,
                  n.local.tm_mon + 1, n.local.tm_mday, n.local.tm_hour, n.local.tm_min,
                  n.local.tm_sec, n.msec);
}

void log_cre_localmsg(EVENTC_LOG_INFO& rec, const LOGLIB_OBJ* h, int level, const char* file,
                      int line, const char* func, const char* text) {
    char date[40];
    log_cre_datestr(date, sizeof date, h->showyearflag);

    char source[64];
    const char* base = "";
    if (file) {
        const char* slash = std::strrchr(file, '/');
        base = slash ? slash + 1 : file;
    }
    std::snprintf(source, sizeof source, "%.10s:%04d", base, line);
    char srcfield[64];
    std::snprintf(srcfield, sizeof srcfield, "%-15s", source);
    char funcfield[32];
    std::snprintf(funcfield, sizeof funcfield, "%-15.15s", func ? func : "");

    // The header's ids, taken once for the record (each is a system call).
    const int pid = rec.pid;
    const int tid = rec.tid;
    char line_buf[1024];
    int n;
    if (tid == pid)
        n = std::snprintf(line_buf, sizeof line_buf, "%s %s[%05d:     ]%s %s %s\n",
                          level_letter(level), date, pid, srcfield, funcfield, text);
    else
        n = std::snprintf(line_buf, sizeof line_buf, "%s %s[%05d:%05d]%s %s %s\n",
                          level_letter(level), date, pid, tid, srcfield, funcfield, text);
    if (n < 0) n = 0;
    if (n > EVENTC_MSG_LEN - 1) {  // keep the first 510 characters and the newline
        line_buf[EVENTC_MSG_LEN - 2] = '\n';
        line_buf[EVENTC_MSG_LEN - 1] = '\0';
    }
    std::memcpy(rec.destinfo.local.msg, line_buf, std::strlen(line_buf) + 1);
}

void log_cre_localmsg_ex(char* out, const LOGLIB_OBJ* h, const char* text) {
    char line_buf[1024];
    line_buf[0] = '\0';
    if (h->logtype == MOXLOG_LOGTYPE_PERF) {
        char date[40];
        log_cre_eventdate(date, sizeof date);
        std::snprintf(line_buf, sizeof line_buf, "\"%s\",%s\n", date, text);
    } else if (h->logtype == MOXLOG_LOGTYPE_PLAIN) {
        char date[40];
        log_cre_datestr(date, sizeof date, h->showyearflag);
        std::snprintf(line_buf, sizeof line_buf, "%s[%05d] %s\n", date, int(getpid()), text);
    }
    if (std::strlen(line_buf) > EVENTC_MSG_LEN - 1) {
        line_buf[EVENTC_MSG_LEN - 2] = '\n';
        line_buf[EVENTC_MSG_LEN - 1] = '\0';
    }
    std::memcpy(out, line_buf, std::strlen(line_buf) + 1);
}
