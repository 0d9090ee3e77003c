// Trace helpers of the resource agents and monitors (see tracersc.h). State is
// process-wide and unlocked: the main thread opens, names and closes; workers only write,
// reading the handle and the prefix.
#include "tracersc.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cs_text.h"

namespace {

LOGLIB_OBJ* loghandle = nullptr;
int traceinit = 0;
char rscname[32] = "";
LOGLIB_OBJ* loghandle_ex = nullptr;
int traceinit_ex = 0;

constexpr const char* shmrm_names[] = {
    "??",
    "??",
    "SHMRM_ERR_NOTINIT",
    "SHMRM_ERR_INVALIDPARAM",
    "SHMRM_ERR_NOTFOUND",
    "SHMRM_ERR_NOTENOUGH",
    "SHMRM_ERR_XMLINIT",
    "SHMRM_ERR_FTOK",
    "SHMRM_ERR_SHMGET",
    "SHMRM_ERR_SHMAT",
    "SHMRM_ERR_SHMCTL",
    "SHMRM_ERR_MAXGRP",
    "SHMRM_ERR_MAXRSC",
    "SHMRM_ERR_MAXMON",
    "SHMRM_ERR_LOADINFO",
    "SHMRM_ERR_LOADCONF",
};
constexpr const char* xml_names[] = {
    "MOX_XMLERR_SUCCESS",          "MOX_XMLERR_NOT_INIT",      "MOX_XMLERR_NOT_LOAD",
    "MOX_XMLERR_NOTENOUGH_SIZE",   "MOX_XMLERR_NOTEXIST_PATH", "MOX_XMLERR_NOTEXIST_VALUE",
    "MOX_XMLERR_INVALID_PATH",     "MOX_XMLERR_INVALID_XML",   "MOX_XMLERR_INVALID_HANDLE",
    "MOX_XMLERR_INVALID_CONTENTS", "MOX_XMLERR_OTHER",
};

template <size_t N>
void name_of(const char* const (&table)[N], int code, char* buf) {
    const char* name = code >= 0 && static_cast<size_t>(code) < N ? table[code] : "??";
    cs::copy_field(buf, TRACERSC_ERRSTR_LEN, name);
}

// The text is cut at the buffer; a longer line is never refused.
__attribute__((format(printf, 2, 0))) void vformat(char (&text)[TRACERSC_LINE_LEN], const char* fmt,
                                                   va_list ap) {
    std::vsnprintf(text, sizeof text, fmt, ap);
}

// The formatted line goes to the log library as data, never as a format.
void emit(LOGLIB_OBJ* handle, int level, const char* file, int line, const char* func, int indent,
          const char* text) {
    char out[TRACERSC_LINE_LEN + 64];
    tracersc_line(out, sizeof out, indent, text);
    log_write(handle, level, 0, file, line, func, "%s", out);
}

__attribute__((format(printf, 7, 0))) void vtrace(LOGLIB_OBJ* handle, int level, const char* file,
                                                  int line, const char* func, int indent,
                                                  const char* fmt, va_list ap) {
    if (handle == nullptr || fmt == nullptr) return;
    char text[TRACERSC_LINE_LEN];
    vformat(text, fmt, ap);
    emit(handle, level, file, line, func, indent, text);
}

// The failure tail of a call's result with the name of its code.
void named_tail(char (&tail)[TRACERSC_ERRSTR_LEN + 32], int result, void (*namer)(int, char*)) {
    char name[TRACERSC_ERRSTR_LEN];
    namer(result, name);
    std::snprintf(tail, sizeof tail, "(%#x %s)", static_cast<unsigned>(result), name);
}

__attribute__((format(printf, 6, 0))) void outcome(int result, const char* file, int line,
                                                   const char* func, const char* failed_tail,
                                                   const char* fmt, va_list ap) {
    char text[TRACERSC_LINE_LEN];
    vformat(text, fmt, ap);
    char full[TRACERSC_LINE_LEN + TRACERSC_ERRSTR_LEN + 64];
    if (result == 0) {
        std::snprintf(full, sizeof full, "%s success.", text);
        emit(loghandle, MOXLOG_LEVEL_TRACE, file, line, func, 1, full);
    } else {
        std::snprintf(full, sizeof full, "%s failed. %s", text, failed_tail);
        emit(loghandle, MOXLOG_LEVEL_ERROR, file, line, func, 1, full);
    }
}

}  // namespace

extern "C" {

void tracersc_line(char* out, int size, int indent, const char* text) {
    // A text is cut to the line buffer: longer lines are never refused.
    const int cut = TRACERSC_LINE_LEN - 1;
    if (rscname[0] != '\0')
        std::snprintf(out, static_cast<size_t>(size), indent ? "%-8s:   %.*s" : "%-8s: %.*s",
                      rscname, cut, text);
    else
        std::snprintf(out, static_cast<size_t>(size), indent ? "  %.*s" : "%.*s", cut, text);
}

void traceopen(const char* type, int level, int size, const char* path) {
    if (traceinit == 0) log_init(type, &loghandle, level, size, path);
    ++traceinit;
    rscname[0] = '\0';
}

void traceclose(void) {
    if (traceinit == 0) return;
    log_term(loghandle);
    loghandle = nullptr;
    traceinit = 0;
}

void tracetell(const char* name) {
    std::snprintf(rscname, sizeof rscname, "%.*s", TRACERSC_PREFIX_LEN, name ? name : "");
}

void trace(int level, const char* file, int line, const char* func, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vtrace(loghandle, level, file, line, func, 0, fmt, ap);
    va_end(ap);
}

void trace2(int level, const char* file, int line, const char* func, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vtrace(loghandle, level, file, line, func, 1, fmt, ap);
    va_end(ap);
}

void tracemess(int level, int eventid, const char* file, int line, const char* func,
               const char* fmt, const char* s1) {
    if (loghandle == nullptr) return;
    if (level == MOXLOG_LEVEL_EVENT && eventid != 0)
        log_event_args(loghandle, eventid, file, line, func, "s", s1);
    else
        log_write(loghandle, level, eventid, file, line, func, fmt, s1);
}

void tracemess2(int level, int eventid, const char* file, int line, const char* func,
                const char* fmt, const char* s1, const char* s2) {
    if (loghandle == nullptr) return;
    if (level == MOXLOG_LEVEL_EVENT && eventid != 0)
        log_event_args(loghandle, eventid, file, line, func, "ss", s1, s2);
    else
        log_write(loghandle, level, eventid, file, line, func, fmt, s1, s2);
}

void tracemess3(int level, int eventid, const char* file, int line, const char* func,
                const char* fmt, const char* s1, const char* s2, const char* s3) {
    if (loghandle == nullptr) return;
    if (level == MOXLOG_LEVEL_EVENT && eventid != 0)
        log_event_args(loghandle, eventid, file, line, func, "sss", s1, s2, s3);
    else
        log_write(loghandle, level, eventid, file, line, func, fmt, s1, s2, s3);
}

void tracemess4(int level, int eventid, const char* file, int line, const char* func,
                const char* fmt, const char* s1, const char* s2, int n) {
    if (loghandle == nullptr) return;
    if (level == MOXLOG_LEVEL_EVENT && eventid != 0)
        log_event_args(loghandle, eventid, file, line, func, "ssi", s1, s2, n);
    else
        log_write(loghandle, level, eventid, file, line, func, fmt, s1, s2, n);
}

void tracefunc(int result, const char* file, int line, const char* func, const char* fmt, ...) {
    if (fmt == nullptr) return;
    char tail[64];
    std::snprintf(tail, sizeof tail, "(%#x)", static_cast<unsigned>(result));
    va_list ap;
    va_start(ap, fmt);
    outcome(result, file, line, func, tail, fmt, ap);
    va_end(ap);
}

void tracesys(int result, int err, const char* file, int line, const char* func, const char* fmt,
              ...) {
    if (fmt == nullptr) return;
    char tail[64];
    std::snprintf(tail, sizeof tail, "(ret=%d,errno=%d)", result, err);
    va_list ap;
    va_start(ap, fmt);
    outcome(result, file, line, func, tail, fmt, ap);
    va_end(ap);
}

void tracexml(int result, const char* file, int line, const char* func, const char* fmt, ...) {
    if (fmt == nullptr) return;
    char tail[TRACERSC_ERRSTR_LEN + 32];
    named_tail(tail, result, makeerrstr_xml);
    va_list ap;
    va_start(ap, fmt);
    outcome(result, file, line, func, tail, fmt, ap);
    va_end(ap);
}

void traceshmrm(int result, const char* file, int line, const char* func, const char* fmt, ...) {
    if (fmt == nullptr) return;
    char tail[TRACERSC_ERRSTR_LEN + 32];
    named_tail(tail, result, makeerrstr_shmrm);
    va_list ap;
    va_start(ap, fmt);
    outcome(result, file, line, func, tail, fmt, ap);
    va_end(ap);
}

void traceopen_ex(const char* type, int level, int size, const char* path) {
    if (traceinit_ex == 0) log_init(type, &loghandle_ex, level, size, path);
    ++traceinit_ex;
}

void traceclose_ex(void) {
    if (traceinit_ex == 0) return;
    log_term(loghandle_ex);
    loghandle_ex = nullptr;
    traceinit_ex = 0;
}

void trace_ex(int level, const char* file, int line, const char* func, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vtrace(loghandle_ex, level, file, line, func, 0, fmt, ap);
    va_end(ap);
}

void makeerrstr_shmrm(int code, char* buf) {
    name_of(shmrm_names, code, buf);
}
void makeerrstr_xml(int code, char* buf) {
    name_of(xml_names, code, buf);
}

}  // extern "C"
