// mox_sambaw: the monitor of type sambaw. Start-up and exit are the monitor layer's; this
// program reads its settings and holds one SMB dialogue (sambaw_check.cpp).
#include <cstdio>
#include <cstring>

#include "moxcommon.h"
#include "moxxml.h"
#include "sambaw.h"
#include "smbencrypt.h"

SAMBA_MON_CFG gconfig;

namespace {

int read_text(const char* key, char* value, int size) {
    char path[256];
    std::snprintf(path, sizeof path, "/root/monitor/sambaw@%%s/parameters/%s", key);
    return GetCfgValue(path, MOXXML_VALUE_STRING, value, &size);
}

// A request that would not fit the buffer is refused before anything is sent.
int refuse_oversize() {
    const bool fits = login_length() <= kSmbBuffer && tree_length() <= kSmbBuffer &&
                      std::strlen(gconfig.strpassword) <= kSmbPasswordMax &&
                      std::strlen(gconfig.strsharename) <= kSmbShareMax;
    if (fits) return SUCCESS;
    MONTRACE(1, "user, domain, address, share or password too long for a request");
    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_GETCFG, 9);
    return GET_CONFIG_INFO_ERR;
}

}  // namespace

extern "C" {
DLLFUNC DllFunc[] = {{nullptr, ""}};

int ReadConfig(void) {
    if (IsMonExist("sambaw", gmonname) == 0) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
        return PARAM_ERR;
    }
    if (read_text("domain", gconfig.strdomain, sizeof gconfig.strdomain) != 0 ||
        read_text("sharename", gconfig.strsharename, sizeof gconfig.strsharename) != 0 ||
        read_text("ipaddress", gconfig.stripaddress, sizeof gconfig.stripaddress) != 0)
        return GET_CONFIG_INFO_ERR;
    int size = sizeof gconfig.iport;
    if (GetCfgValue("/root/monitor/sambaw@%s/parameters/port", MOXXML_VALUE_INT, &gconfig.iport,
                    &size) != 0)
        return GET_CONFIG_INFO_ERR;
    int usersize = sizeof gconfig.strusername;
    int passwdsize = sizeof gconfig.strpassword;
    if (GetParamUser("sambaw", gmonname, gconfig.strusername, &usersize, gconfig.strpassword,
                     &passwdsize) != 0)
        return GET_CONFIG_INFO_ERR;
    size = sizeof gconfig.iwaittime;
    if (GetCfgValue("/root/monitor/sambaw@%s/polling/timeout", MOXXML_VALUE_INT, &gconfig.iwaittime,
                    &size) != 0)
        return GET_CONFIG_INFO_ERR;
    gwaittime = gconfig.iwaittime;
    return refuse_oversize();
}

int SetEnv(void) {
    return SUCCESS;
}
}

int main(int argc, char** argv) {
    gsock = 0;
    std::memset(gbuff, 0, sizeof gbuff);
    std::memset(&gconfig, 0, sizeof gconfig);
    int ret = InitFunc("sambaw", argc, argv);
    if (ret == SUCCESS) ret = CheckSamba();
    if (ret == SUCCESS) std::snprintf(gshmbuf, sizeof gshmbuf, MSG_SUCCESS);
    ExitFunc();
    return ret;
}
