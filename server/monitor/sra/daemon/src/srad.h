// moxsrad: the system-resource agent, a one-thread scheduler that calls the services of
// its service file once a second, each at its own interval. srad_start.cpp starts and
// daemonises, srad_config.cpp reads "dovuze.conf", srad_service.cpp the service file,
// srad_ucall.cpp makes the calls, srad_loop.cpp runs the cycles with the heartbeat and
// marker files.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#include "moxlog.h"
#include "moxsrad.h"

extern "C" {

struct event_control {
    event_control* next;
    char entry_name[128];
    void* entry;
    char* arg;
    int32_t timeout;
    int32_t interval;
    int32_t exectime;
    int32_t callflag;
    int32_t error;
    int32_t result;
    int32_t tmoverf;
    uint8_t type;  // 0 none, 1 DLL, 2 AP
    uint8_t call;  // 1 DIRECT, 2 FORK
    char filename[1024];
};

struct service_control {
    service_control* next;
    int32_t actf;
    int32_t call_actionf;
    int32_t result;
    event_control* init_top;
    event_control* exec_top;
    event_control* action_top;
    event_control* quit_top;
    char servicename[128];
};
}

inline constexpr uint8_t SRAD_TYPE_NONE = 0;
inline constexpr uint8_t SRAD_TYPE_DLL = 1;
inline constexpr uint8_t SRAD_TYPE_AP = 2;
inline constexpr uint8_t SRAD_CALL_DIRECT = 1;
inline constexpr uint8_t SRAD_CALL_FORK = 2;
// The field separator an unescaped colon becomes.
inline constexpr char SRAD_SEP = '\a';

extern main_daemon_control daemon_ctrl;
extern main_daemon_control* daemon_ctrl_p;
extern volatile sig_atomic_t shutdown_flag;
extern volatile sig_atomic_t reload_flag;
extern int admin_suspend_flag;
extern int admin_flush_flag;
extern int stderr_only_flag;
extern int g_first_execflg;
extern time_t g_process_start_time;
extern LOGLIB_OBJ* phandle_deamon;
extern pid_t child_pid;

void com_putlog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Events of module "sra" (catalogue ids), raised without a source position.
void srad_event(int id);
void srad_event(int id, const char* text);
void srad_event(int id, const char* first, const char* second);

// Escape processing of one line: "\\" a backslash, "\:" a literal colon, "\x" just x, an
// unescaped colon the separator.
std::string srad_unescape(const std::string& line);

// Agent configuration.
int configfile_init(const char* path);
void configfile_defaults();

// Service file: 0, -1 cannot be opened, -3 an error.
int service_configfile_init(const char* path);
// With `bind` false the library entries are left unbound (no library is loaded).
int service_configfile_read_text(const std::string& text, bool bind = true);
void service_free_all();
const char* plugin_getentry(const event_control* ev);
service_control* get_service(const event_control* ev);

int ucall_init();
void ucall_interval();
void ucall_cntdown(time_t now);
void ucall_exec();
void ucall_quit();
void ucall_call_flush();
void ucall_call_background_off();

int main_loop();
int check_admin_file();
int delete_all_admin_file();
void heartbeat_file_update();
std::string srad_path(const char* relative);  // below the install path; empty when too long
extern std::string g_install_path;
