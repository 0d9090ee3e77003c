// The mirror segments: sizes and record positions, the byte layout other processes rely on
// (read back at fixed offsets through a plain shmat), the queries and updates over one
// table, distrust of a segment another process corrupted, and the lock protocol across
// processes (a killed holder, a reader arriving during a creation, a second creation).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mdfunc_shm.h"
#include "mdfunc_world.h"
#include "moxipc.h"
#include "testlogsink.h"
#include "testproc.h"
#include "testwait.h"

using namespace mdworld;
using mdsegments::publish_mirrors;
using mdsegments::ShmMirror;

namespace {

// Reads through a mapping of the library's own making, never its structs.
int32_t raw_word(int key, size_t offset) {
    // Size 0 and no flags make shmget find an existing segment of whatever size and never create
    // one. If there is none, id is -1, shmat fails on it too, and the caller gets INT32_MIN, a
    // value none of the tests expects.
    const int id = shmget(key, 0, 0);
    void* at = shmat(id, nullptr, SHM_RDONLY);
    if (id < 0 || at == (void*)-1) return INT32_MIN;
    int32_t value = 0;
    // Copying the bytes out, rather than casting the address to an int pointer, puts no alignment
    // demand on the offset. The value is taken before shmdt, since the mapping is gone after it.
    std::memcpy(&value, static_cast<char*>(at) + offset, sizeof value);
    shmdt(at);
    return value;
}

// The text is read up to its first zero byte, so the offset must point at a terminated field
// inside the segment. A segment that cannot be mapped gives "(unmapped)", which then shows up in
// the failed comparison.
std::string raw_text(int key, size_t offset) {
    const int id = shmget(key, 0, 0);
    void* at = shmat(id, nullptr, SHM_RDONLY);
    if (id < 0 || at == (void*)-1) return "(unmapped)";
    std::string text(static_cast<char*>(at) + offset);
    shmdt(at);
    return text;
}

// Writes one word behind the library's back and without taking the lock, which is how a test plays
// the part of a misbehaving process. The ASSERT leaves only this helper when the mapping fails,
// not the test that called it; it also requires the function to return void.
void raw_store(int key, size_t offset, int32_t value) {
    const int id = shmget(key, 0, 0);
    void* at = shmat(id, nullptr, 0);
    ASSERT_NE(at, (void*)-1);
    std::memcpy(static_cast<char*>(at) + offset, &value, sizeof value);
    shmdt(at);
}

// With the default GETVAL the answer is 1 for a free lock and 0 for a held one. GETNCNT instead
// gives the number of processes blocked waiting for it. -1 stands for a semaphore that does not
// exist, as the lookup carries no IPC_CREAT.
int sem_value(int key, int what = GETVAL) {
    const int id = semget(key, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, what);
}

// md1 and md2 (this server defines only md1), then hd1 with groups of three and one.
std::vector<ShmMirror> three_mirrors() {
    // The order fixes the NMP indexes the tests use: md1 is 0, md2 is 1, hd1 is 2. Fields not
    // given here keep their defaults, so each mirror has run status 1 and a cluster partition
    // derived from its alias and server. The expected strings and offsets below depend on all of
    // this.
    return {{"md1", MD_TYPE, "/dev/NMP1", 1, {"node1"}, {"node2"}},
            {"md2", MD_TYPE, "/dev/NMP3", 0, {"node3"}, {"node4"}},
            {"hd1", HD_TYPE, "/dev/NMP2", 1, {"node1", "node3", "node4"}, {"node2"}}};
}

// Every test starts from newly published segments, because publish_mirrors unloads the old set
// first. Tests may therefore change, corrupt or remove segments without putting them back. A
// failed publish returns silently and only shows in the expectations of the test that follows.
class ShmTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { make_world(); }
    void SetUp() override { publish_mirrors(three_mirrors()); }
    // The other suites expect the world's own two mirrors.
    void TearDown() override { make_world(); }
};

// Checks the size and offset arithmetic without looking at the live segments. A configuration
// segment is 72 bytes of header, 10120 per mirror and 4456 per server beyond the first two of a
// hybrid disk: 72 + 2 * 10120 = 20312, and with two extra servers 29224. The agent segment is 104
// + 564 per mirror + 4 per extra server, the trace 4 + 2220 per mirror.
TEST_F(ShmTest, SizesAndRecordPositions) {
    struct Case {
        const char* name;
        // Here ex counts the servers beyond two per hybrid disk, summed over all of them. A disk
        // of 3+1 gives 2, and disks of 1+1 and 2+2 give 0 + 2 = 2, which is why these two cases
        // expect the same sizes.
        int md, hd, ex;
        std::vector<std::pair<int, int>> groups;  // of each hybrid disk
        int config, agent, trace;
        std::vector<int> config_at, agent_at;
    };
    // A record's offset depends only on the records before it. In each case with offsets the first
    // mirror has one server per group, so the second record starts at 72 + 10120 = 10192 and 104 +
    // 564 = 668, however large the second one is. The case of sixteen, the maximum, lists no
    // offsets and so checks sizes alone.
    const Case cases[] = {
        {"two mirror disks", 2, 0, 0, {}, 20312, 1232, 4444, {72, 10192}, {104, 668}},
        {"a mirror disk and a hybrid disk of 3+1",
         1,
         1,
         2,
         {{3, 1}},
         29224,
         1240,
         4444,
         {72, 10192},
         {104, 668}},
        {"two hybrid disks of 1+1 and 2+2",
         0,
         2,
         2,
         {{1, 1}, {2, 2}},
         29224,
         1240,
         4444,
         {72, 10192},
         {104, 668}},
        {"sixteen mirror disks", 16, 0, 0, {}, 161992, 9128, 35524, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The vector starts zeroed and has room for the two hybrid disks that the largest case
        // describes. A case with more of them needs a larger buffer, or the loop below writes past
        // its end.
        std::vector<unsigned char> buf(sizeof(HDLIST_INFO) + sizeof(HD_BOTH_SVG_SRVNAME_INFO) * 2);
        auto* list = reinterpret_cast<HDLIST_INFO*>(buf.data());
        for (size_t k = 0; k < c.groups.size(); ++k) {
            list->pg_hd_info[k].pg_group_info[0].servercount = c.groups[k].first;
            list->pg_hd_info[k].pg_group_info[1].servercount = c.groups[k].second;
        }
        const std::pair<int, int> want[] = {
            {SHMID_CONFIG, c.config}, {SHMID_AGENT, c.agent}, {SHMID_TRACE, c.trace}};
        for (auto [key, size] : want) {
            int got = 0, code = 0;
            EXPECT_EQ(TarvosCalcShmSize(key, c.md, c.hd, c.ex, &got, &code), TRUE);
            EXPECT_EQ(got, size) << key;
        }
        int offsets[16] = {};
        int code = 0;
        for (size_t i = 0; i < c.config_at.size(); ++i) {
            // One array takes the offsets of both segments in turn, so the configuration's entry
            // must be compared before the agent call overwrites it.
            ASSERT_EQ(TarvosGetNmpInfoOffset(SHMID_CONFIG, c.md, c.hd, list, offsets, &code), TRUE);
            EXPECT_EQ(offsets[i], c.config_at[i]);
            ASSERT_EQ(TarvosGetNmpInfoOffset(SHMID_AGENT, c.md, c.hd, list, offsets, &code), TRUE);
            EXPECT_EQ(offsets[i], c.agent_at[i]);
        }
    }

    struct Refused {
        const char* name;
        std::function<BOOL(int&)> call;
    };
    // The array has 17 entries, one more than the mirror limit, so that a call that wrongly
    // accepted 17 mirrors would fail the expectation instead of overrunning the array.
    int out = 0, offsets[17] = {};
    // Sixteen mirror disks pass in the table above, so 16 + 1 shows that the limit applies to both
    // kinds together. The trace segment is refused for offsets and for the remote group, although
    // its size can be computed: its records are of one fixed size and hold no server groups.
    const Refused refused[] = {
        {"17 mirrors", [&](int& c) { return TarvosCalcShmSize(SHMID_CONFIG, 16, 1, 0, &out, &c); }},
        {"negative count",
         [&](int& c) { return TarvosCalcShmSize(SHMID_AGENT, -1, 1, 0, &out, &c); }},
        {"negative extra servers",
         [&](int& c) { return TarvosCalcShmSize(SHMID_CONFIG, 0, 1, -1, &out, &c); }},
        {"unknown key", [&](int& c) { return TarvosCalcShmSize(4955, 1, 0, 0, &out, &c); }},
        {"offsets of 17",
         [&](int& c) { return TarvosGetNmpInfoOffset(SHMID_CONFIG, 17, 0, nullptr, offsets, &c); }},
        {"offsets of the trace segment",
         [&](int& c) { return TarvosGetNmpInfoOffset(SHMID_TRACE, 1, 0, nullptr, offsets, &c); }},
        {"remote group of the trace segment",
         [&](int& c) { return TarvosCalcRemoteSvgOffset(SHMID_TRACE, 1, &out, &c); }},
    };
    for (const Refused& r : refused) {
        // Set anew for each case, so that an error code left by the case before cannot satisfy the
        // check.
        int code = 0;
        EXPECT_EQ(r.call(code), FALSE) << r.name;
        EXPECT_EQ(code, MDFUNC_ERR_PARAM) << r.name;
    }

    // Group 1 of a hybrid record with three servers in group 0: record offsets 14524, 308.
    int code = 0;
    // The function answers the distance from group 0 to group 1, and the test adds where group 0
    // starts in the record. Configuration: 36 bytes of group head and three servers of 4456 make
    // 13404, and 1120 + 13404 = 14524. Agent: a 4-byte count, a 256-byte name and three 4-byte
    // states make 272, and 36 + 272 = 308.
    ASSERT_EQ(TarvosCalcRemoteSvgOffset(SHMID_CONFIG, 3, &out, &code), TRUE);
    EXPECT_EQ(1120 + out, 14524);
    ASSERT_EQ(TarvosCalcRemoteSvgOffset(SHMID_AGENT, 3, &out, &code), TRUE);
    EXPECT_EQ(36 + out, 308);
    // Asked to move on from group 1, the function succeeds and leaves the pointer where it is.
    // Loops over both groups, as in publish_mirrors, can therefore call it after each group
    // without a special case for the last. The pointer is only compared here, so one byte is
    // enough for it to point at.
    char group[1];
    void* at = group;
    EXPECT_EQ(TarvosMoveToRemoteGrp(1, SHMID_CONFIG, 3, &at, &code), TRUE);
    EXPECT_EQ(at, group);
}

TEST_F(ShmTest, LayoutSeenByOtherProcesses) {
    // Replaces the three mirrors of the fixture with two plain mirror disks, so that both records
    // have the fixed size and the offsets below can be worked out by hand.
    publish_mirrors({{"md1", MD_TYPE, "/dev/NMP1"}, {"md2", MD_TYPE, "/dev/NMP3"}});
    const std::pair<int, int> sizes[] = {
        {SHMID_CONFIG, 20312}, {SHMID_AGENT, 1232}, {SHMID_TRACE, 4444}};
    for (auto [key, size] : sizes) {
        shmid_ds ds{};
        // The kernel's own record of the segment gives the size and mode as any other process sees
        // them. Mode 0600 limits access to the owner, and a semaphore value of 1 shows that the
        // creation let go of the lock.
        ASSERT_EQ(shmctl(shmget(key, 0, 0), IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_segsz, static_cast<size_t>(size)) << key;
        EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u) << key;
        EXPECT_EQ(sem_value(key), 1) << key;
    }
    // Word 0 is the mirror count. The offset table starts at byte 8, after two 4-byte words, so
    // the entry of the second mirror is at 12 and holds 72 + 10120 = 10192.
    EXPECT_EQ(raw_word(SHMID_CONFIG, 0), 2);
    EXPECT_EQ(raw_word(SHMID_CONFIG, 12), 10192);
    EXPECT_EQ(raw_text(SHMID_CONFIG, 10192), "md2");
    EXPECT_EQ(raw_text(SHMID_CONFIG, 10192 + 32), "/dev/NMP3");
    // Group 1 of a record with one server in group 0 starts at 1120 + 36 + 4456 = 5612. Its server
    // count is 32 bytes into the group, and its first server, which begins with the name, is at
    // 36.
    EXPECT_EQ(raw_word(SHMID_CONFIG, 10192 + 5612 + 32), 1);
    EXPECT_EQ(raw_text(SHMID_CONFIG, 10192 + 5612 + 36), "node2");

    // What the updates write, where the other programs look for it.
    struct Update {
        const char* name;
        std::function<BOOL(int&)> call;
        int key;
        size_t offset;
        int32_t value;
    };
    // Offsets below 104 lie in the agent segment's header. The second mirror's status record
    // starts at 104 + 564 = 668, where eight words of recovery data put the changing flag at 32.
    // In the trace segment the second record starts at 4 + 2220 = 2224. Using index 1 rather than
    // 0 also shows that the record offset is applied.
    const Update updates[] = {
        {"ratio", [](int& c) { return TarvosSetShmRatio(7, &c); }, SHMID_AGENT, 72, 7},
        {"perf pid", [](int& c) { return TarvosSetShmPerfPid(4321, &c); }, SHMID_AGENT, 76, 4321},
        {"agent state", [](int& c) { return TarvosSetShmAgentStatus(PG_AGENT_RUNNING, &c); },
         SHMID_AGENT, 84, PG_AGENT_RUNNING},
        {"changing flag", [](int& c) { return TarvosSetShmCurChangingFlag(1, CUR_CHANGING, &c); },
         SHMID_AGENT, 668 + 32, CUR_CHANGING},
        {"schedule flag", [](int& c) { return TarvosSetShmScheduleFlag(1, 5, &c); }, SHMID_TRACE,
         2224 + 2208, 5},
        {"schedule date", [](int& c) { return TarvosSetShmRecoveryDate(1, 99, &c); }, SHMID_TRACE,
         2224 + 2212, 99},
    };
    for (const Update& u : updates) {
        int code = 0;
        EXPECT_EQ(u.call(code), TRUE) << u.name;
        // MDFUNC_OK is not zero (the server queries below print it as 0x300000), so this also
        // proves that the call set the code and did not just leave the 0 it was given.
        EXPECT_EQ(code, MDFUNC_OK) << u.name;
        EXPECT_EQ(raw_word(u.key, u.offset), u.value) << u.name;
    }
    int code = 0;
    // Group 1's status starts 264 bytes after group 0's, at 36 + 4 + 256 + 4 = 300, and the name
    // follows the 4-byte server count. Reading group 0's name as well shows that the update
    // touched only the group asked for.
    ASSERT_EQ(TarvosSetShmCurSrvName(1, 1, "node9", &code), TRUE);
    EXPECT_EQ(raw_text(SHMID_AGENT, 668 + 300 + 4), "node9");
    EXPECT_EQ(raw_text(SHMID_AGENT, 668 + 36 + 4), "node1");
    for (auto [key, size] : sizes) EXPECT_EQ(sem_value(key), 1) << "lock left taken: " << key;
}

TEST_F(ShmTest, QueriesOverOneTable) {
    struct Case {
        const char* name;
        std::function<BOOL(int&, std::string&)> call;
        BOOL result;
        int code;
        std::string value;
    };
    // These helpers turn functions of different signatures into one shape for the table. The
    // output starts at -7, a value no query answers, so a case that expects "-7" states that the
    // failing call left the caller's variable alone.
    auto num = [](BOOL (*fn)(int*, int*)) {
        return [fn](int& c, std::string& v) {
            int n = -7;
            const BOOL r = fn(&n, &c);
            v = std::to_string(n);
            return r;
        };
    };
    auto by_type = [](int type) {
        return [type](int& c, std::string& v) {
            int n = -7;
            const BOOL r = TarvosGetShmNmpNumberByType(type, &n, &c);
            v = std::to_string(n);
            return r;
        };
    };
    auto by_text = [](BOOL (*fn)(const char*, int*, int*), const char* key) {
        return [fn, key](int& c, std::string& v) {
            int n = -7;
            const BOOL r = fn(key, &n, &c);
            v = std::to_string(n);
            return r;
        };
    };
    auto by_index = [](BOOL (*fn)(int, int*, int*), int index) {
        return [fn, index](int& c, std::string& v) {
            int n = -7;
            const BOOL r = fn(index, &n, &c);
            v = std::to_string(n);
            return r;
        };
    };
    auto alias_of = [](int index) {
        return [index](int& c, std::string& v) {
            char alias[32] = "";
            const BOOL r = TarvosGetShmAliasFromNmpIndex(index, alias, &c);
            v = alias;
            return r;
        };
    };
    auto current = [](int index, int group) {
        return [index, group](int& c, std::string& v) {
            char name[256] = "";
            const BOOL r = TarvosGetShmCurSrvName(index, group, name, &c);
            v = name;
            return r;
        };
    };
    const int ok = MDFUNC_OK, param = MDFUNC_ERR_PARAM, alias = MDFUNC_ERR_ALIAS_UNKNOWN;
    // Index 3 is the first past the three mirrors, and -1 checks the lower bound. The alias "md"
    // is a prefix of md1 and md2 and must not match either. Note that failures differ in what they
    // leave behind: the index lookup by alias sets its output to 0, while the type lookup leaves
    // it as it was.
    const Case cases[] = {
        {"mirrors", num(TarvosGetShmNmpNumber), TRUE, ok, "3"},
        {"agent port", num(TarvosGetShmAgentPort), TRUE, ok, "29031"},
        {"mirrors defined here", num(TarvosGetShmLocalNmpNumber), TRUE, ok, "2"},
        {"all mirror disks", by_type(MD_ALL_DEFINED), TRUE, ok, "2"},
        {"mirror disks here", by_type(MD_LOCAL_DEFINED), TRUE, ok, "1"},
        {"all hybrid disks", by_type(HD_ALL_DEFINED), TRUE, ok, "1"},
        {"hybrid disks here", by_type(HD_LOCAL_DEFINED), TRUE, ok, "1"},
        {"hybrid disks, local host", by_type(HD_LOCAL_HOST), TRUE, ok, "1"},
        {"flag 5 selects nothing", by_type(5), TRUE, ok, "0"},
        {"flag -1 selects nothing", by_type(-1), TRUE, ok, "0"},
        {"index of hd1", by_text(TarvosGetNmpindexFromNmpalias, "hd1"), TRUE, ok, "2"},
        {"index of an unknown alias", by_text(TarvosGetNmpindexFromNmpalias, "md"), FALSE, alias,
         "0"},
        {"alias of index 1", alias_of(1), TRUE, ok, "md2"},
        {"alias of index 3", alias_of(3), FALSE, param, ""},
        {"alias of index -1", alias_of(-1), FALSE, param, ""},
        {"type of hd1", by_text(TarvosGetShmNmpTypeFromAlias, "hd1"), TRUE, ok, "1"},
        {"type of md2", by_text(TarvosGetShmNmpTypeFromAlias, "md2"), TRUE, ok, "0"},
        {"type of an unknown alias", by_text(TarvosGetShmNmpTypeFromAlias, "x"), FALSE, alias,
         "-7"},
        {"index of an NMP path", by_text(TarvosGetShmNmpIndexFromNmpPath, "/dev/NMP3"), TRUE, ok,
         "1"},
        {"index of an unknown path", by_text(TarvosGetShmNmpIndexFromNmpPath, "/dev/NMP9"), FALSE,
         MDFUNC_ERR_PATH_UNKNOWN, "-7"},
        {"md2 is not defined here", by_text(TarvosGetShmNmpLocalDefined, "md2"), TRUE, ok, "0"},
        {"hd1 is defined here", by_text(TarvosGetShmNmpLocalDefined, "hd1"), TRUE, ok, "1"},
        {"current server of group 1", current(2, 1), TRUE, ok, "node2"},
        {"group 2 means group 0", current(2, 2), TRUE, ok, "node1"},
        {"current server past the mirrors", current(3, 0), FALSE, param, ""},
        {"changing flag at creation", by_index(TarvosGetShmCurChangingFlag, 2), TRUE, ok, "0"},
        {"schedule flag of index 3", by_index(TarvosGetShmScheduleFlag, 3), FALSE, param, "-7"},
        {"connects of index 0", by_index(TarvosGetShmNetNumber, 0), TRUE, ok, "1"},
        {"sync mode of an index past the mirrors",
         by_index(TarvosGetConfNMPSyncModeFlagFromNmpIndex, 5), FALSE, MDFUNC_ERR_ADMIN_INDEX,
         "-7"},
        {"null output", [](int& c, std::string&) { return TarvosGetShmNmpNumber(nullptr, &c); },
         FALSE, param, ""},
    };
    for (const Case& c : cases) {
        int code = 0;
        std::string value;
        EXPECT_EQ(c.call(code, value), c.result) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
    // One check after the whole table covers the failing cases too: a query that returned early
    // without giving the lock back would leave a 0 here, or block the next query for ever.
    for (int key : {SHMID_CONFIG, SHMID_AGENT, SHMID_TRACE}) EXPECT_EQ(sem_value(key), 1) << key;

    // By index, the per-mirror reader reads the alias the segment holds at that index.
    int by_alias = -1, by_index_value = -2, code = 0;
    // The two outputs start at different values, -1 and -2, so the comparison below cannot succeed
    // merely because neither call wrote anything.
    ASSERT_EQ(TarvosGetConfNMPSyncModeFlag("md1", &by_alias, &code), TRUE);
    ASSERT_EQ(TarvosGetConfNMPSyncModeFlagFromNmpIndex(0, &by_index_value, &code), TRUE);
    EXPECT_EQ(by_index_value, by_alias);
    EXPECT_EQ(code, MDFUNC_OK);
}

// Puts result, code and values into one string, so that a single comparison covers all three. An
// empty value adds no trailing blank: a refusal reads "0 0x320008".
std::string outcome(BOOL result, int code, const std::string& value) {
    char head[32];
    std::snprintf(head, sizeof head, "%d 0x%x", result, code);
    return value.empty() ? head : std::string(head) + " " + value;
}

std::string ip4(const uint8_t* ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

// Each case answers "RESULT CODE [VALUES]"; the world is three_mirrors() on host node1, with
// the changes a case's `setup` makes to the current servers.
TEST_F(ShmTest, ServerQueriesOverOneTable) {
    using Fn = std::function<std::string()>;
    auto names = [](int index) -> Fn {
        return [index] {
            PG_SERVERS_NAMES n{};
            int code = 0;
            const BOOL r = TarvosGetShmServerName(index, &n, &code);
            return outcome(r, code, std::string(n.svname[0]) + "," + n.svname[1]);
        };
    };
    auto info = [](int index, bool local) -> Fn {
        return [index, local] {
            // The structure holds two server records of several kilobytes, so it goes on the heap.
            // make_unique also zeroes it, and a part the call does not fill prints as an empty
            // string; the expected text of the local view ends in a blank for that reason.
            auto i = std::make_unique<PG_SHM_NMP_INFO>();
            int code = 0;
            const BOOL r = local ? TarvosGetShmNmpLocalInfo(index, i.get(), &code)
                                 : TarvosGetShmNmpInfo(index, i.get(), &code);
            if (!r) return outcome(r, code, "");
            return outcome(r, code,
                           std::string(i->mdalias) + " " + i->mdname + " " + i->fstype + " " +
                               i->pg_server_config[0].pg_nmp_server_info.servername + " " +
                               i->pg_server_config[0].pg_nmp_server_info.cppath + " " +
                               i->pg_server_config[1].pg_nmp_server_info.servername);
        };
    };
    // Flag 0 looks the mirror up by alias, flag 1 by index, and other values such as 2 are
    // refused. The answer reads mirror/server/group: node4 of hd1 gives 2/2/0, the third server of
    // group 0, and node2 gives 2/0/1. Starting from -1 shows that a failure writes none of the
    // three.
    auto all_index = [](int flag, int index, const char* alias, const char* server) -> Fn {
        return [=] {
            PG_SHM_ALIAS_INDEX key{};
            key.flag = flag;
            key.nmp_index = index;
            std::strncpy(key.mdalias, alias, sizeof key.mdalias - 1);
            PG_SHM_NMP_INDEX at{-1, -1, -1};
            int code = 0;
            const BOOL r = TarvosGetShmNmpAllIndex(&key, server, &at, &code);
            return outcome(r, code,
                           std::to_string(at.nmp_index) + "/" + std::to_string(at.srv_index) + "/" +
                               std::to_string(at.grp_index));
        };
    };
    auto group_of = [](int index, const char* server) -> Fn {
        return [=] {
            int g = -1, code = 0;
            const BOOL r = TarvosGetShmSvGIndexOFSrv(index, server, &g, &code);
            return outcome(r, code, std::to_string(g));
        };
    };
    auto dev_paths = [](int index) -> Fn {
        return [index] {
            auto p = std::make_unique<PG_PATH_INFO>();
            int code = 0;
            const BOOL r = TarvosGetShmLocalDevPathInfo(index, p.get(), &code);
            if (!r) return outcome(r, code, "");
            return outcome(r, code, std::string(p->nmppath) + " " + p->cppath);
        };
    };
    // With flag 0 the index counts all mirrors, with flag 1 only those defined on this server.
    // Index 1 is therefore md2 (/dev/NMP3) in the first case and hd1 (/dev/NMP2) in the second, as
    // md2 is not defined here.
    auto nmp_path = [](int flag, int index) -> Fn {
        return [=] {
            char path[16] = "";
            int code = 0;
            const BOOL r = TarvosGetShmNmpPath(flag, index, path, &code);
            return outcome(r, code, path);
        };
    };
    auto state = [](int index, const char* server) -> Fn {
        return [=] {
            int st = -1, code = 0;
            const BOOL r = TarvosGetShmSrvStatByIndex(index, server, &st, &code);
            return outcome(r, code, std::to_string(st));
        };
    };
    // The result is not checked here; a change that did not take effect shows up as a wrong answer
    // of the query that follows.
    auto set_current = [](int index, int group, const char* name) {
        return [=] {
            int code = 0;
            TarvosSetShmCurSrvName(index, group, name, &code);
        };
    };
    struct Case {
        const char* name;
        std::function<void()> setup;
        Fn call;
        std::string want;
    };
    const std::function<void()> none = [] {};
    // The current server names live in the agent segment and the server records in the
    // configuration, so the two-server view has to match one against the other; "ghost" is current
    // but in no group, and the view fails. An empty current name makes the name query return FALSE
    // with the success code, so callers must test the result and not the code alone.
    const Case cases[] = {
        {"current servers of a mirror disk", none, names(0), "1 0x300000 node1,node2"},
        {"no current server in group 1 fails without a code", set_current(2, 1, ""), names(2),
         "0 0x300000 node1,"},
        {"two-server view", set_current(2, 0, "node3"), info(2, false),
         "1 0x300000 hd1 /dev/NMP2 ext4 node3 /dev/hd1-node3-cp node2"},
        {"local view: the local host in group 0, group 1 untouched", set_current(2, 0, "node3"),
         info(2, true), "1 0x300000 hd1 /dev/NMP2 ext4 node1 /dev/hd1-node1-cp "},
        {"a current server missing from its group", set_current(2, 1, "ghost"), info(2, false),
         "0 0x32000b"},
        {"two-server view past the mirrors", none, info(3, false), "0 0x320008"},
        {"server in group 0", none, group_of(2, "node4"), "1 0x300000 0"},
        {"server in group 1", none, group_of(2, "node2"), "1 0x300000 1"},
        {"server in neither group", none, group_of(2, "node5"), "0 0x360009 -1"},
        {"all indexes by alias", none, all_index(0, 0, "hd1", "node4"), "1 0x300000 2/2/0"},
        {"all indexes by index", none, all_index(1, 2, "", "node2"), "1 0x300000 2/0/1"},
        {"all indexes of an unknown alias", none, all_index(0, 0, "hd9", "node1"),
         "0 0x360008 -1/-1/-1"},
        {"all indexes, flag 2", none, all_index(2, 2, "hd1", "node1"), "0 0x320008 -1/-1/-1"},
        {"local device paths", none, dev_paths(2), "1 0x300000 /dev/NMP2 /dev/hd1-node1-cp"},
        {"local device paths of a mirror elsewhere", none, dev_paths(1), "0 0x360009"},
        {"NMP path by index", none, nmp_path(0, 1), "1 0x300000 /dev/NMP3"},
        {"NMP path of the second mirror defined here", none, nmp_path(1, 1),
         "1 0x300000 /dev/NMP2"},
        {"NMP path past the mirrors", none, nmp_path(0, 5), "0 0x36000c"},
        {"NMP path, flag 2", none, nmp_path(2, 0), "0 0x36000c"},
        {"state of a hybrid disk's server at creation", none, state(2, "node4"), "1 0x300000 2"},
        {"state of a mirror disk's server", none, state(0, "node2"), "1 0x300000 0"},
        {"state of an unknown server", none, state(0, "node3"), "0 0x360009 -1"},
    };
    for (const Case& c : cases) {
        // Needed before every case, not once: the changes made by a setup stay in the shared
        // segments and would otherwise reach the cases after it.
        publish_mirrors(three_mirrors());
        c.setup();
        EXPECT_EQ(c.call(), c.want) << c.name;
    }
    for (int key : {SHMID_CONFIG, SHMID_AGENT, SHMID_TRACE}) EXPECT_EQ(sem_value(key), 1) << key;
}

TEST_F(ShmTest, ServerStatesAndAddresses) {
    int code = 0;
    ASSERT_EQ(TarvosSetShmSrvStatByIndex(2, "node4", 5, &code), TRUE);
    // hd1's status record is the third: 104 + 2 * 564; its states start at 296.
    EXPECT_EQ(raw_word(SHMID_AGENT, 1232 + 296 + 8), 5);
    int priority = -1;
    // node4 is the third server of its group, and the priority answered is its position counted
    // from 0.
    ASSERT_EQ(TarvosGetShmSrvPriority(2, "node4", &priority, &code), TRUE);
    EXPECT_EQ(priority, 2);

    // Room for three server entries, as many as hd1's larger group has. srvNum tells the call how
    // many entries the caller can take, and the name in the first entry selects the group: node3
    // means group 0, node2 means group 1.
    std::vector<unsigned char> buf(sizeof(PG_HD_SVG_STATUS) + 2 * sizeof(PG_HD_SERVER_STATUS));
    auto* svg = reinterpret_cast<PG_HD_SVG_STATUS*>(buf.data());
    svg->srvNum = 3;
    std::strcpy(svg->srvStatList[0].srvName, "node3");
    for (int p = 0; p < 3; ++p) svg->srvStatList[p].status = -1;
    ASSERT_EQ(TarvosGetShmSvgStat(2, svg, &code), TRUE);
    EXPECT_EQ(svg->srvStatList[0].status, 2);
    EXPECT_EQ(svg->srvStatList[2].status, 5);
    std::strcpy(svg->srvStatList[0].srvName, "node2");
    svg->srvNum = 3;
    ASSERT_EQ(TarvosGetShmSvgStat(2, svg, &code), TRUE);
    EXPECT_EQ(svg->srvStatList[1].status, 2) << "group 1 has one server: no more written";
    // The 2 checked above could be left over from the query of group 0. Marking the entry with -1
    // and asking again settles that the call does not write past the group's single server.
    svg->srvStatList[1].status = -1;
    ASSERT_EQ(TarvosGetShmSvgStat(2, svg, &code), TRUE);
    EXPECT_EQ(svg->srvStatList[1].status, -1);

    // Raw states run to the end of hd1's 572-byte record: 276 bytes from offset 296.
    std::vector<char> raw(300, 0);
    // hd1's record is 564 + 2 * 4 = 572 bytes long, and 572 - 296 leaves 276. One byte more must
    // be refused for reading and for writing, since it would reach beyond the record. The local
    // buffer of 300 bytes is larger than either length.
    EXPECT_EQ(TarvosGetShmSvgStatByLength(2, raw.data(), 276, &code), TRUE);
    int32_t third = 0;
    std::memcpy(&third, raw.data() + 8, sizeof third);
    EXPECT_EQ(third, 5);
    EXPECT_EQ(TarvosGetShmSvgStatByLength(2, raw.data(), 277, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_PARAM);
    EXPECT_EQ(TarvosSetShmSvgStat(2, raw.data(), 277, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_PARAM);
    third = 7;
    std::memcpy(raw.data() + 8, &third, sizeof third);
    // Twelve bytes cover the three states of group 0. Only the third was changed in the buffer,
    // from 5 to 7, and it is read back through the raw mapping.
    EXPECT_EQ(TarvosSetShmSvgStat(2, raw.data(), 12, &code), TRUE);
    EXPECT_EQ(raw_word(SHMID_AGENT, 1232 + 296 + 8), 7);

    PG_NETCARD_STATUS net{};
    // The addresses follow from how publish_mirrors numbers the servers, running on from group 0
    // into group 1: node1 is .1, node3 .2, node4 .3 and node2 .4. The call answers this host's own
    // address and that of the other group's server.
    ASSERT_EQ(TarvosGetShmNetInfo(2, &net, &code), TRUE);
    EXPECT_EQ(net.netcardnum, 1);
    EXPECT_EQ(net.ip_version, 4);
    EXPECT_EQ(ip4(net.netdetail[0].own_ip), "198.18.0.1");
    EXPECT_EQ(ip4(net.netdetail[0].other_ip), "198.18.0.4");

    int index = -1;
    EXPECT_EQ(TarvosGetSerindexFromSername("node1", &index, &code), TRUE);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(TarvosGetSerindexFromSername("node2", &index, &code), TRUE);
    EXPECT_EQ(index, 1);
}

TEST_F(ShmTest, ListsAndTheirSizeProtocol) {
    int size = 0, code = 0;
    // Asked with nothing: the need for two entries, room for one more.
    EXPECT_EQ(TarvosGetShmNmpList(MD_ALL_DEFINED, nullptr, &size, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_LIST_SIZE);
    EXPECT_EQ(size,
              static_cast<int>(sizeof(TARVOS_NMPLIST_BOTH_SERVERS) + 2 * sizeof(DM_NMP_LIST)));
    std::vector<unsigned char> buf(size);
    auto* list = reinterpret_cast<TARVOS_NMPLIST_BOTH_SERVERS*>(buf.data());
    // One byte short is enough to be refused, and the size needed is written back through the same
    // variable, so a caller can allocate from it and ask again.
    int small = size - 1;
    EXPECT_EQ(TarvosGetShmNmpList(MD_ALL_DEFINED, list, &small, &code), FALSE);
    EXPECT_EQ(small, size);
    ASSERT_EQ(TarvosGetShmNmpList(MD_ALL_DEFINED, list, &size, &code), TRUE);
    ASSERT_EQ(list->nmpcount, 2);
    EXPECT_STREQ(list->nmplist[1].mdalias, "md2");
    EXPECT_STREQ(list->nmplist[1].nmp_sever_info[1].servername, "node4");

    // The local host's entry stands for group 0 even when another server is current.
    ASSERT_EQ(TarvosSetShmCurSrvName(2, 0, "node3", &code), TRUE);
    ASSERT_EQ(TarvosGetShmNmpList(HD_LOCAL_HOST, list, &size, &code), TRUE);
    ASSERT_EQ(list->nmpcount, 1);
    EXPECT_STREQ(list->nmplist[0].nmp_sever_info[0].servername, "node1");
    ASSERT_EQ(TarvosGetShmNmpList(HD_LOCAL_DEFINED, list, &size, &code), TRUE);
    EXPECT_STREQ(list->nmplist[0].nmp_sever_info[0].servername, "node3");
    // An unknown selection flag is not an error: the call succeeds with an empty list, just as the
    // count by type answers 0 for it.
    ASSERT_EQ(TarvosGetShmNmpList(5, list, &size, &code), TRUE);
    EXPECT_EQ(list->nmpcount, 0);

    // The hybrid disk list has its own entry size, so the need is asked afresh from 0 instead of
    // reusing the size of the other list.
    size = 0;
    EXPECT_EQ(TarvosGetShmHDNmpList(nullptr, &size, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_LIST_SIZE);
    std::vector<unsigned char> hbuf(size);
    auto* hds = reinterpret_cast<HDLIST_INFO*>(hbuf.data());
    ASSERT_EQ(TarvosGetShmHDNmpList(hds, &size, &code), TRUE);
    ASSERT_EQ(hds->hd_count, 1);
    // The entry carries hd1's index among all mirrors, 2, not its position 0 in this list. That is
    // the number the other calls expect.
    EXPECT_EQ(hds->pg_hd_info[0].nmp_index, 2);
    EXPECT_EQ(hds->pg_hd_info[0].pg_group_info[0].servercount, 3);
    EXPECT_STREQ(hds->pg_hd_info[0].pg_group_info[0].servername[2], "node4");
    EXPECT_STREQ(hds->pg_hd_info[0].pg_group_info[1].servername[0], "node2");

    PG_ALIAS_INFO aliases{};
    // Mirrors of the type are listed whether or not this server defines them; md2 appears with
    // local_defined 0, and the caller must filter if it wants only local ones.
    ASSERT_EQ(TarvosGetShmALLNmpAliasFromType(MD_TYPE, &aliases, &code), TRUE);
    ASSERT_EQ(aliases.nmp_count, 2);
    EXPECT_STREQ(aliases.pg_single_alias[1].mdalias, "md2");
    EXPECT_EQ(aliases.pg_single_alias[1].local_defined, 0);

    int status = -1;
    EXPECT_EQ(TarvosGetShmTraceNmpOkStatusByAlias("md2", &status, &code), TRUE);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(TarvosGetShmTraceNmpOkStatusByIndex(3, &status, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_PARAM);
    for (int key : {SHMID_CONFIG, SHMID_AGENT, SHMID_TRACE}) EXPECT_EQ(sem_value(key), 1) << key;
}

// Counts and offsets come from another process: a wrong one fails the lookup, never reads
// outside the mapping.
TEST_F(ShmTest, CorruptSegmentFailsTheLookup) {
    struct Case {
        const char* name;
        int key;
        size_t offset;
        int32_t value;
        std::function<BOOL(int&)> probe;
        int code;
    };
    // Both outputs are shared by all cases, as only the result and the code are checked.
    char text[256];
    int out = 0;
    // Byte 12 is md2's entry in the offset table, tried past the end, inside the 72-byte header
    // and one byte off its true value. A count of 1000 must not make index 16 valid, since the
    // table has 16 entries. A trace count of 16 would admit index 5, whose record would start at 4
    // + 5 * 2220 = 11104, while the segment for three mirrors ends at 6664.
    const Case cases[] = {
        {"offset past the end", SHMID_CONFIG, 12, 1 << 30,
         [&](int& c) { return TarvosGetShmAliasFromNmpIndex(1, text, &c); }, MDFUNC_ERR_PARAM},
        {"offset inside the header", SHMID_CONFIG, 12, 8,
         [&](int& c) { return TarvosGetShmNmpTypeFromIndex(1, &out, &c); }, MDFUNC_ERR_PARAM},
        {"misaligned offset", SHMID_CONFIG, 12, 10193,
         [&](int& c) { return TarvosGetShmNmpTypeFromIndex(1, &out, &c); }, MDFUNC_ERR_PARAM},
        {"count past the table", SHMID_CONFIG, 0, 1000,
         [&](int& c) { return TarvosGetShmNmpTypeFromIndex(16, &out, &c); }, MDFUNC_ERR_PARAM},
        {"group of 1000 servers", SHMID_CONFIG, 10192 + 1120 + 32, 1000,
         [&](int& c) { return TarvosGetNmpindexFromNmpalias("md2", &out, &c); },
         MDFUNC_ERR_ALIAS_UNKNOWN},
        {"server states past the end", SHMID_AGENT, 668 + 36, 1 << 20,
         [&](int& c) { return TarvosGetShmCurSrvName(1, 1, text, &c); }, MDFUNC_ERR_PARAM},
        {"trace count past the segment", SHMID_TRACE, 0, 16,
         [&](int& c) { return TarvosGetShmScheduleFlag(5, &out, &c); }, MDFUNC_ERR_PARAM},
    };
    for (const Case& c : cases) {
        // Each case damages a new set, so the damage of one cannot cause the failure expected of
        // the next.
        publish_mirrors(three_mirrors());
        raw_store(c.key, c.offset, c.value);
        int code = 0;
        EXPECT_EQ(c.probe(code), FALSE) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        // Refusing the damaged data must still give the lock back, or one bad word would block
        // every other process using the segment.
        EXPECT_EQ(sem_value(c.key), 1) << c.name;
    }
}

TEST_F(ShmTest, MissingSegments) {
    int code = 0;
    ASSERT_EQ(TarvosUnload(&code), TRUE);
    EXPECT_EQ(code, MDFUNC_OK);
    for (int key : {SHMID_CONFIG, SHMID_AGENT, SHMID_TRACE}) {
        EXPECT_LT(shmget(key, 0, 0), 0) << key;
        EXPECT_LT(semget(key, 1, 0), 0) << key;
    }
    // Starts as a valid non-null address, so the null check below proves that the failed attach
    // cleared the caller's pointer.
    void* at = &code;
    // A missing trace segment is absent, not an error.
    EXPECT_EQ(AttachShm(SHMID_TRACE, SHMID_TRACE, SHM_RDONLY, &at, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_OK);
    EXPECT_EQ(at, nullptr);
    int flag = 0;
    // Absence of the trace passes through to its readers: FALSE together with MDFUNC_OK. A caller
    // that looks only at the code would take the untouched output for an answer.
    EXPECT_EQ(TarvosGetShmScheduleFlag(0, &flag, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_OK);
    EXPECT_EQ(AttachShm(SHMID_CONFIG, SHMID_CONFIG, SHM_RDONLY, &at, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_ATTACH_NO_SEM);
    EXPECT_EQ(TarvosGetConfNMPSyncFlag("md1", &flag, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_ATTACH_NO_SEM);
    // Unloading twice is allowed. The second call still returns TRUE, and only the code tells that
    // there was nothing to remove.
    EXPECT_EQ(TarvosUnload(&code), TRUE);
    EXPECT_EQ(code, MDFUNC_ERR_RM_NO_SHM);
    EXPECT_EQ(DetachShm(0, nullptr, &code), TRUE);
}

// A child holding the configuration lock until it is killed.
pid_t holder_of(int key) {
    // The pipe tells the parent when the child holds the lock; without it the parent could look at
    // the semaphore before the child has taken it.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        void* at = nullptr;
        int code = 0;
        // The byte is sent only after the attach has returned TRUE, that is, with the lock held.
        // The child then pauses for ever and never detaches, so the caller has to kill and reap
        // the process it gets back.
        if (AttachShm(key, key, SHM_RDONLY, &at, &code)) (void)!write(ready[1], "x", 1);
        for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    const bool held = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!held) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

TEST_F(ShmTest, LockOfAKilledHolderComesBack) {
    const pid_t holder = holder_of(SHMID_CONFIG);
    ASSERT_GT(holder, 0);
    EXPECT_EQ(sem_value(SHMID_CONFIG), 0);
    // SIGKILL leaves the holder no chance to run any code of its own, so the lock can only come
    // back through the kernel undoing the semaphore operation as the process ends (SEM_UNDO). The
    // waitpid makes sure that the exit is over before the value is read.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_EQ(sem_value(SHMID_CONFIG), 1);  // else the query below would wait for ever
    int number = 0, code = 0;
    EXPECT_EQ(TarvosGetShmNmpNumber(&number, &code), TRUE);
    EXPECT_EQ(number, 3);
}

TEST_F(ShmTest, CreationHoldsTheLockAgainstReadersAndRivals) {
    int code = 0;
    TarvosUnload(&code);
    int shmid = 0, semid = 0, size = 0;
    void* at = nullptr;
    ASSERT_EQ(TarvosCalcShmSize(SHMID_CONFIG, 2, 0, 0, &size, &code), TRUE);
    ASSERT_EQ(
        TarvosInitializeShmAndSem(SHMID_CONFIG, size, SHMID_CONFIG, &shmid, &semid, &at, &code),
        TRUE);
    // The creation returns with the lock still taken: the segment exists but is empty, and it is
    // for the creator to fill it and then release it through DetachShm.
    EXPECT_EQ(sem_value(SHMID_CONFIG), 0);

    // A reader arriving now waits for the filled segment.
    const pid_t reader = fork();
    // The child reports through its exit status, the mirror count or 100 on failure. It leaves by
    // _exit so that it runs neither the rest of the test nor the exit handlers inherited from the
    // parent.
    if (reader == 0) {
        int number = 0, c = 0;
        _exit(TarvosGetShmNmpNumber(&number, &c) ? number : 100);
    }
    // Waiting until the semaphore counts one blocked process proves that the reader is really in
    // its wait before the test goes on; a fixed delay could not show that.
    EXPECT_TRUE(testwait::eventually([] { return sem_value(SHMID_CONFIG, GETNCNT) == 1; }));

    // A second creation loses and removes nothing of the first.
    int shmid2 = 0, semid2 = 0;
    void* at2 = nullptr;
    EXPECT_EQ(
        TarvosInitializeShmAndSem(SHMID_CONFIG, size, SHMID_CONFIG, &shmid2, &semid2, &at2, &code),
        FALSE);
    // The loser gets -1 for both ids. The lookups after it return the first creation's ids, and
    // the semaphore is still 0, so the failed attempt neither removed nor released what belongs to
    // the first.
    EXPECT_EQ(code, MDFUNC_ERR_SHM_CREATE);
    EXPECT_EQ(shmid2, -1);
    EXPECT_EQ(semid2, -1);
    EXPECT_EQ(shmget(SHMID_CONFIG, 0, 0), shmid);
    EXPECT_EQ(semget(SHMID_CONFIG, 1, 0), semid);
    EXPECT_EQ(sem_value(SHMID_CONFIG), 0);

    // The count is written only now, with the reader already waiting. Its exit status of 2
    // therefore shows that it read the segment after the filling and not the empty one before.
    static_cast<PG_SHM_NMP_CONFIG_EX*>(at)->nmp_count = 2;
    ASSERT_EQ(DetachShm(SHMID_CONFIG, at, &code), TRUE);
    EXPECT_EQ(testproc::reap_within(reader, std::chrono::seconds(20)), 2);
    EXPECT_EQ(sem_value(SHMID_CONFIG), 1);
}

TEST_F(ShmTest, CreationReplacesAStaleLock) {
    int code = 0;
    TarvosUnload(&code);
    // Sets up a semaphore without a segment, its value 0 as if taken. SETVAL records no undo for
    // this process, so nothing would ever release it, and a creation that reused it would wait for
    // ever.
    const int stale = semget(SHMID_AGENT, 1, IPC_CREAT | 0600);
    ASSERT_GE(stale, 0);
    ASSERT_EQ(semctl(stale, 0, SETVAL, 0), 0);
    int shmid = 0, semid = 0;
    void* at = nullptr;
    // 1232 bytes are the agent segment of two mirrors, 104 + 2 * 564. The new semaphore id differs
    // from the stale one, so the old semaphore was removed and replaced, not reset, and detaching
    // frees the new one as usual.
    ASSERT_EQ(TarvosInitializeShmAndSem(SHMID_AGENT, 1232, SHMID_AGENT, &shmid, &semid, &at, &code),
              TRUE);
    EXPECT_NE(semid, stale);
    ASSERT_EQ(DetachShm(SHMID_AGENT, at, &code), TRUE);
    EXPECT_EQ(sem_value(SHMID_AGENT), 1);
}

TEST_F(ShmTest, ProcessCheck) {
    testproc::Spawned sleeper({"/bin/sleep", "30"});
    // Running sleep through "exec -a" gives it another name as its first argument, which is what
    // /proc/PID/cmdline starts with. The program is the same as in the first process, so the two
    // differ only in that name.
    testproc::Spawned named({"/bin/bash", "-c", "exec -a moxmdctrl /bin/sleep 30"});
    ASSERT_TRUE(sleeper.started() && named.started());
    const std::string cmdline = "/proc/" + std::to_string(named.pid()) + "/cmdline";
    // Until bash has carried out the exec, the command line still shows bash, and the check would
    // be made too early. The sleeper is waited for below for the same reason.
    ASSERT_TRUE(testwait::eventually(
        [&] { return testfile::read_file(cmdline).rfind("moxmdctrl", 0) == 0; }));
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    // Reaping the child removes its process entry; before that it would still be there as a
    // zombie.
    waitpid(dead, nullptr, 0);
    const std::pair<const char*, pid_t> not_running[] = {
        {"a pid of no process", dead}, {"pid 0", 0}, {"pid -1", -1}};
    for (auto [name, pid] : not_running) EXPECT_EQ(TarvosIsProcessRun(pid), FALSE) << name;
    ASSERT_TRUE(testwait::eventually([&] {
        return testfile::read_file("/proc/" + std::to_string(sleeper.pid()) + "/cmdline")
                   .rfind("/bin/sleep", 0) == 0;
    }));
    EXPECT_EQ(TarvosIsProcessRun(sleeper.pid()), FALSE) << "another program";
    EXPECT_EQ(TarvosIsProcessRun(named.pid()), TRUE) << "a mirror program's name";
}

TEST_F(ShmTest, RecoveryOfADeadProcessIsResetAndLoggedOnce) {
    testlogsink::LogSink sink(kInst);
    ASSERT_TRUE(sink.ok());
    use_conf(conf("<mdfunc><log><level>8</level></log></mdfunc>"));
    ASSERT_EQ(TarvosInitialize(MDFUNC_MODULE_MDFUNC), TRUE);
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    // A recovery in progress whose process no longer exists: status 3 in the first word, the dead
    // pid in the sixth, iterations 1 and 2 in the last two.
    const PG_SHM_RECOVERY_INFO running{3, 1, 100, 50, 10, dead, 1, 2};
    int code = 0;
    ASSERT_EQ(TarvosSetShmRecoveryInfo(0, 0xFF, &running, &code), TRUE);
    // A mask writes only its fields.
    const PG_SHM_RECOVERY_INFO other{9, 9, 9, 9, 9, 9, 9, 9};
    // Bit n of the mask selects the n-th word counted from 0, so 0x10 is the fifth, at byte 16 of
    // the first record, and 0xFF above is all eight. The call after the two checks puts the
    // original value back.
    ASSERT_EQ(TarvosSetShmRecoveryInfo(0, 0x10, &other, &code), TRUE);
    EXPECT_EQ(raw_word(SHMID_AGENT, 104 + 16), 9);
    EXPECT_EQ(raw_word(SHMID_AGENT, 104), 3);
    ASSERT_EQ(TarvosSetShmRecoveryInfo(0, 0x10, &running, &code), TRUE);

    PG_SHM_RECOVERY_INFO unchecked{};
    // This variant reports the record as it stands, status 3 included, and must come before the
    // loop, because the checking variant resets the record.
    ASSERT_EQ(TarvosGetShmRecoveryInfoNoProcCheck(0, &unchecked, &code), TRUE);
    EXPECT_EQ(unchecked.recovery_status, 3);
    // The first pass finds the dead process and resets the shared record; the second finds it
    // already reset. Both must give the caller the same answer, while the abort is logged only for
    // the first.
    for (int reader = 0; reader < 2; ++reader) {
        PG_SHM_RECOVERY_INFO seen{};
        seen.recovery_pid = 4242;
        ASSERT_EQ(TarvosGetShmRecoveryInfo(0, &seen, &code), TRUE) << reader;
        EXPECT_EQ(seen.recovery_status, 0) << reader;
        EXPECT_EQ(seen.recovery_total, 0) << reader;
        EXPECT_EQ(seen.current_iteration, 1) << "iterations are kept";
        EXPECT_EQ(seen.total_iteration, 2) << reader;
        EXPECT_EQ(seen.recovery_pid, 4242) << "the caller's pid field is left alone";
    }
    // The reset reaches the segments and not just the caller's copy: the pid word, at byte 20 of
    // the record, is now -1, so a later reader has no dead process left to find.
    EXPECT_EQ(raw_word(SHMID_AGENT, 104 + 20), -1);
    EXPECT_EQ(raw_word(SHMID_TRACE, 4 + 120), 0);
    // A line written after both readers: what they logged has arrived before it.
    PG_SHM_RECOVERY_INFO past{};
    EXPECT_EQ(TarvosGetShmRecoveryInfo(7, &past, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_PARAM);
    ASSERT_TRUE(sink.wait_line("nmpindex error. nmpindex<7> nmp_num<3>"));
    EXPECT_EQ(sink.count("Recovery abnormally abort"), 1);
    // The unchecked read saw 3 first; the reset to 0 is the second change, logged once.
    EXPECT_EQ(sink.count("recovery_status changed : old<3> new <0>"), 1);
    EXPECT_EQ(sink.count("recovery_status changed"), 2);
    TarvosTerminate();
}

TEST_F(ShmTest, TimeOutRatioOfTheCluster) {
    int ratio = -1, period = -1, code = 0;
    BOOL ever = -1;
    // Without the cluster's own segment the call fails, yet it still sets the third output to
    // FALSE; the -1 it started from shows that it was written.
    EXPECT_EQ(TarvosGetShmTORatio(&ratio, &period, &ever, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_ATTACH_MAP);
    EXPECT_EQ(ever, FALSE);
    ASSERT_EQ(shmcm_create(), 0);
    ASSERT_EQ(shmcm_attach(), 0);
    // The ratio can only be set while attached, hence the order of create, attach, set and detach.
    // The pair 0 and 7 is then read back as ratio 1 and period 7, with the third output now TRUE.
    ASSERT_EQ(shmcm_setratio(0, 7), 0);
    ASSERT_EQ(shmcm_detach(), 0);
    EXPECT_EQ(TarvosGetShmTORatio(&ratio, &period, &ever, &code), TRUE);
    EXPECT_EQ(ratio, 1);
    EXPECT_EQ(period, 7);
    EXPECT_EQ(ever, TRUE);
    shmcm_delete();
}

// Nothing keeps the agent record, so the socket mark reads as never written, whatever the
// writer was given (not whatever the caller's stack held).
TEST_F(ShmTest, SocketMarkReadsAsUnwritten) {
    int code = 0;
    EXPECT_EQ(TarvosWriteSocketFlag(4711, &code), TRUE);
    EXPECT_EQ(code, MDFUNC_OK);
    // Cleared so that the code checked below must come from the second call and not from the write
    // before it.
    code = 0;
    EXPECT_EQ(TarvosSocketFlagWrited(&code), FALSE);
    EXPECT_EQ(code, MDFUNC_OK);
}

}  // namespace
