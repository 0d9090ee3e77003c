// Monitor control: one instruction (start, stop, suspend, resume, failure simulation on
// and off) for one monitor, every monitor of a type, or every monitor. The all-monitors
// form of the last four writes every word first, posts the resource monitor once and
// bounds the whole wait by one budget.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cs_text.h"
#include "gmint.h"
#include "grpmgr.h"
#include "grpmgr_local.h"
#include "moxipc.h"
#include "rc.h"
#include "rc_util.h"
#include "shmrm.h"

namespace {

// A list of 256-byte names at `path` in a block of the caller's; none for an empty list.
int name_array(const std::string& path, int* num, char (**out)[256]) {
    *num = 0;
    *out = nullptr;
    std::vector<std::string> names;
    int ret = rc_enum_names(path.c_str(), &names);
    // Status 4 from the enumeration is treated like an empty list: the call succeeds with a count
    // of 0 and a null block, and each caller decides whether that is an error.
    if (ret == 4 || (ret == 0 && names.empty())) return 0;
    if (ret != 0) return RC_ERROR_XML;
    // One zeroed block holds all the records, 256 bytes apart, so the caller releases the whole
    // list with a single free. Three names take 768 bytes.
    auto* a = static_cast<char(*)[256]>(std::calloc(names.size(), 256));
    if (a == nullptr) {
        RCTR(1, "calloc(%d) failed(%d).", static_cast<int>(names.size() * 256), errno);
        return RC_ERROR_ALLOC;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        // A name that does not fit rejects the whole list, since a shortened name would address a
        // different monitor or type.
        if (cs::copy_field(a[i], names[i])) continue;
        RCTR(1, "name is too long. (%s)", names[i].c_str());
        std::free(a);
        return RC_ERROR_XML;
    }
    *num = static_cast<int>(names.size());
    *out = a;
    return 0;
}

}  // namespace

// No type at all is only a warning here and returns 0 with a null list, while enum_monname turns
// an empty list into an error.
int enum_montype(int* typenum, char (**montypes)[256]) {
    int ret = name_array("/root/monitor/types", typenum, montypes);
    if (ret == 0 && *typenum == 0) RCTR(2, "there is no monitor type.");
    return ret;
}

// Since an empty type is an error here, `run` gives up on a request for all monitors as soon as
// one listed type has no monitor.
int enum_monname(const char* montype, int* monnum, char (**monnames)[256]) {
    int ret = name_array(std::string("/root/monitor/") + montype, monnum, monnames);
    if (ret == 0 && *monnum == 0) {
        RCTR(1, "there is no monitor resource.");
        return RC_ERROR_NOTCORRESPONDING;
    }
    return ret;
}

namespace {

// What distinguishes one instruction from another in `run`. `instruct` is read only on the batched
// path; everywhere else the function in `one` does the work.
struct MonOp {
    const char* name;   // in traces: "suspend", "simu start", ...
    const char* batch;  // in the all-monitors trace
    int (*one)(const char*, unsigned int);
    int instruct;
    bool batched;
};

// Adds up the results of several monitors. RC_ERROR_STATUS is counted apart from real failures,
// and only the last real failure code is kept.
struct Tally {
    int ok = 0, failed = 0, status = 0, last = 0;
    void add(int ret) {
        if (ret == 0)
            ++ok;
        else if (ret == RC_ERROR_STATUS)
            ++status;
        else
            ++failed, last = ret;
    }
    // Three successes with one RC_ERROR_STATUS give 0; two successes with one failure give
    // RC_ERROR_SOMEERROR; failures without a success give the last code; RC_ERROR_STATUS alone is
    // passed on. An empty tally gives 0.
    int result(const MonOp& op) const {
        if (ok > 0 && failed == 0) return 0;
        if (ok > 0) {
            RCTR(1, "some monrsc %s failed(%#x).", op.name, static_cast<unsigned>(last));
            return RC_ERROR_SOMEERROR;
        }
        if (failed > 0) return last;
        return status > 0 ? RC_ERROR_STATUS : 0;
    }
};

// RC_ERROR_STATUS goes back untraced because the tally does not count it as a failure.
int per_monitor(const MonOp& op, const char* mon, unsigned int wait) {
    int ret = op.one(mon, wait);
    if (ret != 0 && ret != RC_ERROR_STATUS)
        RCTR(1, "rc_gmint_%smonmine(%s) failed(%#x).", op.batch, mon, static_cast<unsigned>(ret));
    return ret;
}

int run(const MonOp& op, const char* montype, const char* monname, unsigned int wait) {
    const bool has_type = montype != nullptr && montype[0] != '\0';
    if (monname != nullptr && monname[0] != '\0') {
        // The type is looked up from the monitor name, so a caller may leave it out; one that is
        // given must match the type found.
        char type[32] = "";
        int ret = shmrm_getmoninfo(type, monname);
        if (ret != 0) RCTR(1, "shmrm_getmoninfo(%s) failed (%d).", monname, ret);
        // The segment answers "not found" for a monitor it does not hold: unknown, as an
        // empty type says.
        if (ret != 0 && ret != 4) return ret;
        if (ret == 4 || type[0] == '\0') {
            RCTR(1, "%s does not exist.", monname);
            return RC_ERROR_PARAM;
        }
        if (has_type && std::strcmp(montype, type) != 0) {
            RCTR(1, "invalid type is passed.");
            RCTR(1, "[montype:%s, monname:%s, actual montype:%s]", montype, monname, type);
            return RC_ERROR_PARAM;
        }
        return per_monitor(op, monname, wait);
    }
    std::vector<std::string> types;
    if (has_type) {
        types.emplace_back(montype);
    } else {
        int n = 0;
        char(*list)[256] = nullptr;
        if (int ret = enum_montype(&n, &list); ret != 0) return ret;
        for (int i = 0; i < n; ++i) types.emplace_back(list[i]);
        std::free(list);
    }
    // All names are gathered before the first instruction goes out, so a failed enumeration
    // returns with no monitor touched.
    std::vector<std::pair<std::string, std::string>> mons;
    for (const std::string& t : types) {
        int n = 0;
        char(*list)[256] = nullptr;
        if (int ret = enum_monname(t.c_str(), &n, &list); ret != 0) return ret;
        for (int i = 0; i < n; ++i) mons.emplace_back(t, list[i]);
        std::free(list);
    }
    Tally tally;
    // Here every monitor gets the full `wait` in turn, so the total time can grow with the number
    // of monitors.
    if (has_type || !op.batched) {
        for (const auto& m : mons) tally.add(per_monitor(op, m.second.c_str(), wait));
        return tally.result(op);
    }
    std::vector<int> written(mons.size(), 0);
    for (size_t i = 0; i < mons.size(); ++i) {
        int ret = rc_gmint_setallmoninst_noact(mons[i].second.c_str(), op.instruct);
        if (ret != 0 && ret != RC_ERROR_STATUS)
            RCTR(1, "rc_gmint_setallmoninst_noact(%s,%s) failed(%#x).", mons[i].second.c_str(),
                 op.batch, static_cast<unsigned>(ret));
        // Failed writes are tallied at once, successful ones after the wait below; `written` keeps
        // a monitor from being counted twice.
        if (ret != 0) tally.add(ret);
        written[i] = ret == 0 ? 1 : 0;
    }
    // The post comes after the last write, so one wake-up covers all the words. If it fails the
    // words stay written, but the caller gets RC_ERROR_SEM.
    if (int ret = sem_set_rcaction(); ret != 0) {
        RCTR(1, "sem_set_rcaction() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_SEM;
    }
    if (wait == 0) RCTR(4, "no wait RM reply (wait=%d).", static_cast<int>(wait));
    // One budget of wait x 10 polls for all monitors together; a monitor reached after it
    // is spent is looked at once.
    long budget = static_cast<long>(wait) * 10;
    // With `wait` 3 the budget is 30 polls of 100 ms. If the first monitor uses 25 of them, 5
    // remain for all the others.
    for (size_t i = 0; i < mons.size(); ++i) {
        if (written[i] == 0) continue;
        if (wait == 0) {
            tally.add(0);
            continue;
        }
        const char* t = mons[i].first.c_str();
        const char* n = mons[i].second.c_str();
        bool idle = false;
        for (;;) {
            int word = 0;
            // Only the low 16 bits are compared; whatever stands above them does not delay the
            // answer.
            if (shmrm_getmoninst(t, n, &word) == 0 && (word & 0xffff) == 0x8000) {
                idle = true;
                break;
            }
            // The budget is tested after the word is read, which gives even a monitor reached too
            // late its one look.
            if (budget <= 0) break;
            --budget;
            rc_sleep_ms(100);
        }
        RCTR(4, "RM reply (type=%s name=%s wait=%s).", t, n, idle ? "OK" : "timeout");
        // A time-out still counts as success: the instruction was written, and only the trace
        // tells the two cases apart.
        tally.add(0);
    }
    return tally.result(op);
}

// Start and stop are not batched, so even their all-monitors form calls the function for each
// monitor in turn.
const MonOp kStart{"start", "start", rc_gmint_startmonmine, 0x10, false};
const MonOp kStop{"stop", "stop", rc_gmint_stopmonmine, 0x20, false};
const MonOp kSuspend{"suspend", "suspend", rc_gmint_suspendmonmine, 0x21, true};
const MonOp kResume{"resume", "resume", rc_gmint_resumemonmine, 0x11, true};
const MonOp kSimuStart{"simu start", "simustart", rc_gmint_simustartmonmine, 0x90, true};
const MonOp kSimuStop{"simu stop", "simustop", rc_gmint_simustopmonmine, 0xa0, true};

}  // namespace

int rc_grpmgr_monrsc_start(const char* t, const char* n, unsigned, unsigned wait) {
    return run(kStart, t, n, wait);
}
int rc_grpmgr_monrsc_stop(const char* t, const char* n, unsigned, unsigned wait) {
    return run(kStop, t, n, wait);
}
int rc_grpmgr_monrsc_suspend(const char* t, const char* n, unsigned, unsigned wait) {
    return run(kSuspend, t, n, wait);
}
int rc_grpmgr_monrsc_resume(const char* t, const char* n, unsigned, unsigned wait) {
    return run(kResume, t, n, wait);
}
int rc_grpmgr_monrsc_simu_start(const char* t, const char* n, unsigned, unsigned wait) {
    return run(kSimuStart, t, n, wait);
}
int rc_grpmgr_monrsc_simu_stop(const char* t, const char* n, unsigned, unsigned wait) {
    return run(kSimuStop, t, n, wait);
}
