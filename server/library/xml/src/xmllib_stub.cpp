// Temporary: answers every call until the document store lands.
#include <cstring>

#include "moxxml.h"

// Gives fixed answers and keeps no state: loading and unloading succeed unless a required type,
// path or handle is null, and each look-up reports a path that does not exist.
int xmllib_init(const char* type) { return type ? 0 : MOX_XMLERR_OTHER; }
int xmllib_term(void) { return 0; }
int xmllib_load_policy(const char* type) { return type ? 0 : MOX_XMLERR_OTHER; }
int xmllib_unload_policy(const char* type) { return type ? 0 : MOX_XMLERR_OTHER; }
int xmllib_load_config(void) { return 0; }
int xmllib_unload_config(void) { return 0; }
int xmllib_reload_config(void) { return 0; }
int xmllib_load_pathconfig(const char* path, MOXXML_XMLDOC** handle) {
    // Cleared even when the path is refused. Handing that null on to xmllib_unload_pathconfig
    // returns the invalid handle code.
    if (handle) *handle = nullptr;
    return path ? 0 : MOX_XMLERR_INVALID_PATH;
}
int xmllib_unload_pathconfig(MOXXML_XMLDOC* handle) {
    return handle ? 0 : MOX_XMLERR_INVALID_HANDLE;
}
int xmllib_change_config(MOXXML_XMLDOC*) { return 0; }
int xmllib_get_value(const char*, int, void*, int*) { return MOX_XMLERR_NOTEXIST_PATH; }
int xmllib_enum_value(const char*, char*, int*) { return MOX_XMLERR_NOTEXIST_PATH; }
int xmllib_get_srvsep_value(const char*, const char*, int, void*, int*) {
    return MOX_XMLERR_NOTEXIST_PATH;
}
int xmllib_get_installpath(char* buf, int size) {
    if (buf && size > 0) {
        // Zeroing first and copying at most size - 1 bytes keeps the result terminated even when
        // the path is cut.
        std::memset(buf, 0, size);
        std::strncpy(buf, MOXXML_DEFAULT_INSTPATH, size - 1);
    }
    return 0;
}
clock_t xmllib_times(struct tms*) { return times(nullptr); }
int xmllib_setlog(const char*) { return 0; }
