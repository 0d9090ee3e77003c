// The database variant's additions to the monitor layer (archive common4): the settings
// record every database monitor fills, the resident mode's reporting into the monitor's
// record, the cluster time-out ratio, the rotation of error-information directories and
// the stop of programs the monitor started.
//
// Differences from the application variant: InitFunc clears gconfig (resident flag -1)
// and attaches the segments for a resident monitor; every start-up failure is 1 and is put
// into the record at once when resident; SIGTERM and SIGUSR1 only raise gsigterm_flg and
// the program's own flow ends; ExitFunc runs once; LogTrace at level 0x8000 raises an
// event (the event id in the place of the format); the memory log is guarded by gmut_log
// once the resident engine set gmut_start.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include "moxcommon.h"

#ifdef __cplusplus
extern "C" {
#endif

// The settings of a database monitor, in the order of the framework's table.
typedef struct {
    int beforeselectwait;
    int monmethod;
    int docreatedrop;
    int port;
    int rate;
    int timeout;
    int delaywarn;
    int interval;
    int way_start;  // -1 until read, 0 one check per run, 1 resident
    int reconfirmation;
    int infocollect_use;
    int infocollect_timeout;
    int errinfo_gennum;
    int errinfo_timing;
    int priority;
    int ignoretimeout;
    int ignoreuse;
    int notreconfirmation_set;
    int notreconfirmation_use;
    char database[256];
    char username[256];
    char password[256];
    char authority[256];
    char table[256];
    char characterset[256];
    char messagecodefrom[256];
    char messagecodeto[256];
    char oraclehome[1024];
    char ipaddress[81];
    char instance[1024];
    char engine[256];
    char dbservername[256];
    char hostname[256];
    char appname[256];
    char ignoreerrorcode[513];
} DB_MON_CFG;

extern DB_MON_CFG gconfig;
extern int gratio;
extern volatile sig_atomic_t gsigterm_flg;
extern pthread_mutex_t gmut_log;
extern int gmut_start;
extern int gmonstatus;

int GetRatio(int* ratio);
int set_monpid(const char* type);
int set_monret(int result);
int set_descript(const char* text);
int get_descript(char* buffer);
void notice_rm(int code);
int WriteShmrmRes(void);
int set_err_cnt(int count);
int get_err_cnt(int* count);
double get_time(void);
void sigusr1(int sig);
void write_cfg_info(void);
int dba_rotate(const char* monitor, char* dir);
int dba_emptydir(const char* dir);
void PrcKill(const char* name, pid_t pid);
int dba_pidw(pid_t pid);
int check_pid(const char* name, pid_t pid);
const char* GetMsg(int code);
int memlog_count(LogQueue* queue);

#ifdef __cplusplus
}
#endif
