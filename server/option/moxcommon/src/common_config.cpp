// The monitor's settings below "/root/monitor/TYPE@NAME", read while start-up holds the
// configuration. A password is read as stored and never traced.
#include <cstdio>

#include "moxcommon.h"
#include "moxxml.h"

extern "C" int GetCfgValue(const char* pathfmt, int kind, void* value, int* size) {
    char path[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(path, sizeof path, pathfmt, gmonname);
#pragma GCC diagnostic pop
    if (int r = xmllib_get_value(path, kind, value, size); r != 0) {
        MONTRACE(1, "xmllib_get_value(%s) failed(ret=%d)", path, r);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_GETCFG, r);
        return GET_CONFIG_INFO_ERR;
    }
    if (kind == MOXXML_VALUE_INT)
        MONTRACE(8, "%s=%d", path, *static_cast<int*>(value));
    else
        MONTRACE(8, "%s=%s", path, static_cast<char*>(value));
    return SUCCESS;
}

extern "C" int GetParamLibpath(const char* type, const char* monitor) {
    char path[1024];
    std::snprintf(path, sizeof path, "/root/monitor/%s@%s/parameters/libraryfullpath", type,
                  monitor);
    int size = sizeof glibpath;
    if (int r = xmllib_get_value(path, MOXXML_VALUE_STRING, glibpath, &size); r != 0) {
        MONTRACE(1, "xmllib_get_value(%s) failed(ret=%d)", path, r);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_INTERNAL, r);
        return GET_CONFIG_INFO_ERR;
    }
    MONTRACE(8, "%s=%s", path, glibpath);
    return SUCCESS;
}

extern "C" int GetParamUser(const char* type, const char* monitor, char* user, int* usersize,
                            char* passwd, int* passwdsize) {
    char path[1024];
    std::snprintf(path, sizeof path, "/root/monitor/%s@%s/parameters/username", type, monitor);
    if (int r = xmllib_get_value(path, MOXXML_VALUE_STRING, user, usersize); r != 0) {
        MONTRACE(1, "xmllib_get_value(%s) failed(ret=%d)", path, r);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_GETCFG, r);
        return GET_CONFIG_INFO_ERR;
    }
    MONTRACE(8, "%s=%s", path, user);
    std::snprintf(path, sizeof path, "/root/monitor/%s@%s/parameters/password", type, monitor);
    if (int r = xmllib_get_value(path, MOXXML_VALUE_STRING, passwd, passwdsize); r != 0) {
        MONTRACE(1, "xmllib_get_value(%s) failed(ret=%d)", path, r);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_GETCFG, r);
        return GET_CONFIG_INFO_ERR;
    }
    return SUCCESS;
}

extern "C" int IsMonExist(const char* type, const char* monitor) {
    char path[1024];
    std::snprintf(path, sizeof path, "/root/monitor/%s@%s/relation/name", type, monitor);
    char name[32];
    int size = sizeof name;
    if (int r = xmllib_get_value(path, MOXXML_VALUE_STRING, name, &size); r != 0) {
        MONTRACE(1, "monitor not exist: %s(ret=%d)", path, r);
        return 0;
    }
    return 1;
}
