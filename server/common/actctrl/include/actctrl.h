// Final-action control: the one entry by which a daemon ends its own server (halt,
// reboot, sysrq panic, keepalive and BMC resets, IO fencing), with the fallback to an
// operating-system shutdown or reboot when the action fails. Linked as a static library
// into every daemon that may have to end its server.
#pragma once

#include "mox_export.h"

#include "moxlog.h"

// Carries out one final action for the caller type ("pm", "nm", "rc", "rm", "mm", "trnsv",
// "mdagent", "iofencing"). 0 when done; 3 for an unknown code; otherwise the failing
// branch's result, after the fallback was started. A null handle only means no log lines.
MOX_EXTERN_C int actctrl_main(LOGLIB_OBJ* handle, const char* type, int code);

// Operating-system actions: the wait status of "/sbin/shutdown -h now" and "-r now" run
// through the shell; sysrq gives 0, or 99 when the kernel files cannot be opened.
MOX_EXTERN_C int actctrl_halt(void);
MOX_EXTERN_C int actctrl_reboot(void);
MOX_EXTERN_C int actctrl_sysrq(void);

// Runs a program by argument vector (null-terminated, the first element the program,
// searched in PATH when it has no "/") for at most 10 seconds and logs its output; 0 or 99.
MOX_EXTERN_C int actctrl_exec_cmd(char* const argv[]);

// Runs a shell command line without capturing its output; 0 or 1.
MOX_EXTERN_C int actctrl_exec_nologcmd(const char* cmdline);

// Settings for forced stops of other servers through their BMC (all servers' settings,
// loaded once) and through the VM control library; 0 when ready, non-zero otherwise.
MOX_EXTERN_C int actctrl_bmc_init(LOGLIB_OBJ* handle, const char* type);
MOX_EXTERN_C int actctrl_bmc_term(const char* type);
MOX_EXTERN_C int actctrl_vm_init(const char* type);
MOX_EXTERN_C int actctrl_vm_term(const char* type);
