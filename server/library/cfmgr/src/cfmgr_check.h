// The server report of plug-in "moxgetsrvinfo" and its parser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#define CF_ERR_BADSTRING 105

struct CF_IP_INFO {
    int type = 0;  // 0 IPv4, 1 IPv6
    union {
        struct {
            unsigned char addr[4];
            int mask;
        } v4;
        struct {
            unsigned char addr[16];
            int mask;
            int scope;  // -1 without "%"
        } v6;
    };
};

struct CF_HOST_INFO {
    std::string name;
    std::vector<CF_IP_INFO> addrs;
};

int analyzebuf(std::string_view text, CF_HOST_INFO& out);
int addr_to_sin(const char* text, CF_IP_INFO& rec);
// 0 when the reported host owns the configured address (masks aside; a scope only when
// the address names one); "127.0.0.1" passes for a cluster of one connection. 49 else.
int cf_host_owns(const CF_HOST_INFO& host, const char* ip, bool single);
