// moxosmw, the clusterware process monitor: each cycle it checks, for every group the
// outside clusterware registered in shm_osm, that the recorded process still exists and
// still runs the recorded program; a gone process is reported to the resource monitor
// (through the notification rules) and, as member number -2, to every server's group
// segment through this server's control daemon.
//
// osmw_rules.cpp loads and applies the notification rules; osmw_check.cpp runs one thread
// per group and merges their results; osmw_notify.cpp sends the membership notices, reports
// and clears the recorded processes in the removal run; osmw_main.cpp plugs it all into the
// resident monitor skeleton.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "resmon.h"

namespace osmw {

constexpr int kPnameLen = 1024;

// Codes of this monitor.
constexpr int kSuccess = 0;
constexpr int kShmError = 25;
constexpr int kGone = 32;
constexpr int kInternal = 64;
constexpr int kSomeGone = 160;
constexpr int kTimeout = 200;

// Rule results.
constexpr int kRuleSkip = 14;
constexpr int kRuleLoop = 15;

// The description of a code in the monitor result table; empty when it has none.
const char* table_descr(int code);

// One rule of the notification rules.
struct NcRuleCmp {
    int lvtype = 0;
    int lvalue = 0;
    int rvtype = 0;
    int rvalue = 0;
    int op = 0;
};
struct NcRuleAct {
    int action = 0;
    int owcode = 0;
    char owdescr[resmon::kDescrLen] = {};
    int next = 0;
};
struct NcRule {
    NcRuleCmp cmp;
    NcRuleAct ontrue;
    NcRuleAct onfalse;
};

// What a rule's operands read besides the result itself.
struct RuleInputs {
    int perrcnt = 0;
    int curgrp = 0;
    int maxgrp = 0;
};

// An operand's text: a keyword's type, or a decimal integer of type 0; 0 or 12. An
// operator's word: its code 0-5; 0 or 3.
int get_ncrule_value(const char* text, int* type, int* value);
int get_ncrule_operator(const char* text, int* op);

// Reads the rules of "/root/monitor/osmw/parameters/notifyctl"; 0 or the loader's code.
int load_ncrules(std::vector<NcRule>& rules);
// Applies the rules to `res` in place: 0, kRuleSkip when a branch asked to skip the report,
// kRuleLoop when a chain came back to a rule with the same current code, or an error code.
int twist_monres(const std::vector<NcRule>& rules, const RuleInputs& in, resmon::MonRes& res);

// A group's slot: written by its thread during a cycle, by the cycle after the join.
struct Slot {
    pthread_t th{};
    bool created = false;
    std::atomic<bool> done{false};
    std::atomic<bool> timeout{false};
    unsigned gid = 0;
    pid_t pid = 0;
    char pname[kPnameLen] = {};
    unsigned reported = 0;  // bits: 1 notice, 2 "does not exist", 4 program differs
    resmon::MonRes res;
};

constexpr unsigned kReportedNotice = 1;
constexpr unsigned kReportedGone = 2;
constexpr unsigned kReportedExe = 4;

// The group results of slots 0..n-1 and the cycle's own result merged into one.
resmon::MonRes merge_monres(const std::vector<const resmon::MonRes*>& groups,
                            const resmon::MonRes& own);

// One cycle's check over the first `n` slots; the merged result.
void monitor_once(std::vector<Slot>& slots, int n, int ratio, resmon::MonRes& res);

struct Options {
    char myhostname[256] = {};
    int mysvid = -1;
    int maxgrpnum = 0;
    bool cleaner = false;
    bool clearmoninfo = false;
    bool nodaemon = false;
};

// Membership notices for the slots whose process is gone; 0 or the first failure.
int notify_result_skgxnr(const Options& o, std::vector<Slot>& slots, int n,
                         const resmon::MonRes& res);
// The removal run's clearing of every group's process id and path: 0, 28 or 30.
int clear_montarget_if_needed(const Options& o);

}  // namespace osmw
