// Operating-system actions: halt and reboot through the shutdown command, and the kernel
// panic through the magic system-request files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "actctrl_local.h"

namespace actctrl {

int run_shell(const std::string& cmdline) {
    cs::ChildSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", cmdline};
    cs::ChildResult result = cs::run_child(spec);
    switch (result.end) {
        case cs::ChildEnd::exited:
            return (result.value & 0xff) << 8;
        case cs::ChildEnd::signalled:
            return result.value & 0x7f;
        default:
            return -1;
    }
}

}  // namespace actctrl

int actctrl_halt(void) {
    int status = actctrl::run_shell("/sbin/shutdown -h now");
    if (status != 0) ACTLOG(1, "system failed(%d).", status);
    return status;
}

int actctrl_reboot(void) {
    int status = actctrl::run_shell("/sbin/shutdown -r now");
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
