// trnsv-fake: a scriptable stand-in for the transaction server, for the tests of the
// transaction client and of the operations built on it.
//
//   trnsv-fake [-l ADDR]... [-p PORT] [-s SCRIPT]
//
// Listens on every ADDR (default 0.0.0.0) at PORT (default 0: one chosen by the system),
// prints "listening PORT" when ready, then one line per request received:
//   "req code=C seq=S status=T size=N magic=M peer=ADDR"
// Every connection is served by a thread of its own.
//
// Script: one directive per line; "#" starts a comment.
//   version TEXT          module version in replies (default "1.0.0")
//   node NAME [ADDR...]   one server of the node list served for requests 2, 4 and 6
//   part BYTES            node-list bytes per reply (default 65536)
//   on CODE|* ACTION [key=value...]
// The first "on" rule whose code matches and whose count is not used up decides.
// ACTION: reply (answer), silent (read the request, never answer), close (drop the
// connection without answering), nodelist (the node-list answer; default for 2, 4, 6;
// byseq=1: the part named by the request's sequence number, as a server keeping no place),
// arsize (answer 8/10: file=PATH gives the size, name=TEXT the archive name),
// collect (answer 12/14 with the next chunk=N bytes of file=PATH, allsize its size;
// status 1 once it is all sent), store (take 16/18: the delivered data is written to
// dir=DIR/ADDR-ID.gz, ADDR the address the connection came in on, created by 16 and
// appended by 18; prints "stored ADDR ID seq=S chunk=N arsize=A").
// Keys of reply: code=N (default request+1), status=N, magic=TEXT, version=TEXT,
// size=N (N payload bytes of 'x'), data=HEX (payload), allsize=N (header allsize,
// default the payload's size), delay=MS (before answering), trickle=1 (the header one
// byte per segment); code, status, magic, version and delay also apply to the other
// answers. Keys of every action: count=N (the rule serves N requests in all, then is
// passed over).
// Without a matching rule a request is answered with its code plus one and status 0.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "trans_protocol.h"

namespace {

struct Rule {
    int code = -1;  // -1: any
    std::string action;
    std::map<std::string, std::string> keys;
    int count = -1;  // -1: unlimited
};

struct Node {
    std::string name;
    std::vector<std::string> addrs;
};

struct Script {
    std::string version = "1.0.0";
    std::vector<Node> nodes;
    size_t part = 65536;
    std::vector<Rule> rules;
};

Script g_script;
std::mutex g_mutex;

// Puts s into a zero-filled field of cap bytes; pad says whether it may fill it entirely.
void put_text(char* dst, size_t cap, const std::string& s, bool pad) {
    std::memcpy(dst, s.data(), std::min(s.size(), pad ? cap : cap - 1));
}

long to_long(const std::string& s, long dflt) {
    long v = dflt;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

bool load_script(const char* path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "trnsv-fake: cannot read %s\n", path);
        return false;
    }
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string word;
        if (!(words >> word)) continue;
        if (word == "version") {
            words >> g_script.version;
        } else if (word == "part") {
            std::string n;
            words >> n;
            g_script.part = static_cast<size_t>(to_long(n, 65536));
            if (g_script.part == 0) g_script.part = 1;
        } else if (word == "node") {
            Node nd;
            words >> nd.name;
            std::string a;
            while (words >> a) nd.addrs.push_back(a);
            g_script.nodes.push_back(nd);
        } else if (word == "on") {
            Rule r;
            std::string code;
            words >> code >> r.action;
            r.code = code == "*" ? -1 : static_cast<int>(to_long(code, -2));
            std::string kv;
            while (words >> kv) {
                auto eq = kv.find('=');
                if (eq == std::string::npos) continue;
                r.keys[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
            if (r.keys.count("count")) r.count = static_cast<int>(to_long(r.keys["count"], -1));
            if (r.action != "reply" && r.action != "silent" && r.action != "close" &&
                r.action != "nodelist" && r.action != "arsize" && r.action != "collect" &&
                r.action != "store") {
                std::fprintf(stderr, "trnsv-fake: line %d: unknown action %s\n", lineno,
                             r.action.c_str());
                return false;
            }
            g_script.rules.push_back(r);
        } else {
            std::fprintf(stderr, "trnsv-fake: line %d: unknown directive %s\n", lineno,
                         word.c_str());
            return false;
        }
    }
    return true;
}

// The rule for a request (a copy; its count already taken), or an empty action.
Rule pick_rule(int code) {
    std::lock_guard lock(g_mutex);
    for (Rule& r : g_script.rules) {
        if (r.code != -1 && r.code != code) continue;
        if (r.count == 0) continue;
        if (r.count > 0) --r.count;
        return r;
    }
    return Rule{};
}

std::vector<unsigned char> node_list_bytes() {
    std::vector<unsigned char> out;
    auto put32 = [&out](int32_t v) {
        uint32_t n = htonl(static_cast<uint32_t>(v));
        auto* p = reinterpret_cast<unsigned char*>(&n);
        out.insert(out.end(), p, p + 4);
    };
    put32(static_cast<int32_t>(g_script.nodes.size()));
    put32(0);
    for (const Node& nd : g_script.nodes) {
        TRANS_NODE_INFO e{};
        put_text(e.szhost, sizeof e.szhost, nd.name, false);
        e.npriority = static_cast<int32_t>(htonl(1));
        e.nsize = static_cast<int32_t>(
            htonl(static_cast<uint32_t>(nd.addrs.size() * sizeof(TRANS_NODE_LAN_INFO))));
        auto* p = reinterpret_cast<unsigned char*>(&e);
        out.insert(out.end(), p, p + sizeof e);
        int prio = 0;
        for (const std::string& a : nd.addrs) {
            TRANS_NODE_LAN_INFO lan{};
            lan.npriority = static_cast<int32_t>(htonl(static_cast<uint32_t>(prio++)));
            put_text(lan.szip, sizeof lan.szip, a, false);
            auto* q = reinterpret_cast<unsigned char*>(&lan);
            out.insert(out.end(), q, q + sizeof lan);
        }
    }
    return out;
}

bool read_all(int fd, void* buf, size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv(fd, p + got, len - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool write_all(int fd, const void* buf, size_t len) {
    auto* p = static_cast<const unsigned char*>(buf);
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = send(fd, p + sent, len - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::vector<unsigned char> from_hex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        unsigned v = 0;
        std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
        out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

bool send_reply(int fd, const TRANS_PACKET_HEADER_INFO& req, const Rule& rule, int status,
                const std::vector<unsigned char>& payload, int seq, long allsize = -1) {
    const auto& k = rule.keys;
    auto key = [&k](const char* name, const std::string& dflt) {
        auto it = k.find(name);
        return it == k.end() ? dflt : it->second;
    };
    TRANS_PACKET_HEADER_INFO h{};
    put_text(h.magicwd, sizeof h.magicwd, key("magic", TRANS_MAGIC), true);
    put_text(h.version, sizeof h.version, key("version", g_script.version), true);
    h.clsinfo = req.clsinfo;
    h.ncode = static_cast<int32_t>(htonl(static_cast<uint32_t>(
        to_long(key("code", std::to_string(ntohl(static_cast<uint32_t>(req.ncode)) + 1)), 0))));
    h.seq = static_cast<int32_t>(htonl(static_cast<uint32_t>(seq)));
    h.status = static_cast<int32_t>(
        htonl(static_cast<uint32_t>(to_long(key("status", std::to_string(status)), 0))));
    if (allsize < 0) allsize = static_cast<long>(payload.size());
    h.allsize = htonl(static_cast<uint32_t>(to_long(key("allsize", std::to_string(allsize)), 0)));
    h.size = htonl(static_cast<uint32_t>(payload.size()));
    if (long delay = to_long(key("delay", "0"), 0); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (key("trickle", "0") == "1") {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto* p = reinterpret_cast<const unsigned char*>(&h);
        for (size_t i = 0; i < sizeof h; ++i) {
            if (!write_all(fd, p + i, 1)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return payload.empty() || write_all(fd, payload.data(), payload.size());
    }
    // One write: a header and payload sent apart would wait for a delayed ACK.
    std::vector<unsigned char> packet(sizeof h + payload.size());
    std::memcpy(packet.data(), &h, sizeof h);
    if (!payload.empty()) std::memcpy(packet.data() + sizeof h, payload.data(), payload.size());
    return write_all(fd, packet.data(), packet.size());
}

std::string local_address(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char host[NI_MAXHOST] = {};
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST);
    return host;
}

// Writes one delivered chunk; false when the chunk's head does not match the packet.
bool store_chunk(const Rule& rule, int code, int seq, const std::vector<unsigned char>& body,
                 const std::string& addr) {
    if (body.size() < sizeof(TRANS_REQ_DELIVERY_INFO)) return false;
    TRANS_REQ_DELIVERY_INFO head;
    std::memcpy(&head, body.data(), sizeof head);
    const uint32_t chunk = ntohl(head.size);
    if (chunk != body.size() - sizeof head) return false;
    std::string id(head.id, strnlen(head.id, sizeof head.id));
    auto it = rule.keys.find("dir");
    const std::string path =
        (it == rule.keys.end() ? "/tmp" : it->second) + "/" + addr + "-" + id + ".gz";
    std::ofstream out(path, code == TRANS_REQ_DELIVERY ? std::ios::binary | std::ios::trunc
                                                       : std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(body.data() + sizeof head), chunk);
    std::printf("stored %s %s seq=%d chunk=%u arsize=%u\n", addr.c_str(), id.c_str(), seq, chunk,
                ntohl(head.arsize));
    std::fflush(stdout);
    return static_cast<bool>(out);
}

void serve(int fd, std::string peer) {
    const std::string local = local_address(fd);
    std::vector<unsigned char> archive;
    size_t archive_offset = 0;
    size_t list_offset = 0;
    int list_part = 0;
    std::vector<unsigned char> list;
    for (;;) {
        TRANS_PACKET_HEADER_INFO req;
        if (!read_all(fd, &req, sizeof req)) break;
        const int code = static_cast<int>(ntohl(static_cast<uint32_t>(req.ncode)));
        const uint32_t size = ntohl(req.size);
        char magic[9] = {};
        std::memcpy(magic, req.magicwd, 8);
        std::printf("req code=%d seq=%d status=%d size=%u magic=%s peer=%s\n", code,
                    static_cast<int>(ntohl(static_cast<uint32_t>(req.seq))),
                    static_cast<int>(ntohl(static_cast<uint32_t>(req.status))), size, magic,
                    peer.c_str());
        std::fflush(stdout);
        if (size > TRANS_MAX_PAYLOAD) break;
        std::vector<unsigned char> body(size);
        if (size > 0 && !read_all(fd, body.data(), size)) break;

        Rule rule = pick_rule(code);
        if (rule.action.empty() &&
            (code == TRANS_REQ_GET_NODENUM || code == TRANS_REQ_GET_NODELIST ||
             code == TRANS_REQ_GET_NODELIST_NEXT))
            rule.action = "nodelist";
        if (rule.action == "close") break;
        if (rule.action == "silent") continue;
        std::vector<unsigned char> payload;
        int status = 0;
        int seq = 1;
        if (rule.action == "nodelist") {
            if (code == TRANS_REQ_GET_NODENUM) {
                size_t ips = 0;
                for (const Node& nd : g_script.nodes) ips += nd.addrs.size();
                TRANS_RES_NODENUM_INFO num{
                    static_cast<int32_t>(htonl(static_cast<uint32_t>(g_script.nodes.size()))),
                    static_cast<int32_t>(htonl(static_cast<uint32_t>(ips)))};
                auto* p = reinterpret_cast<unsigned char*>(&num);
                payload.assign(p, p + sizeof num);
            } else {
                if (code == TRANS_REQ_GET_NODELIST) {
                    list = node_list_bytes();
                    list_offset = 0;
                    list_part = 0;
                }
                if (rule.keys.count("byseq")) {
                    // The part is the one the request's sequence number names (1 the first).
                    const int want = static_cast<int>(ntohl(static_cast<uint32_t>(req.seq)));
                    list_part = std::max(want, 1) - 1;
                    list_offset =
                        std::min(static_cast<size_t>(list_part) * g_script.part, list.size());
                }
                if (list_offset >= list.size()) {
                    status = TRANS_RES_STAT_SUCCESS_NOTDATA;
                } else {
                    size_t n = std::min(g_script.part, list.size() - list_offset);
                    payload.assign(list.begin() + static_cast<long>(list_offset),
                                   list.begin() + static_cast<long>(list_offset + n));
                    list_offset += n;
                    seq = ++list_part;
                }
            }
        } else if (rule.action == "arsize") {
            TRANS_RES_ARSIZE_INFO res{};
            res.arsize = static_cast<int32_t>(
                htonl(static_cast<uint32_t>(read_file(rule.keys["file"]).size())));
            put_text(res.arname, sizeof res.arname, rule.keys["name"], false);
            auto* p = reinterpret_cast<unsigned char*>(&res);
            payload.assign(p, p + sizeof res);
        } else if (rule.action == "collect") {
            if (code == TRANS_REQ_COLLECT) {
                archive = read_file(rule.keys["file"]);
                archive_offset = 0;
            }
            seq = static_cast<int>(ntohl(static_cast<uint32_t>(req.seq)));
            if (archive_offset >= archive.size()) {
                status = TRANS_RES_STAT_SUCCESS_NOTDATA;
            } else {
                size_t n = std::min(static_cast<size_t>(to_long(rule.keys["chunk"], 65536)),
                                    archive.size() - archive_offset);
                payload.assign(archive.begin() + static_cast<long>(archive_offset),
                               archive.begin() + static_cast<long>(archive_offset + n));
                archive_offset += n;
            }
            if (!send_reply(fd, req, rule, status, payload, seq, static_cast<long>(archive.size())))
                break;
            continue;
        } else if (rule.action == "store") {
            seq = static_cast<int>(ntohl(static_cast<uint32_t>(req.seq)));
            if (!store_chunk(rule, code, seq, body, local)) status = TRANS_RES_STAT_FAIL_IO;
        } else if (rule.keys.count("size")) {
            payload.assign(static_cast<size_t>(to_long(rule.keys["size"], 0)), 'x');
        } else if (rule.keys.count("data")) {
            payload = from_hex(rule.keys["data"]);
        }
        if (!send_reply(fd, req, rule, status, payload, seq)) break;
    }
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> addrs;
    std::string port = "0";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-l" && i + 1 < argc) {
            addrs.push_back(argv[++i]);
        } else if (a == "-p" && i + 1 < argc) {
            port = argv[++i];
        } else if (a == "-s" && i + 1 < argc) {
            if (!load_script(argv[++i])) return 2;
        } else {
            std::fprintf(stderr, "usage: trnsv-fake [-l ADDR]... [-p PORT] [-s SCRIPT]\n");
            return 2;
        }
    }
    if (addrs.empty()) addrs.push_back("0.0.0.0");
    std::vector<int> listeners;
    int bound_port = 0;
    for (const std::string& a : addrs) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
        addrinfo* res = nullptr;
        std::string p = bound_port != 0 ? std::to_string(bound_port) : port;
        if (getaddrinfo(a.c_str(), p.c_str(), &hints, &res) != 0 || res == nullptr) {
            std::fprintf(stderr, "trnsv-fake: bad address %s\n", a.c_str());
            return 1;
        }
        int s = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (res->ai_family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (s < 0 || bind(s, res->ai_addr, res->ai_addrlen) != 0 || listen(s, 64) != 0) {
            std::fprintf(stderr, "trnsv-fake: cannot listen on %s port %s: %s\n", a.c_str(),
                         p.c_str(), std::strerror(errno));
            return 1;
        }
        freeaddrinfo(res);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
        bound_port = ss.ss_family == AF_INET6
                         ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        listeners.push_back(s);
    }
    std::printf("listening %d\n", bound_port);
    std::fflush(stdout);
    for (int s : listeners) {
        std::thread([s] {
            for (;;) {
                sockaddr_storage ss{};
                socklen_t len = sizeof ss;
                int fd = accept4(s, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
                if (fd < 0) continue;
                char host[NI_MAXHOST] = {};
                getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                            NI_NUMERICHOST);
                std::thread(serve, fd, std::string(host)).detach();
            }
        }).detach();
    }
    for (;;) pause();
}
