// Which peers may talk to the API server: loopback, the cluster's own server addresses and
// the administrator's extra client addresses. Every other peer is refused at accept.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class AllowList {
  public:
    void add_loopback();
    // An address or address/prefix (IPv4 or IPv6); anything else is refused with false.
    bool add(std::string_view text);
    // Adds every address of a list separated by blanks or commas; returns the entries refused.
    std::vector<std::string> add_list(std::string_view list);
    bool allows(const sockaddr* addr) const;
    size_t size() const { return nets_.size(); }

  private:
    struct Net {
        uint8_t addr[16];  // IPv4 kept as IPv4-mapped IPv6
        int prefix;        // in bits of the 128
    };
    std::vector<Net> nets_;
};
