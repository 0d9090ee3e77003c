// mox_sybasew: the Sybase monitor (type sybasew). DB-Library is loaded from the configured
// path and initialised once per process (single mode in main, resident mode in each check
// thread's first cycle, each table command for itself). The library reports its errors and
// the server's messages through the two handlers installed here, before the call concerned
// returns; the checks classify a failure by what the handlers left in gdberrno and
// gdbmsgno. The library's response time-out is the check's, so a call stuck on the server
// comes back by itself when the supervisor gives the check up.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "dbframe.h"
#include "sybasew.h"

namespace {

// Runs one Sybase check or table command through DB-Library functions that are called by pointer.
// A check passes from sybasew_main's hook table through check and CheckSybase to method, which
// connects, runs one body and disconnects. The bodies send their statements with ExecSQL and judge
// query results with read_and_judge. A failure travels in two ways: the return code goes up the
// call chain, while the error numbers and texts sit in file-level variables written by the two
// handlers. The library must be initialised before a connection is opened, and the connection
// closed before the library is shut down.
struct LOGINREC;
struct DBPROCESS;
using ErrHandler = int (*)(DBPROCESS*, int, int, int, char*, char*);
using MsgHandler = int (*)(DBPROCESS*, int, int, int, char*, char*, char*, int);

// Return codes and selectors of DB-Library, written out as numbers. They are passed to and
// compared with the loaded library, so they have to match its interface exactly.
constexpr int kSucceed = 1;
constexpr int kNoMoreResults = 2;
constexpr int kNoMoreRows = -2;
constexpr int kFail = 0;
constexpr int kIntBind = 3;
constexpr int kCancel = 2;
constexpr int kItemHost = 1;
constexpr int kItemUser = 2;
constexpr int kItemPassword = 3;
constexpr int kItemApp = 5;

// The kErr numbers come from the library through err_handler and the kMsg numbers from the server
// through msg_handler. kErrServer says just that the server sent an error, so it is tested
// together with a message number.
constexpr int kErrTimeout = 20003;
constexpr int kErrServerName = 20012;
constexpr int kErrHostName = 20013;
constexpr int kErrLogin = 20014;
constexpr int kErrServer = 20018;
constexpr int kMsgSyntax = 156;
constexpr int kMsgNoTable = 208;
constexpr int kMsgNoDatabase = 911;
constexpr int kMsgTableExists = 2714;
constexpr int kMsgNoTableToDrop = 3701;
constexpr int kMsgContextChanged = 5701;

constexpr const char* kWord = "SYBASE";
constexpr const char* kMsgSql = "Failed to execute SQL statement (%s). [ret=%d] ";
constexpr const char* kMsgAccess = "Failed to access with %s. ";

// kDropLeft and kDrop build the same statement. They differ in ExecSQL's failure path: a leftover
// table that turns out to be missing raises no alert there.
enum Kind {
    kDropLeft = 1,
    kDrop = 2,
    kCreate = 3,
    kInsert = 4,
    kRead = 5,
    kStatus = 6,
    kCount = 7,
    kUpdate = 8,
};

// These pointers get their values through the DllFunc table at the end. Their types are lost in
// that table, so each signature must match the library function named in its row.
void (*pdbloginfree)(LOGINREC*);
void (*pdbclose)(DBPROCESS*);
void (*pclose_commit)(DBPROCESS*);
int (*pdbdead)(DBPROCESS*);
int (*pdbinit)(void);
int (*pdbsettime)(int);
int (*pdbnextrow)(DBPROCESS*);
int (*pdbsqlexec)(DBPROCESS*);
int (*pdbcancel)(DBPROCESS*);
int (*pdbresults)(DBPROCESS*);
int (*pdbrows)(DBPROCESS*);
int (*pdbuse)(DBPROCESS*, const char*);
int (*pdbbind)(DBPROCESS*, int, int, int, unsigned char*);
int (*pdbcmd)(DBPROCESS*, const char*);
int (*pdbsetlname)(LOGINREC*, const char*, int);
ErrHandler (*pdberrhandle)(ErrHandler);
MsgHandler (*pdbmsghandle)(MsgHandler);
LOGINREC* (*pdblogin)(void);
DBPROCESS* (*pdbopen)(LOGINREC*, const char*);
void (*pdbexit)(void);

// The one open connection, or null. ConnectDB sets it and EndCheck closes it and sets it back to
// null, so EndCheck may be called when nothing was opened.
DBPROCESS* gpdbproc;
int gdberrno;
int gdbmsgno;
// Server messages collected since the last library error; err_handler uses them up and empties the
// buffer.
char gstrmsgbuf[1024];
// The collected messages (or the library's text, no longer) and "(%d)": the error number
// always fits whole.
char gstrerrbuf[sizeof gstrmsgbuf + 16];
// DB-Library initialised by this check thread (resident mode); false when its InitDB failed.
bool gthread_init_ok;

int now_value() {
    return static_cast<int>(std::time(nullptr));
}

// key identifies the error for IsOldError, and the alert goes out just when that returns 0. Errors
// use their library number as the key, a failed read-back uses "90001".
void alert(const char* key, const char* text) {
    if (IsOldError("sybasew", gmonname, key) == 0)
        AlertOutX1(__FILE__, __LINE__, __func__, text, gconfig.messagecodefrom,
                   gconfig.messagecodeto);
}

void alert_error() {
    char key[16];
    std::snprintf(key, sizeof key, "%d", gdberrno);
    alert(key, gstrerrbuf);
}

int err_handler(DBPROCESS*, int severity, int dberr, int, char* dberrstr, char*) {
    const char* text = dberrstr != nullptr ? dberrstr : "";
    MONTRACE(1, "err_handler: %s(%d) severity:%d", text, dberr, severity);
    // Set first, because the caller looks at it as soon as the failing library call returns.
    gdberrno = dberr;
    // The server's own messages are preferred to the library's general text. The size works out:
    // 1023 characters of text, at most 13 for "(%d)" with the longest int, and the zero make 1037,
    // within the 1040 of the buffer.
    std::snprintf(gstrerrbuf, sizeof gstrerrbuf, "%.*s(%d)", int(sizeof gstrmsgbuf - 1),
                  gstrmsgbuf[0] != '\0' ? gstrmsgbuf : text, dberr);
    MONTRACE(4, "err_handler msg: %s", gstrerrbuf);
    gstrmsgbuf[0] = '\0';
    // Tells DB-Library to give up the call and return failure to its caller, so that the checks
    // can handle it, instead of ending the program or waiting again.
    return kCancel;
}

int msg_handler(DBPROCESS*, int msgno, int, int severity, char* msgtext, char*, char*, int) {
    const char* text = msgtext != nullptr ? msgtext : "";
    // The database-context message that follows a failed "use" must not hide its cause.
    if (!(msgno == kMsgContextChanged && gdbmsgno == kMsgNoDatabase)) gdbmsgno = msgno;
    MONTRACE(8, "message: %s", text);
    // Messages of severity 0 are informational. Their number is recorded, but their text stays out
    // of the next alert.
    if (severity != 0) sybasew_append_message(gstrmsgbuf, sizeof gstrmsgbuf, text);
    MONTRACE(4, "msg_handler msgno: %d, severity: %d, msg: %s", msgno, severity, text);
    return 0;
}

int InitDB() {
    // dbinit has to be the first library call. The handlers are installed after it, so its failure
    // is reported by its return value and not by gdberrno.
    if (int r = pdbinit(); r != kSucceed) {
        MONTRACE(1, "dbinit error(%d)", r);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "dbinit", r);
        return API_ERR;
    }
    // Installed before dbsettime, so that a failure there already leaves its number in gdberrno
    // and its text for the alert.
    pdberrhandle(err_handler);
    pdbmsghandle(msg_handler);
    if (pdbsettime(gconfig.timeout * gratio) != kSucceed) {
        MONTRACE(1, "dbsettime error(%d)", gdberrno);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "dbsettime", gdberrno);
        if (gdberrno != 0) alert_error();
        return API_ERR;
    }
    return SUCCESS;
}

// Fills the message and, when the library reported an error, raises the alert. The alert depends
// on gdberrno and not on ret, which may be a value such as -1 that no library call produced.
int connect_failed(int ret) {
    std::snprintf(gshmbuf, sizeof gshmbuf, MSG_CONNECT, kWord, ret);
    if (gdberrno != 0) alert_error();
    return CONNECT_ERR;
}

int ConnectDB() {
    LOGINREC* login = pdblogin();
    if (login == nullptr) {
        MONTRACE(1, "dblogin error(ret=%d)", gdberrno);
        return connect_failed(gdberrno);
    }
    pdbsetlname(login, gconfig.username, kItemUser);
    pdbsetlname(login, gconfig.password, kItemPassword);
    pdbsetlname(login, gconfig.hostname, kItemHost);
    pdbsetlname(login, gconfig.appname, kItemApp);
    // A fixed text stands in the password's place to keep the password out of the trace.
    MONTRACE(4, "conninfo = u:%s, p:%s, h:%s, a:%s", gconfig.username, "passwd is hidden",
             gconfig.hostname, gconfig.appname);
    MONTRACE(8, "dbopen start");
    gpdbproc = pdbopen(login, gconfig.dbservername);
    // The login record is needed just for the open call, so it is released before the result is
    // tested and both outcomes are covered.
    pdbloginfree(login);
    if (gpdbproc == nullptr) {
        switch (gdberrno) {
            case kErrServerName:
                MONTRACE(1, "Invalid server name: %s", gconfig.dbservername);
                break;
            case kErrHostName:
                MONTRACE(1, "Invalid host name: %s", gconfig.hostname);
                break;
            case kErrLogin:
                MONTRACE(1, "Invalid username/password: %s/%s", gconfig.username, "passwd");
                break;
            case kErrTimeout:
                MONTRACE(1, "SQL server connection timeout in dbopen");
                break;
            default:
                MONTRACE(1, "dbopen error dberr:%d, msgno:%d", gdberrno, gdbmsgno);
                break;
        }
        // This comes first because it raises the alert. For a rejected login the shared message
        // and the return code are then replaced by the ones for missing authority.
        const int r = connect_failed(gdberrno);
        if (gdberrno == kErrLogin) {
            std::snprintf(gshmbuf, sizeof gshmbuf, MSG_AUTHORITY);
            return AUTHORITY_ERR;
        }
        return r;
    }
    MONTRACE(8, "dbopen ok");
    // From here on the connection is open. The failure returns leave it open, and the callers
    // close it with EndCheck.
    if (gconfig.database[0] == '\0') {
        MONTRACE(1, "database name is NULL");
        return connect_failed(-1);
    }
    MONTRACE(8, "dbuse start");
    if (pdbuse(gpdbproc, gconfig.database) != kSucceed) {
        if (gdberrno == kErrTimeout)
            MONTRACE(1, "SQL server connection timeout in dbuse");
        else if (gdberrno == kErrServer && gdbmsgno == kMsgNoDatabase)
            MONTRACE(1, "specified database does not exist:%d, msgno:%d", gdberrno, gdbmsgno);
        MONTRACE(1, "dbuse error(ret=%d)", gdberrno);
        return connect_failed(gdberrno);
    }
    MONTRACE(8, "dbuse ok");
    MONTRACE(8, "ConnectDB end");
    return SUCCESS;
}

// Called after every ConnectDB, whether it succeeded or not. The two table commands end the
// connection with close_commit, the checks with dbclose.
int EndCheck() {
    if (gpdbproc != nullptr) {
        if (gcommandflag == CMDFLAG_CRTTBL || gcommandflag == CMDFLAG_DELTBL) {
            MONTRACE(8, "close_commit start");
            pclose_commit(gpdbproc);
            MONTRACE(8, "close_commit finished");
        } else {
            MONTRACE(8, "dbclose start");
            pdbclose(gpdbproc);
            MONTRACE(8, "dbclose finished");
        }
        gpdbproc = nullptr;
    }
    return SUCCESS;
}

// Builds and sends one statement. n is used by kInsert and kUpdate; the other kinds ignore it. On
// failure the alert is raised here, while the message in gshmbuf is left to the caller, which
// knows the step that failed.
int ExecSQL(int kind, int n) {
    char sql[1024];
    const char* label = nullptr;
    const char* t = gconfig.table;
    switch (kind) {
        case kDropLeft:
        case kDrop:
            std::snprintf(sql, sizeof sql, "DROP TABLE %s", t);
            label = "drop sql: %s";
            break;
        case kCreate:
            std::snprintf(sql, sizeof sql, "CREATE TABLE %s (num INT NOT NULL PRIMARY KEY)", t);
            label = "create sql: %s";
            break;
        case kInsert:
            std::snprintf(sql, sizeof sql, "INSERT INTO %s VALUES(%d)", t, n);
            label = "insert sql: %s";
            break;
        case kRead:
            std::snprintf(sql, sizeof sql, "SELECT * FROM %s", t);
            label = "select sql: %s";
            break;
        case kStatus:
            // The name is written as a literal: its quotes are doubled.
            std::snprintf(sql, sizeof sql, "SELECT status FROM sysdatabases where name='%s'",
                          sybasew_quoted(gconfig.database).c_str());
            label = "select sql: %s";
            break;
        case kCount:
            std::snprintf(sql, sizeof sql, "SELECT count(*) FROM %s", t);
            label = "select sql: %s";
            break;
        case kUpdate:
            std::snprintf(sql, sizeof sql, "UPDATE %s SET num=%d WHERE num >= 0", t, n);
            label = "update sql: %s";
            break;
        default:
            MONTRACE(1, "sql statement error");
            return SQL_EXECUTE_ERR;
    }
    MONTRACE(8, label, sql);
    // dbcmd just places the text in the connection's command buffer; dbsqlexec sends it and waits
    // for the server's answer.
    pdbcmd(gpdbproc, sql);
    MONTRACE(8, "dbsqlexec start: %s", sql);
    // Success means the server accepted the statement. The rows of a query are still to be
    // fetched, which read_and_judge does.
    if (pdbsqlexec(gpdbproc) == kSucceed) {
        MONTRACE(8, "dbsqlexec ok");
        return SUCCESS;
    }
    // Still a failure for the caller, but without the alert and trace below. Without the check on
    // kind, a kDrop of a missing table would go unreported too.
    if (kind == kDropLeft && gdbmsgno == kMsgNoTableToDrop) return SQL_EXECUTE_ERR;
    if (gdberrno == kErrTimeout)
        MONTRACE(1, "SQL server connection timeout in dbsqlexec.");
    else if (gdberrno == kErrServer && gdbmsgno == kMsgSyntax)
        MONTRACE(1, "SQL statement has syntax error.(%s)", sql);
    else
        MONTRACE(1, "dbsqlexec error dberr:%d, msgno: %d", gdberrno, gdbmsgno);
    alert_error();
    return SQL_EXECUTE_ERR;
}

// kValue wants the number just written, kCount a number not below zero, and kStatus a value
// without certain bits.
enum class Judge { kValue, kStatus, kCount };

// Runs the read-back, status or count query and judges column 1 of its last row.
int read_and_judge(Judge how, int n) {
    // The start value is what gets judged if no row arrives. -1 fails both the read-back, whose
    // expected value is a time, and the count; 0 has none of the status bits set.
    int value = how == Judge::kStatus ? 0 : -1;
    const int kind = how == Judge::kValue ? kRead : how == Judge::kStatus ? kStatus : kCount;
    if (ExecSQL(kind, 0) != SUCCESS) {
        // Discards what may be left of the failed query, so that the connection is not held up by
        // pending results.
        pdbcancel(gpdbproc);
        MONTRACE(1,
                 how == Judge::kStatus ? "ExecSQL(select status) error(ret=%d)"
                                       : "ExecSQL(select) error(ret=%d)",
                 gdberrno);
        return ACCESS_ERR;
    }
    for (;;) {
        const int r = pdbresults(gpdbproc);
        if (r == kNoMoreResults) break;
        // A failed result set, or one without rows, is cancelled and ends the loop. The value read
        // so far is then judged as it is.
        if (r != kSucceed || pdbrows(gpdbproc) != kSucceed) {
            pdbcancel(gpdbproc);
            break;
        }
        // The binding has to come before the first dbnextrow, which stores column 1 in value for
        // each row. It is repeated for each result set.
        pdbbind(gpdbproc, 1, kIntBind, 0, reinterpret_cast<unsigned char*>(&value));
        // The empty body is enough, as dbnextrow does the storing. Every row is fetched, and the
        // last one stays in value.
        for (int row = pdbnextrow(gpdbproc); row != kNoMoreRows && row != kFail;
             row = pdbnextrow(gpdbproc)) {
        }
    }
    switch (how) {
        case Judge::kValue:
            MONTRACE(8, "read_num = %d, insert_num = %d", value, n);
            if (value != n) {
                MONTRACE(1, "access error: %d insert: %d", value, n);
                return ACCESS_ERR;
            }
            break;
        case Judge::kCount:
            MONTRACE(8, "read_num = %d", value);
            if (value < 0) {
                MONTRACE(1, "access error: %d ", value);
                return ACCESS_ERR;
            }
            break;
        case Judge::kStatus:
            MONTRACE(8, "read_value = %d", value);
            // The bits are tested in order and the first one found is traced: a status of 0x120
            // has both 0x20 and 0x100 set and is reported under 0x20.
            if (value & 0x20) {
                MONTRACE(1, "database crashed error: %d", value);
                return ACCESS_ERR;
            }
            if (value & 0x40) {
                MONTRACE(1, "database recovery started error: %d", value);
                return ACCESS_ERR;
            }
            if (value & 0x100) {
                MONTRACE(1, "database not recovered error: %d", value);
                return ACCESS_ERR;
            }
            break;
    }
    MONTRACE(8, "access ok");
    return SUCCESS;
}

// trace is a format string that must contain exactly one %d, for the library's error number.
int sql_failed(const char* trace) {
    MONTRACE(1, trace, gdberrno);
    std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, kWord, gdberrno);
    return SQL_EXECUTE_ERR;
}

// A read-back that differs from the value written, or that failed: 8 with its alert.
int read_back(int written) {
    // Unlike a failed status or count query, this raises an alert of its own, because a wrong
    // value can come back without any library error.
    if (int r = read_and_judge(Judge::kValue, written); r != SUCCESS) {
        MONTRACE(1, "access error occured");
        std::snprintf(gshmbuf, sizeof gshmbuf, kMsgAccess, kWord);
        alert("90001", gshmbuf);
        return r;
    }
    return SUCCESS;
}

void commit() {
    pdbcmd(gpdbproc, "commit transaction");
    pdbsqlexec(gpdbproc);
}

int update_body() {
    MONTRACE(8, "connect db ok");
    // The current time serves as the test value, so a read-back can tell a fresh write from the
    // value left by an earlier cycle. The insert below uses the same t, and the read-back works
    // after either path.
    int t = now_value();
    if (ExecSQL(kUpdate, t) != SUCCESS) {
        MONTRACE(1, "ExecSQL(update) error(ret=%d)", gdberrno);
        // A missing table is created just as long as no update has succeeded, that is, while
        // gstate is 0. Once it is 1, a table that disappears is a failure.
        if (gstate == 0 && gdberrno == kErrServer && gdbmsgno == kMsgNoTable) {
            if (ExecSQL(kCreate, 0) != SUCCESS) return sql_failed("ExecSQL(create) error(ret=%d)");
            MONTRACE(8, "ExecSQL(create) ok");
            if (ExecSQL(kInsert, t) != SUCCESS) return sql_failed("ExecSQL(insert) error(ret=%d)");
            MONTRACE(8, "ExecSQL(insert) ok");
        } else {
            std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, kWord, gdberrno);
            return SQL_EXECUTE_ERR;
        }
    }
    MONTRACE(8, "exec SQL(update) ok");
    // Set before the wait and the read-back, so it records that the table was written to even if
    // the check fails later.
    gstate = 1;
    // A wait that was cut short ends the check before the read-back. The value has been written by
    // then, and method still closes the connection.
    if (dba_sleep(gconfig.beforeselectwait)) return TIMEOUT_ERR;
    if (int r = read_back(t); r != SUCCESS) return r;
    commit();
    MONTRACE(8, "exec SQL(select) ok");
    return SUCCESS;
}

// Creates the table, writes a row, reads it back and drops the table. A check that ends between
// the create and the drop leaves its table behind; the next one finds it through kMsgTableExists,
// drops it and tries the create once more.
int create_body() {
    MONTRACE(8, "Connect db ok");
    if (ExecSQL(kCreate, 0) != SUCCESS) {
        // Any other cause is final. Both numbers are needed: the first says that the server
        // refused, the second why.
        if (gdberrno != kErrServer || gdbmsgno != kMsgTableExists)
            return sql_failed("ExecSQL(create) error(ret=%d)");
        if (ExecSQL(kDropLeft, 0) != SUCCESS)
            return sql_failed("ExecSQL(drop) existed table. error(ret=%d)");
        if (ExecSQL(kCreate, 0) != SUCCESS) return sql_failed("ExecSQL(create) error(ret=%d)");
    }
    MONTRACE(8, "ExecSQL(create) ok");
    const int t = now_value();
    if (ExecSQL(kInsert, t) != SUCCESS) return sql_failed("ExecSQL(insert) error(ret=%d)");
    MONTRACE(8, "ExecSQL(insert) ok");
    if (dba_sleep(gconfig.beforeselectwait)) return TIMEOUT_ERR;
    MONTRACE(8, "before select wait: %d", gconfig.beforeselectwait);
    if (int r = read_back(t); r != SUCCESS) return r;
    MONTRACE(8, "ExecSQL(select) ok");
    if (ExecSQL(kDrop, 0) != SUCCESS) return sql_failed("ExecSQL(drop) error(ret=%d)");
    commit();
    MONTRACE(8, "ExecSQL(drop) ok");
    return SUCCESS;
}

// Reads the state of the configured database without touching the test table. The wait comes
// first, as there is no write that would have to settle before the query.
int status_body() {
    MONTRACE(8, "connect to sybase ok");
    if (dba_sleep(gconfig.beforeselectwait)) return TIMEOUT_ERR;
    if (int r = read_and_judge(Judge::kStatus, 0); r != SUCCESS) {
        MONTRACE(1, "database status error");
        std::snprintf(gshmbuf, sizeof gshmbuf, kMsgAccess, kWord);
        return r;
    }
    MONTRACE(8, "exec SQL(status) ok");
    return SUCCESS;
}

// Counts the rows of the test table and accepts an empty one, since 0 is not negative. The table
// must already exist: this body does not create it.
int select_body() {
    MONTRACE(8, "connect db ok");
    if (dba_sleep(gconfig.beforeselectwait)) return TIMEOUT_ERR;
    if (int r = read_and_judge(Judge::kCount, 0); r != SUCCESS) {
        MONTRACE(1, "access error occured");
        std::snprintf(gshmbuf, sizeof gshmbuf, kMsgAccess, kWord);
        return r;
    }
    MONTRACE(8, "exec SQL(select) ok");
    return SUCCESS;
}

// Shared frame of the four checks. EndCheck runs on every path, also after a failed ConnectDB,
// which may have opened the connection and then failed on the database. Its result is ignored so
// that r stays the result of the check.
int method(int (*body)()) {
    int r = ConnectDB();
    if (r != SUCCESS)
        MONTRACE(1, "connect to sybase error(%d)", r);
    else
        r = body();
    EndCheck();
    return r;
}

int DoCheckUpdate() {
    return method(update_body);
}
int DoCheckCreate() {
    return method(create_body);
}
int DoCheckStatus() {
    return method(status_body);
}
int DoCheckSelect() {
    return method(select_body);
}

int CheckSybase() {
    return dba_check_entry(DoCheckUpdate, DoCheckCreate, DoCheckStatus, DoCheckSelect);
}

// The check hook: single mode initialises and ends DB-Library around its one check; a
// check thread whose initialisation failed stores nothing and waits to be given up, so
// that its cycle ends through the supervisor's time-out.
int check() {
    // In resident mode there is no dbexit here, as the library stays initialised for the thread's
    // next cycles.
    if (gconfig.way_start == 1) {
        if (gthread_init_ok) return CheckSybase();
        while (!dba_abandoned()) dba_sleep(1);
        return TIMEOUT_ERR;
    }
    if (int r = InitDB(); r != SUCCESS) {
        MONTRACE(1, "sybase init error(%d)", r);
        return r;
    }
    MONTRACE(8, "init db ok");
    // The result is kept across dbexit, which runs for a failed check as well.
    const int r = CheckSybase();
    if (r != SUCCESS)
        MONTRACE(1, "sybase database error(%d)", r);
    else
        MONTRACE(4, "check sybase database ok");
    MONTRACE(8, "dbexit call");
    pdbexit();
    return r;
}

// Runs InitDB once for a resident check thread. It returns nothing, so the outcome is kept in
// gthread_init_ok, where check looks it up in each cycle.
void first_check() {
    const int r = InitDB();
    gthread_init_ok = r == SUCCESS;
    if (!gthread_init_ok) MONTRACE(1, "sybase init error(%d)", r);
}

// The table commands' opening; on failure the step's line is printed.
int open_for_command(bool creating) {
    int r = InitDB();
    if (r != SUCCESS) {
        if (creating)
            MONTRACE(1, "Init error. [%s, ret=%d] ", kWord, r);
        else
            MONTRACE(1, "sybase init error(%d)", r);
        std::printf("Init error. [%s, ret=%d] \n", kWord, r);
        return r;
    }
    // When this fails the connection may already be open, so both commands call EndCheck whatever
    // is returned here.
    if ((r = ConnectDB()) != SUCCESS) {
        MONTRACE(1, "connect to sybase error(%d)", r);
        // The newline is joined to MSG_CONNECT at compile time, so the macro has to remain a
        // string literal.
        std::printf(MSG_CONNECT "\n", kWord, r);
    }
    return r;
}

// Prints the line that sql_failed has just put into gshmbuf, so the two calls must keep this
// order.
int command_failed(const char* trace) {
    const int r = sql_failed(trace);
    std::printf("%s\n", gshmbuf);
    return r;
}

int DoCreateTable() {
    int r = open_for_command(true);
    if (r == SUCCESS) {
        if (ExecSQL(kCreate, 0) != SUCCESS) {
            r = command_failed("ExecSQL(create) error(ret=%d)");
        } else if (ExecSQL(kInsert, now_value()) != SUCCESS) {
            r = command_failed("ExecSQL(insert) error(ret=%d)");
        } else {
            MONTRACE(4, "ExecSQL(create) ok");
            std::printf("Table %s is created\n", gconfig.table);
        }
    }
    // Close before exit: dbexit shuts down the library, and the connection pointer must not be
    // used after that.
    EndCheck();
    pdbexit();
    return r;
}

int DoDeleteTable() {
    int r = open_for_command(false);
    if (r == SUCCESS) {
        if (ExecSQL(kDrop, 0) != SUCCESS) {
            r = command_failed("ExecSQL(drop) error(ret=%d)");
        } else {
            MONTRACE(4, "ExecSQL(drop) ok");
            std::printf("Table %s is deleted\n", gconfig.table);
        }
    }
    // Reached on failure as well, in the same order as in DoCreateTable.
    EndCheck();
    pdbexit();
    return r;
}

}  // namespace

extern "C" {

// Pairs the address of each pointer with the name of its library function; a row with a null
// pointer closes the table. A new library function needs both its pointer and a row here, as
// nothing else in these sources assigns the pointers.
DLLFUNC DllFunc[] = {
    {&pdbloginfree, "dbloginfree"},
    {&pdbclose, "dbclose"},
    {&pclose_commit, "close_commit"},
    {&pdbdead, "dbdead"},
    {&pdbinit, "dbinit"},
    {&pdbsettime, "dbsettime"},
    {&pdbnextrow, "dbnextrow"},
    {&pdbsqlexec, "dbsqlexec"},
    {&pdbcancel, "dbcancel"},
    {&pdbresults, "dbresults"},
    {&pdbrows, "dbrows"},
    {&pdbuse, "dbuse"},
    {&pdbbind, "dbbind"},
    {&pdbcmd, "dbcmd"},
    {&pdbsetlname, "dbsetlname"},
    {&pdberrhandle, "dberrhandle"},
    {&pdbmsghandle, "dbmsghandle"},
    {&pdblogin, "dblogin"},
    {&pdbopen, "dbopen"},
    {&pdbexit, "dbexit"},
    {nullptr, ""},
};

}  // extern "C"

int sybasew_main(int argc, char** argv) {
    // Hands the hooks to dba_main, which gets the address of this table; being static, it lives
    // until the process ends. Hooks this monitor has no use for are null. first_check covers the
    // initialisation for resident threads, while check and the table commands do their own.
    static const DB_MONITOR mon = {
        .type = "sybasew",
        .program = "mox_sybasew",
        .word = kWord,
        .check = check,
        .create_table = DoCreateTable,
        .delete_table = DoDeleteTable,
        .collect = nullptr,
        .checkpoint = nullptr,
        .after_init = nullptr,
        .on_leave = nullptr,
        .first_check = first_check,
        .after_check = nullptr,
        .abandon = nullptr,
        .errinfo_collect = nullptr,
        .tolerance = 0,
        .keep_count_on_success = 0,
        .exit_handler = 0,
        .daemon_wait = nullptr,
    };
    return dba_main(&mon, argc, argv);
}
