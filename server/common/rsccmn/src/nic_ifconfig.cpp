// The ifconfig command's old output format: the probe that decides whether the command is
// used at all, and the reader that turns its output into interface-list entries.
#include <strings.h>

#include <cstring>

#include "cs_run.h"
#include "cs_text.h"
#include "nicCommon.h"
#include "tracersc.h"

namespace {

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\n') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

bool same(std::string_view a, const char* b) {
    return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}
bool starts(std::string_view a, const char* b) {
    const size_t n = std::strlen(b);
    return a.size() >= n && strncasecmp(a.data(), b, n) == 0;
}

template <class F>
void each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        if (!f(text.substr(0, nl))) return;
        if (nl == std::string_view::npos) return;
        text.remove_prefix(nl + 1);
    }
}

}  // namespace

int nic_parse_ifconfig(std::string_view output, bool ipv6, bool read_mac, NotationStyle style,
                       IpList& list) {
    list.clear();
    int result = 0;
    each_line(output, [&](std::string_view line) {
        if (line.empty()) return true;
        auto w = words(line);
        size_t i = 0;
        if (line[0] != ' ' && line[0] != '\t') {
            ipaddrinfo e{};
            cs::copy_field(e.ifname, w.empty() ? std::string_view() : w[0]);
            e.index = static_cast<uint32_t>(list.size());
            list.push_back(e);
            i = 1;
        }
        if (list.empty()) return true;
        for (; i < w.size(); ++i) {
            ipaddrinfo* cur = &list.back();
            if (same(w[i], "HWaddr") && i + 1 < w.size()) {
                ++i;
                if (!read_mac) continue;
                cs::copy_field(cur->smac, w[i]);
                if (fip_crt_macaddr(cur->smac, cur->macaddr) != 0) {
                    result = 18;
                    return false;
                }
            } else if (!ipv6 && same(w[i], "inet") && i + 1 < w.size() &&
                       starts(w[i + 1], "addr:")) {
                ++i;
                cs::copy_field(cur->sipel.addr, w[i].substr(5));
                nic_pton(cur->sipel.addr, false, cur->nipel.addr);
            } else if (!ipv6 && starts(w[i], "mask:")) {
                cs::copy_field(cur->sipel.mask, w[i].substr(5));
                nic_pton(cur->sipel.mask, false, cur->nipel.mask);
            } else if (ipv6 && same(w[i], "inet6") && i + 2 < w.size() &&
                       starts(w[i + 1], "addr:")) {
                i += 2;
                if (cur->sipel.addr[0] != '\0') {
                    ipaddrinfo dup{};
                    std::memcpy(dup.ifname, cur->ifname, sizeof dup.ifname);
                    std::memcpy(dup.smac, cur->smac, sizeof dup.smac);
                    std::memcpy(dup.macaddr, cur->macaddr, read_mac ? 20 : 6);
                    dup.index = static_cast<uint32_t>(list.size());
                    list.push_back(dup);
                    cur = &list.back();
                }
                AddrNotation n;
                if (int r = nic_div_notation(w[i], true, style, n); r != 0) {
                    result = r;
                    return false;
                }
                cs::copy_field(cur->sipel.addr, n.addr);
                cs::copy_field(cur->sipel.mask, n.mask);
                cur->sipel.masklen = n.masklen;
                nic_pton(n.addr, true, cur->nipel6.addr);
                nic_pton(n.mask, true, cur->nipel6.mask);
            }
        }
        return true;
    });
    if (result != 0) list.clear();
    return result;
}

void nic_log_list(const IpList& list, bool ipv6) {
    for (const ipaddrinfo& e : list) {
        if (ipv6)
            TR(8, "[%d] if:%-8s masklen:%3d addr:%s mask:%s, mac:%s", e.index, e.ifname,
               e.sipel.masklen, e.sipel.addr, e.sipel.mask, e.smac);
        else
            TR(8, "[%d] if:%-8s addr:%s mask:%s, mac:%s", e.index, e.ifname, e.sipel.addr,
               e.sipel.mask, e.smac);
    }
}

namespace {

int report_verdict(int verdict, const std::string& path, int* use) {
    if (verdict == 0) {
        TR(4, "parsing succeed,the format of %s is the same as RHEL 6 or previous.", path.c_str());
        *use = 1;
    } else {
        TR(4, "parsing failed,the format of %s is the same as RHEL 7.", path.c_str());
    }
    return verdict;
}

}  // namespace

int nic_chk_isifconfig(int* use, int ifconfuse, int timeout, const char* keep_dir) {
    *use = 0;
    if (ifconfuse != 0) return 0;
    // The program is looked up along PATH here, never by a shell.
    const auto path = cs::find_program("ifconfig");
    if (!path) {
        TR(1, "%s failed,ifconfig does not exist.(ret=%d)", "which ifconfig", 1);
        return 20;
    }
    NicIfconfigVerdict rec;
    const bool keepable = keep_dir != nullptr && nic_ifconfig_identity(*path, &rec);
    if (keepable) {
        if (const int kept = nic_ifconfig_kept(keep_dir, rec); kept >= 0) {
            TR(8, "format of %s kept from an earlier probe", path->c_str());
            return report_verdict(kept, *path, use);
        }
    }
    cs::ChildSpec spec;
    spec.path = *path;
    spec.argv = {*path, "-a"};
    const auto run = cs::run_captured(spec, std::chrono::seconds(std::max(timeout, 0)));
    cs::for_each_line(run.error, [&](std::string_view line) {
        TR(4, "%s said: %.*s", path->c_str(), static_cast<int>(line.size()), line.data());
    });
    if (run.result.end == cs::ChildEnd::timed_out) {
        TR(1, "thread timeout nic_cmd_chk.");
        return 21;
    }
    if (run.result.end == cs::ChildEnd::not_started) {
        TR(1, "popen(%s, 'r') failed. (errno=%d)", path->c_str(), run.result.value);
        return 17;
    }
    if (run.result.end == cs::ChildEnd::signalled) {
        TR(1, "system(%s) failed. (ret=%d)", path->c_str(), run.result.wait_status);
        return 18;
    }
    int verdict = 22;
    each_line(run.output, [&](std::string_view line) {
        auto w = words(line);
        if (!line.empty() && line[0] != ' ' && line[0] != '\t' && !w.empty() && w[0].back() == ':')
            return false;  // the new format names interfaces with a colon
        for (size_t i = 0; i + 1 < w.size(); ++i) {
            if ((same(w[i], "inet") || same(w[i], "inet6")) && starts(w[i + 1], "addr:")) {
                verdict = 0;
                return false;
            }
        }
        return true;
    });
    TR(8, "pclose(%s) = %d", path->c_str(), run.result.value);
    // Kept only when the program ended by itself; a verdict read from a killed program's
    // cut output could be wrong.
    NicIfconfigVerdict after;
    if (keepable && run.result.end == cs::ChildEnd::exited &&
        nic_ifconfig_identity(*path, &after)) {
        after.verdict = verdict;
        rec.verdict = verdict;
        // The program changed while it ran: its verdict belongs to neither version.
        if (std::memcmp(&rec, &after, sizeof rec) == 0) nic_ifconfig_keep(keep_dir, after);
    }
    return report_verdict(verdict, *path, use);
}
