// Setting and reading devices: one target at a time, each in a worker thread the main
// thread waits for up to the time-out. A worker that misses it is abandoned, not
// cancelled (cancelling unwinds through the C++ runtime mid-call): it prints and traces
// nothing once abandoned, and owns what it touches, so it can finish later without harm.
// It stays detached by design: an open or ioctl of a dead device may never return, and
// the run ends by its time-out all the same.
#include <fcntl.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cmdcommon.h"
#include "roset.h"

namespace {

using clock = std::chrono::steady_clock;

// What the main thread and one worker share; the last owner frees it.
struct Handoff {
    std::mutex lock;
    std::condition_variable done_cv;
    bool thend = false;      // the worker's last act
    bool abandoned = false;  // the main thread gave up waiting
    roset_target target{};
};

// The worker's trace, dropped once the main thread gave up: the trace is closed then.
#define LIVE_TRACE(h, level, ...)                            \
    do {                                                     \
        std::lock_guard<std::mutex> live_hold((h).lock);     \
        if (!(h).abandoned) CMD_TRACE((level), __VA_ARGS__); \
    } while (0)

std::string tail(const roset_target& t, const char* skipped_disktype = nullptr) {
    if (t.rscname[0] != '\0') {
        if (skipped_disktype != nullptr)
            return std::string(" (") + skipped_disktype + " " + t.rscname + ")\n";
        return std::string(" (") + t.rscname + ")\n";
    }
    return t.scope == ROSET_SCOPE_LOCKOUT ? " (lockout)\n" : "\n";
}

void print_line(const roset_target& t, const char* head, const std::string& end) {
    std::printf("%s : %s%s", t.devname, head, end.c_str());
    std::fflush(stdout);
}

// 0, 80 for a path that cannot name a device, or 255; the descriptor in `fd`.
int open_device(Handoff& h, int* fd) {
    const roset_target& t = h.target;
    if (t.devname[0] != '/') {
        LIVE_TRACE(h, 1, "invalid argument : device=%s is invalid.", t.devname);
        return 80;
    }
    *fd = ::open(t.devname, O_RDONLY | O_CLOEXEC);
    if (*fd < 0) {
        LIVE_TRACE(h, 1, "open(%s) failed(err:%d).", t.devname, errno);
        return CMD_ERR_INTERNAL;
    }
    return 0;
}

int rosetdisk(Handoff& h) {
    const roset_target& t = h.target;
    if (t.devname[0] != '/') return open_device(h, nullptr);
    if (t.roflag != 0 && t.roflag != 1) {
        LIVE_TRACE(h, 1, "invalid roflag : %d", t.roflag);
        return CMD_ERR_INTERNAL;
    }
    LIVE_TRACE(h, 4, "%s roflag : %s", t.devname, t.roflag == 1 ? "RO" : "RW");
    int fd = -1;
    if (int rc = open_device(h, &fd); rc != 0) return rc;
    int flag = t.roflag;
    int rc = ::ioctl(fd, BLKROSET, &flag);
    int err = errno;
    ::close(fd);
    if (rc != 0) {
        LIVE_TRACE(h, 1, "ioctl(%s,BLKROSET,%d) failed(%d,err:%d).", t.devname, t.roflag, rc, err);
        return CMD_ERR_INTERNAL;
    }
    LIVE_TRACE(h, 4, "ioctl(%s,BLKROSET,%d) success.", t.devname, t.roflag);
    return 0;
}

int rogetdisk(Handoff& h, int* flag) {
    const roset_target& t = h.target;
    int fd = -1;
    if (int rc = open_device(h, &fd); rc != 0) return rc;
    int rc = ::ioctl(fd, BLKROGET, flag);
    int err = errno;
    ::close(fd);
    if (rc != 0) {
        LIVE_TRACE(h, 1, "ioctl(%s,BLKROGET) failed(%d,err:%d).", t.devname, rc, err);
        return CMD_ERR_INTERNAL;
    }
    LIVE_TRACE(h, 4, "ioctl(%s,BLKROGET) success.", t.devname);
    return 0;
}

// Ends the worker: its line only while the main thread still waits for it.
void report(Handoff& h, const char* head) {
    std::lock_guard<std::mutex> hold(h.lock);
    if (!h.abandoned) print_line(h.target, head, tail(h.target));
    h.thend = true;
    h.done_cv.notify_all();
}

void setthdisk(std::shared_ptr<Handoff> h) {
    {
        std::lock_guard<std::mutex> hold(h->lock);
        if (h->abandoned) return;
    }
    const int result = rosetdisk(*h);
    {
        std::lock_guard<std::mutex> hold(h->lock);
        h->target.result = result;
    }
    report(*h, h->target.result != 0 ? "failed" : "succeeded");
}

void getthdisk(std::shared_ptr<Handoff> h) {
    {
        std::lock_guard<std::mutex> hold(h->lock);
        if (h->abandoned) return;
    }
    int flag = 0;
    const int result = rogetdisk(*h, &flag);
    {
        std::lock_guard<std::mutex> hold(h->lock);
        h->target.result = result;
    }
    const char* head = result != 0 ? "get status failed"
                       : flag == 0 ? "rw"
                       : flag == 1 ? "ro"
                                   : "??";
    report(*h, head);
}

bool is_volume_manager(const char* disktype) {
    return strcasecmp(disktype, "vxvm") == 0 || strcasecmp(disktype, "lvm") == 0;
}

}  // namespace

int mkth(roset_target* t) {
    if (t->rscname[0] != '\0' && t->devname[0] == '\0') {
        if (int rc = getrscinfo(t); rc != 0) return rc;
    }
    if (t->op == ROSET_OP_SET && t->rscname[0] != '\0') {
        int rc = chk_fop(t->rscname);
        if (rc == ROSET_NOT_STARTABLE) {
            CMD_TRACE(4, "not execute ioctl(%s).", t->devname);
            print_line(*t, "ignore", tail(*t));
            std::printf("%*sThis server is not exist in \"Servers Which Can Be Started\".\n",
                        static_cast<int>(std::strlen(t->devname) + 3), "");
            std::fflush(stdout);
            return 0;
        }
        if (rc != 0) return rc;
    }
    if (is_volume_manager(t->disktype)) {
        CMD_TRACE(4, "not execute ioctl(%s).", t->devname);
        print_line(*t, "ignore", tail(*t, t->disktype));
        return 0;
    }

    auto h = std::make_shared<Handoff>();
    h->target = *t;
    // Reached at once: the worker must not act on a device the run reports as timed out.
    h->abandoned = roset_timeout <= 0;
    CMD_TRACE(8, "thread start. (timeout:%d)", roset_timeout);
    const auto started = clock::now();
    try {
        std::thread(t->op == ROSET_OP_SET ? setthdisk : getthdisk, h).detach();
    } catch (const std::system_error& e) {
        CMD_TRACE(1, "thread create failed(err:%d).", e.code().value());
        return CMD_ERR_INTERNAL;
    }
    std::unique_lock<std::mutex> hold(h->lock);
    if (roset_timeout > 0) {
        h->done_cv.wait_until(hold, started + std::chrono::seconds(roset_timeout),
                              [&] { return h->thend; });
    }
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started).count();
    CMD_TRACE(8, "thread waste time:%d.%03d", static_cast<int>(waited / 1000),
              static_cast<int>(waited % 1000 / 10 * 10));
    if (!h->thend || h->abandoned) {
        CMD_TRACE(1, "thread timeout.");
        h->abandoned = true;
        t->result = CMD_ERR_TIMEOUT;
        return CMD_ERR_TIMEOUT;
    }
    t->result = h->target.result;
    return t->result;
}

int mkth_all(roset_target* t) {
    int count = 0;
    int rc = t->scope == ROSET_SCOPE_ALL ? getrscinfo_all(nullptr, &count)
                                         : xml_getlockdev(nullptr, 0, &count);
    if (rc != 0) return rc;
    CMD_TRACE(4, "total   : %d", count);
    if (count == 0) {
        CMD_TRACE(4, "no target device in config.");
        return 0;
    }
    std::vector<roset_target> targets(static_cast<size_t>(count));
    int filled = count;
    rc = t->scope == ROSET_SCOPE_ALL ? getrscinfo_all(&targets, &filled)
                                     : xml_getlockdev(targets.data(), count, &filled);
    if (rc != 0) return rc;
    bool failed = false;
    for (auto& each : targets) {
        each.op = t->op;
        each.roflag = t->roflag;
        CMD_TRACE(4, "### Execute mkth(%s) ###", each.devname);
        each.result = mkth(&each);
        if (each.result != 0) {
            CMD_TRACE(1, "-> mkth(%s) failed(%d).", each.devname, each.result);
            failed = true;
        } else {
            CMD_TRACE(4, "-> mkth(%s) success.", each.devname);
        }
    }
    return failed ? 83 : 0;
}
