// mox_pop3w: the monitor of type pop3w. Start-up and exit are the monitor layer's; this
// program reads its settings and runs one POP3 dialogue (pop3w_check.cpp).
#include <cstdio>
#include <cstring>

#include "moxcommon.h"
#include "moxxml.h"
#include "pop3w.h"

// Reads one monitor's settings into gconfig and turns a single POP3 check into the process exit
// code. main marks the socket as not open and clears gconfig before InitFunc, then calls CheckPop3
// only if the start-up returned SUCCESS. The success text is written only when the check succeeded
// as well. ExitFunc runs on each path, so whatever text gshmbuf should carry has to be there
// before it.
POP3_MON_CFG gconfig;

extern "C" {
DLLFUNC DllFunc[] = {{nullptr, ""}};

int ReadConfig(void) {
    if (IsMonExist("pop3w", gmonname) == 0) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
        return PARAM_ERR;
    }
    // The size goes in by address and the call can change it, so it is set again from the target
    // field before each read.
    int size = sizeof gconfig.stripaddress;
    if (GetCfgValue("/root/monitor/pop3w@%s/parameters/ipaddress", MOXXML_VALUE_STRING,
                    gconfig.stripaddress, &size) != 0)
        return GET_CONFIG_INFO_ERR;
    size = sizeof gconfig.iport;
    if (GetCfgValue("/root/monitor/pop3w@%s/parameters/port", MOXXML_VALUE_INT, &gconfig.iport,
                    &size) != 0)
        return GET_CONFIG_INFO_ERR;
    size = sizeof gconfig.iwaittime;
    if (GetCfgValue("/root/monitor/pop3w@%s/polling/timeout", MOXXML_VALUE_INT, &gconfig.iwaittime,
                    &size) != 0)
        return GET_CONFIG_INFO_ERR;
    size = sizeof gconfig.certificate;
    if (GetCfgValue("/root/monitor/pop3w@%s/parameters/certificate", MOXXML_VALUE_INT,
                    &gconfig.certificate, &size) != 0)
        return GET_CONFIG_INFO_ERR;
    int usersize = sizeof gconfig.strusrname;
    int passwdsize = sizeof gconfig.strpasswd;
    if (GetParamUser("pop3w", gmonname, gconfig.strusrname, &usersize, gconfig.strpasswd,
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
    std::memset(&gconfig, 0, sizeof gconfig);
    int ret = InitFunc("pop3w", argc, argv);
    gendmark = "\r\n";
    if (ret == SUCCESS) ret = CheckPop3();
    if (ret == SUCCESS) std::snprintf(gshmbuf, sizeof gshmbuf, MSG_SUCCESS);
    ExitFunc();
    return ret;
}
