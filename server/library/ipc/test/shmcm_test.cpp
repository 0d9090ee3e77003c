// The common segment as its writers and readers in other processes see it.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ipc_fixture.h"

using namespace ipctest;

namespace {

class CommonSegment : public ::testing::Test {
  protected:
    void SetUp() override {
        write_tree();
        ASSERT_EQ(shmcm_create(), 0);
    }
    // Removes the segment after each test, so the next create starts from an empty one.
    void TearDown() override { shmcm_delete(); }
};

TEST_F(CommonSegment, ActionRequestReachesAnotherProcess) {
    ASSERT_EQ(shmcm_setaction(0x2000002, "all", "rc"), 0);
    EXPECT_EQ(run_child([] {
                  // Gives up the mapping inherited over fork and attaches again, so the values
                  // read below come through the child's own attach.
                  if (shmcm_detach() != 0 || shmcm_attach() != 0) return 1;
                  int act = 0;
                  char type[32], name[32];
                  if (shmcm_getaction(&act, type, name) != 0) return 2;
                  if (act != 0x2000002 || strcmp(type, "all") || strcmp(name, "rc")) return 3;
                  // A request without a requester keeps the previous name.
                  if (shmcm_setaction(0x1000001, "rm", nullptr) != 0) return 4;
                  return shmcm_detach();
              }),
              0);
    // The parent still uses its first mapping and sees the child's request: code and type
    // replaced, requester still "rc" because the child passed null.
    int act = 0;
    char type[32], name[32];
    ASSERT_EQ(shmcm_getaction(&act, type, name), 0);
    EXPECT_EQ(act, 0x1000001);
    EXPECT_STREQ(type, "rm");
    EXPECT_STREQ(name, "rc");

    // Both texts live in 32-byte fields, so 40 characters are cut to 31 and a terminator.
    const std::string longer(40, 'x');
    ASSERT_EQ(shmcm_setaction(1, longer.c_str(), longer.c_str()), 0);
    ASSERT_EQ(shmcm_getaction(&act, type, name), 0);
    EXPECT_EQ(std::string(type), std::string(31, 'x'));
    EXPECT_EQ(std::string(name), std::string(31, 'x'));
}

// A thread of the writer's own process never reads a record half of one write and half
// of the next: the action word with its texts, and the ratio with its period.
TEST_F(CommonSegment, RecordsAreNeverSeenHalfWritten) {
    const std::string a(31, 'a'), b(31, 'b');
    // Stores one of the writer's two patterns before the thread starts, so the first look cannot
    // meet an empty record and count it as torn.
    ASSERT_EQ(shmcm_setaction(2, b.c_str(), b.c_str()), 0);
    std::atomic<bool> done{false};
    std::thread writer([&done, &a, &b] {
        // Even rounds store code 2 with texts of b and the pair 2 and 2, odd rounds code 1 with
        // texts of a and the pair 1 and 1. Any mix of two rounds therefore shows up as a mismatch.
        for (int i = 0; !done.load(); ++i) {
            const bool odd = i % 2 != 0;
            shmcm_setaction(odd ? 1 : 2, odd ? a.c_str() : b.c_str(), odd ? a.c_str() : b.c_str());
            shmcm_setratio(odd ? 1 : 2, odd ? 1 : 2);
        }
    });
    int torn = 0;
    for (int look = 0; look < 20000; ++look) {
        int act = 0, ratio = 0, period = 0;
        char type[32], name[32];
        ASSERT_EQ(shmcm_getaction(&act, type, name), 0);
        // The code read decides which letter the texts must hold. Checking the first and the last
        // of the 31 characters catches a copy cut off in the middle.
        const char want = act == 1 ? 'a' : 'b';
        if (type[0] != want || type[30] != want || name[0] != want || name[30] != want) ++torn;
        ASSERT_EQ(shmcm_getratio(&ratio, &period), 0);
        if (ratio != period) ++torn;
    }
    // The flag must be set before the join, since the writer loops until it sees it.
    done = true;
    writer.join();
    EXPECT_EQ(torn, 0);
}

// A process that forks without exec while its other threads are inside the accessors:
// each child, forked at any moment of theirs, finds the segment's lock free and reads.
TEST_F(CommonSegment, AChildForkedWhileOtherThreadsHoldTheLockGoesOn) {
    const std::string a(31, 'a');
    std::atomic<bool> done{false};
    std::vector<std::thread> busy;
    // Three threads go in and out of the accessors without a pause, which makes it likely that
    // some fork below falls while one of them holds the lock.
    for (int t = 0; t < 3; ++t)
        busy.emplace_back([&done, &a] {
            while (!done.load()) {
                shmcm_setaction(1, a.c_str(), a.c_str());
                int ratio = 0, period = 0;
                shmcm_getratio(&ratio, &period);
            }
        });
    int hung = 0, failed = 0;
    // Stops at the first hang, because another one would cost up to the full ten seconds again.
    for (int n = 0; n < 60 && hung == 0; ++n) {
        const int rc = run_child(
            [] {
                // Only the forking thread exists in the child. A lock copied while another thread
                // held it would have no owner left to release it, and the first accessor here
                // would block for good.
                int act = 0;
                char type[32], name[32];
                for (int i = 0; i < 20; ++i)
                    if (shmcm_getaction(&act, type, name) != 0 || shmcm_setratio(2, 2) != 0)
                        return 1;
                return 0;
            },
            std::chrono::seconds(10));
        // A result of -1 is counted as a child that did not finish within the limit; a positive
        // one is the child's own report that an accessor failed.
        if (rc == -1) ++hung;
        if (rc > 0) ++failed;
    }
    done = true;
    for (auto& t : busy) t.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

TEST_F(CommonSegment, FieldsAndTheirChecks) {
    char text[1024];
    // The field has 16 bytes, so 15 characters and the terminator remain.
    EXPECT_EQ(shmcm_setversion("1.2.3-long-version-text"), 0);
    EXPECT_EQ(shmcm_getversion(text), 0);
    EXPECT_STREQ(text, "1.2.3-long-vers");
    EXPECT_EQ(shmcm_setipath("/opt/vek/kestravion"), 0);
    EXPECT_EQ(shmcm_getipath(text), 0);
    EXPECT_STREQ(text, "/opt/vek/kestravion");

    int ratio = 0, period = 0;
    // A ratio below 1 is not refused but stored as 1, and the period is kept as given.
    for (int bad : {0, -5}) {
        EXPECT_EQ(shmcm_setratio(bad, 60), 0);
        EXPECT_EQ(shmcm_getratio(&ratio, &period), 0);
        EXPECT_EQ(ratio, 1);
        EXPECT_EQ(period, 60);
    }
    EXPECT_EQ(shmcm_setactstat(SHMCM_ACTSTAT_STARTED), 0);
    int value = -1;
    EXPECT_EQ(shmcm_getactstat(&value), 0);
    EXPECT_EQ(value, 2);

    // The calls run while the array is being filled, in the order listed, and the loop afterwards
    // only compares the results. They must leave the stored version alone, since the dump below
    // still expects it.
    struct Case {
        const char* name;
        int got;
        int want;
    } cases[] = {
        {"setversion null", shmcm_setversion(nullptr), SHMCM_ERR_INVAL},
        {"setaction null type", shmcm_setaction(1, nullptr, "x"), SHMCM_ERR_INVAL},
        {"getaction null code", shmcm_getaction(nullptr, text, nullptr), SHMCM_ERR_INVAL},
        {"getratio null", shmcm_getratio(&ratio, nullptr), SHMCM_ERR_INVAL},
        {"getrrest null", shmcm_getrrest(nullptr), SHMCM_ERR_INVAL},
        {"setpinfo negative pid", shmcm_setpinfo("rc", -1, "/x", 0, 0), SHMCM_ERR_INVAL},
        {"setpinfo negative retry", shmcm_setpinfo("rc", 1, "/x", 0, -1), SHMCM_ERR_INVAL},
        {"getpinfo unknown", shmcm_getpinfo("zz", &value, text, &value, &value),
         SHMCM_ERR_NOTFOUND},
        {"gethealthcheck unknown", shmcm_gethealthcheck("zz", &value), SHMCM_ERR_NOTFOUND},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

    int size = 0;
    // A null buffer asks for the size needed. With a buffer, the size passed in is its capacity,
    // and one byte too few is refused.
    EXPECT_EQ(shmcm_dump(nullptr, &size), 0);
    EXPECT_EQ(size, 19528);
    std::vector<char> buf(19528);
    size = 19527;
    EXPECT_EQ(shmcm_dump(buf.data(), &size), SHMCM_ERR_BUFFER);
    size = 19528;
    EXPECT_EQ(shmcm_dump(buf.data(), &size), 0);
    // The version is the first field of the segment; comparing 16 bytes includes its terminator.
    EXPECT_EQ(std::memcmp(buf.data(), "1.2.3-long-vers", 16), 0);
    EXPECT_EQ(shmcm_dump(buf.data(), nullptr), SHMCM_ERR_INVAL);
}

TEST_F(CommonSegment, SixteenProcessRecords) {
    for (int i = 0; i < 16; ++i) {
        std::string type = "d" + std::to_string(i);
        ASSERT_EQ(shmcm_setpinfo(type.c_str(), 100 + i, "/bin/x", 1, 3), 0) << type;
    }
    EXPECT_EQ(shmcm_setpinfo("d16", 1, "/bin/y", 0, 0), SHMCM_ERR_NOSPACE);
    // Setting a health check for an unknown type takes a new record, so a full table refuses it
    // just as it refuses a new process.
    EXPECT_EQ(shmcm_sethealthcheck("d16", 5), SHMCM_ERR_NOSPACE);
    EXPECT_EQ(shmcm_setpinfo("d3", 42, nullptr, 2, 4), 0) << "a known type still updates";
    int pid = 0, recover = 0, retry = 0, stamp = 0;
    char path[1024];
    ASSERT_EQ(shmcm_getpinfo("d3", &pid, path, &recover, &retry), 0);
    EXPECT_EQ(pid, 42);
    EXPECT_STREQ(path, "/bin/x") << "a null path keeps the old one";
    EXPECT_EQ(recover, 2);
    EXPECT_EQ(retry, 4);
    EXPECT_EQ(static_cast<shm_cm*>(nullptr) == nullptr, true);
    void* addr = nullptr;
    shmcm_getpointer(&addr);
    // The two refused types left the count at 16, and the update of d3 did not add to it.
    EXPECT_EQ(static_cast<shm_cm*>(addr)->typenum, 16);

    // Deleting and creating again empties the table, so "rc" below gets a record holding nothing
    // but its time stamp.
    ASSERT_EQ(shmcm_delete(), 0);
    ASSERT_EQ(shmcm_create(), 0);
    EXPECT_EQ(shmcm_sethealthcheck("rc", 777), 0) << "takes a free record";
    ASSERT_EQ(shmcm_getpinfo("rc", &pid, path, &recover, &retry), 0);
    EXPECT_EQ(pid, 0);
    EXPECT_STREQ(path, "");
    ASSERT_EQ(shmcm_gethealthcheck("rc", &stamp), 0);
    EXPECT_EQ(stamp, 777);
}

// Uses no fixture, so no segment is created for it, and the calls run in a child.
TEST(CommonSegmentAbsent, EveryAccessorReportsNotAttached) {
    EXPECT_EQ(run_child([] {
                  int v = 0;
                  char t[1024];
                  // One accessor of each kind is called with otherwise valid arguments, so the
                  // missing attachment is the only reason left to fail.
                  int codes[] = {shmcm_setversion("x"),
                                 shmcm_getipath(t),
                                 shmcm_setaction(1, "all", "pm"),
                                 shmcm_getactstat(&v),
                                 shmcm_setratio(2, 3),
                                 shmcm_setpinfo("rc", 1, "/x", 0, 0),
                                 shmcm_gethealthcheck("rc", &v),
                                 shmcm_dump(nullptr, &v)};
                  for (int c : codes) {
                      if (c != SHMCM_ERR_NOTINIT) return 1;
                  }
                  return 0;
              }),
              0);
}

}  // namespace
