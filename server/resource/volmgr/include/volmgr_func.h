// The volume-manager operations shared by the agent moxvolmgr and the command moxvolmgrc:
// one runner for the tools, and the LVM, VxVM and ZFS families on top of it. Every tool
// runs as an argument vector in a process group of its own under a time-out (no shell);
// the text of `cmdline` is the command as an administrator would type it, for logs and
// resource messages only. Names of volume groups, disk groups and pools are checked when
// read, so nothing from the configuration can turn into an option of a tool.
#pragma once

#include <cstdint>

#include "moxlog.h"

// Worker exit values of moxfunc_exec_cmd.
enum : int {
    MOXFUNC_EXIT_OK = 0,
    MOXFUNC_EXIT_SYSTEM = 2,  // kind 1: not started, or ended by a signal
    MOXFUNC_EXIT_POPEN = 3,   // kind 2: the program could not be started
    MOXFUNC_EXIT_PCLOSE = 4,  // kind 2: ended by a signal, or its end not learnt
    MOXFUNC_EXIT_PARAM = 5,   // neither kind
};

// Results of moxfunc_thread.
enum : int { MOXFUNC_THREAD_OK = 0, MOXFUNC_THREAD_CREATE = 1, MOXFUNC_THREAD_TIMEOUT = 6 };

// Kinds of run.
enum : int { MOXFUNC_EXEC_SYSTEM = 1, MOXFUNC_EXEC_POPEN = 2 };

inline constexpr int MOXFUNC_CMDLINE_LEN = 24888;
inline constexpr int MOXFUNC_STDOUT_LEN = 15000;

struct MOXFUNC_CMD {
    int32_t exec_type;
    char cmdline[MOXFUNC_CMDLINE_LEN];  // shown form of the command
    int32_t ret;                        // exit status when it ended normally
    char stdout_[MOXFUNC_STDOUT_LEN];   // captured output (kind 2), at most 14999 characters
    // What runs: `nargs` arguments, each NUL-terminated one after the other, argv[0] first.
    int32_t nargs;
    char args[MOXFUNC_CMDLINE_LEN];
    // Kind 2: when set, the program's error output is appended to this file instead of
    // being captured with its output.
    char errlog[1024];
};

// Module log handles; null drops the lines.
extern LOGLIB_OBJ* _moxfunc_loghandle;
extern LOGLIB_OBJ* _lvm_loghandle;
extern LOGLIB_OBJ* _vxvm_loghandle;
extern LOGLIB_OBJ* _zpool_log_handle;
extern int _lvm_logsize;

// Clears the record and sets what runs: the shown line is built from the arguments.
void moxfunc_cmd_reset(MOXFUNC_CMD* cmd, int exec_type);
// Appends one argument (and to the shown line); false when the record is full.
bool moxfunc_cmd_arg(MOXFUNC_CMD* cmd, const char* arg);
// Rebuilds the shown line as prefix, the arguments joined by blanks, suffix.
void moxfunc_cmd_show(MOXFUNC_CMD* cmd, const char* prefix, const char* suffix);
// Appends the blank-separated words of text as arguments.
bool moxfunc_cmd_words(MOXFUNC_CMD* cmd, const char* text);

// Runs the record's program and waits at most `timeout` seconds: 0 (its worker exit value
// in *exitval), or 6 when the time ran out (the program's whole group killed and reaped).
int moxfunc_thread(int timeout, MOXFUNC_CMD* cmd, int* exitval);
// The run itself; the worker exit value. A time-out sets *timed_out.
int moxfunc_exec_cmd(MOXFUNC_CMD* cmd, int timeout, bool* timed_out);

// Runs the record inside the volume-manager command lock when `lock` (a lock that cannot
// be entered is logged and skipped): moxfunc_thread's result, a failure logged.
int moxfunc_locked_thread(LOGLIB_OBJ* log, MOXFUNC_CMD* cmd, int timeout, int lock, int* exitval);
// The calling order of every family's command: lock when `lock`, run, judge. 0 when the
// command succeeded, `runner_fail` when the runner failed, `cmd_fail` otherwise.
int moxfunc_run(LOGLIB_OBJ* log, MOXFUNC_CMD* cmd, int timeout, int lock, int runner_fail,
                int cmd_fail);

// A volume-group, disk-group or pool name that can safely name one argument.
bool moxfunc_name_ok(const char* name);
// A host name as a zpool listing may carry it.
bool moxfunc_host_ok(const char* name);

// Result codes of the families.
enum : int {
    VM_OK = 0,
    VM_ERR = -1,
    VM_ERR_PARAM = 9,
    VM_ALREADY = 10,
    VM_OTHERHOST = 11,
    VM_ERR_IMPORT = 12,
    VM_NOTIMPORTED = 13,
    VM_ERR_EXPORT = 14,
    VM_ERR_VGS = 15,
    VM_PARTIAL = 16,
    VM_ERR_VGCHANGE = 18,
    VM_ERR_PING = 19,
    VM_NOTCLUSTER = 20,
};

// ---- LVM ----
struct LVM_VGINFO {
    char name[1024];
    unsigned int status;
    LVM_VGINFO* next;
};

inline constexpr unsigned int LVM_ST_WRITE = 0x1;
inline constexpr unsigned int LVM_ST_READONLY = 0x2;
inline constexpr unsigned int LVM_ST_RESIZE = 0x4;
inline constexpr unsigned int LVM_ST_EXPORTED = 0x8;
inline constexpr unsigned int LVM_ST_PARTIAL = 0x10;
inline constexpr unsigned int LVM_ST_CONTIG = 0x20;
inline constexpr unsigned int LVM_ST_CLING = 0x40;
inline constexpr unsigned int LVM_ST_NORMAL = 0x80;
inline constexpr unsigned int LVM_ST_ANYWHERE = 0x100;
inline constexpr unsigned int LVM_ST_INHERIT = 0x200;
inline constexpr unsigned int LVM_ST_CLUSTERED = 0x400;
inline constexpr unsigned int LVM_ST_FOUND = 0x8000;

struct LVM_PARAM {
    char devname[10256];
    int32_t import_to;
    int32_t import_to2;
    int32_t import_vgsto;
    int32_t export_to;
    int32_t export_to3;
    int32_t export_vgsto;
    char lvm_vgimport_path[1024];
    int32_t lvm_vgimport_lock;
    char lvm_vgexport_path[1024];
    int32_t lvm_vgexport_lock;
    char lvm_vgchange_path[1024];
    char lvm_vgchange_act[8];
    char lvm_vgchange_deact[8];
    int32_t lvm_vgchange_lock;
    char lvm_vgs_path[1024];
    char lvm_vgs_opt[64];
    int32_t lvm_vgs_to;
    int32_t lvm_vgs_lock;
    char lvm_vgscan_path[1024];
    int32_t lvm_vgscan_to;
    int32_t lvm_vgscan_lock;
    MOXFUNC_CMD cmd;
    char ipath[1024];
    LVM_VGINFO* vginfolist;
};

int lvm_getrscparam(const char* rsc, LVM_PARAM* p);
int lvm_active(LVM_PARAM* p);
int lvm_deactive(LVM_PARAM* p);
int lvm_vgs_attr(LVM_PARAM* p, int opt);
int lvm_vgimport(LVM_PARAM* p);
int lvm_vgexport(LVM_PARAM* p);
int lvm_vgchange(LVM_PARAM* p, int opt);
int lvm_vgscan(LVM_PARAM* p);
int lvm_vgimport_all(LVM_PARAM* list, int num);
int lvm_vgexport_all(LVM_PARAM* list, int num);
int lvm_vgchange_all(LVM_PARAM* list, int num, int opt);
void lvm_free_vginfolist(LVM_PARAM* p);
// The status bits of a vgs listing for the record's groups (0 when one is missing):
// the parse of lvm_vgs_attr, apart for the fuzz target.
unsigned int lvm_parse_vgs(LVM_PARAM* p, const char* text);

// ---- VxVM ----
struct VXVM_PARAM {
    char devname[1024];
    int32_t import_to;
    int32_t import_to2;
    int32_t import_clear;
    int32_t import_force;
    int32_t export_to;
    int32_t export_to2;
    int32_t export_to3;
    char vxvm_vxdg_path[1024];
    char vxvm_vxdg_import_subcmd[16];
    char vxvm_vxdg_import_option_tmp[8];
    char vxvm_vxdg_import_option_clear[8];
    char vxvm_vxdg_import_option_force[8];
    int32_t vxvm_vxdg_import_ret_imported;
    char vxvm_vxdg_deport_subcmd[16];
    char vxvm_vxdg_flush_subcmd[16];
    int32_t vxvm_vxdg_lock;
    char vxvm_vxrecover_path[1024];
    char vxvm_vxrecover_option_dg[8];
    char vxvm_vxrecover_option_act[8];
    int32_t vxvm_vxrecover_lock;
    char vxvm_vxvol_path[1024];
    char vxvm_vxvol_option_dg[8];
    char vxvm_vxvol_option_act[16];
    int32_t vxvm_vxvol_lock;
    MOXFUNC_CMD cmd;
};

// Events of the VxVM activation.
enum : int { VXVM_EVENT_CLEAR = 10, VXVM_EVENT_FORCE = 11 };

int vxvm_getrscparam(const char* rsc, VXVM_PARAM* p);
int vxvm_active(VXVM_PARAM* p);
int vxvm_deactive(VXVM_PARAM* p);
int vxvm_vxdg_import(VXVM_PARAM* p);
int vxvm_vxrecover(VXVM_PARAM* p);
int vxvm_vxvol(VXVM_PARAM* p);
int vxvm_vxdg_flush(VXVM_PARAM* p);
int vxvm_vxdg_deport(VXVM_PARAM* p);
int vxvm_vxdg_import_all(VXVM_PARAM* list, int num);
int vxvm_vxrecover_all(VXVM_PARAM* list, int num);
int vxvm_vxvol_all(VXVM_PARAM* list, int num);
int vxvm_vxdg_flush_all(VXVM_PARAM* list, int num);
int vxvm_vxdg_deport_all(VXVM_PARAM* list, int num);

// ---- ZFS ----
struct ZPOOL_PARAM {
    char devname[1024];
    int32_t import_to;
    int32_t import_force;
    char import_opt[1024];
    int32_t export_to;
    int32_t export_force;
    char export_opt[1024];
    char zpool_cmdpath[1024];
    char zpool_devpath[1024];
    int32_t zpool_listto;
    char zpool_pingcmd[1024];
    int32_t zpool_pingchk;
    char host[1024];
    int32_t zpool_pingcnt;
    int32_t zpool_pingto;
    int32_t zpool_lock;
    MOXFUNC_CMD cmd;
};

// Health values of zpool_list_health.
enum : int {
    ZPOOL_ONLINE = 0x41,
    ZPOOL_DEGRADED = 0x42,
    ZPOOL_FAULTED = 0x43,
    ZPOOL_OFFLINE = 0x44,
    ZPOOL_UNAVAIL = 0x45,
    ZPOOL_REMOVED = 0x46,
    ZPOOL_IMPORTED = 0x40,
    ZPOOL_NOTLISTED = 0x80,
};

int zpool_getrscparam(const char* rsc, ZPOOL_PARAM* p);
int zpool_active(ZPOOL_PARAM* p);
int zpool_deactive(ZPOOL_PARAM* p);
int zpool_list_health(ZPOOL_PARAM* p);
int zpool_import(ZPOOL_PARAM* p);
int zpool_export(ZPOOL_PARAM* p);
int zpool_ping(ZPOOL_PARAM* p);
int zpool_import_all(ZPOOL_PARAM* list, int num);
int zpool_export_all(ZPOOL_PARAM* list, int num);
// The holder named by a failed import's output (the word before " (hostid: "); empty when
// none: the parse of zpool_active, apart for the fuzz target. False, and empty, when the
// name does not fit `size`.
bool zpool_holder(const char* output, char* host, int size);
// The health value of a "zpool list -H -o health" output; -1 for any other text.
int zpool_health_of(const char* output);

// Reads one parameter of a volume-manager resource: kind 0 text into buf of size, kind 1
// an int32_t. The library's code.
int volmgr_get_value(const char* rsc, const char* key, int kind, void* buf, int size);
