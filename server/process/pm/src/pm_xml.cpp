// Value reads of the process manager through the configuration library.
#include "pm_xml.h"

#include <cstdio>
#include <cstring>

#include "pm.h"

int pm_get_int(const char* path, int* value) {
    int size = sizeof(int);
    int v = 0;
    int ret = xmllib_get_value(path, 1, &v, &size);
    if (ret == 0) *value = v;
    return ret;
}

int pm_get_str(const char* path, char* buffer, size_t size) {
    int len = static_cast<int>(size);
    return xmllib_get_value(path, 0, buffer, &len);
}

int pm_read_int(const char* path, int fallback, bool absent_is_quiet) {
    int value = fallback;
    int ret = pm_get_int(path, &value);
    if (ret != 0) {
        PMLOG(ret == PM_XML_NOTEXIST && absent_is_quiet ? 8 : 1,
              "xmllib_get_value(%s) failed(ret:%d)", path, ret);
        return fallback;
    }
    return value;
}

void pm_read_str(const char* path, char* buffer, size_t size, const char* fallback,
                 bool absent_is_quiet) {
    char value[1024] = {};
    int ret = pm_get_str(path, value, sizeof value);
    if (ret != 0) {
        PMLOG(ret == PM_XML_NOTEXIST && absent_is_quiet ? 8 : 1,
              "xmllib_get_value(%s) failed(ret:%d)", path, ret);
        std::snprintf(buffer, size, "%s", fallback);
        return;
    }
    std::snprintf(buffer, size, "%s", value);
}
