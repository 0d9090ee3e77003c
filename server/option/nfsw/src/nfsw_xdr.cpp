// XDR routines of the mount protocol (RFC 1094 and RFC 1813, appendix I) and the NFS
// status texts.
#include "nfsw_xdr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Node>
Node* new_node() {
    return static_cast<Node*>(std::calloc(1, sizeof(Node)));
}

}  // namespace

extern "C" bool_t xdr_dirpath(XDR* xdrs, dirpath* objp) {
    return xdr_string(xdrs, objp, MNTPATHLEN);
}

extern "C" bool_t xdr_name(XDR* xdrs, name* objp) {
    return xdr_string(xdrs, objp, MNTNAMLEN);
}

extern "C" bool_t xdr_fhandle(XDR* xdrs, fhstatus* objp) {
    if (objp->version < 3) {
        if (xdrs->x_op == XDR_DECODE) objp->fh_len = FHSIZE;
        return xdr_opaque(xdrs, objp->fh_handle, FHSIZE);
    }
    char* handle = objp->fh_handle;
    return xdr_bytes(xdrs, &handle, &objp->fh_len, FHSIZE3);
}

extern "C" bool_t xdr_fhstatus(XDR* xdrs, fhstatus* objp) {
    if (!xdr_u_int(xdrs, &objp->fhs_status)) return FALSE;
    if (objp->fhs_status != 0) return TRUE;
    return xdr_fhandle(xdrs, objp);
}

extern "C" bool_t xdr_groupnode(XDR* xdrs, groupnode* objp) {
    return xdr_name(xdrs, &objp->gr_name);
}

// An optional list: a "more" word before each node and a last one of 0.
extern "C" bool_t xdr_groups(XDR* xdrs, groups* objp) {
    if (xdrs->x_op == XDR_FREE) {
        for (groupnode* node = *objp; node != nullptr;) {
            groupnode* next = node->gr_next;
            xdr_groupnode(xdrs, node);
            std::free(node);
            node = next;
        }
        *objp = nullptr;
        return TRUE;
    }
    groupnode** at = objp;
    if (xdrs->x_op == XDR_DECODE) *at = nullptr;
    for (;;) {
        bool_t more = *at != nullptr;
        if (!xdr_bool(xdrs, &more)) return FALSE;
        if (!more) return TRUE;
        if (xdrs->x_op == XDR_DECODE && (*at = new_node<groupnode>()) == nullptr) return FALSE;
        if (!xdr_groupnode(xdrs, *at)) return FALSE;
        at = &(*at)->gr_next;
    }
}

extern "C" bool_t xdr_exportnode(XDR* xdrs, exportnode* objp) {
    return xdr_dirpath(xdrs, &objp->ex_dir) && xdr_groups(xdrs, &objp->ex_groups);
}

extern "C" bool_t xdr_exports(XDR* xdrs, exports* objp) {
    if (xdrs->x_op == XDR_FREE) {
        for (exportnode* node = *objp; node != nullptr;) {
            exportnode* next = node->ex_next;
            xdr_exportnode(xdrs, node);
            std::free(node);
            node = next;
        }
        *objp = nullptr;
        return TRUE;
    }
    exportnode** at = objp;
    if (xdrs->x_op == XDR_DECODE) *at = nullptr;
    for (;;) {
        bool_t more = *at != nullptr;
        if (!xdr_bool(xdrs, &more)) return FALSE;
        if (!more) return TRUE;
        if (xdrs->x_op == XDR_DECODE && (*at = new_node<exportnode>()) == nullptr) return FALSE;
        if (!xdr_exportnode(xdrs, *at)) return FALSE;
        at = &(*at)->ex_next;
    }
}

const char* nfs_strerror(int status) {
    static const struct {
        int status;
        int err;
    } table[] = {{0, 0},       {1, EPERM},   {2, ENOENT},  {5, EIO},           {6, ENXIO},
                 {13, EACCES}, {17, EEXIST}, {19, ENODEV}, {20, ENOTDIR},      {21, EISDIR},
                 {27, EFBIG},  {28, ENOSPC}, {30, EROFS},  {63, ENAMETOOLONG}, {66, ENOTEMPTY},
                 {69, EDQUOT}, {70, ESTALE}, {71, EREMOTE}};
    for (const auto& row : table)
        if (row.status == status) return std::strerror(row.err);
    static char unknown[64];
    std::snprintf(unknown, sizeof unknown, "unknown nfs status return value: %d", status);
    return unknown;
}
