// Public interface of libmoxlog: handles, trace lines, events and separately formatted
// logs, each sent as one EVENTC_LOG_INFO record to the event daemon.
//
// Lock order: settings are read through libmoxxml before loglibmutex is taken, and nothing
// under loglibmutex calls into libmoxxml's locked functions: libmoxxml opens its own trace
// through log_init while it initialises, so the two libraries must never wait on each other.
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cs_text.h"
#include "log_internal.h"
#include "moxlog_event.h"
#include "moxxml.h"
#include "moxxml_fork.h"
#include "shmlog.h"

void shmlog_fork_lock();
void shmlog_fork_unlock();

int dbgprint = 0;
int dbgloglvl = 1;

namespace {

std::mutex g_loglibmutex;

// A process that forks without exec (the resource monitor's message-receive child) goes on
// with a copy of every lock: one that another thread held at the fork would never be
// released in the child. The locks are taken before the fork and released after it, in
// both processes, in the order the code nests them: the configuration library's first,
// since its traces come here while it holds its own (moxxml_fork.h). Its handlers, set
// before these, would run after them and take its locks while these are held.
void fork_prepare() {
    log_held_fork_lock();
    moxxml_fork_lock();
    g_loglibmutex.lock();
    shmlog_fork_lock();
    log_spool_fork_lock();
}
void fork_done() {
    log_spool_fork_unlock();
    shmlog_fork_unlock();
    g_loglibmutex.unlock();
    moxxml_fork_unlock();
    log_held_fork_unlock();
}
void fork_child() {
    log_forget_ids();
    fork_done();
}
int set_fork_handlers() {
    moxxml_fork_by_caller();
    return pthread_atfork(fork_prepare, fork_done, fork_child);
}
[[maybe_unused]] const int g_fork_handlers = set_fork_handlers();

LogGlobals g_globals{EVENTC_METHOD_UNIX, 0, 0, {}, "bin/moxevent", 0, 0};

struct HandleFree {
    void operator()(LOGLIB_OBJ* h) const { std::free(h); }
};
using HandlePtr = std::unique_ptr<LOGLIB_OBJ, HandleFree>;

HandlePtr new_handle() {
    auto* h = static_cast<LOGLIB_OBJ*>(std::calloc(1, sizeof(LOGLIB_OBJ)));
    if (h) h->sock = -1;
    return HandlePtr(h);
}

// Settings of the module type "xml": nothing is read, libmoxxml traces through us.
int xml_settings(LogSettings& s) {
    std::memset(&s, 0, sizeof s);
    s.method = EVENTC_METHOD_UNIX;
    s.info.loglevel = 4;
    s.info.logsize = 1000000;
    std::strcpy(s.info.sysloc, "us");
    std::strcpy(s.info.msgloc, "us");
    std::strcpy(s.evepath, "bin/moxevent");
    s.sysloglvlflag = 1;
    s.showyearflag = 1;
    s.uptime_level = 4;
    s.uptime_size = 1000000;
    if (xmllib_get_installpath(s.inspath, sizeof s.inspath) != 0 || !s.inspath[0])
        return MOXLOG_ERR_INSTPATH;
    return 0;
}

int read_settings(const char* modtype, LogSettings& s, bool hold = false) {
    if (std::strcmp(modtype, "xml") == 0) return xml_settings(s);
    return log_get_config(modtype, s, hold);
}

bool send_whole(LOGLIB_OBJ* h, EVENTC_LOG_INFO* rec, int convflag) {
    return log_send_data(h, rec, convflag) == int(sizeof *rec);
}

void send_init(EVENTC_LOG_INFO& rec, const char* type, int dest) {
    std::memset(&rec, 0, sizeof rec);
    log_fill_header(&rec, dest, type);
}

// Formats into a fixed field, cutting what does not fit (lines are bounded by design).
__attribute__((format(printf, 3, 4))) void fmt_into(char* dst, size_t cap, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(dst, cap, fmt, ap);
    va_end(ap);
}

bool copy_text(char* dst, size_t cap, const char* src) {
    return cs::copy_field(dst, cap, src ? src : "");
}

int uptime_level(int priority) {
    if (priority < 0) return 4;
    if (priority <= 3) return 1;
    if (priority == 4) return 2;
    return 4;
}

// Sends the filled alert part to one destination name; true when it went out whole.
bool send_destination(LOGLIB_OBJ* h, EVENTC_LOG_INFO& rec, bool& converted, const char* name,
                      const char* level, const char* text, int eventid) {
    auto send = [&]() {
        bool ok = send_whole(h, &rec, converted ? 1 : 0);
        converted = true;
        return ok;
    };
    if (strcasecmp(name, "syslog") == 0) {
        rec.dest = EVENTC_REQ_SYSLOG;
        if (h->sysloglvlflag == 1)
            fmt_into(rec.destinfo.alert.msg, 511, "[%s] <type: %s><event: %d> %s", level,
                     h->modtype, eventid, text);
        else
            fmt_into(rec.destinfo.alert.msg, 511, "<type: %s><event: %d> %s", h->modtype, eventid,
                     text);
        return send();
    }
    rec.dest = EVENTC_REQ_ALERT;
    std::memset(rec.destinfo.alert.cmdtype, 0, sizeof rec.destinfo.alert.cmdtype);
    copy_text(rec.destinfo.alert.cmdtype, sizeof rec.destinfo.alert.cmdtype, name);
    copy_text(rec.destinfo.alert.msg, 512, text);
    return send();
}

bool send_uptime(LOGLIB_OBJ* h, const EVENTC_LOG_INFO& alert, int priority, const char* level,
                 const char* text, int eventid) {
    EVENTC_LOG_INFO rec;
    send_init(rec, "uptime", EVENTC_REQ_LOCAL);
    rec.destinfo.local.loglevel = uptime_level(priority);
    const int pid = rec.pid, tid = rec.tid;
    char ids[32];
    if (tid == pid)
        std::snprintf(ids, sizeof ids, "[%05d:     ]", pid);
    else
        std::snprintf(ids, sizeof ids, "[%05d:%05d]", pid, tid);
    if (h->sysloglvlflag == 1)
        fmt_into(rec.destinfo.local.msg, 511, "%s%s [%s] <type: %s><event: %d> %s%s",
                 alert.destinfo.alert.date, ids, level, h->modtype, eventid, text, "\n");
    else
        fmt_into(rec.destinfo.local.msg, 511, "%s%s <type: %s><event: %d> %s%s",
                 alert.destinfo.alert.date, ids, h->modtype, eventid, text, "\n");
    return send_whole(h, &rec, 0);
}

// A trace line already formatted into text.
int send_line(LOGLIB_OBJ* h, int level, const char* file, int line, const char* func,
              const char* text) {
    EVENTC_LOG_INFO rec;
    send_init(rec, h->modtype, EVENTC_REQ_LOCAL);
    rec.destinfo.local.loglevel = level;
    log_cre_localmsg(rec, h, level, file, line, func, text);
    if (dbgprint && level <= dbgloglvl) std::fputs(rec.destinfo.local.msg, stdout);
    return send_whole(h, &rec, 0) ? MOXLOG_SUCCESS : MOXLOG_ERR_SEND;
}

// One line for each module type and event whose catalogue text does not fit what its
// caller passes, however often the event is written.
void report_mismatch(LOGLIB_OBJ* h, int eventid, const char* text, const char* kinds,
                     const char* file, int line, const char* func) {
    static std::mutex reported_lock;
    static std::set<std::pair<std::string, int>> reported;
    {
        std::lock_guard lk(reported_lock);
        if (!reported.emplace(h->modtype, eventid).second) return;
    }
    char msg[512];
    std::snprintf(msg, sizeof msg,
                  "event %d: the catalogue text \"%.300s\" does not fit its arguments (%s); "
                  "sent as it stands",
                  eventid, text, kinds ? (*kinds ? kinds : "none") : "unknown");
    send_line(h, MOXLOG_LEVEL_ERROR, file, line, func, msg);
}

// The event text: the catalogue text filled with the arguments when its conversions ask
// for exactly the kinds passed. With kinds unknown (log_write) only a text that cannot be
// filled safely at all is refused.
void fill_event_text(LOGLIB_OBJ* h, int eventid, const char* format, const char* kinds, va_list ap,
                     char (&text)[512], const char* file, int line, const char* func) {
    const auto wanted = moxlog::format_kinds(format);
    if (wanted && (kinds == nullptr || *wanted == kinds)) {
        std::vsnprintf(text, sizeof text, format, ap);
        return;
    }
    // Sent unfilled: a catalogue text longer than the event's text field is cut to it.
    cs::copy_field(text, format);
    report_mismatch(h, eventid, format, kinds, file, line, func);
}

int write_event(LOGLIB_OBJ* h, int eventid, const char* kinds, va_list ap, const char* file,
                int line, const char* func) {
    EVENTC_LOG_INFO rec;
    send_init(rec, h->modtype, EVENTC_REQ_ALERT);
    auto ev = std::make_unique<EventInfo>();
    std::memset(ev.get(), 0, sizeof *ev);
    bool from_config = false;
    int rc = MOXLOG_ERR_NOSENDCONF;
    if (g_globals.altsendflag) {
        rc = log_get_sendinfo(h, &rec, eventid, *ev);
        from_config = rc == 0;
    }
    if (rc == MOXLOG_ERR_NOSENDCONF) {
        std::memset(ev.get(), 0, sizeof *ev);
        rc = log_get_eventfile(h, &rec, eventid, *ev);
    }
    if (rc != 0) return rc;

    char text[512];
    fill_event_text(h, eventid, ev->text, kinds, ap, text, file, line, func);
    const int priority = rec.destinfo.alert.loglevel;
    rec.destinfo.alert.eventid = eventid;
    log_cre_eventdate(rec.destinfo.alert.date, sizeof rec.destinfo.alert.date);
    moxgethostname(rec.destinfo.alert.srcsv);

    bool failed = false;
    bool converted = false;
    for (const auto& name : ev->sendto) {
        if (!name[0]) break;
        if (strcasecmp(name, "altexec") == 0) {
            if (!h->loginfo.altexecflag) continue;
            if (ev->altexec_count <= 0) {
                failed = true;
                continue;
            }
            std::vector<std::array<char, 512>> lines;
            int brc;
            if (from_config) {
                brc = log_get_altexecmsg_conf(h, text, lines, eventid, ev->altexec_count);
            } else {
                try {
                    lines.assign(size_t(ev->altexec_count), {});
                } catch (...) {
                    return MOXLOG_ERR_NOMEM;
                }
                auto* out = reinterpret_cast<char(*)[512]>(lines.data());
                brc = log_get_altexecmsg(h, text, out, eventid, ev->altexec_count);
            }
            if (brc != 0) {
                failed = true;
                continue;
            }
            for (auto& cmdline : lines) {
                if (!cmdline[0]) continue;
                if (!send_destination(h, rec, converted, "altexec", ev->level, cmdline.data(),
                                      eventid))
                    failed = true;
            }
        } else if (strcasecmp(name, "uptime") == 0) {
            if (!send_uptime(h, rec, priority, ev->level, text, eventid)) failed = true;
        } else if (!send_destination(h, rec, converted, name, ev->level, text, eventid)) {
            failed = true;
        }
    }
    return failed ? MOXLOG_ERR_SEND : MOXLOG_SUCCESS;
}

}  // namespace

LogGlobals& log_globals() {
    return g_globals;
}

namespace {

// An open whose settings are read: the handle, made and announced under the library's lock.
int open_handle(const char* modtype, LOGLIB_OBJ** handle, int level, int size, const char* path,
                const LogSettings& s) {
    std::lock_guard lk(g_loglibmutex);
    *handle = nullptr;
    HandlePtr h = new_handle();
    if (!h) return MOXLOG_ERR_NOMEM;
    log_apply_settings(h.get(), s);
    copy_text(h->modtype, sizeof h->modtype, modtype);
    h->level = (level == 0 || level == MOXLOG_LEVEL_EVENT) ? s.info.loglevel : level;
    h->size = size > 0 ? size : s.info.logsize;
    if (path) copy_text(h->path, sizeof h->path, path);
    if (int rc = log_setup_sock(h.get()); rc != 0) return rc;

    EVENTC_LOG_INFO rec;
    send_init(rec, h->modtype, EVENTC_REQ_INITIALIZE);
    rec.destinfo.init.logsize = h->size;
    rec.destinfo.init.loglevel = h->level;
    rec.destinfo.init.startendmsgflag = 1;
    copy_text(rec.destinfo.init.dirpath, sizeof rec.destinfo.init.dirpath, h->path);
    if (!send_whole(h.get(), &rec, 0)) {
        log_close_sock(h.get());
        return MOXLOG_ERR_SEND;
    }
    // Every open counts one more user of the "uptime" log in the daemon.
    send_init(rec, "uptime", EVENTC_REQ_INITIALIZE);
    rec.destinfo.init.loglevel = s.uptime_level;
    rec.destinfo.init.logsize = s.uptime_size;
    copy_text(rec.destinfo.init.dirpath, sizeof rec.destinfo.init.dirpath, h->path);
    send_whole(h.get(), &rec, 0);

    h->shm_attached = shmlog_attach(nullptr, h->inspath, nullptr) == SHMLOG_SUCCESS;
    *handle = h.release();
    return MOXLOG_SUCCESS;
}

}  // namespace

int log_init(const char* modtype, LOGLIB_OBJ** handle, int level, int size, const char* path) {
    // Cut, the type would share another module's log and settings entry.
    if (!modtype || !*modtype || std::strlen(modtype) >= sizeof(LOGLIB_OBJ::modtype))
        return MOXLOG_ERR_PARAM;
    if (!handle) return MOXLOG_ERR_HANDLEPTR;
    if (level < -1) return MOXLOG_SUCCESS;
    LogSettings s;
    if (int rc = read_settings(modtype, s, true); rc != 0) return rc;

    const int rc = open_handle(modtype, handle, level, size, path, s);
    if (rc != MOXLOG_SUCCESS) log_release_policies(modtype);
    return rc;
}

namespace {

// The level filter every line and event passes; false when nothing is to be written.
bool log_wanted(LOGLIB_OBJ* handle, int level, int& rc) {
    rc = MOXLOG_SUCCESS;
    if (g_globals.nologflag) return false;
    if (!handle) {
        rc = MOXLOG_ERR_PARAM;
        return false;
    }
    // The threads of a process share a handle, and each call takes the level the shared
    // segment holds now.
    std::atomic_ref<int32_t> current(handle->level);
    int shm_level, shm_size, shm_type;
    // The daemon never stores a level or size of 0: an entry that holds one has its name but
    // not yet its settings, and taking that level would drop every line written meanwhile.
    if (shmlog_getloginfo(handle->modtype, &shm_level, &shm_size, &shm_type) == SHMLOG_SUCCESS &&
        shm_level != 0) {
        current.store(shm_level, std::memory_order_relaxed);
        if (shm_size != 0)
            std::atomic_ref<int32_t>(handle->size).store(shm_size, std::memory_order_relaxed);
    }
    const int32_t wanted = current.load(std::memory_order_relaxed);
    if (wanted < 0) return false;
    if (level != MOXLOG_LEVEL_EVENT && level > wanted) {
        rc = MOXLOG_ERR_LEVEL;
        return false;
    }
    return true;
}

int write_line(LOGLIB_OBJ* handle, int level, const char* file, int line, const char* func,
               const char* format, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, format ? format : "", ap);
    return send_line(handle, level, file, line, func, text);
}

}  // namespace

int log_write(LOGLIB_OBJ* handle, int level, int eventid, const char* file, int line,
              const char* func, const char* format, ...) {
    int rc;
    if (!log_wanted(handle, level, rc)) return rc;
    va_list ap;
    va_start(ap, format);
    if (level == MOXLOG_LEVEL_EVENT) {
        rc = write_event(handle, eventid, nullptr, ap, file, line, func);
    } else {
        rc = write_line(handle, level, file, line, func, format, ap);
    }
    va_end(ap);
    return rc;
}

int log_trace(LOGLIB_OBJ* handle, int level, const char* file, int line, const char* func,
              const char* format, ...) {
    int rc;
    if (!log_wanted(handle, level, rc)) return rc;
    va_list ap;
    va_start(ap, format);
    rc = write_line(handle, level, file, line, func, format, ap);
    va_end(ap);
    return rc;
}

int log_vtrace(LOGLIB_OBJ* handle, int level, const char* file, int line, const char* func,
               const char* format, va_list args) {
    int rc;
    if (!log_wanted(handle, level, rc)) return rc;
    return write_line(handle, level, file, line, func, format, args);
}

int log_event_args(LOGLIB_OBJ* handle, int eventid, const char* file, int line, const char* func,
                   const char* kinds, ...) {
    int rc;
    if (!log_wanted(handle, MOXLOG_LEVEL_EVENT, rc)) return rc;
    va_list ap;
    va_start(ap, kinds);
    rc = write_event(handle, eventid, kinds ? kinds : "", ap, file, line, func);
    va_end(ap);
    return rc;
}

int log_cmdwrite(LOGLIB_OBJ* handle, char (*sendto)[MOXLOG_SENDTO_LEN], const char* level,
                 int eventid, const char* text) {
    if (!handle) return MOXLOG_ERR_PARAM;
    if (std::atomic_ref<int32_t>(handle->level).load(std::memory_order_relaxed) < 0)
        return MOXLOG_SUCCESS;
    const char* word = level ? level : "";
    int priority = 6;
    if (int rc = log_syslog_priority(word, priority); rc != 0) return rc;
    const char letter[2] = {char(std::toupper(static_cast<unsigned char>(word[0]))), '\0'};

    EVENTC_LOG_INFO rec;
    send_init(rec, handle->modtype, EVENTC_REQ_ALERT);
    rec.destinfo.alert.eventid = eventid;
    rec.destinfo.alert.loglevel = priority;
    log_cre_eventdate(rec.destinfo.alert.date, sizeof rec.destinfo.alert.date);
    moxgethostname(rec.destinfo.alert.srcsv);
    bool failed = false, converted = false;
    for (int i = 0; sendto && i < MOXLOG_SENDTO_MAX && sendto[i][0]; ++i) {
        char name[MOXLOG_SENDTO_LEN];
        std::snprintf(name, sizeof name, "%.*s", MOXLOG_SENDTO_LEN - 1, sendto[i]);
        if (!send_destination(handle, rec, converted, name, letter, text ? text : "", eventid))
            failed = true;
    }
    return failed ? MOXLOG_ERR_SEND : MOXLOG_SUCCESS;
}

int log_term(LOGLIB_OBJ* handle) {
    if (!handle) return MOXLOG_ERR_PARAM;
    char modtype[sizeof handle->modtype];
    bool sent;
    {
        std::lock_guard lk(g_loglibmutex);
        HandlePtr h(handle);
        std::memcpy(modtype, h->modtype, sizeof modtype);
        if (h->shm_attached) shmlog_detach();
        EVENTC_LOG_INFO rec;
        send_init(rec, h->modtype, EVENTC_REQ_TERMINATE);
        sent = send_whole(h.get(), &rec, 0);
        log_close_sock(h.get());
    }
    log_release_policies(modtype);
    return sent ? MOXLOG_SUCCESS : MOXLOG_ERR_SEND;
}

namespace {

// A separately formatted log whose settings are read: the handle, made and announced under
// the library's lock.
int open_util_handle(const char* modtype, LOGLIB_OBJ** handle, int logtype, int level, int size,
                     int rotate, const char* header, const char* path, const LogSettings& s) {
    std::lock_guard lk(g_loglibmutex);
    HandlePtr h = new_handle();
    if (!h) return MOXLOG_ERR_NOMEM;
    if (logtype < 3 || logtype > 7) return MOXLOG_ERR_LOGTYPE;
    log_apply_settings(h.get(), s);
    copy_text(h->modtype, sizeof h->modtype, modtype);
    h->logtype = logtype;
    h->level = (level == 0 || level == MOXLOG_LEVEL_EVENT) ? s.info.loglevel : level;
    h->size = size > 0 ? size : s.info.logsize;
    const bool rotating = logtype == MOXLOG_LOGTYPE_PERF || logtype == MOXLOG_LOGTYPE_PLAIN;
    h->rotate = rotate > 1 ? rotate : (rotating ? 2 : 0);
    if (logtype == MOXLOG_LOGTYPE_PERF) copy_text(h->header, sizeof h->header, header);
    if (path && std::strlen(path) >= 1010) return MOXLOG_ERR_PATHLEN;
    if (path) copy_text(h->path, sizeof h->path, path);
    if (int rc = log_setup_sock(h.get()); rc != 0) return rc;

    EVENTC_LOG_INFO rec;
    send_init(rec, h->modtype, EVENTC_REQ_INITIALIZE);
    rec.destinfo.init.logsize = h->size;
    rec.destinfo.init.loglevel = h->level;
    rec.destinfo.init.startendmsgflag = logtype == MOXLOG_LOGTYPE_PERF ? 0 : 1;
    rec.destinfo.init.logtype = logtype;
    rec.destinfo.init.rotate = h->rotate;
    rec.destinfo.init.noerr = (logtype & 1) ? -1 : 0;
    rec.destinfo.init.nolog = (logtype & 2) ? -1 : 0;
    rec.destinfo.init.nocur = (logtype & 4) ? -1 : 0;
    copy_text(rec.destinfo.init.dirpath, sizeof rec.destinfo.init.dirpath, h->path);
    if (logtype == MOXLOG_LOGTYPE_PERF)
        copy_text(rec.destinfo.init.header, sizeof rec.destinfo.init.header, h->header);
    if (!send_whole(h.get(), &rec, 0)) {
        log_close_sock(h.get());
        return MOXLOG_ERR_SEND;
    }
    *handle = h.get();
    h->shm_attached = shmlog_attach(nullptr, h->inspath, nullptr) == SHMLOG_SUCCESS;
    h.release();
    return MOXLOG_SUCCESS;
}

}  // namespace

int log_util_init(const char* modtype, LOGLIB_OBJ** handle, int logtype, int level, int size,
                  int rotate, int, const char* header, const char* path) {
    if (!modtype || !*modtype || std::strlen(modtype) >= 32) return MOXLOG_ERR_PARAM;
    if (!handle) return MOXLOG_ERR_HANDLEPTR;
    LogSettings s;
    if (int rc = read_settings(modtype, s, true); rc != 0) return rc;
    const int rc = open_util_handle(modtype, handle, logtype, level, size, rotate, header, path, s);
    if (rc != MOXLOG_SUCCESS) log_release_policies(modtype);
    return rc;
}

int log_util_write(LOGLIB_OBJ* handle, const char* format, ...) {
    if (!handle) return MOXLOG_ERR_PARAM;
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format ? format : "", ap);
    va_end(ap);
    EVENTC_LOG_INFO rec;
    send_init(rec, handle->modtype, EVENTC_REQ_LOCAL);
    rec.destinfo.local.loglevel = 0;
    log_cre_localmsg_ex(rec.destinfo.local.msg, handle, text);
    return send_whole(handle, &rec, 0) ? MOXLOG_SUCCESS : MOXLOG_ERR_SEND;
}

int log_util_term(LOGLIB_OBJ* handle) {
    return log_term(handle);
}

int log_chg_param(const char* modtype, int level, int size, const char* path) {
    if (!modtype || !*modtype) return MOXLOG_ERR_PARAM;
    int dest;
    if (level && size)
        dest = EVENTC_REQ_REINITIALIZE;
    else if (size)
        dest = EVENTC_REQ_RELOGSZ;
    else if (level)
        dest = EVENTC_REQ_RELOGLVL;
    else
        return MOXLOG_ERR_PARAM;
    LogSettings s;
    if (int rc = read_settings(modtype, s); rc != 0) return rc;
    HandlePtr h = new_handle();
    if (!h) return MOXLOG_ERR_NOMEM;
    {
        std::lock_guard lk(g_loglibmutex);
        log_apply_settings(h.get(), s);
    }
    copy_text(h->modtype, sizeof h->modtype, modtype);
    if (int rc = log_setup_sock(h.get()); rc != 0) return rc;
    EVENTC_LOG_INFO rec;
    send_init(rec, modtype, dest);
    rec.destinfo.init.logsize = size;
    rec.destinfo.init.loglevel = level;
    if (path) copy_text(rec.destinfo.init.dirpath, sizeof rec.destinfo.init.dirpath, path);
    const bool sent = send_whole(h.get(), &rec, 0);
    log_close_sock(h.get());
    return sent ? MOXLOG_SUCCESS : MOXLOG_ERR_SEND;
}

int moxgethostname(char* buf) {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return 1;
    if (char* dot = std::strchr(name, '.')) *dot = '\0';
    std::memcpy(buf, name, std::strlen(name) + 1);
    return 0;
}
