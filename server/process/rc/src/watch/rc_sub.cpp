// Side threads of the node-map watcher: the group check (duplicate activation, current-
// server comparison, CPU level), the resource data collection and the one-pass server-time
// log.
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/talk_records.h"
#include "cpuctrl.h"
#include "gmint.h"
#include "gmthrd.h"
#include "moxrdl.h"
#include "moxxml.h"
#include "moxxml_settings.h"
#include "rc.h"
#include "rc_side.h"
#include "rc_util.h"
#include "rc_workers.h"
#include "shmnm.h"

int g_srause = 0;
// When set, it points to the latest reading, which rc_get_rsc_data overwrites under
// rc_rscdata_mutex. While it is null, readings are dropped.
RDL_RSC_DATA_SRV* g_rscdata = nullptr;
std::mutex rc_rscdata_mutex;
// 1 after a successful reading and 0 after a failed one. The collection thread also uses the
// previous value to choose its log level.
int g_rscdatause = 0;

namespace {

// Nonzero while print_srvtimes runs; rc_print_srvtime then starts no second pass.
std::atomic<int> rc_srvtime_thflag{0};

// A value unread takes its default, named at level 1.
void report(const moxxml::Failure& f) {
    if (f.message != nullptr) {
        RCTR(1, "%s", moxxml::correction_line(f).c_str());
        return;
    }
    RCTR(1, "xmllib_get_value(%s) failed(%#x).", f.path.c_str(), static_cast<unsigned>(f.code));
}

// Both flags count: the watcher sets rc_main_end before joining the side threads, so they also
// leave when it stopped on a failure with rc_srv_end still 0.
bool ending() {
    return rc_srv_end != 0 || rc_main_end != 0;
}

// Both intervals are in seconds; alt_interval is multiplied by rc_tckconf to compare it with tick
// counts. The thresholds count tries within one duplicate check and differing comparisons in a
// row.
struct CheckSettings {
    int interval;
    int threshold;
    int downopt;
    int target;
    int ownaction;
    int alt_threshold;
    int alt_interval;
};

using moxxml::at;
using moxxml::Type;
using C = CheckSettings;

// Read each time the check starts. Below 1 no try would run and the action would follow
// without any duplicate found; the action code's two ranges are checked after the read.
// clang-format off
constexpr moxxml::Setting<C> kCheck[] = {
    {"/root/rc/checkgroup/interval", Type::integer, 30, INT_MIN, INT_MAX, false, at<&C::interval>},
    {"/root/rc/checkgroup/threshold", Type::integer, 3, 1, INT_MAX, false, at<&C::threshold>,
     {1, "/root/rc/checkgroup/threshold invalid(%d)."}},
    {"/root/rc/checkgroup/downopt", Type::integer, 2, INT_MIN, INT_MAX, false, at<&C::downopt>},
    {"/root/rc/checkgroup/target", Type::integer, 1, INT_MIN, INT_MAX, false, at<&C::target>},
    {"/root/rc/checkgroup/ownaction", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&C::ownaction>},
    {"/root/rc/checkgroup/alert/threshold", Type::integer, 2, INT_MIN, INT_MAX, false,
     at<&C::alt_threshold>},
    {"/root/rc/checkgroup/alert/interval", Type::integer, 86400, INT_MIN, INT_MAX, false,
     at<&C::alt_interval>},
};
// clang-format on

CheckSettings check_settings() {
    CheckSettings s{};
    // The threshold's line comes after the action code's, as it always did.
    std::string threshold_line;
    moxxml::read(kCheck, s, [&](const moxxml::Failure& f) {
        if (f.message != nullptr)
            threshold_line = moxxml::correction_line(f);
        else
            report(f);
    });
    // Accepted are 0 to 3 and 8 to 15. A configured 5, for example, is logged and replaced by 2,
    // so duplicate_check passes on only codes from these ranges.
    if (!((s.downopt >= 0 && s.downopt <= 3) || (s.downopt >= 8 && s.downopt <= 15))) {
        RCTR(1, "%s invalid(%d).", "/root/rc/checkgroup/downopt", s.downopt);
        s.downopt = 2;
    }
    if (!threshold_line.empty()) RCTR(1, "%s", threshold_line.c_str());
    return s;
}

struct RscData {
    int interval;
};
constexpr moxxml::Setting<RscData> kRscData[] = {
    {"/root/rc/getrscdata/interval", Type::integer, 60, INT_MIN, INT_MAX, false,
     at<&RscData::interval>},
};

// The slot of a fast heartbeat time-out request in progress, or -1.
int fasthbto_slot() {
    // Only 1 to 31 narrows the scan; a maxnode of 0 or 40 gives 32, which keeps the index below 32
    // in either case.
    int n = g_envblk_ex.maxnode > 0 && g_envblk_ex.maxnode < 32 ? g_envblk_ex.maxnode : 32;
    for (int i = 0; i < n; ++i)
        if (g_fasthbtoapi.excludesvrname[i][0] != '\0') return i;
    return -1;
}

// One duplicate check of up to `threshold` tries; true when this thread must end.
bool duplicate_check(const CheckSettings& s) {
    char* dup = nullptr;
    int found = 0;
    // A duplicate counts only when each try finds one. With a threshold of 3 the tries are about
    // 100 ms apart, and if the second finds nothing, found stays at 1 and no action follows. This
    // lets a short overlap pass.
    for (int t = 1; t <= s.threshold; ++t) {
        // Looked at before each try, since a request may begin between two of them. Leaving here
        // keeps found at t - 1, below the threshold, so the duplicates seen so far lead to
        // nothing.
        if (int slot = fasthbto_slot(); slot >= 0) {
            RCTR(4, "checkgrp_dup() skipped.(now fasthbto api is running.. from %s[%d])",
                 g_fasthbtoapi.excludesvrname[slot], slot);
            break;
        }
        // Each try may hand back a new string owned by this function, so the previous one is
        // released first; the last is freed at the end.
        std::free(dup);
        dup = nullptr;
        // The last argument is 1 only on the final try. A failed check ends the tries just as a
        // check without a duplicate does.
        if (rc_gmint_checkgrp_dup(&dup, s.downopt, s.target, t == s.threshold ? 1 : 0) != 0 ||
            dup == nullptr)
            break;
        RCTR(1, "checkgrp_dup: [%s](now:%d,max:%d)", dup, t, s.threshold);
        found = t;
        if (t < s.threshold) rc_sleep_ms(100);
    }
    bool end = false;
    if (found == s.threshold && dup != nullptr) {
        RCTR(4, "check surviving server.");
        int survive = 0;
        // A failed decision counts as not surviving, so the termination action is taken rather
        // than skipped.
        if (rc_is_able_to_survive(&survive) != 0) survive = 0;
        RCEVT(rc_ev::group_active_twice, dup);
        if (survive != 0) {
            RCTR(4, "%s is surviving server.", rc_localsrvname);
            RCEVT(rc_ev::surviving_server, rc_localsrvname);
        } else {
            rc_exec_termaction(s.downopt);
            // Option 0 lets the group check go on after the action call; any other accepted option
            // ends the thread.
            end = s.downopt != 0;
        }
    }
    std::free(dup);
    return end;
}

}  // namespace

void* rc_sub(void*) {
    const CheckSettings s = check_settings();
    RCTR(4, "grpcheck start(int:%d,threshold:%d,opt:%d,target:%d,ownact:%d)", s.interval,
         s.threshold, s.downopt, s.target, s.ownaction);
    RCTR(4, "memcheck start(int:%d,alt_threshold:%d,alt_interval:%d,tckconf:%d)", s.interval,
         s.alt_threshold, s.alt_interval, rc_tckconf);
    int cpu_interval = 0;
    cpuctrl_getint(&cpu_interval);
    RCTR(4, "cpucheck start(int:%d)", cpu_interval);
    // Starting at 0 puts the first group check one full interval after the start, 30 seconds by
    // default.
    int secs = 0;
    int cpu_secs = 0;
    int alerts = 0;
    int first_alert = 0;
    unsigned int last_alert = 0;
    for (;;) {
        if (ending()) break;
        if (secs >= s.interval) {
            if (duplicate_check(s)) break;
            char* diff = nullptr;
            // A failed comparison breaks the run of differing results but, unlike an agreement,
            // does not set first_alert.
            if (rc_gmint_checkgrp_cmp(&diff) != 0) {
                alerts = 0;
            } else if (diff != nullptr) {
                ++alerts;
            } else {
                alerts = 0;
                // Agreement re-arms the event: the next lasting disagreement is reported as soon
                // as the threshold is met, without waiting for alt_interval.
                first_alert = 1;
            }
            // With the defaults the second differing check in a row gets here. The count restarts
            // even when the event is held back, so a lasting disagreement is looked at again every
            // second check and reported about once a day.
            if (alerts >= s.alt_threshold) {
                alerts = 0;
                // The unsigned difference stays right when the tick count wraps: from 4294967290
                // to 10 it gives 16. At 100 ticks a second, the default 86400 seconds are 8640000
                // ticks.
                unsigned int now = static_cast<unsigned int>(xmllib_times(nullptr));
                if (first_alert != 0 ||
                    now - last_alert >= static_cast<unsigned int>(s.alt_interval) *
                                            static_cast<unsigned int>(rc_tckconf)) {
                    RCEVT(rc_ev::group_server_disagreement, diff != nullptr ? diff : "");
                    first_alert = 0;
                    last_alert = now;
                }
            }
            std::free(diff);
            secs = 0;
        }
        // Counted apart from secs, so the two intervals don't affect each other. With an interval
        // of 0 the check runs on every pass.
        if (cpu_secs >= cpu_interval) {
            rc_gmint_cpufreq_check();
            cpu_secs = 0;
        }
        // Sleeping in one-second steps lets the end flags be noticed soon even with long
        // intervals. The counters count passes, so time spent in the checks comes on top of the
        // interval.
        rc_sleep_ms(1000);
        ++secs;
        ++cpu_secs;
    }
    RCTR(4, "group check thread is stopped");
    return nullptr;
}

void* rc_get_rsc_data(void*) {
    RscData read{};
    moxxml::read(kRscData, read, report);
    const int interval = read.interval;
    RCTR(4, "get resource data thread start(int:%d)", interval);
    // Starting at the full interval makes the first reading happen at once, unlike the group check
    // in rc_sub.
    int secs = interval;
    bool ever = false;
    while (!ending()) {
        if (secs >= interval) {
            RDL_RSC_DATA_SRV data{};
            if (int ret = rdl_get_resource_data(&data); ret != 0) {
                // Only a change is logged prominently: the first failure after a success at level
                // 1, repeats at 8. Likewise the first success or a recovery is logged at 4, later
                // ones at 16.
                RCTR(g_rscdatause != 0 ? 1 : 8, "rdl_get_resourcedata() failed (ret: %d).", ret);
                g_rscdatause = 0;
                // Cleared so that the store below replaces the last good reading with zeros
                // instead of leaving outdated or half-filled values.
                data = RDL_RSC_DATA_SRV{};
            } else {
                RCTR(g_rscdatause == 0 || !ever ? 4 : 16, "rdl_get_resourcedata() succeeded.");
                g_rscdatause = 1;
                ever = true;
                RCTR(32, "use               : %d", data.use);
                RCTR(32, "cpu               : %f", data.cpu_resource_data_average);
                RCTR(32, "memory            : %f", data.memory_resource_data_average);
                RCTR(32, "cpu (predicted)   : %f", data.cpu_predict_data_average);
                RCTR(32, "memory (predicted): %f", data.memory_predict_data_average);
            }
            {
                // The lock covers only the copy, not the collection above, so readers never wait
                // for a slow reading.
                std::lock_guard lk(rc_rscdata_mutex);
                if (g_rscdata != nullptr) *g_rscdata = data;
            }
            secs = 0;
        }
        rc_sleep_ms(1000);
        ++secs;
    }
    RCTR(4, "get resource data thread is stopped.");
    return nullptr;
}

namespace {

RcWorkers srvtime_workers;

// The server names are a copy: the thread may outlive the map.
void print_srvtimes(const cs::Worker& self, const std::vector<std::string>& names) {
    rc_srvtime_thflag = 1;
    for (const std::string& n : names) {
        // A stop request is seen only between servers, so a join may have to wait for the current
        // peer's two tries.
        if (self.stop_requested()) break;
        const char* name = n.c_str();
        if (std::strcmp(name, rc_localsrvname) == 0) continue;
        int stat = 0;
        if (int ret = shmnm_getnodestat(name, &stat); ret != 0) {
            RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(ret));
            continue;
        }
        if (stat != MOX_STATUS_ONLINE) continue;
        RC_TALKDAT_GET_LOCALTIME_IN req{};
        req.code = RC_TALK_GET_LOCALTIME;
        char datestr[64] = "";
        int ret = 0;
        for (int t = 0; t < 2; ++t) {
            // Set anew for each try because the call receives its address and may change it.
            // Afterwards it must again be 64; a reply of another length becomes RC_ERROR_OTHER and
            // is retried once.
            int osize = sizeof datestr;
            ret = rc_apiclw_rc_talk(name, &req, sizeof req, datestr, &osize);
            if (ret == 0 && osize != sizeof datestr) ret = RC_ERROR_OTHER;
            if (ret == 0 || t == 1) break;
            rc_sleep_ms(100);
        }
        // The reply fills the whole buffer and may come without a terminator, which the %s below
        // needs.
        datestr[sizeof datestr - 1] = '\0';
        if (ret == 0)
            RCTR(4, "SRVTIME: %s (%s)", datestr, name);
        else
            RCTR(2, "rc_apiclw_rc_talk(%s, GET_LOCALTIME) failed(%#x).", name,
                 static_cast<unsigned>(ret));
    }
    // A stop request breaks out of the loop instead of returning, so this line is still reached;
    // otherwise later passes would be refused as already executed.
    rc_srvtime_thflag = 0;
}

}  // namespace

int rc_print_srvtime(void) {
    // Reported as success: a map change during a running pass simply gets no pass of its own.
    if (rc_srvtime_thflag != 0) {
        RCTR(8, "already executed.");
        return 0;
    }
    // The attribute object only tries out the configured stack size; the worker itself is started
    // from options.
    pthread_attr_t attr;
    if (int ret = pthread_attr_init(&attr); ret != 0) {
        RCTR(1, "pthread_attr_init() failed(ret:%d,errno:%d)", ret, errno);
        return 1;
    }
    cs::WorkerOptions options;
    if (rc_thread_stacksz != 0) {
        size_t size = 0;
        if (int ret = pthread_attr_getstacksize(&attr, &size); ret != 0)
            RCTR(1, "pthread_attr_getstacksize() failed(ret:%d,errno:%d)", ret, errno);
        else
            RCTR(8, "pthread_attr_getstacksize(%d)", static_cast<int>(size));
        // Only a size that pthread accepts reaches options. A refused one is logged and the worker
        // starts with the default options, so a bad setting doesn't cost the log.
        if (int ret = pthread_attr_setstacksize(&attr, static_cast<size_t>(rc_thread_stacksz));
            ret != 0) {
            RCTR(1, "pthread_attr_setstacksize(%d) failed(ret:%d,errno:%d)", rc_thread_stacksz, ret,
                 errno);
        } else {
            RCTR(8, "pthread_attr_setstacksize(%d)", rc_thread_stacksz);
            options.stack_size = static_cast<size_t>(rc_thread_stacksz);
        }
    }
    pthread_attr_destroy(&attr);
    std::vector<std::string> names;
    // Without a map the list stays empty and the pass ends without asking a peer.
    for (int i = 0; rc_srv_map != nullptr && i < rc_srv_map->num; ++i)
        names.emplace_back(rc_srv_map->stats[i].srvname);
    int ret = srvtime_workers.start(
        [names = std::move(names)](cs::Worker& self) { print_srvtimes(self, names); }, options);
    if (ret != 0) {
        RCTR(1, "pthread_create(rc_print_srvtimeth) failed(ret:%d,errno:%d)", ret, errno);
        return 1;
    }
    return 0;
}

void rc_print_srvtime_join(void) {
    // The stop request makes print_srvtimes leave before its next server, so the join does not
    // wait for the remaining peers.
    srvtime_workers.stop_and_join();
}
