// Route messages and lists of moxvipw (see vipw_rip.h); all multi-byte fields in network
// byte order.
#include "vipw_rip.h"

#include <arpa/inet.h>

#include <cstring>

const VIPW_PROTOCOL gvipwprotocollist[5] = {
    {"RIP", "RIPver1", 1, AF_INET},      {"RIP", "RIPver2", 2, AF_INET},
    {"RIPng", "RIPngver1", 1, AF_INET6}, {"RIPng", "RIPngver2", 2, AF_INET6},
    {"RIPng", "RIPngver3", 3, AF_INET6},
};

int vipw_find_protocol(std::string_view name) {
    for (int i = 0; i < 5; ++i)
        if (name == gvipwprotocollist[i].name) return i;
    return -1;
}

std::vector<std::string> vipw_split_list(std::string_view value) {
    std::vector<std::string> items;
    for (;;) {
        const size_t comma = value.find(',');
        const std::string_view item = value.substr(0, comma);
        if (item.empty()) break;
        items.emplace_back(item);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return items;
}

namespace {

void parse(int family, std::string_view text, uint8_t* out) {
    const std::string addr(text.substr(0, text.find('/')));
    uint8_t bytes[16] = {};
    if (inet_pton(family, addr.c_str(), bytes) == 1)
        std::memcpy(out, bytes, family == AF_INET ? 4 : 16);
}

}  // namespace

int vipw_build_msg(uint8_t (&buf)[kRipBufSize], int protoinx, int command, std::string_view vip,
                   std::string_view nexthop, int metric) {
    std::memset(buf, 0, sizeof buf);
    const VIPW_PROTOCOL& p = gvipwprotocollist[protoinx];
    VIPW_RIPMSG_HD hd{static_cast<uint8_t>(command), static_cast<uint8_t>(p.version), 0};
    std::memcpy(buf, &hd, sizeof hd);
    if (p.family == AF_INET) {
        if (p.version != 1 && p.version != 2) return 98;
        VIPW_RIPMSG4 e{};
        e.afi = htons(AF_INET);
        parse(AF_INET, vip, e.ip);
        if (p.version == 2) {
            std::memset(e.netmask, 0xff, sizeof e.netmask);
            parse(AF_INET, nexthop, e.nexthop);
        }
        e.metric = htonl(static_cast<uint32_t>(metric));
        std::memcpy(buf + sizeof hd, &e, sizeof e);
    } else {
        VIPW_RIPMSG6 e{};
        parse(AF_INET6, vip, e.ip6);
        e.pflen = 128;
        e.metric = static_cast<uint8_t>(metric);
        std::memcpy(buf + sizeof hd, &e, sizeof e);
    }
    return static_cast<int>(kRipMsgLen);
}
