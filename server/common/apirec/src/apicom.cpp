// Whole-message send and receive over a TCP socket, code names, and the traced message
// converters. Sends never raise SIGPIPE: a peer that went away must not end the host daemon.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apicom.h"
#include "apiconv.h"
#include "moxtrace.h"

// Moves messages whose fixed header announces the payload length. On receipt the header is read
// first, its marker and length are checked, and only then is a buffer sized from it and filled
// under the same deadline; sending checks the arguments and loops until the bytes are handed over.
// Both directions carry network-order bytes and convert nothing, so a sender runs api_hton or
// param_hton before send_data, and a receiver runs api_ntoh or param_ntoh after recv_data. Socket
// failures are traced where they are found and returned as base plus an APICOM code.
#define TR(level, ...) trace4(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// Indexed by the low 28 bits of a code, so position is meaning: GRP_START sits at index 2 and
// names 0x10000002. A null entry marks a number without a name; deleting one instead would shift
// each later name by one.
const char* const request_names[] = {
    nullptr,
    "RC_TALK",
    "GRP_START",
    "GRP_STOP",
    "GRP_MOVE",
    "GRP_FAILOVER",
    "GRP_RESTART",
    "RSC_RESTART",
    "SRV_STOP",
    "ALLSRV_STOP",
    "TO_EXTEND",
    "ALLTO_EXTEND",
    "SRV_ENUM",
    "GRP_ENUM",
    "RSC_ENUM",
    "MON_ENUM",
    "IC_ENUM",
    "CLSINFO_GET",
    "SRVINFO_GET",
    "GRPINFO_GET",
    "RSCINFO_GET",
    "MONINFO_GET",
    "ICINFO_GET",
    "SRVSTAT_GET",
    "SRVSTAT_ALL_GET",
    "GRPSTAT_GRP_GET",
    "GRPSTAT_SRV_GET",
    "GRPSTAT_ALL_GET",
    "GRPSTAT_RSC_GET",
    "RSCSTAT_RSC_GET",
    "RSCSTAT_SRV_GET",
    "MONSTAT_MON_GET",
    "MONSTAT_SRV_GET",
    "MONSTAT_ALL_GET",
    "ICSTAT_GET",
    "WAITSTAT_GET",
    nullptr,
    "MDAGENTINFO_GET",
    "RSCPROP_GET",
    "MONPROP_GET",
    "RSCPARAM_GET",
    "MONPARAM_GET",
    "CLSADDINFO_GET",
    "MDAGENTADDINFO_GET",
    "MON_CTRL",
    "SRVMON_CTRL",
    "SRVINFO_GET_EX",
    "CLSSTAT_GET",
    "MGIPINFO_GET",
    "RSC_START",
    "RSC_RESTART_EX",
    "CLSINFO_GET_EX",
    "SRVSTAT_GET_EX",
    "SRVSTAT_ALL_GET_EX",
    "NP_ENUM",
    "NPINFO_GET",
    "NPPINGINFO_GET",
    "NPSTAT_GET",
    nullptr,
    "RSC_STOP",
    "RSCCOM_GET",
    "RSCVALS_GET",
    "MONCOM_GET",
    "MONVALS_GET",
    "EVENT_SET",
    "SRV_ACTION",
    "SRVADDINFO_GET",
    "SRVGRP_ENUM",
    "SRVGRP_SRV_ENUM",
    "CLSADDINFO_GET_EX",
    "CPUFREQ_SET",
    "CPUFREQ_GET",
    "ALLGRP_FAILOVER",
    "GRP_MIGRATE",
    "MONRET_SRV_GET",
    "GRP_SRVGRP_ENUM",
    nullptr,
    nullptr,
    "MONSTAT_MON_GET_EX",
    "MONSTAT_SRV_GET_EX",
    "MONSTAT_ALL_GET_EX",
    "CLSJRAINFO_GET",
    "GRPWAIT_CANCEL",
    "MONCOM_GET_EX",
    "TIMEINFO_SRV_GET",
    "TIMEINFO_GRP_GET",
    "TIMEINFO_MON_GET",
    "TIMEINFO_CLEAR",
    "TIMEINFO_DELIVER",
    "MONRET_MON_GET",
    "RSC_DEPENDENCY_GET",
    "SRVTIMEINFO_GET",
    "FAST_TIMEOUT",
    "OCWMINFO_SET",
};
// 0x5e entries give a last index of 0x5d, OCWMINFO_SET. A name dropped or added by accident stops
// the build here.
static_assert(sizeof(request_names) / sizeof(request_names[0]) == 0x5e);

const char* request_name(uint32_t low) {
    if (low >= sizeof(request_names) / sizeof(request_names[0])) return nullptr;
    return request_names[low];
}

}  // namespace

// The top four bits select request or reply, the rest index the shared name table. A foreign top
// digit, an index past the table and a null entry all end in the "unknown" text, so 0x30000001
// gives "unknown CMD=0x30000001".
char* make_szcode(int32_t code, char* buf) {
    auto u = static_cast<uint32_t>(code);
    const char* name = nullptr;
    const char* prefix = "";
    if ((u & 0xf0000000u) == MOXAPI_REQ_BASE) {
        name = request_name(u & 0x0fffffffu);
    } else if ((u & 0xf0000000u) == MOXAPI_RES_BASE) {
        prefix = "RES_";
        // The reply to RSC_START has the low part of the unused request 0x1000003a; the low part
        // of RSC_START itself answers nothing.
        if (u == 0x2000003au)
            name = "RSC_START";
        else if (u != 0x20000031u)
            name = request_name(u & 0x0fffffffu);
    }
    if (name != nullptr)
        std::snprintf(buf, APICOM_SZCODE_LEN, "%s%s", prefix, name);
    else
        std::snprintf(buf, APICOM_SZCODE_LEN, "unknown CMD=%#x", u);
    return buf;
}

int get_hostname(char* name, int base) {
    char host[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte still ends a name that was
    // cut to fit. On failure the caller's buffer is left untouched.
    if (gethostname(host, sizeof(host) - 1) != 0) {
        TR(1, "gethostname() failed(%d).", errno);
        return base + APICOM_OTHER;
    }
    if (char* dot = std::strchr(host, '.')) *dot = '\0';
    std::memset(name, 0, 256);
    std::memcpy(name, host, std::strlen(host));
    return 0;
}

int64_t apicom_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// send may take only part of the data, so the loop advances by what was accepted: of 100 bytes
// with 60 taken, the next round offers 40. A size of 0 returns 0 without using the socket.
int tcp_send(int sock, const void* data, size_t size, int base) {
    auto* p = static_cast<const uint8_t*>(data);
    size_t left = size;
    while (left > 0) {
        ssize_t n = send(sock, p, left, MSG_NOSIGNAL);
        if (n < 0) {
            TR(1, "send(%d %#lx %zu) failed(%d).", sock, reinterpret_cast<unsigned long>(p), left,
               errno);
            return base + APICOM_SOCK;
        }
        if (n == 0) {
            TR(8, "disconnect(%d).", sock);
            return base + APICOM_DISCON;
        }
        // Keeps the unsigned subtraction below from wrapping round to a huge remainder.
        if (static_cast<size_t>(n) > left) {
            TR(1, "sended(%zd) size is illegal(%zu).", n, left);
            return base + APICOM_OTHER;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

// With a deadline, what has arrived is taken without waiting first (a message's head and
// body mostly come together, after the caller's own wait): the poll is made only when
// nothing is there.
int tcp_recv(int sock, void* data, size_t size, int base, int64_t deadline_ms,
             void (*each_second)()) {
    auto* p = static_cast<uint8_t*>(data);
    size_t left = size;
    while (left > 0) {
        // Without a deadline this call itself blocks, and the poll and each_second below are not
        // reached. With one, an empty socket reports EAGAIN and the wait moves to poll, where it
        // can be bounded.
        ssize_t n = recv(sock, p, left, deadline_ms != 0 ? MSG_DONTWAIT : 0);
        if (n < 0 && deadline_ms != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The deadline is an absolute time, so a peer that trickles single bytes does not
            // extend it. What is left is worked out anew on each empty read.
            int64_t wait = deadline_ms - apicom_now_ms();
            // Long waits are cut into one-second slices for the callback. With 2500 ms left, poll
            // waits 1000, calls back, waits 1000, calls back, then waits the last 500 in one piece
            // and times out.
            const bool sliced = each_second != nullptr && wait > 1000;
            pollfd pfd{sock, POLLIN, 0};
            int r = wait > 0 ? poll(&pfd, 1, static_cast<int>(sliced ? 1000 : wait)) : 0;
            if (r == 0 && sliced) {
                each_second();
                continue;
            }
            if (r == 0) {
                TR(2, "recv(%d) timed out with %zu of %zu bytes missing.", sock, left, size);
                return base + APICOM_TIMEOUT;
            }
            if (r < 0) {
                TR(1, "poll(%d) failed(%d).", sock, errno);
                return base + APICOM_SOCK;
            }
            // poll also wakes for a hang-up or a socket error, so readiness is not taken as data:
            // the next recv tells which it was.
            continue;
        }
        if (n < 0) {
            TR(1, "recv(%d %#lx %zu) failed(%d).", sock, reinterpret_cast<unsigned long>(p), left,
               errno);
            return base + APICOM_SOCK;
        }
        if (n == 0) {
            TR(8, "disconnect(%d).", sock);
            return base + APICOM_DISCON;
        }
        if (static_cast<size_t>(n) > left) {
            TR(1, "received(%zd) size is illegal(%zu).", n, left);
            return base + APICOM_OTHER;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

// The message must already be in network order, and size must be the header plus the payload
// length written in it, because recv_data on the other side counts by that header field alone.
int send_data(int sock, const void* msg, size_t size, int base) {
    if (msg == nullptr || size == 0) {
        TR(1, "data size is 0.");
        return base + APICOM_OTHER;
    }
    if (size < MOXAPI_HDR_SIZE) {
        TR(1, "data size is less than header size.");
        return base + APICOM_OTHER;
    }
    if (sock == -1) {
        TR(1, "invalid socket.");
        return base + APICOM_SOCK;
    }
    return tcp_send(sock, msg, size, base);
}

int recv_data(int sock, void** msg, size_t* size, int base, const APICOM_RECV_LIMITS* limits) {
    *msg = nullptr;
    *size = 0;
    int64_t deadline = 0;
    // One deadline covers header and payload together: with 5000 ms allowed and 3000 spent on the
    // header, the payload has 2000 left.
    if (limits != nullptr && limits->timeout_ms > 0)
        deadline = apicom_now_ms() + limits->timeout_ms;

    MOXAPI_HDR hdr{};
    void (*each_second)() = limits != nullptr ? limits->each_second : nullptr;
    if (int rc = tcp_recv(sock, &hdr, sizeof(hdr), base, deadline, each_second); rc != 0) return rc;
    char szcode[APICOM_SZCODE_LEN];
    TR(16, "receive header(%s) success.",
       make_szcode(static_cast<int32_t>(ntohl(static_cast<uint32_t>(hdr.code))), szcode));
    // Checked before the length field is used, so a stream that does not start with the marker
    // cannot decide how much is allocated.
    if (std::memcmp(hdr.magicwd, MOXAPI_MAGIC, 3) != 0) {
        TR(1, "invalid header.");
        return base + APICOM_PARAM;
    }
    uint32_t payload = ntohl(hdr.size);
    // The refused payload stays in the socket, so another recv_data on the same connection would
    // read payload bytes as a header. Without limits no maximum applies.
    if (limits != nullptr && payload > limits->max_payload) {
        TR(1, "payload size(%u) exceeds the limit(%u).", payload, limits->max_payload);
        return base + APICOM_RANGE;
    }
    size_t total = sizeof(hdr) + static_cast<size_t>(payload);
    void* buf = std::calloc(1, total);
    if (buf == nullptr) {
        TR(1, "calloc(1 %zu) failed(%d).", total, errno);
        return base + APICOM_ALLOC;
    }
    // The header is copied as it arrived; only local copies of its code and size were converted.
    // The buffer handed out is therefore wholly in network order.
    std::memcpy(buf, &hdr, sizeof(hdr));
    if (payload != 0) {
        if (int rc = tcp_recv(sock, static_cast<uint8_t*>(buf) + sizeof(hdr), payload, base,
                              deadline, each_second);
            rc != 0) {
            std::free(buf);
            return rc;
        }
    }
    *msg = buf;
    *size = total;
    return 0;
}

void api_hton(void* msg) {
    if (msg == nullptr) {
        TR(1, "invalid parameter.");
        return;
    }
    // Saved first because the conversion swaps the header even for an unknown code, and the trace
    // needs the host-order value.
    int32_t code = static_cast<MOXAPI_HDR*>(msg)->code;
    if (apiconv::convert_message(msg, apiconv::Dir::hton) == -1)
        TR(1, "invalid CMD=%#x.", static_cast<unsigned>(code));
}

void api_ntoh(void* msg) {
    if (msg == nullptr) {
        TR(1, "invalid parameter.");
        return;
    }
    // Here the code is read after the conversion, which is when the header is in host order.
    if (apiconv::convert_message(msg, apiconv::Dir::ntoh) == -1)
        TR(1, "invalid CMD=%#x.", static_cast<unsigned>(static_cast<MOXAPI_HDR*>(msg)->code));
}

// The caller passes type because the generic converter leaves the payload of parameter replies
// alone; only type 1 has its first word swapped.
void param_hton(void* msg, uint32_t type) {
    if (msg == nullptr) {
        TR(1, "invalid parameter.");
        return;
    }
    apiconv::convert_param_message(msg, type, apiconv::Dir::hton);
}

void param_ntoh(void* msg, uint32_t type) {
    if (msg == nullptr) {
        TR(1, "invalid parameter.");
        return;
    }
    apiconv::convert_param_message(msg, type, apiconv::Dir::ntoh);
}
