// Process helpers of the monitors' scripts: the product settings a script receives, the
// environment block of a monitor script, starting "/bin/sh -c" in a clean signal state in
// a process group of its own, ending a script that ran too long, and string blocks (NUL
// separated strings ended by one more NUL), the form environments are built in.
#pragma once

#include <sys/types.h>

#include "moxlog.h"

struct PRCIN_POLICY_INFO {
    char instpath[1024];
    char szversion[16];
    char szmajorver[16];
    char osname[128];
    char osversion[64];
};

extern PRCIN_POLICY_INFO gprcinpol;
extern LOGLIB_OBJ* gpprcinlog;

int prcin_init(LOGLIB_OBJ* log);
int prcin_term(void);
int prcin_getpolicy(void);
int prcin_alloc_mon_envblk(const char* type, const char* name, const char* action, int status,
                           char** out);
void prcin_free_envblk(char* blk);
int prcin_fork_siginit(const char* cmdline, const char* blk, pid_t* pid);
int prcin_kill(pid_t pid);

char* prcin_blkenvalloc(void);
int prcin_blksize(const char* blk);
void prcin_blkcpy(char* to, const char* from);
void prcin_blkstrcat(char* blk, const char* str);
int prcin_blkstrnum(const char* blk);
const char* prcin_blkstrhead(const char* blk);
const char* prcin_blkstrnext(const char* str);
