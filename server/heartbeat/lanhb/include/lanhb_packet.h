// The LAN heartbeat datagram: a 320-byte header and 8 bytes per server slot, every
// integer signed 32-bit big-endian. One builder and one gate for it.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct lanhb_packet {
    char magic[8];
    char edition[16];
    char version[16];
    char chksum[256];
    int32_t sendtime;
    int32_t nodepri;
    int32_t rscpri;
    int32_t stat;
    int32_t reserved;
    int32_t size;
};
static_assert(sizeof(lanhb_packet) == 320);
static_assert(offsetof(lanhb_packet, sendtime) == 296);
static_assert(offsetof(lanhb_packet, size) == 316);

struct lanhb_packet_stat {
    int32_t pri;
    int32_t stat;
};
static_assert(sizeof(lanhb_packet_stat) == 8);

inline constexpr char LANHB_MAGIC[] = "lanhb";
inline constexpr char LANHB_DOWN_MAGIC[] = "hbdown";

inline size_t lanhb_packet_len(int maxnode) {
    return sizeof(lanhb_packet) + sizeof(lanhb_packet_stat) * static_cast<size_t>(maxnode);
}

// Fixed fields, once per sending thread; the buffer is lanhb_packet_len(maxnode) long.
void lanhb_packet_init(std::span<uint8_t> buf, bool down, const char* edition, const char* version,
                       int nodepri, int maxnode);
void lanhb_packet_set_entry(std::span<uint8_t> buf, int index, int pri, int stat);
void lanhb_packet_set_rsc(std::span<uint8_t> buf, int rscpri, int stat);
void lanhb_packet_set_time(std::span<uint8_t> buf, int32_t sendtime);

// A received datagram in host order.
struct lanhb_received {
    bool down;
    int32_t sendtime, nodepri, rscpri, stat, reserved, size;
    char magic[8];
    char edition[16];  // as received, zero-terminated here
    char version[16];
};

enum class LanhbGate { ok, bad_size, bad_magic };
// `data` is what the receive returned (at most `expect` bytes).
LanhbGate lanhb_packet_check(std::span<const uint8_t> data, size_t expect, lanhb_received* out);

// The optional keyed check. With a cluster key the sender puts HMAC-SHA-256 of the whole
// datagram, `chksum` zeroed, into the first 32 bytes of `chksum`. The receiver drops a
// datagram whose MAC is wrong; one whose `sendtime` lies further from its own clock than
// the heartbeat time-out (a recording sent again later, or a sender's clock that is off);
// one older than the last it took from that server on that resource (a replay inside that
// window); and a down notice from a server of which this process has taken no heartbeat
// yet (a restarted receiver has no last sendtime to hold a replay against). Without a key
// nothing is written or checked, so the bytes are those of a sender that knows no key,
// and peers that know none ignore it.
inline constexpr size_t LANHB_MAC_LEN = 32;

// Writes the MAC over the finished datagram (sendtime set); nothing with an empty key.
void lanhb_packet_sign(std::span<uint8_t> buf, std::span<const uint8_t> key);

// Loads what the keyed check needs (the crypto library, on first use); false, with the
// loader's reason in `why`, when it cannot be loaded: then no MAC is made and every keyed
// datagram fails the check.
bool lanhb_packet_keyed_ready(std::string* why);

// What the keyed check took from one server on one resource in this process.
struct lanhb_sendclock {
    bool seen = false;  // a heartbeat (not a down notice) was taken
    int32_t sendtime = 0;
};

// The seconds by which a sendtime may differ from the receiver's clock: the heartbeat
// time-out (milliseconds) rounded up, and one more for the whole seconds of both clocks.
int32_t lanhb_time_window(int hbto_ms);

enum class LanhbAuth { ok, bad_mac, stale, replayed, down_unheard };
// Checks a datagram that passed the gate (`data` is exactly its length) against the
// receiver's clock `now` (seconds since 1970) and `window` (lanhb_time_window). `ok`
// always with an empty key; with a key `ok` also moves `*last` on.
LanhbAuth lanhb_packet_authenticate(std::span<const uint8_t> data, std::span<const uint8_t> key,
                                    int32_t now, int32_t window, lanhb_sendclock* last);

// Whether a configured address (cut at the first "%") is the datagram's source.
// An IPv4 socket: a configured IPv6 address never matches (*family_error is set).
bool lanhb_addr_match_v4(const char* configured, const in_addr& source, bool* family_error);
// An IPv6 socket: IPv6 text compared after a round trip through the numeric form, an IPv4
// address only as the IPv4-mapped source "::ffff:" + exactly the configured text.
bool lanhb_addr_match_v6(const char* configured, const in6_addr& source);
