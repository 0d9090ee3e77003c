// The recovery of a message-receive monitor that changed to error: one thread per
// transition runs the first step of the chain whose threshold is positive (recovery
// script, restart, failover, final action) and counts it in the resource-management
// segment; the gate decides from the target's state whether a recovery runs at all.
// Restarts, failovers and stops are requests to this server's control daemon; the final
// actions 8 to 15 go to the final-action control.
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "actctrl.h"
#include "apicl.h"
#include "mm.h"
#include "prcin.h"
#include "shmrm.h"

namespace {

constexpr const char* kActType = "mrw";
// These two answers make a request worth repeating. For the steps classified by plain, another
// nonzero answer ends the attempts at once.
constexpr int kBusyClient = 0x100000e;
constexpr int kBusyGroup = 0x8000012;

// The log formats print this with %#x, which takes an unsigned int, so a 64-bit pointer is cut to
// its low half. It serves to match log lines of one monitor, not as an address.
unsigned pt(const MM_MRWCONF_INFO* m) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(m));
}

// gchldendflag holds -1 while the child runs; another value means it is ending. The steps ask this
// before each request, so none is sent once a stop has begun.
bool ending() {
    return gchldendflag.load() != -1;
}

// A negative count is taken as zero, so the call then returns without a real wait.
void pause_s(int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds > 0 ? seconds : 0));
}

// Runs a script as the recovery script does; `trace` chooses the lines of the recovery
// script (null) or of a pre-action (its keyword).
int run_script(MM_MRWCONF_INFO* mon, const char* keyword, const char* trace) {
    // Returns 0 only when the script exits with 0. Other results are the allocation's own code, -1
    // for a failed fork, a failed wait or a nonzero exit, 8 for a script ended by a signal, and 13
    // for a timeout. The callers turn nonzero into a failure event.
    MM_ACTION_INFO& a = mon->act;
    char* blk = nullptr;
    int ret = prcin_alloc_mon_envblk(kActType, mon->name, keyword, 257, &blk);
    if (ret != 0) {
        MMLOG(1, "prcin_alloc_mon_envblk(%s,%s) failed(%#x).", kActType, mon->name, ret);
        return ret;
    }
    // From here the block is released on each return path, including the failed fork, so the
    // returns below need no clean-up of their own. It must outlive the fork call, which is handed
    // the raw pointer.
    std::unique_ptr<char, void (*)(char*)> owned(blk, prcin_free_envblk);
    // The recovery script is logged by its path, a pre-action by its keyword. Both run the same
    // script_path and differ in the keyword that goes into the environment block.
    const char* what = trace != nullptr ? trace : a.script_path;
    if (trace != nullptr) {
        MMLOG(4, " > preaction(%s) starting...", what);
    } else {
        MMLOG(4, " > script(%s) starting...", what);
    }
    pid_t pid = 0;
    if (prcin_fork_siginit(a.script_path, blk, &pid) != 0) {
        MMLOG(1, "prcfork_siginit() failed(%#x).", errno);
        return -1;
    }
    // One poll is made a second, so script_timeout is in effect a number of seconds. With 30 the
    // script gets about thirty seconds; zero or a negative value falls back to five polls.
    const int polls = a.script_timeout > 0 ? a.script_timeout : 5;
    for (int i = 0; i < polls; ++i) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the script still runs, which falls through to the
        // pause. The pid comes back once, when the script has ended and is reaped.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                if (trace != nullptr) {
                    MMLOG(4, " > preaction(%s) OK.", what);
                } else {
                    MMLOG(4, " > script(%s) OK.", what);
                }
                return 0;
            }
            if (WIFEXITED(status)) {
                if (trace != nullptr) {
                    MMLOG(1, " > preaction(%s) NG(exit=%d)", what, WEXITSTATUS(status));
                } else {
                    MMLOG(1, " > script(%s) NG(exit=%d)", what, WEXITSTATUS(status));
                }
                return -1;
            }
            // Reached when the script did not exit by itself, as after a signal. The raw wait
            // status is logged here because there is no exit code: a script ended by SIGKILL shows
            // 0x9.
            if (trace != nullptr) {
                MMLOG(1, " > preaction(%s) is aborted(exit=%#x)", what, status);
            } else {
                MMLOG(1, " > script(%s) is aborted(exit=%#x)", what, status);
            }
            return 8;
        }
        // A failed wait ends the polling without killing the script, because its state can no
        // longer be learned here.
        if (r < 0) {
            MMLOG(1, "waitpid(%d) failed(%d).", static_cast<int>(pid), errno);
            return -1;
        }
        // This pause is not tied to gchldendflag, so the end of the child does not shorten the
        // wait for a script. mm_erract_join may therefore find this thread still running.
        pause_s(1);
    }
    if (trace != nullptr) {
        MMLOG(1, " > preaction(%s) precess timeout", what);
    } else {
        MMLOG(1, " > script(%s) precess timeout", what);
    }
    // A failed kill is only logged; the caller gets 13 either way.
    if ((ret = prcin_kill(pid)) != 0) MMLOG(1, "prcin_kill failed(%#x).", ret);
    return 13;
}

// The attempt loop of a request to the control daemon: 0 success, 12 failure; `extra`
// says which further answers count as busy (retried) and which as success.
template <class Call, class Retry, class Extra>
int attempts(Call call, Retry retry_line, Extra classify, int* last) {
    // The first try is not counted as a retry: with monretry at 2 up to three calls are made. An
    // answer classified as failure returns at once, while busy answers use up the tries and then
    // also give 12. The caller finds the daemon's own code in last, since 12 does not tell which
    // answer it was.
    for (int i = 0; i <= gmmpol.monretry; ++i) {
        if (ending()) {
            *last = 0;
            return -1;  // stopped: the step reports 0 without an event
        }
        const int ret = call();
        *last = ret;
        const int kind = classify(ret);  // 0 success, 1 busy, 2 failure
        if (kind == 0) return 0;
        if (kind == 2) return 12;
        retry_line(ret);
        // Cut short by the child's end, which the next attempt then sees.
        mm_tick(static_cast<long>(gmmpol.moninterval) * 1000000L);
    }
    return 12;
}

// Classifier for the requests that have no special answers: 0 success, 1 busy, 2 failure.
int plain(int ret) {
    if (ret == 0) return 0;
    if (ret == kBusyClient || ret == kBusyGroup) return 1;
    return 2;
}

// Counts a step in the segment: read there, one added, written back.
void count_step(MM_MRWCONF_INFO* mon, int (*get)(const char*, const char*, int*),
                int (*set)(const char*, const char*, int), std::atomic<int>* field,
                const char* getfmt, const char* setfmt) {
    // The segment's value takes precedence over the thread's copy. If the copy holds 0 and the
    // segment 2, the copy becomes 2 and then 3, and 3 is written back. When the read fails,
    // counting goes on from the copy, so a step is still counted locally. A failed write is logged
    // and leaves the copy one ahead.
    int v = 0;
    int ret = get(kActType, mon->name, &v);
    if (ret != 0) {
        MMLOG(1, getfmt, mon->name, field->load(), ret);
    } else {
        field->store(v);
    }
    const int now = field->load() + 1;
    field->store(now);
    if ((ret = set(kActType, mon->name, now)) != 0) MMLOG(1, setfmt, mon->name, now, ret);
}

// Maps the step numbers the action thread passes to the script's keyword and to the setting that
// enables that pre-action. The output flag is written on each path, so the caller may read it even
// when the keyword is null.
const char* step_keyword(int step, const MM_ACTION_INFO& a, int* on) {
    switch (step) {
        case 1:
            *on = a.preact_restart;
            return "RESTART";
        case 2:
            *on = a.preact_fo;
            return "FAILOVER";
        case 3:
            *on = a.preact_final;
            return "FINAL";
        default:
            *on = 0;
            return nullptr;
    }
}

// The table is indexed from action 8: action 8 gives 0x200000b, action 11 gives 0x200000e and
// action 15 gives 0x2000012. Outside 8 to 15 the result is 0, and the range test comes first so
// that the table is not read out of bounds. mm_act_other compares naction with this value before
// acting.
int final_code(int action) {
    static constexpr int codes[] = {0x200000b, 0x200000c, 0x200000d, 0x200000e,
                                    0x200000f, 0x2000010, 0x2000011, 0x2000012};
    return action >= 8 && action <= 15 ? codes[action - 8] : 0;
}

}  // namespace

// Returns -1 when recovery may go ahead and 0 when it must not. A state that cannot be read counts
// as a reason not to recover. For a resource its group must be in state 1 or 4; a cluster target
// (type 3) has no state to check and keeps -1.
int mm_isrecovery(MM_MRWCONF_INFO* mon) {
    MM_ACTION_INFO& a = mon->act;
    MMLOG(8, "start - (pt=%#x)", pt(mon));
    int result = -1;
    int stat = 0;
    int ret = 0;
    if (a.type == 1) {
        if ((ret = shmrm_getgrpstat(a.grpname, &stat)) != 0) {
            MMLOG(1, "shmrm_getgrpstat() failed.(name=%s reltype=%s relname=%s grp=%s ret=%d)",
                  mon->name, a.reltype, a.relname, a.grpname, ret);
            result = 0;
        } else if (stat != 1 && stat != 4) {
            MMLOG(8, "not recover.(name=%s reltype=%s relname=%s grp=%s stat=%#x)", mon->name,
                  a.reltype, a.relname, a.grpname, stat);
            result = 0;
        } else if (a.restart > 0 || a.final > 0) {
            // The resource's own state matters only for a restart or a final action. With only a
            // failover configured, the group state checked above decides alone. The accepted
            // values differ from those of a group: 1 and 257.
            if ((ret = shmrm_getrscstat(nullptr, nullptr, a.relname, &stat)) != 0) {
                MMLOG(1, "shmrm_getrscstat() failed.(name=%s reltype=%s relname=%s ret=%d)",
                      mon->name, a.reltype, a.relname, ret);
                result = 0;
            } else if (stat != 1 && stat != 257) {
                MMLOG(8, "not recover.(name=%s reltype=%s relname=%s stat=%#x)", mon->name,
                      a.reltype, a.relname, stat);
                result = 0;
            }
        }
    } else if (a.type == 2 && a.relname[0] != '\0') {
        if ((ret = shmrm_getgrpstat(a.relname, &stat)) != 0) {
            MMLOG(1, "shmrm_getgrpstat() failed.(name=%s ret=%d)", a.relname, ret);
            result = 0;
        } else if (stat != 1 && stat != 4) {
            MMLOG(8, "not recovery.(name=%s reltype=%s relname=%s stat=%#x)", mon->name, a.reltype,
                  a.relname, stat);
            result = 0;
        }
    } else if (a.type == 2) {
        // An empty group name stands for all groups. The lock is held over the whole scan because
        // the statuses are written into the shared list, which mm_act_grp_fo hands to the failover
        // request under the same mutex.
        pthread_mutex_lock(&gmutexgrplist);
        int usable = 0;
        // An empty name ends the list early, even when ggrpnum is larger.
        for (int i = 0; i < ggrpnum && gpgrplist[i].name[0] != '\0'; ++i) {
            MOX_RESULT& g = gpgrplist[i];
            // Forces an end to the name before it is used as a C string below.
            g.name[sizeof g.name - 1] = '\0';
            if ((ret = shmrm_getgrpstat(g.name, &stat)) != 0) {
                // An unreadable group is marked 9 and blocks the recovery as a whole. With groups
                // in state 1, in state 4 and unreadable, usable reaches 2 but the result stays 0.
                // The scan still goes on, so that the remaining groups get a fresh status.
                g.status = 9;
                MMLOG(1, "shmrm_getgrpstat() failed.(name=%s ret=%d)", g.name, ret);
                result = 0;
                continue;
            }
            MMLOG(32, "%s status is %#x.", g.name, stat);
            g.status = stat;
            if (stat == 1 || stat == 4) ++usable;
        }
        // One group in state 1 or 4 is enough here; the others may be in other states without
        // blocking the recovery.
        if (usable == 0) {
            MMLOG(8, "not recovery.(name=%s reltype=%s relname=<allgrp>)", mon->name, a.reltype);
            result = 0;
        }
        pthread_mutex_unlock(&gmutexgrplist);
    }
    MMLOG(8, "end - (pt=%#x,ret=%d)", pt(mon), result);
    return result;
}

// Runs the recovery script with the keyword RECOVERY and turns the result into an event. Unlike
// the requests to the daemon it makes one attempt only.
int mm_act_exec_script(MM_MRWCONF_INFO* mon) {
    MM_ACTION_INFO& a = mon->act;
    MMLOG(4, "start - (rsc=%s reltype=%s relrsc=%s)", mon->name, a.reltype, a.relname);
    // Without a path there is nothing to run. The step then reports an ended script and 0, and the
    // action thread counts it like one that ran.
    if (a.script_path[0] == '\0') {
        MMLOG(1, "%s:no exist script path.", mon->name);
        // The cast matters: name is a char array in a non-const record and would be deduced as
        // char*, while the event's argument types are part of the compile-time check of its id.
        MMEVENT(mm_ev::script_ended, static_cast<const char*>(mon->name));
        MMLOG(4, "end - (rsc=%s ret=%d)", mon->name, 0);
        return 0;
    }
    const int ret = run_script(mon, "RECOVERY", nullptr);
    if (ret == 0) {
        MMEVENT(mm_ev::script_ended, static_cast<const char*>(mon->name));
    } else {
        MMEVENT(mm_ev::script_failed, static_cast<const char*>(mon->name));
    }
    MMLOG(4, "end - (rsc=%s ret=%d)", mon->name, ret);
    return ret;
}

// Runs the script ahead of a restart (1), failover (2) or final action (3). A step with no
// keyword, one that is switched off or one without a path returns 0 and publishes no event. The
// result is for information: mm_action_thread goes on with the step even when the pre-action
// fails.
int mm_execfile_preact(MM_MRWCONF_INFO* mon, int step) {
    int on = 0;
    const char* keyword = step_keyword(step, mon->act, &on);
    if (keyword == nullptr) {
        MMLOG(2, "%s:invalid action ID(%d).", mon->name, step);
        MMLOG(2, "%s:preaction(%s) not use.", mon->name, "-");
        return 0;
    }
    if (on == 0) {
        MMLOG(2, "%s:preaction(%s) not use.", mon->name, keyword);
        return 0;
    }
    if (mon->act.script_path[0] == '\0') {
        MMLOG(1, "%s:no exist script path.", mon->name);
        return 0;
    }
    MMEVENT(mm_ev::pre_action_started, keyword, static_cast<const char*>(mon->name));
    const int ret = run_script(mon, keyword, keyword);
    if (ret == 0) {
        MMEVENT(mm_ev::pre_action_ended, keyword, static_cast<const char*>(mon->name));
    } else {
        MMEVENT(mm_ev::pre_action_failed, keyword, static_cast<const char*>(mon->name));
    }
    return ret;
}

// Asks the daemon on this server to restart the resource, through the attempt loop. Success and
// failure each publish one event, however many tries were needed.
int mm_act_rsc_restart(MM_MRWCONF_INFO* mon) {
    MM_ACTION_INFO& a = mon->act;
    MMLOG(4, "start - (rsc=%s reltype=%s relrsc=%s)", mon->name, a.reltype, a.relname);
    int last = 0;
    int ret = attempts([&] { return apiclw_rsc_restart(ghostname, a.relname, 0); },
                       [&, fn = __func__](int r) {
                           // The function name is captured outside the body because __func__
                           // inside a lambda names the lambda's own call operator.
                           MMLOG_AS(fn, 2, "retry restart.(rsc=%s ret=%#x reltype=%s relrsc=%s)",
                                    mon->name, r, a.reltype, a.relname);
                       },
                       plain, &last);
    if (ret == 12) {
        MMLOG(1, "apiclw_rsc_restart() failed.(rsc=%s ret=%#x reltype=%s relrsc=%s)", mon->name,
              last, a.reltype, a.relname);
        MMEVENT(mm_ev::restart_failed, static_cast<const char*>(a.relname),
                static_cast<const char*>(mon->name));
    } else if (ret == 0) {
        MMEVENT(mm_ev::restarted, static_cast<const char*>(a.relname),
                static_cast<const char*>(mon->name));
    }
    // A negative result means the child is ending. It is no failure of the target, so it becomes 0
    // and neither event above is published.
    if (ret < 0) ret = 0;
    MMLOG(ret != 0 ? 1 : 4, "end - (rsc=%s ret=%d)", mon->name, ret);
    return ret;
}

// Same course as the resource restart, with relname taken as the name of a group.
int mm_act_grp_restart(MM_MRWCONF_INFO* mon) {
    MM_ACTION_INFO& a = mon->act;
    MMLOG(4, "start - (rsc=%s reltype=%s relrsc=%s)", mon->name, a.reltype, a.relname);
    int last = 0;
    int ret = attempts([&] { return apiclw_grp_restart(ghostname, a.relname, 0); },
                       [&, fn = __func__](int r) {
                           MMLOG_AS(fn, 2, "retry restart.(rsc=%s ret=%#x reltype=%s relrsc=%s)",
                                    mon->name, r, a.reltype, a.relname);
                       },
                       plain, &last);
    if (ret == 12) {
        MMLOG(1, "apiclw_grp_restart() failed.(rsc=%s ret=%#x reltype=%s relrsc=%s)", mon->name,
              last, a.reltype, a.relname);
        MMEVENT(mm_ev::restart_failed, static_cast<const char*>(a.relname),
                static_cast<const char*>(mon->name));
    } else if (ret == 0) {
        MMEVENT(mm_ev::restarted, static_cast<const char*>(a.relname),
                static_cast<const char*>(mon->name));
    }
    if (ret < 0) ret = 0;
    MMLOG(ret != 0 ? 1 : 4, "end - (rsc=%s ret=%d)", mon->name, ret);
    return ret;
}

namespace {

// Bit 2 is set for each failover and 0x20 is added when siteflag is nonzero, so the option is 2 or
// 0x22.
uint32_t fo_option(const MM_ACTION_INFO& a) {
    return 2u | (a.siteflag != 0 ? 0x20u : 0u);
}

// Shared end of the failover steps: publishes the event for 12 or 0 and maps the stopped case (-1)
// to 0 without one. Callers log the daemon's code before this call, while 12 and its cause are
// still at hand.
int fo_events(int ret, const char* target, const MM_MRWCONF_INFO* mon) {
    if (ret == 12) {
        MMEVENT(mm_ev::failover_failed, target, static_cast<const char*>(mon->name));
    } else if (ret == 0) {
        MMEVENT(mm_ev::failed_over, target, static_cast<const char*>(mon->name));
    }
    return ret < 0 ? 0 : ret;
}

}  // namespace

// A resource cannot be moved alone, so the request names its group, grpname; relname appears only
// in the log lines.
int mm_act_rsc_fo(MM_MRWCONF_INFO* mon) {
    MM_ACTION_INFO& a = mon->act;
    MMLOG(4, "start - (rsc=%s reltype=%s relrsc=%s)", mon->name, a.reltype, a.relname);
    const uint32_t opt = fo_option(a);
    int last = 0;
    int ret = attempts(
        [&] { return apiclw_grp_failover(ghostname, mon->name, a.grpname, opt); },
        [&, fn = __func__](int r) {
            MMLOG_AS(fn, 2, "retry failover.(rsc=%s ret=%#x reltype=%s relrsc=%s grp=%s opt=%#x)",
                     mon->name, r, a.reltype, a.relname, a.grpname, opt);
        },
        plain, &last);
    if (ret == 12)
        MMLOG(1,
              "apiclw_grp_failover() failed.(rsc=%s ret=%#x reltype=%s relrsc=%s grp=%s opt=%#x)",
              mon->name, last, a.reltype, a.relname, a.grpname, opt);
    ret = fo_events(ret, a.grpname, mon);
    MMLOG(ret != 0 ? 1 : 4, "end - (rsc=%s ret=%d)", mon->name, ret);
    return ret;
}

int mm_act_grp_fo(MM_MRWCONF_INFO* mon) {
    MM_ACTION_INFO& a = mon->act;
    MMLOG(4, "start - (rsc=%s reltype=%s relrsc=%s)", mon->name, a.reltype, a.relname);
    const uint32_t opt = fo_option(a);
    int last = 0;
    int ret = 0;
    // A named group is moved by one request. An empty name takes the branch below, which sends the
    // whole group list and needs a wider reading of the answers.
    if (a.relname[0] != '\0') {
        ret = attempts([&] { return apiclw_grp_failover(ghostname, mon->name, a.relname, opt); },
                       [&, fn = __func__](int r) {
                           MMLOG_AS(fn, 2,
                                    "retry failover.(rsc=%s ret=%#x reltype=%s relrsc=%s opt=%#x)",
                                    mon->name, r, a.reltype, a.relname, opt);
                       },
                       plain, &last);
        if (ret == 12)
            MMLOG(1, "apiclw_grp_failover() failed.(rsc=%s ret=%#x grp=%s opt=%#x)", mon->name,
                  last, a.relname, opt);
        ret = fo_events(ret, a.relname, mon);
    } else {
        // The lock is taken for each request and not for the whole loop, so another monitor's
        // state check can use the list during the pauses between tries.
        auto call = [&] {
            pthread_mutex_lock(&gmutexgrplist);
            // The size is in bytes and goes in by pointer, so it is set afresh for each attempt
            // and a value changed by the call does not carry over to the next one.
            int size = static_cast<int>(sizeof(MOX_RESULT)) * ggrpnum;
            const int r = apiclw_allgrp_failover(
                ghostname, mon->name, ggrpnum > 0 ? gpgrplist.data() : nullptr, &size, opt);
            pthread_mutex_unlock(&gmutexgrplist);
            return r;
        };
        auto classify = [&, fn = __func__](int r) {
            if (r == 0) return 0;
            // This answer is not zero but counts as success: it is logged, no retry follows and
            // the failed-over event is published.
            if (r == 0x8000016) {
                MMLOG_AS(fn, 4, "apiclw_allgrp_failover.(rsc=%s ret=%#x reltype=%s opt=%#x)",
                         mon->name, r, a.reltype, opt);
                return 0;
            }
            // Two more answers than in plain count as busy for the request on all groups. An
            // answer not listed here ends the attempts as a failure.
            if (r == kBusyClient || r == kBusyGroup || r == 0x8000045 || r == 0x8000014) return 1;
            MMLOG_AS(fn, 2, "apiclw_allgrp_failover.(rsc=%s ret=%#x reltype=%s opt=%#x)", mon->name,
                     r, a.reltype, opt);
            return 2;
        };
        ret = attempts(
            call,
            [&, fn = __func__](int r) {
                MMLOG_AS(fn, 2, "retry failover.(rsc=%s ret=%#x reltype=%s opt=%#x)", mon->name, r,
                         a.reltype, opt);
            },
            classify, &last);
        if (ret == 12)
            MMLOG(1, "apiclw_allgrp_failover() failed.(rsc=%s ret=%#x opt=%#x)", mon->name, last,
                  opt);
        // The list has no single name to report, so the event carries this fixed text as its
        // target.
        ret = fo_events(ret, "all groups", mon);
    }
    MMLOG(ret != 0 ? 1 : 4, "end - (rsc=%s ret=%d)", mon->name, ret);
    return ret;
}

namespace {

// Opens the log of a final action. The current count shown is the one before this run, as
// mm_action_thread counts the step only after it returns.
int final_start(const MM_MRWCONF_INFO* mon) {
    const MM_ACTION_INFO& a = mon->act;
    MMLOG(4, "start - (rsc=%s reltype=%s relrsc=%s final=%d/%d)", mon->name, a.reltype, a.relname,
          a.final_cur.load(), a.final);
    return 0;
}

// Hands its argument back, so that a step can log its end and return in one statement. A nonzero
// result raises the line to level 1.
int final_end(const MM_MRWCONF_INFO* mon, int ret) {
    MMLOG(ret != 0 ? 1 : 4, "end - (rsc=%s ret=%d final=%d/%d)", mon->name, ret,
          mon->act.final_cur.load(), mon->act.final);
    return ret;
}

}  // namespace

// Final action 16. The order is the same as for a restart: request, then one event, with a stop of
// the child reported as 0.
int mm_act_rsc_stop(MM_MRWCONF_INFO* mon) {
    MM_ACTION_INFO& a = mon->act;
    final_start(mon);
    MMLOG(4, "target is %s.", a.relname);
    int last = 0;
    int ret = attempts([&] { return apiclw_rsc_stop(ghostname, a.relname, nullptr, nullptr, 1); },
                       [&, fn = __func__](int r) {
                           MMLOG_AS(fn, 2, "retry stop resource.(rsc=%s ret=%#x relrsc=%s)",
                                    mon->name, r, a.relname);
                       },
                       plain, &last);
    if (ret == 12) {
        MMLOG(1, "apiclw_rsc_stop() failed.(rsc=%s ret=%#x)", a.relname, last);
        MMEVENT(mm_ev::stop_failed, static_cast<const char*>(a.relname),
                static_cast<const char*>(mon->name));
    } else if (ret == 0) {
        MMEVENT(mm_ev::stopped, static_cast<const char*>(a.relname),
                static_cast<const char*>(mon->name));
    }
    return final_end(mon, ret < 0 ? 0 : ret);
}

// Final action 2. For a group target the group is relname; for a resource target it is the group
// the resource belongs to, grpname. The target text is used for the log and events, while the name
// sent to the daemon is chosen separately below.
int mm_act_grp_stop(MM_MRWCONF_INFO* mon) {
    MM_ACTION_INFO& a = mon->act;
    final_start(mon);
    const char* target = "";
    if (std::strcmp(a.reltype, "grp") == 0) {
        target = a.relname[0] != '\0' ? a.relname : "all groups";
    } else if (std::strcmp(a.reltype, "rsc") == 0) {
        target = a.grpname;
    }
    MMLOG(4, "target is %s.", target);
    // With an empty relname a null name is sent instead of the text "all groups", which is meant
    // for readers only and must not reach the daemon as a group name.
    const char* name = a.relname[0] != '\0' ? target : nullptr;
    int last = 0;
    int ret = attempts([&] { return apiclw_grp_stop(ghostname, name, 0); },
                       [&, fn = __func__](int r) {
                           MMLOG_AS(fn, 2,
                                    "retry stop group.(rsc=%s ret=%#x reltype=%s relrsc=%s grp=%s)",
                                    mon->name, r, a.reltype, a.relname, target);
                       },
                       plain, &last);
    if (ret == 12) {
        MMLOG(1, "apiclw_grp_stop() failed.(rsc=%s ret=%#x grp=%s)", mon->name, last, target);
        MMEVENT(mm_ev::stop_failed, target, static_cast<const char*>(mon->name));
    } else if (ret == 0) {
        MMEVENT(mm_ev::stopped, target, static_cast<const char*>(mon->name));
    }
    return final_end(mon, ret < 0 ? 0 : ret);
}

namespace {

// A server stop (option 1 cluster daemons, 2 halt, 3 reboot).
template <class Retry, class Fail, class Ok, class Bad>
int srv_stop(MM_MRWCONF_INFO* mon, uint32_t opt, Retry retry_line, Fail fail_line, Ok ok_event,
             Bad bad_event) {
    // The callers differ in the option, the log lines and the events, which they pass in as
    // callables; retries and the handling of a stop are the same for all three. The failure line
    // receives the daemon's last code, not the 12 of the attempt loop.
    final_start(mon);
    int last = 0;
    int ret = attempts([&] { return apiclw_srv_stop(ghostname, opt); }, retry_line, plain, &last);
    if (ret == 12) {
        fail_line(last);
        bad_event();
    } else if (ret == 0) {
        ok_event();
    }
    return final_end(mon, ret < 0 ? 0 : ret);
}

}  // namespace

// Final action 3, a server stop with option 1 on this server.
int mm_act_cls_stop(MM_MRWCONF_INFO* mon) {
    const char* n = mon->name;
    return srv_stop(
        mon, 1,
        [n, fn = __func__](int r) {
            MMLOG_AS(fn, 2, "retry stop cluster daemon.(rsc=%s ret=%#x)", n, r);
        },
        [n, fn = __func__](int r) {
            MMLOG_AS(fn, 1, "apiclw_srv_stop() failed.(rsc=%s ret=%#x)", n, r);
        },
        [n] { MMEVENT(mm_ev::cluster_stopped, n); },
        [n] { MMEVENT(mm_ev::cluster_stop_failed, n); });
}

// Final action 4, a server stop with option 2. Its log lines also carry the target type.
int mm_act_sys_stdn(MM_MRWCONF_INFO* mon) {
    const char* n = mon->name;
    const char* t = mon->act.reltype;
    return srv_stop(
        mon, 2,
        [n, t, fn = __func__](int r) {
            MMLOG_AS(fn, 2, "retry halt system.(type=%s rsc=%s ret=%#x)", t, n, r);
        },
        [n, t, fn = __func__](int r) {
            MMLOG_AS(fn, 1, "apiclw_srv_stop() failed.(type=%s rsc=%s ret=%#x)", t, n, r);
        },
        [n] { MMEVENT(mm_ev::halted, n); }, [n] { MMEVENT(mm_ev::halt_failed, n); });
}

// Final action 5, a server stop with option 3.
int mm_act_sys_reboot(MM_MRWCONF_INFO* mon) {
    const char* n = mon->name;
    return srv_stop(
        mon, 3,
        [n, fn = __func__](int r) { MMLOG_AS(fn, 2, "retry reboot os.(rsc=%s ret=%#x)", n, r); },
        [n, fn = __func__](int r) {
            MMLOG_AS(fn, 1, "apiclw_srv_stop() failed.(rsc=%s ret=%#x)", n, r);
        },
        [n] { MMEVENT(mm_ev::rebooted, n); }, [n] { MMEVENT(mm_ev::reboot_failed, n); });
}

// Final actions 8 to 15, carried out by actctrl_main and not by the control daemon. The caller
// must have set naction from final_code first: a mismatch, or an action outside the range, returns
// 12 before an event is published or an action started.
int mm_act_other(MM_MRWCONF_INFO* mon) {
    MM_ACTION_INFO& a = mon->act;
    const char* n = mon->name;
    final_start(mon);
    // Both tables are indexed by action minus 8 and must keep the order of the codes in
    // final_code. Action 11 has index 3, so it announces bmc_reset and passes 0x200000e on. The
    // ids are worked out at compile time with the type of the one argument.
    static constexpr int announce[] = {
        moxlog::id_of<mm_ev::sysrq_panic, const char*>,
        moxlog::id_of<mm_ev::keepalive_reset, const char*>,
        moxlog::id_of<mm_ev::keepalive_panic, const char*>,
        moxlog::id_of<mm_ev::bmc_reset, const char*>,
        moxlog::id_of<mm_ev::bmc_power_off, const char*>,
        moxlog::id_of<mm_ev::bmc_power_cycle, const char*>,
        moxlog::id_of<mm_ev::bmc_nmi, const char*>,
        moxlog::id_of<mm_ev::io_fencing, const char*>,
    };
    static constexpr int failed[] = {
        moxlog::id_of<mm_ev::sysrq_panic_failed, const char*>,
        moxlog::id_of<mm_ev::keepalive_reset_failed, const char*>,
        moxlog::id_of<mm_ev::keepalive_panic_failed, const char*>,
        moxlog::id_of<mm_ev::bmc_reset_failed, const char*>,
        moxlog::id_of<mm_ev::bmc_power_off_failed, const char*>,
        moxlog::id_of<mm_ev::bmc_power_cycle_failed, const char*>,
        moxlog::id_of<mm_ev::bmc_nmi_failed, const char*>,
        moxlog::id_of<mm_ev::io_fencing_failed, const char*>,
    };
    const int index = a.action - 8;
    if (index < 0 || index > 7 || a.naction != final_code(a.action)) return final_end(mon, 12);
    // Announced before the first attempt, unlike the other steps, which report afterwards. An
    // action that takes the server down may leave no chance to log. Retries do not repeat the
    // event.
    moxlog::event(gpmmlog, announce[index], __FILE__, __LINE__, __func__, n);
    int ret = 0;
    // This loop does not use attempts, because here a nonzero answer of whatever value is retried
    // until monretry is used up.
    for (int i = 0; i <= gmmpol.monretry; ++i) {
        // Once the child is ending no further action is started, and the step ends with 0 and
        // without a failure event.
        if (ending()) return final_end(mon, 0);
        ret = actctrl_main(gpmmlog, "mm", a.naction);
        if (ret == 0) return final_end(mon, 0);
        MMLOG(2, "retry.(rsc=%s act=%#x ret=%#x)", n, a.naction, ret);
        // Cut short by the child's end, which the next attempt then sees.
        mm_tick(static_cast<long>(gmmpol.moninterval) * 1000000L);
    }
    MMLOG(1, "actctrl_main() failed.(rsc=%s ret=%#x)", n, ret);
    moxlog::event(gpmmlog, failed[index], __FILE__, __LINE__, __func__, n);
    return final_end(mon, 12);
}

// Body of the recovery thread for one monitor, which is passed as the argument and not freed here.
// One run performs one step at most: the tests below form a single chain, so restart is looked at
// only when script is not positive, and so on. The exit value is 5 for an invalid configuration
// and 0 otherwise, even when the step itself failed.
void* mm_action_thread(void* arg) {
    auto* mon = static_cast<MM_MRWCONF_INFO*>(arg);
    MM_ACTION_INFO& a = mon->act;
    auto line = [&, fn = __func__](int level, const char* what) {
        MMLOG_AS(fn, level, "%s.(name=%s,rel=%s,act=%d,sc=%d,rs=%d,fo=%d,pt=%#x)", what, mon->name,
                 a.relname, a.action, a.script, a.restart, a.fo, pt(mon));
    };
    MMLOG(8, "start - (rel=%s,act=%d,sc=%d,rs=%d,fo=%d,pt=%#x)", a.relname, a.action, a.script,
          a.restart, a.fo, pt(mon));
    int result = 0;
    if (ending()) return nullptr;
    // Comes before the tests of noactflag and the thresholds, because it is handed the very record
    // they are read from.
    mm_getactconfig_monsep(kActType, mon->name, &a);
    // Leaves before a step or pre-action is run, and nothing is counted.
    if (a.noactflag != 0) {
        MMLOG(4, "no recovery mode.");
        MMEVENT(mm_ev::no_recovery, static_cast<const char*>(mon->name));
        return nullptr;
    }
    // Used when a restart or failover is configured for a cluster target, which has neither. It
    // returns before the pre-action and before the count, so such a run leaves no trace in the
    // segment.
    auto config_error = [&, fn = __func__] {
        MMLOG_AS(fn, 1, "%s config error?.(rel=%s,act=%d,sc=%d,rs=%d,fo=%d,pt=%#x)", mon->name,
                 a.relname, a.action, a.script, a.restart, a.fo, pt(mon));
        MMEVENT(mm_ev::recovery_invalid, "Configuration data is invalid.(recovery target)");
        MMLOG_AS(fn, 1, "end - (pt=%#x,ret=%d)", pt(mon), 5);
        return reinterpret_cast<void*>(static_cast<intptr_t>(5));
    };
    if (a.script > 0) {
        const int ret = mm_act_exec_script(mon);
        line(ret == 0 ? 4 : 1, ret == 0 ? "recovery script success" : "recovery script failed");
        // The step is counted whether it succeeded or failed, since the count is of recoveries
        // tried. The same holds for the restart, failover and final counts below.
        count_step(mon, shmrm_getmonscriptcnt, shmrm_setmonscriptcnt, &a.script_cur,
                   "shmrm_getmonscriptcnt() failed.(rsc=%s,cnt=%d,ret=%d)",
                   "shmrm_setmonscriptcnt() failed.(rsc=%s,cnt=%d,ret=%d)");
    } else if (a.restart > 0) {
        if (a.type == 3) return config_error();
        // The result is not looked at: a pre-action that fails or times out delays the restart but
        // does not prevent it.
        mm_execfile_preact(mon, 1);
        const int ret = a.type == 1 ? mm_act_rsc_restart(mon) : mm_act_grp_restart(mon);
        line(ret == 0 ? 4 : 1, ret == 0 ? "restart success" : "restart failed");
        count_step(mon, shmrm_getmonrestartcnt, shmrm_setmonrestartcnt, &a.restart_cur,
                   "shmrm_getmonrestartcnt() failed.(rsc=%s,cnt=%d,ret=%d)",
                   "shmrm_setmonrestartcnt() failed.(rsc=%s,cnt=%d,ret=%d)");
    } else if (a.fo > 0) {
        if (a.type == 3) return config_error();
        mm_execfile_preact(mon, 2);
        const int ret = a.type == 1 ? mm_act_rsc_fo(mon) : mm_act_grp_fo(mon);
        line(ret == 0 ? 4 : 1, ret == 0 ? "failover success" : "failover error");
        count_step(mon, shmrm_getmonfo, shmrm_setmonfo, &a.fo_cur,
                   "shmrm_getmonfo() failed.(rsc=%s,cnt=%d,ret=%d)",
                   "shmrm_setmonfo() failed.(rsc=%s,cnt=%d,ret=%d)");
    } else if (a.final > 0) {
        // Accepts 1 to 5 and 8 to 16. The check stands ahead of the pre-action, so an invalid
        // number starts no script, and it leaves only 8 to 15 for the default case of the switch.
        if (a.action < 1 || a.action > 16 || a.action == 6 || a.action == 7) {
            line(1, "final action invalid");
            MMEVENT(mm_ev::recovery_invalid, "Configuration data is invalid.(final action)");
            MMLOG(1, "end - (pt=%#x,ret=%d)", pt(mon), 5);
            return reinterpret_cast<void*>(static_cast<intptr_t>(5));
        }
        mm_execfile_preact(mon, 3);
        int ret = 0;
        // Action 1 does nothing itself, yet its pre-action has already run if one is enabled.
        switch (a.action) {
            case 1:
                break;
            case 2:
                ret = mm_act_grp_stop(mon);
                break;
            case 3:
                ret = mm_act_cls_stop(mon);
                break;
            case 4:
                ret = mm_act_sys_stdn(mon);
                break;
            case 5:
                ret = mm_act_sys_reboot(mon);
                break;
            case 16:
                ret = mm_act_rsc_stop(mon);
                break;
            default:
                // Must be set before the call, because mm_act_other refuses an action whose code
                // does not match.
                a.naction = final_code(a.action);
                ret = mm_act_other(mon);
                break;
        }
        line(ret == 0 ? 4 : 1, ret == 0 ? "final action success" : "final action failed");
        if (a.action != 1)
            count_step(mon, shmrm_getmonfinactcnt, shmrm_setmonfinactcnt, &a.final_cur,
                       "shmrm_getmonfinactcnt() failed.(rsc=%s,cnt=%d,ret=%d)",
                       "shmrm_setmonfinactcnt() failed.(rsc=%s,cnt=%d,ret=%d)");
    }
    MMLOG(result != 0 ? 1 : 8, "end - (pt=%#x,ret=%d)", pt(mon), result);
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}
