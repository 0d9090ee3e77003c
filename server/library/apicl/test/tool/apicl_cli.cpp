// moxapicl_cli: runs API requests from a shell, over one connection or connect-per-call.
//
//   moxapicl_cli [-t TYPE] [-T SECONDS] [-p PORT] [-w] [-n COUNT] HOST OP [ARG...] [, OP
//   [ARG...]]...
//       OP: grp_start NAME [OPT] | grp_stop NAME [OPT] | srv_stop [OPT] | srv_enum | grp_enum
//       [TYPE]
//           | mon_enum [TYPE] | srvstat_get [NAME] | srvstat_all_get | grpstat_all_get
//           | clsstat_get | waitstat_get | icstat_get NAME | npstat_get NAME
//       Prints "via LOCAL>PEER" for the connection, then "OP 0xRESULT MS ms" per call and the
//       names or states returned, and last "total US us" from before the connection to after
//       the last call. -w uses the apiclw_ forms; -n repeats each OP.
//   moxapicl_cli [-p PORT] [-b ADDR] HOST raw CODE [FIELD...]   one request of any code
//                                 with a raw or field-built payload (apicl_raw.cpp)
//   moxapicl_cli nm-up [STAT]     node-manager segment with the configured servers and
//                                 interconnects, every interconnect online (or at STAT:
//                                 2 is what the node manager's own load leaves)
//   moxapicl_cli nm-set TYPE NAME SVID STAT
//   moxapicl_cli nm-get TYPE NAME  a heartbeat resource's status per server ("SERVER STAT"
//                                 lines) and as a whole ("rsc STAT")
//
// Exit status: 0 when every call returned 0, 1 otherwise, 2 for a usage error.
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apicl.h"
#include "apicl_raw.h"
#include "moxxml.h"
#include "shmnm.h"

namespace {

using Args = std::vector<std::string>;

int usage() {
    std::fprintf(
        stderr,
        "usage: moxapicl_cli [-t TYPE] [-T SECONDS] [-p PORT] [-w] [-n COUNT] HOST OP "
        "[ARG...] [, OP ...]\n"
        "       moxapicl_cli nm-up [STAT] | nm-set TYPE NAME SVID STAT | nm-get TYPE NAME\n");
    return 2;
}

const char* arg(const Args& a, size_t i) {
    return i < a.size() ? a[i].c_str() : nullptr;
}

uint32_t num(const Args& a, size_t i) {
    return i < a.size() ? static_cast<uint32_t>(std::strtoul(a[i].c_str(), nullptr, 0)) : 0;
}

std::string addr_of(const sockaddr_storage& s) {
    char buf[64] = {};
    if (s.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&s)->sin_addr, buf, sizeof(buf));
    else if (s.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr, buf,
                  sizeof(buf));
    return buf;
}

// The connection's addresses: the only connected TCP socket of this process is the handle's.
void print_via() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        int fd = std::atoi(e->d_name);
        sockaddr_storage l{}, p{};
        socklen_t ll = sizeof(l), pl = sizeof(p);
        if (e->d_name[0] == '.' || getsockname(fd, reinterpret_cast<sockaddr*>(&l), &ll) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&p), &pl) != 0)
            continue;
        std::printf("via %s>%s\n", addr_of(l).c_str(), addr_of(p).c_str());
    }
    closedir(d);
}

// A query into a growing buffer: size probe first, as callers do.
template <class F>
int query(F&& call, std::vector<uint8_t>* out) {
    int size = 0;
    int rc = call(nullptr, &size);
    if (rc != AC_ERROR_BUFFER) return rc;
    if (size <= 0) {  // an empty list: nothing to fetch
        out->clear();
        return 0;
    }
    out->assign(static_cast<size_t>(size), 0);
    rc = call(out->data(), &size);
    out->resize(rc == 0 ? static_cast<size_t>(size) : 0);
    return rc;
}

void print_names(const std::vector<uint8_t>& b) {
    for (size_t off = 0; off + sizeof(MOX_NAME) <= b.size(); off += sizeof(MOX_NAME)) {
        const auto* n = reinterpret_cast<const MOX_NAME*>(b.data() + off);
        std::printf("  %s (priority %d)\n", n->name, n->priority);
    }
}

void print_stats(const std::vector<uint8_t>& b, size_t head) {
    if (head > 0 && b.size() >= head)
        std::printf("  color %u\n", *reinterpret_cast<const uint32_t*>(b.data() + head - 4));
    for (size_t off = head; off + sizeof(MOX_SRV_STAT) <= b.size(); off += sizeof(MOX_SRV_STAT)) {
        const auto* s = reinterpret_cast<const MOX_SRV_STAT*>(b.data() + off);
        std::printf("  %s %u\n", s->name, s->stat);
    }
}

// Runs one OP on a handle (or, with a null handle, on host through the apiclw_ forms).
int run_op(void* h, const char* host, const Args& op) {
    const std::string& o = op[0];
    bool w = h == nullptr;
    std::vector<uint8_t> buf;
    int rc = AC_ERROR_PARAM;
    auto q = [&](auto hform, auto wform) {
        return query([&](void* b, int* s) { return w ? wform(host, b, s) : hform(h, b, s); }, &buf);
    };
    if (o == "grp_start") {
        rc = w ? apiclw_grp_start(host, arg(op, 1), num(op, 2))
               : apicl_grp_start(h, arg(op, 1), num(op, 2));
    } else if (o == "grp_stop") {
        rc = w ? apiclw_grp_stop(host, arg(op, 1), num(op, 2))
               : apicl_grp_stop(h, arg(op, 1), num(op, 2));
    } else if (o == "srv_stop") {
        rc = w ? apiclw_srv_stop(host, num(op, 1)) : apicl_srv_stop(h, num(op, 1));
    } else if (o == "srv_enum") {
        rc = q([](void* hh, void* b,
                  int* s) { return apicl_srv_enum(hh, static_cast<MOX_NAME*>(b), s); },
               [](const char* hs, void* b, int* s) {
                   return apiclw_srv_enum(hs, static_cast<MOX_NAME*>(b), s);
               });
        print_names(buf);
    } else if (o == "grp_enum" || o == "mon_enum") {
        const char* type = arg(op, 1);
        bool grp = o == "grp_enum";
        rc = q(
            [&](void* hh, void* b, int* s) {
                auto* n = static_cast<MOX_NAME*>(b);
                return grp ? apicl_grp_enum(hh, type, n, s) : apicl_mon_enum(hh, type, n, s);
            },
            [&](const char* hs, void* b, int* s) {
                auto* n = static_cast<MOX_NAME*>(b);
                return grp ? apiclw_grp_enum(hs, type, n, s) : apiclw_mon_enum(hs, type, n, s);
            });
        print_names(buf);
    } else if (o == "srvstat_get") {
        const char* name = arg(op, 1);
        rc =
            q([&](void* hh, void* b,
                  int* s) { return apicl_srvstat_get(hh, name, static_cast<MOX_SRV_STAT*>(b), s); },
              [&](const char* hs, void* b, int* s) {
                  return apiclw_srvstat_get(hs, name, static_cast<MOX_SRV_STAT*>(b), s);
              });
        print_stats(buf, 0);
    } else if (o == "srvstat_all_get" || o == "grpstat_all_get") {
        bool srv = o == "srvstat_all_get";
        rc = q(
            [&](void* hh, void* b, int* s) {
                auto* st = static_cast<MOX_ALLSRV_STAT*>(b);
                return srv ? apicl_srvstat_all_get(hh, st, s) : apicl_grpstat_all_get(hh, st, s);
            },
            [&](const char* hs, void* b, int* s) {
                auto* st = static_cast<MOX_ALLSRV_STAT*>(b);
                return srv ? apiclw_srvstat_all_get(hs, st, s) : apiclw_grpstat_all_get(hs, st, s);
            });
        print_stats(buf, sizeof(MOX_ALLSRV_STAT));
    } else if (o == "clsstat_get") {
        MOX_CLS_STAT st{};
        int size = sizeof(st);
        rc = w ? apiclw_clsstat_get(host, &st, &size) : apicl_clsstat_get(h, &st, &size);
        if (rc == 0) std::printf("  color %u\n", st.color);
    } else if (o == "icstat_get" || o == "npstat_get") {
        // One read into room for every server, as the web manager's matrix reads them.
        bool ic = o == "icstat_get";
        std::vector<uint8_t> room(sizeof(MOX_IC_STAT) + sizeof(MOX_NP_STAT) + 4 * 256);
        int size = static_cast<int>(room.size());
        auto* b = room.data();
        if (w)
            rc = ic ? apiclw_icstat_get(host, arg(op, 1), reinterpret_cast<MOX_IC_STAT*>(b), &size)
                    : apiclw_npstat_get(host, arg(op, 1), reinterpret_cast<MOX_NP_STAT*>(b), &size);
        else
            rc = ic ? apicl_icstat_get(h, arg(op, 1), reinterpret_cast<MOX_IC_STAT*>(b), &size)
                    : apicl_npstat_get(h, arg(op, 1), reinterpret_cast<MOX_NP_STAT*>(b), &size);
        if (rc == 0)
            std::printf("  color %u\n", ic ? reinterpret_cast<MOX_IC_STAT*>(b)->color
                                           : reinterpret_cast<MOX_NP_STAT*>(b)->color);
    } else if (o == "waitstat_get") {
        uint32_t st = 0;
        rc = w ? apiclw_waitstat_get(host, &st) : apicl_waitstat_get(h, &st);
        std::printf("  wait %u\n", st);
    } else {
        std::fprintf(stderr, "moxapicl_cli: unknown OP %s\n", o.c_str());
        return -1;
    }
    return rc;
}

// Node-manager segment as the node manager would lay it out for the configured cluster.
int nm_up(int stat) {
    if (xmllib_init("apicl") != 0 || xmllib_load_config() != 0) {
        std::fprintf(stderr, "moxapicl_cli: configuration not readable\n");
        return 1;
    }
    int rc = shmnm_create();
    if (rc == 0) rc = shmnm_attach();
    auto names = [](const std::string& path) {
        std::vector<std::string> out;
        int size = 0;
        if (xmllib_enum_value(path.c_str(), nullptr, &size) != MOX_XMLERR_NOTENOUGH_SIZE)
            return out;
        std::vector<char> b(static_cast<size_t>(size));
        if (xmllib_enum_value(path.c_str(), b.data(), &size) == 0)
            for (int i = 0; i < size / MOXXML_ENUM_ENTRY_LEN; ++i)
                out.emplace_back(b.data() + i * MOXXML_ENUM_ENTRY_LEN);
        return out;
    };
    auto number = [](const std::string& path) {
        int32_t v = -1;
        int size = sizeof(v);
        xmllib_get_value(path.c_str(), MOXXML_VALUE_INT, &v, &size);
        return v;
    };
    std::vector<int> svids;
    for (const std::string& s : names("/root/server")) {
        int pri = number("/root/server@" + s + "/priority");
        svids.push_back(pri);
        if (rc == 0) rc = shmnm_addnode(s.c_str(), pri);
    }
    for (const std::string& type : names("/root/heartbeat/types")) {
        for (const std::string& n : names("/root/heartbeat/" + type)) {
            if (rc == 0)
                rc = shmnm_addhbrsc(type.c_str(), n.c_str(),
                                    number("/root/heartbeat/" + type + "@" + n + "/priority"));
            for (int sv : svids)
                if (rc == 0) rc = shmnm_sethbrscsvstat(type.c_str(), n.c_str(), sv, stat);
        }
    }
    xmllib_unload_config();
    xmllib_term();
    std::printf("nm-up %d\n", rc);
    return rc == 0 ? 0 : 1;
}

int nm_get(const std::string& type, const std::string& name) {
    int rc = shmnm_attach();
    int size = 0;
    if (rc == 0) rc = shmnm_enumnode(nullptr, &size);
    std::vector<char> list(static_cast<size_t>(size) + 2, '\0');
    if (rc == 0) rc = shmnm_enumnode(list.data(), &size);
    for (const char* n = list.data(); rc == 0 && *n != '\0'; n += std::strlen(n) + 1) {
        int pri = 0, st = 0;
        rc = shmnm_getnodepri(n, &pri);
        if (rc == 0) rc = shmnm_gethbrscsvstat(type.c_str(), name.c_str(), pri, &st);
        if (rc == 0) std::printf("%s %d\n", n, st);
    }
    int whole = 0;
    if (rc == 0) rc = shmnm_gethbrscstat(type.c_str(), name.c_str(), &whole);
    if (rc == 0) std::printf("rsc %d\n", whole);
    if (rc != 0) std::printf("nm-get %d\n", rc);
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Args all(argv + 1, argv + argc);
    if (all.empty()) return usage();
    if (all[0] == "nm-up") return nm_up(all.size() > 1 ? std::atoi(all[1].c_str()) : 1);
    if (all[0] == "nm-get") return all.size() == 3 ? nm_get(all[1], all[2]) : usage();
    if (all[0] == "nm-set") {
        if (all.size() != 5) return usage();
        int rc = shmnm_attach();
        if (rc == 0)
            rc = shmnm_sethbrscsvstat(all[1].c_str(), all[2].c_str(), std::atoi(all[3].c_str()),
                                      std::atoi(all[4].c_str()));
        std::printf("nm-set %d\n", rc);
        return rc == 0 ? 0 : 1;
    }
    std::string type = "cli";
    bool wform = false;
    int count = 1;
    int raw_port = 0;
    std::string raw_from;
    size_t i = 0;
    for (; i < all.size() && all[i].size() == 2 && all[i][0] == '-'; i += 2) {
        if (i + 1 >= all.size()) return usage();
        char f = all[i][1];
        if (f == 'w') {
            wform = true;
            --i;
        } else if (f == 'b') {
            raw_from = all[i + 1];
        } else if (f == 't') {
            type = all[i + 1];
        } else if (f == 'T') {
            if (apicl_settout(num(all, i + 1)) != 0) return usage();
        } else if (f == 'p') {
            raw_port = static_cast<int>(num(all, i + 1));
            apicl_setport(raw_port, 0);
        } else if (f == 'n') {
            count = std::atoi(all[i + 1].c_str());
        } else {
            return usage();
        }
    }
    if (i + 2 > all.size()) return usage();
    const std::string host = all[i++];
    if (all[i] == "raw")
        return apicl_raw(host, raw_port, raw_from, Args(all.begin() + i + 1, all.end()));
    std::vector<Args> ops(1);
    for (; i < all.size(); ++i) {
        if (all[i] == ",")
            ops.emplace_back();
        else
            ops.back().push_back(all[i]);
    }
    if (int rc = apicl_init(type.c_str()); rc != 0) {
        std::printf("init 0x%x\n", static_cast<unsigned>(rc));
        return 1;
    }
    int status = 0;
    void* h = nullptr;
    auto began = std::chrono::steady_clock::now();
    if (!wform) {
        int rc = apicl_connect(host.c_str(), &h);
        if (rc != 0) {
            std::printf("connect 0x%x\n", static_cast<unsigned>(rc));
            apicl_term(type.c_str());
            return 1;
        }
        print_via();
    }
    for (const Args& op : ops) {
        if (op.empty()) return usage();
        for (int n = 0; n < count; ++n) {
            auto start = std::chrono::steady_clock::now();
            int rc = run_op(h, host.c_str(), op);
            if (rc == -1) return usage();
            long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
            std::printf("%s 0x%x %ld ms\n", op[0].c_str(), static_cast<unsigned>(rc), ms);
            std::fflush(stdout);
            if (rc != 0) status = 1;
        }
    }
    if (h != nullptr) apicl_close(h);
    std::printf("total %ld us\n",
                static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - began)
                                      .count()));
    apicl_term(type.c_str());
    return status;
}
