// The mount protocol's types as the NFS monitor sends and reads them, over the RPC
// library's XDR primitives. The lists are walked in loops, not by recursion, so that a
// long list from a server cannot exhaust the stack.
#pragma once

#include <rpc/rpc.h>

#define MOUNTPROG 100005
#define NFS_PROGRAM 100003
#define MOUNTPROC_NULL 0
#define MOUNTPROC_MNT 1
#define MOUNTPROC_UMNT 3
#define MOUNTPROC_EXPORT 5
#define NFSPROC_NULL 0
#define MNTPATHLEN 1024
#define MNTNAMLEN 255
#define FHSIZE 32
#define FHSIZE3 64

typedef char* dirpath;
typedef char* name;

// A mount reply: its status and, when 0, the file handle (fixed 32 bytes for mount
// version 1 and 2, counted up to 64 bytes for version 3). `version` picks the form.
struct fhstatus {
    u_int fhs_status;
    u_int version;
    u_int fh_len;
    char fh_handle[FHSIZE3];
};

struct groupnode {
    name gr_name;
    groupnode* gr_next;
};
typedef groupnode* groups;

struct exportnode {
    dirpath ex_dir;
    groups ex_groups;
    exportnode* ex_next;
};
typedef exportnode* exports;

extern "C" {
bool_t xdr_dirpath(XDR* xdrs, dirpath* objp);
bool_t xdr_name(XDR* xdrs, name* objp);
bool_t xdr_fhandle(XDR* xdrs, fhstatus* objp);
bool_t xdr_fhstatus(XDR* xdrs, fhstatus* objp);
bool_t xdr_groupnode(XDR* xdrs, groupnode* objp);
bool_t xdr_groups(XDR* xdrs, groups* objp);
bool_t xdr_exportnode(XDR* xdrs, exportnode* objp);
bool_t xdr_exports(XDR* xdrs, exports* objp);
}

// xdr_void as the calls take it (its declaration has no parameters).
inline xdrproc_t xdr_void_proc() {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
}

// The text of an NFS status: the system's text for its error number, or
// "unknown nfs status return value: %d".
const char* nfs_strerror(int status);
