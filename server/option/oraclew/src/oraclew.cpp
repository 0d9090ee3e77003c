// mox_oraclew's checks through OCI: the handle set of one check or command, the ten
// statements with their binds and defines, the normal and the direct local connection,
// the four methods, the table commands, the checkpoint command, the error classifier and
// the settings.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "dbframe.h"
#include "moxxml.h"
#include "oci_api.h"
#include "oraclew.h"
#include "oraclew_internal.h"

#include "cs_text.h"
namespace {

constexpr const char* kWord = "ORACLE";
#define ORA_MSG_SQL "Failed to execute SQL statement (%s). [ret=%d] "
constexpr const char* kMsgSql = ORA_MSG_SQL;
constexpr int kStatements = 10;

OCIEnvCreateFn pOCIEnvCreate;
OCIHandleAllocFn pOCIHandleAlloc;
OCIHandleFreeFn pOCIHandleFree;
OCIStmtPrepareFn pOCIStmtPrepare;
OCIDefineByPosFn pOCIDefineByPos;
OCIBindByPosFn pOCIBindByPos;
OCIStmtExecuteFn pOCIStmtExecute;
OCIServerAttachFn pOCIServerAttach;
OCIServerDetachFn pOCIServerDetach;
OCIAttrSetFn pOCIAttrSet;
OCISessionBeginFn pOCISessionBegin;
OCISessionEndFn pOCISessionEnd;
OCIErrorGetFn pOCIErrorGet;

// The handle set of one check or command; cleared before use.
struct Handles {
    OCIEnv* env;
    OCISession* session;
    OCISvcCtx* svc;
    OCIError* err;
    OCIServer* server;
    OCIStmt* stmt[kStatements];
    OCIDefine* define;
    OCIBind* insert_bind;
    OCIBind* update_bind;
    int write_value;
    int read_value;
    char status[31];
};
Handles gh;

int gintoraver;
int gbeqflag;
// The last classification's Oracle error text, for the table commands' messages.
char gMessageText[1024];

const char* status_name(sword status, char* buf, std::size_t size) {
    switch (status) {
        case oci::kSuccessWithInfo:
            return "OCI_SUCCESS_WITH_INFO";
        case oci::kNeedData:
            return "OCI_NEED_DATA";
        case oci::kNoData:
            return "OCI_NO_DATA";
        case oci::kError:
            return "OCI_ERROR";
        case oci::kInvalidHandle:
            return "OCI_INVALID_HANDLE";
        case oci::kStillExecuting:
            return "OCI_STILL_EXECUTE";
        case oci::kContinue:
            return "OCI_CONTINUE";
        default:
            std::snprintf(buf, size, "OTHER(%d)", status);
            return buf;
    }
}

// The first error record of the error handle: its code (0 when there is none) and text
// without the last character, the newline.
int read_error(char* text, std::size_t size) {
    text[0] = '\0';
    sb4 code = 0;
    if (gh.err == nullptr) return 0;
    char buf[1024] = "";
    pOCIErrorGet(gh.err, 1, nullptr, &code, reinterpret_cast<OraText*>(buf), sizeof buf,
                 oci::kHtypeError);
    buf[sizeof buf - 1] = '\0';
    if (std::size_t n = std::strlen(buf); n > 0) buf[n - 1] = '\0';
    cs::copy_field(text, size, buf);
    return code;
}

bool ignorable(int code) {
    for (int c : gignoreerrorcode) {
        if (c == 0) break;
        if (c == code) return true;
    }
    return false;
}

void func_error(const char* func, sword status) {
    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, func, status);
}

void alert(const char* key, const char* text) {
    if (IsOldError("oraclew", gmonname, key) == 0)
        AlertOutX1(__FILE__, __LINE__, __func__, text, gconfig.messagecodefrom,
                   gconfig.messagecodeto);
}

int alloc(void** out, ub4 type) {
    const sword r = pOCIHandleAlloc(gh.env, out, type, 0, nullptr);
    if (r != oci::kSuccess) {
        *out = nullptr;
        CheckOracleErr(r, "OCIHandleAlloc");
        func_error("OCIHandleAlloc", r);
        return API_ERR;
    }
    return SUCCESS;
}

int InitDB() {
    std::memset(&gh, 0, sizeof gh);
    MONTRACE(8, "OCIEnvCreate start");
    if (sword r =
            pOCIEnvCreate(&gh.env, oci::kDefault, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
        r != oci::kSuccess) {
        gh.env = nullptr;
        CheckOracleErr(r, "OCIEnvCreate");
        func_error("OCIEnvCreate", r);
        return API_ERR;
    }
    if (alloc(reinterpret_cast<void**>(&gh.err), oci::kHtypeError) != SUCCESS ||
        alloc(reinterpret_cast<void**>(&gh.svc), oci::kHtypeSvcctx) != SUCCESS ||
        alloc(reinterpret_cast<void**>(&gh.server), oci::kHtypeServer) != SUCCESS)
        return API_ERR;
    for (OCIStmt*& s : gh.stmt)
        if (alloc(reinterpret_cast<void**>(&s), oci::kHtypeStmt) != SUCCESS) return API_ERR;
    return SUCCESS;
}

int SQLPrepareSQL(int no) {
    char sql[1024];
    const char* t = gconfig.table;
    switch (no) {
        case 0:
        case 9:
            std::snprintf(sql, sizeof sql, gintoraver > 9 ? "drop table %s purge" : "drop table %s",
                          t);
            break;
        case 1:
            std::snprintf(sql, sizeof sql, "create table %s (num number(11,0) primary key)", t);
            break;
        case 2:
            std::snprintf(sql, sizeof sql, "insert into %s values(:num)", t);
            break;
        case 3:
            std::snprintf(sql, sizeof sql, "select * from %s", t);
            break;
        case 4:
            std::snprintf(sql, sizeof sql, "update %s set num=:num", t);
            break;
        case 5:
            std::snprintf(sql, sizeof sql, "select count(*) from %s", t);
            break;
        case 6:
            std::snprintf(sql, sizeof sql, "select status||','||database_status from v$instance");
            break;
        case 7:
            std::snprintf(sql, sizeof sql, "alter system switch logfile");
            break;
        default:
            std::snprintf(sql, sizeof sql, "alter system checkpoint");
            break;
    }
    MONTRACE(8, "sql[%d]: %s", no, sql);
    sword r = pOCIStmtPrepare(gh.stmt[no], gh.err, reinterpret_cast<const OraText*>(sql),
                              static_cast<ub4>(std::strlen(sql)), oci::kNtvSyntax, oci::kDefault);
    if (r != oci::kSuccess) {
        CheckOracleErr(r, "OCIStmtPrepare");
        func_error("OCIStmtPrepare", r);
        return API_ERR;
    }
    const char* func = nullptr;
    if (no == 2 || no == 4) {
        func = "OCIBindByPos";
        r = pOCIBindByPos(gh.stmt[no], no == 2 ? &gh.insert_bind : &gh.update_bind, gh.err, 1,
                          &gh.write_value, sizeof gh.write_value, oci::kSqltInt, nullptr, nullptr,
                          nullptr, 0, nullptr, oci::kDefault);
    } else if (no == 3 || no == 5) {
        func = "OCIDefineByPos";
        r = pOCIDefineByPos(gh.stmt[no], &gh.define, gh.err, 1, &gh.read_value,
                            sizeof gh.read_value, oci::kSqltInt, nullptr, nullptr, nullptr,
                            oci::kDefault);
    } else if (no == 6) {
        func = "OCIDefineByPos";
        r = pOCIDefineByPos(gh.stmt[no], &gh.define, gh.err, 1, gh.status, 30, oci::kSqltChr,
                            nullptr, nullptr, nullptr, oci::kDefault);
    }
    if (func != nullptr && r != oci::kSuccess) {
        CheckOracleErr(r, func);
        func_error(func, r);
        return API_ERR;
    }
    return SUCCESS;
}

int SQLPrepare() {
    for (int i = 0; i < kStatements; ++i)
        if (int r = SQLPrepareSQL(i); r != SUCCESS) return r;
    return SUCCESS;
}

// Step 1 to 4 of the connection; `login` false stops after the attach.
int exec_connectdb(bool login) {
    MONTRACE(4, "database name: %s", gconfig.database);
    MONTRACE(4, "user name: %s", gconfig.username);
    std::string link = gbeqflag ? oraclew_descriptor(gconfig.oraclehome, gconfig.database)
                                : std::string(gconfig.database);
    MONTRACE(8, "OCIServerAttach start");
    sword r = pOCIServerAttach(gh.server, gh.err, reinterpret_cast<const OraText*>(link.c_str()),
                               static_cast<sb4>(link.size()), oci::kDefault);
    if (r != oci::kSuccess) {
        CheckOracleErr(r, "OCIServerAttach");
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_CONNECT, kWord, r);
        return CONNECT_ERR;
    }
    if (!login) return SUCCESS;
    if ((r = pOCIAttrSet(gh.svc, oci::kHtypeSvcctx, gh.server, 0, oci::kAttrServer, gh.err)) !=
        oci::kSuccess) {
        CheckOracleErr(r, "OCIAttrSet");
        func_error("OCIAttrSet", r);
        return API_ERR;
    }
    if (alloc(reinterpret_cast<void**>(&gh.session), oci::kHtypeSession) != SUCCESS) return API_ERR;
    if ((r = pOCIAttrSet(gh.session, oci::kHtypeSession, gconfig.username,
                         static_cast<ub4>(std::strlen(gconfig.username)), oci::kAttrUsername,
                         gh.err)) != oci::kSuccess ||
        (r = pOCIAttrSet(gh.session, oci::kHtypeSession, gconfig.password,
                         static_cast<ub4>(std::strlen(gconfig.password)), oci::kAttrPassword,
                         gh.err)) != oci::kSuccess) {
        CheckOracleErr(r, "OCIAttrSet");
        func_error("OCIAttrSet", r);
        return API_ERR;
    }
    const ub4 mode = std::strcmp(gconfig.authority, "SYSDBA") == 0 ? oci::kSysdba : oci::kDefault;
    MONTRACE(8, "OCISessionBegin start (mode %u)", mode);
    r = pOCISessionBegin(gh.svc, gh.err, gh.session, oci::kCredRdbms, mode);
    if (r != oci::kSuccess && r != oci::kSuccessWithInfo) {
        const int code = CheckOracleErr(r, "OCISessionBegin");
        if (code == 1005 || code == 1017) {
            std::snprintf(gshmbuf, sizeof gshmbuf, MSG_AUTHORITY);
            return AUTHORITY_ERR;
        }
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_CONNECT, kWord, r);
        return CONNECT_ERR;
    }
    if ((r = pOCIAttrSet(gh.svc, oci::kHtypeSvcctx, gh.session, 0, oci::kAttrSession, gh.err)) !=
        oci::kSuccess) {
        CheckOracleErr(r, "OCIAttrSet");
        func_error("OCIAttrSet", r);
        return API_ERR;
    }
    return SUCCESS;
}

// The connection with the monitor method's result rules; `connected` says whether SQL
// may run (a failure the rules turned into 0 leaves nothing to run it on).
int ConnectDB(bool* connected) {
    const bool login = !(gcommandflag == CMDFLAG_MON && gconfig.monmethod == 1);
    int r = exec_connectdb(login);
    *connected = r == SUCCESS && login;
    if (r != SUCCESS) {
        if (gconfig.monmethod == 1 && gtnserror == 0 && gcommandflag == CMDFLAG_MON) {
            MONTRACE(4, "listener answered (%d)", r);
            r = SUCCESS;
        } else if (gconfig.monmethod == 2 && gtnserror == 1 && gcommandflag == CMDFLAG_MON) {
            MONTRACE(4, "no listener: not an instance failure (%d)", r);
            r = SUCCESS;
        }
    }
    return r;
}

int EndCheck() {
    if (gh.session != nullptr) pOCISessionEnd(gh.svc, gh.err, gh.session, oci::kDefault);
    if (gh.server != nullptr) pOCIServerDetach(gh.server, gh.err, oci::kDefault);
    for (OCIStmt*& s : gh.stmt)
        if (s != nullptr) pOCIHandleFree(s, oci::kHtypeStmt);
    if (gh.session != nullptr) pOCIHandleFree(gh.session, oci::kHtypeSession);
    if (gh.server != nullptr) pOCIHandleFree(gh.server, oci::kHtypeServer);
    if (gh.svc != nullptr) pOCIHandleFree(gh.svc, oci::kHtypeSvcctx);
    if (gh.err != nullptr) pOCIHandleFree(gh.err, oci::kHtypeError);
    if (gh.env != nullptr) pOCIHandleFree(gh.env, oci::kHtypeEnv);
    std::memset(&gh, 0, sizeof gh);
    return SUCCESS;
}

sword execute(int no) {
    return pOCIStmtExecute(gh.svc, gh.stmt[no], gh.err, 1, 0, nullptr, nullptr,
                           oci::kCommitOnSuccess);
}

// A failed statement of a method: traced with its role, classified, 7.
int stmt_failed(const char* role, sword status) {
    if (dba_abandoned()) return TIMEOUT_ERR;
    MONTRACE(1, "OCIStmtExecute(%s) error=%d", role, status);
    CheckOracleErr(status, "OCIStmtExecute");
    std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, kWord, status);
    return SQL_EXECUTE_ERR;
}

int run(int no, const char* role) {
    if (dba_abandoned()) return TIMEOUT_ERR;
    const sword r = execute(no);
    if (r != oci::kSuccess) return stmt_failed(role, r);
    MONTRACE(8, "OCIStmtExecute(%s) ok", role);
    return dba_abandoned() ? TIMEOUT_ERR : SUCCESS;
}

int compare() {
    if (gh.read_value != gh.write_value) {
        MONTRACE(1, "access error occured: write[%d] != read[%d]", gh.write_value, gh.read_value);
        std::snprintf(gshmbuf, sizeof gshmbuf, "Failed to access with %s. ", kWord);
        gtnserror = 0;
        alert("0:90001", gshmbuf);
        return ACCESS_ERR;
    }
    MONTRACE(8, "access ok, greadnum=%d", gh.read_value);
    return SUCCESS;
}

int wait_before_select() {
    return dba_sleep(gconfig.beforeselectwait) ? TIMEOUT_ERR : SUCCESS;
}

int update_body() {
    gh.write_value = static_cast<int>(std::time(nullptr));
    if (dba_abandoned()) return TIMEOUT_ERR;
    sword st = execute(4);
    if (st != oci::kSuccess) {
        if (dba_abandoned()) return TIMEOUT_ERR;
        MONTRACE(1, "OCIStmtExecute(update) error=%d", st);
        const int code = CheckOracleErr(st, "OCIStmtExecute");
        if (code == 942 && gstate == 0) {
            if (int r = run(1, "create"); r != SUCCESS) return r;
            if (int r = run(2, "insert"); r != SUCCESS) return r;
        } else {
            std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, kWord, st);
            return SQL_EXECUTE_ERR;
        }
    }
    gstate = 1;
    if (int r = wait_before_select(); r != SUCCESS) return r;
    if (int r = run(3, "select"); r != SUCCESS) return r;
    return compare();
}

int create_body() {
    gh.write_value = static_cast<int>(std::time(nullptr));
    if (dba_abandoned()) return TIMEOUT_ERR;
    sword st = execute(1);
    MONTRACE(8, "OCIStmtExecute(create) ret=%d", st);
    if (st != oci::kSuccess) {
        if (dba_abandoned()) return TIMEOUT_ERR;
        char text[1024];
        if (read_error(text, sizeof text) == 955) {
            MONTRACE(4, "assuming server is in the same version as client: %d", gintoraver);
            if (int r = run(0, "drop"); r != SUCCESS) return r;
            if (int r = run(1, "create"); r != SUCCESS) return r;
        } else {
            return stmt_failed("create", st);
        }
    }
    if (int r = run(2, "insert"); r != SUCCESS) return r;
    if (int r = wait_before_select(); r != SUCCESS) return r;
    if (int r = run(3, "select"); r != SUCCESS) return r;
    if (int r = compare(); r != SUCCESS) return r;
    MONTRACE(8, "assuming server is in the same version as client: %d", gintoraver);
    return run(9, "drop");
}

int status_body() {
    if (int r = wait_before_select(); r != SUCCESS) return r;
    std::memset(gh.status, 0, sizeof gh.status);
    if (int r = run(6, "select status"); r != SUCCESS) return r;
    std::string why;
    if (oraclew_judge_status(gh.status, &why) == SUCCESS) {
        MONTRACE(8, "status ok [%s]", gh.status);
        return SUCCESS;
    }
    MONTRACE(1, "%s error [%s]", why.c_str(), gh.status);
    std::snprintf(gshmbuf, sizeof gshmbuf, "Failed to access with %s. ", kWord);
    gtnserror = 0;
    alert("0:1033", gshmbuf);
    return ACCESS_ERR;
}

int select_body() {
    if (int r = wait_before_select(); r != SUCCESS) return r;
    if (int r = run(5, "select count"); r != SUCCESS) return r;
    MONTRACE(8, "OCIStmtExecute(select count) ok num=%d", gh.read_value);
    return SUCCESS;
}

int method(int (*body)(), bool is_select) {
    int r = InitDB();
    if (r == SUCCESS) r = SQLPrepare();
    bool connected = false;
    if (r == SUCCESS) r = ConnectDB(&connected);
    if (r == SUCCESS) {
        if (gconfig.monmethod == 2 && gbeqflag == 0 && gtnserror == 1) {
            if (is_select) MONTRACE(4, "connect oracle nomal end");
        } else if (connected) {
            r = body();
        }
    }
    EndCheck();
    return r;
}

int DoCheckUpdate() {
    return method(update_body, false);
}
int DoCheckCreate() {
    return method(create_body, false);
}
int DoCheckStatus() {
    return method(status_body, false);
}
int DoCheckSelect() {
    return method(select_body, true);
}

int CheckTnsConnect() {
    gbeqflag = 0;
    gtnserror = 0;
    int r = InitDB();
    bool connected = false;
    if (r == SUCCESS) r = ConnectDB(&connected);
    EndCheck();
    if (r == SUCCESS)
        MONTRACE(4, "tns connect to oracle ok");
    else
        MONTRACE(1, "tns connect to oracle error(%d)", r);
    return r;
}

int CheckOracle() {
    // The listener flag speaks of this check only: one left by an earlier check would make
    // the instance-only method skip its SQL for good once a listener had been missing.
    gtnserror = 0;
    if (gconfig.monmethod == 1) {
        int r;
        if (gconfig.oraclehome[0] == '\0') {
            if ((r = CheckTnsConnect()) != SUCCESS)
                MONTRACE(1, "oracle listener connect check error(%d)", r);
        } else if ((r = CheckTnsping()) != SUCCESS) {
            MONTRACE(1, "oracle listener tns check error(%d)", r);
        }
        return r;
    }
    gbeqflag = gconfig.monmethod == 2 && gconfig.oraclehome[0] != '\0' ? 1 : 0;
    return dba_check_entry(DoCheckUpdate, DoCheckCreate, DoCheckStatus, DoCheckSelect);
}

// The table commands' preparation: 0, or the result after printing its message.
int command_connect() {
    gbeqflag = 0;
    int r = InitDB();
    if (r != SUCCESS) {
        std::printf("Init error. [%s, ret=%d] \n", kWord, r);
        return r;
    }
    if ((r = SQLPrepare()) != SUCCESS) {
        std::printf(MSG_INTERNAL "\n", r);
        return r;
    }
    bool connected = false;
    if ((r = ConnectDB(&connected)) != SUCCESS) {
        MONTRACE(1, "connect db error(%d)", r);
        std::printf(MSG_CONNECT "\n", kWord, r);
    }
    return r;
}

int command_statement(int no, const char* what) {
    const sword st = execute(no);
    if (st == oci::kSuccess) return SUCCESS;
    const int code = CheckOracleErr(st, "OCIStmtExecute");
    MONTRACE(1, "user failed(%d) to %s table %s", code, what, gconfig.table);
    std::printf(ORA_MSG_SQL "\n", kWord, code);
    if (gMessageText[0] != '\0') std::printf("%s\n", gMessageText);
    std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, kWord, code);
    return SQL_EXECUTE_ERR;
}

int DoCreateTable() {
    int r = command_connect();
    if (r == SUCCESS) {
        gh.write_value = 0;
        r = command_statement(1, "create");
        if (r == SUCCESS) r = command_statement(2, "create");
        if (r == SUCCESS) {
            MONTRACE(4, "table %s is created by user", gconfig.table);
            std::printf("Table %s is created\n", gconfig.table);
        }
    }
    EndCheck();
    return r;
}

int DoDeleteTable() {
    int r = command_connect();
    if (r == SUCCESS) {
        r = command_statement(0, "delete");
        if (r == SUCCESS) std::printf("Table %s is deleted\n", gconfig.table);
    }
    EndCheck();
    return r;
}

int DoCheckPoint() {
    gbeqflag = 0;
    int r = InitDB();
    if (r == SUCCESS) r = SQLPrepare();
    bool connected = false;
    if (r == SUCCESS) {
        if (int c = ConnectDB(&connected); c != SUCCESS) {
            MONTRACE(2, "ConnectDB error(%d)", c);
        } else {
            for (int no : {7, 8}) {
                const sword st = execute(no);
                if (st != oci::kSuccess) {
                    CheckOracleErr(st, "OCIStmtExecute");
                    std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, kWord, st);
                    r = SQL_EXECUTE_ERR;
                    break;
                }
            }
        }
    }
    EndCheck();
    if (r == SUCCESS)
        MONTRACE(4, "ok checkpoint in oracle database");
    else
        MONTRACE(1, "error checkpoint in oracle database=%d", r);
    return r;
}

int Collect() {
    const int r = DoCollect();
    if (r == SUCCESS)
        MONTRACE(4, "collect oracle database ok");
    else
        MONTRACE(1, "error collect in oracle database=%d", r);
    return r;
}

void after_init() {
    gintoraver = oraclew_client_version(glibpath);
    MONTRACE(4, "client version %d", gintoraver);
}

int read_int(const char* key, int* value) {
    char path[256];
    std::snprintf(path, sizeof path, "/root/monitor/oraclew@%%s/%s", key);
    if (key[0] == '/') cs::copy_field(path, key);
    int size = sizeof *value;
    const int r = GetCfgValue(path, MOXXML_VALUE_INT, value, &size);
    if (r != 0)
        MONTRACE(1, "read config error %s ret=%d", key, r);
    else
        MONTRACE(8, "read %s : %d", key, *value);
    return r;
}

int read_text(const char* key, char* buf, int capacity) {
    char path[256];
    std::snprintf(path, sizeof path, "/root/monitor/oraclew@%%s/%s", key);
    int size = capacity;
    const int r = GetCfgValue(path, MOXXML_VALUE_STRING, buf, &size);
    if (r != 0) MONTRACE(1, "read error(%s) (%d)", key, r);
    return r;
}

bool invalid() {
    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
    return true;
}

}  // namespace

extern "C" {

int gtnserror;

DLLFUNC DllFunc[] = {
    {&pOCIEnvCreate, "OCIEnvCreate"},       {&pOCIHandleAlloc, "OCIHandleAlloc"},
    {&pOCIHandleFree, "OCIHandleFree"},     {&pOCIStmtPrepare, "OCIStmtPrepare"},
    {&pOCIDefineByPos, "OCIDefineByPos"},   {&pOCIBindByPos, "OCIBindByPos"},
    {&pOCIStmtExecute, "OCIStmtExecute"},   {&pOCIServerAttach, "OCIServerAttach"},
    {&pOCIServerDetach, "OCIServerDetach"}, {&pOCIAttrSet, "OCIAttrSet"},
    {&pOCISessionBegin, "OCISessionBegin"}, {&pOCISessionEnd, "OCISessionEnd"},
    {&pOCIErrorGet, "OCIErrorGet"},         {nullptr, ""},
};

int CheckOracleErr(int status, const char* where) {
    gtnserror = 0;
    gignoreflag = 0;
    if (status == oci::kSuccess) return 0;
    if (gh.err == nullptr) {
        MONTRACE(1, "ghperr not Alloc");
        return 0;
    }
    char text[1024];
    const int code = read_error(text, sizeof text);
    if (code == 12541) gtnserror = 1;
    if (gconfig.way_start == 1 && gconfig.ignoreuse == 0) {
        if (ignorable(code)) {
            gignoreflag = 1;
            gwarningcount = gwarningcount + 1;
        } else {
            gwarningcount = 0;
        }
    }
    if (gcommandflag == CMDFLAG_MON && gignoreflag == 0) {
        char key[32];
        std::snprintf(key, sizeof key, "%d:%d", gtnserror, code);
        alert(key, text);
    }
    cs::copy_field(gMessageText, text);
    char other[32];
    MONTRACE(1, "%s code: %d in %s", status_name(status, other, sizeof other), code, where);
    MONTRACE(4, "ERRMSG: %s", text);
    return code;
}

int ReadConfig(void) {
    DB_MON_CFG& c = gconfig;
    c.monmethod = 0;
    c.docreatedrop = 1;
    c.rate = 100;
    if (IsMonExist("oraclew", gmonname) != 1) {
        MONTRACE(1, "monitor not exist: %s", gmonname);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
        return PARAM_ERR;
    }
    if (int r = GetParamLibpath("oraclew", gmonname); r != 0) {
        MONTRACE(1, "read library path error(%d)", r);
        return r;
    }
    int usersize = sizeof c.username;
    int pwsize = sizeof c.password;
    if (int r = GetParamUser("oraclew", gmonname, c.username, &usersize, c.password, &pwsize);
        r != 0) {
        MONTRACE(1, "read username/password error(%d)", r);
        return r;
    }
    c.beforeselectwait = 1;
    c.timeout = 120;
    c.delaywarn = 80;
    c.interval = 60;
    c.way_start = 0;
    c.reconfirmation = 2;
    c.infocollect_use = 0;
    c.infocollect_timeout = 600;
    c.errinfo_gennum = 5;
    c.errinfo_timing = 1;
    c.priority = 0;
    c.ignoretimeout = 3600;
    c.ignoreuse = 0;
    c.notreconfirmation_set = 0;
    c.notreconfirmation_use = 0;
    const struct {
        const char* key;
        int* value;
    } ints[] = {
        {"parameters/beforeselectwait", &c.beforeselectwait},
        {"parameters/monmethod", &c.monmethod},
        {"parameters/docreatedrop", &c.docreatedrop},
        {"parameters/rate", &c.rate},
        {"polling/timeout", &c.timeout},
        {"/root/cluster/delaywarn/monitor", &c.delaywarn},
        {"polling/interval", &c.interval},
        {"way/start", &c.way_start},
        {"polling/reconfirmation", &c.reconfirmation},
        {"emergency/infocollect/use", &c.infocollect_use},
        {"emergency/infocollect/timeout", &c.infocollect_timeout},
        {"emergency/errinfo/gennum", &c.errinfo_gennum},
        {"emergency/errinfo/timing", &c.errinfo_timing},
        {"proctrl/priority", &c.priority},
        {"parameters/ignoretimeout", &c.ignoretimeout},
        {"parameters/ignoreuse", &c.ignoreuse},
        {"emergency/timeout/notreconfirmation/set", &c.notreconfirmation_set},
        {"emergency/timeout/notreconfirmation/use", &c.notreconfirmation_use},
    };
    for (const auto& k : ints) read_int(k.key, k.value);
    gshmbuf[0] = '\0';  // a missing integer key only keeps its default
    if (c.monmethod < 0 || c.monmethod > 2) {
        MONTRACE(1, "invalid monmethod %d", c.monmethod);
        invalid();
        return PARAM_ERR;
    }
    const struct {
        const char* key;
        char* buf;
        int size;
    } texts[] = {
        {"parameters/database", c.database, 256},
        {"parameters/authority", c.authority, 256},
        {"parameters/table", c.table, 256},
        {"parameters/characterset", c.characterset, 256},
        {"parameters/messagecodefrom", c.messagecodefrom, 256},
        {"parameters/messagecodeto", c.messagecodeto, 256},
        {"parameters/ignoreerrorcode", c.ignoreerrorcode, sizeof c.ignoreerrorcode},
    };
    for (const auto& k : texts)
        if (int r = read_text(k.key, k.buf, k.size); r != 0) return r;
    // The table is spliced into the statements: an identifier only.
    if (!dba_is_identifier(c.table, 1)) {
        MONTRACE(1, "table name is not an identifier: %s", c.table);
        invalid();
        return PARAM_ERR;
    }
    if (int r = read_text("parameters/oraclehome", c.oraclehome, sizeof c.oraclehome); r != 0)
        return r;
    if (std::size_t n = std::strlen(c.oraclehome); n > 0 && c.oraclehome[n - 1] == '/')
        c.oraclehome[n - 1] = '\0';
    if (c.oraclehome[0] != '\0' && access(c.oraclehome, F_OK) != 0) {
        MONTRACE(1, "invalid oraclehome %s", c.oraclehome);
        invalid();
        return PARAM_ERR;
    }
    // The direct local connection pastes the home and the instance into a descriptor.
    if (c.monmethod == 2 && c.oraclehome[0] != '\0' &&
        (!oraclew_descriptor_safe(c.oraclehome) || !oraclew_descriptor_safe(c.database))) {
        MONTRACE(1, "oraclehome or database not usable in a descriptor");
        invalid();
        return PARAM_ERR;
    }
    dba_parse_ignore_codes(c.ignoreerrorcode, gignoreerrorcode);
    if (c.messagecodefrom[0] == '\0') {
        if (const char* set = oraclew_codeset(c.characterset); set[0] != '\0') {
            cs::copy_field(c.messagecodefrom, set);
            MONTRACE(4, "source char set for iconv changed to: %s", set);
        }
    }
    return SUCCESS;
}

int SetEnv(void) {
    char dir[MOXCOMMON_PATH_LEN];
    cs::copy_field(dir, glibpath);
    char* slash = std::strrchr(dir, '/');
    if (slash == nullptr) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "strrchr", -1);
        return API_ERR;
    }
    *slash = '\0';
    if (int r = setenv("LD_LIBRARY_PATH", dir, 1); r != 0) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "setenv", r);
        return API_ERR;
    }
    slash = std::strrchr(dir, '/');
    if (slash == nullptr) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "strrchr", -1);
        return API_ERR;
    }
    *slash = '\0';
    if (int r = setenv("ORACLE_HOME", dir, 1); r != 0) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "setenv", r);
        return API_ERR;
    }
    if (int r = setenv("NLS_LANG", gconfig.characterset, 1); r != 0) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "setenv", r);
        return API_ERR;
    }
    return SUCCESS;
}

}  // extern "C"

int oraclew_main(int argc, char** argv) {
    static const DB_MONITOR mon = {
        .type = "oraclew",
        .program = "mox_oraclew",
        .word = kWord,
        .check = CheckOracle,
        .create_table = DoCreateTable,
        .delete_table = DoDeleteTable,
        .collect = Collect,
        .checkpoint = DoCheckPoint,
        .after_init = after_init,
        .on_leave = nullptr,
        .first_check = nullptr,
        .after_check = nullptr,
        .abandon = nullptr,
        .errinfo_collect = DoMoxdlog,
        .tolerance = 1,
        .keep_count_on_success = 0,
        .exit_handler = 1,
        .daemon_wait = nullptr,
    };
    return dba_main(&mon, argc, argv);
}
