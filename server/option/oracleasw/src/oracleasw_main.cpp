// mox_oracleasw: the monitor of type oracleasw. Start-up and exit are the monitor layer's;
// this program reads its settings and runs the checks (oracleasw_check.cpp).
#include <cstdio>
#include <cstring>

#include "moxcommon.h"
#include "moxxml.h"
#include "oracleasw.h"

OPMN_MON_CFG gconfig;

extern "C" {
DLLFUNC DllFunc[] = {{nullptr, ""}};

int ReadConfig(void) {
    if (IsMonExist("oracleasw", gmonname) == 0) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
        return PARAM_ERR;
    }
    int size = sizeof gconfig.strinstance;
    if (GetCfgValue("/root/monitor/oracleasw@%s/parameters/instance", MOXXML_VALUE_STRING,
                    gconfig.strinstance, &size) != 0)
        return GET_CONFIG_INFO_ERR;
    size = sizeof gconfig.strinstpath;
    if (GetCfgValue("/root/monitor/oracleasw@%s/parameters/installpath", MOXXML_VALUE_STRING,
                    gconfig.strinstpath, &size) != 0)
        return GET_CONFIG_INFO_ERR;
    size = sizeof gconfig.monmethod;
    if (GetCfgValue("/root/monitor/oracleasw@%s/parameters/monmethod", MOXXML_VALUE_INT,
                    &gconfig.monmethod, &size) != 0)
        return GET_CONFIG_INFO_ERR;
    if (gconfig.monmethod < 0 || gconfig.monmethod > 2) {
        MONTRACE(1, "monmethod error(%d)", gconfig.monmethod);
        return OTHER_ERR;
    }
    gconfig.componentlist[0] = '\0';
    gconfig.componentnum = 0;
    if (gconfig.monmethod == 1) return SUCCESS;
    size = sizeof gconfig.componentflag;
    if (GetCfgValue("/root/monitor/oracleasw@%s/parameters/componentflag", MOXXML_VALUE_INT,
                    &gconfig.componentflag, &size) != 0)
        return GET_CONFIG_INFO_ERR;
    if (gconfig.componentflag == 0) {
        size = sizeof gconfig.componentlist;
        if (GetCfgValue("/root/monitor/oracleasw@%s/parameters/componentlist", MOXXML_VALUE_STRING,
                        gconfig.componentlist, &size) != 0)
            return GET_CONFIG_INFO_ERR;
        if (gconfig.componentlist[0] == '\0') {
            MONTRACE(1, "component list is empty");
            return OTHER_ERR;
        }
        if (GetParamComponentnum() != SUCCESS) return OTHER_ERR;
    } else if (gconfig.componentflag != 1) {
        MONTRACE(1, "componentflag error(%d)", gconfig.componentflag);
    }
    return SUCCESS;
}

int SetEnv(void) {
    return SUCCESS;
}
}

int main(int argc, char** argv) {
    std::memset(&gconfig, 0, sizeof gconfig);
    int ret = InitFunc("oracleasw", argc, argv);
    if (ret == SUCCESS) ret = CheckOracleas();
    if (ret == SUCCESS) std::snprintf(gshmbuf, sizeof gshmbuf, MSG_SUCCESS);
    ExitFunc();
    return ret;
}
