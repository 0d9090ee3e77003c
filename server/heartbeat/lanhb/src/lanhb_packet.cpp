// Building and checking the LAN heartbeat datagram.
#include "lanhb_packet.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "cs_mac.h"

namespace {

// Builds, signs and checks heartbeat datagrams in byte buffers, with numbers in network byte order
// and copied bytewise, so that the buffer needs no alignment. A sender calls lanhb_packet_init
// first, since it wipes the buffer, then the setters, and lanhb_packet_sign last, because the MAC
// covers the whole datagram. For the receiving side there are separate tests of layout, of key and
// send time, and of source address. The only state kept between datagrams is the lanhb_sendclock
// that the caller passes in.
void put32(std::span<uint8_t> buf, size_t off, int32_t v) {
    const uint32_t n = htonl(static_cast<uint32_t>(v));
    std::memcpy(buf.data() + off, &n, 4);
}

int32_t get32(std::span<const uint8_t> buf, size_t off) {
    uint32_t n = 0;
    std::memcpy(&n, buf.data() + off, 4);
    return static_cast<int32_t>(ntohl(n));
}

// Clears the whole field and copies at most width - 1 bytes, so the text is always terminated: a
// field of 8 takes 7 characters and cuts the rest. A null text leaves the field empty.
void put_text(std::span<uint8_t> buf, size_t off, size_t width, const char* text) {
    std::memset(buf.data() + off, 0, width);
    if (text != nullptr) std::memcpy(buf.data() + off, text, strnlen(text, width - 1));
}

// HMAC-SHA-256 of the datagram as if its `chksum` were zero.
bool mac_of(std::span<const uint8_t> data, std::span<const uint8_t> key, cs::Mac& mac) {
    // Works on a copy because the received bytes are read-only. The data must hold at least the
    // header, which both callers test first.
    std::vector<uint8_t> copy(data.begin(), data.end());
    std::memset(copy.data() + offsetof(lanhb_packet, chksum), 0, sizeof(lanhb_packet::chksum));
    return cs::mac_of(key, copy, mac);
}

int32_t wrapped_diff(int32_t a, int32_t b) {
    // Unsigned subtraction wraps where a signed one would overflow: -2147483647 minus 2147483647
    // gives 2, the true distance across the wrap.
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

std::string configured_host(const char* configured) {
    std::string s = configured != nullptr ? configured : "";
    // Cuts off the zone, such as "%eth0", which inet_pton does not accept.
    if (size_t pct = s.find('%'); pct != std::string::npos) s.resize(pct);
    return s;
}

}  // namespace

void lanhb_packet_init(std::span<uint8_t> buf, bool down, const char* edition, const char* version,
                       int nodepri, int maxnode) {
    std::memset(buf.data(), 0, buf.size());
    put_text(buf, offsetof(lanhb_packet, magic), 8, down ? LANHB_DOWN_MAGIC : LANHB_MAGIC);
    put_text(buf, offsetof(lanhb_packet, edition), 16, edition);
    put_text(buf, offsetof(lanhb_packet, version), 16, version);
    put32(buf, offsetof(lanhb_packet, nodepri), nodepri);
    // Counts only the bytes of the node entries, without the header.
    put32(buf, offsetof(lanhb_packet, size),
          static_cast<int32_t>(sizeof(lanhb_packet_stat)) * maxnode);
}

void lanhb_packet_set_entry(std::span<uint8_t> buf, int index, int pri, int stat) {
    const size_t off = sizeof(lanhb_packet) + sizeof(lanhb_packet_stat) * index;
    // An entry that would not fit completely is dropped silently; with room for two entries, index
    // 2 writes nothing.
    if (off + sizeof(lanhb_packet_stat) > buf.size()) return;
    put32(buf, off, pri);
    put32(buf, off + 4, stat);
}

void lanhb_packet_set_rsc(std::span<uint8_t> buf, int rscpri, int stat) {
    put32(buf, offsetof(lanhb_packet, rscpri), rscpri);
    put32(buf, offsetof(lanhb_packet, stat), stat);
}

void lanhb_packet_set_time(std::span<uint8_t> buf, int32_t sendtime) {
    put32(buf, offsetof(lanhb_packet, sendtime), sendtime);
}

void lanhb_packet_sign(std::span<uint8_t> buf, std::span<const uint8_t> key) {
    // Without a key the field keeps what it held, which is zero after lanhb_packet_init.
    if (key.empty() || buf.size() < sizeof(lanhb_packet)) return;
    cs::Mac mac{};
    uint8_t* chksum = buf.data() + offsetof(lanhb_packet, chksum);
    std::memset(chksum, 0, sizeof(lanhb_packet::chksum));
    // A MAC that could not be made stays zero: the receivers drop the datagram.
    if (mac_of(buf, key, mac)) std::memcpy(chksum, mac.data(), LANHB_MAC_LEN);
}

bool lanhb_packet_keyed_ready(std::string* why) {
    return cs::mac_ready(why);
}

int32_t lanhb_time_window(int hbto_ms) {
    // Rounds up to whole seconds and adds one: 2500 ms gives 3 + 1 = 4, and zero or a negative
    // time-out gives 1. The 64-bit sum keeps the + 999 from overflowing.
    const int64_t seconds = (static_cast<int64_t>(hbto_ms < 0 ? 0 : hbto_ms) + 999) / 1000;
    return static_cast<int32_t>(std::min<int64_t>(seconds + 1, INT32_MAX / 2));
}

// Tests the MAC before it reads any field, then the send time. `last` changes only when the result
// is ok, so a refused datagram cannot move the clock. With an empty key the answer is ok at once
// and `last` is not touched.
LanhbAuth lanhb_packet_authenticate(std::span<const uint8_t> data, std::span<const uint8_t> key,
                                    int32_t now, int32_t window, lanhb_sendclock* last) {
    if (key.empty()) return LanhbAuth::ok;
    cs::Mac mac{};
    if (data.size() < sizeof(lanhb_packet) || !mac_of(data, key, mac) ||
        !cs::mac_equal(mac.data(), data.data() + offsetof(lanhb_packet, chksum), LANHB_MAC_LEN))
        return LanhbAuth::bad_mac;
    const int32_t sendtime = get32(data, offsetof(lanhb_packet, sendtime));
    // Differences of the 32-bit seconds, so that they may wrap.
    const int32_t skew = wrapped_diff(sendtime, now);
    // With a window of 4 and now at 1000, send times from 996 to 1004 pass and 995 is stale.
    if (skew > window || skew < -window) return LanhbAuth::stale;
    const bool down = std::memcmp(data.data(), LANHB_DOWN_MAGIC, 6) == 0;
    // A down packet counts only after a heartbeat has been accepted on this clock.
    if (down && !last->seen) return LanhbAuth::down_unheard;
    if (last->seen && wrapped_diff(sendtime, last->sendtime) < 0) return LanhbAuth::replayed;
    // A down packet does not set `seen` but still moves the send time forward, so a heartbeat sent
    // before it and arriving later is refused as replayed.
    if (!down) last->seen = true;
    last->sendtime = sendtime;
    return LanhbAuth::ok;
}

LanhbGate lanhb_packet_check(std::span<const uint8_t> data, size_t expect, lanhb_received* out) {
    // A datagram longer than expected passes; the second test makes sure that the header reads
    // below stay inside the data.
    if (data.size() < expect || expect < sizeof(lanhb_packet)) return LanhbGate::bad_size;
    const bool down = std::memcmp(data.data(), LANHB_DOWN_MAGIC, 6) == 0;
    if (!down && std::memcmp(data.data(), LANHB_MAGIC, 5) != 0) return LanhbGate::bad_magic;
    *out = {};
    out->down = down;
    // One byte less than the field is copied, so the zero from the reset above ends the text even
    // if the sender filled the field completely.
    std::memcpy(out->magic, data.data(), 7);
    std::memcpy(out->edition, data.data() + offsetof(lanhb_packet, edition), 15);
    std::memcpy(out->version, data.data() + offsetof(lanhb_packet, version), 15);
    out->sendtime = get32(data, offsetof(lanhb_packet, sendtime));
    out->nodepri = get32(data, offsetof(lanhb_packet, nodepri));
    out->rscpri = get32(data, offsetof(lanhb_packet, rscpri));
    out->stat = get32(data, offsetof(lanhb_packet, stat));
    out->reserved = get32(data, offsetof(lanhb_packet, reserved));
    out->size = get32(data, offsetof(lanhb_packet, size));
    return LanhbGate::ok;
}

bool lanhb_addr_match_v4(const char* configured, const in_addr& source, bool* family_error) {
    const std::string host = configured_host(configured);
    *family_error = host.find(':') != std::string::npos;
    // A colon marks an IPv6 setting, which cannot equal an IPv4 source; the flag tells the caller
    // this apart from a plain mismatch or an unreadable address.
    if (*family_error) return false;
    in_addr conf{};
    return inet_pton(AF_INET, host.c_str(), &conf) == 1 && conf.s_addr == source.s_addr;
}

bool lanhb_addr_match_v6(const char* configured, const in6_addr& source) {
    const std::string host = configured_host(configured);
    char src[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, &source, src, sizeof src) == nullptr) return false;
    if (host.find(':') != std::string::npos) {
        in6_addr conf{};
        char text[INET6_ADDRSTRLEN] = {};
        // Passing the setting through inet_pton and inet_ntop gives it the same spelling as the
        // source, so leading zeros or capital letters do not matter.
        if (inet_pton(AF_INET6, host.c_str(), &conf) != 1 ||
            inet_ntop(AF_INET6, &conf, text, sizeof text) == nullptr)
            return false;
        return strcasecmp(text, src) == 0;
    }
    // An IPv4 peer shows up on an IPv6 socket as a mapped address, so an IPv4 setting gets that
    // prefix before the comparison.
    return std::string("::ffff:") + host == src;
}
