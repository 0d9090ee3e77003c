// The start of a recovery on its source server: the claim of the recovery record under the
// mirror's command semaphore, the communication ports of both servers, the copy mode, and
// the copy process, detached by a double fork so that the caller (a command, the monitor,
// an agent connection) returns as soon as the copy runs and never waits for it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "admn_log.h"
#include "admn_recover.h"
#include "cs_clspfd.h"
#include "cs_daemon.h"
#include "ic_api.h"
#include "moxlog_event.h"

namespace mdadmn {

int g_init_recovery[256] = {};

bool init_recovery(int index) {
    return index >= 0 && index < 256 && g_init_recovery[index] == 1;
}

void recovery_failed_event(int index, const char* alias, const char* reason) {
    moxlog::event(g_log, init_recovery(index) ? 19 : 5, __FILE__, __LINE__, __func__,
                  reason ? reason : "", alias ? alias : "");
}

namespace {

constexpr int kEventMode = 7;
constexpr int kEventDone = 6;
constexpr int kEventInitDone = 18;

void reset_record(int index) {
    const PG_SHM_RECOVERY_INFO rec{0, 0, 0, 0, 0, -1, 0, 0};
    int code = 0;
    if (!TarvosSetShmRecoveryInfo(index, 0x21, &rec, &code))
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "set recovery shm error<%0x>", code);
}

void close_ports(int index, const char* path, const char* peer) {
    int code = 0;
    if (!TarvosClosePort(path, MDADMN_PORT_COM, &code))
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "close local's recovery mirror error! errno<%0x>", code);
    int32_t status = 0;
    if (peer_port(peer, index, MDADMN_PORT_COM, 0, status) != Reply::ok)
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "comunication error");
}

// The copy process: nothing inherited from the starter stays open (its agent connection
// would keep the requester waiting for the whole copy), the library and the connector are
// opened afresh, and the process ends when the copy does.
[[noreturn]] void copy_process(int index, int mode, const char* alias) {
    // A session of its own: the starter's terminal or process group ending (a command's
    // Ctrl-C, a caller that kills its child's group) must not end the copy.
    setsid();
    // The inherited descriptors go first: the logs' connections to the event daemon are
    // the starter's too, and ending them from here would end the starter's logging (its
    // lines after the start were lost).
    cs_clspfd(static_cast<int>(getpid()), 0, nullptr);
    JupExit();
    forget_initial();
    cs::detach_standard_streams();
    int code = 0;
    DmStart(2, &code);
    const int ic = ic_api_init();
    if (ic != 0) {
        recovery_failed_event(index, alias);
    } else {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "Recovery start, pid is <%d>, recovery mode<%d> mirror-disk:%s",
                 static_cast<int>(getpid()), mode, alias);
        JupInitialSocket();
        int err = 0;
        if (JupCreateMirror(index, mode, &err))
            moxlog::event(g_log, init_recovery(index) ? kEventInitDone : kEventDone, __FILE__,
                          __LINE__, __func__, alias);
        else
            recovery_failed_event(index, alias);
        JupCloseSocket();
        ic_api_term();
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Recovery process end, pid is <%d>, mirror-disk: %s",
             static_cast<int>(getpid()), alias);
    DmStop(&code);
    _exit(0);
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

BOOL JupRecoveryCreateMirror(int indexOfNmp, PG_NMPINFO* pgNmpInfo, MIRROR_STATUS mirrorStatus,
                             int buildFlag, int* lpErrorno) {
    if (pgNmpInfo == nullptr) {
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    const char* alias = pgNmpInfo->mdalias;
    ADMN_LOG(MOXLOG_LEVEL_INFO, "JupRecoveryCreateMirror, pid is <%d>, mirror-disk: %s",
             static_cast<int>(getpid()), alias);
    int code = 0;
    const int sem = JupLockSem(MDADMN_CMD_SEM_KEY + indexOfNmp, 1, 0666, &code);
    const BOOL ok = [&]() -> BOOL {
        if (sem < 0) {
            set_code(lpErrorno, MDADMN_ERR_SEM);
            return FALSE;
        }
        if (!JupSetRecoveryShm(indexOfNmp, lpErrorno)) return FALSE;
        PG_SERVERS_NAMES names{};
        if (!TarvosGetShmServerName(indexOfNmp, &names, &code)) {
            set_code(lpErrorno, MDADMN_ERR_SERVER_NAMES);
            reset_record(indexOfNmp);
            return FALSE;
        }
        const char* peer = names.svname[1];
        auto failed = [&](int c) {
            set_code(lpErrorno, c);
            reset_record(indexOfNmp);
            return FALSE;
        };
        int32_t status = 0;
        if (const Reply r = peer_port(peer, indexOfNmp, MDADMN_PORT_COM, 1, status);
            r != Reply::ok) {
            if (r == Reply::unreachable) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR,
                         " remote's recovery mirror  communication error! errno<%0x>, "
                         "mirror-disk: %s",
                         status, alias);
                return failed(MDADMN_ERR_NO_COMM);
            }
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "open remote's com port error! errno<%0x>", status);
            return failed(status);
        }
        if (!TarvosOpenPort(pgNmpInfo->mdname, MDADMN_PORT_COM, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "open local's recovery mirror error! errno<%0x>", code);
            if (peer_port(peer, indexOfNmp, MDADMN_PORT_COM, 0, status) != Reply::ok)
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "comunication error");
            return failed(MDADMN_ERR_RCV_PORT);
        }
        int mode = 0;
        if (buildFlag == 3) {
            mode = MDADMN_COPY_FULL;
        } else if (buildFlag == 2 &&
                   !JupGetRecoveryMirrorMode(indexOfNmp, pgNmpInfo, mirrorStatus, &mode, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "get mirror mode error! errno<%0x>, mirror-disk: %s recovery_mode:%d", code,
                     alias, mode);
            close_ports(indexOfNmp, pgNmpInfo->mdname, peer);
            return failed(code);
        }
        if (mode == 0) {
            int fscopy = 0;
            if (!JupCheckFsCopy(alias, &fscopy, &code)) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupCheckFsCopy(%s,..,0x%0x) error. ", alias, code);
                close_ports(indexOfNmp, pgNmpInfo->mdname, peer);
                return failed(code);
            }
            mode = fscopy ? MDADMN_COPY_FS : MDADMN_COPY_FULL;
        }
        moxlog::event(g_log, kEventMode, __FILE__, __LINE__, __func__,
                      mode == MDADMN_COPY_DIFF ? "FAST mode" : "NORMAL mode", alias);
        ADMN_LOG(MOXLOG_LEVEL_INFO, "Recovery mode<%d>, mirror-disk: %s", mode, alias);
        // The connector's threads must not be running at the fork: a child inherits their
        // locks and condition variables in whatever state they were in. It is closed here
        // and opened again as often as the caller had opened it.
        int opened = 0;
        while (ic_api_term() == 0) ++opened;
        const pid_t first = fork();
        if (first != 0)
            for (int i = 0; i < opened; ++i) ic_api_init();
        if (first < 0) {
            const int e = errno;
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "fork recovery process error! errno<%d>, msg<%s>,mirror-disk: %s", e,
                     std::strerror(e), alias);
            close_ports(indexOfNmp, pgNmpInfo->mdname, peer);
            return failed(MDADMN_ERR_RCV_FORK);
        }
        if (first == 0) {
            // The semaphore's undo belongs to the starter; the children hold no lock.
            const pid_t second = fork();
            if (second > 0) {
                PG_SHM_RECOVERY_INFO rec{};
                rec.recovery_status = MDADMN_RCV_PREPARING;
                rec.recovery_pid = static_cast<int32_t>(second);
                if (TarvosSetShmRecoveryInfo(indexOfNmp, 0x21, &rec, &code))
                    ADMN_LOG(MOXLOG_LEVEL_INFO, "father exit, child's pid is <%d>, mirror-disk: %s",
                             static_cast<int>(second), alias);
                else
                    ADMN_LOG(MOXLOG_LEVEL_WARNING, "Exit<%0x>", MDADMN_ERR_RECOVERY_SHM);
                _exit(0);
            }
            if (second < 0) {
                // No grandchild: this child copies itself, and the starter waits for it.
                PG_SHM_RECOVERY_INFO rec{};
                rec.recovery_status = MDADMN_RCV_PREPARING;
                rec.recovery_pid = static_cast<int32_t>(getpid());
                TarvosSetShmRecoveryInfo(indexOfNmp, 0x21, &rec, &code);
            }
            copy_process(indexOfNmp, mode, alias);
        }
        int wstatus = 0;
        while (wait4(first, &wstatus, 0, nullptr) < 0 && errno == EINTR) {
        }
        ADMN_LOG(MOXLOG_LEVEL_INFO, "grandfather exit, child's pid is <%d>, mirror-disk: %s",
                 static_cast<int>(first), alias);
        set_code(lpErrorno, MDADMN_OK);
        return TRUE;
    }();
    if (!ok) recovery_failed_event(indexOfNmp, alias);
    if (sem >= 0) JupUnLockSem(sem);
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Exit<%d>", ok);
    return ok;
}

}  // extern "C"
