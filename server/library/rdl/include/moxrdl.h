// libmoxrdl: this server's current and predicted CPU and memory figures, read from the record
// the prediction daemon moxrd publishes, and the choice of the most suitable failover servers
// among candidates from one such record each. The layer both ends of the record share is in
// moxrdcom.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "mox_export.h"

// One server's figures; the control daemons hand it over their talk channel with the same
// layout (use, 4 pad bytes, four doubles).
typedef struct rdl_resource_data_srv {
    int32_t use;  // 1: the four figures are valid
    char pad[4];
    double cpu_resource_data_average;     // CPU idle percentage, 0 to 100
    double memory_resource_data_average;  // free memory in KB
    double cpu_predict_data_average;      // 0: no prediction
    double memory_predict_data_average;   // 0: no prediction
} RDL_RSC_DATA_SRV, *PRDL_RSC_DATA_SRV;
static_assert(sizeof(RDL_RSC_DATA_SRV) == 40);
static_assert(offsetof(RDL_RSC_DATA_SRV, cpu_resource_data_average) == 8);

typedef struct RDL_RSC_DATA_ONE {
    int32_t target;  // output: 1 chosen, 0 not
    char srvname[256];
    RDL_RSC_DATA_SRV rscdata;
} RDL_RSC_DATA_ONE;
static_assert(offsetof(RDL_RSC_DATA_ONE, srvname) == 4);
static_assert(offsetof(RDL_RSC_DATA_ONE, rscdata) == 264);
static_assert(sizeof(RDL_RSC_DATA_ONE) == 304);

// One block: the count, then the entries inline, in the caller's order (a caller that
// builds the block by hand, as the control daemon's callers do, hands over no pointer).
typedef struct rdl_resource_data_allsrv {
    int32_t srvnum;
    char pad[4];
    RDL_RSC_DATA_ONE data[];  // srvnum entries
} RDL_RSC_DATA_ALLSRV;
static_assert(offsetof(RDL_RSC_DATA_ALLSRV, data) == 8);
#define RDL_RSC_DATA_ALLSRV_SIZE(n) \
    (offsetof(RDL_RSC_DATA_ALLSRV, data) + (size_t)(n) * sizeof(RDL_RSC_DATA_ONE))

#ifdef __cplusplus
#include <cstdlib>
#include <memory>
struct RdlAllsrvFree {
    void operator()(RDL_RSC_DATA_ALLSRV* p) const { std::free(p); }
};
using RdlAllsrvBlock = std::unique_ptr<RDL_RSC_DATA_ALLSRV, RdlAllsrvFree>;
// A zeroed block of n entries with its count set; empty when memory runs out.
inline RdlAllsrvBlock rdl_allsrv_alloc(int n) {
    auto* p =
        static_cast<RDL_RSC_DATA_ALLSRV*>(std::calloc(1, RDL_RSC_DATA_ALLSRV_SIZE(n > 0 ? n : 0)));
    if (p != nullptr) p->srvnum = n;
    return RdlAllsrvBlock(p);
}
#endif

// 0; 2 the install path could not be read; 3 the log could not be opened.
MOX_API int rdl_init(void);
// 0 when not initialised; otherwise the result of closing the log.
MOX_API int rdl_term(void);
// 0 the record is filled and use is 1; 1 failure, use 0.
MOX_API int rdl_get_resource_data(RDL_RSC_DATA_SRV* res_data_srv_p);
// 0 every entry's target is set; 1 failure, no target touched.
MOX_API int rdl_get_suitable_node(RDL_RSC_DATA_ALLSRV* res_data_allsrv_p);

// The steps the two calls above are made of, exported by name as well.
MOX_API int rdl_api_init(void);
// type 1 CPU, 0 memory: 1 the current value is out of range, -1 the predicted one, else 0.
MOX_API int rdl_data_check(int type, double current, double predicted, double limit);
MOX_API int rdl_open_sem(void);
MOX_API int rdl_attach_shm(void);
MOX_API int rdl_get_resource_fini(void);
MOX_API int rdl_check_process(int pid);
MOX_API void rdl_info_log_write(const char* file, int line, const char* func, const char* format,
                                ...) __attribute__((format(printf, 4, 5)));
MOX_API void rdl_error_log_write(const char* file, int line, const char* func, const char* format,
                                 ...) __attribute__((format(printf, 4, 5)));
MOX_API void rdl_error_code_log_write(const char* file, int line, const char* func,
                                      const char* message);
