// The mirror agent client: preparation (the cluster's servers and the agent port, read
// once), the time budget of a page, and single request-result exchanges with the agent of
// this server over the loopback.
#include "mdagent_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/times.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apicl.h"
#include "moxapi.h"
#include "pages.h"
#include "webmc.h"

// Carries single request-result exchanges with the mirror agent on this machine and charges their
// waits to one time record shared by a whole page. init_agent fills the server list, the count and
// the port held in these globals; without a filled list an exchange ends in WM_NO_AGENT. A page
// then calls start_page_budget once and send_req_and_recv_res per request, which connects, sends,
// receives and disconnects. Sending and receiving both check the shared record first and take from
// it the ticks they may still wait.
std::vector<std::string> g_wm_agents;
int g_server_count = 0;
int g_wm_agent_port = 0;
int g_init_agent = 0;
WM_TIME_RECORD g_wm_time_record;

namespace {

constexpr long kTickRate = 100;  // tckconf
// The iDataSize of a result counts this header as well, so a valid result is at least this long.
constexpr int kHeaderSize = sizeof(AGENT_RESULT);

}  // namespace

// Replaces the list only after the enumeration succeeded; on failure the caller's list, *n and
// g_server_count keep their old values. g_server_count is set here too, whichever vector the
// caller passed.
int get_all_agents(std::vector<std::string>& agents, int* n) {
    int max = std::max(g_conf.srvmaxnum, 1);
    std::vector<MOX_NAME> names(static_cast<size_t>(max));
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        return -1;
    }
    // The size goes in as the capacity in bytes, not as a number of names, and is read back in
    // bytes below.
    int size = max * kNameSize;
    int rc = apiclw_srv_enum(host, names.data(), &size);
    if (rc != 0) {
        WLOG(1, "apiclw_srv_enum(%s,..) failed.errcode=0x%0x", host, rc);
        return -1;
    }
    // Three returned names give 3 * kNameSize / kNameSize = 3. The clamp keeps a negative or too
    // large size from indexing outside names.
    int count = std::clamp(size / kNameSize, 0, max);
    agents.clear();
    for (int i = 0; i < count; ++i) agents.push_back(fld(names[static_cast<size_t>(i)].name));
    *n = count;
    g_server_count = count;
    return 0;
}

// Returns 0 only when both the server list and the port were read; g_init_agent is set at that
// same point. The two early returns come before api_client_init has succeeded, so they skip
// api_client_term; the later outcomes share the one exit that calls it.
int init_agent() {
    if (!is_mirror_edition()) {
        WLOG(2, "Not mirror disk edition.");
        return -1;
    }
    if (api_client_init("vuvadi") != 0) {
        WLOG(1, "apicl_init failed.");
        return -1;
    }
    int rv = -1;
    int n = 0;
    char host[256] = {};
    MOX_MDAGENT_INFO info{};
    int size = sizeof info;
    if (get_all_agents(g_wm_agents, &n) != 0) {
        WLOG(1, "get_all_agents failed.");
    } else if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
    } else if (int rc = apiclw_mdagentinfo_get(host, &info, &size); rc != 0) {
        WLOG(1, "apiclw_mdagentinfo_get failed. errorcode=0x%0x", rc);
    } else {
        g_wm_agent_port = info.agentport;
        g_init_agent = 1;
        rv = 0;
    }
    api_client_term("vuvadi");
    return rv;
}

// ---- time budget

int agent_timeout_seconds() {
    // A failed ratio lookup falls back to 1, so the configured seconds apply unscaled. For example
    // 60 seconds at ratio 3 give 180, 600 at ratio 2 are held to 999, and a configured 0 becomes
    // 1.
    int ratio = 1, period = 0;
    if (vuvadi_shmcm_getratio(&ratio, &period) != 0) {
        WLOG(2, "get timeout ratio  failed");
        ratio = 1;
    }
    long s = static_cast<long>(g_conf.wm_timeout) * ratio;
    return static_cast<int>(std::clamp(s, 1L, 999L));
}

void clear_time_record(WM_TIME_RECORD* record) {
    // Resetting init is enough, because the next check rewrites both tick fields before they are
    // read.
    record->init = 0;
}

// The first call with a cleared record starts the clock; later calls measure from that start and
// store what is left. With a timeout of 30 the length is 3000 ticks: 1500 ticks after the start
// the rest is 1500, and at exactly 3000 the result is WM_TIMEOUT. The length is passed anew on
// each call, so a changed ratio moves the end of a running budget.
int set_and_check_timeout(WM_TIME_RECORD* record, int timeout) {
    long length = static_cast<long>(timeout) * kTickRate;
    struct tms t;
    clock_t now = MOX_TIMES(&t);
    if (now == static_cast<clock_t>(-1)) {
        WLOG(1, "time() failed; errno = %d.", errno);
        return WM_FAILED;
    }
    if (!record->init) {
        // Refusing a length of zero or less here means that a successful check leaves at least one
        // tick in rest_clock_ticks. move_bytes relies on that, since it takes zero ticks as no
        // limit.
        if (length <= 0) return WM_TIMEOUT;
        record->start_clock_ticks = now;
        record->rest_clock_ticks = length;
        record->init = 1;
        return 0;
    }
    // Unsigned, so that a counter that wrapped still gives the elapsed ticks.
    unsigned long elapsed =
        static_cast<unsigned long>(now) - static_cast<unsigned long>(record->start_clock_ticks);
    if (elapsed < static_cast<unsigned long>(length)) {
        record->rest_clock_ticks = static_cast<clock_t>(length - static_cast<long>(elapsed));
        return 0;
    }
    WLOG(2, "Clock_ticks: (current = %ld)  - (start = %ld) >= (timeout = %ld)",
         static_cast<long>(now), static_cast<long>(record->start_clock_ticks), length);
    // The used-up record is cleared, so the next check made with it starts a new budget instead of
    // reporting the time-out again.
    record->init = 0;
    return WM_TIMEOUT;
}

// agent_timeout_seconds gives at least 1, so the length is at least 100 ticks and this first check
// can fail only through the clock.
int start_page_budget() {
    clear_time_record(&g_wm_time_record);
    return set_and_check_timeout(&g_wm_time_record, agent_timeout_seconds());
}

// ---- one exchange

void make_request_header(AGENT_REQUEST* preq, int data_size, int result_size, int req_no) {
    // Zeroing first pads a short function name with zeroes. The three numbers go out in network
    // byte order, and a name longer than AGT_NAME_SIZE is cut to that many bytes.
    std::memset(preq, 0, sizeof *preq);
    std::memcpy(preq->header, AGT_MARK, sizeof AGT_MARK);
    preq->iDataSize = static_cast<int32_t>(htonl(static_cast<uint32_t>(data_size)));
    preq->iResultSize = static_cast<int32_t>(htonl(static_cast<uint32_t>(result_size)));
    preq->iRequest = static_cast<int32_t>(htonl(static_cast<uint32_t>(req_no)));
    std::string_view name = agt::request_name(req_no);
    std::memcpy(preq->LocalFuncName, name.data(),
                std::min(name.size(), static_cast<size_t>(AGT_NAME_SIZE)));
}

// Returns a connected, non-blocking descriptor that the caller must pass to disconnect_agent, or
// -1. The server name appears only in the log: the address comes from getaddrinfo.
int connect_agent(const char* server, int port) {
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    // A null host without AI_PASSIVE yields loopback addresses, and AF_UNSPEC lets both IPv6 and
    // IPv4 be tried in turn.
    if (getaddrinfo(nullptr, service, &hints, &list) != 0) {
        WLOG(1, "getaddrinfo failed; (errno:%d)", errno);
        return -1;
    }
    int s = -1;
    for (addrinfo* a = list; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            WLOG(1, "socket failed; (errno:%d)", errno);
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        const void* addr =
            a->ai_family == AF_INET6
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
        inet_ntop(a->ai_family, addr, text, sizeof text);
        WLOG(32, "connecting %s:%d", text, port);
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            // Non-blocking mode is set after the connect, so connect itself reports the final
            // outcome here, while later transfers return EAGAIN and wait in select under a time
            // limit.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            s = fd;
            break;
        }
        WLOG(1, "connect failed; (errno:%d)", errno);
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    freeaddrinfo(list);
    if (s < 0) WLOG(1, "can not connect to agent %s:%d", server, port);
    return s;
}

void disconnect_agent(int s) {
    if (s <= 0) return;
    shutdown(s, SHUT_RDWR);
    close(s);
}

namespace {

// A connection alone is not enough: this host's name must also be in the server list, letter case
// ignored. Otherwise the fresh connection is closed again and -1 returned.
int get_agent_and_connect() {
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        return -1;
    }
    int s = connect_agent(host, g_wm_agent_port);
    if (s < 0) {
        WLOG(1, "connect_agent failed.");
        return -1;
    }
    int n = std::min(g_server_count, static_cast<int>(g_wm_agents.size()));
    for (int i = 0; i < n; ++i)
        if (strcasecmp(g_wm_agents[static_cast<size_t>(i)].c_str(), host) == 0) return s;
    WLOG(1, "can't find local server's name in pagents.");
    disconnect_agent(s);
    return -1;
}

// Moves `len` bytes within the limit; `send` tells the direction.
int move_bytes(int s, char* buf, int len, int flags, long ticks, bool send) {
    timeval limit{};
    timeval* wait = nullptr;
    if (ticks > 0) {
        // Rounds up to whole seconds, so 1 tick waits up to 1 second and 250 ticks up to 3. Linux
        // select writes the time left back into limit, which is how the waits of the loop share
        // it.
        limit.tv_sec = (ticks + kTickRate - 1) / kTickRate;
        wait = &limit;  // one limit for all the waits of this call
    }
    int done = 0;
    while (done < len) {
        // FD_SET on a descriptor of FD_SETSIZE or more would write outside the fd_set.
        if (s >= FD_SETSIZE) return WM_FAILED;
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(s, &fds);
        int rv = send ? select(s + 1, nullptr, &fds, nullptr, wait)
                      : select(s + 1, &fds, nullptr, nullptr, wait);
        if (rv < 0) {
            if (errno == EINTR) {
                WLOG(2, "select return; errno = %d.", errno);
                continue;
            }
            WLOG(1, "select failed; errno = %d.", errno);
            return WM_FAILED;
        }
        if (rv == 0) {
            WLOG(1, "select timeout.");
            return WM_TIMEOUT;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error code; otherwise SIGPIPE
        // could end the process.
        ssize_t n =
            send ? ::send(s, buf + done, static_cast<size_t>(len - done), flags | MSG_NOSIGNAL)
                 : ::recv(s, buf + done, static_cast<size_t>(len - done), flags);
        if (n < 0) {
            // Readiness from select is only a hint, so a transfer that would still block goes back
            // to waiting.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            int err = errno;
            WLOG(1, send ? "send failed; errno = %d." : "recv failed; errno = %d.", err);
            return !send && err == ECONNRESET ? WM_NO_AGENT : WM_FAILED;
        }
        // Zero bytes on receive mean the agent closed the connection before the expected length
        // had arrived.
        if (n == 0 && !send) {
            WLOG(1, "recv failed; errno = %d.", errno);
            return WM_FAILED;
        }
        done += static_cast<int>(n);
    }
    return len;
}

// Recomputes what is left of the page's budget just before a transfer; on 0, rest_clock_ticks is
// fresh and positive.
int check_budget(const char* what) {
    int rv = set_and_check_timeout(&g_wm_time_record, agent_timeout_seconds());
    if (rv == WM_TIMEOUT) {
        WLOG(1, "timeout!");
        return WM_TIMEOUT;
    }
    if (rv != 0) {
        WLOG(1, "%s", what);
        return WM_FAILED;
    }
    return 0;
}

}  // namespace

int send_message(int s, const char* buf, int len, int flags, long ticks) {
    // The const_cast is harmless because the send direction only reads the buffer.
    return move_bytes(s, const_cast<char*>(buf), len, flags, ticks, true);
}

int recv_message(int s, char* buf, int len, int flags, long ticks) {
    return move_bytes(s, buf, len, flags, ticks, false);
}

int send_request(int s, const char* request, int size) {
    if (int rv = check_budget("set_and_check_timeout failed"); rv != 0) return rv;
    int rv = send_message(s, request, size, 0, g_wm_time_record.rest_clock_ticks);
    return rv < 0 ? (rv == WM_TIMEOUT ? WM_TIMEOUT : WM_FAILED) : rv;
}

int recv_response(int s, char* buf, int* size) {
    if (*size < kHeaderSize) {
        WLOG(1, "size %d is too small: at lease %d.", *size, kHeaderSize);
        return WM_FAILED;
    }
    if (int rv = check_budget("first call set_and_check_timeout failed"); rv != 0) return rv;
    int rv = recv_message(s, buf, kHeaderSize, 0, g_wm_time_record.rest_clock_ticks);
    if (rv < 0) {
        WLOG(1, "recv response header failed");
        return rv;
    }
    AGENT_RESULT head;
    // Copied into a struct of its own, as buf is a plain byte buffer with no promised alignment.
    std::memcpy(&head, buf, sizeof head);
    int total = static_cast<int>(ntohl(static_cast<uint32_t>(head.iDataSize)));
    // Nothing past the buffer is ever read: such a result is refused, not cut.
    if (total < kHeaderSize || total > WM_BUF_SIZE) {
        WLOG(1, "get invalid reponse header: iDataSize is %d, refused (buffer %d).", total,
             WM_BUF_SIZE);
        return WM_FAILED;
    }
    if (total > *size)
        WLOG(2, "get invalid reponse header: iDataSize is %d, should be %d. IGNORE IT!!!", total,
             *size);
    *size = total;
    // The body gets only the time the header left over, not a second full allowance.
    if (int rc = check_budget("second call set_and_check_timeout failed"); rc != 0) return rc;
    if (total > kHeaderSize) {
        rv = recv_message(s, buf + kHeaderSize, total - kHeaderSize, 0,
                          g_wm_time_record.rest_clock_ticks);
        if (rv < 0) {
            WLOG(1, "recv response body failed");
            return rv;
        }
    }
    return total;
}

// On success returns 0, with the result's length in *recv_len. The connection is closed on the
// failing paths as well, so it does not outlive the call.
int send_req_and_recv_res(char* send_buf, int send_len, char* recv_buf, int* recv_len) {
    int s = get_agent_and_connect();
    if (s < 0) {
        WLOG(1, "get_agent_and_connect failed.");
        return WM_NO_AGENT;
    }
    int rv = send_request(s, send_buf, send_len);
    if (rv < 0) {
        WLOG(1, "send_request failed.");
        disconnect_agent(s);
        return rv;
    }
    // Clears the full WM_BUF_SIZE, so recv_buf must be that large whatever *recv_len says. The
    // request has been sent completely by now, which lets one buffer serve for both directions.
    std::memset(recv_buf, 0, WM_BUF_SIZE);
    rv = recv_response(s, recv_buf, recv_len);
    disconnect_agent(s);
    if (rv < 0) {
        WLOG(1, "recv_response failed.");
        return rv;
    }
    return 0;
}
