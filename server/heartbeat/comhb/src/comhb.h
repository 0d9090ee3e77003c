// moxcomhb: the serial heartbeat daemon. main (comhb_main.cpp) reads the settings and
// builds the list (comhb_config.cpp), then comhb_open_com opens the lines and runs the
// write manager, the read manager and the optional watch thread (comhb_threads.cpp) until
// the node manager's SIGUSR1; the managers start one detached worker per line (write) or
// per peer (read) each interval. A re-open cycle closes and reopens the lines in place.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "comhb_event_ids.h"
#include "hb_list.h"
#include "hbcore.h"
#include "moxlog.h"
#include "moxlog_event.h"

struct COMHB_INFO {
    char type[32];
    char useapi[16];
    int baudrate;
    int tdstacksize;
    int nice;
    int schedule;
    sched_param p;
};

struct COMHB_LIST_HEAD {
    char myname[256];
    int mypri;
    int maxnode;
    int maxrsc;
    int curnode;
    int currsc;
    std::atomic<int> breopengen;
};

// The settings the threads use, read whole at start and published as one copy; a thread
// takes comhb_settings() once per pass and works with that copy.
struct comhb_conf {
    int hbto = 0;
    int hbint = 0;
    int downintv = 0;
    int downretry = 0;
    int waitdp = 0;
    int reopenflag = 0;
    int reopenrate = 0;
    int warnrate = 80;
    int bwatchth = 0;
    int bvalchk = 0;
    char password[4] = "MOX";
};
std::shared_ptr<const comhb_conf> comhb_settings();
void comhb_publish_settings(const comhb_conf& conf);

struct COMHB_LIST_RSC {
    COMHB_LIST_HEAD* phead;
    char name[32];
    char device[1024];
    int priority;
    int devid;
    std::atomic<int> stat;
    int fd;
    int bwth;  // guarded by g_workmtx
    int reserved;
    uint32_t swclock;
    uint32_t maxwclock;
};

struct COMHB_LIST_NODE {
    COMHB_LIST_HEAD* phead;
    COMHB_LIST_RSC* prsc;
    char name[256];
    char device[1024];
    int priority;
    std::atomic<int> stat;
    std::atomic<uint32_t> lastrecv;
    uint32_t reserved;
    int brth;  // guarded by g_workmtx
    int reserve1;
    uint32_t srclock;
    uint32_t maxrclock;
    int breopenexp;
    int reopenint;
};

struct comhb_list : hb::List<COMHB_LIST_HEAD, COMHB_LIST_RSC, COMHB_LIST_NODE> {};

extern int tckconf;
extern int mlockflag;
extern int brestart;  // statuses are taken over from the segment
extern std::atomic<int> bcomwrite;
extern std::atomic<int> bdown;
extern std::atomic<int> bsigrecv;
extern std::atomic<int> reopencomflag;
// Ends the three managers at their next look or wait (the node manager's stop signal and
// the re-open trigger set it); reset once they are joined, before the next round starts.
// Their workers, waiting in the line's I/O, are woken and joined by the managers' ends.
extern hb::Stop comhb_stop;
extern pthread_t ptpwrite, ptpread, ptpwatch;
extern std::atomic<bool> writerun, readrun, watchrun;
extern pthread_mutex_t g_workmtx;  // the bwth and brth marks
extern LOGLIB_OBJ* ploghandle;
extern comhb_list* g_plist;

void comhblog(int level, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define CHLOG(level, ...) comhblog(level, __LINE__, __func__, __VA_ARGS__)
void comhb_event(int id, const char* a, const char* b = nullptr, int c = 0, int d = 0, int e = 0,
                 int f = 0);
// A named event of comhb.msg.us with its one text, checked against the catalogue when
// compiled.
template <class E>
void comhb_event(E, const char* a) {
    comhb_event(moxlog::checked_id<E, const char*>(), a);
}
int comhb_log_init();
int comhb_log_term();
uint32_t comhb_now();

int comhb_xml_get_config(COMHB_INFO* pinfo, comhb_list** pplist);
int comhb_open_com(comhb_list* plist, COMHB_INFO* pinfo);
void* comhb_reopen_com(void* plist);
// Waits for the re-open trigger started by the time-out check, if one ran.
void comhb_join_reopen();

void* comhb_write_com(void* plist);
void* comhb_write_thread(void* prsc);
void* comhb_read_com(void* plist);
void* comhb_read_thread(void* pnode);
void* comhb_watch_com(void* plist);
int comhb_chk_data(comhb_list* plist, COMHB_LIST_RSC* prsc, COMHB_LIST_NODE* pnode,
                   const uint8_t* data);
int comhb_chk_time(comhb_list* plist);
int comhb_setrscstat(comhb_list* plist, COMHB_LIST_RSC* prsc);
int comhb_threadtime(const char* kind, const char* rsc, const char* sv, int pri, const char* dev,
                     uint32_t start, uint32_t* pmax, int hbto, int hbint, int stat);
int comhb_delaywarn(const char* rsc, const char* sv, uint32_t start, uint32_t end, int hbto,
                    int msgid);
