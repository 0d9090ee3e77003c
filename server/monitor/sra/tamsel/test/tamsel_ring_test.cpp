// The ring files as a daemon leaves them: header, wrap, reuse across restarts, records
// and dumps, and the open's argument checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "tamsel_ring.h"
#include "testfile.h"

namespace {

using testfile::read_file;

const std::string dir = "/tmp/ring/";

int current_position(const std::string& file) {
    const std::string key = "Current position : ";
    size_t at = file.find(key);
    return at == std::string::npos ? -1 : std::atoi(file.c_str() + at + key.size());
}

int header_size(const std::string& file) {
    const std::string key = "Header size      : ";
    size_t at = file.find(key);
    return at == std::string::npos ? -1 : std::atoi(file.c_str() + at + key.size());
}

long file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

class RingTest : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override {
        tamsel_close_trace();
        tamsel_close_errlog();
        std::filesystem::remove_all(dir);
    }
};

TEST_F(RingTest, SmallestSizeWrapsBehindHeaderAndStaysBounded) {
    const std::string path = dir + "t.log";
    ASSERT_EQ(tamsel_open_trace(path.c_str(), 0), 0);
    const std::string line(1000, 'x');
    for (int i = 0; i < 600; ++i) tamsel_trace("%04d %s", i, line.c_str());
    const std::string file = read_file(path);
    const int header = header_size(file);
    ASSERT_GT(header, 0);
    EXPECT_EQ(file.rfind("**** HA TRACE FILE HEADER ****\n", 0), 0u);
    EXPECT_NE(file.find("Max file size    : 0000524288\n"), std::string::npos);
    // Bounded by the smallest size plus one record; the newest data sits just after the
    // header once the file has wrapped, and the header keeps its length.
    EXPECT_LT(file_size(path), 524288 + 1100);
    const int pos = current_position(file);
    EXPECT_GT(pos, header);
    EXPECT_LT(pos, 524288 / 2);
    EXPECT_EQ(static_cast<int>(file.find("\nNO=")), header);
    EXPECT_NE(file.substr(0, pos).find("0599 xxx"), std::string::npos);
    EXPECT_NE(std::string(tamsel::trace_notes()).find("File recycled"), std::string::npos);
}

TEST_F(RingTest, RestartReusesFileAndGoesOnAtItsPosition) {
    const std::string path = dir + "e.errlog";
    ASSERT_EQ(tamsel_open_errlog(path.c_str(), 0), 0);
    tamsel_print_errlog("first run %d", 1);
    tamsel_close_errlog();
    const int first_end = current_position(read_file(path));
    // Beyond the recorded position lies older data that a restart must not overwrite
    // from the start.
    ASSERT_EQ(tamsel_open_errlog(path.c_str(), 0), 0);
    tamsel_print_errlog("second run");
    tamsel_close_errlog();
    const std::string file = read_file(path);
    EXPECT_NE(std::string(tamsel::errlog_notes()).find("Reuse existed file(filename = " + path),
              std::string::npos);
    const size_t first = file.find("first run 1");
    const size_t second = file.find("second run");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_GT(second, static_cast<size_t>(first_end));
    EXPECT_EQ(current_position(file), static_cast<int>(file.size()));
    EXPECT_NE(file.find("**** HA ERRLOG END : "), std::string::npos);
}

TEST_F(RingTest, FileOfAnotherHeaderIsRecreated) {
    struct Case {
        const char* name;
        std::string content;
        const char* note;
    };
    const std::string path = dir + "x.log";
    const Case cases[] = {
        {"short", "**** HA TRACE FILE HEADER ****\n", "Checking file size is too small"},
        {"other", std::string(2000, 'a'), "Checking file header is not match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testfile::write_file(path, c.content);
        ASSERT_EQ(tamsel_open_trace(path.c_str(), 0), 0);
        tamsel_trace("fresh");
        tamsel_close_trace();
        const std::string notes = tamsel::trace_notes();
        EXPECT_NE(notes.find(c.note), std::string::npos);
        EXPECT_NE(notes.find("Create new file"), std::string::npos);
        const std::string file = read_file(path);
        EXPECT_EQ(file.rfind("**** HA TRACE FILE HEADER ****\n", 0), 0u);
        EXPECT_EQ(file.find("aaaa"), std::string::npos);
        EXPECT_NE(file.find("fresh"), std::string::npos);
    }
}

TEST_F(RingTest, DumpShowsSizeAndAtMost2048Bytes) {
    const std::string path = dir + "d.log";
    ASSERT_EQ(tamsel_open_trace(path.c_str(), 0), 0);
    std::string data(5000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
    tamsel_dump("big", data.data(), 5000);
    tamsel_dump("small", "0123456789abcdefABCD", 20);
    tamsel_dump(nullptr, nullptr, 3);
    const std::string file = read_file(path);
    const size_t big = file.find(":big:Size=5000(0x1388)\n");
    const size_t small = file.find(":small:Size=20(0x14)\n");
    ASSERT_NE(big, std::string::npos);
    ASSERT_NE(small, std::string::npos);
    int lines = 0;
    for (size_t at = file.find('\n', big) + 1; at < small; at = file.find('\n', at) + 1) {
        if (file.compare(at, 1, "\n") == 0 || file.compare(at, 3, "NO=") == 0) break;
        EXPECT_EQ(file.find('\n', at) - at, 61u);
        ++lines;
    }
    EXPECT_EQ(lines, 128);
    const size_t second = file.find('\n', file.find('\n', small) + 1) + 1;
    EXPECT_EQ(file.substr(second + 8, 54),
              ":41424344                           |ABCD            \n");
    EXPECT_NE(file.find(":TRC_LIB : tamsel_dump(message address is NULL):Size=3(0x3)\n"
                        ":TRC_LIB : tamsel_dump(buffer address is NULL)\n"),
              std::string::npos);
}

TEST_F(RingTest, OpenChecksArgumentsAndRefusesSecondOpen) {
    const std::string long_path = dir + std::string(600, 'p');
    EXPECT_EQ(tamsel_open_errlog(nullptr, 0), TAMSEL_RING_NO_PATH);
    EXPECT_EQ(tamsel_open_errlog("", 0), TAMSEL_RING_BAD_PATH);
    EXPECT_EQ(tamsel_open_errlog(long_path.c_str(), 0), TAMSEL_RING_BAD_PATH);
    EXPECT_EQ(tamsel_open_errlog((dir + "none/x").c_str(), 0), 1);
    // A failed open leaves it initialised: records stay in memory, a second open is refused.
    tamsel_print_errlog("kept in memory");
    EXPECT_EQ(tamsel_open_errlog((dir + "e2").c_str(), 0), TAMSEL_RING_ALREADY_OPEN);
    EXPECT_EQ(tamsel_dump_elogbuf((dir + "snap").c_str()), 0);
    const std::string snap = read_file(dir + "snap");
    EXPECT_NE(snap.find("        initialize status = 1\n        start/stop status = 0\n"),
              std::string::npos);
    EXPECT_NE(snap.find("kept in memory"), std::string::npos);
    EXPECT_NE(snap.find("<< ELOGLIB ERROR BUFFER INFORMATION >>"), std::string::npos);
    EXPECT_NE(snap.find("Open error(" + dir + "none/x"), std::string::npos);
}

TEST_F(RingTest, CounterWrapsAfter65535AndThresholdBatches) {
    const std::string path = dir + "c.log";
    // A threshold above the ring: nothing reaches the file until a banner flushes.
    ::setenv("TAMSELTRC_FLUSH_SIZE", "100000", 1);
    ASSERT_EQ(tamsel_open_trace(path.c_str(), 0), 0);
    ::unsetenv("TAMSELTRC_FLUSH_SIZE");
    tamsel_trace("batched");
    EXPECT_EQ(read_file(path).find("batched"), std::string::npos);
    for (int i = 1; i < 65536; ++i) tamsel_trace("r");
    tamsel_trace("wrapped");
    tamsel_dump_trcbuf((dir + "snap").c_str());
    const std::string snap = read_file(dir + "snap");
    EXPECT_NE(snap.find("NO=00000:"), std::string::npos);
    EXPECT_NE(snap.find("NO=65535:"), std::string::npos);
    EXPECT_NE(snap.find("<< TRCLIB ERROR BUFFER INFORMATION >>"), std::string::npos);
    EXPECT_NE(
        std::string(tamsel::trace_notes()).find("Trace buffer over flow(buffer size = 65536)"),
        std::string::npos);
    tamsel_close_trace();
    EXPECT_NE(read_file(path).find("wrapped"), std::string::npos);
}

}  // namespace
