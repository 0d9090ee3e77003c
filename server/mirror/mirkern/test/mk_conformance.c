/* The services' conformance cases. Waits are bounded: a case that would hang reports the
 * deadline it missed instead. Bounds that are the behaviour (a time-out that must not end
 * early) are checked from below only, with generous room above for a loaded machine or
 * software emulation. */
#include "mk_conformance.h"

#define MKC_DEADLINE_MS 20000u

static int mkc_fail(char* why, size_t len, const char* what, long long seen) {
    mk_snprintf(why, len, "%s (seen %lld)", what, seen);
    return 1;
}

/* Polls flag until it is set or the deadline passes. */
static int mkc_wait_flag(int* flag) {
    uint64_t until = mk_ticks_ms() + MKC_DEADLINE_MS;
    while (!__atomic_load_n(flag, __ATOMIC_ACQUIRE)) {
        if (mk_ticks_ms() > until) return 0;
        mk_msleep(10, 0);
    }
    return 1;
}

static int never(void* arg) {
    (void)arg;
    return 0;
}

static int flag_set(void* arg) {
    return __atomic_load_n((int*)arg, __ATOMIC_ACQUIRE);
}

static int case_wait_expires(char* why, size_t len) {
    struct mk_waitq* q = mk_waitq_alloc();
    uint64_t start;
    int r;
    long long took;
    if (!q) return mkc_fail(why, len, "no wait queue", 0);
    start = mk_ticks_ms();
    r = mk_wait_event(q, never, 0, 300, 0);
    took = (long long)(mk_ticks_ms() - start);
    mk_waitq_free(q);
    if (r != 0) return mkc_fail(why, len, "expired wait gave", r);
    if (took < 290) return mkc_fail(why, len, "expired early, ms", took);
    return 0;
}

struct waker {
    struct mk_waitq* q;
    int flag, done;
};

static int waker_thread(void* arg) {
    struct waker* w = arg;
    mk_msleep(100, 0);
    __atomic_store_n(&w->flag, 1, __ATOMIC_RELEASE);
    mk_wake_up(w->q);
    __atomic_store_n(&w->done, 1, __ATOMIC_RELEASE);
    return 0;
}

static int case_wake_up_ends_wait(char* why, size_t len) {
    struct waker w = {mk_waitq_alloc(), 0, 0};
    int r, pid;
    if (!w.q) return mkc_fail(why, len, "no wait queue", 0);
    pid = mk_thread_start("mkc_waker", waker_thread, &w);
    if (pid < 0) {
        mk_waitq_free(w.q);
        return mkc_fail(why, len, "thread start gave", pid);
    }
    r = mk_wait_event(w.q, flag_set, &w.flag, MKC_DEADLINE_MS, 1);
    if (!mkc_wait_flag(&w.done)) return mkc_fail(why, len, "waker did not end", 0);
    mk_waitq_free(w.q);
    return r == 1 ? 0 : mkc_fail(why, len, "woken wait gave", r);
}

/* A thread that sleeps long; the stop must end it with MK_ERESTARTSYS at once, or not at
 * all when it sleeps uninterruptibly. */
struct sleeper {
    struct mk_waitq* q;
    int interruptible, use_msleep;
    unsigned ms;
    int started, result, done;
};

static int sleeper_thread(void* arg) {
    struct sleeper* s = arg;
    int r;
    __atomic_store_n(&s->started, 1, __ATOMIC_RELEASE);
    if (s->use_msleep)
        r = mk_msleep(s->ms, s->interruptible);
    else
        r = mk_wait_event(s->q, never, 0, s->ms, s->interruptible);
    s->result = r;
    __atomic_store_n(&s->done, 1, __ATOMIC_RELEASE);
    return 0;
}

static int run_sleeper(char* why, size_t len, int interruptible, int use_msleep, unsigned ms,
                       int want, unsigned min_ms) {
    struct sleeper s = {mk_waitq_alloc(), interruptible, use_msleep, ms, 0, 99, 0};
    uint64_t start;
    long long took;
    int pid;
    if (!s.q) return mkc_fail(why, len, "no wait queue", 0);
    pid = mk_thread_start("mkc_sleeper", sleeper_thread, &s);
    if (pid <= 0) {
        mk_waitq_free(s.q);
        return mkc_fail(why, len, "thread start gave", pid);
    }
    if (!mkc_wait_flag(&s.started)) return mkc_fail(why, len, "thread did not start", 0);
    mk_msleep(50, 0);
    start = mk_ticks_ms();
    mk_thread_signal_stop(pid);
    if (!mkc_wait_flag(&s.done)) return mkc_fail(why, len, "stopped thread did not end", 0);
    took = (long long)(mk_ticks_ms() - start);
    mk_waitq_free(s.q);
    if (s.result != want) return mkc_fail(why, len, "stopped sleep gave", s.result);
    if (took < (long long)min_ms)
        return mkc_fail(why, len, "uninterruptible sleep ended, ms", took);
    return 0;
}

static int case_stop_ends_interruptible_wait(char* why, size_t len) {
    return run_sleeper(why, len, 1, 0, 60000, MK_ERESTARTSYS, 0);
}

static int case_stop_ends_interruptible_msleep(char* why, size_t len) {
    return run_sleeper(why, len, 1, 1, 60000, MK_ERESTARTSYS, 0);
}

static int case_stop_spares_uninterruptible_wait(char* why, size_t len) {
    return run_sleeper(why, len, 0, 0, 600, 0, 400);
}

struct downer {
    struct mk_sem* sem;
    int passed;
};

static int downer_thread(void* arg) {
    struct downer* d = arg;
    mk_sem_down(d->sem);
    __atomic_store_n(&d->passed, 1, __ATOMIC_RELEASE);
    return 0;
}

static int case_semaphore_blocks_until_up(char* why, size_t len) {
    struct downer d = {mk_sem_alloc(0), 0};
    int pid;
    if (!d.sem) return mkc_fail(why, len, "no semaphore", 0);
    pid = mk_thread_start("mkc_downer", downer_thread, &d);
    if (pid <= 0) return mkc_fail(why, len, "thread start gave", pid);
    mk_msleep(200, 0);
    if (__atomic_load_n(&d.passed, __ATOMIC_ACQUIRE))
        return mkc_fail(why, len, "down passed a zero count", 0);
    mk_sem_up(d.sem);
    if (!mkc_wait_flag(&d.passed)) return mkc_fail(why, len, "up did not release down", 0);
    mk_sem_free(d.sem);
    return 0;
}

struct passer {
    struct mk_sem* sem;
    int passed, done;
};

static int passer_thread(void* arg) {
    struct passer* p = arg;
    mk_sem_down(p->sem);
    __atomic_store_n(&p->passed, 1, __ATOMIC_RELEASE);
    mk_sem_up(p->sem);
    __atomic_store_n(&p->done, 1, __ATOMIC_RELEASE);
    return 0;
}

/* An up with a sleeper hands the semaphore over: the holder that gives it back and takes
 * it again at once waits behind the sleeper instead of starving it. */
static int case_semaphore_up_hands_over_to_a_sleeper(char* why, size_t len) {
    struct passer p = {mk_sem_alloc(1), 0, 0};
    int pid, passed;
    if (!p.sem) return mkc_fail(why, len, "no semaphore", 0);
    mk_sem_down(p.sem);
    pid = mk_thread_start("mkc_passer", passer_thread, &p);
    if (pid <= 0) return mkc_fail(why, len, "thread start gave", pid);
    mk_msleep(200, 0);
    mk_sem_up(p.sem);
    mk_sem_down(p.sem);
    passed = __atomic_load_n(&p.passed, __ATOMIC_ACQUIRE);
    mk_sem_up(p.sem);
    if (!mkc_wait_flag(&p.done)) return mkc_fail(why, len, "the sleeper never passed", 0);
    mk_sem_free(p.sem);
    return passed ? 0 : mkc_fail(why, len, "the holder took it back ahead of its sleeper", 0);
}

static int case_atomic_allocation_under_spin_lock(char* why, size_t len) {
    struct mk_spinlock* l = mk_spin_alloc();
    unsigned char* p;
    size_t i;
    if (!l) return mkc_fail(why, len, "no spin lock", 0);
    mk_spin_lock(l);
    p = mk_kmalloc(256, MK_GFP_ATOMIC, MK_MEM_MISC);
    mk_spin_unlock(l);
    mk_spin_free(l);
    if (!p) return mkc_fail(why, len, "atomic allocation failed", 0);
    for (i = 0; i < 256 && p[i] == 0; i++) {
    }
    mk_kfree(p);
    return i == 256 ? 0 : mkc_fail(why, len, "allocation not zeroed at", (long long)i);
}

static int case_failed_allocation_is_one_attempt(char* why, size_t len) {
    void *first, *second;
    mkc_fail_alloc(MK_MEM_CACHE, 1);
    first = mk_kmalloc(64, MK_GFP_NOIO, MK_MEM_CACHE);
    second = mk_kmalloc(64, MK_GFP_NOIO, MK_MEM_CACHE);
    mk_kfree(second);
    if (first) {
        mk_kfree(first);
        return mkc_fail(why, len, "chosen allocation did not fail", 0);
    }
    return second ? 0 : mkc_fail(why, len, "the next allocation failed too", 0);
}

/* A large data buffer handed back and asked for again must not bring the old bytes along:
 * the core takes every allocation as zeroed, and direct I/O takes it as page-aligned. */
static int case_data_buffer_comes_back_zeroed(char* why, size_t len) {
    enum { size = 128 << 10 };
    size_t i;
    int round;
    for (round = 0; round < 2; round++) {
        unsigned char* p = mk_kmalloc(size, MK_GFP_NOIO, MK_MEM_PAGE);
        if (!p) return mkc_fail(why, len, "no buffer in round", round);
        if ((uintptr_t)p % 4096) {
            mk_kfree(p);
            return mkc_fail(why, len, "buffer off a page in round", round);
        }
        for (i = 0; i < size && p[i] == 0; i++) {
        }
        if (i < size) {
            mk_kfree(p);
            return mkc_fail(why, len, "buffer not zeroed at", (long long)i);
        }
        mk_memset(p, 0xA5, size);
        mk_kfree(p);
    }
    return 0;
}

static int case_clock_moves(char* why, size_t len) {
    uint64_t t0 = mk_ticks_ms();
    uint32_t s0 = mk_seconds();
    long long took;
    mk_msleep(200, 0);
    took = (long long)(mk_ticks_ms() - t0);
    if (took < 190) return mkc_fail(why, len, "200 ms sleep took, ms", took);
    if (s0 < 1700000000u) return mkc_fail(why, len, "seconds since the epoch", s0);
    return 0;
}

/* The core's log lines depend on these conversions reading the same on every layer. */
static int case_formats(char* why, size_t len) {
    static const char want[] = "NMP5 |x    |12345678901|0x80081272|   -7|ab";
    char buf[96];
    size_t i;
    int n = mk_snprintf(buf, sizeof buf, "NMP%-2d|%-5s|%llu|%#x|%5d|%.2s", 5, "x", 12345678901ULL,
                        0x80081272u, -7, "abc");
    for (i = 0; want[i] && buf[i] == want[i]; i++) {
    }
    if (want[i] || buf[i]) return mkc_fail(why, len, "format differs at", (long long)i);
    n = mk_snprintf(buf, 8, "%s", "0123456789");
    if (n != 10 || mk_strnlen(buf, sizeof buf) != 7)
        return mkc_fail(why, len, "truncation gave", n);
    return 0;
}

/* ---- status-file directories ---- */

static void mkc_show_nothing(struct mk_seq* s, long arg, size_t asked) {
    (void)s;
    (void)arg;
    (void)asked;
}

/* The driver creates and removes its directory as calls come; a removal must free the
 * names, and a second directory of one name must be refused rather than shadow the first. */
static int case_proc_dir_comes_and_goes(char* why, size_t len) {
    static const char dir[] = "mkc_conformance";
    int round, r;
    if ((r = mk_proc_create_in(dir, "F0", 1, mkc_show_nothing, 0)) >= 0) {
        mk_proc_remove_dir(dir);
        return mkc_fail(why, len, "file without its directory gave", r);
    }
    for (round = 0; round < 2; round++) {
        if ((r = mk_proc_mkdir(dir)) < 0) return mkc_fail(why, len, "mkdir gave", r);
        if ((r = mk_proc_mkdir(dir)) >= 0) {
            mk_proc_remove_dir(dir);
            return mkc_fail(why, len, "second mkdir gave", r);
        }
        if ((r = mk_proc_create_in(dir, "F0", 1, mkc_show_nothing, 0)) < 0 ||
            (r = mk_proc_create_in(dir, "F1", 0, mkc_show_nothing, 1)) < 0) {
            mk_proc_remove_dir(dir);
            return mkc_fail(why, len, "file gave", r);
        }
        mk_proc_remove_dir(dir);
    }
    return 0;
}

/* ---- sockets, on the loopback interface ---- */

static const uint8_t mkc_lo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1};

static int mkc_listener(struct mk_sock** out, uint16_t port, int backlog) {
    int r = mk_sock_create(4, out);
    if (r) return r;
    r = mk_sock_bind(*out, mkc_lo, port);
    if (!r) r = mk_sock_listen(*out, backlog);
    if (r) mk_sock_release(*out);
    return r;
}

static int case_refused_connect(char* why, size_t len) {
    struct mk_sock* c;
    int r = mk_sock_create(4, &c);
    if (r) return mkc_fail(why, len, "socket gave", r);
    r = mk_sock_connect(c, mkc_lo, 38401, 5000);
    mk_sock_release(c);
    return r == -111 ? 0 : mkc_fail(why, len, "connect to a closed port gave", r);
}

/* A full accept queue drops the next SYN, so that connect waits out its limit. */
static int case_connect_past_its_deadline(char* why, size_t len) {
    struct mk_sock *l, *first = 0, *second = 0;
    uint64_t start;
    long long took = 0;
    int tries;
    int r = mkc_listener(&l, 38402, 0);
    if (r) return mkc_fail(why, len, "listener gave", r);
    r = mk_sock_create(4, &first);
    if (!r) r = mk_sock_connect(first, mkc_lo, 38402, 5000);
    if (r) {
        mk_sock_release(first);
        mk_sock_release(l);
        return mkc_fail(why, len, "first connection gave", r);
    }
    /* The queue is full only once the listener has taken the first connection's last ACK,
     * which a loaded machine can leave behind the first connect's return: until then a
     * second SYN still gets its answer and the connect succeeds. */
    for (tries = 0; tries < 5; tries++) {
        r = mk_sock_create(4, &second);
        if (r) break;
        start = mk_ticks_ms();
        r = mk_sock_connect(second, mkc_lo, 38402, 300);
        took = (long long)(mk_ticks_ms() - start);
        mk_sock_release(second);
        second = 0;
        if (r) break;
        mk_msleep(20, 0);
    }
    mk_sock_release(first);
    mk_sock_release(l);
    if (r != MK_ETIMEDOUT) return mkc_fail(why, len, "connect to a full queue gave", r);
    return took < 290 ? mkc_fail(why, len, "connect gave up early, ms", took) : 0;
}

struct mkc_pair {
    struct mk_sock *l, *c, *a;
};

/* The client leaves from a port of its own: the accepting side must see which. */
static int mkc_connected(struct mkc_pair* p, uint16_t port) {
    uint8_t peer[16];
    uint16_t peer_port = 0;
    int r = mkc_listener(&p->l, port, 4);
    if (r) return r;
    r = mk_sock_create(4, &p->c);
    if (!r) r = mk_sock_bind(p->c, mkc_lo, (uint16_t)(port + 100));
    if (!r) r = mk_sock_connect(p->c, mkc_lo, port, 5000);
    if (!r) r = mk_sock_accept(p->l, &p->a, peer, &peer_port);
    if (!r && (peer[12] != 127 || peer_port != port + 100)) r = -1;
    return r;
}

static void mkc_pair_release(struct mkc_pair* p) {
    mk_sock_release(p->a);
    mk_sock_release(p->c);
    mk_sock_release(p->l);
}

static int case_receive_past_its_deadline(char* why, size_t len) {
    struct mkc_pair p = {0, 0, 0};
    char buf[4];
    uint64_t start;
    long long took;
    int r = mkc_connected(&p, 38403);
    if (r) {
        mkc_pair_release(&p);
        return mkc_fail(why, len, "connection gave", r);
    }
    r = mk_sock_send(p.c, "ab", 2, 1000); /* half of what the receive waits for */
    start = mk_ticks_ms();
    if (r == 2) r = mk_sock_recv(p.a, buf, 4, 300);
    took = (long long)(mk_ticks_ms() - start);
    mkc_pair_release(&p);
    if (r != MK_ETIMEDOUT) return mkc_fail(why, len, "short receive gave", r);
    return took < 290 ? mkc_fail(why, len, "receive gave up early, ms", took) : 0;
}

struct mkc_blocked {
    struct mk_sock* s;
    int accept, started, result, done;
};

static int blocked_thread(void* arg) {
    struct mkc_blocked* b = arg;
    struct mk_sock* n = 0;
    uint8_t peer[16];
    char buf[4];
    uint16_t peer_port;
    int r;
    __atomic_store_n(&b->started, 1, __ATOMIC_RELEASE);
    r = b->accept ? mk_sock_accept(b->s, &n, peer, &peer_port) : mk_sock_recv(b->s, buf, 4, 0);
    mk_sock_release(n);
    b->result = r;
    __atomic_store_n(&b->done, 1, __ATOMIC_RELEASE);
    return 0;
}

static int run_blocked(char* why, size_t len, int accept) {
    struct mkc_pair p = {0, 0, 0};
    struct mkc_blocked b = {0, accept, 0, 99, 0};
    int pid, r = accept ? mkc_listener(&p.l, 38404, 4) : mkc_connected(&p, 38405);
    if (r) {
        mkc_pair_release(&p);
        return mkc_fail(why, len, "set-up gave", r);
    }
    b.s = accept ? p.l : p.a;
    pid = mk_thread_start("mkc_blocked", blocked_thread, &b);
    if (pid <= 0) {
        mkc_pair_release(&p);
        return mkc_fail(why, len, "thread start gave", pid);
    }
    if (!mkc_wait_flag(&b.started)) return mkc_fail(why, len, "thread did not start", 0);
    mk_msleep(100, 0);
    mk_thread_signal_stop(pid);
    if (!mkc_wait_flag(&b.done)) return mkc_fail(why, len, "stopped thread did not end", 0);
    mkc_pair_release(&p);
    return b.result == MK_ERESTARTSYS ? 0 : mkc_fail(why, len, "stopped call gave", b.result);
}

static int case_stop_ends_blocked_accept(char* why, size_t len) {
    return run_blocked(why, len, 1);
}

static int case_stop_ends_blocked_receive(char* why, size_t len) {
    return run_blocked(why, len, 0);
}

/* A vectored send puts its buffers on the wire one behind the other, also when the
 * socket takes them in several steps that end inside a buffer: the stream is larger than
 * the loopback's socket buffers, and read by a thread that starts late. */
#define MKC_SENDV_BUFS 40
#define MKC_SENDV_PIECE 65536u

static uint8_t mkc_stream_byte(uint32_t at) {
    return (uint8_t)(at * 7u + at / 251u);
}

struct mkc_reader {
    struct mk_sock* s;
    uint32_t total, got;
    int result, done;
    uint8_t* buf;
};

static int reader_thread(void* arg) {
    struct mkc_reader* rd = arg;
    mk_msleep(200, 0);
    rd->result = 0;
    while (rd->got < rd->total && !rd->result) {
        uint32_t n = rd->total - rd->got < MKC_SENDV_PIECE ? rd->total - rd->got : MKC_SENDV_PIECE,
                 i;
        int r = mk_sock_recv(rd->s, rd->buf, n, MKC_DEADLINE_MS);
        if (r != (int)n) {
            rd->result = r ? r : -1;
            break;
        }
        for (i = 0; i < n; i++)
            if (rd->buf[i] != mkc_stream_byte(rd->got + i)) {
                rd->result = -2;
                break;
            }
        if (!rd->result) rd->got += n;
    }
    __atomic_store_n(&rd->done, 1, __ATOMIC_RELEASE);
    return 0;
}

/* short_of_memory: the send's own allocation fails, as it may under memory pressure */
static int mkc_sendv_round(char* why, size_t len, uint16_t port, int short_of_memory) {
    /* odd lengths and an empty one, so that the steps end inside buffers */
    static const uint32_t odd[] = {44, 0, 8 * 256, 1, 4096, 3};
    struct mkc_pair p = {0, 0, 0};
    struct mk_bvec v[MKC_SENDV_BUFS];
    struct mkc_reader rd = {0, 0, 0, 99, 0, 0};
    uint32_t i, k, at = 0, sent = 0;
    int pid, r = mkc_connected(&p, port), fail = 0;
    mk_memset(v, 0, sizeof v);
    for (i = 0; i < MKC_SENDV_BUFS && !r; i++) {
        v[i].len = i < sizeof odd / sizeof odd[0] ? odd[i] : MKC_SENDV_PIECE - 512u * (i & 1u);
        if (!(v[i].data = mk_kmalloc(v[i].len ? v[i].len : 1, MK_GFP_NOIO, MK_MEM_MISC)))
            r = -MK_ENOMEM;
        for (k = 0; k < v[i].len && !r; k++) ((uint8_t*)v[i].data)[k] = mkc_stream_byte(at + k);
        at += v[i].len;
    }
    rd.s = p.a;
    rd.total = at;
    if (!r && !(rd.buf = mk_kmalloc(MKC_SENDV_PIECE, MK_GFP_NOIO, MK_MEM_MISC))) r = -MK_ENOMEM;
    if (r) {
        fail = mkc_fail(why, len, "set-up gave", r);
    } else if ((pid = mk_thread_start("mkc_reader", reader_thread, &rd)) <= 0) {
        fail = mkc_fail(why, len, "thread start gave", pid);
    } else {
        if (short_of_memory) mkc_fail_alloc(MK_MEM_MISC, 1);
        r = mk_sock_sendv(p.c, v, MKC_SENDV_BUFS, MKC_DEADLINE_MS, &sent);
        mkc_fail_alloc(MK_MEM_MISC, 0);
        /* a send that failed ends the stream, so that the reader ends now rather than at its
         * deadline; a reader still in its socket keeps the socket and its buffer */
        if (r != (int)at) {
            mk_sock_release(p.c);
            p.c = 0;
        }
        if (!mkc_wait_flag(&rd.done))
            return mkc_fail(why, len, "reader did not end, bytes read", rd.got);
        if (r != (int)at || sent != at)
            fail = mkc_fail(
                why, len,
                short_of_memory ? "vectored send short of memory gave" : "vectored send gave", r);
        else if (rd.result)
            fail = mkc_fail(why, len, "stream differs or ended at byte", rd.got);
    }
    mkc_pair_release(&p);
    for (i = 0; i < MKC_SENDV_BUFS; i++) mk_kfree(v[i].data);
    mk_kfree(rd.buf);
    return fail;
}

static int case_vectored_send_joins_its_buffers(char* why, size_t len) {
    int fail = mkc_sendv_round(why, len, 38406, 0);
    return fail ? fail : mkc_sendv_round(why, len, 38407, 1);
}

/* ---- ICMP echo, on the loopback interface ---- */

/* An echo request with its checksum; the kernel answers it. The request itself passes the
 * loopback too: only the reply (type 0 behind the 20-byte IP header) ends the wait. */
static int case_icmp_echo_is_answered(char* why, size_t len) {
    uint8_t pkt[64] = {8, 0, 0, 0, 0x12, 0x34, 0, 1}, buf[512], src[16];
    uint32_t sum = 0;
    unsigned i;
    struct mk_sock* s;
    uint64_t end;
    int r = mk_icmp_open(4, mkc_lo, mkc_lo, &s);
    if (r) return mkc_fail(why, len, "ICMP socket gave", r);
    for (i = 0; i < sizeof pkt; i += 2) sum += (uint32_t)pkt[i] << 8 | pkt[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    pkt[2] = (uint8_t)(~sum >> 8);
    pkt[3] = (uint8_t)~sum;
    r = mk_icmp_send(s, pkt, sizeof pkt, 1000);
    if (r != (int)sizeof pkt) {
        mk_sock_release(s);
        return mkc_fail(why, len, "echo send gave", r);
    }
    end = mk_ticks_ms() + 2000;
    do r = mk_icmp_recv(s, buf, sizeof buf, src, 2000);
    while (r >= 28 && buf[20] != 0 && mk_ticks_ms() < end);
    mk_sock_release(s);
    if (r < 28) return mkc_fail(why, len, "echo receive gave", r);
    if (buf[0] >> 4 != 4 || buf[20] != 0 || buf[24] != 0x12 || buf[25] != 0x34)
        return mkc_fail(why, len, "no echo reply, type", buf[20]);
    return src[12] == 127 ? 0 : mkc_fail(why, len, "reply from", src[12]);
}

const struct mkc_case mkc_cases[] = {
    {"wait_expires", case_wait_expires},
    {"wake_up_ends_wait", case_wake_up_ends_wait},
    {"stop_ends_interruptible_wait", case_stop_ends_interruptible_wait},
    {"stop_ends_interruptible_msleep", case_stop_ends_interruptible_msleep},
    {"stop_spares_uninterruptible_wait", case_stop_spares_uninterruptible_wait},
    {"semaphore_blocks_until_up", case_semaphore_blocks_until_up},
    {"semaphore_up_hands_over_to_a_sleeper", case_semaphore_up_hands_over_to_a_sleeper},
    {"atomic_allocation_under_spin_lock", case_atomic_allocation_under_spin_lock},
    {"failed_allocation_is_one_attempt", case_failed_allocation_is_one_attempt},
    {"data_buffer_comes_back_zeroed", case_data_buffer_comes_back_zeroed},
    {"clock_moves", case_clock_moves},
    {"formats", case_formats},
    {"proc_dir_comes_and_goes", case_proc_dir_comes_and_goes},
    {"refused_connect", case_refused_connect},
    {"connect_past_its_deadline", case_connect_past_its_deadline},
    {"receive_past_its_deadline", case_receive_past_its_deadline},
    {"stop_ends_blocked_accept", case_stop_ends_blocked_accept},
    {"stop_ends_blocked_receive", case_stop_ends_blocked_receive},
    {"vectored_send_joins_its_buffers", case_vectored_send_joins_its_buffers},
    {"icmp_echo_is_answered", case_icmp_echo_is_answered},
};
const unsigned mkc_case_count = sizeof mkc_cases / sizeof mkc_cases[0];
