// The disk heartbeat's transfer worker against a CP whose read or write hangs (a file on the
// hanging test file system): the cycle ends by its limit, a later cycle waits on the worker
// left behind instead of starting another, and once the disk answers again the transfer
// goes through and the worker is gone.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "admn_diskhb_io.h"
#include "testfile.h"
#include "testwait.h"

namespace {

using namespace mdadmn::hb;

int threads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

TEST(DiskHbWorker, HungTransferEndsByItsLimitAndIsWaitedOnAfter) {
    std::filesystem::create_directories("/tmp/hbw-back");
    std::filesystem::create_directories("/tmp/hbw");
    const std::string area(4096, 'c');
    testfile::write_file("/tmp/hbw-back/cp", area);
    const std::string hangfs = std::string(std::getenv("MOX_BUILD_DIR")) + "/test-bin/hangfs";
    const pid_t fs = fork();
    if (fs == 0) {
        execl(hangfs.c_str(), "hangfs", "/tmp/hbw-back", "/tmp/hbw", "/tmp/hbw-ctl", nullptr);
        _exit(127);
    }
    ASSERT_GT(fs, 0);
    ASSERT_TRUE(testwait::eventually([] {
        struct stat m {
        }, parent{};
        return stat("/tmp/hbw", &m) == 0 && stat("/tmp", &parent) == 0 && m.st_dev != parent.st_dev;
    }));
    struct Case {
        const char* hold;
        bool write;
    };
    for (const Case& c : {Case{"read", false}, Case{"write", true}}) {
        SCOPED_TRACE(c.hold);
        const int fd = open("/tmp/hbw/cp", O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        AlignedBuffer buf(4096, 4096);
        std::memset(buf.get(), c.write ? 'w' : 0, 4096);
        const TransferSpec spec{fd, buf.get(), 0, 4096, c.write, 4096};
        std::shared_ptr<Transfer> pending;
        const int before = threads();
        testfile::write_file("/tmp/hbw-ctl", std::string(c.hold) + "\n");

        const auto start = std::chrono::steady_clock::now();
        Outcome o = run_worker(pending, spec, 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(o.started);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.flag, kTransferring);
        EXPECT_EQ(threads(), before + 1);  // the worker left behind

        // Still hung: waited on, no second worker.
        o = run_worker(pending, spec, 1);
        EXPECT_TRUE(o.started);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.flag, kTransferring);
        EXPECT_EQ(threads(), before + 1);

        // The disk answers again: the next cycle's transfer succeeds and no worker is left.
        testfile::write_file("/tmp/hbw-ctl", "");
        o = run_worker(pending, spec, 5);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.error, MDADMN_OK);
        EXPECT_TRUE(testwait::eventually([&] { return threads() == before; }));
        if (c.write)
            EXPECT_EQ(testfile::read_file("/tmp/hbw-back/cp"), std::string(4096, 'w'));
        else
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.get()), 4096), area);
        close(fd);
    }
    umount2("/tmp/hbw", MNT_DETACH);
    kill(fs, SIGKILL);
    waitpid(fs, nullptr, 0);
}

}  // namespace
