// snmpmgr-probe: runs the trap listener for the tests and the bench.
//   snmpmgr-probe PORT [--block SECONDS] [--quiet]
// Starts the listener on PORT and prints "start ret=N"; every callback prints
// "callback size=N bytes=HEX" (with --quiet only a count, "callbacks=N", at the end), and
// with --block the callback then sleeps that long. Commands on stdin, one a line:
// "start" (a second start, prints "start ret=N"), "stop" (prints "stop ret=N ms=T"),
// "sleep S", "count" (prints "callbacks=N"); end of input ends the probe.
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "moxsnmpmgr.h"

namespace {

std::atomic<int> g_block{0};
std::atomic<long> g_count{0};
bool g_quiet = false;
std::mutex g_out;
uint16_t g_port = 0;

int on_trap(char* buf, int size) {
    g_count.fetch_add(1);
    if (!g_quiet) {
        std::string hex;
        static const char* d = "0123456789abcdef";
        for (int i = 0; i < size; ++i) {
            hex += d[static_cast<unsigned char>(buf[i]) >> 4];
            hex += d[static_cast<unsigned char>(buf[i]) & 15];
        }
        std::lock_guard<std::mutex> g(g_out);
        std::printf("callback size=%d bytes=%s\n", size, hex.c_str());
        std::fflush(stdout);
    }
    if (g_block.load() > 0) std::this_thread::sleep_for(std::chrono::seconds(g_block.load()));
    return 0;
}

void say(const std::string& line) {
    std::lock_guard<std::mutex> g(g_out);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: snmpmgr-probe PORT [--block SECONDS] [--quiet]\n");
        return 2;
    }
    g_port = static_cast<uint16_t>(std::atoi(argv[1]));
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--block") == 0 && i + 1 < argc) {
            g_block = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--quiet") == 0) {
            g_quiet = true;
        }
    }
    say("start ret=" + std::to_string(snmpmgr_start(htons(g_port), on_trap)) + "\n");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "start") {
            say("start ret=" + std::to_string(snmpmgr_start(htons(g_port), on_trap)) + "\n");
        } else if (line == "stop") {
            const auto t0 = std::chrono::steady_clock::now();
            const int ret = snmpmgr_stop();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count();
            say("stop ret=" + std::to_string(ret) + " ms=" + std::to_string(ms) + "\n");
        } else if (line.rfind("sleep ", 0) == 0) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(static_cast<long>(std::atof(line.c_str() + 6) * 1000)));
            say("slept\n");
        } else if (line == "count") {
            say("callbacks=" + std::to_string(g_count.load()) + "\n");
        }
    }
    say("callbacks=" + std::to_string(g_count.load()) + "\n");
    return 0;
}
