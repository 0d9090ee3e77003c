// The watch thread and the time-out check, the resource status, the delay warnings and
// the time stamps of the loops.
#include <algorithm>
#include <cstdint>

#include "cs_fd.h"
#include "hbcore.h"
#include "lanhb.h"
#include "moxipc.h"
#include "shmnm.h"

namespace {

// Turns silence into status: hbcheck sets each ONLINE server whose last heartbeat is too old to
// OFFLINE, recomputes the resource through setrscstat and signals the change once per pass.
// hbwatch drives it, sleeping until the next interval or the earliest time-out that hbcheck
// reported; without a watch thread the receive loop calls hbcheck itself. Server statuses and
// receive times are shared with the receive thread under statmtx. The remaining functions measure
// loops and single sends or receives in ticks, log new maxima and raise delay warnings.
constexpr char TYPE[] = "lanhb";
char RESULT_OK[] = "0";

// The ratio is read anew on each call, so a change applies from the next check on. If it cannot be
// read, the plain time-out counts.
hb::Limit current_limit(int hbto) {
    int ratio = 1, period = 0;
    if (int rc = shmcm_getratio(&ratio, &period); rc != 0) {
        LHLOG(1, "shmcm_getratio() failed(ret:%d)", rc);
        ratio = 1;
    }
    return hb::timeout_limit(hbto, ratio, tckconf);
}

// Logs only when a pass beats the longest so far: with a maximum of 300 ticks, 280 leaves no
// trace, while 310 is logged and becomes the new maximum.
int loop_stamp(uint32_t stime, uint32_t* pmaxtime, const char* what) {
    const uint32_t now = lanhb_now();
    const uint32_t d = hb::elapsed(stime, now);
    if (d > *pmaxtime) {
        LHLOG(1, "C:0x%08x,S:0x%08x,D:%d(O:%d)", now, stime, static_cast<int>(d),
              static_cast<int>(*pmaxtime));
        LHLOG(8, " renew max %s time(from %d to %d)[1sec=%d]", what, static_cast<int>(*pmaxtime),
              static_cast<int>(d), tckconf);
        *pmaxtime = d;
    }
    return 0;
}

// Unlike loop_stamp, goes on to the delay check on every call, whether or not the maximum was
// beaten.
int io_stamp(const char* rsc, const char* node, const char* ip, uint32_t stime, uint32_t* pmaxtime,
             int hbto, const char* what, int msgid) {
    const uint32_t now = lanhb_now();
    const uint32_t d = hb::elapsed(stime, now);
    if (d > *pmaxtime) {
        LHLOG(1, "RSC:%s(%s),C:0x%08x,S:0x%08x,D:%d(O:%d)", rsc, node, now, stime,
              static_cast<int>(d), static_cast<int>(*pmaxtime));
        LHLOG(8, " renew max %s time(from %d to %d)[1sec=%d]", what, static_cast<int>(*pmaxtime),
              static_cast<int>(d), tckconf);
        LHLOG(8, " rsc:%s, node:%s(IP=%s)", rsc, node, ip);
        *pmaxtime = d;
    }
    return delaywarn(rsc, node, stime, now, hbto, msgid);
}

void watchthexit() {
    LHLOG(4, "hbwatch() exit");
}

}  // namespace

// Both callers, hbcheck and hbdata, hold statmtx and have already stored the server's new status,
// from which the result is built.
int setrscstat(lanhb_list* plist, lanhb_list_rsc* prsc) {
    // The index comes from the pointer's distance, so prsc must point into plist->rsc and not at a
    // copy.
    const int ri = static_cast<int>(prsc - plist->rsc.get());
    const lanhb_list_node* nodes = plist->nodes(ri);
    hb::RscStatus st;
    for (int i = 0; i < plist->head.curnode; ++i)
        st.add(nodes[i].stat, nodes[i].priority == plist->head.mypri);
    // send_cycle puts this value into the packet, so the peers learn it with the next cycle.
    prsc->stat = st.status();
    LHLOG(1, "rsc(%s) status change to %s", prsc->name, hb::rsc_status_name(prsc->stat));
    if (int rc = shmnm_setrscstat(TYPE, prsc->name, prsc->stat); rc != 0)
        LHLOG(1, "shmnm_setrscstat(LANHB,%s,%d) failed(ret:%d)", prsc->name, prsc->stat.load(), rc);
    return 0;
}

// Gives back in due_ns the monotonic time at which the next ONLINE server would time out, or -1 if
// none is left waiting. A null due_ns is allowed.
int hbcheck(lanhb_list* plist, int64_t* due_ns) {
    const hb::Limit lim = current_limit(lanhb_settings()->hbto);
    int ratio = 1, period = 0;
    shmcm_getratio(&ratio, &period);
    // A ratio below 1 would shrink the limit to nothing or below, and every ONLINE server would
    // time out at once.
    if (ratio < 1) ratio = 1;
    LHLOG(16, "HBTO(sec):%d,RATIO:%d,HBCL(clock):%d", lim.sec, ratio, lim.ticks);
    const int64_t limit = hb::timeout_ns(lanhb_settings()->hbto, ratio);
    bool changed = false;
    int64_t due = -1;
    // Held over the whole pass: hbdata could otherwise take a heartbeat between the test and the
    // store, and a server just heard would be set OFFLINE.
    pthread_mutex_lock(&statmtx);
    for (int ri = 0; ri < plist->head.currsc; ++ri) {
        lanhb_list_rsc& r = plist->rsc[ri];
        lanhb_list_node* nodes = plist->nodes(ri);
        for (int i = 0; i < plist->head.curnode; ++i) {
            lanhb_list_node& n = nodes[i];
            // A server not yet heard or already down has nothing to time out; hbdata makes it
            // ONLINE again.
            if (n.stat != HB_SV_ONLINE) continue;
            const int64_t now_ns = hb::mono_ns();
            if (const int64_t left = hb::until_lost(now_ns, n.lastrecv_ns, limit); left > 0) {
                // Keeps the earliest: with 30 s left for one server and 10 s for another, due ends
                // up 10 s ahead.
                due = due < 0 ? now_ns + left : std::min(due, now_ns + left);
                continue;
            }
            const uint32_t now = lanhb_now();
            // The silence in ticks as measured, not the tick counters' difference, which
            // the two clocks' phases can put one tick below the limit just passed.
            const int64_t silence = (now_ns - n.lastrecv_ns) / 1000 * tckconf / 1'000'000;
            LHLOG(1, "**TIMEOUT(cur:0x%08x,last:0x%08x,diff:%d,hbto:%d,tck:%d/sec)", now,
                  n.lastrecv, static_cast<int>(std::min<int64_t>(silence, INT32_MAX)), lim.sec,
                  tckconf);
            if (int rc = shmnm_setrscsvstat(TYPE, r.name, n.priority, HB_SV_OFFLINE); rc != 0)
                LHLOG(1, "shmnm_setrscsvstat(rsc:%s,nodeid:%d) failed(ret:%d)", r.name, n.priority,
                      rc);
            n.stat = HB_SV_OFFLINE;
            LHLOG(1, "rsc(%s)/node(%s(%d)) -> OFFLINE", r.name, n.name, n.priority);
            // Must follow the store to n.stat, which it reads. It runs once per lost server, so
            // two losses on one resource log its status twice.
            setrscstat(plist, &r);
            changed = true;
        }
    }
    if (changed) {
        // Signalled once, after all statuses of the pass are written.
        if (int rc = sem_set_statchange(); rc != 0)
            LHLOG(1, "sem_set_statchange() failed(ret:%d)", rc);
    }
    pthread_mutex_unlock(&statmtx);
    if (due_ns != nullptr) *due_ns = due;
    return 0;
}

// The delay warnings carry the resource, the server and four numbers, whatever the id.
static_assert(
    moxlog::id_of<lanhb_ev::interval_delay, const char*, const char*, int, int, int, int> ==
    HB_EVT_INTERVAL);
static_assert(moxlog::id_of<lanhb_ev::send_delay, const char*, const char*, int, int, int, int> ==
              HB_EVT_SEND);
static_assert(
    moxlog::id_of<lanhb_ev::receive_delay, const char*, const char*, int, int, int, int> ==
    HB_EVT_RECV);

// Checks the ticks between two stamps against the current limit. For HB_EVT_INTERVAL they are the
// gap between two heartbeats, for the other two the length of one send or receive.
int delaywarn(const char* rsc, const char* node, uint32_t lastcl, uint32_t curcl, int hbto,
              int msgid) {
    const uint32_t d = hb::elapsed(lastcl, curcl);
    const hb::Limit lim = current_limit(hbto);
    const int warnrate = lanhb_settings()->warnrate;
    if (hb::warn_due(d, lim.ticks, warnrate, msgid == HB_EVT_SEND || msgid == HB_EVT_RECV)) {
        // The delay goes out in ticks together with the ticks per second: 250 at 100 per second
        // means 2.5 s.
        lanhb_event(msgid, rsc, node, lim.sec, tckconf, d, warnrate);
        LHLOG(8, "DELAY(rate=%d,id=%d,time=%d) : rsc=%s sv=%s", warnrate, msgid,
              static_cast<int>(d), rsc, node);
    }
    return 0;
}

int thslooptime(uint32_t stime, uint32_t* pmaxtime) {
    return loop_stamp(stime, pmaxtime, "sloop");
}
int thrlooptime(uint32_t stime, uint32_t* pmaxtime) {
    return loop_stamp(stime, pmaxtime, "rloop");
}
int thwlooptime(uint32_t stime, uint32_t* pmaxtime) {
    return loop_stamp(stime, pmaxtime, "wloop");
}

// The maximum lives in the server's record, so each server on each resource has its own.
int thsendtime(const char* rsc, const char* node, const char* ip, uint32_t stime,
               uint32_t* pmaxtime, int hbto) {
    return io_stamp(rsc, node, ip, stime, pmaxtime, hbto, "send", HB_EVT_SEND);
}

// The receive thread passes one maximum for all servers, so a new one is the longest over all of
// them.
int threcvtime(const char* rsc, const char* node, const char* ip, uint32_t stime,
               uint32_t* pmaxtime, int hbto) {
    return io_stamp(rsc, node, ip, stime, pmaxtime, hbto, "recv", HB_EVT_RECV);
}

void* hbwatch(void* arg) {
    auto* plist = static_cast<lanhb_list*>(arg);
    const cs::ScopeExit exit_line([] { watchthexit(); });
    // Widened before multiplying, since 3000 ms is 3,000,000,000 ns and overflows 32 bits.
    const int64_t hbint = int64_t{lanhb_settings()->hbint} * 1'000'000;
    uint32_t maxloop = 0;
    int64_t due = -1;
    for (;;) {
        const uint32_t start = lanhb_now();
        // A stop is tested before SIGUSR1, so it ends the thread without the SIGUSR1 line; the
        // exit line is logged either way.
        if (lanhb_stop.requested()) return PTHREAD_CANCELED;
        if (bsigrecv) break;
        // The interval stays the longest sleep; a peer whose time-out falls due sooner is
        // checked the moment its silence passes the time-out, not at the next interval.
        int64_t until = hb::mono_ns() + hbint;
        // With a 3 s interval and a time-out due in 1.2 s it sleeps 1.2 s. If a heartbeat arrives
        // meanwhile, the pass finds time left and computes a later due.
        if (due >= 0 && due < until) until = due;
        if (lanhb_stop.sleep_until_ns(until)) return PTHREAD_CANCELED;
        hbcheck(plist, &due);
        thwlooptime(start, &maxloop);
    }
    LHLOG(1, "SIGUSR1 already received");
    return RESULT_OK;
}
