// Loop devices for unit tests: a sparse image file and a loop device over it, detached
// (with its read-only flag cleared) when the owner goes. The device is the host's: it is
// found and bound in one call, and held open with auto-clear set, so that the kernel
// detaches it even when the test dies without its destructors (a crash, ctest's time-out):
// its image lay in the sandbox's /tmp, and nothing could tell the device apart afterwards.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "testproc.h"

namespace testloop {

class LoopDevice {
  public:
    // An image of `bytes` at `image` (created) under a loop device with that sector size;
    // device() is empty when losetup failed.
    LoopDevice(const std::string& image, long bytes, int sector = 512) {
        const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const bool sized = ftruncate(fd, bytes) == 0;
        close(fd);
        if (!sized) return;
        // Found and bound in one call: other tests attach devices meanwhile.
        testproc::Output o = testproc::run_output({"/usr/sbin/losetup", "--find", "--show",
                                                   "--sector-size", std::to_string(sector), image});
        if (o.exit != 0) return;
        while (!o.out.empty() && o.out.back() == '\n') o.out.pop_back();
        device_ = o.out;
        // The read-only flag belongs to the block device and outlives a detach: a device
        // whose earlier holder died with it set would otherwise come back read-only.
        testproc::run({"/usr/sbin/blockdev", "--setrw", device_});
        // Detaching a device that is open only sets its auto-clear flag: the kernel
        // detaches it at the last close, at the latest when this process ends.
        hold_ = open(device_.c_str(), O_RDONLY | O_CLOEXEC);
        if (hold_ >= 0) testproc::run({"/usr/sbin/losetup", "-d", device_});
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    ~LoopDevice() { detach(); }

    const std::string& device() const { return device_; }
    // Detaches now (a test of a device that went away); idempotent.
    void detach() {
        if (device_.empty()) return;
        testproc::run({"/usr/sbin/blockdev", "--setrw", device_});
        // Once the hold is closed the device may be detached and bound again by another
        // test at once: never detach it by name after that.
        if (hold_ >= 0) {
            close(hold_);
            hold_ = -1;
        } else {
            testproc::run({"/usr/sbin/losetup", "-d", device_});
        }
        device_.clear();
    }

  private:
    std::string device_;
    int hold_ = -1;
};

}  // namespace testloop
