// libmoxrdl: client of the resource-prediction daemon. The daemon does not exist yet, so
// every call reports that no data is available (use 0).
#pragma once

#include "mox_export.h"

typedef struct RDL_RSC_DATA_SRV {
    int use;
    double cpu_resource_data_average;
    double memory_resource_data_average;
    double cpu_predict_data_average;
    double memory_predict_data_average;
} RDL_RSC_DATA_SRV;

typedef struct RDL_RSC_DATA_ONE {
    char srvname[256];
    RDL_RSC_DATA_SRV rscdata;
    int target;
} RDL_RSC_DATA_ONE;

typedef struct RDL_RSC_DATA_ALLSRV {
    int srvnum;
    RDL_RSC_DATA_ONE* data;
} RDL_RSC_DATA_ALLSRV;

MOX_API int rdl_init(void);
MOX_API int rdl_term(void);
MOX_API int rdl_get_resource_data(RDL_RSC_DATA_SRV* data);
MOX_API int rdl_get_suitable_node(RDL_RSC_DATA_ALLSRV* all);
