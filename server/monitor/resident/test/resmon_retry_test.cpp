// The reconfirmation rule: which cycles of a run of results are reported, and when a
// terminal result stops the monitoring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resmon_state.h"

namespace {

// Results of 100 to 199 do not end the monitoring, as a program's rules may decide.
class Probe : public resmon::Monitor {
  public:
    const char* type() const override { return "probe"; }
    const char* type_word() const override { return "MOX_TYPE_PROBE"; }
    void undo_own_step(int) override {}
    int after_config_read() override { return 0; }
    void cycle(int, resmon::MonRes&) override {}
    int report(const resmon::MonRes&) override { return 0; }
    resmon::Verdict terminal(const resmon::MonRes& res) override {
        resmon::Verdict v;
        v.terminal = res.result < 100 || res.result > 199;
        v.code = res.result;
        return v;
    }
};

TEST(ResmonRetry, ReportsAfterTheReconfirmations) {
    struct Case {
        const char* name;
        int retry;
        std::vector<int> results;
        std::string reported;  // one letter per cycle: R reported, - not
        int stop_at;           // the cycle after which monitoring stops, -1 never
    } cases[] = {
        {"no reconfirmation: the first error", 0, {0, 32}, "RR", 1},
        {"error, error, success", 2, {64, 64, 0}, "--R", -1},
        {"three errors in a row", 2, {64, 64, 64}, "--R", 2},
        {"a success in between starts again", 1, {64, 0, 64, 64}, "-R-R", 3},
        {"a lasting warning every third cycle", 2, {160, 160, 160, 160, 160, 160}, "--R--R", -1},
        {"a negative count acts as none", -1, {200}, "R", 0},
    };
    Probe probe;
    resmon::state().m = &probe;
    for (const Case& c : cases) {
        resmon::state().config.retry = c.retry;
        resmon::Retry r;
        std::string reported;
        int stop_at = -1;
        for (size_t i = 0; i < c.results.size(); ++i) {
            resmon::MonRes res;
            res.result = c.results[i];
            bool stop = false;
            reported += resmon::should_be_retry_monitor(r, res, stop) ? 'R' : '-';
            if (stop && stop_at < 0) stop_at = static_cast<int>(i);
        }
        EXPECT_EQ(reported, c.reported) << c.name;
        EXPECT_EQ(stop_at, c.stop_at) << c.name;
    }
    resmon::state().m = nullptr;
}

}  // namespace
