// Settings checks, update file and look-up reading of moxddnsw (see ddnsw_text.h). The
// update file is read by the update tool as commands, one per line: a newline or a blank
// in any value would add commands of its own, so every value is held to its form first.
#include "ddnsw_text.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

namespace {

bool is_address(std::string_view text, int family) {
    if (text.empty() || text.size() >= 64) return false;
    const std::string t(text);
    unsigned char b[16];
    return inet_pton(family, t.c_str(), b) == 1;
}

std::string_view last_word(std::string_view line) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.remove_suffix(1);
    const size_t at = line.find_last_of(" \t");
    return at == std::string_view::npos ? line : line.substr(at + 1);
}

}  // namespace

bool ddnsw_is_hostname(std::string_view text) {
    if (is_address(text, AF_INET6)) return true;
    if (text.empty() || text.size() > 253) return false;
    size_t label = 0;
    for (char c : text) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
        if (++label > 63) return false;
    }
    return label > 0 || text.size() > 1;  // a trailing dot ends a full name
}

bool ddnsw_is_keyname(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr(".:_-", c) == nullptr)
            return false;
    return true;
}

bool ddnsw_is_base64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return false;
    size_t pad = 0;
    for (char c : text) {
        if (c == '=') {
            ++pad;
            continue;
        }
        if (pad != 0) return false;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
    }
    return pad <= 2;
}

std::string ddnsw_update_text(const DdnsRecord& r) {
    const bool v6 = r.ddnsip.find(':') != std::string::npos;
    std::string out = "server " + r.dnssvname + " " + std::to_string(r.dnssvport) + "\n";
    if (!r.keyname.empty() && !r.keyvalue.empty())
        out += "key " + r.keyname + " " + r.keyvalue + "\n";
    out += "\n";
    out += "update add " + r.ddnsname + ". " + std::to_string(r.recordttl) +
           (v6 ? " IN AAAA " : " IN A ") + r.ddnsip + "\n\n";
    return out;
}

bool ddnsw_lookup_shows(std::string_view output, std::string_view name, std::string_view ip) {
    const int family = ip.find(':') != std::string_view::npos ? AF_INET6 : AF_INET;
    const std::string want_text(ip.substr(0, 63));
    unsigned char want[16], got[16];
    if (name.empty() || inet_pton(family, want_text.c_str(), want) != 1) return false;
    const size_t size = family == AF_INET ? 4 : 16;
    bool named = false;
    while (!output.empty()) {
        const size_t nl = output.find('\n');
        const std::string_view line = output.substr(0, nl);
        output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
        if (!named && line.find(name) != std::string_view::npos) named = true;
        if (!named) continue;
        const std::string word(last_word(line).substr(0, 63));
        if (inet_pton(family, word.c_str(), got) == 1 && std::memcmp(got, want, size) == 0)
            return true;
    }
    return false;
}
