// The monitor's client library, opened at run time and bound through the monitor's table
// of names. A monitor with an empty table is built without one.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "moxcommon.h"

#include "cs_format.h"
#include "cs_text.h"

namespace {

#ifndef MOXCOMMON_DB
bool has_names(const DLLFUNC* table) {
    return table != nullptr && table[0].name[0] != '\0';
}

int fail_app(int err) {
    // A long path gives way in the 128-byte description, so the errno still shows; the
    // trace above has the path whole.
    cs::copy_field(gshmbuf, cs::fit_text({{"Can not found library.  (libpath="},
                                          {glibpath, true},
                                          {cs::format(", errno=%d)", err)}},
                                         sizeof gshmbuf - 1));
    if (gplib != nullptr) {
        dlclose(gplib);
        gplib = nullptr;
    }
    return INIT_ERR;
}

// The version groups: a group whose first name is missing is passed over; one whose first
// name resolves must resolve whole.
int bind_versions() {
    DLLFUNC(*groups)[DLLFUNCVER_ROWS] = DllFuncVer;
    if (groups == nullptr) return SUCCESS;
    for (int g = 0; groups[g][0].name[0] != '\0'; ++g) {
        bool whole = true;
        for (int i = 0; i < DLLFUNCVER_ROWS && groups[g][i].name[0] != '\0'; ++i) {
            void* sym = dlsym(gplib, groups[g][i].name);
            if (sym == nullptr) {
                const char* err = dlerror();
                if (i == 0) {
                    MONTRACE(32, "dlsym(%s) error: %s", groups[g][i].name, err ? err : "");
                    whole = false;
                    break;
                }
                MONTRACE(1, "dlsym(%s) error: %s", groups[g][i].name, err ? err : "");
                return INIT_ERR;
            }
            *static_cast<void**>(groups[g][i].func) = sym;
            MONTRACE(32, "dlsym(%s) ok", groups[g][i].name);
        }
        if (whole) return SUCCESS;
    }
    return INIT_ERR;
}
#endif

}  // namespace

extern "C" int InitLib(void) {
    MONTRACE(8, "define _API_FUNC");
    if (gloadlibflag == 1) return SUCCESS;
#ifdef MOXCOMMON_DB
    const char* message = nullptr;
    char reason[512] = "";
    if (glibpath[0] == '\0') {
        message = "library file path is empty";
        MONTRACE(1, "%s", message);
    } else if ((gplib = dlopen(glibpath, RTLD_LAZY)) == nullptr) {
        const char* err = dlerror();
        cs::copy_field(reason, err ? err : "");
        MONTRACE(1, "dlopen(%s) error: %s", glibpath, reason);
        message = reason;
    } else {
        dlerror();
        for (DLLFUNC* row = DllFunc; row->name[0] != '\0'; ++row) {
            void* sym = dlsym(gplib, row->name);
            *static_cast<void**>(row->func) = sym;
            if (sym == nullptr) {
                if (const char* err = dlerror(); err != nullptr) {
                    cs::copy_field(reason, err);
                    MONTRACE(1, "dlsym(%s) error: %s", row->name, reason);
                    message = reason;
                    break;
                }
            }
        }
    }
    if (message == nullptr) return SUCCESS;
    // The path and the loader's message share the 128-byte description: their heads give
    // way, so that the file name and the reason stay; the trace has them whole.
    cs::copy_field(gshmbuf, cs::fit_text({{"Can not open library. (path="},
                                          {glibpath, true},
                                          {", msg="},
                                          {message, true},
                                          {")"}},
                                         sizeof gshmbuf - 1));
    return INIT_ERR;
#else
    if (!has_names(DllFunc) && glibpath[0] == '\0') return SUCCESS;
    const bool http = std::strcmp(gmoxmodtype, "httpw") == 0;
    if (glibpath[0] != '\0') {
        MONTRACE(4, "library: %s", glibpath);
        gplib = dlopen(glibpath, RTLD_LAZY);
        if (gplib == nullptr) {
            const int err = errno;
            const char* msg = dlerror();
            MONTRACE(1, "dlopen(%s) error: %s", glibpath, msg ? msg : "");
            return fail_app(err);
        }
    } else {
        char(*names)[MOXCOMMON_PATH_LEN] = glibpaths;
        if (http && names != nullptr) {
            for (int i = 0; names[i][0] != '\0' && gplib == nullptr; ++i) {
                gplib = dlopen(names[i], RTLD_LAZY);
                if (gplib == nullptr) {
                    const char* msg = dlerror();
                    MONTRACE(32, "dlopen(%s) error: %s", names[i], msg ? msg : "");
                } else {
                    MONTRACE(4, "dlopen(%s) ok", names[i]);
                }
            }
        }
        if (gplib == nullptr) {
            MONTRACE(1, "failed to dlopen");
            return fail_app(errno);
        }
    }
    for (DLLFUNC* row = DllFunc; row->name[0] != '\0'; ++row) {
        void* sym = dlsym(gplib, row->name);
        if (sym == nullptr) {
            const char* msg = dlerror();
            MONTRACE(1, "dlsym(%s) error: %s", row->name, msg ? msg : "");
            return fail_app(errno);
        }
        *static_cast<void**>(row->func) = sym;
        MONTRACE(32, "dlsym(%s) ok", row->name);
    }
    if (http && bind_versions() != SUCCESS) return fail_app(errno);
    return SUCCESS;
#endif
}

extern "C" int TermLib(void) {
    if (gplib != nullptr && std::strcmp(gmoxmodtype, "db2w") != 0) {
        dlclose(gplib);
        gplib = nullptr;
    }
    return 0;
}
