// Connection slots on one thread: non-blocking sockets, a head scanned in place over
// peeked bytes (only the head is taken from the socket, so an entity or a pipelined
// request stays there), an entity streamed to its file, replies sent from the output
// pool (an in-memory answer: head first, then the body before it) and file chunks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "cs_peer.h"
#include "realtime.h"
#include "webmc.h"

#include "cs_text.h"
// Carries client connections through a fixed set of slots: ConnectionConfig builds the list,
// accept_connection fills a slot, read_connection gathers the head and entity and calls
// process_request, and write_connection sends the reply. The input pool's state steers reading: up
// to 8 a head is being gathered, at 9 an entity is awaited, and at 10 it is complete. After a
// failure or a last reply a slot is only marked HC_CLOSING; cleanup_connections closes it later,
// so the caller's loop must keep running that function. An eviction in pick_slot closes at once.
// Slots, counters and pools are shared without locks, which relies on a single thread.
// ConnectionConfig and ServerInit must both run before the first accept.
tuning g_tuning;
connection* connections = nullptr;
int g_inet_type = 0;

namespace {

// Raised in accept_connection and lowered in close_connection; an eviction in pick_slot also goes
// through close_connection, so the count stays balanced.
int nconnections = 0;
int maxconnections = 0;

// Owns every slot, request and pool; the pointers held in the slots and in the linked list are
// borrowed. Buffers are keyed by their pool's address, so renew_pool can swap a buffer while the
// pool pointer in the slot stays valid.
struct SlotStore {
    std::vector<std::unique_ptr<connection>> slots;
    std::vector<std::unique_ptr<request>> requests;
    std::vector<std::unique_ptr<pool>> pools;
    std::unordered_map<const pool*, std::unique_ptr<char[]>> storage;
};
SlotStore g_store;

void set_sndbuf(int fd) {
    int size = g_conf.socket_bufsize;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
        WLOG(2, "setsockopt()sockfd = %d,errno = %d", fd, errno);
}

void reinit_connection(connection* cn);

// Out of descriptors, a pending connection would keep the listening socket readable and
// the loop spinning: a descriptor kept in reserve lets it be taken and closed.
int g_spare_fd = -1;
void shed_pending(int ls) {
    // Giving up the reserve frees one descriptor number, which is what lets the accept4 below
    // succeed at the limit.
    if (g_spare_fd >= 0) {
        close(g_spare_fd);
        g_spare_fd = -1;
    }
    int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        WLOG(2, "There is no avialible candidate connection.");
        close(fd);
    }
    // Restores the reserve for the next shortage. If this open fails, g_spare_fd stays -1 and the
    // next call goes straight to accept4.
    g_spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Resets what belongs to one request, both for a new client and between keep-alive requests. It
// leaves fd, rfd, state, action and logged alone, so callers set those, and it does not clear
// entity_path, so drop_entity has to run separately.
void init_connection(connection* cn) {
    init_pool(cn->input);
    init_pool(cn->output);
    cn->assbackwards = 1;
    cn->keepalive = 0;
    cn->nread = cn->nwritten = 0;
    cn->left = 0;
    cn->logc_flg = 0;
    cn->phase = 0;
    cn->head_clock_ticks = 0;
    cn->r->processed = 0;
    cn->r->type_flag = 0;
}

// The entity lives only as long as its request: nothing a client sent stays on disk.
void drop_entity(connection* cn) {
    request* r = cn->r;
    if (!r || !r->entity_path[0]) return;
    if (unlink(r->entity_path) != 0 && errno != ENOENT)
        WLOG(2, "unlink(%s) failed. errno = %d", r->entity_path, errno);
    // An empty path turns a second call into a no-op, as when a slot is reset after a reply and
    // closed later.
    r->entity_path[0] = '\0';
}

void reinit_connection(connection* cn) {
    // Exempts the waiting slot from the first-byte limit in cleanup_connections, which would
    // otherwise match again once init_connection sets nread back to 0.
    cn->logged = 1;
    if (cn->rfd >= 0) {
        close(cn->rfd);
        cn->rfd = -1;
    }
    drop_entity(cn);
    init_connection(cn);
    // HC_IDLE marks the slot as the first choice for eviction when pick_slot finds none free.
    cn->action = HC_IDLE;
}

// Sends the range and moves the caller's own pointer forward, so a later call resumes after the
// last byte taken. Returns 0 when all is sent, 1 when the socket is full and the rest must wait,
// and -1 after marking the slot HC_CLOSING.
int send_pool(connection* cn, char*& from, char* to) {
    while (from < to) {
        cn->start_clock_ticks = current_clock_ticks.load();
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would by
        // default end the whole process.
        ssize_t n = send(cn->fd, from, to - from, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 1;
            cn->action = HC_CLOSING;
            if (errno != EPIPE) WLOG(2, "send() = -1, errno = %d, sending to %s", errno, cn->ip);
            if (!cn->send_failed) WLOG(2, "send() = -1, errno = %d, cn->no=%d", errno, cn->no);
            cn->send_failed = 1;
            return -1;
        }
        cn->send_failed = 0;
        cn->nwritten += n;
        from += n;
    }
    return 0;
}

// Appends the next file chunk after whatever the output pool holds. Returns the bytes added, 0
// when there is no file, no room or nothing left, and -1 on a short read. With 200 bytes already
// in a 12288-byte pool, a 30000-byte file loads as 12088, 12288 and 5624, then 0.
int fill_connection(connection* cn) {
    if (cn->rfd < 0) return 0;
    pool* p = cn->output;
    long n = std::min<long>(p->ceiling - p->end, cn->left);
    if (n <= 0) return 0;
    cn->left -= n;
    ssize_t got = read(cn->rfd, p->end, n);
    // Anything short of n means the file ended before the announced length or could not be read;
    // callers then close the connection, since the promised length can no longer be met.
    if (got == n) {
        p->end += n;
        return static_cast<int>(n);
    }
    if (got < 0)
        WLOG(2, "read(%d, %p, %ld)=-1", cn->rfd, static_cast<void*>(p->end), n);
    else
        WLOG(2, "Parameter end of file %s", cn->r->path_translated);
    return -1;
}

void end_of_reply(connection* cn) {
    // A set logc_flg forces a close even where keep-alive was agreed.
    if (cn->keepalive && !cn->logc_flg)
        reinit_connection(cn);
    else
        cn->action = HC_CLOSING;
}

// A push connection leaves HTTP: its socket goes to the realtime queue, and the slot is
// freed without closing it.
void hand_over_realtime(connection* cn) {
    int fd = cn->fd;
    // With fd at -1, close_connection skips both shutdown and close, so the socket outlives the
    // slot.
    cn->fd = -1;
    cn->action = HC_CLOSING;
    if (create_realtime_update_connect(cn, fd) < 0) WLOG(1, "create realtime connection failed.");
}

// Peeks, scans, then takes just the bytes the scan used. Returns the new scan state, or -1 once
// the slot is marked HC_CLOSING; when nothing is waiting the old state comes back unchanged.
int read_connection_header(connection* cn, pool* in) {
    cn->action = HC_READING;
    // Without this test recv would be asked for zero bytes and its 0 would look like a peer that
    // had closed.
    if (in->end >= in->ceiling) {
        WLOG(2, "input buffer full(i==0)");
        cn->action = HC_CLOSING;
        return -1;
    }
    ssize_t n = recv(cn->fd, in->end, in->ceiling - in->end, MSG_PEEK);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return in->state;
        WLOG(2, "error(%d):recv( , , , MSG_PEEK) = -1", errno);
        cn->action = HC_CLOSING;
        return -1;
    }
    if (n == 0) {
        WLOG(8, "recv() = 0");
        cn->action = HC_CLOSING;
        return -1;
    }
    // Tested only at the very start of a request, and all 15 bytes must be in this one peek. They
    // were only peeked, so they are still on the socket for whoever reads it next.
    if (in->end == in->floor && n >= 15 && std::memcmp(in->end, "RealTimeRefresh", 15) == 0) {
        hand_over_realtime(cn);
        return 0;
    }
    // The state and assbackwards carried in from the previous call let a head split over several
    // packets continue where its scan stopped.
    HeadScan scan = scan_head(in->end, n, in->state, cn->assbackwards);
    if (scan.nul) {
        WLOG(2, "NULL in headers");
        cn->action = HC_CLOSING;
        return -1;
    }
    // Reads the scanned bytes again over the same spot, this time removing them from the socket.
    // If 500 bytes were peeked and the head ends at 320, used is 320 and 180 remain queued.
    ssize_t got = recv(cn->fd, in->end, scan.used, 0);
    if (got != static_cast<ssize_t>(scan.used)) {
        if (got > 0) cn->nread += got;
        WLOG(2, "recv(%d, %p, %zu, 0) = %zd", cn->fd, static_cast<void*>(in->end), scan.used, got);
        cn->action = HC_CLOSING;
        return -1;
    }
    // Must come before end advances, because end equal to floor is the sign of the first bytes.
    // Later pieces do not restart this clock.
    if (in->end == in->floor) cn->head_clock_ticks = current_clock_ticks.load();
    cn->nread += got;
    in->end += got;
    in->state = static_cast<char>(scan.state);
    cn->assbackwards = scan.assbackwards;
    cn->start_clock_ticks = current_clock_ticks.load();
    return scan.state;
}

// Borrows the whole output pool as a scratch buffer, which is possible because the reply is built
// only after the entity is complete. The pool's cursors are not moved.
int read_connection_entity(connection* cn, pool* in) {
    cn->action = HC_READING;
    pool* out = cn->output;
    request* r = cn->r;
    long room = out->ceiling - out->floor;
    // Capped at what the entity still lacks, so a following request stays on the socket. With
    // 20000 bytes expected, 12288 received and a 12288-byte pool, this asks for 7712.
    long want = std::min(room, r->entity_length - r->entity_nread);
    ssize_t n = recv(cn->fd, out->floor, want, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return in->state;
        WLOG(2, "error(%d) peeking from %s", errno, cn->ip);
        cn->action = HC_CLOSING;
        return -1;
    }
    if (n == 0) {
        WLOG(32, "(nr == 0)");
        cn->action = HC_CLOSING;
        return -1;
    }
    cn->nread += n;
    r->entity_nread += n;
    // While an entity is arriving, rfd is the file it is written to; at -1 the bytes are counted
    // and dropped.
    if (cn->rfd >= 0 && write(cn->rfd, out->floor, n) != n) {
        WLOG(1, "write(%s) failed. errno = %d", r->entity_path, errno);
        cn->action = HC_CLOSING;
        return -1;
    }
    if (r->entity_nread >= r->entity_length) {
        in->state = 10;
        if (cn->rfd >= 0) close(cn->rfd);
        // rfd has to be released here because the reply uses the same field for the file it sends,
        // and fill_connection would read from a leftover descriptor.
        cn->rfd = -1;
    }
    cn->start_clock_ticks = current_clock_ticks.load();
    return in->state;
}

// Slots are shared fairly: one address holds at most a quarter of them (never fewer than
// a browser opens to one host), and when all are taken the address holding the most gives
// up its oldest, so that no single client, idle or trickling, locks the others out.
constexpr int kBrowserConnections = 6;
// Upper bound on the silence allowed before a new client's first byte; cleanup_connections lowers
// it when head_timeout is shorter.
constexpr int kFirstByteSeconds = 5;
// A counter rather than a clock, so that connections accepted within the same tick still have a
// definite order.
unsigned long long g_accept_seq = 0;

// Finds the busy slot with the lowest accept_seq whose address text equals ip, or null when there
// is none. Slots without a socket are passed over.
connection* oldest_of(const char* ip) {
    connection* oldest = nullptr;
    for (connection* cn = connections; cn; cn = cn->next)
        if (cn->state == HC_BUSY && cn->fd >= 0 && std::strcmp(cn->ip, ip) == 0 &&
            (!oldest || cn->accept_seq < oldest->accept_seq))
            oldest = cn;
    return oldest;
}

// Returns a slot ready for reuse, either one already free or one whose connection was just closed
// here. Null means no slot is free and none can be evicted.
connection* pick_slot(const char* ip) {
    // With 64 slots the quota is 16; with 16 slots a quarter would be 4, so the floor of 6
    // applies.
    int quota = std::max(kBrowserConnections, g_tuning.num_connections / 4);
    int held = 0;
    connection* free_slot = nullptr;
    std::unordered_map<std::string, int> per_peer;
    for (connection* cn = connections; cn; cn = cn->next) {
        if (cn->state == HC_FREE) {
            if (!free_slot) free_slot = cn;
            continue;
        }
        // A slot whose socket was handed over is busy until the next cleanup but holds no
        // connection to count against its address.
        if (cn->fd < 0) continue;
        ++per_peer[cn->ip];
        if (std::strcmp(cn->ip, ip) == 0) ++held;
    }
    connection* victim = nullptr;
    // At its quota an address gives up its own oldest connection even while other slots are free.
    if (held >= quota) {
        victim = oldest_of(ip);
    } else if (!free_slot) {
        // An idle keep-alive slot goes first, as before; then the greediest peer's oldest.
        for (connection* cn = connections; cn && !victim; cn = cn->next)
            if (cn->state == HC_BUSY && cn->action == HC_IDLE) victim = cn;
        // Below its share, the newcomer takes from the address holding the most of the
        // others; only its own connections left, it gives up its own oldest.
        if (!victim) {
            // Points at a key inside per_peer, which is not changed again before the pointer's
            // last use.
            const std::string* greediest = nullptr;
            int most = 0;
            for (const auto& [peer, n] : per_peer)
                if (peer != ip && n > most) most = n, greediest = &peer;
            victim = oldest_of(greediest ? greediest->c_str() : ip);
        }
    }
    if (!victim) return free_slot;
    WLOG(4, "connection No.=%d of %s closed for a new one from %s", victim->no, victim->ip, ip);
    // Closing sets the slot to HC_FREE and lowers nconnections, so the caller can fill it exactly
    // as it would a free one.
    close_connection(victim);
    return victim;
}

}  // namespace

pool* new_pool(int size) {
    auto p = std::make_unique<pool>();
    auto buf = std::make_unique<char[]>(size);
    p->floor = buf.get();
    p->ceiling = buf.get() + size;
    init_pool(p.get());
    pool* raw = p.get();
    g_store.pools.push_back(std::move(p));
    g_store.storage[raw] = std::move(buf);
    return raw;
}

// Empties the pool by moving its cursors back to floor. The old bytes and the bounds stay, and
// state 0 makes an input pool expect a new head.
void init_pool(pool* p) {
    p->start = p->end = p->center = p->floor;
    p->state = 0;
}

// Swaps in a new, empty buffer. The old contents are not copied, so pointers into the old buffer
// are dead after a successful call; on failure the pool keeps its old buffer and cursors.
int renew_pool(pool* p, int size) {
    if (!p) {
        WLOG(2, "struct pool p==0");
        return -1;
    }
    if (size <= 0) return -1;
    // The nothrow form makes a failed allocation a -1 for the caller instead of an exception.
    auto buf = std::unique_ptr<char[]>(new (std::nothrow) char[size]);
    if (!buf) {
        WLOG(2, "malloc(%d)==0", size);
        return -1;
    }
    p->floor = buf.get();
    p->ceiling = buf.get() + size;
    init_pool(p);
    g_store.storage[p] = std::move(buf);  // the old storage goes here
    return 0;
}

// Looks only at content_length: a null request, a length of 0 and the unset value -1 are all
// refused.
int Check_Js_file_size(request* r) {
    if (r && r->content_length > 0) return 0;
    WLOG(1, "size(%ld) is wrong.", r ? r->content_length : 0L);
    return -1;
}

int ConnectionConfig() {
    // Initialised by position, so the order must follow struct tuning, where the output size comes
    // before the input size.
    g_tuning =
        tuning{g_conf.output_bufsize, g_conf.input_bufsize, g_conf.maxclient, g_conf.timeout, 1};
    WLOG(16, "Connection: inputBuf=%d, outputBuf=%d,maxClient=%d, timeout=%d",
         g_tuning.input_buf_size, g_tuning.buf_size, g_tuning.num_connections, g_tuning.timeout);
    connections = nullptr;
    for (int i = 0; i < g_tuning.num_connections; ++i) {
        auto cn = std::make_unique<connection>();
        auto r = std::make_unique<request>();
        cn->r = r.get();
        r->cn = cn.get();
        cn->no = i;
        cn->input = new_pool(g_tuning.input_buf_size + 1);  // one spare byte for a terminator
        // Hides the spare byte from recv: with an input size of 2048 the buffer has 2049 bytes, of
        // which at most 2048 are filled.
        cn->input->ceiling -= 1;
        cn->output = new_pool(g_tuning.buf_size);
        // Each slot is put in front, so the list runs from the highest number down and pick_slot
        // hands out high numbers first.
        cn->next = connections;
        connections = cn.get();
        g_store.slots.push_back(std::move(cn));
        g_store.requests.push_back(std::move(r));
    }
    return 0;
}

// Opens listening sockets for the wildcard address, IPv6 before IPv4, and succeeds if at least one
// of them listens. In g_inet_type bit 2 stands for IPv6 and bit 1 for IPv4.
int ServerInit(server* s) {
    if (g_spare_fd < 0) g_spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    g_inet_type = 0;
    s->mastersockcount = 0;
    std::string port = std::to_string(s->port);
    for (int family : {AF_INET6, AF_INET}) {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_flags = AI_PASSIVE;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* res = nullptr;
        if (getaddrinfo(nullptr, port.c_str(), &hints, &res) != 0) {
            WLOG(1, "getaddrinfo failed(errno:%d)", errno);
            continue;
        }
        // The bound of 4 is the size of mastersock.
        for (addrinfo* a = res; a && s->mastersockcount < 4; a = a->ai_next) {
            int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) {
                WLOG(2, "socket() failed(errno:%d)", errno);
                continue;
            }
            WLOG(4, "socket = %d", fd);
            int one = 1;
            // Lets a restarted server bind its port while old connections still linger in
            // TIME_WAIT.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
                // An IPv6 wildcard socket can also receive IPv4, and then a separate IPv4 bind on
                // the same port fails. That failure is therefore taken to mean that IPv4 is
                // already served.
                if ((g_inet_type & 2) && a->ai_family == AF_INET) g_inet_type |= 1;
                WLOG(2, "bind() failed(errno:%d)", errno);
                close(fd);
                continue;
            }
            set_sndbuf(fd);
            // accept_connection accepts until an error comes back; on a blocking listener the last
            // of those calls would stall every connection.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            if (listen(fd, 128) != 0) {
                WLOG(2, "listen() failed(errno:%d)", errno);
                close(fd);
                continue;
            }
            s->mastersock[s->mastersockcount++] = fd;
            g_inet_type |= a->ai_family == AF_INET6 ? 2 : 1;
            WLOG(4, a->ai_family == AF_INET6 ? "socket family is IPV6." : "socket family is IPV4.");
        }
        freeaddrinfo(res);
    }
    if (s->mastersockcount == 0) {
        WLOG(1, "create socket error.");
        return -1;
    }
    return 0;
}

// Walks the whole array rather than the count and sets each entry to -1, so a repeated call does
// nothing. Connections already accepted are left open.
void ServerClose(server* s) {
    for (int i = 0; i < 4; ++i) {
        if (s->mastersock[i] < 0) continue;
        shutdown(s->mastersock[i], SHUT_RDWR);
        close(s->mastersock[i]);
        s->mastersock[i] = -1;
    }
    s->mastersockcount = 0;
}

void accept_connection(server* s, fd_set* rfds) {
    for (int i = 0; i < s->mastersockcount; ++i) {
        int ls = s->mastersock[i];
        if (ls < 0 || !FD_ISSET(ls, rfds)) continue;
        // Takes all waiting connections in one pass and leaves on the first failed accept, which
        // is normally just an empty queue.
        for (;;) {
            // Large enough for either family; sa_family then tells which layout was filled in.
            sockaddr_in6 addr{};
            socklen_t len = sizeof addr;
            int fd =
                accept4(ls, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE)
                    shed_pending(ls);
                else
                    WLOG(16, "accept( %d, ..., ... )=%d", ls, fd);
                break;
            }
            ++s->naccepts;
            set_sndbuf(fd);
            char text[INET6_ADDRSTRLEN] = {};
            int family = reinterpret_cast<sockaddr*>(&addr)->sa_family;
            if (family == AF_INET6)
                inet_ntop(AF_INET6, &addr.sin6_addr, text, sizeof text);
            else
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text,
                          sizeof text);
            // The address text is needed first, because the choice of slot depends on how many
            // this peer already holds.
            connection* take = pick_slot(text);
            if (!take) {
                WLOG(2, "There is no avialible candidate connection.");
                WLOG(4, "connection to %s dropped", text);
                shutdown(fd, SHUT_RDWR);
                close(fd);
                continue;
            }
            connection* cn = take;
            WLOG(8, "accept: No.=%d; MaxNo.=%d; cn->state=%d; cn->action=%d", cn->no,
                 g_tuning.num_connections, cn->state, cn->action);
            ++s->nhandled;
            cn->state = HC_BUSY;
            cn->fd = fd;
            cn->rfd = -1;
            cn->sock_type = family;
            if (family == AF_INET6)
                cn->peer6 = addr;
            else
                std::memcpy(&cn->peer, &addr, sizeof cn->peer);
            cs::copy_field(cn->ip, text);
            cn->peer_kind = static_cast<int>(cs::tcp_peer_kind(fd));
            cn->start_clock_ticks = current_clock_ticks.load();
            // Stays fixed for the first-byte limit, while start_clock_ticks moves on with later
            // reads and writes.
            cn->accept_clock_ticks = cn->start_clock_ticks;
            cn->accept_seq = ++g_accept_seq;
            if (++nconnections > maxconnections) maxconnections = nconnections;
            init_connection(cn);
            cn->r->class_ = 0;
            cn->send_failed = 0;
            // Zero marks a connection still on its first request, the only kind the first-byte
            // limit applies to.
            cn->logged = 0;
            cn->action = HC_READING;
        }
    }
}

// Moves a slot one step per call: more head, more entity, or, once the request is complete,
// processing and the first write. An incomplete request simply returns and waits for the next
// call.
void read_connection(connection* cn) {
    pool* in = cn->input;
    request* r = cn->r;
    if (in->state <= 8) {
        int st = read_connection_header(cn, in);
        // The second test catches the realtime handover, which returns 0 but leaves the slot
        // closing.
        if (st < 0 || cn->action == HC_CLOSING) return;
        if (st == 8) {
            vuvadi_init_request(r);
            int rv = vuvadi_process_headers(r);
            if (rv == -1) {
                WLOG(2, "bad header. rv = -1");
                cn->action = HC_CLOSING;
                return;
            }
            r->status = rv;
            // A positive result is already an error status, so state 8 skips the entity and the
            // refusal is answered straight away.
            if (rv > 0 && in->state == 9) in->state = 8;
            // Restarts the limit, giving the entity its own head_timeout instead of what the head
            // left over.
            if (in->state == 9) cn->head_clock_ticks = current_clock_ticks.load();
        }
    } else if (read_connection_entity(cn, in) < 0) {
        return;
    }
    if (in->state != 8 && in->state != 10) return;
    cn->head_clock_ticks = 0;
    if (process_request(r) == -1) {
        WLOG(2, "if( process_request( cn->r ) == -1 )");
        cn->action = HC_CLOSING;
        return;
    }
    cn->left = r->content_length;
    // Output state 2 means the whole answer is in memory, so no file chunk may be added. Otherwise
    // the first chunk joins what is already in the pool and goes out with it.
    if (cn->rfd >= 0 && cn->output->state != 2 && fill_connection(cn) == -1) {
        WLOG(2, "if (fill_connection(cn) == -1)");
        cn->action = HC_CLOSING;
        return;
    }
    cn->action = HC_WRITING;
    cn->phase = 0;
    // Writes at once; whatever the socket does not take stays in the pool for a later call.
    write_connection(cn);
}

void write_connection(connection* cn) {
    if (cn->action != HC_WRITING) return;
    pool* p = cn->output;
    if (p->state == 2) {
        if (cn->phase == 0) {
            char* head = p->start;
            int rv = send_pool(cn, p->start, p->end);
            if (rv < 0) WLOG(2, "write header section fail");
            if (rv != 0) return;
            // Keeps the head from going out again when the body needs several calls.
            cn->phase = 1;
            p->end = head;  // the body runs from center to the head's first byte
        }
        // send_pool advances center, so a body cut off by a full socket resumes at its first
        // unsent byte.
        int rv = send_pool(cn, p->center, p->end);
        if (rv < 0) WLOG(2, "write command data fail");
        if (rv != 0) return;
        end_of_reply(cn);
        return;
    }
    for (;;) {
        if (p->start < p->end) {
            int rv = send_pool(cn, p->start, p->end);
            if (rv != 0) {
                if (rv < 0) WLOG(2, "Leave function: write_core_connection(cn)=-1");
                return;
            }
        }
        // Reached only when everything in the pool was sent; resetting it gives the next chunk the
        // full buffer.
        init_pool(p);
        int n = fill_connection(cn);
        if (n < 0) {
            cn->action = HC_CLOSING;
            return;
        }
        if (n == 0) break;
    }
    end_of_reply(cn);
}

// Must be called once per busy slot, since it lowers nconnections unconditionally; setting HC_FREE
// is what stops cleanup_connections from closing the slot again.
void close_connection(connection* cn) {
    --nconnections;
    drop_entity(cn);
    if (cn->fd >= 0) {
        shutdown(cn->fd, SHUT_RDWR);
        int rv = close(cn->fd);
        WLOG(8, "close(%d) = %d,No. = %d,MaxNo. = %d", cn->fd, rv, cn->no,
             g_tuning.num_connections);
        cn->fd = -1;
    }
    if (cn->rfd >= 0) {
        close(cn->rfd);
        cn->rfd = -1;
    }
    cn->state = HC_FREE;
    cn->action = 0;
}

// Works in two passes: the first marks overdue slots HC_CLOSING, the second closes those along
// with the ones marked earlier by reading or writing.
void cleanup_connections() {
    // The ratio changes rarely; a busy server reads it at most once a second instead of
    // attaching the common segment on every pass.
    static int ratio = 1;
    static clock_t ratio_read = 0;
    static bool ratio_known = false;
    clock_t now = current_clock_ticks.load();
    if (!ratio_known || now - ratio_read >= tckconf) {
        int period = 0;
        vuvadi_shmcm_getratio(&ratio, &period);
        ratio_read = now;
        ratio_known = true;
    }
    // Scales the idle limit by the ratio and keeps it within 1 to 999 seconds: a timeout of 300
    // with ratio 2 gives 600, with ratio 5 it is cut from 1500 to 999.
    long limit = static_cast<long>(g_tuning.timeout) * ratio;
    if (limit <= 0) limit = 1;
    if (limit >= 1000) limit = 999;
    long limit_ticks = limit * tckconf;
    long head_ticks = static_cast<long>(g_conf.head_timeout) * tckconf;
    // A head_timeout of 30 gives 5 seconds here, 3 gives 3, and 0 gives 1.
    long first_byte_ticks =
        static_cast<long>(std::min(kFirstByteSeconds, std::max(1, g_conf.head_timeout))) * tckconf;
    for (connection* cn = connections; cn; cn = cn->next) {
        // An archive download is measured from its last progress like any reply: one
        // that moves is never cut, one that stalls closes at the idle limit.
        if (cn->state != HC_BUSY) continue;
        if (now - cn->start_clock_ticks >= limit_ticks) {
            WLOG(2, "timeout to %s, No. = %d, MaxNo. = %d", cn->ip, cn->no,
                 g_tuning.num_connections);
            WLOG(2, "Clock_ticks: (current = %ld)  - (start = %ld) >= (timeout = %ld)", (long)now,
                 (long)cn->start_clock_ticks, limit_ticks);
            cn->action = HC_CLOSING;
        } else if (cn->action == HC_READING && !cn->logged && cn->nread == 0 &&
                   now - cn->accept_clock_ticks >= first_byte_ticks) {
            // A connection that never speaks holds a slot for nobody.
            WLOG(2, "no request from %s, No. = %d, MaxNo. = %d", cn->ip, cn->no,
                 g_tuning.num_connections);
            cn->action = HC_CLOSING;
        } else if (cn->action == HC_READING && cn->head_clock_ticks &&
                   now - cn->head_clock_ticks >= head_ticks) {
            // A trickled head or entity holds a slot no longer than this.
            WLOG(2, "timeout to %s, No. = %d, MaxNo. = %d", cn->ip, cn->no,
                 g_tuning.num_connections);
            // Measured from the first byte of the head, or from the start of the entity, so
            // sending a little at a time does not extend it.
            cn->action = HC_CLOSING;
        }
    }
    for (connection* cn = connections; cn; cn = cn->next)
        if (cn->state == HC_BUSY && cn->action == HC_CLOSING) close_connection(cn);
}
