// moxevent: the event (log) daemon of one server.
//
// One thread receives 2156-byte records (event_recv), checks them at the gate
// (event_gate: magic, byte order, plain names, what an unprivileged sender may ask) and
// dispatches by request type: module registration and log lines go to the module list and
// its files (event_modlist, event_modreq, event_rotate), syslog texts to the system logger
// and other destinations to their programs (event_alert), which a thread of their own
// starts in order, at a lower priority than the daemons'. Settings come from the policies
// "all", "cluster" and "event" at start (event_config); there is no reload.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "eventc.h"

// Exit statuses of the daemon.
inline constexpr int EVENT_EXIT_OK = 0;
inline constexpr int EVENT_EXIT_NOTROOT = 10;
inline constexpr int EVENT_EXIT_CONFIG = 12;
inline constexpr int EVENT_EXIT_PREVINSTANCE = 13;
inline constexpr int EVENT_EXIT_PROCSEARCH = 14;
inline constexpr int EVENT_EXIT_TRANSPORT = 15;
inline constexpr int EVENT_EXIT_SHMLOG = 16;
inline constexpr int EVENT_EXIT_REREGISTER = 17;

// Handler results.
inline constexpr int EVENT_SUCCESS = 0;
inline constexpr int EVENT_STILL_USED = 1;
inline constexpr int EVENT_ERROR = 4;

struct event_param_info {
    int nfctrl = 0;  // 1: open and close the files for every line ("--OPCL")
    int bdebug = 0;  // -1: no readiness signal ("--DEBUG")
};

struct EVENT_POLICY_INFO {
    char type[32];
    char path[1024];
    char logpath[1024];
    int32_t loglevel;
    uint32_t logsize;
    uint32_t umask;
    uint32_t rotate;
    char syslogident[32];
    int32_t syslogficility;
};

// Settings the handlers use, filled once at start.
struct event_settings {
    std::string instpath;  // ends with "/"
    EVENT_POLICY_INFO policy{};
    int method = 0;
    bool opcl = false;
    std::string msgloc = "us";  // locale suffix of the message catalogues
    bool messages_use = false;  // per-event settings of the configuration apply
    // Log lines are flushed once the receive queue is empty instead of after each line
    // (the socket transports, whose receiver says when it is about to wait).
    bool flush_when_idle = false;
};

extern event_settings g_event;

// Who sent a record, as far as the transport can tell. Message-queue senders are
// unknown and so never privileged.
struct event_sender {
    bool known = false;  // uid below is the kernel's word
    uid_t uid = static_cast<uid_t>(-1);
    bool udp = false;  // UDP: the source below, resolved to its owner when asked
    sockaddr_in udp_from{};
    bool privileged() const;
};

// Module files (event_modreq.cpp); `record` is in host order.
int event_req_init(EVENTC_LOG_INFO* record);
int event_req_init_opcl(EVENTC_LOG_INFO* record);
int event_req_term(EVENTC_LOG_INFO* record);
int event_req_term_opcl(EVENTC_LOG_INFO* record);
int event_req_local(EVENTC_LOG_INFO* record);
int event_req_local_opcl(EVENTC_LOG_INFO* record);
int event_req_reinit(EVENTC_LOG_INFO* record);
int event_req_reloglvl(EVENTC_LOG_INFO* record);
int event_req_relogsz(EVENTC_LOG_INFO* record);
// Writes out what the modules' open files hold; called before the receiver waits.
void event_flush_modules();
// Closes every module's files and forgets the modules (daemon end).
void event_free_modules();
// Registers again the module types found in the log settings segment; 0 or 17.
int event_shmlog_init();

// Destinations (event_alert.cpp).
int event_req_syslog(EVENTC_LOG_INFO* record);
int event_req_alert(EVENTC_LOG_INFO* record);
// Reaps ended destination programs; only async-signal-safe calls.
void event_reap_children();

// The gate (event_gate.cpp): false drops the record.
bool event_accept(EVENTC_LOG_INFO* record, const event_sender& sender);
// True for a non-empty name without "/" that is not "." or "..".
bool event_plain_name(const char* name);
