// The web manager's client address list ("/root/vuvadi/security/clientlist/ip" and
// "ipro"): entries with a prefix length or a dotted mask, every IPv4 entry also entered in
// IPv4-mapped form for clients on an IPv6 socket. One parser and one matcher, so the web
// manager and the transaction server admit the same clients from the same list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cs {

struct ClientEntry4 {
    uint32_t ip;    // network order
    uint32_t mask;  // network order
};
struct ClientEntry6 {
    uint8_t ip6[16];
    uint8_t mask6[16];
};
struct ClientList {
    std::vector<ClientEntry4> v4;
    std::vector<ClientEntry6> v6;
};

// The network mask of a prefix length: size 4 (prefix 0-32) or 16 (0-128); -1 out of range;
// other sizes write nothing and give 0.
int mask_ntom(int prefix, uint8_t* out, int size);
// "a.b.c.d", "a.b.c.d/len" or "a.b.c.d/m.m.m.m"; a prefix of 0, 31 or 32 gives the whole
// address, 0.0.0.0 matches every client. -1 for a value that does not parse.
int ip_aton(const char* text, uint32_t* ip, uint32_t* mask);
// An IPv6 address with an optional "/len" (other suffixes keep all 128 bits).
int ip6_aton(const char* text, uint8_t* ip, uint8_t* mask);

// Malformed entries are skipped; "::ffff:" before an IPv4 entry is dropped.
ClientList parse_client_list(const std::vector<std::string>& values);

// An IPv4 client (4 bytes) against the IPv4 entries, an IPv6 client (16 bytes, also one
// IPv4-mapped on an IPv6 socket) against the IPv6 entries.
bool client_list_match4(const ClientList& list, uint32_t addr);
bool client_list_match6(const ClientList& list, const uint8_t* addr);
// An address text as a peer shows it: IPv4, IPv6 or "::ffff:" and IPv4 (matched as on an
// IPv6 socket); a scope after "%" is ignored. False for text that is no address.
bool client_list_match_text(const ClientList& list, const char* text);

}  // namespace cs
