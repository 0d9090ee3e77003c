// libmoxrdl against a sandbox install tree: the election over candidate tables with the
// policy's margin, reads of a shared record made by hand (as moxrd makes it) with a process
// whose command line is "moxrd", the objects re-created under a running reader, and the
// process-table reader over real processes.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cs_child.h"
#include "moxrdcom.h"
#include "moxrdl.h"
#include "testfile.h"
#include "testlogsink.h"
#include "testtree.h"
#include "testwait.h"

namespace fs = std::filesystem;

namespace {

// Each test prepares its input on disk, in a caller's block or in System V shared memory, calls
// the library's C interface and checks the results, in three of the tests partly through the log
// lines. The suite installs the policies and the configuration once and shares one log sink,
// emptied before each test. The library takes its policy at initialisation, so a changed policy
// file counts only after rdl_term. Stub children stand in for real processes, because the library
// looks up a process's command line by its pid.
const std::string kInst = "/opt/vek/kestravion";

std::string stub() {
    return std::string(std::getenv("MOX_BUILD_DIR")) + "/test-bin/rdagent-stub";
}

// std::to_string writes six decimals, so a margin of 0.2 reaches the file as 0.200000 and -0.5 as
// -0.500000.
void write_policy(double margin, double weight = 0.7) {
    testfile::write_file(kInst + "/etc/policy/rdl.pol",
                         "<root><rdl><log><level>4</level><size>1000000</size></log><predict>"
                         "<weight>" +
                             std::to_string(weight) + "</weight></predict><elect><margin>" +
                             std::to_string(margin) + "</margin></elect></rdl></root>\n");
    // Ends the library so that its next call initialises again and takes the new values; without
    // this each case would run with the margin of an earlier one.
    rdl_term();
}

// A started program under another name: its command line is `argv` joined by blanks.
cs::Child start_as(const std::string& path, std::vector<std::string> argv) {
    // The path selects the program file while argv[0] is free text, which lets the stub appear in
    // the process table as "moxrd".
    cs::ChildSpec spec;
    spec.path = path;
    spec.argv = std::move(argv);
    auto child = cs::Child::start(spec);
    EXPECT_TRUE(child);
    return std::move(*child);
}

class RdlTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testtree::install_policies(kInst);
        testfile::write_file(kInst + "/etc/mox.conf",
                             "<root><cluster><name>c1</name><event><method>0</method></event>"
                             "</cluster><server name=\"s1\"/></root>\n");
        // The directories are made before the sink, which is built on the same install tree.
        fs::create_directories(kInst + "/log");
        fs::create_directories(kInst + "/tmp");
        sink = new testlogsink::LogSink(kInst);
    }
    static void TearDownTestSuite() {
        // The library is ended while the sink still exists.
        rdl_term();
        delete sink;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running against a sink that did not
        // start.
        ASSERT_TRUE(sink->ok());
        // Drops the lines of earlier tests, so that waits and counts see only what the current
        // test caused.
        sink->clear();
    }
    // Static because the suite-level functions have no fixture object; one sink serves every test
    // of the suite.
    static testlogsink::LogSink* sink;
};
testlogsink::LogSink* RdlTest::sink = nullptr;

// One row of election input: current CPU and memory figures, then their predictions, where 0
// stands for no prediction.
struct Candidate {
    double cpu, mem, cpu_pre, mem_pre;
};

// In the first case the margin is 0.2. Server c has 75 against a's 80 for CPU and 3900000 against
// 4000000 for memory, within 20 percent in both, so a and c are marked. Server b, with 20 and
// 1000000, is not.
TEST_F(RdlTest, ElectionTable) {
    struct Case {
        const char* name;
        double margin;
        std::vector<Candidate> servers;
        std::vector<int> targets;
        bool predictions_left_out;
    };
    const Candidate a{80, 4000000, 0, 0}, b{20, 1000000, 0, 0}, c{75, 3900000, 0, 0};
    const std::vector<Case> cases = {
        {"no predictions", 0.2, {a, b, c}, {1, 0, 1}, true},
        {"margin 0 marks nothing", 0, {a, b, c}, {0, 0, 0}, true},
        {"negative margin marks nothing", -0.5, {a, b, c}, {0, 0, 0}, true},
        {"one candidate", 0.2, {b}, {1}, true},
        // Only the first has more predicted than current spare capacity: it alone is marked,
        // although both are within the margin.
        {"predictions decide", 0.5, {{40, 1000, 90, 2000}, {80, 2000, 10, 100}}, {1, 0}, false},
        // Neither has: every candidate within the margin is marked.
        {"fallback to candidates", 0.5, {{80, 2000, 10, 100}, {78, 1950, 9, 90}}, {1, 1}, false},
        {"one prediction of 0 leaves all out",
         0.2,
         {{80, 2000, 10, 100}, {20, 500, 0, 90}},
         {1, 0},
         true},
        {"CPU all 0: memory decides",
         0.2,
         {{0, 1000, 0, 0}, {0, 500, 0, 0}, {0, 900, 0, 0}},
         {1, 0, 1},
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        write_policy(k.margin);
        sink->clear();
        // Built as a caller builds the block: the count and the entries in one piece.
        RdlAllsrvBlock all = rdl_allsrv_alloc(static_cast<int>(k.servers.size()));
        ASSERT_TRUE(all);
        RDL_RSC_DATA_ONE* one = all->data;
        for (size_t i = 0; i < k.servers.size(); ++i) {
            // The start value -1 is neither possible mark, so an expected 0 proves that the
            // election wrote the field.
            one[i].target = -1;
            std::snprintf(one[i].srvname, sizeof one[i].srvname, "s%zu", i + 1);
            one[i].rscdata = RDL_RSC_DATA_SRV{1,
                                              {},
                                              k.servers[i].cpu,
                                              k.servers[i].mem,
                                              k.servers[i].cpu_pre,
                                              k.servers[i].mem_pre};
        }
        ASSERT_EQ(rdl_get_suitable_node(all.get()), 0);
        std::vector<int> got;
        for (size_t i = 0; i < k.servers.size(); ++i) got.push_back(one[i].target);
        EXPECT_EQ(got, k.targets);
        // The closing line is awaited before the count below; counting first could miss a "not
        // use" line still on its way to the sink.
        EXPECT_TRUE(sink->wait_line("rdl_get_suitable_node End."));
        EXPECT_EQ(sink->count("Predict_data not use.") > 0, k.predictions_left_out);
    }
    // No candidates: a failure that leaves the block alone.
    for (int srvnum : {0, -1}) {
        // The block has room for one entry, and only the count is overwritten afterwards, so the
        // entry's -1 can still be checked.
        RdlAllsrvBlock none = rdl_allsrv_alloc(1);
        ASSERT_TRUE(none);
        none->data[0].target = -1;
        none->srvnum = srvnum;
        EXPECT_EQ(rdl_get_suitable_node(none.get()), 1);
        EXPECT_EQ(none->data[0].target, -1);
    }
    EXPECT_TRUE(sink->wait_line("srvnum failure. rdl_get_suitable_node abend. srvnum = -1"));
    EXPECT_EQ(rdl_get_suitable_node(nullptr), 1);
}

// Type 1 accepts 0 to 100 inclusive and works with a limit of 0; type 0 takes the limit as its
// upper bound, so 1000 of 1000 passes and 1000.5 does not. A bad current value gives 1, a bad
// prediction -1, and the unknown type 2 gives 1.
TEST_F(RdlTest, RangeCheckTable) {
    struct Case {
        int type;
        double current, predicted, limit;
        int result;
    };
    const Case cases[] = {
        {1, 100, 0, 0, 0},        {1, 0, 100, 0, 0},        {1, 100.5, 50, 0, 1},
        {1, -0.1, 50, 0, 1},      {1, 50, 120, 0, -1},      {1, 50, -1, 0, -1},
        {0, 1000, 1000, 1000, 0}, {0, 1000.5, 10, 1000, 1}, {0, 10, 2000, 1000, -1},
        {2, 10, 10, 1000, 1},
    };
    for (const Case& k : cases)
        EXPECT_EQ(rdl_data_check(k.type, k.current, k.predicted, k.limit), k.result)
            << k.type << " " << k.current << " " << k.predicted;
}

// moxrd's side of the record, made by hand: key file, semaphore at 1, segment.
struct Record {
    int sem = -1, shm = -1;
    RD_SH_MEM_INFO* at = nullptr;

    // The assertions return from this function only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    void create() {
        fs::create_directories(kInst + "/work/ipc");
        // ftok reads the status of an existing file, so the key file has to be there before the
        // key is derived.
        testfile::write_file(kInst + "/work/ipc/shmrd.key", "");
        const key_t key = ftok((kInst + "/work/ipc/shmrd.key").c_str(), 99);
        sem = semget(key, 1, IPC_CREAT | 0660);
        ASSERT_GE(sem, 0);
        // The initial value of a new semaphore is not portable, so it is set before a read can use
        // it.
        ASSERT_EQ(semctl(sem, 0, SETVAL, 1), 0);
        shm = shmget(key, sizeof(RD_SH_MEM_INFO), IPC_CREAT | 0660);
        ASSERT_GE(shm, 0);
        at = static_cast<RD_SH_MEM_INFO*>(shmat(shm, nullptr, 0));
        // shmat reports failure as the address -1, not as null.
        ASSERT_NE(at, reinterpret_cast<RD_SH_MEM_INFO*>(-1));
        *at = RD_SH_MEM_INFO{};
    }
    // Detaching comes first because a segment marked for removal lives on until its last
    // attachment ends. The pointer is cleared so that a second call does not detach again.
    void remove() {
        if (at != nullptr) shmdt(at);
        at = nullptr;
        shmctl(shm, IPC_RMID, nullptr);
        semctl(sem, 0, IPC_RMID);
    }
};

TEST_F(RdlTest, ReadsOfTheSharedRecord) {
    RDL_RSC_DATA_SRV d{};
    EXPECT_EQ(rdl_get_resource_data(nullptr), 1);

    // Two live processes differ only in their command line: "moxrd" counts as the daemon, "moxrd
    // -x" does not.
    cs::Child daemon = start_as(stub(), {"moxrd"});
    cs::Child other = start_as(stub(), {"moxrd", "-x"});
    Record r;
    ASSERT_NO_FATAL_FAILURE(r.create());
    // The fields are written without taking the semaphore, which works because the reads run on
    // this same thread. An update flag of 0 announces new data; a read turns it to 1.
    auto publish = [&](double cpu, double mem, double cpu_pre, double mem_pre, uint32_t pflag) {
        r.at->cpu_resource_data_average = cpu;
        r.at->memory_resource_data_average = mem;
        r.at->cpu_predict_data_average = cpu_pre;
        r.at->memory_predict_data_average = mem_pre;
        r.at->total_memory = 1000000;
        r.at->resource_data_update_flg = 0;
        r.at->predict_data_update_flg = pflag;
        r.at->sra_exist_flg = 0;
        r.at->moxrd_pid = daemon.pid();
    };

    struct Case {
        const char* name;
        double cpu, mem, cpu_pre, mem_pre;
        uint32_t predict_flag;
        int ret;
        double want_cpu_pre;
        const char* line;
    };
    const Case cases[] = {
        {"bounds are valid", 100, 1000000, 60, 500000, 0, 0, 60, "Predict data has been updated."},
        {"no new prediction", 74.5, 400000, 60, 500000, 1, 0, 0, "Predict_data not set."},
        {"CPU out of range", 100.5, 400000, 60, 500000, 0, 1, 0,
         "CPU data failure. rdl_get_resource_data abend. ret_code = 1"},
        {"memory out of range", 50, 1000001, 60, 500000, 1, 1, 0,
         "Memory data failure. rdl_get_resource_data abend. ret_code = 1"},
        {"prediction out of range", 50, 400000, 120, 500000, 0, 0, 0, "Predict_data not set."},
    };
    // A current value outside its range fails the whole read, while a prediction of 120 is merely
    // left out: the call still returns 0 and delivers the prediction as 0. The bounds 100 and
    // 1000000 themselves are accepted.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        publish(k.cpu, k.mem, k.cpu_pre, k.mem_pre, k.predict_flag);
        sink->clear();
        d = RDL_RSC_DATA_SRV{};
        EXPECT_EQ(rdl_get_resource_data(&d), k.ret);
        EXPECT_EQ(d.use, k.ret == 0 ? 1 : 0);
        if (k.ret == 0) {
            EXPECT_EQ(d.cpu_resource_data_average, k.cpu);
            EXPECT_EQ(d.cpu_predict_data_average, k.want_cpu_pre);
        }
        // The read consumes the flag even when it rejects the figures.
        EXPECT_EQ(r.at->resource_data_update_flg, 1u);
        EXPECT_TRUE(sink->wait_line(k.line));
    }

    // A prediction is delivered by exactly one read.
    publish(70, 300000, 65, 350000, 0);
    // The first read delivers 350000 and sets the flag to 1; the second finds the flag set and
    // delivers 0.
    ASSERT_EQ(rdl_get_resource_data(&d), 0);
    EXPECT_EQ(d.memory_predict_data_average, 350000);
    ASSERT_EQ(rdl_get_resource_data(&d), 0);
    EXPECT_EQ(d.memory_predict_data_average, 0);
    EXPECT_EQ(r.at->predict_data_update_flg, 1u);

    // No agent behind the figures; back again.
    r.at->sra_exist_flg = 1;
    EXPECT_EQ(rdl_get_resource_data(&d), 1);
    r.at->sra_exist_flg = 0;
    // Cleared here so that the wait below can only match the change back to 0.
    sink->clear();
    EXPECT_EQ(rdl_get_resource_data(&d), 0);
    EXPECT_TRUE(sink->wait_line("SRA process status changed. flag = 0"));

    // A process whose command line is not exactly "moxrd" is no daemon: the reader marks the
    // agent absent itself.
    r.at->moxrd_pid = other.pid();
    EXPECT_EQ(rdl_get_resource_data(&d), 1);
    EXPECT_EQ(r.at->sra_exist_flg, 1);
    EXPECT_TRUE(sink->wait_line("moxrd process dose not exist."));

    // The daemon re-creates its objects under the running reader: the kept ids are stale and
    // the next read obtains the new ones.
    r.remove();
    ASSERT_NO_FATAL_FAILURE(r.create());
    publish(55, 200000, 0, 0, 1);
    EXPECT_EQ(rdl_get_resource_data(&d), 0);
    EXPECT_EQ(d.cpu_resource_data_average, 55);
    r.remove();
}

TEST_F(RdlTest, ProcessTableReader) {
    // A command name with blanks and ')' is any user's text: state and parent come after it.
    const std::string odd = "/tmp/(a) b";
    fs::copy_file(stub(), odd, fs::copy_options::overwrite_existing);
    const std::string fifteen = "/tmp/abcdefghijklmnopq";
    fs::copy_file(stub(), fifteen, fs::copy_options::overwrite_existing);
    cs::Child a = start_as(odd, {"(a) b", "x", "y"});
    cs::Child b = start_as(fifteen, {fifteen});

    // A child that was just started may not be listed under its new name or may be in another
    // state, so the check repeats until the state reads 1.
    pst_status st{};
    ASSERT_TRUE(testwait::eventually(
        [&] { return pstat_getproc(&st, sizeof st, 0, a.pid()) == 1 && st.pst_stat == 1; }));
    EXPECT_EQ(st.pst_pid, a.pid());
    EXPECT_EQ(st.pst_ppid, getpid());
    EXPECT_EQ(st.pst_idx, 1u);
    EXPECT_STREQ(st.pst_cmd, "(a) b x y");
    EXPECT_EQ(std::string(st.pst_ucomm, strnlen(st.pst_ucomm, sizeof st.pst_ucomm)), "(a) b");
    EXPECT_EQ(st.lx_swapout, 0);
    EXPECT_GT(st.pst_start, 0);

    ASSERT_EQ(pstat_getproc(&st, sizeof st, 0, b.pid()), 1);
    // The field holds exactly 15 characters with no terminator, so its size bounds the string; the
    // longer file name is cut there.
    EXPECT_EQ(std::string(st.pst_ucomm, sizeof st.pst_ucomm), "abcdefghijklmno");
    EXPECT_EQ(st.pst_cmd, fifteen);

    // Cleared first, so that ESRCH can only come from this call.
    errno = 0;
    EXPECT_EQ(pstat_getproc(&st, sizeof st, 0, 999999), -1);
    EXPECT_EQ(errno, ESRCH);

    // Runs of 3, each starting after the last one's position, visit every process once.
    std::vector<pid_t> walked;
    std::vector<pst_status> run(3);
    int index = 0;
    while (true) {
        const int n = pstat_getproc(run.data(), sizeof run[0], run.size(), index);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        for (int i = 0; i < n; ++i) walked.push_back(run[static_cast<size_t>(i)].pst_pid);
        // If the last entry stood at position 7, the next run starts at 8; starting at 7 again
        // would visit that process twice.
        index = static_cast<int>(run[static_cast<size_t>(n - 1)].pst_idx) + 1;
    }
    // The buffer has to exceed the number of processes, or the total would be cut. No process may
    // start or end between the two walks, as their counts are compared.
    std::vector<pst_status> all(1000);
    const int total = pstat_getproc(all.data(), sizeof all[0], all.size(), 0);
    ASSERT_GT(total, 2);
    std::set<pid_t> once(walked.begin(), walked.end());
    // The set drops duplicates, so equal sizes prove that no pid was visited twice.
    EXPECT_EQ(once.size(), walked.size());
    EXPECT_TRUE(once.count(a.pid()) == 1 && once.count(b.pid()) == 1);
    EXPECT_EQ(walked.size(), static_cast<size_t>(total));
    EXPECT_EQ(pstat_getproc(run.data(), sizeof run[0], run.size(), index), 0);

    // The empty text passes because it holds no character that is not a digit, while null is
    // refused.
    for (const char* digits : {"123", ""}) EXPECT_EQ(check_digit(digits), 0) << digits;
    for (const char* other : {"12a", "self", "-1"}) EXPECT_EQ(check_digit(other), -1) << other;
    EXPECT_EQ(check_digit(nullptr), -1);
}

}  // namespace
