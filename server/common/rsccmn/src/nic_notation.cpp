// The floating-address notation address["/"prefix]["%"interface[":"alias]] split into
// its parts, in the agent's and the monitor's strictness, and the masks it implies.
#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "cs_text.h"
#include "nicCommon.h"
#include "tracersc.h"

namespace {

// A fault: the agent's code, or the monitor's catch-all.
int fault(NotationStyle style, int agent_code) {
    return style == NotationStyle::agent ? agent_code : 99;
}

int check_interface(std::string_view ifpart, NotationStyle style, AddrNotation& out) {
    const std::string ifs(ifpart);
    if (style == NotationStyle::monitor && ifpart.size() > 15) {
        TR(1, "Interface name is too long.");
        return 99;
    }
    const size_t colon = ifpart.find(':');
    if (colon == std::string_view::npos) {
        if (ifpart.size() > 15) {
            TR(1, "Interface name is too long.");
            return fault(style, 30);
        }
        cs::copy_field(out.ifname, ifpart);
        return 0;
    }
    if (colon > 15) {
        TR(1, "Interface name is too long.");
        return fault(style, 30);
    }
    const std::string_view alias = ifpart.substr(colon + 1);
    if (alias.empty()) {
        TR(1, "IP alias is not set.");
        return fault(style, 30);
    }
    int num = 0;
    auto [end, ec] = std::from_chars(alias.data(), alias.data() + alias.size(), num);
    if (ec == std::errc::result_out_of_range)
        num = 10000;
    else if (ec != std::errc() || end != alias.data() + alias.size() || alias[0] == '-' ||
             alias[0] == '+') {
        TR(1, "IP alias is invalid.(alias=%s)", std::string(alias).c_str());
        return fault(style, 30);
    }
    if (num > 9999 || ifpart.size() >= sizeof out.ifname) {
        TR(1, "over max IP alias num.(alias=%d)", num);
        return fault(style, 30);
    }
    cs::copy_field(out.ifname, ifpart);
    if (style == NotationStyle::agent) out.fullnotation = true;
    return 0;
}

int read_prefix(std::string_view prefix, bool ipv6, NotationStyle style, AddrNotation& out) {
    // The prefix text is held in 16 bytes: a longer one is refused, never cut.
    if (prefix.size() >= 16) {
        TR(1, "Mask is invalid.(mask=%s)", std::string(prefix).c_str());
        return fault(style, 31);
    }
    if (prefix.empty()) {
        TR(1, "Mask is not set.");
        return fault(style, 31);
    }
    int len = 0;
    auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), len);
    if (ec == std::errc::result_out_of_range)
        len = 1000;
    else if (ec != std::errc() || end != prefix.data() + prefix.size() || prefix[0] == '-' ||
             prefix[0] == '+') {
        TR(1, "Mask is invalid.(mask=%s)", std::string(prefix).c_str());
        return fault(style, 31);
    }
    if (len > (ipv6 ? 128 : 32)) {
        TR(1, "over max mask bit num.(mask bit=%d)", len);
        return fault(style, 31);
    }
    out.masklen = len;
    uint8_t bytes[16];
    nic_mask_of(len, ipv6, out.mask, bytes);
    return 0;
}

}  // namespace

int nic_ipck(const char* text) {
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) return 0;
    const char* pct = std::strchr(text, '%');
    return pct == nullptr || colon < pct ? 1 : 0;
}

void nic_mask_of(int masklen, bool ipv6, char (&text)[46], uint8_t* bytes) {
    const int nbytes = ipv6 ? 16 : 4;
    for (int i = 0; i < nbytes; ++i) {
        const int bits = std::max(0, std::min(8, masklen - i * 8));
        bytes[i] = static_cast<uint8_t>(bits == 0 ? 0 : 0xff << (8 - bits));
    }
    inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
}

bool nic_pton(const char* text, bool ipv6, uint8_t* bytes) {
    return inet_pton(ipv6 ? AF_INET6 : AF_INET, text, bytes) == 1;
}

int nic_div_notation(std::string_view text, bool ipv6, NotationStyle style, AddrNotation& out) {
    size_t at = text.find('/');
    if (at == std::string_view::npos) at = text.find('%');
    if (at == std::string_view::npos) {
        cs::copy_field(out.addr, text);
        return 0;
    }
    const std::string_view addr = text.substr(0, at);
    if (addr.find('%') != std::string_view::npos) {
        TR(1, "FIP address is invalid");
        return style == NotationStyle::agent ? 29 : 6;
    }
    cs::copy_field(out.addr, addr);
    const std::string_view rest = text.substr(at + 1);
    if (text[at] == '%') return check_interface(rest, style, out);
    const size_t pct = rest.find('%');
    if (pct != std::string_view::npos) {
        if (int r = check_interface(rest.substr(pct + 1), style, out); r != 0) return r;
    }
    return read_prefix(rest.substr(0, pct), ipv6, style, out);
}

int fip_crt_macaddr(const char* text, unsigned char (&bytes)[20]) {
    std::memset(bytes, 0, sizeof bytes);
    if (text == nullptr) {
        TR(1, "mac address is null.");
        return 18;
    }
    unsigned char got[20] = {};
    int n = 0;
    std::string_view s(text);
    bool ok = !s.empty();
    while (ok) {
        const size_t colon = s.find(':');
        const std::string_view part = s.substr(0, colon);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
        if (part.empty() || part.size() > 2 || ec != std::errc() ||
            end != part.data() + part.size() || n == 20) {
            ok = false;
            break;
        }
        got[n++] = static_cast<unsigned char>(value);
        if (colon == std::string_view::npos) break;
        s.remove_prefix(colon + 1);
    }
    if (!ok || (n != 6 && n != 20)) {
        TR(1, "mac adderss is invalid.");
        return 18;
    }
    std::memcpy(bytes, got, static_cast<size_t>(n));
    return 0;
}
