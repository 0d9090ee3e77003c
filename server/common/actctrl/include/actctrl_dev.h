// The device calls of the watchdog and keepalive drivers (open, ioctl, write, close of their
// nodes), replaceable as a whole so tests can stand in for the kernel drivers.
#pragma once

#include <stddef.h>

#include "mox_export.h"

typedef struct ACTCTRL_DEVOPS {
    int (*open)(const char* path, int flags);
    // `size` is the record's size, for a stand-in that keeps the bytes.
    int (*ioctl)(int fd, unsigned long request, void* record, size_t size);
    int (*close)(int fd);
    // The bytes written to the device (the software watchdog's magic character).
    long (*write)(int fd, const void* data, size_t size);
} ACTCTRL_DEVOPS;

// Replaces the device calls; null restores the system's own.
MOX_EXTERN_C void actctrl_set_devops(const ACTCTRL_DEVOPS* ops);
