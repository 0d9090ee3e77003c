// The memory log: every trace line of the run, of every level, kept in memory and written
// to the detail log file only when the run asks for it at exit. Lines come from more than
// one thread (the FTP monitor's data reader, the resident engine's check thread), so one
// line is appended at a time.
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "moxcommon.h"
#ifdef MOXCOMMON_DB
#include "moxcommon_db.h"
#endif

namespace {

#ifdef MOXCOMMON_DB
struct QueueLock {
    QueueLock() : held(gmut_start == 1) {
        if (held) pthread_mutex_lock(&gmut_log);
    }
    ~QueueLock() {
        if (held) pthread_mutex_unlock(&gmut_log);
    }
    bool held;
};
#else
std::mutex queue_mutex;
struct QueueLock {
    std::lock_guard<std::mutex> guard{queue_mutex};
};
#endif

unsigned thread_id() {
    return static_cast<unsigned>(syscall(SYS_gettid));
}

char level_letter(int level) {
    switch (level) {
        case 1:
            return 'E';
        case 2:
            return 'W';
        case 4:
            return 'I';
        case 8:
        case 16:
        case 32:
            return 'T';
        default:
            return '-';
    }
}

void append(LogQueue* queue, char* line) {
    auto* entry = static_cast<LOGMSG*>(std::calloc(1, sizeof(LOGMSG)));
    if (entry == nullptr) {
        std::free(line);
        return;
    }
    entry->pcontent = line;
    if (queue->rear != nullptr)
        queue->rear->next = entry;
    else
        queue->front = entry;
    queue->rear = entry;
}

char* banner(const char* what) {
    char date[64];
    memlog_cre_datestr(date, 0x8000);
    char* line = static_cast<char*>(std::malloc(MOXCOMMON_MEMLOG_LINE_MAX + 1));
    if (line == nullptr) return nullptr;
    std::snprintf(line, MOXCOMMON_MEMLOG_LINE_MAX + 1, "%s [%s] [%05d:%08x]\n", what, date,
                  static_cast<int>(getpid()), thread_id());
    return line;
}

void free_entries(LogQueue* queue) {
    for (LOGMSG* e = queue->front; e != nullptr;) {
        LOGMSG* next = e->next;
        std::free(e->pcontent);
        std::free(e);
        e = next;
    }
    queue->front = queue->rear = nullptr;
}

}  // namespace

extern "C" int memlog_cre_datestr(char* buffer, int level) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    struct tm tm {};
    localtime_r(&tv.tv_sec, &tm);
    const int ms = static_cast<int>(tv.tv_usec / 1000);
    if (level == 0x8000)
        std::sprintf(buffer, "%04d/%02d/%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    else
        std::sprintf(buffer, "%02d/%02d %02d:%02d:%02d.%03d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, ms);
    return 0;
}

extern "C" int init_memlog_queue(LogQueue* queue) {
    QueueLock lock;
    free_entries(queue);
    char* line = banner("***** START");
    if (line == nullptr) return -1;
    append(queue, line);
    return queue->front != nullptr ? 0 : -1;
}

extern "C" void add_to_queue(LogQueue* queue, char* line) {
#ifdef MOXCOMMON_DB
    if (queue->front == nullptr) {
        std::free(line);
        return;
    }
#endif
    append(queue, line);
}

extern "C" int memlog_write_mem(int level, const char* file, int line, const char* func,
                                const char* text) {
    QueueLock lock;
    if (glogqueue.front == nullptr) return 0;
    char date[64];
    memlog_cre_datestr(date, level);
    const char* base = file != nullptr ? std::strrchr(file, '/') : nullptr;
    base = base != nullptr ? base + 1 : (file != nullptr ? file : "");
    char position[32];
    std::snprintf(position, sizeof position, "%.10s:%04d", base, line);
    char* out = static_cast<char*>(std::malloc(MOXCOMMON_MEMLOG_LINE_MAX + 1));
    if (out == nullptr) return 0;
    int n = std::snprintf(out, MOXCOMMON_MEMLOG_LINE_MAX + 1, "%c %s[%05d:%08x]%-15s %-15.15s %s\n",
                          level_letter(level), date, static_cast<int>(getpid()), thread_id(),
                          position, func != nullptr ? func : "", text);
    if (n >= MOXCOMMON_MEMLOG_LINE_MAX) out[MOXCOMMON_MEMLOG_LINE_MAX - 1] = '\n';
    add_to_queue(&glogqueue, out);
    return 0;
}

extern "C" void memlog_write_file(LogQueue* queue) {
    QueueLock lock;
    if (char* end = banner("***** END"); end != nullptr) append(queue, end);
    if (ginstallpath[0] == '\0') return;
    char path[MOXCOMMON_PATH_LEN + 64];
    std::snprintf(path, sizeof path, "%s/log/%s_detail.err", ginstallpath, gmonname);
    FILE* f = std::fopen(path, "w");
    if (f == nullptr) return;
    for (LOGMSG* e = queue->front; e != nullptr; e = e->next) std::fputs(e->pcontent, f);
    std::fclose(f);
}

extern "C" void memlog_term(LogQueue* queue) {
    QueueLock lock;
    free_entries(queue);
}

#ifdef MOXCOMMON_DB
extern "C" int memlog_count(LogQueue* queue) {
    QueueLock lock;
    int n = 0;
    for (LOGMSG* e = queue->front; e != nullptr; e = e->next) ++n;
    return n;
}
#endif
