// Error-log collection of the keeper: one at a time, on a thread of its own, started when
// the kept daemon ended by itself. At the keeper's end the script is left to run on and
// the thread is joined.
#include <atomic>
#include <string>
#include <vector>

#include "cs.h"
#include "cs_daemon.h"
#include "cs_text.h"
#include "cs_worker.h"
#include "monp.h"

namespace {

std::atomic<bool> collecting{false};
cs::Worker collector;

void collect(cs::Worker& self) {
    const monp_globals& g = g_monp;
    std::string script = std::string(g.all.instpath) + g.my.elog.scr;
    std::vector<std::string> argv = {std::string(cs::program_name(script)), "-t",
                                     std::string(g.my.type) + "-" + g.kept.type};
    if (g.my.elog.pattern & 1) argv.emplace_back("-l");
    if (g.my.elog.pattern & 2) argv.emplace_back("-d");
    if (g.my.elog.pattern & 4) argv.emplace_back("-c");
    argv.emplace_back("-o");
    argv.push_back(std::string(g.all.instpath) + g.my.elog.arc);
    char rotate[16];
    int ret = cs_itoasc(g.my.elog.rotate, sizeof rotate, rotate, nullptr);
    if (ret != 0) {
        MONPLOG(1, "cs_itoasc() failed. (ret=%d rotate=%d)", ret, g.my.elog.rotate);
    } else {
        argv.emplace_back("-r");
        argv.emplace_back(rotate);
    }
    monp_run run;
    ret = monp_create_process(script, argv, 0, 0, run, &self);
    if (ret != 0 && !self.stop_requested()) {
        MONPLOG(1, "monp_create_process() failed. (type=%s ret=%d path=%s)", g.kept.type, ret,
                script.c_str());
    }
    collecting = false;
}

}  // namespace

void monp_start_elog() {
    bool expected = false;
    if (!collecting.compare_exchange_strong(expected, true)) {
        MONPLOG(4, "now elog collecting. (type=%s exec=%d)", g_monp.kept.type, 1);
        return;
    }
    static const bool joined_at_finish = [] {
        cs::at_finish([](int&) {
            collector.request_stop();
            monp_wake();
            collector.join();
        });
        return true;
    }();
    (void)joined_at_finish;
    // The previous collection is over: its thread only returns.
    collector.join();
    int ret = collector.start(collect);
    if (ret != 0) {
        MONPLOG(1, "pthread_create() failed. (type=%s ret=%d)", g_monp.kept.type, ret);
        collecting = false;
    }
}
