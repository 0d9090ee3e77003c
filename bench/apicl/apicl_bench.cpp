// One client thread, as fast as it can for a fixed time each:
//   handle   apicl_waitstat_get on one open connection
//   connect  apiclw_waitstat_get (connect, query, close per call)
//   raw      a 76-byte request and 80-byte reply over one plain loopback TCP connection
// Prints round trips per second and latency percentiles.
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
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apicl.h"
#include "apisv.h"
#include "bench_tree.h"
#include "shmnm.h"

namespace {

constexpr uint16_t API_PORT = 29211;
constexpr uint16_t RAW_PORT = 29212;
constexpr size_t REQ = MOXAPI_HDR_SIZE;
constexpr size_t REP = MOXAPI_HDR_SIZE + 4;
using Clock = std::chrono::steady_clock;

int answer(int code, void*, int, void** out, int* outsize) {
    if (code == 11) {  // the server enumeration run at start: a count and the names
        *outsize = 4 + static_cast<int>(sizeof(MOX_NAME));
        *out = std::calloc(1, static_cast<size_t>(*outsize));
        *static_cast<int32_t*>(*out) = 1;
        std::strcpy(static_cast<char*>(*out) + 4, "bench");
        return 0;
    }
    *out = std::calloc(1, 4);
    *outsize = 4;
    if (code == 28) *static_cast<uint32_t*>(*out) = 1;
    return 0;
}

bool full(int fd, void* p, size_t n, bool out) {
    auto* b = static_cast<uint8_t*>(p);
    while (n > 0) {
        ssize_t r = out ? send(fd, b, n, MSG_NOSIGNAL) : recv(fd, b, n, 0);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void raw_server(int lsock) {
    int fd = accept(lsock, nullptr, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    uint8_t req[REQ], rep[REP] = {};
    while (full(fd, req, REQ, false) && full(fd, rep, REP, true)) {
    }
    close(fd);
}

struct Result {
    double rate, p50, p99;
    long failed;
};

Result drive(double seconds, const std::function<int()>& call) {
    std::vector<double> lat;
    long failed = 0;
    auto end = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto start = Clock::now();
    while (Clock::now() < end) {
        auto t = Clock::now();
        if (call() != 0) ++failed;
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(lat.begin(), lat.end());
    return {static_cast<double>(lat.size()) / took, lat[lat.size() / 2], lat[lat.size() * 99 / 100],
            failed};
}

void print(const char* what, const Result& r) {
    std::printf("%-34s %10.0f /s   p50 %7.1f us   p99 %7.1f us%s\n", what, r.rate, r.p50, r.p99,
                r.failed != 0 ? "   (failures!)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    bench_tree::write_one_server("bench", API_PORT, 29213);
    if (int rc = apisv_init(answer); rc != 0) {
        std::fprintf(stderr, "apisv_init failed(%#x)\n", static_cast<unsigned>(rc));
        return 1;
    }
    if (int rc = apicl_init("bench"); rc != 0) {
        std::fprintf(stderr, "apicl_init failed(%#x)\n", static_cast<unsigned>(rc));
        return 1;
    }
    void* h = nullptr;
    if (int rc = apicl_connect("localhost", &h); rc != 0) {
        std::fprintf(stderr, "apicl_connect failed(%#x)\n", static_cast<unsigned>(rc));
        return 1;
    }
    uint32_t stat = 0;
    print("status query, open handle",
          drive(seconds, [&] { return apicl_waitstat_get(h, &stat); }));
    apicl_close(h);
    print("status query, connect per call",
          drive(seconds, [&] { return apiclw_waitstat_get("localhost", &stat); }));
    // With the node manager's segment present, as on a running server.
    bool nm = shmnm_create() == 0 && shmnm_attach() == 0 && shmnm_addnode("bench", 0) == 0 &&
              shmnm_addhbrsc("lanhb", "lanhb1", 0) == 0 &&
              shmnm_sethbrscsvstat("lanhb", "lanhb1", 0, 1) == 0;
    if (nm)
        print("  same, node-manager segment present",
              drive(seconds, [&] { return apiclw_waitstat_get("localhost", &stat); }));
    apicl_term("bench");
    apisv_term();

    int lsock = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lsock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(RAW_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lsock, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lsock, 1) != 0) {
        std::perror("raw listen");
        return 1;
    }
    std::thread srv(raw_server, lsock);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    uint8_t req[REQ] = {}, rep[REP];
    print("raw loopback round trip (76/80 B)", drive(seconds, [&] {
              return full(fd, req, REQ, true) && full(fd, rep, REP, false) ? 0 : 1;
          }));
    close(fd);
    srv.join();
    close(lsock);
    return 0;
}
