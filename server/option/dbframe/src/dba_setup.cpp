// The start-up steps that the monitors of vendor libraries share: the monitor's presence,
// its library path and login, the integer and text settings, the environment the
// library reads.
#include <cstdio>
#include <cstdlib>

#include "dbframe.h"
#include "moxxml.h"

extern "C" int dba_read_login(const char* type, int (*after_libpath)(void)) {
    if (IsMonExist(type, gmonname) != 1) {
        MONTRACE(1, "monitor not exist: %s", gmonname);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
        return PARAM_ERR;
    }
    if (int r = GetParamLibpath(type, gmonname); r != 0) {
        MONTRACE(1, "read library path error(%d)", r);
        return r;
    }
    if (after_libpath != nullptr) {
        if (int r = after_libpath(); r != 0) return r;
    }
    int usersize = sizeof gconfig.username;
    int pwsize = sizeof gconfig.password;
    if (int r =
            GetParamUser(type, gmonname, gconfig.username, &usersize, gconfig.password, &pwsize);
        r != 0) {
        MONTRACE(1, "read username/password error(%d)", r);
        return r;
    }
    MONTRACE(4, "read username: %s", gconfig.username);
    return SUCCESS;
}

extern "C" void dba_read_ints(const DBA_INT_KEY* keys, int count, const char* fail_trace,
                              const char* value_trace) {
    for (int i = 0; i < count; ++i) {
        int size = sizeof *keys[i].value;
        if (int r = GetCfgValue(keys[i].path, MOXXML_VALUE_INT, keys[i].value, &size); r != 0)
            MONTRACE(1, fail_trace, keys[i].key, r);
        MONTRACE(8, value_trace, keys[i].key, *keys[i].value);
    }
    gshmbuf[0] = '\0';  // a missing integer key only keeps its default
}

extern "C" int dba_read_texts(const DBA_TEXT_KEY* keys, int count) {
    for (int i = 0; i < count; ++i) {
        int size = keys[i].size;
        if (int r = GetCfgValue(keys[i].path, MOXXML_VALUE_STRING, keys[i].buf, &size); r != 0) {
            MONTRACE(1, "read config error(%s)(%d)", keys[i].key, r);
            return r;
        }
        MONTRACE(8, "read config %s : %s", keys[i].key, keys[i].buf);
    }
    return SUCCESS;
}

extern "C" int dba_setenv(const char* name, const char* value, const char* fail_trace,
                          const char* ok_trace) {
    if (int r = setenv(name, value, 1); r != 0) {
        MONTRACE(1, fail_trace, value);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "setenv", r);
        return API_ERR;
    }
    MONTRACE(4, ok_trace, value);
    return SUCCESS;
}
