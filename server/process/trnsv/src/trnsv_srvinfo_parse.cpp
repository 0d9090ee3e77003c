// Parsing of "ifconfig", "ip addr", "fdisk -l", the disk-group and the volume-group listings
// into the server-information plug-in's tables. Pure text work, so that recorded outputs of
// every layout can be checked.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <sstream>

#include "trnsv_srvinfo.h"

namespace {

// Any run of white space separates words, so column padding and a trailing carriage return vanish.
// A blank line gives an empty list, which callers check before they use the first word.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

bool iequal(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// A text shorter than the prefix does not match, because its terminator already differs.
bool istarts(const std::string& a, const char* prefix) {
    return strncasecmp(a.c_str(), prefix, std::strlen(prefix)) == 0;
}

// A decimal length of 0 to max, or -1.
int length_of(const std::string& text, int max) {
    // The number must fill the whole text: with a max of 128, "64" gives 64, while "", "64x",
    // "-1", "129" and a value too large for int all give -1.
    int v = -1;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < 0 || v > max)
        return -1;
    return v;
}

// A last line without a newline is still returned. Blank lines are kept, and anything past 1023
// characters of a line is dropped.
std::vector<std::string> lines_of(const std::string& output) {
    std::vector<std::string> out;
    std::istringstream in(output);
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(0, 1023));
    return out;
}

// Trailing carriage returns go as well as blanks, so "  vg0  " gives "vg0"; text of only spaces
// and tabs gives "".
std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// One pass over address output: the line parser fills the current record, which is
// completed (and the next one started) when it holds an address of the family.
template <typename LineParser>
std::vector<SrvinfoAddr> addresses(const std::string& output, LineParser parse) {
    // The two flags carry the state between lines. A record is stored when the next line starts or
    // the output ends, so one line yields at most one address, and a mask may stand on a later
    // line than its address.
    std::vector<SrvinfoAddr> out;
    SrvinfoAddr cur;
    bool has_addr = false, has_mask = false;
    auto complete = [&] {
        // 45 characters is the longest text form of an IPv6 address; a longer one is dropped, but
        // the record is reset all the same.
        if (has_addr && has_mask && cur.addr.size() <= 45) out.push_back(cur);
        // The interface name survives, so that a second address under the same header line gets it
        // too.
        if (has_addr && has_mask) cur = SrvinfoAddr{cur.ifname, "", 0};
        has_addr = has_mask = false;
    };
    for (const std::string& line : lines_of(output)) {
        if (has_addr && has_mask) complete();
        // A line that starts in the first column opens a new interface. An address still waiting
        // for its mask is discarded here and cannot pick up the mask of the next interface.
        if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
            cur = SrvinfoAddr{};
            has_addr = has_mask = false;
            auto w = words_of(line);
            // The name is the first word as printed: "eth0" in the old ifconfig layout, "eth0:" in
            // the new one, and the index "2:" for the ip command.
            if (!w.empty()) cur.ifname = w[0].substr(0, 31);
        }
        parse(words_of(line), cur, has_addr, has_mask);
    }
    complete();
    return out;
}

}  // namespace

int trngetsrvinfo_get_masklen(const std::string& mask) {
    in_addr a{};
    if (mask.size() > 45 || inet_pton(AF_INET, mask.c_str(), &a) != 1) return 24;
    // inet_pton stores network byte order; in host order the top bit is the first bit of the mask.
    uint32_t bits = ntohl(a.s_addr);
    int n = 0;
    while (n < 32 && (bits & (0x80000000u >> n)) != 0) ++n;
    return n == 0 ? 24 : n;
}

std::vector<SrvinfoAddr> trngetsrvinfo_get_ifconfigaddr(const std::string& output, bool ipv6) {
    return addresses(output, [ipv6](const std::vector<std::string>& w, SrvinfoAddr& cur,
                                    bool& has_addr, bool& has_mask) {
        for (size_t i = 0; i < w.size(); ++i) {
            if (!ipv6 && istarts(w[i], "mask:")) {  // the old layout's last word
                cur.masklen = trngetsrvinfo_get_masklen(w[i].substr(5));
                // A mask counts only after an accepted address. The loopback address is skipped
                // below and leaves has_addr false, so its mask completes nothing.
                has_mask = has_addr;
            }
            // The mask test has to stand before this exit, while everything after it reads the
            // following word.
            if (i + 1 == w.size()) break;
            if (!ipv6 && iequal(w[i], "inet")) {
                std::string a = istarts(w[i + 1], "addr:") ? w[i + 1].substr(5) : w[i + 1];
                if (a == "127.0.0.1" || a.empty()) continue;
                cur.addr = a;
                has_addr = true;
            } else if (!ipv6 && iequal(w[i], "netmask")) {
                cur.masklen = trngetsrvinfo_get_masklen(w[i + 1]);
                has_mask = has_addr;
            } else if (ipv6 && iequal(w[i], "inet6")) {
                // In this layout a blank follows "addr:", so it is a word of its own and the
                // address is two words on. A line too short for that falls to the other branch,
                // which refuses it for want of a scopeid.
                if (iequal(w[i + 1], "addr:") && i + 3 < w.size()) {
                    // Older layout: "inet6 addr: ADDR/LEN Scope:Global".
                    if (!istarts(w[i + 3], "Scope:Global")) continue;
                    const std::string& word = w[i + 2];
                    const size_t slash = word.find('/');
                    std::string a = word.substr(0, slash);
                    int len =
                        slash == std::string::npos ? 0 : length_of(word.substr(slash + 1), 128);
                    // Refuses an address with a zone suffix such as "%eth0", and a length that is
                    // no number from 0 to 128.
                    if (a.find('%') != std::string::npos || len < 0) continue;
                    cur.addr = a;
                    cur.masklen = len;
                    has_addr = has_mask = true;
                } else {
                    // Newer layout: "inet6 ADDR prefixlen LEN scopeid 0x0<global>".
                    bool scopeid = false, global = false;
                    int len = -1;
                    // The rest of the line is searched because "scopeid" and "0x0<global>" are
                    // separate words. A link-local line has the first but shows "0x20<link>", so
                    // it is refused.
                    for (size_t k = i + 2; k < w.size(); ++k) {
                        scopeid |= w[k].find("scopeid") != std::string::npos;
                        global |= w[k].find("global") != std::string::npos;
                        if (w[k] == "prefixlen" && k + 1 < w.size()) len = length_of(w[k + 1], 128);
                    }
                    if (!scopeid || !global || len < 0) continue;
                    cur.addr = w[i + 1];
                    cur.masklen = len;
                    has_addr = has_mask = true;
                }
            }
        }
    });
}

std::vector<SrvinfoAddr> trngetsrvinfo_get_ipcmdaddr(const std::string& output, bool ipv6) {
    return addresses(output, [ipv6](const std::vector<std::string>& w, SrvinfoAddr& cur,
                                    bool& has_addr, bool& has_mask) {
        for (size_t i = 0; i + 1 < w.size(); ++i) {
            // The whole word must match, so the inet6 lines that "ip addr" also prints are passed
            // over in the IPv4 pass.
            if (!iequal(w[i], ipv6 ? "inet6" : "inet")) continue;
            const std::string& word = w[i + 1];
            const size_t slash = word.find('/');
            if (slash == std::string::npos) continue;
            const std::string a = word.substr(0, slash);
            const int len = length_of(word.substr(slash + 1), ipv6 ? 128 : 32);
            if (ipv6) {
                // The scope has to follow the address directly; "glob" is matched as a prefix of
                // "global".
                if (i + 3 >= w.size() || !iequal(w[i + 2], "scope") || !istarts(w[i + 3], "glob"))
                    continue;  // link-local and host scopes are not offered
            } else if (a == "127.0.0.1") {
                continue;
            }
            cur.addr = a;
            cur.masklen = len < 0 ? 0 : len;
            has_addr = true;
            has_mask = len > 0;
        }
    });
}

void trngetsrvinfo_add_partitions(const std::string& fdisk, std::vector<SrvinfoDevice>* devs) {
    for (const std::string& line : lines_of(fdisk)) {
        // Lines such as "Disk /dev/loop7: ..." start with another word, so whole disks are left
        // out. The name is kept in the case fdisk printed.
        auto w = words_of(line);
        if (!w.empty() && istarts(w[0], "/dev/")) devs->push_back({w[0], 1});
    }
}

void trngetsrvinfo_add_diskgroups(const std::string& vxdisk, std::vector<SrvinfoDevice>* devs) {
    for (const std::string& line : lines_of(vxdisk)) {
        std::string name = trim(line);
        // Strips the parentheses, so "(dg1)" and "dg1" count as one name; anything after the last
        // closing one goes too.
        if (!name.empty() && name[0] == '(') name.erase(0, 1);
        if (size_t close = name.rfind(')'); close != std::string::npos) name.resize(close);
        if (name.empty()) continue;
        // The search covers every entry gathered so far, whatever its type.
        const bool known = std::any_of(devs->begin(), devs->end(),
                                       [&](const SrvinfoDevice& d) { return d.devname == name; });
        if (!known) devs->push_back({name, 3});
    }
}

// Names are appended as listed, without a look at the entries already there, under the same type 3
// as disk groups.
void trngetsrvinfo_add_volumegroups(const std::string& vgs, std::vector<SrvinfoDevice>* devs) {
    for (const std::string& line : lines_of(vgs)) {
        const std::string name = trim(line);
        if (!name.empty()) devs->push_back({name, 3});
    }
}

// Adds 2 serial ports and 10 raw devices, 12 entries in all, whether or not the host has them.
void trngetsrvinfo_add_fixed(std::vector<SrvinfoDevice>* devs) {
    for (int n = 0; n <= 1; ++n) devs->push_back({"/dev/ttyS" + std::to_string(n), 0});
    for (int n = 1; n <= 10; ++n) devs->push_back({"/dev/raw/raw" + std::to_string(n), 2});
}
