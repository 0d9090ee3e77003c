// A cluster whose servers may each go on alone once they stop hearing each other: the
// administrator who starts it learns so from the start command and the alerts, not from the
// first crash.
#include <string>

#include "actctrl.h"
#include "cs_split.h"
#include "pm.h"

namespace {

constexpr const char* kUnguarded =
    "neither forced stop nor partition resolution is configured: a partition will run its "
    "groups on two servers";
constexpr const char* kRemedy = "set cluster/forcestop or a networkpartition resource in mox.conf";

}  // namespace

int pm_check_split_guard() {
    // The control daemon finds the same when it loads the BMC settings, but says it only in
    // its error log, and every lost server's groups then stay down for want of a forced stop.
    if (const std::string why = actctrl::forcestop_problem(); !why.empty()) {
        pm_tell("forced stop cannot work: %s\n", why.c_str());
        return 33;
    }
    if (cs::split_unguarded()) pm_tell("%s (%s)\n", kUnguarded, kRemedy);
    return 0;
}

void pm_split_guard_notice() {
    // Standard error reaches only who typed the start; whoever watches the alerts of a
    // cluster started by a boot script learns it here.
    if (!cs::split_unguarded()) return;
    PMLOG(2, "%s", kUnguarded);
    pm_event(pm_ev::unguarded_start);
}
