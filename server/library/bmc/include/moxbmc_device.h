// The IPMI device as libmoxbmc sees it: open, close, the driver's control calls and a wait
// for readability. By default these are the kernel driver's; a test installs a stand-in
// BMC of its own here, so every byte the library sends can be seen and every answer,
// interruption and failure scripted.
#pragma once

#include "mox_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BMC_IPMI_DEVICE {
    // As open(2): a descriptor, or -1 with errno set.
    int (*open_dev)(const char* path, int flags);
    // As close(2).
    int (*close_dev)(int fd);
    // As ioctl(2) with IPMICTL_SEND_COMMAND (struct ipmi_req*) or
    // IPMICTL_RECEIVE_MSG_TRUNC (struct ipmi_recv*).
    int (*ioctl_dev)(int fd, unsigned long request, void* arg);
    // Waits without a time-out until fd is readable: like select(2) on one descriptor, the
    // number of ready descriptors or -1 with errno; *readable tells whether fd is readable.
    int (*wait_dev)(int fd, int* readable);
} BMC_IPMI_DEVICE;

#ifdef __cplusplus
}
#endif

// Installs a device; null restores the kernel driver.
MOX_API void bmc_set_ipmi_device(const BMC_IPMI_DEVICE* device);

// A stop descriptor for the calling thread's waits: once it is readable, a wait for the
// BMC's answer ends at once with ECANCELED (the request then fails with its wait code), so
// a thread whose owner stopped waiting for it ends and can be joined. -1 (the default) for
// none. A device's wait_dev polls it beside the device (bmc_wait_stop_fd).
MOX_API void bmc_set_wait_stop_fd(int fd);
MOX_API int bmc_wait_stop_fd(void);
