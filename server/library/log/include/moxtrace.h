// Library trace helpers (static target `moxtrace`): a shared library links it to get one
// trace log of its own per process, written through libmoxlog (found at run time, so a
// library need not link libmoxlog itself). Every library carries its own copy and state.
//
//     traceopen("apicl", 4, 1000000, nullptr);        // at the library's first init
//     trace(8, __FILE__, __LINE__, __func__, "=> %s() start", __func__);
//     trace4(1, __FILE__, __LINE__, __func__, "connect failed(%d)", errno);
//     tracesys6(42, 0x8000, __FILE__, __LINE__, __func__, nullptr, grp, "cl", addr);
//     traceclose();                                    // at the library's last term
//
// Until traceopen and after traceclose every helper does nothing. Lines are cut at 1023
// characters; traceex writes its text as is ("%" stays "%").
#pragma once

#include "moxlog.h"

#define TRACE_LINE_LEN 1024
#define TRACE_REQNAME_LEN 64

#ifdef __cplusplus
extern "C" {
#endif

void traceopen(const char* type, int level, int size, const char* path);
void traceclose(void);
void trace(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void trace2(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void trace4(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void traceex(int level, const char* file, int line, const char* func, int indent, const char* text);
// Whether the trace is open now: a caller that traces on every call can skip the call
// while it is closed, as it mostly is.
int traceopened(void);

// Operation records: event eventid of the library's catalogue, filled with the values.
// reqtype is shown by its display name (tracechg). fmt is not used.
void tracesys(int eventid, int level, const char* file, int line, const char* func, const char* fmt,
              const char* reqtype);
void tracesys2(int eventid, int level, const char* file, int line, const char* func,
               const char* fmt, const char* objname, const char* reqtype);
void tracesys3(int eventid, int level, const char* file, int line, const char* func,
               const char* fmt, int result);
void tracesys4(int eventid, int level, const char* file, int line, const char* func,
               const char* fmt, const char* objname, int result);
void tracesys5(int eventid, int level, const char* file, int line, const char* func,
               const char* fmt, const char* reqtype, const char* address);
void tracesys6(int eventid, int level, const char* file, int line, const char* func,
               const char* fmt, const char* objname, const char* reqtype, const char* address);
// Display name of a requester type ("grp" -> "moxgrp command") into a 64-byte buffer.
void tracechg(const char* reqtype, char* buf);

// libmoxlog's entry points as found at run time (null when it cannot be loaded); for a
// library that writes through short-lived log handles of its own.
typedef struct TRACE_LOGAPI {
    int (*init)(const char*, LOGLIB_OBJ**, int, int, const char*);
    int (*write)(LOGLIB_OBJ*, int, int, const char*, int, const char*, const char*, ...);
    int (*term)(LOGLIB_OBJ*);
    // log_event_args: events whose catalogue text is checked against the argument kinds.
    int (*event)(LOGLIB_OBJ*, int, const char*, int, const char*, const char*, ...);
    // log_vtrace: a line formatted only when its level is wanted.
    int (*vtrace)(LOGLIB_OBJ*, int, const char*, int, const char*, const char*, va_list);
} TRACE_LOGAPI;
const TRACE_LOGAPI* trace_logapi(void);

#ifdef __cplusplus
}
#endif
