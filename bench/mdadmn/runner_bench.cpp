// Measures the library's command runner on a file-system check and a mount of a 1 GB ext4
// loop device (each round: fsck, mount, umount) against the same programs started bare by
// cs::run_child. The runner adds the PATH look-up, the process group, the drained output
// and the judgement; the library's log is not opened, so logging is not counted. Makes
// loop devices and mounts: run it inside a sandbox (bench/mdadmn/run.sh).
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "admn_runner.h"
#include "cs_child.h"
#include "cs_fd.h"
#include "cs_run.h"
#include "testloop.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 10;
constexpr const char* kMnt = "/tmp/runner-bench-mnt";

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

bool bare(const std::vector<std::string>& argv) {
    const auto program = cs::find_program(argv[0]);
    if (!program) return false;
    cs::ChildSpec spec;
    spec.path = *program;
    spec.argv = argv;
    // The runner reads the output; bare, it goes nowhere.
    const cs::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    spec.stdio[1] = null.get();
    spec.stdio[2] = null.get();
    const cs::ChildResult r = cs::run_child(spec);
    return r.end == cs::ChildEnd::exited && r.value <= 1;
}

bool runner(const std::vector<std::string>& argv, int cmdid) {
    mdadmn::PG_CMD_INFO cmd;
    cmd.argv = argv;
    cmd.cmdid = cmdid;
    cmd.timeout = 300;
    return mdadmn::moxthread(&cmd) && cmd.ret == MDADMN_OK;
}

}  // namespace

int main() {
    testloop::LoopDevice dp("/tmp/runner-bench.img", 1L << 30, 512);
    if (dp.device().empty()) {
        std::fprintf(stderr, "no loop device\n");
        return 1;
    }
    const std::string dev = dp.device();
    ::mkdir(kMnt, 0755);
    if (!bare({"mkfs.ext4", "-q", "-F", dev})) {
        std::fprintf(stderr, "mkfs.ext4 failed\n");
        return 1;
    }
    const std::vector<std::string> fsck = {"fsck", "-t", "ext4", "-f", "-y", dev};
    const std::vector<std::string> mount = {"mount", "-t", "ext4", dev, kMnt};
    const std::vector<std::string> umount = {"umount", kMnt};

    const auto b0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        if (!bare(fsck) || !bare(mount) || !bare(umount)) {
            std::fprintf(stderr, "bare commands failed\n");
            return 1;
        }
    }
    const auto b1 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        if (!runner(fsck, mdadmn::CMD_KIND_FSCK) || !runner(mount, mdadmn::CMD_KIND_MOUNT) ||
            !runner(umount, mdadmn::CMD_KIND_UMOUNT)) {
            std::fprintf(stderr, "runner failed\n");
            return 1;
        }
    }
    const auto r1 = Clock::now();
    std::printf("fsck + mount + umount, 1 GB ext4, bare: %.2f ms\n", ms(b1 - b0) / kRounds);
    std::printf("fsck + mount + umount, 1 GB ext4, runner: %.2f ms\n", ms(r1 - b1) / kRounds);
    return 0;
}
