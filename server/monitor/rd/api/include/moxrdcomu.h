// libmoxrdcomu: the sample pipe from the system-resource agent's analysis plug-in (writer) to
// moxrd (reader). One text record per sample on the FIFO "<install path>/tmp/moxrd_pipe":
//   L,<sample time>,<CPU %>,<memory total KB>,<memory free KB>,end\n
// where L is the record's length. Results hold a code in the low 16 bits and the system's
// error number (or the configuration library's result) in the high 16 bits.
#pragma once

#include <stdint.h>
#include <time.h>

#include "mox_export.h"

typedef struct rdcomu_recv_data {
    struct tm datetime;      // local time of the sample
    double sys_cpu_util;     // percent, as received
    uint64_t sys_mem_total;  // KB
    uint64_t sys_mem_free;   // KB
} RDCOMU_RECV_DATA;

#define RDCOMU_AREA_SIZE 4096
#define RDCOMU_RECV_TIMEOUT_SEC 10

#define RDCOMU_CODE(ret) ((ret)&0xffff)
#define RDCOMU_ERRNO(ret) (((unsigned)(ret) >> 16) & 0xffff)

// Reader: creates (replacing whatever is at the path) and opens the pipe. 0; 2 install path,
// 3 creating the pipe, 4 opening it.
MOX_API int rdcomu_init(void);
// Reader, from any thread: a receive in progress or to come ends at once with 5 (its
// recovery's pauses too), until the next init. For the reader's stop.
MOX_API void rdcomu_wake(void);
// Reader: closes and removes the pipe. 0; 1 the removal failed.
MOX_API int rdcomu_fini(void);
// Reader: waits up to 10 s for records and gathers the complete ones. 0; 5 time-out; 1
// failure (the pipe drained).
MOX_API int rdcomu_recv(void);
// The number of records gathered by the last receive.
MOX_API unsigned int rdcomu_get_data_num(void);
// Parses the first datanum gathered records into recv and empties the receive area. 0; 1 a
// bad record.
MOX_API int rdcomu_get_data(RDCOMU_RECV_DATA* recv, int datanum);
// Writer: one record. 0 written; 1 not (also while no reader has the pipe open).
MOX_API int rdcomu_trans(time_t datetime, double sys_cpu_util, unsigned int sys_mem_total,
                         unsigned int sys_mem_free);
