/* The heartbeat of an NMP: each cycle an ICMP echo check of every MDC (a reply heard by
 * another NMP on the same local address counts too), then an HB request over the HB
 * connection whose answer makes this side's direction good. Losing every MDC closes the
 * N/W port, gives up the writes waiting for ACK1 and drops the connections, so that they
 * are made again over the first MDC that answers. */
#include "mirkern.h"

#define SEC(n) ((unsigned)(n)*1000u)
#define ECHO_SIZE 64
#define ICMP_BUF 512

static int same_addr(const uint8_t* a, const uint8_t* b, int ipv6) {
    int i;
    for (i = ipv6 ? 0 : 12; i < 16; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

uint16_t mirkern_cal_chksum(const uint8_t* data, int len) {
    uint32_t sum = 0;
    int i;
    for (i = 0; i + 1 < len; i += 2) sum += (uint32_t)data[i] << 8 | data[i + 1];
    if (len & 1) sum += (uint32_t)data[len - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

/* Replies are matched on the identifier's 16 bits: a thread id may be wider. */
static uint16_t echo_id(void) {
    return (uint16_t)mk_current_pid();
}

static void echo_request(uint8_t pkt[ECHO_SIZE], int ipv6, int status) {
    const uint16_t id = echo_id();
    uint16_t sum;
    mk_memset(pkt, 0, ECHO_SIZE);
    pkt[0] = ipv6 ? 128 : 8;
    mk_memcpy(pkt + 4, &id, 2); /* host order, as the identifier is compared */
    pkt[6] = (uint8_t)(status >> 8);
    pkt[7] = (uint8_t)status;
    sum = mirkern_cal_chksum(pkt, ECHO_SIZE);
    pkt[2] = (uint8_t)(sum >> 8);
    pkt[3] = (uint8_t)sum;
}

static void log_unreachable(int ipv6, int type, int code) {
    static const struct {
        int ipv6, code;
        const char* name;
    } names[] = {{0, 0, "Network Unreachable"},  {0, 1, "Host Unreachable"},
                 {0, 2, "Protocol Unreachable"}, {0, 4, "Fragmentation Needed/DF set"},
                 {1, 3, "Address Unreachable"},  {1, 4, "Port Unreachable"}};
    unsigned i;
    for (i = 0; i < sizeof names / sizeof names[0]; i++)
        if (names[i].ipv6 == ipv6 && names[i].code == code) {
            mirkern_printk(LI "Received ICMP. Type=(%d: Destination Unreachable) Code=(%d: %s)\n",
                           251, type, code, names[i].name);
            return;
        }
    mirkern_printk(LI "Received ICMP. Type=(%d: Destination Unreachable) Code=(%d)\n", 251, type,
                   code);
}

int mirkern_unpack(struct nmp_info* nmp, struct mdc* m, const uint8_t* pkt, int len,
                   const uint8_t src[16], int ipv6) {
    struct icmp_msg msg;
    int echo;
    (void)nmp;
    if (!mirkern_icmp_parse(pkt, len, ipv6, &msg)) {
        mirkern_printk(LW "Received ICMP. Length of received ICMP is less than 8.\n", 250);
        return 0;
    }
    echo = ipv6 ? (msg.type == 128 || msg.type == 129) : (msg.type == 8 || msg.type == 0);
    if (msg.id != echo_id()) {
        m->echo_log_on = 1;
        return echo && same_addr(src, m->other_ip, ipv6) ? 2 : 0;
    }
    if (echo) {
        m->echo_log_on = 1;
        if (!same_addr(src, m->other_ip, ipv6)) return 0;
        m->own_reply = msg.type == (ipv6 ? 129 : 0);
        return 1;
    }
    if (m->echo_log_on) {
        if (msg.type == (ipv6 ? 1 : 3))
            log_unreachable(ipv6, msg.type, msg.code);
        else
            mirkern_printk(LI "Received ICMP. Type=(%d) Code=(%d). Ignored.\n", 252, msg.type,
                           msg.code);
    }
    m->echo_log_on = 0;
    return 0;
}

/* Packets until one judged a reply, for `seconds` in all. */
static int recv_packet(struct nmp_info* nmp, struct mk_sock* s, struct mdc* m) {
    const uint64_t end = mk_ticks_ms() + SEC(MK_READ_ONCE(nmp->hb_recv_timeout));
    const int ipv6 = nmp->ip_version == 6;
    uint8_t buf[ICMP_BUF], src[16];
    for (;;) {
        const uint64_t now = mk_ticks_ms();
        int n, r;
        if (now >= end) return 0;
        n = mk_icmp_recv(s, buf, sizeof buf, src, (unsigned)(end - now));
        if (n <= 0) {
            if (n != 0 && n != MK_ETIMEDOUT) m->echo_ok = 0;
            return 0;
        }
        r = mirkern_unpack(nmp, m, buf, n, src, ipv6);
        if (r > 0) {
            m->echo_ok = 1;
            return r;
        }
        mk_msleep(40, 0);
    }
}

/* A reply another NMP heard on the same local address within the time this MDC has been
 * waiting counts as this MDC's. */
static int share_echo_reply(struct nmp_info* nmp, struct mdc* m, int attempt, int r) {
    const uint64_t now = mk_ticks_ms();
    const uint64_t waited =
        (uint64_t)SEC(MK_READ_ONCE(nmp->hb_recv_timeout)) * (uint64_t)(attempt + 1);
    const int ipv6 = nmp->ip_version == 6;
    struct nmp_info* o;
    uint64_t start;
    if (r > 0) {
        mk_spin_lock(nmp->var->mdc_lock);
        m->echo_result = r;
        m->reply_time = now;
        mk_spin_unlock(nmp->var->mdc_lock);
        return r;
    }
    if (now <= waited) return r;
    mk_spin_lock(nmp->var->mdc_lock);
    start = m->reply_time;
    mk_spin_unlock(nmp->var->mdc_lock);
    if (start < now - waited) start = now - waited;
    mk_spin_lock(g_nmp_list_lock);
    for (o = g_nmp_head; o; o = o->next) {
        struct mdc* om;
        if (o == nmp || o->ip_version != nmp->ip_version || !o->var) continue;
        mk_spin_lock(o->var->mdc_lock);
        for (om = o->mdc_list; om && !same_addr(om->own_ip, m->own_ip, ipv6); om = om->next) {
        }
        if (om && om->echo_result > 0 && om->reply_time >= start && om->reply_time <= now) {
            r = om->echo_result;
            start = om->reply_time;
        }
        mk_spin_unlock(o->var->mdc_lock);
    }
    mk_spin_unlock(g_nmp_list_lock);
    return r;
}

/* One echo: 1 or 2 a reply, 0 none in time, -1 the MDC cannot be checked now. */
static int echo_attempt(struct nmp_info* nmp, struct mdc* m) {
    uint8_t pkt[ECHO_SIZE];
    struct mk_sock* s = 0;
    int r, status;
    r = mk_icmp_open(nmp->ip_version, m->own_ip, m->other_ip, &s);
    if (r < 0) {
        mirkern_printk(LW "NMP%d failed to create ICMP socket.\n", 220, nmp->minor);
        return -1;
    }
    mk_spin_lock(nmp->var->mdc_lock);
    status = m->status;
    mk_spin_unlock(nmp->var->mdc_lock);
    echo_request(pkt, nmp->ip_version == 6, status);
    r = mk_icmp_send(s, pkt, ECHO_SIZE, SEC(MK_READ_ONCE(nmp->send_timeout)));
    if (r < 0 && r != MK_ERESTARTSYS)
        r = mk_icmp_send(s, pkt, ECHO_SIZE, SEC(MK_READ_ONCE(nmp->send_timeout)));
    if (r > 0) mirkern_perf_cnt_echo_send(nmp, (uint64_t)r);
    if (r < 0) {
        if (m->echo_send_ok)
            mirkern_printk(LW "NMP%d failed to send ICMP (err=%d%s).\n", 212, nmp->minor, r,
                           mirkern_err(r));
        m->echo_send_ok = 0;
        mk_sock_release(s);
        return -1;
    }
    m->echo_send_ok = 1;
    r = recv_packet(nmp, s, m);
    mk_sock_release(s);
    return r;
}

/* A silence of the link ends with the peer's reply to this side's own echo: what was sent
 * meanwhile goes again over a new connection. The peer's other echo traffic, its own echo
 * requests among it (their identifier may well equal this side's), keeps the MDC alive
 * but does not end the silence: it shows that the peer's packets reach this side, not that
 * this side's reach the peer. Right after the link's return a connection tried then fails
 * (no route to the peer yet), which closes the N/W port and breaks the mirror for the
 * writes coming meanwhile. */
static void mdc_answered(struct nmp_info* nmp, struct mdc* m, int own_reply) {
    int was_silent;
    mk_spin_lock(nmp->var->mdc_lock);
    was_silent = m->silent && own_reply;
    if (own_reply) m->silent = 0;
    if (m->status == MDC_ERROR) m->status = MDC_FREE;
    if (m->reply_time >= m->send_time) {
        m->rtt_ms = (int)(m->reply_time - m->send_time);
        if (m->rtt_ms > m->rtt_max_ms) m->rtt_max_ms = m->rtt_ms;
    }
    mk_spin_unlock(nmp->var->mdc_lock);
    if (was_silent) mirkern_resend_wanted(nmp, 1);
}

static void mdc_silent(struct nmp_info* nmp, struct mdc* m) {
    mk_spin_lock(nmp->var->mdc_lock);
    m->silent = 1;
    mk_spin_unlock(nmp->var->mdc_lock);
}

static void mdc_failed(struct nmp_info* nmp, struct mdc* m) {
    mk_spin_lock(nmp->var->mdc_lock);
    m->status = MDC_ERROR;
    mk_spin_unlock(nmp->var->mdc_lock);
}

/* 1 when at least one MDC answered. Without hb_recv_timeout every MDC counts as
 * answering: the HB connection alone then decides about the N/W port. */
static int mirkern_exec_heartbeat(struct nmp_info* nmp) {
    struct mdc* m;
    int result = 0;
    for (m = nmp->mdc_list; m; m = m->next) {
        int attempt, r = 0;
        if (MK_READ_ONCE(nmp->hb_recv_timeout) == 0) {
            mdc_answered(nmp, m, 1);
            result = 1;
            continue;
        }
        m->send_time = mk_ticks_ms();
        for (attempt = 0; attempt < nmp->hb_recv_retry && r == 0; attempt++) {
            if (mk_stop_pending()) return result;
            m->own_reply = 0;
            r = echo_attempt(nmp, m);
            if (r >= 0) r = share_echo_reply(nmp, m, attempt, r);
            if (r == 0) mdc_silent(nmp, m);
        }
        if (r > 0) {
            mdc_answered(nmp, m, r == 1 && m->own_reply);
            result = 1;
        } else {
            mdc_failed(nmp, m);
        }
    }
    return result;
}

int mirkern_check_network(struct nmp_info* nmp) {
    const int r = mirkern_exec_heartbeat(nmp);
    if (mk_stop_pending()) return r;
    if (r)
        mirkern_clear_disconnect_time(nmp);
    else
        mirkern_write_cptime(nmp, 0, CPTIME_DISCONNECT);
    return r;
}

void mirkern_hb_kick(struct nmp_info* nmp) {
    __atomic_store_n(&nmp->hb_kick, 1, __ATOMIC_RELEASE);
    mk_wake_up(nmp->var->hb_wq);
}

int mirkern_set_mdc_error(struct nmp_info* nmp) {
    struct mdc* m;
    int all = 1;
    mk_spin_lock(nmp->var->mdc_lock);
    m = nmp->data_mdc;
    if (m && m->status != MDC_ERROR) {
        m->status = MDC_ERROR;
        mirkern_disp_current_mdc(nmp, m, 1);
    }
    for (m = nmp->mdc_list; m; m = m->next)
        if (m->status != MDC_ERROR) all = 0;
    mk_spin_unlock(nmp->var->mdc_lock);
    if (all) mirkern_close_com_port(nmp);
    mirkern_hb_kick(nmp);
    return all;
}

/* ---- the HB client ---- */

static void release_hb_sock_locked(struct nmp_info* nmp) {
    mk_sock_release(nmp->hb_sock);
    nmp->hb_sock = 0;
}

/* The HB client gives its connection up to a thread waiting here (see hb_wait_recv). */
void mirkern_release_hb_sock(struct nmp_info* nmp) {
    __atomic_add_fetch(&nmp->hb_sem_wanted, 1, __ATOMIC_ACQ_REL);
    mk_sem_down(nmp->var->hb_sem);
    __atomic_sub_fetch(&nmp->hb_sem_wanted, 1, __ATOMIC_ACQ_REL);
    release_hb_sock_locked(nmp);
    mk_sem_up(nmp->var->hb_sem);
}

static int kicked(void* arg) {
    return __atomic_load_n(&((struct nmp_info*)arg)->hb_kick, __ATOMIC_ACQUIRE);
}

/* A cycle lasts at least a second, whatever the policy says. */
static unsigned cycle_ms(int seconds) {
    return SEC(seconds > 0 ? seconds : 1);
}
static unsigned hb_cycle_ms(const struct nmp_info* nmp) {
    return cycle_ms(nmp->hb_interval);
}

/* A switch or a lost MDC ends the sleep early; a failure's pause lasts at least a second.
 * 0 when the thread must stop. */
static int hb_sleep(struct nmp_info* nmp, int seconds) {
    const int go = mirkern_thread_wait(nmp->var->hb_wq, kicked, nmp, cycle_ms(seconds));
    __atomic_store_n(&nmp->hb_kick, 0, __ATOMIC_RELEASE);
    return go;
}

/* The HB MDC found in error is logged once and its connection dropped. */
static void check_hb_mdc(struct nmp_info* nmp) {
    mk_sem_down(nmp->var->hb_sem);
    mk_spin_lock(nmp->var->mdc_lock);
    if (nmp->hb_mdc && nmp->hb_mdc->status == MDC_ERROR) {
        if (!nmp->hb_mdc_error_seen) {
            mirkern_disp_current_mdc(nmp, nmp->hb_mdc, 2);
            mk_spin_unlock(nmp->var->mdc_lock);
            release_hb_sock_locked(nmp);
            nmp->hb_mdc_error_seen = 1;
            mk_sem_up(nmp->var->hb_sem);
            return;
        }
    } else {
        nmp->hb_mdc_error_seen = 0;
    }
    mk_spin_unlock(nmp->var->mdc_lock);
    mk_sem_up(nmp->var->hb_sem);
}

/* Nothing can be mirrored: writes waiting for ACK1 go to the bitmap. */
static void hb_lost(struct nmp_info* nmp, int drop) {
    mirkern_close_com_port(nmp);
    mirkern_do_all_request_ack1_timeout(nmp);
    if (drop) {
        mirkern_drop_connections(nmp, 1);
        mirkern_end_served_connections(nmp);
    }
}

/* A peer that takes each HB connection and drops it fails every exchange: the first failure
 * of a row is logged as it comes, the others are counted and written as one line of each
 * kind when the row ends (an answer, a connection that cannot be made, no network, the
 * thread's end). */
static void hb_failures_end(struct nmp_info* nmp) {
    if (!nmp->hb_failing) return;
    if (nmp->hb_send_repeats)
        mirkern_printk(LW "NMP%d failed to send HB request %d more times.\n", 212, nmp->minor,
                       nmp->hb_send_repeats);
    if (nmp->hb_recv_repeats)
        mirkern_printk(LW "NMP%d failed to receive HB response %d more times. (err=%d%s)\n", 224,
                       nmp->minor, nmp->hb_recv_repeats, nmp->hb_recv_err,
                       mirkern_err(nmp->hb_recv_err));
    nmp->hb_failing = 0;
    nmp->hb_send_repeats = 0;
    nmp->hb_recv_repeats = 0;
}

/* The next cycle after a failed exchange: at once after the first of a row, as a dropped
 * connection is made again at once; after hb_recv_timeout seconds (at least one, see
 * hb_sleep) after each further one, so that a peer dropping every connection is not
 * called in a loop. */
static int hb_next_after_failure(struct nmp_info* nmp) {
    const int again = nmp->hb_failing;
    nmp->hb_failing = 1;
    return again ? MK_READ_ONCE(nmp->hb_recv_timeout) : -1;
}

#define HB_SLICE_MS 200u
/* hb_exchange: every MDC was found lost during the wait for the answer */
#define HB_NETWORK_LOST (-2)

struct hb_wait {
    struct nmp_info* nmp;
    uint64_t end;
    uint64_t next_check; /* when the echo check is due again */
    int given_up;
    int lost; /* no MDC answered the echo check made during the wait */
};

/* The wait for the answer, under the HB semaphore, in slices of HB_SLICE_MS and a byte at a
 * time, so that the end of a slice loses nothing: a thread waiting for the semaphore to
 * drop the connection (the MDC switch, the loss of every MDC) has it given up within a
 * slice instead of after the whole wait, which the keep-alive settings can make minutes
 * long. A request sent just before the link went down is never answered, and with the
 * shipped keep-alive settings the wait lasts about twelve minutes: the echo check goes on
 * every cycle of the wait, and a link found lost ends it, so that the port closes and the
 * writes waiting for ACK1 go on within a cycle, not after the whole wait or the ACK
 * time-out. A mirkern_rx receive. */
static int hb_wait_recv(void* ctx, void* buf, uint32_t len) {
    struct hb_wait* w = ctx;
    uint32_t got = 0;
    while (got < len) {
        const uint64_t now = mk_ticks_ms();
        int r;
        if (__atomic_load_n(&w->nmp->hb_sem_wanted, __ATOMIC_ACQUIRE)) {
            w->given_up = 1;
            return MK_ETIMEDOUT;
        }
        if (now >= w->end) return MK_ETIMEDOUT;
        mirkern_resend_if_wanted(w->nmp);
        if (now >= w->next_check) {
            if (!mirkern_check_network(w->nmp)) {
                w->lost = 1;
                return MK_ETIMEDOUT;
            }
            /* the check takes time of its own: look at the clock and the semaphore again */
            w->next_check = mk_ticks_ms() + hb_cycle_ms(w->nmp);
            continue;
        }
        r = mk_sock_recv(w->nmp->hb_sock, (uint8_t*)buf + got, 1,
                         w->end - now < HB_SLICE_MS ? (unsigned)(w->end - now) : HB_SLICE_MS);
        if (r == 1)
            got++;
        else if (r != MK_ETIMEDOUT)
            return r;
    }
    return (int)len;
}

/* The HB connection, made when there is none; 0 with the semaphore given back and the
 * N/W port closed when it cannot be. The caller holds the HB semaphore. */
static int hb_connect(struct nmp_info* nmp) {
    uint8_t own[16], other[16];
    struct mdc* m;
    int err, noted = 0;
    if (nmp->hb_sock) return 1;
    m = mirkern_get_using_network(nmp);
    if (!m) {
        mk_sem_up(nmp->var->hb_sem);
        mirkern_printk(LW "NMP%d can not find a N/W to use. (HB)\n", 241, nmp->minor);
        hb_lost(nmp, 0);
        return 0;
    }
    mk_spin_lock(nmp->var->mdc_lock);
    mk_memcpy(own, m->own_ip, 16);
    mk_memcpy(other, m->other_ip, 16);
    mk_spin_unlock(nmp->var->mdc_lock);
    nmp->hb_sock = mirkern_creat_client_socket(nmp, own, other, nmp->hb_port, &err);
    if (!nmp->hb_sock) {
        if (nmp->hb_sock_created) {
            mirkern_printk(LW "NMP%d failed to create HB client socket. (err=%d%s)\n", 220,
                           nmp->minor, err, mirkern_err(err));
            nmp->hb_sock_created = 0;
            noted = 1;
        }
        mk_spin_lock(nmp->var->mdc_lock);
        if (m->status == MDC_USING) m->status = MDC_FREE;
        mk_spin_unlock(nmp->var->mdc_lock);
        mk_sem_up(nmp->var->hb_sem);
        hb_failures_end(nmp);
        hb_lost(nmp, noted);
        return 0;
    }
    nmp->hb_sock_created = 1;
    mk_spin_lock(nmp->var->mdc_lock);
    /* within a row of failures, only a new MDC is worth a line */
    if (m != nmp->hb_mdc || !nmp->hb_failing) mirkern_disp_current_mdc(nmp, m, 2);
    nmp->hb_mdc = m;
    mk_spin_unlock(nmp->var->mdc_lock);
    return 1;
}

/* An unanswered request takes back this side's answer: the port must not open on the
 * peer's request alone. An open port stays open until the network is found lost. */
static void hb_unanswered(struct nmp_info* nmp) {
    mk_spin_lock(nmp->var->state_lock);
    nmp->hb_client_ok = 0;
    mk_spin_unlock(nmp->var->state_lock);
}

/* One HB request and its answer; the seconds until the next cycle, or -1 for at once. */
static int hb_exchange(struct nmp_info* nmp) {
    uint8_t raw[MIRKERN_SHORT_HEAD_SIZE];
    struct short_head h = {MIRKERN_MAGIC, MK_CMD_HB_REQUEST};
    int r, wait, send;
    mk_sem_down(nmp->var->hb_sem);
    if (!hb_connect(nmp)) return MK_READ_ONCE(nmp->hb_recv_timeout);
    mirkern_short_head_encode(&h, raw);
    r = mk_sock_send(nmp->hb_sock, raw, sizeof raw, SEC(MK_READ_ONCE(nmp->send_timeout)));
    if (r < 0) {
        if (nmp->hb_send_ok && !nmp->hb_failing)
            mirkern_printk(LW "NMP%d failed to send HB request. (err=%d%s)\n", 212, nmp->minor, r,
                           mirkern_err(r));
        else
            nmp->hb_send_repeats++;
        nmp->hb_send_ok = 0;
        hb_unanswered(nmp);
        release_hb_sock_locked(nmp);
        mk_sem_up(nmp->var->hb_sem);
        return hb_next_after_failure(nmp);
    }
    nmp->hb_send_ok = 1;
    wait = MK_READ_ONCE(nmp->keepalive_time) + nmp->hb_interval +
           nmp->keepalive_probe * nmp->keepalive_interval;
    send = MK_READ_ONCE(nmp->send_timeout);
    if (wait < send) wait = send;
    {
        const uint64_t now = mk_ticks_ms();
        struct hb_wait w = {nmp, now + SEC(wait), now + hb_cycle_ms(nmp), 0, 0};
        struct mirkern_rx rx = {hb_wait_recv, &w};
        r = mirkern_read_hb_response(&rx, &h);
        if (w.given_up) {
            /* the connection is dropped for a switch or a lost network: no failure */
            release_hb_sock_locked(nmp);
            mk_sem_up(nmp->var->hb_sem);
            return -1;
        }
        if (w.lost) {
            /* the request's loss is the network's, which the caller handles */
            hb_unanswered(nmp);
            release_hb_sock_locked(nmp);
            mk_sem_up(nmp->var->hb_sem);
            return HB_NETWORK_LOST;
        }
    }
    if (r == 1) {
        mk_sem_up(nmp->var->hb_sem);
        hb_failures_end(nmp);
        mirkern_open_com_port(nmp, 0);
        return nmp->hb_interval;
    }
    if (r == 2) {
        mirkern_printk(LW
                       "NMP%d received wrong head part. (magic=%u, cmd=%u%s) "
                       "(mirkern_hb_client_thread)\n",
                       225, nmp->minor, h.magic, h.cmd, mirkern_cmd(h.cmd));
    } else if (!nmp->hb_failing) {
        mirkern_printk(LW "NMP%d failed to receive HB response. (err=%d%s)\n", 224, nmp->minor, r,
                       mirkern_err(r));
    } else {
        nmp->hb_recv_repeats++;
        nmp->hb_recv_err = r;
    }
    hb_unanswered(nmp);
    release_hb_sock_locked(nmp);
    mk_sem_up(nmp->var->hb_sem);
    return r == 2 ? MK_READ_ONCE(nmp->hb_recv_timeout) : hb_next_after_failure(nmp);
}

/* No MDC answered the echo check: the port closes, the writes waiting for ACK1 go on and,
 * on the change, the connections are dropped. 0 when the thread must stop. */
static int hb_networks_lost(struct nmp_info* nmp) {
    int noted = 0;
    check_hb_mdc(nmp);
    if (nmp->networks_ok) {
        mirkern_printk(LW "NMP%d all of the networks are ERROR.\n", 242, nmp->minor);
        nmp->networks_ok = 0;
        noted = 1;
    }
    mirkern_close_com_port(nmp);
    if (mk_stop_pending()) return 0;
    hb_failures_end(nmp);
    hb_lost(nmp, noted);
    return hb_sleep(nmp, MK_READ_ONCE(nmp->hb_recv_timeout));
}

int mirkern_hb_client_thread(void* arg) {
    struct thread_info* ti = arg;
    struct nmp_info* nmp = ti->nmp;
    int first = 1;
    while (nmp && !mk_stop_pending()) {
        int next;
        mirkern_resend_if_wanted(nmp);
        if (nmp->isCurrent != 1) {
            if (!hb_sleep(nmp, nmp->hb_interval)) break;
            continue;
        }
        if (!mirkern_check_network(nmp)) {
            if (!hb_networks_lost(nmp)) break;
            continue;
        }
        check_hb_mdc(nmp);
        nmp->networks_ok = 1;
        if (first) {
            /* no HB request yet: the port opens in the second cycle at the earliest */
            first = 0;
            if (!hb_sleep(nmp, nmp->hb_interval)) break;
            continue;
        }
        next = hb_exchange(nmp);
        if (next == HB_NETWORK_LOST) {
            if (!hb_networks_lost(nmp)) break;
            continue;
        }
        if (next >= 0 && !hb_sleep(nmp, next)) break;
    }
    if (nmp) {
        mirkern_release_hb_sock(nmp);
        hb_failures_end(nmp);
        mirkern_printk(LI "NMP%d killing thread......OK (mirkern_hb_client_thread)\n", 132,
                       nmp->minor);
    }
    __atomic_store_n(&ti->running, 0, __ATOMIC_RELEASE);
    return 0;
}
