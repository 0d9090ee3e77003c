// Taking spool files. A file is unlinked, then read to its end and emptied under its lock:
// its sender goes back to the socket only once it finds the file without a link and empty,
// so nothing it sends later can reach the daemon before what the file held. A file whose
// sender holds the lock (preempted or stopped in its write) waits in `unread_`; its sender
// meanwhile goes on writing into it, and it is read on a later turn, before any receive.
#include "event_take.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <utility>

#include "cs.h"
#include "event_spool.h"

namespace {

constexpr size_t kMostBytes =
    sizeof(EVENTC_SPOOL_HEADER) + kSpoolMaxFrames * sizeof(EVENTC_SPOOL_FRAME);

// What the file's sender could not keep, as an error line of the module of its last
// record, in that process's name.
void deliver_loss(const EVENTC_LOG_INFO& last, uint32_t lost, const event_deliver& deliver) {
    EVENTC_LOG_INFO rec{};
    std::memcpy(rec.magicno, last.magicno, sizeof rec.magicno);
    std::memcpy(rec.version, last.version, sizeof rec.version);
    std::memcpy(rec.type, last.type, sizeof rec.type);
    rec.pid = last.pid;
    rec.tid = last.pid;
    rec.dest = int32_t(htonl(EVENTC_REQ_LOCAL));
    rec.destinfo.local.loglevel = int32_t(htonl(1));
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    std::snprintf(rec.destinfo.local.msg, sizeof rec.destinfo.local.msg,
                  "E %02d/%02d/%02d %02d:%02d:%02d.%03ld[%05d:     ]%-15s %-15s "
                  "%u log records of this process were lost: its spool was full\n",
                  local.tm_year % 100, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec, now.tv_nsec / 1000000, int(ntohl(uint32_t(last.pid))), "moxevent",
                  "spool", lost);
    event_sender self;
    self.known = true;
    self.uid = 0;
    deliver(rec, self);
}

}  // namespace

bool event_spool::open(const std::string& instpath) {
    const std::string path = instpath + (EVENTC_SPOOLDIR + 1);
    const std::string parent = path.substr(0, path.rfind('/'));
    cs_mkdir(parent.c_str(), nullptr);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    cs::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    // Whatever mode it was left with: only its owner may put files there.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) return false;
    cs::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch ||
        ::inotify_add_watch(watch.get(), path.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0)
        return false;
    dir_ = std::move(dir);
    watch_ = std::move(watch);
    look_ = true;  // for what is there already
    return true;
}

bool event_spool::due() {
    if (!watch_) return false;
    bool arrived = false;
    alignas(inotify_event) char events[4096];
    while (::read(watch_.get(), events, sizeof events) > 0) arrived = true;
    return arrived || std::exchange(look_, false);
}

std::vector<std::string> event_spool::list() const {
    std::vector<std::string> names;
    if (!dir_) return names;
    int fd = ::dup(dir_.get());
    if (fd < 0) return names;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return names;
    }
    ::rewinddir(d);
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

void event_spool::take(const std::vector<std::string>& names, const event_deliver& deliver) {
    for (const auto& name : names) {
        cs::UniqueFd fd(
            ::openat(dir_.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        bool file = fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
        ::unlinkat(dir_.get(), name.c_str(), file || !fd ? 0 : AT_REMOVEDIR);
        // A second link would be a file of someone else's, not a sender's spool.
        if (file && st.st_nlink == 1) unread_.push_back({std::move(fd), st.st_uid, false});
    }
    retry(deliver);
}

namespace {

// A sender holds the lock only for one frame's write: a few short tries find it free
// unless the sender is stopped or preempted in that write.
bool lock_soon(int fd) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        timespec pause{0, 100 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    return false;
}

}  // namespace

void event_spool::retry(const event_deliver& deliver) {
    for (auto it = unread_.begin(); it != unread_.end();) {
        // Later turns try once: a sender stopped in its write must not slow every turn.
        bool locked =
            it->tried ? ::flock(it->fd.get(), LOCK_EX | LOCK_NB) == 0 : lock_soon(it->fd.get());
        it->tried = true;
        if (!locked) {
            ++it;
            continue;
        }
        read_out(*it, deliver);
        it = unread_.erase(it);
    }
}

// Called with the file locked; unlocks it once it is read and emptied (the empty file
// tells its sender to use the socket again), then delivers what it held.
void event_spool::read_out(taken_file& file, const event_deliver& deliver) {
    std::vector<uint8_t> bytes;
    struct stat st;
    if (::fstat(file.fd.get(), &st) == 0)
        bytes.resize(std::min<size_t>(size_t(std::max<off_t>(st.st_size, 0)), kMostBytes));
    size_t have = 0;
    while (have < bytes.size()) {
        ssize_t n = ::pread(file.fd.get(), bytes.data() + have, bytes.size() - have, off_t(have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += size_t(n);
    }
    bytes.resize(have);
    if (::ftruncate(file.fd.get(), 0) != 0)
        ::syslog(LOG_ERR, "spool file of a sender could not be emptied (errno=%d)", errno);
    ::flock(file.fd.get(), LOCK_UN);
    event_sender sender;
    sender.known = true;
    sender.uid = file.owner;
    EVENTC_LOG_INFO last{};
    bool any = false;
    uint32_t lost = 0;
    event_spool_parse(
        bytes,
        [&](const EVENTC_LOG_INFO& frame) {
            last = frame;
            any = true;
            EVENTC_LOG_INFO rec = frame;
            deliver(rec, sender);
        },
        lost);
    if (lost == 0) return;
    if (any)
        deliver_loss(last, lost, deliver);
    else  // not one record kept: no module to write to
        ::syslog(LOG_ERR, "%u log records of one process were lost: its spool was full", lost);
}

int event_socket_queue_bound() {
    std::ifstream in("/proc/sys/net/unix/max_dgram_qlen");
    int qlen = 0;
    // The kernel lets one datagram more in than the setting says.
    if (in >> qlen && qlen >= 0 && qlen < (1 << 20)) return qlen + 1;
    return 1 << 16;
}
