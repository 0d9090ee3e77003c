// Log lines of libmoxbmc go to the handle of module "bmccmd"; while it is closed the log
// client drops them. Messages name the function and then the module: "bmc_init(bmccmd) ...".
#pragma once

#include "moxbmc.h"
#include "moxbmc_device.h"
#include "moxlog.h"

#define BMC_MODULE "bmccmd"

#define BMCLOG(level, ...) \
    log_trace(g_libmoxbmclog, (level), __FILE__, __LINE__, __func__, __VA_ARGS__)
// The same with the function field given, for helpers working on behalf of a command.
#define BMCLOG_AT(func, level, ...) \
    log_trace(g_libmoxbmclog, (level), __FILE__, __LINE__, (func), __VA_ARGS__)
#define BMCLOG_ERR(...) BMCLOG(MOXLOG_LEVEL_ERROR, __VA_ARGS__)
#define BMCLOG_INFO(...) BMCLOG(MOXLOG_LEVEL_INFO, __VA_ARGS__)
#define BMCLOG_TRACE(...) BMCLOG(MOXLOG_LEVEL_TRACE, __VA_ARGS__)
#define BMC_ENTER() BMCLOG_TRACE("<<<ENTER>>>")
#define BMC_EXIT() BMCLOG_TRACE("<<<EXIT>>>")

namespace bmc {

// The device in force (the kernel driver unless a stand-in was installed).
const struct ::BMC_IPMI_DEVICE& device();

}  // namespace bmc
