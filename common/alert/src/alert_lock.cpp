// Record locks, the view lock and the three System V semaphores of the alert files.
//
// Lock order: the view lock first, taken while no semaphore or record lock is held and
// never twice by one thread; no two semaphores at once; record locks may be taken inside
// a semaphore section, never a semaphore while a record lock is held. The sets and their
// marker files are private to root (0600 and 0644), the view marker too (0600): any user
// who could take a set or the view lock could stall the daemon and the web manager.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <cerrno>

#include "alert_internal.h"

namespace {

constexpr int kSemMode = 0600;
constexpr mode_t kMarkerMode = 0644;

// Open-file-description locks on bytes of the view marker: they exclude threads of one
// process as well as processes, and go with the descriptor.
int ofd_lock(int fd, short type, off_t byte) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    for (;;) {
        if (fcntl(fd, F_OFD_SETLKW, &lock) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

constexpr off_t kTurnByte = 0;
constexpr off_t kViewByte = 1;

int sem_step(int sema, short delta, const char* text) {
    sembuf op{0, delta, SEM_UNDO};
    for (;;) {
        if (semop(sema, &op, 1) == 0) return 0;
        if (errno != EINTR) {
            ALT_LOG(alertlog::kError, text, errno);
            return -1;
        }
        ALT_LOG(alertlog::kInfo, text, errno);
    }
}

}  // namespace

int lock_reg(int fd, int cmd, int type, long offset, int whence, long len) {
    struct flock lock {};
    lock.l_type = static_cast<short>(type);
    lock.l_start = offset;
    lock.l_whence = static_cast<short>(whence);
    lock.l_len = len;
    const int rc = fcntl(fd, cmd, &lock);
    if (rc < 0) ALT_LOG(alertlog::kError, "call fcntl fail: %d", errno);
    return rc;
}

int get_semaphore(const char* semfile) {
    if (semfile == nullptr) return -1;
    struct stat st {};
    if (stat(semfile, &st) != 0) {
        ALT_LOG(alertlog::kInfo, "semaphore file(%s) not exist, now create it.", semfile);
        const int fd = open(semfile, O_WRONLY | O_CREAT | O_CLOEXEC, kMarkerMode);
        if (fd < 0) {
            ALT_LOG(alertlog::kError, "create semaphore file(%s) failed: %d", semfile, errno);
            return -1;
        }
        close(fd);
    }
    const key_t key = ftok(semfile, 'a');
    if (key == -1) {
        ALT_LOG(alertlog::kError, "get semaphore key failed: %d", errno);
        return -1;
    }
    int id = semget(key, 1, kSemMode);
    if (id >= 0) return id;
    id = semget(key, 1, IPC_CREAT | IPC_EXCL | kSemMode);
    if (id < 0) {
        if (errno == EEXIST) {
            // Another process created it meanwhile: only the creator sets the value.
            id = semget(key, 1, kSemMode);
            if (id >= 0) return id;
        }
        ALT_LOG(alertlog::kError, "create semaphore failed: %d", errno);
        return -1;
    }
    // A set made with IPC_CREAT starts at 0, so a process that finds it between semget and
    // SETVAL waits until the creator gives the value 1.
    union semun {
        int val;
    } arg{1};
    if (semctl(id, 0, SETVAL, arg) != 0) {
        ALT_LOG(alertlog::kError, "call semctl failed: %d", errno);
        return -1;
    }
    return id;
}

int lock_semaphore(int sema) {
    return sem_step(sema, -1, "lock semaphore failed: %d");
}

int unlock_semaphore(int sema) {
    return sem_step(sema, 1, "unlock semaphore failed: %d");
}

namespace alertlog {

SemSection::SemSection(const std::string& marker) {
    sem_ = get_semaphore(marker.c_str());
    if (sem_ < 0) {
        failure_ = 1;
        return;
    }
    if (lock_semaphore(sem_) != 0) {
        failure_ = 2;
        return;
    }
    held_ = true;
}

// Every reader and the writer pass the turn byte one at a time, so a waiting writer holds
// back the readers that come after it instead of waiting for a moment when none reads.
ViewLock::ViewLock(bool exclusive) {
    const std::string marker = cmd_dir_path("altview");
    if (mkdir_path(marker.c_str()) != 0) {
        ALT_LOG(kError, "call mkdir_path(%s) failed", marker.c_str());
        return;
    }
    Fd fd(open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.ok()) {
        ALT_LOG(kError, "open view lock file(%s) failed: %d", marker.c_str(), errno);
        return;
    }
    if (const int e = ofd_lock(fd.get(), F_WRLCK, kTurnByte); e != 0) {
        ALT_LOG(kError, "take view lock turn failed: %d", e);
        return;
    }
    const int e = ofd_lock(fd.get(), exclusive ? F_WRLCK : F_RDLCK, kViewByte);
    ofd_lock(fd.get(), F_UNLCK, kTurnByte);
    if (e != 0) {
        ALT_LOG(kError, "take view lock failed: %d", e);
        return;
    }
    fd_ = std::move(fd);
}

SemSection::~SemSection() {
    release();
}

bool SemSection::release() {
    if (!held_) return true;
    held_ = false;
    return unlock_semaphore(sem_) == 0;
}

}  // namespace alertlog
