// mox_httpw: the monitor of type httpw. Start-up and exit are the monitor layer's; this
// program reads its settings and runs one HEAD request (httpw_check.cpp).
#include <cstdio>
#include <cstring>

#include "httpw.h"
#include "httpw_tls.h"
#include "moxcommon.h"
#include "moxxml.h"

HTTP_MON_CFG gconfig;

extern "C" int ReadConfig(void) {
    if (IsMonExist("httpw", gmonname) == 0) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
        return PARAM_ERR;
    }
    int size = sizeof gconfig.strhttpuri;
    if (GetCfgValue("/root/monitor/httpw@%s/parameters/requesturi", MOXXML_VALUE_STRING,
                    gconfig.strhttpuri, &size) != 0)
        return GET_CONFIG_INFO_ERR;
    if (gconfig.strhttpuri[0] == '\0') std::snprintf(gconfig.strhttpuri, 256, "/");
    size = sizeof gconfig.strservername;
    if (GetCfgValue("/root/monitor/httpw@%s/parameters/servername", MOXXML_VALUE_STRING,
                    gconfig.strservername, &size) != 0)
        return GET_CONFIG_INFO_ERR;
    size = sizeof gconfig.iport;
    if (GetCfgValue("/root/monitor/httpw@%s/parameters/port", MOXXML_VALUE_INT, &gconfig.iport,
                    &size) != 0)
        return GET_CONFIG_INFO_ERR;
    size = sizeof gconfig.https;
    if (GetCfgValue("/root/monitor/httpw@%s/parameters/https", MOXXML_VALUE_INT, &gconfig.https,
                    &size) != 0)
        return GET_CONFIG_INFO_ERR;
    if (gconfig.https != 1) gloadlibflag = 1;
    size = sizeof gconfig.iwaittime;
    if (GetCfgValue("/root/monitor/httpw@%s/polling/timeout", MOXXML_VALUE_INT, &gconfig.iwaittime,
                    &size) != 0)
        return GET_CONFIG_INFO_ERR;
    size = sizeof gconfig.strhttpver;
    if (GetCfgValue("/root/monitor/httpw@%s/parameters/httpversion", MOXXML_VALUE_STRING,
                    gconfig.strhttpver, &size) != 0)
        return GET_CONFIG_INFO_ERR;
    // An unset TLS library leaves the names of the loader's list to try.
    char path[1024];
    std::snprintf(path, sizeof path, "/root/monitor/httpw@%s/parameters/libssl", gmonname);
    size = sizeof glibpath;
    if (int r = xmllib_get_value(path, MOXXML_VALUE_STRING, glibpath, &size); r != 0) {
        MONTRACE(2, "%s not read(ret=%d), the default names are tried", path, r);
        glibpath[0] = '\0';
    } else {
        MONTRACE(8, "%s=%s", path, glibpath);
    }
    return SUCCESS;
}

extern "C" int SetEnv(void) {
    return SUCCESS;
}

int main(int argc, char** argv) {
    gsock = -1;
    std::memset(&gconfig, 0, sizeof gconfig);
    int ret = InitFunc("httpw", argc, argv);
    if (ret == SUCCESS && gconfig.https == 1 && pSSL_library_init == nullptr &&
        pOPENSSL_init_ssl == nullptr)
        ret = INIT_ERR;
    if (ret == SUCCESS) ret = CheckHttp();
    if (ret == SUCCESS) std::snprintf(gshmbuf, sizeof gshmbuf, MSG_SUCCESS);
    ExitFunc();
    return ret;
}
