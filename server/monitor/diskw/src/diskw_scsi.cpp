// The three SCSI requests of the TUR checks. The kernel's by default; tests put a stand-in
// in their place, since no SCSI disk or generic driver is at hand where they run.
#include <sys/ioctl.h>

#include <atomic>

#include "diskw.h"

namespace {

// The legacy TEST UNIT READY request number. It takes no argument, but the kernel may
// read a third one: pass a null one, never an unset one.
constexpr unsigned long kTestUnitReady = 2;

int kernel_tur(int fd) {
    return ioctl(fd, kTestUnitReady, nullptr);
}

int kernel_version(int fd, int* version) {
    return ioctl(fd, SG_GET_VERSION_NUM, version);
}

int kernel_sg_io(int fd, sg_io_hdr_t* hdr) {
    return ioctl(fd, SG_IO, hdr);
}

constexpr DiskwScsi kKernel{kernel_tur, kernel_version, kernel_sg_io};
std::atomic<const DiskwScsi*> current{&kKernel};

}  // namespace

const DiskwScsi& diskw_scsi() {
    return *current.load();
}

void diskw_set_scsi(const DiskwScsi* ops) {
    current.store(ops != nullptr ? ops : &kKernel);
}
