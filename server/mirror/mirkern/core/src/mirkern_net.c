/* The TCP connections between the two drivers of an NMP: this server's outgoing data and
 * ACK2 connections, and the servers that accept the peer's. A connection leaves from the
 * own_ip of the MDC it uses, so that the peer's source check admits it whatever the
 * routing; a server admits only a source that is the other_ip of one of the NMP's MDCs.
 * An address alone is no proof: any local user of the peer server can leave from it. So
 * a connection also leaves from a port below 1024, which only the driver (a kernel socket,
 * or the simulator running as root) can bind there, and a server admits no other. */
#include "mirkern.h"

#define SEC(n) ((unsigned)(n)*1000u)

static int same_ip(const uint8_t* a, const uint8_t* b) {
    int i;
    for (i = 0; i < 16; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

static int mdc_admits(struct nmp_info* nmp, const uint8_t peer[16]) {
    struct mdc* m;
    int ok = 0;
    mk_spin_lock(nmp->var->mdc_lock);
    for (m = nmp->mdc_list; m && !ok; m = m->next) ok = same_ip(m->other_ip, peer);
    mk_spin_unlock(nmp->var->mdc_lock);
    return ok;
}

/* A data connection the peer made over an MDC in error shows that MDC carrying again,
 * both ways: its error, left from a loss that the echo check has not yet seen end, is
 * cleared. Else, with the port opened meanwhile (the agent's call), the ACK1 of a write
 * coming in on it would find no network to go back over, and the peer's write would wait
 * for its ACK1 time-out. */
static void mdc_carries(struct nmp_info* nmp, const uint8_t peer[16]) {
    struct mdc* m;
    mk_spin_lock(nmp->var->mdc_lock);
    for (m = nmp->mdc_list; m; m = m->next)
        if (same_ip(m->other_ip, peer) && m->status == MDC_ERROR) m->status = MDC_FREE;
    mk_spin_unlock(nmp->var->mdc_lock);
}

/* The addresses of the MDC in use, copied under the lock: a call 79 or an update may
 * change them meanwhile. */
static struct mdc* pick_mdc(struct nmp_info* nmp, uint8_t own[16], uint8_t other[16]) {
    struct mdc* m = mirkern_get_using_network(nmp);
    if (!m) return 0;
    mk_spin_lock(nmp->var->mdc_lock);
    mk_memcpy(own, m->own_ip, 16);
    mk_memcpy(other, m->other_ip, 16);
    mk_spin_unlock(nmp->var->mdc_lock);
    return m;
}

static void keepalive(struct nmp_info* nmp, struct mk_sock* s) {
    mk_sock_keepalive(s, MK_READ_ONCE(nmp->keepalive_time), nmp->keepalive_interval,
                      nmp->keepalive_probe);
}

#define LOW_PORT_FIRST 512u
#define LOW_PORT_COUNT 512u
#define LOW_PORT_TRIES 16

/* Rotated rather than searched from the top: a reconnect then does not pick the port whose
 * last connection to the same peer port may still be in TIME_WAIT. */
static uint16_t next_low_port(void) {
    static uint32_t turn;
    const uint32_t n = __atomic_fetch_add(&turn, 1u, __ATOMIC_RELAXED);
    return (uint16_t)(LOW_PORT_FIRST + LOW_PORT_COUNT - 1u - n % LOW_PORT_COUNT);
}

/* A port that another socket holds (a listener, or the same four-tuple) is passed over. */
static int low_port_taken(int err) {
    return err == -MK_EADDRINUSE || err == -MK_EADDRNOTAVAIL;
}

/* A source port that only a privileged process can bind (the peer's driver). */
static int privileged_port(uint16_t port) {
    return port != 0 && port < 1024;
}

struct mk_sock* mirkern_creat_client_socket(struct nmp_info* nmp, const uint8_t own[16],
                                            const uint8_t other[16], uint16_t port, int* err) {
    struct mk_sock* s = 0;
    int tries;
    for (tries = 0; tries < LOW_PORT_TRIES; tries++) {
        *err = mk_sock_create(nmp->ip_version, &s);
        if (*err < 0) {
            mirkern_printk(LW "NMP%d failed to create socket. (err=%d%s)\n", 220, nmp->minor, *err,
                           mirkern_err(*err));
            *err = -MK_ENOMEM;
            return 0;
        }
        if ((*err = mk_sock_bind(s, own, next_low_port())) == 0)
            *err = mk_sock_connect(s, other, port, SEC(MK_READ_ONCE(nmp->connect_timeout)));
        if (*err >= 0) break;
        mk_sock_release(s);
        s = 0;
        if (!low_port_taken(*err)) return 0;
    }
    if (!s) return 0;
    keepalive(nmp, s);
    return s;
}

/* A connected socket to the peer's `port` over the MDC in use (in *used), or none with
 * *err set. */
static struct mk_sock* connect_peer(struct nmp_info* nmp, uint16_t port, struct mdc** used,
                                    int* err) {
    uint8_t own[16], other[16];
    if (!nmp->mdc_list || !(*used = pick_mdc(nmp, own, other))) {
        mirkern_printk(LW "NMP%d N/W is not initialized yet. (mirkern_sock_connect)\n", 142,
                       nmp->minor);
        *err = -61;
        return 0;
    }
    return mirkern_creat_client_socket(nmp, own, other, port, err);
}

static void reset_stale(struct mk_sock** stale) {
    if (!*stale) return;
    mk_sock_linger0(*stale);
    mk_sock_release(*stale);
    *stale = 0;
}

/* The peer serves one data and one ACK2 connection of this side at a time. One closed while
 * the link is silent leaves the peer's reader waiting on it for good (its close never got
 * there, and the peer sends nothing on it), and the new connections queue unread behind it:
 * the writes sent on them wait for their ACK1 time-out, a recovery range for its ACK. So a
 * connection dropped for the link's silence is kept until the next one is made, and reset
 * then, when the link has been seen to carry it. The writes sent on it were given up
 * before, or go again over the next one. */
void mirkern_park_sock(struct mk_sock** stale, struct mk_sock** sock) {
    if (!*sock) return;
    reset_stale(stale);
    *stale = *sock;
    *sock = 0;
}

/* An ACK2 connection over an MDC found in error is dropped (and logged) once. */
static void check_ack2_mdc(struct nmp_info* nmp) {
    int drop = 0;
    mk_spin_lock(nmp->var->mdc_lock);
    if (nmp->ack2_mdc && nmp->ack2_mdc->status == MDC_ERROR) {
        if (!nmp->ack2_mdc_error_seen) {
            mirkern_disp_current_mdc(nmp, nmp->ack2_mdc, 3);
            nmp->ack2_mdc_error_seen = drop = 1;
        }
    } else {
        nmp->ack2_mdc_error_seen = 0;
    }
    mk_spin_unlock(nmp->var->mdc_lock);
    if (drop) {
        mk_sock_release(nmp->ack2_sock);
        nmp->ack2_sock = 0;
    }
}

/* Connect and negotiate over one MDC: 1 done, 0 failed over this MDC, -1 no socket. */
static int connect_over(struct nmp_info* nmp, struct mdc* m, struct mk_sock** out, int* err) {
    uint8_t own[16], other[16], raw[MIRKERN_SHORT_HEAD_SIZE];
    struct short_head h = {MIRKERN_MAGIC, MK_CMD_NEGOTIATE};
    struct mk_sock* s;
    mk_spin_lock(nmp->var->mdc_lock);
    mk_memcpy(own, m->own_ip, 16);
    mk_memcpy(other, m->other_ip, 16);
    nmp->data_mdc = m;
    mk_spin_unlock(nmp->var->mdc_lock);
    s = mirkern_creat_client_socket(nmp, own, other, nmp->port, err);
    if (!s) {
        if (*err == -MK_ENOMEM) return -1;
        mirkern_printk(LW "NMP%d failed to connect to remote server. (err=%d%s)\n", 210, nmp->minor,
                       *err, mirkern_err(*err));
        return 0;
    }
    mirkern_short_head_encode(&h, raw);
    *err = mk_sock_send(s, raw, sizeof raw, SEC(MK_READ_ONCE(nmp->send_timeout)));
    if (*err < 0) {
        mirkern_printk(LW "NMP%d failed to send connection data. (err=%d%s)\n", 212, nmp->minor,
                       *err, mirkern_err(*err));
        mk_sock_release(s);
        return 0;
    }
    mk_spin_lock(nmp->var->mdc_lock);
    mirkern_disp_current_mdc(nmp, m, 1);
    mk_spin_unlock(nmp->var->mdc_lock);
    reset_stale(&nmp->stale_data_sock);
    *err = 0;
    *out = s;
    return 1;
}

/* This server's data connection over the first MDC that takes it; an MDC that does not
 * is in error from then on. */
static struct mk_sock* mirkern_sock_connect(struct nmp_info* nmp, int* err) {
    struct mdc* m;
    if (!nmp->mdc_list) {
        mirkern_printk(LW "NMP%d N/W is not initialized yet. (mirkern_sock_connect)\n", 142,
                       nmp->minor);
        *err = -61;
        return 0;
    }
    while ((m = mirkern_get_using_network(nmp)) != 0) {
        struct mk_sock* s = 0;
        int r;
        nmp->data_connect_tried = 1;
        r = connect_over(nmp, m, &s, err);
        if (r > 0) return s;
        if (r < 0 || *err == MK_ERESTARTSYS || mirkern_set_mdc_error(nmp)) return 0;
    }
    if (nmp->data_connect_tried)
        mirkern_printk(LW "NMP%d can not find a N/W to use. (DATA)\n", 241, nmp->minor);
    nmp->data_connect_tried = 0;
    *err = -61;
    return 0;
}

void mirkern_release_data_sock(struct nmp_info* nmp) {
    mk_sock_release(nmp->data_sock);
    nmp->data_sock = 0;
}

void mirkern_drop_connections(struct nmp_info* nmp, int silent) {
    mirkern_release_hb_sock(nmp);
    mk_sem_down(nmp->var->send_sem);
    if (silent)
        mirkern_park_sock(&nmp->stale_data_sock, &nmp->data_sock);
    else
        mirkern_release_data_sock(nmp);
    mk_sem_up(nmp->var->send_sem);
    mk_sem_down(nmp->var->ack2_sem);
    if (silent) {
        mirkern_park_sock(&nmp->stale_ack2_sock, &nmp->ack2_sock);
    } else {
        mk_sock_release(nmp->ack2_sock);
        nmp->ack2_sock = 0;
    }
    mk_sem_up(nmp->var->ack2_sem);
    mk_wake_up(nmp->var->net_wq);
}

static int data_mdc_error(struct nmp_info* nmp) {
    int error;
    mk_spin_lock(nmp->var->mdc_lock);
    error = nmp->data_mdc && nmp->data_mdc->status == MDC_ERROR;
    mk_spin_unlock(nmp->var->mdc_lock);
    return error;
}

/* Sends a head, and the payload behind it in v[1..cnt-1], on the data connection,
 * connecting first when there is none. A head that did not leave whole is sent again, with
 * its payload, on a new connection; once it has left, the payload goes on that connection or
 * not at all. *sent: the bytes that left on the last connection. The caller holds the send
 * semaphore. */
static int mirkern_send(struct nmp_info* nmp, const struct mk_bvec* v, uint32_t cnt, uint32_t cmd,
                        uint32_t* sent) {
    int r, err;
    *sent = 0;
    if (nmp->data_sock && mk_sock_peer_closed(nmp->data_sock)) mirkern_release_data_sock(nmp);
    if (nmp->data_sock && nmp->mdc_cnt > 1 && data_mdc_error(nmp)) {
        mirkern_release_data_sock(nmp);
        mirkern_printk(LW "NMP%d status of current using N/W is ERROR. (mirkern_send_head_part)\n",
                       240, nmp->minor);
    }
    if (!nmp->data_sock && !(nmp->data_sock = mirkern_sock_connect(nmp, &err))) return err;
    for (;;) {
        r = mk_sock_sendv(nmp->data_sock, v, cnt, SEC(MK_READ_ONCE(nmp->send_timeout)), sent);
        if (r > 0) return r;
        mirkern_release_data_sock(nmp);
        if (*sent >= v[0].len) return r;
        if (r == MK_ERESTARTSYS || mk_stop_pending()) return r;
        mirkern_printk(LI
                       "NMP%d failed to send head part (cmd=%lu%s) (err=%d%s), retrying "
                       "again.\n",
                       211, nmp->minor, (unsigned long)cmd, mirkern_cmd(cmd), r, mirkern_err(r));
        if (!(nmp->data_sock = mirkern_sock_connect(nmp, &err))) return err;
    }
}

int mirkern_send_head_part(struct nmp_info* nmp, const struct head_part* h) {
    uint8_t raw[MIRKERN_HEAD_PART_SIZE];
    struct mk_bvec v = {raw, sizeof raw};
    uint32_t sent;
    int r;
    mirkern_head_encode(h, raw);
    r = mirkern_send(nmp, &v, 1, h->cmd, &sent);
    if (r >= 0) mirkern_perf_cnt_tcp_send(nmp, sizeof raw);
    return r;
}

int mirkern_send_head_data(struct nmp_info* nmp, const struct head_part* h, struct mk_bvec* v,
                           uint32_t cnt, uint32_t* sent) {
    uint8_t raw[MIRKERN_HEAD_PART_SIZE];
    uint32_t i, counted = 0;
    int r;
    mirkern_head_encode(h, raw);
    v[0].data = raw;
    v[0].len = sizeof raw;
    r = mirkern_send(nmp, v, cnt, h->cmd, sent);
    /* what left whole counts, as when each part was sent on its own */
    for (i = 0; i < cnt && counted + v[i].len <= *sent; i++) counted += v[i].len;
    if (counted) mirkern_perf_cnt_tcp_send(nmp, counted);
    v[0].data = 0;
    return r;
}

/* A payload follows its head on the same connection or not at all: no reconnect here. */
int mirkern_send_data_part(struct nmp_info* nmp, const void* buf, uint32_t len) {
    int r;
    if (!nmp->data_sock) return -107;
    r = mk_sock_send(nmp->data_sock, buf, len, SEC(MK_READ_ONCE(nmp->send_timeout)));
    if (r < 0)
        mirkern_release_data_sock(nmp);
    else
        mirkern_perf_cnt_tcp_send(nmp, len);
    return r;
}

/* ---- ACK2 connection (sending side) ---- */

static int send_ack2(struct nmp_info* nmp, uint32_t id) {
    uint8_t raw[MIRKERN_HEAD_PART_SIZE];
    struct head_part h;
    int r, err, tries;
    mirkern_head_ack2(&h, id);
    mirkern_head_encode(&h, raw);
    mk_sem_down(nmp->var->ack2_sem);
    check_ack2_mdc(nmp);
    if (nmp->ack2_sock && mk_sock_peer_closed(nmp->ack2_sock)) {
        mk_sock_release(nmp->ack2_sock);
        nmp->ack2_sock = 0;
    }
    for (tries = 0; tries < 2; tries++) {
        if (!nmp->ack2_sock) {
            struct mdc* m = 0;
            nmp->ack2_sock = connect_peer(nmp, nmp->ack2port, &m, &err);
            if (!nmp->ack2_sock) {
                r = err;
                break;
            }
            mk_spin_lock(nmp->var->mdc_lock);
            nmp->ack2_mdc = m;
            mirkern_disp_current_mdc(nmp, m, 3);
            mk_spin_unlock(nmp->var->mdc_lock);
            mk_sock_linger0(nmp->ack2_sock);
            reset_stale(&nmp->stale_ack2_sock);
        }
        r = mk_sock_send(nmp->ack2_sock, raw, sizeof raw, SEC(MK_READ_ONCE(nmp->send_timeout)));
        if (r > 0) break;
        mk_sock_release(nmp->ack2_sock);
        nmp->ack2_sock = 0;
        if (r == MK_ERESTARTSYS) break;
    }
    mk_sem_up(nmp->var->ack2_sem);
    if (r < 0)
        mirkern_printk(LW "NMP%d failed to send ACK2. (err=%d%s)\n", 212, nmp->minor, r,
                       mirkern_err(r));
    return r;
}

/* ---- hand-over queues ---- */

static void queue_put(struct nmp_info* nmp, struct net_queue* q, struct net_entry* e) {
    e->next = 0;
    mk_spin_lock(nmp->var->net_lock);
    if (q->tail)
        q->tail->next = e;
    else
        q->head = e;
    q->tail = e;
    mk_spin_unlock(nmp->var->net_lock);
    mk_wake_up(nmp->var->net_wq);
}

static struct net_entry* queue_take_locked(struct net_queue* q) {
    struct net_entry* e = q->head;
    if (e) {
        q->head = e->next;
        if (!q->head) q->tail = 0;
    }
    return e;
}

static struct net_entry* queue_take(struct nmp_info* nmp, struct net_queue* q) {
    struct net_entry* e;
    mk_spin_lock(nmp->var->net_lock);
    e = queue_take_locked(q);
    mk_spin_unlock(nmp->var->net_lock);
    return e;
}

/* The head, left in the queue: only the queue's one consumer may take it later. */
static struct net_entry* queue_first(struct nmp_info* nmp, struct net_queue* q) {
    struct net_entry* e;
    mk_spin_lock(nmp->var->net_lock);
    e = q->head;
    mk_spin_unlock(nmp->var->net_lock);
    return e;
}

struct queue_wait {
    struct nmp_info* nmp;
    struct net_queue* q;
};

static int queue_ready(void* arg) {
    struct queue_wait* w = arg;
    return __atomic_load_n(&w->q->head, __ATOMIC_ACQUIRE) != 0;
}

/* Waits until the queue has work (every enqueue wakes it; the period only bounds a lost
 * wake-up); 0 when the thread must stop. */
static int queue_wait(struct nmp_info* nmp, struct net_queue* q) {
    struct queue_wait w = {nmp, q};
    return mirkern_thread_wait(nmp->var->net_wq, queue_ready, &w, 100);
}

static void free_receive_bio(struct mk_bio* bio) {
    uint32_t i;
    if (!bio) return;
    for (i = 0; i < bio->vcnt; i++) mk_kfree(bio->vec[i].data);
    mk_kfree(bio->vec);
    mk_kfree(bio);
}

static void drain(struct net_queue* q) {
    while (q->head) {
        struct net_entry* e = q->head;
        q->head = e->next;
        free_receive_bio(e->bio);
        mk_kfree(e);
    }
    q->tail = 0;
}

void mirkern_free_net(struct nmp_info* nmp) {
    mk_sock_release(nmp->data_sock);
    mk_sock_release(nmp->ack2_sock);
    mk_sock_release(nmp->recv_sock);
    mk_sock_release(nmp->hb_sock);
    mk_sock_release(nmp->stale_data_sock);
    mk_sock_release(nmp->stale_ack2_sock);
    nmp->data_sock = nmp->ack2_sock = nmp->recv_sock = nmp->hb_sock = 0;
    nmp->stale_data_sock = nmp->stale_ack2_sock = 0;
    drain(&nmp->remote_write_queue);
    drain(&nmp->send_ack1_queue);
    /* ACK2 nodes belong to their requests */
    nmp->send_ack2_queue.head = nmp->send_ack2_queue.tail = 0;
}

/* ---- wait_ack2_queue: received writes whose ACK2 has not come ---- */

struct wait_ack2_entry {
    struct wait_ack2_entry *prev, *next;
    uint32_t request_id;
    uint64_t first, last;
    int minor;
    uint64_t enqueued_ms;
    int ack_timeout;
};

static struct wait_ack2_entry *wa2_head, *wa2_tail;
static struct mk_spinlock* wa2_lock;

int mirkern_id_in_bounds(uint32_t id) {
    return (uint64_t)id <= ((uint64_t)(g_max_minor + 1) << 24);
}

static int mirkern_add_wait_ack2_queue(const struct head_part* h, struct nmp_info* nmp) {
    struct wait_ack2_entry* e = mk_kmalloc(sizeof *e, MK_GFP_NOIO, MK_MEM_MISC);
    if (!e) {
        mirkern_printk(LE "NMP%d failed to allocate wait_ack2_queue.\n", 145, nmp->minor);
        return -MK_ENOMEM;
    }
    e->request_id = mirkern_head_id(h);
    e->first = h->start_sector;
    e->last = h->start_sector + (h->data_size ? h->data_size / 512 - 1 : 0);
    e->minor = nmp->minor;
    e->enqueued_ms = mk_ticks_ms();
    e->ack_timeout = MK_READ_ONCE(nmp->ack_timeout);
    mk_spin_lock(wa2_lock);
    e->prev = wa2_tail;
    if (wa2_tail)
        wa2_tail->next = e;
    else
        wa2_head = e;
    wa2_tail = e;
    mk_spin_unlock(wa2_lock);
    return 0;
}

static void unlink_wa2(struct wait_ack2_entry* e) {
    if (e->prev)
        e->prev->next = e->next;
    else
        wa2_head = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        wa2_tail = e->prev;
}

/* 0 with the entry's arrival in *arrived_ms, or -1 when the id waits for nothing. */
static int mirkern_del_wait_ack2_queue(uint32_t id, uint64_t* arrived_ms) {
    struct wait_ack2_entry* e;
    if (!mirkern_id_in_bounds(id)) {
        mirkern_printk(LW "request_id(%#lx) is too big. (mirkern_del_wait_ack2_queue)\n", 172,
                       (unsigned long)id);
        return -1;
    }
    mk_spin_lock(wa2_lock);
    for (e = wa2_head; e && e->request_id != id; e = e->next) {
    }
    if (e) unlink_wa2(e);
    mk_spin_unlock(wa2_lock);
    if (!e) return -1;
    *arrived_ms = e->enqueued_ms;
    mk_kfree(e);
    return 0;
}

/* Sets the range of every entry older than its ack_timeout (all of them with `all`, of
 * NMP `minor` alone when it is not negative) in the bitmap of its NMP: the peer never
 * confirmed that its own copy is written. */
static void expire_wait_ack2(int all, int minor) {
    for (;;) {
        struct wait_ack2_entry* e;
        struct nmp_info* nmp;
        const uint64_t now = mk_ticks_ms();
        mk_spin_lock(wa2_lock);
        for (e = wa2_head; e; e = e->next)
            if ((minor < 0 || e->minor == minor) &&
                (all || now - e->enqueued_ms >= (uint64_t)e->ack_timeout * 1000u))
                break;
        if (e) unlink_wa2(e);
        mk_spin_unlock(wa2_lock);
        if (!e) return;
        if (!mirkern_id_in_bounds(e->request_id))
            mirkern_printk(LW "request_id(%#lx) is too big. (mirkern_remote_bitmap_write_%s)\n",
                           172, (unsigned long)e->request_id, all ? "reboot" : "normal");
        nmp = mirkern_get_nmp_by_minor(e->minor);
        if (nmp) mirkern_perf_cnt_ack2_timeout(nmp);
        if (nmp && nmp->bmp_blksize > 0)
            mirkern_bitmap_clear1(e->first / (uint64_t)nmp->bmp_blksize,
                                  e->last / (uint64_t)nmp->bmp_blksize, nmp, 1);
        mk_kfree(e);
    }
}

void mirkern_expire_wait_ack2(int all) {
    expire_wait_ack2(all, -1);
}

void mirkern_expire_wait_ack2_nmp(int minor) {
    expire_wait_ack2(1, minor);
}

int mirkern_wait_ack2_init(void) {
    if (!wa2_lock) wa2_lock = mk_spin_alloc();
    return wa2_lock ? 0 : -1;
}

void mirkern_wait_ack2_free(void) {
    while (wa2_head) {
        struct wait_ack2_entry* e = wa2_head;
        wa2_head = e->next;
        mk_kfree(e);
    }
    wa2_tail = 0;
    mk_spin_free(wa2_lock);
    wa2_lock = 0;
}

/* ---- answers to the peer ---- */

static int send_ack1(struct nmp_info* nmp, const struct head_part* received, uint32_t result) {
    struct head_part h;
    int r;
    mirkern_head_ack1(&h, received, result);
    mk_sem_down(nmp->var->send_sem);
    r = mirkern_send_head_part(nmp, &h);
    mk_sem_up(nmp->var->send_sem);
    if (r > 0) {
        nmp->ack1_send_ok = 1;
    } else {
        if (nmp->ack1_send_ok)
            mirkern_printk(LW "NMP%d failed to send ACK1 of sync data. (err=%d%s)\n", 212,
                           nmp->minor, r, mirkern_err(r));
        nmp->ack1_send_ok = 0;
    }
    return r;
}

static int send_port_problem(struct nmp_info* nmp, const struct head_part* received,
                             uint32_t flag) {
    struct head_part h;
    int r;
    mirkern_head_stop_sending(&h, received, flag);
    mk_sem_down(nmp->var->send_sem);
    r = mirkern_send_head_part(nmp, &h);
    mk_sem_up(nmp->var->send_sem);
    if (r < 0)
        mirkern_printk(LW "NMP%d failed to send N/W port close request. (err=%d%s)\n", 212,
                       nmp->minor, r, mirkern_err(r));
    return r;
}

/* ---- receiving writes ---- */

int mirkern_sock_recv(void* ctx, void* buf, uint32_t len) {
    struct sock_rx* x = ctx;
    return mk_sock_recv(x->s, buf, len, x->ms);
}

/* Takes a received write off its NMP's list of writes on the DP; the remote write thread
 * may be waiting for it to end. */
static void end_on_dp(struct nmp_info* nmp, struct net_entry* e) {
    struct net_entry** p;
    mk_spin_lock(nmp->var->net_lock);
    for (p = &nmp->remote_writes_on_dp; *p && *p != e; p = &(*p)->on_dp_next) {
    }
    if (*p) *p = e->on_dp_next;
    mk_spin_unlock(nmp->var->net_lock);
    e->on_dp_next = 0;
    mk_wake_up(nmp->var->net_wq);
}

static void receive_io_ended(struct mk_bio* bio, int error) {
    struct net_entry* e = bio->private_data;
    struct nmp_info* nmp = e->nmp;
    end_on_dp(nmp, e);
    e->bio = 0;
    free_receive_bio(bio);
    if (error) {
        mirkern_printk(LE
                       "NMP%d disk I/O error (%d). (bi_flags=%x, bi_sector=%llu, "
                       "bi_size=%d, __mirkern_receive_io_end)\n",
                       160, nmp->minor, error, 0u, (unsigned long long)e->head.start_sector,
                       (int)e->head.data_size);
        mk_dump_stack();
        if (g_disk_error_action.dp_action != 2) {
            mk_kfree(e);
            mirkern_raise_disk_error(nmp, 0);
            return;
        }
        e->head.result = 1;
    } else {
        if (!nmp->isCurrent) {
            mk_kfree(e);
            return;
        }
        mirkern_perf_cnt_standby_io(nmp, e->head.data_size);
        e->head.result = 0;
    }
    /* the node itself carries the answer: nothing is allocated or sent here */
    queue_put(nmp, &nmp->send_ack1_queue, e);
}

static void receive_io_end(struct mk_bio* bio, int error) {
    struct nmp_info* nmp = ((struct net_entry*)bio->private_data)->nmp;
    receive_io_ended(bio, error);
    /* the end's last use of the NMP: its teardown waits for this count to fall, so nothing
     * (not even a wake-up) may follow it */
    __atomic_sub_fetch(&nmp->received_in_flight, 1, __ATOMIC_RELEASE);
}

static int received_writes_ended(void* arg) {
    return __atomic_load_n(&((struct nmp_info*)arg)->received_in_flight, __ATOMIC_ACQUIRE) == 0;
}

/* Rounds of 10 ms: 30 s, counted in rounds so that a clock step cannot cut the wait short. */
#define RECEIVED_WAIT_ROUNDS 3000

/* Waits, once the NMP's threads have ended, until no DP bio of a received write is in
 * flight: the remote write thread submits them and nothing waits for their ends, which use
 * the NMP and queue its ACK1. The ends do not wake this wait (the NMP may be gone right
 * after the count falls), so it looks every 10 ms. The bios still in flight after the
 * bound (a disk that never answers) are counted in the result. */
int mirkern_wait_received_writes(struct nmp_info* nmp) {
    int rounds, left = __atomic_load_n(&nmp->received_in_flight, __ATOMIC_ACQUIRE);
    if (!left) return 0;
    mirkern_printk(LE "NMP%d killing thread, but %lu I/O request still exist.\n", 137, nmp->minor,
                   (unsigned long)left);
    for (rounds = 0; rounds < RECEIVED_WAIT_ROUNDS && !received_writes_ended(nmp); rounds++)
        mk_wait_event(nmp->var->net_wq, received_writes_ended, nmp, 10, 0);
    return __atomic_load_n(&nmp->received_in_flight, __ATOMIC_ACQUIRE);
}

/* The receive bio of a write read whole into w; its pages move from w into the bio. */
static struct mk_bio* receive_bio(struct nmp_info* nmp, struct mirkern_recv_write* w) {
    const int old = w->head.cmd == MK_CMD_SYNC_OLD;
    unsigned first = old ? 0 : w->head.vec_idx, n = old ? 1 : w->head.vec_cnt - first, i;
    struct mk_bio* bio =
        mirkern_loop_kmalloc(sizeof *bio, MK_MEM_BIO,
                             old ? "failed to allocate bio for recovery, retrying."
                                 : "failed to allocate bio for writing received data, retrying.",
                             nmp->minor);
    if (!bio) return 0;
    bio->vec = mirkern_loop_kmalloc(sizeof(struct mk_bvec) * n, MK_MEM_BIO,
                                    "failed to allocate bio for writing received data, retrying.",
                                    nmp->minor);
    if (!bio->vec) {
        mk_kfree(bio);
        return 0;
    }
    for (i = 0; i < n; i++) {
        bio->vec[i].data = w->page[first + i];
        bio->vec[i].len = w->vec_size[first + i];
        w->page[first + i] = 0;
    }
    bio->vcnt = n;
    bio->bdev = nmp->dp_bdev;
    bio->sector = w->head.start_sector;
    bio->size = w->head.data_size;
    bio->write = 1;
    bio->minor = nmp->minor;
    bio->end_io = receive_io_end;
    return bio;
}

static int ports_refuse(struct nmp_info* nmp, const struct head_part* h) {
    int com, mount;
    mk_spin_lock(nmp->var->state_lock);
    com = nmp->com_port_open;
    mount = nmp->mount_port_open;
    mk_spin_unlock(nmp->var->state_lock);
    if (!com)
        mirkern_printk(LI
                       "NMP%d failed to receive sync data, because N/W port has been "
                       "closed.\n",
                       156, nmp->minor);
    else if (mount)
        mirkern_printk(LW
                       "NMP%d received sync data, but mount port has been opened, sync "
                       "failed.\n",
                       158, nmp->minor);
    else
        return 0;
    if (send_port_problem(nmp, h, 0) < 0) mirkern_add_wait_ack2_queue(h, nmp);
    return 1;
}

/* A write's answer when it cannot be taken; a lost answer leaves the range to expire. */
static void refuse_write(struct nmp_info* nmp, const struct head_part* h) {
    if (send_ack1(nmp, h, 1) < 0) mirkern_add_wait_ack2_queue(h, nmp);
}

/* Commands 14, 16 and 0. 1: the connection goes on; 0: it ends. */
static int mirkern_write_recv_data2(struct nmp_info* nmp, struct mirkern_rx* rx,
                                    struct mirkern_recv_write* w) {
    struct net_entry* e;
    struct mk_bio* bio;
    const uint64_t capacity = my_disk[nmp->minor];
    if (ports_refuse(nmp, &w->head)) return 0;
    if (!mirkern_sync_head_ok(nmp->minor, &w->head)) {
        refuse_write(nmp, &w->head);
        return 0;
    }
    if (w->head.start_sector > capacity ||
        (uint64_t)w->head.data_size / 512 > capacity - w->head.start_sector) {
        mirkern_printk(LW "NMP%d requested sector is out of NMP area. (%s)\n", 165, nmp->minor,
                       w->head.cmd == MK_CMD_SYNC_OLD ? "mirkern_write_recv_data"
                                                      : "mirkern_write_recv_data2");
        refuse_write(nmp, &w->head);
        return 0;
    }
    if (!mirkern_recv_write_payload(nmp->minor, rx, w)) {
        refuse_write(nmp, &w->head);
        mk_msleep(1000, 1);
        return 0;
    }
    if (w->head.cmd != MK_CMD_SYNC_OLD && nmp->isCurrent != 1) return 0;
    e = mk_kmalloc(sizeof *e, MK_GFP_NOIO, MK_MEM_MISC);
    bio = e ? receive_bio(nmp, w) : 0;
    if (!bio) {
        mirkern_printk(LE "NMP%d failed to allocate %s.\n", 145, nmp->minor,
                       e ? "bio" : "end_io_para");
        mk_kfree(e);
        refuse_write(nmp, &w->head);
        return 0;
    }
    e->head = w->head;
    e->nmp = nmp;
    e->bio = bio;
    bio->private_data = e;
    queue_put(nmp, &nmp->remote_write_queue, e);
    return 1;
}

static void mirkern_recv_data_main(struct nmp_info* nmp) {
    struct sock_rx x = {nmp->recv_sock, 0};
    struct mirkern_rx rx = {mirkern_sock_recv, &x};
    struct mirkern_recv_write* w = mk_kmalloc(sizeof *w, MK_GFP_NOIO, MK_MEM_MISC);
    if (w) {
        while (mirkern_read_data_head(nmp->minor, &rx, &w->head, w->raw)) {
            int go_on;
            switch (w->head.cmd) {
                case MK_CMD_SYNC:
                case MK_CMD_SYNC_Z:
                case MK_CMD_SYNC_OLD:
                    go_on = mirkern_write_recv_data2(nmp, &rx, w);
                    break;
                case MK_CMD_ACK1:
                    go_on = mirkern_recv_Ack1(nmp, &w->head);
                    break;
                case MK_CMD_STOP_SENDING:
                    go_on = mirkern_recv_port_problem(nmp, &w->head);
                    break;
                case MK_CMD_RECOVERY:
                case MK_CMD_RECOVERY_OLD:
                    go_on = mirkern_recv_recovery(nmp, &rx, &w->head);
                    break;
                default: /* command 4, the only other one read_data_head passes */
                    go_on = mirkern_recv_build_ack(nmp, &w->head);
                    break;
            }
            mirkern_recv_write_free(w);
            if (!go_on) {
                mirkern_printk(LW
                               "NMP%d failed to execute received command. (cmd=%lu%s, "
                               "err=%d)\n",
                               228, nmp->minor, (unsigned long)w->head.cmd,
                               mirkern_cmd(w->head.cmd), 0);
                break;
            }
        }
        mk_kfree(w);
    }
    mirkern_printk(LI "NMP%d exit...OK              (mirkern_recv_data_main)\n", 135, nmp->minor);
    mirkern_resend_unanswered_soon(nmp);
}

static void mirkern_recv_ack2_main(struct nmp_info* nmp, struct mk_sock* s) {
    struct sock_rx x = {s, 0};
    struct mirkern_rx rx = {mirkern_sock_recv, &x};
    uint32_t id;
    uint64_t arrived;
    while (mirkern_read_ack2(nmp->minor, &rx, &id)) {
        if (mirkern_del_wait_ack2_queue(id, &arrived) == 0)
            mirkern_perf_cnt_ack2_time(nmp, arrived);
        else
            mirkern_printk(LI
                           "NMP%d received ACK2, but its ID was not found in "
                           "wait_ack2_queue.\n",
                           177, nmp->minor);
    }
    mirkern_printk(LI "NMP%d exit...OK              (mirkern_recv_ack2_main)\n", 135, nmp->minor);
}

/* ---- the two servers ---- */

struct server {
    const char* what;  /* the listening socket in the log: "data receive", "HB server" */
    const char* fname; /* the thread's name in the log */
    int backlog;
    uint16_t (*port)(const struct nmp_info* nmp);
    void (*serve)(struct nmp_info* nmp, struct mk_sock* s); /* until s ends; s stays open */
    int served;                                             /* its slot in nmp->served */
};

/* Each server serves one connection at a time, so a connection of the peer's that never
 * ended here holds the port: a peer reset while the link was down sent its end into the
 * void, and its new connections wait behind the old one until a keepalive probe finds it
 * dead, a minute or more after the link is back. Once this side has given the peer up,
 * the connections it made are ended here; a peer still up makes new ones, as it does
 * after giving this side up. */
static void set_served(struct nmp_info* nmp, int slot, struct mk_sock* s) {
    mk_sem_down(nmp->var->served_sem);
    nmp->served[slot] = s;
    mk_sem_up(nmp->var->served_sem);
}

static void end_served(struct nmp_info* nmp, unsigned first, unsigned end) {
    unsigned i;
    mk_sem_down(nmp->var->served_sem);
    for (i = first; i < end; i++)
        if (nmp->served[i]) mk_sock_shutdown(nmp->served[i]);
    mk_sem_up(nmp->var->served_sem);
}

void mirkern_end_served_connections(struct nmp_info* nmp) {
    end_served(nmp, 0, sizeof nmp->served / sizeof nmp->served[0]);
}

/* The peer's data connection carries its ACK1s to this side. What the peer sent on it
 * during a silence of the link waits in its retransmission, backed off past the link's
 * return by up to tens of seconds, and every later answer waits behind it. Ended here, it
 * is made again at the peer's next answer; the writes whose answers it took along go
 * again (its end sends them). */
void mirkern_end_served_data(struct nmp_info* nmp) {
    end_served(nmp, 0, 1);
}

static void serve_data(struct nmp_info* nmp, struct mk_sock* s) {
    struct sock_rx x = {s, SEC(MK_READ_ONCE(nmp->receive_normal_timeout))};
    struct mirkern_rx rx = {mirkern_sock_recv, &x};
    if (nmp->isCurrent != 1) {
        mirkern_printk(LW
                       "NMP%d accepted receive data, but this server is not current server "
                       "of hybrid disk.\n",
                       231, nmp->minor);
        return;
    }
    keepalive(nmp, s);
    mk_sock_linger0(s);
    if (!mirkern_read_negotiation(nmp->minor, &rx)) return;
    nmp->recv_sock = s;
    mirkern_recv_data_main(nmp);
    nmp->recv_sock = 0;
}

static void serve_ack2(struct nmp_info* nmp, struct mk_sock* s) {
    keepalive(nmp, s);
    mk_sock_linger0(s);
    mirkern_recv_ack2_main(nmp, s);
}

/* Answers the peer's HB requests until the connection ends; each answer that leaves
 * makes the server direction good. */
static void serve_hb(struct nmp_info* nmp, struct mk_sock* s) {
    struct sock_rx x = {s, 0};
    struct mirkern_rx rx = {mirkern_sock_recv, &x};
    uint8_t raw[MIRKERN_SHORT_HEAD_SIZE];
    struct short_head h = {MIRKERN_MAGIC, MK_CMD_HB_RESPONSE};
    keepalive(nmp, s);
    mk_sock_linger0(s);
    mirkern_short_head_encode(&h, raw);
    while (mirkern_read_hb_request(nmp->minor, &rx)) {
        int r = mk_sock_send(s, raw, sizeof raw, SEC(MK_READ_ONCE(nmp->send_timeout)));
        if (r < 0) {
            mirkern_printk(LW "NMP%d failed to send HB response. (err=%d%s)\n", 212, nmp->minor, r,
                           mirkern_err(r));
            break;
        }
        mirkern_open_com_port(nmp, 1);
    }
    mk_spin_lock(nmp->var->state_lock);
    nmp->hb_server_ok = 0;
    mk_spin_unlock(nmp->var->state_lock);
    mirkern_printk(LI "NMP%d exit...OK              (mirkern_recv_hb_main)\n", 135, nmp->minor);
}

static uint16_t data_port(const struct nmp_info* nmp) {
    return nmp->port;
}

static uint16_t ack2_port(const struct nmp_info* nmp) {
    return nmp->ack2port;
}

static uint16_t hb_port(const struct nmp_info* nmp) {
    return nmp->hb_port;
}

static int listen_on(struct nmp_info* nmp, const struct server* sv, struct mk_sock** out) {
    uint16_t port = sv->port(nmp);
    struct mk_sock* l = 0;
    int r = mk_sock_create(nmp->ip_version, &l);
    if (r < 0) {
        mirkern_printk(LW "NMP%d failed to create %s socket. (err=%d%s)\n", 220, nmp->minor,
                       sv->what, r, mirkern_err(r));
        return -MK_ENOMEM;
    }
    r = mk_sock_bind(l, 0, port);
    if (r < 0 && mk_msleep(4000, 1) == 0) r = mk_sock_bind(l, 0, port);
    if (r < 0) {
        mirkern_printk(LW "NMP%d failed to bind %s socket. (err=%d%s)\n", 221, nmp->minor, sv->what,
                       r, mirkern_err(r));
        mk_sock_release(l);
        return r;
    }
    r = mk_sock_listen(l, sv->backlog);
    if (r < 0) {
        mirkern_printk(LW "NMP%d failed to listen %s socket. (err=%d%s)\n", 222, nmp->minor,
                       sv->what, r, mirkern_err(r));
        mk_sock_release(l);
        return r;
    }
    *out = l;
    return 0;
}

static int server_thread(struct thread_info* ti, const struct server* sv) {
    struct nmp_info* nmp = ti->nmp;
    struct mk_sock* l = 0;
    if (nmp && listen_on(nmp, sv, &l) == 0) {
        for (;;) {
            struct mk_sock* s = 0;
            uint8_t peer[16];
            uint16_t peer_port = 0;
            int r = mk_sock_accept(l, &s, peer, &peer_port);
            if (r == MK_ERESTARTSYS) {
                mirkern_printk(LI "NMP%d received signal.       (%s)\n", 134, nmp->minor,
                               sv->fname);
                break;
            }
            if (r < 0) {
                mirkern_printk(LW "NMP%d failed to accept %s socket. (err=%d%s)\n", 223, nmp->minor,
                               sv->what, r, mirkern_err(r));
                /* EMFILE and the like pass; a short pause keeps this from spinning */
                mk_msleep(100, 1);
                continue;
            }
            if (!mdc_admits(nmp, peer)) {
                mk_sock_release(s);
                continue;
            }
            if (!privileged_port(peer_port)) {
                /* Logged once: a local user of the peer could fill the log otherwise. */
                if (__atomic_fetch_add(&nmp->unprivileged_refused, 1u, __ATOMIC_RELAXED) == 0)
                    mirkern_printk(LW
                                   "NMP%d refused %s connection from port %u of the peer, "
                                   "which is no privileged port.\n",
                                   223, nmp->minor, sv->what, (unsigned)peer_port);
                mk_sock_release(s);
                continue;
            }
            if (sv->serve == serve_data) mdc_carries(nmp, peer);
            set_served(nmp, sv->served, s);
            sv->serve(nmp, s);
            set_served(nmp, sv->served, 0);
            mk_sock_release(s);
        }
        mk_sock_release(l);
    }
    if (nmp) mirkern_printk(LI "NMP%d killing thread......OK (%s)\n", 132, nmp->minor, sv->fname);
    __atomic_store_n(&ti->running, 0, __ATOMIC_RELEASE);
    return 0;
}

int mirkern_accept_thread(void* arg) {
    static const struct server sv = {
        "data receive", "mirkern_accept_thread", 48, data_port, serve_data, 0};
    return server_thread(arg, &sv);
}

int mirkern_ack2_svr_thread(void* arg) {
    static const struct server sv = {
        "ACK2 receive", "mirkern_ack2_svr_thread", 8, ack2_port, serve_ack2, 1};
    return server_thread(arg, &sv);
}

int mirkern_hb_svr_thread(void* arg) {
    static const struct server sv = {"HB server", "mirkern_hb_svr_thread", 8, hb_port, serve_hb, 2};
    return server_thread(arg, &sv);
}

/* ---- the hand-over threads ---- */

static void nmp_thread_end(struct thread_info* ti, struct nmp_info* nmp, const char* fname) {
    if (nmp) mirkern_printk(LI "NMP%d killing thread......OK (%s)\n", 132, nmp->minor, fname);
    __atomic_store_n(&ti->running, 0, __ATOMIC_RELEASE);
}

static uint64_t last_sector(const struct head_part* h) {
    return h->start_sector + (h->data_size ? h->data_size / 512 - 1 : 0);
}

/* True when no received write that meets e's sectors is on the DP: the disk may end two
 * writes of one block in either order, and the later one must be what the block keeps. */
static int dp_free_for(void* arg) {
    struct net_entry* e = arg;
    struct nmp_info* nmp = e->nmp;
    const uint64_t first = e->head.start_sector, last = last_sector(&e->head);
    const struct net_entry* w;
    mk_spin_lock(nmp->var->net_lock);
    for (w = nmp->remote_writes_on_dp; w; w = w->on_dp_next)
        if (mirkern_sectors_meet(w->head.start_sector, last_sector(&w->head), first, last)) break;
    mk_spin_unlock(nmp->var->net_lock);
    return w == 0;
}

/* Submits e, the head of the remote write queue, once the DP has ended every earlier
 * received write into its sectors; 0 when the thread is told to stop first, e then dropped
 * unanswered (the peer's ACK1 time-out marks the write on its side). e leaves the queue
 * only as it joins the DP list, so that a recovery range into its sectors always finds it
 * in one of the two. */
static int submit_in_order(struct nmp_info* nmp, struct net_entry* e) {
    int go_on = 1;
    while (go_on && !dp_free_for(e))
        go_on = mirkern_thread_wait(nmp->var->net_wq, dp_free_for, e, 100);
    mk_spin_lock(nmp->var->net_lock);
    queue_take_locked(&nmp->remote_write_queue);
    if (go_on) {
        e->on_dp_next = nmp->remote_writes_on_dp;
        nmp->remote_writes_on_dp = e;
    }
    mk_spin_unlock(nmp->var->net_lock);
    if (!go_on) {
        free_receive_bio(e->bio);
        mk_kfree(e);
        return 0;
    }
    __atomic_add_fetch(&nmp->received_in_flight, 1, __ATOMIC_RELAXED);
    mk_submit_bio(e->bio);
    return 1;
}

static int meets(const struct net_entry* w, uint64_t first, uint64_t last) {
    return mirkern_sectors_meet(w->head.start_sector, last_sector(&w->head), first, last);
}

struct range_of_writes {
    struct nmp_info* nmp;
    uint64_t first, last;
};

/* The first sector of a received write into the range that the DP has not ended yet
 * (still queued or on the DP), or -1. */
static int64_t received_write_into(const struct range_of_writes* r) {
    struct nmp_info* nmp = r->nmp;
    const struct net_entry* w;
    int64_t found = -1;
    mk_spin_lock(nmp->var->net_lock);
    for (w = nmp->remote_write_queue.head; w && found < 0; w = w->next)
        if (meets(w, r->first, r->last)) found = (int64_t)w->head.start_sector;
    for (w = nmp->remote_writes_on_dp; w && found < 0; w = w->on_dp_next)
        if (meets(w, r->first, r->last)) found = (int64_t)w->head.start_sector;
    mk_spin_unlock(nmp->var->net_lock);
    return found;
}

static int no_received_write_into(void* arg) {
    return received_write_into(arg) < 0;
}

/* A recovery range that comes after received writes into its sectors was read by the
 * sender after those writes were on its own DP, and may carry later data of them that was
 * never mirrored: it must reach this DP after them, which a disk does not promise for
 * requests in flight together. No write joins meanwhile, as the range's reader is the one
 * that queues them. Waits while *rounds (of 100 ms) last; -1 once none is left, else the
 * first sector of one still in flight. */
int64_t mirkern_wait_received_writes_into(struct nmp_info* nmp, uint64_t first, uint64_t last,
                                          int* rounds) {
    struct range_of_writes r = {nmp, first, last};
    const uint64_t since = mk_ticks_ms();
    int64_t found;
    int waited = 0;
    while ((found = received_write_into(&r)) >= 0 && *rounds > 0 && !mk_stop_pending()) {
        mk_wait_event(nmp->var->net_wq, no_received_write_into, &r, 100, 0);
        --*rounds;
        waited = 1;
    }
    /* most parts meet no write: they take no counter lock */
    if (waited) mirkern_perf_cnt_wait(nmp, 1, mk_ticks_ms() - since);
    return found;
}

int mirkern_remote_write_thread(void* arg) {
    struct thread_info* ti = arg;
    struct nmp_info* nmp = ti->nmp;
    int go_on = 1;
    while (go_on && nmp && queue_wait(nmp, &nmp->remote_write_queue)) {
        struct net_entry* e;
        /* in the order received */
        while (go_on && (e = queue_first(nmp, &nmp->remote_write_queue)) != 0)
            go_on = submit_in_order(nmp, e);
    }
    nmp_thread_end(ti, nmp, "mirkern_remote_write_thread");
    return 0;
}

int mirkern_send_ack1_thread(void* arg) {
    struct thread_info* ti = arg;
    struct nmp_info* nmp = ti->nmp;
    while (nmp && queue_wait(nmp, &nmp->send_ack1_queue)) {
        struct net_entry* e;
        while ((e = queue_take(nmp, &nmp->send_ack1_queue)) != 0) {
            /* listed before the ACK1 leaves, so no ACK2 can come for an unknown id */
            if (e->head.result == 0) mirkern_add_wait_ack2_queue(&e->head, nmp);
            if (send_ack1(nmp, &e->head, e->head.result) < 0 && e->head.result)
                mirkern_add_wait_ack2_queue(&e->head, nmp);
            mk_kfree(e);
        }
    }
    nmp_thread_end(ti, nmp, "mirkern_send_ack1_thread");
    return 0;
}

/* ---- ACK2 sender ---- */

void mirkern_queue_ack2(struct nmp_info* nmp, struct io_request* req) {
    struct net_entry* e = req->a2q;
    req->a2q = 0;
    if (!e) return;
    e->head.request_id = req->request_id;
    queue_put(nmp, &nmp->send_ack2_queue, e);
}

int mirkern_send_ack2_thread(void* arg) {
    struct thread_info* ti = arg;
    struct nmp_info* nmp = ti->nmp;
    while (nmp && queue_wait(nmp, &nmp->send_ack2_queue)) {
        struct net_entry* e;
        while ((e = queue_take(nmp, &nmp->send_ack2_queue)) != 0) {
            send_ack2(nmp, mirkern_head_id(&e->head));
            mk_kfree(e);
        }
    }
    nmp_thread_end(ti, nmp, "mirkern_send_ack2_thread");
    return 0;
}
