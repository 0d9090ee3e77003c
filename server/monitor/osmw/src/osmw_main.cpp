// moxosmw on the resident monitor skeleton: its options, the linkage check, its own counted
// steps (node-manager and group segments, API client), the group slots and rules, the
// cycle, the terminal decision through the rules and the report.
#include <strings.h>

#include <cstdio>
#include <vector>

#include "apicl.h"
#include "cs.h"
#include "moxipc.h"
#include "moxxml.h"
#include "osmw.h"
#include "shmnm.h"

namespace osmw {

namespace {

using resmon::MonRes;

// cycle() fills the slots and the group count; change_log_view(), terminal() and report() then
// read both, so they describe the latest cycle until the next one resets the slots. Each applies
// the rules to its own copy, and the raw result stays unchanged for the others.
class Osmw : public resmon::Monitor {
  public:
    const char* type() const override { return "osmw"; }
    const char* type_word() const override { return "MOX_TYPE_MON_OSMW"; }

    // Only records the options, compared without regard to case. How they combine is judged in
    // monitor_option_required(), so -c may stand before or after -r. False means the argument is
    // not one of this monitor's.
    bool take_option(const char* arg) override {
        if (strcasecmp(arg, "-r") == 0 || strcasecmp(arg, "--remove-membership") == 0) {
            o_.cleaner = true;
            RESLOG(4, "option : --remove-membership");
        } else if (strcasecmp(arg, "-c") == 0 || strcasecmp(arg, "--clear-monitor-target") == 0) {
            o_.clearmoninfo = true;
            RESLOG(4, "option : --clear-monitor-target");
        } else if (strcasecmp(arg, "--nodaemon") == 0) {
            o_.nodaemon = true;
            RESLOG(4, "option : --nodaemon");
        } else {
            return false;
        }
        return true;
    }
    bool monitor_option_required() override {
        // Clearing the targets belongs to the removal run, so a lone -c is dropped with a warning
        // and the start goes on as a normal monitor.
        if (o_.clearmoninfo && !o_.cleaner) {
            RESLOG(2, "--clear-monitor-target must be specified with --remove-membership.");
            RESLOG(2, "--clear-monitor-target change to disable(0), now.");
            o_.clearmoninfo = false;
        }
        return !o_.cleaner;
    }
    bool foreground() const override { return o_.nodaemon || o_.cleaner; }
    bool single_pass() const override { return o_.cleaner; }
    int shmrm_fail_level() const override { return o_.clearmoninfo ? 16 : 1; }

    int after_config_loaded() override {
        int32_t use = 0;
        int size = sizeof use;
        const char* key = "/root/cluster/ocw/use";
        if (int rc = xmllib_get_value(key, MOXXML_VALUE_INT, &use, &size); rc != 0) {
            RESLOG(2, "xmllib_get_value(%s) failed. default to %d. (ret=%#x size=%d)", key, 0,
                   static_cast<unsigned>(rc), size);
            // A key that cannot be read counts as linkage off, which ends the start below; the
            // value is set again because the failed call may have written to it.
            use = 0;
        }
        if (use == 0) {
            RESLOG(4, "ocw linkage is not enabled. terminating...");
            resmon::set_start_result(1, "Oracle Clusterware linkage is not enabled.");
            return 1;
        }
        RESLOG(4, "ocw linkage is enabled.");
        return 0;
    }

    // Each step is counted only once it has succeeded, so a failed one is not among those to undo.
    // The order fixes the numbers in undo_own_step(): node-manager segment 9, group segment 10,
    // API client 11; a step added or moved here must be renumbered there.
    int own_steps() override {
        if (int rc = shmnm_attach(); rc != 0) {
            RESLOG(1, "shmnm_attach() failed. (ret=%d)", rc);
            return rc;
        }
        resmon::count_step();
        if (int rc = shmosm_attach(); rc != 0) {
            RESLOG(1, "shmosm_attach() failed. (ret=%d)", rc);
            return rc;
        }
        resmon::count_step();
        if (int rc = apicl_init("osmw"); rc != 0) {
            RESLOG(1, "apicl_init() failed. (ret=0x%08x)", static_cast<unsigned>(rc));
            return rc;
        }
        resmon::count_step();
        return 0;
    }
    // Undoes one step per call. A failure is only logged, so it cannot keep the remaining steps
    // from being undone.
    void undo_own_step(int step) override {
        if (step == 11) {
            if (int rc = apicl_term("osmw"); rc != 0)
                RESLOG(1, "apicl_term() failed. (ret=0x%08x)", static_cast<unsigned>(rc));
        } else if (step == 10) {
            if (int rc = shmosm_detach(); rc != 0)
                RESLOG(1, "shmosm_detach() failed. (ret=%d)", rc);
        } else if (step == 9) {
            if (int rc = shmnm_detach(); rc != 0) RESLOG(1, "shmnm_detach() failed. (ret=%d)", rc);
        }
    }

    // The order matters: the host name is needed to find the server id, and the largest group
    // number to size the slots. Each failure leaves a status in the start result that tells which
    // step it was.
    int after_config_read() override {
        if (int rc = cs_gethostname(o_.myhostname, sizeof o_.myhostname, 1, resmon::log_handle());
            rc != 0) {
            RESLOG(1, "cs_gethostname() failed. (ret=%d)", rc);
            return fail(1, 11);
        }
        if (int rc = shmnm_getnodepri(o_.myhostname, &o_.mysvid); rc != 0) {
            RESLOG(1, "shmnm_getnodepri(%s) failed. (ret=%d)", o_.myhostname, rc);
            return fail(1, 26);
        }
        if (o_.mysvid < 0) {
            RESLOG(1, "invalid server id. (mysvid=%d)", o_.mysvid);
            return fail(1, 10);
        }
        if (int rc = shmosm_getmaxgrpnum(&o_.maxgrpnum); rc != 0) {
            RESLOG(1, "shmosm_getmaxgrpnum() failed. (ret=%d)", rc);
            return fail(1, 25);
        }
        // The number becomes the size of the slot vector; a negative one would turn into a huge
        // size in the cast.
        if (o_.maxgrpnum <= 0) {
            RESLOG(1, "invalid max group number. (maxgrpnum=%d)", o_.maxgrpnum);
            return fail(1, 10);
        }
        if (int rc = load_ncrules(rules_); rc != 0) {
            RESLOG(1, "load_ncrules() failed. (ret=%d)", rc);
            return fail(1, rc);
        }
        if (int rc = resmon::init_pthread_attr(); rc != 0) {
            RESLOG(1, "init_pthread_attr() failed. (ret=%d)", rc);
            return fail(1, 7);
        }
        // A slot holds atomics and can be neither copied nor moved, so the vector is built at its
        // full size and taken over whole; resize() or push_back() would not compile.
        slots_ = std::vector<Slot>(static_cast<size_t>(o_.maxgrpnum));
        clear_slots();
        return 0;
    }
    void term_before_attr() override { slots_.clear(); }
    void term_after_attr() override { rules_.clear(); }

    void cycle(int ratio, MonRes& res) override {
        int n = 0;
        if (int rc = shmosm_getcurgrpnum(&n); rc != 0) {
            RESLOG(1, "shmosm_getcurgrpnum() failed. (ret=%d)", rc);
            // A failed read counts as no registered group: no thread runs and the cycle ends with
            // success.
            n = 0;
        }
        // Kept as read, even when it exceeds the slots, so that $curgrp shows the rules the
        // registered number; loops over the slots use the capped curgrpnum().
        curgrpnum_ = n;
        clear_slots();
        monitor_once(slots_, n, ratio, res);
    }

    MonRes change_log_view(const MonRes& res) override {
        MonRes copy = res;
        twist_monres(rules_, inputs(), copy);
        return copy;
    }

    // Updates the remembered count, so it must run once per cycle: a second call on the same slots
    // would report the count as unchanged.
    resmon::Verdict terminal(const MonRes& res) override {
        resmon::Verdict v;
        const int count = errcnt();
        v.count_changed = count != preverrcnt_;
        preverrcnt_ = count;
        MonRes copy = res;
        v.skip = twist_monres(rules_, inputs(), copy) == kRuleSkip;
        v.code = copy.result;
        // Codes 100 to 199 do not end the monitoring: 32 and 200 are terminal, 160 is not, and
        // neither is a result that a rule marked to be skipped.
        v.terminal = !v.skip && copy.result != 0 && (copy.result < 100 || copy.result > 199);
        return v;
    }

    // The membership notices get the raw result, so rules that rewrite or skip a report do not
    // hold them back. The resource monitor is told even when a notice failed; the return value
    // carries only the notices' outcome.
    int report(const MonRes& res) override {
        const int sk = notify_result_skgxnr(o_, slots_, curgrpnum(), res);
        notify_result_rm(res);
        return sk;
    }

    // The clearing is tried even after a failed notice. A single failure keeps its own code, for
    // example 30 from the clearing; when both fail the code is 16.
    int single_pass_end(int notify_rc) override {
        const int clear = clear_montarget_if_needed(o_);
        if (notify_rc != 0 && clear != 0) return 16;
        return clear != 0 ? clear : notify_rc;
    }

  private:
    int fail(int code, int status) {
        resmon::set_start_result(code, "Internal error. (status=%d)", status);
        return 1;
    }

    int curgrpnum() const {
        return curgrpnum_ < static_cast<int>(slots_.size()) ? curgrpnum_
                                                            : static_cast<int>(slots_.size());
    }
    int errcnt() const {
        int count = 0;
        for (int i = 0; i < curgrpnum(); ++i)
            if (slots_[static_cast<size_t>(i)].res.result == kGone) ++count;
        return count;
    }
    RuleInputs inputs() const { return {errcnt(), curgrpnum_, o_.maxgrpnum}; }

    // Leaves pid, pname and reported alone, because the next check needs them to notice changes
    // and to log repeats at a lower level. The preset success is what a thread that is stopped
    // early leaves behind.
    void clear_slots() {
        for (size_t i = 0; i < slots_.size(); ++i) {
            Slot& s = slots_[i];
            s.th = pthread_t{};
            s.created = false;
            s.done.store(false);
            s.timeout.store(false);
            s.gid = static_cast<unsigned>(i);
            s.res = MonRes{};
            resmon::set_res(s.res, kSuccess, "Success.");
        }
    }

    void notify_result_rm(const MonRes& res) {
        MonRes copy = res;
        const int rc = twist_monres(rules_, inputs(), copy);
        if (rc == kRuleSkip) {
            RESLOG(8, "skip notify rm. (result=%d descr=%s)", copy.result, copy.descr);
            return;
        }
        // When the rules fail, the copy may already be partly rewritten, so it is replaced as a
        // whole: a rule loop is reported as 64 with status 15.
        if (rc != 0) {
            RESLOG(1, "twist_monres failed. (ret=%d)", rc);
            resmon::set_res(copy, kInternal, "Internal error. (status=%d)", rc);
        }
        resmon::set_result_rm(copy);
    }

    Options o_;
    std::vector<NcRule> rules_;
    std::vector<Slot> slots_;
    int curgrpnum_ = 0;
    int preverrcnt_ = 0;
};

}  // namespace

}  // namespace osmw

int main(int argc, char** argv) {
    osmw::Osmw m;
    return resmon::run(m, argc, argv);
}
