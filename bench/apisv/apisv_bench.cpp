// 15 clients, each on its own connection, send GRP_START requests (76 + 260 bytes) and wait
// for the 76-byte reply, as fast as they can for a fixed time: once against the API server
// with a callback that does nothing, once against a plain thread-per-connection TCP echo
// that reads the same request and writes the same reply. Prints requests per second and
// the latency percentiles of each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "apisv.h"
#include "bench_tree.h"
#include "moxapi.h"

namespace {

constexpr int CLIENTS = 15;
constexpr uint16_t API_PORT = 29201;
constexpr uint16_t ECHO_PORT = 29202;
constexpr size_t REQ = MOXAPI_HDR_SIZE + 260;
constexpr size_t REP = MOXAPI_HDR_SIZE;
using Clock = std::chrono::steady_clock;

int noop(int code, void*, int, void** out, int* outsize) {
    if (code == 11) {  // the server enumeration run at start
        *out = std::calloc(1, 4);
        *outsize = 4;
    }
    return 0;
}

bool full(int fd, void* p, size_t n, bool send_it) {
    auto* b = static_cast<uint8_t*>(p);
    while (n > 0) {
        ssize_t r = send_it ? send(fd, b, n, MSG_NOSIGNAL) : recv(fd, b, n, 0);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

int connect_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

struct Result {
    double rate;
    double p50, p99, max;
};

Result drive(uint16_t port, double seconds) {
    std::vector<std::vector<double>> lat(CLIENTS);
    std::atomic<long> done{0};
    auto end = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int c = 0; c < CLIENTS; ++c) {
        threads.emplace_back([&, c] {
            int fd = connect_to(port);
            uint8_t req[REQ] = {};
            auto* h = reinterpret_cast<MOXAPI_HDR*>(req);
            std::memcpy(h->magicwd, "mox", 3);
            std::memcpy(h->clsinfo.type, "bench", 5);
            h->code = static_cast<int32_t>(htonl(MOXAPI_GRP_START));
            h->size = h->allsize = htonl(260);
            std::snprintf(reinterpret_cast<char*>(req + MOXAPI_HDR_SIZE), 256, "group%d", c);
            uint8_t rep[REP];
            while (Clock::now() < end) {
                auto t0 = Clock::now();
                if (!full(fd, req, REQ, true) || !full(fd, rep, REP, false)) break;
                lat[c].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                ++done;
            }
            close(fd);
        });
    }
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
        return all.empty() ? 0 : all[static_cast<size_t>(p * (all.size() - 1))];
    };
    return {static_cast<double>(done) / elapsed, pct(0.5), pct(0.99), all.empty() ? 0 : all.back()};
}

void echo_server(int lsock) {
    for (;;) {
        int fd = accept(lsock, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([fd] {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            uint8_t req[REQ];
            uint8_t rep[REP] = {};
            while (full(fd, req, REQ, false)) {
                std::memcpy(rep, req, REP);
                if (!full(fd, rep, REP, true)) break;
            }
            close(fd);
        }).detach();
    }
}

void print(const char* what, const Result& r) {
    std::printf("%-28s %10.0f req/s   p50 %7.1f us   p99 %7.1f us   max %8.1f us\n", what, r.rate,
                r.p50, r.p99, r.max);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    std::system("ip link set lo up 2>/dev/null");

    bench_tree::write_one_server("bench", API_PORT, 29203);
    if (int rc = apisv_init(noop); rc != 0) {
        std::fprintf(stderr, "apisv_init failed(%#x)\n", static_cast<unsigned>(rc));
        return 1;
    }
    int lsock = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lsock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ECHO_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lsock, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lsock, 64) != 0) {
        std::perror("echo listen");
        return 1;
    }
    std::thread(echo_server, lsock).detach();

    std::printf("%d clients, %.1f s each, request %zu bytes, reply %zu bytes\n", CLIENTS, seconds,
                REQ, REP);
    print("API server, no-op callback", drive(API_PORT, seconds));
    print("plain TCP echo", drive(ECHO_PORT, seconds));
    apisv_term();
    return 0;
}
