// The group manager's side of the CPU frequency control: a level set by hand or handed
// back to automatic control, the current level with its manual mark, and level changes
// in a thread bounded by a time-out.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cpuctrl.h"
#include "cs_worker.h"
#include "gmint.h"
#include "gmint_api.h"
#include "gmthrd.h"
#include "rc.h"

std::atomic<int> rc_skip_cpuctrl{0};

namespace {

int glue_setting(const char* path, int def) {
    int v = def;
    if (int r = rc_get_int(path, &v); r != 0) {
        RCTR(8, "xmllib_get_value(%s) failed(%#x).", path, static_cast<unsigned>(r));
        return def;
    }
    return v;
}

// Start signal and outcome of one change thread. The thread owns a reference, so a change
// that outlives its caller's time-out still finishes on valid state.
struct ChangeState {
    std::mutex mtx;
    std::condition_variable started_cv;
    bool started = false;
    std::atomic<int> comp{0};
    std::atomic<int> ret{0};
    bool ended = false;  // the body has returned (under mtx)
    std::condition_variable ended_cv;
};

// The change threads not joined yet: a change that outlives its caller's time-out finishes
// alone and is joined by the next change or at the end, before the log closes.
struct Change {
    std::shared_ptr<ChangeState> state;
    std::unique_ptr<cs::Worker> worker;
};
std::mutex changes_mtx;
std::list<Change> changes;

// Joins the changes that have ended; with `limit`, first waits that long for each one. With
// `abandon`, a change still running is let go, so that no exit waits for it.
void join_changes(std::chrono::milliseconds limit, bool abandon = false) {
    std::lock_guard guard(changes_mtx);
    for (auto it = changes.begin(); it != changes.end();) {
        bool ended = false;
        {
            ChangeState& st = *it->state;
            std::unique_lock l(st.mtx);
            ended = st.ended_cv.wait_for(l, limit, [&st] { return st.ended; });
        }
        if (!ended && !abandon) {
            ++it;
            continue;
        }
        if (!ended) {
            static_cast<void>(it->worker.release());  // blocked in the kernel: never joined
            it = changes.erase(it);
            continue;
        }
        it->worker->join();
        it = changes.erase(it);
    }
}

bool is_high(const char* level) {
    return std::strcmp(level, "high") == 0 || std::strcmp(level, "performance") == 0;
}
bool is_low(const char* level) {
    return std::strcmp(level, "low") == 0 || std::strcmp(level, "powersave") == 0;
}

void raise_changed(const char* level) {
    if (is_high(level)) {
        RCEVT0(rc_ev::cpufreq_high);
    } else if (is_low(level)) {
        RCEVT0(rc_ev::cpufreq_low);
    } else {
        RCEVT(rc_ev::cpufreq_changed, level);
    }
}

void raise_failed(const char* level) {
    if (is_high(level)) {
        RCEVT0(rc_ev::cpufreq_high_failed);
    } else if (is_low(level)) {
        RCEVT0(rc_ev::cpufreq_low_failed);
    } else {
        RCEVT(rc_ev::cpufreq_change_failed, level);
    }
}

}  // namespace

int rc_gmint_cpufreq(const char* level) {
    const int use_thread = glue_setting("/root/rc/cpufreq/thread", 1);
    const int initwait = glue_setting("/root/rc/cpufreq/initwait", 5);
    const int timeout = glue_setting("/root/rc/cpufreq/timeout", 30);
    RCTR(8, "CPUFREQ: thread(%d),initwait(%d),timeout(%d)", use_thread, initwait, timeout);
    if (use_thread == 0) return cpuctrl_changelevel(level);
    if (level == nullptr) return 7;
    auto state = std::make_shared<ChangeState>();
    // The level as the settings field holds it: 31 characters.
    std::string target(level, strnlen(level, 31));
    join_changes(std::chrono::milliseconds(0));
    cs::Worker* worker = nullptr;
    {
        std::lock_guard guard(changes_mtx);
        changes.push_back({state, std::make_unique<cs::Worker>()});
        worker = changes.back().worker.get();
    }
    std::unique_lock lock(state->mtx);
    // Never cancelled: cancelling inside the log or stdio locks could stall the daemon.
    if (int e = worker->start([state, target](cs::Worker&) {
            {
                std::lock_guard l(state->mtx);
                state->started = true;
                state->started_cv.notify_all();
            }
            RCTR(8, "cpufreq thread start.");
            state->ret = cpuctrl_changelevel(target.c_str());
            state->comp = 1;
            RCTR(8, "cpufreq thread end.");
            RCTR(8, "cpufreq thread exit.");
            std::lock_guard l(state->mtx);
            state->ended = true;
            state->ended_cv.notify_all();
        });
        e != 0) {
        state->ended = true;  // nothing to join
        RCTR(1, "rc_pthread_create() failed(%d).", e);
        return RC_ERROR_PTHREAD;
    }
    bool started = false;
    for (int i = 0; i < initwait && !started; ++i) {
        started = state->started_cv.wait_for(lock, std::chrono::seconds(1),
                                             [&] { return state->started; });
        RCTR(8, started ? "cpufreq thread initialized." : "waiting cpufreq thread initialize.");
    }
    if (!started) RCTR(8, "TIMEOUT: waiting cpufreq thread initialize. ignore.");
    lock.unlock();
    for (int i = 0; i <= timeout; ++i) {
        if (state->comp == 1) {
            RCTR(8, "cpufreq thread completed.");
            return state->ret;
        }
        if (i < timeout) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    RCTR(1, "cpufreq thread timeout.");
    return 4;
}

void rc_gmint_cpufreq_join(void) {
    // A change still blocked in the kernel after this is left to the end of the process.
    join_changes(std::chrono::seconds(5), true);
}

int rc_gmint_get_cpufreq(char* buf) {
    if (buf == nullptr) {
        RCTR(1, "invalid param.");
        return RC_ERROR_PARAM;
    }
    char level[32] = "-";
    if (int r = cpuctrl_getlevel(level); r != 0) RCTR(1, "cpuctrl_getlevel() failed(ret:%d)", r);
    std::string shown = level;
    if (rc_skip_cpuctrl == 1 && shown != "-") shown += " (manual)";
    // A shown text: a governor name too long for the answer's 32 bytes loses its end.
    const size_t len = std::min<size_t>(shown.size(), 31);
    std::memcpy(buf, shown.data(), len);
    buf[len] = '\0';
    return 0;
}

int rc_gmint_set_cpufreq(const char* level) {
    if (level == nullptr) return RC_ERROR_PARAM;
    if (std::strcmp(level, "reset") == 0) {
        int use = 0;
        if (int r = cpuctrl_getuseflag(&use); r != 0) {
            RCTR(1, "cpuctrl_getuseflag() failed(ret:%d), not reset rc_skip_cpuctrl(%d)", r,
                 rc_skip_cpuctrl.load());
            RCEVT0(rc_ev::cpufreq_state_unread);
            return RC_ERROR_SOMEERROR;
        }
        if (use != 1) {
            RCTR(1, "use flag : OFF, not reset rc_skip_cpuctrl(%d)", rc_skip_cpuctrl.load());
            return RC_ERROR_SOMEERROR;
        }
        RCTR(4, "reset rc_skip_cpuctrl(%d)", rc_skip_cpuctrl.load());
        rc_skip_cpuctrl = 0;
        RCEVT0(rc_ev::cpufreq_automatic);
        return 0;
    }
    const int r = cpuctrl_changelevel(level);
    if (r == 0 || r == 6) {
        rc_skip_cpuctrl = 1;
        if (r == 0) {
            RCTR(4, "CPUFREQ: change to %s", level);
        } else {
            RCTR(4, "CPUFREQ: already changed(%s)", level);
        }
        raise_changed(level);
        return 0;
    }
    RCTR(1, "cpuctrl_changelevel(%s) failed(ret:%d)", level, r);
    if (r != 3 && r != 5) raise_failed(level);
    return RC_ERROR_SOMEERROR;
}

void rc_gmint_cpufreq_grpstart(void) {
    if (rc_skip_cpuctrl != 0) return;
    const int r = cpuctrl_changelevel("high");
    if (r == 0) {
        RCEVT0(rc_ev::cpufreq_high);
    } else if (r != 6 && r != 3 && r != 5) {
        RCEVT0(rc_ev::cpufreq_high_failed);
    }
}

void rc_gmint_cpufreq_check(void) {
    int use = 0;
    if (int r = cpuctrl_getuseflag(&use); r != 0) {
        RCTR(16, "cpuctrl_getuseflag() failed(%d). ignore", r);
        if (r == 4) RCEVT0(rc_ev::cpufreq_control_failed);
        use = 0;
    }
    if (use != 1 || rc_skip_cpuctrl != 0) return;
    int online = 0;
    if (int r = rc_gmint_checkgrp_stat(&online); r != 0) {
        // Unknown group states keep the level in force rather than lower it under a group.
        RCTR(2, "checkgrp_stat() failed(%d). ignore", r);
        return;
    }
    const char* level = online != 0 ? "high" : "low";
    const int r = cpuctrl_changelevel(level);
    if (r == 0) {
        if (online != 0)
            RCTR(4, "CPUFREQ: change to high (some grp not offline)");
        else
            RCTR(4, "CPUFREQ: change to low (all grp offline)");
        raise_changed(level);
    } else if (r == 6) {
        RCTR(8, "CPUFREQ: already changed(%s)", level);
    } else if (r != 3 && r != 5) {
        RCTR(2, "cpuctrl_changelevel(%s) failed(%d). ignore", level, r);
        raise_failed(level);
    }
}
