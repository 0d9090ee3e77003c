// The checks: the export list, or a mount, the NULL call and the unmount. Each step that
// fails leaves an error text, raised as an alert at the step's end unless the last run
// failed with the same text. The RPC clients take IPv4 socket addresses, so the first
// IPv4 address of the configured name is used.
// The RPC headers come first: one of their enums has a member named SUCCESS, a macro
// of the monitor layer.
#include "nfsw.h"
#include "nfsw_xdr.h"

#include <netdb.h>
#include <netinet/in.h>
#include <rpc/pmap_prot.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "moxcommon.h"

#include "cs_text.h"
// Set by ExportDir or MountDir and released by EndCheck. After a successful MountDir it is the
// client whose mount version was accepted, and UmountDir reuses it; null there means that nothing
// was mounted.
std::unique_ptr<NfsClient> gpmntclient;
std::unique_ptr<NfsClient> gpnfsclient;

namespace {

// Each row holds the NFS version, how many mount versions to try, and those versions in the order
// tried. NFS 2 tries mount 1, then 2; NFS 3 tries mount 3; NFS 4 has a count of 0, so no mount
// call is made for it.
const NFS_MON_VER gnfsver[] = {{2, 2, {1, 2, 0}}, {3, 1, {3, 0, 0}}, {4, 0, {0, 0, 0}}};
const NFS_MON_VER* gnfsverptr;

// The size each errtext buffer must have: the helpers below take a bare pointer and write up to
// this length.
constexpr int kErrLen = 1024;

// The first IPv4 address of the configured server, with `port`.
int resolve(sockaddr_in* addr, int port, char* errtext) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int r = getaddrinfo(gconfig.stripaddr, nullptr, &hints, &res);
    const addrinfo* v4 = nullptr;
    if (r == 0) {
        for (const addrinfo* a = res; a != nullptr && v4 == nullptr; a = a->ai_next)
            if (a->ai_family == AF_INET) v4 = a;
        // The name resolved but has no IPv4 address. The list is still allocated here, which is
        // why the failure branch tests res before freeing it.
        if (v4 == nullptr) r = EAI_ADDRFAMILY;
    }
    if (r != 0) {
        if (res != nullptr) freeaddrinfo(res);
        MONTRACE(1, "getaddrinfo(%s) failed(%d)", gconfig.stripaddr, r);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "getaddrinfo", r);
        cs::copy_field(errtext, kErrLen, gai_strerror(r));
        return API_ERR;
    }
    // v4 points into the list, so the address has to be copied before freeaddrinfo.
    std::memcpy(addr, v4->ai_addr, sizeof *addr);
    addr->sin_port = htons(static_cast<uint16_t>(port));
    freeaddrinfo(res);
    return SUCCESS;
}

// Puts the short message in gshmbuf and the detail in errtext. The mode picks the detail's source:
// 0 for the library's client creation error, 2 for errno.
int connect_error(int mode, const NfsClient* client, char* errtext) {
    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_CONNECT, "NFS", -1);
    GetErrorMsg(mode, client, errtext, kErrLen);
    return CONNECT_ERR;
}

// Reads the failure from the client's last error, so the client must not be reset before this
// runs.
int call_error(enum clnt_stat stat, const NfsClient* client, char* errtext) {
    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "clnt_call", static_cast<int>(stat));
    GetErrorMsg(1, client, errtext, kErrLen);
    return API_ERR;
}

std::unique_ptr<NfsClient> tcp_client(const sockaddr_in& addr, u_long program, u_long version) {
    return nfs_client_create(addr, static_cast<uint32_t>(program), static_cast<uint32_t>(version),
                             true, gconfig.itimeout);
}

// A call allowed the monitor's time-out; a datagram is sent once in it.
enum clnt_stat call(NfsClient* client, uint32_t proc, xdrproc_t args, void* argp, xdrproc_t results,
                    void* resp) {
    return nfs_call(client, proc, args, argp, results, resp, gconfig.itimeout, gconfig.itimeout);
}

// An empty text means that the step had no error to raise, so the steps call this unconditionally
// at their end.
void alert(const char* errtext) {
    if (errtext[0] == '\0') return;
    if (IsOldError("nfsw", gmonname, errtext) == 1) return;
    AlertOutX1(__FILE__, __LINE__, __func__, errtext, nullptr, nullptr);
}

}  // namespace

void GetErrorMsg(int mode, const NfsClient* client, char* text, int size) {
    // Saved first, because the calls below may change errno before mode 2 uses it.
    const int err = errno;
    const char* report = "";
    char sys[512];
    if (mode == 0) {
        report = clnt_spcreateerror("mox_nfsw");
    } else if (mode == 1) {
        // The library's report of a failed call, from our client's last error.
        const struct rpc_err e = client != nullptr ? client->last : rpc_err{};
        int n = std::snprintf(sys, sizeof sys, "mox_nfsw: %s", clnt_sperrno(e.re_status));
        if (n < 0) n = 0;
        // snprintf returns the length it wanted, not what it stored. A result of 600 is cut to
        // 511, leaving one byte for the terminator, so the appends below stay inside sys.
        const std::size_t at = std::min(static_cast<std::size_t>(n), sizeof sys - 1);
        // The errno and the version range share a union in rpc_err, so each is read only for the
        // statuses that fill it.
        if (e.re_status == RPC_CANTSEND || e.re_status == RPC_CANTRECV)
            std::snprintf(sys + at, sizeof sys - at, "; errno = %s", std::strerror(e.re_errno));
        else if (e.re_status == RPC_VERSMISMATCH || e.re_status == RPC_PROGVERSMISMATCH)
            std::snprintf(sys + at, sizeof sys - at, "; low version = %lu, high version = %lu",
                          static_cast<unsigned long>(e.re_vers.low),
                          static_cast<unsigned long>(e.re_vers.high));
        report = sys;
    } else {
        std::snprintf(sys, sizeof sys, "mox_nfsw: %s", std::strerror(err));
        report = sys;
    }
    cs::copy_field(text, static_cast<std::size_t>(size), report != nullptr ? report : "");
    // Drops trailing line ends, so "abc\r\n" becomes "abc"; an empty text ends the loop at once.
    for (std::size_t n = std::strlen(text); n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r');)
        text[--n] = '\0';
    MONTRACE(1, "%s", text);
}

int ExportDir() {
    char errtext[kErrLen] = "";
    sockaddr_in addr{};
    int ret = resolve(&addr, 0, errtext);
    if (ret == SUCCESS) {
        gpmntclient = tcp_client(addr, MOUNTPROG, 1);
        if (gpmntclient == nullptr) ret = connect_error(0, nullptr, errtext);
    }
    if (ret == SUCCESS) {
        exports list = nullptr;
        // The list starts as null because XDR decoding allocates the nodes for a null pointer.
        const enum clnt_stat stat = call(gpmntclient.get(), MOUNTPROC_EXPORT, xdr_void_proc(),
                                         nullptr, reinterpret_cast<xdrproc_t>(xdr_exports), &list);
        CheckSignal();
        if (stat != RPC_SUCCESS) {
            ret = call_error(stat, gpmntclient.get(), errtext);
        } else {
            // Failure is assumed until an entry equals the configured path exactly; an export of
            // "/srv" does not match "/srv/nfs". The loop goes on after a match, so the whole list
            // is traced.
            ret = API_ERR;
            for (const exportnode* e = list; e != nullptr; e = e->ex_next) {
                MONTRACE(8, "export: %s", e->ex_dir != nullptr ? e->ex_dir : "");
                if (e->ex_dir != nullptr && std::strcmp(e->ex_dir, gconfig.strsharedir) == 0)
                    ret = SUCCESS;
            }
            if (ret != SUCCESS) MONTRACE(1, "%s is not exported", gconfig.strsharedir);
        }
        // Also runs after a failed call, since decoding may have stopped with part of the list
        // allocated.
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_exports), reinterpret_cast<char*>(&list));
    }
    alert(errtext);
    return ret;
}

// Tries the row's mount versions until one succeeds. With a count of 0 the result is just that of
// the name lookup.
int MountDir() {
    char errtext[kErrLen] = "";
    sockaddr_in addr{};
    int ret = resolve(&addr, 0, errtext);
    if (ret == SUCCESS && gnfsverptr->len > 0) {
        // Keeps the gshmbuf message of the latest failed attempt, to be put back after the loop if
        // no version mounted.
        char pending_text[MOXCOMMON_SHMBUF_LEN] = "";
        for (int i = 0; i < gnfsverptr->len; ++i) {
            const int version = gnfsverptr->mount_ver[i];
            addr.sin_port = 0;
            gpmntclient = tcp_client(addr, MOUNTPROG, static_cast<u_long>(version));
            CheckSignal();
            if (gpmntclient == nullptr) {
                ret = connect_error(0, nullptr, errtext);
                cs::copy_field(pending_text, gshmbuf);
                MONTRACE(2, "mount version %d: no client", version);
                continue;
            }
            dirpath path = gconfig.strsharedir;
            fhstatus reply{};
            // Must be set before the call, as the reply is decoded during it and the version
            // decides the file handle's form.
            reply.version = static_cast<u_int>(version);
            const enum clnt_stat stat =
                call(gpmntclient.get(), MOUNTPROC_MNT, reinterpret_cast<xdrproc_t>(xdr_dirpath),
                     &path, reinterpret_cast<xdrproc_t>(xdr_fhstatus), &reply);
            CheckSignal();
            // RPC_SUCCESS only says that the daemon answered; a refusal arrives as a nonzero
            // status inside the reply.
            if (stat == RPC_SUCCESS && reply.fhs_status == 0) {
                MONTRACE(8, "mounted %s (mount version %d)", gconfig.strsharedir, version);
                // An earlier version's refusal is no error once a later one mounted.
                errtext[0] = '\0';
                ret = SUCCESS;
                // Leaves gpmntclient alive for UmountDir. For NFS 2, if mount 1 is refused and
                // mount 2 accepted, the kept client speaks version 2.
                break;
            }
            if (stat != RPC_SUCCESS) {
                ret = call_error(stat, gpmntclient.get(), errtext);
            } else {
                std::snprintf(gshmbuf, sizeof gshmbuf, MSG_ACKDATA, "NFS");
                std::snprintf(errtext, sizeof errtext, "mount error(%s)",
                              nfs_strerror(static_cast<int>(reply.fhs_status)));
                MONTRACE(1, "%s", errtext);
                ret = ACK_DATA_EXCEPTION_ERR;
            }
            cs::copy_field(pending_text, gshmbuf);
            gpmntclient.reset();
        }
        if (ret != SUCCESS) cs::copy_field(gshmbuf, pending_text);
    }
    alert(errtext);
    return ret;
}

int DoCheck() {
    char errtext[kErrLen] = "";
    const bool v4 = gconfig.nfsversion == 4;
    sockaddr_in addr{};
    // The first lookup aims at the port mapper; the address is built again below with the NFS
    // port.
    int ret = resolve(&addr, PMAPPORT, errtext);
    int port = gconfig.iport;
    // A configured port of 0 means asking the port mapper, for the same transport the client will
    // use: TCP for version 4, otherwise UDP.
    if (ret == SUCCESS && port == 0) {
        // Cleared so that the mode 2 text cannot show an errno left from earlier work.
        errno = 0;
        port = nfs_getport(addr, NFS_PROGRAM, static_cast<uint32_t>(gconfig.nfsversion),
                           v4 ? IPPROTO_TCP : IPPROTO_UDP, gconfig.itimeout);
        CheckSignal();
        if (port == 0) ret = connect_error(2, nullptr, errtext);
    }
    if (ret == SUCCESS) ret = resolve(&addr, port, errtext);
    if (ret == SUCCESS) {
        gpnfsclient = nfs_client_create(
            addr, NFS_PROGRAM, static_cast<uint32_t>(gconfig.nfsversion), v4, gconfig.itimeout);
        CheckSignal();
        if (gpnfsclient == nullptr) ret = connect_error(0, nullptr, errtext);
    }
    if (ret == SUCCESS) {
        // NULL takes no arguments and returns no results, so the RPC status alone decides the
        // check.
        const enum clnt_stat stat = call(gpnfsclient.get(), NFSPROC_NULL, xdr_void_proc(), nullptr,
                                         xdr_void_proc(), nullptr);
        CheckSignal();
        if (stat != RPC_SUCCESS)
            ret = call_error(stat, gpnfsclient.get(), errtext);
        else
            MONTRACE(8, "NFS NULL call answered (version %d, port %d)", gconfig.nfsversion, port);
    }
    alert(errtext);
    return ret;
}

int UmountDir() {
    // The case of NFS 4, where MountDir creates no client.
    if (gpmntclient == nullptr) return SUCCESS;
    char errtext[kErrLen] = "";
    int ret = SUCCESS;
    dirpath path = gconfig.strsharedir;
    const enum clnt_stat stat =
        call(gpmntclient.get(), MOUNTPROC_UMNT, reinterpret_cast<xdrproc_t>(xdr_dirpath), &path,
             xdr_void_proc(), nullptr);
    CheckSignal();
    // The unmount reply carries no status of its own, so only a failed call counts as an error.
    if (stat != RPC_SUCCESS) ret = call_error(stat, gpmntclient.get(), errtext);
    alert(errtext);
    return ret;
}

// Comes after UmountDir, which still needs the mount client.
int EndCheck() {
    gpmntclient.reset();
    gpnfsclient.reset();
    return 0;
}

int CheckNFS() {
    // Cleared so that an unknown version is detected below. MountDir uses the pointer without a
    // test, so it may run only after this lookup.
    gnfsverptr = nullptr;
    for (const auto& row : gnfsver)
        if (row.nfs_ver == gconfig.nfsversion) gnfsverptr = &row;
    if (gnfsverptr == nullptr) {
        MONTRACE(1, "nfs version error(%d)", gconfig.nfsversion);
        return PARAM_ERR;
    }
    int ret;
    if (gconfig.method != 0) {
        ret = ExportDir();
        if (ret == SUCCESS) DelTempFile("nfsw", gmonname);
    } else {
        ret = MountDir();
        if (ret == SUCCESS) {
            const int check = DoCheck();
            // Runs even when the check failed, so that a successful mount is followed by an
            // unmount request. The check's error takes precedence; the unmount's result counts
            // only if the check passed.
            const int umount = UmountDir();
            ret = check != SUCCESS ? check : umount;
            if (ret == SUCCESS) DelTempFile("nfsw", gmonname);
        }
    }
    EndCheck();
    return ret;
}
