// The device calls of the watchdog and keepalive drivers (open, ioctl, write, close of their
// nodes), replaceable as a whole so tests can stand in for the kernel drivers, and the
// records and request numbers of the kernel-heartbeat driver (moxkhb) and the keepalive
// driver (moxka), shared by the final actions and the user-space stall monitor.
#pragma once

#include <stddef.h>
#include <stdint.h>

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

// The drivers' records are what they receive, laid out as on 32-bit x86 Linux: 32-bit
// little-endian integers, NUL-terminated text in fixed arrays, reserved fields and padding
// zero. Every layout is checked below, so a changed field cannot move a driver's bytes
// unnoticed.
typedef struct KHB_INIT {
    char type[32];
    char edition[16];
    char version[16];
    int32_t maxsv;
    int32_t maxhbr;
    char reserve[16];
} KHB_INIT;

typedef struct KHB_TERM {
    char type[32];
    char reserve[16];
} KHB_TERM;

typedef struct KHB_HBINFO {
    int32_t hbto;
    int32_t hbint;
    uint16_t hbrport;
    char reserve[16];
    char pad[2];
} KHB_HBINFO;

typedef struct KHB_SVINFO {
    char name[256];
    int32_t priority;
    char reserve[16];
} KHB_SVINFO;

typedef struct KHB_IPINFO {
    char name[256];
    int32_t priority;
    char ip[46];
    char bip[16];
    char pad[2];
} KHB_IPINFO;

typedef struct KHB_RSCINFO {
    char name[32];
    int32_t priority;
    int32_t cursv;
    char reserve[16];
    uint32_t ipinfo;  // a 32-bit address of a KHB_IPINFO array in the driver's caller
} KHB_RSCINFO;

typedef struct KA_GETVER {
    char version[16];
    char release[16];
    char reserve[16];
} KA_GETVER;

typedef struct KA_INIT {
    char type[32];
    char edition[16];
    char version[16];
    int32_t sendcount;
    char reserve[16];
} KA_INIT;

typedef struct KA_TERM {
    char type[32];
    char reserve[16];
} KA_TERM;

typedef struct KA_KAINFO {
    int32_t kato;   // time-out, milliseconds
    int32_t kaint;  // interval, milliseconds
    int32_t kaact;  // 1 panic, 0 reset
    char reserve[16];
} KA_KAINFO;

typedef struct KA_SET_TORATIO {
    int32_t toratio;
    char reserve[16];
} KA_SET_TORATIO;

typedef struct KA_NOWAYOUT {
    int32_t nowayout;
    char reserve[16];
} KA_NOWAYOUT;

typedef struct KA_MANUAL_ACTION {
    int32_t action;
    char reserve[16];
} KA_MANUAL_ACTION;

#define KHB_IOCTL_INIT 1UL
#define KHB_IOCTL_TERM 102UL
#define KA_IOCTL_INIT 102UL
#define KA_IOCTL_TERM 3UL
#define KA_IOCTL_SET_KAINFO 4UL
#define KA_IOCTL_START_KA 6UL
#define KA_IOCTL_STOP_KA 7UL
#define KA_IOCTL_KA 8UL
#define KA_IOCTL_SET_TORATIO 10UL
#define KA_IOCTL_SET_NOWAYOUT 12UL
#define KA_IOCTL_MANUAL_ACTION 14UL

#ifdef __cplusplus
static_assert(sizeof(KHB_INIT) == 88 && offsetof(KHB_INIT, edition) == 32 &&
              offsetof(KHB_INIT, version) == 48 && offsetof(KHB_INIT, maxsv) == 64 &&
              offsetof(KHB_INIT, maxhbr) == 68 && offsetof(KHB_INIT, reserve) == 72);
static_assert(sizeof(KHB_TERM) == 48 && offsetof(KHB_TERM, reserve) == 32);
static_assert(sizeof(KHB_HBINFO) == 28 && offsetof(KHB_HBINFO, hbint) == 4 &&
              offsetof(KHB_HBINFO, hbrport) == 8 && offsetof(KHB_HBINFO, reserve) == 10);
static_assert(sizeof(KHB_SVINFO) == 276 && offsetof(KHB_SVINFO, priority) == 256 &&
              offsetof(KHB_SVINFO, reserve) == 260);
static_assert(sizeof(KHB_IPINFO) == 324 && offsetof(KHB_IPINFO, priority) == 256 &&
              offsetof(KHB_IPINFO, ip) == 260 && offsetof(KHB_IPINFO, bip) == 306);
static_assert(sizeof(KHB_RSCINFO) == 60 && offsetof(KHB_RSCINFO, priority) == 32 &&
              offsetof(KHB_RSCINFO, cursv) == 36 && offsetof(KHB_RSCINFO, reserve) == 40 &&
              offsetof(KHB_RSCINFO, ipinfo) == 56);
static_assert(sizeof(KA_GETVER) == 48 && offsetof(KA_GETVER, release) == 16 &&
              offsetof(KA_GETVER, reserve) == 32);
static_assert(sizeof(KA_INIT) == 84 && offsetof(KA_INIT, edition) == 32 &&
              offsetof(KA_INIT, version) == 48 && offsetof(KA_INIT, sendcount) == 64 &&
              offsetof(KA_INIT, reserve) == 68);
static_assert(sizeof(KA_TERM) == 48 && offsetof(KA_TERM, reserve) == 32);
static_assert(sizeof(KA_KAINFO) == 28 && offsetof(KA_KAINFO, kaint) == 4 &&
              offsetof(KA_KAINFO, kaact) == 8 && offsetof(KA_KAINFO, reserve) == 12);
static_assert(sizeof(KA_SET_TORATIO) == 20 && offsetof(KA_SET_TORATIO, reserve) == 4);
static_assert(sizeof(KA_NOWAYOUT) == 20 && offsetof(KA_NOWAYOUT, reserve) == 4);
static_assert(sizeof(KA_MANUAL_ACTION) == 20 && offsetof(KA_MANUAL_ACTION, reserve) == 4);
#endif
