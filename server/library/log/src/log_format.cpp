// Text of trace lines and dates. A trace line reads
//   "I 24/05/01 12:00:00.123[01234:01240]file.cpp:0042  function        text\n"
// at most 511 characters with its newline.
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cs_text.h"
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

// A record is dated to the millisecond, and a busy thread writes many of them within one
// second: the broken-down time is worked out once a second per thread. localtime_r reads
// the zone rules only at its first call, so the cached fields are what it would give.
struct SecondCache {
    time_t secs = -1;
    tm local{};
};
thread_local SecondCache t_second;

Now now() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    SecondCache& c = t_second;
    if (c.secs != tv.tv_sec) {
        time_t secs = tv.tv_sec;
        localtime_r(&secs, &c.local);
        c.secs = secs;
    }
    return Now{c.local, int(tv.tv_usec / 1000)};
}

// "%02d" and "%03d" of the fields of the clock's time, which fit them (years from 1970 to
// 9999): a date is written for every record, and snprintf parsed its format each time.
char* put2(char* p, int v) {
    p[0] = char('0' + v / 10);
    p[1] = char('0' + v % 10);
    return p + 2;
}

char* put3(char* p, int v) {
    p[0] = char('0' + v / 100);
    return put2(p + 1, v % 100);
}

// "MM/DD hh:mm:ss.mmm" at p.
char* put_day_time(char* p, const Now& n) {
    p = put2(p, n.local.tm_mon + 1);
    *p++ = '/';
    p = put2(p, n.local.tm_mday);
    *p++ = ' ';
    p = put2(p, n.local.tm_hour);
    *p++ = ':';
    p = put2(p, n.local.tm_min);
    *p++ = ':';
    p = put2(p, n.local.tm_sec);
    *p++ = '.';
    return put3(p, n.msec);
}

std::atomic<pid_t> g_pid{0};
thread_local pid_t t_tid = 0;

}  // namespace

// Every record carries both ids, and each was a system call; fork() clears them in the
// child (log_lib.cpp), the only way here that a thread's ids change.
pid_t log_getpid() {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

pid_t log_gettid() {
    if (t_tid == 0) t_tid = pid_t(syscall(SYS_gettid));
    return t_tid;
}

void log_forget_ids() {
    g_pid.store(0, std::memory_order_relaxed);
    t_tid = 0;
}

void log_cre_datestr(char* buf, size_t size, int showyear) {
    Now n = now();
    char text[32];
    char* p = text;
    if (showyear == 1) {
        p = put2(p, n.local.tm_year % 100);
        *p++ = '/';
    }
    p = put_day_time(p, n);
    cs::copy_field(buf, size, std::string_view(text, size_t(p - text)));
}

void log_cre_eventdate(char* buf, size_t size) {
    Now n = now();
    const int year = n.local.tm_year + 1900;
    char text[32];
    char* p = put2(text, year / 100);
    p = put2(p, year % 100);
    *p++ = '/';
    p = put_day_time(p, n);
    cs::copy_field(buf, size, std::string_view(text, size_t(p - text)));
}

namespace {

// Appends to a buffer as snprintf would fill it: what does not fit is cut, the text stays
// terminated.
class LineWriter {
  public:
    LineWriter(char* buf, size_t size) : p_(buf), end_(buf + size - 1) { *p_ = '\0'; }
    void put(char c) {
        if (p_ < end_) *p_++ = c;
    }
    void put(const char* s, size_t n) {
        const size_t room = size_t(end_ - p_);
        if (n > room) n = room;
        std::memcpy(p_, s, n);
        p_ += n;
    }
    void put(const char* s) { put(s, std::strlen(s)); }
    // "%0<width>d".
    void put_number(long v, int width) {
        if (v < 0) {
            put('-');
            v = -v;
            --width;
        }
        char digits[24];
        int n = 0;
        do {
            digits[n++] = char('0' + v % 10);
            v /= 10;
        } while (v > 0);
        for (int i = n; i < width; ++i) put('0');
        while (n > 0) put(digits[--n]);
    }
    void pad_to(const char* from, int width) {
        while (p_ - from < width && p_ < end_) *p_++ = ' ';
    }
    char* at() const { return p_; }
    void finish() { *p_ = '\0'; }

  private:
    char* p_;
    char* end_;
};

}  // namespace

void log_cre_localmsg(EVENTC_LOG_INFO& rec, const LOGLIB_OBJ* h, int level, const char* file,
                      int line, const char* func, const char* text) {
    char date[40];
    log_cre_datestr(date, sizeof date, h->showyearflag);

    const char* base = "";
    if (file) {
        const char* slash = std::strrchr(file, '/');
        base = slash ? slash + 1 : file;
    }
    // The header's ids, taken once for the record.
    const int pid = rec.pid;
    const int tid = rec.tid;
    char line_buf[1024];
    // "L date[pid:tid]file:line       function        text\n", one record each: snprintf
    // parsed this format for every line.
    LineWriter w(line_buf, sizeof line_buf);
    w.put(level_letter(level));
    w.put(' ');
    w.put(date);
    w.put('[');
    w.put_number(pid, 5);
    w.put(':');
    if (tid == pid)
        w.put("     ", 5);
    else
        w.put_number(tid, 5);
    w.put(']');
    const char* source = w.at();
    w.put(base, strnlen(base, 10));
    w.put(':');
    w.put_number(line, 4);
    w.pad_to(source, 15);
    w.put(' ');
    const char* fn = w.at();
    if (func) w.put(func, strnlen(func, 15));
    w.pad_to(fn, 15);
    w.put(' ');
    w.put(text ? text : "(null)");
    w.put('\n');
    w.finish();
    size_t len = size_t(w.at() - line_buf);
    // Keep the first 510 characters and the newline.
    if (len > EVENTC_MSG_LEN - 1) {
        len = EVENTC_MSG_LEN - 1;
        line_buf[len - 1] = '\n';
        line_buf[len] = '\0';
    }
    std::memcpy(rec.destinfo.local.msg, line_buf, len + 1);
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
        std::snprintf(line_buf, sizeof line_buf, "%s[%05d] %s\n", date, int(log_getpid()), text);
    }
    if (std::strlen(line_buf) > EVENTC_MSG_LEN - 1) {
        line_buf[EVENTC_MSG_LEN - 2] = '\n';
        line_buf[EVENTC_MSG_LEN - 1] = '\0';
    }
    std::memcpy(out, line_buf, std::strlen(line_buf) + 1);
}
