// The small operations nearly every other part of the library uses.
#include <sys/ipc.h>
#include <sys/sem.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "admn_log.h"
#include "cs_worker.h"
#include "mdadmn.h"

namespace mdadmn {
// Wraps device, host-name, shared-memory, semaphore and thread operations in one calling style: a
// BOOL or an id as the result, and the library's own code through lpErrCode. Most wrappers store
// MDADMN_OK first and overwrite it on failure, translating the lower layer's code and logging the
// original where it helps. The logger defined here is shared with the rest of the library and
// starts out null.
LOGLIB_OBJ* g_log = nullptr;
}  // namespace mdadmn

namespace {

using mdadmn::set_code;

// Copies a text within both fields, always terminated.
template <size_t N, size_t M>
void copy_text(char (&to)[N], const char (&from)[M]) {
    // The bound leaves room for the NUL in both cases. From 8 bytes into 4, at most 3 characters
    // are taken; from 4 into 8, at most 4, so a source without a NUL is not read past its end.
    const size_t n = strnlen(from, M < N ? M : N - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// Changes semaphore 0 of the set by `delta`; -1 blocks while the value is 0. SEM_UNDO makes the
// kernel take the change back when the process ends, so a lock holder that dies does not block the
// others. Lock and unlock both need the flag for their adjustments to cancel out. A signal
// restarts the wait; on other errors errno is left for the caller.
bool sem_step(int id, short delta) {
    sembuf op{0, delta, SEM_UNDO};
    while (semop(id, &op, 1) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

extern "C" {

// Reads into a local record first, so a failed lookup leaves the caller's structure unchanged. The
// server part is filled from entry 0 of the server configuration.
BOOL JupGetNmpInfo(int nmpIndex, PG_NMPINFO* nmpInfo, int* lpErrCode) {
    set_code(lpErrCode, MDADMN_OK);
    if (nmpInfo == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    PG_SHM_NMP_INFO shm{};
    int code = 0;
    if (!TarvosGetShmNmpInfo(nmpIndex, &shm, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get mirror info error! errno<%0x>", code);
        set_code(lpErrCode, MDADMN_ERR_NMP_INFO);
        return FALSE;
    }
    *nmpInfo = PG_NMPINFO{};
    copy_text(nmpInfo->mdalias, shm.mdalias);
    copy_text(nmpInfo->mdname, shm.mdname);
    copy_text(nmpInfo->fstype, shm.fstype);
    copy_text(nmpInfo->option, shm.option);
    nmpInfo->local_defined = shm.local_defined;
    nmpInfo->pg_nmp_dirver = shm.pg_nmp_dirver;
    const PG_SHM_NMP_SERVER_INFO& local = shm.pg_server_config[0].pg_nmp_server_info;
    PG_NMP_SERVER_INFO& to = nmpInfo->nmp_sever_info;
    copy_text(to.servername, local.servername);
    copy_text(to.devicename, local.devicename);
    copy_text(to.cppath, local.cppath);
    copy_text(to.dppath, local.dppath);
    copy_text(to.mountpoint, local.mountpoint);
    // The shared record keeps the size as an array; its bytes are taken over as they stand,
    // without a change of byte order.
    std::memcpy(&to.devices_size, local.devices_size, sizeof to.devices_size);
    return TRUE;
}

BOOL JupGetDevSize(const char* devPath, MR_DEV_SIZE* devSize, int* lpErrCode) {
    set_code(lpErrCode, MDADMN_OK);
    // Cleared before the path is checked, so each failure with a valid pointer leaves 0 behind.
    if (devSize != nullptr) *devSize = 0;
    if (devPath == nullptr || devSize == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    int code = 0;
    if (!TarvosGetDeviceSize(devPath, devSize, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetDeviceSize(%s) error<0x%x>", devPath, code);
        *devSize = 0;
        set_code(lpErrCode, MDADMN_ERR_DEV_SIZE);
        return FALSE;
    }
    return TRUE;
}

// Takes no buffer length: the caller must provide room for whatever TarvosGetHostName writes.
BOOL JupGetHostName(char* hostName, int* lpErrCode) {
    set_code(lpErrCode, MDADMN_OK);
    int code = 0;
    if (hostName == nullptr || !TarvosGetHostName(hostName, &code)) {
        set_code(lpErrCode, MDADMN_ERR_HOSTNAME);
        return FALSE;
    }
    return TRUE;
}

// semNum is the number of semaphores in the set, as semget takes it, not the index of one. The id
// returned is what JupUnLockSem expects.
int JupLockSem(int semKey, int semNum, int semFlag, int* lpErrCode) {
    set_code(lpErrCode, MDADMN_OK);
    const int id = semget(semKey, semNum, semFlag);
    if (id < 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, " semget().errno<%d>,msg <%s>", errno, strerror(errno));
        set_code(lpErrCode, MDADMN_ERR_SEM);
        return -1;
    }
    if (!sem_step(id, -1)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, " semop().errno<%d>,msg <%s>", errno, strerror(errno));
        set_code(lpErrCode, MDADMN_ERR_SEM);
        return -1;
    }
    return id;
}

// Accepts the -1 of a failed JupLockSem, so a caller may unlock without testing first.
void JupUnLockSem(int semId) {
    if (semId != -1) sem_step(semId, 1);
}

BOOL JupNmpLocalDefined(const char* mdAlias, int* isDefined, int* lpErrCode) {
    set_code(lpErrCode, MDADMN_OK);
    int code = 0;
    if (TarvosGetShmNmpLocalDefined(mdAlias, isDefined, &code)) return TRUE;
    // Two causes keep a code of their own; any other becomes the general one.
    set_code(lpErrCode, code == MDFUNC_ERR_PARAM           ? MDADMN_ERR_NULL
                        : code == MDFUNC_ERR_ALIAS_UNKNOWN ? MDADMN_ERR_ALIAS_UNKNOWN
                                                           : MDADMN_ERR_LOCAL_DEFINED);
    return FALSE;
}

// A device passes once its size can be read, even if that size is 0, which CheckNmpPartition
// refuses.
BOOL chkNmpDevice(const char* devPath, int* lpErrCode) {
    set_code(lpErrCode, MDADMN_OK);
    MR_DEV_SIZE size = 0;
    int code = 0;
    if (!JupGetDevSize(devPath, &size, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupGetDevSize(%s,...) failed, errCode<0x%x>",
                 devPath ? devPath : "(null)", code);
        set_code(lpErrCode, MDADMN_ERR_DEVICE);
        return FALSE;
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "DeviceInfo: name<%s>, size<%llu>KB", devPath,
             static_cast<unsigned long long>(size));
    return TRUE;
}

BOOL JupSetLang(void) {
    // The 1 replaces a LANG that is already set.
    return setenv("LANG", "C", 1) == 0 ? TRUE : FALSE;
}

BOOL JupCreateRandom(int* number) {
    srand(static_cast<unsigned>(time(nullptr)));
    if (number != nullptr) *number = 1;
    return TRUE;
}

// Runs start_routine with a time limit and blocks until it ends or the limit passes. Status is 1
// from the start, 2 after a time-out and 3 after completion.
BOOL mox_common_thread(PG_THREAD_INFO* info) {
    if (info == nullptr || info->start_routine == nullptr) return FALSE;
    info->ret = MDADMN_OK;
    info->status = 1;
    if (info->timeout == -1) {
        int timeout = info->timeout, code = 0;
        if (!TarvosGetProcTimeout(&timeout, &code))
            ADMN_LOG(MOXLOG_LEVEL_WARNING, "TarvosGetProcTimeout(%x).error, set to default %d.",
                     code, timeout);
        info->timeout = timeout;
    }
    // The routine works on a copy the thread owns, so one left behind by the time-out writes
    // nothing the caller has given up.
    auto record = std::make_shared<PG_THREAD_INFO>(*info);
    int error = 0;
    switch (cs::run_with_deadline([record] { record->start_routine(record.get()); },
                                  std::chrono::seconds(std::max(info->timeout, 0)), &error)) {
        case cs::DeadlineEnd::done:
            break;
        case cs::DeadlineEnd::no_thread:
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "create thread error: %d", error);
            info->ret = 0x240100;
            return FALSE;
        case cs::DeadlineEnd::timed_out:
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "timeout occur for %x", 0x240101);
            info->status = 2;
            info->ret = 0x240101;
            return FALSE;
    }
    // Results come back from the copy on completion alone; after a time-out the thread may still
    // be writing to it.
    info->ret = record->ret;
    info->output = record->output;
    info->status = 3;
    return TRUE;
}

}  // extern "C"
