// The library's trace lines as the event daemon receives them: exported functions at
// level 8 without indent, internal ones at level 16 indented by two.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "eventc.h"
#include "moxxml.h"
#include "testfile.h"
#include "xml_fixture.h"

using namespace moxtest;

namespace {

// Collects the texts of the trace lines sent to the daemon's socket while the library
// runs (a sender blocks once a few records wait unread).
class Collector {
  public:
    explicit Collector(int fd) : fd_(fd), thread_([this] { run(); }) {}
    // The lines received until nothing more came for half a second.
    std::vector<std::string> finish() {
        stop_ = true;
        thread_.join();
        return lines_;
    }

  private:
    void run() {
        EVENTC_LOG_INFO rec;
        pollfd p{fd_, POLLIN, 0};
        for (;;) {
            if (poll(&p, 1, 500) != 1) {
                if (stop_) return;
                continue;
            }
            if (recv(fd_, &rec, sizeof rec, 0) != static_cast<ssize_t>(sizeof rec)) continue;
            if (ntohl(static_cast<uint32_t>(rec.dest)) != EVENTC_REQ_LOCAL) continue;
            rec.destinfo.local.msg[sizeof rec.destinfo.local.msg - 1] = '\0';
            // The text follows the fixed 15-character source and function fields.
            const char* end = std::strchr(rec.destinfo.local.msg, ']');
            if (end == nullptr || std::strlen(end) <= 33) continue;
            std::string line(end + 1 + 16 + 16);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            lines_.push_back(line);
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::vector<std::string> lines_;
    std::thread thread_;
};

bool has(const std::vector<std::string>& all, const std::string& line) {
    for (const auto& l : all) {
        if (l == line) return true;
    }
    return false;
}

// The library traced at level 16, one value in mox.conf, and the event daemon's socket
// bound in the daemon's place; -1 when it cannot be bound.
int trace_setup() {
    ::setenv("MOXXML_ENV_LOGLEVEL", "16", 1);
    write_base_policies();
    write_file("etc/policy/cluster.pol",
               "<root><cluster><log><xml><init>1</init></xml></log></cluster></root>\n");
    write_file("etc/mox.conf", "<root><rc><v>7</v></rc></root>\n");
    std::filesystem::create_directories(kInstPath + "/tmp");
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::snprintf(at.sun_path, sizeof at.sun_path, "%s/tmp/sockevent", kInstPath.c_str());
    ::unlink(at.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(XmlTrace, InternalFunctionsTraceAtLevel16IndentedByTwo) {
    int fd = trace_setup();
    ASSERT_GE(fd, 0);

    Collector collector(fd);
    ASSERT_EQ(xmllib_init("rc"), 0);
    ASSERT_EQ(xmllib_load_config(), 0);
    int32_t v = 0;
    int size = sizeof v;
    ASSERT_EQ(xmllib_get_value("/root/rc/v", MOXXML_VALUE_INT, &v, &size), 0);
    EXPECT_EQ(v, 7);
    xmllib_unload_config();
    term_all();
    const auto got = collector.finish();
    close(fd);
    for (const char* line :
         {"=> xmllib_get_value() start", "  => get_value() start", "  => separate_path() start",
          "  => find_path() start", "  <= get_value() end", "<= xmllib_get_value() end",
          "  => load_config() start", "  <= load_config() end"}) {
        EXPECT_TRUE(has(got, line)) << line;
    }
}

// A program with the libraries linked in traces through its own copy of the log (no
// libmoxlog opened beside it), and finds the parser plug-in in the install's lib/ when it
// has a document to parse.
TEST(XmlTrace, LinkedInProgramTracesAndParsesWithoutTheSharedLibraries) {
    int fd = trace_setup();
    ASSERT_GE(fd, 0);
    close(fd);  // the shared build's lines below are not collected

    const std::string bin = std::string(std::getenv("MOX_BUILD_DIR")) + "/test-bin/";
    auto run = [&](const std::string& probe) {
        return run_output(bin + probe + " -t rc -m -L /root/rc/v 2>&1");
    };
    // The shared build of the same probe names its libraries: "none" is not a blind spot.
    EXPECT_NE(run("moxxmlget").find("libmoxxml.so"), std::string::npos);
    std::filesystem::remove_all(kInstPath + "/work/xmltree");
    fd = trace_setup();
    ASSERT_GE(fd, 0);
    Collector collector(fd);
    EXPECT_EQ(run("moxxmlget-linked"), "7\nparser loaded\nours mapped: none\n rc=0");
    const auto got = collector.finish();
    close(fd);
    for (const char* line : {"=> xmllib_get_value() start", "  => get_value() start",
                             "  <= get_value() end", "<= xmllib_get_value() end"}) {
        EXPECT_TRUE(has(got, line)) << line;
    }
}

// A statically linked program cannot load the plug-in: its parse runs in lib/moxxmlparse,
// and what comes back is the same tree (kept for the next program) or the same refusal.
TEST(XmlTrace, StaticProgramParsesThroughTheHelperProgram) {
    const std::string bin = std::string(std::getenv("MOX_BUILD_DIR")) + "/test-bin/";
    auto run = [&](const std::string& probe, const std::string& before = "") {
        return run_output(before + bin + probe + " -t rc -m -L -P /root/rc/v 2>/dev/null");
    };
    const std::string trees = kInstPath + "/work/xmltree";
    // The entries of the pack: its count follows the 8-byte magic.
    auto kept = [&] {
        uint32_t n = 0;
        const std::string pack = trees + "/pack";
        if (std::filesystem::exists(pack)) {
            const std::string text = testfile::read_file(pack);
            if (text.size() >= 12) std::memcpy(&n, text.data() + 8, sizeof n);
        }
        return size_t(n);
    };
    int fd = trace_setup();
    ASSERT_GE(fd, 0);
    close(fd);
    std::filesystem::remove_all(trees);
    std::filesystem::create_directories(kInstPath + "/work");
    const std::string value = "7\nrefused: \nparser not loaded\nours mapped: none\n rc=0";
    EXPECT_EQ(run("moxxmlget-static"), value);
    // A file written this very moment is not kept yet (it may change within the same time
    // stamp); the next parse keeps its tree for the programs after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(run("moxxmlget-static"), value);
    EXPECT_GT(kept(), 0u);
    EXPECT_EQ(run("moxxmlget-static"), value);
    // A caller that ignores SIGCHLD passes that on: the helper's end cannot be waited for,
    // and its whole answer still counts.
    std::filesystem::remove_all(trees);
    EXPECT_EQ(run("moxxmlget-static", "perl -e '$SIG{CHLD} = \"IGNORE\"; exec @ARGV' "), value);

    // A broken document: the same message, naming the file and line, as the plug-in gives.
    write_file("etc/mox.conf", "<root><rc><v>7</v></rc>\n<x>\n");
    std::filesystem::remove_all(trees);
    const std::string linked = run("moxxmlget-linked");
    std::filesystem::remove_all(trees);
    const std::string statically = run("moxxmlget-static");
    EXPECT_NE(linked.find("refused: " + kInstPath + "/etc/mox.conf:3"), std::string::npos)
        << linked;
    auto refusal = [](const std::string& out) {
        const size_t at = out.find("refused: ");
        return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
    };
    EXPECT_EQ(refusal(statically), refusal(linked));
}

}  // namespace
