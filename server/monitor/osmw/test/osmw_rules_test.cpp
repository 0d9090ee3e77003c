// The merge of the group results and the notification rules applied to a result: what the
// resource monitor is told, whether a report is skipped, and chains that would never end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "osmw.h"

namespace {

using osmw::NcRule;
using resmon::MonRes;

// The text goes in as an argument of "%s", since set_res takes a format: a percent sign in descr
// stays plain text.
MonRes res(int code, const char* descr) {
    MonRes r;
    resmon::set_res(r, code, "%s", descr);
    return r;
}

// Each row hands merge_monres the group results and the cycle's own result. Rows with groups 25
// and 64 expect code 64 with "(status=16)", a text neither input carries, while 25 given twice
// keeps its own text. Adding 32 to 64 and 25 makes 32 win with its text unchanged.
TEST(OsmwMerge, GroupResultsAndTheCyclesOwn) {
    const MonRes ok = res(0, "Success.");
    const MonRes gone = res(32, "All registered Oracle processes do not exist.");
    const MonRes shm = res(25, "Internal error. (status=25)");
    const MonRes kill = res(64, "Internal error. (status=1)");
    const MonRes timeout = res(200, "Timeout.");
    const MonRes nothread = res(64, "Internal error. (status=7)");
    struct Case {
        const char* name;
        // Holds the addresses of the locals above, so these must outlive the table; one local may
        // stand in several places, as ok does.
        std::vector<const MonRes*> groups;
        // In this table a nonzero own result comes through only where the groups are all 0: 200
        // survives beside two 0 results but gives way to a group's 32 or 64.
        MonRes own;
        int code;
        std::string descr;
    } cases[] = {
        {"all well", {&ok, &ok, &ok}, ok, 0, "Success."},
        {"nothing registered", {}, ok, 0, "Success."},
        {"a gone process",
         {&ok, &gone, &ok},
         ok,
         32,
         "All registered Oracle processes do not exist."},
        {"two different errors", {&shm, &ok, &kill}, ok, 64, "Internal error. (status=16)"},
        {"the same error twice", {&shm, &shm}, ok, 25, "Internal error. (status=25)"},
        {"gone outweighs a time-out",
         {&ok, &gone},
         timeout,
         32,
         "All registered Oracle processes do not exist."},
        {"gone outweighs other errors",
         {&kill, &gone, &shm},
         ok,
         32,
         "All registered Oracle processes do not exist."},
        {"a group error outweighs the cycle's",
         {&ok, &kill},
         timeout,
         64,
         "Internal error. (status=1)"},
        {"a thread that did not start", {&ok, &ok}, nothread, 64, "Internal error. (status=7)"},
        {"a time-out alone", {&ok, &ok}, timeout, 200, "Timeout."},
    };
    for (const Case& c : cases) {
        const MonRes m = osmw::merge_monres(c.groups, c.own);
        EXPECT_EQ(m.result, c.code) << c.name;
        EXPECT_EQ(std::string(m.descr), c.descr) << c.name;
    }
}

// Operand types: 0 literal, 1 $rawerr, 2 $curerr, 3 $perrcnt, 4 $curgrp, 5 $maxgrp;
// operators eq ne gt lt ge le.
NcRule rule(int lt, int lv, int op, int rt, int rv, osmw::NcRuleAct t, osmw::NcRuleAct f) {
    NcRule r;
    // The operator is the third parameter but the last member of cmp: rule(3, 0, 3, 4, 0, ...)
    // becomes {3, 0, 4, 0, 3}, that is $perrcnt lt $curgrp. Operands other than literals are given
    // the value 0 here.
    r.cmp = {lt, lv, rt, rv, op};
    r.ontrue = t;
    r.onfalse = f;
    return r;
}

// Actions: 0 leaves the result alone, 1 writes code with the table's description, 2 writes code
// with descr, 3 marks the report as skipped. next is the zero-based index of the following rule;
// -1 ends the chain.
osmw::NcRuleAct act(int action, int next, int code = 0, const char* descr = "") {
    osmw::NcRuleAct a;
    a.action = action;
    a.owcode = code;
    a.next = next;
    // With action 1 the descr argument is ignored. snprintf cuts a text that is too long and still
    // terminates it.
    std::snprintf(a.owdescr, sizeof a.owdescr, "%s", action == 1 ? osmw::table_descr(code) : descr);
    return a;
}

TEST(OsmwRules, AppliedToAResult) {
    // With inputs {1, 3, 8} the comparison 1 lt 3 holds and 160 is written; with {3, 3, 8} it
    // fails, and the other branch ends the chain with 32 untouched.
    const auto warn_partial = rule(3, 0, 3, 4, 0, act(1, -1, 160), act(0, -1));
    struct Case {
        const char* name;
        std::vector<NcRule> rules;
        // In the order $perrcnt, $curgrp, $maxgrp.
        osmw::RuleInputs in;
        // The code on entry, which $rawerr keeps giving while $curerr follows each write: from 32,
        // rule 0 writes 160, rule 1 matches 160 and writes 7, rule 2 still matches 32 and writes
        // 9.
        int code;
        // Checked apart from want_code, because a skip or loop mark can come with a rewritten
        // result, such as kRuleLoop with 160.
        int rc;
        int want_code;
        std::string want_descr;
    } cases[] = {
        {"no rules", {}, {1, 3, 8}, 32, 0, 32, "in"},
        {"one of three gone: a warning",
         {warn_partial},
         {1, 3, 8},
         32,
         0,
         160,
         "Some registered Oracle processes do not exist."},
        {"all three gone: stays", {warn_partial}, {3, 3, 8}, 32, 0, 32, "in"},
        {"nothing registered: skipped",
         {rule(4, 0, 0, 0, 0, act(3, -1), act(0, -1))},
         {0, 0, 8},
         0,
         osmw::kRuleSkip,
         0,
         "in"},
        {"$curerr sees what rule 0 wrote, $rawerr the entry",
         {rule(0, 1, 0, 0, 1, act(1, 1, 160), act(0, -1)),
          rule(2, 0, 0, 0, 160, act(2, 2, 7, "seen"), act(0, -1)),
          rule(1, 0, 0, 0, 32, act(2, -1, 9, "raw"), act(0, -1))},
         {0, 0, 8},
         32,
         0,
         9,
         "raw"},
        {"a code outside the table: empty description",
         {rule(0, 0, 0, 0, 0, act(1, -1, 33), act(0, -1))},
         {0, 0, 8},
         0,
         0,
         33,
         ""},
        {"a skip marks the result even when a later rule rewrites it",
         {rule(0, 0, 0, 0, 0, act(3, 1), act(0, -1)),
          rule(0, 0, 0, 0, 0, act(2, -1, 5, "later"), act(0, -1))},
         {0, 0, 8},
         0,
         osmw::kRuleSkip,
         5,
         "later"},
        {"next past the table ends the rules",
         {rule(0, 0, 0, 0, 0, act(2, 9, 5, "once"), act(0, -1))},
         {0, 0, 8},
         0,
         0,
         5,
         "once"},
        {"two rules jumping to each other",
         {rule(0, 0, 0, 0, 0, act(0, 1), act(0, -1)), rule(0, 0, 0, 0, 0, act(0, 0), act(0, -1))},
         {0, 0, 8},
         32,
         osmw::kRuleLoop,
         32,
         "in"},
        {"a loop found after the code changed keeps what was written",
         {rule(0, 0, 0, 0, 0, act(1, 1, 160), act(0, -1)),
          rule(0, 0, 0, 0, 0, act(0, 0), act(0, -1))},
         {0, 0, 8},
         32,
         osmw::kRuleLoop,
         160,
         "Some registered Oracle processes do not exist."},
        {"a chain that revisits a rule with another code still runs",
         {rule(2, 0, 0, 0, 32, act(1, 1, 160), act(2, -1, 7, "second pass")),
          rule(0, 0, 0, 0, 0, act(0, 0), act(0, -1))},
         {0, 0, 8},
         32,
         0,
         7,
         "second pass"},
        {"$maxgrp and the comparisons",
         {rule(5, 0, 4, 0, 8, act(2, -1, 1, "ge"), act(0, -1))},
         {0, 0, 8},
         0,
         0,
         1,
         "ge"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, as twist_monres changes it in place. No rule writes the text
        // "in", so finding it afterwards shows that the description was left alone.
        MonRes r = res(c.code, "in");
        EXPECT_EQ(osmw::twist_monres(c.rules, c.in, r), c.rc) << c.name;
        EXPECT_EQ(r.result, c.want_code) << c.name;
        // The conversion to std::string makes the check compare characters rather than addresses.
        EXPECT_EQ(std::string(r.descr), c.want_descr) << c.name;
    }
}

}  // namespace
