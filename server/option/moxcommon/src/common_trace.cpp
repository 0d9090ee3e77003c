// The trace log of the monitor module (lines prefixed with the monitor name) and its copy
// in the memory log. A traced text reaches both as it is: it is never a format again.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cs_text.h"
#include "moxcommon.h"
#include "moxxml.h"
#ifdef MOXCOMMON_DB
#include "moxcommon_db.h"

// The database variant's callers cannot have their formats checked, since the event form
// puts an id in the format's place; here, where the text form is built, it is a format.
extern "C" int LogTrace(int level, const char* file, int line, const char* func, const char* format,
                        ...) __attribute__((format(printf, 5, 6)));
#endif

extern "C" int TorvinLogOpen(const char* type) {
    int ret = xmllib_load_policy(type);
    if (ret == 0) {
        char path[256];
        char module[MOXCOMMON_PATH_LEN];
        std::snprintf(path, sizeof path, "/root/%s/type", type);
        int size = sizeof module;
        if (xmllib_get_value(path, MOXXML_VALUE_STRING, module, &size) != 0)
            cs::copy_field(module, type);
        int level = 4;
        int logsize = 1000000;
        std::snprintf(path, sizeof path, "/root/%s/log/level", type);
        size = sizeof level;
        if (xmllib_get_value(path, MOXXML_VALUE_INT, &level, &size) != 0) level = 4;
        std::snprintf(path, sizeof path, "/root/%s/log/size", type);
        size = sizeof logsize;
        if (xmllib_get_value(path, MOXXML_VALUE_INT, &logsize, &size) != 0) logsize = 1000000;
        ret = xmllib_unload_policy(type);
        if (ret == 0) {
            ret = log_init(module, &ghtrace, level, logsize, nullptr);
            if (ret == 0)
                MONTRACE(8, "init trace log success. level(%d), size(%d)", level, logsize);
        }
    }
    if (ret != 0) std::snprintf(gshmbuf, sizeof gshmbuf, MSG_INTERNAL, ret);
    return ret;
}

extern "C" int TorvinLogClose(void) {
    if (ghtrace == nullptr) return 0;
    MONTRACE(8, "trace log terminate");
    const int r = log_term(ghtrace);
    ghtrace = nullptr;
    return r;
}

namespace {

int record(int level, const char* file, int line, const char* func, const char* text,
           bool to_memlog) {
    bool recorded = false;
    if (ghtrace != nullptr) {
        log_write(ghtrace, level, 0, file, line, func, "%s", text);
        recorded = true;
    }
    if (to_memlog && glogqueue.front != nullptr) {
        memlog_write_mem(level, file, line, func, text);
        recorded = true;
    }
    return recorded ? 0 : OTHER_ERR;
}

#ifdef MOXCOMMON_DB
int event_params(intptr_t id) {
    switch (id) {
        case 71:
            return 5;
        case 81:
            return 2;
        case 82:
            return 1;
        case 83:
            return 2;
        default:
            return -1;
    }
}
#endif

// The name and the text in one buffer. A text longer than the buffer is cut here, but
// every place it goes keeps a line of 511 characters at most (the trace log's record, the
// memory log), so the cut takes away nothing that would have been kept.
__attribute__((format(printf, 5, 0))) int record_text(int level, const char* file, int line,
                                                      const char* func, const char* format,
                                                      va_list ap, bool to_memlog) {
#ifdef MOXCOMMON_DB
    char full[2048];
#else
    char full[1024];
#endif
    const int prefix = std::snprintf(full, sizeof full, "[%.*s]", int(sizeof gmonname), gmonname);
    std::vsnprintf(full + prefix, sizeof full - prefix, format, ap);
    return record(level, file, line, func, full, to_memlog);
}

}  // namespace

extern "C" int LogTrace(int level, const char* file, int line, const char* func, const char* format,
                        ...) {
#ifdef MOXCOMMON_DB
    if (ghtrace == nullptr) return OTHER_ERR;
    if (level == 0x8000) {
        // The event form: the id stands in the place of the format.
        const intptr_t id = reinterpret_cast<intptr_t>(format);
        const int n = event_params(id);
        if (n < 0) return 0;
        const char* p[5] = {"", "", "", "", ""};
        va_list ap;
        va_start(ap, format);
        for (int i = 0; i < n; ++i) p[i] = va_arg(ap, const char*);
        va_end(ap);
        log_write(ghtrace, 0x8000, static_cast<int>(id), file, line, func, nullptr, p[0], p[1],
                  p[2], p[3], p[4]);
        return 0;
    }
    const bool to_memlog = gconfig.way_start == 0 || (gconfig.way_start == 1 && gmut_start == 1);
#else
    const bool to_memlog = true;
#endif
    va_list ap;
    va_start(ap, format);
    const int r = record_text(level, file, line, func, format, ap, to_memlog);
    va_end(ap);
    return r;
}

extern "C" int LogTrace_2(const char* text, int piece, int number, int level) {
    if (text == nullptr || piece <= 0) return 0;
    const std::size_t len = std::strlen(text);
    const std::size_t step = static_cast<std::size_t>(piece);
    char* buf = static_cast<char*>(std::malloc(step + 1));
    if (buf == nullptr) return -1;
    std::size_t at = 0;
    for (; len - at >= step; at += step) {
        std::memcpy(buf, text + at, step);
        buf[step] = '\0';
        MONTRACE(level, "pipe(%d):%s", number, buf);
    }
    MONTRACE(level, "pipe(%d):%s", number, text + at);
    std::free(buf);
    return 0;
}
