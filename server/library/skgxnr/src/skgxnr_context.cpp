// Calls that need no cluster segment: sizes, attributes, versions, trace events, the
// context's creation and deletion with the process-wide initialisation and termination
// behind them, and the lock layer, which keeps only the bookkeeping of a distributed lock
// service that this system does not have.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "skgxnr_internal.h"

namespace skgxnr {
namespace {

constexpr int kRingSlots = 20;
constexpr int kRingLineLen = 80;
constexpr ub2 kCtxInitialised = 0x0101;
constexpr const char kVendor[] = "KESTRAVION X";
constexpr size_t kVendorLen = sizeof kVendor - 1;

enum skgxn_ret {
    skgxnSUCC = 0,
    skgxnTIME = 1,
    skgxnSUCN = 2,
    skgxnSUCI = 3,
    skgxnNER = 4,
    skgxnARGS = 5,
    skgxnCLOS = 6,
    skgxnUNK = 7
};

void queue_init(skgxnlink* head) {
    head->nxt_skgxnlnk = head;
    head->prv_skgxnlnk = head;
}

skgxnlink* queues(skgxncx* ctx, int i) {
    skgxnlink* heads[] = {&ctx->opsmlist_skgxncx, &ctx->opsflist_skgxncx, &ctx->opsplist_skgxncx,
                          &ctx->opsdlist_skgxncx, &ctx->mlcmlist_skgxncx, &ctx->mlcflist_skgxncx,
                          &ctx->mlcplist_skgxncx};
    return heads[i];
}

void* skgxn_tmalloc(size_t size) {
    if (!bind()) return nullptr;
    XLOG(8, "(size=%d) start.", int(size));
    return malloc(size);
}

void free_ring(skgxncx* ctx) {
    if (ctx->tracebuf_skgxncx == nullptr) return;
    for (int i = 0; i < kRingSlots; ++i) free(ctx->tracebuf_skgxncx[i]);
    free(ctx->tracebuf_skgxncx);
    ctx->tracebuf_skgxncx = nullptr;
}

// A ring that cannot be allocated leaves the context without one: its lines raised from
// inside a trace callback are then dropped.
void alloc_ring(skgxncx* ctx) {
    auto** slots = static_cast<ub1**>(skgxn_tmalloc(kRingSlots * sizeof(ub1*)));
    if (slots == nullptr) return;
    for (int i = 0; i < kRingSlots; ++i) {
        slots[i] = static_cast<ub1*>(skgxn_tmalloc(kRingLineLen));
        if (slots[i] == nullptr) {
            for (int j = 0; j < i; ++j) free(slots[j]);
            free(slots);
            return;
        }
        slots[i][0] = 0;
    }
    ctx->tracebuf_skgxncx = slots;
}

int get_log_int(const char* path, int fallback) {
    int value = 0;
    int size = sizeof value;
    return fn.xmllib_get_value(path, MOXXML_VALUE_INT, &value, &size) == 0 ? value : fallback;
}

int read_servers() {
    int r = fn.shmnm_attach();
    if (r != 0) {
        MLOG(1, "shmnm_attach() failed.(ret=%d)", r);
        return 5;
    }
    int result = 0;
    int type = 0, rsc = 0, npr = 0;
    if ((r = fn.shmnm_getnodepri(gskgxnrinfo.myhostname, &gskgxnrinfo.mysvrid)) != 0) {
        MLOG(1, "shmnm_getnodepri() failed.(ret=%d)", r);
        result = 5;
    } else if (MLOG(4, "SVRID=%d", gskgxnrinfo.mysvrid),
               (r = fn.shmnm_getcurvalue(&gskgxnrinfo.curnode, &type, &rsc)) != 0) {
        MLOG(1, "shmnm_getcurvalue() failed.(ret=%d)", r);
        result = 5;
    } else if (MLOG(4, "CURNODE=%d", gskgxnrinfo.curnode),
               (r = fn.shmnm_getmaxvalue(&gskgxnrinfo.maxnode, &rsc, &npr)) != 0) {
        MLOG(1, "shmnm_getmaxvalue() failed.(ret=%d)", r);
        result = 5;
    }
    if ((r = fn.shmnm_detach()) != 0) {
        MLOG(1, "shmnm_detach() failed.(ret=%d)", r);
        result = 5;
    }
    return result;
}

}  // namespace

int skgxnr_init() {
    memset(&gskgxnrinfo, 0, sizeof gskgxnrinfo);
    if (gskgxnrflag.xmllib_init_flag == 0 && fn.xmllib_init("skgxnr") == 0) {
        ++gskgxnrflag.xmllib_init_flag;
    }
    int level = -2;
    int size = 2000000;
    if (gskgxnrflag.xmllib_load_config_flag == 0) {
        if (fn.xmllib_load_policy("skgxnr") == 0) {
            ++gskgxnrflag.xmllib_load_policy_flag;
            if (fn.xmllib_load_config() == 0) ++gskgxnrflag.xmllib_load_config_flag;
            level = get_log_int("/root/skgxnr/log/level", -2);
            size = get_log_int("/root/skgxnr/log/size", 2000000);
        }
    }
    gskgxnrinfo.loglevel = level;
    gskgxnrinfo.logsize = size;
    if (gskgxnrlog == nullptr) {
        LOGLIB_OBJ* h = nullptr;
        if (fn.log_init("skgxnr", &h, level, size, nullptr) != 0) return 7;
        gskgxnrlog = h;
    }
    MLOG(4, "SKGXNR start.");
    MLOG(8, "skgxnr_init() start.");
    int ret = 0;
    if (gethostname(gskgxnrinfo.myhostname, sizeof gskgxnrinfo.myhostname - 1) != 0) {
        MLOG(1, "gethostname() failed.(ret=%d)", -1);
        ret = -1;
    }
    if (ret == 0) {
        gskgxnrinfo.myhostname[sizeof gskgxnrinfo.myhostname - 1] = '\0';
        if (char* dot = strchr(gskgxnrinfo.myhostname, '.')) *dot = '\0';
        MLOG(4, "HOSTNAME=%s", gskgxnrinfo.myhostname);
        gskgxnrinfo.mypid = getpid();
        MLOG(4, "PID=%d", int(gskgxnrinfo.mypid));
        const ssize_t n =
            readlink("/proc/self/exe", gskgxnrinfo.mypath, sizeof gskgxnrinfo.mypath - 1);
        if (n < 0) {
            MLOG(1, "readlink() failed.(ret=%d)", int(n));
            ret = -1;
        } else {
            gskgxnrinfo.mypath[n] = '\0';
            MLOG(4, "PATH=%s", gskgxnrinfo.mypath);
        }
    }
    if (ret == 0) {
        gskgxnrinfo.maxgrpid = kMaxMembers;
        ret = read_servers();
    }
    if (ret == 0) {
        if (const int r = skgxnr_get_moxnodemap(); r != 0) {
            MLOG(1, "skgxnr_get_moxnodemap() failed.(ret=%d)", r);
            ret = 2;
        }
    }
    if (ret == 0) {
        for (int i = 0; i < kMaxServers; ++i) {
            gskgxnrinfo.preclpnodemap[i] = gskgxnrinfo.curclpnodemap[i];
            gskgxnrinfo.curcssnodemap[i] = -1;
            gskgxnrinfo.precssnodemap[i] = -1;
        }
    }
    MLOG(8, "skgxnr_init(ret=%d) end.", ret);
    return ret;
}

int skgxnr_term() {
    MLOG(8, "skgxnr_term() start.");
    int ret = 0;
    if (const int r = skgxnr_monitor(1); r != 0) MLOG(1, "skgxnr_monitor() failed.(ret=%d)", r);
    if (gskgxnrflag.xmllib_load_config_flag != 0) {
        if (const int r = fn.xmllib_unload_config(); r != 0) {
            MLOG(1, "xmllib_unload_config() failed.(ret=%d)", r);
            ret = 6;
        } else {
            gskgxnrflag.xmllib_load_config_flag = 0;
        }
    }
    if (gskgxnrflag.xmllib_load_policy_flag != 0) {
        if (const int r = fn.xmllib_unload_policy("skgxnr"); r != 0) {
            MLOG(1, "xmllib_unload_policy() failed.(ret=%d)", r);
            ret = 6;
        } else {
            gskgxnrflag.xmllib_load_policy_flag = 0;
        }
    }
    if (gskgxnrflag.xmllib_init_flag != 0) {
        if (const int r = fn.xmllib_term(); r != 0) {
            MLOG(1, "xmllib_term() failed.(ret=%d)", r);
            ret = 6;
        } else {
            gskgxnrflag.xmllib_init_flag = 0;
        }
    }
    MLOG(8, "skgxnr_term(ret=%d,pname=%s) end.", ret, gskgxnrinfo.mypath);
    MLOG(4, "SKGXNR end.");
    if (gskgxnrlog != nullptr) {
        if (const int r = fn.log_term(gskgxnrlog); r != 0) {
            MLOG(1, "log_term() failed.(ret=%d)", r);
            ret = 7;
        } else {
            gskgxnrlog = nullptr;
        }
    }
    XLOG(8, "() end.");
    if (gskgxnrlog_ex != nullptr) {
        if (const int r = fn.log_term(gskgxnrlog_ex); r != 0) {
            XLOG(1, "log_term() failed.(ret=%d)", r);
            ret = 7;
        } else {
            gskgxnrlog_ex = nullptr;
        }
    }
    return ret;
}

namespace {

skgxn_ret skgxnlstat(slos* ose, int status, const char* call) {
    clear_err(ose);
    skgxn_ret ret = skgxnUNK;
    sword category = 1;
    switch (status) {
        case 0:
        case 18:
            ret = skgxnSUCC;
            break;
        case 1:
        case 29:
        case 33:
            ret = skgxnTIME;
            break;
        case 30:
            ret = skgxnSUCN;
            break;
        case 17:
            ret = skgxnSUCI;
            break;
        case 20:
        case 22:
        case 25:
            ret = skgxnNER;
            break;
        case 16:
        case 27:
        case 32:
        case 37:
            ret = skgxnNER;
            category = 5;
            break;
        case 6:
        case 23:
        case 26:
            ret = skgxnARGS;
            break;
        default:
            break;
    }
    if (ret != skgxnSUCC && ret != skgxnSUCN && ret != skgxnSUCI) {
        slosFillErr(ose, category, status, "", call);
    }
    return ret;
}

skgxn_ret skgxnldet(slos*, skgxncx*) {
    return skgxnSUCC;
}

}  // namespace

int skgxnlrls(slos* ose, skgxncx*, skgxnlockh) {
    return skgxnlstat(ose, 0, "lk_sync_close");
}

// Nothing to lock: the acquire maps the status of a lock granted at once.
int skgxnlget(slos* ose, skgxncx* ctx, skgxnlockh* lockp, skgxnres*, int, int) {
    const skgxn_ret ret = skgxnlstat(ose, 0, "lk_sync_open_convert");
    if (*lockp != nullptr && ret != skgxnSUCC && ret != skgxnSUCN && ret != skgxnSUCI) {
        slos own;
        skgxnlrls(&own, ctx, *lockp);
        *lockp = nullptr;
        return skgxnCLOS;
    }
    return ret;
}

}  // namespace skgxnr

using namespace skgxnr;

size_t skgxnqtsz(slos* ose, skgxntp type, skgxnext*, ub4) {
    if (ose != nullptr) clear_err(ose);
    if (!bind()) return 0;
    XLOG(8, "(type=%d) start.", int(type));
    MLOG(8, "skgxnqtsz(type=%d) start.", int(type));
    size_t size = 0;
    switch (type) {
        case skgxntpCTX:
            size = sizeof(skgxncx);
            break;
        case skgxntpGHL:
            size = sizeof(skgxnghdl);
            break;
        case skgxntpSHL:
            size = sizeof(skgxnshdl);
            break;
        default:
            if (ose != nullptr) slosFillErr(ose, 4, int(type), "", "skgxnqtsz_1");
            break;
    }
    XLOG(8, "(ret=%d,size=%d) end.", size != 0, int(size));
    MLOG(8, "skgxnqtsz(ret=%d,size=%d) end.", size != 0, int(size));
    return size;
}

sword skgxnqat(slos* ose, skgxncx* ctx, skgxnatr attr, skgxnext*, ub4) {
    if (ose != nullptr) clear_err(ose);
    if (!bind()) return 0;
    XLOG(8, "(attr=%d) start.", int(attr));
    MLOG(8, "skgxnqat(attr=%d) start.", int(attr));
    if (ctx != nullptr) skgxn_tracev(ctx, 0x10000, "SKGXNQAT: query attribute size - %d\n", attr);
    sword max = -1;
    if (attr == skgxnatrMNL || attr == skgxnatrMGS || attr == skgxnatrMCS) {
        max = kMaxMembers;
    } else if (ose != nullptr) {
        slosFillErr(ose, 4, int(attr), "", "skgxnqat_1");
    }
    XLOG(8, "(ret=%d,maxnum=%d) end.", max != -1, max);
    MLOG(8, "skgxnqat(ret=%d,maxnum=%d) end.", max != -1, max);
    return max;
}

boolean skgxncin(slos* ose, skgxncx* ctx, skgcb* callbacks, skgcbctx* cbctx, skgxnext*, ub4) {
    if (ose == nullptr) {
        if (bind()) skgxnr_term();
        return 0;
    }
    clear_err(ose);
    if (!bind()) return 0;
    XLOG(8, "() start.");
    if (skgxnr_init() != 0) {
        slosFillErr(ose, 5, 0, "skgxnr_init failed", "skgxncin_0");
        skgxnr_term();
        return 0;
    }
    MLOG(8, "skgxncin() start.");
    if (ctx == nullptr) {
        fail_arg(ose, 4, 0, "bad ctx", "skgxncin_1");
        skgxnr_term();
        return 0;
    }
    memset(ctx, 0, sizeof *ctx);
    ctx->cbfn_skgxncx = callbacks;
    ctx->cbctx_skgxncx = cbctx;
    ctx->nd_skgxncx.node_skgxndctx = 255;
    ctx->state_skgxncx = kCtxInitialised;
    for (int i = 0; i < 7; ++i) queue_init(queues(ctx, i));
    ctx->tbslot_skgxncx = kRingSlots;
    alloc_ring(ctx);
    XLOG(8, "(ret=%d) end.", 1);
    MLOG(8, "skgxncin(ret=%d) end.", 1);
    return 1;
}

boolean skgxncdel(slos* ose, skgxncx* ctx, skgxnext*, ub4) {
    if (ose == nullptr) return 0;
    clear_err(ose);
    if (!bind()) return 0;
    XLOG(8, "() start.");
    MLOG(8, "skgxncdel() start.");
    if (ctx == nullptr) {
        fail_arg(ose, 4, 0, "skgxncdel: bad skgxncx pointer", "skgxndel_1");
        return 0;
    }
    if (skgxnldet(ose, ctx) != skgxnSUCC) {
        slosFillErr(ose, 5, 0, "skgxnldet failed", "skgxndel_2");
        return 0;
    }
    skgxn_tracev(ctx, 0x10000, "SKGXNCDEL: detached from DLM\n");
    // Nothing is ever enqueued: the queues hold only their heads.
    free_ring(ctx);
    memset(ctx, 0, sizeof *ctx);
    for (int i = 0; i < 7; ++i) queue_init(queues(ctx, i));
    XLOG(8, "(ret=%d) end.", 1);
    MLOG(8, "skgxncdel(ret=%d) end.", 1);
    if (const int r = skgxnr_term(); r != 0) {
        MLOG(1, "skgxnr_term(ret=%d) failed.", r);
        slosFillErr(ose, 5, 0, "skgxnr_term failed", "skgxndel_3");
        return 0;
    }
    return 1;
}

boolean skgxntrace(slos* ose, skgxncx* ctx, skgxnext*, ub4 trace_flags) {
    if (ose != nullptr) clear_err(ose);
    if (!bind()) return 0;
    XLOG(8, "(flags=0x%x) start.", trace_flags);
    MLOG(8, "skgxntrace(flags=0x%x) start.", trace_flags);
    if (ose == nullptr) return 0;
    if (ctx == nullptr) {
        fail_arg(ose, 4, 0, "skgxntrace: bad skgxncx pointer", "skgxntrace_1");
        return 0;
    }
    ctx->tevnt_skgxncx |= trace_flags;
    XLOG(8, "(ret=%d) end.", 1);
    MLOG(8, "skgxntrace(ret=%d) end.", 1);
    return 1;
}

boolean skgxnever(slos* ose, skgxnvers* cvers, skgxnvers* overs, text* vendstr, size_t vendsz,
                  skgxnext*, ub4) {
    if (ose == nullptr) return 0;
    clear_err(ose);
    if (!bind()) return 0;
    XLOG(8, "() start.");
    MLOG(8, "skgxnever() start.");
    if (cvers == nullptr || cvers->major_skgxnvers != 2) {
        fail_arg(ose, 4, 0, "major_skgxnvers failed", "skgxnever_0");
        return 0;
    }
    if (overs != nullptr) {
        overs->major_skgxnvers = 2;
        overs->minor_skgxnvers = 1;
    }
    if (vendstr == nullptr) {
        fail_arg(ose, 4, 0, "skgxnever: bad param vendstr (NULL)", "skgxnever_1");
        return 0;
    }
    if (vendsz < kVendorLen) {
        fail_arg(ose, 6, int(kVendorLen), "skgxnever: vendstr size is not big enough",
                 "skgxnever_2");
        return 0;
    }
    // A buffer of exactly the string's length takes it without the terminating zero.
    memcpy(vendstr, kVendor, vendsz > kVendorLen ? kVendorLen + 1 : kVendorLen);
    XLOG(8, "(ret=%d) end.", 1);
    MLOG(8, "skgxnever(ret=%d) end.", 1);
    return 1;
}
