// Value reads of the process manager through the configuration library.
#include "pm_xml.h"

#include <cstdio>
#include <cstring>

#include "cs_text.h"
#include "moxxml_read.h"
#include "pm.h"

// The two plain reads hand the library's result code to the caller, while the two reads with a
// fallback build on them, log a failure and supply the default instead.
int pm_get_int(const char* path, int* value) {
    return moxxml::read_int(path, *value).code;
}

int pm_get_str(const char* path, char* buffer, size_t size) {
    return moxxml::read_text(path, {buffer, size}).code;
}

int pm_read_int(const char* path, int fallback, bool absent_is_quiet) {
    int value = fallback;
    int ret = pm_get_int(path, &value);
    if (ret != 0) {
        PMLOG(ret == PM_XML_NOTEXIST && absent_is_quiet ? 8 : 1,
              "xmllib_get_value(%s) failed(ret:%d)", path, ret);
        // Returns the default itself, not value, which a failed read might have changed.
        return fallback;
    }
    return value;
}

void pm_read_str(const char* path, char* buffer, size_t size, const char* fallback,
                 bool absent_is_quiet) {
    // Reading into a larger local buffer lets an overlong value be noticed: 40 characters for a
    // 32-byte field give the default, not the first 31 characters.
    char value[1024] = {};
    int ret = pm_get_str(path, value, sizeof value);
    if (ret != 0) {
        PMLOG(ret == PM_XML_NOTEXIST && absent_is_quiet ? 8 : 1,
              "xmllib_get_value(%s) failed(ret:%d)", path, ret);
        cs::copy_field(buffer, size, fallback);
        return;
    }
    // Cut, a process type would name another and a command or path would run another.
    if (!cs::copy_field(buffer, size, value)) {
        PMLOG(1, "xmllib_get_value(%s) too long(size:%zu), use default", path, size);
        cs::copy_field(buffer, size, fallback);
    }
}
