// The cluster as the clusterware sees it: node numbers are the servers' priorities in the
// node-manager segment, group members and their data come from the outside-clusterware
// group segment. Every answer is read at the call; the status poll compares what it reads
// with what it last reported and marks the members of offline servers -2.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "skgxnr_internal.h"

namespace skgxnr {
namespace {

constexpr int kOnline = 1;
// Compared with the status that shmnm_getnodestat stores; a member on a server with this status is
// marked as gone by skgxnpstat.
constexpr int kOffline = 2;

// Slots without a member hold a negative number: -1 after a deregistration, -2 when the server was
// found offline. Number 0 is a real member.
bool present(int mid) {
    return mid >= 0;
}

// A group name as the segment takes it: the caller's first 32 bytes, zero-terminated.
void group_of(char (&out)[kGroupNameLen], const text* pgroup) {
    // The last of the 32 bytes is kept for the zero, so at most 31 characters of the name are
    // used.
    copy_text(out, sizeof out, reinterpret_cast<const char*>(pgroup));
}

// It reads four bytes without asking for a length, so it may be given only the fixed data arrays
// of the records, as is done here.
void first4(const char* data, char (&out)[12]) {
    const auto* b = reinterpret_cast<const unsigned char*>(data);
    snprintf(out, sizeof out, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
}

}  // namespace

// Fills curclpnodemap by asking for the name of node i and then for the status under that name. It
// does not touch preclpnodemap, which skgxnpstat moves forward once it has reported. Any failure
// gives 5, and the entries read before it keep their new values.
int skgxnr_get_moxnodemap() {
    MLOG(32, "skgxnr_get_moxnodemap() start.");
    int r = fn.shmnm_attach();
    if (r != 0) {
        MLOG(1, "shmnm_attach() failed.(ret=%d)", r);
        return 5;
    }
    int ret = 0;
    for (int i = 0; i < curnode_clamped(); ++i) {
        char name[256] = {};
        int stat = 0;
        if ((r = fn.shmnm_getnodename(name, i)) != 0) {
            MLOG(1, "shmnm_getnodename() failed.(ret=%d)", r);
            ret = 5;
            break;
        }
        if ((r = fn.shmnm_getnodestat(name, &stat)) != 0) {
            MLOG(1, "shmnm_getnodestat() failed.(ret=%d)", r);
            ret = 5;
            break;
        }
        gskgxnrinfo.curclpnodemap[i] = stat;
        // The comparison serves the log only. Within one waiting poll the same change is logged in
        // each round, as the previous map is not updated until the poll ends.
        if (stat != gskgxnrinfo.preclpnodemap[i]) {
            MLOG(4, "MOX node stat change %s:%02d->%02d.", name, gskgxnrinfo.preclpnodemap[i],
                 stat);
        }
    }
    // The read errors leave the loop by break and not by return, so that this detach runs for them
    // too.
    if ((r = fn.shmnm_detach()) != 0) {
        MLOG(1, "shmnm_detach() failed.(ret=%d)", r);
        ret = 5;
    }
    MLOG(32, "skgxnr_get_moxnodemap(ret=%d) end.", ret);
    return ret;
}

// Reads the member number of each current server for the group named in info and builds the member
// bitmap from them. Results are 0, 3 for a segment error and 4 when the group number cannot be
// had; skgxnqgrp relies on 4 being separate.
int skgxnr_get_cssnodemap(SKGXNR_NODEINFO* info) {
    int r = fn.shmosm_attach();
    if (r != 0) {
        MLOG(1, "shmosm_attach() failed.(ret=%d)", r);
        return 3;
    }
    int gid = 0;
    if ((r = fn.shmosm_getgid(info->groupname, &gid)) != 0) {
        MLOG(1, "shmosm_getgid() failed.(ret=%d)", r);
        fn.shmosm_detach();
        return 4;
    }
    // The previous map belongs to the one group this process registered, so comparing another
    // group with it would log changes that did not happen.
    const bool mine = strncmp(info->groupname, gskgxnrinfo.groupname, kGroupNameLen) == 0;
    bool changed = false;
    // The numbers are gathered here first. info is filled only after the last read and the detach
    // worked, so a failed call leaves the caller's maps unchanged.
    int mids[kMaxServers];
    for (int i = 0; i < curnode_clamped(); ++i) {
        if ((r = fn.shmosm_getmemberid(gid, i, &mids[i])) != 0) {
            MLOG(1, "shmosm_getmemberid() failed.(ret=%d)", r);
            fn.shmosm_detach();
            return 3;
        }
    }
    if ((r = fn.shmosm_detach()) != 0) {
        MLOG(1, "shmosm_detach() failed.(ret=%d)", r);
        return 3;
    }
    for (int i = 0; i < curnode_clamped(); ++i) {
        info->curcssnodemap[i] = mids[i];
        if (mine && mids[i] != gskgxnrinfo.precssnodemap[i]) {
            MLOG(4, "CSS node stat change svrid[%02d]:%02d->%02d.", i, gskgxnrinfo.precssnodemap[i],
                 mids[i]);
            changed = true;
        }
    }
    memset(info->bitvecmap, 0, sizeof info->bitvecmap);
    // Bit j of the map stands for member number j, not for a server: member 10 sets bit 2 of byte
    // 1, which is 0x04. Numbers at or above the group size are left out, and the negative marks
    // match no j. One slot holding j is enough, hence the break.
    for (int j = 0; j < maxgrpid_clamped(); ++j) {
        for (int i = 0; i < curnode_clamped(); ++i) {
            if (mids[i] == j) {
                info->bitvecmap[j / 8] |= static_cast<unsigned char>(1u << (j % 8));
                break;
            }
        }
    }
    if (changed) {
        MLOG(4, "bitvec[0x%02x,0x%02x,0x%02x,0x%02x].", info->bitvecmap[0], info->bitvecmap[1],
             info->bitvecmap[2], info->bitvecmap[3]);
    }
    return 0;
}

// Option 1 reads the private data, any other option the public data. Results are 0, 1 when no
// server holds the member number, 2 when the caller's buffer is too small, 3 for a segment error
// and 4 when the group number cannot be had. The data lands in info's own buffers; copying it on
// is left to read_data.
int skgxnr_get_data(SKGXNR_DATAINFO* info, int option) {
    // The sizes go in as the room in the two buffers and are read after the call as the length of
    // the data.
    info->prsz = kPriDataMax;
    info->pbsz = kPubDataMax;
    int r = fn.shmosm_attach();
    if (r != 0) {
        MLOG(1, "shmosm_attach() failed.(ret=%d)", r);
        return 3;
    }
    int ret = 0;
    int gid = 0;
    int server = -1;
    if ((r = fn.shmosm_getgid(info->groupname, &gid)) != 0) {
        MLOG(1, "shmosm_getgid() failed.(ret=%d)", r);
        ret = 4;
    }
    // The segment keeps data by server, while callers ask by member number, so the slot is
    // searched first. With slots 4, -1 and 7, member 7 is on server 2. The condition on ret also
    // skips the search when the group was not found.
    for (int i = 0; ret == 0 && i < curnode_clamped(); ++i) {
        int mid = -1;
        if ((r = fn.shmosm_getmemberid(gid, i, &mid)) != 0) {
            MLOG(1, "shmosm_getmemberid() failed.(ret=%d)", r);
            ret = 3;
        } else if (mid == info->membrid) {
            server = i;
            break;
        }
    }
    if (ret == 0 && server < 0) {
        MLOG(1, "Invalid memno.(memno=%d)", info->membrid);
        ret = 1;
    }
    if (ret == 0 && option == 1) {
        if ((r = fn.shmosm_getpridata(gid, server, info->prdata, &info->prsz)) != 0) {
            MLOG(1, "shmosm_getpridata() failed.(ret=%d)", r);
            ret = 3;
        } else if (info->bufsz < info->prsz) {
            MLOG(1, "skgxnprdata: the buf size is too small.(prsz=%d,bufsz=%d)", info->prsz,
                 info->bufsz);
            ret = 2;
        }
    } else if (ret == 0) {
        if ((r = fn.shmosm_getpubdata(gid, server, info->pbdata, &info->pbsz)) != 0) {
            MLOG(1, "shmosm_getpubdata() failed.(ret=%d)", r);
            ret = 3;
        } else if (info->bufsz < info->pbsz) {
            MLOG(1, "skgxnpbdata: the buf size is too small.(pbsz=%d,bufsz=%d)", info->pbsz,
                 info->bufsz);
            ret = 2;
        }
    }
    if ((r = fn.shmosm_detach()) != 0) {
        MLOG(1, "shmosm_detach() failed.(ret=%d)", r);
        ret = 3;
    }
    return ret;
}

// Writes one server's member number and data into every group of the segment. The group name in
// the record is only logged, so it cannot limit the call to one group. skgxnpstat uses it to mark
// an offline server, which is gone from all groups at once. The second parameter is not used.
int skgxnr_shmosm(MOX_OCW_MINFO info, int) {
    char pri[12], pub[12];
    first4(info.pridata, pri);
    first4(info.pubdata, pub);
    MLOG(8,
         "skgxnr_shmosm(svid=%d,mid=%d,grpname=%.32s,pridata=0x%s,prilen=%d,pubdata=0x%s,"
         "publen=%d) start.",
         info.svid, info.mid, info.grpname, pri, info.prisize, pub, info.pubsize);
    int r = fn.shmosm_attach();
    if (r != 0) {
        MLOG(1, "shmosm_attach() failed.(ret=%d)", r);
        return 3;
    }
    int ret = 0;
    int groups = 0;
    const char zeros[kPubDataMax] = {};
    // A size outside the buffer counts as no data, which keeps the writes below within the
    // record's arrays.
    const int prisize = info.prisize < 0 || info.prisize > kPriDataMax ? 0 : info.prisize;
    const int pubsize = info.pubsize < 0 || info.pubsize > kPubDataMax ? 0 : info.pubsize;
    if ((r = fn.shmosm_getcurgrpnum(&groups)) != 0) {
        MLOG(1, "shmosm_getcurgrpnum() failed.(ret=%d)", r);
        ret = 3;
    }
    // Groups are handled in order and the first failure stops the loop, so the groups before it
    // are already changed when 3 is returned.
    for (int g = 0; ret == 0 && g < groups; ++g) {
        const char* what = nullptr;
        if ((r = fn.shmosm_setmemberid(g, info.svid, info.mid)) != 0) {
            what = "shmosm_setmemberid";
        } else if ((r = fn.shmosm_setpridata(g, info.svid, zeros, kPriDataMax)) != 0 ||
                   (r = fn.shmosm_setpridata(g, info.svid, info.pridata, prisize)) != 0) {
            what = "shmosm_setpridata";
        } else if ((r = fn.shmosm_setpubdata(g, info.svid, zeros, kPubDataMax)) != 0 ||
                   (r = fn.shmosm_setpubdata(g, info.svid, info.pubdata, pubsize)) != 0) {
            what = "shmosm_setpubdata";
        }
        if (what != nullptr) {
            MLOG(1, "%s() failed.(ret=%d)", what, r);
            ret = 3;
        }
    }
    if ((r = fn.shmosm_detach()) != 0) {
        MLOG(1, "shmosm_detach() failed.(ret=%d)", r);
        ret = 3;
    }
    return ret;
}

}  // namespace skgxnr

using namespace skgxnr;

// The answer is the server number kept in the process state, so no segment is attached. The
// parameters are checked after bind(), which lets fail_arg write the failures to the main log.
boolean skgxnqcnum(slos* ose, skgxncx* ctx, ub4* nodenum, skgxnext*, ub4) {
    if (ose == nullptr) return 0;
    clear_err(ose);
    if (!bind()) return 0;
    XLOG(8, "() start.");
    MLOG(8, "skgxnqcnum() start.");
    if (ctx == nullptr) {
        fail_arg(ose, 4, 0, "skgxnqcnum: bad context parameter", "skgxnqcnum_1");
        return 0;
    }
    if (nodenum == nullptr) {
        fail_arg(ose, 4, 0, "skgxnqcnum: bad nodenum parameter", "skgxnqcnum_2");
        return 0;
    }
    skgxn_tracev(ctx, 0x20000, "SKGXNQCNUM: query local node number\n");
    *nodenum = ub4(gskgxnrinfo.mysvrid);
    skgxn_tracev(ctx, 0x20000, "SKGXNQCNUM: local node num = %d\n", gskgxnrinfo.mysvrid);
    XLOG(8, "(ret=%d,nodenum=%d) end.", 1, gskgxnrinfo.mysvrid);
    MLOG(8, "skgxnqcnum(ret=%d,nodenum=%d) end.", 1, gskgxnrinfo.mysvrid);
    return 1;
}

boolean skgxnqvnds(slos* ose, skgxncx*, ub4* node_vect, size_t vect_size, size_t* num_nodes,
                   skgxnext*, ub4) {
    if (ose == nullptr) return 0;
    clear_err(ose);
    if (node_vect == nullptr) {
        slosFillErr(ose, 4, 0, "skgxnqvnds: bad node_vect parameter", "skgxnqvnds_1");
        return 0;
    }
    if (num_nodes == nullptr) {
        slosFillErr(ose, 4, 0, "skgxnqvnds: bad num_nodes parameter", "skgxnqvnds_2");
        return 0;
    }
    if (!bind()) return 0;
    XLOG(8, "(vect_size=%d) start.", int(vect_size));
    MLOG(8, "skgxnqvnds(vect_size=%d) start.", int(vect_size));
    ub4 nodes[kMaxServers];
    // The vector gets the numbers 0 to 31 whatever the cluster looks like. Only the first
    // *num_nodes of them count.
    for (int i = 0; i < kMaxServers; ++i) nodes[i] = ub4(i);
    // vect_size counts elements, not bytes. Fewer than 32 is refused even if the cluster has fewer
    // servers, because the copy below writes all 32.
    if (vect_size < kMaxServers) {
        MLOG(1, "vect_size < sizeof(node_num) / sizeof(ub4)vect_size=%d,sizeof(node_num)=%d",
             int(vect_size), int(sizeof nodes));
        slosFillErr(ose, 5, 0, "vect_size < sizeof(node_num) / sizeof(ub4)", "skgxnqvnds_1");
        return 0;
    }
    memcpy(node_vect, nodes, sizeof nodes);
    int r = fn.shmnm_attach();
    if (r != 0) {
        MLOG(1, "shmnm_attach() failed.(ret=%d)", r);
        return 0;
    }
    int cur = 0, type = 0, rsc = 0;
    r = fn.shmnm_getcurvalue(&cur, &type, &rsc);
    if (r != 0) MLOG(1, "shmnm_getcurvalue() failed.(ret=%d)", r);
    // The detach runs even if the read failed, and the read's error is kept when both fail.
    if (const int d = fn.shmnm_detach(); d != 0) {
        MLOG(1, "shmnm_detach() failed.(ret=%d)", d);
        if (r == 0) r = d;
    }
    if (r != 0) return 0;
    // This is more than an answer: curnode is the base of curnode_clamped(), so the loops over the
    // servers in both the registration and the status poll follow the value stored here.
    gskgxnrinfo.curnode = cur;
    MLOG(4, "CURNODE=%d", cur);
    *num_nodes = size_t(cur);
    XLOG(8, "(ret=%d,num_nodes=%d) end.", 1, cur);
    MLOG(8, "skgxnqvnds(ret=%d,num_nodes=%d) end.", 1, cur);
    return 1;
}

boolean skgxnqname(slos* ose, skgxncx* ctx, ub4 node_num, text* name, size_t bufsz, size_t* namel,
                   skgxnext*, ub4) {
    if (ose == nullptr) return 0;
    clear_err(ose);
    if (ctx == nullptr) {
        slosFillErr(ose, 4, 0, "skgxnqcname: bad context parameter", "skgxnqcname_1");
        return 0;
    }
    if (!bind()) return 0;
    XLOG(8, "(node_num=%u) start.", node_num);
    MLOG(8, "skgxnqname(node_num=%u) start.", node_num);
    skgxn_tracev(ctx, 0x20000, "SKGXNQCNAME: query name of node %d\n", int(node_num));
    if (fn.shmnm_attach() != 0) {
        fail_arg(ose, 5, 0, "shmnm_attach failed", "skgxnqcname_2");
        return 0;
    }
    char node[256] = {};
    // The segment takes a signed index. A number above 0x7fffffff would turn negative, so it is
    // treated as an unknown node without a lookup.
    const int r = node_num > 0x7fffffffu ? -1 : fn.shmnm_getnodename(node, int(node_num));
    // The segment is let go before the result of the lookup is judged, so that no return below
    // leaves it attached.
    const int d = fn.shmnm_detach();
    if (r != 0) {
        fail_arg(ose, 7, 0, "shmnm_getnodename failed", "skgxnqcname_3");
        return 0;
    }
    if (d != 0) {
        fail_arg(ose, 5, 0, "shmnm_detach failed", "skgxnqcname_4");
        return 0;
    }
    // The name is treated as a string from here on, so a zero is forced into the last byte in case
    // the segment filled the whole buffer.
    node[sizeof node - 1] = '\0';
    if (namel == nullptr) {
        MLOG(1, "skgxnqcname: bad namel parameter.");
        slosFillErr(ose, 4, 0, "skgxnqcname: bad namel parameter", "skgxnqcname_6");
        return 0;
    }
    // The length goes out before the size is tested, so a caller whose buffer is too small learns
    // what it needs. For a name of 5 characters a buffer of 4 fails, one of 5 gets the bare
    // characters, and one of 6 or more gets the zero as well.
    const size_t len = strlen(node);
    *namel = len;
    // A null buffer answers the length only, whatever its size claims.
    if (name != nullptr && bufsz < len) {
        MLOG(1, "bufsz < strlen(nodename).");
        slosFillErr(ose, 6, 0, "bufsz < strlen(nodename)", "skgxnqcname_5");
        return 0;
    }
    if (name != nullptr) {
        // A buffer of exactly the name's length takes it without the terminating zero.
        memcpy(name, node, bufsz > len ? len + 1 : len);
        skgxn_tracev(ctx, 0x20000, "SKGXNQCNAME: node name = %s\n", node);
    }
    XLOG(8, "(ret=%d,namel=%d) end.", 1, int(len));
    MLOG(8, "skgxnqname(ret=%d,namel=%d) end.", 1, int(len));
    return 1;
}

// The reverse of skgxnqname: a node's number is its priority in the node-manager segment, so
// looking up the priority by name gives the number that skgxnqname takes.
boolean skgxnqanum(slos* ose, skgxncx* ctx, const text* name, ub4* node_num, skgxnext*, ub4) {
    if (ose == nullptr) return 0;
    clear_err(ose);
    if (ctx == nullptr) {
        slosFillErr(ose, 4, 0, "skgxnqanum: bad context parameter", "skgxnqanum_1");
        return 0;
    }
    if (node_num == nullptr) {
        slosFillErr(ose, 4, 0, "skgxnqanum: bad node_num parameter", "skgxnqanum_2");
        return 0;
    }
    if (name == nullptr) {
        slosFillErr(ose, 4, 0, "skgxnqanum: bad name parameter", "skgxnqanum_3");
        return 0;
    }
    if (!bind()) return 0;
    const char* cname = reinterpret_cast<const char*>(name);
    XLOG(8, "(name=%.255s) start.", cname);
    MLOG(8, "skgxnqanum(name=%.255s) start.", cname);
    skgxn_tracev(ctx, 0x20000, "SKGXNQANUM: query node num of node (%.60s)\n", cname);
    if (fn.shmnm_attach() != 0) {
        fail_arg(ose, 5, 0, "shmnm_attach failed", "skgxnqanum_2");
        return 0;
    }
    int pri = -1;
    // Server names hold at most 255 characters: a longer name is no server's.
    const int r = strnlen(cname, 256) > 255 ? -1 : fn.shmnm_getnodepri(cname, &pri);
    // As in skgxnqname, the detach comes before either result is looked at, and a failed lookup is
    // reported ahead of a failed detach.
    const int d = fn.shmnm_detach();
    if (r != 0) {
        fail_arg(ose, 7, 0, "shmnm_getnodepri failed", "skgxnqanum_3");
        return 0;
    }
    if (d != 0) {
        fail_arg(ose, 5, 0, "shmnm_detach failed", "skgxnqanum_4");
        return 0;
    }
    *node_num = ub4(pri);
    skgxn_tracev(ctx, 0x20000, "SKGXNQANUM: node num = %d\n", pri);
    XLOG(8, "(ret=%d,node_num=%d) end.", 1, pri);
    MLOG(8, "skgxnqanum(ret=%d,node_num=%d) end.", 1, pri);
    return 1;
}

boolean skgxnqgrp(slos* ose, skgxncx* ctx, const text* pgroup, skgxnmap* memmap, skgxnext*, ub4) {
    if (ose == nullptr) return 0;
    clear_err(ose);
    if (!bind()) return 0;
    XLOG(8, "() start.");
    MLOG(8, "skgxnqgrp() start.");
    if (ctx == nullptr) {
        fail_arg(ose, 4, 0, "skgxnqgrp: bad parameter ctx (NULL)", "skgxnqgrp_1");
        return 0;
    }
    // Only this one bit of the state is needed for a query, whereas skgxnreg accepts either of two
    // bits.
    if ((ctx->state_skgxncx & 0x0100) == 0) {
        fail_arg(ose, 2, 0, "skgxnqgrp: skgxncx has not been initialized", "skgxnqgrp_2");
        return 0;
    }
    if (pgroup == nullptr) {
        fail_arg(ose, 4, 0, "skgxnqgrp: bad parameter pgroup (NULL)", "skgxnqgrp_3");
        return 0;
    }
    if (memmap == nullptr) {
        fail_arg(ose, 4, 0, "skgxnqgrp: bad parameter memmap (NULL)", "skgxnqgrp_4");
        return 0;
    }
    SKGXNR_NODEINFO info{};
    group_of(info.groupname, pgroup);
    const int r = skgxnr_get_cssnodemap(&info);
    // Result 4 is let through: a group that the segment does not know is answered as a group
    // without members, not as an error.
    if (r != 0 && r != 4) {
        MLOG(1, "skgxnr_get_cssnodemap() failed.(ret=%d)", r);
        slosFillErr(ose, 5, 0, "skgxnr_get_cssnodemap failed", "skgxnqgrp_3");
        return 0;
    }
    MLOG(8, "skgxnr_get_cssnodemap() succeded.(ret=%d)", r);
    if (r == 4) memset(info.bitvecmap, 0, sizeof info.bitvecmap);
    // A map without a bit buffer is accepted and simply not filled. A buffer that is given must
    // have room for 4 bytes.
    if (memmap->grpbits_skgxnmap != nullptr) {
        memcpy(memmap->grpbits_skgxnmap, info.bitvecmap, sizeof info.bitvecmap);
    }
    XLOG(8, "(ret=%d) end.", 1);
    MLOG(8, "skgxnqgrp(ret=%d) end.", 1);
    return 1;
}

namespace {

// Reads one member's data into the caller's buffer; category 7 for every failure.
boolean read_data(slos* ose, const char* group, ub4 memno, ub1* out, size_t bufsz, size_t* len,
                  int option, const char* location) {
    SKGXNR_DATAINFO info{};
    copy_text(info.groupname, sizeof info.groupname, group);
    info.membrid = int(memno);
    // The size is carried as an int from here on. A larger value is cut to the highest int, since
    // a plain conversion could make it negative and every read would then fail as too small.
    info.bufsz = bufsz > 0x7fffffff ? 0x7fffffff : int(bufsz);
    const int r = skgxnr_get_data(&info, option);
    // A buffer that is too small ends here as well, and neither the buffer nor *len has been
    // written. The log has the exact result code.
    if (r != 0) {
        MLOG(1, "skgxnr_get_data() failed.(ret=%d)", r);
        slosFillErr(ose, 7, 0, "skgxnr_get_data failed", location);
        return 0;
    }
    const char* data = option == 1 ? info.prdata : info.pbdata;
    const int size = option == 1 ? info.prsz : info.pbsz;
    // This cannot pass the end of the caller's buffer, because skgxnr_get_data returned 2 if bufsz
    // was below the size.
    memcpy(out, data, size_t(size));
    *len = size_t(size);
    char head[12];
    // The log text is made from info's own array and not from the caller's buffer, which may be
    // shorter than the four bytes read.
    first4(data, head);
    XLOG(8, "(ret=%d,%s=0x%s) end.", 1, option == 1 ? "prdata" : "pbdata", head);
    MLOG(8, "%s(ret=%d,%s=0x%s) end.", option == 1 ? "skgxnprdata" : "skgxnpbdata", 1,
         option == 1 ? "prdata" : "pbdata", head);
    return 1;
}

}  // namespace

// Public data is asked for by group name, so the caller needs no registration in the group;
// private data needs a handle.
boolean skgxnpbdata(slos* ose, skgxncx* ctx, const text* pgroup, ub4 memno, ub1* public_data,
                    size_t bufsz, size_t* len, skgxnext*, ub4) {
    if (ose == nullptr) return 0;
    clear_err(ose);
    if (ctx == nullptr || pgroup == nullptr) {
        slosFillErr(ose, 4, 0, "skgxnpbdata: invalid ctx and/or pgroup param", "skgxnpbdata1");
        return 0;
    }
    if (len == nullptr) {
        slosFillErr(ose, 4, 0, "skgxnpbdata: invalid len param (NULL)", "skgxnpbdata2");
        return 0;
    }
    if (public_data == nullptr) {
        slosFillErr(ose, 4, 0, "skgxnpbdata: invalid public_data param (NULL)", "skgxnpbdata3");
        return 0;
    }
    if (!bind()) return 0;
    char group[kGroupNameLen];
    group_of(group, pgroup);
    XLOG(8, "(grpname=%s,memno=%u) start.", group, memno);
    MLOG(8, "skgxnpbdata(grpname=%s,memno=%u) start.", group, memno);
    return read_data(ose, group, memno, public_data, bufsz, len, 0, "skgxnpbdata3");
}

boolean skgxnprdata(slos* ose, skgxnghdl* group_hdl, ub4 memno, ub1* private_data, size_t bufsz,
                    size_t* len, skgxnext*, ub4) {
    if (ose == nullptr) return 0;
    clear_err(ose);
    if (!bind()) return 0;
    char group[kGroupNameLen] = {};
    if (group_hdl == nullptr) {
        XLOG(8, "(grpname=NULL,memno=%u) start.", memno);
        MLOG(8, "skgxnprdata(grpname=NULL,memno=%u) start.", memno);
        fail_arg(ose, 4, 0, "skgxnprdata: invalid group_hdl param (NULL)", "skgxnprda_1");
        return 0;
    }
    // The segment is searched by full name, so a name longer than 18 characters is completed from
    // the registration first.
    handle_group(group_hdl, group);
    XLOG(8, "(grpname=%s,memno=%u) start.", group, memno);
    MLOG(8, "skgxnprdata(grpname=%s,memno=%u) start.", group, memno);
    if (len == nullptr) {
        fail_arg(ose, 4, 0, "skgxnprdata: invalid len param (NULL)", "skgxnprda_2");
        return 0;
    }
    if (private_data == nullptr) {
        fail_arg(ose, 4, 0, "skgxnprdata: invalid private_data param (NULL)", "skgxnprda_3");
        return 0;
    }
    return read_data(ose, group, memno, private_data, bufsz, len, 1, "skgxnprda_3");
}

// One round refreshes the server states, marks members of offline servers, reads the member
// numbers and compares them with those last reported. That order lets a server failure show up as
// a membership change in the same round. The maps live in the process state, so there is one
// history for the whole process, not one for each handle.
skgxnge skgxnpstat(slos* ose, skgxnghdl* group_hdl, skgxnmap* memmap, sb4 wait_time, skgxnext*,
                   ub4) {
    if (ose == nullptr) return skgxngeERR;
    clear_err(ose);
    if (group_hdl == nullptr || memmap == nullptr) {
        slosFillErr(ose, 4, 0, "skgxnpstat: invalid parameters", "skgxnpstat_1");
        return skgxngeERR;
    }
    if ((group_hdl->flags_skgxnghdl & 1) == 0) {
        slosFillErr(ose, 4, 0, "skgxnpstat: not registered", "skgxnpstat_3");
        return skgxngeERR;
    }
    if (!bind()) return skgxngeNUL;
    const char* gname = reinterpret_cast<const char*>(group_hdl->grpname_skgxnghdl);
    XLOG(8, "(gname=%.18s,wait_time=%d) start.", gname, wait_time);
    MLOG(32, "skgxnpstat(gname=%.18s,wait_time=%d) start.", gname, wait_time);
    SKGXNR_NODEINFO info{};
    // The group polled is the one in the process state, since the handle may hold a shortened
    // name. The handle's own text is used only for the log.
    copy_text(info.groupname, sizeof info.groupname, gskgxnrinfo.groupname);
    skgxnge event = skgxngeNUL;
    bool failed = false;
    // The first round runs without a pause, and sleeps counts the pauses of 100 ms taken so far.
    for (int sleeps = 0;; ++sleeps) {
        if (skgxnr_get_moxnodemap() != 0) {
            slosFillErr(ose, 5, 0, "skgxnr_get_moxnodemap failed", "");
            failed = true;
            break;
        }
        for (int i = 0; i < curnode_clamped() && !failed; ++i) {
            // The member numbers tested here are those of the previous round, as the new ones are
            // read further down. Once the mark has been read back as -2 the slot no longer counts
            // as present, so an offline server is not written again in each round.
            if (gskgxnrinfo.curclpnodemap[i] == kOffline && present(gskgxnrinfo.curcssnodemap[i])) {
                MOX_OCW_MINFO gone{};
                gone.svid = i;
                gone.mid = -2;
                // The record holds no data, so the member's private and public data are zeroed
                // along with the mark.
                if (skgxnr_shmosm(gone, 3) != 0) {
                    slosFillErr(ose, 5, 0, "skgxnr_shmosm failed", "");
                    failed = true;
                }
            }
        }
        if (failed) break;
        if (skgxnr_get_cssnodemap(&info) != 0) {
            slosFillErr(ose, 5, 0, "skgxnr_get_cssnodemap failed", "");
            failed = true;
            break;
        }
        for (int i = 0; i < curnode_clamped(); ++i) {
            gskgxnrinfo.curcssnodemap[i] = info.curcssnodemap[i];
            const int before = gskgxnrinfo.precssnodemap[i];
            const int now = info.curcssnodemap[i];
            // Only a change with a real member on one side counts: 2 to -2 and -1 to 2 do, -1 to
            // -2 does not. The loop stops at the first such change, so later slots keep their old
            // number in the current map. If the slots go from 0, -1, -1 to 0, 1, 2, this call
            // reports slot 1 and the next call reports slot 2.
            if (now != before && (present(now) || present(before))) {
                MLOG(4, "Membersip Chnaged.(retc=skgxngeRCFG)");
                event = skgxngeRCFG;
                break;
            }
        }
        // wait_time is counted in hundredths of a second, ten for each pause. Zero makes a single
        // round and a negative value waits until something changes. With 30 the test 30 < 10 *
        // sleeps first holds at 4, so the poll gives up after four pauses.
        if (event == skgxngeRCFG || wait_time == 0 || (wait_time > 0 && wait_time < 10 * sleeps)) {
            break;
        }
        usleep(100 * 1000);
    }
    // A failed poll returns before the previous maps are moved forward, so a change it has seen
    // but not reported is found again by the next call.
    if (failed) {
        slosFillErr(ose, 1, 0, "skgxnpstat: internal error", "skgxnpstat_4");
        MLOG(32, "skgxnpstat(ret=%d) end.", int(skgxngeERR));
        return skgxngeERR;
    }
    // The bitmap is handed over even when nothing changed, and it already covers all slots,
    // including changes that a later call will report.
    if (memmap->grpbits_skgxnmap != nullptr) {
        memcpy(memmap->grpbits_skgxnmap, info.bitvecmap, sizeof info.bitvecmap);
    }
    // Only here does the current state become the reported one. Doing it earlier would make a
    // change vanish before the caller heard of it.
    for (int i = 0; i < curnode_clamped(); ++i) {
        gskgxnrinfo.precssnodemap[i] = gskgxnrinfo.curcssnodemap[i];
        gskgxnrinfo.preclpnodemap[i] = gskgxnrinfo.curclpnodemap[i];
    }
    XLOG(8, "(ret=%d) end.", int(event));
    MLOG(32, "skgxnpstat(ret=%d) end.", int(event));
    return event;
}
