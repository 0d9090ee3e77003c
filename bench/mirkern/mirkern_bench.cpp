// Writes with the I/O port open and the N/W port closed (every write local and marked
// dirty): 1 MiB sequential and 4 KiB random, through the driver's core against direct
// writes of the same pattern to the DP loop device, in one run; then the CP writes that
// 10,000 unmirrored 4 KiB writes cost (bits gathered in the cache, one unit write per
// unit per flush) against one bitmap write per request.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mirkern_user.h"
#include "pg_driver.h"
#include "testloop.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr long kDpBytes = 512L << 20;

template <class T>
std::span<uint8_t> bytes(T& r) {
    return {reinterpret_cast<uint8_t*>(&r), sizeof r};
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void report(const char* what, size_t bytes_moved, double secs, size_t ops) {
    std::printf("%-40s %8.1f MiB/s %9.0f ops/s\n", what, bytes_moved / secs / (1 << 20),
                ops / secs);
}

}  // namespace

int main() {
    testloop::LoopDevice dp("/tmp/mirkern-bench-dp.img", kDpBytes),
        cp("/tmp/mirkern-bench-cp.img", 8L << 20);
    if (dp.device().empty() || cp.device().empty()) {
        std::fprintf(stderr, "mirkern_bench: no loop devices (run as root)\n");
        return 1;
    }
    const int dp_fd = open(dp.device().c_str(), O_RDWR | O_CLOEXEC);
    const int cp_fd = open(cp.device().c_str(), O_RDWR | O_CLOEXEC);
    struct stat dps {
    }, cps{};
    fstat(dp_fd, &dps);
    fstat(cp_fd, &cps);
    if (mkuser::load({{5}}) != 0) return 1;
    // Every return from here stops the driver's threads first: a thread still running at
    // the exit ends the bench in an abort.
    struct Unload {
        ~Unload() { mkuser::unload(); }
    } unload_at_return;
    mkuser::Caller caller;
    caller.fds = {{10, cp_fd}, {11, dp_fd}};
    PG_DRIVER_NETWORK_INFO net{0, PG_DRIVER_MAGIC, 100, 256, {0, 0, 0, 0, 1, 0}};
    mkuser::control(5, MIRKERN_NETWORK_INIT, bytes(net), caller);
    PG_DRIVER_NMP_INIT init{};
    init.magic = PG_DRIVER_MAGIC;
    init.major = static_cast<uint16_t>(major(dps.st_rdev));
    init.minor = static_cast<uint16_t>(minor(dps.st_rdev));
    init.cp_major = static_cast<uint16_t>(major(cps.st_rdev));
    init.cp_minor = static_cast<uint16_t>(minor(cps.st_rdev));
    init.bmp_blksize = 64;
    std::strcpy(init.nmp_path, "/dev/NMP5");
    init.cp_fd = 10;
    init.dp_fd = 11;
    init.sync_mode = 1;
    init.lastupdate_delay = 5;
    init.ip_version = 4;
    init.mdc_cnt = 1;
    init.isCurrent = 0;  // no threads: nothing listens on the three ports, which must differ
    init.port = 29051;
    init.hb_port = 29052;
    init.ack2port = 29053;
    mkuser::control(5, MIRKERN_NMP_INIT, bytes(init), caller);
    PG_DRIVER_NMP_SIZE size{0, kDpBytes / 1024, 64};
    mkuser::control(5, MIRKERN_SET_NMP_SIZE, bytes(size), caller);
    PG_DRIVE_PORT_OPERATE port{0, PG_PORT_IO, {}};
    mkuser::control(5, MIRKERN_OPEN_DRV_PORT, bytes(port), caller);
    if (init.error != PG_DRV_OK || port.error != PG_DRV_OK) {
        std::fprintf(stderr, "mirkern_bench: bring-up failed (0x%x)\n", init.error);
        for (const std::string& line : mkuser::log_lines())
            std::fprintf(stderr, "%s\n", line.c_str());
        return 1;
    }

    const int direct = open(dp.device().c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    void* aligned = nullptr;
    if (direct < 0 || posix_memalign(&aligned, 4096, 1 << 20) != 0) return 1;
    std::vector<uint8_t> mib(1 << 20, 0x5A), page(4096, 0xA5);
    std::memset(aligned, 0x5A, 1 << 20);

    const size_t seq = 256;  // 256 MiB
    auto t = Clock::now();
    for (size_t i = 0; i < seq; i++) mkuser::io(5, true, i * 2048, {std::span(mib)});
    report("driver: 1 MiB sequential", seq << 20, seconds_since(t), seq);
    t = Clock::now();
    for (size_t i = 0; i < seq; i++)
        if (pwrite(direct, aligned, 1 << 20, static_cast<off_t>(i << 20)) != 1 << 20) return 1;
    report("DP loop: 1 MiB sequential, direct", seq << 20, seconds_since(t), seq);

    std::mt19937_64 rng(55);
    std::uniform_int_distribution<uint64_t> pick(0, kDpBytes / 4096 - 1);
    const size_t random_ops = 10000;
    std::vector<uint64_t> at(random_ops);
    for (auto& a : at) a = pick(rng);
    const uint64_t cp_before = mkuser::write_count(cps.st_rdev);
    t = Clock::now();
    for (uint64_t a : at) mkuser::io(5, true, a * 8, {std::span(page)});
    report("driver: 4 KiB random", random_ops * 4096, seconds_since(t), random_ops);
    t = Clock::now();
    for (uint64_t a : at)
        if (pwrite(direct, aligned, 4096, static_cast<off_t>(a * 4096)) != 4096) return 1;
    report("DP loop: 4 KiB random, direct", random_ops * 4096, seconds_since(t), random_ops);

    // Let the bitmap writer finish its last flush, then count the CP writes of the random
    // run: stamps are written at most every lastupdate_delay seconds, the rest are units.
    PG_WAIT_BITMAP wait{0};
    mkuser::control(5, MIRKERN_WAIT_BITMAP_QUEUE, bytes(wait), caller);
    std::printf(
        "CP writes for %zu unmirrored 4 KiB writes: %llu (one per write: %zu)\n", random_ops,
        static_cast<unsigned long long>(mkuser::write_count(cps.st_rdev) - cp_before), random_ops);
    close(direct);
    std::free(aligned);
    close(dp_fd);
    close(cp_fd);
    return 0;
}
