// Reserved source ports for the datagrams of a cluster without a key.
#include "cs_lowport.h"

#include <charconv>
#include <fstream>

namespace cs {

// Reads the kernel's lowest port open to ordinary users and builds the warning texts for a cluster
// that runs without a key. A value that cannot be read or is not wholly a decimal number gives no
// result, and low_port_setting_text then stays silent.
std::optional<unsigned> unprivileged_port_start() {
    std::ifstream f("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    std::string text;
    if (!(f >> text)) return std::nullopt;
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::string unkeyed_trust_text() {
    return "the cluster runs without a key (no cluster/heartbeat/keyfile): every server takes "
           "heartbeats, alerts and requests from any program that holds a port below 1024 on a "
           "server's address, and from any host that can send from such an address; name a "
           "cluster key file on every server to have them proven";
}

std::string low_port_setting_text() {
    const std::optional<unsigned> start = unprivileged_port_start();
    // An empty text means there is nothing to warn about. A start of 80 does warn, and the message
    // names ports 80 to 1023.
    if (!start || *start >= kReservedPortEnd) return {};
    return "net.ipv4.ip_unprivileged_port_start is " + std::to_string(*start) +
           " on this server: any user here can bind ports " + std::to_string(*start) +
           " to 1023 and so speak for this server to the others of a cluster without a key; "
           "set it to 1024 or name a cluster key file";
}

}  // namespace cs
