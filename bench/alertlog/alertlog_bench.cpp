// Alert log timings inside the sandbox, one run, printed as a table: the ring writer on a
// full 10,000-slot log against plain O_SYNC appends, the search against grep | sort -r,
// and the build of all six indexes.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_tree.h"
#include "moxalertlog.h"
#include "moxxml.h"
#include "testloop.h"
#include "testproc.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string inst = bench_tree::kInstall;
constexpr int kSlots = 10000;

double secs_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

ALERT_RECORD_INFO record(uint32_t i) {
    ALERT_RECORD_INFO r{};
    r.alert_id = i + 1;
    std::snprintf(r.szServer, sizeof r.szServer, "node%u", i % 4);
    std::snprintf(r.szModType, sizeof r.szModType, "mod%u", i % 7);
    std::snprintf(r.szEventID, sizeof r.szEventID, "%u", i % 50);
    std::snprintf(r.szLevel, sizeof r.szLevel, "%u", i % 3 + 1);
    std::snprintf(r.szServerTime, sizeof r.szServerTime, "2026/01/%02u %02u:%02u:%02u.%03u",
                  1 + i / 86400 % 28, i / 3600 % 24, i / 60 % 60, i % 60, i % 1000);
    std::snprintf(r.szWriteTime, sizeof r.szWriteTime, "%s", r.szServerTime);
    std::snprintf(r.szAlertMessage, sizeof r.szAlertMessage, "alert number %u of the bench", i);
    return r;
}

// A full ring written slot by slot without index updates, then all six indexes built.
double fill_and_rebuild() {
    const int fd = open_file(alt_name_only, O_RDWR);
    ALERT_FILE_HEADER h{};
    read_alert_header(fd, &h);
    for (uint32_t i = 0; i < kSlots; ++i) {
        h.nCurCount = i;
        write_alert_record(fd, static_cast<int>(i), record(i), h, 1, 2);
    }
    close(fd);
    const auto t0 = Clock::now();
    recreate_index_files();
    const double took = secs_since(t0);
    const int next = get_nextto_write();
    const int lfd = open_file(alt_name_only, O_RDWR);
    read_alert_header(lfd, &h);
    h.nCurToWrite = static_cast<uint32_t>(next);
    h.isChanged = 0;
    write_alert_header(lfd, h, 1);
    close(lfd);
    return took;
}

double ring_rate(int writes) {
    const auto t0 = Clock::now();
    for (int i = 0; i < writes; ++i) {
        const ALERT_RECORD_INFO r = record(static_cast<uint32_t>(kSlots + i));
        if (udp_write_disk(reinterpret_cast<const char*>(&r), sizeof r, 0) != 0) return -1;
    }
    return writes / secs_since(t0);
}

double floor_rate(const std::string& dir, int writes) {
    const std::string path = dir + "/floor.alt";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_SYNC, 0644);
    char line[ALERT_RECORD_LINE_LEN];
    std::memset(line, 'x', sizeof line);
    line[sizeof line - 1] = '\n';
    const auto t0 = Clock::now();
    for (int i = 0; i < writes; ++i)
        if (write(fd, line, sizeof line) != static_cast<ssize_t>(sizeof line)) return -1;
    const double rate = writes / secs_since(t0);
    close(fd);
    fs::remove(path);
    return rate;
}

void search_times(double* first, double* again, double* shell) {
    ALERT_SEARCH_INFO c{};
    std::snprintf(c.szLevel, sizeof c.szLevel, "2");
    std::snprintf(c.szServer, sizeof c.szServer, "node1");
    ALERT_RECORD_INFO out[50];
    int size = 50;
    int page = 0;
    auto t0 = Clock::now();
    alert_search(c, &size, &page, out);
    *first = secs_since(t0) * 1000;
    size = 50;
    page = 1;
    t0 = Clock::now();
    alert_search(c, &size, &page, out);
    *again = secs_since(t0) * 1000;
    // The same condition over the text: level column at 163, server at 58.
    const std::string log = std::string(alt_path_only) + alt_name_only;
    t0 = Clock::now();
    testproc::run({"/bin/sh", "-c",
                   "grep -E '^.{58}node1 .{59}.{32}.{8}2 ' " + log +
                       " | cut -c35-58 | sort -r | head -50 >/dev/null"});
    *shell = secs_since(t0) * 1000;
}

void measure(const char* where, const std::string& dir, int writes) {
    fs::create_directories(dir);
    const double rebuild = fill_and_rebuild();
    const double ring = ring_rate(writes);
    const double floor = floor_rate(dir, writes);
    double first = 0, again = 0, shell = 0;
    search_times(&first, &again, &shell);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf(
        "%-6s ring %8.1f rec/s  O_SYNC append %9.1f rec/s  search %7.1f ms (page 2: %5.1f ms)"
        "  grep|sort -r %7.1f ms  rebuild %6.2f s  peak RSS %ld kB\n",
        where, ring, floor, first, again, shell, rebuild, ru.ru_maxrss);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("MOX_IN_SANDBOX") == nullptr) {
        std::fprintf(stderr, "run inside tests/tools/mox-sandbox\n");
        return 2;
    }
    const int writes = argc > 1 ? std::atoi(argv[1]) : 500;
    bench_tree::write_one_server("bench1", 29101, 29102);
    testfile::write_file(inst + "/etc/mox.conf", "<root><dummyconf>0</dummyconf></root>\n");
    tckconf = 100;
    init_global_var();
    if (config_alert() != 0) return 1;
    alt_max_count = kSlots;
    std::printf("alert log, %d-slot ring, %d writes into the full ring\n", kSlots, writes);
    measure("tmpfs", std::string(alt_path_only), writes);

    testloop::LoopDevice dev("/tmp/alertlog-bench.img", 256L << 20);
    if (dev.device().empty() || testproc::run({"/sbin/mkfs.ext4", "-q", "-F", dev.device()}) != 0)
        return 1;
    fs::remove_all(inst + "/alert");
    fs::create_directories(inst + "/alert");
    if (mount(dev.device().c_str(), (inst + "/alert").c_str(), "ext4", 0, nullptr) != 0) return 1;
    measure("ext4", std::string(alt_path_only), writes);
    umount2((inst + "/alert").c_str(), MNT_DETACH);
    return 0;
}
