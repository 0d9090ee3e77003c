// The clusterware process monitor's notification rules as the configuration gives them:
// operand and operator texts through their readers, then a rule table built from the rest
// of the input applied to a result. The application always ends (a chain that comes back
// to a rule with the same code is stopped), answers 0, the skip mark, the loop mark or an
// error, and leaves a terminated description of a code the branches wrote or the entry's.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "osmw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Three texts first: left operand, right operand, operator.
    std::vector<std::string> texts;
    size_t pos = 0;
    while (texts.size() < 3) {
        std::string t;
        while (pos < size && data[pos] != '\0') t.push_back(static_cast<char>(data[pos++]));
        if (pos < size) ++pos;
        texts.push_back(t);
    }
    int type = -1, value = 0, op = -1;
    for (int i = 0; i < 2; ++i) {
        const int rc = osmw::get_ncrule_value(texts[static_cast<size_t>(i)].c_str(), &type, &value);
        if (rc != 0 && rc != 12) std::abort();
        if (rc == 0 && (type < 0 || type > 5)) std::abort();
    }
    const int orc = osmw::get_ncrule_operator(texts[2].c_str(), &op);
    if (orc != 0 && orc != 3) std::abort();
    if (orc == 0 && (op < 0 || op > 5)) std::abort();

    // Then rules of 12 bytes each, at most 16, as a loader that checked them leaves them.
    std::vector<osmw::NcRule> rules;
    std::vector<int> codes = {7};
    auto byte = [&](size_t i) { return pos + i < size ? data[pos + i] : 0; };
    while (pos < size && rules.size() < 16) {
        osmw::NcRule r;
        r.cmp = {byte(0) % 6, static_cast<int8_t>(byte(1)), byte(2) % 6,
                 static_cast<int8_t>(byte(3)), byte(4) % 6};
        for (int b = 0; b < 2; ++b) {
            osmw::NcRuleAct& a = b == 0 ? r.ontrue : r.onfalse;
            const size_t at = 5 + static_cast<size_t>(b) * 3;
            a.action = byte(at) % 4;
            if (a.action == 1 || a.action == 2) {
                a.owcode = byte(at + 1);
                std::snprintf(a.owdescr, sizeof a.owdescr, "%s",
                              a.action == 1 ? osmw::table_descr(a.owcode) : "configured");
                codes.push_back(a.owcode);
            }
            a.next = static_cast<int8_t>(byte(at + 2)) % 20;
        }
        rules.push_back(r);
        pos += 12;
    }
    resmon::MonRes res;
    resmon::set_res(res, 7, "entered");
    const osmw::RuleInputs in{byte(0) % 33, byte(1) % 33, 32};
    const int rc = osmw::twist_monres(rules, in, res);
    if (rc != 0 && rc != osmw::kRuleSkip && rc != osmw::kRuleLoop) std::abort();
    if (strnlen(res.descr, sizeof res.descr) == sizeof res.descr) std::abort();
    bool known = false;
    for (int c : codes) known = known || c == res.result;
    if (!known) std::abort();
    return 0;
}
