// Operations on open connections against the stand-in transaction server: collection in
// chunks with its progress, delivery of a directory to two servers, paths holding shell
// characters, per-node outcomes of the multi-node forms, the plain requests, and
// cancellation leaving no thread, file or directory behind.
#include <dirent.h>
#include <pthread.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <set>

#include "testwait.h"
#include "trncl_fixture.h"

using namespace trncltest;
namespace fs = std::filesystem;

namespace {

// Servers that live at the same time in one case share this port and differ by address, because
// trncl_connect takes a single port for the whole node list.
constexpr int kPort = 29104;
// SetUp wipes this directory before each case, so archives, unpacked trees and received files may
// reuse their names from case to case.
const std::string kOps = "/tmp/ops";
// Deliveries build their archive in numbered subdirectories here. SetUp removes the whole work
// tree, so the directory is absent until a delivery makes it; a check after a refused delivery has
// to accept both a missing and an empty directory.
const std::string kWork = kInstPath + "/work/trncl/delivery";
// No case waits out a transfer's time-out (the silent transfers are cancelled): it only
// has to outlast a loaded machine.
const char* const kTrnsv =
    "<transfile>"
    "<scr1><id>log</id><arname>log.tar</arname><timeout><comm>30</comm></timeout></scr1>"
    "<scr2><id>conf</id><arname>conf.tar</arname><timeout><comm>30</comm></timeout></scr2>"
    "</transfile>"
    "<execcmd><cmd1><id>start</id><timeout><comm>2</comm></timeout></cmd1></execcmd>";

// A file that cannot be opened reads as an empty string, not as an error. The stream-buffer
// iterators skip no whitespace, so binary content comes back byte for byte.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated. Random bytes
// hardly compress, which keeps a gzip archive of them about as large as the input and therefore
// spread over several chunks.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

void write_bytes(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Threads a join would still wait for. One that has passed the point where its joiner is
// woken stays listed for a moment under load, without its memory map: it is not counted,
// or a count taken just after a join would stay one above every later one.
int thread_count() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        // The first field of statm is the size of the memory map in pages, and it is 0 once a
        // thread has given its map up. A thread that vanishes between the listing and the open
        // fails the read and is left out too.
        std::ifstream statm(e.path() / "statm");
        long pages = 0;
        if (statm >> pages && pages > 0) ++n;
    }
    return n;
}

// The threads as "name(pages)", for a count that does not come back.
std::string thread_list() {
    // Threads without a memory map are listed here as name(0), although thread_count leaves them
    // out, so a message can show more entries than the count it explains.
    std::string out;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm"), statm(e.path() / "statm");
        std::string name;
        long pages = 0;
        std::getline(comm, name);
        statm >> pages;
        out += " " + name + "(" + std::to_string(pages) + ")";
    }
    return out;
}

using testwait::eventually;

size_t count_lines(FakeServer& f, const std::string& prefix) {
    auto lines = f.requests();
    // rfind with position 0 can match only at the start of the line. Callers end the prefix with a
    // space after the code, so that "req code=1 " would not take in a line of code 14.
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// The count of lines with prefix once it reaches n, or the count at the deadline: the
// stand-in's lines reach the test through a pipe, a little after the request.
size_t wait_count(FakeServer& f, const std::string& prefix, size_t n) {
    eventually([&] { return count_lines(f, prefix) >= n; }, std::chrono::seconds(3));
    // Counting afresh gives the real number and not just "reached n": a surplus request that has
    // already arrived makes an equality check fail.
    return count_lines(f, prefix);
}

// A missing directory gives false instead of the exception fs::is_empty would throw.
bool dir_empty(const std::string& path) {
    return fs::is_directory(path) && fs::is_empty(path);
}

// The thread id is set and cleared while operations run on other threads, so it is read under the
// record's own mutex. A zero pthread_t means that no operation thread is recorded.
pthread_t optid(PTRNCL_CONNECTION_INFO cn) {
    pthread_mutex_lock(&cn->tdinfo.procctlmutex);
    pthread_t tid = cn->tdinfo.tid;
    pthread_mutex_unlock(&cn->tdinfo.procctlmutex);
    return tid;
}

class TrnclOps : public ::testing::Test {
  protected:
    // The addresses are added once for the suite. The result of the command is ignored, so an
    // address that is already present does not stop the cases.
    static void SetUpTestSuite() {
        for (const char* a : {"198.18.0.1", "198.18.0.2", "198.18.0.3"}) add_loopback_address(a);
    }
    void SetUp() override {
        Settings s;
        s.trnsv_inner = kTrnsv;
        init(s);
        fs::remove_all(kOps);
        fs::create_directories(kOps + "/out");
        fs::remove_all(kInstPath + "/work");
    }
    void TearDown() override {
        // Disconnecting needs the library still initialised, so it comes before the terminate
        // loop.
        if (hdl_ != nullptr) trncl_disconnect(hdl_, list_.head());
        hdl_ = nullptr;
        // Terminate is repeated until it refuses, which ends every open initialisation however
        // many there are.
        while (trncl_terminate() == 0) {
        }
    }
    // Terminating first lets a case call this again with other settings: the policies have to be
    // on disk before trncl_initialize reads them. write_tree rewrites the whole tree, so settings
    // that are not given again fall back to their defaults.
    void init(const Settings& s) {
        while (trncl_terminate() == 0) {
        }
        write_tree(s);
        ASSERT_EQ(trncl_initialize(), 0);
    }
    // Connects the servers at addrs; the connection records in list order.
    std::vector<PTRNCL_CONNECTION_INFO> open(const std::vector<std::string>& addrs) {
        // One handle is open at a time. The old one is disconnected while list_ still holds the
        // nodes it was connected with; records returned by an earlier open() must not be used
        // afterwards.
        if (hdl_ != nullptr) trncl_disconnect(hdl_, list_.head());
        hdl_ = nullptr;
        // Moving the list hands its buffer over without copying it, so the pointers that link the
        // nodes stay valid.
        list_ = from_addresses(addrs);
        // EXPECT is used because the ASSERT macros can only stand in a function that returns void.
        EXPECT_EQ(trncl_connect(list_.head(), kPort, &hdl_), 0);
        auto conns = connections(hdl_);
        EXPECT_EQ(conns.size(), addrs.size());
        return conns;
    }
    static void fill_collect(PTRNCL_CONNECTION_INFO cn, const std::string& path, bool unzip) {
        // Clearing the area removes what an earlier operation left. It also ends the path below:
        // std::string::copy writes no terminator, and stopping one byte short of the field leaves
        // a zero there.
        std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
        std::strcpy(cn->datainfo.collect.req.id, "log");
        path.copy(cn->datainfo.collect.fpath, sizeof cn->datainfo.collect.fpath - 1);
        cn->datainfo.collect.unzipflg = unzip ? TRANS_FLAG_ON : TRANS_FLAG_OFF;
    }
    // Starts a background collection into dst and waits for the third chunk request, whose
    // answer the server holds back or delays: the progress of two chunks is then to be read.
    static double progress_at_third_chunk(FakeServer& f, PTRNCL_CONNECTION_INFO cn,
                                          const std::string& dst) {
        fill_collect(cn, dst, false);
        EXPECT_EQ(trncl_collectfile(cn), 0);
        EXPECT_TRUE(f.wait_requests(4)) << "initialise and three chunk requests";
        // The start value is neither a percentage nor the -1 of a failed operation, so a call that
        // stored nothing would show.
        double progress = -2.0;
        EXPECT_EQ(trncl_getprogress(cn, &progress), 0);
        return progress;
    }
    // Fills the delivery area with paths (kept alive by the fixture).
    void fill_delivery(PTRNCL_CONNECTION_INFO cn, const std::vector<std::string>& paths) {
        // The area receives only pointers, and a background delivery reads them after this
        // function has returned, so both the strings and the pointer array live in the fixture.
        // Each call refills these same members: connections filled for one operation must be given
        // the same paths.
        paths_ = paths;
        ptrs_.clear();
        for (auto& p : paths_) ptrs_.push_back(p.data());
        std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
        std::strcpy(cn->datainfo.delivery.id, "conf");
        cn->datainfo.delivery.fpath = ptrs_.data();
        cn->datainfo.delivery.pathnum = static_cast<int>(ptrs_.size());
    }

    NodeList list_;
    // Null means that nothing is connected. A case that disconnects by itself has to reset it, or
    // open() and TearDown would disconnect the same handle again.
    void* hdl_ = nullptr;
    std::vector<std::string> paths_;
    std::vector<char*> ptrs_;
};

}  // namespace

TEST_F(TrnclOps, CollectionInChunksIsByteIdenticalWithItsProgressSteps) {
    const std::string src = kOps + "/archive.bin";
    // 900 bytes in chunks of 300 make exactly three chunk requests: code 12 for the first and code
    // 14 for the two after it.
    write_bytes(src, random_bytes(900, 1));
    FakeServer f("on 10 arsize file=" + src + " name=log.tar.gz\n" +
                     "on 12 collect chunk=300 file=" + src + "\n" +
                     "on 14 collect chunk=300 file=" + src + "\n",
                 {"198.18.0.1"}, kPort);
    auto cn = open({"198.18.0.1"})[0];

    std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
    // With this flag off the size is asked with code 10; with it on, the request is code 8.
    cn->datainfo.arsize.logcflg = TRANS_FLAG_OFF;
    std::strcpy(cn->datainfo.arsize.dpath, (kOps + "/out/log.tar.gz").c_str());
    std::strcpy(cn->datainfo.arsize.req.scrid, "log");
    ASSERT_EQ(trncl_getcollectsize_sync(cn), 0);
    EXPECT_EQ(cn->datainfo.arsize.res.arsize, 900);
    EXPECT_STREQ(cn->datainfo.arsize.res.arname, "log.tar.gz");
    // Asking for the size counts as an operation of its own and ends at 100, so the collection
    // below must start its progress anew.
    EXPECT_EQ(cn->tdinfo.progress, 100.0);

    const std::string dst = kOps + "/out/log.tar.gz";
    fill_collect(cn, dst, false);
    ASSERT_EQ(trncl_collectfile_sync(cn), 0);
    EXPECT_EQ(cn->status, 0);
    EXPECT_EQ(cn->tdinfo.progress, 100.0);
    EXPECT_EQ(read_bytes(dst), read_bytes(src));
    // The five lines in order are the initialise request (0), the size request (1) and the chunk
    // requests with codes 12, 14 and 14 (2 to 4). The sequence number runs from 1 across the
    // change of code.
    ASSERT_TRUE(f.wait_requests(5));
    auto lines = f.requests();
    EXPECT_EQ(lines[2].rfind("req code=12 seq=1 status=0 size=32 ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("req code=14 seq=2 ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4].rfind("req code=14 seq=3 ", 0), 0u) << lines[4];
    EXPECT_EQ(wait_count(f, "req code=14 ", 2u), 2u) << "nothing asked past the whole archive";
    // A finished operation leaves neither its request nor its reply attached to the connection.
    EXPECT_EQ(cn->tdinfo.comm.preq, nullptr);
    EXPECT_EQ(cn->tdinfo.comm.pres, nullptr);

    // 900 bytes in 300-byte chunks: 10 bytes per percent, 30 points a chunk. The third
    // chunk is held back, so the progress of two chunks stays to be read.
    FakeServer held("on 12 collect chunk=300 file=" + src + "\n" + "on 14 collect chunk=300 file=" +
                        src + " count=1\non 14 silent\non 30 reply data=00000002\n",
                    {"198.18.0.2"}, kPort);
    auto cn2 = open({"198.18.0.2"})[0];
    // The count is taken after both servers and the connection exist, because each FakeServer runs
    // a reader thread in this process. What comes on top later belongs to the transfer.
    const int threads = thread_count();
    // Two chunks are 600 bytes, and 600 / 10 gives 60. At this rate the whole archive comes to 90,
    // which leaves 100 to mean that the operation has ended.
    EXPECT_DOUBLE_EQ(progress_at_third_chunk(held, cn2, dst), 60.0);
    EXPECT_TRUE(fs::exists(dst)) << "the partial file while it runs";
    EXPECT_NE(optid(cn2), pthread_t{}) << "the background worker is recorded";

    // Cancel: the worker ends, the partial file goes, the connection is made again.
    ASSERT_EQ(trncl_cancel(cn2), 0);
    // The id is already cleared when cancel returns, so no polling is needed here.
    EXPECT_EQ(optid(cn2), pthread_t{});
    double progress = 0;
    ASSERT_EQ(trncl_getprogress(cn2, &progress), 0);
    EXPECT_EQ(progress, -1.0);
    EXPECT_EQ(cn2->status, TRANS_RES_STAT_FAIL_COMUNICATION);
    EXPECT_FALSE(fs::exists(dst));
    EXPECT_TRUE(eventually([&] { return thread_count() == threads; }))
        << "no worker or communication thread left";
    // The first initialise request came from open(), the second from the cancel.
    EXPECT_EQ(wait_count(held, "req code=0 ", 2u), 2u) << "connected again";
    std::memset(&cn2->datainfo, 0, sizeof cn2->datainfo);
    // The server stays silent only for code 14, so this request, code 30, gets its answer over the
    // new connection.
    EXPECT_EQ(trncl_getsvraction(cn2), 0) << "the new connection serves";
}

TEST_F(TrnclOps, ASmallArchiveShowsItsEndOnlyWhenItsTransferHasEnded) {
    // 150 bytes in chunks of 64: one byte a percent once truncated, so two chunks alone
    // would count 128 with the third still to come.
    const std::string src = kOps + "/small.bin";
    write_bytes(src, random_bytes(150, 3));
    const std::string dst = kOps + "/out/small.bin";
    const std::string chunk = " collect chunk=64 file=" + src;
    FakeServer held("on 12" + chunk + "\non 14" + chunk + " count=1\non 14 silent\n",
                    {"198.18.0.1"}, kPort);
    auto cn = open({"198.18.0.1"})[0];
    // Two chunks are 128 bytes, which at one byte a percent would read 128. The value is held at
    // 90, so a poller cannot take a running transfer for a finished one.
    EXPECT_DOUBLE_EQ(progress_at_third_chunk(held, cn, dst), 90.0);
    ASSERT_EQ(trncl_cancel(cn), 0);

    // A caller that disconnects while the last chunk's answer is on its way: the transfer
    // ends first, then the terminate request has the connection to itself.
    FakeServer slow(
        "on 12" + chunk + "\non 14" + chunk + " count=1\non 14" + chunk + " delay=300\n",
        {"198.18.0.2"}, kPort);
    // On return the third chunk, 150 - 128 = 22 bytes, has been asked for and its answer is
    // delayed by 300 ms, so the disconnect meets a running transfer.
    progress_at_third_chunk(slow, open({"198.18.0.2"})[0], dst);
    EXPECT_EQ(trncl_disconnect(hdl_, list_.head()), 0);
    // trncl_disconnect gets the handle by value and cannot clear it; TearDown must not see it
    // again.
    hdl_ = nullptr;
    EXPECT_EQ(list_.head()->nstatus, 0);
    // The last 22 bytes arrived after the disconnect had been called, so equal content proves that
    // it waited for the transfer.
    EXPECT_EQ(read_bytes(dst), read_bytes(src));
}

TEST_F(TrnclOps, BackgroundCollectionOfALargeArchiveAndItsEnds) {
    const std::string src = kOps + "/big.bin";
    // 3000017 bytes make 45 full chunks of 65536 and a last one of 50897, so the end falls inside
    // a chunk.
    write_bytes(src, random_bytes(3 * 1000 * 1000 + 17, 2));
    FakeServer f("on 12 collect chunk=65536 file=" + src + "\n" +
                     "on 14 collect chunk=65536 file=" + src + "\n",
                 {"198.18.0.1"}, kPort);
    auto cn = open({"198.18.0.1"})[0];
    const std::string dst = kOps + "/out/big.bin";
    fill_collect(cn, dst, false);
    ASSERT_EQ(trncl_collectfile(cn), 0);
    std::vector<double> seen;
    ASSERT_TRUE(eventually([&] {
        double p = 0;
        trncl_getprogress(cn, &p);
        // Repeated readings are dropped and just the changes are kept. The loop also stops at -1,
        // so a failed transfer shows at once in the next check instead of running into the
        // deadline.
        if (seen.empty() || seen.back() != p) seen.push_back(p);
        return p == 100.0 || p == -1.0;
    }));
    EXPECT_EQ(seen.back(), 100.0);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "progress only rises";
    EXPECT_EQ(read_bytes(dst), read_bytes(src));
    // Progress may read 100 a moment before the worker has cleared its thread id, hence the
    // polling.
    EXPECT_TRUE(eventually([&] { return optid(cn) == pthread_t{}; }));

    // The ways a collection can end early. Status 1 on the first request is a success with an
    // empty archive. Status 11 after one chunk is passed on as the connection's status. An answer
    // with a foreign code, or one that announces a size but carries no data, is an unknown
    // failure. After each failure the destination file is gone.
    struct Case {
        const char* script;
        int ret;
        int status;
        bool file_left;
    } cases[] = {
        {"on 12 reply status=1\n", 0, 0, true},
        {"on 12 collect chunk=100 file=SRC\non 14 reply status=11\n", TRNCL_RET_FAIL_SERVER, 11,
         false},
        {"on 12 reply code=99\n", TRNCL_RET_FAIL_UNKOWN, TRANS_RES_STAT_FAIL_UNKOWN, false},
        {"on 12 collect chunk=100 file=SRC\non 14 reply status=0 allsize=3000017\n",
         TRNCL_RET_FAIL_UNKOWN, TRANS_RES_STAT_FAIL_UNKOWN, false},
    };
    for (const auto& c : cases) {
        std::string script = c.script;
        // SRC stands for the archive path, which is known only at run time. The loop ends because
        // the path itself does not contain SRC.
        for (size_t at; (at = script.find("SRC")) != std::string::npos;) script.replace(at, 3, src);
        SCOPED_TRACE(script);
        // The server is destroyed at the end of each round, which frees the address and port for
        // the next one.
        FakeServer g(script, {"198.18.0.2"}, kPort);
        auto cn2 = open({"198.18.0.2"})[0];
        fill_collect(cn2, dst, false);
        EXPECT_EQ(trncl_collectfile_sync(cn2), c.ret);
        EXPECT_EQ(cn2->status, c.status);
        EXPECT_EQ(cn2->tdinfo.progress, c.ret == 0 ? 100.0 : -1.0);
        EXPECT_EQ(fs::exists(dst), c.file_left);
        if (c.file_left) {
            // The destination still held the large archive collected above, so a size of 0 shows
            // that the file was truncated when it was opened.
            EXPECT_EQ(fs::file_size(dst), 0u);
        }
    }
}

TEST_F(TrnclOps, UnpackingHandlesPathsWithShellCharacters) {
    // An archive of two files, built by the system's tar.
    fs::create_directories(kOps + "/pack/d");
    write_bytes(kOps + "/pack/one.txt", "one\n");
    write_bytes(kOps + "/pack/d/two.txt", "two\n");
    // Packing "." from inside the directory stores relative names, so the files unpack straight
    // into the target directory.
    ASSERT_EQ(run({"tar", "-czf", kOps + "/in.tgz", "-C", kOps + "/pack", "."}), 0);
    FakeServer f("on 12 collect chunk=1000 file=" + kOps +
                     "/in.tgz\non 14 collect chunk=1000 file=" + kOps + "/in.tgz\n",
                 {"198.18.0.1"}, kPort);
    auto cn = open({"198.18.0.1"})[0];
    // If a shell read this path, the semicolon, the $( ) and the backquotes of the file name would
    // each run a touch. Each would create a different file, so a leftover tells which character
    // got through.
    const std::string dir = kOps + "/out/a b;touch pwned1 $(touch pwned2)/";
    fs::create_directories(dir);
    fs::create_directories(kOps + "/cwd");
    // The injected touch commands name relative files. With the working directory below kOps,
    // whatever they made would be found by the recursive search further down.
    fs::current_path(kOps + "/cwd");
    fill_collect(cn, dir + "x`touch pwned3`.tgz", true);
    ASSERT_EQ(trncl_collectfile_sync(cn), 0);
    EXPECT_EQ(read_bytes(dir + "one.txt"), "one\n");
    EXPECT_EQ(read_bytes(dir + "d/two.txt"), "two\n");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"one.txt", "d"})) << "archive removed, nothing else";
    for (const auto& e : fs::recursive_directory_iterator(kOps))
        EXPECT_EQ(e.path().filename().string().rfind("pwned", 0), std::string::npos) << e.path();

    // A bare file name has no directory to unpack into: refused, and the file goes.
    fill_collect(cn, "bare.tgz", true);
    EXPECT_EQ(trncl_collectfile_sync(cn), TRNCL_RET_FAIL_UNKOWN);
    EXPECT_EQ(cn->status, TRANS_RES_STAT_FAIL_UNKOWN);
    EXPECT_FALSE(fs::exists(kOps + "/cwd/bare.tgz"));
    // The working directory belongs to the whole process, and the next SetUp deletes kOps, so it
    // is left before the case ends.
    fs::current_path("/");
}

TEST_F(TrnclOps, ArchiveSizeRefusalsAndFreeSpace) {
    const std::string small = kOps + "/small";
    fs::create_directories(small);
    // A file system of 64 KiB gives a destination with a known lack of space. Mounting it needs
    // the privilege to do so.
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0);
    // 200 KiB cannot fit on the small file system, while the one byte of the other file can.
    write_bytes(kOps + "/big", random_bytes(200 * 1024, 3));
    write_bytes(kOps + "/tiny", "x");
    FakeServer f(
        "on 8 arsize name=a file=" + kOps + "/tiny\non 10 arsize name=b file=" + kOps + "/big\n",
        {"198.18.0.1"}, kPort);
    auto cn = open({"198.18.0.1"})[0];
    struct Case {
        int flag;
        const char* scrid;
        const char* coltype;
        int rotate;
        const std::string dpath;
        int ret;
        int status;
    } cases[] = {
        {TRANS_FLAG_ON, "log", "std", 3, small + "/x", 0, 0},
        {TRANS_FLAG_OFF, "log", "", 0, small + "/x", TRNCL_RET_FAIL_SERVER, 16},
        {TRANS_FLAG_OFF, "log", "", 0, kOps + "/out/x", 0, 0},
        {TRANS_FLAG_OFF, "", "", 0, kOps + "/x", TRNCL_RET_FAIL_PARAMETER, 2},
        {TRANS_FLAG_ON, "log", "", 0, kOps + "/x", TRNCL_RET_FAIL_PARAMETER, 2},
        {TRANS_FLAG_ON, "log", "std", 100, kOps + "/x", TRNCL_RET_FAIL_PARAMETER, 2},
        {TRANS_FLAG_ON, "log", "std", -1, kOps + "/x", TRNCL_RET_FAIL_PARAMETER, 2},
        {1, "log", "std", 0, kOps + "/x", TRNCL_RET_FAIL_PARAMETER, 2},
    };
    // The first row asks for 1 byte and fits. The second asks for 200 KiB on the 64 KiB file
    // system and fails with status 16, while the third asks for the same size where there is room.
    // The other five are refused for their arguments: an empty script id, an empty collection type
    // with the flag on, rotation numbers of 100 and -1, and a flag value of 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.flag) + " " + c.scrid + " " + c.coltype + " " +
                     std::to_string(c.rotate) + " " + c.dpath);
        std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
        TRNCL_ARSIZE_INFO& a = cn->datainfo.arsize;
        a.logcflg = c.flag;
        std::strcpy(a.req.scrid, c.scrid);
        std::strcpy(a.req.coltype, c.coltype);
        a.req.syslogrotatenum = c.rotate;
        c.dpath.copy(a.dpath, sizeof a.dpath - 1);
        EXPECT_EQ(trncl_getcollectsize_sync(cn), c.ret);
        EXPECT_EQ(cn->status, c.status);
        EXPECT_EQ(cn->tdinfo.progress, c.ret == 0 ? 100.0 : -1.0);
    }
    // Only the first row leads to a request with code 8, and only the second and third to one with
    // code 10.
    EXPECT_EQ(wait_count(f, "req code=8 seq=1 status=0 size=300 ", 1u), 1u);
    EXPECT_EQ(wait_count(f, "req code=10 ", 2u), 2u) << "refused areas send nothing";
    // The next SetUp could not remove a directory that is still a mount point. MNT_DETACH takes it
    // out of the tree even if something still has it open.
    umount2(small.c_str(), MNT_DETACH);
}

TEST_F(TrnclOps, DeliveryOfADirectoryToTwoServersLeavesTheWorkDirectoryEmpty) {
    const std::string src = kOps + "/src/conf";
    write_bytes(src + "/a.txt", "alpha\n");
    // 40000 random bytes keep the archive well above two chunks, which the sequence check at the
    // end relies on.
    write_bytes(src + "/sub/b.bin", random_bytes(40000, 4));
    fs::create_directories(kOps + "/recv");
    // A leftover work directory 0 stays untouched: the delivery takes the next number.
    fs::create_directories(kWork + "/0");
    const std::string store =
        "on 16 store dir=" + kOps + "/recv\non 18 store dir=" + kOps + "/recv\n";
    FakeServer a(store, {"198.18.0.1"}, kPort);
    FakeServer b(store, {"198.18.0.2"}, kPort);
    auto conns = open({"198.18.0.1", "198.18.0.2"});
    // The first path is a pattern that the delivery expands itself. The second matches nothing and
    // does not fail the delivery as long as another path yields files; a missing path alone is
    // refused with status 17 in DeliveryRefusals.
    for (auto* cn : conns) fill_delivery(cn, {src + "/*", kOps + "/src/missing"});
    ASSERT_EQ(trncl_multi_deliveryfile_sync(hdl_), 0);
    for (auto* cn : conns) {
        EXPECT_EQ(cn->status, 0);
        EXPECT_EQ(cn->tdinfo.progress, 100.0);
        EXPECT_EQ(optid(cn), pthread_t{});
    }
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(kWork)) left.insert(e.path().filename());
    // Directory 0 existed before, so the delivery may remove only the directory it made itself.
    EXPECT_EQ(left, (std::set<std::string>{"0"}));
    EXPECT_TRUE(dir_empty(kWork + "/0"));

    for (const char* addr : {"198.18.0.1", "198.18.0.2"}) {
        SCOPED_TRACE(addr);
        const std::string x = kOps + "/x-" + addr;
        fs::create_directories(x);
        ASSERT_EQ(run({"tar", "-xzf", kOps + "/recv/" + addr + "-conf.gz", "-C", x}), 0);
        EXPECT_EQ(read_bytes(x + "/a.txt"), "alpha\n");
        EXPECT_EQ(read_bytes(x + "/sub/b.bin"), read_bytes(src + "/sub/b.bin"));
        EXPECT_FALSE(fs::exists(x + "/conf")) << "contents, not the directory itself";
    }
    // Chunks fill one send piece of 4096 bytes: 3980 bytes of data each, codes 16 then 18.
    const size_t gz = fs::file_size(kOps + "/recv/198.18.0.1-conf.gz");
    // Adding 3979 before the division rounds up: an archive of 40100 bytes needs (40100 + 3979) /
    // 3980 = 11 chunks, ten full ones and one of 300 bytes.
    const size_t chunks = (gz + 3979) / 3980;
    // The wait comes before the copy of the lines is taken, so the loop below sees the report of
    // the last chunk too.
    EXPECT_EQ(wait_count(a, "stored ", chunks), chunks);
    auto lines = a.requests();
    int seq = 0;
    size_t stored = 0;
    for (const auto& l : lines) {
        if (l.rfind("stored ", 0) != 0) continue;
        ++seq;
        unsigned chunk = 0;
        unsigned arsize = 0;
        int s = 0;
        // The field matched by %*s is skipped and not counted, so a full match returns 3.
        ASSERT_EQ(std::sscanf(l.c_str(), "stored %*s conf seq=%d chunk=%u arsize=%u", &s, &chunk,
                              &arsize),
                  3)
            << l;
        EXPECT_EQ(s, seq);
        stored += chunk;
        // While the running sum is below the archive size, more chunks follow, and such a chunk
        // must be full. The last one may be shorter.
        if (stored < arsize) {
            EXPECT_EQ(chunk, 4096u - 116u);
        }
        EXPECT_EQ(arsize, fs::file_size(kOps + "/recv/198.18.0.1-conf.gz"));
    }
    // Guards the loop above: with no stored lines it would have passed without comparing anything.
    EXPECT_GT(seq, 2);
    EXPECT_EQ(wait_count(a, "req code=16 seq=1 ", 1u), 1u);
    // The first chunk went out with code 16, so the remaining seq - 1 chunks are the requests with
    // code 18.
    EXPECT_EQ(wait_count(a, "req code=18 ", static_cast<size_t>(seq - 1)),
              static_cast<size_t>(seq - 1));

    for (auto* cn : conns) {
        std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
        std::strcpy(cn->datainfo.putallow.req.id, "conf");
        std::strcpy(cn->datainfo.putallow.req.vardir, "/var");
    }
    EXPECT_EQ(trncl_multi_putallow(hdl_), 0);
    EXPECT_EQ(wait_count(b, "req code=20 seq=1 status=0 size=288 ", 1u), 1u);
}

TEST_F(TrnclOps, DeliveredPathsWithShellCharactersCreateNothing) {
    const std::string src = kOps + "/src";
    // Each string serves as file name and as file content, which ties an unpacked file to its
    // name. The last one is an option of GNU tar that deletes the sources after packing, so the
    // sources are looked for again after the delivery.
    const std::vector<std::string> names = {"a;touch pwned1", "$(touch pwned2)", "`touch pwned3`",
                                            "x && touch pwned4 #", "--remove-files"};
    std::vector<std::string> paths;
    for (const auto& n : names) {
        write_bytes(src + "/" + n, n);
        paths.push_back(src + "/" + n);
    }
    fs::create_directories(kOps + "/recv");
    fs::create_directories(kOps + "/cwd");
    // A relative file made by an injected touch would land below kOps, where the search at the end
    // covers it.
    fs::current_path(kOps + "/cwd");
    FakeServer f("on 16 store dir=" + kOps + "/recv\non 18 store dir=" + kOps + "/recv\n",
                 {"198.18.0.1"}, kPort);
    auto cn = open({"198.18.0.1"})[0];
    fill_delivery(cn, paths);
    ASSERT_EQ(trncl_deliveryfile_sync(cn), 0);
    fs::current_path("/");
    const std::string x = kOps + "/x";
    fs::create_directories(x);
    ASSERT_EQ(run({"tar", "-xzf", kOps + "/recv/198.18.0.1-conf.gz", "-C", x}), 0);
    for (const auto& n : names) {
        EXPECT_EQ(read_bytes(x + "/" + n), n) << "archived under its own name";
        EXPECT_TRUE(fs::exists(src + "/" + n)) << "never taken for an option";
    }
    for (const auto& e : fs::recursive_directory_iterator(kOps))
        EXPECT_EQ(e.path().filename().string().rfind("pwned", 0), std::string::npos) << e.path();
    EXPECT_TRUE(dir_empty(kWork));
}

TEST_F(TrnclOps, DeliveryRefusals) {
    write_bytes(kOps + "/src/f", "f");
    FakeServer f("on 16 reply status=12\n", {"198.18.0.1"}, kPort);
    auto cn = open({"198.18.0.1"})[0];
    struct Case {
        const char* id;
        std::vector<std::string> paths;
        int ret;
        int status;
    } cases[] = {
        {"nosuch", {kOps + "/src/f"}, TRNCL_RET_FAIL_PARAMETER, 2},
        {"conf", {kOps + "/src/none"}, TRNCL_RET_FAIL_UNKOWN, 17},
        {"conf", {kOps + "/src/f"}, TRNCL_RET_FAIL_SERVER, 12},
    };
    // An id that the policy does not list is refused as a parameter. A path without a file gives
    // status 17 before a chunk is sent. Only the third row reaches the server, whose status 12 is
    // passed on.
    for (const auto& c : cases) {
        // The parentheses build a std::string first; two character pointers could not be added.
        SCOPED_TRACE(c.id + (" " + c.paths[0]));
        fill_delivery(cn, c.paths);
        std::strcpy(cn->datainfo.delivery.id, c.id);
        EXPECT_EQ(trncl_deliveryfile_sync(cn), c.ret);
        EXPECT_EQ(cn->status, c.status);
        EXPECT_EQ(cn->tdinfo.progress, -1.0);
        EXPECT_TRUE(!fs::exists(kWork) || dir_empty(kWork));
    }
    EXPECT_EQ(wait_count(f, "req code=16 ", 1u), 1u);

    // A send piece of 116 bytes leaves no room for data: refused before anything is made.
    Settings s;
    // init rewrites the policies, so the ids must be given again. Without them "conf" would be
    // unknown, and the delivery would be refused for that reason instead of for the packet size.
    s.trnsv_inner = kTrnsv;
    s.send = 116;
    init(s);
    auto cn2 = open({"198.18.0.1"})[0];
    fill_delivery(cn2, {kOps + "/src/f"});
    // Each piece spends 116 bytes before its data, so 4096 leaves 3980 and 116 leaves 0; no number
    // of chunks could carry the file.
    EXPECT_EQ(trncl_deliveryfile_sync(cn2), TRNCL_RET_FAIL_PARAMETER);
    EXPECT_EQ(cn2->status, TRANS_RES_STAT_FAIL_INSTRUCTMSG);
    EXPECT_TRUE(!fs::exists(kWork) || dir_empty(kWork));
    EXPECT_EQ(wait_count(f, "req code=16 ", 1u), 1u);
}

TEST_F(TrnclOps, CancelledDeliveriesLeaveNoThreadFileOrDirectory) {
    // 60000 random bytes need 16 chunks of 3980 bytes, so there is a second chunk whose answer can
    // be held back.
    write_bytes(kOps + "/src/big", random_bytes(60000, 5));
    const std::string store = "store dir=" + kOps + "/recv";
    fs::create_directories(kOps + "/recv");
    FakeServer f("on 16 " + store + "\non 18 silent\n", {"198.18.0.1"}, kPort);
    auto cn = open({"198.18.0.1"})[0];
    const int threads = thread_count();

    // trncl_cancel while the node holds back its answer to the second chunk.
    fill_delivery(cn, {kOps + "/src/big"});
    ASSERT_EQ(trncl_deliveryfile(cn), 0);
    // One request with code 18 means that the first chunk was answered and the second is waiting,
    // so the cancel meets a worker blocked on a reply.
    ASSERT_TRUE(eventually([&] { return count_lines(f, "req code=18 ") == 1; }));
    EXPECT_FALSE(dir_empty(kWork)) << "the work directory while it runs";
    ASSERT_EQ(trncl_cancel(cn), 0);
    EXPECT_EQ(optid(cn), pthread_t{});
    EXPECT_EQ(cn->tdinfo.progress, -1.0);
    EXPECT_TRUE(dir_empty(kWork));
    EXPECT_TRUE(eventually([&] { return thread_count() == threads; })) << thread_list();

    // A caller cancelling the thread that runs the waiting form: acted on after a chunk's
    // reply; the file is closed and the work directory removed on the way out.
    FakeServer slow("on 16 " + store + "\non 18 " + store + " delay=200\n", {"198.18.0.2"}, kPort);
    auto cn2 = open({"198.18.0.2"})[0];
    // The baseline is taken again because the second server has added a reader thread of its own.
    const int threads2 = thread_count();
    const std::string threads2_list = thread_list();
    fill_delivery(cn2, {kOps + "/src/big"});
    pthread_t worker{};
    // A raw pthread gives the caller the handle that pthread_cancel needs while the waiting form
    // runs on that thread.
    ASSERT_EQ(
        pthread_create(
            &worker, nullptr,
            [](void* p) -> void* {
                return reinterpret_cast<void*>(static_cast<intptr_t>(trncl_deliveryfile_sync(p)));
            },
            cn2),
        0);
    // With 200 ms for each of the 15 answers after the first, the transfer lasts about 3 seconds,
    // so the cancel arrives long before its end.
    ASSERT_TRUE(eventually([&] { return count_lines(slow, "req code=18 ") >= 1; }));
    pthread_cancel(worker);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(worker, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_TRUE(dir_empty(kWork));
    // The waiting form has a communication thread and buffers of its own; the cancelled thread
    // must have released them on its way out.
    EXPECT_EQ(cn2->tdinfo.comm.tid, pthread_t{});
    EXPECT_EQ(cn2->tdinfo.comm.preq, nullptr);
    EXPECT_EQ(cn2->tdinfo.comm.pres, nullptr);
    EXPECT_TRUE(eventually([&] { return thread_count() == threads2; }))
        << "before:" << threads2_list << "; now:" << thread_list();
    size_t open_files = 0;
    // A descriptor's link still shows the path of a file that has been deleted, so an archive left
    // open is found even though its directory is gone. The error code form keeps a descriptor that
    // closes during the scan from throwing.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(e.path(), ec).string();
        if (target.find("/delivery/") != std::string::npos) ++open_files;
    }
    EXPECT_EQ(open_files, 0u) << "the archive was closed";

    // A cancel on an idle connection only connects it again.
    const size_t inits = wait_count(slow, "req code=0 ", 1u);
    EXPECT_EQ(trncl_cancel(cn2), 0);
    // The number of initialise requests is compared with the one before the cancel, so earlier
    // connects do not matter.
    EXPECT_EQ(wait_count(slow, "req code=0 ", inits + 1), inits + 1);
}

TEST_F(TrnclOps, QuickBackgroundWorkersAlwaysReleaseTheirThread) {
    write_bytes(kOps + "/tiny", "x");
    FakeServer f("on 10 arsize name=a file=" + kOps + "/tiny\n", {"198.18.0.1"}, kPort);
    auto cn = open({"198.18.0.1"})[0];
    // The one-byte answer can end the worker almost at once, perhaps before the starting call has
    // dealt with its thread id. Thirty rounds give that order of events a chance to occur, and the
    // id must come back to zero in each.
    for (int i = 0; i < 30; ++i) {
        std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
        cn->datainfo.arsize.logcflg = TRANS_FLAG_OFF;
        std::strcpy(cn->datainfo.arsize.req.scrid, "log");
        std::strcpy(cn->datainfo.arsize.dpath, "/tmp/x");
        ASSERT_EQ(trncl_getcollectsize(cn), 0);
        ASSERT_TRUE(eventually([&] { return optid(cn) == pthread_t{}; })) << "round " << i;
        EXPECT_EQ(cn->tdinfo.progress, 100.0);
    }
}

TEST_F(TrnclOps, MultiNodeStatusesFromOneSlowAndOneDownNode) {
    FakeServer a("on 26 reply data=00000024\non 30 reply data=00000003\n", {"198.18.0.1"}, kPort);
    // Both delays stay inside their limits: 800 ms within the 2 s that kTrnsv sets for the command
    // "start", and 1500 ms within the default response time-out of 2 s.
    FakeServer b("on 26 reply status=24 delay=800\non 30 reply data=00000005 delay=1500\n",
                 {"198.18.0.2"}, kPort);
    FakeServer c("on 26 silent\n", {"198.18.0.3"}, kPort);
    auto conns = open({"198.18.0.1", "198.18.0.2", "198.18.0.3"});
    for (auto* cn : conns) std::strcpy(cn->datainfo.execcmd.req.id, "start");
    // One failed node is enough for the multi-node form to return a failure; the reason for each
    // node is in its own status.
    EXPECT_EQ(trncl_multi_execcmd(hdl_), TRNCL_RET_FAIL_SERVER);
    EXPECT_EQ(conns[0]->status, 0);
    // The reply data is hexadecimal: 00000024 is 36.
    EXPECT_EQ(conns[0]->datainfo.execcmd.res.stat, 36);
    EXPECT_EQ(conns[1]->status, 24);
    EXPECT_EQ(conns[2]->status, TRANS_RES_STAT_FAIL_CMDTIMEOUT) << "the command's own wait";
    EXPECT_EQ(wait_count(a, "req code=26 seq=0 status=0 size=32 ", 1u), 1u);

    // The third node is gone now (its connection was dropped after the time-out).
    EXPECT_EQ(trncl_multi_getsvraction(hdl_), TRNCL_RET_FAIL_SERVER);
    std::vector<int> statuses;
    std::vector<int> actions;
    for (auto* cn : conns) {
        statuses.push_back(cn->status);
        actions.push_back(cn->datainfo.svract.res.action);
        EXPECT_EQ(optid(cn), pthread_t{});
    }
    EXPECT_EQ(statuses, (std::vector<int>{0, 0, TRANS_RES_STAT_FAIL_COMUNICATION}));
    // A node that gave no answer reports the action -1, which keeps it apart from the values the
    // servers sent.
    EXPECT_EQ(actions, (std::vector<int>{3, 5, -1}));
}

// The servers' actions are asked of all before the first answer is awaited: a silent
// server ahead costs its time-out, and the answer behind it, which waited meanwhile, is
// still taken, with no operation thread left on either connection.
TEST_F(TrnclOps, SilentServerAheadLeavesTheActionBehindIt) {
    Settings s;
    s.trnsv_inner = kTrnsv;
    // The silent server costs the full time-out, so it is shortened to 1 second from the fixture's
    // 2.
    s.restimeout = 1;
    init(s);
    FakeServer a("on 30 silent\n", {"198.18.0.1"}, kPort);
    FakeServer b("on 30 reply data=00000005\n", {"198.18.0.2"}, kPort);
    auto conns = open({"198.18.0.1", "198.18.0.2"});
    EXPECT_EQ(trncl_multi_getsvraction(hdl_), TRNCL_RET_FAIL_SERVER);
    EXPECT_EQ(conns[0]->status, TRANS_RES_STAT_FAIL_CMDTIMEOUT);
    EXPECT_EQ(conns[0]->datainfo.svract.res.action, -1);
    EXPECT_EQ(conns[1]->status, 0);
    EXPECT_EQ(conns[1]->datainfo.svract.res.action, 5);
    for (auto* cn : conns) EXPECT_EQ(optid(cn), pthread_t{});
    EXPECT_EQ(wait_count(b, "req code=30 ", 1u), 1u);
}

TEST_F(TrnclOps, PlainRequestsAndWhatTheirRepliesLeave) {
    // getparam: rts 3 and 20 bytes, then a reply whose size runs past its data.
    std::string out20;
    // Byte i has the value i % 16, written as two hex digits. The last byte, number 19, is
    // therefore 3, which is checked after the call.
    for (int i = 0; i < 20; ++i) out20 += "0" + std::string(1, "0123456789abcdef"[i % 16]);
    // A reply to code 32 starts with the return value and the data size, four bytes each: 00000014
    // announces the 20 bytes that follow. The second reply announces 00000064, 100 bytes, and
    // carries two. With count=1 each line answers once and then the next takes over.
    FakeServer f("on 32 reply data=0000000300000014" + out20 + " count=1\n" +
                     "on 32 reply data=0000000300000064aabb count=1\n"
                     "on 32 reply count=1\n"
                     "on 34 reply\n"
                     "on 38 reply data=00000005\n"
                     "on 40 reply data=00000005\n"
                     "on 20 reply status=28\n"
                     "on 22 reply code=99\n"
                     "on 42 reply status=24\n"
                     "on 26 reply count=1\n",
                 {"198.18.0.1"}, kPort);
    auto cn = open({"198.18.0.1"})[0];
    unsigned char in[4] = {1, 2, 3, 4};
    TRNCL_GET_PARAM_INFO& gp = cn->datainfo.getparam;
    std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
    std::strcpy(gp.id, "moxgetsvcstat");
    gp.in_size = sizeof in;
    gp.in_data = in;
    ASSERT_EQ(trncl_getparam(cn), 0);
    EXPECT_EQ(gp.ret, 3);
    ASSERT_EQ(gp.out_size, 20u);
    ASSERT_NE(gp.out_data, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(gp.out_data)[19], 3);
    // The output buffer passes to the caller, who releases it with free.
    std::free(gp.out_data);
    EXPECT_EQ(trncl_getparam(cn), TRNCL_RET_FAIL_UNKOWN) << "size past the data";
    EXPECT_EQ(cn->status, TRANS_RES_STAT_FAIL_UNKOWN);
    // The pointer freed above was still in the area, so null here shows that the failed call has
    // overwritten it.
    EXPECT_EQ(gp.out_data, nullptr);
    EXPECT_EQ(trncl_getparam(cn), 0) << "no data";
    EXPECT_EQ(gp.ret, 0);
    EXPECT_EQ(gp.out_size, 0u);
    EXPECT_EQ(gp.out_data, nullptr);
    EXPECT_EQ(wait_count(f, "req code=32 seq=0 status=0 size=40 magic=trnsv ", 3u), 3u);

    TRNCL_EXEC_PARAM_INFO& ep = cn->datainfo.execparam;
    std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
    std::strcpy(ep.id, "plug");
    ep.restimeout = 0;
    EXPECT_EQ(trncl_execparam(cn), 0);
    EXPECT_EQ(ep.out_data, nullptr);
    // This request carries magic=l_trnsv, while the getparam requests above carry magic=trnsv.
    EXPECT_EQ(wait_count(f, "req code=34 seq=0 status=0 size=40 magic=l_trnsv ", 1u), 1u);

    struct Case {
        const char* name;
        int (*op)(void*);
        int ret;
        int status;
    } cases[] = {
        {"rsc_start", trncl_rsc_start, TRNCL_RET_FAIL_RSCSTART, 0},
        {"rsc_stop", trncl_rsc_stop, 0, 0},
        {"putallow", trncl_putallow, TRNCL_RET_FAIL_SERVER, 28},
        {"putdeny", trncl_putdeny, TRNCL_RET_FAIL_UNKOWN, TRANS_RES_STAT_FAIL_UNKOWN},
        {"preputallow", trncl_preputallow, TRNCL_RET_FAIL_SERVER, 24},
        {"execcmd without reply data", trncl_execcmd, TRNCL_RET_FAIL_UNKOWN,
         TRANS_RES_STAT_FAIL_UNKOWN},
    };
    // Both resource operations are answered with the value 5. For the start it becomes the return
    // code TRNCL_RET_FAIL_RSCSTART although the connection's status stays 0, since the exchange
    // itself worked; for the stop it is no failure at all. The other rows show a server status
    // passed on, an answer with a foreign code and an answer without the expected data.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(&cn->datainfo, 0, sizeof cn->datainfo);
        std::strcpy(cn->datainfo.rscctrl.req.rsctype, "exec");
        std::strcpy(cn->datainfo.rscctrl.req.rscname, "exec1");
        std::strcpy(cn->datainfo.rscctrl.req.grpname, "failover1");
        EXPECT_EQ(c.op(cn), c.ret);
        EXPECT_EQ(cn->status, c.status);
    }
    EXPECT_EQ(wait_count(f, "req code=38 seq=0 status=0 size=96 ", 1u), 1u);
    EXPECT_EQ(wait_count(f, "req code=42 seq=1 status=0 size=296 ", 1u), 1u);
    EXPECT_EQ(wait_count(f, "req code=22 seq=1 status=0 size=32 ", 1u), 1u);
}

TEST_F(TrnclOps, MultiResourceStartMarksTheNodeWhoseResourceFailed) {
    FakeServer a("on 38 reply data=00000000\n", {"198.18.0.1"}, kPort);
    FakeServer b("on 38 reply data=00000005\n", {"198.18.0.2"}, kPort);
    auto conns = open({"198.18.0.1", "198.18.0.2"});
    for (auto* cn : conns) std::strcpy(cn->datainfo.rscctrl.req.rscname, "exec1");
    EXPECT_EQ(trncl_multi_rsc_start(hdl_), TRNCL_RET_FAIL_SERVER);
    EXPECT_EQ(conns[0]->status, 0);
    // The multi-node form has one return code for all nodes, so the failed resource is marked in
    // the node's status. The single form leaves the status at 0 for the same reply.
    EXPECT_EQ(conns[1]->status, TRANS_RES_STAT_FAIL_UNKOWN);
    EXPECT_EQ(conns[1]->datainfo.rscctrl.res.stat, 5);
}

TEST_F(TrnclOps, EntryChecks) {
    // The table holds the entry points that take just the connection. The progress getters need a
    // second argument and are called separately below.
    int (*const ops[])(void*) = {
        trncl_getcollectsize_sync,
        trncl_getcollectsize,
        trncl_multi_getcollectsize_sync,
        trncl_multi_getcollectsize,
        trncl_collectfile_sync,
        trncl_collectfile,
        trncl_multi_collectfile_sync,
        trncl_multi_collectfile,
        trncl_cancel,
        trncl_multi_cancel,
        trncl_deliveryfile_sync,
        trncl_deliveryfile,
        trncl_multi_deliveryfile_sync,
        trncl_multi_deliveryfile,
        trncl_putallow,
        trncl_multi_putallow,
        trncl_putdeny,
        trncl_multi_putdeny,
        trncl_preputallow,
        trncl_multi_preputallow,
        trncl_execcmd,
        trncl_multi_execcmd,
        trncl_execparam,
        trncl_multi_execparam,
        trncl_getsvraction,
        trncl_multi_getsvraction,
        trncl_getparam,
        trncl_multi_getparam,
        trncl_rsc_start,
        trncl_multi_rsc_start,
        trncl_rsc_stop,
        trncl_multi_rsc_stop,
        trncl_resetprogress,
        trncl_multi_resetprogress,
    };
    // This record was never connected. Its status of 77 is a marker that a call refused at entry
    // must leave alone, and it is compared once the calls are done.
    TRNCL_CONNECTION_INFO untouched{};
    untouched.status = 77;
    // SetUp has initialised the library, so the null handle is the reason for the refusal here.
    for (auto* op : ops) EXPECT_EQ(op(nullptr), TRNCL_RET_FAIL_PARAMETER);
    double p = 0;
    EXPECT_EQ(trncl_getprogress(&untouched, nullptr), TRNCL_RET_FAIL_PARAMETER);
    EXPECT_EQ(trncl_multi_getprogress(nullptr, &p), TRNCL_RET_FAIL_PARAMETER);
    while (trncl_terminate() == 0) {
    }
    // With a handle that is not null and no initialisation left, the missing initialisation is the
    // reason, and the record must not be touched.
    for (auto* op : ops) EXPECT_EQ(op(&untouched), TRNCL_RET_FAIL_NOTINITIALIZED);
    EXPECT_EQ(trncl_getprogress(&untouched, &p), TRNCL_RET_FAIL_NOTINITIALIZED);
    EXPECT_EQ(untouched.status, 77);
}
