// Registration of a clusterware process as a member of a group: the group gets its entry
// in this server's group segment, the member number is chosen against the members there,
// the process is recorded for the process monitor, and the membership record goes to this
// server's control daemon, which stores it on every server that is not offline. The call
// returns once the status poll has seen the group reconfigured. Deregistration undoes the
// process record and sends member number -1.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "skgxnr_internal.h"

namespace skgxnr {

// The handle keeps only the first 18 characters, so a longer name has to be completed from the
// process state before it can find its segment entry. With "CLUSTERDATABASE_GROUP1" registered,
// the handle holds "CLUSTERDATABASE_GR"; the prefix matches and the whole registered name is
// copied out. A kept name shorter than 18 characters was never cut and is used as it is, as is an
// 18-character one that the registered name does not begin with.
const char* handle_group(const skgxnghdl* hdl, char (&out)[kGroupNameLen]) {
    char kept[kHandleNameLen + 1];
    copy_text(kept, sizeof kept, reinterpret_cast<const char*>(hdl->grpname_skgxnghdl));
    const size_t n = strlen(kept);
    if (n == kHandleNameLen && strncmp(gskgxnrinfo.groupname, kept, n) == 0) {
        copy_text(out, sizeof out, gskgxnrinfo.groupname);
    } else {
        copy_text(out, sizeof out, kept);
    }
    return out;
}

namespace {

// Hex text of the first four bytes, for log lines only. Missing bytes show as zeros: two bytes 41
// 42 give "41420000", and a null pointer gives "00000000". The output needs nine bytes, eight
// digits and the zero.
void first4(const void* data, size_t len, char (&out)[12]) {
    unsigned char b[4] = {};
    if (data != nullptr) memcpy(b, data, len < 4 ? len : 4);
    snprintf(out, sizeof out, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
}

// 0 the number is free; 1 it is taken and *out is a free one; 2 none is free; 3 a read
// failed.
int skgxnr_check_memberid(int gid, int check, int* out) {
    // The check only reads the segment and reserves nothing, and the caller must already be
    // attached to it. skgxnreg treats result 1 in two ways: with no particular number wanted it
    // takes the one in *out, with an explicit number it fails.
    MLOG(8, "skgxnr_check_memberid(gid=%d,chkid=%d) start.", gid, check);
    const int cur = curnode_clamped();
    const int max = gskgxnrinfo.maxnode < 0 ? 0 : gskgxnrinfo.maxnode;
    int ret = 0;
    bool taken = false;
    // First pass: look for the wanted number in the slots of the current servers, one member
    // number to a server. A read failure ends the pass with 3, which also keeps the second pass
    // from running.
    for (int s = 0; s < cur && !taken; ++s) {
        int mid = -1;
        if (const int r = fn.shmosm_getmemberid(gid, s, &mid); r != 0) {
            MLOG(1, "shmosm_getmemberid() failed.(ret=%d)", r);
            ret = 3;
            break;
        }
        taken = mid == check;
    }
    *out = check;
    if (ret == 0 && !taken) {
        MLOG(4, "member id is %d.", check);
    } else if (ret == 0) {
        // Second pass: ret stays 2 while the search goes on, so the loop ends by itself once a
        // number is found (1) or a read fails (3). Candidates are tried from 0 upwards and each is
        // compared with the slots of all maxnode servers. If three current servers hold 0, 1 and
        // -1 and 0 was wanted, then 0 and 1 are held and *out becomes 2.
        ret = 2;
        for (int n = 0; n < cur && ret == 2; ++n) {
            bool held = false;
            for (int s = 0; s < max && !held; ++s) {
                int mid = -1;
                if (const int r = fn.shmosm_getmemberid(gid, s, &mid); r != 0) {
                    MLOG(1, "shmosm_getmemberid() failed.(ret=%d)", r);
                    ret = 3;
                    break;
                }
                held = mid == n;
            }
            if (ret == 2 && !held) {
                MLOG(4, "member id can be %d, not %d", n, check);
                *out = n;
                ret = 1;
            }
        }
        if (ret == 2) MLOG(1, "too many members to add.(num=%d)", cur);
    }
    MLOG(8, "skgxnr_check_memberid(ret=%d,gid=%d,chkid=%d,memid=%d) end.", ret, gid, check, *out);
    return ret;
}

}  // namespace

// Option 0 stores this process's pid in the group's entry, any other option stores 0 in its place;
// the program path is written either way. It takes the group from groupid and groupname in the
// process state, so both must be set before the call, and it attaches and detaches the segment
// itself.
int skgxnr_monitor(int option) {
    MLOG(8, "skgxnr_monitor(opt=%d) start.", option);
    const int pid = option == 0 ? int(gskgxnrinfo.mypid) : 0;
    // An empty name means this process is in no group, which counts as success. This is why
    // deregistration must call here before it clears the name.
    if (gskgxnrinfo.groupname[0] == '\0') {
        MLOG(8, "no group participate in.");
        return 0;
    }
    MLOG(8, "gname=%.32s", gskgxnrinfo.groupname);
    int ret = 0;
    int r = fn.shmosm_attach();
    if (r != 0) {
        MLOG(1, "shmosm_attach() failed.(ret=%d)", r);
        ret = 3;
    } else {
        if ((r = fn.shmosm_setpid(gskgxnrinfo.groupid, pid)) != 0) {
            MLOG(1, "shmosm_setpid() failed.(ret=%d)", r);
            ret = 3;
        } else if ((r = fn.shmosm_setpname(gskgxnrinfo.groupid, gskgxnrinfo.mypath)) != 0) {
            MLOG(1, "shmosm_setpname() failed.(ret=%d)", r);
            ret = 3;
        }
        // The detach runs whether or not the writes worked, so a failed write does not leave the
        // segment attached.
        if ((r = fn.shmosm_detach()) != 0) {
            MLOG(1, "shmosm_detach() failed.(ret=%d)", r);
            ret = 3;
        }
    }
    MLOG(8, "skgxnr_monitor(ret=%d,pid=%d,pname=%s) end.", ret, pid, gskgxnrinfo.mypath);
    return ret;
}

// Sends one membership record to the daemon on this host inside its own apicl session. Each kind
// of failure comes back as 8; the precise code is only in the log. The second parameter is not
// used.
int skgxnr_apicl(MOX_OCW_MINFO info, int) {
    char pri[12], pub[12];
    first4(info.pridata, 4, pri);
    first4(info.pubdata, 4, pub);
    MLOG(8,
         "skgxnr_apicl(svid=%d,mid=%d,grpname=%.32s,pridata=0x%s,prilen=%d,pubdata=0x%s,"
         "publen=%d) start.",
         info.svid, info.mid, info.grpname, pri, info.prisize, pub, info.pubsize);
    // When the session cannot be opened there is nothing to end, so this path returns without
    // apicl_term. All later paths go through it.
    int r = fn.apicl_init("skgxnr");
    if (r != 0) {
        MLOG(1, "apicl_init() failed.(ret=0x%08x)", unsigned(r));
        MLOG(8, "skgxnr_apicl(ret=%d) end.", 8);
        return 8;
    }
    int ret = 0;
    if ((r = fn.apiclw_ocwminfo_set(gskgxnrinfo.myhostname, &info, 0)) != 0) {
        MLOG(1, "apiclw_ocwminfo_set() failed.(ret=0x%08x,host=%s)", unsigned(r),
             gskgxnrinfo.myhostname);
        ret = 8;
    } else {
        MLOG(4, "apiclw_ocwminfo_set() succeeded.(host=%s)", gskgxnrinfo.myhostname);
    }
    // Ending the session is tried a second time if the first try fails. The result is 8 from then
    // on, even when the record itself was accepted or the second try works.
    if ((r = fn.apicl_term("skgxnr")) != 0) {
        MLOG(1, "apicl_term() failed.(ret=0x%08x)", unsigned(r));
        ret = 8;
        if ((r = fn.apicl_term("skgxnr")) != 0) {
            MLOG(1, "apicl_term() failed.(ret=0x%08x)", unsigned(r));
        }
    }
    MLOG(8, "skgxnr_apicl(ret=%d) end.", ret);
    return ret;
}

}  // namespace skgxnr

using namespace skgxnr;

namespace {

// The arguments of one slosFillErr call, so that the parameter checks can pick a failure first and
// report it in a single place.
struct RegFail {
    sword category;
    slosdep dep;
    const char* opname;
    const char* location;
};

// Every failed registration ends here: the handle zeroed, the group segment let go.
boolean reg_fail(skgxnghdl* hdl, bool attached, int code, bool bound) {
    // The handle can be null here, because a null handle is itself one of the failures reported
    // this way.
    if (hdl != nullptr) memset(hdl, 0, sizeof *hdl);
    if (attached) {
        if (const int r = fn.shmosm_detach(); r != 0) MLOG(1, "shmosm_detach() failed.(ret=%d)", r);
    }
    // Without bound cluster libraries there is no log to write to, so failures found before bind()
    // pass false. The code goes to the log only; the caller gets 0 whatever it is.
    if (bound) {
        XLOG(8, "(ret=%d) end.", code);
        MLOG(8, "skgxnreg(ret=%d) end.", code);
    }
    return 0;
}

}  // namespace

// The steps depend on each other: the group entry yields the gid, the gid is needed to choose the
// member number, and both must stand in the process state before the process is recorded and the
// record is sent. The handle must be marked as registered before the final poll, which refuses it
// otherwise.
boolean skgxnreg(slos* ose, skgxncx* ctx, const text* pgroup, ub4* memnum, const ub1* private_data,
                 size_t prdatlen, const ub1* public_data, size_t pbdatlen, skgxnghdl* group_hdl,
                 skgxnext* ext, ub4 flags) {
    if (ose == nullptr) return reg_fail(group_hdl, false, 1, false);
    clear_err(ose);
    // The extension is read as one signed integer. It is the group size only when flag 2 is set;
    // apart from that it just travels as the detail value of several error records.
    const sb4 extval = ext != nullptr ? *static_cast<const sb4*>(ext) : 0;
    const RegFail* arg = nullptr;
    static const RegFail kCtx{2, 0, "skgxnreg: bad param ctx (NULL)", "skgxnreg_1"};
    static const RegFail kMemnum{2, 0, "skgxnreg: bad param memnum (NULL)", "skgxnreg_2"};
    static const RegFail kGroup{2, 0, "skgxnreg: bad param pgroup (NULL)", "skgxnreg_1"};
    static const RegFail kHdl{2, 0, "skgxnreg: bad param group_hdl (NULL)", "skgxnreg_2"};
    static const RegFail kInit{2, 0, "skgxnreg: skgxncx has not been initialized", "skgxnreg_3"};
    // Failures that report a value from the call are built here, since the static ones hold fixed
    // values only.
    RegFail sized{};
    // The checks form one chain, so the first that applies decides the error, and the null checks
    // come before anything reads through those pointers.
    if (ctx == nullptr) {
        arg = &kCtx;
    } else if (memnum == nullptr) {
        arg = &kMemnum;
    } else if (pgroup == nullptr) {
        arg = &kGroup;
    } else if (group_hdl == nullptr) {
        arg = &kHdl;
    } else if (prdatlen > size_t(kPriDataMax)) {
        // 96 bytes of private data are accepted; 97 fail with category 6 and 97 as the detail
        // value. The copy into the membership record further down relies on this limit.
        sized = {6, slosdep(prdatlen), "skgxnreg: prdatlen>SKGXNPRDTLEN", "skgxnreg_11"};
        arg = &sized;
    } else if (pbdatlen > size_t(kPubDataMax - 1)) {
        // Public data may be one byte shorter than its 256-byte buffer: 255 bytes pass, 256 fail.
        sized = {6, slosdep(pbdatlen), "skgxnreg: pbdatlen>SKGXNPBDTLEN", "skgxnreg_12"};
        arg = &sized;
    } else if ((ctx->state_skgxncx & 0x0101) == 0) {
        arg = &kInit;
    } else if ((flags & 2) != 0 && ext != nullptr && ub4(extval) > ub4(kMaxMembers)) {
        // The comparison is unsigned, so a negative size is refused too: -1 becomes 4294967295,
        // which is above 32.
        sized = {6, extval, "skgxnreg: gsize too big", "skgxnreg_13"};
        arg = &sized;
    }
    // These failures use slosFillErr and not fail_arg, as the libraries need not be bound yet and
    // the main log would take no line.
    if (arg != nullptr) {
        slosFillErr(ose, arg->category, arg->dep, arg->opname, arg->location);
        return reg_fail(group_hdl, false, 1, false);
    }
    // Everything below calls through fn or writes to the logs, both of which need the bound
    // libraries.
    if (!bind()) return 0;
    const char* group = reinterpret_cast<const char*>(pgroup);
    char pri[12], pub[12];
    first4(private_data, private_data != nullptr ? prdatlen : 0, pri);
    first4(public_data, public_data != nullptr ? pbdatlen : 0, pub);
    XLOG(8, "(pgroup=%.32s,memnum=%d,pridata=0x%.4s,prdatlen=%d,pubdata=%.4s,pbdatlen=%d) start.",
         group, int(*memnum), pri, int(prdatlen), pub, int(pbdatlen));
    MLOG(8,
         "skgxnreg(pgroup=%.32s,memnum=%d,pridata=0x%s,prdatlen=%d,pubdata=%s,pbdatlen=%d) "
         "start.",
         group, int(*memnum), pri, int(prdatlen), pub, int(pbdatlen));

    memset(group_hdl, 0, sizeof *group_hdl);
    group_hdl->nm_skgxnghdl = ctx;
    copy_text(reinterpret_cast<char*>(group_hdl->grpname_skgxnghdl),
              sizeof group_hdl->grpname_skgxnghdl, group);
    // Without flag 2 or without an extension the group has 32 member numbers. The size also goes
    // into maxgrpid, which limits the numbers that skgxnr_get_cssnodemap puts in its bitmap: with
    // size 8 only the bits 0 to 7 can be set.
    const int gsize = (flags & 2) != 0 && ext != nullptr ? extval : kMaxMembers;
    group_hdl->gsize_skgxnghdl = ub4(gsize);
    gskgxnrinfo.maxgrpid = gsize;
    skgxn_tracev(ctx, 0x80000, "SKGXNREG: register to %.60s\n", group);
    // The whole name's first 32 bytes: the segment refuses a name that does not fit.
    memset(gskgxnrinfo.groupname, 0, sizeof gskgxnrinfo.groupname);
    memcpy(gskgxnrinfo.groupname, group, strnlen(group, sizeof gskgxnrinfo.groupname));
    // A name of 32 or more characters fills groupname to the last byte and leaves no terminating
    // zero there. The extra byte of segname supplies it, so the segment gets a proper string of up
    // to 32 characters.
    char segname[kGroupNameLen + 1] = {};
    memcpy(segname, gskgxnrinfo.groupname, kGroupNameLen);

    // From here until the detach the segment is held, so each failure in between must pass true
    // for attached to reg_fail.
    int r = fn.shmosm_attach();
    if (r != 0) {
        MLOG(1, "shmosm_attach() failed.(ret=%d)", r);
        slosFillErr(ose, 5, extval, "shmosm_attach failed", "skgxnreg_14");
        return reg_fail(group_hdl, false, 3, true);
    }
    int gid = -1;
    r = fn.shmosm_addgrp(segname, &gid);
    // A group that already exists is the normal case when another member came first. It is no
    // error, and the gid is used in the same way as for a new entry.
    if (r != 0 && r != SHMOSM_ERR_EXIST) {
        MLOG(1, "shmosm_addgrp() failed.(ret=%d)", r);
        XLOG(8, "(ret=%d)", r);
        slosFillErr(ose, 5, extval, "shmosm_addgrp failed", "skgxnreg_15");
        return reg_fail(group_hdl, true, 3, true);
    }
    MLOG(4, "shmosm_addgrp() sucess.(gname=%s,gid=%d)", segname, gid);
    XLOG(4, "(gname=%s,gid=%d)", segname, gid);
    // skgxnr_monitor reads the group number from here, so it has to be stored before that call.
    gskgxnrinfo.groupid = gid;

    int mbrid = -1;
    // The highest ub4 value, 0xffffffff, asks for any member number. The server's own number is
    // tried first; if another slot holds it, the lowest free number found is taken.
    if (*memnum == ub4(-1)) {
        r = skgxnr_check_memberid(gid, gskgxnrinfo.mysvrid, &mbrid);
        if (r == 0 || r == 1) {
            MLOG(4, "skgxnr_check_memberid() %s.(ret=%d,svrid=%d,memnum=ANY,mbrid=%d)",
                 r == 0 ? "succeeded" : "executed", r, gskgxnrinfo.mysvrid, mbrid);
        } else {
            MLOG(1, "skgxnr_check_memberid() failed.(ret=%d)", r);
            XLOG(8, "(ret=%d)", r);
            slosFillErr(ose, 5, extval, "skgxnr_check_memberid failed", "skgxnreg_16");
            return reg_fail(group_hdl, true, 2, true);
        }
    } else {
        const ub4 wanted = *memnum;
        // Member numbers run from 0 to gsize - 1: with 32 members, 31 passes and 32 fails with
        // category 7.
        if (wanted >= ub4(gsize)) {
            MLOG(1, "skgxnreg: the member number is too big");
            XLOG(8, "(skgxnreg: the member number is too big)");
            slosFillErr(ose, 7, slosdep(wanted), "skgxnreg: the member number is too big",
                        "skgxnreg_17");
            return reg_fail(group_hdl, true, 2, true);
        }
        r = skgxnr_check_memberid(gid, int(wanted), &mbrid);
        if (r == 0) {
            MLOG(4, "skgxnr_check_memberid() succeeded.(ret=%d,svrid=%d,memnum=%d,mbrid=%d)", r,
                 gskgxnrinfo.mysvrid, int(wanted), mbrid);
        } else if (r == 1) {
            MLOG(1, "skgxnr_check_memberid() failed.(ret=%d,svrid=%d,memnum=%d,mbrid=%d)", r,
                 gskgxnrinfo.mysvrid, int(wanted), mbrid);
            XLOG(8, "(ret=%d)", r);
            slosFillErr(ose, 8, slosdep(wanted), "skgxnreg: the member number is in use",
                        "skgxnreg_18");
            return reg_fail(group_hdl, true, 2, true);
        } else {
            MLOG(1, "skgxnr_check_memberid() failed.(ret=%d)", r);
            XLOG(8, "(ret=%d)", r);
            slosFillErr(ose, 5, extval, "skgxnr_check_memberid failed", "skgxnreg_19");
            return reg_fail(group_hdl, true, 2, true);
        }
        mbrid = int(wanted);
    }
    gskgxnrinfo.mymbrid = mbrid;
    *memnum = ub4(mbrid);
    // The segment is let go before the next steps because skgxnr_monitor and the status poll
    // attach and detach on their own.
    if ((r = fn.shmosm_detach()) != 0) {
        MLOG(1, "shmosm_detach() failed.(ret=%d)", r);
        slosFillErr(ose, 5, extval, "shmosm_detach failed", "skgxnreg_20");
        return reg_fail(group_hdl, false, 3, true);
    }

    // The record starts as zeros, so unused data bytes go out as zeros. The name is copied as raw
    // bytes and may lack a terminating zero, which is why it is logged with a limit of 32. The
    // earlier length checks bound the two data copies to 255 and 96 bytes.
    MOX_OCW_MINFO rec{};
    memcpy(rec.grpname, gskgxnrinfo.groupname, sizeof rec.grpname);
    rec.svid = gskgxnrinfo.mysvrid;
    rec.mid = mbrid;
    rec.pubsize = int32_t(pbdatlen);
    if (public_data != nullptr) memcpy(rec.pubdata, public_data, pbdatlen);
    rec.prisize = int32_t(prdatlen);
    if (private_data != nullptr) memcpy(rec.pridata, private_data, prdatlen);

    // The process is recorded before the membership is sent, so that the group entry already names
    // it when the other servers learn of the member.
    if ((r = skgxnr_monitor(0)) != 0) {
        MLOG(1, "skgxnr_monitor() failed.(ret=%d)", r);
        slosFillErr(ose, 5, extval, "skgxnr_monitor failed", "skgxnreg_22");
        return reg_fail(group_hdl, false, 2, true);
    }
    if ((r = skgxnr_apicl(rec, 0)) != 0) {
        MLOG(1, "skgxnr_apicl() failed.(ret=0x%08x)", unsigned(r));
        slosFillErr(ose, 5, extval, "skgxnr_apicl failed", "skgxnreg_21");
        return reg_fail(group_hdl, false, 8, true);
    }
    // Flag 1 also asks for a lock named after the group. The resource name is the integer 68 in
    // bytes 0 to 3, "MM" in bytes 4 and 5, then up to 18 characters from the handle, at most 24
    // bytes in all.
    if ((flags & 1) != 0) {
        skgxnres res{};
        const int32_t kind = 68;
        memcpy(res.uname_skgxnres, &kind, sizeof kind);
        memcpy(res.uname_skgxnres + 4, "MM", 2);
        memcpy(
            res.uname_skgxnres + 6, group_hdl->grpname_skgxnghdl,
            strnlen(reinterpret_cast<const char*>(group_hdl->grpname_skgxnghdl), kHandleNameLen));
        constexpr int kModeCW = 2;
        constexpr int kWaitInf = 2;
        // Registration goes on without the lock if it cannot be had; the null pointer in the
        // handle records that.
        if (skgxnlget(ose, ctx, &group_hdl->map_skgxnghdl.nslp_skgxnmp, &res, kModeCW, kWaitInf) !=
            0) {
            group_hdl->map_skgxnghdl.nslp_skgxnmp = nullptr;
        }
    }
    group_hdl->memno_skgxnghdl = ub4(mbrid);
    skgxn_tracev(ctx, 0x80000, "SKGXNREG: member number = %d\n", mbrid);
    // This bit marks the handle as registered. skgxnpstat below and skgxndrg later both return an
    // error for a handle without it.
    group_hdl->flags_skgxnghdl |= 1;

    // The poll copies a 4-byte member map into this buffer. The bits are not looked at here; only
    // the event counts.
    ub1 bits[16] = {};
    skgxnmap map{bits};
    skgxnge event = skgxngeNUL;
    // Each poll has wait time 0 and so makes one round, followed by a pause of 50 ms. The loop
    // goes on while the event is "nothing" or "suspended". The trace line comes after every 256
    // polls, which is 12.8 seconds of pauses plus the time the polls take.
    for (unsigned calls = 1;; ++calls) {
        event = skgxnpstat(ose, group_hdl, &map, 0, nullptr, 0);
        usleep(50 * 1000);
        if (calls % 256 == 0) {
            skgxn_dtracev(ctx, "skgxnreg: grp %.18s calls skgxnpstat %u times\n",
                          reinterpret_cast<const char*>(group_hdl->grpname_skgxnghdl), calls);
        }
        if (event != skgxngeNUL && event != skgxngeSUS) break;
    }
    // Any other event ends the registration as failed, with the event as the detail value of the
    // error record.
    if (event != skgxngeRCFG) {
        group_hdl->flags_skgxnghdl &= ub2(~1u);
        fail_arg(ose, 1, event, "skgxnreg: internal error while waiting for RCFG", "skgxnreg_10");
        XLOG(1, "skgxnreg: internal error while waiting for RCFG skgxnreg_10");
        return reg_fail(group_hdl, false, 0, true);
    }
    XLOG(8, "(ret=%d) end.", 0);
    MLOG(8, "skgxnreg(ret=%d) end.", 0);
    return 1;
}

boolean skgxndrg(slos* ose, skgxnghdl* group_hdl, skgxnext*, ub4) {
    if (ose == nullptr) return 0;
    clear_err(ose);
    if (group_hdl == nullptr) {
        slosFillErr(ose, 4, 0, "skgxndrg: invalid group_hdl param (NULL)", "skgxndrg_1");
        return 0;
    }
    if ((group_hdl->flags_skgxnghdl & 1) == 0) {
        slosFillErr(ose, 4, 0, "skgxndrg: no group is registered", "skgxndrg_2");
        return 0;
    }
    if (!bind()) return 0;
    const char* kept = reinterpret_cast<const char*>(group_hdl->grpname_skgxnghdl);
    XLOG(8, "(grpname=%.18s) start.", kept);
    MLOG(8, "skgxndrg(grpname=%.18s) start.", kept);
    // This stores pid 0 for the group and must come before the group name is cleared, since it
    // does nothing without a name. A failure is only logged and the member is still taken out of
    // the group.
    if (const int r = skgxnr_monitor(1); r != 0) MLOG(1, "skgxnr_monitor() failed.(ret=%d)", r);
    MOX_OCW_MINFO rec{};
    char group[kGroupNameLen];
    // The record must carry the name used at registration, which the handle alone cannot give when
    // it is longer than 18 characters.
    handle_group(group_hdl, group);
    memcpy(rec.grpname, group, sizeof rec.grpname);
    rec.svid = gskgxnrinfo.mysvrid;
    // A negative number marks the slot as holding no member. The data sizes stay 0 from the
    // initialization.
    rec.mid = -1;
    // On failure the handle and the group name stay as they are, so the caller can repeat the
    // deregistration with the same handle.
    if (const int r = skgxnr_apicl(rec, 0); r != 0) {
        MLOG(1, "skgxnr_apicl() failed.(ret=0x%08x)", unsigned(r));
        slosFillErr(ose, 5, 0, "skgxnr_apicl failed", "skgxndrg_3");
        return 0;
    }
    memset(gskgxnrinfo.groupname, 0, sizeof gskgxnrinfo.groupname);
    memset(group_hdl, 0, sizeof *group_hdl);
    XLOG(8, "(ret=%d) end.", 0);
    MLOG(8, "skgxndrg(ret=%d) end.", 0);
    return 1;
}

boolean skgxnsrg(slos* ose, skgxncx* ctx, const text* pgroup, ub4 memno, skgxnshdl* slvm_ctx,
                 skgxnext*, ub4) {
    if (ose == nullptr) return 0;
    clear_err(ose);
    if (!bind()) return 0;
    // A null group name is not refused; the word "NULL" stands in because the log formats need a
    // string.
    const char* g = pgroup != nullptr ? reinterpret_cast<const char*>(pgroup) : "NULL";
    XLOG(8, "(gname=%.32s,memid=%u) start.", g, memno);
    MLOG(8, "skgxnsrg(gname=%.32s,memid=%u) start.", g, memno);
    int ret = 0;
    if (ctx == nullptr) {
        fail_arg(ose, 4, 0, "skgxnsrg: invalid ctx param (NULL)", "skgxnsrg_1");
        ret = 1;
    } else if (slvm_ctx == nullptr) {
        fail_arg(ose, 4, 0, "skgxnsrg: invalid slvm_ctx param (NULL)", "skgxnsrg_2");
        ret = 1;
    }
    // Inside the function 0 means success, and that is what the log shows; the caller gets the
    // opposite, 1 for success.
    XLOG(8, "(ret=%d) end.", ret);
    MLOG(8, "skgxnsrg(ret=%d) end.", ret);
    return ret == 0;
}

boolean skgxnsdr(slos* ose, skgxnshdl* slvm_ctx, skgxnext*, ub4) {
    if (ose == nullptr) return 0;
    clear_err(ose);
    if (!bind()) return 0;
    XLOG(8, "() start.");
    MLOG(8, "skgxnsdr() start.");
    int ret = 0;
    if (slvm_ctx == nullptr) {
        fail_arg(ose, 4, 0, "skgxnsdr: invalid slvm_ctx param (NULL)", "skgxnsdr_1");
        ret = 1;
    } else {
        // The lock and its context are read from the handle, so the release has to come before the
        // handle is zeroed.
        skgxnlrls(ose, slvm_ctx->nm_skgxnshdl, slvm_ctx->memlp_skgxnshdl);
        memset(slvm_ctx, 0, sizeof *slvm_ctx);
    }
    XLOG(8, "(ret=%d) end.", ret);
    MLOG(8, "skgxnsdr(ret=%d) end.", ret);
    return ret == 0;
}
