// The sample pipe: the walk over what one read took (complete, cut, bad records), the parse
// of the gathered records, the writer's length rule, and the FIFO between real writes and
// the reader, including a backlog larger than the receive area.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "moxrdcomu.h"
#include "rdcomu_text.h"

namespace fs = std::filesystem;

namespace {

const std::string kPipe = "/opt/vek/kestravion/tmp/moxrd_pipe";

std::string rec(long t, double cpu, unsigned total, unsigned free) {
    return rdcomu::format_record(t, cpu, total, free);
}

TEST(RdcomuText, WriterLengthIsTheLineLength) {
    for (long t : {0L, 7L, 1709632800L, 4294967295L})
        for (double cpu : {0.0, 25.5, 100.0})
            for (unsigned mem : {0u, 400000u, 4294967295u}) {
                const std::string r = rec(t, cpu, mem, mem / 2);
                EXPECT_EQ(std::to_string(r.size()) + ",", r.substr(0, r.find(',') + 1)) << r;
                EXPECT_EQ(r.substr(r.size() - 4), "end\n");
            }
    EXPECT_EQ(rec(1709632800, 25.5, 1000000, 400000),
              "43,1709632800,25.500000,1000000,400000,end\n");
}

TEST(RdcomuText, WalkTable) {
    const std::string a = rec(1709632800, 25.5, 1000000, 400000);
    const std::string b = rec(1709632860, 30, 1000000, 300000);
    struct Case {
        const char* name;
        std::string text;
        rdcomu::Walk result;
        std::string area;
        std::string carry;
    };
    const std::vector<Case> cases = {
        {"two records", a + b, rdcomu::Walk::done, a + b, ""},
        {"cut by the read", a + b.substr(0, 20), rdcomu::Walk::done, a, b.substr(0, 20)},
        {"length smaller than the line", "10" + a.substr(2), rdcomu::Walk::bad, "", ""},
        {"whole line longer than declared", "99" + a.substr(2), rdcomu::Walk::bad, "", ""},
        {"no terminator word", a.substr(0, a.size() - 4) + "enx\n", rdcomu::Walk::bad, "", ""},
        {"length not a number", "x" + a.substr(2), rdcomu::Walk::bad, "", ""},
        {"length 0", "0,1,2,3,4,end\n", rdcomu::Walk::bad, "", ""},
        {"only commas", a + ",,,", rdcomu::Walk::no_field, a, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string carry = "stale";
        std::string area;
        EXPECT_EQ(rdcomu::walk_records(k.text, carry, area, RDCOMU_AREA_SIZE), k.result);
        if (k.result == rdcomu::Walk::done) {
            EXPECT_EQ(area, k.area);
            EXPECT_EQ(carry, k.carry);
        }
        if (k.result == rdcomu::Walk::no_field) {
            EXPECT_EQ(area, k.area);
        }
    }
    // The area never takes more than it can hold.
    std::string carry, area(RDCOMU_AREA_SIZE - 10, 'x');
    EXPECT_EQ(rdcomu::walk_records(a, carry, area, RDCOMU_AREA_SIZE), rdcomu::Walk::bad);
}

TEST(RdcomuText, ParseTable) {
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        const char* name;
        std::string line;
        bool ok;
        double cpu;
        uint64_t total, free;
    };
    const std::vector<Case> cases = {
        {"written by the writer", "44,1709632800,25.500000,1000000,400000,end", true, 25.5, 1000000,
         400000},
        {"CPU of zero with decimals", "43,1709632800,0.000000,1000000,400000,end", true, 0, 1000000,
         400000},
        {"time of 0", "1,0,1.5,0,0,end", true, 1.5, 0, 0},
        {"text after a number", "1,1709632800,12.5x,7kb,3 KB,end", true, 12.5, 7, 3},
        {"runs of commas", "1,,1709632800,,,2.0,5,,4,end", true, 2.0, 5, 4},
        {"empty field shifts the rest", "1,1709632800,,5,4", false, 0, 0, 0},
        {"CPU not a number", "1,1709632800,abc,5,4,end", false, 0, 0, 0},
        {"CPU nan", "1,1709632800,nan,5,4,end", false, 0, 0, 0},
        {"time not a number", "1,now,2.0,5,4,end", false, 0, 0, 0},
        {"memory 0 written otherwise", "1,1709632800,2.0,00,4,end", false, 0, 0, 0},
        {"memory beyond 64 bits", "1,1709632800,2.0,99999999999999999999,4,end", false, 0, 0, 0},
        {"memory negative", "1,1709632800,2.0,-5,4,end", false, 0, 0, 0},
        {"time beyond 32 bits", "1,99999999999,2.0,5,4,end", false, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RDCOMU_RECV_DATA d{};
        EXPECT_EQ(rdcomu::parse_records(k.line + "\n", &d, 1), k.ok);
        if (!k.ok) continue;
        EXPECT_EQ(d.sys_cpu_util, k.cpu);
        EXPECT_EQ(d.sys_mem_total, k.total);
        EXPECT_EQ(d.sys_mem_free, k.free);
    }
    // Local time of the sample; a line without any field leaves its entry as it was; only
    // the first datanum lines are read; the records before a bad one stay filled.
    RDCOMU_RECV_DATA d[3]{};
    d[1].sys_cpu_util = 9;
    ASSERT_TRUE(rdcomu::parse_records("1,1709632800,1,2,1,end\n\n,,,\n1,x,1,2,1,end\n", d, 2));
    EXPECT_EQ(d[0].datetime.tm_year, 124);
    EXPECT_EQ(d[0].datetime.tm_mon, 2);
    EXPECT_EQ(d[0].datetime.tm_mday, 5);
    EXPECT_EQ(d[0].datetime.tm_hour, 10);
    EXPECT_EQ(d[1].sys_cpu_util, 9);
    RDCOMU_RECV_DATA e[2]{};
    EXPECT_FALSE(rdcomu::parse_records("1,5,1,2,1,end\n1,x,1,2,1,end\n", e, 2));
    EXPECT_EQ(e[0].sys_mem_total, 2u);
}

class RdcomuPipe : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories("/opt/vek/kestravion/tmp"); }
    void TearDown() override { rdcomu_fini(); }
};

TEST_F(RdcomuPipe, RecordsFromWriterToReader) {
    // No reader: nothing is written.
    EXPECT_EQ(rdcomu_trans(1709632800, 25.5, 1000000, 400000), 1);
    // Whatever is at the path is replaced by a fresh pipe.
    std::FILE* stray = std::fopen(kPipe.c_str(), "w");
    ASSERT_NE(stray, nullptr);
    std::fclose(stray);
    ASSERT_EQ(rdcomu_init(), 0);
    struct stat st {};
    ASSERT_EQ(stat(kPipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(rdcomu_trans(1709632800 + 60 * k, 10.0 + k, 1000000, 400000 - k), 0);
    ASSERT_EQ(rdcomu_recv(), 0);
    ASSERT_EQ(rdcomu_get_data_num(), 3u);
    RDCOMU_RECV_DATA d[3]{};
    ASSERT_EQ(rdcomu_get_data(d, 3), 0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(d[k].sys_cpu_util, 10.0 + k);
        EXPECT_EQ(d[k].sys_mem_free, 400000u - static_cast<unsigned>(k));
    }
    EXPECT_EQ(rdcomu_get_data_num(), 0u);

    // The writers have gone and nothing waits: end of data, error number 0.
    const int idle = rdcomu_recv();
    EXPECT_EQ(RDCOMU_CODE(idle), 1);
    EXPECT_EQ(RDCOMU_ERRNO(idle), 0u);
    EXPECT_EQ(rdcomu_get_data_num(), 0u);
}

TEST_F(RdcomuPipe, BacklogBeyondTheReceiveAreaComesInLaterReceives) {
    ASSERT_EQ(rdcomu_init(), 0);
    const int n = 200;  // about 9 KB of records
    for (int k = 0; k < n; ++k)
        ASSERT_EQ(rdcomu_trans(1709632800 + 60 * k, 25.5, 1000000, 400000), 0);
    std::vector<RDCOMU_RECV_DATA> got;
    int receives = 0;
    while (static_cast<int>(got.size()) < n && receives < 10) {
        ASSERT_EQ(rdcomu_recv(), 0);
        ++receives;
        const unsigned count = rdcomu_get_data_num();
        ASSERT_GT(count, 0u);
        std::vector<RDCOMU_RECV_DATA> batch(count);
        ASSERT_EQ(rdcomu_get_data(batch.data(), static_cast<int>(count)), 0);
        got.insert(got.end(), batch.begin(), batch.end());
    }
    ASSERT_EQ(static_cast<int>(got.size()), n);
    EXPECT_GE(receives, 3);
    setenv("TZ", "UTC", 1);
    tzset();
    for (int k = 0; k < n; ++k) {
        tm t = got[static_cast<size_t>(k)].datetime;
        EXPECT_EQ(timegm(&t), 1709632800 + 60 * k) << k;
    }
}

TEST_F(RdcomuPipe, BadRecordDrainsThePipe) {
    ASSERT_EQ(rdcomu_init(), 0);
    const int fd = open(kPipe.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const std::string bad = "10,1709632800,25.500000,1000000,400000,end\n";
    const std::string good = rec(1709632860, 1, 2, 1);
    ASSERT_EQ(write(fd, (good + bad + good).data(), 2 * good.size() + bad.size()),
              static_cast<ssize_t>(2 * good.size() + bad.size()));
    close(fd);
    const int ret = rdcomu_recv();
    EXPECT_EQ(RDCOMU_CODE(ret), 1);
    EXPECT_EQ(rdcomu_get_data_num(), 0u);
    // Drained: the good record behind the bad one went with it, and the next receive
    // starts at the next record written.
    ASSERT_EQ(rdcomu_trans(1709632920, 2, 2, 1), 0);
    ASSERT_EQ(rdcomu_recv(), 0);
    ASSERT_EQ(rdcomu_get_data_num(), 1u);
    RDCOMU_RECV_DATA d{};
    ASSERT_EQ(rdcomu_get_data(&d, 1), 0);
    EXPECT_EQ(d.sys_cpu_util, 2);
}

// A stop wakes the receive wherever it waits: in the 10-s wait for records (a writer holds
// the pipe open and writes nothing) and in the recovery's pauses (a bad record while a
// writer keeps the pipe open).
TEST_F(RdcomuPipe, WakeEndsTheReceiveAtOnce) {
    struct Case {
        const char* name;
        std::string written;
        int code;
    };
    const std::vector<Case> cases = {
        {"waiting for records", "", 5},
        {"recovering", "10,1709632800,25.500000,1000000,400000,end\n", 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(rdcomu_init(), 0);
        int writer = open(kPipe.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, k.written.data(), k.written.size()),
                  static_cast<ssize_t>(k.written.size()));
        const auto start = std::chrono::steady_clock::now();
        std::thread stop([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            rdcomu_wake();
        });
        const int ret = rdcomu_recv();
        const auto took = std::chrono::steady_clock::now() - start;
        stop.join();
        close(writer);
        EXPECT_EQ(RDCOMU_CODE(ret), k.code);
        // The receive's own waits are 10 s and 3 x 5 s; the bound leaves room for a load.
        EXPECT_LT(took, std::chrono::seconds(4));
        // Raised stays raised: a later receive does not wait either.
        EXPECT_EQ(RDCOMU_CODE(rdcomu_recv()), 5);
        rdcomu_fini();
    }
}

}  // namespace
