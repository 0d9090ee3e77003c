// moxuserw, the user-space stall monitor: once per cycle it proves that user space still
// runs (a dummy file opened, written and flushed, a thread created, as configured) and only
// then feeds a watchdog; with "--halt" it arms the watchdog before a shutdown and never
// feeds it, so a shutdown that stalls is ended by the watchdog.
//
// userw_conf.cpp fills the settings record (monitor and halt mode); userw_support.cpp
// holds the trace log, the configuration and segment wrappers, the stop flag and the
// per-cycle check; userw_cycle.cpp the cycle and the halt-mode wait shared by the methods;
// userw_none.cpp the method that only measures; userw_start.cpp the start sequence and the
// exit steps.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "actctrl_dev.h"
#include "moxlog.h"

struct USERW_INFO {
    char rscname[32];
    char method[32];
    int32_t nice;
    int32_t schedule;
    int32_t p;  // sched_priority for `schedule`
    char inspath[1024];
    char driver[1024];
    char xzdriver[1024];
    char driverpath[1024];
    char sdriverpath[1024];
    char mknodcmd[1024];
    char insmodcmd[1024];
    char rmmodcmd[1024];
    char edition[16];
    char ipmipath[1024];
    char ipmistart[32];
    char ipmistop[32];
    char ipmiref[32];
    char ipmiset[32];
    char khbdev[1024];
    char khbopath[1024];
    char khbkopath[1024];
    char khbolink[1024];
    char khbkolink[1024];
    char kadev[1024];
    char kaopath[1024];
    char kakopath[1024];
    char kaolink[1024];
    char kakolink[1024];
    char optdev[1024];
    char action[1024];
    int32_t ipmimaxtime;
    int32_t ipmiexmaxtime;
    int32_t sdmaxtime;
    int32_t khbmajor;
    int32_t khbminor;
    int32_t kamajor;
    int32_t kaminor;
    int32_t term;
    int32_t repopen;
    int32_t unlink;
    int32_t truncate;
    int32_t repwrite;
    int32_t writesize;
    int32_t mkthread;
    int32_t fnowayout;
    int32_t interval;
    int32_t timeout;
    int32_t usehb;
    int32_t kaact;
    int32_t timedelay;
    int32_t sendcount;
    int32_t openrty;
    int32_t logintnum;
    int32_t execact;
};

// The keepalive method's module and link paths.
struct ADDR_LIST {
    char pkhbopath[1024];
    char pkaopath[1024];
    char pkhbkopath[1024];
    char pkakopath[1024];
    char pkhblink[1024];
    char pkalink[1024];
};

// The keepalive method's driver records, one of each kind.
struct MYSTR_INFO {
    KHB_INIT khbinit;
    KHB_TERM khbterm;
    KHB_HBINFO khbhbinfo;
    KHB_SVINFO khbsrvinfo;
    KHB_RSCINFO khbrscinfo;
    KA_GETVER kagetver;
    KA_INIT kainit;
    KA_TERM katerm;
    KA_KAINFO kakainfo;
    KA_SET_TORATIO kasettoratio;
    KA_NOWAYOUT kanowayout;
};

// Process-wide state of the one run.
extern int watchflag;  // 0 monitor mode, 1 halt mode, -1 no valid mode
extern volatile std::sig_atomic_t usrwsigflag;
extern char shmbuf[128];
extern long tckconf;
extern int optionflag;
extern int maxprogtime;
extern int mlockflag;

// Trace lines go to the module log of the mode ("userw" or "haltp").
void userw_trace(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define UTR(level, ...) userw_trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
LOGLIB_OBJ* userw_loghandle();

// The result text: "Initialize error. (word)", or a text of its own.
void userw_result_word(const char* word);
void userw_result_text(const char* text);

// The first `placeholder` of a configured template replaced by `value`; every other "%"
// stays as written, and a template without the placeholder is used unchanged. Templates
// are never format strings.
std::string userw_fill(std::string_view tmpl, std::string_view placeholder, std::string_view value);

// Support wrappers; counted, so each release is safe whether or not its acquisition was.
int userw_log_init();
int userw_log_term();
int userw_xml_init();
int userw_xml_term();
int userw_shmrm_attach();
int userw_shmrm_detach();
int userw_shmcm_attach();
int userw_shmcm_detach();
int userw_shmrm_setdescript(const char* name);
int userw_shmcm_getratio(int* ratio, int* period);
void userw_chk_signal(int sig);
int userw_exec_option(const USERW_INFO* p);
int userw_exec_write(int fd, const char* buf, int size);

// Settings readers.
int userw_xml_get_config(USERW_INFO* p);
int haltp_xml_get_config(USERW_INFO* p);
int userw_xml_get_mlock();
int userw_xml_get_hb(int* timeout_ms, int* interval_ms);

// What a method gives the shared cycle.
struct UserwMethod {
    const char* word;
    int ratio = 0;  // the ratio the method last applied
    int te = 0;     // effective time-out, seconds
    bool raise_event = true;
    bool log_times = false;
    // Set by a step after which the method cannot go on; the cycle ends with `end_status`.
    bool ended = false;
    int end_status = 0;
    virtual ~UserwMethod() = default;
    // One keep-alive; its result is the cycle's result.
    virtual int keepalive() { return 0; }
    // The ratio has changed to `ratio`; the method holds it when it took effect.
    virtual void ratio_step(int ratio) = 0;
};

// Runs cycles until the stop flag; the last cycle's result.
int userw_cycle(const USERW_INFO* p, UserwMethod& m);
// Halt mode: waits for the stop flag without feeding anything.
void userw_halt_wait(const USERW_INFO* p);

int userw_none(USERW_INFO* p);
int userw_watchdog(USERW_INFO* p);
int userw_ipmi(USERW_INFO* p);

// The device calls of the watchdog and the drivers; null restores the system's own.
void userw_set_devops(const ACTCTRL_DEVOPS* ops);
const ACTCTRL_DEVOPS* userw_devops();

// The command runners (0, or 99); `words` are the program and its arguments.
int userw_exec_cmd(const std::vector<std::string>& words);
int userw_exec_nologcmd(const std::vector<std::string>& words);
// When set, a command whose program it refuses is not run (and fails): for the test build.
extern bool (*userw_command_allowed)(const std::string& program);

// Software watchdog preparation and loading.
extern char userw_module_path[1024];
extern bool softoflag;
int userw_kernel_release(const char* method, std::string* release);
int userw_find_softdog(const USERW_INFO* p, const std::string& release);
int userw_wd_init(const USERW_INFO* p, int te);
int userw_wd_term(const USERW_INFO* p);

// The keepalive method: the module forms chosen at start (true: the ".o" form, the ".ko"
// file being missing), the paths, loading and unloading of both drivers, their records.
extern bool khboflag;
extern bool kaoflag;
int userw_ka_paths(const USERW_INFO* p, ADDR_LIST* l, const std::string& release);
int userw_khb_init(const USERW_INFO* p, ADDR_LIST* l, int te);
int userw_ka_init(const USERW_INFO* p, ADDR_LIST* l, int te);
int userw_khb_term(const USERW_INFO* p, ADDR_LIST* l);
int userw_ka_term(const USERW_INFO* p, ADDR_LIST* l);
// Fills the records the method sends; the kernel-heartbeat ones only when `khbopen` is false.
int userwdrv_xml_get_config(const USERW_INFO* p, MYSTR_INFO* r, bool khbopen);
int userw_keepalive(USERW_INFO* p, ADDR_LIST* list);

// The BMC watchdog through the BMC access library.
int userw_iofencing(USERW_INFO* p);

// The whole run: start sequence, method, exit steps; the exit status.
int userw_main(int argc, char** argv);
