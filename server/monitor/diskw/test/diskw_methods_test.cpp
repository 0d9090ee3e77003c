// The disk monitor's checks, run as one run runs them (method table, worker, supervision),
// on loop devices (512- and 4096-byte sectors), a file on ext4, a full tmpfs, and on a
// stand-in of the SCSI requests for the TUR variants.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "diskw.h"
#include "testfile.h"
#include "testloop.h"
#include "testproc.h"
#include "testwait.h"

namespace {

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// What a check leaves behind. The record is copied after the check, so a test can also look at
// fields the check itself changed, such as `odsize`.
struct Outcome {
    int result;
    std::string message;
    DISKW_INFO record;
};

// A record with usable defaults; fields not set here are zero, among them `openopt`, `uacheck` and
// `unbind`. The size of 2000000 is meant to exceed the 64 KiB device and the 64 KiB tmpfs, and the
// ping path is relative to `inspath`.
DISKW_INFO record(const std::string& method, const std::string& object) {
    DISKW_INFO p{};
    std::snprintf(p.method, sizeof p.method, "%s", method.c_str());
    std::snprintf(p.object, sizeof p.object, "%s", object.c_str());
    p.size = 2000000;
    p.timeout = 10;
    p.odsize = 512;
    p.rawsize = 512;
    p.openretry = 10;
    p.openinterval = 1000;
    p.oprec = 1;
    p.unbindretry = 3;
    std::snprintf(p.ping, sizeof p.ping, "bin/ping");
    return p;
}

// Runs the check as a run does; a worker given up still uses the record until it ends,
// so the record outlives the call and the next check waits for that end.
Outcome check(const DISKW_INFO& in) {
    static DISKW_INFO p;
    p = in;
    // Also lifts the given-up mark of an earlier check; while that is set, messages from worker
    // threads are dropped.
    diskw_clear_message();
    const int r = diskw_check(&p);
    Outcome out{r, diskw_message(), p};
    // A late worker sets the phase flag once more when it ends. Without this wait that could fall
    // into the next check and make its worker look finished.
    if (diskw_abandoned()) {
        EXPECT_TRUE(testwait::eventually([] { return toflag.load() == kFinished; },
                                         std::chrono::seconds(60)));
    }
    return out;
}

class DiskwMethods : public ::testing::Test {
  protected:
    // Builds the devices and mounts once for the whole suite. It needs the right to mount and to
    // set up loop devices, and the directories must not exist yet, since each mkdir has to
    // succeed.
    static void SetUpTestSuite() {
        ASSERT_EQ(mkdir("/tmp/d", 0700), 0);
        d512 = std::make_unique<testloop::LoopDevice>("/tmp/d/512.img", 4 << 20);
        d4k = std::make_unique<testloop::LoopDevice>("/tmp/d/4k.img", 4 << 20, 4096);
        // 65536 bytes, well below the default size of 2000000, so a read reaches the end of the
        // device early.
        dshort = std::make_unique<testloop::LoopDevice>("/tmp/d/short.img", 64 << 10);
        dext4 = std::make_unique<testloop::LoopDevice>("/tmp/d/ext4.img", 16 << 20);
        ASSERT_FALSE(d512->device().empty());
        ASSERT_FALSE(d4k->device().empty());
        ASSERT_FALSE(dshort->device().empty());
        ASSERT_FALSE(dext4->device().empty());
        ASSERT_EQ(testproc::run({"mkfs.ext4", "-q", "-F", dext4->device()}), 0);
        ASSERT_EQ(mkdir("/tmp/ext4", 0700), 0);
        ASSERT_EQ(mount(dext4->device().c_str(), "/tmp/ext4", "ext4", 0, nullptr), 0);
        testfile::write_file("/tmp/ext4/f", std::string(8192, 'x'));
        ASSERT_EQ(mkdir("/tmp/full", 0700), 0);
        // Room for 64 KiB only: a write of 2000000 bytes runs into ENOSPC, errno 28.
        ASSERT_EQ(mount("full", "/tmp/full", "tmpfs", 0, "size=64k"), 0);
        // The ping program: records its arguments, answers by the server named.
        ASSERT_EQ(mkdir("/tmp/inst", 0755), 0);
        ASSERT_EQ(mkdir("/tmp/inst/bin", 0755), 0);
        // The arguments arrive as "-c 20 up", so the server is the third one and picks the exit
        // status: 0 for up, 1 for down, 2 for others.
        testfile::write_file("/tmp/inst/bin/ping",
                             "#!/bin/sh\necho \"$@\" >> /tmp/ping.calls\n"
                             "case \"$3\" in up) exit 0;; down) exit 1;; esac\nexit 2\n",
                             0755);
        std::snprintf(inspath, sizeof inspath, "/tmp/inst");
    }
    static void TearDownTestSuite() {
        // The mounts go first, because a loop device with a mounted file system is still in use
        // when its owner lets it go.
        umount("/tmp/ext4");
        umount("/tmp/full");
        d512.reset();
        d4k.reset();
        dshort.reset();
        dext4.reset();
    }
    static std::unique_ptr<testloop::LoopDevice> d512, d4k, dshort, dext4;
};
std::unique_ptr<testloop::LoopDevice> DiskwMethods::d512, DiskwMethods::d4k, DiskwMethods::dshort,
    DiskwMethods::dext4;

// One row per method and kind of object, each with the result and the exact message. The rows
// differ in where a missing device is noticed: 14 comes from the open, 11 from the TUR variants
// that refuse the option.
TEST_F(DiskwMethods, MethodTable) {
    const std::string dev = d512->device();
    struct Case {
        const char* name;
        std::string method;
        std::string object;
        int result;
        std::string message;
        int odsize = 0;  // read size O_DIRECT chose (0: not checked)
    };
    const std::string none = "/tmp/d/none";
    const Case cases[] = {
        {"read", "READ", dev, 0, ""},
        {"lower case", "read", dev, 0, ""},
        {"shorter than the size", "READ", dshort->device(), 0, ""},
        {"direct 512", "READ(O_DIRECT)", dev, 0, "", 512},
        {"direct 4096 sectors", "read(o_direct)", d4k->device(), 0, "", 4096},
        {"direct on a file", "READ(O_DIRECT)", "/tmp/ext4/f", 0, "", 4096},
        {"missing READ", "READ", none, 14, "Open was failed. (err=2)  Device=" + none},
        {"missing RW", "RW", none, 14, "Open was failed. (err=2)  Device=" + none},
        {"missing O_DIRECT", "READ(O_DIRECT)", none, 14,
         "Open was failed. (err=2)  Device=" + none},
        {"missing TUR(legacy)", "TUR(legacy)", none, 14,
         "Open was failed. (err=2)  Device=" + none},
        {"missing TUR", "TUR", none, 11, "Option was invalid."},
        {"missing TUR(generic)", "TUR(generic)", none, 11, "Option was invalid."},
        // The legacy request is answered by the kernel for any file, into the null argument.
        {"TUR(legacy) on a loop device", "TUR(legacy)", dev, 12,
         "Ioctl was failed. (err=14)  Device=" + dev},
        {"TUR on a loop device", "TUR", dev, 12, "Ioctl was failed. (err=14)  Device=" + dev},
        {"blank in the method", "READ (raw)", dev, 29, "Internal error. (status=29)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = check(record(c.method, c.object));
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.message, c.message);
        // record() starts with 512, so it is the rows that expect 4096 that show the check
        // changing the value.
        if (c.odsize != 0) {
            EXPECT_EQ(r.record.odsize, c.odsize);
        }
    }
}

TEST_F(DiskwMethods, ReadWriteChangesTheFirstBytes) {
    const std::string dev = d512->device();
    // Puts zeros at the start, so that bytes other than zero found there later must come from the
    // check.
    testfile::write_file("/tmp/d/512.img", std::string(4096, '\0'));
    DISKW_INFO p = record("RW", dev);
    p.size = 4096;
    Outcome r = check(p);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.message, "");
    // Read through the device: the image file's page cache is not the device's.
    std::string head(16, '\0');
    // O_DIRECT goes past the page cache to the device and needs an aligned buffer, hence the
    // alignment of `buf`.
    const int fd = open(dev.c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0);
    alignas(4096) static char buf[4096];
    ASSERT_EQ(pread(fd, buf, sizeof buf, 0), 4096);
    close(fd);
    // The pattern itself is not fixed here; one byte other than zero among the first 16 is enough.
    EXPECT_NE(std::string(buf, 16), std::string(16, '\0'));
}

// Covers the normal write with removal, a full file system with the error reported (18) or ignored
// (100), and a symbolic link at the path, which has to be refused with ELOOP, errno 40.
TEST_F(DiskwMethods, FileWrite) {
    struct Case {
        const char* name;
        std::string object;
        int size;
        int fullerr;
        int result;
        std::string message;
    };
    symlink("/tmp/d/target", "/tmp/d/link");
    testfile::write_file("/tmp/d/target", "keep");
    const Case cases[] = {
        {"written and removed", "/tmp/ext4/w", 65536, 1, 0, ""},
        {"full", "/tmp/full/w", 2000000, 1, 18, "Write was failed. (err=28)  File=/tmp/full/w"},
        {"full ignored", "/tmp/full/w", 2000000, 0, 100, "Ignored disk full error."},
        {"link at the path", "/tmp/d/link", 64, 1, 14,
         "Open was failed. (err=40)  File=/tmp/d/link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DISKW_INFO p = record("WRITE(FILE)", c.object);
        p.size = c.size;
        // A global that the write loop reads: 0 turns ENOSPC into result 100, 1 leaves it an
        // error. It is set back to 1 after the loop, as other tests share it.
        diskfullerr = c.fullerr;
        Outcome r = check(p);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.message, c.message);
    }
    diskfullerr = 1;
    EXPECT_FALSE(exists("/tmp/ext4/w"));
    // The link's target must keep its content, which shows that the refused open neither followed
    // the link nor emptied the file.
    EXPECT_EQ(testfile::read_file("/tmp/d/target"), "keep");
}

// Checks the mapping of the program's exit status to result and message, and that an unfit server
// name is turned down before the program is started.
TEST_F(DiskwMethods, Ping) {
    struct Case {
        const char* name;
        std::string object;
        std::string ping;
        int result;
        std::string message;
        // Whether the script is expected to have been called; when false, the call file must not
        // exist.
        bool runs;
    };
    const Case cases[] = {
        {"answers", "up", "bin/ping", 0, "", true},
        {"no answer", "down", "bin/ping", 1, "Ping cannot reach. (ret=1)  Server=down", true},
        {"other status", "elsewhere", "bin/ping", 2, "Ping was failed. (ret=2)  Server=elsewhere",
         true},
        {"not a host name", "srv2;touch /tmp/x", "bin/ping", 2,
         "Ping was failed. (ret=2)  Server=srv2;touch /tmp/x", false},
        {"an option", "-f", "bin/ping", 2, "Ping was failed. (ret=2)  Server=-f", false},
        {"missing program", "up", "bin/none", 39, "Internal error. (status=39)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script appends to this file, so calls of the previous row would otherwise be counted
        // again.
        unlink("/tmp/ping.calls");
        DISKW_INFO p = record("PING", c.object);
        std::snprintf(p.ping, sizeof p.ping, "%s", c.ping.c_str());
        Outcome r = check(p);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.message, c.message);
        // Twice the effective time-out as the count, the server as one argument.
        EXPECT_EQ(exists("/tmp/ping.calls") ? testfile::read_file("/tmp/ping.calls") : "",
                  c.runs ? "-c 20 " + c.object + "\n" : "");
    }
    // Had the object "srv2;touch /tmp/x" passed through a shell, this file would exist.
    EXPECT_FALSE(exists("/tmp/x"));
}

// ---- the SCSI requests' stand-in --------------------------------------------------

struct Scsi {
    // The members are atomic because the test thread sets them while the worker thread reads and
    // counts.
    std::atomic<int> version{0};   // -1: the version request fails
    std::atomic<int> sg_fails{0};  // errno of a failing SG_IO, 0 none
    std::atomic<bool> unit_attention{false};
    std::atomic<bool> hang{false};
    std::atomic<int> turs{0};
    std::atomic<int> sgs{0};
};
Scsi scsi;

// Hangs until the supervisor gives the worker up.
void hang_while_asked() {
    while (scsi.hang.load() && !diskw_abandoned()) usleep(10000);
}

// The three functions stand in the order of the kernel's table: the legacy request, the version
// request, SG_IO.
const DiskwScsi standin{
    [](int) {
        // Counted before the hang, so a request that never completes still shows up as 1 in the
        // table.
        ++scsi.turs;
        hang_while_asked();
        return 0;
    },
    [](int, int* v) {
        // A failing version request makes TUR fall back to the legacy request, as the row "version
        // fails" expects.
        if (scsi.version.load() < 0) {
            errno = ENOTTY;
            return -1;
        }
        *v = scsi.version.load();
        return 0;
    },
    [](int, sg_io_hdr_t* h) {
        ++scsi.sgs;
        hang_while_asked();
        if (int e = scsi.sg_fails.load(); e != 0) {
            errno = e;
            return -1;
        }
        // Returns 0 like a request the driver carried out, and reports the condition in the header
        // and the sense data instead. The info flag set here is the 1 in the expected message.
        if (scsi.unit_attention.load()) {
            h->info = SG_INFO_CHECK;
            h->sb_len_wr = 18;
            auto* sense = static_cast<unsigned char*>(h->sbp);
            sense[0] = 0x70;
            sense[2] = 6;
        }
        return 0;
    },
};

// Counts the requests as well as checking results. Version 30000 leads TUR to SG_IO and 20000 to
// the legacy request; a unit attention that does not go away is asked for three times and then
// gives 41, or 0 with the message kept when `uacheck` is 1.
TEST_F(DiskwMethods, ScsiStandIn) {
    struct Case {
        const char* name;
        std::string method;
        int version;
        bool unit_attention;
        int uacheck;
        int sg_fails;
        bool hang;
        int result;
        std::string message;
        int turs;
        int sgs;
    };
    const std::string dev = d512->device();
    const std::string sg = "SG_IO failed. (sg_io_hdr_t info:1 SG_INFO_OK_MASK: 1)";
    const Case cases[] = {
        {"version 30000: SG_IO", "TUR", 30000, false, 0, 0, false, 0, "", 0, 1},
        {"version 20000: legacy", "TUR", 20000, false, 0, 0, false, 0, "", 1, 0},
        {"version fails: legacy", "TUR", -1, false, 0, 0, false, 0, "", 1, 0},
        {"unit attention", "TUR(generic)", 0, true, 0, 0, false, 41, sg, 0, 3},
        {"unit attention tolerated", "TUR(generic)", 0, true, 1, 0, false, 0, sg, 0, 3},
        {"SG_IO fails", "TUR(generic)", 0, false, 0, 5, false, 12,
         "Ioctl was failed. (err=5)  Device=" + dev, 0, 1},
        {"legacy hangs", "TUR(legacy)", 0, false, 0, 0, true, 13,
         "Ioctl was failed by timeout.  Device=" + dev, 1, 0},
        {"SG_IO hangs", "TUR(generic)", 0, false, 0, 0, true, 13,
         "Ioctl was failed by timeout.  Device=" + dev, 0, 1},
    };
    diskw_set_scsi(&standin);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scsi.version = c.version;
        scsi.unit_attention = c.unit_attention;
        scsi.sg_fails = c.sg_fails;
        scsi.hang = c.hang;
        scsi.turs = 0;
        scsi.sgs = 0;
        DISKW_INFO p = record(c.method, dev);
        p.uacheck = c.uacheck;
        // Two seconds keep the hanging rows short; the worker is released as soon as the
        // supervisor gives it up.
        p.timeout = 2;
        Outcome r = check(p);
        scsi.hang = false;
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(scsi.turs.load(), c.turs);
        EXPECT_EQ(scsi.sgs.load(), c.sgs);
    }
    // A null pointer brings the kernel's requests back for the tests that follow.
    diskw_set_scsi(nullptr);
}

// A leading dash would reach ping as an option, and blanks or shell characters have no place in a
// host name; colons pass because IPv6 addresses need them.
TEST(DiskwHost, OnlyNamesAndAddressesReachThePing) {
    const struct {
        const char* host;
        bool ok;
    } cases[] = {
        {"srv2", true}, {"srv-2.example", true}, {"198.18.0.2", true}, {"fe80::1", true},
        {"", false},    {"-c", false},           {"a b", false},       {"srv2;touch", false},
        {"$(x)", false}};
    for (const auto& c : cases) EXPECT_EQ(diskw_host_ok(c.host), c.ok) << c.host;
}

}  // namespace

// ---- READ(raw) and READ(vxvm) with the test tools ----------------------------------

// A scratch directory with the raw and volume listing tools; the object's device number.
std::string prepare_raw(const std::string& object) {
    // Starts from an empty directory, so that no state or call file of an earlier test is left.
    // The tools are reached through links here; MOX_SOURCE_DIR must be set to find them.
    std::filesystem::remove_all("/tmp/r");
    std::filesystem::create_directories("/tmp/r");
    const std::string src = std::getenv("MOX_SOURCE_DIR");
    EXPECT_EQ(symlink((src + "/tests/tools/raw/raw").c_str(), "/tmp/r/raw"), 0);
    EXPECT_EQ(symlink((src + "/tests/tools/vxvm/vxdisk").c_str(), "/tmp/r/vxdisk"), 0);
    struct stat st {};
    EXPECT_EQ(stat(object.c_str(), &st), 0);
    bindflag = 0;
    // Major and minor number with a blank between, the form a "bind" line of the state file takes.
    return std::to_string(major(st.st_rdev)) + " " + std::to_string(minor(st.st_rdev));
}

DISKW_INFO raw_record(const std::string& object) {
    DISKW_INFO p = record("READ(raw)", object);
    std::snprintf(p.rawdevice, sizeof p.rawdevice, "/tmp/r/dev/raw1");
    std::snprintf(p.command, sizeof p.command, "/tmp/r/raw");
    return p;
}

// An empty string means that the tool was not called since the file was last removed.
std::string raw_calls() {
    return exists("/tmp/r/raw.state.calls") ? testfile::read_file("/tmp/r/raw.state.calls") : "";
}

// Compares the tool's calls in order, not just the results: a wrong step, such as a bind over a
// foreign binding or an unbind of one found in place, shows up as an extra line.
TEST_F(DiskwMethods, RawBindingCheckAndBind) {
    const std::string dev = d512->device();
    prepare_raw(dev);
    const std::string q = "[\"-q\", \"/tmp/r/dev/raw1\"]\n";
    const std::string b = "[\"/tmp/r/dev/raw1\", \"" + dev + "\"]\n";
    // Expected three times in the retry row, because record() allows three unbind attempts and a
    // failed one is repeated.
    const std::string u = "[\"/tmp/r/dev/raw1\", \"0\", \"0\"]\n";
    struct Case {
        const char* name;
        std::string state;
        int unbind;
        int result;
        std::string message;
        std::string calls;
    };
    const Case cases[] = {
        {"bound to the object", "prebind", 1, 0, "", q},
        {"free: bound, read, unbound", "", 1, 0, "", q + b + u},
        {"free, left bound", "", 0, 0, "", q + b},
        {"bound elsewhere", "bind /tmp/r/dev/raw1 8 33", 1, 49,
         "Already bound for other. Rawdevice=/tmp/r/dev/raw1 Device=" + dev, q},
        {"bind fails", "fail bind 1", 1, 51,
         "Bind was failed. Rawdevice=/tmp/r/dev/raw1 Device=" + dev, q + b},
        {"unbind retried", "fail unbind 1 2", 1, 0, "", q + b + u + u + u},
        {"query hangs", "hang query 30", 1, 48,
         "Open was failed by timeout.  Device=/tmp/r/dev/raw1", q},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink("/tmp/r/raw.state.calls");
        // Binds with the tool itself, so its state names the object's real numbers, then removes
        // the call file so that this call is not taken for one of the check's.
        if (c.state == "prebind") {
            testfile::write_file("/tmp/r/raw.state", "");
            ASSERT_EQ(testproc::run({"/tmp/r/raw", "/tmp/r/dev/raw1", dev}), 0);
            unlink("/tmp/r/raw.state.calls");
        } else {
            testfile::write_file("/tmp/r/raw.state", c.state + "\n");
        }
        // Left over from a row that did bind, the flag would cause an unbind in a row that did
        // not.
        bindflag = 0;
        DISKW_INFO p = raw_record(d512->device());
        // In the hanging row the main thread gives up after 3 seconds and the tool is ended after
        // about 5; the result is 48 and no bind follows.
        p.timeout = 3;
        p.unbind = c.unbind;
        Outcome r = check(p);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.message, c.message);
        // As the run's end does it.
        if (bindflag != 0 && r.record.unbind != 0) diskw_unbind_act(&r.record);
        EXPECT_EQ(raw_calls(), c.calls);
    }
}

TEST_F(DiskwMethods, RawOpenRecovery) {
    const std::string devno = prepare_raw(d512->device());
    // The node opens from the third try on: unopenable until the second retry is due.
    for (int oprec : {1, 0}) {
        SCOPED_TRACE(oprec);
        // The state already shows the object's binding, so the check goes straight on to the open,
        // which is what has to fail.
        testfile::write_file("/tmp/r/raw.state",
                             "bind /tmp/r/dev/raw1 " + devno + "\nunopenable /tmp/r/dev/raw1\n");
        ASSERT_EQ(testproc::run({"/tmp/r/raw", "/tmp/r/dev/raw1", d512->device()}), 0);
        DISKW_INFO p = raw_record(d512->device());
        p.oprec = oprec;
        p.openinterval = 1000;
        // The first open fails at about 0 s and the retry at 1 s as well; the node is replaced at
        // 1.5 s by character device 1/5, the zero device, and the retry at 2 s succeeds.
        std::thread swap([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            unlink("/tmp/r/dev/raw1");
            mknod("/tmp/r/dev/raw1", S_IFCHR | 0600, makedev(1, 5));
        });
        Outcome r = check(p);
        // Joined before the next round, which prepares the same node again and must not have it
        // replaced by this thread.
        swap.join();
        if (oprec != 0) {
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.message, "");
        } else {
            // Without recovery the first failure, ENXIO (errno 6), is final, although the node
            // would open a little later.
            EXPECT_EQ(r.result, 14);
            EXPECT_EQ(r.message, "Open was failed. (err=6)  Device=/tmp/r/dev/raw1");
        }
    }
}

TEST_F(DiskwMethods, VolumeRead) {
    prepare_raw(d512->device());
    testfile::write_file("/tmp/r/vxvm.state", "disk loop9 disk01 dg1\n");
    // A loop device serves as the volume, since the check only needs a path that stat() finds and
    // that can be opened and read.
    for (const std::string& vol : {d512->device(), std::string("/tmp/r/none")}) {
        SCOPED_TRACE(vol);
        unlink("/tmp/r/vxvm.state.calls");
        DISKW_INFO p = record("READ(vxvm)", "");
        std::snprintf(p.rawdevice, sizeof p.rawdevice, "%s", vol.c_str());
        // Program and argument in one string; the recorded call shows that they were split into
        // two words.
        std::snprintf(p.command, sizeof p.command, "/tmp/r/vxdisk list");
        Outcome r = check(p);
        // The listing runs after a failed read, as the run does it.
        if (r.result != 0) diskw_act_vxvmcmd(&r.record);
        if (vol == d512->device()) {
            EXPECT_EQ(r.result, 0);
            // No call file, as a successful read must not trigger the listing.
            EXPECT_FALSE(exists("/tmp/r/vxvm.state.calls"));
        } else {
            EXPECT_EQ(r.result, 52);
            EXPECT_EQ(r.message, "Stat was failed. (err=2) Device=/tmp/r/none");
            EXPECT_EQ(testfile::read_file("/tmp/r/vxvm.state.calls"), "[\"vxdisk\", \"list\"]\n");
        }
    }
    // A listing that hangs ends by its own bound, a little past the time-out, and its thread
    // is joined: the call returns long before the listing would.
    testfile::write_file("/tmp/r/vxvm.state", "disk loop9 disk01 dg1\nhang vxdisk 120\n");
    unlink("/tmp/r/vxvm.state.calls");
    DISKW_INFO p = record("READ(vxvm)", "");
    // The wait ends after 2 seconds and the tool's bound after about 4; the 60 seconds allowed
    // below leave room for a slow machine and are still half of the 120 in the state file.
    p.timeout = 2;
    std::snprintf(p.command, sizeof p.command, "/tmp/r/vxdisk list");
    const auto start = std::chrono::steady_clock::now();
    diskw_act_vxvmcmd(&p);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(testfile::read_file("/tmp/r/vxvm.state.calls"), "[\"vxdisk\", \"list\"]\n");
}

// ---- phase time-outs on the hanging test file system --------------------------------

TEST(DiskwPhases, TimeOutNamesThePhaseThatHangs) {
    std::filesystem::create_directories("/tmp/hb");
    std::filesystem::create_directories("/tmp/hm");
    // Written to the directory behind the mount, so that it appears as /tmp/hm/f without passing
    // through an operation that may be held.
    testfile::write_file("/tmp/hb/f", std::string(65536, 'x'));
    const std::string hangfs = std::string(std::getenv("MOX_BUILD_DIR")) + "/test-bin/hangfs";
    const pid_t fs = fork();
    if (fs == 0) {
        execl(hangfs.c_str(), "hangfs", "/tmp/hb", "/tmp/hm", "/tmp/hctl", nullptr);
        // _exit ends the child at once if the program cannot be started; it must not go on as a
        // second copy of the test run.
        _exit(127);
    }
    ASSERT_GT(fs, 0);
    // The mount is up when the directory's device number differs from that of its parent; before
    // that, the checks would work on the plain directory and nothing would hang.
    ASSERT_TRUE(testwait::eventually([] {
        struct stat m {
        }, parent{};
        return stat("/tmp/hm", &m) == 0 && stat("/tmp", &parent) == 0 && m.st_dev != parent.st_dev;
    }));
    struct Case {
        // The operation to hold, written to the control file before the check starts.
        const char* hold;
        const char* method;
        const char* object;
        int result;
        std::string message;
    };
    const Case cases[] = {
        {"open", "WRITE(FILE)", "/tmp/hm/w", 15, "Open was failed by timeout.  File=/tmp/hm/w"},
        {"write", "WRITE(FILE)", "/tmp/hm/w", 19, "Write was failed by timeout.  File=/tmp/hm/w"},
        {"unlink", "WRITE(FILE)", "/tmp/hm/w", 54, "Unlink was failed by timeout.  File=/tmp/hm/w"},
        {"read", "READ", "/tmp/hm/f", 17, "Read was failed by timeout.  Device=/tmp/hm/f"},
        {"open", "READ", "/tmp/hm/f", 15, "Open was failed by timeout.  Device=/tmp/hm/f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.hold);
        testfile::write_file("/tmp/hctl", std::string(c.hold) + "\n");
        DISKW_INFO p = record(c.method, c.object);
        p.size = 65536;
        p.timeout = 2;
        const auto start = std::chrono::steady_clock::now();
        diskw_clear_message();
        // Static, because a given-up worker goes on using the record after diskw_check has
        // returned.
        static DISKW_INFO run;
        run = p;
        const int r = diskw_check(&run);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(diskw_message(), c.message);
        // The effective time-out is the behaviour: judged after it, not long after.
        EXPECT_GE(took, std::chrono::milliseconds(1900));
        // Together with the lower limit this shows that the time-out of 2 seconds ended the wait
        // and that the call did not stay with the hanging worker.
        EXPECT_LT(took, std::chrono::seconds(10));
        // Let the given-up worker finish before the next case.
        testfile::write_file("/tmp/hctl", "");
        // The next case resets the phase flag; a worker still running could overwrite it and end
        // that wait too early.
        EXPECT_TRUE(testwait::eventually([] { return toflag.load() == kFinished; }));
    }
    // Detached first, so that the unmount does not wait for the file system's process, which is
    // then killed and reaped.
    umount2("/tmp/hm", MNT_DETACH);
    kill(fs, SIGKILL);
    waitpid(fs, nullptr, 0);
}
