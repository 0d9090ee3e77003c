// The VM resource agent's shared state: the parameters of the one run (ST_PARAM), the
// per-hypervisor driver table the core dispatches through, and the core services the
// drivers call (trace, time-limited call). A driver fills one row; a missing row or entry
// makes the operation end with 14.
#pragma once

#include <cstdint>
#include <memory>

// Exit codes of the agent.
enum {
    VM_OK = 0,
    VM_ERR_XML = 1,
    VM_ERR_POLICY = 3,
    VM_ERR_CONFIG_LOAD = 2,
    VM_ERR_SHM = 5,
    VM_ERR_ROOT = 6,
    VM_ERR_PARAM = 7,
    VM_ERR_CONFIG = 8,
    VM_ERR_START = 9,
    VM_ERR_MIGRATE = 10,
    VM_ERR_STOP = 11,
    VM_ERR_LIB = 13,
    VM_ERR_UNSUPPORTED = 14,
    VM_ERR_THREAD = 16,
    VM_ERR_STATE = 17,
    VM_ERR_TIMEOUT = 18,
    VM_STOPPING = 20,  // internal: a stop is under way, never an exit status
};

enum {
    VM_ACT_INIT = 0,
    VM_ACT_START = 1,
    VM_ACT_MIGRATE = 2,
    VM_ACT_STOP = 3,
    VM_ACT_FORCESTOP = 4,
    VM_ACT_TERM = 5,
    VM_ACT_COUNT = 6
};
enum { VM_TYPE_ESX = 0, VM_TYPE_KVM = 1, VM_TYPE_XENSERVER = 2, VM_TYPE_COUNT = 3 };

#define VM_NAME_LEN 256
#define VM_PATH_LEN 1024
#define VM_GRPNAME_MAX 32
#define VM_HOSTNAME_MAX 256

struct ST_VCENTER {
    char host[VM_PATH_LEN];
    char username[VM_NAME_LEN];
    char password[VM_NAME_LEN];
};

struct ST_GUESTOS {
    char datastore[VM_NAME_LEN];
    char esxserverip[46];
};

struct ST_PARAM {
    int32_t action;
    int32_t vmtype;
    const char* pgrpname;
    const char* prscname;
    const char* targethost;
    char vmname[VM_NAME_LEN];
    char UUID[VM_NAME_LEN];
    char vmpath[VM_NAME_LEN];
    char libpath[VM_PATH_LEN];
    char username[VM_NAME_LEN];
    char password[VM_NAME_LEN];
    ST_VCENTER vcenter;
    ST_GUESTOS guestos;
    char despool[VM_NAME_LEN];
    char monhost[VM_PATH_LEN];
    int32_t reqtimeout;
    int32_t starttimeout;
    int32_t stoptimeout;
    int32_t migratetimeout;
    int32_t waitregistertime;
    int32_t forcestop;
    int32_t execretry;
};

extern ST_PARAM stParam;

using PFUNC = int (*)();
using PFUNC_CHECK = int (*)(int action);
using PFUNC_TIMEOUT = intptr_t (*)(void* args);

extern PFUNC gFunc[VM_TYPE_COUNT][VM_ACT_COUNT];
extern PFUNC_CHECK gFunc_Check[VM_TYPE_COUNT];
extern const char gpVmname[VM_TYPE_COUNT][VM_NAME_LEN];
extern const char gpActname[VM_ACT_COUNT][VM_NAME_LEN];

// Checks the command line and fills action, group, resource and destination of `p`;
// 0 or VM_ERR_PARAM.
int CheckParam(int argc, char** argv, ST_PARAM& p);
int ReadConfig();

// Runs func(args) on a worker and waits at most stParam.reqtimeout seconds: 0 with the
// function's value in *ret, VM_ERR_TIMEOUT, or VM_ERR_THREAD. `owner` keeps args alive
// for a worker left behind by the deadline.
int exec_func_with_timeout(PFUNC_TIMEOUT func, std::shared_ptr<void> owner, void* args,
                           intptr_t* ret);
// Whether a worker was left running past its deadline: the drivers then keep the client
// library loaded and its objects alive, since that worker may still use them.
bool vm_worker_abandoned();

void LogTrace(int level, const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
#define VMTRACE(lv, ...) LogTrace(lv, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Value of a configuration key of this resource ("/root/resource/vm@RSC/parameters/KEY").
int vm_get_param_str(const char* key, char* buf, int size);
int vm_get_param_int(const char* key, int32_t* value);

// Driver rows.
int esx_vm_init();
int esx_vm_start();
int esx_vm_migrate();
int esx_vm_stop();
int esx_vm_forcestop();
int esx_vm_term();
int esx_check_action_result(int action);
int kvm_vm_init();
int kvm_vm_start();
int kvm_vm_migrate();
int kvm_vm_stop();
int kvm_vm_forcestop();
int kvm_vm_term();
int kvm_check_action_result(int action);

int xensrv_vm_init();
int xensrv_vm_start();
int xensrv_vm_migrate();
int xensrv_vm_stop();
int xensrv_vm_forcestop();
int xensrv_vm_term();
int xensrv_check_action_result(int action);
