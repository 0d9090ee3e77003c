// moxvipw's route messages and lists: the protocol table, the RIP (versions 1 and 2) and
// RIPng messages of one host route, and the comma lists of the resource's settings.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct VIPW_RIPMSG_HD {
    uint8_t cmd;
    uint8_t ver;
    uint16_t padding;
};
struct VIPW_RIPMSG4 {
    uint16_t afi;
    uint16_t rttag;
    uint8_t ip[4];
    uint8_t netmask[4];
    uint8_t nexthop[4];
    uint32_t metric;
};
struct VIPW_RIPMSG6 {
    uint8_t ip6[16];
    uint16_t rttag;
    uint8_t pflen;
    uint8_t metric;
};
static_assert(sizeof(VIPW_RIPMSG_HD) == 4 && sizeof(VIPW_RIPMSG4) == 20 &&
              sizeof(VIPW_RIPMSG6) == 20);

// The buffer a message is built in, and what is sent of it.
constexpr size_t kRipBufSize = 504;
constexpr size_t kRipMsgLen = 24;

struct VIPW_PROTOCOL {
    const char* protocol;  // a label only
    const char* name;      // what the configuration names
    int version;
    int family;
};
extern const VIPW_PROTOCOL gvipwprotocollist[5];

// The table index of a configured name (exact, case-sensitive), or -1.
int vipw_find_protocol(std::string_view name);

// Items of a comma list; an empty item ends it. Items are kept as they stand.
std::vector<std::string> vipw_split_list(std::string_view value);

// Builds the message of the table entry into buf: 24 bytes, or 98 for a version without
// a RIP entry form. `vip` is the resource's address text (a "/" and what follows is left
// out), `nexthop` used by version 2 only; a text that does not parse gives zeros.
int vipw_build_msg(uint8_t (&buf)[kRipBufSize], int protoinx, int command, std::string_view vip,
                   std::string_view nexthop, int metric);
