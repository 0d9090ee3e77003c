// One trace log per process for a module type: open it once (level and size from the
// type's policy, 4 and 1000000 when they cannot be read), write lines with a level and the
// source position, hand out the handle, close it. Not reference-counted: the first open
// wins, one close ends it. The libraries' own traces (moxtrace.h) have other signatures;
// the two are never linked into one program.
//
//     traceopen("genw");
//     trace(4, __FILE__, __LINE__, __func__, "monitor %s started", name);
//     traceclose();
#pragma once

#include "moxlog.h"

// 0 when a handle is open (now or already), 1 for a missing or empty type or a failed open.
int traceopen(const char* type);
void traceclose(void);
// 1 when no handle is open; otherwise the handle in *phlog and 0.
int tracehandle(LOGLIB_OBJ** phlog);
// The formatted text (cut at 1023 characters) is written as text, never read as a format.
void trace(int level, const char* pname, int line, const char* pfunc, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// The same three under the names that the JVM monitor's libraries use.
int traceopenlocal(const char* type);
void tracecloselocal(void);
void tracelocal(int level, const char* pname, int line, const char* pfunc, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

#define MONTRACE(level, ...) trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
