// Measures CPInitialize of a 512-byte-sector partition with a 1 MB bitmap (size check,
// bitmap cleared by byte writes through a buffered stream, every field, the heartbeat
// slots, each with its sync) against dd writing one megabyte of zeros at the bitmap's
// offset with a sync of its own. Makes loop devices: run it inside a sandbox
// (bench/mdadmn/run.sh).
#include <chrono>
#include <cstdio>
#include <string>

#include "cs_child.h"
#include "cs_run.h"
#include "mdadmn.h"
#include "testloop.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 20;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main() {
    testloop::LoopDevice cp("/tmp/cp-bench.img", 4L << 20, 512);
    testloop::LoopDevice dp("/tmp/dp-bench.img", 4L << 20, 512);
    if (cp.device().empty() || dp.device().empty()) {
        std::fprintf(stderr, "no loop devices\n");
        return 1;
    }
    const auto dd = cs::find_program("dd");
    if (!dd) {
        std::fprintf(stderr, "no dd\n");
        return 1;
    }
    int code = 0;
    const auto i0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        if (!CPInitialize(cp.device().c_str(), dp.device().c_str(), 1, &code)) {
            std::fprintf(stderr, "CPInitialize failed: 0x%x\n", static_cast<unsigned>(code));
            return 1;
        }
    }
    const auto i1 = Clock::now();
    cs::ChildSpec spec;
    spec.path = *dd;
    spec.argv = {"dd",         "if=/dev/zero",     "of=" + cp.device(),  "bs=1M",      "count=1",
                 "seek=10240", "oflag=seek_bytes", "conv=notrunc,fsync", "status=none"};
    const auto d0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        if (!cs::run_child(spec).ok()) {
            std::fprintf(stderr, "dd failed\n");
            return 1;
        }
    }
    const auto d1 = Clock::now();
    std::printf("CPInitialize, 1 MB bitmap: %.2f ms\n", ms(i1 - i0) / kRounds);
    std::printf("dd bs=1M count=1 at the bitmap offset: %.2f ms\n", ms(d1 - d0) / kRounds);
    return 0;
}
