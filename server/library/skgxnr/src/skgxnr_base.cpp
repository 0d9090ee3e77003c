// The library's common services: the two logs, the error record and the trace towards
// the clusterware with its depth prefix and the ring that holds lines raised from inside
// the clusterware's own trace callback until that callback has returned.
#include <cstdio>
#include <cstring>

#include "skgxnr_internal.h"

namespace skgxnr {

SKGXNR_INFO gskgxnrinfo;
SKGXNR_FLAGS gskgxnrflag;
LOGLIB_OBJ* gskgxnrlog = nullptr;
LOGLIB_OBJ* gskgxnrlog_ex = nullptr;

namespace {

constexpr int kLineLen = 80;
constexpr int kDebugLineLen = 200;

void vwrite(LOGLIB_OBJ* handle, int level, const char* file, int line, const char* func,
            const char* format, va_list args) {
    if (handle == nullptr || !is_bound()) return;
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    fn.log_write(handle, level, 0, file, line, func, "%s", text);
}

// Delivers one line now, or queues it when a trace callback of this context is running.
void deliver(skgxncx* ctx, const char* line) {
    if (ctx->cbfn_skgxncx == nullptr || ctx->cbfn_skgxncx->trace_skgcb == nullptr) return;
    ++ctx->tcdepth_skgxncx;
    const ub4 slots = ctx->tbslot_skgxncx;
    if (ctx->tcdepth_skgxncx == 1) {
        ctx->cbfn_skgxncx->trace_skgcb(ctx->cbctx_skgxncx, "%s", line);
        while (slots != 0 && ctx->tracebuf_skgxncx != nullptr &&
               ctx->tbend_skgxncx != ctx->tbstart_skgxncx) {
            ctx->tbstart_skgxncx = (ctx->tbstart_skgxncx + 1) % slots;
            ctx->cbfn_skgxncx->trace_skgcb(
                ctx->cbctx_skgxncx, "%s",
                reinterpret_cast<const char*>(ctx->tracebuf_skgxncx[ctx->tbstart_skgxncx]));
        }
    } else if (slots != 0 && ctx->tracebuf_skgxncx != nullptr) {
        const ub4 next = (ctx->tbend_skgxncx + 1) % slots;
        // A full ring keeps the lines it holds and drops the new one.
        if (next != ctx->tbstart_skgxncx) {
            ctx->tbend_skgxncx = next;
            copy_text(reinterpret_cast<char*>(ctx->tracebuf_skgxncx[next]), kLineLen, line);
        }
    }
    --ctx->tcdepth_skgxncx;
}

void vtrace(skgxncx* ctx, int cap, const char* format, va_list args) {
    char prefixed[512];
    snprintf(prefixed, sizeof prefixed, "[%u]%s", ctx->tcdepth_skgxncx, format);
    char line[kDebugLineLen];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(line, size_t(cap) - 1, prefixed, args);
#pragma GCC diagnostic pop
    deliver(ctx, line);
}

}  // namespace

void copy_text(char* out, size_t cap, const char* in) {
    if (cap == 0) return;
    size_t n = strnlen(in, cap - 1);
    memcpy(out, in, n);
    out[n] = '\0';
}

int curnode_clamped() {
    const int n = gskgxnrinfo.curnode;
    return n < 0 ? 0 : (n > kMaxServers ? kMaxServers : n);
}

int maxgrpid_clamped() {
    const int n = gskgxnrinfo.maxgrpid;
    return n < 0 ? 0 : (n > kMaxMembers ? kMaxMembers : n);
}

void mainlog(int level, const char* file, int line, const char* func, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vwrite(gskgxnrlog, level, file, line, func, format, args);
    va_end(args);
}

void exlog(int level, const char* file, int line, const char* func, const char* format, ...) {
    if (!is_bound()) return;
    if (gskgxnrlog_ex == nullptr) {
        LOGLIB_OBJ* h = nullptr;
        if (fn.log_init("skgxnr_ex", &h, 32, 2000000, nullptr) == 0) gskgxnrlog_ex = h;
    }
    va_list args;
    va_start(args, format);
    vwrite(gskgxnrlog_ex, level, file, line, func, format, args);
    va_end(args);
}

void clear_err(slos* ose) {
    ose->category_slos = 0;
    ose->otherinfo_slos[0] = 0;
}

void slosFillErr(slos* ose, sword category, slosdep dep, const char* opname, const char* location) {
    ose->category_slos = category;
    ose->depinfo_slos = dep;
    copy_text(reinterpret_cast<char*>(ose->opname_slos), sizeof ose->opname_slos, opname);
    copy_text(reinterpret_cast<char*>(ose->location_slos), sizeof ose->location_slos, location);
}

void fail_arg(slos* ose, sword category, slosdep dep, const char* opname, const char* location) {
    slosFillErr(ose, category, dep, opname, location);
    MLOG(1, "%s %s", opname, location);
}

void skgxn_tracev(skgxncx* ctx, ub4 evt, const char* format, ...) {
    if (ctx == nullptr || (evt & ctx->tevnt_skgxncx) == 0) return;
    va_list args;
    va_start(args, format);
    vtrace(ctx, kLineLen, format, args);
    va_end(args);
}

void skgxn_dtracev(skgxncx* ctx, const char* format, ...) {
    if (ctx == nullptr) return;
    va_list args;
    va_start(args, format);
    vtrace(ctx, kDebugLineLen, format, args);
    va_end(args);
}

}  // namespace skgxnr
