// Asynchronous operations, runs of this server's cluster command, server disconnection, the
// interconnect check and the talk pass-through.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "acl_fixture.h"
#include "apicom.h"
#include "shmnm.h"

using namespace acltest;

namespace {

// Adds nothing to the base but the suite's name. The base's clean-up calls apicl_term until it
// fails, so a test may leave its apicl_init open; those that end it themselves do so for the sake
// of what they check.
class Ops : public TwoServerTest {};

// A file that does not exist reads as an empty string, so a missing record shows up as a failed
// comparison.
std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A stand-in cluster command that records its arguments and exits with the code in a file.
void write_command(const std::string& path, const std::string& record) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The record is written under another name and then renamed, so a reader finds either no file
    // or a complete one. The exit code is read when the command runs, which lets a test change it
    // without writing the command again; without the file it is 0.
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n"
                                            "echo \"$*\" > "
                                         << record << ".tmp; mv " << record << ".tmp " << record
                                         << "\n"
                                            "exit $(cat /tmp/exitcode 2>/dev/null || echo 0)\n";
    chmod(path.c_str(), 0755);
}

// Each case sets the exit code, makes one call and compares both its result and the arguments the
// command recorded. The record is read right after the call without polling, which works only
// because these calls wait for the command to end.
TEST_F(Ops, ClusterCommandRunsByAbsolutePathAndItsExitCodeIsJudged) {
    write_command(kInstPath + "/bin/moxcl", "/tmp/args");
    // A command of the same name earlier in PATH must never run.
    write_command("/tmp/decoy/moxcl", "/tmp/decoy-args");
    std::string path = std::string("/tmp/decoy:") + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(apicl_init("t"), 0);

    struct Case {
        const char* what;
        std::function<int()> call;
        int exitcode;
        int result;
        const char* args;
    };
    // The same exit code is judged by the kind of call: 36 becomes 0x1000023 when all servers are
    // started, but a plain AC_ERROR_EXECCMD for one server. Option 0x1001 is 1 with 0x1000 added,
    // and the addition shows as --pm --md. The type in the arguments is the t given to apicl_init,
    // not the x of the calls.
    const Case cases[] = {
        {"all servers, some failed", [] { return apiclw_allsrv_start("x", 0x1001); }, 36, 0x1000023,
         "-s -a --type t --pm --md"},
        {"all servers, failed", [] { return apiclw_allsrv_start("x", 1); }, 1, AC_ERROR_EXECCMD,
         "-s -a --type t"},
        {"all servers, resume", [] { return apiclw_allsrv_start("x", 2); }, 0, 0,
         "--resume --type t"},
        {"one server, 36 is no special code", [] { return apiclw_srv_start("x", "s2", 1); }, 36,
         AC_ERROR_EXECCMD, "-s -h s2 --type t"},
        {"one server with the mirror agent", [] { return apiclw_srv_start("x", "s2", 0x1001); }, 0,
         0, "-s -h s2 --type t --pm --md"},
        {"mirror agents stop", [] { return apiclw_md_stop("x", nullptr, 0); }, 0, 0,
         "-t -a --md --type t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this a call that ran nothing could pass on the record of the case before it.
        std::filesystem::remove("/tmp/args");
        std::ofstream("/tmp/exitcode", std::ios::trunc) << c.exitcode;
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(read_all("/tmp/args"), std::string(c.args) + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/decoy-args"));

    // Clears the last case's record, so that its absence after the refused calls proves that none
    // of them reached the command.
    std::filesystem::remove("/tmp/args");
    EXPECT_EQ(apiclw_srv_start("x", "s2", 3), AC_ERROR_PARAM);
    EXPECT_EQ(apiclw_srv_start("x", nullptr, 1), AC_ERROR_PARAM);
    EXPECT_EQ(apiclw_allsrv_start(nullptr, 1), AC_ERROR_PARAM);
    EXPECT_EQ(apiclw_mgr_alt_restart("x", nullptr, 4, 0), AC_ERROR_PARAM);
    EXPECT_FALSE(std::filesystem::exists("/tmp/args")) << "nothing ran";

    // The decoy is still first in PATH and would exit with the 0 that the last case left, so a
    // fallback to PATH would be seen as a call without this error.
    std::filesystem::remove(kInstPath + "/bin/moxcl");
    EXPECT_EQ(apiclw_allsrv_start("x", 1), AC_ERROR_EXECCMD) << "no command to run";
}

// The command blocks until /tmp/go exists, and the test creates that file only after the call has
// returned. A call that waited for the command would therefore hang the test here instead of
// failing a check.
TEST_F(Ops, RestartOfTheManagersDoesNotWaitForTheCommand) {
    const std::string cmd = kInstPath + "/bin/moxcl";
    std::filesystem::create_directories(kInstPath + "/bin");
    std::ofstream(cmd, std::ios::trunc)
        << "#!/bin/sh\nwhile [ ! -e /tmp/go ]; do sleep 0.05; done\necho \"$*\" > /tmp/args.tmp\n"
           "mv /tmp/args.tmp /tmp/args\n";
    chmod(cmd.c_str(), 0755);
    ASSERT_EQ(apicl_init("t"), 0);
    EXPECT_EQ(apiclw_mgr_alt_restart("x", nullptr, 3, 0), 0)
        << "returns while it waits for /tmp/go";
    std::ofstream("/tmp/go") << "";
    EXPECT_TRUE(eventually([] { return std::filesystem::exists("/tmp/args"); }));
    EXPECT_EQ(read_all("/tmp/args"), "-r -a --web --alert --type t\n");
}

// Null arguments are refused in the call itself, whereas a failure in the worker stays unseen. Of
// the three calls that return 0, the one for the unknown server never reaches the peer, so exactly
// two requests are expected.
TEST_F(Ops, AsynchronousOperationReachesTheServerAfterTheCallReturned) {
    ASSERT_EQ(apicl_init("t"), 0);
    peer.script([](const Received&) { return Answer::with(0); });
    EXPECT_EQ(apiclw_rsc_start_async("s2", nullptr, "exec", "g", 0), AC_ERROR_PARAM);
    EXPECT_EQ(apiclw_grp_start_async(nullptr, "g", 0), AC_ERROR_PARAM);
    EXPECT_EQ(apiclw_grp_start_async("nosuch", "g", 0), 0) << "the worker's failure is not seen";
    EXPECT_EQ(apiclw_grp_move_async("s2", "s1", "g", 5), 0);
    EXPECT_EQ(apiclw_rsc_stop_async("s2", "r", nullptr, nullptr, 0), 0);
    ASSERT_TRUE(eventually([&] { return peer.received().size() == 2; }));
    apicl_term("t");  // the workers hold uses of their own
    // Their replies may still be on the way: wait until every worker has closed its
    // connection and given its use back (a closed library refuses a null handle as not
    // initialised), or the fixture's clean-up would end the library under them.
    ASSERT_TRUE(eventually([] { return apicl_close(nullptr) == AC_ERROR_NOTINIT; }));
    std::vector<int32_t> codes;
    for (const Received& r : peer.received()) codes.push_back(r.code());
    // The workers run side by side and their requests may arrive in either order. Sorting makes
    // the comparison independent of that, and the expected list has to be in ascending order as
    // well.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int32_t>{MOXAPI_GRP_MOVE, MOXAPI_RSC_STOP}));
    for (const Received& r : peer.received()) {
        if (r.code() != MOXAPI_GRP_MOVE) continue;
        APIREQ_GRP_MOVE req{};
        // The copy starts at the first byte of the message, so the request structure includes the
        // header. Names are plain bytes, but the option is a number in network order and has to be
        // converted.
        std::memcpy(&req, r.msg.data(), sizeof(req));
        EXPECT_STREQ(req.name, "g");
        EXPECT_STREQ(req.dst, "s1");
        EXPECT_EQ(ntohl(req.opt), 5u);
    }
}

TEST_F(Ops, WaitForWorkersEndsOnlyOnceTheLastWorkerHasEnded) {
    // A program waits for its workers before it exits: one still running when the
    // library's statics are destroyed crashes the program.
    struct Hold {
        std::atomic<bool> got{false};
        std::atomic<bool> release{false};
    };
    // Shared ownership, because the peer is a member of the fixture and keeps the script, and with
    // it this object, beyond the end of the test body.
    auto hold = std::make_shared<Hold>();
    // Lets the script go even when an assertion leaves the test early. Otherwise the peer's thread
    // would wait forever and the join in its destructor would never return.
    struct Release {
        std::shared_ptr<Hold> h;
        ~Release() { h->release = true; }
    } release{hold};
    ASSERT_EQ(apicl_init("t"), 0);
    EXPECT_EQ(apicl_wait_async(0), 0) << "no worker started";
    // The script waits with the peer's mutex held, so received() would block until the release.
    // That is why the test watches the got flag to learn that the request has arrived.
    peer.script([hold](const Received&) {
        hold->got = true;
        while (!hold->release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Answer::with(0);
    });
    ASSERT_EQ(apiclw_timeinfo_delivery("s2", 0), 0);
    apicl_term("t");  // the worker holds a use of its own
    ASSERT_TRUE(eventually([&] { return hold->got.load(); }));
    EXPECT_EQ(apicl_wait_async(1), AC_ERROR_TIMEOUT) << "the worker awaits its reply";
    hold->release = true;
    EXPECT_EQ(apicl_wait_async(10), 0);
    EXPECT_EQ(apicl_close(nullptr), AC_ERROR_NOTINIT) << "the worker had given its use back";
}

TEST_F(Ops, DisconnectionCutsAnExchangeWithTheLostServer) {
    Conf c = two_servers(peer.port());
    // The fixture's configuration has a time-out of 2 seconds, which would end the call by itself
    // within the 5 seconds allowed below and hide whether the disconnection did anything. The tree
    // is written again before apicl_init.
    c.tout = 60;
    write_tree(c);
    ASSERT_EQ(apicl_init("t"), 0);
    EXPECT_EQ(apicl_srvdiscon(nullptr, 0), AC_ERROR_PARAM);
    EXPECT_EQ(apicl_srvdiscon("nosuch", 0), AC_ERROR_PARAM);
    peer.script([](const Received&) { return Answer::quiet(); });
    // The future's destructor waits for the call, so an early exit from this test can last until
    // the 60-second time-out has passed.
    auto result = std::async(std::launch::async, [] { return apiclw_grp_start("s2", "g", 0); });
    // The disconnection has to meet an exchange in progress; made earlier, it would find nothing
    // to cut. The silent answer keeps the connection open, so the peer does not end the call
    // either.
    ASSERT_TRUE(eventually([&] { return !peer.received().empty(); }));
    EXPECT_EQ(apicl_srvdiscon("s2", 5), 0);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "well before the 60-second time-out";
    EXPECT_EQ(result.get(), AC_ERROR_DISCON);
}

// The return value tells only whether the check could be made; the answer is in stat. It is 1 in
// just one of the three situations: node status 1 with both lanhb interconnects at 3. With a
// usable interconnect, or with node status 2, it is 0.
TEST_F(Ops, InterconnectCheckAgainstTheNodeManager) {
    nm_create();
    ASSERT_EQ(shmnm_setnodestat("s2", 1), SHMNM_OK);
    ASSERT_EQ(apicl_init("t"), 0);
    int stat = -1;
    EXPECT_EQ(apiclw_check_icstat("x", "s2", &stat, 0), 0);
    EXPECT_EQ(stat, 0) << "an API interconnect is online";
    // Slot 1 is s2. Both interconnects must change, since one left usable would keep the answer at
    // 0; comhb1 does not count because the API may not use it.
    nm_set("lanhb", "lanhb1", 1, 3);
    nm_set("lanhb", "lanhb2", 1, 3);
    // The connect is made for its side effect, so its result is ignored; only a handle that was
    // really opened is closed. Each round begins with a null handle so that an old one is never
    // closed twice.
    EXPECT_TRUE(eventually([&] {
        void* h = nullptr;
        apicl_connect("s2", &h);  // reads the interconnect statuses afresh
        if (h != nullptr) apicl_close(h);
        return apiclw_check_icstat("x", "s2", &stat, 0) == 0 && stat == 1;
    })) << "online, but no usable interconnect";
    // The interconnects are still at 3, so the return to 0 comes from the node status alone.
    ASSERT_EQ(shmnm_setnodestat("s2", 2), SHMNM_OK);
    EXPECT_EQ(apiclw_check_icstat("x", "s2", &stat, 0), 0);
    EXPECT_EQ(stat, 0) << "not online";
    EXPECT_EQ(apiclw_check_icstat("x", "nosuch", &stat, 0), AC_ERROR_PARAM);
    EXPECT_EQ(apiclw_check_icstat("x", "", &stat, 0), AC_ERROR_PARAM);
}

TEST_F(Ops, TalkBlocksPassUnconvertedBothWays) {
    ASSERT_EQ(apicl_init("t"), 0);
    // Nine bytes, not a multiple of four, and all different, so a swapped or padded word would
    // show in the comparison.
    const std::vector<uint8_t> block{1, 2, 3, 4, 5, 6, 7, 8, 9};
    int32_t status = 0;
    // Status and block are captured by reference, so the later assignment changes the next reply
    // without a new script. Both must outlive the last request made here.
    peer.script([&](const Received&) { return Answer::with(status, block).as_raw(); });
    const uint8_t in[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
    uint8_t out[16] = {};
    // Goes in as the room in the buffer and comes back as the length of the reply: 16 becomes 9.
    int size = sizeof(out);
    EXPECT_EQ(apiclw_rc_talk("s2", in, sizeof(in), out, &size), 0);
    ASSERT_EQ(size, 9);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 9), block);
    const Received r = peer.received().at(0);
    EXPECT_EQ(r.code(), MOXAPI_RC_TALK);
    ASSERT_EQ(r.msg.size(), MOXAPI_HDR_SIZE + sizeof(in));
    EXPECT_EQ(std::memcmp(r.msg.data() + MOXAPI_HDR_SIZE, in, sizeof(in)), 0);

    status = 0x8000001;
    // One byte less than the reply needs. The call fails, yet size comes back as 9, the room a
    // caller would have to provide.
    size = 8;
    EXPECT_EQ(apiclw_rc_talk("s2", in, sizeof(in), out, &size), AC_ERROR_BUFFER)
        << "too small wins over the reply's status";
    EXPECT_EQ(size, 9);
    size = 0;
    EXPECT_EQ(apiclw_rc_talk("s2", in, sizeof(in), nullptr, &size), 0x8000001);
    EXPECT_EQ(size, 0) << "left as it was";
}

}  // namespace
