// mox_ftpw: the monitor of type ftpw. Start-up and exit are the monitor layer's; this
// program reads its settings and runs one FTP dialogue (ftpw_check.cpp).
#include <cstdio>
#include <cstring>

#include "ftpw.h"
#include "moxcommon.h"
#include "moxxml.h"

FTP_MON_CFG gconfig;

extern "C" {
DLLFUNC DllFunc[] = {{nullptr, ""}};

int ReadConfig(void) {
    if (IsMonExist("ftpw", gmonname) == 0) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
        return PARAM_ERR;
    }
    int size = sizeof gconfig.stripaddress;
    if (GetCfgValue("/root/monitor/ftpw@%s/parameters/ipaddress", MOXXML_VALUE_STRING,
                    gconfig.stripaddress, &size) != 0)
        return GET_CONFIG_INFO_ERR;
    size = sizeof gconfig.iport;
    if (GetCfgValue("/root/monitor/ftpw@%s/parameters/port", MOXXML_VALUE_INT, &gconfig.iport,
                    &size) != 0)
        return GET_CONFIG_INFO_ERR;
    size = sizeof gconfig.iwaittime;
    if (GetCfgValue("/root/monitor/ftpw@%s/polling/timeout", MOXXML_VALUE_INT, &gconfig.iwaittime,
                    &size) != 0)
        return GET_CONFIG_INFO_ERR;
    int usersize = sizeof gconfig.strusrname;
    int passwdsize = sizeof gconfig.strpasswd;
    if (GetParamUser("ftpw", gmonname, gconfig.strusrname, &usersize, gconfig.strpasswd,
                     &passwdsize) != 0)
        return GET_CONFIG_INFO_ERR;
    return SUCCESS;
}

int SetEnv(void) {
    return SUCCESS;
}
}

int main(int argc, char** argv) {
    gsock = -1;
    gdatasock = -1;
    std::memset(&gconfig, 0, sizeof gconfig);
    int ret = InitFunc("ftpw", argc, argv);
    if (ret == SUCCESS) ret = CheckFtp();
    if (ret == SUCCESS) std::snprintf(gshmbuf, sizeof gshmbuf, MSG_SUCCESS);
    ExitFunc();
    return ret;
}
