// What every mirror command links (moxmdctrl, moxmdstat, moxmdinit, moxmdchng, moxmdw,
// moxmd and their moxhd names): the command type from the program name, the operator
// message of every code, aligned table rows, operand checks, preconditions (root, driver,
// cluster-partition size and magic word) and monitor results with their descriptions in the
// resource monitor's shared memory.
//
// A command sets g_rscType from CheckCmdType(argv[0]) before anything else and passes it as
// `rsctype` to the message routines: 1 selects the hybrid-disk wording, any other value the
// mirror-disk one. BOOL results are 1 for success and 0 for failure unless a line says
// otherwise.
#pragma once

#include <stdint.h>

#include "mdfunc.h"      // BOOL
#include "mdfunc_shm.h"  // PG_AGENT_PID_STATUS

// Command types of CheckCmdType.
#define MDCMD_TYPE_MD 0
#define MDCMD_TYPE_HD 1
#define MDCMD_TYPE_UNKNOWN (-1)

// The commands' own argument and precondition codes (each has its message).
#define MDCMD_ERR_PARAM (-1)
#define MDCMD_ERR_AGENT (-2)         // the mirror agent is not running
#define MDCMD_ERR_GET_REQCOUNT (-3)  // the request-queue maximum cannot be read
#define MDCMD_ERR_SET_REQCOUNT (-4)  // ... cannot be set
#define MDCMD_ERR_NMP_PATH (-5)      // the mirror device path cannot be read
#define MDCMD_ERR_ALIAS (-6)         // invalid mirror alias
#define MDCMD_ERR_SERVER (-7)        // invalid server name
#define MDCMD_ERR_REQCOUNT (-8)      // request-queue maximum out of range
#define MDCMD_ERR_CONFIG (-9)        // the driver settings cannot be read
#define MDCMD_ERR_DRIVER (-10)       // the mirror driver is not loaded
#define MDCMD_ERR_ROOT (-11)         // not run by the superuser
#define MDCMD_ERR_CMDNAME 0x240125   // the program name is none of the commands
#define MDCMD_CHECK_CURRENT (-14)    // CheckResourceCurrentStatus: read the stored result
#define MDCMD_RESULT_UNREADABLE 7    // ... what it answers when that fails

// Codes of the cluster-partition checks.
#define MDCMD_ERR_CP_OPEN 0x910003    // the partition cannot be opened
#define MDCMD_ERR_CP_SMALL 0x91000A   // the partition cannot hold the bitmap
#define MDCMD_ERR_CP_SECTOR 0x91001B  // the partition reports sector size 0
#define MDCMD_ERR_CP_SIZE 0x91001C    // the partition's size or sector size cannot be read
#define MDCMD_ERR_NOMEM 0x27000C

// Monitor descriptions are this long, terminator included.
#define MDCMD_DESCRIPT_SIZE 128

// The magic word of an initialised cluster partition (its first 15 characters count).
#define MDCMD_CP_MAGIC "Kestravion_tovi"

// Set once from the program name; the message routines take it as `rsctype`.
extern int g_rscType;
// The driver's disk-error action, stored by ChkDrv.
extern int g_abnormal_action;

// 0 mirror command, 1 hybrid command, -1 for any other name (argv[0], path allowed).
int CheckCmdType(const char* path);
// 1 when the real user id is 0.
int isRoot(void);

// "Error: " and the code's message; [out] rows take the strings that follow the code, one
// per "%s" in order. A code without a message of its own prints the internal-error text.
void PrintErrMessage(int rsctype, const int* lpErrCode, ...);

// The description of a monitor result into descript (MDCMD_DESCRIPT_SIZE bytes,
// terminated, cut at 127 characters).
void GetDescript(int iTimeout, const char* retstr, int errorno, int cmdRet, char* descript,
                 int rsctype);
// GetDescript's text stored as the description of the resource or monitor (grpname null:
// a monitor); 1 only when attach, store and detach all succeed.
int WriteShrMem(int iTimeout, const char* retstr, int errorno, int cmdRet, const char* grpname,
                const char* rsctype, const char* rscname, int cmdtype);
// The monitor result stored for a monitor: 0, or the code of the failing shared-memory call.
int GetCmdRetFromRm(const char* rsctype, const char* rscname, int* cmdRet);
int GetCmdSetToRm(const char* rsctype, const char* rscname, int cmdRet);
// With *lpErrCode == MDCMD_CHECK_CURRENT: the monitor's stored result (7 when unreadable);
// otherwise *lpErrCode becomes 0x200000 and the result is -1. `unused` is not read.
int CheckResourceCurrentStatus(const char* rsctype, const char* unused, const char* monname,
                               int* lpErrCode);

// One table row of `count` texts in columns of `width`; long texts wrap inside their column.
void PrintSingleRow(int count, int width, ...);
// The other row layout: "  " and `width` characters per column and line; null shows "--".
void PrintOneRow(int tableHead, int count, int width, ...);
// len "-" characters and a terminator into buf; the terminator's position.
char* GetSubLine(char* buf, int len);

// Operand checks: 1 when valid.
int CheckResourceName(const char* alias);
int CheckDEVName(const char* path);  // a prefix test: "/dev/<letters or digits>..."
int CheckServerName(const char* name);
int CheckReqCount(const char* text);
// Extended regular expression test: flag 0 → 1 on a match, flag 1 → 1 when it does not
// match; 0 otherwise (also for a pattern that does not compile).
int checkRegular(const char* pattern, const char* string, int flag);

// Working directory to the installation's bin, unlimited core files when configured.
void setcore(void);
// 1 when the cluster partition can hold a bitmap of bmpSize MB.
BOOL chkBMPSize(const char* cpPath, int bmpSize, int* lpErrCode);
// 1 when the mirror driver module is loaded; stores g_abnormal_action.
BOOL ChkDrv(int* lpErrCode);
// 1 when the partition carries the magic word, 0 when not, -1 on error.
int CheckCPMagicWord(const char* cpPath, int* lpErrCode);
// Stores pid and status; returns 1.
int SetInitStatus(PG_AGENT_PID_STATUS* status, int pid, int agentStatus);

namespace mdcmd {
// 1 when text (shorter than 5 characters) is a number above 0 in strtoul's base-0 forms
// (decimal, 0x hexadecimal, leading-zero octal); the value is stored even when it is 0.
// Named apart from the administration commands' cknum_int, whose contract differs.
int cknum_int(const char* text, int* value);
}  // namespace mdcmd
