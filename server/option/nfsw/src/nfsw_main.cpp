// mox_nfsw: the monitor of type nfsw. Start-up and exit are the monitor layer's; this
// program reads its settings and checks the server (nfsw_check.cpp).
// The RPC headers come first: one of their enums has a member named SUCCESS, a macro
// of the monitor layer.
#include "nfsw.h"

#include <cstdio>
#include <cstring>

#include "moxcommon.h"
#include "moxxml.h"

NFS_MON_CFG gconfig;

extern "C" {
DLLFUNC DllFunc[] = {{nullptr, ""}};

int ReadConfig(void) {
    if (IsMonExist("nfsw", gmonname) == 0) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
        return PARAM_ERR;
    }
    int size = sizeof gconfig.strsharedir;
    if (GetCfgValue("/root/monitor/nfsw@%s/parameters/sharedir", MOXXML_VALUE_STRING,
                    gconfig.strsharedir, &size) != 0)
        return GET_CONFIG_INFO_ERR;
    size = sizeof gconfig.stripaddr;
    if (GetCfgValue("/root/monitor/nfsw@%s/parameters/ipaddress", MOXXML_VALUE_STRING,
                    gconfig.stripaddr, &size) != 0)
        return GET_CONFIG_INFO_ERR;
    size = sizeof gconfig.iport;
    if (GetCfgValue("/root/monitor/nfsw@%s/parameters/port", MOXXML_VALUE_INT, &gconfig.iport,
                    &size) != 0)
        return GET_CONFIG_INFO_ERR;
    size = sizeof gconfig.itimeout;
    if (GetCfgValue("/root/monitor/nfsw@%s/polling/timeout", MOXXML_VALUE_INT, &gconfig.itimeout,
                    &size) != 0)
        return GET_CONFIG_INFO_ERR;
    size = sizeof gconfig.method;
    if (GetCfgValue("/root/monitor/nfsw@%s/parameters/method", MOXXML_VALUE_INT, &gconfig.method,
                    &size) != 0) {
        gconfig.method = 0;
        gshmbuf[0] = '\0';
    }
    size = sizeof gconfig.nfsversion;
    if (GetCfgValue("/root/monitor/nfsw@%s/parameters/nfsversion", MOXXML_VALUE_INT,
                    &gconfig.nfsversion, &size) != 0)
        return GET_CONFIG_INFO_ERR;
    return SUCCESS;
}

int SetEnv(void) {
    return SUCCESS;
}
}

int main(int argc, char** argv) {
    std::memset(&gconfig, 0, sizeof gconfig);
    int ret = InitFunc("nfsw", argc, argv);
    if (ret == SUCCESS) ret = CheckNFS();
    if (ret == SUCCESS) std::snprintf(gshmbuf, sizeof gshmbuf, MSG_SUCCESS);
    ExitFunc();
    return ret;
}
