/* The mirror driver's shared state: globals, the per-NMP record and the request record,
 * and the operations the core's files call across each other. */
#ifndef MIRKERN_H
#define MIRKERN_H

#include "mirkern_core.h"
#include "mirkern_wire.h"
#include "pg_driver.h"

#define MIRKERN_MINOR_MAX 16
#define MIRKERN_NAME "mirkern"
#define MIRKERN_BANNER "KestravionX-1.0.0-1"
#define NMP_LOCAL_WRT_LISTS 64
#define NMP_PATH_LEN 1024
#define MIRKERN_THREAD_NAME "moxmddriver"

#define EV "<type: mirkern><event: %03d> "
#define LI "<6>[I] " EV
#define LW "<6>[W] " EV
#define LE "<3>[E] " EV

void mirkern_printk(const char* fmt, ...) MK_PRINTF(1, 2);

/* A word that one thread sets while running threads read it (the time-outs a new ratio
 * or parameter set scales): read and written whole, never torn or cached. The kernel
 * build does it as the kernel's READ_ONCE/WRITE_ONCE do; the user build with relaxed
 * atomics, which the thread sanitizer understands. */
#ifdef __KERNEL__
#define MK_READ_ONCE(x) (*(const volatile __typeof__(x)*)&(x))
#define MK_WRITE_ONCE(x, v) (*(volatile __typeof__(x)*)&(x) = (v))
#else
#define MK_READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define MK_WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)
#endif

struct thread_info {
    int running;
    int pid;
    const char* name;     /* for the end line of a thread that serves several slots */
    struct nmp_info* nmp; /* the NMP of a per-NMP thread */
};

/* sync_switch_flag masks */
#define SYNC_FLAG_N 1
#define SYNC_FLAG_I 2
#define SYNC_FLAG_F 4
#define SYNC_FLAG_B 8
#define SYNC_FLAG_R 0x100
#define SYNC_FLAG_H 0x200    /* reported only: unmirrored writes held back */
#define SYNC_FLAG_GO 0x400   /* asked only: the held writes go on unmirrored */
#define SYNC_FLAG_FAIL 0x800 /* asked only: the held writes fail, never written */
#define SYNC_FLAG_W 0x1000   /* reported only: writes wait for the mirror link to come back */

/* Completion parts of a request. */
#define REQ_PART_LOCAL 1
#define REQ_PART_PEER 2
#define REQ_PART_LASTUPDATE 4
#define REQ_PART_MIRRORBREAK 16
#define REQ_PART_ALL 23
#define REQ_PART_REMOTE_DONE 22 /* the peer has the data, or the write is given up and stamped */

/* mirkern_write_cptime flags */
#define CPTIME_LASTUPDATE 4
#define CPTIME_DISCONNECT 8
#define CPTIME_MIRRORBREAK 16

struct nmp_info;

struct wbq_entry {
    struct wbq_entry *next, *prev;
    uint64_t first, last;
    struct nmp_info* nmp;
};

struct dcq_entry {
    struct dcq_entry* next;
    uint32_t request_id;
};

struct io_request {
    struct io_request *next, *prev;
    struct nmp_info* nmp;
    struct dcq_entry* dcq;
    struct wbq_entry* wbq;
    struct net_entry* a2q;    /* its ACK2's queue node, taken when the write is mirrored */
    struct mk_spinlock* lock; /* mask and the entry hand-overs */
    struct mk_bio* bio;
    struct mk_bio* clone;
    struct mk_bio* cp_lastupdate;
    struct mk_bio* cp_mirrorbreak;
    uint32_t request_id;
    uint32_t mask;
    int local_error;
    uint32_t bytes_done;
    int is_write;
    uint32_t cptime_flags;
    int not_mirrored;
    int local_pending; /* a synchronous write's clone, held back until the peer has the data */
    uint64_t sector;
    uint32_t nsect;
    int send_state;               /* enum send_state */
    int held, free_when_released; /* the senders' holds while they send the request */
    uint32_t resent_round;        /* the NMP's last resend round that sent it */
    int overtaken; /* a later write of its sectors was answered first; under reqq_lock */
    uint64_t enqueue_time;
    struct io_request* hold_next; /* in its NMP's list of unmirrored writes held back */
    int in_flight, generation;    /* counted in its NMP's writes_in_flight[generation] */
    /* in its NMP's writes in the order the peer gets them, until its DP write ends */
    struct io_request *order_next, *order_prev, *start_next;
    int dp_state; /* enum dp_state; under wrt_lock */
};

/* Where a write stands towards its own DP. A listed write that still waits for the peer
 * holds back no later write of its sectors: the peer answers a block's writes in the order
 * they were sent, so when a later one falls due first, this one was refused, lost or given
 * up, and its sectors get marked. */
enum dp_state {
    DP_UNLISTED,
    DP_AWAITS_PEER, /* listed; its DP write starts once the peer has answered */
    DP_COMING,      /* listed; its DP write starts without waiting for the peer */
    DP_PARKED,      /* due, waiting for an earlier write of its sectors to end on the DP */
    DP_STARTED
};

/* True when the sectors first..last and other_first..other_last share one. */
static inline int mirkern_sectors_meet(uint64_t first, uint64_t last, uint64_t other_first,
                                       uint64_t other_last) {
    return first <= other_last && last >= other_first;
}

enum send_state { SEND_NONE, SEND_QUEUED, SEND_SENDING, SEND_SENT, SEND_SKIPPED };

struct wrt_entry {
    struct wrt_entry *next, *prev;
    struct mk_bio* bio;
    uint64_t sector, last; /* the write's first and last sector */
};

struct wrt_list {
    struct wrt_entry *head, *tail, *cursor;
};

struct mdc {
    struct mdc* next;
    uint8_t own_ip[16];
    uint8_t other_ip[16];
    int status; /* enum mdc_status */
    /* the echo check; reply_time and send_time in ms ticks */
    int echo_ok, echo_log_on, echo_send_ok, echo_result;
    uint64_t reply_time, send_time;
    int rtt_ms, rtt_max_ms;
    int silent;    /* an echo went unanswered since the MDC last answered; mdc_lock */
    int own_reply; /* the last echo check's reply answered this side's own request */
};

enum mdc_status { MDC_FREE, MDC_USING, MDC_ERROR };

struct nmp_variable {
    struct mk_spinlock* state_lock;
    struct mk_sem* cp_sem;
    struct mk_waitq* recovery_wq;
    struct mk_waitq* cp_wq;
    struct mk_spinlock* recovery_lock;
    struct mk_spinlock* reqq_lock;
    struct mk_spinlock* mirror_break_lock;
    struct mk_spinlock* wrt_lock;
    struct mk_spinlock* mdc_lock;
    struct mk_sem* send_sem;       /* a head and its payload leave together */
    struct mk_sem* ack2_sem;       /* the ACK2 connection */
    struct mk_spinlock* net_lock;  /* the receive queues and the ACK2 send queue */
    struct mk_waitq* net_wq;       /* woken on every enqueue of those queues */
    struct mk_sem* hb_sem;         /* the HB connection */
    struct mk_sem* served_sem;     /* the connections the peer made, while served */
    struct mk_waitq* hb_wq;        /* the HB client's sleeps: a switch or a lost MDC ends them */
    struct mk_waitq* send_wq;      /* the asynchronous sender's sleeps */
    struct mk_spinlock* perf_lock; /* the counters and the collectors */
};

/* A node of the per-NMP hand-over queues: a received write for the remote write thread,
 * a head for the ACK1 thread, or an id for the ACK2 sender. */
struct net_entry {
    struct net_entry* next;
    struct net_entry* on_dp_next; /* a received write's link while its DP write runs */
    struct nmp_info* nmp;
    struct mk_bio* bio;
    struct head_part head;
};

struct net_queue {
    struct net_entry *head, *tail;
};

/* Per-NMP thread slots, in the order of nmp_info. */
enum nmp_thread {
    NT_REMOTE_WRITE,
    NT_SEND_ACK1,
    NT_SEND_DATA,
    NT_ACCEPT,
    NT_SEND_ACK2,
    NT_ACK2_SVR,
    NT_HB_SVR,
    NT_HB_CLIENT,
    NT_COUNT
};

struct nmp_info {
    struct nmp_info* next;
    int major, minor;
    int dp_major, dp_minor, cp_major, cp_minor;
    int bmp_blksize;
    int dp_blksize;
    int cp_blksize;
    int nmp_blksize;
    struct mk_bdev *cp_bdev, *dp_bdev;
    int hb_client_ok, hb_server_ok, com_port_open;
    int io_port_open, mount_port_open;
    int cp_disk_error;
    int disk_error_busy, cp_error, dp_error, reset_requested;
    uint32_t disconnect_time, lastupdate_time, mirrorbreak_time;
    struct thread_info threads[NT_COUNT];
    int recovery_lock_active;
    uint64_t recovery_lock_start, recovery_lock_end;
    int async_queue_ok;
    /* synchronous writes the peer never confirmed, held back until the break is known;
     * only once the N/W port has been open while this side was active (its I/O port open) */
    struct io_request *hold_head, *hold_tail;
    int port_was_open;
    int mirror_break_state;
    /* Writes from the point every path ends them until they are on both DPs or queued for
     * the bitmap, by the generation they started in (write_flips & 1); under
     * mirror_break_lock. A recovery's preparation waits for the generation before its own. */
    uint32_t writes_in_flight[2];
    uint32_t write_flips;
    uint32_t req_peak, req_count, send_queue_size, req_id_counter;
    struct io_request *req_head, *req_tail, *req_send;
    uint16_t port, hb_port, ack2port;
    struct nmp_variable* var;
    struct wrt_list local_wrt_queue[NMP_LOCAL_WRT_LISTS];
    /* This side's writes from the moment their order towards the peer is fixed until their
     * DP write ends, in that order, and how many of them are parked; under wrt_lock. */
    struct io_request *order_head, *order_tail;
    uint32_t writes_parked;
    char nmp_path[NMP_PATH_LEN];
    int sync_mode;
    int sync_switch_flag;
    void* recover_buff;
    /* bases of the ratio call */
    int base_keepalive_time, base_ack_timeout, base_receive_normal_timeout;
    int base_send_timeout, base_connect_timeout, base_hb_recv_timeout;
    int ratio; /* the last one taken, 1 until then */
    int hb_interval, hb_recv_timeout, hb_recv_retry, connect_timeout, send_timeout;
    int keepalive_time, keepalive_probe, keepalive_interval, lastupdate_delay, ack_timeout;
    int receive_normal_timeout;
    int ip_version, mdc_cnt;
    struct mdc* mdc_list;
    int isCurrent;
    int compress_flag, compress_type, compress_chunks;
    PG_PERF_INFO perf;
    struct perf_collector* perf_collectors;
    uint32_t perf_flags;
    int qos_limit;             /* bytes a second; 0: none */
    uint64_t qos_window_start; /* ms tick; under state_lock with the count */
    uint64_t qos_window_bytes;
    int ssd_flags, ssd_debug;
    uint32_t bitmap_pending; /* entries of this NMP in the bitmap write queue */
    /* connections: the outgoing data and ACK2 ones, the accepted data one */
    struct mk_sock *data_sock, *ack2_sock, *recv_sock;
    /* the peer's connections each server is serving now (data, ACK2, HB); under served_sem */
    struct mk_sock* served[3];
    /* outgoing ones dropped while the peer may not hear their end: reset once a new one
     * is made (under send_sem and ack2_sem) */
    struct mk_sock *stale_data_sock, *stale_ack2_sock;
    int ack1_send_ok;
    struct mk_sock* hb_sock;
    struct mdc *hb_mdc, *data_mdc, *ack2_mdc;
    int hb_kick;
    int hb_mdc_error_seen, networks_ok, hb_sock_created, hb_send_ok, data_connect_tried;
    int hb_sem_wanted; /* threads waiting for the HB semaphore to drop the HB connection */
    /* a row of failed HB exchanges: its failures not logged singly, and the last error */
    int hb_failing, hb_send_repeats, hb_recv_repeats, hb_recv_err;
    int ack2_mdc_error_seen;
    uint32_t unprivileged_refused; /* accepted connections from a port of 1024 or above */
    int send_kick;
    /* writes whose ACK1 may be lost with a connection: 1 sent again, 2 over a new data
     * connection; taken by the HB client */
    int resend_kick;
    uint32_t resend_round;
    struct net_queue remote_write_queue, send_ack1_queue, send_ack2_queue;
    /* received writes submitted to the DP and not yet ended; under net_lock */
    struct net_entry* remote_writes_on_dp;
    /* their DP bios whose ends may still use this NMP; the NMP is freed only at 0 */
    int received_in_flight;
};

/* Globals */
extern struct nmp_info* g_nmp_head;
extern struct mk_spinlock* g_nmp_list_lock;
extern uint64_t my_disk[MIRKERN_MINOR_MAX + 1];
extern int g_max_minor;
extern struct mk_spinlock* g_max_lock;
extern uint32_t g_make_request_cnt, g_make_request_max_cnt, g_make_request_peak;
extern int mirkern_min_request_count, mirkern_max_request_count;
extern volatile int g_mirkern_shutdown;
extern struct dcq_entry *g_dcq_head, *g_dcq_tail;
extern struct mk_spinlock* g_dcq_lock;
extern struct mk_waitq* g_dcq_wq;
extern int g_max_cachenum, g_bmp_chk_interval;
extern struct mk_waitq *g_remote_wrbmp_wq, *g_disk_error_wq;
extern PG_DISK_ERROR_ACTION g_disk_error_action;
extern PG_DRIVER_ADJ g_driver_adj;
extern struct thread_info g_disconnection_thread, g_local_bitmap_thread, g_remote_bitmap_thread,
    g_disk_error_thread;

/* frame */
struct nmp_info* mirkern_get_nmp_info(uint32_t devnum);
struct nmp_info* mirkern_get_nmp_by_minor(int minor);
int mirkern_get_index_from_minor(int minor, const char* caller);
uint32_t mirkern_MKDEV(int major, int minor);
int mirkern_start_global_threads(void);
int mirkern_start_nmp_threads(struct nmp_info* nmp);
void mirkern_stop_nmp_threads(struct nmp_info* nmp);
int mirkern_wait_received_writes(struct nmp_info* nmp);
int64_t mirkern_wait_received_writes_into(struct nmp_info* nmp, uint64_t first, uint64_t last,
                                          int* rounds);
int mirkern_nmp_threads_running(struct nmp_info* nmp);
void mirkern_render_sync_flag(int flag, char out[8]);
void mirkern_open_com_port(struct nmp_info* nmp, int side);
void mirkern_close_com_port(struct nmp_info* nmp);
int mirkern_isMirrorbreak(struct nmp_info* nmp);
void* mirkern_loop_kmalloc(size_t size, enum mk_mem_kind kind, const char* retry_msg, int minor);
void mirkern_free_nmp(struct nmp_info* nmp);
/* True while the calling thread has not been told to stop; waits up to ms. */
int mirkern_thread_wait(struct mk_waitq* q, int (*cond)(void*), void* arg, unsigned ms);
void mirkern_thread_end(struct thread_info* ti, const char* name);

/* CP buffers: one CP block, synchronous or with a completion. */
struct mk_bio* mirkern_cp_buf(struct nmp_info* nmp, uint64_t byte_offset, uint32_t len, int write);
void mirkern_cp_buf_free(struct mk_bio* bio);
int mirkern_cp_sync_io(struct nmp_info* nmp, struct mk_bio* bio, const char* where);
void mirkern_cp_error(struct nmp_info* nmp, int error, struct mk_bio* bio, const char* where);

/* bitmap */
int64_t mirkern_total_bits(struct nmp_info* nmp);
int mirkern_bitmap_unit_size(struct nmp_info* nmp);
int mirkern_bitmap_base_unit(struct nmp_info* nmp);
int mirkern_bitmap_readwrite(void* buf, int unit, struct nmp_info* nmp, int write);
int mirkern_write_bitmap_from_secnr(uint64_t sector, struct nmp_info* nmp);
int add_write_bitmap_queue2(struct nmp_info* nmp, struct io_request* req);
int flush_bitmap_cache(void);
int mirkern_bitmap_rewrite(struct nmp_info* nmp, int (*build)(struct nmp_info*, void*), void* arg);
int mirkern_bitmap_clear1(uint64_t first, uint64_t last, struct nmp_info* nmp, int value);
/* The first `units` units of the bitmap area all ones (value 1) or zeros, the cache with
 * them; `buf` holds one unit. 0, or -1 at the first unit that could not be written. */
int mirkern_bitmap_fill(struct nmp_info* nmp, uint64_t units, int value, uint8_t* buf);
int mirkern_bitmap_init(void);
void mirkern_bitmap_free(void);
void malloc_bitmap_cache(void);
int mirkern_wait_bitmap_queue_empty(struct nmp_info* nmp);
int mirkern_prepare_recovery(struct nmp_info* nmp);
int mirkern_local_bitmap_write_thread(void* arg);
int mirkern_remote_bitmap_write_thread(void* arg);
void mirkern_bitmap_wake(void);

/* write path */
void mirkern_end_req(struct io_request* req, uint32_t parts);
void mirkern_do_all_request_ack1_timeout(struct nmp_info* nmp);
void mirkern_wait_request_queue_empty(struct nmp_info* nmp);
struct io_request* mirkern_del_req_queue(struct nmp_info* nmp, uint32_t id);
uint32_t mirkern_add_req_queue(struct nmp_info* nmp, struct io_request* req);
void mirkern_add_dcp_queue(struct dcq_entry* e, int wake);

/* time stamps and disk errors */
void mirkern_write_cptime(struct nmp_info* nmp, struct io_request* req, uint32_t flags);
void mirkern_stamp_unmirrored(struct nmp_info* nmp, struct io_request* req);
int mirkern_holding(struct nmp_info* nmp);
void mirkern_release_held(struct nmp_info* nmp, int fail);
void mirkern_fail_unwritten(struct io_request* req);
void mirkern_write_lastupdatetime(struct nmp_info* nmp);
/* A stamp (disconnect, last update, mirror break time) read or set under the state lock. */
uint32_t mirkern_cp_time(struct nmp_info* nmp, const uint32_t* field);
void mirkern_set_cp_time(struct nmp_info* nmp, uint32_t* field, uint32_t value);
void mirkern_write_diskerror(struct nmp_info* nmp);
int mirkern_read_all_cptime(struct nmp_info* nmp);
int mirkern_read_cp_word(struct nmp_info* nmp, uint64_t offset, uint32_t* out, const char* what);
uint64_t mirkern_lastupdate_offset(struct nmp_info* nmp);
uint64_t mirkern_mirrorbreak_offset(struct nmp_info* nmp);
int timer_disconnection_thread(void* arg);
int mirkern_disk_error_operate_thread(void* arg);
void mirkern_raise_disk_error(struct nmp_info* nmp, int cp);

/* connections between the drivers */
struct sock_rx {
    struct mk_sock* s;
    unsigned ms; /* each receive's limit; 0: none */
};
int mirkern_sock_recv(void* ctx, void* buf, uint32_t len); /* a mirkern_rx over a sock_rx */
int mirkern_send_head_part(struct nmp_info* nmp, const struct head_part* h);
int mirkern_send_data_part(struct nmp_info* nmp, const void* buf, uint32_t len);
/* The head (encoded into v[0]) and the payload in v[1..cnt-1] in one send; *sent: the bytes
 * that left. */
int mirkern_send_head_data(struct nmp_info* nmp, const struct head_part* h, struct mk_bvec* v,
                           uint32_t cnt, uint32_t* sent);
void mirkern_release_data_sock(struct nmp_info* nmp);
void mirkern_park_sock(struct mk_sock** stale, struct mk_sock** sock);
void mirkern_free_net(struct nmp_info* nmp);
int mirkern_id_in_bounds(uint32_t id);
int mirkern_accept_thread(void* arg);
int mirkern_ack2_svr_thread(void* arg);
int mirkern_hb_svr_thread(void* arg);
int mirkern_remote_write_thread(void* arg);
int mirkern_send_ack1_thread(void* arg);
int mirkern_send_ack2_thread(void* arg);
/* Drops the outgoing data and ACK2 connections so that they are made again; after the
 * link's `silent` loss, each is reset once its next one is made. */
void mirkern_drop_connections(struct nmp_info* nmp, int silent);
void mirkern_end_served_connections(struct nmp_info* nmp);
void mirkern_end_served_data(struct nmp_info* nmp);
/* sending a write and what comes back */
int mirkern_send_sync(struct nmp_info* nmp, struct io_request* req);
int mirkern_send_data2(struct nmp_info* nmp, struct io_request* req);
int64_t mirkern_queued_write_into(struct nmp_info* nmp, uint64_t first, uint64_t last);
int mirkern_send_data_thread(void* arg);
/* The writes still waiting for ACK1 sent again, in their order, over a new data connection
 * with `reconnect`; asked by mirkern_resend_wanted and done by the HB client. */
void mirkern_resend_unanswered(struct nmp_info* nmp, int reconnect);
void mirkern_resend_wanted(struct nmp_info* nmp, int reconnect);
void mirkern_resend_if_wanted(struct nmp_info* nmp);
void mirkern_resend_unanswered_soon(struct nmp_info* nmp);
/* True while an echo of an MDC went unanswered and a write waits for its ACK1. */
int mirkern_writes_wait_for_link(struct nmp_info* nmp);
/* Ends a sender's hold on a request; a request that ended meanwhile is freed now. */
void mirkern_req_release(struct io_request* req);
void mirkern_ack1_timer_scan(void);
int mirkern_recv_Ack1(struct nmp_info* nmp, const struct head_part* h);
int mirkern_recv_port_problem(struct nmp_info* nmp, const struct head_part* h);
void mirkern_queue_ack2(struct nmp_info* nmp, struct io_request* req);
int mirkern_wait_ack2_init(void);
void mirkern_wait_ack2_free(void);
void mirkern_expire_wait_ack2(int all);
/* Every received range of the NMP still waiting for its ACK2 set in its bitmap now. */
void mirkern_expire_wait_ack2_nmp(int minor);

/* MDCs */
struct mdc* mirkern_using_mdc_locked(struct nmp_info* nmp);
struct mdc* mirkern_get_using_network(struct nmp_info* nmp);
void mirkern_disp_current_mdc(struct nmp_info* nmp, const struct mdc* m, int type);
int mirkern_nmp_mdc_switch(int minor, PG_NMP_MDC_SWITCH* r);
int mirkern_set_mdc_error(struct nmp_info* nmp);
void mirkern_hb_kick(struct nmp_info* nmp);
void mirkern_release_hb_sock(struct nmp_info* nmp);
struct mk_sock* mirkern_creat_client_socket(struct nmp_info* nmp, const uint8_t own[16],
                                            const uint8_t other[16], uint16_t port, int* err);
int mirkern_check_network(struct nmp_info* nmp);
int mirkern_hb_client_thread(void* arg);
/* The judgement of one received ICMP packet (IPv4 with its IP header): 0, 1 an echo of
 * this thread's, 2 other echo traffic of the peer. */
int mirkern_unpack(struct nmp_info* nmp, struct mdc* m, const uint8_t* pkt, int len,
                   const uint8_t src[16], int ipv6);
uint16_t mirkern_cal_chksum(const uint8_t* data, int len);

/* A recovery range from the peer (command 12 or 3, head in h). 1: the connection goes on. */
int mirkern_recv_recovery(struct nmp_info* nmp, struct mirkern_rx* rx, const struct head_part* h);

/* Sending recovery ranges: call 10, command 4, and call 80's cancel. */
int mirkern_trans_table_init(void);
void mirkern_trans_table_free(void);
int mirkern_block_trans(int minor, PG_BLOCK_OPERATE* r);
int mirkern_recv_build_ack(struct nmp_info* nmp, const struct head_part* h);
void mirkern_cancel_waiting_ack(struct nmp_info* nmp);
void mirkern_trans_refused(uint32_t id);

/* bandwidth limit of the senders */
void mirkern_qos_count_nmp(struct nmp_info* nmp, uint32_t bytes);
void mirkern_qos_sleep_nmp(struct nmp_info* nmp);

/* performance counters; active: the DP on the active server, else the NMP itself */
void mirkern_perf_init_nmp(struct nmp_info* nmp);
void mirkern_perf_free_nmp(struct nmp_info* nmp);
void mirkern_perf_cnt_io(struct nmp_info* nmp, int active, int write, uint64_t bytes);
void mirkern_perf_cnt_recovery_io(struct nmp_info* nmp, int write, uint64_t bytes);
void mirkern_perf_cnt_recovery_data(struct nmp_info* nmp, uint64_t sent, uint64_t original);
void mirkern_perf_cnt_sync_data(struct nmp_info* nmp, uint64_t sent, uint64_t original);
void mirkern_perf_cnt_tcp_send(struct nmp_info* nmp, uint64_t bytes);
void mirkern_perf_cnt_write_request_count(struct nmp_info* nmp, int up);
/* entries of the NMP in the ACK1-time-out queue, +1 or -1 */
void mirkern_perf_cnt_dcpq(struct nmp_info* nmp, int up);
void mirkern_perf_cnt_send_req_byte(struct nmp_info* nmp, uint64_t bytes, int add);
/* recovery_waited: recovery waited for writes in flight, else a write for a recovery range */
void mirkern_perf_cnt_wait(struct nmp_info* nmp, int recovery_waited, uint64_t ms);
void mirkern_perf_cnt_ack1_time(struct nmp_info* nmp, uint64_t enqueued_ms);
void mirkern_perf_cnt_ack2_time(struct nmp_info* nmp, uint64_t arrived_ms);
void mirkern_perf_cnt_ack_time(struct nmp_info* nmp, uint64_t sent_ms);
void mirkern_perf_cnt_ack2_timeout(struct nmp_info* nmp);
void mirkern_perf_cnt_standby_io(struct nmp_info* nmp, uint64_t bytes);
void mirkern_perf_cnt_echo_send(struct nmp_info* nmp, uint64_t bytes);
void mirkern_perf_cnt_last_update_after_umount(struct nmp_info* nmp, uint64_t bytes);
void mirkern_perf_printk_nmp_req_to_be_freed(struct nmp_info* nmp);
void mirkern_perf_printk_nmp_differences(struct nmp_info* nmp);
void mirkern_nmp_set_perf(int minor, PG_NMP_SET_PERF* r);
void mirkern_nmp_get_perf(int minor, PG_NMP_GET_PERF* r);
/* the counters as text: the status directory and the unload summary */
int mirkern_perf_text_init(void);
void mirkern_perf_text_free(void);
void mirkern_perf_proc_create(void);
void mirkern_perf_proc_remove(void);
void mirkern_perf_proc_follow_flags(uint32_t flags);
void mirkern_perf_printk_all(void);
uint32_t mirkern_trans_next_id(void);

/* compression */
int mirkern_compress_init(void);
void mirkern_compress_free(void);
int mirkern_nmp_compress_flag(int minor, PG_NMP_COMPRESS_FLAG* r, int set);

/* mirkern_fs.c */
void mirkern_nmp_set_bitmap_from_fs(int minor, PG_NMP_FS_TO_BITMAP* r);
void mirkern_nmp_get_fs_block_count(int minor, PG_NMP_BLOCK_DATA* r);

/* status files */
void mirkern_proc_stat_show(struct mk_seq* s);
void mirkern_proc_inner_show(struct mk_seq* s);

/* control calls of NMP and network initialisation */
void mirkern_network_init(unsigned long arg);
void mirkern_nmp_init(uint32_t devnum, unsigned long arg);
int mirkern_set_nmp_param(struct nmp_info* nmp, PG_DRIVER_NMP_PARAM* r);
int mirkern_set_ratio(struct nmp_info* nmp, int ratio);
int mirkern_clear_disconnect_time(struct nmp_info* nmp);

#endif
