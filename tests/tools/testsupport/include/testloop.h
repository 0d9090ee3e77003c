// Loop devices for unit tests: a sparse image file and a loop device over it, detached
// (with its read-only flag cleared) when the owner goes.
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
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    ~LoopDevice() { detach(); }

    const std::string& device() const { return device_; }
    // Detaches now (a test of a device that went away); idempotent.
    void detach() {
        if (device_.empty()) return;
        testproc::run({"/usr/sbin/blockdev", "--setrw", device_});
        testproc::run({"/usr/sbin/losetup", "-d", device_});
        device_.clear();
    }

  private:
    std::string device_;
};

}  // namespace testloop
