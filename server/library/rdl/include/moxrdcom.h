// The layer both ends of the prediction daemon's shared record use: the record itself, the
// IPC state of one user, the semaphore and segment wrappers, and the process-table reader
// over /proc that finds the system-resource agent (daemon side) and checks that the daemon
// is alive (client side).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <cstdarg>

#include "mox_export.h"
#include "moxlog.h"

// The record moxrd publishes in one System V segment and libmoxrdl reads (native order).
typedef struct rd_shared_memory_info {
    double cpu_resource_data_average;     // mean CPU idle percentage of the newest 10 samples
    double memory_resource_data_average;  // mean free memory (KB) of the newest 10 samples
    double cpu_predict_data_average;      // mean of the first 10 predicted idle percentages
    double memory_predict_data_average;   // mean of the first 10 predicted free-memory values
    double total_memory;                  // KB
    uint32_t resource_data_update_flg;    // 0 written since the last read, 1 read since
    uint32_t predict_data_update_flg;     // as above, for the predictions
    int32_t sra_exist_flg;                // 0 the agent runs, 1 it does not
    int32_t moxrd_pid;
} RD_SH_MEM_INFO;
static_assert(sizeof(RD_SH_MEM_INFO) == 56);
static_assert(offsetof(RD_SH_MEM_INFO, total_memory) == 32);
static_assert(offsetof(RD_SH_MEM_INFO, resource_data_update_flg) == 40);
static_assert(offsetof(RD_SH_MEM_INFO, sra_exist_flg) == 48);
static_assert(offsetof(RD_SH_MEM_INFO, moxrd_pid) == 52);

#define RD_INSTALL_PATH_LEN 4096
#define RD_IPC_DIR "work/ipc"
#define RD_IPC_KEY_FILE "shmrd.key"
#define RD_IPC_PROJECT 99
#define RD_SEM_TIMEOUT_SEC 3

// The IPC and path state of one user of the record (a process's own, never shared).
typedef struct rd_common_info {
    uint32_t shm_id;
    int32_t sem_id;
    int32_t key;
    char install_path[RD_INSTALL_PATH_LEN];
    LOGLIB_OBJ* log_hdl_p;
} RD_COM_INFO;

#define RD_PST_CMD_LEN 1028
#define RD_PST_UCOMM_LEN 15
#define RD_PR_UCOMM_LEN 19

// The status of one process as the reader reports it.
struct pst_status {
    uint32_t pst_idx;  // running position in the /proc scan (1 for a lookup by id)
    uint32_t pst_uid;
    int32_t pst_pid;
    int32_t pst_ppid;
    int32_t pst_start;  // seconds since the epoch
    uint32_t pst_stat;  // 1 S, 2 R/O, 4 Z, 5 I, 6 any other
    uint32_t pst_gid;
    char pst_cmd[RD_PST_CMD_LEN];      // arguments joined by blanks; the name when none
    char pst_ucomm[RD_PST_UCOMM_LEN];  // command name, at most 15 characters, no NUL kept
    int32_t lx_swapout;                // 1 when the process has no command line
};
static_assert(sizeof(pst_status) == 1076);

struct rd_timestruc {
    int32_t tv_sec;
    int32_t tv_nsec;  // always 0
};

struct rd_lwpsinfo {
    char pr_sname;  // state letter
};

// What one read of a process's entries under /proc yields.
struct psinfo {
    int32_t pr_pid;
    int32_t pr_ppid;
    int32_t pr_uid;
    int32_t pr_gid;
    rd_timestruc pr_start;
    rd_lwpsinfo pr_lwp;
    char pr_psargs[RD_PST_CMD_LEN];
    char pr_ucomm[RD_PR_UCOMM_LEN];
    int32_t lx_swapout;
};

MOX_API int rd_snprintf(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
MOX_API int rd_vsnprintf(char* buf, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
MOX_API int rd_log_init(const char* module, LOGLIB_OBJ** handle, int level, int size,
                        const char* dir);
MOX_API int rd_get_installpath(RD_COM_INFO* info);
MOX_API int rd_attach_shm(RD_COM_INFO* info, RD_SH_MEM_INFO** shm);
MOX_API int rd_detach_shm(RD_SH_MEM_INFO* shm);
MOX_API int rd_get_sem(RD_COM_INFO* info);
MOX_API int rd_release_sem(RD_COM_INFO* info);

// count 0: the process whose id is `index` into buf[0] (1, or -1 with ESRCH); count n: up to
// n processes whose running position is at least `index`, in directory order.
MOX_API int pstat_getproc(struct pst_status* buf, size_t elemsize, size_t elemcount, int index);
MOX_API int pstat_getproc_single_specified(struct pst_status* buf, size_t elemsize,
                                           size_t elemcount, int pid);
MOX_API int check_digit(const char* text);
MOX_API int procfs_readstat_wrap(const char* dir, struct psinfo* info);
