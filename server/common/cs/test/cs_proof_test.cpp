// The proof of a request between servers: what a receiver takes and what it refuses (the
// wrong key, another request, server or protocol, a stale or replayed nonce, a full nonce
// cache), and root's connect from a reserved port.
#include "cs_proof.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cs_fd.h"
#include "cs_io.h"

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

std::vector<uint8_t> request() {
    std::vector<uint8_t> r(76 + 40, 0);
    std::memcpy(r.data(), "trnsv", 5);
    for (size_t i = 76; i < r.size(); ++i) r[i] = uint8_t(i);
    return r;
}

TEST(ProofTest, ReceiverTakesOnlyAFreshProofOfThisRequestForItself) {
    const sockaddr_in s1 = server("198.18.1.1", 29410);
    const Clock::time_point now = Clock::now();
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> after_sign;
        std::vector<uint8_t> sign_key;
        sockaddr_in to;
        cs::ProofPlace place;
        Clock::time_point sent;
        cs::ProofVerdict want;
    };
    const Case cases[] = {
        {"proven", nullptr, kKey, s1, kPlace, now, cs::ProofVerdict::proven},
        {"clock ahead within window", nullptr, kKey, s1, kPlace, now + 100s,
         cs::ProofVerdict::proven},
        {"payload changed", [](auto& r) { r[100] ^= 1; }, kKey, s1, kPlace, now,
         cs::ProofVerdict::forged},
        {"header changed", [](auto& r) { r[56] = 34; }, kKey, s1, kPlace, now,
         cs::ProofVerdict::forged},
        {"time changed", [](auto& r) { r[24 + 7] ^= 1; }, kKey, s1, kPlace, now,
         cs::ProofVerdict::forged},
        {"other key", nullptr, kOtherKey, s1, kPlace, now, cs::ProofVerdict::forged},
        {"made for another server", nullptr, kKey, server("198.18.1.2", 29410), kPlace, now,
         cs::ProofVerdict::forged},
        {"made for another port", nullptr, kKey, server("198.18.1.1", 29411), kPlace, now,
         cs::ProofVerdict::forged},
        {"made for another protocol",
         nullptr,
         kKey,
         s1,
         {"apisv", 24, 40},
         now,
         cs::ProofVerdict::forged},
        {"too old", nullptr, kKey, s1, kPlace, now - 121s, cs::ProofVerdict::stale},
        {"too far ahead", nullptr, kKey, s1, kPlace, now + 121s, cs::ProofVerdict::stale},
        {"no proof", [](auto& r) { std::memset(r.data() + 24, 0, 32); }, kKey, s1, kPlace, now,
         cs::ProofVerdict::absent},
        {"edition text", [](auto& r) { std::memcpy(r.data() + 24, "X", 2); }, kKey, s1, kPlace, now,
         cs::ProofVerdict::absent},
    };
    for (const Case& c : cases) {
        cs::ProofChecker checker;
        std::vector<uint8_t> r = request();
        ASSERT_TRUE(cs::proof_sign(c.sign_key, c.place, sa(c.to), r, c.sent)) << c.name;
        if (c.after_sign) c.after_sign(r);
        EXPECT_EQ(checker.check(kKey, kPlace, sa(s1), r, now), c.want) << c.name;
    }
}

TEST(ProofTest, ARecordedRequestIsTakenOnce) {
    const sockaddr_in s1 = server("198.18.1.1", 29410);
    cs::ProofChecker checker;
    std::vector<uint8_t> r = request();
    ASSERT_TRUE(cs::proof_sign(kKey, kPlace, sa(s1), r));
    const std::vector<uint8_t> recorded = r;
    EXPECT_EQ(checker.check(kKey, kPlace, sa(s1), r), cs::ProofVerdict::proven);
    std::vector<uint8_t> again = recorded;
    EXPECT_EQ(checker.check(kKey, kPlace, sa(s1), again), cs::ProofVerdict::replayed);
    // The same request signed anew carries a nonce of its own.
    std::vector<uint8_t> fresh = request();
    ASSERT_TRUE(cs::proof_sign(kKey, kPlace, sa(s1), fresh));
    EXPECT_EQ(checker.check(kKey, kPlace, sa(s1), fresh), cs::ProofVerdict::proven);
}

TEST(ProofTest, AFullNonceCacheRefusesWhatItCanNoLongerRemember) {
    const sockaddr_in s1 = server("198.18.1.1", 29410);
    const Clock::time_point now = Clock::now();
    cs::ProofChecker checker(120s, 4);
    std::vector<std::vector<uint8_t>> taken;
    for (int i = 0; i < 6; ++i) {
        std::vector<uint8_t> r = request();
        ASSERT_TRUE(cs::proof_sign(kKey, kPlace, sa(s1), r, now - 60s + std::chrono::seconds(i)));
        taken.push_back(r);
        EXPECT_EQ(checker.check(kKey, kPlace, sa(s1), r, now), cs::ProofVerdict::proven) << i;
    }
    // The first two were let go: their replays are refused all the same.
    for (int i = 0; i < 6; ++i) {
        std::vector<uint8_t> r = taken[size_t(i)];
        EXPECT_NE(checker.check(kKey, kPlace, sa(s1), r, now), cs::ProofVerdict::proven) << i;
    }
    std::vector<uint8_t> late = request();
    ASSERT_TRUE(cs::proof_sign(kKey, kPlace, sa(s1), late, now));
    EXPECT_EQ(checker.check(kKey, kPlace, sa(s1), late, now), cs::ProofVerdict::proven);
}

TEST(ProofTest, ANonceTakenInOneChildIsTakenInNoOther) {
    const sockaddr_in s1 = server("198.18.1.1", 29410);
    const Clock::time_point now = Clock::now();
    std::unique_ptr<cs::ProofChecker> checker = cs::ProofChecker::across_forks(120s, 3);
    ASSERT_NE(checker, nullptr);
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 5; ++i) {
        std::vector<uint8_t> r = request();
        ASSERT_TRUE(cs::proof_sign(kKey, kPlace, sa(s1), r, now - 50s + std::chrono::seconds(i)));
        sent.push_back(r);
    }
    // Each child takes one request, as the connection it serves would.
    for (int i = 0; i < 5; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::vector<uint8_t> r = sent[size_t(i)];
            _exit(checker->check(kKey, kPlace, sa(s1), r, now) == cs::ProofVerdict::proven ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i;
    }
    // The last three are remembered, the first two are below the raised floor.
    for (int i = 0; i < 5; ++i) {
        std::vector<uint8_t> r = sent[size_t(i)];
        EXPECT_EQ(checker->check(kKey, kPlace, sa(s1), r, now),
                  i < 2 ? cs::ProofVerdict::stale : cs::ProofVerdict::replayed)
            << i;
    }
}

TEST(ProofTest, ShortRequestsAndOverlappingPlacesAreNoProof) {
    const sockaddr_in s1 = server("198.18.1.1", 29410);
    cs::ProofChecker checker;
    std::vector<uint8_t> shortreq(50, 0);
    EXPECT_FALSE(cs::proof_sign(kKey, kPlace, sa(s1), shortreq));
    EXPECT_EQ(checker.check(kKey, kPlace, sa(s1), shortreq), cs::ProofVerdict::absent);
    std::vector<uint8_t> r = request();
    const cs::ProofPlace overlapping{"trnsv", 24, 30};
    EXPECT_FALSE(cs::proof_sign(kKey, overlapping, sa(s1), r));
    EXPECT_EQ(checker.check(kKey, overlapping, sa(s1), r), cs::ProofVerdict::absent);
}

TEST(ProofTest, RootConnectsFromAReservedPort) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    cs::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at = server("127.0.0.1", 0);
    ASSERT_EQ(bind(listener.get(), sa(at), sizeof at), 0);
    ASSERT_EQ(listen(listener.get(), 8), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
    // Twice to the same peer: the second finds another port while the first holds its own.
    std::vector<cs::UniqueFd> clients;
    for (int i = 0; i < 2; ++i) {
        cs::UniqueFd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        cs::ConnectLimits limits;
        limits.from_reserved_port = true;
        ASSERT_TRUE(cs::connect_within(c.get(), sa(at), sizeof at, limits).ok());
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        cs::UniqueFd served(
            accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC));
        ASSERT_GE(served.get(), 0);
        EXPECT_TRUE(cs::from_reserved_port(reinterpret_cast<sockaddr*>(&peer)));
        clients.push_back(std::move(c));
    }
    // An ordinary connect comes from an ephemeral port.
    cs::UniqueFd plain(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(cs::connect_within(plain.get(), sa(at), sizeof at).ok());
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    cs::UniqueFd served(
        accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC));
    EXPECT_FALSE(cs::from_reserved_port(reinterpret_cast<sockaddr*>(&peer)));
}

}  // namespace
