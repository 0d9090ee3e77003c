// The recovery start seen from the requester: whether a recovery may run and in which
// direction, by the colours of both servers, their CP flags, disks and sizes; then the
// start on the source server, here or handed to the peer. Also the forced forms.
#include <arpa/inet.h>
#include <endian.h>

#include <cstring>
#include <optional>

#include "admn_log.h"
#include "admn_recover.h"
#include "mdfunc_ioctl.h"
#include "moxlog_event.h"

namespace mdadmn {
namespace {

// Numbers of the requests sent to the peer. Both servers must agree on them, so a change here has
// to be made on the answering side as well.
constexpr int kReqDiskState = 6;
constexpr int kReqRecoveryMirror = 7;
constexpr int kReqRecovery = 16;
constexpr int kReqInitFlag = 26;
// Raised by common_start when a recovery begins: 16 for the mirror's first construction, 17 for an
// ordinary one.
constexpr int kEventInit = 16;
constexpr int kEventRecovery = 17;
constexpr int kEventFailed = 5;
// Events of DmSingleForceBuildMirror, which raises them itself and does not go through Refusal.
constexpr int kEventSingleFailed = 33;
constexpr int kEventSingleDone = 36;
constexpr char kNoDirection[] = "Cannot determine the mirror recovery direction.";
constexpr char kDestSmaller[] = "NMP size of recovery destination is smaller.";

// The local side is in the low byte and the peer in the next one: a color of 0x0201 means 1 here
// and 2 on the peer. The bits of `status` are split in the same way.
int local_color(const MIRROR_STATUS& ms) {
    return ms.color & 0xff;
}
int peer_color(const MIRROR_STATUS& ms) {
    return (ms.color >> 8) & 0xff;
}
bool either(const MIRROR_STATUS& ms, int color) {
    return local_color(ms) == color || peer_color(ms) == color;
}

// A failed start: the code, and the event that goes with it (none when `event` is 0).
struct Refusal {
    // Refusal{code} raises the failure event with an empty reason, while Refusal{code, 0} returns
    // the code in silence.
    int code;
    int event = kEventFailed;  // 5 becomes 19 for an initial recovery
    const char* reason = "";
};

// What the common start of a recovery finds: index, names, configuration, mirror state, disks.
struct StartState {
    // Filled in stages: common_start sets index, names and info, then disk_state sets disk and ms.
    // In `names`, svname[0] is this server and svname[1] the peer. The index stays at -1 until the
    // alias is resolved.
    int index = -1;
    PG_SERVERS_NAMES names{};
    PG_NMPINFO info{};
    MIRROR_STATUS ms{};
    int disk = 0;
};

// Makes later failures of this mirror raise event 5 and not 19. The bounds match the 256 entries
// of g_init_recovery.
void plain_events(int index) {
    if (index >= 0 && index < 256) g_init_recovery[index] = 0;
}

// Event 5 takes the detour through recovery_failed_event, which puts 19 in its place for an
// initial recovery.
void raise(const Refusal& r, int index, const char* alias) {
    if (r.event == kEventFailed)
        recovery_failed_event(index, alias, r.reason);
    else if (r.event != 0)
        moxlog::event(g_log, r.event, __FILE__, __LINE__, __func__, r.reason, alias);
}

// The BLACK rows: which side lacks its construction, or the CP flags are abnormal.
std::optional<int> black_code(const MIRROR_STATUS& ms, bool check_random) {
    // The test for both bits must come first, because 0x202 would also pass the single tests below
    // it. For example, 0x202 gives 0x260017, but 0x200 alone gives 0x260019.
    if ((ms.others & 0x202) == 0x202) return 0x260017;
    if (ms.others & 0x002) return 0x260018;
    if (ms.others & 0x200) return 0x260019;
    // Either of the two bits is enough here, unlike the 0x202 test. An empty result means no
    // objection from this table, and the callers differ in what they make of that.
    if (ms.others & 0x404) return check_random ? std::optional<int>(0x26001a) : std::nullopt;
    return std::nullopt;
}

// The start shared by the difference and the forced recovery. A refusal before the init
// flag is known always raises event 5.
std::optional<Refusal> common_start(const char* alias, const char* source, StartState& st,
                                    int* lpErrorno) {
    (void)lpErrorno;
    int found = 0;
    if (!index_of(alias, &st.index, &found)) return Refusal{found};
    // A value left by an earlier recovery in the same process would otherwise choose the wrong
    // event for the refusals that follow.
    plain_events(st.index);  // until the init flags are known
    int net_status = 0, code = 0;
    if (!DmConnectInfo(alias, &net_status, &code)) return Refusal{code};
    if (net_status == 2) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "mdc status is error(%s)", alias);
        return Refusal{0x280013};
    }
    if (!TarvosGetShmServerName(st.index, &st.names, &code))
        return Refusal{MDADMN_ERR_SERVER_NAMES};
    // Only the forced recovery names a source, and it must be one of the mirror's two servers.
    // DmForceBuildMirror relies on this when it takes any name other than the local one for the
    // peer.
    if (source != nullptr && std::strcmp(source, st.names.svname[0]) != 0 &&
        std::strcmp(source, st.names.svname[1]) != 0)
        return Refusal{0x230010};
    if (!JupGetNmpInfo(st.index, &st.info, &code)) return Refusal{code};
    PG_CP_FLAG_INFO cp{};
    if (!TarvosGetFlagFromCP(st.info.nmp_sever_info.cppath, PG_CP_INIT_FLAG, &cp, &code))
        return Refusal{0x270011};
    AGENT_REQUEST_NMP_INDEX req{};
    req.indexOfNMP = to_net(st.index);
    AGENT_RESULT_GET_INITFLAG res{};
    int32_t status = 0;
    // Stays at -1 when the peer gives no answer, so that silence is not mistaken for a flag of 0.
    // Such a failure is only logged; disk_state asks the peer again and refuses if it is still out
    // of reach.
    int peer_init = -1;
    const Reply r = ask(st.names.svname[1], kReqInitFlag, req, res, status);
    if (r == Reply::ok) {
        peer_init = to_host(res.initflag);
    } else if (r == Reply::unreachable) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get server<%s> init flag error. mirror-disk: %s",
                 st.names.svname[1], alias);
    } else {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get server<%s> init flag error:<0x%0x>, mirror-disk: %s",
                 st.names.svname[1], status, alias);
    }
    // One side without its init flag is enough. Local 1 and peer 0 make an initial recovery with
    // event 16; local 1 and no answer from the peer make an ordinary one with event 17.
    const bool initial = cp.isInit == 0 || peer_init == 0;
    if (st.index < 256) g_init_recovery[st.index] = initial ? 1 : 0;
    // The start event goes out before disks, colours and sizes are checked, so a refusal further
    // on appears in the event log as a start followed by a failure.
    DmAlertOutput(initial ? kEventInit : kEventRecovery, alias);
    return std::nullopt;
}

// Must run after common_start, whose index and configuration it uses. It also fetches the mirror
// status on which both callers base their decision.
std::optional<Refusal> disk_state(StartState& st, bool forced, const char* alias) {
    int code = 0;
    if (!JupCheckRecoveryDisk(st.index, &st.info, &st.disk, &code)) {
        // An unreachable peer gets a code of its own in the forced form and raises no event. The
        // difference form passes MDADMN_ERR_NO_COMM on, together with the failure event.
        if (forced && code == MDADMN_ERR_NO_COMM) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "single server force recovery direction error, "
                     "mirror-disk: %s",
                     alias);
            return Refusal{0x270070, 0};
        }
        return Refusal{code};
    }
    if (st.disk == 0) ADMN_LOG(MOXLOG_LEVEL_INFO, "disk ok , mirror-disk: %s", alias);
    // One bad disk is only logged here, because whether it matters depends on the direction.
    // DmForceBuildMirror refuses later if the bad disk is the one to copy from. With both disks
    // bad there is no source left, hence the refusal for 3.
    if (st.disk == 1)
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "local  disk error, errno<0x%0x>, mirror-disk: %s", code,
                 alias);
    if (st.disk == 2)
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "remote disk error, errno<0x%0x>, mirror-disk: %s", code,
                 alias);
    if (st.disk == 3) return Refusal{0x260005};
    if (st.disk < 0 || st.disk > 3) return Refusal{0x270020};
    if (const int rc = JupCommGetMirrorStatus(st.index, &st.info, &st.ms); rc != 0)
        return Refusal{MDADMN_ERR_STATUS};
    return std::nullopt;
}

// The start on the source: here, or handed to the peer with request 7.
std::optional<Refusal> start_on(bool source_local, StartState& st, int build, const char* alias) {
    int code = 0;
    if (source_local) {
        // JupRecoveryCreateMirror reports its failure by code alone; event 0 keeps finish_start
        // from raising one.
        if (!JupRecoveryCreateMirror(st.index, &st.info, st.ms, build, &code))
            return Refusal{code, 0};
        return std::nullopt;
    }
    AGENT_REQUEST_RECOVERY_MIRROR req{};
    req.nmpindex = to_net(st.index);
    req.buildFlag = to_net(build);
    // A copy is converted, so st.ms stays in host order. The peer receives the status as this
    // server sees it: "local" in it still means the sender.
    req.mirrorStatus = st.ms;
    MIRROR_STATUS& w = req.mirrorStatus;
    // Every int in network order but the isolate words, which go as they are.
    for (int32_t* f : {&w.status, &w.color, &w.others, &w.directory, &w.localDriverStatus,
                       &w.remoteDriverStatus, &w.completed, &w.remaining, &w.current_iteration,
                       &w.total_iteration, &w.localtime.disconnectTime, &w.localtime.lastupdateTime,
                       &w.localtime.mirrorbreakTime, &w.remotetime.disconnectTime,
                       &w.remotetime.lastupdateTime, &w.remotetime.mirrorbreakTime})
        *f = to_net(*f);
    for (PG_CP_FLAG_INFO* c : {&w.localcp, &w.remotecp})
        for (int32_t* f :
             {&c->isInit, &c->isDirty, &c->isActive, &c->isAbnormalShutdown, &c->isDiffEnable,
              &c->isDiskError, &c->shutdownFlag, &c->randomFlag, &c->mountFlag})
            *f = to_net(*f);
    AGENT_RESULT res{};
    int32_t status = 0;
    const Reply r = ask(st.names.svname[1], kReqRecoveryMirror, req, res, status);
    // No answer raises the failure event, whereas a refusal by the peer below only passes on its
    // code.
    if (r == Reply::unreachable) return Refusal{MDADMN_ERR_NO_COMM};
    if (r == Reply::failing) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "check remote's recovery mirror error! errno<%0x>, "
                 "mirror-disk: %s",
                 status, alias);
        return Refusal{status, 0};
    }
    return std::nullopt;
}

// The single way out of both recovery starts, so the error code and the event come from the same
// Refusal and cannot drift apart.
BOOL finish_start(std::optional<Refusal> r, const StartState& st, const char* alias,
                  int* lpErrorno) {
    if (!r) {
        set_code(lpErrorno, MDADMN_OK);
        return TRUE;
    }
    set_code(lpErrorno, r->code);
    raise(*r, st.index, alias);
    return FALSE;
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

// Reads this server's side only: the full set of CP flags and the size of the data partition. If
// the size cannot be read, `cpInfo` has already been filled although the result is FALSE.
BOOL JupGetRecoveryInfo(PG_NMPINFO* pgNmpInfo, PG_CP_FLAG_INFO* cpInfo, MR_DEV_SIZE* devicesize,
                        int* lpErrorno) {
    if (pgNmpInfo == nullptr || cpInfo == nullptr || devicesize == nullptr) {
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    int code = 0;
    if (!TarvosGetFlagFromCP(pgNmpInfo->nmp_sever_info.cppath, PG_CP_ALL_FLAG, cpInfo, &code)) {
        set_code(lpErrorno, 0x270011);
        return FALSE;
    }
    if (!TarvosGetDeviceSize(pgNmpInfo->nmp_sever_info.dppath, devicesize, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetDeviceSize(%s,..,0x%x) error ",
                 pgNmpInfo->nmp_sever_info.dppath, code);
        set_code(lpErrorno, 0x260009);
        return FALSE;
    }
    set_code(lpErrorno, MDADMN_OK);
    return TRUE;
}

// Puts both servers' disk error flags into one number: 1 for a local error, 2 for one on the peer,
// 3 for both and 0 for none. `*nResult` is written only when both sides could be read.
BOOL JupCheckRecoveryDisk(int indexOfNmp, PG_NMPINFO* pgNmpInfo, int* nResult, int* lpErrorno) {
    if (nResult == nullptr) {
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    PG_SERVERS_NAMES names{};
    int code = 0;
    if (!TarvosGetShmServerName(indexOfNmp, &names, &code)) {
        set_code(lpErrorno, MDADMN_ERR_SERVER_NAMES);
        return FALSE;
    }
    AGENT_REQUEST_RECOVERY_INFO req{};
    req.indexOfNMP = to_net(indexOfNmp);
    AGENT_RESULT_RECOVERY_INFO res{};
    int32_t status = 0;
    // The peer is asked before anything is read here. MDADMN_ERR_NO_COMM is kept apart from the
    // peer's own codes because disk_state tests for it.
    if (const Reply r = ask(names.svname[1], kReqDiskState, req, res, status); r != Reply::ok) {
        set_code(lpErrorno, r == Reply::unreachable ? MDADMN_ERR_NO_COMM : status);
        return FALSE;
    }
    PG_CP_FLAG_INFO local{};
    // Not used afterwards, but JupGetRecoveryInfo turns down a null size pointer.
    MR_DEV_SIZE size = 0;
    if (!JupGetRecoveryInfo(pgNmpInfo, &local, &size, lpErrorno)) return FALSE;
    // The peer's flags arrive in network order, while the local ones are in host order already.
    const bool peer_error = to_host(res.cpInfo.isDiskError) != 0;
    const bool local_error = local.isDiskError != 0;
    *nResult = (local_error ? 1 : 0) | (peer_error ? 2 : 0);
    if (*nResult != 0)
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "%s disk errno<%0x>,diskerror<%d>",
                 *nResult == 3   ? "both"
                 : *nResult == 1 ? "local"
                                 : "remote",
                 MDADMN_OK, *nResult);
    // A disk error is a finding and not a failure of the check, so the result is TRUE even when
    // `*nResult` is 3.
    set_code(lpErrorno, MDADMN_OK);
    return TRUE;
}

// The difference recovery finds its own direction: the green side is the source and the red side
// the destination. Every other pair of colours is refused, each with a code that tells why.
BOOL DmBuildMirror(const char* mirroralias, int radomignoreflag, int* lpErrorno) {
    (void)radomignoreflag;
    ADMN_LOG(MOXLOG_LEVEL_INFO, "common recovery; %s", mirroralias ? mirroralias : "");
    set_code(lpErrorno, MDADMN_OK);
    StartState st;
    // Each check returns its Refusal from the lambda, which leaves the error code and the event to
    // finish_start. The order of the checks decides which code is reported when several apply.
    auto decide = [&]() -> std::optional<Refusal> {
        if (auto r = common_start(mirroralias, nullptr, st, lpErrorno)) return r;
        if (auto r = disk_state(st, false, mirroralias)) return r;
        const MIRROR_STATUS& ms = st.ms;
        const int lc = local_color(ms), pc = peer_color(ms);
        const PG_CP_FLAG_INFO &L = ms.localcp, &P = ms.remotecp;
        bool source_local = false;
        // The shift selects the peer's bit, as the peer's state lies in the second byte of
        // `status`.
        if (ms.status & (MDADMN_ST_DOWN << 8)) return Refusal{MDADMN_ERR_RCV_PEER_DOWN};
        if (lc == MDADMN_GREEN && pc == MDADMN_GREEN) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "mirror status is normal!errorno<%0x>, mirror-disk: %s",
                     0x26000d, mirroralias);
            return Refusal{0x26000d};
        }
        if (either(ms, MDADMN_YELLOW)) return Refusal{MDADMN_ERR_RCV_RUNNING};
        if (either(ms, MDADMN_BLUE)) return Refusal{0x260015};
        // With both sides red, neither holds data known to be good, so no direction can be chosen
        // and the event says so.
        if (lc == MDADMN_RED && pc == MDADMN_RED)
            return Refusal{0x26000c, kEventFailed, kNoDirection};
        // Black is refused in every case here. When black_code has no objection, the general code
        // 0x26000c is used.
        if (either(ms, MDADMN_BLACK)) return Refusal{black_code(ms, true).value_or(0x26000c)};
        if (either(ms, MDADMN_GRAY)) return Refusal{0x26000e};
        if (lc == MDADMN_GREEN && pc == MDADMN_RED) {
            // The red side is about to be overwritten, so it must not be active. The opposite
            // direction below makes the same test on the local flags.
            if (P.isActive == 1) return Refusal{0x260025};
            source_local = true;
        } else if (lc == MDADMN_RED && pc == MDADMN_GREEN) {
            if (L.isActive == 1) return Refusal{0x260025};
        } else if (lc == MDADMN_ORANGE && pc == MDADMN_ORANGE) {
            // Both orange raises event 5 even if the init flags had pointed to an initial
            // recovery.
            plain_events(st.index);
            return Refusal{0x270080};
        } else {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "mirror color is <%d>, mirror-disk: %s", ms.color,
                     mirroralias);
            return Refusal{0x26000e};
        }
        if (L.isActive == 3 || P.isActive == 3) return Refusal{0x260022};
        ADMN_LOG(MOXLOG_LEVEL_INFO, "recovery_direction<%d>", source_local ? 1 : 2);
        DM_NMP_SIZE sizes{};
        int code = 0;
        // The answer is 1 when the local NMP is the smaller, 2 when it is the bigger and -1 when
        // the sizes could not be compared.
        const int size_cmp = JupGetBothServerNmpSize(st.index, &sizes, &code);
        if (size_cmp == -1) return Refusal{code, 0};
        if (L.isActive == 2 || P.isActive == 2) return Refusal{0x290010, 0};
        // Only a destination that is too small is refused. If the peer is the source and the
        // result is 1, its data would not fit here; with the same result and a local source the
        // copy may go ahead.
        if (!source_local && size_cmp == 1) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "local nmp size is smaller than remote, can not recover "
                     "from remote to local,  mirror-disk: %s",
                     mirroralias);
            plain_events(st.index);
            return Refusal{0x26001c, kEventFailed, kDestSmaller};
        }
        if (source_local && size_cmp == 2) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "local nmp size is bigger than remote, can not recover "
                     "from local to remote,  mirror-disk: %s",
                     mirroralias);
            plain_events(st.index);
            return Refusal{0x26001c, kEventFailed, kDestSmaller};
        }
        // The build flag is fixed at 2 here, while the forced form passes on the one its caller
        // gave.
        return start_on(source_local, st, 2, mirroralias);
    };
    return finish_start(decide(), st, mirroralias, lpErrorno);
}

// The caller names the source, so colours are used only to rule out a harmful direction and not to
// find one. Unlike DmBuildMirror, it also accepts a mirror that is green on both sides.
BOOL DmForceBuildMirror(const char* servername, const char* mirroralias, int buildflag,
                        int radomignoreflag, int* lpErrorno) {
    ADMN_LOG(MOXLOG_LEVEL_INFO, "force recovery; %s", mirroralias ? mirroralias : "");
    set_code(lpErrorno, MDADMN_OK);
    StartState st;
    auto decide = [&]() -> std::optional<Refusal> {
        // Has to come before common_start, which takes a null source to mean that none was named,
        // and before the strcmp below.
        if (servername == nullptr) return Refusal{0x230010};
        if (auto r = common_start(mirroralias, servername, st, lpErrorno)) return r;
        if (auto r = disk_state(st, true, mirroralias)) return r;
        const MIRROR_STATUS& ms = st.ms;
        const int lc = local_color(ms), pc = peer_color(ms);
        const PG_CP_FLAG_INFO &L = ms.localcp, &P = ms.remotecp;
        const bool source_local = std::strcmp(servername, st.names.svname[0]) == 0;
        if (ms.status & (MDADMN_ST_DOWN << 8)) return Refusal{MDADMN_ERR_RCV_PEER_DOWN};
        // Two green sides skip the colour checks, since a forced copy between them is allowed. The
        // checks after this block still apply to them.
        if (!(lc == MDADMN_GREEN && pc == MDADMN_GREEN)) {
            if (either(ms, MDADMN_YELLOW)) return Refusal{MDADMN_ERR_RCV_RUNNING};
            if (either(ms, MDADMN_BLUE)) return Refusal{0x260015};
            if (either(ms, MDADMN_BLACK)) {
                // Black alone does not stop a forced recovery: if black_code has no objection, the
                // checks go on. Gray is looked at only when neither side is black.
                if (auto c = black_code(ms, radomignoreflag == 1)) return Refusal{*c};
            } else if (either(ms, MDADMN_GRAY)) {
                return Refusal{0x26000e};
            }
            if ((lc == MDADMN_GREEN && pc == MDADMN_RED && P.isActive == 1) ||
                (pc == MDADMN_GREEN && lc == MDADMN_RED && L.isActive == 1))
                return Refusal{0x260025};
        }
        if (L.isActive == 2 || P.isActive == 2) return Refusal{0x290010, 0};
        DM_NMP_SIZE sizes{};
        int code = 0;
        const int size_cmp = JupGetBothServerNmpSize(st.index, &sizes, &code);
        if (size_cmp == -1) return Refusal{code, 0};
        // The peer is the source and this server will be overwritten. The tests here therefore
        // look at the peer's disk and dirty bit, and at the local activity and size.
        if (!source_local) {
            if (st.disk == 2) return Refusal{0x26001b};
            if (L.isActive == 1) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR,
                         "the direction of recovery error, destination is "
                         "active!.errorno<%0x>, mirror-disk: %s",
                         0x260010, mirroralias);
                return Refusal{0x260010};
            }
            // Refuses to overwrite a green local side from a peer that is not green, which would
            // replace good data with doubtful data.
            if (lc == MDADMN_GREEN && pc != MDADMN_GREEN) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR,
                         "the direction of recovery(Red -> Green) is "
                         "error!.errorno<%0x>, mirror-disk: %s",
                         0x260010, mirroralias);
                return Refusal{0x260010};
            }
            if (ms.status & (MDADMN_ST_DIRTY << 8)) return Refusal{0x260013};
            if (L.isActive == 3 || P.isActive == 3) return Refusal{0x260022};
            if (size_cmp == 1) {
                plain_events(st.index);
                return Refusal{0x26001c, kEventFailed, kDestSmaller};
            }
        } else {
            // The mirror image of the branch above, with this server as the source: a bad local
            // disk, an active peer, a local dirty bit in the low byte or a smaller peer each end
            // the start.
            if (st.disk == 1) return Refusal{0x26001b};
            if (L.isActive == 3 || P.isActive == 3) return Refusal{0x260022};
            if (P.isActive == 1) return Refusal{0x260010};
            if (pc == MDADMN_GREEN && lc != MDADMN_GREEN) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR,
                         "the direction of recovery(Red -> Green) is "
                         "error!.errorno<%0x>, mirror-disk: %s",
                         0x260010, mirroralias);
                return Refusal{0x260010};
            }
            if (ms.status & MDADMN_ST_DIRTY) return Refusal{0x260013};
            if (size_cmp == 2) {
                plain_events(st.index);
                return Refusal{0x26001c, kEventFailed, kDestSmaller};
            }
        }
        return start_on(source_local, st, buildflag, mirroralias);
    };
    return finish_start(decide(), st, mirroralias, lpErrorno);
}

// Makes no check of colours, disks or sizes here and hands the whole start to the named server.
// TRUE means that this server accepted the request, not that the copy has ended.
BOOL DmForceBuildMirrorLocalOther(const char* servername, const char* mdalias, int buildflag,
                                  int* lpErrorno) {
    ADMN_LOG(MOXLOG_LEVEL_INFO, "full recovery will be started at source server (%s) NMP(%s)",
             servername ? servername : "", mdalias ? mdalias : "");
    int index = -1, code = 0;
    // The alias is resolved here and only the index is sent, so both servers must know the NMP by
    // the same index. A missing server name gives the same code as an unknown alias.
    if (servername == nullptr || !TarvosGetNmpindexFromNmpalias(mdalias, &index, &code)) {
        set_code(lpErrorno, MDADMN_ERR_INDEX);
        return FALSE;
    }
    AGENT_REQUEST_RECOVERY req{};
    req.buildFlag = to_net(buildflag);
    req.nmpIndex = to_net(index);
    AGENT_RESULT_RECOVERY res{};
    int32_t status = 0;
    const Reply r = ask(servername, kReqRecovery, req, res, status);
    if (r == Reply::unreachable) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "nmp<%d> full recovery on server<%s> failed due to communication error.", index,
                 servername);
        set_code(lpErrorno, MDADMN_ERR_NO_COMM);
        return FALSE;
    }
    if (r == Reply::failing) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "nmp<%d> full recovery on server<%s> failed due to "
                 "error<0x%0x>.",
                 index, servername, status);
        // The peer's own code goes to the caller unchanged.
        set_code(lpErrorno, status);
        return FALSE;
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "nmp<%d>recovery on server<%s>  already started", index,
             servername);
    set_code(lpErrorno, MDADMN_OK);
    return TRUE;
}

// Makes this server's side usable on its own, without copying anything from the peer. Every
// refusal goes through `fail`, so each one returns its code and raises event 33.
BOOL DmSingleForceBuildMirror(const char* mirroralias, int radomignoreflag, BOOL bConfirm,
                              int* lpErrorno) {
    (void)radomignoreflag;
    (void)bConfirm;
    const auto fail = [&](int code) {
        set_code(lpErrorno, code);
        moxlog::event(g_log, kEventSingleFailed, __FILE__, __LINE__, __func__, "",
                      mirroralias ? mirroralias : "");
        return FALSE;
    };
    int defined = 0, code = 0;
    if (!JupNmpLocalDefined(mirroralias, &defined, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupNmpLocalDefined(%s, ...) errno, errno<0x%0x>",
                 mirroralias ? mirroralias : "", code);
        return fail(code);
    }
    // Not defined here: the stack's "no mirror here" code, so that the failure says why.
    if (!defined) return fail(MDADMN_NO_LOCAL_NMP);
    int index = -1;
    if (!index_of(mirroralias, &index, &code)) return fail(code);
    PG_NMPINFO info{};
    if (!JupGetNmpInfo(index, &info, &code)) return fail(code);
    MIRROR_STATUS ms{};
    if (JupCommGetMirrorStatus(index, &info, &ms) != 0) return fail(MDADMN_ERR_STATUS);
    const int lc = local_color(ms), pc = peer_color(ms);
    const PG_CP_FLAG_INFO &L = ms.localcp, &P = ms.remotecp;
    // Red here needs a finished construction, an isActive other than 3 and a peer that is not
    // green. If the peer is gray its isActive is not looked at; otherwise it must be neither 1 nor
    // 2. Red with a red peer whose isActive is 1 is thus refused, while red with gray passes.
    // Orange here is allowed whatever the rest says.
    const bool allowed =
        (L.isInit == 1 && L.isActive != 3 && lc == MDADMN_RED && pc != MDADMN_GREEN &&
         (pc == MDADMN_GRAY || (P.isActive != 1 && P.isActive != 2))) ||
        lc == MDADMN_ORANGE;
    if (!allowed) return fail(0x270051);
    const char* peer = ms.remoteserver;
    int32_t status = 0;
    // With both sides red, the peer's last update time is set to zero first. A failure ends the
    // call before ForceRecovery has touched the local disk.
    if (lc == MDADMN_RED && pc == MDADMN_RED && ms.remotetime.lastupdateTime != 0) {
        if (set_peer_time(peer, index, PG_IOCTL_LASTUPDATE_TIME, PG_NMP_TIME_INFO{}, status) !=
            Reply::ok) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "Set Remote NMP time error. error<%x>", status);
            return fail(0x27002c);
        }
    }
    // The turning point: failures up to here end the call, while those of the steps below are only
    // logged and the result is still TRUE.
    if (!ForceRecovery(&info)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "local disk force recovery error");
        return fail(0x270040);
    }
    if (lc == MDADMN_ORANGE && pc == MDADMN_ORANGE) {
        PG_CP_FLAG_INFO cp{};
        cp.isDirty = 1;
        // The mask names two flags and only isDirty is 1 in `cp`, so the peer is marked dirty and
        // its abnormal shutdown flag is written as 0.
        if (set_peer_cp(peer, index, PG_CP_DIRTY_FLAG | PG_CP_ABNORMAL_SHUTDOWN_FLAG, cp, status) !=
            Reply::ok)
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupCallAgent(%s,%d...) error(0x%x)", peer, 3, status);
    }
    if (pc == MDADMN_GRAY || P.isIsolate == 0) {
        PG_SERVERS_NAMES names{};
        if (!DmSetNMPSyncFlag(1, mirroralias, 0, &names, &code))
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "DmSetNMPIsolateFlag(%s, BIT_CLR,...) errno. "
                     "errno<0x%0x>",
                     mirroralias, code);
    }
    moxlog::event(g_log, kEventSingleDone, __FILE__, __LINE__, __func__, mirroralias);
    set_code(lpErrorno, MDADMN_OK);
    return TRUE;
}

// Prepares both servers in a fixed order: the peer's CP flags, the local CP flag, then the times
// in the local driver. Nothing is rolled back, so a failure at a later step leaves the earlier
// writes in place.
BOOL JupRemoteForceRecovery(const char* nmpAlias, int* lpErrorno) {
    int index = -1, code = 0;
    if (!index_of(nmpAlias, &index, lpErrorno)) return FALSE;
    PG_SERVERS_NAMES names{};
    if (!TarvosGetShmServerName(index, &names, &code)) {
        set_code(lpErrorno, MDADMN_ERR_SERVER_NAMES);
        return FALSE;
    }
    PG_CP_FLAG_INFO cp{};
    cp.isInit = 1;
    cp.isDiffEnable = 1;
    cp.shutdownFlag = 1;
    int32_t status = 0;
    // The peer comes first, so nothing has been changed on this server if the peer cannot be
    // reached or refuses.
    if (const Reply r = set_peer_cp(names.svname[1], index, 0x053, cp, status); r != Reply::ok) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Set Remote CP flag error. error<%0x>, mirror-disk: <%s>",
                 status, nmpAlias);
        set_code(lpErrorno, r == Reply::unreachable ? MDADMN_ERR_NO_COMM : status);
        return FALSE;
    }
    PG_NMPINFO info{};
    if (!JupGetNmpInfo(index, &info, lpErrorno)) return FALSE;
    PG_CP_FLAG_INFO local{};
    local.isDiffEnable = 1;
    // The mask limits the write to the one flag, so the zeros in the rest of `local` do not reach
    // the CP.
    if (!TarvosSetFlagToCP(info.nmp_sever_info.cppath, PG_CP_DIFF_ENABLE_FLAG, &local, &code)) {
        set_code(lpErrorno, 0x27007e);
        return FALSE;
    }
    char path[16] = {};
    if (!TarvosGetShmNmpPath(0, index, path, &code)) {
        set_code(lpErrorno, 0x280011);
        return FALSE;
    }
    const PG_NMP_TIME_INFO zero{};
    // One call clears both times, since the two actions are joined into one mask and the structure
    // holds only zeros.
    if (!TarvosSetTimeToDriver(path, PG_IOCTL_DISCONNECT_TIME | PG_IOCTL_MIRRORBREAK_TIME, &zero,
                               &code)) {
        set_code(lpErrorno, code);
        return FALSE;
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Set Remote CP data Succeed.");
    set_code(lpErrorno, MDADMN_OK);
    return TRUE;
}

}  // extern "C"
