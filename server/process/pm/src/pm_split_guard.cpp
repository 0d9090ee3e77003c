// A cluster whose servers may each go on alone once they stop hearing each other: the
// administrator who starts it learns so from the start command, not from the first crash.
#include <string>

#include "actctrl.h"
#include "cs_split.h"
#include "pm.h"

int pm_check_split_guard() {
    // The control daemon finds the same when it loads the BMC settings, but says it only in
    // its error log, and every lost server's groups then stay down for want of a forced stop.
    if (const std::string why = actctrl::forcestop_problem(); !why.empty()) {
        pm_tell("forced stop cannot work: %s\n", why.c_str());
        return 33;
    }
    if (cs::split_unguarded())
        pm_tell(
            "neither forced stop nor partition resolution is configured: a partition will "
            "run its groups on two servers (set cluster/forcestop or a networkpartition "
            "resource in mox.conf)\n");
    return 0;
}
