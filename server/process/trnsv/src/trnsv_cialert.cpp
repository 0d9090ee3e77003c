// Chassis identify alert: lights the identify lamp of every server of the cluster that is
// not online, through that server's BMC, so a technician finds the failed machine.
//
// The identify-alert thread runs for the life of the daemon: every interval it re-reads
// whether the function is on, brings the table up to date from the node-manager segment
// and starts or stops the action thread. The action thread sends the lamp commands of the
// table's entries. Both sleep on one condition variable, so a stop is seen at once instead
// of cancelling a thread in the middle of a locked step.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "actctrl.h"
#include "cs_worker.h"
#include "moxxml.h"
#include "shmnm.h"
#include "trnsv.h"
#include "trnsv_cialert.h"

PTRNSV_CIALERT_ACTION pcialert = nullptr;
std::mutex gcialertmtx;

namespace {

using namespace std::chrono_literals;

constexpr int kOnline = 1;
constexpr int kUnknown = 9;

// Wakes both threads' sleeps; the conditions they sleep on are read under gcialertmtx.
std::condition_variable gcialertcond;
cs::Worker gcialertthread;
cs::Worker gactionthread;
bool gbmcready = false;  // BMC access initialised; identify-alert thread only

clock_t ticks_now() {
    const clock_t t = xmllib_times(nullptr);
    return t == 0 ? 1 : t;  // 0 marks "no identify command sent yet"
}

// Under gcialertmtx: (re)initialises the BMC access; false logged by the caller.
bool bmc_init_locked() {
    const int rc = actctrl_bmc_init(gtrnsvloghdl, "trnsv");
    gbmcready = rc == 0;
    if (!gbmcready) TRNSVLOG(8, "actctrl_bmc_init() failed. (ret=%d)", rc);
    return gbmcready;
}

void trnsv_cialert_action() {
    const long tps = gtrnsvclktk > 0 ? gtrnsvclktk : 100;
    std::unique_lock lock(gcialertmtx);
    TRNSV_CIALERT_ACTION& t = *pcialert;
    while (t.endflag == 0) {
        bool sent = false;
        auto spaced = [&] {
            // BMCs that share a network get their commands half a second apart.
            if (sent) std::this_thread::sleep_for(500ms);
            sent = true;
        };
        for (TRNSV_CIALERT_SVINFO& e : t.svinfo) {
            if (e.szhost[0] == '\0') continue;
            if (e.action == 2) {
                spaced();
                if (int rc = actctrl_bmc_main(e.szhost, 2); rc == 0) {
                    TRNSVLOG(8, "actctrl_bmc_main(%s,del) success. ", e.szhost);
                    e.action = 0;
                } else {
                    TRNSVLOG(1, "actctrl_bmc_main(%s,del) failed. (ret=%d)", e.szhost, rc);
                }
                e.lastupdate = 0;
            } else if (e.action == 1) {
                const long refresh = (gciconf.timeout - gciconf.interval) * tps / 2;
                if (e.lastupdate != 0 && ticks_now() - e.lastupdate < refresh) continue;
                spaced();
                if (int rc = actctrl_bmc_main(e.szhost, 1); rc == 0) {
                    e.lastupdate = ticks_now();
                } else {
                    TRNSVLOG(1, "actctrl_bmc_main(%s,ident) failed. (ret=%d)", e.szhost, rc);
                }
            } else if (e.action != 0) {
                TRNSVLOG(1, "invalid action(%d).", e.action);
            }
        }
        gcialertcond.wait_for(lock, std::chrono::seconds(gciconf.interval),
                              [&] { return t.endflag != 0; });
    }
    TRNSVLOG(4, "end cialert_action thread.");
    t.endflag = 0;
}

// Ends a running action thread and waits for it; the caller does not hold the mutex.
void stop_action_thread(TRNSV_CIALERT_ACTION& t) {
    if (!gactionthread.joinable()) return;
    TRNSVLOG(4, "stopping cialert_action thread.");
    {
        std::lock_guard lock(gcialertmtx);
        t.endflag = 1;
    }
    gcialertcond.notify_all();
    gactionthread.join();
    std::lock_guard lock(gcialertmtx);
    t.createflag = 0;
}

// The node names of the segment's multi-string list.
bool node_names(std::vector<std::string>* names) {
    int size = 0;
    if (int rc = shmnm_enumnode(nullptr, &size); rc != 0 || size <= 0) {
        TRNSVLOG(1, "shmnm_enumnode() failed. (ret=%d size=%d)", rc, size);
        return false;
    }
    std::vector<char> list(static_cast<size_t>(size) + 2, '\0');
    if (int rc = shmnm_enumnode(list.data(), &size); rc != 0) {
        TRNSVLOG(1, "shmnm_enumnode() failed. (ret=%d)", rc);
        return false;
    }
    // Strings each ended by a NUL, the list by an empty string; the spare bytes end it
    // even when the segment's list does not.
    for (const char* p = list.data(); *p != '\0'; p += std::strlen(p) + 1)
        names->emplace_back(p, strnlen(p, 255));
    return true;
}

int trnsv_cialert_chkstat(TRNSV_CIALERT_ACTION& t) {
    if (int rc = shmnm_attach(); rc != 0) {
        TRNSVLOG(1, "shmnm_attach() failed. (ret=%d)", rc);
        std::lock_guard lock(gcialertmtx);
        for (TRNSV_CIALERT_SVINFO& e : t.svinfo)
            if (e.szhost[0] != '\0') e.action = 0;
        return TRNSV_SYSTEM;
    }
    struct Detach {
        ~Detach() {
            if (int rc = shmnm_detach(); rc != 0)
                TRNSVLOG(1, "shmnm_detach() failed. (ret=%d)", rc);
        }
    } detach;
    int wait = 0;
    if (int rc = shmnm_getwaitstat(&wait); rc != 0 || wait != 1) {
        TRNSVLOG(8, "waitstat(%d) is not BOOTWAIT_END", wait);
        return TRNSV_SYSTEM;
    }
    std::vector<std::string> names;
    if (!node_names(&names)) return TRNSV_SYSTEM;

    std::lock_guard lock(gcialertmtx);
    bool changed = false;
    auto listed = [&](const char* host) {
        for (const std::string& n : names)
            if (n == host) return true;
        return false;
    };
    for (TRNSV_CIALERT_SVINFO& e : t.svinfo) {
        if (e.szhost[0] == '\0' || listed(e.szhost)) continue;
        // Its lamp stays as it is: the server is no longer ours to watch.
        e.szhost[0] = '\0';
        e.lastupdate = 0;
        e.action = 0;
        changed = true;
    }
    for (const std::string& n : names) {
        bool known = false;
        TRNSV_CIALERT_SVINFO* free_entry = nullptr;
        for (TRNSV_CIALERT_SVINFO& e : t.svinfo) {
            if (e.szhost[0] != '\0' && n == e.szhost) known = true;
            if (e.szhost[0] == '\0' && free_entry == nullptr) free_entry = &e;
        }
        if (known || free_entry == nullptr) continue;
        *free_entry = TRNSV_CIALERT_SVINFO{};
        std::memcpy(free_entry->szhost, n.data(), n.size());
        changed = true;
    }
    const bool newconf = gtrnsvchgconf.exchange(0) != 0;
    if (changed || newconf) {
        // New servers or a new configuration: the BMC settings are read again.
        actctrl_bmc_term("trnsv");
        bmc_init_locked();
    }
    for (TRNSV_CIALERT_SVINFO& e : t.svinfo) {
        if (e.szhost[0] == '\0') continue;
        if (shmnm_getnodestat(e.szhost, &e.svstat) != 0) e.svstat = kUnknown;
        if (e.svstat == kOnline) {
            e.cmdctrl = 0;
            if (e.action == 1) {
                TRNSVLOG(4, "change stat: sv(%s) online", e.szhost);
                e.action = 2;
            }
        } else {
            if (e.action == 0 && e.cmdctrl == 0)
                TRNSVLOG(4, "change stat: sv(%s) not online", e.szhost);
            if (e.cmdctrl == 0) e.action = 1;
        }
    }
    return 0;
}

// The function was switched off: lit lamps are switched off, then the action thread ends.
void switch_off(TRNSV_CIALERT_ACTION& t) {
    bool any = false;
    {
        std::lock_guard lock(gcialertmtx);
        for (TRNSV_CIALERT_SVINFO& e : t.svinfo) {
            if (e.szhost[0] != '\0' && e.action == 1) {
                e.action = 2;
                any = true;
            }
        }
    }
    if (any) {
        int waited = 0;
        const int limit = 2 * gciconf.interval;
        for (size_t i = 0; i < t.svinfo.size() && waited < limit; ++i) {
            std::unique_lock lock(gcialertmtx);
            while (t.svinfo[i].action != 0 && gciconf.endflag == 0) {
                if (waited >= limit) {
                    TRNSVLOG(1, "actctrl_bmc_main(delete) timeout.(%d)", waited);
                    break;
                }
                // A stop of the daemon ends the wait early.
                gcialertcond.wait_for(lock, 1s, [] { return gciconf.endflag != 0; });
                ++waited;
            }
        }
    }
    stop_action_thread(t);
}

void trnsv_cialert_main() {
    auto table = std::make_unique<TRNSV_CIALERT_ACTION>();
    TRNSV_CIALERT_ACTION& t = *table;
    const int servers = trnsv_settings()->allpol.svrnum;
    const int svnum = servers > 0 ? servers : 0;
    t.svnum = svnum;
    t.svinfo.assign(static_cast<size_t>(svnum), TRNSV_CIALERT_SVINFO{});
    std::unique_lock lock(gcialertmtx);
    pcialert = &t;
    bmc_init_locked();
    bool logged_ready = gbmcready;
    for (bool first = true;; first = false) {
        if (gciconf.endflag != 0) {
            TRNSVLOG(4, "endflag is enable.");
            lock.unlock();
            stop_action_thread(t);
            lock.lock();
            actctrl_bmc_term("trnsv");
            gbmcready = false;
            break;
        }
        // Retried once per interval: the first pass follows the attempt just made.
        if (!gbmcready && (first || !bmc_init_locked())) {
            gcialertcond.wait_for(lock, std::chrono::seconds(gciconf.interval),
                                  [] { return gciconf.endflag != 0; });
            continue;
        }
        if (!logged_ready) TRNSVLOG(4, "actctrl_bmc_init() success.");
        logged_ready = true;
        lock.unlock();
        if (int rc = trnsv_cialert_getuseflag(); rc != 0) {
            TRNSVLOG(1, "trnsv_cialert_getuseflag() failed. (err=%d)", rc);
            gciconf.use = 0;
        }
        if (gciconf.use != 0 && gciconf.chksv != 0) {
            if (trnsv_cialert_chkstat(t) == 0 && !gactionthread.joinable()) {
                std::lock_guard guard(gcialertmtx);
                t.endflag = 0;
                for (TRNSV_CIALERT_SVINFO& e : t.svinfo) e.lastupdate = 0;
                TRNSVLOG(4, "create cialert_action thread.");
                if (int rc = gactionthread.start([](cs::Worker&) { trnsv_cialert_action(); });
                    rc != 0)
                    TRNSVLOG(1, "trnsv_create_thread() failed. (ret=%d)", rc);
                else
                    t.createflag = 1;
            }
        } else if (gactionthread.joinable()) {
            switch_off(t);
        }
        lock.lock();
        gcialertcond.wait_for(lock, std::chrono::seconds(gciconf.interval),
                              [] { return gciconf.endflag != 0; });
    }
    pcialert = nullptr;
    lock.unlock();
    TRNSVLOG(8, "end - (ret=0)");
}

}  // namespace

void trnsv_cialert_start() {
    if (int rc = gcialertthread.start([](cs::Worker&) { trnsv_cialert_main(); }); rc != 0)
        TRNSVLOG(1, "trnsv_create_thread() failed. (ret=%d)", rc);
}

void trnsv_cialert_stop() {
    {
        std::lock_guard lock(gcialertmtx);
        gciconf.endflag = 1;
    }
    gcialertcond.notify_all();
    if (gcialertthread.joinable()) gcialertthread.join();
}
