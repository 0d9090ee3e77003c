// Control calls on the NMP node itself: the installed driver's way, and the file-backed
// test build's (whose nodes are plain files, so every call fails as on a node without the
// driver).
#include <fcntl.h>
#include <sys/ioctl.h>

#include "mdfunc_driver.h"

namespace mdfunc::driver {

bool open_device(const char* path, Device& device) {
    device.fd.reset(open(path, O_RDWR | O_CLOEXEC));
    return static_cast<bool>(device.fd);
}

int control(const Device& device, unsigned cmd, void* record, size_t, std::span<const int>) {
    return ioctl(device.fd.get(), cmd, record);
}

int control_fd(int fd, unsigned cmd, void* record, size_t) {
    return ioctl(fd, cmd, record);
}

}  // namespace mdfunc::driver
