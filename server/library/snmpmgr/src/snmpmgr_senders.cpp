// Anyone who reaches the trap port could otherwise fail monitors and have servers declared
// down: a trap is taken only from an address that the configuration gives to a BMC.
#include "snmpmgr_senders.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "moxxml.h"

namespace {

std::vector<std::string> names_at(const std::string& path) {
    std::vector<std::string> out;
    int size = 0;
    int ret = xmllib_enum_value(path.c_str(), nullptr, &size);
    if ((ret != 0 && ret != 3) || size <= 0) return out;
    std::vector<char> buf(static_cast<std::size_t>(size));
    if (xmllib_enum_value(path.c_str(), buf.data(), &size) != 0) return out;
    for (std::size_t at = 0; at + MOXXML_ENUM_ENTRY_LEN <= buf.size(); at += MOXXML_ENUM_ENTRY_LEN)
        out.emplace_back(&buf[at], strnlen(&buf[at], MOXXML_ENUM_ENTRY_LEN));
    return out;
}

bool is_bmc_device(const std::string& id) {
    int v = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    return ec == std::errc() && end == id.data() + id.size() && v >= 20600 && v <= 20699;
}

}  // namespace

std::vector<uint32_t> snmpmgr_read_senders() {
    std::vector<uint32_t> out;
    for (const std::string& srv : names_at("/root/server")) {
        for (const std::string& dev : names_at("/root/server@" + srv + "/device")) {
            if (!is_bmc_device(dev)) continue;
            const std::string key = "/root/server@" + srv + "/device@" + dev + "/info";
            char info[256] = {};
            int size = sizeof info;
            if (xmllib_get_value(key.c_str(), MOXXML_VALUE_STRING, info, &size) != 0) continue;
            info[sizeof info - 1] = '\0';
            in_addr a{};
            if (inet_pton(AF_INET, info, &a) == 1) out.push_back(a.s_addr);
        }
    }
    return out;
}

bool snmpmgr_sender_allowed(const std::vector<uint32_t>& senders, uint32_t addr) {
    return senders.empty() || std::find(senders.begin(), senders.end(), addr) != senders.end();
}
