// mox_wlsw: the monitor of type wlsw. Start-up and exit are the monitor layer's; this
// program reads its settings and runs the client (wlsw_check.cpp).
#include <cstdio>
#include <cstring>

#include "moxcommon.h"
#include "moxxml.h"
#include "wlsw.h"

WLS_MON_CFG gconfig;

namespace {

int read_value(const char* key, int kind, void* value, int size) {
    char path[256];
    std::snprintf(path, sizeof path, "/root/monitor/wlsw@%%s/parameters/%s", key);
    if (int r = GetCfgValue(path, kind, value, &size); r != 0) {
        MONTRACE(1, "read %s error(%d)", key, r);
        return r;
    }
    return SUCCESS;
}

}  // namespace

extern "C" {
DLLFUNC DllFunc[] = {{nullptr, ""}};

int ReadConfig(void) {
    if (IsMonExist("wlsw", gmonname) == 0) {
        MONTRACE(1, "monitor not exist: %s", gmonname);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
        return PARAM_ERR;
    }
    const int S = MOXXML_VALUE_STRING;
    const int I = MOXXML_VALUE_INT;
    if (int r = read_value("ipaddress", S, gconfig.stripaddress, 81); r != 0) return r;
    if (int r = read_value("port", I, &gconfig.iport, 4); r != 0) return r;
    if (int r = read_value("configfile", S, gconfig.strconfigfile, 1024); r != 0) return r;
    if (int r = read_value("keyfile", S, gconfig.strkeyfile, 1024); r != 0) return r;
    if (int r = read_value("authority", I, &gconfig.iauthority, 4); r != 0) return r;
    if (int r = read_value("keystorefile", S, gconfig.strkeystorefile, 1024); r != 0) return r;
    if (int r = read_value("domainenv", S, gconfig.strdomainenv, 1024); r != 0) return r;
    int usersize = sizeof gconfig.strusrname;
    int passwdsize = sizeof gconfig.strpasswd;
    if (int r = GetParamUser("wlsw", gmonname, gconfig.strusrname, &usersize, gconfig.strpasswd,
                             &passwdsize);
        r != 0) {
        MONTRACE(1, "read username/password error(%d)", r);
        return r;
    }
    if (int r = read_value("shadow", I, &gconfig.ishadow, 4); r != 0) return r;
    if (int r = read_value("option", S, gconfig.stroption, 1025); r != 0) return r;
    if (gconfig.ishadow != 0) {
        MONTRACE(8, "because shadow is non zero, clear username and passwrd");
        std::memset(gconfig.strusrname, 0, sizeof gconfig.strusrname);
        std::memset(gconfig.strpasswd, 0, sizeof gconfig.strpasswd);
    }
    char path[] = "/root/monitor/wlsw@%s/parameters/checkmethod";
    int size = sizeof gconfig.checkmethod;
    if (int r = GetCfgValue(path, I, &gconfig.checkmethod, &size); r != 0) {
        MONTRACE(2, "read checkmethod error(%d)", r);
        gconfig.checkmethod = 0;
        gshmbuf[0] = '\0';
    } else if (gconfig.checkmethod < 0 || gconfig.checkmethod > 2) {
        MONTRACE(2, "value of checkmethod is abnormal(%d)", gconfig.checkmethod);
        gconfig.checkmethod = 0;
    }
    return SUCCESS;
}

int SetEnv(void) {
    return SUCCESS;
}
}

int main(int argc, char** argv) {
    std::memset(&gconfig, 0, sizeof gconfig);
    int ret = InitFunc("wlsw", argc, argv);
    if (ret == SUCCESS) ret = CheckWls();
    if (ret == SUCCESS) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_SUCCESS);
        MONTRACE(4, "%s", gshmbuf);
    }
    ExitFunc();
    return ret;
}
