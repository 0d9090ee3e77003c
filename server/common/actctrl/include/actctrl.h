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

// A halt, reboot or final action (`code`) that the caller has just handed to the process
// manager through the common segment: when the manager recorded there is gone, nobody
// would take the request, so the caller carries it out at once. 1 when it did, else 0.
MOX_EXTERN_C int actctrl_without_pm(LOGLIB_OBJ* handle, const char* type, int code);

// Ends the final actions' background threads in this process, as the process's own end
// would: the fencing's halt timer stops, the watchdog and BMC requests still running are
// waited for. A caller ends its log handle only after this.
MOX_EXTERN_C void actctrl_term(void);

#ifdef __cplusplus
#include <functional>
#include <string>

namespace actctrl {

// Why the forced stop through the BMCs that the current configuration turns on cannot stop
// a lost server (a tool, the lamp tool's settings, the action, the BMC entries), as the
// control daemon would find it when it loads them; empty when it can, or when the forced
// stop is off. The configuration library must be initialised and a configuration current.
std::string forcestop_problem();

// The steps of handing a halt, reboot or final action to the process manager.
enum class HaltStep { none, post, notice };
// Which failed step ends the hand-over before the later ones.
enum class HaltStop { never, at_post, at_any };

struct HaltHandover {
    int post = 0;                      // result of posting the action in the common segment
    int notice = 0;                    // result of the manager's notice (0 when not given)
    bool noticed = false;              // the notice was attempted
    bool acted = false;                // carried out here, the manager being gone
    HaltStep failed = HaltStep::none;  // the first step that failed
};

// Posts `code` for all servers with `type` as the requester, gives the manager its
// notice and, when the manager is gone, carries the action out at once
// (actctrl_without_pm). `report` hears of each failed step when it fails, so that the
// caller's own log line comes before anything the action does.
HaltHandover hand_halt_to_pm(LOGLIB_OBJ* handle, const char* type, int code, HaltStop stop,
                             const std::function<void(HaltStep step, int ret)>& report = {});

}  // namespace actctrl
#endif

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

// Forced stop, chassis identify lamp and final actions through BMC tools.
// actctrl_bmc_init loads the BMC table of every server and the tool settings once per
// process (configuration library used as `type`); 0 when ready (also when it already was),
// 3 for a null handle or type, 1 for a configuration failure or a dummy configuration, 99
// when no tool is installed or the table cannot be built. actctrl_bmc_term releases them.
MOX_EXTERN_C int actctrl_bmc_init(LOGLIB_OBJ* handle, const char* type);
MOX_EXTERN_C int actctrl_bmc_term(const char* type);
// opt 0: forces the server off through its BMC(s), sleeps the forced-stop time-out and
// returns 0 when a tool run succeeded, 99 when none did or the module is not ready, 1 or 3
// when the configuration check fails. opt 1 / 2: starts / stops the server's chassis
// identify lamp in the background; always 0.
MOX_EXTERN_C int actctrl_bmc_main(const char* srvname, int opt);
// BMC final action on this server (codes 0x?00000e-0x?000011): 0 when the tool ran (or was
// ended by a signal), 1 when the settings or tool are missing, 99 when the tool failed.
MOX_EXTERN_C int actctrl_exec_ipmicmd(int code);

// VM control library loaded by path from policy "vmctrl": 0 when loaded and initialised,
// 3 for a null type, 1 otherwise. actctrl_vm_main forces the server's virtual machine off:
// the library's result, or 1 when the library is not initialised.
MOX_EXTERN_C int actctrl_vm_init(const char* type);
MOX_EXTERN_C int actctrl_vm_term(const char* type);
MOX_EXTERN_C int actctrl_vm_main(const char* srvname, int opt);
