// The notification rules: numbered comparisons whose branches may rewrite the result, mark
// it as not to be reported and name the next rule. Only the current code changes while the
// rules run, so a chain that reaches a rule again with the same code would never end: it
// is stopped and reported as an error of the rules.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "moxxml.h"
#include "osmw.h"

#include "cs_text.h"
namespace osmw {

namespace {

struct TableEntry {
    int code;
    const char* descr;
};
// The entry with code -1 ends the search in table_descr(), so -1 itself can have no text. Some
// texts hold a conversion such as %d and must be passed as an argument, not as a format.
constexpr TableEntry kMonResTable[] = {
    {0, "Success."},
    {1, "Initialize error."},
    {32, "All registered Oracle processes do not exist."},
    {64, "Internal error. (status=%d)"},
    {160, "Some registered Oracle processes do not exist."},
    {200, "Timeout."},
    {-1, nullptr},
};

constexpr const char* kBase = "/root/monitor/osmw/parameters/notifyctl";

// These numbers are stored in a rule's lvtype and rvtype and chosen again in operand(). A literal
// must stay 0, the default type of an operand.
enum Operand { kLiteral = 0, kRawErr, kCurErr, kPerrCnt, kCurGrp, kMaxGrp };

// Reads only what the action needs: actions 1 and 2 need owcode, 2 also needs owdescr, and all
// four need next. A failed read gives 29, except for next, where it gives 10; an action out of
// range gives 13 and an owcode out of range gives 10.
int load_ncrule_action(int ruleno, NcRuleAct& act, const char* branch) {
    char key[256];
    int32_t value = 0;
    int size = sizeof value;
    auto read_int = [&](const char* leaf) {
        std::snprintf(key, sizeof key, "%s/rule%d/%s/%s", kBase, ruleno, branch, leaf);
        // Set before each read because the call may have changed the size, and the read of owdescr
        // sets it to the length of the text.
        size = sizeof value;
        const int rc = xmllib_get_value(key, MOXXML_VALUE_INT, &value, &size);
        if (rc != 0)
            RESLOG(1, "xmllib_get_value(%s) failed. (ret=%#x size=%d ruleno=%d)", key,
                   static_cast<unsigned>(rc), size, ruleno);
        return rc;
    };
    if (read_int("action") != 0) return 29;
    if (value < 0 || value > 3) {
        RESLOG(1, "invalid ncrule action : %d (ruleno=%d)", value, ruleno);
        return 13;
    }
    act.action = value;
    if (act.action == 1 || act.action == 2) {
        if (read_int("owcode") != 0) return 29;
        if (value < 0 || value > 255) {
            RESLOG(1, "invalid ncrule owcode : %d (ruleno=%d)", value, ruleno);
            return 10;
        }
        act.owcode = value;
        // Action 1 takes its text from the result table, so owcode 160 brings "Some registered
        // Oracle processes do not exist."; a code without an entry gets an empty text. Action 2
        // brings its own text.
        if (act.action == 1) {
            cs::copy_field(act.owdescr, table_descr(act.owcode));
        } else {
            std::snprintf(key, sizeof key, "%s/rule%d/%s/owdescr", kBase, ruleno, branch);
            size = sizeof act.owdescr;
            if (int rc = xmllib_get_value(key, MOXXML_VALUE_STRING, act.owdescr, &size); rc != 0) {
                RESLOG(1, "xmllib_get_value(%s) failed. (ret=%#x size=%d ruleno=%d)", key,
                       static_cast<unsigned>(rc), size, ruleno);
                return 29;
            }
        }
    }
    // The target is not checked against the number of rules: twist_monres() ends the chain on a
    // negative number and also on one past the last rule.
    if (read_int("next") != 0) return 10;
    act.next = value;
    return 0;
}

// Stops at the first failure and may leave the rule half filled; load_ncrules() then drops the
// whole set.
int load_ncrule(int ruleno, NcRule& rule) {
    char key[256];
    char text[32];
    auto read = [&](const char* leaf) {
        std::snprintf(key, sizeof key, "%s/rule%d/compare/%s", kBase, ruleno, leaf);
        int size = sizeof text;
        const int rc = xmllib_get_value(key, MOXXML_VALUE_STRING, text, &size);
        if (rc != 0)
            RESLOG(1, "xmllib_get_value(%s) failed. (ret=%#x size=%d)", key,
                   static_cast<unsigned>(rc), size);
        return rc;
    };
    if (read("lvalue") != 0) return 29;
    if (int rc = get_ncrule_value(text, &rule.cmp.lvtype, &rule.cmp.lvalue); rc != 0) {
        RESLOG(1, "get_ncrule_value(%s) failed. (ret=0x%08x)", text, static_cast<unsigned>(rc));
        return rc;
    }
    if (read("rvalue") != 0) return 29;
    if (int rc = get_ncrule_value(text, &rule.cmp.rvtype, &rule.cmp.rvalue); rc != 0) {
        RESLOG(1, "get_ncrule_value(%s) failed. (ret=0x%08x)", text, static_cast<unsigned>(rc));
        return rc;
    }
    if (read("operator") != 0) return 29;
    if (int rc = get_ncrule_operator(text, &rule.cmp.op); rc != 0) {
        RESLOG(1, "get_ncrule_operator(%s) failed. (ret=0x%08x)", text, static_cast<unsigned>(rc));
        return rc;
    }
    // Both branches must be configured, even one that does nothing and only ends the chain.
    for (auto [act, branch] : {std::pair{&rule.ontrue, "ontrue"}, {&rule.onfalse, "onfalse"}}) {
        if (int rc = load_ncrule_action(ruleno, *act, branch); rc != 0) {
            RESLOG(1, "load_ncrule_action() failed. (ret=0x%08x)", static_cast<unsigned>(rc));
            return rc;
        }
    }
    return 0;
}

// `raw` is the code the chain began with and `cur` the one left by the rules so far: after a
// rewrite from 32 to 160, $rawerr still reads 32 and $curerr reads 160.
int operand(int type, int literal, const RuleInputs& in, int raw, int cur, int* out) {
    switch (type) {
        case kLiteral:
            *out = literal;
            return 0;
        case kRawErr:
            *out = raw;
            return 0;
        case kCurErr:
            *out = cur;
            return 0;
        case kPerrCnt:
            *out = in.perrcnt;
            return 0;
        case kCurGrp:
            *out = in.curgrp;
            return 0;
        case kMaxGrp:
            *out = in.maxgrp;
            return 0;
        default:
            return 10;
    }
}

// Sets `*truth` only when it returns 0. For "$perrcnt lt $curgrp" with one process gone in three
// groups, l is 1, r is 3 and operator 3 gives true.
int eval_rule(int ruleno, const NcRule& rule, const RuleInputs& in, int raw, int cur, bool* truth) {
    int l = 0, r = 0;
    if (int rc = operand(rule.cmp.lvtype, rule.cmp.lvalue, in, raw, cur, &l); rc != 0) return rc;
    if (int rc = operand(rule.cmp.rvtype, rule.cmp.rvalue, in, raw, cur, &r); rc != 0) return rc;
    switch (rule.cmp.op) {
        case 0:
            *truth = l == r;
            break;
        case 1:
            *truth = l != r;
            break;
        case 2:
            *truth = l > r;
            break;
        case 3:
            *truth = l < r;
            break;
        case 4:
            *truth = l >= r;
            break;
        case 5:
            *truth = l <= r;
            break;
        default:
            return 10;
    }
    RESLOG(16, "rule%d | l:%d op:%d r:%d => cmp:%d", ruleno, l, rule.cmp.op, r, *truth ? 1 : 0);
    return 0;
}

}  // namespace

int get_ncrule_value(const char* text, int* type, int* value) {
    static const struct {
        const char* word;
        int type;
    } kWords[] = {{"$rawerr", kRawErr},
                  {"$curerr", kCurErr},
                  {"$perrcnt", kPerrCnt},
                  {"$curgrp", kCurGrp},
                  {"$maxgrp", kMaxGrp}};
    for (const auto& w : kWords) {
        if (strcasecmp(text, w.word) == 0) {
            *type = w.type;
            *value = 0;
            return 0;
        }
    }
    char* end = nullptr;
    // strtol() sets errno only on failure, so an old value would look like an error of this call.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // No digit was found, as in "abc" or an empty text; a misspelt keyword ends here too.
    if (end == text) {
        RESLOG(1, "strtol(%s) no valid string. (errstr=%s)", text, end);
        return 12;
    }
    // Where long is wider than int, 3000000000 converts without an error and is caught only by the
    // comparison with INT_MAX; errno is then still 0, so the log shows ERANGE in its place.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        RESLOG(1, "strtol(%s) overflow. (err=%d)", text, errno == 0 ? ERANGE : errno);
        return 12;
    }
    if (errno != 0) {
        RESLOG(1, "strtol(%s) failed. (err=%d)", text, errno);
        return 12;
    }
    // The whole text must be a number: "12x" and "5 " are refused, while leading blanks and a sign
    // are accepted by strtol().
    if (*end != '\0') {
        RESLOG(1, "strtol(%s) failed. (err=%d errstr=%s)", text, errno, end);
        return 12;
    }
    *type = kLiteral;
    *value = static_cast<int>(v);
    return 0;
}

int get_ncrule_operator(const char* text, int* op) {
    // The position in this list is the operator code, so the order must match the cases in
    // eval_rule().
    static const char* const kOps[] = {"eq", "ne", "gt", "lt", "ge", "le"};
    for (int i = 0; i < 6; ++i) {
        if (strcasecmp(text, kOps[i]) == 0) {
            *op = i;
            return 0;
        }
    }
    RESLOG(1, "unknown compare operator. (rawstr=%s)", text);
    return 3;
}

const char* table_descr(int code) {
    for (const TableEntry* e = kMonResTable; e->code != -1; ++e)
        if (e->code == code) return e->descr;
    return "";
}

// Rules are numbered from 0 without gaps: a rulenum of 3 needs rule0, rule1 and rule2.
int load_ncrules(std::vector<NcRule>& rules) {
    rules.clear();
    char key[256];
    std::snprintf(key, sizeof key, "%s/rulenum", kBase);
    int32_t num = 0;
    int size = sizeof num;
    if (int rc = xmllib_get_value(key, MOXXML_VALUE_INT, &num, &size); rc != 0) {
        RESLOG(2, "xmllib_get_value(%s) failed. default to 0. (ret=%#x size=%d)", key,
               static_cast<unsigned>(rc), size);
        num = 0;
    }
    RESLOG(4, "ncrule num : %d", num);
    // Without rules twist_monres() leaves every result as it is, so a missing rulenum turns the
    // rewriting off and is not an error.
    if (num <= 0) return 0;
    rules.resize(static_cast<size_t>(num));
    for (int i = 0; i < num; ++i) {
        if (int rc = load_ncrule(i, rules[static_cast<size_t>(i)]); rc != 0) {
            // One bad rule discards all of them, because the rules refer to each other by number
            // and a partial set would break the chains.
            rules.clear();
            return rc;
        }
    }
    for (int i = 0; i < num; ++i) {
        const NcRule& r = rules[static_cast<size_t>(i)];
        RESLOG(4, "rule:%2d   | lt:%d lv:%3d op:%d rt:%d rv:%3d", i, r.cmp.lvtype, r.cmp.lvalue,
               r.cmp.op, r.cmp.rvtype, r.cmp.rvalue);
        RESLOG(4, "   ontrue | act:%d next:%2d code:%3d desc:%s", r.ontrue.action, r.ontrue.next,
               r.ontrue.owcode, r.ontrue.owdescr);
        RESLOG(4, "  onfalse | act:%d next:%2d code:%3d desc:%s", r.onfalse.action, r.onfalse.next,
               r.onfalse.owcode, r.onfalse.owdescr);
    }
    return 0;
}

// For a raw 32 with one process gone in three groups, a first rule "$perrcnt lt $curgrp" whose
// true branch has action 1, owcode 160 and next -1 turns the result into 160 with its table text
// and returns 0. On an error return, `res` keeps the rewrites made so far.
int twist_monres(const std::vector<NcRule>& rules, const RuleInputs& in, resmon::MonRes& res) {
    const int raw = res.result;
    const int count = static_cast<int>(rules.size());
    int skip = 0;
    std::set<std::pair<int, int>> taken;  // (rule, current code) already evaluated
    for (int i = 0; i < count;) {
        // Returning to a rule with a different code is allowed: rule 0 may turn 32 into 160 and
        // name itself next. If it then leaves 160 and names itself again, the pair (0, 160) is
        // found and the chain stops.
        if (!taken.emplace(i, res.result).second) {
            RESLOG(1, "ncrule loop detected. (ruleno=%d)", i);
            return kRuleLoop;
        }
        const NcRule& rule = rules[static_cast<size_t>(i)];
        bool truth = false;
        if (int rc = eval_rule(i, rule, in, raw, res.result, &truth); rc != 0) {
            RESLOG(1, "eval_rule failed. (ret=%d)", rc);
            return rc;
        }
        const NcRuleAct& act = truth ? rule.ontrue : rule.onfalse;
        if (act.action == 1 || act.action == 2) {
            res.result = act.owcode;
            // Copies the full size of the target, so owdescr must be at least as large as the
            // result's text.
            std::memcpy(res.descr, act.owdescr, sizeof res.descr);
        } else if (act.action == 3) {
            // Marking does not end the chain: later rules still run and may rewrite the result,
            // but none can take the mark back.
            ++skip;
        }
        if (act.next < 0) break;
        i = act.next;
    }
    return skip > 0 ? kRuleSkip : 0;
}

}  // namespace osmw
