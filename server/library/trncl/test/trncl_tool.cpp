// trncl-tool: the transaction client library from a shell, for tests and for showing what
// it does.
//
//   trncl-tool local [-c CONFIG]                      node list of a configuration
//   trncl-tool connect [-p PORT] [-x] [-c CONFIG | ADDR...]
//                                                    connect every node, show, disconnect
//   trncl-tool nodelist [-p PORT] HOST                node list fetched from HOST
//
// "connect" without addresses connects the servers of the configuration (installed one,
// or CONFIG); -x uses the "l_trnsv" connections. Output lines:
//   node NAME prio=P ips=N            then "  ip ADDR prio=0xPPPPPPPP" per address
//   connect ret=R / node NAME status=S / conn HOST via CONNSTR
//   disconnect ret=R / node NAME status=S
//   nodelist ret=R status=S nodes=N size=B
// The exit status is the library's result of the last step (0 success).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "moxtrncl.h"

namespace {

void print_list(PTRNCL_NODE_INFO nd) {
    for (; nd != nullptr; nd = nd->next) {
        std::printf("node %s prio=%d ips=%d\n", nd->szhost, nd->npriority, nd->nipnum);
        for (int i = 0; i < nd->nipnum; ++i)
            std::printf("  ip %s prio=0x%08x\n", nd->plan[i].szip,
                        static_cast<unsigned>(nd->plan[i].npriority));
    }
}

void print_status(PTRNCL_NODE_INFO nd) {
    for (; nd != nullptr; nd = nd->next)
        std::printf("node %s status=%d\n", nd->szhost, nd->nstatus);
}

// Local node list into buf; 0 or the library's result.
int local_list(const char* config, std::vector<char>& buf) {
    int num = 0;
    int size = 0;
    int rc = trncl_getlocalnodelist(config, nullptr, &num, &size);
    if (rc != 0) return rc;
    buf.assign(static_cast<size_t>(size) + 1, 0);
    return trncl_getlocalnodelist(config, reinterpret_cast<PTRNCL_NODE_INFO>(buf.data()), &num,
                                  &size);
}

int cmd_local(const char* config) {
    std::vector<char> buf;
    int rc = local_list(config, buf);
    std::printf("local ret=%d\n", rc);
    if (rc == 0) print_list(reinterpret_cast<PTRNCL_NODE_INFO>(buf.data()));
    return rc;
}

int cmd_connect(int port, bool ex, const char* config, const std::vector<std::string>& addrs) {
    std::vector<char> buf;
    int rc = 0;
    if (addrs.empty()) {
        rc = local_list(config, buf);
    } else {
        std::vector<char> text(addrs.size() * TRNCL_IP_LEN, 0);
        auto* ips = reinterpret_cast<char(*)[TRNCL_IP_LEN]>(text.data());
        for (size_t i = 0; i < addrs.size(); ++i)
            std::memcpy(ips[i], addrs[i].c_str(),
                        std::min(addrs[i].size(), size_t{TRNCL_IP_LEN - 1}));
        int size = 0;
        trncl_createnodelist(static_cast<int>(addrs.size()), nullptr, ips, &size);
        buf.assign(static_cast<size_t>(size), 0);
        rc = trncl_createnodelist(static_cast<int>(addrs.size()),
                                  reinterpret_cast<PTRNCL_NODE_INFO>(buf.data()), ips, &size);
    }
    if (rc != 0 || buf.size() < sizeof(TRNCL_NODE_INFO)) {
        std::printf("nodes ret=%d (no node list)\n", rc);
        return rc != 0 ? rc : TRNCL_RET_FAIL_PARAMETER;
    }
    auto* nd = reinterpret_cast<PTRNCL_NODE_INFO>(buf.data());
    void* hdl = nullptr;
    rc = ex ? trncl_connect_ex(nd, port, &hdl) : trncl_connect(nd, port, &hdl);
    std::printf("connect ret=%d\n", rc);
    print_status(nd);
    for (auto* cn = static_cast<PTRNCL_CONNECTION_INFO>(hdl); cn != nullptr; cn = cn->next)
        std::printf("conn %s via %s\n", cn->cnhost, cn->connstr);
    if (hdl == nullptr) return rc;
    int drc = ex ? trncl_disconnect_ex(hdl, nd) : trncl_disconnect(hdl, nd);
    std::printf("disconnect ret=%d\n", drc);
    print_status(nd);
    return rc != 0 ? rc : drc;
}

int cmd_nodelist(int port, const char* host) {
    int num = 0;
    int size = 0;
    int status = 0;
    int rc = trncl_getnodelist(host, port, nullptr, &num, &size, &status);
    if (rc == 0) {
        std::vector<char> buf(static_cast<size_t>(size) + 1, 0);
        rc = trncl_getnodelist(host, port, reinterpret_cast<PTRNCL_NODE_INFO>(buf.data()), &num,
                               &size, &status);
        std::printf("nodelist ret=%d status=%d nodes=%d size=%d\n", rc, status, num, size);
        if (rc == 0 && size > 0) print_list(reinterpret_cast<PTRNCL_NODE_INFO>(buf.data()));
    } else {
        std::printf("nodelist ret=%d status=%d nodes=%d size=%d\n", rc, status, num, size);
    }
    return rc;
}

int usage() {
    std::fprintf(stderr,
                 "usage: trncl-tool local [-c CONFIG]\n"
                 "       trncl-tool connect [-p PORT] [-x] [-c CONFIG | ADDR...]\n"
                 "       trncl-tool nodelist [-p PORT] HOST\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    int port = 0;
    bool ex = false;
    const char* config = nullptr;
    std::vector<std::string> rest;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-p" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (a == "-c" && i + 1 < argc) {
            config = argv[++i];
        } else if (a == "-x") {
            ex = true;
        } else {
            rest.push_back(a);
        }
    }
    if (cmd == "local") return cmd_local(config);
    if (cmd != "connect" && cmd != "nodelist") return usage();
    if (cmd == "nodelist" && rest.size() != 1) return usage();
    if (int rc = trncl_initialize(); rc != 0) {
        std::printf("initialize ret=%d\n", rc);
        return rc;
    }
    int rc = cmd == "connect" ? cmd_connect(port, ex, config, rest)
                              : cmd_nodelist(port, rest[0].c_str());
    trncl_terminate();
    return rc;
}
