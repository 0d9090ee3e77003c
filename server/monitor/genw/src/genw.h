// moxgenw, the custom script monitor: records, process-wide state and statuses shared by
// its settings (genw_conf.cpp), its script handling (genw_script.cpp) and its run
// (genw_main.cpp).
#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

#include "montrace.h"

struct GENW_INFO {
    char monname[32];
    char path[1024];
    char cmdpath[1024];
    char rotatecmd[32];
    char userlog[1024];
    char normalval[1024];
    int sync;
    int schedpol;
    int timeout;
    int interval;
    int startway;
    int paramnum;
    int ocf;
    int ocfchklv;
    int logrotate;
    int stoptimeout;     // as set; g_stopto is what is used
    int margin;          // taken off the time-outs
    int reconfirmation;  // asynchronous only, where it must be 0
    char ocfroot[1024];
    char params[1024];
    std::vector<std::string> ocfparams;  // "OCF_RESKEY_<name>=<value>", OCF only
};

struct GENW_CLS_INFO {
    char instpath[1024];
    char clsversion[16];
    char clsvermajor[16];
    char osname[256];
    char osversion[64];
};

enum : int {
    GENW_SUCCESS = 0,
    GENW_ERR_INIT = 1,
    GENW_ERR_EXITCODE = 2,
    GENW_ERR_USER = 3,
    GENW_ERR_CONFIG = 4,
    GENW_ERR_PARAM = 5,
    GENW_ERR_OPTION = 6,
    GENW_ERR_NOMONITOR = 7,
    GENW_ERR_FORK = 8,
    GENW_ERR_NOPROCESS = 9,
    GENW_ERR_ABORT = 10,
    GENW_ERR_ASYNC_GONE = 11,
    GENW_ERR_ASYNC_ABORT = 12,
    GENW_ERR_PATH = 13,
    GENW_ERR_PPID = 14,
    GENW_ERR_ATTACH = 15,
    GENW_ERR_DETACH = 16,
    GENW_ERR_DESCRIPT = 17,
    GENW_ERR_MONRET = 18,
    GENW_ERR_MONPID = 19,
    GENW_ERR_ENVS = 20,
    GENW_ERR_WAIT = 21,
    GENW_ERR_NUMBER = 22,
    GENW_ERR_NOMEM = 23,
    GENW_ERR_PROCLIST = 24,
    GENW_ERR_CHDIR = 25,
    GENW_ERR_HOSTNAME = 26,
    GENW_ERR_ENVBLOCK = 27,
    GENW_ERR_SETTARGET = 28,
    GENW_ERR_GETTARGET = 29,
    GENW_ERR_ENUMSIZE = 99,
};

extern char g_type[32];
extern GENW_CLS_INFO g_clsinfo;
extern pid_t g_pid;
extern pid_t g_cpid;
extern int g_exitcode;
extern int g_logrotate;
extern volatile std::sig_atomic_t g_stopflag;
extern int g_stopto;

#define GTRACE(level, ...) trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
// For a stop ladder's hook: the line names the function whose ladder it is.
#define GTRACE_AS(func, level, ...) trace(level, __FILE__, __LINE__, (func), __VA_ARGS__)

// Settings.
int xml_init();
int xml_term();
int xml_getval(const char* path, int kind, void* value, int size);
int genw_monexist(const char* monname);
int genw_getprop(GENW_INFO* pinfo);
int genw_cknum(const char* pnormalval);
int genw_judge(int exitcode, const char* pnormalval);
int genw_rmspace(const char* pnormalval, char* formatval);

// Script and processes.
int genw_mkcmd(GENW_INFO* pinfo, char* pcmdline);
// The script's environment; false when it cannot be built.
bool genw_mkenvblk(const GENW_INFO* pinfo, std::vector<std::string>* env);
int prcfork(const GENW_INFO* pinfo, const char* cmdline, const std::vector<std::string>& env,
            pid_t* pid);
int genw_getprccpid(pid_t pid, pid_t* cpid);
int genw_getprcppid(pid_t pid, pid_t* ppid);
int genw_pidw(pid_t pid);
void prckill(pid_t pid);
void prckill_noterm(pid_t pid);
void genw_kill();
