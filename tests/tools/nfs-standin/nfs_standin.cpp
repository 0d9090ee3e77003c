// nfs-standin [--mount 1,2,3] [--nfs 2,3,4] [--status FILE] [--export DIR]...
// Serves the mount program (MNT, UMNT, EXPORT) and the NFS program (NULL only) at the
// versions given, over TCP and UDP, registered with the local port mapper. MNT answers the
// number in FILE (0 when it is missing), with a handle when that is 0. Every call is
// printed as "CALL program version procedure [path]". SIGTERM unregisters and ends it.
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "nfsw_xdr.h"

namespace {

// Set by the signal handler and read by main's loop, hence the type: a handler may do little more
// than store to such a flag.
volatile sig_atomic_t stop;
std::string status_file;
std::vector<std::string> exported;
std::vector<int> mount_versions{1, 2, 3};
std::vector<int> nfs_versions{2, 3, 4};

// atoi stops at the comma, and the search then moves past it: "1,3" gives 1 and 3. A trailing
// comma adds nothing, but an empty item between two commas counts as 0.
std::vector<int> parse_list(const char* text) {
    std::vector<int> out;
    for (const char* p = text; *p != '\0';) {
        out.push_back(std::atoi(p));
        const char* comma = std::strchr(p, ',');
        if (comma == nullptr) break;
        p = comma + 1;
    }
    return out;
}

// The file is read again for each MNT call, so a test can change the answer while the program
// runs. Text that is not a number also gives 0, because a failed extraction stores zero.
u_int mount_status() {
    std::ifstream in(status_file);
    u_int status = 0;
    if (in) in >> status;
    return status;
}

void mount_program(struct svc_req* req, SVCXPRT* xprt) {
    const u_long version = req->rq_vers;
    switch (req->rq_proc) {
        case MOUNTPROC_NULL:
            std::printf("CALL mount %lu null\n", version);
            svc_sendreply(xprt, xdr_void_proc(), nullptr);
            break;
        case MOUNTPROC_MNT:
        case MOUNTPROC_UMNT: {
            // Starting from null makes the XDR decoder allocate the string; svc_freeargs below
            // releases it, so path must not be used after that.
            dirpath path = nullptr;
            if (!svc_getargs(xprt, reinterpret_cast<xdrproc_t>(xdr_dirpath),
                             reinterpret_cast<char*>(&path))) {
                svcerr_decode(xprt);
                break;
            }
            const bool mnt = req->rq_proc == MOUNTPROC_MNT;
            std::printf("CALL mount %lu %s %s\n", version, mnt ? "mnt" : "umnt", path);
            if (mnt) {
                fhstatus reply{};
                reply.version = static_cast<u_int>(version);
                reply.fhs_status = mount_status();
                // Versions 1 and 2 have handles of the fixed size FHSIZE, while a version 3 handle
                // carries its own length, here 28.
                reply.fh_len = version < 3 ? FHSIZE : 28;
                std::memset(reply.fh_handle, 0x5A, sizeof reply.fh_handle);
                svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(xdr_fhstatus),
                              reinterpret_cast<char*>(&reply));
            } else {
                svc_sendreply(xprt, xdr_void_proc(), nullptr);
            }
            svc_freeargs(xprt, reinterpret_cast<xdrproc_t>(xdr_dirpath),
                         reinterpret_cast<char*>(&path));
            break;
        }
        case MOUNTPROC_EXPORT: {
            std::printf("CALL mount %lu export\n", version);
            // The reply is a linked list threaded through this vector. The nodes borrow the
            // exported strings and share one group, "*", so the list must only be encoded, never
            // released with xdr_free. With no --export the list is null, which encodes as an empty
            // one.
            std::vector<exportnode> nodes(exported.size());
            static char everyone[] = "*";
            groupnode group{everyone, nullptr};
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                nodes[i].ex_dir = exported[i].data();
                nodes[i].ex_groups = &group;
                nodes[i].ex_next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
            }
            exports list = nodes.empty() ? nullptr : nodes.data();
            svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(xdr_exports),
                          reinterpret_cast<char*>(&list));
            break;
        }
        default:
            svcerr_noproc(xprt);
    }
    std::fflush(stdout);
}

void nfs_program(struct svc_req* req, SVCXPRT* xprt) {
    if (req->rq_proc != NFSPROC_NULL) {
        svcerr_noproc(xprt);
        return;
    }
    int type = 0;
    socklen_t len = sizeof type;
    // One handler serves both transports, so the socket itself is asked which of them the call
    // came in on.
    getsockopt(xprt->xp_fd, SOL_SOCKET, SO_TYPE, &type, &len);
    std::printf("CALL nfs %lu null %s\n", static_cast<u_long>(req->rq_vers),
                type == SOCK_DGRAM ? "udp" : "tcp");
    // Flushed ahead of the reply, so the line is already out when the caller has its answer.
    std::fflush(stdout);
    svc_sendreply(xprt, xdr_void_proc(), nullptr);
}

// pmap_unset drops a version's mappings for UDP and TCP alike, so one call per version is enough.
void unregister() {
    for (int v : mount_versions) pmap_unset(MOUNTPROG, static_cast<u_long>(v));
    for (int v : nfs_versions) pmap_unset(NFS_PROGRAM, static_cast<u_long>(v));
}

}  // namespace

int main(int argc, char** argv) {
    // Options are taken in pairs: an unknown one is skipped along with its value, and a last one
    // without a value is ignored. --export adds a directory each time, while the others replace
    // what was set before.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--mount")
            mount_versions = parse_list(argv[i + 1]);
        else if (opt == "--nfs")
            nfs_versions = parse_list(argv[i + 1]);
        else if (opt == "--status")
            status_file = argv[i + 1];
        else if (opt == "--export")
            exported.emplace_back(argv[i + 1]);
    }
    struct sigaction sa {};
    sa.sa_handler = [](int) { stop = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Mappings left by an earlier run that was killed would make the port mapper refuse the new
    // ones, so they are cleared before registering.
    unregister();
    SVCXPRT* udp = svcudp_create(RPC_ANYSOCK);
    SVCXPRT* tcp = svctcp_create(RPC_ANYSOCK, 0, 0);
    if (udp == nullptr || tcp == nullptr) {
        std::fprintf(stderr, "no transports\n");
        return 1;
    }
    for (int v : mount_versions) {
        svc_register(udp, MOUNTPROG, static_cast<u_long>(v), mount_program, IPPROTO_UDP);
        svc_register(tcp, MOUNTPROG, static_cast<u_long>(v), mount_program, IPPROTO_TCP);
    }
    for (int v : nfs_versions) {
        // NFS version 4 needs a transport with congestion control, so it is offered over TCP only.
        if (v != 4)
            svc_register(udp, NFS_PROGRAM, static_cast<u_long>(v), nfs_program, IPPROTO_UDP);
        svc_register(tcp, NFS_PROGRAM, static_cast<u_long>(v), nfs_program, IPPROTO_TCP);
    }
    // Printed after the registration calls, so a script can wait for this line before it sends
    // requests.
    std::printf("ready\n");
    std::fflush(stdout);
    while (!stop) {
        // The set is copied afresh each round because serving a call can change the library's own
        // array: an accepted TCP connection adds a descriptor, a closed one drops out.
        std::vector<pollfd> fds(static_cast<std::size_t>(svc_max_pollfd));
        std::memcpy(fds.data(), svc_pollfd, fds.size() * sizeof(pollfd));
        // The 200 ms limit bounds the wait when a signal lands between the test of stop and this
        // call. An interrupted poll returns -1, so nothing is dispatched and stop is tested again.
        const int n = poll(fds.data(), fds.size(), 200);
        if (n > 0) svc_getreq_poll(fds.data(), n);
    }
    unregister();
    return 0;
}
