// Addresses of the server's network interfaces as the address agents and monitors see and
// change them: the records of an interface list, the floating-address notation, the
// probe that chooses between the ifconfig command and system calls, the list read either
// way, adding and removing an address by system calls, the link check and the
// gratuitous ARP announcement and the probe for another holder. One copy, linked into every program
// that needs it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct nipel {
    uint8_t addr[4];  // network order
    uint8_t mask[4];
};
struct nipel6 {
    uint8_t addr[16];
    uint8_t mask[16];
};
struct sipel {
    char addr[46];
    char mask[46];
    int32_t masklen;
};
static_assert(sizeof(nipel) == 8 && sizeof(nipel6) == 32 && sizeof(sipel) == 96);

// One entry of an interface list; an interface with several addresses has several.
struct ipaddrinfo {
    char ifname[32];
    uint32_t index;
    struct nipel nipel;
    struct nipel6 nipel6;
    struct sipel sipel;
    char smac[64];
    unsigned char macaddr[20];
};
static_assert(sizeof(ipaddrinfo) == 256);

// The interface and alias chosen for a floating address.
struct vdevinfo {
    char ifname[32];
    char vdevname[32];
    struct nipel nipel;
    struct nipel6 nipel6;
    struct sipel sipel;
    char bcast[46];
    char smac[64];
    unsigned char macaddr[20];
};
static_assert(sizeof(vdevinfo) == 332);

using IpList = std::vector<ipaddrinfo>;

// 1 when the text is an IPv6 address: it holds ":" and a "%" (if any) comes after the
// first ":".
int nic_ipck(const char* text);

// The parts of a floating-address notation: address["/"prefix]["%"interface[":"alias]].
struct AddrNotation {
    char addr[46] = "";
    char mask[46] = "";
    int masklen = 0;
    char ifname[32] = "";
    bool fullnotation = false;  // the interface part named an alias
};
enum class NotationStyle {
    agent,    // 29 address, 30 interface or alias, 31 prefix
    monitor,  // 6 for a "%" before "/", 99 for every other fault; interface text at most 15
};
// Splits the notation; mask, prefix and interface stay as they were when the text names
// none. Every fault is logged.
int nic_div_notation(std::string_view text, bool ipv6, NotationStyle style, AddrNotation& out);
// Mask text of a prefix length: dotted for IPv4, as inet_ntop writes it for IPv6; also the
// numeric mask (4 or 16 bytes).
void nic_mask_of(int masklen, bool ipv6, char (&text)[46], uint8_t* bytes);
// Numeric address of a text of the family; false when it does not convert.
bool nic_pton(const char* text, bool ipv6, uint8_t* bytes);

// The MAC text as up to 20 hexadecimal numbers separated by ":"; exactly 6 or 20 give
// that many bytes (0), anything else clears them (18).
int fip_crt_macaddr(const char* text, unsigned char (&bytes)[20]);

// Old "ifconfig" output (interface lines, "inet addr:", "Mask:", "inet6 addr: a/p",
// "HWaddr") read into list entries of one family. read_mac: take the "HWaddr" words
// (a malformed one ends the reading with 18). Notation faults of an IPv6 word end it with
// the parser's result.
int nic_parse_ifconfig(std::string_view output, bool ipv6, bool read_mac, NotationStyle style,
                       IpList& list);
// Logs every entry at trace level.
void nic_log_list(const IpList& list, bool ipv6);

// Whether the ifconfig command with its old output format is to be used: use is set to 1
// only when ifconfuse is 0 and the program found along PATH prints the old format within
// timeout seconds. 0, or 17 pipe, 18 killed, 20 not installed, 21 time-out, 22 new format.
// With `keep_dir`, a format verdict (0 or 22) is kept in that directory and taken from it
// while the program and its language are the same (nic_ifconfig_kept.cpp).
int nic_chk_isifconfig(int* use, int ifconfuse, int timeout, const char* keep_dir = nullptr);

// The kept verdict: the program's identity and language, and its format (0 old, 22 new).
struct NicIfconfigVerdict {
    char magic[8];
    uint64_t dev;
    uint64_t ino;
    uint64_t size;
    int64_t mtime_s;
    int64_t mtime_ns;
    int64_t ctime_s;
    int64_t ctime_ns;
    int32_t verdict;
    int32_t reserved;
    char path[1024];
    char lang[256];  // LC_ALL, LC_MESSAGES and LANG, each ended by a newline
};
static_assert(sizeof(NicIfconfigVerdict) == 1352);
// The record of the program at `path` as it is now (verdict 0); false when it is not a
// plain file or its path does not fit.
bool nic_ifconfig_identity(const std::string& path, NicIfconfigVerdict* rec);
// The verdict of a kept record's bytes when they describe `now`, else -1.
int nic_ifconfig_kept_match(std::span<const uint8_t> bytes, const NicIfconfigVerdict& now);
// The verdict kept in `dir` for `now`, -1 when there is none that matches.
int nic_ifconfig_kept(const char* dir, const NicIfconfigVerdict& now);
// Keeps `rec` in `dir` (created when missing); a failure only means the next run probes.
void nic_ifconfig_keep(const char* dir, const NicIfconfigVerdict& rec);

// The interface list by system calls, both families, "lo" left out. 0, 3 no address,
// 4 getifaddrs failed.
int nic_get_all_info(IpList& list);

// Adding and removing by system calls: 0, or 9 socket, 10 SIOCSIFADDR, 11 SIOCSIFNETMASK,
// 12 SIOCSIFBRDADDR, 13 SIOCSIFFLAGS, 14 SIOCGIFINDEX, 15 SIOCGIFFLAGS/SIOCGIFADDR,
// 16 SIOCDIFADDR.
int nic_act_ipaddr_ioctl(const vdevinfo& v);
int nic_deact_ipaddr_ioctl(const vdevinfo& v);

// Link check of an interface on the caller's datagram socket: 0 up, 1 invalid method,
// 12 request failed, 13 not supported, 20 down. Method 0 ethtool then MII, 1 MII, 2 ethtool.
int miiw_ioctl(int sock, const char* ifname, int method);
// The judgement of the MII basic-mode status: first and second value of register 1.
// 0 up, 20 down; `why` says which rule decided: "working", "previously", "up" or "down".
int mii_judge(uint16_t first, uint16_t second, const char** why);

// Gratuitous ARP: count replies announcing the vdevinfo's IPv4 address on its base
// interface; fills its MAC. 0, 10 memory, 17 no such device or no MAC, 19 socket,
// 21 send, 34 getifaddrs.
int fip_send_arp(vdevinfo& v, int count, char* shmbuf, int shmsize);
// The ARP reply packet into buf (at least 256 bytes); its length.
int make_arp(unsigned char* buf, const uint8_t (&addr)[4], unsigned short hwtype,
             const unsigned char* hwaddr, int hlen);

// Whether an ARP frame (its payload from the hardware type on, as a datagram packet
// socket hands it over) shows another host using the IPv4 address: a request or reply
// whose sender address is `addr` and whose sender link address is not `own`. On true,
// `holder` gets that link address as text ("02:00:...").
bool arp_shows_holder(std::span<const uint8_t> frame, const uint8_t (&addr)[4],
                      std::span<const uint8_t> own, char (&holder)[64]);
// Asks, after the address was added, whether another host on the vdevinfo's base
// interface answers for its IPv4 address: `probes` ARP probes (sender address 0.0.0.0, so
// no cache learns from them) `interval_ms` apart, replies read until one interval after
// the last. 0 nobody, 15 another host answered (`holder` its link address), 17 no such
// device or no MAC, 19 socket, 21 send, 34 getifaddrs.
int nic_arp_probe(const vdevinfo& v, int probes, int interval_ms, char (&holder)[64]);
