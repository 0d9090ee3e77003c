// The VM monitor's shared state: the watched resource's parameters, the monitor's settings
// and the status drivers' rows (init, one reading, end). A reading gives 10 (the VM runs
// here), 11 (it does not) or 12 (its state could not be read).
#pragma once

#include <cstdint>

enum {
    VMW_INIT_ERROR = 1,
    VMW_RUNNING = 10,
    VMW_NOT_RUNNING = 11,
    VMW_STATUS_ERROR = 12,
    VMW_TIMEOUT = 13,
};

enum { VMW_TYPE_ESX = 0, VMW_TYPE_KVM = 1, VMW_TYPE_XENSERVER = 2, VMW_TYPE_COUNT = 3 };

// An ESX reading ends its command at the request time-out: SIGTERM to its group, SIGKILL
// after this grace, again a grace for the group to go, then the reaping.
constexpr int VMW_ESX_GRACE_SECONDS = 1;
// The seconds past the request time-out by which an ESX reading has returned: both graces,
// and room for the command's start and a loaded machine.
constexpr int VMW_ESX_END_SECONDS = 2 * VMW_ESX_GRACE_SECONDS + 3;

struct VMW_PARAM {
    int32_t action;
    int32_t vmtype;
    const char* pmonname;
    char prscname[33];
    char vmname[256];
    char UUID[256];
    char vmpath[256];
    char libpath[1024];
    char username[256];
    char password[256];
    int32_t reqtimeout;
    char monhost[1024];
    int32_t execretry;
};

extern VMW_PARAM stParam;

void VmwTrace(int level, const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
#define VMWTRACE(lv, ...) VmwTrace(lv, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Value of a key of the watched resource ("/root/resource/vm@RSC/parameters/KEY").
int vmw_get_rsc_str(const char* key, char* buf, int size);

int esx_vmw_init();
int esx_vmw_getstatus();
int esx_vmw_term();
int kvm_vmw_init();
int kvm_vmw_getstatus();
int kvm_vmw_term();
int xensrv_vmw_init();
int xensrv_vmw_getstatus();
int xensrv_vmw_term();
