// Measures one control-call wrapper of libmoxmdfunc (TarvosGetBlkSize: open the node, the
// call through the driver seam, the answer judged, the node closed) against the bare call
// on the same mirkern-sim (one request on the simulator's socket), both answered by the
// driver core. Starts its own simulator: run it only inside a sandbox (bench/mdfunc/run.sh).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mdfunc_ioctl.h"
#include "moxxml.h"
#include "sim_wire.h"
#include "testfile.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 2000;
const std::string kSocket = std::string(MOXXML_DEFAULT_INSTPATH) + "/work/mirkern.sock";

double per_call_us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / kCalls;
}

}  // namespace

int main() {
    const char* build = std::getenv("MOX_BUILD_DIR");
    const std::string sim = std::string(build != nullptr ? build : ".") + "/test-bin/mirkern-sim";
    std::filesystem::create_directories(std::string(MOXXML_DEFAULT_INSTPATH) + "/work");
    testfile::write_file("/tmp/NMP1", "");
    const pid_t pid = fork();
    if (pid == 0) {
        execl(sim.c_str(), sim.c_str(), "--socket", kSocket.c_str(), "--log", "/tmp/mirkern.log",
              "nmp_minor=1", static_cast<char*>(nullptr));
        _exit(127);
    }
    struct stat st {};
    for (int i = 0; i < 2000 && stat(kSocket.c_str(), &st) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int size = 0, code = 0;
    auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) TarvosGetBlkSize("/tmp/NMP1", &size, &code);
    const auto wrapped = Clock::now() - start;

    const mksim::Header h{mksim::kMagic, static_cast<uint32_t>(mksim::Op::control), 1, 14, 0, 0, 8};
    const uint8_t record[8] = {};
    int32_t result = 0;
    std::vector<uint8_t> data;
    start = Clock::now();
    for (int i = 0; i < kCalls; ++i) mksim::ask(kSocket, h, record, result, data);
    const auto bare = Clock::now() - start;

    std::printf("TarvosGetBlkSize through the seam: %.1f us a call (code 0x%x)\n",
                per_call_us(wrapped), code);
    std::printf("bare call 14 on the simulator's socket: %.1f us a call\n", per_call_us(bare));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return 0;
}
