// The proof of a request between servers: what a receiver takes and what it refuses (the
// wrong key, another request, receiver, sender or protocol, a stale or replayed nonce, a
// full nonce cache, a nonce its last run took), root's connect from a reserved port, and
// the key file taken again once it is mended.
#include "cs_proof.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cs_fd.h"
#include "cs_io.h"
#include "cs_lowport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const std::vector<uint8_t> kKey(32, 0x5a);
const std::vector<uint8_t> kOtherKey(32, 0xa5);
constexpr cs::ProofPlace kPlace{"trnsv", 24, 40};

sockaddr_in server(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

const sockaddr* sa(const sockaddr_in& a) {
    return reinterpret_cast<const sockaddr*>(&a);
}

const sockaddr_in kSender = server("198.18.1.2", 1022);

std::vector<uint8_t> request() {
    std::vector<uint8_t> r(76 + 40, 0);
    std::memcpy(r.data(), "trnsv", 5);
    for (size_t i = 76; i < r.size(); ++i) r[i] = uint8_t(i);
    return r;
}

TEST(ProofTest, ReceiverTakesOnlyAFreshProofOfThisRequestForItselfFromItsSender) {
    const sockaddr_in s1 = server("198.18.1.1", 29410);
    const sockaddr_in s2 = server("198.18.1.2", 1022);
    const Clock::time_point now = Clock::now();
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> after_sign;
        std::vector<uint8_t> sign_key;
        sockaddr_in from;
        sockaddr_in to;
        cs::ProofPlace place;
        Clock::time_point sent;
        cs::ProofVerdict want;
    };
    const Case cases[] = {
        {"proven", nullptr, kKey, s2, s1, kPlace, now, cs::ProofVerdict::proven},
        {"clock ahead within window", nullptr, kKey, s2, s1, kPlace, now + 100s,
         cs::ProofVerdict::proven},
        {"payload changed", [](auto& r) { r[100] ^= 1; }, kKey, s2, s1, kPlace, now,
         cs::ProofVerdict::forged},
        {"header changed", [](auto& r) { r[56] = 34; }, kKey, s2, s1, kPlace, now,
         cs::ProofVerdict::forged},
        {"time changed", [](auto& r) { r[24 + 7] ^= 1; }, kKey, s2, s1, kPlace, now,
         cs::ProofVerdict::forged},
        {"other key", nullptr, kOtherKey, s2, s1, kPlace, now, cs::ProofVerdict::forged},
        {"made for another server", nullptr, kKey, s2, server("198.18.1.2", 29410), kPlace, now,
         cs::ProofVerdict::forged},
        {"made for another port", nullptr, kKey, s2, server("198.18.1.1", 29411), kPlace, now,
         cs::ProofVerdict::forged},
        {"made by another server", nullptr, kKey, server("198.18.1.3", 1022), s1, kPlace, now,
         cs::ProofVerdict::forged},
        {"sent from another port of its server", nullptr, kKey, server("198.18.1.2", 40000), s1,
         kPlace, now, cs::ProofVerdict::proven},
        {"made for another protocol",
         nullptr,
         kKey,
         s2,
         s1,
         {"apisv", 24, 40},
         now,
         cs::ProofVerdict::forged},
        {"too old", nullptr, kKey, s2, s1, kPlace, now - 121s, cs::ProofVerdict::stale},
        {"too far ahead", nullptr, kKey, s2, s1, kPlace, now + 121s, cs::ProofVerdict::stale},
        {"no proof", [](auto& r) { std::memset(r.data() + 24, 0, 32); }, kKey, s2, s1, kPlace, now,
         cs::ProofVerdict::absent},
        {"edition text", [](auto& r) { std::memcpy(r.data() + 24, "X", 2); }, kKey, s2, s1, kPlace,
         now, cs::ProofVerdict::absent},
    };
    for (const Case& c : cases) {
        cs::ProofChecker checker;
        std::vector<uint8_t> r = request();
        ASSERT_TRUE(cs::proof_sign(c.sign_key, c.place, sa(c.from), sa(c.to), r, c.sent)) << c.name;
        if (c.after_sign) c.after_sign(r);
        EXPECT_EQ(checker.check(kKey, kPlace, sa(s2), sa(s1), r, now), c.want) << c.name;
    }
}

TEST(ProofTest, ARecordedRequestIsTakenOnce) {
    const sockaddr_in s1 = server("198.18.1.1", 29410);
    cs::ProofChecker checker;
    std::vector<uint8_t> r = request();
    ASSERT_TRUE(cs::proof_sign(kKey, kPlace, sa(kSender), sa(s1), r));
    const std::vector<uint8_t> recorded = r;
    EXPECT_EQ(checker.check(kKey, kPlace, sa(kSender), sa(s1), r), cs::ProofVerdict::proven);
    std::vector<uint8_t> again = recorded;
    EXPECT_EQ(checker.check(kKey, kPlace, sa(kSender), sa(s1), again), cs::ProofVerdict::replayed);
    // The same request signed anew carries a nonce of its own.
    std::vector<uint8_t> fresh = request();
    ASSERT_TRUE(cs::proof_sign(kKey, kPlace, sa(kSender), sa(s1), fresh));
    EXPECT_EQ(checker.check(kKey, kPlace, sa(kSender), sa(s1), fresh), cs::ProofVerdict::proven);
}

TEST(ProofTest, AFullNonceCacheRefusesWhatItCanNoLongerRemember) {
    const sockaddr_in s1 = server("198.18.1.1", 29410);
    const Clock::time_point now = Clock::now();
    cs::ProofChecker checker(120s, 4);
    std::vector<std::vector<uint8_t>> taken;
    for (int i = 0; i < 6; ++i) {
        std::vector<uint8_t> r = request();
        ASSERT_TRUE(cs::proof_sign(kKey, kPlace, sa(kSender), sa(s1), r,
                                   now - 60s + std::chrono::seconds(i)));
        taken.push_back(r);
        EXPECT_EQ(checker.check(kKey, kPlace, sa(kSender), sa(s1), r, now),
                  cs::ProofVerdict::proven)
            << i;
    }
    // The first two were let go: their replays are refused all the same.
    for (int i = 0; i < 6; ++i) {
        std::vector<uint8_t> r = taken[size_t(i)];
        EXPECT_NE(checker.check(kKey, kPlace, sa(kSender), sa(s1), r, now),
                  cs::ProofVerdict::proven)
            << i;
    }
    std::vector<uint8_t> late = request();
    ASSERT_TRUE(cs::proof_sign(kKey, kPlace, sa(kSender), sa(s1), late, now));
    EXPECT_EQ(checker.check(kKey, kPlace, sa(kSender), sa(s1), late, now),
              cs::ProofVerdict::proven);
}

class KeptProofTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/cs_proof_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/trnsv.taken";
    }
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::vector<uint8_t> signed_at(Clock::time_point t) {
        std::vector<uint8_t> r = request();
        EXPECT_TRUE(cs::proof_sign(kKey, kPlace, sa(kSender), sa(kS1), r, t));
        return r;
    }
    cs::ProofVerdict check(cs::ProofChecker& c, std::vector<uint8_t> r, Clock::time_point now) {
        return c.check(kKey, kPlace, sa(kSender), sa(kS1), r, now);
    }
    const sockaddr_in kS1 = server("198.18.1.1", 29410);
    const Clock::time_point now_ = Clock::now();
    std::string dir_, path_;
};

TEST_F(KeptProofTest, ANonceTakenInOneChildIsTakenInNoOther) {
    std::unique_ptr<cs::ProofChecker> checker = cs::ProofChecker::kept_in(path_, 120s, 3);
    ASSERT_NE(checker, nullptr);
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 5; ++i) sent.push_back(signed_at(now_ - 50s + std::chrono::seconds(i)));
    // Each child takes one request, as the connection it serves would.
    for (int i = 0; i < 5; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            _exit(check(*checker, sent[size_t(i)], now_) == cs::ProofVerdict::proven ? 0 : 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i;
    }
    // The last three are remembered, the first two are below the raised floor.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(check(*checker, sent[size_t(i)], now_),
                  i < 2 ? cs::ProofVerdict::stale : cs::ProofVerdict::replayed)
            << i;
}

TEST_F(KeptProofTest, TheNextRunOfTheReceiverRefusesWhatTheLastOneTook) {
    const std::vector<uint8_t> recorded = signed_at(now_ - 10s);
    {
        std::unique_ptr<cs::ProofChecker> first = cs::ProofChecker::kept_in(path_);
        ASSERT_EQ(check(*first, recorded, now_), cs::ProofVerdict::proven);
    }
    // A recorded request is sent again once the daemon was restarted.
    std::unique_ptr<cs::ProofChecker> next = cs::ProofChecker::kept_in(path_);
    EXPECT_EQ(check(*next, recorded, now_ + 5s), cs::ProofVerdict::replayed);
    EXPECT_EQ(check(*next, signed_at(now_), now_ + 5s), cs::ProofVerdict::proven);
    // Past the window the recorded one is refused for its age, without a table entry.
    EXPECT_EQ(check(*next, recorded, now_ + 125s), cs::ProofVerdict::stale);
}

TEST_F(KeptProofTest, ADamagedTableRefusesWhatItMayHaveHeldAndAnUnusableOneRefusesAll) {
    const std::vector<uint8_t> recorded = signed_at(now_ - 10s);
    ASSERT_EQ(check(*cs::ProofChecker::kept_in(path_), recorded, now_), cs::ProofVerdict::proven);
    ASSERT_EQ(truncate(path_.c_str(), 40), 0);
    std::unique_ptr<cs::ProofChecker> next = cs::ProofChecker::kept_in(path_);
    EXPECT_EQ(check(*next, recorded, now_), cs::ProofVerdict::stale);
    EXPECT_EQ(check(*next, signed_at(now_ + 1s), now_), cs::ProofVerdict::stale);
    EXPECT_EQ(check(*next, signed_at(now_ + 121s), now_ + 121s), cs::ProofVerdict::proven);
    std::unique_ptr<cs::ProofChecker> nowhere =
        cs::ProofChecker::kept_in(dir_ + "/no/such/folder/trnsv.taken");
    EXPECT_EQ(check(*nowhere, signed_at(now_), now_), cs::ProofVerdict::unrecorded);
}

TEST(ProofTest, ShortRequestsAndOverlappingPlacesAreNoProof) {
    const sockaddr_in s1 = server("198.18.1.1", 29410);
    cs::ProofChecker checker;
    std::vector<uint8_t> shortreq(50, 0);
    EXPECT_FALSE(cs::proof_sign(kKey, kPlace, sa(kSender), sa(s1), shortreq));
    EXPECT_EQ(checker.check(kKey, kPlace, sa(kSender), sa(s1), shortreq), cs::ProofVerdict::absent);
    std::vector<uint8_t> r = request();
    const cs::ProofPlace overlapping{"trnsv", 24, 30};
    EXPECT_FALSE(cs::proof_sign(kKey, overlapping, sa(kSender), sa(s1), r));
    EXPECT_EQ(checker.check(kKey, overlapping, sa(kSender), sa(s1), r), cs::ProofVerdict::absent);
}

// A listener on the loopback, at a port of the system's choosing, for root's connects.
class ReservedPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        listener_ = cs::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        at_ = server("127.0.0.1", 0);
        ASSERT_EQ(bind(listener_.get(), sa(at_), sizeof at_), 0);
        ASSERT_EQ(listen(listener_.get(), 64), 0);
        // A connect that never came fails the case instead of holding it.
        const timeval limit{10, 0};
        ASSERT_EQ(setsockopt(listener_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
        socklen_t len = sizeof at_;
        ASSERT_EQ(getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at_), &len), 0);
    }
    bool connect(const cs::UniqueFd& c, bool reserved) const {
        cs::ConnectLimits limits;
        limits.from_reserved_port = reserved;
        return cs::connect_within(c.get(), sa(at_), sizeof at_, limits).ok();
    }
    // The source port of the next connection accepted, 0 when none came.
    uint16_t accepted_port() const {
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        cs::UniqueFd served(
            accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC));
        return served.get() < 0 ? 0 : cs::source_port(reinterpret_cast<sockaddr*>(&peer));
    }
    uint16_t connect_to(const cs::UniqueFd& c, bool reserved) const {
        return connect(c, reserved) ? accepted_port() : 0;
    }

    cs::UniqueFd listener_;
    sockaddr_in at_{};
};

// Root's connects to one peer: each from a reserved port, the second while the first holds
// its own, and the next ones each from a port not taken since. A connection reset a moment
// ago may still be ending at the peer, and a new one on the same pair of ports then waits a
// second for its SYN's retransmission.
TEST_F(ReservedPortTest, RootConnectsFromAReservedPortNotJustClosed) {
    std::vector<cs::UniqueFd> held;
    std::vector<uint16_t> ports;
    for (int i = 0; i < 100; ++i) {
        cs::UniqueFd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const uint16_t port = connect_to(c, true);
        ASSERT_NE(port, 0);
        EXPECT_LT(port, cs::kReservedPortEnd);
        ports.push_back(port);
        if (i < 2) {
            held.push_back(std::move(c));
        } else {
            const linger reset{1, 0};
            setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
    }
    std::vector<uint16_t> distinct = ports;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(distinct.size(), ports.size());
    // An ordinary connect comes from an ephemeral port.
    cs::UniqueFd plain(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_GE(connect_to(plain, false), cs::kReservedPortEnd);
}

// Forked children inherit their parent's turn of ports: connecting to one peer at once,
// each still finds a reserved port of its own.
TEST_F(ReservedPortTest, ForkedChildrenConnectingAtOnceEachFromAReservedPort) {
    // The parent's own connect first, as a daemon's before it forks.
    cs::UniqueFd own(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_NE(connect_to(own, true), 0);
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    constexpr int kChildren = 24;
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Each holds its connection until the parent has seen them all.
            close(release[1]);
            cs::UniqueFd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const bool ok = connect(c, true);
            char byte;
            (void)!read(release[0], &byte, 1);
            _exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    close(release[0]);
    std::vector<uint16_t> ports;
    for (int i = 0; i < kChildren; ++i) ports.push_back(accepted_port());
    close(release[1]);
    int failed = 0;
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0);
    for (uint16_t port : ports) {
        EXPECT_NE(port, 0);
        EXPECT_LT(port, cs::kReservedPortEnd);
    }
}

}  // namespace

namespace {

TEST(ProofTest, AReservedPortIsBelow1024WhateverThisHostsOwnSetting) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct Case {
        uint16_t port;
        bool reserved;
    };
    // With the receiver's first unprivileged port lowered to 1000: the ports its peers'
    // root binds, 512-1023, are root's all the same (their own setting is theirs to keep).
    constexpr Case kCases[] = {{0, false},   {80, true},    {512, true},
                               {999, true},  {1000, true},  {1010, true},
                               {1023, true}, {1024, false}, {40000, false}};
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A network namespace of its own: the setting is per namespace.
        char got[std::size(kCases)];
        std::memset(got, 'x', sizeof got);
        if (unshare(CLONE_NEWNET) == 0) {
            FILE* f = std::fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "w");
            if (f != nullptr && std::fputs("1000", f) >= 0 && std::fclose(f) == 0)
                for (size_t i = 0; i < std::size(kCases); ++i)
                    got[i] = cs::from_reserved_port(sa(server("198.18.1.2", kCases[i].port))) ? '1'
                                                                                              : '0';
        }
        (void)!write(fds[1], got, sizeof got);
        _exit(0);
    }
    close(fds[1]);
    char got[std::size(kCases)] = {};
    const ssize_t n = read(fds[0], got, sizeof got);
    close(fds[0]);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof got));
    ASSERT_NE(got[0], 'x') << "no network namespace of its own, or its setting not written";
    for (size_t i = 0; i < std::size(kCases); ++i)
        EXPECT_EQ(got[i], kCases[i].reserved ? '1' : '0') << kCases[i].port;
}

TEST(ProofTest, AKeyFileIsReadAgainOnceItChangesEvenWithItsOldTimeAndSize) {
    char dir[] = "/tmp/cs_key_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/hb.key";
    auto write_key = [&](char fill) {
        FILE* f = std::fopen(path.c_str(), "r+");
        if (f == nullptr) f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        const std::string bytes(32, fill);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    };
    write_key('a');
    struct stat first {};
    ASSERT_EQ(stat(path.c_str(), &first), 0);
    cs::KeyFile file(path);
    ASSERT_EQ(file.key(), std::vector<uint8_t>(32, 'a'));
    // Mended in place and its time put back, as a copy that keeps times leaves it.
    write_key('b');
    const timespec times[2] = {first.st_atim, first.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(file.key(), std::vector<uint8_t>(32, 'b'));
    ASSERT_EQ(unlink(path.c_str()), 0);
    std::string why;
    EXPECT_EQ(file.key(&why), std::nullopt);
    EXPECT_NE(why.find("cannot be read"), std::string::npos) << why;
    write_key('c');
    EXPECT_EQ(file.key(), std::vector<uint8_t>(32, 'c'));
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
