// libmoxreg: small persistent values (counters, flags, device names, time stamps) that must
// survive a restart of a program or of the server. Each value is one file below the registry
// directory of the install path ("work/reg" unless the policy "reg" says otherwise):
// {type}/{fname} or, for a value kept per object, {type}/{object}/{fname}; integers as decimal
// text, texts as their bytes. Every read and write holds an exclusive flock on the file; a
// value read before it was ever written is created with its initial value from the policy.
//
//     reg_init("rc");
//     int32_t count = 0;
//     reg_get("rc", "halt", REG_KIND_INT, sizeof count, &count);
//     ++count;
//     reg_set("rc", "halt", REG_KIND_INT, sizeof count, &count, 0);
//     reg_reset("rc", "halt", REG_KIND_INT, sizeof zero, &zero, 60);   // back to 0 in 60 min
//     reg_term("rc");
//
// Names become paths: a type or object "." or "..", or with a "/", and a file name that is
// absolute or has ".." steps, are refused with REG_ERR_INVALID_ARG.
#pragma once

#include <stdint.h>

#include "mox_export.h"

#define REG_KIND_INT 1
#define REG_KIND_TEXT 2
#define REG_VALUE_MAX 1024  // size limit of a value and of a read
#define REG_TIME_SIZE 48    // buffer of a time text
#define REG_TYPE_MAX 31     // characters of a type or object name
#define REG_FNAME_MAX 1023  // characters of a file name

// Results (0 success).
#define REG_ERR_NOT_INIT 1
#define REG_ERR_XMLINIT 2
#define REG_ERR_LOADINFO 3
#define REG_ERR_LOADCONFIG 4
#define REG_ERR_MUTEX 5
#define REG_ERR_MKDIR 6
#define REG_ERR_CREDIR 7
#define REG_ERR_CREATE 8
#define REG_ERR_READ 9
#define REG_ERR_WRITE 10
#define REG_ERR_INVALID_ARG 11
#define REG_ERR_NOT_NUMBER 13
#define REG_ERR_LOCKED 14
#define REG_ERR_LOCK_NOMEM 15
#define REG_ERR_RESET_PENDING 16
#define REG_ERR_RESET_NOMEM 17
#define REG_ERR_NOT_FOUND 18
#define REG_ERR_THREAD 19
#define REG_ERR_OPEN 20
#define REG_ERR_DIR_MISSING 21
#define REG_ERR_NOT_DIR 22
#define REG_ERR_RMDIR 23
#define REG_ERR_UNLINK 24
#define REG_ERR_ENUM_TYPES 25
#define REG_ERR_ENUM_OBJECTS 26
#define REG_ERR_NOMEM 27
#define REG_ERR_POLICY 28
#define REG_ERR_POLICY_VALUE 29

// type: the caller's module name (used in log lines only).
MOX_API int reg_init(const char* type);
MOX_API int reg_term(const char* type);

// kind 1: value points to an int32_t; kind 2: a text buffer of size bytes. size 1..1024.
// rscname may be null or empty (no object). lock: also enter the value into this process's
// lock list (a second locked write returns REG_ERR_LOCKED).
MOX_API int reg_set_value(const char* type, const char* rscname, const char* fname, int kind,
                          int size, const void* value, int lock);
MOX_API int reg_get_value(const char* type, const char* rscname, const char* fname, int kind,
                          int size, void* value);
MOX_API int reg_set(const char* type, const char* fname, int kind, int size, const void* value,
                    int lock);
MOX_API int reg_get(const char* type, const char* fname, int kind, int size, void* value);

// The current local time as "YYYY/MM/DD hh:mm:ss.mmm (TZ)"; value is 48 bytes.
MOX_API int reg_set_localtime(const char* ttype, const char* tname, const char* fname, int lock);
MOX_API int reg_get_localtime(const char* ttype, const char* tname, const char* fname, char* value);

// Writes the policy's initial value.
MOX_API int reg_clear_value(const char* type, const char* rscname, const char* fname);
// Removes a value file, an object directory (fname null) or a type tree (both null).
MOX_API int reg_delete(const char* type, const char* rscname, const char* fname);

// Writes value after rest minutes unless the value is written or the reset cancelled first.
MOX_API int reg_reset_value(const char* type, const char* rscname, const char* fname, int kind,
                            int size, const void* value, int rest);
MOX_API int reg_reset(const char* type, const char* fname, int kind, int size, const void* value,
                      int rest);
MOX_API int reg_reset_value_cancel(const char* type, const char* rscname, const char* fname);
MOX_API int reg_reset_cancel(const char* type, const char* fname);

// Removes the object directories of objects of kind rsckind ("resource", "monitor",
// "heartbeat") that the configuration no longer holds.
MOX_API int reg_clean(const char* rsckind);

// Helpers: one directory; emptying a tree; whole-file record locks (always 0).
MOX_API int reg_credir(const char* crepath);
MOX_API int reg_emptydir(const char* dirpath);
MOX_API int reg_flock(int flfd, const char* flregf);
MOX_API int reg_funlock(int flfd, const char* flregf);
