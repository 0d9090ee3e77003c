// Cost of one trace record of the ring file (memory ring, one data write, one header
// write, three seeks) against a plain O_APPEND write of the same record text.
//
//   srad_ring_bench [records] [directory]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tamsel_ring.h"

namespace {

double ns_per(std::chrono::steady_clock::duration d, int n) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / n;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 200000;
    const std::string dir = argc > 2 ? argv[2] : "/tmp";
    const std::string ring = dir + "/bench_ring.log";
    const std::string plain = dir + "/bench_plain.log";
    ::unlink(ring.c_str());
    ::unlink(plain.c_str());
    // A typical daemon line, as the exec pass writes two per call.
    const char* text = "EXEC EVENT start. [service=_bi_srmonitor, entry=monitor]";
    if (tamsel_open_trace(ring.c_str(), 30 * 1048576) != 0) return 1;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) tamsel_trace("%s", text);
    const auto ring_time = std::chrono::steady_clock::now() - start;
    tamsel_close_trace();

    int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    char record[256];
    const int len = std::snprintf(record, sizeof record, "\nNO=%5.5d:%s\n%s\n", 1,
                                  "12/28 23:00:00.000  ", text);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        if (::write(fd, record, static_cast<size_t>(len)) != len) return 1;
    }
    const auto plain_time = std::chrono::steady_clock::now() - start;
    ::close(fd);
    std::printf("records %d of %d bytes\n", n, len);
    std::printf("ring trace record   %8.0f ns\n", ns_per(ring_time, n));
    std::printf("plain O_APPEND write %8.0f ns\n", ns_per(plain_time, n));
    ::unlink(ring.c_str());
    ::unlink(plain.c_str());
    return 0;
}
