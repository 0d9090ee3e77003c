// The alert synchronisation protocol of libmoxalertlog: the datagram every moxaltd sends,
// the send history that resends a request until its reply comes or its window ends, the
// server lists, the resynchronisation state driven by the one-second tick `ding`, the
// distribution of records and peer status, and the local intake pass.
//
// A datagram is a 72-byte header (integers big-endian) and a payload: an alert record, a
// 144-byte sync data, a server-name list, a block of four record slots or a server/max-id
// text table. Requests are filed under their sequence number; all addresses of one server
// share one number, so a reply on any interconnect ends the resends to all of them.
//
// Threads: the daemon's receive loop runs every handler, send and sweep; its timer thread
// runs only `ding`. Both change the shared state (flags, countdowns, step, queues) only while
// holding `timeout_variable_mutex`, which is recursive so that a handler holding it may
// call a step that takes it again.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "moxalertlog.h"

#define AL_MSGTYPE_REPLY_BIT 0x10000000u
#define AL_MSGTYPE_SYNC_SEND_ALERT 1u
#define AL_MSGTYPE_SYNC_REQUEST_SGLSVR 3u
#define AL_MSGTYPE_SYNC_REQUEST_SGLID 5u
#define AL_MSGTYPE_SYNC_REQUEST_SGLDATA 7u
#define AL_MSGTYPE_GET_REQUEST_MAXALTIDOFLOCALSERVER 8u
#define AL_MSGTYPE_SYNC_SEND_SERVER_STATUS 9u
#define AL_MSGTYPE_SYNC_SEND_NEW_SERVER 10u
#define AL_MSGTYPE_SYNC_REPLY_ALERT 0x10000001u
#define AL_MSGTYPE_SYNC_REPLY_SGLSVR 0x10000003u
#define AL_MSGTYPE_SYNC_REPLY_SGLID 0x10000005u
#define AL_MSGTYPE_SYNC_REPLY_SGLDATA 0x10000007u
#define AL_MSGTYPE_GET_REPLY_MAXALTIDOFLOCALSERVER 0x10000008u
#define AL_MSGTYPE_SYNC_REPLY_SERVER_STATUS 0x10000009u
#define AL_MSGTYPE_SYNC_REPLY_NEW_SERVER 0x1000000au

#define AL_MSG_HEADER_LEN 72
#define AL_MSG_MAX_DATAGRAM 4096
#define AL_MSG_MAX_PAYLOAD (AL_MSG_MAX_DATAGRAM - AL_MSG_HEADER_LEN)
#define AL_RECORD_SLOT_LEN 1000
#define AL_RECORD_SLOTS 4
#define AL_SVRTABLE_BUF_LEN 7710

// Resynchronisation steps.
#define RESYN_BEGIN 0
#define RESYN_REQ_SVRNAME 1
#define RESYN_GOT_SVRNAME 2
#define RESYN_REQ_ALTID 3
#define RESYN_GOT_ALTID 4
#define RESYN_REQ_DATA 5
#define RESYN_END 6

typedef struct al_msg_header {
    uint32_t version;
    uint32_t msg_type;
    uint32_t sequence;
    uint32_t data_len;
    char dst_addr[48];
    uint32_t reserve1;
    uint32_t reserve2;
} al_msg_header;

typedef struct al_sync_data {
    uint32_t alert_id;
    char sync_svr[65];
    char reply_svr[65];
    char pad[2];
    uint32_t max_alert_id;
    uint32_t sync_flg;
} al_sync_data;

// One message: its header in host order and its payload. The messages of one send-history
// node share one payload, owned by the first of the chain (`owns_data`).
typedef struct al_msg {
    al_msg_header msg_head;
    char* msg_data;
    int owns_data;
    struct al_msg* next;
} al_msg;

typedef struct al_msg_send_hist {
    struct al_msg_send_hist* next;
    clock_t startcl;
    int32_t sequence;
    al_msg* msg;
} al_msg_send_hist;

typedef struct servername_altid {
    char servername[65];
    int32_t maxaltid;
} servername_altid;

// With a cluster key, every datagram ends in this trailer, right after its data_len bytes
// of payload: the mark and the HMAC-SHA-256 under the key of everything before it (header
// and payload as sent). Without a key nothing follows the payload.
#define AL_MSG_TRAILER_MARK "altmac1"
#define AL_MSG_TRAILER_LEN 40
typedef struct al_msg_trailer {
    char mark[8];
    uint8_t mac[32];
} al_msg_trailer;

#ifdef __cplusplus
static_assert(sizeof(al_msg_trailer) == AL_MSG_TRAILER_LEN, "the trailer on the wire");
static_assert(offsetof(al_msg_trailer, mac) == 8, "trailer layout");
static_assert(sizeof(AL_MSG_TRAILER_MARK) == 8, "the mark fills its field");
static_assert(sizeof(al_msg_header) == 72, "the header on the wire");
static_assert(offsetof(al_msg_header, reserve1) == 64, "header layout");
static_assert(sizeof(al_sync_data) == 144, "sync data on the wire");
static_assert(offsetof(al_sync_data, reply_svr) == 69, "sync data layout");
static_assert(offsetof(al_sync_data, max_alert_id) == 136, "sync data layout");
static_assert(offsetof(al_sync_data, sync_flg) == 140, "sync data layout");
extern "C" {
#endif

// Shared protocol state.
MOX_ALT_VAR uint32_t sequencenum;
MOX_ALT_VAR int current_ratio;
MOX_ALT_VAR pthread_mutex_t timeout_variable_mutex;
MOX_ALT_VAR int g_sync_step;
MOX_ALT_VAR clock_t g_last_resync_time;
MOX_ALT_VAR int max_alertid_localserver;
MOX_ALT_VAR al_sync_data sync_single_data;
MOX_ALT_VAR char single_svrname_list[ALERT_SERVER_LIST_MAX][ALERT_SERVER_NAME_LEN];
MOX_ALT_VAR char sync_single_svrname_list[ALERT_SERVER_LIST_MAX][ALERT_SERVER_NAME_LEN];
MOX_ALT_VAR char local_svrname_list[ALERT_SERVER_LIST_MAX][ALERT_SERVER_NAME_LEN];

// Daemon settings (seconds unless named otherwise).
MOX_ALT_VAR int g_get_altid_timeout;
MOX_ALT_VAR int g_get_srvname_timeout;
MOX_ALT_VAR int g_resend_timeout;
MOX_ALT_VAR int g_hb_timeout;
MOX_ALT_VAR int g_sendtonewsvr_interval;
MOX_ALT_VAR int g_tmpfile_read_interval;  // microseconds
MOX_ALT_VAR int g_tmpfile_read_count;
MOX_ALT_VAR int g_alert_retry_count;
MOX_ALT_VAR int g_alert_chksrvlist_interval;
MOX_ALT_VAR int g_alert_cheknewsvr_interval;
MOX_ALT_VAR int g_alert_getradio_interval;

// Flags raised by `ding`, served by the receive loop.
MOX_ALT_VAR int write_alert_now;
MOX_ALT_VAR int resend_now;
MOX_ALT_VAR int drop_now;
MOX_ALT_VAR int check_svrlist_now;
MOX_ALT_VAR int start_heartbeat_now;
MOX_ALT_VAR int start_send_new_server_now;
MOX_ALT_VAR int check_newsvr_now;
MOX_ALT_VAR int check_newsvr_flag;
MOX_ALT_VAR int sync_single_svrname_now;
MOX_ALT_VAR int sync_single_svrname_flag;
MOX_ALT_VAR int sync_single_altid_now;
MOX_ALT_VAR int sync_single_altid_flag;

// Messages and encoding.
MOX_API al_msg* al_msg_new(void);
MOX_API void al_msg_del(al_msg* msg);
MOX_API void hton_msg_header(al_msg_header* h);
MOX_API void ntoh_msg_header(al_msg_header* h);
// A new datagram of 72 + data_len bytes (free()), or null.
MOX_API char* msg_to_string(al_msg* msg);
// Decodes the header of a received datagram of len bytes and turns the payload's integers
// to host order in place (only those wholly inside the received payload).
MOX_API al_msg* string_to_msg(char* buf, int len);

// The cluster key. alert_key_load reads the key file at path (null or empty: none, and the
// datagrams go unkeyed); 0, or -1 when a named file cannot be read or the crypto library
// is missing, logged. alert_sign appends the trailer to the datagram of len bytes in buf
// (room for AL_MSG_TRAILER_LEN more): the new length, len itself without a key, or -1.
// alert_verify gives the length of a received datagram without its trailer, or -1 when
// it must be dropped: with a key, one without a valid trailer right after its payload.
MOX_API int alert_key_load(const char* path);
MOX_API int alert_keyed(void);
MOX_API int alert_sign(char* buf, int len);
MOX_API int alert_verify(const char* buf, int len);

// Sending.
MOX_API int send_msg(al_msg* msg);
MOX_API int send_request_msg(al_msg* msg);
MOX_API int send_reply_msg(al_msg* msg, const char* addr, uint32_t type);
MOX_API int send_request_server_name_msg(const char* addr, uint32_t type, int device_id);
MOX_API int send_request_alert_id_msg(char* data, const char* addr, uint32_t type, int device_id);
MOX_API int send_request_data_msg(char* data, const char* addr, uint32_t type, int device_id);

// Send history. advance_sequence moves sequencenum on, never to 0 (a batch under 0
// would not be filed).
MOX_API void advance_sequence(void);
MOX_API void init_send_hist(void);
MOX_API int add_to_send_hist(al_msg* msg);
MOX_API void del_from_send_hist(al_msg* msg);
MOX_API int find_seq(int32_t sequence);
MOX_API void re_send_msg(void);
MOX_API void dropmsg_from_list(void);
MOX_API int should_drop_message(al_msg* msg);
// Number of nodes in the history (for the daemon's own checks).
MOX_API int send_hist_count(void);

// Servers and addresses.
MOX_API int ip_compare(const char* a, const char* b);
MOX_API int add_to_server_list(ty_svrlist** list, ty_svrlist* server);
MOX_API void unlink_one_svr(ty_svrlist** list, ty_svrlist* node);
MOX_API void release_svrlist(ty_svrlist** list);
MOX_API int check_server_in_list(ty_svrlist* list, ty_svrlist* server);
// A new node of `ip_num` addresses in one allocation (free_svr_node).
MOX_API ty_svrlist* new_svr_node(const char* name, int ip_num);
MOX_API void free_svr_node(ty_svrlist* node);
// The node of the list with an address equal to addr, or null.
MOX_API ty_svrlist* find_server_by_addr(ty_svrlist* list, const char* addr);
MOX_API int alert_shmcm_getratio(int* ratio, int* period);

// Resynchronisation.
MOX_API int recv_request_server_name_msg(al_msg* msg, const char* addr, uint32_t type);
MOX_API int recv_request_alert_id_msg(al_msg* msg, char* buf, const char* addr, uint32_t type);
MOX_API int recv_request_data_msg(al_msg* msg, char* buf, const char* addr, uint32_t type);
MOX_API int recv_reply_single_server_name_msg(al_msg* msg, char* buf, const char* addr);
MOX_API int recv_reply_single_alert_id_msg(al_msg* msg, char* buf, const char* addr);
MOX_API int recv_reply_single_data_msg(al_msg* msg, char* buf, const char* addr);
MOX_API int request_single_svrname(void);
MOX_API int request_single_alert_id(al_sync_data* data);
MOX_API int request_single_data(al_sync_data* data);
MOX_API int sync_other_single_svrname(void);
MOX_API int sync_other_new_server(void);
MOX_API int get_unsync_svrname(char (*names)[ALERT_SERVER_NAME_LEN],
                               char (*done)[ALERT_SERVER_NAME_LEN], char* name);
MOX_API void start_resynchronize(const char* name);
MOX_API void end_resynchronize(int requeue);
MOX_API void initialize(void);
MOX_API void ding(void);
MOX_API int sync_single_svrname(void);
MOX_API int sync_single_alert_id(void);
// Wait length of ratio x seconds kept within 1..999.
MOX_API int ratio_wait(int seconds);

// Distribution and peer status.
MOX_API int recv_send_alert_msg(al_msg* msg, char* buf, const char* addr);
MOX_API int send_request_heartbeat_msg(void);
MOX_API int recv_send_heartbeat_msg(al_msg* msg, const char* addr, uint32_t type);
MOX_API int send_new_server_msg(void);
MOX_API int recv_send_new_server_msg(al_msg* msg, char* buf, const char* addr, uint32_t type);
MOX_API int recv_reply_new_server_msg(al_msg* msg, char* buf, const char* addr);
MOX_API int request_max_alertid_localserver(al_sync_data* data);
MOX_API int recv_reply_maxalertid_localserver_msg(al_msg* msg, char* buf, const char* addr);
// Writes the local table into buf (AL_MSG_MAX_PAYLOAD bytes at least), the entry of
// `first` (or none) first, cut at whole entries to fit one datagram; its length with the NUL.
MOX_API int get_svr_altid_msgdata(char* buf, const char* first);
MOX_API servername_altid* get_all_svrname_maxid_from_local(int* count);
MOX_API servername_altid* get_all_svrname_maxid_from_remote(const char* table, int* count);
MOX_API int get_local_maxid_from_remote(const char* table);
MOX_API int get_local_server(char* buf);

// Local intake. raise_current_alert_id: the log header's current alert id becomes
// max_alertid_localserver unless it is higher already (then max_alertid_localserver takes
// it); 0, -1 when the log cannot be opened (the caller tries again), 1 when its header
// could not be read or written.
MOX_API int raise_current_alert_id(void);
MOX_API void write_local_alert(void);
MOX_API int read_local_record(const char* line, ALERT_RECORD_INFO* record);
MOX_API int send_alert_to_other(const char* record);

#ifdef __cplusplus
}
#endif
