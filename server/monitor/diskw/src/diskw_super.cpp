// The phase flag, the message buffer and the supervision of a check's worker thread: the
// main thread waits in one-second steps up to the effective time-out and, when the worker is
// still in a phase, gives it up (left to the process's exit), names the phase in the message
// and the run ends at once.
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "diskw.h"

#include "cs_io.h"
#include "cs_text.h"
std::atomic<int> toflag{0};
std::atomic<int> thend{0};
int diskfullerr = 1;
int bindflag = 0;
char inspath[1024] = "";

namespace {

std::mutex msg_lock;
char shmbuf[128] = "";
bool abandoned = false;
thread_local bool is_worker = false;

void vmsg(const char* fmt, va_list ap) {
    std::lock_guard<std::mutex> g(msg_lock);
    if (is_worker && abandoned) return;
    std::vsnprintf(shmbuf, sizeof shmbuf, fmt, ap);
}

struct WorkerStart {
    void* (*worker)(void*);
    DISKW_INFO* record;
};

void* worker_entry(void* arg) {
    is_worker = true;
    auto* w = static_cast<WorkerStart*>(arg);
    return w->worker(w->record);
}

}  // namespace

void diskw_msg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vmsg(fmt, ap);
    va_end(ap);
}

void diskw_status(int status) {
    diskw_msg("Internal error. (status=%d)", status);
}

std::string diskw_message() {
    std::lock_guard<std::mutex> g(msg_lock);
    return shmbuf;
}

void diskw_clear_message() {
    std::lock_guard<std::mutex> g(msg_lock);
    shmbuf[0] = '\0';
    abandoned = false;
}

void diskw_abandon(const std::string& text) {
    std::lock_guard<std::mutex> g(msg_lock);
    abandoned = true;
    cs::copy_field(shmbuf, text);
}

bool diskw_abandoned() {
    std::lock_guard<std::mutex> g(msg_lock);
    return abandoned;
}

int diskw_wait_tout(int seconds) {
    for (int slept = 0; slept < seconds; ++slept) {
        // A second in tenths, so that a worker done early ends the wait early; the count
        // stays that of whole seconds.
        for (int tenth = 0; tenth < 10; ++tenth) {
            usleep(100000);
            if (toflag.load() == kFinished) return slept;
        }
    }
    return seconds;
}

int diskw_supervise(DISKW_INFO* p, void* (*worker)(void*), const Supervision& s) {
    // Static: a worker given up and not joined may still read them until the process ends.
    static pthread_attr_t attr;
    static pthread_t th;
    static WorkerStart start;
    start = {worker, p};
    toflag.store(0);
    if (int r = pthread_attr_init(&attr); r != 0) {
        if (s.kind == SuperKind::char_read)
            TR(1, "pthread_attr_init() failed. (ret=%d) return(%d) (err=%d)", r, 30, r);
        else
            TR(1, "pthread_attr_init() failed. (ret=%d) return(%d)", r, 30);
        diskw_status(30);
        return 30;
    }
    if (int r = pthread_create(&th, &attr, worker_entry, &start); r != 0) {
        if (s.kind == SuperKind::char_read)
            TR(1, "pthread_create() failed. (ret=%d) return(%d) (err=%d)", r, 31, r);
        else
            TR(1, "pthread_create() failed. (ret=%d) return(%d)", r, 31);
        diskw_status(31);
        pthread_attr_destroy(&attr);
        return 31;
    }
    const int waited = diskw_wait_tout(p->timeout);
    if (waited < p->timeout) {
        if (s.kind == SuperKind::tur_legacy)
            TR(4, "Not TO(%d)", waited);
        else if (s.kind == SuperKind::char_read)
            TR(4, "%d sec passed. Not timeout.", waited);
        else
            TR(4, "Not to.(%d)", waited);
    } else if (const int flag = toflag.load(); flag != kFinished) {
        const PhaseTimeout* hit = nullptr;
        for (const PhaseTimeout& ph : s.phases)
            if (ph.phase == flag) hit = &ph;
        TR(1, "%s (toflag=%d)", hit != nullptr ? hit->error_line : "Timeout in internal process.",
           flag);
        // A check hanging in the kernel (a read of a dead disk) may never return, and
        // nothing can stop it there: the worker is left to the process's exit, which follows
        // at once. Given up, it writes no message; what else it touches is its own record and
        // the statics above.
        pthread_detach(th);
        if (hit == nullptr) {
            diskw_abandon("Internal error. (status=23)");
            return 23;
        }
        diskw_abandon(std::string(hit->message) + s.subject);
        return hit->result;
    }
    void* ret = nullptr;
    if (int r = pthread_join(th, &ret); r != 0) {
        if (s.kind == SuperKind::io)
            TR(1, "pthread_join failed. (ret=%d) return(%d).", r, 34);
        else if (s.kind == SuperKind::char_read)
            TR(1, "pthread_join() failed. (ret=%d) return(%d) (err=%d)", r, 34, r);
        else
            TR(1, "pthread_join() failed. (ret=%d) return(%d).", r, 34);
        diskw_status(34);
        return 34;
    }
    if (int r = pthread_attr_destroy(&attr); r != 0)
        TR(2, "pthread_attr_destroy() failed. (ret=%d) ignore.", r);
    return static_cast<int>(reinterpret_cast<intptr_t>(ret));
}

int diskw_read_buf(int fd, char* buf, int64_t len, const char* dev) {
    // The end of the device ends the read early without an error.
    const cs::IoOutcome in = cs::read_exact(fd, buf, static_cast<size_t>(len));
    if (in.result == cs::IoResult::Failed) {
        TR(1, "read() failed. (errno=%d)", in.error);
        toflag.store(kFinished);
        diskw_msg("Read was failed. (err=%d)  Device=%s", in.error, dev);
        return 16;
    }
    return 0;
}

namespace {

int write_loop(int fd, const char* buf, int64_t len, const char* name, bool file) {
    if (const cs::IoOutcome out = cs::write_all(fd, buf, static_cast<size_t>(len)); !out.ok()) {
        const int e = out.error;
        if (file && e == ENOSPC && diskfullerr == 0) {
            TR(2, "ignored disk full error.");
            diskw_msg("Ignored disk full error.");
            return 100;
        }
        TR(1, "write() failed. (errno=%d)", e);
        toflag.store(kFinished);
        if (file)
            diskw_msg("Write was failed. (err=%d)  File=%s", e, name);
        else
            diskw_msg("Write was failed. (err=%d)  Device=%s", e, name);
        return 18;
    }
    return 0;
}

}  // namespace

int diskw_write_buf(int fd, const char* buf, int64_t len, const char* dev) {
    return write_loop(fd, buf, len, dev, false);
}

int diskw_filewrite_buf(int fd, const char* buf, int64_t len, const char* file) {
    return write_loop(fd, buf, len, file, true);
}

int diskw_get_secsize(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TR(1, "open(%s) failed. (errno=%d)", path, errno);
        return -1;
    }
    int32_t size = 0;
    const int r = ioctl(fd, BLKSSZGET, &size);
    const int e = errno;
    close(fd);
    if (r != 0) {
        TR(1, "ioctl(%s) failed. (errno=%d)", path, e);
        return -1;
    }
    return size;
}
