// The creation of the three segments from a configuration and real partitions: the bytes at
// their offsets read with plain shmat, what ipcs shows, and the failures that must leave no
// segment behind.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "mdfunc_shm.h"
#include "mdfunc_world.h"
#include "testlogsink.h"
#include "testloop.h"
#include "testproc.h"

using namespace mdworld;

namespace {

// With MOX_BUILD_DIR unset the path is relative, so bin("mdcp-write") becomes
// "./test-bin/mdcp-write" and the tests have to run from the build directory.
std::string bin(const char* name) {
    const char* build = std::getenv("MOX_BUILD_DIR");
    return std::string(build ? build : ".") + "/test-bin/" + name;
}

// A mirror disk on node1 and node2 whose node1 partition is `cp`; `netdevs` connects.
std::string mirror(const std::string& alias, const std::string& cp, int netdevs = 1) {
    // Only the control partition's path differs between the two servers. The mount point is
    // derived from the alias, so "md2" gives "/mnt/md2", which the layout test looks for.
    auto server = [&](const char* name, const std::string& path) {
        return std::string("<server name=\"") + name + "\"><parameters><diskdev><cppath>" + path +
               "</cppath><dppath>/dev/null</dppath></diskdev><mount><point>/mnt/" + alias +
               "</point></mount></parameters></server>";
    };
    std::string nets;
    // Connect i refers to device id i and has priority i. creation_conf gives each server the ids
    // 0, 1 and 2, so up to three connects refer to devices that exist.
    for (int i = 0; i < netdevs; ++i) {
        nets += "<netdev name=\"" + std::to_string(i) + "\"><device>" + std::to_string(i) +
                "</device><priority>" + std::to_string(i) + "</priority></netdev>";
    }
    // The digits after the two-letter prefix number the device: "md2" gives /dev/NMP2 and "md17"
    // gives /dev/NMP17. An alias shorter than two characters would make substr throw.
    return "<md name=\"" + alias + "\">" + server("node1", cp) + server("node2", "/dev/cp2") +
           "<parameters><nmppath>/dev/NMP" + alias.substr(2) + "</nmppath><fs>ext4</fs>" + nets +
           "</parameters></md>";
}

// node1 reaches its peer on 127.0.0.1 (present in any sandbox) unless `local_ip` says else.
std::string creation_conf(const std::string& mirrors, const std::string& local_ip = "127.0.0.1",
                          const std::string& first = "node1") {
    // All three device ids of a server carry the same address, so one wrong `local_ip` makes every
    // connect of that server wrong at once.
    auto server = [&](const std::string& name, int prio, const std::string& ip) {
        std::string dev;
        for (int d = 0; d < 3; ++d)
            dev += "<device id=\"" + std::to_string(d) + "\"><info>" + ip + "</info></device>";
        return "<server name=\"" + name + "\"><priority>" + std::to_string(prio) + "</priority>" +
               dev + "</server>";
    };
    // `first` renames only the cluster's server element. mirror() still writes node1 and node2
    // into the disk, so passing "node7" leaves node1 out of the cluster while the disk goes on
    // naming it.
    return "<?xml version=\"1.0\" encoding=\"ASCII\"?>\n<root>"
           "<cluster><name>c1</name><event><method>0</method></event></cluster>" +
           server(first, 0, local_ip) + server("node2", 1, "198.18.0.2/24") + "<resource>" +
           mirrors + "</resource></root>\n";
}

// Size 0 without IPC_CREAT makes shmget a plain lookup, so the check creates nothing itself. One
// leftover segment out of the three is enough for true.
bool any_segment() {
    for (key_t key : {SHMID_CONFIG, SHMID_AGENT, SHMID_TRACE})
        if (shmget(key, 0, 0) >= 0) return true;
    return false;
}

// Returns a private copy of the bytes, taken at the moment of the call and detached again. Two
// copies can therefore be compared later to prove that nothing changed in between. A missing
// segment, or one that can't be attached, gives an empty string.
std::string segment(key_t key) {
    const int id = shmget(key, 0, 0);
    if (id < 0) return "";
    shmid_ds ds{};
    shmctl(id, IPC_STAT, &ds);
    void* at = shmat(id, nullptr, SHM_RDONLY);
    // shmat reports failure as the pointer value -1, not as null.
    if (at == (void*)-1) return "";
    std::string bytes(static_cast<const char*>(at), ds.shm_segsz);
    shmdt(at);
    return bytes;
}

// Reads in the host's byte order, through memcpy because an offset into the string need not be
// aligned. An offset past the end gives 0 instead of a crash, so an expectation of a nonzero value
// fails cleanly on a missing or short segment.
int32_t i32(const std::string& s, size_t at) {
    int32_t v = 0;
    if (at + 4 <= s.size()) std::memcpy(&v, s.data() + at, 4);
    return v;
}

// Reads up to the first zero byte and knows nothing of the field's width. A text written without
// its terminator would run on into the next field and show up in the comparison.
std::string text(const std::string& s, size_t at) {
    return at < s.size() ? std::string(s.c_str() + at) : "";
}

// System V segments outlive the process that made them, so leftovers of one test would make the
// next creation fail. Each test therefore unloads before and after itself. The unload's result is
// ignored, since often there is nothing to remove.
class CreateTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { make_world(); }
    void SetUp() override {
        int code = 0;
        TarvosUnload(&code);
    }
    // The tests replace the configuration, and one also writes a message file, so the world is
    // made again once the segments are gone.
    void TearDown() override {
        int code = 0;
        TarvosUnload(&code);
        make_world();
    }
};

TEST_F(CreateTest, TwoMirrorDisksLaidOutOnceAtTheirOffsets) {
    // The two disks differ in sector size, 512 and 4096 bytes, so one creation has to read control
    // partitions of both layouts.
    testloop::LoopDevice cp1("/tmp/create-cp1.img", 4L << 20, 512);
    testloop::LoopDevice cp2("/tmp/create-cp2.img", 4L << 20, 4096);
    ASSERT_FALSE(cp1.device().empty());
    ASSERT_FALSE(cp2.device().empty());
    ASSERT_EQ(testproc::run_output({bin("mdcp-write"), "--sector", "512", cp1.device()}).exit, 0);
    // The second partition gets values that differ from one another (21, 22, 23), so two time
    // stamps swapped on the way into the trace segment would be noticed below.
    ASSERT_EQ(testproc::run_output({bin("mdcp-write"), "--sector", "4096", "--dirty", "1",
                                    "--disk-error", "1", "--disconnect", "21", "--lastupdate", "22",
                                    "--mirrorbreak", "23", cp2.device()})
                  .exit,
              0);
    use_conf(creation_conf(mirror("md1", cp1.device()) + mirror("md2", cp2.device())));

    // The creation runs in a process of its own that has ended by the time the segments are read,
    // which also shows that they stay without their creator.
    const testproc::Output o = testproc::run_output({bin("mdfunc-probe"), "TarvosGetConfigFile"});
    ASSERT_NE(o.out.find("result=1 code=0x300000"), std::string::npos) << o.out;

    // ipcs: key, id, owner, perms, bytes.
    const std::string ipcs = testproc::run_output({"/usr/bin/ipcs", "-m"}).out;
    // The sizes follow from the records. Configuration: a 72-byte head and two records of 10120
    // bytes, 72 + 20240 = 20312. Trace: a 4-byte count and two records of 2220 bytes, 4 + 4440 =
    // 4444.
    const struct {
        const char* key;
        const char* bytes;
    } shown[] = {{"0x0000135a", "20312"}, {"0x0000135d", "1232"}, {"0x00001360", "4444"}};
    for (const auto& want : shown) {
        // A new stream for each key, because the search before has read the last one to its end.
        std::istringstream lines(ipcs);
        std::string line;
        bool found = false;
        while (std::getline(lines, line)) {
            std::istringstream w(line);
            std::string key, id, owner, perms, bytes;
            w >> key >> id >> owner >> perms >> bytes;
            // Title lines and segments of other programs drop out here, as their first word is not
            // the wanted key.
            if (key != want.key) continue;
            found = true;
            EXPECT_EQ(perms, "600") << line;
            EXPECT_EQ(bytes, want.bytes) << line;
        }
        // Without this flag a missing segment would pass unnoticed, since the expectations in the
        // loop would not run at all.
        EXPECT_TRUE(found) << want.key << "\n" << ipcs;
    }

    const std::string config = segment(SHMID_CONFIG);
    EXPECT_EQ(i32(config, 0), 2);
    EXPECT_EQ(i32(config, 4), 29004);
    // The head holds the offset of each mirror's record. The second one is 72 + 10120 = 10192, so
    // records lie one behind the other without a gap.
    EXPECT_EQ(i32(config, 12), 10192);
    const size_t r = 10192;
    EXPECT_EQ(text(config, r), "md2");
    EXPECT_EQ(text(config, r + 32), "/dev/NMP2");
    EXPECT_EQ(text(config, r + 48), "ext4");
    EXPECT_EQ(text(config, r + 64), "rw");  // the policy's mount option
    EXPECT_EQ(i32(config, r + 1088), MD_TYPE);
    EXPECT_EQ(i32(config, r + 1092), 1);
    EXPECT_EQ(i32(config, r + 1096), 64);      // bitmap size
    EXPECT_EQ(i32(config, r + 1096 + 16), 1);  // connects
    EXPECT_EQ(i32(config, r + 1096 + 20), 4);
    // A mirror's servers are stored as two groups of one. The first group starts at 1120, and its
    // 36-byte head comes before the 4456-byte server record.
    EXPECT_EQ(text(config, r + 1120 + 36), "node1");
    EXPECT_EQ(text(config, r + 1120 + 36 + 1280), cp2.device());
    EXPECT_EQ(text(config, r + 1120 + 36 + 3328), "/mnt/md2");
    // The second group starts behind the first: 1120 + 36 + 4456 = 5612. Its server count is at 32
    // within the group's head, here 1.
    EXPECT_EQ(i32(config, r + 5612 + 32), 1);
    EXPECT_EQ(text(config, r + 5612 + 36), "node2");
    EXPECT_EQ(text(config, r + 5612 + 36 + 1280), "/dev/cp2");
    const std::string peer = config.substr(r + 5612 + 36 + 4360 + 32, 4);
    EXPECT_EQ(peer, std::string("\xc6\x12\x00\x02", 4));

    const std::string agent = segment(SHMID_AGENT);
    EXPECT_EQ(i32(agent, 0), 2);
    EXPECT_EQ(i32(agent, 72), 1);
    EXPECT_EQ(i32(agent, 84), PG_AGENT_INIT);
    // The record's place is taken from the segment's own offset table, which starts at byte 4, so
    // mirror 1 has its entry at byte 8.
    const size_t a = static_cast<size_t>(i32(agent, 8));
    EXPECT_EQ(i32(agent, a + 20), -1);
    EXPECT_EQ(text(agent, a + 36 + 4), "node1");
    // A group here takes a 4-byte count, 256 bytes of names and 4 bytes for each server. With one
    // server that is 264, so the second group starts at 36 + 264 = 300.
    EXPECT_EQ(i32(agent, a + 300), 1);
    EXPECT_EQ(text(agent, a + 300 + 4), "node2");

    const std::string trace = segment(SHMID_TRACE);
    EXPECT_EQ(i32(trace, 0), 2);
    // The second trace record: the 4-byte count and one record of 2220 bytes.
    const size_t t = 2224;
    EXPECT_EQ(i32(trace, t + 2216), 1);
    EXPECT_EQ(text(trace, t + 160), cp2.device());
    EXPECT_EQ(text(trace, t + 1184), "/dev/NMP2");
    EXPECT_EQ(i32(trace, t + 4), 1);     // dirty, through the flag reader
    EXPECT_EQ(i32(trace, t + 20), 1);    // disk error, from byte 4116
    EXPECT_EQ(i32(trace, t + 108), 21);  // the 4096-byte positions of the time stamps
    EXPECT_EQ(i32(trace, t + 112), 22);
    EXPECT_EQ(i32(trace, t + 116), 23);
    // The first record starts right behind the count. Finding cp1 here and cp2 above shows that
    // the records keep the order of the configuration.
    EXPECT_EQ(text(trace, 4 + 160), cp1.device());

    int code = 0;
    // This call comes from another process than the one that made the segments. It has to notice
    // them by their keys and leave them byte for byte as they were.
    EXPECT_EQ(TarvosGetConfigFile(&code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_SHM_EXISTS);
    EXPECT_EQ(segment(SHMID_CONFIG), config) << "the refused call changed the segment";
}

// A hybrid disk with groups of three servers and one, this server second in its group:
// only this server's address is checked (the first server's is on no interface here), each
// group's records follow the servers of the one before, and a text too long for its array
// is cut, not written into the next field.
TEST_F(CreateTest, HybridDiskGroupsFollowTheirServers) {
    testloop::LoopDevice cp("/tmp/create-hd.img", 4L << 20, 512);
    ASSERT_FALSE(cp.device().empty());
    ASSERT_EQ(testproc::run_output({bin("mdcp-write"), "--sector", "512", cp.device()}).exit, 0);
    std::string servers;
    // The cluster lists node1 first, while the server group sgA puts nodeA at order 0 and node1 at
    // order 1. The two orders differ on purpose, so that the test can tell which one the segments
    // follow.
    const char* names[][2] = {{"node1", "127.0.0.1"},
                              {"nodeA", "198.18.0.9"},
                              {"nodeB", "198.18.0.10"},
                              {"node2", "198.18.0.2"}};
    for (const auto& n : names) {
        servers += std::string("<server name=\"") + n[0] + "\"><device id=\"0\"><info>" + n[1] +
                   "</info></device></server>";
    }
    // The disk gives a common control partition, /dev/cpX, and node1 gives its own in its server
    // element. Both have to appear below, each with the right server.
    use_conf(
        "<?xml version=\"1.0\" encoding=\"ASCII\"?>\n<root><cluster><name>c1</name>"
        "<event><method>0</method></event></cluster>" +
        servers +
        "<group name=\"hg\"><resource name=\"hd@h1\"/><svgpolicy name=\"0\"><svgname>sgA"
        "</svgname><order>0</order></svgpolicy><svgpolicy name=\"1\"><svgname>sgB</svgname>"
        "<order>1</order></svgpolicy></group>"
        "<servergroup name=\"sgA\"><policy name=\"nodeA\"><order>0</order></policy>"
        "<policy name=\"node1\"><order>1</order></policy><policy name=\"nodeB\"><order>2"
        "</order></policy></servergroup><servergroup name=\"sgB\"><policy name=\"node2\">"
        "<order>0</order></policy></servergroup>"
        "<resource><hd name=\"h1\"><server name=\"node1\"><parameters><diskdev><cppath>" +
        cp.device() +
        "</cppath></diskdev></parameters></server><parameters><nmppath>/dev/NMP5-past-its-array</"
        "nmppath>"
        "<fs>ext4</fs><diskdev><cppath>/dev/cpX</cppath><dppath>/dev/null</dppath></diskdev>"
        "<mount><point>/mnt/h1</point></mount><netdev name=\"0\"><device>0</device>"
        "<priority>0</priority></netdev></parameters></hd></resource></root>\n");
    int code = 0;
    ASSERT_EQ(TarvosGetConfigFile(&code), TRUE) << std::hex << code;

    const std::string config = segment(SHMID_CONFIG);
    // Offsets of the two groups: g0 = 72 + 1120 = 1192, and g1 = 1192 + 36 + 3 times 4456 = 14596.
    // Had the second group been placed for a fixed number of servers, its name would not be found
    // at g1.
    const size_t g0 = 72 + 1120;
    const size_t g1 = g0 + 36 + 3 * 4456;
    // The segment ends with the second group's one server and a 16-byte tail: 14596 + 36 + 4456 +
    // 16 = 19104.
    EXPECT_EQ(config.size(), g1 + 36 + 4456 + 16);
    EXPECT_EQ(i32(config, 72 + 1088), HD_TYPE);
    // Fifteen characters and the terminator fill the array from 32 to 47; the file system's name
    // starts at 48.
    EXPECT_EQ(text(config, 72 + 32), "/dev/NMP5-past-");  // cut to its 16-byte array
    EXPECT_EQ(text(config, g0), "sgA");
    EXPECT_EQ(i32(config, g0 + 32), 3);
    const char* order[] = {"nodeA", "node1", "nodeB"};
    for (int s = 0; s < 3; ++s) EXPECT_EQ(text(config, g0 + 36 + s * 4456), order[s]);
    // node1 is the second server of its group, and its own path wins over the common one. nodeA,
    // which has no path of its own, shows /dev/cpX.
    EXPECT_EQ(text(config, g0 + 36 + 4456 + 1280), cp.device());
    EXPECT_EQ(text(config, g0 + 36 + 1280), "/dev/cpX");
    EXPECT_EQ(text(config, g1), "sgB");
    EXPECT_EQ(i32(config, g1 + 32), 1);
    EXPECT_EQ(text(config, g1 + 36), "node2");

    const std::string agent = segment(SHMID_AGENT);
    const size_t a = static_cast<size_t>(i32(agent, 4));
    EXPECT_EQ(i32(agent, a + 36), 3);
    EXPECT_EQ(text(agent, a + 40), "nodeA");
    // The numbers of the servers follow the 256 bytes of names: 40 + 256 = 296. Three of them end
    // at 308, where the second group's count starts.
    for (int s = 0; s < 3; ++s) EXPECT_EQ(i32(agent, a + 296 + 4 * s), 2) << s;
    EXPECT_EQ(i32(agent, a + 308), 1);
    EXPECT_EQ(text(agent, a + 312), "node2");
    EXPECT_EQ(i32(agent, a + 308 + 260), 2);

    const std::string trace = segment(SHMID_TRACE);
    EXPECT_EQ(i32(trace, 4 + 2216), 1);
    // The trace record carries the partition this server uses, not the disk's common path.
    EXPECT_EQ(text(trace, 4 + 160), cp.device());
}

// Two creations at once: one set of segments, complete; the other call fails and removes
// nothing of it.
TEST_F(CreateTest, ConcurrentCreationsLeaveOneSet) {
    testloop::LoopDevice cp("/tmp/create-race.img", 4L << 20, 512);
    ASSERT_FALSE(cp.device().empty());
    ASSERT_EQ(testproc::run_output({bin("mdcp-write"), "--sector", "512", cp.device()}).exit, 0);
    use_conf(creation_conf(mirror("md1", cp.device())));
    const std::string probe = bin("mdfunc-probe") + " TarvosGetConfigFile";
    // The shell starts both probes in the background and waits for them. Without the wait it could
    // end before their result lines are written.
    const std::string out =
        testproc::run_output({"/bin/sh", "-c", probe + " & " + probe + " & wait"}).out;
    int won = 0, lost = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("result=", 0) != 0) continue;
        if (line == "result=1 code=0x300000") {
            ++won;
        } else if (line == "result=0 code=0x310007" || line == "result=0 code=0x310006") {
            ++lost;
        }
    }
    EXPECT_EQ(won, 1) << out;
    EXPECT_EQ(lost, 1) << out;
    // All three segments are read after both processes have ended, so a loser that removed or
    // overwrote part of the winner's set would be seen here.
    EXPECT_EQ(i32(segment(SHMID_CONFIG), 0), 1);
    EXPECT_EQ(i32(segment(SHMID_AGENT), 84), PG_AGENT_INIT);
    EXPECT_EQ(text(segment(SHMID_TRACE), 4 + 160), cp.device());
}

// Every refusal leaves no segment; the unopenable partition is also reported as event 29.
TEST_F(CreateTest, RefusalsLeaveNoSegment) {
    testloop::LoopDevice good("/tmp/create-good.img", 4L << 20, 512);
    // The device itself exists; only its 2048-byte sectors set it apart from the good one.
    testloop::LoopDevice odd("/tmp/create-2048.img", 4L << 20, 2048);
    ASSERT_FALSE(good.device().empty());
    ASSERT_FALSE(odd.device().empty());
    std::string seventeen;
    // All seventeen share one good partition, so their number is what sets this configuration
    // apart.
    for (int i = 1; i <= 17; ++i) seventeen += mirror("md" + std::to_string(i), good.device());
    // Each case departs from a working configuration in one point, so its code can be tied to that
    // point. In the last one md1 is sound and only md2 has the odd partition.
    const struct {
        const char* what;
        std::string conf;
        int code;
    } cases[] = {
        {"17 mirrors", creation_conf(seventeen), MDFUNC_ERR_PARAM},
        {"no mirror", creation_conf(""), MDFUNC_ERR_NO_MIRROR},
        {"host not in cluster", creation_conf(mirror("md1", good.device()), "127.0.0.1", "node7"),
         MDFUNC_ERR_NOT_IN_CLUSTER},
        {"three connects", creation_conf(mirror("md1", good.device(), 3)), MDFUNC_ERR_INCONSISTENT},
        {"local address absent", creation_conf(mirror("md1", good.device()), "198.18.0.1"),
         MDFUNC_ERR_IP_ABSENT},
        {"partition unopenable",
         creation_conf(mirror("md1", good.device()) + mirror("md2", odd.device())),
         MDFUNC_ERR_CP_OPEN},
    };
    // The message table has to be there before the library is initialised. It sends event 29 to
    // syslog with the partition's path in its text.
    testfile::write_file(kInst + "/messages/mdfunc.msg.us",
                         "ID = 29\nSEND = syslog\nLVL = ERR\nMSG = cp %s\n");
    testlogsink::LogSink sink(kInst);
    ASSERT_TRUE(sink.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        use_conf(c.conf);
        ASSERT_EQ(TarvosInitialize(MDFUNC_MODULE_MDFUNC), TRUE);
        int code = 0;
        EXPECT_EQ(TarvosGetConfigFile(&code), FALSE);
        EXPECT_EQ(code, c.code);
        // Checked inside the loop, after each refusal: a segment left by one case would otherwise
        // be blamed on the next one or change its code.
        EXPECT_FALSE(any_segment());
        TarvosTerminate();
    }
    EXPECT_TRUE(sink.wait_event(29));
    // Only the last case uses this partition, so exactly one line may name it; a repeated report
    // would raise the count.
    EXPECT_EQ(sink.count("cp " + odd.device()), 1);
}

}  // namespace
