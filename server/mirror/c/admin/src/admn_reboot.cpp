// Restarting the server when its mirror state can no longer be trusted: the "reboot"
// found along PATH, so that a simulated server's recording stand-in answers it.
#include <cerrno>
#include <cstring>

#include "admn_log.h"
#include "cs_child.h"
#include "cs_run.h"
#include "mdadmn.h"

extern "C" {

void JupRebootSystem(const char* message) {
    ADMN_LOG(MOXLOG_LEVEL_INFO, "%s", message ? message : "");
    cs::ChildResult r;
    if (const auto program = cs::find_program("reboot")) {
        cs::ChildSpec spec;
        spec.path = *program;
        spec.argv = {"reboot"};
        r = cs::run_child(spec);
    } else {
        r.end = cs::ChildEnd::not_started;
        r.value = ENOENT;
    }
    if (r.end == cs::ChildEnd::exited) {
        if (r.value != 0) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "reboot command executed error, exitcode = %d", r.value);
        } else {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "reboot command executed success, exitcode = %d", r.value);
        }
        return;
    }
    const int e = r.end == cs::ChildEnd::signalled ? EINTR : r.value;
    ADMN_LOG(MOXLOG_LEVEL_ERROR, "system(reboot) failed,errno<%d>, msg<%s>", e, strerror(e));
}

}  // extern "C"
