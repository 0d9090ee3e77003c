// mox_tuxw: the monitor of type tuxw. Start-up and exit are the monitor layer's (the
// client library is loaded there through the entry-point table); this program reads its
// settings, links the registry library and asks for the server's state (tuxw_check.cpp).
#include <cstdio>
#include <cstring>

#include "moxcommon.h"
#include "moxxml.h"
#include "tuxw.h"

TUXEDO_MON_CFG gconfig;

namespace {

int read_text(const char* key, char* value, int size, const char* what) {
    char path[256];
    std::snprintf(path, sizeof path, "/root/monitor/tuxw@%%s/parameters/%s", key);
    if (int r = GetCfgValue(path, MOXXML_VALUE_STRING, value, &size); r != 0) {
        MONTRACE(1, "read %s error(%d)", what, r);
        return r;
    }
    return SUCCESS;
}

}  // namespace

extern "C" int ReadConfig(void) {
    if (IsMonExist("tuxw", gmonname) == 0) {
        MONTRACE(1, "monitor not exist: %s", gmonname);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
        return PARAM_ERR;
    }
    if (int r = GetParamLibpath("tuxw", gmonname); r != 0) {
        MONTRACE(1, "read library path error(%d)", r);
        return r;
    }
    MONTRACE(8, "read library path: %s", glibpath);
    if (int r = LinkLibFile(); r != 0) {
        MONTRACE(1, "set link file error(%d)", r);
        return r;
    }
    if (int r = read_text("servername", gconfig.strservername, 256, "server name"); r != 0)
        return r;
    if (int r = read_text("tuxconfig", gconfig.strtuxconfig, 1024, "tuxedo config file"); r != 0)
        return r;
    if (int r = read_text("otherlibrary", gconfig.strotherlib, 1024, "otherlib(registry.so)");
        r != 0)
        return r;
    if (int r = read_text("lang", gconfig.strlang, 256, "env lang"); r != 0) return r;
    return SUCCESS;
}

int main(int argc, char** argv) {
    gerrno = 0;
    std::memset(&gconfig, 0, sizeof gconfig);
    int ret = InitFunc("tuxw", argc, argv);
    if (ret == SUCCESS) ret = CheckTuxedo();
    if (ret == SUCCESS) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_SUCCESS);
        MONTRACE(4, "%s", gshmbuf);
    }
    ExitTuxWFunc();
    return ret;
}
