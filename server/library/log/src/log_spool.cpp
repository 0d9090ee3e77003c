// Sending over moxevent's UNIX socket without ever waiting on moxevent: a record the
// socket's queue has no room for, and every later record of the process, goes to the
// process's spool file until moxevent has taken and read that file (the layout and the
// hand-over are described in event_spool.h). Order is kept per process: while a spool is open,
// nothing of this process goes to the socket.
//
// One lock for the whole process, so that threads and handles share one spool and one
// order; it is taken around a fork (log_lib.cpp), and a child drops the spool it
// inherited, which belongs to its parent.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "event_spool.h"
#include "log_internal.h"

namespace {

std::mutex g_spool_lock;
// Read without the lock on every send: false lets a send go straight to the socket.
std::atomic<bool> g_spooling{false};

struct Spool {
    int fd = -1;
    pid_t pid = 0;
    size_t frames = 0;
    uint32_t lost = 0;
    bool header = false;
};
Spool g_spool;
// How long a spool file written to counts as a sign that moxevent is not reading.
constexpr time_t kRecentSpoolSec = 2;

// kept or counted: the record is dealt with; read: moxevent took the file and read it (or
// is reading it now), and what comes next goes to the socket again; full: the file is at
// its cap and the record waits until moxevent has taken it.
enum class Put { kept, counted, read, full };

bool write_header(const Spool& s) {
    EVENTC_SPOOL_HEADER header{};
    std::memcpy(header.magic, kSpoolMagic, sizeof header.magic);
    header.version = kSpoolVersion;
    header.lost = s.lost;
    return pwrite(s.fd, &header, sizeof header, 0) == ssize_t(sizeof header);
}

// moxevent unlinks a file, then reads it to its end and empties it under the lock, and
// delivers it before it receives anything more. So a file moxevent holds locked, or finds
// without a link and empty, has been read; one without a link but not yet empty will be
// read whole, with what is added to it now.
Put put(Spool& s, const EVENTC_LOG_INFO& rec) {
    if (flock(s.fd, LOCK_EX | LOCK_NB) != 0) return Put::read;
    Put result = Put::counted;
    struct stat st;
    if (fstat(s.fd, &st) != 0 || (st.st_nlink == 0 && st.st_size == 0)) {
        result = Put::read;
    } else if (!s.header && !write_header(s)) {
        ++s.lost;  // not even a header: the file holds nothing moxevent could read
    } else {
        s.header = true;
        if (s.frames >= kSpoolMaxFrames) {
            result = Put::full;
        } else {
            EVENTC_SPOOL_FRAME frame;
            frame.magic = kSpoolFrameMagic;
            frame.size = sizeof frame.info;
            frame.info = rec;
            const off_t at = off_t(sizeof(EVENTC_SPOOL_HEADER) + s.frames * sizeof frame);
            // A short write (a full disk) is overwritten by the next frame that fits.
            if (pwrite(s.fd, &frame, sizeof frame, at) == ssize_t(sizeof frame)) {
                ++s.frames;
                result = Put::kept;
            }
        }
        if (result == Put::counted) {
            ++s.lost;
            write_header(s);
        }
    }
    flock(s.fd, LOCK_UN);
    return result;
}

void drop(Spool& s) {
    if (s.fd >= 0) close(s.fd);
    s = Spool{};
    g_spooling.store(false, std::memory_order_release);
}

// A new file: pid and a monotonic stamp, so that a file a finished process left under
// the same pid is never reused.
bool start(Spool& s, const char* inspath) {
    const std::string dir = std::string(inspath) + EVENTC_SPOOLDIR;
    for (int attempt = 0; attempt < 4; ++attempt) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        char name[64];
        std::snprintf(name, sizeof name, "/%d.%lld%09ld", int(getpid()),
                      static_cast<long long>(now.tv_sec), now.tv_nsec);
        int fd =
            open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            s = Spool{fd, getpid(), 0, 0, false};
            g_spooling.store(true, std::memory_order_release);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

ssize_t send_now(LOGLIB_OBJ* h, const EVENTC_LOG_INFO* rec, int flags) {
    std::atomic_ref<int32_t> connected(h->connected);
    const auto* addr = reinterpret_cast<const sockaddr*>(&h->sockinfo);
    if (connected.load(std::memory_order_relaxed)) {
        ssize_t n = send(h->sock, rec, sizeof *rec, MSG_NOSIGNAL | flags);
        // ECONNREFUSED: the socket connected to has gone (moxevent ended or restarted);
        // the kernel has dropped the connection, and the path names the new one, if any.
        // ENOTCONN: another thread of the process met that first.
        if (n >= 0 || (errno != ECONNREFUSED && errno != ENOTCONN)) return n;
        connected.store(0, std::memory_order_relaxed);
    }
    ssize_t n = sendto(h->sock, rec, sizeof *rec, MSG_NOSIGNAL | flags, addr, h->addrlen);
    if (n >= 0) {
        const int saved = errno;
        if (connect(h->sock, addr, h->addrlen) == 0) connected.store(1, std::memory_order_relaxed);
        errno = saved;
    }
    return n;
}

// Whether a sender's spool lies in the folder, written to in the last seconds and not yet
// taken. moxevent watches the folder and takes a file as soon as it runs, and a sender
// spools only after a whole wait for room went by without moxevent reading: while such a
// file lies there, moxevent is still not reading, and another wait would only hold this
// sender up as long again. An older file is no sign of a stall now (it may be one that a
// moxevent unable to watch the folder leaves until its restart).
bool spool_waiting(const char* inspath) {
    const std::string dir = std::string(inspath) + EVENTC_SPOOLDIR;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    const time_t now = time(nullptr);
    bool found = false;
    while (const dirent* e = readdir(d)) {
        struct stat st;
        if (e->d_name[0] == '.' || fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        if (st.st_mtime <= now && now - st.st_mtime <= kRecentSpoolSec) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

}  // namespace

void log_spool_fork_lock() {
    g_spool_lock.lock();
}
void log_spool_fork_unlock() {
    g_spool_lock.unlock();
}

timeval log_spool_room_wait() {
    // A running moxevent makes room within this even on a loaded machine, so a sender is
    // paced by it as before and its lines reach the files about as soon as before; only a
    // moxevent that takes nothing for this long (stopped, or stalled) makes it spool, and
    // the senders after it, while that spool lies untaken, spool without waiting.
    return timeval{0, 50 * 1000};
}

ssize_t log_spool_send(LOGLIB_OBJ* h, const EVENTC_LOG_INFO* rec) {
    if (!g_spooling.load(std::memory_order_acquire)) {
        ssize_t n;
        while ((n = send_now(h, rec, MSG_DONTWAIT)) < 0 && errno == EINTR) {
        }
        if (n >= 0 || errno != EAGAIN) return n;
        // The queue is full: wait for room up to the socket's send time-out, unless another
        // sender's wait already ended in a spool that moxevent has not taken. A signal ends
        // such a wait with EINTR instead of restarting it.
        if (!spool_waiting(h->inspath)) {
            while ((n = send_now(h, rec, 0)) < 0 && errno == EINTR) {
            }
            if (n >= 0 || errno != EAGAIN) return n;
        }
    }
    std::lock_guard lk(g_spool_lock);
    if (g_spool.fd >= 0 && g_spool.pid != getpid()) drop(g_spool);
    // A file read at once (moxevent was quick) sends the record to the socket again; a
    // few rounds at most, then the record waits for room as a plain send would.
    for (int round = 0; round < 3; ++round) {
        if (g_spool.fd >= 0) {
            // A full spool is a moxevent far behind (or stopped) with a sender that never
            // pauses: the sender waits until the file is taken, as a full socket made it
            // wait before, rather than lose what it logs.
            Put put_result;
            while ((put_result = put(g_spool, *rec)) == Put::full) {
                timespec pause{0, 10 * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
            if (put_result != Put::read) return ssize_t(sizeof *rec);
            drop(g_spool);
        }
        ssize_t n = send_now(h, rec, MSG_DONTWAIT);
        if (n >= 0 || errno != EAGAIN) return n;
        // No spool directory (an older moxevent) or no room for a file: wait for room.
        if (!start(g_spool, h->inspath)) break;
    }
    // The send time-out ends each wait; this one lasts until there is room.
    ssize_t n;
    while ((n = send_now(h, rec, 0)) < 0 && (errno == EAGAIN || errno == EINTR)) {
    }
    return n;
}
