// What happens when resources stay failed after a group start or stop: a failover to
// another server first (starts only), else the failed resource's final action (nothing,
// group stop, service stop, halt, reboot, or one of the final-action control's), with the
// survive setting, the halt counter and the pre-final-action script around it. Also the
// time-out action of an agent that ran past its time-out.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "actctrl.h"
#include "api.h"
#include "gmint.h"
#include "gmthrd.h"
#include "moxreg.h"
#include "rc.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

// Indexed by the action code minus 8. The upper-case names, both event tables below and the
// control codes counted up from 0x200000b use the same order, so a new or moved entry has to
// change in all of them.
const char* const kFinalNames[] = {"sysrq",  "kareset",  "kapanic", "bmcreset",
                                   "bmcoff", "bmccycle", "bmcnmi",  "iofencing"};
const char* const kFinalUpper[] = {"SYSRQ",  "KARESET",  "KAPANIC", "BMCRESET",
                                   "BMCOFF", "BMCCYCLE", "BMCNMI",  "IOFENCING"};

// The id of an event whose one argument is the resource's name.
template <const auto& E>
inline constexpr int of_rsc = moxlog::id_of<E, const char*>;
// Events of a failed start [0] or stop [1]: the server halted or rebooted, and each final
// action of kFinalNames carried out or failed.
constexpr int kEndEvents[2][2] = {
    {of_rsc<rc_ev::start_failure_halt>, of_rsc<rc_ev::start_failure_reboot>},
    {of_rsc<rc_ev::stop_failure_halt>, of_rsc<rc_ev::stop_failure_reboot>}};
// The first index is 0 for a failed start and 1 for a failed stop, the second is the action code
// minus 8.
constexpr int kFinalDone[2][8] = {
    {of_rsc<rc_ev::start_final_sysrq_panic>, of_rsc<rc_ev::start_final_keepalive_reset>,
     of_rsc<rc_ev::start_final_keepalive_panic>, of_rsc<rc_ev::start_final_bmc_reset>,
     of_rsc<rc_ev::start_final_bmc_power_off>, of_rsc<rc_ev::start_final_bmc_power_cycle>,
     of_rsc<rc_ev::start_final_bmc_nmi>, of_rsc<rc_ev::start_final_io_fencing>},
    {of_rsc<rc_ev::stop_final_sysrq_panic>, of_rsc<rc_ev::stop_final_keepalive_reset>,
     of_rsc<rc_ev::stop_final_keepalive_panic>, of_rsc<rc_ev::stop_final_bmc_reset>,
     of_rsc<rc_ev::stop_final_bmc_power_off>, of_rsc<rc_ev::stop_final_bmc_power_cycle>,
     of_rsc<rc_ev::stop_final_bmc_nmi>, of_rsc<rc_ev::stop_final_io_fencing>}};
// Has the same layout as kFinalDone, so one pair of indexes finds both the event for an action and
// the one for its failure.
constexpr int kFinalFailed[2][8] = {
    {of_rsc<rc_ev::start_final_sysrq_panic_failed>,
     of_rsc<rc_ev::start_final_keepalive_reset_failed>,
     of_rsc<rc_ev::start_final_keepalive_panic_failed>, of_rsc<rc_ev::start_final_bmc_reset_failed>,
     of_rsc<rc_ev::start_final_bmc_power_off_failed>,
     of_rsc<rc_ev::start_final_bmc_power_cycle_failed>, of_rsc<rc_ev::start_final_bmc_nmi_failed>,
     of_rsc<rc_ev::start_final_io_fencing_failed>},
    {of_rsc<rc_ev::stop_final_sysrq_panic_failed>, of_rsc<rc_ev::stop_final_keepalive_reset_failed>,
     of_rsc<rc_ev::stop_final_keepalive_panic_failed>, of_rsc<rc_ev::stop_final_bmc_reset_failed>,
     of_rsc<rc_ev::stop_final_bmc_power_off_failed>,
     of_rsc<rc_ev::stop_final_bmc_power_cycle_failed>, of_rsc<rc_ev::stop_final_bmc_nmi_failed>,
     of_rsc<rc_ev::stop_final_io_fencing_failed>}};

// A refused request is only traced; the caller does not learn of it.
void request_srv_stop(int32_t opt) {
    if (int ret = rc_api_srv_stop(&opt, sizeof opt, nullptr, nullptr); ret != 0)
        RCTR(1, "rc_api_srv_stop(%d) failed(%#x).", opt, static_cast<unsigned>(ret));
}

}  // namespace

// Works from the daemon-wide rscto_opt setting and not from the resource's own final action. The
// numbering differs from that of server_ending: halt and reboot are 2 and 3 here but 4 and 5
// there, while 8 to 15 mean the same in both. The result is 0 in every case, failures being traced
// and reported as events.
int rc_gmthrd_rsctoact(const char* grpname, const char* rscname, int mode) {
    const bool act = mode == 1;
    int code = rc_settings()->rscto_opt;
    if (code == 0) return 0;
    // An unknown code is treated as a halt and not ignored: a setting of 5, for instance, becomes
    // 2.
    if (code != 2 && code != 3 && !(code >= 8 && code <= 15)) {
        RCTR(1, "invalid act(opt:%d, grp:%s,rsc:%s) -> halt", code, grpname, rscname);
        code = 2;
    }
    if (code == 2 || code == 3) {
        RCTR(1, code == 2 ? "exec srv halt!(grp:%s,rsc:%s)" : "exec srv reboot!(grp:%s,rsc:%s)",
             grpname, rscname);
        RCEVT(kEndEvents[act ? 0 : 1][code - 2], rscname);
        // The flag is raised before the stop is requested, so that other threads can already see
        // it while the request runs. Which flag is used depends on em_use; stopping() looks at
        // rc_grp_emstop only when em_use is 1.
        if (rc_settings()->em_use == 1)
            rc_grp_emstop = 1;
        else
            rc_grp_end = 1;
        request_srv_stop(code);
        return 0;
    }
    // Code 8 gives index 0 (sysrq, control code 0x200000b) and code 15 gives index 7 (iofencing,
    // control code 0x2000012).
    const int i = code - 8;
    RCTR(1, "exec srv %s!(grp:%s,rsc:%s)", kFinalNames[i], grpname, rscname);
    // The event goes out before the action, because the server may be gone once the action works.
    // If it fails, the failure event follows, so the log then holds both.
    RCEVT(kFinalDone[act ? 0 : 1][i], rscname);
    if (rc_settings()->em_use == 1) rc_grp_emstop = 1;
    rc_srv_end = 1;
    if (int ret = actctrl_main(rc_tracehandle, "rc", 0x200000b + i); ret != 0) {
        RCTR(1, "actctrl_main(%s) failed(ret:%d)", kFinalUpper[i], ret);
        RCEVT(kFinalFailed[act ? 0 : 1][i], rscname);
    }
    return 0;
}

namespace {

// Keeps the read, compare and write of the halt counter together when several group threads fail
// at the same time.
std::mutex halt_mutex;

// The result of the lookup is not checked; a key that leaves `v` untouched counts as 0, which
// means off.
int setting(const std::string& key) {
    int v = 0;
    rc_get_int(key.c_str(), &v);
    return v;
}

// Ends the server by a final-action code 4, 5 or 8-15; 0 or the failure of actctrl_main.
int server_ending(int code, bool act, const char* grp, const char* rsc) {
    // With em_use 1 the emergency flag is set after a failed stop and written as 0 after a failed
    // start, unlike in rc_gmthrd_rsctoact, which raises it in both modes.
    if (rc_settings()->em_use == 1)
        rc_grp_emstop = act ? 0 : 1;
    else if (code == 4 || code == 5)
        rc_grp_end = 1;
    if (code == 4 || code == 5) {
        RCTR(1, code == 4 ? "exec srv halt!(grp:%s,rsc:%s)" : "exec srv reboot!(grp:%s,rsc:%s)",
             grp, rsc);
        RCEVT(kEndEvents[act ? 0 : 1][code - 4], rsc);
        // Set before the server is ended, so that loops testing it stop picking further actions.
        // Nothing in this function takes it back on failure, so rc_gmthrd_rscerract also leaves
        // its loop after a failed ending.
        rc_srv_end = 1;
        // Maps the final-action codes 4 and 5 to the arguments 2 and 3 of rc_term.
        if (int ret = rc_term(code == 4 ? 2 : 3, 0x200); ret != 0) {
            RCTR(1, "rc_term(%d) failed(%#x).", code == 4 ? 2 : 3, static_cast<unsigned>(ret));
            return ret;
        }
        return 0;
    }
    const int i = code - 8;
    RCTR(1, "exec srv %s!(grp:%s,rsc:%s)", kFinalNames[i], grp, rsc);
    RCEVT(kFinalDone[act ? 0 : 1][i], rsc);
    rc_srv_end = 1;
    if (int ret = actctrl_main(rc_tracehandle, "rc", 0x200000b + i); ret != 0) {
        RCTR(1, "actctrl_main(%s) failed(ret:%d)", kFinalUpper[i], ret);
        RCEVT(kFinalFailed[act ? 0 : 1][i], rsc);
        return ret;
    }
    return 0;
}

// The emergency flag counts only while em_use is 1; rc_grp_end is not looked at.
bool stopping() {
    return rc_srv_end != 0 || (rc_settings()->em_use == 1 && rc_grp_emstop != 0);
}

}  // namespace

// Counts one more server ending, or refuses it with RC_ERROR_HALTLIMIT once halt_max is reached.
// With no maximum or no counter name set, nothing is counted and every ending is allowed.
int rc_gmthrd_reghalt(void) {
    const auto conf = rc_settings();
    if (conf->halt_max == 0 || conf->halt_fname[0] == '\0') return 0;
    std::lock_guard<std::mutex> lock(halt_mutex);
    int count = 0;
    int ret = reg_get("rc", conf->halt_fname, REG_KIND_INT, sizeof count, &count);
    // The result 12 starts the count at 0 without a trace. Other read errors are traced but also
    // start at 0, so an unreadable counter does not hold back the final action.
    if (ret == 12) {
        count = 0;
    } else if (ret != 0) {
        RCTR(1, "reg_get(%s) failed(%#x).", conf->halt_fname, static_cast<unsigned>(ret));
        count = 0;
    }
    // With a halt_max of 3, the stored counts 0, 1 and 2 let the call through and become 1, 2 and
    // 3; the next call reads 3 and is refused. A refusal leaves the stored count as it is.
    if (count >= conf->halt_max) {
        RCTR(1, "halt count is over(max:%d,cur:%d).", conf->halt_max, count);
        RCTR(1, "CANCEL: reg reset timer.");
        if (int r = reg_reset_cancel("rc", conf->halt_fname); r != 0)
            RCTR(1, "reg_reset_cancel(%s,%s) failed(%#x).", "rc", conf->halt_fname,
                 static_cast<unsigned>(r));
        return RC_ERROR_HALTLIMIT;
    }
    ++count;
    // A failed write is only traced and the result is still 0, so the action goes ahead uncounted.
    if (int r =
            reg_set("rc", conf->halt_fname, REG_KIND_INT, sizeof count, &count, conf->halt_lock);
        r != 0)
        RCTR(1, "reg_set(%s) failed(%#x).", conf->halt_fname, static_cast<unsigned>(r));
    RCTR(4, "halt count is inc(max:%d,cur:%d).", conf->halt_max, count);
    return 0;
}

// Runs in passes over the group's resources: for a start, try to move the group away; then count
// the failed resources; then carry out final actions until one settles the matter. A result of 0
// covers skipped, moved and failed actions alike; other values mean that the arguments, the
// resource list or a status could not be used.
int rc_gmthrd_rscerract(const char* grpname, int normalstat, int bskip, int bfact) {
    if (normalstat != 1 && normalstat != 2) {
        RCTR(1, "normalstat failed(%#x).(grp:%s)", static_cast<unsigned>(normalstat), grpname);
        return RC_ERROR_OTHER;
    }
    const bool act = normalstat == 1;
    if (stopping()) {
        RCTR(2, "rscerract skipped since cluster daemon is stopping.");
        return 0;
    }
    if (act && rc_settings()->norecovery_rscact != 0) {
        RCTR(2, "rscerract skipped since norecovery(rscact) is TRUE.");
        return 0;
    }
    if (!act && rc_settings()->norecovery_rscdeact != 0) {
        RCTR(2, "rscerract skipped since norecovery(rscdeact) is TRUE.");
        return 0;
    }
    const int failed = act ? MOX_STATUS_ONLINE_FAILURE : MOX_STATUS_OFFLINE_FAILURE;
    const int survive =
        setting(act ? "/root/cluster/survive/rscact" : "/root/cluster/survive/rscdeact");
    std::vector<std::string> names;
    if (int ret = rc_enum_rsc_names(grpname, &names); ret != 0) return ret;
    // The status lookup needs the resource's type as well as its name, so the type is fetched
    // first. Failures are traced here, and each caller decides whether to give up.
    auto status = [&](const std::string& rsc, int* stat) {
        char type[32] = "";
        char grp[32] = "";
        rc_gmint_chgrsctype(rsc.c_str(), type, grp);
        int ret = shmrm_getrscstat(grpname, type, rsc.c_str(), stat);
        if (ret != 0)
            RCTR(1, "shmrm_getrscstat(rsc:%s) failed(%#x).", rsc.c_str(),
                 static_cast<unsigned>(ret));
        return ret;
    };
    bool forcestop = false;
    if (act) {
        for (const std::string& rsc : names) {
            int stat = 0;
            if (status(rsc, &stat) != 0) return RC_ERROR_SHM;
            if (stat != failed) continue;
            char target[256] = "";
            // Asks for a server this failed resource may fail over to. Without one the loop goes
            // on, since another failed resource of the group may still have a target.
            int ret = rc_gmint_getrscfonode(grpname, rsc.c_str(), target);
            if (ret != 0) {
                RCTR(1, "getrscfonode(grp:%s,rsc:%s) failed(%#x).", grpname, rsc.c_str(),
                     static_cast<unsigned>(ret));
                // Only this one result makes the group's forcestop setting count. It is read again
                // for later resources until it turns out to be on, and then stays on for the rest
                // of the call.
                if (ret == 0x8000045 && !forcestop) {
                    std::string key =
                        std::string("/root/group@") + grpname + "/autonomic/forcestop";
                    forcestop = setting(key) != 0;
                    RCTR(4, "forcestop: %d", forcestop ? 1 : 0);
                }
                continue;
            }
            RCEVT(rc_ev::group_taken_over, grpname, target, rsc.c_str());
            ret = rc_gmint_movegrpother(target, grpname, rsc.c_str(), 2, nullptr);
            // The first move that succeeds settles the whole group, so no final action is run. If
            // a move fails, the next failed resource is tried.
            if (ret == 0) {
                RCTR(4, "movegrpother(sv:%s,grp:%s,rsc:%s)", target, grpname, rsc.c_str());
                return 0;
            }
            RCTR(1, "movegrpother(sv:%s,grp:%s,rsc:%s) failed(%#x).", target, grpname, rsc.c_str(),
                 static_cast<unsigned>(ret));
        }
    }
    // The count decides below whether an action that does nothing may pass the turn to another
    // resource. An unreadable status is simply not counted here, whereas the passes before and
    // after give up on it.
    int nfailed = 0;
    for (const std::string& rsc : names) {
        if (rc_srv_end != 0) break;
        int stat = 0;
        if (status(rsc, &stat) == 0 && stat == failed) ++nfailed;
    }
    if (nfailed > 1) RCTR(2, "some resources(num=%d) failed.", nfailed);
    for (const std::string& rsc : names) {
        // Tested again for each resource, because an action of the previous round or another
        // thread may have begun to end the server.
        if (rc_srv_end != 0) break;
        const char* r = rsc.c_str();
        int stat = 0;
        if (status(rsc, &stat) != 0) return RC_ERROR_SHM;
        if (stat != failed) continue;
        void* out = nullptr;
        int size = 0;
        if (int ret = rc_api_get_rsccom_core(r, &out, &size); ret != 0) {
            RCTR(1, "get_rsc_prop(rsc:%s) failed(%#x).", r, static_cast<unsigned>(ret));
            continue;
        }
        const auto* com = static_cast<const MOX_RSC_COMMON*>(out);
        const int code = static_cast<int>(act ? com->actaction : com->deactaction);
        // Copied before the reply is freed, since the script call below still needs it. The
        // strnlen bound covers a type that fills its array without a terminator.
        const std::string type(com->type, strnlen(com->type, sizeof com->type));
        std::free(out);
        RCTR(4, "FINACT: rsc=%s,act=%d", r, code);
        int err = 0;
        // The survive setting concerns only the codes above 3, which act on the server itself. If
        // no other server is alive, the action is cancelled and the next failed resource is looked
        // at. If that check fails, `alive` is put back to 1 and the action goes ahead.
        if (survive != 0 && code > 3) {
            int alive = 1;
            if (int ret = shmnm_chkalivesv(rc_localsrvname, &alive); ret != 0) {
                RCTR(2, "shmnm_chkactsrv() failed. (ret=%d)", ret);
                alive = 1;
            }
            if (alive == 0) {
                RCTR(2, "CANCEL(other sv is not exist) -> FINACT: rsc=%s,act=%d", r, code);
                RCEVT_EITHER(act, rc_ev::start_final_action_cancelled,
                             rc_ev::stop_final_action_cancelled, r);
                continue;
            }
        }
        const bool ending = code == 4 || code == 5 || (code >= 8 && code <= 15);
        bool limited = false;
        // The counter is raised here, before the script and the action, so an ending that later
        // fails has still used up one count. Codes that do not end the server leave the counter
        // alone.
        if (ending && rc_gmthrd_reghalt() == RC_ERROR_HALTLIMIT) {
            RCTR(1, "halt is limited!(grp:%s,rsc:%s)", grpname, r);
            limited = true;
        }
        if (limited)
            RCTR(2, "skip preact script!(grp:%s,rsc:%s)", grpname, r);
        else
            rc_gmthrd_execfile_preact(type.c_str(), r, grpname, act ? 1 : 2, failed);
        // Stops the group in an orderly way before the server goes down; code 15 is left out. The
        // halt limit is not tested here, so the group is stopped even when the server action
        // itself is withheld. The result of the stop is not used.
        if (forcestop && ending && code != 15) {
            RCTR(4, "forcestop: TRUE, stop group(%s).", grpname);
            rc_gmint_stopgrpmine(grpname, 0x10, nullptr);
        }
        switch (code) {
            case 0:
                // Code 0 has an effect only with skip_errchk on, and then only if bskip is not 1
                // and bfact is not 0: the group is started again on this server.
                if (rc_settings()->skip_errchk == 0) break;
                if (bskip == 1) {
                    RCTR(4, "bskip is TRUE(grp:%s,rsc:%s): ignore final action", grpname, r);
                } else if (bfact != 0) {
                    RCTR(4, "exec grp restart!(grp:%s,rsc:%s)", grpname, r);
                    RCEVT(rc_ev::start_failure_group_restart, grpname, r);
                    err = rc_gmint_strtgrpmine(grpname, 1, 0, 1, nullptr, 1, 1);
                } else {
                    RCTR(4, "bfact is FALSE(grp:%s,rsc:%s): ignore final action", grpname, r);
                }
                break;
            case 1:
                RCTR(4, "no act(grp:%s,rsc:%s,act:%d)", grpname, r, code);
                break;
            case 2:
                RCTR(1, "exec grp stop!(grp:%s,rsc:%s)", grpname, r);
                RCEVT_EITHER(act, rc_ev::start_failure_group_stop, rc_ev::stop_failure_group_stop,
                             grpname, r);
                err = rc_gmint_stopgrpmine(grpname, 0x10, nullptr);
                break;
            case 3: {
                RCTR(1, "exec srv stop!(grp:%s,rsc:%s)", grpname, r);
                RCEVT_EITHER(act, rc_ev::start_failure_cluster_stop,
                             rc_ev::stop_failure_cluster_stop, r);
                int32_t opt = 1;
                err = rc_api_srv_stop(&opt, sizeof opt, nullptr, nullptr);
                break;
            }
            case 4:
            case 5:
            case 8:
            case 9:
            case 10:
            case 11:
            case 12:
            case 13:
            case 14:
            case 15:
                // `err` stays 0 in this case, so a reached limit also ends the loop, and later
                // failed resources get no action of their own.
                if (limited) {
                    RCEVT(rc_ev::final_action_limit_reached, rc_settings()->halt_max, r);
                    break;
                }
                err = server_ending(code, act, grpname, r);
                break;
            default:
                RCTR(1, "invalid act(grp:%s,rsc:%s,act:%d)", grpname, r, code);
                break;
        }
        // An action that failed gives the next failed resource a chance to run its own.
        if (err != 0) continue;
        // With two failed resources whose codes are 1 and 2, the first does nothing and passes on,
        // and the second stops the group. With a single failed resource the loop ends after its
        // action, whatever the code.
        if (nfailed > 1 && (code == 0 || code == 1)) {
            RCTR(4, "NONE/SKIP -> try next FINACT");
            continue;
        }
        break;
    }
    return 0;
}
