// The kernel's software watchdog: loaded with the effective time-out as its margin, opened,
// fed once per cycle; a ratio change unloads it and sets it up again with the new time-out.
#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "userw.h"

namespace {

int sys_open(const char* path, int flags) {
    return open(path, flags | O_CLOEXEC);
}
int sys_ioctl(int fd, unsigned long request, void* record, size_t) {
    return ioctl(fd, request, record);
}
int sys_close(int fd) {
    return close(fd);
}
long sys_write(int fd, const void* data, size_t size) {
    return write(fd, data, size);
}
const ACTCTRL_DEVOPS sys_ops{sys_open, sys_ioctl, sys_close, sys_write};
// Device calls go through this pointer, so a table set with userw_set_devops() takes effect at the
// next call. Only the pointer is kept: the table must outlive its use.
const ACTCTRL_DEVOPS* g_dev = &sys_ops;

constexpr const char* kDevice = "/dev/watchdog";

struct Softdog : UserwMethod {
    const USERW_INFO* p;
    int fd = -1;
    explicit Softdog(const USERW_INFO* info) : p(info) { word = "softdog"; }

    // A refused feed gives 99 when fatal is set, as for the first feed in arm(), and -1 when
    // keepalive() asks during the cycle.
    int ping(bool fatal) {
        UTR(8, "ioctl(WDIOC_KEEPALIVE)...");
        // The driver reads nothing from the argument: no record bytes to keep.
        int dummy = 0;
        if (g_dev->ioctl(fd, WDIOC_KEEPALIVE, &dummy, 0) != 0) {
            UTR(2, "ioctl(WDIOC_KEEPALIVE) failed. (errno=%d)", errno);
            return fatal ? 99 : -1;
        }
        UTR(8, "ioctl(WDIOC_KEEPALIVE) successed.");
        return 0;
    }
    int keepalive() override { return ping(false); }

    // Steps 1-5 of the start: 0, or the status the method ends with.
    int arm(int r) {
        // Halt mode ignores the ratio: a timeout of 90 stays 90. In monitor mode a ratio of 2
        // makes it 180, which an sdmaxtime of 120 then cuts to 120; an sdmaxtime of 0 means no
        // cap.
        ratio = watchflag == 1 ? 0 : r;
        te = watchflag == 1 ? p->timeout : p->timeout * r;
        const int uncapped = te;
        UTR(4, "ratio: %d, timeout: %d", ratio, te);
        if (watchflag == 0 && p->sdmaxtime != 0 && te > p->sdmaxtime) {
            UTR(4, "timeout is more than maxto(%d)", uncapped);
            te = p->sdmaxtime;
        }
        if (userw_wd_init(p, te) != 0) {
            UTR(1, "userw_wd_init() failed. return(%d)", 1);
            return 1;
        }
        // fd is -1 on entry, also after disarm(), so an openrty of 0 skips the loop and ends in
        // status 99.
        for (int i = 0; i < p->openrty; ++i) {
            UTR(4, "open(%s, O_RDWR)...", kDevice);
            fd = g_dev->open(kDevice, O_RDWR);
            if (fd >= 0) {
                UTR(4, "open(%s, O_RDWR) succeeded.", kDevice);
                break;
            }
            UTR(1, "open failed, retry. (errno=%d)", errno);
            sleep(1);
        }
        if (fd < 0) {
            UTR(1, "open(%s, O_RDWR) failed. (errno=%d)", kDevice, errno);
            return 99;
        }
        // The Linux watchdog interface takes a written 'V' as leave to stop the timer at close.
        // Later feeds use ioctl, not write, so they do not withdraw it before disarm() closes the
        // device.
        if (p->fnowayout == 0) {
            const long n = g_dev->write(fd, "VVVVV", 5);
            if (n != 5) {
                if (n < 0 && errno == EINTR)
                    UTR(2, "write() failed. (errno=EINTR)");
                else
                    UTR(2, "write() failed. (errno=%d, size=%d)", errno, static_cast<int>(n));
            }
        }
        // Opening the device has already started the timer, so halt mode needs no first feed.
        if (watchflag == 1) return 0;
        return ping(true);
    }
    // The descriptor goes first, because an open device keeps its module in use. Resetting fd lets
    // arm() start afresh and prevents a second close.
    void disarm() {
        if (fd >= 0) {
            g_dev->close(fd);
            fd = -1;
        }
        userw_wd_term(p);
    }
    void ratio_step(int r) override {
        UTR(4, "ratio change:ratio=%d", r);
        disarm();
        // ratio_step() returns nothing, so a failed restart is handed on through ended and
        // end_status.
        if (int status = arm(r); status != 0) {
            ended = true;
            end_status = status;
        }
    }
};

}  // namespace

void userw_set_devops(const ACTCTRL_DEVOPS* ops) {
    g_dev = ops != nullptr ? ops : &sys_ops;
}

const ACTCTRL_DEVOPS* userw_devops() {
    return g_dev;
}

int userw_watchdog(USERW_INFO* p) {
    Softdog m(p);
    int ratio = 0;
    int period = 0;
    if (watchflag == 0) userw_shmcm_getratio(&ratio, &period);
    int result = m.arm(ratio);
    // A module that could not be loaded is not unloaded.
    if (result == 1) return 1;
    // Status 99 arises after the module was set up, so it skips the wait or cycle but still
    // reaches disarm().
    if (result == 0) {
        if (watchflag == 1) {
            userw_halt_wait(p);
        } else {
            result = userw_cycle(p, m);
        }
    }
    m.disarm();
    UTR(4, "return(%d)", result);
    return result;
}
