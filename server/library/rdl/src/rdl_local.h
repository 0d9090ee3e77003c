// State and trace of the client library, shared by its files.
#pragma once

#include "moxrdcom.h"
#include "moxrdl.h"

struct RDL_POL_INFO {
    uint32_t log_level;
    uint32_t max_log_size;
    double predict_data_weight;
    double elect_margin;
};

// Taken at initialisation; the election reads the policy values without a lock, as they do
// not change once the library is initialised.
const RDL_POL_INFO& rdl_policy();
LOGLIB_OBJ* rdl_log();
// Initialises when needed (serialised); 0, or the initialisation's result.
int rdl_ensure_init();

#define RDL_INFO(...) rdl_info_log_write(__FILE__, __LINE__, __func__, __VA_ARGS__)
#define RDL_ERROR(...) rdl_error_log_write(__FILE__, __LINE__, __func__, __VA_ARGS__)
#define RDL_ERRNO(msg) rdl_error_code_log_write(__FILE__, __LINE__, __func__, msg)
