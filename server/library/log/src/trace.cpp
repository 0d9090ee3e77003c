// Library trace helpers: one trace log per library and process. Compiled into every
// library that links it, with hidden symbols, so each library keeps its own handle and
// count. libmoxlog is found at run time, which lets libmoxxml (which libmoxlog itself
// links) trace too: bound at load when the program has it (linked in, or loaded with the
// program), else opened by name.
//
// Lines are written concurrently; open and close exclude them, so a closing library never
// frees the handle under a writer. The count is checked before any lock, which keeps a
// closed trace free and lets log_init call back into the library while the trace opens.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "cs_text.h"
#include "moxlog_event.h"
#include "moxtrace.h"

namespace {

std::atomic<int> g_traceinit{0};      // _traceinit
LOGLIB_OBJ* g_tracehandle = nullptr;  // _tracehandle
std::shared_mutex g_handle_lock;

struct ReqName {
    const char* type;
    const char* display;
};
constexpr ReqName kReqNames[] = {
    {"vuvadi", "Web Manager"},         {"cl", "moxcl command"},   {"down", "moxdown command"},
    {"stdn", "moxstdn command"},       {"grp", "moxgrp command"}, {"rsc", "moxrsc command"},
    {"cpufreq", "moxcpufreq command"}, {"rc", "moxrc process"},   {"rm", "moxrm process"},
    {"nm", "moxnm process"},           {"pm", "moxpm process"},   {"init", "init script"},
};

template <typename... Args>
void write_record(int eventid, int level, const char* file, int line, const char* func,
                  Args... args) {
    if (g_traceinit.load(std::memory_order_acquire) == 0) return;
    std::shared_lock lk(g_handle_lock);
    const TRACE_LOGAPI* api = trace_logapi();
    if (!g_tracehandle || !api) return;
    if (level == MOXLOG_LEVEL_EVENT && api->event) {
        api->event(g_tracehandle, eventid, file, line, func, moxlog::arg_kinds<Args...>, args...);
    } else {
        api->write(g_tracehandle, level, eventid, file, line, func, nullptr, args...);
    }
}

void vtrace(int level, const char* file, int line, const char* func, int indent, const char* fmt,
            va_list ap) {
    if (g_traceinit.load(std::memory_order_acquire) == 0) return;
    // Most lines are above the log's level: the log filters them before they are formatted.
    // The indent joins the format, which gives the line traceex would have made.
    if (const size_t flen = fmt ? std::strlen(fmt) : 0;
        level != MOXLOG_LEVEL_EVENT && indent >= 0 && indent < 16 && flen < 480) {
        std::shared_lock lk(g_handle_lock);
        const TRACE_LOGAPI* api = trace_logapi();
        if (!g_tracehandle || !api) return;
        if (api->vtrace) {
            char format[496];
            std::memset(format, ' ', size_t(indent));
            if (flen) std::memcpy(format + indent, fmt, flen);
            format[size_t(indent) + flen] = '\0';
            api->vtrace(g_tracehandle, level, file, line, func, format, ap);
            return;
        }
    }
    char text[TRACE_LINE_LEN];
    std::vsnprintf(text, sizeof text, fmt ? fmt : "", ap);
    traceex(level, file, line, func, indent, text);
}

}  // namespace

// Weak: a program whose libraries are linked in has no libmoxlog to open, and one that
// opened it by name would run a second copy of the log beside its own.
#pragma weak log_init
#pragma weak log_write
#pragma weak log_term
#pragma weak log_event_args
#pragma weak log_vtrace

const TRACE_LOGAPI* trace_logapi(void) {
    static TRACE_LOGAPI api;
    static const TRACE_LOGAPI* resolved = []() -> const TRACE_LOGAPI* {
        if (&log_init != nullptr && &log_write != nullptr && &log_term != nullptr) {
            api.init = log_init;
            api.write = log_write;
            api.term = log_term;
            api.event = &log_event_args != nullptr ? log_event_args : nullptr;
            api.vtrace = &log_vtrace != nullptr ? log_vtrace : nullptr;
            return &api;
        }
        void* lib = dlopen("libmoxlog.so.1", RTLD_NOW | RTLD_NOLOAD);
        if (!lib) lib = dlopen("libmoxlog.so.1", RTLD_NOW);
        if (!lib) return nullptr;
        api.init = reinterpret_cast<decltype(api.init)>(dlsym(lib, "log_init"));
        api.write = reinterpret_cast<decltype(api.write)>(dlsym(lib, "log_write"));
        api.term = reinterpret_cast<decltype(api.term)>(dlsym(lib, "log_term"));
        if (!api.init || !api.write || !api.term) return nullptr;
        api.event = reinterpret_cast<decltype(api.event)>(dlsym(lib, "log_event_args"));
        api.vtrace = reinterpret_cast<decltype(api.vtrace)>(dlsym(lib, "log_vtrace"));
        return &api;
    }();
    return resolved;
}

void traceopen(const char* type, int level, int size, const char* path) {
    std::unique_lock lk(g_handle_lock);
    if (g_traceinit.load() == 0) {
        LOGLIB_OBJ* handle = nullptr;
        if (const TRACE_LOGAPI* api = trace_logapi())
            if (api->init(type, &handle, level, size, path) != 0) handle = nullptr;
        g_tracehandle = handle;
    }
    g_traceinit.fetch_add(1, std::memory_order_release);
}

void traceclose(void) {
    std::unique_lock lk(g_handle_lock);
    if (g_traceinit.load() <= 0) return;
    g_traceinit.store(0, std::memory_order_release);
    LOGLIB_OBJ* handle = g_tracehandle;
    g_tracehandle = nullptr;
    const TRACE_LOGAPI* api = trace_logapi();
    if (handle && api) api->term(handle);
}

int traceopened(void) {
    return g_traceinit.load(std::memory_order_acquire) != 0;
}

void trace(int level, const char* file, int line, const char* func, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vtrace(level, file, line, func, 0, fmt, ap);
    va_end(ap);
}

void trace2(int level, const char* file, int line, const char* func, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vtrace(level, file, line, func, 2, fmt, ap);
    va_end(ap);
}

void trace4(int level, const char* file, int line, const char* func, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vtrace(level, file, line, func, 4, fmt, ap);
    va_end(ap);
}

void traceex(int level, const char* file, int line, const char* func, int indent,
             const char* text) {
    if (g_traceinit.load(std::memory_order_acquire) == 0) return;
    char buf[TRACE_LINE_LEN];
    const size_t pad = size_t(std::clamp(indent, 0, TRACE_LINE_LEN - 1));
    std::memset(buf, ' ', pad);
    const size_t len = std::min(text ? std::strlen(text) : 0, sizeof buf - 1 - pad);
    if (len) std::memcpy(buf + pad, text, len);
    buf[pad + len] = '\0';
    std::shared_lock lk(g_handle_lock);
    const TRACE_LOGAPI* api = trace_logapi();
    if (!g_tracehandle || !api) return;
    // The text is finished: a "%" in it must reach the log as it stands.
    api->write(g_tracehandle, level, 0, file, line, func, "%s", buf);
}

void tracechg(const char* reqtype, char* buf) {
    std::memset(buf, 0, TRACE_REQNAME_LEN);
    if (!reqtype) return;
    for (const auto& r : kReqNames) {
        if (std::strncmp(reqtype, r.type, TRACE_REQNAME_LEN) == 0) {
            cs::copy_field(buf, TRACE_REQNAME_LEN, r.display);
            return;
        }
    }
    cs::copy_field(buf, TRACE_REQNAME_LEN, reqtype);
}

void tracesys(int eventid, int level, const char* file, int line, const char* func, const char*,
              const char* reqtype) {
    char name[TRACE_REQNAME_LEN];
    tracechg(reqtype, name);
    write_record(eventid, level, file, line, func, static_cast<const char*>(name));
}

void tracesys2(int eventid, int level, const char* file, int line, const char* func, const char*,
               const char* objname, const char* reqtype) {
    char name[TRACE_REQNAME_LEN];
    tracechg(reqtype, name);
    write_record(eventid, level, file, line, func, objname, static_cast<const char*>(name));
}

void tracesys3(int eventid, int level, const char* file, int line, const char* func, const char*,
               int result) {
    write_record(eventid, level, file, line, func, result);
}

void tracesys4(int eventid, int level, const char* file, int line, const char* func, const char*,
               const char* objname, int result) {
    write_record(eventid, level, file, line, func, objname, result);
}

void tracesys5(int eventid, int level, const char* file, int line, const char* func, const char*,
               const char* reqtype, const char* address) {
    char name[TRACE_REQNAME_LEN];
    tracechg(reqtype, name);
    write_record(eventid, level, file, line, func, static_cast<const char*>(name), address);
}

void tracesys6(int eventid, int level, const char* file, int line, const char* func, const char*,
               const char* objname, const char* reqtype, const char* address) {
    char name[TRACE_REQNAME_LEN];
    tracechg(reqtype, name);
    write_record(eventid, level, file, line, func, objname, static_cast<const char*>(name),
                 address);
}
