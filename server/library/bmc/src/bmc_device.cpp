// The kernel driver behind the device interface, and the switch to a stand-in.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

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

// poll rather than select: a descriptor above FD_SETSIZE must not overrun an fd_set.
int kernel_wait(int fd, int* readable) {
    struct pollfd pfd = {fd, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, -1);
    *readable = rc > 0 && (pfd.revents & POLLIN) != 0;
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
