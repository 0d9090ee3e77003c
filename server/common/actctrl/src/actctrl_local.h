// Module state and log helper shared by the files of the final-action control.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "actctrl.h"
#include "cs_child.h"
#include "cs_worker.h"

namespace actctrl {

// The caller's log handle; every call of the entry stores its handle here, and the
// module's background threads read it.
extern std::atomic<LOGLIB_OBJ*> loghandle;

// Stops the fencing's threads (actctrl_acpi.cpp) and joins the BMC requests
// (actctrl_bmc.cpp).
void stop_fencing_threads();
void join_bmc_requests();

// The module's source name carried by every line it writes.
inline constexpr const char* source_name = "src/actctrl";

// Wait status of a shutdown command line run through "/bin/sh -c", as actctrl_halt and
// actctrl_reboot report it; -1 when it could not be run.
int shutdown_status(const char* cmdline);

// The driver branches of the final actions.
int exec_keepalive(int code, const char* type);
int exec_ipmicmd(int code);
// IO fencing (the BMC library and device already set up by the caller where it uses them):
// 0 when fencing and NMI were accepted, 2 when memory is short, 99 otherwise.
int exec_acpicmd(int code, const char* type);

}  // namespace actctrl

#define ACTLOG(level, ...)                                                                       \
    log_trace(actctrl::loghandle.load(std::memory_order_acquire), (level), actctrl::source_name, \
              __LINE__, __func__, __VA_ARGS__)
// For a stop ladder's hook: the line names the function whose ladder it is.
#define ACTLOG_AS(func, level, ...)                                                              \
    log_trace(actctrl::loghandle.load(std::memory_order_acquire), (level), actctrl::source_name, \
              __LINE__, (func), __VA_ARGS__)
