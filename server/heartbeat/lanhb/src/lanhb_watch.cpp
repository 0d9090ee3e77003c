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

constexpr char TYPE[] = "lanhb";
// Floor of the watch's sleep: one tick of the usual 100-per-second clock.
constexpr int kMinCheckMs = 10;
char RESULT_OK[] = "0";

hb::Limit current_limit(int hbto) {
    int ratio = 1, period = 0;
    if (int rc = shmcm_getratio(&ratio, &period); rc != 0) {
        LHLOG(1, "shmcm_getratio() failed(ret:%d)", rc);
        ratio = 1;
    }
    return hb::timeout_limit(hbto, ratio, tckconf);
}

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

int setrscstat(lanhb_list* plist, lanhb_list_rsc* prsc) {
    const int ri = static_cast<int>(prsc - plist->rsc.get());
    const lanhb_list_node* nodes = plist->nodes(ri);
    hb::RscStatus st;
    for (int i = 0; i < plist->head.curnode; ++i)
        st.add(nodes[i].stat, nodes[i].priority == plist->head.mypri);
    prsc->stat = st.status();
    LHLOG(1, "rsc(%s) status change to %s", prsc->name, hb::rsc_status_name(prsc->stat));
    if (int rc = shmnm_setrscstat(TYPE, prsc->name, prsc->stat); rc != 0)
        LHLOG(1, "shmnm_setrscstat(LANHB,%s,%d) failed(ret:%d)", prsc->name, prsc->stat.load(), rc);
    return 0;
}

int hbcheck(lanhb_list* plist, int* due_ms) {
    const hb::Limit lim = current_limit(lanhb_settings()->hbto);
    int ratio = 1, period = 0;
    shmcm_getratio(&ratio, &period);
    LHLOG(16, "HBTO(sec):%d,RATIO:%d,HBCL(clock):%d", lim.sec, ratio < 1 ? 1 : ratio, lim.ticks);
    bool changed = false;
    uint32_t next_ticks = UINT32_MAX;
    pthread_mutex_lock(&statmtx);
    for (int ri = 0; ri < plist->head.currsc; ++ri) {
        lanhb_list_rsc& r = plist->rsc[ri];
        lanhb_list_node* nodes = plist->nodes(ri);
        for (int i = 0; i < plist->head.curnode; ++i) {
            lanhb_list_node& n = nodes[i];
            if (n.stat != HB_SV_ONLINE) continue;
            const uint32_t now = lanhb_now();
            if (!hb::timed_out(now, n.lastrecv, lim.ticks)) {
                // Due one tick after the limit: timed_out() wants the limit exceeded.
                const uint32_t left =
                    static_cast<uint32_t>(lim.ticks) - hb::elapsed(n.lastrecv, now) + 1;
                next_ticks = std::min(next_ticks, left);
                continue;
            }
            LHLOG(1, "**TIMEOUT(cur:0x%08x,last:0x%08x,diff:%d,hbto:%d,tck:%d/sec)", now,
                  n.lastrecv, static_cast<int>(hb::elapsed(n.lastrecv, now)), lim.sec, tckconf);
            if (int rc = shmnm_setrscsvstat(TYPE, r.name, n.priority, HB_SV_OFFLINE); rc != 0)
                LHLOG(1, "shmnm_setrscsvstat(rsc:%s,nodeid:%d) failed(ret:%d)", r.name, n.priority,
                      rc);
            n.stat = HB_SV_OFFLINE;
            LHLOG(1, "rsc(%s)/node(%s(%d)) -> OFFLINE", r.name, n.name, n.priority);
            setrscstat(plist, &r);
            changed = true;
        }
    }
    if (changed) {
        if (int rc = sem_set_statchange(); rc != 0)
            LHLOG(1, "sem_set_statchange() failed(ret:%d)", rc);
    }
    pthread_mutex_unlock(&statmtx);
    if (due_ms != nullptr) {
        *due_ms = next_ticks == UINT32_MAX
                      ? -1
                      : static_cast<int>(std::min<uint64_t>(
                            (uint64_t{next_ticks} * 1000 + tckconf - 1) / tckconf, INT32_MAX));
    }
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

int delaywarn(const char* rsc, const char* node, uint32_t lastcl, uint32_t curcl, int hbto,
              int msgid) {
    const uint32_t d = hb::elapsed(lastcl, curcl);
    const hb::Limit lim = current_limit(hbto);
    const int warnrate = lanhb_settings()->warnrate;
    if (hb::warn_due(d, lim.ticks, warnrate, msgid == HB_EVT_SEND || msgid == HB_EVT_RECV)) {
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

int thsendtime(const char* rsc, const char* node, const char* ip, uint32_t stime,
               uint32_t* pmaxtime, int hbto) {
    return io_stamp(rsc, node, ip, stime, pmaxtime, hbto, "send", HB_EVT_SEND);
}

int threcvtime(const char* rsc, const char* node, const char* ip, uint32_t stime,
               uint32_t* pmaxtime, int hbto) {
    return io_stamp(rsc, node, ip, stime, pmaxtime, hbto, "recv", HB_EVT_RECV);
}

void* hbwatch(void* arg) {
    auto* plist = static_cast<lanhb_list*>(arg);
    const cs::ScopeExit exit_line([] { watchthexit(); });
    const int hbint = lanhb_settings()->hbint;
    uint32_t maxloop = 0;
    int due = -1;
    for (;;) {
        const uint32_t start = lanhb_now();
        if (lanhb_stop.requested()) return PTHREAD_CANCELED;
        if (bsigrecv) break;
        // The interval stays the longest sleep; a peer whose time-out falls due sooner is
        // checked then, so detection does not wait for the next interval.
        int sleep = hbint;
        if (due >= 0 && due < sleep) sleep = std::max(due, kMinCheckMs);
        if (lanhb_stop.sleep_ms(sleep)) return PTHREAD_CANCELED;
        hbcheck(plist, &due);
        thwlooptime(start, &maxloop);
    }
    LHLOG(1, "SIGUSR1 already received");
    return RESULT_OK;
}
