// User scripts of a resource: before and after activation and deactivation, and before a
// final action. A relative path lies in scripts/<group>/<resource>/ below the install path;
// a path beginning with "/" or a double quote is the administrator's own command line. The
// script runs through "/bin/sh -c" with its own time-out; its result never changes the
// resource's outcome, only the end event tells it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gmint.h"
#include "gmthrd.h"
#include "moxxml.h"
#include "rc.h"
#include "rc_util.h"

namespace {

// In seconds; used when the configured time-out is missing, zero or negative.
constexpr int kDefaultTimeout = 5;
using S = const char*;

// What differs between the ordinary scripts and those before a final action. With an empty key the
// settings lie under ".../preact/use", with "/preaction" under ".../act/preaction/use".
struct ScriptKind {
    const char* key;     // "/root/resource/%s@%s/<key>/..." per timing
    const char* suffix;  // "" or "/preaction" in the traces
    int ev_start, ev_ok, ev_fail;
    bool preaction;  // the pre-final-action script
};

// Runs one configured script and waits for it. The returns before the start event write no event;
// every return after it goes through end_event, so a start event is followed by one end event.
int run_script(const ScriptKind& kind, const char* key, const char* text, const char* type,
               const char* rscname, const char* grpname, int timing, int rscstat) {
    char inst[1024] = "";
    // Read first, so without an install path no script runs, not even one given by an absolute
    // path.
    if (rc_get_str("/root/all/path", inst, sizeof inst) != 0) {
        RCTR(1, "xmllib_get_value(%s) failed.", "/root/all/path");
        return RC_ERROR_XML;
    }
    const std::string base =
        std::string("/root/resource/") + type + "@" + rscname + "/" + key + kind.key;
    const std::string label = std::string(key) + kind.suffix;
    int use = 0;
    // A missing "use" value counts as switched off, which is a success.
    if (rc_get_int((base + "/use").c_str(), &use) != 0 || use == 0) {
        RCTR(4, "%s: not use.", label.c_str());
        return 0;
    }
    RCEVT(kind.ev_start, text, rscname);
    // Passes its result through, so the caller can report and return in one statement. The message
    // is used for failures alone.
    auto end_event = [&](int result, const std::string& msg) {
        if (result == 0)
            RCEVT(kind.ev_ok, text, rscname);
        else
            RCEVT(kind.ev_fail, text, rscname, msg.c_str());
        return result;
    };
    char path[1024] = "";
    // Code 4 is let through: path starts out empty, so if the call left it untouched, the check
    // for an empty path below ends the run as a success.
    if (int ret = rc_get_str((base + "/path").c_str(), path, sizeof path); ret != 0 && ret != 4) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", (base + "/path").c_str(),
             static_cast<unsigned>(ret));
        return end_event(RC_ERROR_XML, "Get file path failed.");
    }
    int timeout = kDefaultTimeout;
    if (rc_get_int((base + "/timeout").c_str(), &timeout) != 0 || timeout <= 0)
        timeout = kDefaultTimeout;
    if (path[0] == '\0') {
        RCTR(4, "%s: not use(path is NULL).", label.c_str());
        return end_event(0, "");
    }
    // For group "grpA", resource "vm1" and path "pre.sh" this gives scripts/grpA/vm1/pre.sh below
    // the install path. The whole relative path is one shell word, so it can't carry arguments; a
    // command line used as it stands can.
    const std::string cmd =
        path[0] == '/' || path[0] == '"'
            ? std::string(path)
            : rc_shell_word(std::string(inst) + "/scripts/" + grpname + "/" + rscname + "/" + path);
    RCTR(4, " > %s path:%s,to:%d", label.c_str(), cmd.c_str(), timeout);
    char* env = nullptr;
    if (int ret = kind.preaction
                      ? rc_gmthrd_alloc_envblk_preact(rscname, grpname, &env, timing, rscstat)
                      : rc_gmthrd_alloc_envblk_rsc(rscname, grpname, &env, timing, rscstat);
        ret != 0) {
        RCTR(1, "%s(%s,%s,%d,%d) failed(%#x).",
             kind.preaction ? "rc_gmthrd_alloc_envblk_preact" : "rc_gmthrd_alloc_envblk_rsc",
             rscname, grpname, timing, rscstat, static_cast<unsigned>(ret));
        return end_event(ret, "Cannot allocate memory.");
    }
    RCTR(4, " > %s %s(%s) starting...", label.c_str(), rscname, grpname);
    pid_t pid = -1;
    int started = prcfork_siginit(cmd.c_str(), env, &pid);
    // The block is needed until the child has been started, so it is freed here, before the result
    // is looked at, and no later return has to do it.
    std::free(env);
    if (started != 0) {
        RCTR(1, "prcfork_siginit() failed(%#x).", static_cast<unsigned>(started));
        return end_event(RC_ERROR_OTHER, "Create process failed.");
    }
    // No cancel flag is passed, so an emergency stop does not shorten the wait for a script.
    RcChildWait w = rc_gmthrd_waitchild(pid, timeout, nullptr);
    char msg[128] = "";
    switch (w.end) {
        case RcChildEnd::exited:
            if (w.value == 0) {
                RCTR(4, " > %s %s(%s) OK", label.c_str(), rscname, grpname);
                return end_event(0, "");
            }
            RCTR(1, " > %s %s(%s) NG(exit=%d)", label.c_str(), rscname, grpname, w.value);
            std::snprintf(msg, sizeof msg, "Termination code %d was returned.", w.value);
            return end_event(RC_ERROR_ONLINE, msg);
        case RcChildEnd::signalled:
            RCTR(1, " > %s %s(%s) is aborted (exit=%#x)", label.c_str(), rscname, grpname,
                 static_cast<unsigned>(w.value));
            return end_event(RC_ERROR_ONLINE, "Process was terminated abnormally.");
        case RcChildEnd::error:
            return end_event(RC_ERROR_OTHER, "Internal error.");
        // The time-out case. Unlike an agent in attempts, the script is killed whatever time-out
        // option is set, and no time-out action follows.
        default:
            RCTR(1, " > %s %s(%s) process timeover", label.c_str(), rscname, grpname);
            if (prckill(pid) != 0) RCTR(1, "prckill failed.");
            std::snprintf(msg, sizeof msg, "Process was not completed within %d seconds.", timeout);
            return end_event(RC_ERROR_ONLINE, msg);
    }
}

}  // namespace

// A failed reload is traced and not returned, so callers carry on regardless.
void rc_gmthrd_reload_config() {
    if (int ret = xmllib_reload_config(); ret != 0)
        RCTR(1, "xmllib_reload_config() failed(%#x).", static_cast<unsigned>(ret));
}

// Timing runs from 1 to 4 and selects key and text at timing - 1: 3 gives "predeact" and "before
// deactivation". It does not reload the configuration itself; the resource threads do so before
// their first call. They pass -1 as status before the agent runs and the new status afterwards.
int rc_gmthrd_execfile_rsc(const char* type, const char* rscname, const char* grpname, int timing,
                           int rscstat) {
    static const char* keys[] = {"preact", "postact", "predeact", "postdeact"};
    static const char* texts[] = {"before activation", "after activation", "before deactivation",
                                  "after deactivation"};
    // Must come before the arrays are indexed, as 0 or 5 would read outside them.
    if (timing < 1 || timing > 4) {
        RCTR(1, "invalid timing(%d).", timing);
        return RC_ERROR_OTHER;
    }
    static const ScriptKind kind{"",
                                 "",
                                 moxlog::id_of<rc_ev::script_started, S, S>,
                                 moxlog::id_of<rc_ev::script_ended, S, S>,
                                 moxlog::id_of<rc_ev::script_failed, S, S, S>,
                                 false};
    return run_script(kind, keys[timing - 1], texts[timing - 1], type, rscname, grpname, timing,
                      rscstat);
}

// Here timing is 1 for activation and 2 for deactivation; other values are refused before anything
// is read. For timing 2 the settings of "vm1" of type "vm" lie under
// "/root/resource/vm@vm1/deact/preaction".
int rc_gmthrd_execfile_preact(const char* type, const char* rscname, const char* grpname,
                              int timing, int rscstat) {
    if (timing < 1 || timing > 2) {
        RCTR(1, "invalid timing(%d).", timing);
        return RC_ERROR_OTHER;
    }
    // Unlike rc_gmthrd_execfile_rsc, this function reloads the configuration itself, so a caller
    // need not do it first.
    rc_gmthrd_reload_config();
    static const ScriptKind kind{"/preaction",
                                 "/preaction",
                                 moxlog::id_of<rc_ev::prefinal_script_started, S, S>,
                                 moxlog::id_of<rc_ev::prefinal_script_ended, S, S>,
                                 moxlog::id_of<rc_ev::prefinal_script_failed, S, S, S>,
                                 true};
    return run_script(kind, timing == 1 ? "act" : "deact",
                      timing == 1 ? "activation" : "deactivation", type, rscname, grpname, timing,
                      rscstat);
}
