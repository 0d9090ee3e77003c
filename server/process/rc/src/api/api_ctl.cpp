// Request handlers that change groups or servers: group start, stop, restart, move,
// failover and migration, server and cluster stop with the stop routine, the time-out
// extension and the fast heartbeat time-out. They validate, hand the work to the group
// manager and trace the outcome.
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "api_frame.h"
#include "apicl.h"
#include "apisv.h"
#include "enterevt.h"
#include "gmint.h"
#include "gmthrd.h"
#include "grpmgr.h"
#include "grpmgr_local.h"
#include "rc.h"
#include "rc_dat.h"
#include "rc_util.h"
#include "rc_workers.h"
#include "shmnm.h"
#include "talk_records.h"

namespace {

// Group name and option bits, 256 + 4 = 260 bytes. rc_api_rsc_restart uses the same layout for a
// resource name.
struct GrpReq {
    char name[256];
    uint32_t opt;
};
static_assert(sizeof(GrpReq) == 260);

// Adds the destination server to GrpReq: 256 + 256 + 4 = 516 bytes. Move, migration and failover
// of one group share it.
struct GrpDestReq {
    char name[256];
    char dest[256];
    uint32_t opt;
};
static_assert(sizeof(GrpDestReq) == 516);

// For the failover of all groups, which needs a destination but no group name. Its layout equals
// that of GrpReq, but the text is a server.
struct DestReq {
    char dest[256];
    uint32_t opt;
};
static_assert(sizeof(DestReq) == 260);

// Type and group may be empty; they are then passed on as empty strings. 256 + 32 + 256 + 4 = 548
// bytes.
struct RscReq {
    char name[256];
    char type[32];
    char grpname[256];
    uint32_t opt;
};
static_assert(sizeof(RscReq) == 548);

// Both numbers are forwarded to the servers as they come, without a range check here.
struct ExtendReq {
    int32_t ratio;
    int32_t time;
};
static_assert(sizeof(ExtendReq) == 8);

// `kind` is compared with the low byte of a stop request's options. `server` and `cluster` tell
// which of the two stop calls accepts the kind, and the text for a call that refuses it is empty.
struct StopKind {
    int kind;
    bool server, cluster;
    const char* server_text;
    const char* cluster_text;
    const char* trace;
};

// The stop kinds of codes 7 and 8, with their event texts and the stop routine's line.
constexpr StopKind kStopKinds[] = {
    {1, true, true, "stop server", "stop cluster", "stop"},
    {2, true, true, "shutdown server", "shutdown cluster", "halt"},
    {3, true, true, "reboot server", "reboot cluster", "reboot"},
    {4, false, true, "", "suspend cluster", "suspend"},
    {8, true, false, "system panic by sysrq", "", "sysrq"},
    {9, true, false, "system reset by keepalive driver", "", "kareset"},
    {10, true, false, "system panic by keepalive driver", "", "kapanic"},
    {11, true, false, "system reset by BMC", "", "bmcreset"},
    {12, true, false, "system power down by BMC", "", "bmcoff"},
    {13, true, false, "system power cycle by BMC", "", "bmccycle"},
    {14, true, false, "NMI send by BMC", "", "bmcnmi"},
    {15, true, false, "IO Fencing by ACPI driver", "", "iofencing"},
};

// Returns nullptr for a number not in the table, such as 5. The callers must test for that before
// they read the flags or texts.
const StopKind* stop_kind(int kind) {
    for (const StopKind& k : kStopKinds)
        if (k.kind == kind) return &k;
    return nullptr;
}

// Common path of the requests that carry one name: copy, check, trace, run. `op` is a plain
// function pointer, so the lambdas given to it must not capture and get everything through the
// request.
int grp_request(const char* call, void* in, int insize, int (*op)(const GrpReq&)) {
    rcapi::TraceBlock tb(__FILE__, call);
    auto r = rcapi::request_copy<GrpReq>(in, insize);
    if (!rcapi::text_ok(r.name)) return tb.done(RC_ERROR_PARAM);
    tb.in("  [i] name: %s", r.name);
    tb.in("  [i] opt: %d", static_cast<int>(r.opt));
    return tb.done(op(r));
}

// Returns its argument unchanged, so a call can be wrapped in a return statement and still leave a
// trace line when it fails.
int traced(int ret, const char* call, const char* name) {
    if (ret != 0) RCTR(1, "%s(%s) failed(%#x).", call, name, static_cast<unsigned>(ret));
    return ret;
}

// The counterpart of grp_request for requests with a destination. Both texts are checked before
// either is traced.
int dest_request(const char* call, void* in, int insize, int (*op)(const GrpDestReq&)) {
    rcapi::TraceBlock tb(__FILE__, call);
    auto r = rcapi::request_copy<GrpDestReq>(in, insize);
    if (!rcapi::text_ok(r.name) || !rcapi::text_ok(r.dest)) return tb.done(RC_ERROR_PARAM);
    tb.in("  [i] name: %s", r.name);
    tb.in("  [i] dest: %s", r.dest);
    tb.in("  [i] opt: %d", static_cast<int>(r.opt));
    return tb.done(op(r));
}

// The configured servers, traced on failure.
int servers(std::vector<std::string>* names) {
    // Any failure, whatever its code, is reported as RC_ERROR_XML. An empty list is accepted and
    // simply gives the callers no peers.
    int ret = rc_enum_names("/root/server", names);
    if (ret != 0) {
        RCTR(1, "xmllib_enum_value(%s) failed(%#x).", "/root/server", static_cast<unsigned>(ret));
        return RC_ERROR_XML;
    }
    return 0;
}

// Peers not known to be down, in configuration order; RC_ERROR_SOMEERROR remembered for a
// state that cannot be read.
std::vector<std::string> live_peers(const std::vector<std::string>& all, int* result) {
    std::vector<std::string> out;
    for (const std::string& s : all) {
        if (s == rc_localsrvname) continue;
        int stat = 0;
        // A peer whose state cannot be read is left out and the error noted in *result. The value
        // is not reset on success, so a caller has to start it at 0.
        if (int ret = shmnm_getnodestat(s.c_str(), &stat); ret != 0) {
            RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(ret));
            *result = RC_ERROR_SOMEERROR;
            continue;
        }
        // Only a peer known to be offline is dropped. One in any other state still gets the order.
        if (stat != MOX_STATUS_OFFLINE) out.push_back(s);
    }
    return out;
}

// Whether some live peer of a cluster stop still stops its groups.
bool peer_stopping(const std::vector<std::string>& all) {
    for (const std::string& s : all) {
        if (s == rc_localsrvname) continue;
        // A peer that is offline or has no readable state counts as finished, so it cannot hold up
        // the stop of the others.
        int stat = 0;
        if (shmnm_getnodestat(s.c_str(), &stat) != 0 || stat == MOX_STATUS_OFFLINE) continue;
        RC_TALKDAT req{RC_TALK_GET_GRP_END};
        // Starts at 1 so that a reply that leaves the value alone counts as finished. Only an
        // answered 0 means that the peer is still stopping its groups; a failed call is treated as
        // finished too.
        int32_t v = 1;
        int osize = sizeof v;
        if (rc_apiclw_rc_talk(s.c_str(), &req, sizeof req, &v, &osize) == 0 && v == 0) return true;
    }
    return false;
}

// The stop record of the daemon's own callers (final actions) runs its routine in a
// thread of its own: the caller may be a group worker the routine would wait for. The end
// of the run joins it.

RcWorkers stop_workers;
// The fast heartbeat time-outs' handling, each of one server's loss.
RcWorkers fasthbto_workers;

int start_stop_thread(int opt) {
    // `opt` is captured by value because the worker can outlive this call.
    int ret = stop_workers.start([opt](cs::Worker&) { rc_api_srv_stop_thread(opt); },
                                 cs::WorkerOptions{});
    if (ret != 0) RCTR(1, "rc_pthread_create() failed(%d).", ret);
    return ret != 0 ? RC_ERROR_PTHREAD : 0;
}

}  // namespace

int rc_api_srv_stop_thread(int opt) {
    // The options are split in two: the low byte is the stop kind, and bits 8 to 15 go on to
    // rc_term at the end. Given 0x102, the kind is 2 and rc_term gets 0x100 as its second
    // argument.
    const int kind = opt & 0xff;
    const StopKind* k = stop_kind(kind);
    if (k == nullptr) {
        RCTR(4, "receive unknown! (%#x)", static_cast<unsigned>(opt));
        return 0;
    }
    // Read once here, so callers must set rc_all_end before they run or start this routine. It
    // decides on the group stop's argument and on the wait for the peers.
    const bool all = rc_all_end != 0;
    RCTR(4, "receive srv %s! (%s)", k->trace, all ? "all" : "independent");
    rc_shutdown_mode = kind;
    rc_suspend = kind == 4 ? 1 : 0;
    // A failure here is traced and the stop goes on.
    if (int ret = shmnm_setwaitstat(2); ret != 0)
        RCTR(2, "failed to set STDNWAIT_START (%#x), ignore", static_cast<unsigned>(ret));
    // Kind 4, the suspend, skips the group stop and the wait, and goes straight to rc_term.
    if (kind != 4) {
        RCTR(4, "groups are stopping...");
        int ret = rc_grpmgr_grp_stop("", 0, all ? 0x70 : 0x60);
        // RC_ERROR_NOTCORRESPONDING passes without a trace line. Other errors are traced, but none
        // of them keeps the server from going down.
        if (ret != 0 && ret != RC_ERROR_NOTCORRESPONDING)
            RCTR(1, "rc_grpmgr_grp_stop() failed(%#x). ignore", static_cast<unsigned>(ret));
        // Set even when the group stop reported an error, and before the wait for the peers
        // begins.
        rc_grp_end = 1;
        if (all) {
            RCTR(4, "waiting...");
            std::vector<std::string> names;
            // The peers are asked again every 100 ms until none of them answers that it is still
            // stopping, and then three more seconds pass. If the server list cannot be read, the
            // whole wait is left out.
            if (servers(&names) == 0) {
                while (peer_stopping(names)) rc_sleep_ms(100);
                rc_sleep_ms(3000);
            }
        }
        RCTR(4, "groups are stopped");
    }
    rc_term(kind, opt & 0xff00);
    return 0;
}

int rc_api_srv_stop(void* in, int insize, void** out, int*) {
    rcapi::TraceBlock tb(__FILE__, __func__);
    auto r = rcapi::request_copy<RC_DAT_SRV_STOP_IN>(in, insize);
    tb.in("  [i] opt: %d", r.opt);
    auto opt = static_cast<uint32_t>(r.opt);
    const StopKind* k = stop_kind(static_cast<int>(opt & 0xff));
    if (k == nullptr || !k->server) return tb.done(RC_ERROR_PARAM);
    // A stop already under way makes a repeated request succeed at once, before any of the checks
    // below can refuse it.
    if (rc_srv_end != 0) return tb.done(0);
    // This bit asks for a check and is removed before the options travel on. The stop is refused
    // only if the check ran and said no; if the check itself fails, the stop proceeds.
    if ((opt & 0x1000000) != 0) {
        opt &= ~0x1000000u;
        int able = 1;
        if (rc_is_able_to_stop(rc_localsrvname, &able) == 0 && able == 0) {
            RCTR(1, "not a status to stop.");
            RCEVT(rc_ev::server_cannot_stop, k->server_text);
            return tb.done(RC_ERROR_STATUS);
        }
    }
    // Compares the whole four-bit field, not one bit. With 0x100001 the field matches, the check
    // runs and 1 is left as the option; 0x300001 does not match and keeps its bits.
    if ((opt & 0xf00000) == 0x100000) {
        opt &= ~0xf00000u;
        RCTR(4, "check surviving server.");
        int survive = 0;
        // As above, a check that fails does not hold the stop back. A surviving server refuses to
        // stop with a code of its own.
        if (rc_is_able_to_survive(&survive) == 0 && survive != 0) {
            RCTR(4, "%s is surviving server.", rc_localsrvname);
            RCEVT(rc_ev::surviving_server, rc_localsrvname);
            return tb.done(RC_ERROR_SURVIVE);
        }
    }
    int expected = 0;
    // Of several requests arriving together exactly one turns the flag from 0 to 1 and goes on;
    // the others report success. It comes after the checks so that a refused request leaves the
    // flag at 0 and a later one can still be accepted.
    if (!rc_srv_end.compare_exchange_strong(expected, 1)) return tb.done(0);
    RCEVT(rc_ev::server_stop_requested);
    // A null `out` marks a caller inside the daemon, whose stop runs in a worker thread. For any
    // other caller the routine runs right here, and the answer comes after it returns.
    if (out == nullptr) return tb.done(start_stop_thread(static_cast<int>(opt)));
    rc_api_srv_stop_thread(static_cast<int>(opt));
    return tb.done(0);
}

int rc_api_allsrv_stop(void* in, int insize, void**, int*) {
    rcapi::TraceBlock tb(__FILE__, __func__);
    auto r = rcapi::request_copy<RC_DAT_SRV_STOP_IN>(in, insize);
    tb.in("  [i] opt: %d", r.opt);
    auto opt = static_cast<uint32_t>(r.opt);
    const int kind = static_cast<int>(opt & 0xff);
    const StopKind* k = stop_kind(kind);
    if (k == nullptr || !k->cluster) return tb.done(RC_ERROR_PARAM);
    // A suspend is checked whether or not the check bit is set, and a check that cannot be carried
    // out refuses it. This is stricter than the stop check below, which lets the stop go on in
    // that case.
    if (kind == 4) {
        opt &= 0xff;
        int able = 1;
        if (rc_is_able_to_suspend(&able) != 0) {
            RCTR(1, "rc_is_able_to_suspend() failed. not a status to suspend.");
            RCEVT(rc_ev::cluster_cannot_suspend);
            return tb.done(RC_ERROR_STATUS);
        }
        if (able == 0) {
            RCTR(1, "not a status to suspend.");
            RCEVT(rc_ev::cluster_cannot_suspend);
            return tb.done(RC_ERROR_STATUS);
        }
    } else if ((opt & 0x1000000) != 0) {
        // Reduces the options to the kind, so other high bits are dropped along with the check
        // bit. When that bit is not set, they stay in place.
        opt &= 0xff;
        int able = 1;
        // nullptr takes the place of the server name that rc_api_srv_stop gives, as the question
        // here is about the cluster.
        if (rc_is_able_to_stop(nullptr, &able) == 0 && able == 0) {
            RCTR(1, "not a status to stop.");
            RCEVT(rc_ev::cluster_cannot_stop, k->cluster_text);
            return tb.done(RC_ERROR_STATUS);
        }
    }
    std::vector<std::string> names;
    // Read before the flag is taken: if the configuration cannot be read, no stop has been marked
    // as running.
    if (int ret = servers(&names); ret != 0) return tb.done(ret);
    int expected = 0;
    if (!rc_srv_end.compare_exchange_strong(expected, 1)) return tb.done(0);
    // Must precede the stop routine, which reads it to choose between a cluster stop and a stop of
    // this server alone.
    rc_all_end = 1;
    RCEVT(rc_ev::cluster_stop_requested);
    if (kind != 4) enterevt_shutdown(rc_localsrvname);
    int result = 0;
    // Bit 0x100 is added for the peers and for this server alike. A plain stop, kind 1, is thus
    // sent as 0x101.
    const uint32_t sent = opt | 0x100;
    // The peers get their orders before this server starts its own stop, because the routine below
    // ends in rc_term. A peer that cannot be reached is noted in the result and does not keep the
    // others from stopping.
    for (const std::string& s : live_peers(names, &result)) {
        RC_TALKDAT_SRV_STOP_IN req{};
        req.cmn.code = RC_TALK_SRV_STOP;
        req.all = 1;
        req.opt = sent;
        if (int ret = rc_apiclw_rc_talk(s.c_str(), &req, sizeof req, nullptr, nullptr); ret != 0) {
            RCTR(1, "rc_apiclw_rc_talk(%s, SRV_STOP) failed(%#x).", s.c_str(),
                 static_cast<unsigned>(ret));
            result = RC_ERROR_SOMEERROR;
        }
    }
    // Runs on the calling thread, so the collected result is returned after the local routine is
    // through.
    rc_api_srv_stop_thread(static_cast<int>(sent));
    return tb.done(result);
}

// The talk stop order of a peer: accepted once, carried out in a thread of its own.
int rc_api_talk_srv_stop(int all, uint32_t opt) {
    int expected = 0;
    // An order that comes while a stop is already running is answered with success and changes
    // nothing, not even rc_all_end.
    if (!rc_srv_end.compare_exchange_strong(expected, 1)) return 0;
    // Set before the thread starts, because the routine reads it at its beginning.
    rc_all_end = all;
    if (int ret = start_stop_thread(static_cast<int>(opt)); ret != 0) {
        // With no thread there is no stop in progress. Both flags go back to 0; otherwise each
        // later order would be taken for a repetition and ignored.
        rc_srv_end = 0;
        rc_all_end = 0;
        return ret;
    }
    return 0;
}

// The lambda receives a request whose name has been checked; the option bits go to the group
// manager as they are.
int rc_api_grp_start(void* in, int insize, void**, int*) {
    return grp_request(__func__, in, insize, [](const GrpReq& r) {
        return traced(rc_grpmgr_grp_start(r.name, static_cast<int>(r.opt), 1),
                      "rc_grpmgr_grp_start", r.name);
    });
}

int rc_api_grp_stop(void* in, int insize, void**, int*) {
    return grp_request(__func__, in, insize, [](const GrpReq& r) {
        return traced(rc_grpmgr_grp_stop(r.name, static_cast<int>(r.opt), 0x10),
                      "rc_grpmgr_grp_stop", r.name);
    });
}

int rc_api_grp_restart(void* in, int insize, void**, int*) {
    return grp_request(__func__, in, insize, [](const GrpReq& r) {
        return traced(rc_grpmgr_grp_restart(r.name, static_cast<int>(r.opt)),
                      "rc_grpmgr_grp_restart", r.name);
    });
}

// Differs from the requests above by the destination, which is also checked but not compared with
// the configured servers here.
int rc_api_grp_move(void* in, int insize, void**, int*) {
    return dest_request(__func__, in, insize, [](const GrpDestReq& r) {
        return traced(rc_grpmgr_grp_move(r.name, r.dest, static_cast<int>(r.opt)),
                      "rc_grpmgr_grp_move", r.name);
    });
}

int rc_api_grp_migrate(void* in, int insize, void**, int*) {
    return dest_request(__func__, in, insize, [](const GrpDestReq& r) {
        return traced(rc_grpmgr_grp_migrate(r.name, r.dest, static_cast<int>(r.opt)),
                      "rc_grpmgr_grp_migrate", r.name);
    });
}

int rc_api_grp_failover(void* in, int insize, void**, int*) {
    return dest_request(__func__, in, insize, [](const GrpDestReq& r) {
        const int opt = static_cast<int>(r.opt);
        // Bit 0x4 asks for a migration first. If it succeeds, the request is done; if not, the
        // error is just traced and an ordinary failover follows with the same options, whose
        // result is the one reported.
        if ((r.opt & 0x4) != 0) {
            int ret = rc_grpmgr_grp_migrate(r.name, r.dest, opt);
            if (ret == 0) return 0;
            traced(ret, "rc_grpmgr_grp_migrate", r.name);
        }
        return traced(rc_grpmgr_grp_failover(r.name, r.dest, opt), "rc_grpmgr_grp_failover",
                      r.name);
    });
}

int rc_api_allgrp_failover(void* in, int insize, void** out, int* outsize) {
    rcapi::TraceBlock tb(__FILE__, __func__);
    auto r = rcapi::request_copy<DestReq>(in, insize);
    if (!rcapi::text_ok(r.dest)) return tb.done(RC_ERROR_PARAM);
    std::vector<std::string> conf;
    // This list only proves that the configuration has groups. The groups to be moved come from
    // rc_enum_grp_names below.
    if (int ret = rc_enum_names("/root/group", &conf); ret != 0 || conf.empty()) {
        RCTR(2, "xmllib_enum_value() failed(%#x).", static_cast<unsigned>(ret));
        return tb.done(RC_ERROR_XML);
    }
    std::vector<std::string> groups;
    if (int ret = rc_enum_grp_names(&groups); ret != 0) {
        RCTR(1, "rc_api_enum_grp() failed(%#x).", static_cast<unsigned>(ret));
        return tb.done(ret);
    }
    // Groups are configured but none was enumerated, which gets another code than an empty
    // configuration.
    if (groups.empty()) {
        RCTR(1, "there is no group.");
        return tb.done(RC_ERROR_NOTCORRESPONDING);
    }
    // The reply is an array with one MOX_RESULT per group, in the order of `groups`.
    const size_t size = groups.size() * sizeof(MOX_RESULT);
    if (int ret = rcapi::alloc_reply(size, out, outsize); ret != 0) return tb.done(ret);
    auto* res = static_cast<MOX_RESULT*>(*out);
    // The names have to be in place before the call, since this array is the only way the group
    // manager learns which groups are meant.
    for (size_t i = 0; i < groups.size(); ++i) rcapi::set_text(res[i].name, groups[i]);
    int ret = rc_grpmgr_allgrp_failover(res, static_cast<int>(groups.size()), r.dest,
                                        static_cast<int>(r.opt));
    // An overall failure replaces the array by an error reply. After success the outcome of each
    // group is found in its own entry.
    if (ret != 0) {
        RCTR(1, "rc_grpmgr_allgrp_failover() failed(%#x).", static_cast<unsigned>(ret));
        return tb.done(rcapi::fail_reply(ret, out, outsize));
    }
    for (size_t i = 0; i < groups.size(); ++i) {
        RCTR(16, "  [%d] name  : %s", static_cast<int>(i), res[i].name);
        RCTR(16, "  [%d] result: %x", static_cast<int>(i), static_cast<unsigned>(res[i].result));
        RCTR(16, "  [%d] status: %x", static_cast<int>(i), static_cast<unsigned>(res[i].status));
    }
    tb.in("  [i] dest: %s", r.dest);
    tb.in("  [i] opt: %d", static_cast<int>(r.opt));
    return tb.done(0);
}

// Answers every request with RC_ERROR_OTHER and reads none of its arguments.
int rc_api_to_extend(void*, int, void**, int*) {
    return RC_ERROR_OTHER;
}

int rc_api_allto_extend(void* in, int insize, void**, int*) {
    rcapi::TraceBlock tb(__FILE__, __func__);
    auto r = rcapi::request_copy<ExtendReq>(in, insize);
    tb.in("  [i] ratio: %d", r.ratio);
    tb.in("  [i] time: %d", r.time);
    std::vector<std::string> names;
    if (int ret = servers(&names); ret != 0) return tb.done(ret);
    int result = 0;
    RC_TALKDAT_TO_EXTEND_IN req{};
    req.cmn.code = RC_TALK_TO_EXTEND;
    req.ratio = r.ratio;
    req.time = r.time;
    // `result` may already hold an error from here if a peer's state could not be read; the loop
    // below adds to it and does not clear it.
    std::vector<std::string> targets = live_peers(names, &result);
    // The local server was left out by live_peers and is appended last, so it gets the extension
    // over the same call as the peers.
    targets.emplace_back(rc_localsrvname);
    for (const std::string& s : targets)
        if (rc_apiclw_rc_talk(s.c_str(), &req, sizeof req, nullptr, nullptr) != 0)
            result = RC_ERROR_SOMEERROR;
    return tb.done(result);
}

int rc_api_svr_fast_hbtimeout(void* in, int insize, void**, int*) {
    char name[256] = "";
    int ret = 0;
    if (!rcapi::request_name(in, insize, name)) {
        ret = RC_ERROR_PARAM;
    } else {
        char type[32] = "";
        // The name has to be a configured server, and it cannot be this one: the request is about
        // the loss of a peer.
        if (rc_gmint_chgsrvtype(name, type) != 0)
            ret = RC_ERROR_NAME;
        else if (std::strcmp(name, rc_localsrvname) == 0)
            ret = RC_ERROR_PARAM;
    }
    // Limits the table walk to 0 to 32 entries whatever the shared setting holds: 40 gives 32, and
    // -1 gives 0, which ends in RC_ERROR_BUSY.
    const int slots = std::min(std::max(g_envblk_ex.maxnode, 0), 32);
    int slot = -1;
    if (ret == 0) {
        RCTR(4, ">> discon(%s)", name);
        // The peer is disconnected before the lock is taken, and also when its handling turns out
        // to be running already. An error does not stop the handling.
        if (int r = apicl_srvdiscon(name, 1); r != 0)
            RCTR(1, "apicl_srvdiscon(%s) failed(%#x). ignore.", name, static_cast<unsigned>(r));
        RCTR(4, "<< discon(%s)", name);
        // Search and claim happen under one lock. Otherwise two requests for the same server could
        // both find it absent and both start a thread.
        std::lock_guard<std::mutex> lock(gapimtx_iofencing);
        bool running = false;
        // The loop does not end at the first free slot, because the same server may stand in a
        // later one.
        for (int i = 0; i < slots; ++i) {
            if (std::strcmp(g_fasthbtoapi.excludesvrname[i], name) == 0) running = true;
            if (slot < 0 && g_fasthbtoapi.excludesvrname[i][0] == '\0') slot = i;
        }
        if (running) {
            RCTR(1, "rc_api_svr_fast_hbtimeout(%s) is running.", name);
            // A duplicate keeps ret at 0 and so reports success, while the negative slot keeps a
            // second thread from starting.
            slot = -2;
        } else if (slot < 0) {
            ret = RC_ERROR_BUSY;
        } else {
            std::memcpy(g_fasthbtoapi.excludesvrname[slot], name, sizeof name);
        }
    }
    if (ret == 0 && slot >= 0) {
        // The worker may still run after this function has returned, so it gets a copy of the name
        // and not the local buffer.
        char* copy = strdup(name);
        if (copy == nullptr) {
            RCTR(1, "malloc(%d) failed(%d).", static_cast<int>(std::strlen(name) + 1), errno);
            ret = RC_ERROR_ALLOC;
        } else {
            int e = fasthbto_workers.start(
                [copy](cs::Worker&) { rc_grpmgr_srv_fast_hbtimeout(copy); }, cs::WorkerOptions{});
            if (e != 0) {
                RCTR(1, "pthread_create(%s) failed(%#x).", name, static_cast<unsigned>(e));
                // The thread did not start, so the copy is still owned here.
                std::free(copy);
                ret = e;
            }
        }
        // A slot whose thread never ran would stay taken for ever.
        if (ret != 0) {
            // The lock was released after the claim and has to be taken again to clear the entry.
            std::lock_guard<std::mutex> lock(gapimtx_iofencing);
            std::memset(g_fasthbtoapi.excludesvrname[slot], 0, sizeof name);
        }
    }
    char addr[64] = "";
    apisv_peer_class(addr, sizeof addr);
    // One line for each outcome: level 1 for a failure, 16 for success, which here includes a
    // duplicate.
    RCTR(ret != 0 ? 1 : 16, "%s: %.255s from %s)", __func__, name, addr);
    return ret;
}

namespace {

// Resource requests: type and group lines only when both are given.
int rsc_request(const char* call, const char* op, void* in, int insize,
                int (*fn)(const char*, const char*, const char*, unsigned)) {
    rcapi::TraceBlock tb(__FILE__, call);
    auto r = rcapi::request_copy<RscReq>(in, insize);
    if (!rcapi::text_ok(r.name) || !rcapi::text_ok(r.type) || !rcapi::text_ok(r.grpname))
        return tb.done(RC_ERROR_PARAM);
    tb.in("  [i] name: %s", r.name);
    if (r.type[0] != '\0' && r.grpname[0] != '\0') {
        tb.in("  [i] type: %s", r.type);
        tb.in("  [i] grp: %s", r.grpname);
    }
    tb.in("  [i] opt: %d", static_cast<int>(r.opt));
    // `op` is only the text for the trace line; `fn` is what runs. Empty type and group strings
    // are passed to it unchanged.
    return tb.done(traced(fn(r.name, r.type, r.grpname, r.opt), op, r.name));
}

}  // namespace

// The short form knows just a name, so type and group are passed as nullptr, where the extended
// form passes strings.
int rc_api_rsc_restart(void* in, int insize, void**, int*) {
    rcapi::TraceBlock tb(__FILE__, __func__);
    auto r = rcapi::request_copy<GrpReq>(in, insize);
    if (!rcapi::text_ok(r.name)) return tb.done(RC_ERROR_PARAM);
    tb.in("  [i] name: %s", r.name);
    tb.in("  [i] opt: %d", static_cast<int>(r.opt));
    return tb.done(traced(rc_grpmgr_rsc_restart(r.name, nullptr, nullptr, r.opt),
                          "rc_grpmgr_rsc_restart", r.name));
}

// Calls the same group manager function as rc_api_rsc_restart. The "_ex" in the trace text tells
// the two requests apart.
int rc_api_rsc_restart_ex(void* in, int insize, void**, int*) {
    return rsc_request(__func__, "rc_grpmgr_rsc_restart_ex", in, insize, rc_grpmgr_rsc_restart);
}

int rc_api_rsc_start(void* in, int insize, void**, int*) {
    return rsc_request(__func__, "rc_grpmgr_rsc_start", in, insize, rc_grpmgr_rsc_start);
}

int rc_api_rsc_stop(void* in, int insize, void**, int*) {
    return rsc_request(__func__, "rc_grpmgr_rsc_stop", in, insize, rc_grpmgr_rsc_stop);
}

int rc_api_ctrl_mon(void* in, int insize, void**, int*) {
    rcapi::TraceBlock tb(__FILE__, __func__);
    auto r = rcapi::request_copy<RC_DAT_MON_CTRL_IN>(in, insize);
    if (!rcapi::text_ok(r.name) || !rcapi::text_ok(r.type)) return tb.done(RC_ERROR_PARAM);
    tb.in("  [i] type: %s", r.type);
    tb.in("  [i] name: %s", r.name);
    tb.in("  [i] ctrl: %d", r.ctrl);
    tb.in("  [i] wait: %d", static_cast<int>(r.wait));
    using Op = int (*)(const char*, const char*, unsigned, unsigned);
    // The order is part of the request format: control 1 suspends, 2 resumes, 3 starts the
    // simulation and 4 stops it. A new operation must go at the end, with the range check below
    // widened to match.
    const Op ops[] = {rc_grpmgr_monrsc_suspend, rc_grpmgr_monrsc_resume,
                      rc_grpmgr_monrsc_simu_start, rc_grpmgr_monrsc_simu_stop};
    // Must stay ahead of the table access: 0 would give index -1, and 5 would read past the last
    // entry.
    if (r.ctrl < 1 || r.ctrl > 4) return tb.done(RC_ERROR_PARAM);
    return tb.done(ops[r.ctrl - 1](r.type, r.name, 0, r.wait));
}

// Ends both worker groups, the stop routine's first. It must not be called from one of these
// workers, because a thread cannot join itself.
void rc_api_stop_join(void) {
    stop_workers.stop_and_join();
    fasthbto_workers.stop_and_join();
}
