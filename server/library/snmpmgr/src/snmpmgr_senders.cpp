// Anyone who reaches the trap port could otherwise fail monitors and have servers declared
// down: a trap is taken only from an address that the configuration gives to a BMC, with
// that BMC's community where one is configured, and only on the local addresses that face
// the BMCs. A source address can be forged from the BMC network itself, which is why that
// network must be private; the community is the one further check SNMPv1 offers.
#include "snmpmgr_senders.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "cs_enum.h"
#include "cs_fd.h"
#include "moxxml.h"
#include "snmpmgr_community.h"

namespace {

std::vector<std::string> names_at(const std::string& path) {
    std::vector<std::string> out;
    int size = 0;
    int ret = xmllib_enum_value(path.c_str(), nullptr, &size);
    if ((ret != 0 && ret != 3) || size <= 0) return out;
    std::vector<char> buf;
    if (cs::read_enumeration(path.c_str(), &buf, &size) != 0) return out;
    for (std::size_t at = 0; at + MOXXML_ENUM_ENTRY_LEN <= static_cast<std::size_t>(size);
         at += MOXXML_ENUM_ENTRY_LEN)
        out.emplace_back(&buf[at], strnlen(&buf[at], MOXXML_ENUM_ENTRY_LEN));
    return out;
}

bool is_bmc_device(const std::string& id) {
    int v = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    return ec == std::errc() && end == id.data() + id.size() && v >= 20600 && v <= 20699;
}

bool read_text(const std::string& key, std::string* out) {
    char text[256] = {};
    int size = sizeof text;
    if (xmllib_get_value(key.c_str(), MOXXML_VALUE_STRING, text, &size) != 0) return false;
    text[sizeof text - 1] = '\0';
    *out = text;
    return true;
}

}  // namespace

std::vector<SnmpSender> snmpmgr_read_senders() {
    std::vector<SnmpSender> out;
    for (const std::string& srv : names_at("/root/server")) {
        for (const std::string& dev : names_at("/root/server@" + srv + "/device")) {
            if (!is_bmc_device(dev)) continue;
            const std::string base = "/root/server@" + srv + "/device@" + dev;
            std::string info;
            if (!read_text(base + "/info", &info)) continue;
            in_addr a{};
            if (inet_pton(AF_INET, info.c_str(), &a) != 1) continue;
            SnmpSender s{a.s_addr, false, {}};
            s.check_community = read_text(base + "/community", &s.community);
            out.push_back(std::move(s));
        }
    }
    return out;
}

SnmpRefusal snmpmgr_sender_check(const std::vector<SnmpSender>& senders, uint32_t addr,
                                 std::span<const uint8_t> datagram) {
    std::optional<std::span<const uint8_t>> community;
    bool read = false;
    SnmpRefusal why = SnmpRefusal::sender;
    for (const SnmpSender& s : senders) {
        if (s.addr != addr) continue;
        if (!s.check_community) return SnmpRefusal::none;
        why = SnmpRefusal::community;
        if (!read) {
            community = snmpmgr_community(datagram);
            read = true;
        }
        if (community && community->size() == s.community.size() &&
            std::equal(community->begin(), community->end(),
                       reinterpret_cast<const uint8_t*>(s.community.data())))
            return SnmpRefusal::none;
    }
    return why;
}

std::vector<uint32_t> snmpmgr_local_addresses(const std::vector<SnmpSender>& senders,
                                              std::vector<uint32_t>* unreachable) {
    std::vector<uint32_t> out;
    for (const SnmpSender& s : senders) {
        // A connected datagram socket sends nothing; the kernel only picks the route and
        // with it the source address it would use.
        cs::UniqueFd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(162);
        to.sin_addr.s_addr = s.addr;
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (!probe || connect(probe.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
            getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            local.sin_addr.s_addr == htonl(INADDR_ANY)) {
            if (unreachable) unreachable->push_back(s.addr);
            continue;
        }
        if (std::find(out.begin(), out.end(), local.sin_addr.s_addr) == out.end())
            out.push_back(local.sin_addr.s_addr);
    }
    return out;
}
