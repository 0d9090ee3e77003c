// moxlanhb: the LAN heartbeat daemon. main (lanhb_main.cpp) loads the list of resources
// and servers (lanhb_load.cpp), then runs the send thread (lanhb_send.cpp), the receive
// thread (lanhb_recv.cpp) and the watch thread (lanhb_watch.cpp) until the node manager's
// SIGUSR1, and at a cluster stop the down-packet thread. Statuses go to the node-manager
// segment, each change followed by the heartbeat status-change notice.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "hb_list.h"
#include "hbcore.h"
#include "lanhb_event_ids.h"
#include "moxlog.h"

namespace moxxml {
struct Failure;
}

struct lanhb_list_head {
    char edi[16];
    char ver[16];
    int mypri;
    int maxnode;
    int maxrsc;
    int curnode;
    int currsc;
};

struct lanhb_list_node {
    char name[256];
    char ip[46];
    int priority;
    std::atomic<int> stat;
    uint32_t lastrecv;
    uint32_t sclock;
    uint32_t maxclock;
    uint32_t reserved;
    int64_t lastrecv_ns;  // lastrecv on the clock the time-out check measures (hb::mono_ns)
};

struct lanhb_list_rsc {
    char name[32];
    int priority;
    int devid;
    char myname[256];
    char myip[46];
    std::atomic<int> stat;
    int reserved;
};

struct lanhb_list : hb::List<lanhb_list_head, lanhb_list_rsc, lanhb_list_node> {};

// The daemon's settings, read whole at start and published as one copy; the down-packet
// pair is read again at a stop into a new copy. A thread takes lanhb_settings() when it
// starts and works with that copy.
struct lanhb_conf {
    uint16_t hbrport = 0;
    uint16_t hbsport = 0;
    int mismatch = 0;
    int hbto = 0;
    int hbint = 0;
    int dpint = 0;
    int dpretry = 0;
    int warnrate = 80;
    int bwatchth = 1;
    int thstacksz = 0;
    int bsocknbio = 1;
};
std::shared_ptr<const lanhb_conf> lanhb_settings();
void lanhb_publish_settings(const lanhb_conf& conf);

// Process-wide flags.
extern int tckconf;
extern int bmlock;
extern int brestart;  // statuses are taken over from the segment
extern std::atomic<int> bhbsend;
extern std::atomic<int> bsigrecv;
// Ends the receive, send and watch threads at their next look or wait: the node manager's
// stop signal sets it. A thread ended by it returns PTHREAD_CANCELED, which its join logs.
extern hb::Stop lanhb_stop;
extern pthread_t recvpth, sendpth, watchpth;
extern std::atomic<bool> recvrun, sendrun, watchrun;
extern pthread_mutex_t rmutex;
extern pthread_cond_t rcond;
extern pthread_mutex_t statmtx;  // from reading a status to posting the notice
extern LOGLIB_OBJ* phlanhblog;

void lanhblog(int level, const char* pname, int line, const char* pfunc, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define LHLOG(level, ...) lanhblog(level, "src/lanhb", __LINE__, __func__, __VA_ARGS__)
int lanhb_loginit();
int lanhb_logterm();
void lanhb_event(int id, const char* rsc, const char* node, int sec, int tck, uint32_t elapsed,
                 int rate);

// A configured server's heartbeats refused: by the key check, or by the clock check with
// the difference of its clock from this server's in seconds.
inline constexpr int LANHB_EVT_KEY = 74;
inline constexpr int LANHB_EVT_CLOCK = 75;
void lanhb_refused_event(const char* node, const char* ip, const char* rsc);
void lanhb_refused_event(const char* node, const char* ip, const char* rsc, int seconds);
// Without a key, datagrams from a configured server's address but a port any user binds.
void lanhb_port_refused_event(const char* node, const char* ip, const char* rsc, int port);

uint32_t lanhb_now();

// The cluster key of the keyed check (lanhb_packet.h), read at start; empty without one.
std::span<const uint8_t> lanhb_cluster_key();

// Whether the datagrams go out from a free port below 1024 rather than the send port:
// when none is set and, without a key, when the one set is a port any user binds (the
// peers would drop every datagram from it).
bool lanhb_reserved_source(uint16_t hbsport);

// The line for a setting that failed its read or was corrected; a bound without a line of
// its own is applied unlogged.
void lanhb_setting_failed(const moxxml::Failure& f);
int loadinfo(lanhb_list** pphead, lanhb_conf& conf);
int loadexit(lanhb_list* plist);
int setsched(lanhb_conf& conf);
int setstacksz(pthread_attr_t* ppattr);

void* hbsend(void* plist);
void* hbrecv(void* plist);
void* hbwatch(void* plist);
void* dpsend(void* plist);

int hbdata(lanhb_list* plist, lanhb_list_rsc* prsc, lanhb_list_node* pnode, bool down,
           const char* edition, const char* version, int32_t sendtime, int32_t stat);
int setrscstat(lanhb_list* plist, lanhb_list_rsc* prsc);
// Marks the peers whose time-out passed; `due_ns` (when given) gets the monotonic time
// (hb::mono_ns) at which the next online peer's silence passes its time-out, or -1 when
// no peer is online.
int hbcheck(lanhb_list* plist, int64_t* due_ns = nullptr);
int delaywarn(const char* rsc, const char* node, uint32_t lastcl, uint32_t curcl, int hbto,
              int msgid);
int thslooptime(uint32_t stime, uint32_t* pmaxtime);
int thrlooptime(uint32_t stime, uint32_t* pmaxtime);
int thwlooptime(uint32_t stime, uint32_t* pmaxtime);
int thsendtime(const char* rsc, const char* node, const char* ip, uint32_t stime,
               uint32_t* pmaxtime, int hbto);
int threcvtime(const char* rsc, const char* node, const char* ip, uint32_t stime,
               uint32_t* pmaxtime, int hbto);

// Cancellation is enabled only around waits.
