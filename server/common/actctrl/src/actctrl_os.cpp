// Operating-system actions: halt and reboot through the shutdown command, and the kernel
// panic through the magic system-request files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "actctrl_local.h"
#include "cs_run.h"

namespace actctrl {

int shutdown_status(const char* cmdline) {
    cs::ChildResult result = cs::run_shell(cmdline);
    return result.wait_status;
}

}  // namespace actctrl

int actctrl_halt(void) {
    int status = actctrl::shutdown_status("/sbin/shutdown -h now");
    if (status != 0) ACTLOG(1, "system failed(%d).", status);
    return status;
}

int actctrl_reboot(void) {
    int status = actctrl::shutdown_status("/sbin/shutdown -r now");
    if (status != 0) ACTLOG(1, "system failed(%d).", status);
    return status;
}

int actctrl_sysrq(void) {
    int fd = open("/proc/sys/kernel/sysrq", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        ACTLOG(1, "open failed.(errno=%d)", errno);
        return 99;
    }
    // The write results are not judged: the trigger below either ends the server or not.
    (void)!write(fd, "1", 1);
    close(fd);
    fd = open("/proc/sysrq-trigger", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        ACTLOG(1, "open failed.(errno=%d)", errno);
        return 99;
    }
    (void)!write(fd, "c", 1);
    close(fd);
    return 0;
}
