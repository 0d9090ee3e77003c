// Symbolic names of the libraries' codes and of status values, for trace lines.
#include <cstdio>
#include <span>

#include "cmdcommon.h"
#include "cs_text.h"

namespace {

struct Name {
    int code;
    const char* name;
};

void name_of(std::span<const Name> table, int ret, char* errstr) {
    const char* found = "??";
    for (const Name& n : table)
        if (n.code == ret) found = n.name;
    cs::copy_field(errstr, 128, found);
}

// Names of consecutive codes from `first` on.
void name_in_run(std::span<const char* const> names, int first, int ret, char* errstr) {
    const long index = static_cast<long>(ret) - first;
    const char* found = index >= 0 && index < static_cast<long>(names.size()) &&
                                names[static_cast<size_t>(index)] != nullptr
                            ? names[static_cast<size_t>(index)]
                            : "??";
    cs::copy_field(errstr, 128, found);
}

constexpr const char* kXml[] = {
    "MOX_XMLERR_SUCCESS",          "MOX_XMLERR_NOT_INIT",      "MOX_XMLERR_NOT_LOAD",
    "MOX_XMLERR_NOTENOUGH_SIZE",   "MOX_XMLERR_NOTEXIST_PATH", "MOX_XMLERR_NOTEXIST_VALUE",
    "MOX_XMLERR_INVALID_PATH",     "MOX_XMLERR_INVALID_XML",   "MOX_XMLERR_INVALID_HANDLE",
    "MOX_XMLERR_INVALID_CONTENTS", "MOX_XMLERR_OTHER",
};

constexpr const char* kTrncl[] = {
    "TRNCL_RET_SUCCESS",           "TRNCL_RET_FAIL_PARAMETER",    "TRNCL_RET_FAIL_NOTINITIALIZED",
    "TRNCL_RET_FAIL_INITIALIZED",  "TRNCL_RET_FAIL_COMUNICATION", "TRNCL_RET_FAIL_INVALIDPACKET",
    "TRNCL_RET_FAIL_NOTEXISTFILE", "TRNCL_RET_FAIL_SERVER",       "TRNCL_RET_FAIL_MALLOC",
    "TRNCL_RET_FAIL_TIMEOUT",      "TRNCL_RET_FAIL_UNKOWN",
};

constexpr const char* kTrnStat[] = {
    "TRANS_RES_STAT_SUCCESS",
    "TRANS_RES_STAT_SUCCESS_NOTDATA",
    "TRANS_RES_STAT_FAIL_INSTRUCTMSG",
    "TRANS_RES_STAT_FAIL_UNKOWN_REQUEST",
    "TRANS_RES_STAT_FAIL_NOTINITIALIZED",
    "TRANS_RES_STAT_FAIL_INITIALIZED",
    "TRANS_RES_STAT_FAIL_INVALIDCONF",
    "TRANS_RES_STAT_FAIL_COMUNICATION",
    "TRANS_RES_STAT_FAIL_CMDTIMEOUT",
    "TRANS_RES_STAT_FAIL_BUSY",
    "TRANS_RES_STAT_FAIL_MEMALLOC",
    "TRANS_RES_STAT_FAIL_IO",
    "TRANS_RES_STAT_FAIL_FCTRL",
    "TRANS_RES_STAT_FAIL_NOEXISTCMD",
    "TRANS_RES_STAT_FAIL_NODATA",
    "TRANS_RES_STAT_FAIL_NOTEXISTFILE",
    "TRANS_RES_STAT_FAIL_NOFREESPACE",
    "TRANS_RES_STAT_FAIL_ARCHIVE",
    "TRANS_RES_STAT_FAIL_UNKOWN",
    "TRANS_RES_STAT_FAIL_SHMATTACH",
    "TRANS_RES_STAT_FAIL_SHMGET",
};

constexpr Name kTrnSvStat[] = {
    {0, "Success"},
    {1, "Success"},
    {8, "Timeout"},
    {9, "Busy"},
    {13, "Not Exist Command"},
    {15, "Not Exist File"},
    {16, "No Freespace"},
};

constexpr const char* kApiClient[] = {
    "AC_ERROR_OTHER",       "AC_ERROR_PARAM",       "AC_ERROR_ALLOC",
    "AC_ERROR_LOCK",        "AC_ERROR_HANDLE",      "AC_ERROR_BUFFER",
    "AC_ERROR_NOTFOUND",    "AC_ERROR_NOTINIT",     "AC_ERROR_NOTCONN",
    "AC_ERROR_SELECT",      "AC_ERROR_RANGE",       "AC_ERROR_SOCK",
    "AC_ERROR_TIMEOUT",     "AC_ERROR_BUSY",        "AC_ERROR_DISCON",
    "AC_ERROR_XML",         "AC_ERROR_DOWN",        "AC_ERROR_NOTEVT",
    "AC_ERROR_QUEUE",       "AC_ERROR_EVTWATCH",    nullptr,
    "AC_ERROR_PROC",        "AC_ERROR_GETEXITCODE", "AC_ERROR_EXECCMD",
    "AC_ERROR_TRNCL",       "AC_ERROR_SEMINIT",     "AC_ERROR_WAITPID",
    "AC_ERROR_PTHATTRINIT", "AC_ERROR_PTHCREATE",   "AC_ERROR_PTHCANCEL",
};

constexpr const char* kApiServer[] = {
    "AS_ERROR_OTHER",   "AS_ERROR_PARAM",  "AS_ERROR_ALLOC",    "AS_ERROR_LOCK",
    "AS_ERROR_HANDLE",  "AS_ERROR_BUFFER", "AS_ERROR_NOTFOUND", "AS_ERROR_NOTINIT",
    "AS_ERROR_NOTCONN", "AS_ERROR_SELECT", "AS_ERROR_RANGE",    "AS_ERROR_SOCK",
    "AS_ERROR_TIMEOUT", "AS_ERROR_BUSY",   "AS_ERROR_DISCON",   "AS_ERROR_XML",
    "AS_ERROR_DOWN",
};

constexpr Name kControlDaemon[] = {
    {0x8000010, "RC_ERROR_OTHER"},
    {0x8000011, "RC_ERROR_PARAM"},
    {0x8000012, "RC_ERROR_BUSY"},
    {0x8000013, "RC_ERROR_CANCEL"},
    {0x8000014, "RC_ERROR_SOMEERROR"},
    {0x8000015, "RC_ERROR_BOOTWAIT"},
    {0x8000016, "RC_ERROR_NOTCORRESPONDING"},
    {0x8000020, "RC_ERROR_ALLOC"},
    {0x8000021, "RC_ERROR_PTHREAD"},
    {0x8000030, "RC_ERROR_XML"},
    {0x8000031, "RC_ERROR_SHM"},
    {0x8000032, "RC_ERROR_API"},
    {0x8000033, "RC_ERROR_SEM"},
    {0x8000040, "RC_ERROR_NAME"},
    {0x8000041, "RC_ERROR_ONLINELOCALNOW"},
    {0x8000042, "RC_ERROR_ONLINEOTHERNOW"},
    {0x8000043, "RC_ERROR_OFFLINENOW"},
    {0x8000044, "RC_ERROR_DEST"},
    {0x8000051, "RC_ERROR_ONLINE"},
    {0x8000052, "RC_ERROR_OFFLINE"},
    {0x8000060, "RC_ERROR_HALTLIMIT"},
    {0x8000061, "RC_ERROR_ISOLATED"},
    {0x8000062, "RC_ERROR_STATUS"},
    {0x8000063, "RC_ERROR_DPDRSCONLINENOW"},
    {0x8000064, "RC_ERROR_DPRSCOFFLINENOW"},
    {0x8000065, "RC_ERROR_TERM"},
    {0x8000067, "RC_ERROR_DISKPOW_WAITING"},
};

constexpr const char* kShmcm[] = {
    "SHMCM_ERR_NOTINIT",  "SHMCM_ERR_INVALIDPARAM", "SHMCM_ERR_NOSPACE",
    "SHMCM_ERR_NOTFOUND", "SHMCM_ERR_XMLINIT",      "SHMCM_ERR_FTOK",
    "SHMCM_ERR_SHMGET",   "SHMCM_ERR_SHMAT",        "SHMCM_ERR_SHMCTL",
};

constexpr const char* kShmnm[] = {
    "SHMNM_ERR_NOTINIT",  "SHMNM_ERR_INVALIDPARAM", "SHMNM_ERR_NOTFOUND", "SHMNM_ERR_NOTENOUGH",
    "SHMNM_ERR_XMLINIT",  "SHMNM_ERR_FTOK",         "SHMNM_ERR_SHMGET",   "SHMNM_ERR_SHMAT",
    "SHMNM_ERR_SHMCTL",   "SHMNM_ERR_MAXNODE",      "SHMNM_ERR_MAXRSC",   "SHMNM_ERR_LOADINFO",
    "SHMNM_ERR_LOADCONF",
};

constexpr const char* kShmrm[] = {
    "SHMRM_ERR_NOTINIT",  "SHMRM_ERR_INVALIDPARAM", "SHMRM_ERR_NOTFOUND", "SHMRM_ERR_NOTENOUGH",
    "SHMRM_ERR_XMLINIT",  "SHMRM_ERR_FTOK",         "SHMRM_ERR_SHMGET",   "SHMRM_ERR_SHMAT",
    "SHMRM_ERR_SHMCTL",   "SHMRM_ERR_MAXGRP",       "SHMRM_ERR_MAXRSC",   "SHMRM_ERR_MAXMON",
    "SHMRM_ERR_LOADINFO", "SHMRM_ERR_LOADCONF",
};

constexpr const char* kShmevt[] = {
    "SHMEVT_ERR_NOTINIT",
    "SHMEVT_ERR_INVALIDPARAM",
    "SHMEVT_ERR_NOTFOUND",
    "SHMEVT_ERR_NOTENOUGH",
    "SHMEVT_ERR_XMLINIT",
    "SHMEVT_ERR_FTOK",
    "SHMEVT_ERR_SHMGET",
    "SHMEVT_ERR_SHMAT",
    "SHMEVT_ERR_SHMCTL",
    nullptr,
    nullptr,
    nullptr,
    "SHMEVT_ERR_LOADINFO",
    "SHMEVT_ERR_LOADCONF",
    "SHMEVT_ERR_LOCK",
    "SHMEVT_ERR_CREKEY",
    "SHMEVT_ERR_MKDIR",
    "SHMEVT_ERR_OPEN",
    "SHMEVT_ERR_LOADPOL",
    "SHMEVT_ERR_GETIPATH",
    "SHMEVT_ERR_BUSY",
    "SHMEVT_ERR_NOTCORRESPONDING",
};

constexpr const char* kSem[] = {
    "SEM_ERR_NOTINIT", "SEM_ERR_INVALIDARG", "SEM_ERR_XMLINIT", "SEM_ERR_INVALIDID",
    "SEM_ERR_FTOK",    "SEM_ERR_SEMGET",     "SEM_ERR_SEMCTL",  "SEM_ERR_SEMOP",
    "SEM_ERR_SEMSET",  "SEM_ERR_TIMEOUT",
};

constexpr Name kSvStat[] = {
    {0, "MOX_STATUS_NORMAL"},
    {1, "MOX_STATUS_ONLINE"},
    {2, "MOX_STATUS_OFFLINE"},
    {3, "MOX_STATUS_CAUTION"},
    {4, "MOX_STATUS_ERROR"},
    {9, "MOX_STATUS_UNKNOWN"},
    {15, "MOX_STATUS_UNUSED"},
    {0x100, "MOX_STATUS_FAILURE"},
    {0x101, "MOX_STATUS_ONLINE_FAILURE"},
    {0x102, "MOX_STATUS_OFFLINE_FAILURE"},
    {0x10000, "MOX_STATUS_PENDING"},
    {0x10001, "MOX_STATUS_ONLINE_PENDING"},
    {0x10002, "MOX_STATUS_OFFLINE_PENDING"},
};

}  // namespace

void makeerrstr_xml(int ret, char* errstr) {
    name_in_run(kXml, 0, ret, errstr);
}
void makeerrstr_trncl(int ret, char* errstr) {
    name_in_run(kTrncl, 0, ret, errstr);
}
void makeerrstr_trnclstat(int ret, char* errstr) {
    name_in_run(kTrnStat, 0, ret, errstr);
}
void makeerrstr_trnclsvstat(int ret, char* errstr) {
    name_of(kTrnSvStat, ret, errstr);
    if (errstr[0] == '?') std::snprintf(errstr, 128, "%s", "Failed");
}
void makeerrstr_apicl(int ret, char* errstr) {
    if ((ret & 0xff000000) == 0x1000000)
        name_in_run(kApiClient, 0x1000001, ret, errstr);
    else if ((ret & 0xff000000) == 0x2000000)
        name_in_run(kApiServer, 0x2000001, ret, errstr);
    else
        name_of(kControlDaemon, ret, errstr);
}
void makeerrstr_shmcm(int ret, char* errstr) {
    name_in_run(kShmcm, 1, ret, errstr);
}
void makeerrstr_shmnm(int ret, char* errstr) {
    name_in_run(kShmnm, 1, ret, errstr);
}
void makeerrstr_shmrm(int ret, char* errstr) {
    name_in_run(kShmrm, 2, ret, errstr);
}
void makeerrstr_shmevt(int ret, char* errstr) {
    name_in_run(kShmevt, 2, ret, errstr);
}
void makeerrstr_sem(int ret, char* errstr) {
    name_in_run(kSem, 1, ret, errstr);
}

const char* makestr_svstat(int status) {
    static char buf[128];
    name_of(kSvStat, status, buf);
    return buf;
}
