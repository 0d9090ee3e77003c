// What a resident database monitor writes into its own record of the resource-management
// segment: its process, each check's status and description (a time-out as 200, so that
// the resource monitor acts without reconfirmation), the error-information count; and the
// cluster's time-out ratio from the common segment.
#include <sys/times.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common_internal.h"
#include "monframe.h"
#include "moxcommon_db.h"
#include "moxipc.h"
#include "moxxml.h"
#include "shmrm.h"

extern "C" int GetRatio(int* ratio) {
    int value = 1;
    int period = 0;
    int r = shmcm_getratio(&value, &period);
    if (r == 1) {
        if (int a = shmcm_attach(); a != 0) {
            MONTRACE(1, "shmcm_attach error(%d)", a);
            *ratio = 1;
            return a;
        }
        r = shmcm_getratio(&value, &period);
    }
    if (r != 0) {
        MONTRACE(1, "shmcm_getratio error(%d)", r);
        value = 1;
    }
    MONTRACE(8, "shmcm_getratio ratio(%d)", value);
    *ratio = monframe::effective_ratio(true, value);
    return r;
}

extern "C" int set_monpid(const char* type) {
    if (int r = shmrm_setmonpid(type, gmonname, getpid()); r != 0) {
        MONTRACE(1, "shmrm_setmonpid() failed(%d).", r);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "shmrm_setmonpid", r);
        gmonstatus = API_ERR;
        return API_ERR;
    }
    return SUCCESS;
}

extern "C" int set_monret(int result) {
    MONTRACE(4, "shmrm_setmonret() monret=%d.", result);
    if (int r = shmrm_setmonret(gmoxmodtype, gmonname, result); r != 0) {
        MONTRACE(1, "shmrm_setmonret() failed(%d).", r);
        return API_ERR;
    }
    return SUCCESS;
}

extern "C" int set_descript(const char* text) {
    const std::string bytes = monframe::description_bytes(text, monframe::kRecordWidth);
    const int r = shmrm_setdescript(nullptr, gmoxmodtype, gmonname, bytes.data(),
                                    static_cast<int>(bytes.size()));
    if (r != 0) MONTRACE(1, "shmrm_setdescript() failed(%d).", r);
    return r;
}

extern "C" int get_descript(char* buffer) {
    int size = MOXCOMMON_SHMBUF_LEN;
    const int r = shmrm_getdescript(nullptr, gmoxmodtype, gmonname, buffer, &size);
    if (r != 0) MONTRACE(1, "shmrm_getdescript() failed(%d).", r);
    return r;
}

extern "C" void notice_rm(int code) {
    const int status = (code == GET_CONFIG_INFO_ERR || code == API_ERR) ? 1 : code;
    const bool kept = gshmbuf[0] != '\0';
    switch (code) {
        case SUCCESS:
            std::snprintf(gshmbuf, sizeof gshmbuf, MSG_SUCCESS);
            break;
        case INIT_ERR:
            std::snprintf(gshmbuf, sizeof gshmbuf, "Init error. [%s, ret=%d] ", gmonname, 1);
            break;
        case API_ERR:
            if (!kept) std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "****", API_ERR);
            break;
        case CONNECT_ERR:
            if (!kept) std::snprintf(gshmbuf, sizeof gshmbuf, MSG_CONNECT, "***", CONNECT_ERR);
            break;
        case SQL_EXECUTE_ERR:
            if (!kept)
                std::snprintf(gshmbuf, sizeof gshmbuf,
                              "Failed to execute SQL statement (%s). [ret=%d] ", "****",
                              SQL_EXECUTE_ERR);
            break;
        case TIMEOUT_ERR:
            std::snprintf(gshmbuf, sizeof gshmbuf, MSG_TIMEOUT);
            break;
        default:
            std::snprintf(gshmbuf, sizeof gshmbuf, MSG_INTERNAL, status);
    }
    gmonstatus = status;
}

extern "C" int WriteShmrmRes(void) {
    notice_rm(gmonstatus);
    const int value = gmonstatus == TIMEOUT_ERR ? 200 : gmonstatus;
    if (gmonname[0] == '\0') {
        MONTRACE(4, "monitor name empty, not to write information into share memory");
        return 0;
    }
    MONTRACE(4, "sts=%d msg=%s", value, gshmbuf);
    if (int r = shmrm_setmonret(gmoxmodtype, gmonname, value); r != 0)
        MONTRACE(1, "shrm_setmoniret error(%d)", r);
    const std::string bytes = monframe::description_bytes(gshmbuf, monframe::kRecordWidth);
    const int r = shmrm_setdescript(nullptr, gmoxmodtype, gmonname, bytes.data(),
                                    static_cast<int>(bytes.size()));
    if (r != 0) MONTRACE(1, "write share memory error(%d)", r);
    return r;
}

extern "C" int set_err_cnt(int count) {
    if (int r = shmrm_setmonerrinfocnt(gmoxmodtype, gmonname, count); r != 0) {
        MONTRACE(1, "shmrm_setmonerrinfocnt error ret=%d", r);
        return API_ERR;
    }
    return SUCCESS;
}

extern "C" int get_err_cnt(int* count) {
    if (int r = shmrm_getmonerrinfocnt(gmoxmodtype, gmonname, count); r != 0) {
        MONTRACE(1, "shmrm_getmonerrinfocnt error ret=%d", r);
        return API_ERR;
    }
    return SUCCESS;
}

extern "C" double get_time(void) {
    return static_cast<double>(xmllib_times(nullptr)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

extern "C" void sigusr1(int sig) {
    if (sig != SIGUSR1 || gsignalflag) return;
    gsignalflag = 1;
    moxcommon::accepted_signal = sig;
    gsigterm_flg = 1;
}

extern "C" void write_cfg_info(void) {
    const DB_MON_CFG& c = gconfig;
    MONTRACE(8, "port:%d", c.port);
    MONTRACE(8, "monmethod:%d", c.monmethod);
    MONTRACE(8, "monitor name: %s", gmonname);
    MONTRACE(8, "monitorlevel(docreatedrop):%d", c.docreatedrop);
    MONTRACE(8, "rate:%d", c.rate);
    MONTRACE(8, "timeout:%d", c.timeout);
    MONTRACE(8, "interval: %d", c.interval);
    MONTRACE(8, "library path: %s", glibpath);
    MONTRACE(8, "wait time before select : %d", c.beforeselectwait);
    MONTRACE(8, "database name: %s", c.database);
    MONTRACE(8, "username: %s", c.username);
    MONTRACE(8, "authority: %s", c.authority);
    MONTRACE(8, "database table: %s", c.table);
    MONTRACE(8, "character set : %s", c.characterset);
    MONTRACE(8, "source char set : %s", c.messagecodefrom);
    MONTRACE(8, "destination char set : %s", c.messagecodeto);
    MONTRACE(8, "delaywarn: %d", c.delaywarn);
    MONTRACE(8, "reconfirmation: %d", c.reconfirmation);
    MONTRACE(8, "way_start: %d", c.way_start);
    MONTRACE(8, "oracle_home: %s", c.oraclehome);
    MONTRACE(8, "ipaddress: %s", c.ipaddress);
    MONTRACE(8, "instance: %s", c.instance);
    MONTRACE(8, "engine: %s", c.engine);
    MONTRACE(8, "dbservername: %s", c.dbservername);
    MONTRACE(8, "hostname: %s", c.hostname);
    MONTRACE(8, "appname: %s", c.appname);
}

extern "C" const char* GetMsg(int code) {
    static const char* const kNames[] = {"SUCCESS",
                                         "INIT_ERR",
                                         "GET_CONFIG_INFO_ERR",
                                         "PARAM_ERR",
                                         "API_ERR",
                                         "CONNECT_ERR",
                                         "AUTHORITY_ERR",
                                         "SQL_EXECUTE_ERR",
                                         "ACCESS_ERR",
                                         "ACK_DATA_EXCEPTION_ERR",
                                         "NOT_ROOT_ERR",
                                         "TIMEOUT_ERR",
                                         "INSTALL_PATH_ERR"};
    if (code < 0 || code > 12) return "other error";
    return kNames[code];
}
