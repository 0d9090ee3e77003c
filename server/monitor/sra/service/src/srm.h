// The analysis plug-in's frame: the state kept between the daemon's calls, its own trace
// writer, the shared value parsers and the command runner. The modules (sampling,
// analysis, actions, disk capacity) build on these and keep their own state.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "moxlog.h"

// Trace levels of lcom_putlog.
enum : int { SRM_DEBUG = 1, SRM_TRACE = 2, SRM_NOTICE = 3, SRM_ERROR = 5, SRM_FATAL = 6 };

extern LOGLIB_OBJ* phandle;
extern int32_t srm_mon_monitor_interval;
extern int32_t srm_util_cmd_timeout;
extern int32_t srm_diskcapacity_monitor_interval;
extern int32_t g_background_mode;
extern int32_t g_first_execflg;
extern char g_execcmd[1025];
extern char log_ident[20];
extern char srm_race_log_path[563];
extern char srm_local_syslog_path[563];
extern int32_t srm_com_debug;
extern time_t local_syslog_movetime;
extern time_t trace_log_movetime;
extern time_t srm_mon_movetime;
extern time_t srm_ana_movetime;

// Events of module "sra" with up to three texts; nothing without an open handle.
void srm_event(int id);
void srm_event(int id, const char* a);
void srm_event(int id, const char* a, const char* b);
void srm_event(int id, const char* a, const char* b, const char* c);

void lcom_log_init(const char* dir, const char* ident);
void lcom_putlog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void lcom_log_debug();
void lcom_log_fini();
// The install path (without a final "/"), read once.
const std::string& srm_install_path();

char** str2argv(const char* text);
void freeargv(char** argv);
int srm_util_set_path(const char* path, char* dest, const char* def, int* flag, const char* key);
int32_t srm_util_set_value(int32_t* out, const char* text, int32_t min, int32_t max, int32_t def,
                           int* flag, const char* key);
int srm_util_set_value_common(int32_t* out, const char* text, int32_t min, int32_t max, int32_t def,
                              int* flag, const char* key);
void srm_util_set_value_negative2one(int32_t* out, const char* text, int32_t min, int32_t max,
                                     int32_t def, int* flag, const char* key);
void srm_util_convert_str2rate(double* out, const char* text, double min, double max, double def,
                               int* flag, const char* key);
int srm_util_strtoul(uint32_t* out, const char* text, int* flag, const char* key);
int srm_util_strtoull(uint64_t* out, const char* text, int* flag, const char* key);
int srm_util_strtoui(uint32_t* out, const char* text, int* flag, const char* key);
int srm_util_check_digit(const char* text);
int srm_util_compress(const char* path);
int srm_util_cmd_exec(const char* command);
char* _itoa(uint32_t value, char* buf);
char* _dtoa(int32_t value, char* buf);
char* _lltoa(uint64_t value, char* buf);

int srm_com_logctl(const char* path, time_t* movetime, uint64_t size, int32_t keep,
                   int32_t interval, int type);

// The frame's own entries: init (-1 on failure), log control and termination.
int frame_init(const char* arg);
int frame_logctl(const char* arg);
int frame_quit();

// The modules' parts called by the frame.
int srmonitor_mon_init(const char* data_dir);
int srmonitor_mon_monitor();
int srmonitor_mon_store_data();
int srmonitor_mon_logctl(uint64_t size, int32_t keep);
void srmonitor_mon_quit();
int srmonitor_diskcap_mon_init(const char* data_dir);
int srmonitor_diskcap_ana_init(const char* data_dir);
int srmonitor_ana_init(const char* data_dir);
int srmonitor_ana_analyze();
int srmonitor_ana_logctl(uint64_t size, int32_t keep);
void srmonitor_ana_quit();
int srmonitor_act_init();
int srmonitor_act_action();
void srmonitor_act_quit();
int srmonitor_disk_monitor();
int srmonitor_disk_analyze();
int srmonitor_diskmon_logctl(uint64_t size, int32_t keep);
int srmonitor_diskana_logctl(uint64_t size, int32_t keep);
void srm_diskcap_quit();
