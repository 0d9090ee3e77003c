// libmoxvmctrl: forced stop of a cluster server that is itself a virtual machine, through
// its VM manager's command-line tool. The final-action control loads it by path and
// fetches these three functions by name.
#pragma once

#include "mox_export.h"

// Results of vmctrl_init.
#define VMCTRL_INIT_XML 3
#define VMCTRL_INIT_CONFIG 5
#define VMCTRL_INIT_POLICY 6
// Results of vmctrl_forcestop.
#define VMCTRL_NOT_ROOT 2
#define VMCTRL_BAD_SETTINGS 8
#define VMCTRL_FAILED 9
// Result of vmctrl_term.
#define VMCTRL_TERM_XML 10

MOX_API int vmctrl_init(const char* caller);
MOX_API int vmctrl_forcestop(const char* server);
MOX_API int vmctrl_term(const char* caller);
