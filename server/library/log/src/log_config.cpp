// Settings of the log client, read through libmoxxml from the configuration and the
// policies "log", "event", "all" and "cluster". Runs before the library's own mutex is
// taken: libmoxxml may be opening its trace (and so calling log_init) at the same time.
#include <cstring>
#include <mutex>
#include <vector>

#include "log_internal.h"
#include "moxxml.h"
#include "moxxml_read.h"
#include "moxxml_session.h"

namespace {

int read_int(const char* path, int fallback) {
    return moxxml::int_or(path, fallback);
}

// The whole buffer is cleared first: it travels as a fixed-size field.
void read_text(const char* path, char* out, int cap, const char* fallback) {
    std::memset(out, 0, cap);
    moxxml::text_or(path, {out, size_t(cap)}, fallback);
}

// The two policies every open reads, kept loaded while the process has a log handle open:
// a process opens and closes module logs many times (each library of a command its own),
// and a policy that stays loaded is not looked for on disk again. Taken before libmoxxml's
// locks, also by the fork handlers; libmoxxml's own trace neither holds nor releases.
std::mutex g_held_mu;
int g_held_users = 0;
bool g_held_init = false;
std::vector<const char*> g_held;

bool holds(const char* modtype) {
    return std::strcmp(modtype, "xml") != 0;
}

// Under g_held_mu, from the settings read of an open while its own use of libmoxxml
// lasts, so that a first hold costs no initialisation of its own.
void hold_locked() {
    if (g_held_users++ > 0) return;
    g_held_init = xmllib_init("log") == MOX_XMLERR_SUCCESS;
    if (!g_held_init) return;
    for (const char* type : {"log", "event"})
        if (xmllib_load_policy(type) == MOX_XMLERR_SUCCESS) g_held.push_back(type);
}

}  // namespace

void log_held_fork_lock() {
    g_held_mu.lock();
}
void log_held_fork_unlock() {
    g_held_mu.unlock();
}

void log_release_policies(const char* modtype) {
    if (!holds(modtype)) return;
    std::lock_guard lk(g_held_mu);
    if (g_held_users == 0 || --g_held_users > 0) return;
    for (auto it = g_held.rbegin(); it != g_held.rend(); ++it) xmllib_unload_policy(*it);
    g_held.clear();
    if (g_held_init) xmllib_term();
    g_held_init = false;
}

int log_get_config(const char* modtype, LogSettings& s, bool hold) {
    std::memset(&s, 0, sizeof s);
    moxxml::Session xs("log");
    if (!xs.ok()) return MOXLOG_ERR_XMLINIT;
    xs.load_config();
    if (hold && holds(modtype)) {
        std::lock_guard lk(g_held_mu);
        hold_locked();
    }
    // Every failure from here gives the hold back.
    auto fail = [&](int rc) {
        if (hold) log_release_policies(modtype);
        return rc;
    };
    if (xs.load_policy("log") != 0) return fail(MOXLOG_ERR_POLICY);
    s.info.loglevel = read_int("/root/log/log/level", 4);
    s.info.logsize = read_int("/root/log/log/size", 1000000);
    read_text("/root/cluster/log/syslog/locale", s.info.sysloc, sizeof s.info.sysloc, "us");
    s.info.msglevel = read_int("/root/cluster/log/message/level", 4);
    read_text("/root/cluster/log/message/locale", s.info.msgloc, sizeof s.info.msgloc, "us");

    xs.unload_policy("log");
    if (xs.load_policy("event") != 0) return fail(MOXLOG_ERR_POLICY);
    s.nologflag = read_int("/root/event/nolog", 0);
    s.method = read_int("/root/cluster/event/method", EVENTC_METHOD_UNIX);
    char keydir[1024], keyfile[256];
    int dirmode = 0755, filemode = 0644;
    if (s.method == EVENTC_METHOD_MQ) {
        s.info.msqsopt = read_int("/root/cluster/event/msq/opt", 1);
        read_text("/root/cluster/event/msq/key/dir", keydir, sizeof keydir, "work/ipc");
        read_text("/root/cluster/event/msq/key/file", keyfile, sizeof keyfile, "msgq.key");
        dirmode = read_int("/root/cluster/event/msq/mode/dir", 0755);
        filemode = read_int("/root/cluster/event/msq/mode/file", 0644);
        s.info.msqipcmode = read_int("/root/cluster/event/msq/mode/ipc", 0666);
    } else if (s.method != EVENTC_METHOD_UNIX) {
        s.port = read_int("/root/cluster/event/port", 0);
    }
    s.info.altexecflag = read_int("/root/cluster/altexec/use", 0);
    s.altsendflag = read_int("/root/cluster/messages/use", 0);
    read_text("/root/event/path", s.evepath, sizeof s.evepath, "bin/moxevent");
    s.uptime_level = read_int("/root/event/uptime/level", 4);
    s.uptime_size = read_int("/root/event/uptime/size", 1000000);

    xs.unload_policy("event");
    if (xs.load_policy("all") != 0) return fail(MOXLOG_ERR_POLICY);
    int size = sizeof s.inspath;
    if (xmllib_get_value("/root/all/path", MOXXML_VALUE_STRING, s.inspath, &size) != 0 ||
        !s.inspath[0])
        return fail(MOXLOG_ERR_INSTPATH);
    xs.unload_policy("all");

    if (s.method == EVENTC_METHOD_MQ) {
        if (log_cre_msqkey(s.inspath, keydir, keyfile, dirmode, filemode, s.msqkey) != 0 ||
            s.msqkey == 0)
            return fail(MOXLOG_ERR_POLICY);
    }
    s.sysloglvlflag = 1;
    s.showyearflag = 1;
    if (xs.load_policy("cluster") == 0) {
        s.sysloglvlflag = read_int("/root/cluster/syslog/format/level", 1);
        s.showyearflag = read_int("/root/cluster/locallog/format/year", 1);
    }
    return MOXLOG_SUCCESS;
}

void log_apply_settings(LOGLIB_OBJ* h, const LogSettings& s) {
    LogGlobals& g = log_globals();
    g.logmethod = s.method;
    g.logport = s.port;
    g.msqkey = s.msqkey;
    std::memcpy(g.inspath, s.inspath, sizeof g.inspath);
    std::memcpy(g.evepath, s.evepath, sizeof g.evepath);
    g.nologflag = s.nologflag;
    g.altsendflag = s.altsendflag;
    if (!h) return;
    h->loginfo = s.info;
    h->sysloglvlflag = s.sysloglvlflag;
    h->showyearflag = s.showyearflag;
    h->method = s.method;
    h->msqkey = s.msqkey;
    std::memcpy(h->inspath, s.inspath, sizeof h->inspath);
}
