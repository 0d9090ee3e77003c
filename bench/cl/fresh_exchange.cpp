// One request on a fresh connection, as a command makes it, against two API servers by
// turns: the time from the connect to the first bytes of the answer, and the difference
// between the two servers run by run.
//
//   g++ -O2 -std=c++20 -Iserver/common/h -o fresh_exchange bench/cl/fresh_exchange.cpp
//   printf '11 0 names node1\n28 0 int 5\n' > /tmp/script
//   OLD/test-bin/moxapisv_host --script /tmp/script --port 39101 &
//   NEW/test-bin/moxapisv_host --script /tmp/script --port 39102 &
//   fresh_exchange 39101 39102 3000
//
// Each connection asks for the wait status (code 28 of the script) and is closed once the
// answer has begun; 2 ms pass between connections, as between a command's runs, so that the
// server's threads are asleep when the next one comes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "moxapi.h"

namespace {

// Microseconds to the answer's first bytes; negative when there was none.
double exchange(int port, const MOXAPI_HDR& request) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[4096];
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
              send(fd, &request, sizeof request, 0) == sizeof request &&
              recv(fd, buf, sizeof buf, 0) > 0;
    const auto t1 = std::chrono::steady_clock::now();
    close(fd);
    return ok ? std::chrono::duration<double, std::micro>(t1 - t0).count() : -1;
}

void report(const char* name, std::vector<double> t) {
    std::sort(t.begin(), t.end());
    double sum = 0;
    for (double x : t) sum += x;
    const size_t n = t.size();
    std::printf("%s median %.1f mean %.1f p10 %.1f p90 %.1f us\n", name, t[n / 2], sum / n,
                t[n / 10], t[n * 9 / 10]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fresh_exchange PORT_A PORT_B ROUNDS\n");
        return 2;
    }
    const int ports[2] = {std::atoi(argv[1]), std::atoi(argv[2])};
    const int rounds = std::atoi(argv[3]);
    if (rounds < 10) return 2;
    MOXAPI_HDR request{};
    std::memcpy(request.magicwd, "mox", 3);
    std::memcpy(request.version, "1.0", 3);
    std::strncpy(request.clsinfo.type, "bench", sizeof(request.clsinfo.type) - 1);
    request.code = static_cast<int32_t>(htonl(MOXAPI_WAITSTAT_GET));
    std::vector<double> times[2], diff;
    for (int i = 0; i < rounds; ++i) {
        double t[2];
        for (int k = 0; k < 2; ++k) {
            const int which = (i + k) % 2;  // each server goes first every other round
            t[which] = exchange(ports[which], request);
            if (t[which] < 0) {
                std::fprintf(stderr, "no answer on port %d\n", ports[which]);
                return 1;
            }
            usleep(2000);
        }
        times[0].push_back(t[0]);
        times[1].push_back(t[1]);
        diff.push_back(t[1] - t[0]);
    }
    report("A  ", times[0]);
    report("B  ", times[1]);
    report("B-A", diff);
    double mean = 0, var = 0;
    for (double x : diff) mean += x;
    mean /= rounds;
    for (double x : diff) var += (x - mean) * (x - mean);
    std::printf("B-A mean %.1f +- %.1f us (two standard errors)\n", mean,
                2 * std::sqrt(var / (rounds - 1) / rounds));
    return 0;
}
