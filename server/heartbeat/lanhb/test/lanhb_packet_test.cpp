// The LAN heartbeat datagram: golden bytes of the builder, the gate's size and magic
// rules, the keyed check, and the address matching of both socket families.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lanhb_packet.h"

namespace {

std::vector<uint8_t> heartbeat(bool down = false) {
    std::vector<uint8_t> buf(lanhb_packet_len(32));
    lanhb_packet_init(buf, down, "standard", "1.0.0", 2, 32);
    lanhb_packet_set_rsc(buf, 1, 3);
    lanhb_packet_set_time(buf, 0x01020304);
    for (int i = 0; i < 3; ++i) lanhb_packet_set_entry(buf, i, i, 1);
    return buf;
}

TEST(LanhbPacket, BuilderWritesTheLayoutInNetworkOrder) {
    const std::vector<uint8_t> b = heartbeat();
    ASSERT_EQ(b.size(), 576u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data())), "lanhb");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 8)), "standard");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 24)), "1.0.0");
    auto at = [&](size_t off) {
        return std::vector<uint8_t>(b.begin() + off, b.begin() + off + 4);
    };
    EXPECT_EQ(at(296), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(at(300), (std::vector<uint8_t>{0, 0, 0, 2}));  // sender priority
    EXPECT_EQ(at(304), (std::vector<uint8_t>{0, 0, 0, 1}));  // resource priority
    EXPECT_EQ(at(308), (std::vector<uint8_t>{0, 0, 0, 3}));
    EXPECT_EQ(at(316), (std::vector<uint8_t>{0, 0, 1, 0}));       // 8 x 32
    EXPECT_EQ(at(320 + 16), (std::vector<uint8_t>{0, 0, 0, 2}));  // entry 2 priority
    EXPECT_EQ(at(320 + 20), (std::vector<uint8_t>{0, 0, 0, 1}));
    for (size_t off = 320 + 24; off < b.size(); ++off) ASSERT_EQ(b[off], 0) << off;
    for (size_t off = 40; off < 296; ++off) ASSERT_EQ(b[off], 0) << off;  // chksum
}

TEST(LanhbPacket, GateTakesSizeAndMagicInOrder) {
    std::vector<uint8_t> hb = heartbeat(), down = heartbeat(true);
    std::vector<uint8_t> bad = hb;
    std::memcpy(bad.data(), "lanhX", 5);
    std::vector<uint8_t> long_magic = hb;
    std::memcpy(long_magic.data(), "lanhbXY", 7);  // only the first five bytes count
    struct Case {
        const char* name;
        const std::vector<uint8_t>* data;
        size_t len;
        LanhbGate expect;
    } cases[] = {
        {"575 bytes", &hb, 575, LanhbGate::bad_size},
        {"576 bytes", &hb, 576, LanhbGate::ok},
        {"empty", &hb, 0, LanhbGate::bad_size},
        {"bad magic", &bad, 576, LanhbGate::bad_magic},
        {"short and bad magic", &bad, 100, LanhbGate::bad_size},
        {"hbdown", &down, 576, LanhbGate::ok},
        {"lanhb prefix", &long_magic, 576, LanhbGate::ok},
    };
    for (const Case& c : cases) {
        lanhb_received r{};
        EXPECT_EQ(lanhb_packet_check(std::span(c.data->data(), c.len), 576, &r), c.expect)
            << c.name;
    }
    lanhb_received r{};
    ASSERT_EQ(lanhb_packet_check(down, 576, &r), LanhbGate::ok);
    EXPECT_TRUE(r.down);
    EXPECT_EQ(r.nodepri, 2);
    EXPECT_EQ(r.rscpri, 1);
    EXPECT_EQ(r.stat, 3);
    EXPECT_EQ(r.sendtime, 0x01020304);
    EXPECT_EQ(r.size, 256);
    EXPECT_STREQ(r.version, "1.0.0");
    ASSERT_EQ(lanhb_packet_check(hb, 576, &r), LanhbGate::ok);
    EXPECT_FALSE(r.down);
}

std::span<const uint8_t> key_of(const char* text) {
    return {reinterpret_cast<const uint8_t*>(text), std::strlen(text)};
}

std::string hex(std::span<const uint8_t> bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

TEST(LanhbPacket, MacIsHmacSha256WithTheChecksumZeroed) {
    std::vector<uint8_t> b = heartbeat();
    std::memset(b.data() + 40, 0x5a, 256);  // whatever the field held before
    lanhb_packet_sign(b, key_of("cluster key\n"));
    EXPECT_EQ(hex(std::span(b).subspan(40, 32)),
              "f22dbf5fbfc00428583c56c5cb03ac8e7232c984cf38b98a58bcf383839fa821");
    for (size_t off = 72; off < 296; ++off) ASSERT_EQ(b[off], 0) << off;

    // Without a key the datagram is not touched.
    std::vector<uint8_t> plain = heartbeat();
    lanhb_packet_sign(plain, {});
    EXPECT_EQ(plain, heartbeat());
}

TEST(LanhbPacket, KeyedCheck) {
    const char* kKey = "cluster key";
    auto signed_with = [](const char* key, int32_t sendtime, bool down = false) {
        std::vector<uint8_t> b = heartbeat(down);
        lanhb_packet_set_time(b, sendtime);
        lanhb_packet_sign(b, key_of(key));
        return b;
    };
    std::vector<uint8_t> tampered = signed_with(kKey, 1000);
    lanhb_packet_set_rsc(tampered, 1, 2);
    // The receiver's clock reads 1000 unless a case says otherwise; a 6 s time-out.
    const int32_t window = lanhb_time_window(6000);
    ASSERT_EQ(window, 7);
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        const char* receiver_key;
        lanhb_sendclock last;
        LanhbAuth expect;
        lanhb_sendclock last_after;
        int32_t now = 1000;
    } cases[] = {
        {"no key, unsigned", heartbeat(), "", {true, 2000}, LanhbAuth::ok, {true, 2000}},
        {"no key, signed by a keyed peer, its clock far off",
         signed_with(kKey, 10),
         "",
         {},
         LanhbAuth::ok,
         {}},
        {"no key, a down notice first", heartbeat(true), "", {}, LanhbAuth::ok, {}},
        {"right key", signed_with(kKey, 1000), kKey, {}, LanhbAuth::ok, {true, 1000}},
        {"right key, down notice after a heartbeat",
         signed_with(kKey, 1000, true),
         kKey,
         {true, 999},
         LanhbAuth::ok,
         {true, 1000}},
        {"right key, down notice before any heartbeat",
         signed_with(kKey, 1000, true),
         kKey,
         {},
         LanhbAuth::down_unheard,
         {}},
        {"right key, same second",
         signed_with(kKey, 1000),
         kKey,
         {true, 1000},
         LanhbAuth::ok,
         {true, 1000}},
        {"right key, 32-bit wrap",
         signed_with(kKey, INT32_MIN),
         kKey,
         {true, INT32_MAX},
         LanhbAuth::ok,
         {true, INT32_MIN},
         INT32_MAX},
        {"sendtime at the window's edge, behind",
         signed_with(kKey, 993),
         kKey,
         {},
         LanhbAuth::ok,
         {true, 993}},
        {"sendtime at the window's edge, ahead",
         signed_with(kKey, 1007),
         kKey,
         {},
         LanhbAuth::ok,
         {true, 1007}},
        {"sendtime older than the window", signed_with(kKey, 992), kKey, {}, LanhbAuth::stale, {}},
        {"sendtime further ahead than the window",
         signed_with(kKey, 1008),
         kKey,
         {true, 990},
         LanhbAuth::stale,
         {true, 990}},
        {"down notice recorded long ago",
         signed_with(kKey, 100, true),
         kKey,
         {true, 90},
         LanhbAuth::stale,
         {true, 90}},
        {"wrong key", signed_with("other key", 1000), kKey, {}, LanhbAuth::bad_mac, {}},
        {"unsigned", heartbeat(), kKey, {}, LanhbAuth::bad_mac, {}},
        {"field changed after signing", tampered, kKey, {}, LanhbAuth::bad_mac, {}},
        {"replayed sendtime",
         signed_with(kKey, 999),
         kKey,
         {true, 1000},
         LanhbAuth::replayed,
         {true, 1000}},
        {"replayed down notice inside the window",
         signed_with(kKey, 998, true),
         kKey,
         {true, 1000},
         LanhbAuth::replayed,
         {true, 1000}},
    };
    for (Case& c : cases) {
        EXPECT_EQ(lanhb_packet_authenticate(c.data, key_of(c.receiver_key), c.now, window, &c.last),
                  c.expect)
            << c.name;
        EXPECT_EQ(c.last.seen, c.last_after.seen) << c.name;
        EXPECT_EQ(c.last.sendtime, c.last_after.sendtime) << c.name;
    }
    EXPECT_EQ(lanhb_time_window(500), 2) << "a sub-second time-out still spans a second";
}

TEST(LanhbPacket, AddressMatching) {
    auto v4 = [](const char* t) {
        in_addr a{};
        inet_pton(AF_INET, t, &a);
        return a;
    };
    auto v6 = [](const char* t) {
        in6_addr a{};
        inet_pton(AF_INET6, t, &a);
        return a;
    };
    struct Case6 {
        const char* configured;
        const char* source;
        bool expect;
    } cases6[] = {
        {"fe80::1%ic1", "fe80::1", true},
        {"FE80:0:0::1", "fe80::1", true},
        {"fe80::2%ic1", "fe80::1", false},
        {"198.18.1.2", "::ffff:198.18.1.2", true},
        {"198.18.1.2%x", "::ffff:198.18.1.2", true},
        {"198.18.1.2", "::ffff:198.18.1.3", false},
        {"not-an-address", "::1", false},
        {"", "::ffff:0.0.0.0", false},
    };
    for (const Case6& c : cases6)
        EXPECT_EQ(lanhb_addr_match_v6(c.configured, v6(c.source)), c.expect)
            << c.configured << " vs " << c.source;

    bool family_error = false;
    EXPECT_TRUE(lanhb_addr_match_v4("198.18.1.2", v4("198.18.1.2"), &family_error));
    EXPECT_FALSE(family_error);
    EXPECT_FALSE(lanhb_addr_match_v4("198.18.1.2", v4("198.18.1.3"), &family_error));
    EXPECT_FALSE(lanhb_addr_match_v4("fe80::1%ic1", v4("198.18.1.2"), &family_error));
    EXPECT_TRUE(family_error);
}

}  // namespace
