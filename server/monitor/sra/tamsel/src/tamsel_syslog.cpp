// A reader of the lines written to the system log file since it was opened, up to eight
// at once, and the time stamps at the start of those lines.
#include <regex.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "cs_text.h"
#include "tamsel.h"
#include "tamsel_internal.h"

namespace {

constexpr int max_readers = 8;
constexpr int max_lines = 1024;

TAMSEL_SYSLOGTBL readers[max_readers] = {};
std::string syslog_path = "/var/log/messages";

// What tamsel_syslog_regex goes on with.
std::string regex_pattern;
TAMSEL_SYSLOGBUF* regex_next = nullptr;

struct Month {
    char name[4];
    int days;
};
constexpr Month month_table[13] = {{"", 0},     {"jan", 31}, {"feb", 28}, {"mar", 31}, {"apr", 30},
                                   {"may", 31}, {"jun", 30}, {"jul", 31}, {"aug", 31}, {"sep", 30},
                                   {"oct", 31}, {"nov", 30}, {"dec", 31}};

TAMSEL_SYSLOGTBL* reader(int id) {
    if (id < 1 || id > max_readers || readers[id - 1].id != id) return nullptr;
    return &readers[id - 1];
}

void release(TAMSEL_SYSLOGTBL& r) {
    if (r.fp) std::fclose(r.fp);
    delete[] r.logbuf;
    r = TAMSEL_SYSLOGTBL{};
}

bool matches(const char* pattern, const char* line) {
    regex_t re;
    if (::regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
    bool hit = ::regexec(&re, line, 0, nullptr, 0) == 0;
    ::regfree(&re);
    return hit;
}

bool rotation_check(TAMSEL_SYSLOGTBL& r) {
    struct stat now {};
    if (::fstat(fileno(r.fp), &now) != 0) return false;
    if (now.st_size < r.stat.st_size) {
        FILE* fp = std::fopen(syslog_path.c_str(), "re");
        if (fp == nullptr) return false;
        std::fclose(r.fp);
        r.fp = fp;
        if (std::fseek(fp, 0, SEEK_END) != 0 || ::fstat(fileno(fp), &now) != 0) return false;
    }
    r.stat = now;
    return true;
}

struct Stamp {
    int month = 0, day = 0, hour = 0, minute = 0, second = 0, year = 0;  // year counted from 1900
};

bool char2tm(const char* text, Stamp& st) {
    st = Stamp{};
    if (text == nullptr || std::strlen(text) >= 32768) return false;
    char month[32] = {}, clock[64] = {};
    int day = 0;
    char daytext[32] = {};
    if (std::sscanf(text, "%31s %31s %63s", month, daytext, clock) != 3) return false;
    for (char& c : month) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int m = 1; m <= 12; ++m) {
        if (std::strcmp(month, month_table[m].name) == 0) st.month = m;
    }
    day = std::atoi(daytext);
    char* colon1 = std::strchr(clock, ':');
    if (colon1 == nullptr) return false;
    char* colon2 = std::strchr(colon1 + 1, ':');
    if (colon2 == nullptr) return false;
    st.day = day;
    st.hour = std::atoi(clock);
    st.minute = std::atoi(colon1 + 1);
    st.second = std::atoi(colon2 + 1);
    if (st.month == 0 || st.day == 0) return false;
    time_t t = std::time(nullptr);
    std::tm now{};
    ::gmtime_r(&t, &now);
    const int cur[5] = {now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec};
    const int got[5] = {st.month, st.day, st.hour, st.minute, st.second};
    bool later = false;
    for (int i = 0; i < 5; ++i) {
        if (got[i] != cur[i]) {
            later = got[i] > cur[i];
            break;
        }
    }
    st.year = now.tm_year - (later ? 1 : 0);
    return true;
}

}  // namespace

namespace tamsel {
void set_syslog_path(const char* path) {
    syslog_path = path;
}
}  // namespace tamsel

extern "C" {

int tamsel_syslog_open(void) {
    int slot = -1;
    for (int i = 0; i < max_readers; ++i) {
        if (readers[i].id == 0) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        tamsel_errno = TAMSEL_ERR_FULL;
        return -1;
    }
    TAMSEL_SYSLOGTBL& r = readers[slot];
    r.fp = std::fopen(syslog_path.c_str(), "re");
    if (r.fp == nullptr) {
        tamsel_errno = TAMSEL_ERR_OPEN;
        release(r);
        return -1;
    }
    if (std::fseek(r.fp, 0, SEEK_END) != 0 || ::fstat(fileno(r.fp), &r.stat) != 0) {
        tamsel_errno = TAMSEL_ERR_NOTINIT;
        release(r);
        return -1;
    }
    r.logbuf = new (std::nothrow) TAMSEL_SYSLOGBUF[max_lines]();
    if (r.logbuf == nullptr) {
        tamsel_errno = TAMSEL_ERR_NOMEM;
        release(r);
        return -1;
    }
    r.id = slot + 1;
    return r.id;
}

int tamsel_syslog_close(int id) {
    TAMSEL_SYSLOGTBL* r = reader(id);
    if (r == nullptr) return -1;
    release(*r);
    return 0;
}

TAMSEL_SYSLOGBUF* tamsel_syslog_cpbuf(int id, const char* pattern) {
    TAMSEL_SYSLOGTBL* r = reader(id);
    if (r == nullptr) return nullptr;
    std::memset(static_cast<void*>(r->logbuf), 0, sizeof(TAMSEL_SYSLOGBUF) * max_lines);
    if (!rotation_check(*r)) return nullptr;
    std::clearerr(r->fp);
    char* line = tamsel::work_buffer();
    int taken = 0;
    for (int n = 0; n < max_lines; ++n) {
        if (std::fgets(line, 32768, r->fp) == nullptr) break;
        if (pattern != nullptr && !matches(pattern, line)) continue;
        TAMSEL_SYSLOGBUF& b = r->logbuf[taken];
        cs::copy_field(b.buf, line);
        if (taken > 0) r->logbuf[taken - 1].next = &b;
        ++taken;
    }
    ::fstat(fileno(r->fp), &r->stat);
    regex_next = taken > 0 ? &r->logbuf[0] : nullptr;
    return taken > 0 ? &r->logbuf[0] : nullptr;
}

char* tamsel_syslog_regex(int id, const char* pattern) {
    TAMSEL_SYSLOGTBL* r = reader(id);
    if (r == nullptr) return nullptr;
    if (pattern != nullptr) {
        if (std::strlen(pattern) > 255) return nullptr;
        regex_pattern = pattern;
        regex_next = r->logbuf[0].buf[0] != '\0' ? &r->logbuf[0] : nullptr;
    }
    while (regex_next != nullptr) {
        TAMSEL_SYSLOGBUF* b = regex_next;
        regex_next = b->next;
        if (matches(regex_pattern.c_str(), b->buf)) return b->buf;
    }
    return nullptr;
}

int tamsel_syslog_segbuf(const char* line, TAMSEL_SYSLOGSEG* seg) {
    if (line == nullptr || seg == nullptr || std::strlen(line) >= 32768) return -1;
    std::string_view rest(line);
    std::string_view words[4];
    for (auto& w : words) {
        size_t at = rest.find_first_not_of(' ');
        if (at == std::string_view::npos) return -1;
        rest = rest.substr(at);
        size_t end = rest.find(' ');
        if (end == std::string_view::npos) return -1;
        w = rest.substr(0, end);
        rest = rest.substr(end);
    }
    size_t at = rest.find_first_not_of(' ');
    if (at == std::string_view::npos) return -1;
    rest = rest.substr(at);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return -1;
    std::memset(seg, 0, sizeof *seg);
    std::string time =
        std::string(words[0]) + " " + std::string(words[1]) + " " + std::string(words[2]);
    cs::copy_field(seg->time, time.c_str());
    std::string mac(words[3]);
    cs::copy_field(seg->mac, mac.c_str());
    std::string proc(rest.substr(0, colon));
    cs::copy_field(seg->proc, proc.c_str());
    std::string_view msg = rest.substr(colon + 1);
    size_t m = msg.find_first_not_of(" \t");
    std::string text(m == std::string_view::npos ? std::string_view{} : msg.substr(m));
    cs::copy_field(seg->msg, text.c_str());
    return 0;
}

long tamsel_syslog_tm2sec(const char* stamp) {
    Stamp st;
    if (!char2tm(stamp, st)) return 0;
    const long y = st.year + 1900;
    long days = st.day + 365 * y - 719050 + (y - 1969) / 4;
    for (int m = 1; m < st.month; ++m) days += month_table[m].days;
    if (st.month > 2 && y % 4 == 0) days += 1;
    return ((days * 24 + st.hour) * 60 + st.minute) * 60 + st.second;
}

long tamsel_syslog_pastm(const char* stamp) {
    Stamp st;
    if (!char2tm(stamp, st)) return -1;
    time_t t = std::time(nullptr);
    std::tm now{};
    ::gmtime_r(&t, &now);
    long diff = (now.tm_min * 60 + now.tm_sec) - (st.minute * 60 + st.second);
    if (diff < 0) diff += 3600;
    return diff;
}

void __tamsel_syslog_exit(void) {
    for (auto& r : readers) release(r);
    regex_next = nullptr;
}
}
