// moxcfctrl: moves the cluster configuration (mox.conf and scripts/) between a directory,
// a removable medium or this installation and the servers of the cluster. main checks
// and dispatches (cfctrl_main.cpp); the flows of the modes are in cfctrl_flow.cpp, media,
// archives and outside commands in cfctrl_media.cpp, and everything the operator sees or
// the log records in cfctrl_msg.cpp. Every step answers a result code; main prints the
// result lines of the last one and exits with it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "cfconv.h"
#include "moxcfmgr.h"

// Modes.
#define CFCTRL_MODE_NONE 0
#define CFCTRL_MODE_STARTUP 1
#define CFCTRL_MODE_PUSH 2
#define CFCTRL_MODE_PULL 3
#define CFCTRL_MODE_DPUSH 4
#define CFCTRL_MODE_COMPCHECK 5
#define CFCTRL_MODE_HELP 10

// Data-location types.
#define CFCTRL_TYPE_NONE 0
#define CFCTRL_TYPE_INSTALL 1
#define CFCTRL_TYPE_WINDOWS 2
#define CFCTRL_TYPE_LINUX 3

// Result codes of the command's own steps.
#define CFCTRL_NOT_ROOT 1
#define CFCTRL_RUNNING 2
#define CFCTRL_BAD_OPTION 3
#define CFCTRL_BAD_MODE 4
#define CFCTRL_NO_TARGET 5
#define CFCTRL_NO_HOST 6
#define CFCTRL_BAD_TYPE 7
#define CFCTRL_XML_INIT 10
#define CFCTRL_LOAD 11
#define CFCTRL_CHANGE 12
#define CFCTRL_ALL_POLICY 13
#define CFCTRL_CFCTRL_POLICY 14
#define CFCTRL_NO_CREATE 15
#define CFCTRL_NO_RESTART 16
#define CFCTRL_NO_INSTPATH 17
#define CFCTRL_NO_CMDPATH 18
#define CFCTRL_TRNCL_INIT 30
#define CFCTRL_CONNECT 31
#define CFCTRL_CONNECT_NONE 32
#define CFCTRL_NODELIST 33
#define CFCTRL_DELIVERY 34
#define CFCTRL_DELIVERY_ALL 35
#define CFCTRL_COMMIT 36
#define CFCTRL_ARSIZE 37
#define CFCTRL_COLLECT 38
#define CFCTRL_NO_PRIORITY0 39
#define CFCTRL_DELIVERY_SOME 41
#define CFCTRL_NO_WORK 51
#define CFCTRL_MKDIR 52
#define CFCTRL_CMD_FAILED 71
#define CFCTRL_MOUNT 72
#define CFCTRL_UMOUNT 73
#define CFCTRL_TARC 74
#define CFCTRL_TARX 75
#define CFCTRL_MOUNTED 76
#define CFCTRL_NO_MNTPOINT 77
#define CFCTRL_CFMGR_INIT 80
#define CFCTRL_CFMGR_SIZE 81
#define CFCTRL_COMPARE 82
#define CFCTRL_MEMORY 90
#define CFCTRL_CHDIR 91
#define CFCTRL_CMD_RUN 92

struct cfctrl_opt {
    int mode;
    int type;
    int bcreate;
    int brestart;
    int mntretry;
    int umntretry;
    int bnocheck;
    int bforce;
    int bmntchk;
    int bclean;
    int chkint;
    int chkretry;
    char mntcmd[1024];
    char mntfs[1024];
    char mntopt[1024];
    char umntcmd[1024];
    char tarcmd[1024];
    char tarcopt[1024];
    char tarxopt[1024];
    char grepcmd[1024];
    char grepfile[1024];
    char instpath[1024];
    char curdir[1024];
    char precurdir[1024];
    char workdir[1024];
    char dev[1024];
    char mnt[1024];
    char target[1024];
    char conn[256];
    char host[256];
    int16_t port;
    int16_t reserve1;
};

// Process-wide values.
extern int conntout;
extern int bulimit;
extern int stacksize;
extern int modeflag;
extern CfConvEnv g_conv;  // confmode, filemode and dirmode of every copy

// Messages and log.
void putusage();
void putmsg(int code);
void putcmpmsg(int code, const CFMGR_OBJECT* parg, int num);
void putactivemsg(int code, const char* rscname);
void putxmlmsg(int code);
void puterr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void cmd_loginit();
void cmd_logterm();
void cmdlog(int level, const char* pname, int line, const char* pfunc, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define CMDLOG(level, ...) cmdlog(level, "src/cfctrl.c", __LINE__, __func__, __VA_ARGS__)
// "<<< EXIT >>>" at `level` with the result; returns it.
int cmdleave(int level, const char* func, int line, int rc);
#define CMDLEAVE(level, rc) cmdleave(level, __func__, __LINE__, rc)

// Options and policy.
int checkexec(cfctrl_opt* popt);
int getipath(cfctrl_opt* popt);
int checkopt(int narg, char** pparg, cfctrl_opt* popt);
int getcmdinfo(cfctrl_opt* popt);
int loadinfo(cfctrl_opt* popt);

// Flows.
int cfstartup(cfctrl_opt* popt);
int cfpush(cfctrl_opt* popt);
int cfpull(cfctrl_opt* popt);

// Media, archives and outside commands.
int cfmount(cfctrl_opt* popt);
int cfumount(cfctrl_opt* popt);
int cftarx(cfctrl_opt* popt);
int cftarc(cfctrl_opt* popt);
// Runs argv[0] with the arguments, no shell; `cwd` empty runs it in "/"; `quiet` sends
// its output to /dev/null. `shown` is the command as the log shows it. 0, 71 (non-zero
// exit) or 92 (not run, or ended by a signal).
int cmdexec(const std::vector<std::string>& argv, const std::string& shown,
            const std::string& cwd = {}, bool quiet = false);
int mountsinfo(cfctrl_opt* popt, int fcheck);
