// Timeout ratio of the cluster (a factor with a period after which it falls back to 1)
// and the resources' failover counters. At most one countdown runs: it is started only
// when the ratio leaves 1.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "gmint.h"
#include "moxipc.h"
#include "rc.h"
#include "rc_util.h"
#include "rc_workers.h"
#include "shmrm.h"

namespace {

// This worker and the seconds left in the shared segment carry the state between calls.
// rc_gmint_setratio starts it, and a later call reaches a running countdown only through
// shmcm_setrrest, because the countdown reads that value afresh each second.
RcWorkers ratio_workers;

// Counts the ratio period down once a second; at its end the ratio is 1 again. A stop at
// the end of the run leaves the segment as it is.
void countdown(cs::Worker& self) {
    RCTR(4, "watch of ratio is started.");
    for (;;) {
        int rest = 0;
        int ret = shmcm_getrrest(&rest);
        if (ret != 0) {
            RCTR(1, "shmcm_getrrest() failed(%#x).", static_cast<unsigned>(ret));
            return;
        }
        // The clamp lets a rest already set to 0 end the run on the next pass. The subtraction
        // comes before the wait, so a rest of 3 is written back as 2, 1 and 0 with a one-second
        // wait between the writes.
        rest = rest > 0 ? rest - 1 : 0;
        if ((ret = shmcm_setrrest(rest)) != 0) {
            RCTR(1, "shmcm_setrrest() failed(%#x).", static_cast<unsigned>(ret));
            return;
        }
        if (rest == 0) {
            RCTR(4, "watch of ratio is stopped.");
            if ((ret = shmcm_setratio(1, 0)) != 0) {
                RCTR(1, "shmcm_setratio() failed(%#x).", static_cast<unsigned>(ret));
                return;
            }
            RCTR(4, "shmcm_setratio(1, 0) succeeded.");
            return;
        }
        if (self.wait_stop(std::chrono::seconds(1))) return;
    }
}

}  // namespace

int rc_gmint_setratio(int ratio, int time) {
    if (ratio <= 0) {
        RCTR(1, "ratio(%d) failed.", ratio);
        return RC_ERROR_PARAM;
    }
    // Ratio 1 has no period and must come with time 0, while a higher ratio needs at least one
    // second. So (3, 60) and (1, 0) pass, while (1, 60) and (3, 0) are refused.
    if ((ratio == 1 && time != 0) || (ratio >= 2 && time < 1)) {
        RCTR(1, "time(%d) failed.", time);
        return RC_ERROR_PARAM;
    }
    int old_ratio = 0;
    int old_time = 0;
    int ret = shmcm_getratio(&old_ratio, &old_time);
    if (ret != 0) {
        RCTR(1, "shmcm_getratio() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    // Repeating the current setting leaves the rest untouched, so it does not prolong a period
    // that is already running.
    if (old_ratio == ratio && old_time == time) return 0;
    if ((ret = shmcm_setratio(ratio, time)) != 0) {
        RCTR(1, "shmcm_setratio() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    RCTR(4, "shmcm_setratio(%d->%d, %d->%d) succeeded.", old_ratio, ratio, old_time, time);
    // The rest has to be stored before the countdown starts below. Its first pass would otherwise
    // read the old value, and a leftover 0 would put the ratio back to 1 at once.
    if (old_time != time)
        if ((ret = shmcm_setrrest(time)) != 0) {
            RCTR(1, "shmcm_setrrest() failed(%#x).", static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
    // A failed notification is only logged, since the new ratio is already stored, and the
    // countdown must still be started.
    if (old_ratio != ratio)
        if ((ret = sem_set_ratiochange()) != 0)
            RCTR(1, "sem_set_ratiochange() failed(%#x).", static_cast<unsigned>(ret));
    // Going from ratio 2 to 3 with a new time starts nothing here: the running countdown picks up
    // the rest written above.
    if (old_time != time && old_ratio == 1) {
        if ((ret = ratio_workers.start(countdown)) != 0) {
            RCTR(1, "rc_pthread_create() failed(%d).", ret);
            return RC_ERROR_PTHREAD;
        }
    }
    return 0;
}

bool rc_gmint_ratio_counting(void) {
    return ratio_workers.running();
}

void rc_gmint_ratio_join(void) {
    ratio_workers.stop_and_join();
}

namespace {

// A null rscname selects the whole group. The first failed write ends the loop, and counters reset
// before it stay at 0.
int reset_counters(const char* grpname, const char* rscname) {
    std::vector<std::string> names;
    int ret = rc_enum_rsc_names(grpname, &names);
    if (ret != 0) return ret;
    for (const std::string& name : names) {
        if (rscname != nullptr && name != rscname) continue;
        if (int r = shmrm_setrscfocnt(nullptr, nullptr, name.c_str(), 0); r != 0) {
            RCTR(1, "shmrm_setrscfocnt() failed(%#x).", static_cast<unsigned>(r));
            return RC_ERROR_SHM;
        }
    }
    return 0;
}

}  // namespace

int rc_gmint_resetfocnt(const char* grpname) {
    return reset_counters(grpname, nullptr);
}

// The unnamed second argument is ignored. A resource name that is not in the group matches nothing
// and still gives 0.
int rc_gmint_reset_rsc_focnt(const char* grpname, const char*, const char* rscname) {
    return reset_counters(grpname, rscname);
}
