// Private records and functions of libmoxlog.
#pragma once

#include <sys/time.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <array>
#include <atomic>
#include <vector>

#include "eventc.h"
#include "moxlog.h"

struct LOGLIB_INFO {
    int32_t loglevel;
    int32_t logsize;
    int32_t msglevel;
    int32_t altexecflag;
    int32_t msqsopt;
    int32_t msqipcmode;
    char logpath[1024];
    char sysloc[16];
    char msgloc[16];
};

struct LOGLIB_OBJ {
    int32_t level;
    int32_t size;
    int32_t sock;
    int32_t sysloglvlflag;
    int32_t showyearflag;
    int32_t logtype;
    int32_t rotate;
    int32_t hsize;
    char modtype[32];
    char path[1024];
    char sendto[64][8];
    char header[1024];
    LOGLIB_INFO loginfo;
    union {
        sockaddr_un un;
        sockaddr_in in;
        sockaddr_in6 in6;
    } sockinfo;
    // Kept per handle: a descriptor is only ever used with the transport that opened it,
    // whatever later opens of other handles in the process read.
    int32_t method;
    // The UNIX socket is connected to moxevent's while this is set, so a send skips the
    // lookup of its path; read and written through atomic_ref by the threads sharing it.
    int32_t connected;
    socklen_t addrlen;
    key_t msqkey;
    char inspath[1024];
    bool shm_attached;
};

// Everything one settings read yields (log_get_config). Filled outside any lock, then
// stored as the process-wide settings and into the new handle.
struct LogSettings {
    LOGLIB_INFO info;
    int method;
    int port;
    key_t msqkey;
    char inspath[1024];
    char evepath[1024];
    int nologflag;
    int altsendflag;
    int sysloglvlflag;
    int showyearflag;
    int uptime_level;
    int uptime_size;
};

// Process-wide state, rewritten by every open (under the library's lock). The two flags
// are also read on every write, unlocked, while another thread may open a handle.
struct LogGlobals {
    int logmethod;
    int logport;
    key_t msqkey;
    char inspath[1024];
    char evepath[1024];
    std::atomic<int> nologflag;
    std::atomic<int> altsendflag;
};
LogGlobals& log_globals();

// `hold`: the read of an open, which keeps the policies it reads loaded until the handle's
// close gives them back (log_release_policies); a failed read has given them back already.
int log_get_config(const char* modtype, LogSettings& s, bool hold);
void log_release_policies(const char* modtype);
void log_held_fork_lock();
void log_held_fork_unlock();
void log_apply_settings(LOGLIB_OBJ* h, const LogSettings& s);

int log_setup_sock(LOGLIB_OBJ* h);
void log_close_sock(LOGLIB_OBJ* h);
int log_send_data(LOGLIB_OBJ* h, EVENTC_LOG_INFO* rec, int convflag);
// The UNIX socket's send: the record goes out at once or into the process's spool; a
// result as sendto's (log_spool.cpp). The lock pair is for the fork handlers.
ssize_t log_spool_send(LOGLIB_OBJ* h, const EVENTC_LOG_INFO* rec);
// How long a send on the UNIX socket waits for room in moxevent's queue before the
// record is spooled: set as the socket's send time-out where it is made.
timeval log_spool_room_wait();
void log_spool_fork_lock();
void log_spool_fork_unlock();
int log_conv_byteorder(EVENTC_LOG_INFO* rec, int convflag);
int log_cre_msqkey(const char* inspath, const char* dir, const char* file, int dirmode,
                   int filemode, key_t& key);
void log_fill_header(EVENTC_LOG_INFO* rec, int dest, const char* modtype);

void log_cre_datestr(char* buf, size_t size, int showyear);
void log_cre_eventdate(char* buf, size_t size);
// The line of a trace record whose header is filled (log_fill_header), into its message.
void log_cre_localmsg(EVENTC_LOG_INFO& rec, const LOGLIB_OBJ* h, int level, const char* file,
                      int line, const char* func, const char* text);
void log_cre_localmsg_ex(char* out, const LOGLIB_OBJ* h, const char* text);
// The calling process's and thread's ids, asked of the kernel once.
pid_t log_getpid();
pid_t log_gettid();
// In a child of fork(): its ids are not its parent's.
void log_forget_ids();

// Event lookup (message catalogue and per-event configuration).
constexpr int kEventTextLen = 4096;
struct EventInfo {
    char text[kEventTextLen];
    char sendto[MOXLOG_SENDTO_MAX][MOXLOG_SENDTO_LEN];
    int altexec_count;
    // The first letter of the entry's level word, shown as "[E]": the event's own, since
    // threads sharing a handle write events of different levels at once.
    char level[2];
};
int log_get_eventfile(LOGLIB_OBJ* h, EVENTC_LOG_INFO* rec, int eventid, EventInfo& ev);
int log_get_sendinfo(LOGLIB_OBJ* h, EVENTC_LOG_INFO* rec, int eventid, EventInfo& ev);
int log_get_altexecmsg(LOGLIB_OBJ* h, const char* text, char (*lines)[512], int eventid, int count);
// The event's alternative commands of the configuration, read anew: `count`, the number
// the destinations were read with, is where the read starts.
int log_get_altexecmsg_conf(LOGLIB_OBJ* h, const char* text,
                            std::vector<std::array<char, 512>>& lines, int eventid, int count);
int log_cut_space(char* text);
// Reads "/root/event/syslog/<lvl>" of the policy "event" for a level word.
int log_syslog_priority(const char* levelword, int& priority);
// Builds one command line from an ALTEXEC value and the event text; false if refused.
bool log_build_altexec(const char* value, const char* text, char* out);
