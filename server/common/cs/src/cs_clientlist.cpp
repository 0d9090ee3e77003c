// Client address lists: parsing with prefix lengths and dotted masks, and matching.
#include "cs_clientlist.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace cs {

namespace {

// A whole decimal number, or nothing.
bool whole_number(const std::string& text, long& out) {
    // The whole text has to be consumed, so "24x" fails because parsing stops at the x. A leading
    // minus is accepted, which is why callers check the range themselves.
    if (text.empty()) return false;
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace

// Writes the mask in memory order, most significant byte first. For size 4 and prefix 20, two
// bytes become 0xFF and out[2] becomes bits[4] = 0xF0.
int mask_ntom(int prefix, uint8_t* out, int size) {
    static const uint8_t bits[] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    if (size == 4) {
        if (prefix < 0 || prefix > 32) return -1;
        std::memset(out, 0, 4);
        int i = 0;
        for (; i < prefix / 8; ++i) out[i] = 0xFF;
        // With prefix 32 the loop ends at i = 4, and this test prevents a write past the buffer.
        if (i < 4) out[i] = bits[prefix % 8];
        return 0;
    }
    if (size == 16) {
        if (prefix < 0 || prefix > 128) return -1;
        std::memset(out, 0, 16);
        int w = 0;
        for (; w < prefix / 32; ++w) std::memset(out + 4 * w, 0xFF, 4);
        // Only the partly covered word needs the 4-byte form: prefix 100 fills three words and
        // passes 100 % 32 = 4 for the last one.
        if (w < 4) mask_ntom(prefix % 32, out + 4 * w, 4);
        return 0;
    }
    return 0;
}

// Both results are in network byte order, so they can be combined directly with an s_addr.
int ip_aton(const char* text, uint32_t* ip, uint32_t* mask) {
    std::string t = text;
    *mask = 0xFFFFFFFFu;
    if (auto slash = t.find('/'); slash != std::string::npos) {
        std::string m = t.substr(slash + 1);
        t.erase(slash);
        if (m.find('.') != std::string::npos) {
            in_addr a{};
            if (inet_aton(m.c_str(), &a) == 0) return -1;
            *mask = a.s_addr;
        } else {
            long p = -1;
            if (!whole_number(m, p) || p < 0 || p > 32) return -1;
            // A prefix of 0, 31 or 32 is accepted but keeps the all-ones mask set above.
            if (p >= 1 && p <= 30)
                mask_ntom(static_cast<int>(p), reinterpret_cast<uint8_t*>(mask), 4);
        }
    }
    in_addr a{};
    if (inet_aton(t.c_str(), &a) == 0) return -1;
    *ip = a.s_addr;
    if (a.s_addr == 0) *mask = 0;
    return 0;
}

int ip6_aton(const char* text, uint8_t* ip, uint8_t* mask) {
    std::string t = text;
    std::memset(mask, 0xFF, 16);
    if (auto slash = t.find('/'); slash != std::string::npos) {
        long p = -1;
        if (whole_number(t.substr(slash + 1), p) && p >= 0 && p <= 128)
            mask_ntom(static_cast<int>(p), mask, 16);
        t.erase(slash);
    }
    return inet_pton(AF_INET6, t.c_str(), ip) == 1 ? 0 : -1;
}

ClientList parse_client_list(const std::vector<std::string>& values) {
    ClientList out;
    for (std::string v : values) {
        // With the mapped prefix removed, the rest is handled as plain IPv4, so a length written
        // after it counts IPv4 bits.
        if (v.rfind("::ffff:", 0) == 0) v.erase(0, 7);
        if (v.find(':') != std::string::npos) {
            ClientEntry6 e{};
            if (ip6_aton(v.c_str(), e.ip6, e.mask6) == 0) out.v6.push_back(e);
            continue;
        }
        ClientEntry4 e{};
        if (ip_aton(v.c_str(), &e.ip, &e.mask) != 0) continue;
        out.v4.push_back(e);
        // The mapped form keeps a prefix of 1 to 31 (plus 96); a dotted mask or a prefix
        // of 0 or 32 leaves the entry out of the IPv6 list.
        std::string mapped = "::ffff:" + v;
        if (auto slash = v.find('/'); slash != std::string::npos) {
            long p = -1;
            if (!whole_number(v.substr(slash + 1), p) || p < 1 || p > 31) continue;
            mapped = "::ffff:" + v.substr(0, slash) + "/" + std::to_string(p + 96);
        }
        ClientEntry6 e6{};
        if (ip6_aton(mapped.c_str(), e6.ip6, e6.mask6) == 0) out.v6.push_back(e6);
    }
    return out;
}

bool client_list_match4(const ClientList& list, uint32_t addr) {
    for (const ClientEntry4& e : list.v4)
        if ((e.ip & e.mask) == (addr & e.mask)) return true;
    return false;
}

bool client_list_match6(const ClientList& list, const uint8_t* addr) {
    for (const ClientEntry6& e : list.v6) {
        bool same = true;
        for (int i = 0; i < 16 && same; ++i)
            same = (e.ip6[i] & e.mask6[i]) == (addr[i] & e.mask6[i]);
        if (same) return true;
    }
    return false;
}

bool client_list_match_text(const ClientList& list, const char* text) {
    std::string t = text;
    // inet_pton rejects a scope suffix, so fe80::1%eth0 is cut to fe80::1 first.
    if (auto pct = t.find('%'); pct != std::string::npos) t.erase(pct);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, t.c_str(), &v4) == 1) return client_list_match4(list, v4.s_addr);
    if (inet_pton(AF_INET6, t.c_str(), &v6) == 1) return client_list_match6(list, v6.s6_addr);
    return false;
}

}  // namespace cs
