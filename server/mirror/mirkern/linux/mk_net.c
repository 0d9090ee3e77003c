/* The driver's TCP sockets on Linux 6.1: kernel sockets whose blocking calls wait with the
 * socket's own time-outs, so a limit bounds each wait and a driver thread told to stop
 * (SIGTERM pending) leaves at once. */
#include <linux/in.h>
#include <linux/in6.h>
#include <linux/net.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/socket.h>
#include <linux/tcp.h>
#include <linux/uio.h>
#include <net/net_namespace.h>
#include <net/sock.h>

#include "mirkern_ksvc.h"

/* Wraps kernel TCP and raw ICMP sockets, each owned by its mk_sock until mk_sock_release.
   Addresses travel as 16 bytes, with IPv4 in the last four, and mk_sockaddr turns them into the
   kernel's form. Sends, receives and connects store their limit in the socket through mk_timeo
   just before blocking, and mk_sock_result translates how the wait ended. The limit is socket
   state: connect shares the sending one, accept the receiving one. */
struct mk_sock {
    struct socket* sock;
    int family;
};

/* Returns the length of the address built. A NULL ip leaves the zeros of the memset, which is the
   wildcard address; for IPv4 the first 12 bytes of ip are ignored. */
static int mk_sockaddr(int family, const uint8_t* ip, uint16_t port, struct sockaddr_storage* ss) {
    memset(ss, 0, sizeof *ss);
    if (family == AF_INET) {
        struct sockaddr_in* in = (struct sockaddr_in*)ss;
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        if (ip) memcpy(&in->sin_addr, ip + 12, 4);
        return sizeof *in;
    } else {
        struct sockaddr_in6* in6 = (struct sockaddr_in6*)ss;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        if (ip) memcpy(&in6->sin6_addr, ip, 16);
        return sizeof *in6;
    }
}

/* 0 means no limit. Other values round up to whole jiffies, so 1 ms at 250 ticks a second waits
   one tick and does not become a non-blocking 0. */
static long mk_timeo(unsigned ms) {
    return ms ? (long)msecs_to_jiffies(ms) : MAX_SCHEDULE_TIMEOUT;
}

/* A wait the socket layer ended: a stop request, the limit, or the error itself. */
static int mk_sock_result(int err) {
    /* The socket layer reports a signal as -EINTR under a finite limit and as -ERESTARTSYS without
       one, so both are tested. */
    if (err == -ERESTARTSYS || err == -EINTR || err == -ERESTARTNOHAND || err == -ERESTARTNOINTR)
        return mk_stop_pending() ? MK_ERESTARTSYS : err;
    /* An expired limit shows as -EAGAIN from a send or receive and as -EINPROGRESS from a connect. */
    if (err == -EAGAIN || err == -EINPROGRESS) return MK_ETIMEDOUT;
    /* Zero and positive byte counts also pass through unchanged, which mk_icmp_send relies on. */
    return err;
}

/* On failure the socket is not released; it still belongs to the caller. */
static struct mk_sock* mk_sock_wrap(struct socket* sock, int family) {
    struct mk_sock* s = kzalloc(sizeof *s, GFP_NOIO);
    if (!s) return NULL;
    s->sock = sock;
    s->family = family;
    return s;
}

int mk_sock_create(int ip_version, struct mk_sock** out) {
    const int family = ip_version == 6 ? AF_INET6 : AF_INET;
    struct socket* sock = NULL;
    int err = sock_create_kern(&init_net, family, SOCK_STREAM, IPPROTO_TCP, &sock);
    if (err) return err;
    /* Lets a listener bind its port again while old connections linger in TIME_WAIT. */
    sock_set_reuseaddr(sock->sk);
    *out = mk_sock_wrap(sock, family);
    if (!*out) {
        sock_release(sock);
        return -MK_ENOMEM;
    }
    return 0;
}

void mk_sock_release(struct mk_sock* s) {
    if (!s) return;
    sock_release(s->sock);
    kfree(s);
}

int mk_sock_bind(struct mk_sock* s, const uint8_t* ip, uint16_t port) {
    struct sockaddr_storage ss;
    const int len = mk_sockaddr(s->family, ip, port, &ss);
    return kernel_bind(s->sock, (struct sockaddr*)&ss, len);
}

int mk_sock_listen(struct mk_sock* s, int backlog) {
    return kernel_listen(s->sock, backlog);
}

int mk_sock_accept(struct mk_sock* s, struct mk_sock** out, uint8_t peer[16], uint16_t* peer_port) {
    struct socket* sock = NULL;
    struct sockaddr_storage ss;
    int err;
    for (;;) {
        /* Accept waits without limit, until a connection, a signal or an error. */
        s->sock->sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
        err = kernel_accept(s->sock, &sock, 0);
        /* A connection that died before it was accepted is no fault of the listener, so the wait
           goes on. */
        if (err != -ECONNABORTED) break;
    }
    if (err) return mk_sock_result(err);
    memset(&ss, 0, sizeof ss);
    /* The peer may have gone already, leaving no address to report. */
    if (kernel_getpeername(sock, (struct sockaddr*)&ss) < 0) {
        sock_release(sock);
        return -ENOTCONN;
    }
    memset(peer, 0, 16);
    if (ss.ss_family == AF_INET) {
        memcpy(peer + 12, &((struct sockaddr_in*)&ss)->sin_addr, 4);
        *peer_port = ntohs(((struct sockaddr_in*)&ss)->sin_port);
    } else {
        memcpy(peer, &((struct sockaddr_in6*)&ss)->sin6_addr, 16);
        *peer_port = ntohs(((struct sockaddr_in6*)&ss)->sin6_port);
    }
    *out = mk_sock_wrap(sock, s->family);
    if (!*out) {
        sock_release(sock);
        return -MK_ENOMEM;
    }
    return 0;
}

int mk_sock_connect(struct mk_sock* s, const uint8_t ip[16], uint16_t port, unsigned ms) {
    struct sockaddr_storage ss;
    const int len = mk_sockaddr(s->family, ip, port, &ss);
    s->sock->sk->sk_sndtimeo = mk_timeo(ms);
    return mk_sock_result(kernel_connect(s->sock, (struct sockaddr*)&ss, len, 0));
}

int mk_sock_send(struct mk_sock* s, const void* buf, uint32_t len, unsigned ms) {
    const struct mk_bvec v = {.data = (void*)buf, .len = len};
    uint32_t sent;
    return mk_sock_sendv(s, &v, 1, ms, &sent);
}

/* Returns the total length or a negative error; *sent counts what the socket took, even on
   failure. The limit applies to each sock_sendmsg call, not to the whole transfer. A cnt of 0
   sends nothing and returns 0. */
int mk_sock_sendv(struct mk_sock* s, const struct mk_bvec* v, uint32_t cnt, unsigned ms,
                  uint32_t* sent) {
    struct kvec few[8];
    struct kvec* kv = few;
    size_t total = 0;
    uint32_t step = cnt, first, i;
    int r = 0;
    *sent = 0;
    if (cnt > ARRAY_SIZE(few)) {
        kv = mk_kmalloc(cnt * sizeof *kv, MK_GFP_NOIO, MK_MEM_MISC);
        /* short of memory the buffers leave a few at a time: a write is not lost for want of
         * its vector array, nor the link reconnected */
        if (!kv) {
            kv = few;
            step = ARRAY_SIZE(few);
        }
    }
    s->sock->sk->sk_sndtimeo = mk_timeo(ms);
    /* With 20 buffers and no memory for the array, step is 8 and the passes carry 8, 8 and 4
       buffers. */
    for (first = 0; first < cnt && !r; first += step) {
        struct msghdr msg = {.msg_flags = MSG_NOSIGNAL};
        uint32_t n = cnt - first < step ? cnt - first : step;
        size_t part = 0;
        for (i = 0; i < n; i++) {
            kv[i].iov_base = v[first + i].data;
            kv[i].iov_len = v[first + i].len;
            part += v[first + i].len;
        }
        total += part;
        /* the socket layer moves the iterator past what left, so a short send goes on from
         * there */
        iov_iter_kvec(&msg.msg_iter, WRITE, kv, n, part);
        while (msg_data_left(&msg)) {
            int k = sock_sendmsg(s->sock, &msg);
            if (k < 0) {
                r = mk_sock_result(k);
                break;
            }
            /* Without this a send that takes nothing would repeat forever. */
            if (k == 0) {
                r = -EPIPE;
                break;
            }
            *sent += (uint32_t)k;
        }
    }
    if (kv != few) mk_kfree(kv);
    return r ? r : (int)total;
}

/* Returns len once the buffer is full, or 0 if the peer closed, even when part of the data had
   arrived. */
int mk_sock_recv(struct mk_sock* s, void* buf, uint32_t len, unsigned ms) {
    uint32_t done = 0;
    s->sock->sk->sk_rcvtimeo = mk_timeo(ms);
    while (done < len) {
        struct kvec v = {.iov_base = (char*)buf + done, .iov_len = len - done};
        struct msghdr msg = {.msg_flags = 0};
        /* MSG_WAITALL may still return short when the limit expires or a signal comes. If 40 of
           100 bytes arrive in time, the next pass waits for 60 under a fresh limit, so the whole
           call can outlast ms. */
        int n = kernel_recvmsg(s->sock, &msg, &v, 1, v.iov_len, MSG_WAITALL);
        if (n < 0) return mk_sock_result(n);
        if (n == 0) return 0;
        done += (uint32_t)n;
    }
    return (int)len;
}

int mk_sock_peer_closed(struct mk_sock* s) {
    char byte;
    struct kvec v = {.iov_base = &byte, .iov_len = 1};
    struct msghdr msg = {.msg_flags = 0};
    int n = kernel_recvmsg(s->sock, &msg, &v, 1, 1, MSG_PEEK | MSG_DONTWAIT);
    /* The peek leaves data in place. Unread data hides a close until it is consumed, and -EAGAIN
       means an open but quiet connection. */
    return n == 0 || (n < 0 && n != -EAGAIN && n != -EINTR && n != -ERESTARTSYS);
}

/* A silent peer is given up after about idle_s + interval_s * probes: 10, 5 and 3 give 25 seconds.
   The first failing setting skips the rest. */
int mk_sock_keepalive(struct mk_sock* s, int idle_s, int interval_s, int probes) {
    int err;
    sock_set_keepalive(s->sock->sk);
    err = tcp_sock_set_keepidle(s->sock->sk, idle_s);
    if (!err) err = tcp_sock_set_keepintvl(s->sock->sk, interval_s);
    if (!err) err = tcp_sock_set_keepcnt(s->sock->sk, probes);
    return err;
}

int mk_sock_linger0(struct mk_sock* s) {
    /* A linger time of zero makes the release reset the connection and drop unsent data. */
    sock_no_linger(s->sock->sk);
    return 0;
}

/* Ends both directions and wakes threads blocked on the socket, but frees nothing; mk_sock_release
   is still needed. */
void mk_sock_shutdown(struct mk_sock* s) {
    kernel_sock_shutdown(s->sock, SHUT_RDWR);
}

int mk_icmp_open(int ip_version, const uint8_t own[16], const uint8_t other[16],
                 struct mk_sock** out) {
    const int family = ip_version == 6 ? AF_INET6 : AF_INET;
    struct sockaddr_storage ss;
    struct socket* sock = NULL;
    int len, err = sock_create_kern(&init_net, family, SOCK_RAW,
                                    family == AF_INET6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP, &sock);
    if (err) return err;
    len = mk_sockaddr(family, own, 0, &ss);
    /* Binding to own and connecting to other limits what the raw socket receives to packets
       between these two addresses. */
    err = kernel_bind(sock, (struct sockaddr*)&ss, len);
    if (!err) {
        len = mk_sockaddr(family, other, 0, &ss);
        err = kernel_connect(sock, (struct sockaddr*)&ss, len, 0);
    }
    if (!err && !(*out = mk_sock_wrap(sock, family))) err = -MK_ENOMEM;
    if (err) sock_release(sock);
    return err;
}

int mk_icmp_send(struct mk_sock* s, const void* buf, uint32_t len, unsigned ms) {
    struct kvec v = {.iov_base = (void*)buf, .iov_len = len};
    struct msghdr msg = {.msg_flags = MSG_NOSIGNAL};
    s->sock->sk->sk_sndtimeo = mk_timeo(ms);
    return mk_sock_result(kernel_sendmsg(s->sock, &msg, &v, 1, len));
}

/* Takes one packet, cut to len if longer. An IPv4 raw socket delivers the IP header before the
   ICMP message, an IPv6 one does not. */
int mk_icmp_recv(struct mk_sock* s, void* buf, uint32_t len, uint8_t src[16], unsigned ms) {
    struct sockaddr_storage ss;
    struct kvec v = {.iov_base = buf, .iov_len = len};
    struct msghdr msg = {.msg_name = &ss, .msg_namelen = sizeof ss};
    int n;
    memset(&ss, 0, sizeof ss);
    s->sock->sk->sk_rcvtimeo = mk_timeo(ms);
    n = kernel_recvmsg(s->sock, &msg, &v, 1, len, 0);
    if (n < 0) return mk_sock_result(n);
    memset(src, 0, 16);
    if (ss.ss_family == AF_INET)
        memcpy(src + 12, &((struct sockaddr_in*)&ss)->sin_addr, 4);
    else
        memcpy(src, &((struct sockaddr_in6*)&ss)->sin6_addr, 16);
    return n;
}
