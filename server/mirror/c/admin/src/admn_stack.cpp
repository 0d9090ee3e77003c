// The mirror stack of a server brought up and down: the mirror segments, the CP and
// command semaphores and, for the agent, the agent status, the driver with its network
// and NMP set-up and the sync flags and mirror connections of the local mirrors.
//
// For the hybrid disks defined here the agent also runs the disk heartbeat and settles
// the current server of the local group at start and hands it over at stop; the
// performance collector starts last and stops first.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "admn_inuse.h"
#include "admn_log.h"
#include "mdadmn.h"
#include "mdfunc_ioctl.h"
#include "mdfunc_status.h"

namespace mdadmn {
namespace {

constexpr int kStartingStatus = 1;
constexpr int kDriverGone = 0x32002C;
constexpr int kNmpInitTooMany = 0x320007;
constexpr int kHeartbeatFailed = 0x270075;

// Turns the configuration loader's reason into the start's own code, so callers of JupStart see
// one family of codes. A reason without its own case becomes the general 0x240001.
int start_code(int config_code) {
    switch (config_code) {
        case MDFUNC_ERR_IP_ABSENT:
            return 0x24000E;
        case MDFUNC_ERR_NOT_IN_CLUSTER:
            return 0x24000F;
        case MDFUNC_ERR_NO_MIRROR:
            return 0x240010;
        case MDFUNC_ERR_CP_OPEN:
            return 0x240011;
        default:
            return 0x240001;
    }
}

// Releases the semaphores with keys MDADMN_CMD_SEM_KEY + 0 to count - 1, so a count of 3 frees
// offsets 0, 1 and 2 and a count of 0 frees none. A failed release does not stop the loop and is
// not reported.
void release_command_sems(int count) {
    int code = 0;
    for (int i = 0; i < count; ++i) TarvosReleaseCpSem(MDADMN_CMD_SEM_KEY + i, &code);
}

// What JupStart has set up so far, undone in the order a failed start requires.
struct Built {
    // Each flag is set only after its step has succeeded, so undo touches nothing this start did
    // not set up itself.
    bool shm = false, cp_sem = false, driver = false, heartbeat = false;
    int command_sems = 0;
    // True only once the whole set exists. A set that breaks off halfway is released by JupStart
    // itself, and this flag keeps undo from releasing it a second time.
    bool all_command_sems = false;

    // Works on what the flags say and drops the codes of its own calls, so the reason for the
    // failed start is not overwritten. The command semaphores can go after the segments because
    // their count is held here and not read from shared memory.
    void undo() const {
        int code = 0;
        if (driver) {
            TarvosUnLoadDriver(&code);
            note_driver_loaded(false);
        }
        if (heartbeat) DiskHbTerminal(&code);
        if (cp_sem) TarvosReleaseCpSem(MDADMN_CP_SEM_KEY, &code);
        if (shm) TarvosUnload(&code);
        if (all_command_sems) release_command_sems(command_sems);
    }
};

// Undoes first, then reports the caller's code. It returns FALSE in every case, so a failing step
// can return its result directly.
BOOL fail(const Built& built, int* lpErrCode, int code) {
    built.undo();
    set_code(lpErrCode, code);
    return FALSE;
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

// Builds in stages, each recorded in built before the next begins. Every caller gets the segments
// and semaphores, while the agent goes on to the heartbeat, the driver and the mirrors. TRUE may
// come with a code other than MDADMN_OK, so the code has to be read too.
BOOL JupStart(int id, int* lpErrCode) {
    Built built;
    int code = 0;
    if (!TarvosGetConfigFile(&code)) {
        // Existing segments count as a successful start: nothing is created and nothing is undone,
        // since this call owns none of it.
        if (code == MDFUNC_ERR_SHM_EXISTS) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "shm existed: %0x", code);
            set_code(lpErrCode, MDADMN_OK);
            return TRUE;
        }
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetConfigFile Error. error<%x>", code);
        set_code(lpErrCode, start_code(code));
        // Nothing is recorded in built yet, so this return needs no undo.
        return FALSE;
    }
    built.shm = true;
    if (!TarvosCreateCpSem(MDADMN_CP_SEM_KEY, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosCreateCpSem(%d, ..,%x) failed", MDADMN_CP_SEM_KEY,
                 code);
        return fail(built, lpErrCode, 0x24000A);
    }
    built.cp_sem = true;
    int count = 0;
    if (!TarvosGetShmNmpNumber(&count, &code)) return fail(built, lpErrCode, 0x230005);
    for (int i = 0; i < count; ++i) {
        if (!TarvosCreateCpSem(MDADMN_CMD_SEM_KEY + i, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosCreateCpSem(%d, ..,%x) failed",
                     MDADMN_CMD_SEM_KEY + i, code);
            // With i = 2 the semaphores at offsets 0 and 1 exist and the one at 2 does not, so
            // passing i releases exactly those made so far.
            release_command_sems(i);
            return fail(built, lpErrCode, 0x24000D);
        }
    }
    built.command_sems = count;
    built.all_command_sems = true;
    // Other callers stop here and leave the agent status, heartbeat and driver untouched.
    if (id != MDADMN_STACK_AGENT) {
        set_code(lpErrCode, MDADMN_OK);
        return TRUE;
    }
    if (!TarvosSetShmAgentStatus(kStartingStatus, &code)) return fail(built, lpErrCode, 0x270074);
    int hybrid = 0;
    if (!TarvosGetShmNmpNumberByType(HD_LOCAL_DEFINED, &hybrid, &code))
        return fail(built, lpErrCode, MDADMN_ERR_NMP_TYPE);
    // The heartbeat comes before the check for local mirrors, so it stays up even when the start
    // ends there without a driver.
    if (hybrid > 0) {
        if (!DiskHBInitialize(&code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "DiskHBInitialize . error<%x>", code);
            return fail(built, lpErrCode, kHeartbeatFailed);
        }
        built.heartbeat = true;
    }
    int local = 0;
    if (!TarvosGetShmLocalNmpNumber(&local, &code)) return fail(built, lpErrCode, 0x230006);
    // This counts as success: the segments and semaphores stay up, no driver is loaded, and the
    // code tells the caller why.
    if (local == 0) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, " no local nmp, number<%d>, error<%x>", local, code);
        set_code(lpErrCode, MDADMN_NO_LOCAL_NMP);
        return TRUE;
    }
    if (!TarvosLoadDriver(&code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosLoadDriver error<%x>", code);
        return fail(built, lpErrCode, 0x240002);
    }
    built.driver = true;
    // Kept in step with the driver: undo sets it back to false when a later step fails.
    note_driver_loaded(true);
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Load driver success.");
    // The network and mirror set-up have no flag in built. If they or a later step fail, undo
    // unloads the driver and has no separate step for them.
    if (!TarvosNetworkInitialize(&code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosNetworkInitialize error<%x>", code);
        return fail(built, lpErrCode, 0x240004);
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Network initialize success.");
    if (!TarvosNmpInitialize(&code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosNmpInitialize error<%x>", code);
        // One reason is singled out and shares its code, 0x240011, with MDFUNC_ERR_CP_OPEN in
        // start_code. Any other becomes 0x240003.
        return fail(built, lpErrCode, code == kNmpInitTooMany ? 0x240011 : 0x240003);
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "NMP initialize success.");
    if (!JupSetLocalDriverNMPMdcAndSyncFlag(&code)) return fail(built, lpErrCode, 0x27004E);
    if (!JupHDInit(&code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupHDInit error<%x>", code);
        return fail(built, lpErrCode, code);
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "HD initialize success.");
    if (!NmpPerfStart("all", "mdagent", &code)) return fail(built, lpErrCode, code);
    // Disabled statistics arrive as a successful call with this code, so the start still ends with
    // MDADMN_OK.
    if (code == MDADMN_PERF_DISABLED)
        ADMN_LOG(MOXLOG_LEVEL_INFO, "The function of mirror statistics is disabled.");
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

// Keeps going after most failures so that the semaphores and segments are still released. The
// exception is an active mirror, which ends the call before anything is unloaded.
BOOL JupTerminate(int id, int* lpErrCode) {
    const bool agent = id == MDADMN_STACK_AGENT;
    int first_failure = 0;
    // Keeps the first failure only. If a recovering mirror gives 0x240006 and the driver then
    // fails with 0x240007, the caller reads 0x240006.
    auto failed = [&](int c) {
        if (first_failure == 0) first_failure = c;
    };
    bool driver_failed = false;
    int code = 0;
    int count = 0;
    // Read while the segments are still loaded, because the loops and the semaphore release below
    // depend on it. Without a count they are all skipped.
    const bool counted = TarvosGetShmNmpNumber(&count, &code);
    if (!counted) failed(0x230005);
    if (counted && agent && !NmpPerfTerminate(&code))
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "NmpPerfTerminate() failed. error<0x%x>", code);
    if (counted && agent) {
        // A mirror being recovered keeps its shutdown flag.
        int recovering = -1;
        for (int i = 0; i < count; ++i) {
            PG_SHM_RECOVERY_INFO rec{};
            if (TarvosGetShmRecoveryInfo(i, &rec, &code) && rec.recovery_status != 0) {
                ADMN_LOG(MOXLOG_LEVEL_INFO, "nmpindex<%d> is recovering.", i);
                recovering = i;
                failed(0x240006);
                break;
            }
        }
        bool any_local = false;
        for (int i = 0; i < count; ++i) {
            PG_NMPINFO info;
            if (!JupGetNmpInfo(i, &info, &code)) {
                failed(MDADMN_ERR_NMP_INFO);
                break;
            }
            if (info.local_defined != 1) continue;
            any_local = true;
            int type = 0;
            if (!TarvosGetShmNmpTypeFromIndex(i, &type, &code)) {
                failed(MDADMN_ERR_NMP_INFO);
                break;
            }
            const bool hybrid = type == HD_TYPE;
            if (hybrid) {
                int cur_code = 0;
                // Anything but TRUE, a failed query included, is taken as not being the current
                // server.
                const bool current = HdIsMySrvCurSrv(i, &cur_code) == TRUE;
                if (!current)
                    ADMN_LOG(MOXLOG_LEVEL_INFO, "local host is not NMP(%s)'s current server,",
                             info.mdalias);
                // The group's other servers learn from the slot that this one is leaving.
                if (!DiskHbSetSrvStat(info.mdalias, DISKHB_OFFLINE_PENDING, &code)) {
                    failed(code);
                    break;
                }
                // Only the current server goes on to the CP flags and the handover. For the others
                // the heartbeat slot is all there is to update.
                if (!current) continue;
                int changing = 0;
                if (!TarvosGetShmCurChangingFlag(i, &changing, &code)) {
                    failed(MDADMN_ERR_NMP_INFO);
                    break;
                }
                if (changing == CUR_CHANGING) continue;
            }
            PG_CP_FLAG_INFO cp{};
            if (!TarvosGetFlagFromCP(info.nmp_sever_info.cppath, PG_CP_ACTIVE_FLAG, &cp, &code)) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "get nmp <%s> active flag error! errno<%0x>",
                         info.mdalias, code);
            } else if (cp.isActive >= 1 && cp.isActive <= 3) {
                // Returns with the driver, semaphores and segments still in place, as an active
                // mirror must not lose its driver.
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "the nmp is active!ready to reboot machine!");
                set_code(lpErrCode, MDADMN_ERR_NMP_ACTIVE);
                return FALSE;
            }
            int both_down = 0, standby = 0;
            // Unreadable options count as switched off, so the shutdown flag is then written as
            // usual.
            if (!TarvosGetUlvaneConf(&both_down, &standby, &code)) both_down = standby = 0;
            // The standby option holds back the flag for mirror disks only; a hybrid disk gets it
            // either way. Zero marks a clean shutdown, the value correct_local_cp looks for before
            // it sets 1.
            if (i != recovering && !(standby == 1 && type == MD_TYPE)) {
                cp.shutdownFlag = 0;
                if (!TarvosSetFlagToCP(info.nmp_sever_info.cppath, PG_CP_SHUTDOWN_FLAG, &cp, &code))
                    ADMN_LOG(MOXLOG_LEVEL_ERROR, "set nmp <%s> shutdown flag error! errno<%0x>",
                             info.mdalias, code);
            }
            // Nobody succeeds a stopping server: the next to start or to be asked applies.
            if (hybrid && !HdChangeToReserveSrv(i, "", &code)) {
                // Leaving the loop skips the remaining mirrors, but the unloading and releases
                // below still run.
                failed(code);
                break;
            }
        }
        if (any_local) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            // A driver reported as already gone is no failure, so stopping again after an unload
            // still succeeds here.
            if (!TarvosUnLoadDriver(&code) && code != kDriverGone) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosUnLoadDriver error<%x>", code);
                failed(0x240007);
                driver_failed = true;
            }
        }
        int hybrid = 0;
        if (!TarvosGetShmNmpNumberByType(HD_LOCAL_DEFINED, &hybrid, &code)) {
            failed(MDADMN_ERR_NMP_TYPE);
        } else if (hybrid > 0 && !DiskHbTerminal(&code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "DiskHbTerminal error<%x>", code);
            failed(0x270076);
        }
    }
    if (counted) release_command_sems(count);
    if (!TarvosReleaseCpSem(MDADMN_CP_SEM_KEY, &code)) {
        failed(0x24000B);
    } else {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "CP sermphore release success.");
    }
    if (!TarvosUnload(&code)) {
        failed(0x240009);
    } else {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "Tarvos unload success.");
    }
    set_code(lpErrCode, first_failure == 0 ? MDADMN_OK : first_failure);
    // For the agent only a failed driver unload gives FALSE; other failures show in the code
    // alone. Any other caller gets FALSE for every recorded failure.
    if (agent) return driver_failed ? FALSE : TRUE;
    return first_failure == 0 ? TRUE : FALSE;
}

}  // extern "C"
