// The wrappers of the shared record's semaphore and segment, the install path and the log:
// they keep no state (the ids live in the caller's RD_COM_INFO) and log nothing; the callers
// log their failures.
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "moxrdcom.h"
#include "moxxml.h"

int rd_vsnprintf(char* buf, size_t size, const char* format, va_list args) {
    return std::vsnprintf(buf, size, format, args);
}

int rd_snprintf(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, size, format, args);
    va_end(args);
    return n;
}

int rd_log_init(const char* module, LOGLIB_OBJ** handle, int level, int size, const char* dir) {
    return log_init(module, handle, level, size, dir) == 0 ? 0 : 1;
}

int rd_get_installpath(RD_COM_INFO* info) {
    if (info == nullptr) return 1;
    return xmllib_get_installpath(info->install_path, sizeof info->install_path) == 0 ? 0 : 1;
}

int rd_attach_shm(RD_COM_INFO* info, RD_SH_MEM_INFO** shm) {
    void* at = shmat(static_cast<int>(info->shm_id), nullptr, 0);
    *shm = static_cast<RD_SH_MEM_INFO*>(at);
    return at == reinterpret_cast<void*>(-1) ? 1 : 0;
}

int rd_detach_shm(RD_SH_MEM_INFO* shm) {
    return shmdt(shm) == 0 ? 0 : -1;
}

int rd_get_sem(RD_COM_INFO* info) {
    sembuf op{0, -1, SEM_UNDO};
    timespec limit{RD_SEM_TIMEOUT_SEC, 0};
    while (true) {
        if (semtimedop(info->sem_id, &op, 1, &limit) == 0) return 0;
        // A signal taken meanwhile is no answer: wait again.
        if (errno != EINTR) return 1;
    }
}

int rd_release_sem(RD_COM_INFO* info) {
    sembuf op{0, 1, SEM_UNDO};
    return semop(info->sem_id, &op, 1) == 0 ? 0 : -1;
}
