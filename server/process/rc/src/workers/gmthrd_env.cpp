// Environment of resource agents and user scripts: a copy of the daemon's environment
// followed by the MOX_ variables derived from the group's server list, its environment
// word, the shutdown mode and the daemon-wide version and OS values. Also the shell
// quoting of command words and the one wait for an agent or script child.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "api.h"
#include "cs_child.h"
#include "cs_fd.h"
#include "cs_text.h"
#include "gmint.h"
#include "gmthrd.h"
#include "moxxml.h"
#include "rc.h"
#include "rc_side.h"
#include "rc_util.h"
#include "shmrm.h"

// Forwards to the shared quoting helper, so command words built in the daemon follow one set of
// quoting rules.
std::string rc_shell_word(const std::string& text) {
    return cs::shell_word(text);
}

namespace {

// The kind decides which variables a block gets beyond the common ones: a script or preact block
// adds MOX_TIMING, with its own meaning of the number, and MOX_RESOURCESTATUS; an agent block has
// neither.
enum class Kind { agent, script, preact };

// Reads only bits 4-7 of the group's environment word. For example 0x1021 & 0xf0 is 0x20, which
// gives GROUPMOVE. An unlisted value gives an empty text, so the variable is still present but has
// no value.
const char* factor_text(int env) {
    switch (env & 0xf0) {
        case 0x10:
            return "GROUPSTOP";
        case 0x20:
            return "GROUPMOVE";
        case 0x30:
            return "GROUPFAILOVER";
        case 0x40:
            return "GROUPRESTART";
        case 0x50:
            return "RESOURCERESTART";
        case 0x60:
            return "SERVERSHUTDOWN";
        case 0x70:
            return "CLUSTERSHUTDOWN";
        default:
            return "";
    }
}

const char* lastaction_text(int mode) {
    switch (mode) {
        case 1:
            return "NONE";
        case 2:
            return "HALT";
        case 3:
            return "REBOOT";
        case 8:
            return "SYSRQ";
        case 9:
            return "KARESET";
        case 10:
            return "KAPANIC";
        case 11:
            return "BMCRESET";
        case 12:
            return "BMCOFF";
        case 13:
            return "BMCCYCLE";
        case 14:
            return "BMCMNI";
        case 15:
            return "IOFENCING";
        default:
            return "";
    }
}

// Online and offline both count as SUCCESS, since either can be the state an operation aimed for.
// Any other status, such as the -1 passed for agents, gives an empty text.
const char* status_text(int stat) {
    if (stat == MOX_STATUS_ONLINE || stat == MOX_STATUS_OFFLINE) return "SUCCESS";
    if (stat == MOX_STATUS_ONLINE_FAILURE || stat == MOX_STATUS_OFFLINE_FAILURE) return "FAILURE";
    return "";
}

// Gathers the group's server list, environment word and previous server, turns them into
// "NAME=value" strings and hands these to rc_alloc_envblk_vars. `*envblk` stays null on every
// failure before that call. On success the caller owns the block and releases it with the matching
// free function.
int build(Kind kind, const char* rscname, const char* grpname, int timing, int rscstat,
          char** envblk) {
    *envblk = nullptr;
    void* out = nullptr;
    int outsize = 0;
    if (int ret = rc_api_get_grp_info(const_cast<char*>(grpname),
                                      static_cast<int>(std::strlen(grpname)) + 1, &out, &outsize);
        ret != 0) {
        RCTR(1, "rc_api_get_grp_info(%s) failed(%#x).", grpname, static_cast<unsigned>(ret));
        return ret;
    }
    std::vector<int32_t> policy;
    // The server ids follow the fixed MOX_GRP_INFO header as 4-byte integers. They are copied out
    // so that the reply can be freed here, before the early returns below.
    if (outsize > static_cast<int>(sizeof(MOX_GRP_INFO))) {
        policy.resize((static_cast<size_t>(outsize) - sizeof(MOX_GRP_INFO)) / 4);
        std::memcpy(policy.data(), static_cast<char*>(out) + sizeof(MOX_GRP_INFO),
                    policy.size() * 4);
    }
    std::free(out);
    int env = 0;
    if (int ret = shmrm_getgrpenv(grpname, &env); ret != 0) {
        RCTR(1, "shmrm_getgrpenv(grp:%s) failed(%#x).", grpname, static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    // The two lowest bits tell a plain start (1) from everything else, which is reported to
    // scripts as FAILOVER.
    const bool start = (env & 0x3) == 1;
    int priority = 0;
    // The priority is the 1-based place of this server in the list; a negative id ends the list.
    // With the ids {2, 0, -1} and this server having id 0, the second entry matches, so the
    // priority is 2 and MOX_SERVER is OTHER.
    for (size_t i = 0; i < policy.size() && policy[i] >= 0; ++i) {
        char name[256] = "";
        if (int ret = rc_gmint_chgsrvname(policy[i], name); ret != 0) return ret;
        if (std::strcmp(name, rc_localsrvname) == 0) {
            priority = static_cast<int>(i) + 1;
            break;
        }
    }
    // Reached when the list is empty or does not name this server. No block is built then, because
    // MOX_SERVER and MOX_PRIORITY would have no meaning.
    if (priority == 0) {
        RCTR(1, "priority failed.(grp:%s,rsc:%s)", grpname, rscname);
        return RC_ERROR_OTHER;
    }
    // MOX_LASTACTION is filled only for the causes 0x60 and 0x70, the two shutdowns, because
    // rc_shutdown_mode says nothing about other causes.
    const int cause = env & 0xf0;
    char prev[256] = "";
    rc_get_grpprevsrv(grpname, prev);
    std::vector<std::string> vars = {
        std::string("MOX_EVENT=") + (start ? "START" : "FAILOVER"),
        std::string("MOX_SERVER=") + (priority == 1 ? "HOME" : "OTHER"),
        "MOX_PRIORITY=" + std::to_string(priority),
        std::string("MOX_RESOURCENAME=") + rscname,
        std::string("MOX_GROUPNAME=") + grpname,
        std::string("MOX_FACTOR=") + factor_text(env),
        std::string("MOX_LASTACTION=") +
            (cause == 0x60 || cause == 0x70 ? lastaction_text(rc_shutdown_mode) : ""),
        std::string("MOX_DISK=") + ((env & 0x8) != 0 ? "FAILURE" : "SUCCESS"),
    };
    if (kind == Kind::script) {
        static const char* timings[] = {"PRESTART", "POSTSTART", "PRESTOP", "POSTSTOP"};
        // The range check guards the array index; a timing outside 1 to 4 leaves the value empty.
        vars.push_back(std::string("MOX_TIMING=") +
                       (timing >= 1 && timing <= 4 ? timings[timing - 1] : ""));
    } else if (kind == Kind::preact) {
        vars.push_back(std::string("MOX_TIMING=") + (timing == 1   ? "START"
                                                     : timing == 2 ? "STOP"
                                                                   : ""));
    }
    if (kind != Kind::agent)
        vars.push_back(std::string("MOX_RESOURCESTATUS=") + status_text(rscstat));
    vars.push_back(std::string("MOX_VERSION_FULL=") + g_envblk_ex.moxverfl);
    vars.push_back(std::string("MOX_VERSION_MAJOR=") + g_envblk_ex.moxvermj);
    vars.push_back(std::string("MOX_PATH=") + g_envblk_ex.moxinstpath);
    vars.push_back(std::string("MOX_OSNAME=") + g_envblk_ex.osname);
    vars.push_back(std::string("MOX_OSVER=") + g_envblk_ex.osver);
    // Empty for a start, otherwise decided by bits 8-11. The word 0x432 has low bits 2, so it is
    // no start; its cause 0x30 gives GROUPFAILOVER and its 0x400 gives SERVERDOWN.
    vars.push_back(std::string("MOX_FACTOR_FO=") + (start                    ? ""
                                                    : (env & 0xf00) == 0x400 ? "SERVERDOWN"
                                                                             : "NOTSERVERDOWN"));
    vars.push_back(std::string("MOX_SERVER_PREV=") + prev);
    // Bits 12-13 matter only when the cause is a group move: 0x1022 gives MIGRATION, 0x0022 gives
    // NORMAL, and other causes leave the value empty.
    vars.push_back(std::string("MOX_GRPMV_FACTOR=") +
                   (cause == 0x20 ? ((env & 0x3000) == 0x1000 ? "MIGRATION" : "NORMAL") : ""));

    const std::string who = std::string("grp:") + grpname + ",rsc:" + rscname;
    return rc_alloc_envblk_vars(vars, who.c_str(), envblk);
}

}  // namespace

int rc_gmthrd_alloc_envblk(const char* rscname, const char* grpname, char** envblk) {
    // Timing 0 and status -1 are placeholders, since an agent block uses neither.
    return build(Kind::agent, rscname, grpname, 0, -1, envblk);
}

int rc_gmthrd_alloc_envblk_rsc(const char* rscname, const char* grpname, char** envblk, int timing,
                               int rscstat) {
    return build(Kind::script, rscname, grpname, timing, rscstat, envblk);
}

int rc_gmthrd_alloc_envblk_preact(const char* rscname, const char* grpname, char** envblk,
                                  int timing, int rscstat) {
    return build(Kind::preact, rscname, grpname, timing, rscstat, envblk);
}

// A plain free is enough because the whole block is one calloc allocation, strings included. A
// null pointer is accepted, as free does nothing with it.
void rc_gmthrd_free_envblk(char* envblk) {
    std::free(envblk);
}
void rc_gmthrd_free_envblk_rsc(char* envblk) {
    std::free(envblk);
}
void rc_gmthrd_free_envblk_preact(char* envblk) {
    std::free(envblk);
}

int rc_alloc_envblk_vars(const std::vector<std::string>& vars, const char* who, char** envblk) {
    *envblk = nullptr;
    char* own = blkenvalloc();
    if (own == nullptr) {
        RCTR(1, "blkenvalloc() failed.(%s)", who);
        return RC_ERROR_ALLOC;
    }
    // The full size is added up first, as the appends below do not grow the block. Each string
    // needs its length plus a terminator, so "MOX_DISK=SUCCESS" takes 17 bytes; the extra byte in
    // the calloc leaves room for the end of the block.
    size_t size = static_cast<size_t>(blksize(own));
    for (const std::string& v : vars) size += v.size() + 1;
    char* block = static_cast<char*>(std::calloc(1, size + 1));
    if (block == nullptr) {
        RCTR(1, "malloc(%d) failed(%d).", static_cast<int>(size), ENOMEM);
        blkenvfree(own);
        return RC_ERROR_ALLOC;
    }
    // The daemon's environment must go in first, because the variables are appended to what the
    // block already holds.
    blkcpy(block, own);
    blkenvfree(own);
    // blkstrcat skips empty strings; every variable here has at least "NAME=".
    for (const std::string& v : vars) blkstrcat(block, v.c_str());
    *envblk = block;
    return 0;
}

namespace {

// Waits `ms` between two looks at the child, ending early when it ends (its pidfd turns
// readable), so the end of an agent is seen at once rather than at the next look. Never
// shorter otherwise: the number of looks bounds the wait as well as the tick clock.
void pause_for_child(int pidfd, int ms) {
    if (pidfd < 0) return rc_sleep_ms(ms);
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Rounded up, so that a rest of 0.4 ms still polls for 1 ms. Rounding down would give 0
        // and end the pause too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return;
        pollfd pfd{pidfd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready > 0) return;
        // An interrupted poll goes round again with the time left worked out anew; any other poll
        // error falls back to a plain sleep for the rest.
        if (ready < 0 && errno != EINTR) return rc_sleep_ms(static_cast<int>(left));
    }
}

}  // namespace

RcChildWait rc_gmthrd_waitchild(pid_t pid, int timeout_sec, const std::atomic<int>* cancel) {
    // Not reaped yet, so the pid cannot have been reused; without a pidfd the looks are
    // plain sleeps.
    const cs::UniqueFd pidfd(cs::open_pidfd(pid));
    const bool short_mode = rc_settings()->waitpid_short == 1;
    // Two limits apply, and the first one reached ends the wait. A time-out of 30 s allows 3000
    // looks in short mode or 30 otherwise, and 30 * rc_tckconf ticks. A time-out of 0 returns
    // `timeout` without any look at the child.
    const long cycles = static_cast<long>(timeout_sec) * (short_mode ? 100 : 1);
    const unsigned int limit =
        static_cast<unsigned int>(timeout_sec) * static_cast<unsigned int>(rc_tckconf);
    const unsigned int since = static_cast<unsigned int>(xmllib_times(nullptr));
    for (long cycle = 0; cycle < cycles; ++cycle) {
        // Checked before the look at the child, so a cancelled wait does not reap a child that has
        // already ended.
        if (cancel != nullptr && *cancel != 0) return {RcChildEnd::cancelled, 0};
        // The zero wait makes this a look without blocking; an empty result means the child still
        // runs. It comes before the tick check, so a child that ended right at the limit is
        // reported as ended and not as timed out.
        if (std::optional<cs::ChildResult> res = cs::wait_pid(pid, std::chrono::milliseconds(0))) {
            if (res->end == cs::ChildEnd::wait_failed) {
                RCTR(1, "waitpid(%d) failed(%d).", static_cast<int>(pid), res->value);
                return {RcChildEnd::error, res->value};
            }
            if (res->end == cs::ChildEnd::exited) return {RcChildEnd::exited, res->value};
            // Here `value` takes the wait_status field, unlike the two branches above, which pass
            // on res->value.
            return {RcChildEnd::signalled, res->wait_status};
        }
        const unsigned int now = static_cast<unsigned int>(xmllib_times(nullptr));
        if (now - since > limit) {  // unsigned: harmless across the counter's wrap
            RCTR(2, "timeout(diff:0x%08x,start:0x%08x,now:0x%08x,to:0x%08x)", now - since, since,
                 now, limit);
            break;
        }
        if (cycle + 1 < cycles) pause_for_child(pidfd.get(), short_mode ? 10 : 1000);
    }
    // The child is neither killed nor reaped on a time-out; that is left to the caller.
    return {RcChildEnd::timeout, 0};
}
