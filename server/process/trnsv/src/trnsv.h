// Transaction server moxtrnsv: settings read once at start, the connection record every
// handler takes, and the functions the daemon's files share.
//
// The main thread accepts and classifies the peer: a refused one goes to the refusal
// thread (header only, status 28, closed), a served one gets a worker (runs the handlers of the
// dispatch table one request at a time) and a reader (reads whole requests with the receive
// time-out and watches for the peer going away while a handler runs). A termination thread ends the
// connections cooperatively when the stop signal came.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cs_proof.h"
#include "moxlog.h"
#include "moxlog_event.h"
#include "trans_protocol.h"
#include "trnsv_event_ids.h"

// Handler results.
enum {
    TRNSV_OK = 0,
    TRNSV_NODATA = 1,
    TRNSV_INVALID = 3,
    TRNSV_BADCONF = 4,
    TRNSV_BUSY = 5,
    TRNSV_TIMEOUT = 6,
    TRNSV_BADPACKET = 7,
    TRNSV_NOFILE = 8,
    TRNSV_CLOSED = 9,
    TRNSV_CMDFAIL = 10,
    TRNSV_SHM = 15,
    TRNSV_NOMEM = 14,
    TRNSV_SYSTEM = 16,
};

struct TRNSV_COMMAND_INFO {
    char id[32];
    char cmd[256];
    int timeout_exec;
    int timeout_comm;
    int retry;
    int exclusive;
    int procprio;
};

struct TRNSV_SCRIPT_INFO {
    char id[32];
    char scrpath[2][256];
    char wkdir[2][1024];
    char extractdir[1024];
    char arname[255];
    int retry;
    int exclusive[2];
    int procprio[2];
    int timeout_exec;
    int timeout_comm;
};

struct TRNSV_DLL_INFO {
    char id[32];
    char path[1024];
};

struct TRNSV_EXPAR_INFO {
    char id[32];
};

struct TRNSV_POLICY_INFO {
    char type[32];
    char version[16];
    char path[1024];
    int loglevel;
    int logsize;
    int stacksize;
    int recv_packet_size;
    int send_packet_size;
    int max_packet_size;
    int recv_timeout;
    int send_timeout;
    // Connections held at once in all and from one peer address, and the seconds a
    // connection may wait between requests before it is closed.
    int max_connections = 256;
    int max_peer_connections = 64;
    int idle_timeout = 600;
    std::vector<TRNSV_COMMAND_INFO> cmdinfo;
    std::vector<TRNSV_SCRIPT_INFO> scrinfo;
    std::vector<TRNSV_DLL_INFO> dllinfo;
    std::vector<TRNSV_EXPAR_INFO> exparinfo;
    char dorvexac_cmdline[256];
    char syslog_fpath[1024];
};

struct TRNSV_ALLPOL_INFO {
    TRANS_CLUSTER_INFO clsinfo;
    char instpath[1026];  // with a "/" appended
    char inspath[1024];
    int svrnum;
};

struct TRNSV_CONFIG_INFO {
    int port;
};

// The resource start or stop in hand: the start-up fields stay, the others are filled by
// each request while it holds the "dpush" lock, and read by its worker.
struct TRNSV_RSCCTRL_INFO {
    char rsctype[32];
    char rscname[256];
    char grpname[256];
    char hostname[256];
    char cmdpath[1024];
    char chkconf[1024];
    char chkdir[1024];
    int grppriority;
    int tckconf;
    int strttmo;
    int stoptmo;
    char osname[256];
    char osver[32];
    char moxvermj[16];
};

struct TRNSV_CIALERT_INFO {
    int endflag;
    int use;
    int interval;
    int timeout;
    int chksv;
    int chkgrp;
    int chkrsc;
    int chkmon;
};

struct TRNSV_MUTEX_STATUS_INFO {
    char id[32];
    int nstatus;  // -1: held by this connection
};

struct TRNSV_NODEINFO_RESCTL {
    int nseq = 0;
    int ninfonum = 0;
    uint32_t ncurptr = 0;
    uint32_t nsize = 0;
    std::vector<unsigned char> pnodeinfo;
};

// One accepted connection; shared by its worker, its reader and the termination thread.
struct TRNSV_CONNECT_INFO {
    char szhost[256] = {};
    int procinx = -1;
    int sock = -1;
    int nstatus = 0;
    int fromwinflag = 0;
    bool must_prove = false;  // a server's connection: each request proves root
    pthread_t tid{};          // worker

    // Exclusivity-lock states of this connection, in registry order.
    std::vector<TRNSV_MUTEX_STATUS_INFO> execmutex, cscrmutex, dscrmutex;

    // Hand-over from the reader: the next request (76-byte header in host order, then the
    // payload), and bcancel once the connection is to end.
    std::mutex mutex;
    std::condition_variable cond;
    std::atomic<bool> bcancel{false};
    bool pending = false;
    bool serving = false;                               // the worker runs a request's handlers
    bool reader_ended = false;                          // the reader is done with the connection
    std::chrono::steady_clock::time_point quiet_since;  // end of the last request served
    std::vector<unsigned char> next;
    std::vector<unsigned char> preq;  // the request in hand (worker only)

    TRNSV_NODEINFO_RESCTL node;
    uint32_t col_ncurptr = 0;  // archive bytes sent; 0 while no download runs
    uint32_t del_narsize = 0;  // announced size of the archive being delivered
    uint32_t del_ncurptr = 0;  // its bytes written; 0 while no delivery runs

    // Set when the worker has released everything (the termination thread waits on it).
    bool ended = false;
    std::condition_variable ended_cond;

    const TRANS_PACKET_HEADER_INFO& req_header() const {
        return *reinterpret_cast<const TRANS_PACKET_HEADER_INFO*>(preq.data());
    }
    unsigned char* req_data() { return preq.data() + TRANS_HEADER_SIZE; }
    uint32_t req_size() const { return req_header().size; }
};

using TRNSV_CONN = std::shared_ptr<TRNSV_CONNECT_INFO>;

// The settings of the policies and the configuration file, read whole at start and
// published as one copy; a handler takes trnsv_settings() once and works with that copy.
struct TRNSV_SETTINGS {
    TRNSV_POLICY_INFO pol{};
    TRNSV_ALLPOL_INFO allpol{};
    TRNSV_CONFIG_INFO conf{};
    int maxclt = 16;  // connections served at once; one more is answered "busy"
};
std::shared_ptr<const TRNSV_SETTINGS> trnsv_settings();
void trnsv_publish_settings(TRNSV_SETTINGS settings);

extern TRNSV_RSCCTRL_INFO gtrnsvrscctrl;
extern TRNSV_CIALERT_INFO gciconf;
extern int gtrnsvclktk;
extern LOGLIB_OBJ* gtrnsvloghdl;
extern std::atomic<bool> gtrnsvstop;

// Logging.
void trnsvlog(int level, const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void trnsvlog_sys0(int level, int eventid, const char* file, int line, const char* func);
void trnsvlog_sys1(int level, int eventid, const char* file, int line, const char* func,
                   const char* text);
void trnsvlog_sys2(int level, int eventid, const char* file, int line, const char* func,
                   const char* text1, const char* text2);
// The named events of trnsv.msg.us (trnsv_ev::...), their arguments checked when compiled.
template <class E>
void trnsvlog_sys0(int level, E, const char* file, int line, const char* func) {
    trnsvlog_sys0(level, moxlog::checked_id<E>(), file, line, func);
}
template <class E>
void trnsvlog_sys1(int level, E, const char* file, int line, const char* func, const char* text) {
    trnsvlog_sys1(level, moxlog::checked_id<E, const char*>(), file, line, func, text);
}
template <class E>
void trnsvlog_sys2(int level, E, const char* file, int line, const char* func, const char* text1,
                   const char* text2) {
    trnsvlog_sys2(level, moxlog::checked_id<E, const char*, const char*>(), file, line, func, text1,
                  text2);
}
#define TRNSVLOG(level, ...) trnsvlog(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
// For a stop ladder's hook: the line names the function whose ladder it is.
#define TRNSVLOG_AS(func, level, ...) trnsvlog(level, __FILE__, __LINE__, (func), __VA_ARGS__)
#define TRNSVEVENT1(id, text) \
    trnsvlog_sys1(MOXLOG_LEVEL_EVENT, id, __FILE__, __LINE__, __func__, text)
#define TRNSVEVENT2(id, t1, t2) \
    trnsvlog_sys2(MOXLOG_LEVEL_EVENT, id, __FILE__, __LINE__, __func__, t1, t2)

// Configuration (trnsv_config.cpp).
int trnsv_xml_init();
int trnsv_xml_term();
int trnsv_xml_loadpolicy(const char* type);
int trnsv_xml_unloadpolicy(const char* type);
int trnsv_xml_loadconfig();
int trnsv_xml_unloadconfig();
int trnsv_get_config();
int trnsv_cialert_getconf();
// 0 with gciconf.use re-read from the configuration; 16 on failure.
int trnsv_cialert_getuseflag();
// Reads an integer or a text; 0 or the configuration library's code.
int trnsv_get_int(const char* key, int* value);
int trnsv_get_str(const char* key, char* buf, int size);
// Runs a program in its own process group and collects its standard output (and error,
// with both) within the time-out (seconds); true with the exit status when it exited. At
// the time-out the group is killed and status is kRunTimedOut.
constexpr int kRunTimedOut = -2;
bool trnsv_run_output(const std::vector<std::string>& argv, bool with_stderr, int timeout,
                      std::string* out, int* status);

// Framing (trnsv_packet.cpp).
void trnsv_make_packet(TRANS_PACKET_HEADER_INFO* h, int code, int seq, int status, uint32_t allsize,
                       uint32_t size);
int trnsv_chk_packet(const TRANS_PACKET_HEADER_INFO* h);
void trnsv_chg_header_wtol(const TRANS_PACKET_HEADER_INFO_W* w, TRANS_PACKET_HEADER_INFO* l);
void trnsv_chg_header_ltow(const TRANS_PACKET_HEADER_INFO* l, TRANS_PACKET_HEADER_INFO_W* w);
int trnsv_conv_byteorder(void* record, int code);
// The header steps shared by a served connection and a refused one. The magic's 8 bytes
// decide the form (marking a Windows connection; false, logged, for another form there);
// then the header of trnsv_header_size bytes becomes a checked header in host order:
// 0 or 7.
bool trnsv_magic_logged(TRNSV_CONNECT_INFO& cn, const unsigned char* raw);
size_t trnsv_header_size(const TRNSV_CONNECT_INFO& cn);
int trnsv_header_from_raw(TRNSV_CONNECT_INFO& cn, const unsigned char* raw,
                          TRANS_PACKET_HEADER_INFO* h);
// Reads one request within the receive time-out; 0, 6, 7, 9, 14 or 16.
int trnsv_request(TRNSV_CONNECT_INFO& cn, std::vector<unsigned char>* packet);
// Sends a reply buffer (76-byte header in host order, then its payload).
int trnsv_response(TRNSV_CONNECT_INFO& cn, std::vector<unsigned char>& reply);
// Builds and sends a reply of code with the payload; the result of trnsv_response.
int trnsv_reply(TRNSV_CONNECT_INFO& cn, int code, int seq, int status, const void* payload,
                uint32_t size, uint32_t allsize = 0);

// Connections (trnsv_conn.cpp).
int trnsv_create_socket(int port, int* sock);
int trnsv_accept_loop(int sock);
int trnsv_count_connections();
// Ends every connection's worker, up to 5 seconds each; false at the first that stays (its
// worker and the ones after it may still run and log).
bool trnsv_stop_connections();

// Answers the request in cn.preq through the dispatch table; false when the connection
// is to end.
bool trnsv_serve_request(TRNSV_CONNECT_INFO& cn);

// Connection bounds (trnsv_conn.cpp): a connection counts from accept until it is closed;
// admit is false when the total or the peer address's share is reached.
bool trnsv_conn_admit(const char* host);
void trnsv_conn_release(const char* host);
// The reply code of a request code (the code itself when the table has no such request).
int trnsv_reply_code(int code);

// Refused peers (trnsv_refuse.cpp): a connection whose header is gathered without a
// worker, answered with status 28 and closed.
struct TRNSV_REFUSAL {
    TRNSV_CONNECT_INFO cn;
    std::chrono::steady_clock::time_point deadline;
    unsigned char raw[TRANS_HEADER_SIZE_W] = {};
    size_t got = 0;
    bool local_user = false;  // refused for the socket's owner, not for the address
};
// Reads what has arrived without waiting; true when the connection is done with (answered,
// not a transaction header, closed or failed by the peer).
bool trnsv_refusal_step(TRNSV_REFUSAL& r);
void trnsv_refuse_start();
void trnsv_refuse_stop();
// Takes over the socket of a connection from host (admitted).
void trnsv_refuse(int fd, const char* host, bool local_user);
// The alert of a refused request from host: at once for the first of a minute; the others
// of that minute are filed as one, with their count, when it ends (by the refusal thread).
// local_user: the connection came from a local user other than root; proof: why the proof
// of a server's request failed (cs::proof_verdict_text).
void trnsv_refusal_alert(const char* host, bool local_user = false, const char* proof = nullptr);

// Peer addresses (trnsv_peer.cpp). `sock` is the connection: a peer on this host is
// served when its socket belongs to root, a server's when it proves root; `prove` serves
// each request only with a proof made with the cluster key. local_user, when given, is set
// when the refusal is for the owner of the socket.
enum class TrnsvPeer { refuse, serve, prove };
TrnsvPeer trnsv_peer_permitted(const char* addr, int sock, bool* local_user = nullptr);
inline constexpr cs::ProofPlace kTrnsvProofPlace{TRANS_PROOF_PROTOCOL, TRANS_PROOF_HEAD_AT,
                                                 TRANS_PROOF_TAG_AT};
// The proof of the request in hand (cn.preq).
cs::ProofVerdict trnsv_request_proof(TRNSV_CONNECT_INFO& cn);
int trnsv_checkipaddr(const char* addr);
bool trnsv_same_address(const char* a, const char* b);

// Handlers (trnsv_node.cpp, trnsv_cmd.cpp, trnsv_param.cpp).
// Reply of codes 0 and 36: status 9 and result 5 over the connection limit.
int trnsv_reply_initialize(TRNSV_CONNECT_INFO& cn, int code);
int trnsv_req_init(TRNSV_CONNECT_INFO& cn);
int trnsv_res_init(TRNSV_CONNECT_INFO& cn);
int trnsv_req_getnodenum(TRNSV_CONNECT_INFO& cn);
int trnsv_res_getnodenum(TRNSV_CONNECT_INFO& cn);
int trnsv_req_getnodelist(TRNSV_CONNECT_INFO& cn);
int trnsv_res_getnodelist(TRNSV_CONNECT_INFO& cn);
int trnsv_req_getnodelist_next(TRNSV_CONNECT_INFO& cn);
int trnsv_res_getnodelist_next(TRNSV_CONNECT_INFO& cn);
int trnsv_req_exec(TRNSV_CONNECT_INFO& cn);
int trnsv_res_exec(TRNSV_CONNECT_INFO& cn);
int trnsv_req_getsvraction(TRNSV_CONNECT_INFO& cn);
int trnsv_res_getsvraction(TRNSV_CONNECT_INFO& cn);
int trnsv_req_term(TRNSV_CONNECT_INFO& cn);
int trnsv_res_term(TRNSV_CONNECT_INFO& cn);
int trnsv_req_getparam(TRNSV_CONNECT_INFO& cn);
int trnsv_res_getparam(TRNSV_CONNECT_INFO& cn);
int trnsv_req_execparam(TRNSV_CONNECT_INFO& cn);
int trnsv_res_execparam(TRNSV_CONNECT_INFO& cn);
int trnsv_req_init_chk(TRNSV_CONNECT_INFO& cn);
int trnsv_res_init_chk(TRNSV_CONNECT_INFO& cn);
int trnsv_xml_getenumnode(std::vector<std::string>* names);
// The first attribute of every element at path (none when the path is absent); 0 or the
// configuration library's code.
int trnsv_enum_names(const char* path, std::vector<std::string>* names);
int trnsv_xml_getipaddr(std::vector<std::string>* addrs, const char* server);

// Runner and exclusivity (trnsv_exec.cpp).
int trnsv_parse_argv(char* line, std::vector<char*>* argv, int capacity, int* count);
int trnsv_execmd(const std::string& path, const std::vector<std::string>& argv, int timeout,
                 int* stat, int prio, TRNSV_CONNECT_INFO& cn);
int trnsv_make_unusedir(char* base, size_t size);
int trnsv_ref_execmutex_addtail(const char* id);
int trnsv_ref_c_scrmutex_addtail(const char* id);
int trnsv_ref_d_scrmutex_addtail(const char* id);
void trnsv_ref_stat_create(TRNSV_CONNECT_INFO& cn);
// Tries the command registry's lock of id: 0 (taken, or id not exclusive), 5 busy, 16.
int trnsv_execmutex_acquire(TRNSV_CONNECT_INFO& cn, const char* id);
void trnsv_execmutex_release(TRNSV_CONNECT_INFO& cn, const char* id);
// The same for the collect and the delivery locks of scripts.
int trnsv_c_scrmutex_acquire(TRNSV_CONNECT_INFO& cn, const char* id);
void trnsv_c_scrmutex_release(TRNSV_CONNECT_INFO& cn, const char* id);
int trnsv_d_scrmutex_acquire(TRNSV_CONNECT_INFO& cn, const char* id);
void trnsv_d_scrmutex_release(TRNSV_CONNECT_INFO& cn, const char* id);

// Resource start and stop, codes 38 and 40 (trnsv_rscctrl.cpp).
int trnsv_req_grpmgr_rsc_start(TRNSV_CONNECT_INFO& cn);
int trnsv_res_grpmgr_rsc_start(TRNSV_CONNECT_INFO& cn);
int trnsv_req_grpmgr_rsc_stop(TRNSV_CONNECT_INFO& cn);
int trnsv_res_grpmgr_rsc_stop(TRNSV_CONNECT_INFO& cn);

// Error-action queue (trnsv_erract.cpp): the thread that carries out final actions handed
// back by a notice, and the queuing of a notice's output after its reply was sent.
void trnsv_erract_start(bool api_ready);
void trnsv_erract_stop();
void trnsv_erract_queue_notice(const void* out, int outsize);

// Collection (trnsv_collect.cpp).
int trnsv_req_getarchivesize_log(TRNSV_CONNECT_INFO& cn);
int trnsv_res_getarchivesize_log(TRNSV_CONNECT_INFO& cn);
int trnsv_req_getarchivesize(TRNSV_CONNECT_INFO& cn);
int trnsv_res_getarchivesize(TRNSV_CONNECT_INFO& cn);
int trnsv_req_collect(TRNSV_CONNECT_INFO& cn);
int trnsv_res_collect(TRNSV_CONNECT_INFO& cn);
int trnsv_req_collect_next(TRNSV_CONNECT_INFO& cn);
int trnsv_res_collect_next(TRNSV_CONNECT_INFO& cn);
// Delivery and cancel (trnsv_delivery.cpp).
int trnsv_req_delivery(TRNSV_CONNECT_INFO& cn);
int trnsv_res_delivery(TRNSV_CONNECT_INFO& cn);
int trnsv_req_delivery_next(TRNSV_CONNECT_INFO& cn);
int trnsv_res_delivery_next(TRNSV_CONNECT_INFO& cn);
int trnsv_req_putallow(TRNSV_CONNECT_INFO& cn);
int trnsv_res_putallow(TRNSV_CONNECT_INFO& cn);
int trnsv_req_preputallow(TRNSV_CONNECT_INFO& cn);
int trnsv_res_preputallow(TRNSV_CONNECT_INFO& cn);
int trnsv_req_putdeny(TRNSV_CONNECT_INFO& cn);
int trnsv_res_putdeny(TRNSV_CONNECT_INFO& cn);
int trnsv_req_cancel(TRNSV_CONNECT_INFO& cn);
int trnsv_res_cancel(TRNSV_CONNECT_INFO& cn);
// Set by a successful "conf" delivery: the configuration changed.
extern std::atomic<int> gtrnsvchgconf;
// A text field of cap bytes, up to its NUL or its width.
std::string trnsv_field(const char* p, size_t cap);
// The script of a request's 32-byte id field, or null with status 2 set and logged.
std::shared_ptr<const TRNSV_SCRIPT_INFO> trnsv_script_or_refuse(TRNSV_CONNECT_INFO& cn,
                                                                const char* id);
// 0 when path is an existing directory (or regular file); else status 15 and result 8.
int trnsv_require(TRNSV_CONNECT_INFO& cn, const std::string& path, bool directory);
// The script of id (a field of up to 32 bytes), or null.
std::shared_ptr<const TRNSV_SCRIPT_INFO> trnsv_find_script(const char* id);
// install path + "work/" + type + "/" + kind + "/" + the worker's thread id.
std::string trnsv_conn_dir(const TRNSV_CONNECT_INFO& cn, const char* kind);
void trnsv_release_all_locks(TRNSV_CONNECT_INFO& cn);
