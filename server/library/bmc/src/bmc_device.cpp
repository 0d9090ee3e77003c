// The kernel driver behind the device interface, and the switch to a stand-in.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "bmc_log.h"

namespace {

int kernel_open(const char* path, int flags) {
    return ::open(path, flags | O_CLOEXEC);
}
int kernel_close(int fd) {
    return ::close(fd);
}
int kernel_ioctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}

thread_local int wait_stop_fd = -1;

// poll rather than select: a descriptor above FD_SETSIZE must not overrun an fd_set.
int kernel_wait(int fd, int* readable) {
    struct pollfd pfd[2] = {{fd, POLLIN, 0}, {wait_stop_fd, POLLIN, 0}};
    const int rc = ::poll(pfd, wait_stop_fd >= 0 ? 2 : 1, -1);
    *readable = rc > 0 && (pfd[0].revents & POLLIN) != 0;
    if (rc > 0 && !*readable && (pfd[1].revents & POLLIN) != 0) {
        errno = ECANCELED;
        return -1;
    }
    return rc;
}

constexpr BMC_IPMI_DEVICE kKernel = {kernel_open, kernel_close, kernel_ioctl, kernel_wait};
std::atomic<const BMC_IPMI_DEVICE*> current{&kKernel};

}  // namespace

namespace bmc {
const BMC_IPMI_DEVICE& device() {
    return *current.load();
}
}  // namespace bmc

MOX_API void bmc_set_ipmi_device(const BMC_IPMI_DEVICE* device) {
    current.store(device != nullptr ? device : &kKernel);
}

MOX_API void bmc_set_wait_stop_fd(int fd) {
    wait_stop_fd = fd;
}

MOX_API int bmc_wait_stop_fd(void) {
    return wait_stop_fd;
}
