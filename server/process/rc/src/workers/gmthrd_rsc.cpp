// Activation and deactivation of one resource: the resource-area table of a group
// operation, and the two resource threads. A thread runs the user script before, starts
// the type's agent through "/bin/sh -c" with the agent environment, polls it against the
// time-out, retries `actretry`/`deactretry` times `activl`/`deactivl` apart, applies the
// time-out action, runs the script after and writes the resource's final status.
#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "cs_text.h"
#include "enterevt.h"
#include "gmint.h"
#include "gmthrd.h"
#include "moxxml.h"
#include "rc.h"
#include "rc_util.h"
#include "shmrm.h"

namespace {

// Packs the int code into the pointer value that a thread function has to return; there is no
// memory behind it to free.
void* result_of(int r) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(r));
}

// For values a resource can't do without: a failure is traced and returned, and fill_area then
// gives up. Optional values go through interval instead, which falls back to a default.
int read_int(const std::string& path, int* value) {
    int ret = rc_get_int(path.c_str(), value);
    if (ret != 0)
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", path.c_str(), static_cast<unsigned>(ret));
    return ret;
}

int interval(const std::string& path, int fallback) {
    int v = 0;
    int ret = rc_get_int(path.c_str(), &v);
    if (ret == 0) return v;
    RCTR(4, "xmllib_get_value(%s) failed(%#x). use %d.", path.c_str(), static_cast<unsigned>(ret),
         fallback);
    return fallback;
}

// Fills one zeroed area. On an error it returns at once and leaves what it has already allocated
// in the area, so the caller must release it with rc_gmthrd_free_area.
int fill_area(const char* grpname, const std::string& rsc, RC_OPERATE_RSCAREA* a) {
    if (!cs::copy_field(a->grpname, grpname)) {
        RCTR(1, "group name too long. (%s)", grpname);
        return RC_ERROR_PARAM;
    }
    void* out = nullptr;
    int outsize = 0;
    // The size is checked before the block is used as a MOX_RSC_COMMON, since a shorter one would
    // be read past its end. Until the area takes it over below, the block has to be freed here;
    // freeing a null pointer does nothing.
    if (rc_api_get_rsccom_core(rsc.c_str(), &out, &outsize) != 0 ||
        outsize < static_cast<int>(sizeof(MOX_RSC_COMMON))) {
        std::free(out);
        return RC_ERROR_ALLOC;
    }
    a->rscinfo = static_cast<MOX_RSC_COMMON*>(out);
    // strnlen bounds the read for a type that fills its field without a terminator. For type "vm"
    // and resource "vm1" the paths become "/root/resource/vm@vm1" and "/root/vm/path".
    const std::string type(a->rscinfo->type, strnlen(a->rscinfo->type, sizeof a->rscinfo->type));
    const std::string base = "/root/resource/" + type + "@" + rsc;
    const std::string agent = "/root/" + type + "/path";
    if (int ret = rc_get_str(agent.c_str(), a->strtpath, sizeof a->strtpath); ret != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", agent.c_str(), static_cast<unsigned>(ret));
        return RC_ERROR_XML;
    }
    // Start and stop use the same agent; the option on the command line tells it which one is
    // meant.
    std::memcpy(a->stoppath, a->strtpath, sizeof a->stoppath);
    if (read_int(base + "/act/timeout", &a->strttmo) != 0 ||
        read_int(base + "/deact/timeout", &a->stoptmo) != 0)
        return RC_ERROR_XML;
    // An interval missing from the resource's own settings is taken from the global ones, while a
    // missing time-out above fails the whole area.
    a->activl = interval(base + "/act/interval", rc_settings()->interval_rscact);
    a->deactivl = interval(base + "/deact/interval", rc_settings()->interval_rscdeact);
    // The two lists become property of the area, and rc_gmthrd_free_area releases them with free.
    return rc_api_get_rsc_dependency(grpname, rsc.c_str(), &a->depend, &a->depended);
}

struct Names {
    std::string type, name;
};

// Makes terminated copies of the fixed-size fields. The threads keep this object for their whole
// run, because the rsc pointer they pass around points into it.
Names names_of(const RC_OPERATE_RSCAREA* a) {
    return {std::string(a->rscinfo->type, strnlen(a->rscinfo->type, sizeof a->rscinfo->type)),
            std::string(a->rscinfo->name, strnlen(a->rscinfo->name, sizeof a->rscinfo->name))};
}

// What the agent left in the resource's message area, "" when nothing can be read.
std::string agent_message(const char* grp, const Names& n) {
    char text[129] = "";
    // The buffer has one byte more than the size passed in, and that byte is set to zero
    // afterwards, so the text is terminated even when all 128 bytes are used.
    int size = 128;
    if (int ret = shmrm_getdescript(grp, n.type.c_str(), n.name.c_str(), text, &size); ret != 0) {
        RCTR(1, "shmrm_getdescript(grp:%s,rsc:%s) failed(%#x).", grp, n.name.c_str(),
             static_cast<unsigned>(ret));
        return "";
    }
    text[128] = '\0';
    return text;
}

// Holds what differs between activation and deactivation, so that attempts can serve both. The
// events are chosen at run time through these ids, so the arguments given to RCEVT in attempts
// must keep the types listed in the constants below: name, number, text for a failure.
struct Direction {
    bool act;
    int ev_fail, ev_retry, ev_done;
    const char* sign;  // "+" activation, "-" deactivation
};
using S = const char*;
constexpr Direction kAct{true, moxlog::id_of<rc_ev::resource_start_failed, S, int, S>,
                         moxlog::id_of<rc_ev::resource_start_retry, S, S>,
                         moxlog::id_of<rc_ev::resource_started, S>, "+"};
constexpr Direction kDeact{false, moxlog::id_of<rc_ev::resource_stop_failed, S, int, S>,
                           moxlog::id_of<rc_ev::resource_stop_retry, S, S>,
                           moxlog::id_of<rc_ev::resource_stopped, S>, "-"};

// The attempts of one agent run; 0 or an error.
int attempts(const Direction& d, RC_OPERATE_RSCAREA* a, const Names& n, const std::string& cmd,
             const char* env) {
    // This is the number of repeats, not of runs: with 2 the loop goes through left = 2, 1, 0,
    // which makes up to three runs and two pauses.
    const int retries = static_cast<int>(d.act ? a->rscinfo->actretry : a->rscinfo->deactretry);
    const int pause = d.act ? a->activl : a->deactivl;
    const int timeout = d.act ? a->strttmo : a->stoptmo;
    const char* rsc = n.name.c_str();
    // The emergency stop flag matters for a deactivation with em_use 1 and is ignored in all other
    // cases.
    const bool em = !d.act && rc_settings()->em_use == 1;
    for (int left = retries;; --left) {
        RCTR(4, d.act ? " + %s(%s) starting..." : " - %s(%s) is stopping...", rsc, a->grpname);
        // The first run has left equal to retries, so the retry event starts with the second.
        if (left != retries) RCEVT(d.ev_retry, rsc, rsc);
        pid_t pid = -1;
        if (int ret = prcfork(cmd.c_str(), env, &pid); ret != 0) {
            // Once the emergency stop is set, a failed fork counts as a successful stop. Otherwise
            // it ends the attempts at once, without a retry.
            if (em && rc_grp_emstop != 0) {
                RCTR(4, " - %s(%s) OK(em)", rsc, a->grpname);
                return 0;
            }
            RCTR(1, "prcfork failed(%#x).", static_cast<unsigned>(ret));
            RCEVT(d.ev_fail, rsc, 99, "internal error");
            return RC_ERROR_OTHER;
        }
        // The flag may have been set while the agent was being started. The stop then counts as
        // done, and the agent's result is not awaited.
        if (em && rc_grp_emstop != 0) {
            RCTR(4, " - %s(%s) OK(em)", rsc, a->grpname);
            return 0;
        }
        // The null pointer leaves the wait without a flag to watch, so the time-out is what bounds
        // it.
        RcChildWait w = rc_gmthrd_waitchild(pid, timeout, em ? &rc_grp_emstop : nullptr);
        switch (w.end) {
            case RcChildEnd::exited:
                if (w.value == 0) {
                    RCTR(4, " %s %s(%s) OK", d.sign, rsc, a->grpname);
                    return 0;
                }
                RCTR(1, " %s %s(%s) NG(exit=%d)", d.sign, rsc, a->grpname, w.value);
                // A non-zero exit is reported with the text from the resource's message area,
                // which both threads empty before calling this function. The break leaves the
                // switch, not the loop, so the retry checks below come next.
                RCEVT(d.ev_fail, rsc, w.value, agent_message(a->grpname, n).c_str());
                rc_cmdelog();
                break;
            case RcChildEnd::signalled:
                RCTR(1, " %s %s(%s) is aborted (exit=%#x)", d.sign, rsc, a->grpname,
                     static_cast<unsigned>(w.value));
                RCEVT(d.ev_fail, rsc, 99, "command abort");
                rc_cmdelog();
                break;
            case RcChildEnd::error:
                RCEVT(d.ev_fail, rsc, 99, "internal error");
                return RC_ERROR_OTHER;
            // A wait cut short by the emergency stop is an error and is not retried, unlike the
            // two checks above that return 0.
            case RcChildEnd::cancelled:
                RCTR(1, " - %s(%s) CANCEL(em)", rsc, a->grpname);
                RCEVT(d.ev_fail, rsc, 99, "command abort");
                return RC_ERROR_CANCEL;
            case RcChildEnd::timeout: {
                RCTR(1, "process timeover.(rsc:%s)", rsc);
                RCEVT(d.ev_fail, rsc, 99, "command is timeout");
                const int opt = rc_settings()->rscto_opt;
                // A panic or NMI is to catch the hung agent in the act: leave it running.
                if (opt != 8 && opt != 10 && opt != 14)
                    if (prckill(pid) != 0) RCTR(1, "prckill failed(%#x).", 0xffffffffU);
                // With a time-out action configured, the action takes the place of the remaining
                // retries. With option 0 the agent has been killed and the time-out is handled
                // like any other failed run.
                if (opt != 0) {
                    rc_gmthrd_rsctoact(a->grpname, rsc, d.act ? 1 : 2);
                    rc_cmdelog();
                    return d.act ? RC_ERROR_ONLINE : RC_ERROR_OFFLINE;
                }
                RCTR(2, "timeover action is No operation.");
                rc_cmdelog();
                break;
            }
        }
        const int norecovery =
            d.act ? rc_settings()->norecovery_rscact : rc_settings()->norecovery_rscdeact;
        // Tested before norecovery, so the trace about skipped retries appears when there were
        // some left to skip. It also keeps the last failure from being followed by a pause.
        if (left <= 0) break;
        if (norecovery != 0) {
            RCTR(2, d.act ? "rscerract skipped since norecovery(rscact) is TRUE."
                          : "rscerract skipped since norecovery(rscdeact) is TRUE.");
            break;
        }
        // The interval is in seconds and the sleep in milliseconds: 5 becomes 5000.
        rc_sleep_ms(pause * 1000);
    }
    return d.act ? RC_ERROR_ONLINE : RC_ERROR_OFFLINE;
}

}  // namespace

// On success the caller owns the table and must release it with rc_gmthrd_free_area. On failure
// *table is null and nothing is left to free. With rscname and area given, *area points into the
// table and is valid as long as the table is.
int rc_gmthrd_alloc_area(const char* grpname, RC_OPERATE_RSCAREAS** table, const char* rscname,
                         RC_OPERATE_RSCAREA** area) {
    *table = nullptr;
    std::vector<std::string> names;
    if (int ret = rc_enum_rsc_names(grpname, &names); ret != 0) return ret;
    auto* t = static_cast<RC_OPERATE_RSCAREAS*>(std::calloc(1, sizeof(RC_OPERATE_RSCAREAS)));
    // A group without resources is not an error: the table then has num 0 and a null areas
    // pointer, which loops and rc_gmthrd_free_area can handle.
    if (t != nullptr && !names.empty())
        t->areas =
            static_cast<RC_OPERATE_RSCAREA*>(std::calloc(names.size(), sizeof(RC_OPERATE_RSCAREA)));
    if (t == nullptr || (!names.empty() && t->areas == nullptr)) {
        RCTR(1, "malloc(%d) failed(%d).",
             static_cast<int>(names.size() * sizeof(RC_OPERATE_RSCAREA)), ENOMEM);
        // If the table itself exists here, its areas do not, so freeing the table alone is enough.
        std::free(t);
        return RC_ERROR_ALLOC;
    }
    // Set before the areas are filled, so that after a failure half-way rc_gmthrd_free_area goes
    // over all of them. Those not reached yet hold null pointers from calloc.
    t->num = static_cast<int>(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        if (int ret = fill_area(grpname, names[i], &t->areas[i]); ret != 0) {
            rc_gmthrd_free_area(t);
            return ret;
        }
    }
    if (rscname != nullptr && area != nullptr) {
        *area = nullptr;
        for (int i = 0; i < t->num; ++i)
            if (std::strncmp(t->areas[i].rscinfo->name, rscname,
                             sizeof t->areas[i].rscinfo->name) == 0)
                *area = &t->areas[i];
        // A requested resource that is not in the group makes the whole call fail, and the
        // finished table is released.
        if (*area == nullptr) {
            rc_gmthrd_free_area(t);
            return RC_ERROR_OTHER;
        }
    }
    *table = t;
    return 0;
}

// Accepts null, which lets the group threads call it at their end whether or not the table was
// built. Pointers to single areas are invalid afterwards.
void rc_gmthrd_free_area(RC_OPERATE_RSCAREAS* table) {
    if (table == nullptr) return;
    for (int i = 0; i < table->num; ++i) {
        std::free(table->areas[i].rscinfo);
        std::free(table->areas[i].depend);
        std::free(table->areas[i].depended);
    }
    std::free(table->areas);
    std::free(table);
}

// The area belongs to the caller's table and must outlive this thread. An error before the agent
// runs does not end the function: it skips the agent, while the script after activation, the
// server record and the final status still follow.
void* rc_gmthrd_strtrsc_thread(void* arg) {
    auto* a = static_cast<RC_OPERATE_RSCAREA*>(arg);
    const Names n = names_of(a);
    const char* rsc = n.name.c_str();
    // Comes before the first script, whose settings are read from the configuration. The time-outs
    // and intervals were read earlier, when the area was filled.
    rc_gmthrd_reload_config();
    rc_gmthrd_execfile_rsc(n.type.c_str(), rsc, a->grpname, 1, -1);
    int result = 0;
    char* env = nullptr;
    int grpenv = 0;
    if (int ret = shmrm_getgrpenv(a->grpname, &grpenv); ret != 0) {
        RCTR(1, "shmrm_getgrpenv() failed(%#x).", static_cast<unsigned>(ret));
        result = RC_ERROR_SHM;
    } else if ((grpenv & 0x3) == 1 && n.type == "vm" && (grpenv & 0x3000) != 0) {
        RCTR(4, (grpenv & 0x1000) != 0 ? " + migrate %s(%s)..." : " + external migrate %s(%s)...",
             rsc, a->grpname);
    }
    std::string cmd;
    if (result == 0) {
        // The result is a shell line, so each variable part goes through rc_shell_word before it
        // is joined. A migrated vm gets the same --active command; the branch above just traces
        // the difference.
        cmd = rc_shell_word(std::string(g_envblk_ex.moxinstpath) + "/" + a->strtpath) +
              " --active -r " + rc_shell_word(rsc) + " -g " + rc_shell_word(a->grpname);
        if (int ret = rc_gmthrd_alloc_envblk(rsc, a->grpname, &env); ret != 0) {
            RCEVT(rc_ev::resource_start_failed, rsc, 99, "internal error");
            result = ret;
        }
    }
    if (result == 0) {
        // Empties the message area so that a failure isn't reported with text from an earlier
        // operation. If this fails, the activation goes on.
        if (int ret = shmrm_setdescript(a->grpname, n.type.c_str(), rsc, "", 1); ret != 0)
            RCTR(1, "shmrm_setdescript(grp:%s,rsc:%s) failed(%#x).", a->grpname, rsc,
                 static_cast<unsigned>(ret));
        result = attempts(kAct, a, n, cmd, env);
    }
    if (result != 0) rc_gmint_setrsctime(rsc, 1);
    // Runs after a failure too and is given the new status as an argument, because the status is
    // written to shared memory further down.
    rc_gmthrd_execfile_rsc(n.type.c_str(), rsc, a->grpname, 2,
                           result == 0 ? MOX_STATUS_ONLINE : MOX_STATUS_ONLINE_FAILURE);
    if (result == 0) {
        enterevt_rscstrt_cmpl(rsc);
        rc_gmint_setmoninstruct_of_rsc(rsc, 16);
    }
    RCTR(4, " * rc_setrscsrv(%s,%s,%s,%s)", a->grpname, n.type.c_str(), rsc, rc_localsrvname);
    // The local server is recorded after a failed activation as well, so the resource counts as
    // located here in both cases.
    rc_gmint_setrscsrv(a->grpname, n.type.c_str(), rsc, rc_localsrvname);
    const int stat = result == 0 ? MOX_STATUS_ONLINE : MOX_STATUS_ONLINE_FAILURE;
    // The started event needs both a successful agent and a written status; a failed write is
    // traced but does not change the thread's result.
    if (int ret = shmrm_setrscstat(a->grpname, n.type.c_str(), rsc, stat); ret != 0)
        RCTR(1, "shmrm_setrscstat(rsc:%s) failed(%#x).", rsc, static_cast<unsigned>(ret));
    else if (result == 0)
        RCEVT(rc_ev::resource_started, rsc);
    std::free(env);
    return result_of(result);
}

// Works like the start thread, except that an error in the preparation also skips the script
// before deactivation. The script after it and the final status are not skipped.
void* rc_gmthrd_stoprsc_thread(void* arg) {
    auto* a = static_cast<RC_OPERATE_RSCAREA*>(arg);
    const Names n = names_of(a);
    const char* rsc = n.name.c_str();
    rc_gmthrd_reload_config();
    int result = 0;
    char* env = nullptr;
    int grpenv = 0;
    // The normal stop command is built first and replaced below when the vm has to be migrated.
    std::string cmd = rc_shell_word(std::string(g_envblk_ex.moxinstpath) + "/" + a->stoppath) +
                      " --deactive -r " + rc_shell_word(rsc) + " -g " + rc_shell_word(a->grpname);
    if (int ret = shmrm_getgrpenv(a->grpname, &grpenv); ret != 0) {
        RCTR(1, "shmrm_getgrpenv() failed(%#x).", static_cast<unsigned>(ret));
        result = RC_ERROR_SHM;
    } else if ((grpenv & 0xf0) == 0x20 && n.type == "vm") {
        if ((grpenv & 0x1000) != 0) {
            int flag = 0;
            char dest[256] = "";
            // For a migration the group flag holds the id of the target server. If the id or its
            // name can't be had, the thread fails without running the agent rather than falling
            // back to a normal stop.
            if (int frc = shmrm_getgrpflag(a->grpname, &flag); frc != 0) {
                RCTR(1, "shmrm_getgrpflag(%s) failed(%#x).", a->grpname,
                     static_cast<unsigned>(frc));
                result = RC_ERROR_OTHER;
            } else if (int r = rc_gmint_chgsrvname(flag, dest); r != 0) {
                RCTR(1, "rc_gmint_chgsrvname(%s,%s,%d) failed(%#x).", a->grpname, rsc, flag,
                     static_cast<unsigned>(r));
                result = RC_ERROR_OTHER;
            } else {
                cmd = rc_shell_word(std::string(g_envblk_ex.moxinstpath) + "/" + a->stoppath) +
                      " --migrate -r " + rc_shell_word(rsc) + " -g " + rc_shell_word(a->grpname) +
                      " -d " + rc_shell_word(dest);
                RCTR(4, " - migrate %s(%s)...", rsc, a->grpname);
            }
        } else if ((grpenv & 0x2000) != 0) {
            RCTR(4, " - external migrate %s(%s)...", rsc, a->grpname);
        }
    }
    if (result == 0) {
        if (int ret = rc_gmthrd_alloc_envblk(rsc, a->grpname, &env); ret != 0) {
            RCEVT(rc_ev::resource_stop_failed, rsc, 99, "internal error");
            result = ret;
        }
    }
    if (result == 0) {
        // Done before the agent runs, whereas the start thread gives its instruction after a
        // successful activation.
        rc_gmint_setmoninstruct_of_rsc(rsc, 32);
        rc_gmthrd_execfile_rsc(n.type.c_str(), rsc, a->grpname, 3, -1);
        if (int ret = shmrm_setdescript(a->grpname, n.type.c_str(), rsc, "", 1); ret != 0)
            RCTR(1, "shmrm_setdescript(grp:%s,rsc:%s) failed(%#x).", a->grpname, rsc,
                 static_cast<unsigned>(ret));
        // For these three causes the server record is cleared before the agent runs. For others,
        // such as 0x20 and 0x30 from the move thread, it stays, and the group threads choose the
        // resources to start by that record.
        const int cause = grpenv & 0xf0;
        if (cause == 0x10 || cause == 0x80 || cause == 0x70) {
            RCTR(4, " * rc_setrscsrv(%s,%s,%s,)", a->grpname, n.type.c_str(), rsc);
            rc_gmint_setrscsrv(a->grpname, n.type.c_str(), rsc, "");
        }
        result = attempts(kDeact, a, n, cmd, env);
    }
    if (result != 0) rc_gmint_setrsctime(rsc, 0);
    rc_gmthrd_execfile_rsc(n.type.c_str(), rsc, a->grpname, 4,
                           result == 0 ? MOX_STATUS_OFFLINE : MOX_STATUS_OFFLINE_FAILURE);
    const int stat = result == 0 ? MOX_STATUS_OFFLINE : MOX_STATUS_OFFLINE_FAILURE;
    if (int ret = shmrm_setrscstat(a->grpname, n.type.c_str(), rsc, stat); ret != 0)
        RCTR(1, "shmrm_setrscstat(rsc:%s) failed(%#x).", rsc, static_cast<unsigned>(ret));
    else if (result == 0)
        RCEVT(rc_ev::resource_stopped, rsc);
    std::free(env);
    return result_of(result);
}
