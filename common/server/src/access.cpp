// Rights of a request: the client address lists, the management client's plain
// "name:password" value, and HTTP Digest for mobile browsers. Nonces are fresh random
// values kept in a bounded table for the idle limit; secrets are never logged and are
// compared in constant time.
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "webmc.h"

namespace {

bool list_match(const ClientLists& l, const connection* cn) {
    if (!l.present) return false;
    if (cn->sock_type == AF_INET6)
        return (g_inet_type & 2) && cs::client_list_match6(l.list, cn->peer6.sin6_addr.s6_addr);
    return (g_inet_type & 1) && cs::client_list_match4(l.list, cn->peer.sin_addr.s_addr);
}

bool secret_equal(const std::string& a, const char* b, size_t blen) {
    // Runs over the longer of both, so the time tells nothing about where they differ.
    size_t n = std::max(a.size(), blen);
    unsigned diff = a.size() != blen;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? a[i] : 0;
        unsigned char y = i < blen ? b[i] : 0;
        diff |= x ^ y;
    }
    return diff == 0;
}

// Nonces handed out with 401 replies; the oldest is replaced when the table is full.
struct Nonce {
    char text[33] = {};
    time_t issued = 0;
};
std::array<Nonce, 256> g_nonces;
size_t g_nonce_next = 0;

int nonce_state(const char* text) {  // 0 valid, 1 unknown or expired
    time_t now = time(nullptr);
    long life = std::max(1, std::min(999, g_conf.timeout));
    for (const Nonce& n : g_nonces)
        if (n.text[0] && std::strcmp(n.text, text) == 0) return now - n.issued <= life ? 0 : 1;
    return 1;
}

// Password guesses: an address refused 5 times within a minute is then heard once a
// second; a try sooner is refused unchecked, so no address guesses faster than that.
constexpr int kFreeRefusals = 5;
constexpr long kRefusalWindowMs = 60000, kGuessSpacingMs = 1000;
constexpr size_t kGuessTableSize = 1024;
struct Guesses {
    long window_start = 0;
    int refusals = 0;
    long next_try = 0;
};
std::unordered_map<std::string, Guesses> g_guesses;

long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

bool guess_too_soon(const connection* cn) {
    auto it = g_guesses.find(cn->ip);
    if (it == g_guesses.end()) return false;
    long now = now_ms();
    if (now - it->second.window_start >= kRefusalWindowMs) {
        g_guesses.erase(it);
        return false;
    }
    return it->second.refusals >= kFreeRefusals && now < it->second.next_try;
}

void guess_refused(const connection* cn) {
    long now = now_ms();
    if (g_guesses.size() >= kGuessTableSize)
        std::erase_if(g_guesses, [now](const auto& kv) {
            return now - kv.second.window_start >= kRefusalWindowMs;
        });
    if (g_guesses.size() >= kGuessTableSize) g_guesses.clear();  // a flood of addresses
    Guesses& g = g_guesses[cn->ip];
    if (g.refusals == 0 || now - g.window_start >= kRefusalWindowMs) g = Guesses{now, 0, 0};
    ++g.refusals;
    g.next_try = now + kGuessSpacingMs;
}

int combine(request* r, int type, bool mobile) {
    if (type == 1) return r->root == 1 ? 0 : (mobile ? -1 : 0);
    if (type == 0) {
        r->root = 0;
        return 0;
    }
    return 1;
}

}  // namespace

std::string digest_new_nonce() {
    unsigned char raw[16];
    if (getrandom(raw, sizeof raw, 0) != sizeof raw) {
        for (auto& b : raw) b = static_cast<unsigned char>(rand());
    }
    Nonce& n = g_nonces[g_nonce_next++ % g_nonces.size()];
    for (int i = 0; i < 16; ++i) std::snprintf(n.text + 2 * i, 3, "%02x", raw[i]);
    n.issued = time(nullptr);
    return n.text;
}

int address_check(request* r) {
    if (!g_conf.security_check) return 0;
    connection* cn = r->cn;
    if (list_match(g_conf.full, cn)) {
        // full rights stay
    } else if (list_match(g_conf.readonly, cn)) {
        r->root = 0;
        final_g_root = 0;
    } else {
        WLOG(2, "Access forbidden  for request ip=[%s]", cn->ip);
        return -1;
    }
    g_root = r->root;
    return 0;
}

int check_passwd(request* r) {
    connection* cn = r->cn;
    if (config_passwd() != 0) {
        WLOG(1, "Get passwd failed  for request ip=[%s],No.=%d,Root=%d", cn->ip, cn->no, r->root);
        return 506;
    }
    if (!g_passwd.admin.set && !g_passwd.user.set) return 0;
    const char* auth = r->authorization;
    if (!auth) {
        if (r->args)
            WLOG(2, "Invaild user!command(%.30s?%.100s),IP=%s,No.=%d,Root=%d", r->newloc, r->args,
                 cn->ip, cn->no, r->root);
        else
            WLOG(2, "Invaild user!command(%.30s),IP=%s,No.=%d,Root=%d", r->newloc, cn->ip, cn->no,
                 r->root);
        WLOG(2, "Access forbidden  for request ip=[%s], user=[NULL]", cn->ip);
        return 403;
    }
    if (guess_too_soon(cn)) {
        WLOG(2, "Access forbidden  for request ip=[%s]: too many wrong passwords, wait a second",
             cn->ip);
        return 403;
    }
    const char* colon = std::strchr(auth, ':');
    std::string name = colon ? std::string(auth, colon - auth) : std::string();
    int type = -1;
    if (colon) {
        const char* pw = colon + 1;
        size_t pwlen = std::strlen(pw);
        // An unset user password is the empty one; the administrator needs its own.
        if (name == "admin" && g_passwd.admin.set && secret_equal(g_passwd.admin.value, pw, pwlen))
            type = 1;
        else if (name == "user" && secret_equal(g_passwd.user.value, pw, pwlen))
            type = 0;
    }
    if (type < 0) {
        WLOG(2, "Access forbidden  for request ip=[%s], user=[%.30s]", cn->ip,
             colon ? name.c_str() : "");
        guess_refused(cn);
        return 403;
    }
    combine(r, type, false);
    final_g_root = r->root;
    return 0;
}

int analysis_auth(const char* text, digestd* d) {
    std::memset(d, 0, sizeof *d);
    struct Field {
        const char* key;
        char* out;
        size_t size;
    };
    const Field fields[] = {{"Digest username", d->username, sizeof d->username},
                            {"realm", d->realm, sizeof d->realm},
                            {"nonce", d->nonce, sizeof d->nonce},
                            {"uri", d->uri, sizeof d->uri},
                            {"response", d->response, sizeof d->response}};
    const char* p = text;
    while (*p) {
        const char* eq = std::strchr(p, '=');
        if (!eq) break;
        std::string key(p, eq - p);
        p = eq + 1;
        if (*p == '"') {
            const char* close = std::strchr(p + 1, '"');
            if (!close) return -1;
            size_t len = close - (p + 1);
            for (const Field& f : fields) {
                if (key != f.key) continue;
                if (len >= f.size) return -1;  // over-long fields are malformed
                std::memcpy(f.out, p + 1, len);
                f.out[len] = '\0';
            }
            p = close + 1;
            if (*p) ++p;
        } else {
            const char* comma = std::strchr(p, ',');
            if (!comma) break;
            p = comma + 1;
        }
        while (*p == ' ') ++p;
    }
    return 0;
}

int calculate_MD5(const char* text, char out[33]) {
    return md5_hex(text, std::strlen(text), out);
}

int check_mobile_passwd(request* r) {
    connection* cn = r->cn;
    if (config_passwd() != 0) {
        WLOG(1, "Get passwd failed  for request ip=[%s],No.=%d,Root=%d", cn->ip, cn->no, r->root);
        return 506;
    }
    const Secret& ad = g_passwd.mobile_admin;
    const Secret& us = g_passwd.mobile_user;
    if (!ad.set && !us.set) return 0;
    if (!r->authorization) {
        WLOG(2, "Access forbidden  for request ip=[%s], user=[NULL]", cn->ip);
        return 1;
    }
    digestd d;
    if (analysis_auth(r->authorization, &d) != 0) return 506;
    const std::string& admin_name = g_conf.mobile_admin_name;
    const std::string& user_name = g_conf.mobile_user_name;
    bool is_admin = d.username == admin_name;
    bool is_user = !is_admin && d.username == user_name;
    if (!is_admin && !is_user) {
        WLOG(2, "Access forbidden  for request ip=[%s], user=[%.30s]", cn->ip, d.username);
        return 1;
    }
    // Only a replay for this very URL counts; the URL as the client sent it.
    std::string sent_uri = r->url ? r->url : "";
    if (r->args) sent_uri += std::string("?") + r->args;
    if (std::strcmp(d.uri, sent_uri.c_str()) != 0) {
        WLOG(2, "Access forbidden  for request ip=[%s], user=[%.30s]", cn->ip, d.username);
        return 1;
    }
    const Secret& stored = is_admin ? ad : us;
    // The administrator is never served without a digest value of its own.
    if (is_admin && !ad.set) {
        WLOG(2, "Access forbidden  for request ip=[%s], user=[%.30s]", cn->ip, d.username);
        return 1;
    }
    char ha2[33], expected[33];
    std::string a2 = std::string(r->method_s ? r->method_s : "") + ":" + d.uri;
    md5_hex(a2.data(), a2.size(), ha2);
    std::string a3 = stored.value + ":" + d.nonce + ":" + ha2;
    md5_hex(a3.data(), a3.size(), expected);
    if (guess_too_soon(cn)) {
        WLOG(2, "Access forbidden  for request ip=[%s]: too many wrong passwords, wait a second",
             cn->ip);
        return 1;
    }
    bool response_ok = secret_equal(expected, d.response, std::strlen(d.response));
    if (!response_ok) {
        WLOG(2, "Access forbidden  for request ip=[%s], user=[%.30s]", cn->ip, d.username);
        guess_refused(cn);
        return 1;
    }
    if (nonce_state(d.nonce) != 0) {
        r->digest_stale = 1;
        return 1;
    }
    int rv = combine(r, is_admin ? 1 : 0, true);
    if (rv != 0) {
        WLOG(2, "Access forbidden  for request ip=[%s], user=[%.30s]", cn->ip, d.username);
        return rv;
    }
    final_g_root = r->root;
    return 0;
}
