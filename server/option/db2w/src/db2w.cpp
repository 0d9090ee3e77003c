// mox_db2w: the DB2 monitor (type db2w). The CLI library is loaded from the configured
// path and stays loaded; every check allocates its environment, connection and statement
// handles and frees them again, so nothing of the CLI outlives a check but gstate. A
// failed call is classified by its first diagnostic record (CheckDB2Err); the update and
// create methods read its SQLSTATE to tell a missing table (42S02) or a leftover one
// (42S01) from other failures. At a time-out the supervisor cancels the statement the
// check is waiting on.
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "db2w.h"
#include "dbframe.h"

namespace {

using SQLHANDLE = void*;
using SQLSMALLINT = std::int16_t;
using SQLINTEGER = std::int32_t;
using SQLRETURN = std::int16_t;
using SQLLEN = long;

// These numbers are part of the CLI's interface: a changed value would make the library allocate
// or free another kind of handle.
constexpr SQLSMALLINT kEnv = 1;
constexpr SQLSMALLINT kDbc = 2;
constexpr SQLSMALLINT kStmt = 3;
// Passed as a length, it tells the CLI that the text ends at its null character.
constexpr SQLSMALLINT kNts = -3;
// Asks for the column as a 32-bit integer, which has to match the SQLINTEGER that fetch_one binds.
constexpr SQLSMALLINT kCLong = 4;
// Returned by a fetch with no row left and by SQLGetDiagRec when there is no such record.
constexpr SQLRETURN kNoData = 100;

constexpr const char* kWord = "DB2";
// A format taking the database word and then the return code, in that order.
constexpr const char* kMsgSql = "Failed to execute SQL statement (%s). [ret=%d] ";

// These pointers are null until the library's symbols are loaded. Each has an entry in DllFunc
// below, so a new call needs both, and since the symbol is bound by name alone, a wrong signature
// here would go unnoticed by the compiler.
SQLRETURN (*pSQLBindCol)(SQLHANDLE, std::uint16_t, SQLSMALLINT, void*, SQLLEN, SQLLEN*);
SQLRETURN(*pSQLGetDiagRec)
(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, unsigned char*, SQLINTEGER*, unsigned char*, SQLSMALLINT,
 SQLSMALLINT*);
SQLRETURN (*pSQLAllocHandle)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*);
SQLRETURN(*pSQLConnect)
(SQLHANDLE, const unsigned char*, SQLSMALLINT, const unsigned char*, SQLSMALLINT,
 const unsigned char*, SQLSMALLINT);
SQLRETURN (*pSQLExecDirect)(SQLHANDLE, const unsigned char*, SQLINTEGER);
SQLRETURN (*pSQLFetch)(SQLHANDLE);
SQLRETURN (*pSQLDisconnect)(SQLHANDLE);
SQLRETURN (*pSQLFreeHandle)(SQLSMALLINT, SQLHANDLE);
SQLRETURN (*pSQLCloseCursor)(SQLHANDLE);
SQLRETURN (*pSQLCancel)(SQLHANDLE);

// Null means there is nothing to free, which is what EndCheck goes by. The three belong to the one
// check or table command in progress.
SQLHANDLE ghenv;
SQLHANDLE ghdbc;
SQLHANDLE ghstmt;
// 1 from a successful SQLConnect until the disconnect; a connection handle can exist without being
// connected, so ghdbc alone does not tell.
int gconnect_sw;
// The statement handle is freed by the check thread and cancelled by the supervisor.
pthread_mutex_t stmt_mu = PTHREAD_MUTEX_INITIALIZER;

const unsigned char* text(const char* s) {
    return reinterpret_cast<const unsigned char*>(s);
}

// True for error, invalid handle and no data, when no record was delivered. A return of 1, such as
// for a message cut to fit the buffer, still counts as a usable record.
bool no_diag(SQLRETURN r) {
    return r == -2 || r == -1 || r == kNoData;
}

// One diagnostic record. An SQLSTATE has five characters, hence six bytes with the terminator; the
// defaults describe a record that was not read.
struct Diag {
    SQLRETURN ret = -1;
    char state[6] = "";
    SQLINTEGER native = 0;
    char message[1024] = "";
};

// Reads record 1 of the handle. Reading does not use the record up, so it can be fetched again
// until another call is made on the same handle.
Diag read_diag(SQLSMALLINT type, SQLHANDLE handle) {
    Diag d;
    SQLSMALLINT len = 0;
    d.ret = pSQLGetDiagRec(type, handle, 1, reinterpret_cast<unsigned char*>(d.state), &d.native,
                           reinterpret_cast<unsigned char*>(d.message), sizeof d.message - 1, &len);
    // Both texts are terminated here whatever the library wrote, since they go on to strlen,
    // strcmp and %s.
    d.state[sizeof d.state - 1] = '\0';
    d.message[sizeof d.message - 1] = '\0';
    if (no_diag(d.ret)) {
        MONTRACE(1, "SQLGetDiagRec Error ret:%d ERRMSG:%s SQLState:%s NativeError:%d", d.ret,
                 d.message, d.state, d.native);
        // Callers may print the message without looking at ret, so it is emptied when there was no
        // record.
        d.message[0] = '\0';
    }
    return d;
}

// Turns a failed call into an alert and a trace line. The type has to fit the handle, and the call
// must come before the handle is used again, or the record is lost.
void CheckDB2Err(SQLSMALLINT type, SQLHANDLE handle, SQLRETURN code) {
    if (code == 0) return;
    Diag d = read_diag(type, handle);
    if (no_diag(d.ret)) return;
    // The trailing line break is dropped for the alert; the length test keeps an empty message
    // from being indexed at -1.
    if (std::size_t n = std::strlen(d.message); n > 0 && d.message[n - 1] == '\n')
        d.message[n - 1] = '\0';
    char key[16];
    // The return code is the key for repeated errors, so a return of -1 is looked up as "-1"; a
    // 16-bit value with sign fits easily.
    std::snprintf(key, sizeof key, "%d", code);
    // An error that is already known raises no second alert, but it is still traced below.
    if (IsOldError("db2w", gmonname, key) == 0)
        AlertOutX1(__FILE__, __LINE__, __func__, d.message, gconfig.messagecodefrom,
                   gconfig.messagecodeto);
    MONTRACE(4, "SQLSTATE:%s code:%d %s", d.state, d.native, d.message);
}

// Allocates the environment and then the connection handle. After a failure whatever was allocated
// stays in the globals, and the caller releases it with EndCheck.
int InitDB() {
    SQLRETURN r = pSQLAllocHandle(kEnv, nullptr, &ghenv);
    if (r != 0) {
        MONTRACE(1, "SQLAllocHandle(Environment Handle) error(%d)", r);
        // There is no environment handle to ask yet, so the record is requested with a null one.
        CheckDB2Err(kEnv, nullptr, r);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "SQLAllocHandle", r);
        // The failed call may have written to the variable; null keeps EndCheck from freeing it.
        ghenv = nullptr;
        return API_ERR;
    }
    MONTRACE(8, "SQLAllocHandle(Environment Handle) ok");
    if ((r = pSQLAllocHandle(kDbc, ghenv, &ghdbc)) != 0) {
        MONTRACE(1, "SQLAllocHandle(connection handle) error(%d)", r);
        // The connection handle does not exist, so its parent, the environment, holds the
        // diagnostics.
        CheckDB2Err(kEnv, ghenv, r);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "SQLAllocHandle", r);
        ghdbc = nullptr;
        return API_ERR;
    }
    MONTRACE(8, "SQLAllocHandle(connection handle) ok");
    return SUCCESS;
}

int ConnectDB() {
    MONTRACE(4, "database name: %s", gconfig.database);
    MONTRACE(8, "SQLConnect start");
    SQLRETURN r = pSQLConnect(ghdbc, text(gconfig.database), kNts, text(gconfig.username), kNts,
                              text(gconfig.password), kNts);
    if (r != 0) {
        // After a time-out the outcome belongs to the supervisor, so this thread leaves without an
        // alert and without touching gshmbuf.
        if (dba_abandoned()) return TIMEOUT_ERR;
        MONTRACE(1, "SQLConnect error=%d", r);
        CheckDB2Err(kDbc, ghdbc, r);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_CONNECT, kWord, r);
        return CONNECT_ERR;
    }
    MONTRACE(8, "SQLConnect ok");
    // Set before the statement handle is allocated, so that a failure there still ends in a
    // disconnect.
    gconnect_sw = 1;
    // Allocated into a local and published under the lock, so give_up sees either null or a
    // finished handle.
    SQLHANDLE stmt = nullptr;
    if ((r = pSQLAllocHandle(kStmt, ghdbc, &stmt)) != 0) {
        MONTRACE(1, "SQLAllocHandle(statement handle) error(%d)", r);
        CheckDB2Err(kDbc, ghdbc, r);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "SQLAllocHandle", r);
        return API_ERR;
    }
    pthread_mutex_lock(&stmt_mu);
    ghstmt = stmt;
    pthread_mutex_unlock(&stmt_mu);
    MONTRACE(8, "SQLAllocHandle(statement handle) ok");
    return SUCCESS;
}

// Releases in reverse order of creation: statement, connection, connection handle, environment.
// Each step has its own guard and clears its mark, so this works after any partial set-up and does
// nothing when called again.
int EndCheck() {
    // Held across the free and the reset, so the supervisor cannot cancel a handle that is just
    // being freed.
    pthread_mutex_lock(&stmt_mu);
    if (ghstmt != nullptr) {
        MONTRACE(8, "free statement handle");
        pSQLFreeHandle(kStmt, ghstmt);
        ghstmt = nullptr;
    }
    pthread_mutex_unlock(&stmt_mu);
    if (gconnect_sw == 1) {
        MONTRACE(8, "SQLDisconnect start");
        // The CLI refuses to free a connection handle that is still connected, so this has to come
        // first.
        pSQLDisconnect(ghdbc);
        gconnect_sw = 0;
        MONTRACE(8, "SQLDisconnect finished");
    }
    if (ghdbc != nullptr) {
        MONTRACE(8, "free connection handle");
        pSQLFreeHandle(kDbc, ghdbc);
        ghdbc = nullptr;
    }
    if (ghenv != nullptr) {
        MONTRACE(8, "free enviroment handle");
        pSQLFreeHandle(kEnv, ghenv);
        ghenv = nullptr;
    }
    return SUCCESS;
}

// A failed statement, bind, fetch or close: classified, described, 7 (a given-up check's
// result is the supervisor's).
int stmt_failed(const char* trace, SQLRETURN r) {
    // A cancelled statement comes back as a failure too; this check keeps it from being alerted as
    // a database error.
    if (dba_abandoned()) return TIMEOUT_ERR;
    // The trace text is itself the format, so it must contain exactly one integer conversion.
    MONTRACE(1, trace, r);
    CheckDB2Err(kStmt, ghstmt, r);
    std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, kWord, r);
    return SQL_EXECUTE_ERR;
}

// One statement with its traces; its return code.
SQLRETURN exec(const char* label, const char* sql) {
    MONTRACE(8, "SQLExecDirect(%s) start", label);
    const SQLRETURN r =
        pSQLExecDirect(ghstmt, text(sql), static_cast<SQLINTEGER>(std::strlen(sql)));
    if (r == 0) MONTRACE(8, "SQLExecDirect(%s) ok", label);
    return r;
}

// Translates a CLI return code into the frame's result codes, with the failure handling of
// stmt_failed.
int exec_or_fail(const char* label, const char* trace, const char* sql) {
    const SQLRETURN r = exec(label, sql);
    return r == 0 ? SUCCESS : stmt_failed(trace, r);
}

// Binds column 1 and fetches the first row into *value.
int fetch_one(SQLINTEGER* value) {
    // The column stays bound to this local and to the caller's value after the return, so one bind
    // serves one fetch: another fetch on the handle would write to a dead variable.
    SQLLEN indicator = 0;
    if (SQLRETURN r = pSQLBindCol(ghstmt, 1, kCLong, value, sizeof *value, &indicator); r != 0)
        return stmt_failed("SQLBindCol error(%d)", r);
    // An empty table gives 100 here, which counts as a failure like any other nonzero code.
    if (SQLRETURN r = pSQLFetch(ghstmt); r != 0) return stmt_failed("SQLFetch error(%d)", r);
    return SUCCESS;
}

// Leaves the statement handle ready for another statement; create_body needs that for its final
// drop.
int close_cursor() {
    const SQLRETURN r = pSQLCloseCursor(ghstmt);
    // Only error and invalid handle count; any other return is taken as closed.
    if (r == -1 || r == -2) return stmt_failed("SQLCloseCursor error(%d)", r);
    MONTRACE(8, "SQLCloseCursor ok");
    return SUCCESS;
}

int now_value() {
    // Seconds since the epoch, narrowed to int because the table's column is an int.
    return static_cast<int>(std::time(nullptr));
}

// The statement texts of one check, all built up front. With table T and t = 5, update becomes
// "update T set num=5 where num>=0" and insert "insert into T values(5)".
struct Sql {
    char count[1024], update[1024], create[1024], insert[1024], read[1024], drop[1024];
    explicit Sql(int t) {
        const char* tb = gconfig.table;
        // The table name is spliced in unquoted, which relies on ReadConfig having accepted only
        // identifiers.
        std::snprintf(count, sizeof count, "select count(*) from %s", tb);
        std::snprintf(update, sizeof update, "update %s set num=%d where num>=0", tb, t);
        // Names the schema explicitly, the user's own, while the other statements leave it to the
        // connection's default.
        std::snprintf(create, sizeof create, "create table %s.%s (num int not null primary key)",
                      gconfig.username, tb);
        std::snprintf(insert, sizeof insert, "insert into %s values(%d)", tb, t);
        std::snprintf(read, sizeof read, "select * from %s", tb);
        std::snprintf(drop, sizeof drop, "drop table %s", tb);
    }
    // Renews the insert alone; the update text keeps the value given to the constructor.
    void set_value(int t) {
        std::snprintf(insert, sizeof insert, "insert into %s values(%d)", gconfig.table, t);
    }
};

// The read-back of the update and create methods.
int compare(SQLINTEGER read, int written) {
    // The value written is the current time, so a row left from an earlier check normally differs
    // and is noticed.
    if (read != written) {
        MONTRACE(1, "access error occured(itime=%d, ireadnum=%d)", written, read);
        std::snprintf(gshmbuf, sizeof gshmbuf, "Failed to access with %s. ", kWord);
        // This key cannot collide with those from CheckDB2Err, because a 16-bit return code ends
        // at 32767.
        if (IsOldError("db2w", gmonname, "90001") == 0)
            AlertOutX1(__FILE__, __LINE__, __func__, gshmbuf, gconfig.messagecodefrom,
                       gconfig.messagecodeto);
        return ACCESS_ERR;
    }
    return SUCCESS;
}

// After a failed statement of the update or create method: the SQLSTATE of its first
// diagnostic record, or null (with the description) when none can be read.
const char* failed_state(Diag* d, SQLRETURN code) {
    *d = read_diag(kStmt, ghstmt);
    if (no_diag(d->ret)) {
        std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, kWord, code);
        return nullptr;
    }
    // Points into the caller's Diag, which must outlive the comparison.
    return d->state;
}

// Counts the rows and ignores the number: success means that the statement, the fetch and the
// close all worked. It writes nothing, so the table has to exist beforehand.
int select_body() {
    MONTRACE(8, "db2 connect ok");
    // A nonzero return means the check was given up during the wait, so no further statement is
    // sent.
    if (dba_sleep(gconfig.beforeselectwait)) return TIMEOUT_ERR;
    Sql q(0);
    if (int r = exec_or_fail("select count", "SQLExecDirect(select count) error=%d", q.count);
        r != SUCCESS)
        return r;
    SQLINTEGER n = 0;
    if (int r = fetch_one(&n); r != SUCCESS) return r;
    MONTRACE(8, "access ok, ireadnum=%d", n);
    return close_cursor();
}

// Writes t, reads it back and compares. If the first update finds no table, the table is created
// and filled instead, and the read-back goes on with the inserted value.
int update_body(int t) {
    Sql q(t);
    const SQLRETURN r = exec("update", q.update);
    if (r != 0) {
        if (dba_abandoned()) return TIMEOUT_ERR;
        MONTRACE(1, "SQLExecDirect(update) error=%d", r);
        CheckDB2Err(kStmt, ghstmt, r);
        Diag d;
        // Fetches the same record that CheckDB2Err has just reported; no statement may run in
        // between.
        const char* state = failed_state(&d, r);
        if (state == nullptr) return SQL_EXECUTE_ERR;
        // The table is created only while gstate is 0, before any update has succeeded in this
        // process, and only for a missing table. Once gstate is 1, a table that disappears is
        // reported as a failure.
        if (gstate != 0 || std::strcmp(state, "42S02") != 0) {
            std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, kWord, r);
            return SQL_EXECUTE_ERR;
        }
        if (int e = exec_or_fail("create table", "SQLExecDirect(create table) error=%d", q.create);
            e != SUCCESS)
            return e;
        // The creation may have taken a while, so the time is read again; t has to change along
        // with the insert text, as compare is given t below.
        t = now_value();
        q.set_value(t);
        if (int e = exec_or_fail("insert", "SQLExecDirect(insert) error=%d", q.insert);
            e != SUCCESS)
            return e;
    }
    // From here on the table is known to exist. This comes before the read-back, so a later
    // failure in this check does not bring the creation path back.
    gstate = 1;
    if (dba_sleep(gconfig.beforeselectwait)) return TIMEOUT_ERR;
    if (int e = exec_or_fail("select *", "SQLExecDirect(select *) error=%d", q.read); e != SUCCESS)
        return e;
    SQLINTEGER got = 0;
    if (int e = fetch_one(&got); e != SUCCESS) return e;
    if (int e = compare(got, t); e != SUCCESS) return e;
    return close_cursor();
}

// Creates the table, inserts a value, reads it back and drops the table, so a successful check
// leaves nothing behind.
int create_body() {
    Sql q(0);
    const SQLRETURN r = exec("create table", q.create);
    if (r != 0) {
        if (dba_abandoned()) return TIMEOUT_ERR;
        MONTRACE(1, "SQLExecDirect(create table) error=%d", r);
        CheckDB2Err(kStmt, ghstmt, r);
        Diag d;
        const char* state = failed_state(&d, r);
        if (state == nullptr) return SQL_EXECUTE_ERR;
        // 42S01 means that a table is still there, for example from a check that ended before its
        // drop. It is dropped and the creation tried once more; any other state ends the check.
        if (std::strcmp(state, "42S01") != 0) {
            std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, kWord, r);
            return SQL_EXECUTE_ERR;
        }
        if (int e = exec_or_fail("drop table", "SQLExecDirect(drop table) error=%d", q.drop);
            e != SUCCESS)
            return e;
        MONTRACE(8, "SQLExecDirect(drop table) ok");
        if (int e = exec_or_fail("create table", "SQLExecDirect(create table) error=%d", q.create);
            e != SUCCESS)
            return e;
    }
    // Read only now, so that the time spent on creating or dropping is not part of the value.
    const int t = now_value();
    q.set_value(t);
    if (int e = exec_or_fail("insert", "SQLExecDirect(insert) error=%d", q.insert); e != SUCCESS)
        return e;
    if (dba_sleep(gconfig.beforeselectwait)) return TIMEOUT_ERR;
    if (int e = exec_or_fail("select *", "SQLExecDirect(select *) error=%d", q.read); e != SUCCESS)
        return e;
    SQLINTEGER got = 0;
    if (int e = fetch_one(&got); e != SUCCESS) return e;
    MONTRACE(8, "SQLFetch ok");
    if (int e = compare(got, t); e != SUCCESS) return e;
    MONTRACE(8, "access ok, ireadnum=%d", got);
    // The drop reuses the same statement handle, which cannot run a new statement while its cursor
    // is open.
    if (int e = close_cursor(); e != SUCCESS) return e;
    MONTRACE(8, "drop statement: %s", q.drop);
    // The drop's result is the check's result; a table it leaves behind is met by the 42S01 branch
    // next time.
    return exec_or_fail("drop table", "SQLExecDirect(drop table) error=%d", q.drop);
}

// The frame of a method: user check, handles, connection, the statements, release.
template <typename Body>
int method(Body body, bool update_trace) {
    // r carries the first failure through the nested steps, and body runs only with a live
    // connection and statement handle.
    int r = db2w_check_user();
    if (r == SUCCESS) {
        if ((r = InitDB()) != SUCCESS) {
            MONTRACE(1, "db2 init error(%d)", r);
        } else {
            if (update_trace) MONTRACE(8, "db2 init db ok");
            if ((r = ConnectDB()) != SUCCESS)
                MONTRACE(1, "db2 connect error(%d)", r);
            else
                r = body();
        }
    }
    // Reached on every path, even after a failed user check, when there is nothing to release.
    EndCheck();
    return r;
}

int DoCheckSelect() {
    return method(select_body, false);
}
int DoCheckUpdate() {
    // Taken before the connection is made and captured by value, so the update writes the time at
    // which the check began.
    const int t = now_value();
    return method([t] { return update_body(t); }, true);
}
int DoCheckCreate() {
    return method(create_body, false);
}

int CheckDB2() {
    return dba_check_entry(DoCheckUpdate, DoCheckCreate, nullptr, DoCheckSelect);
}

// The table commands' opening (after the user check); on failure the step's line is
// printed.
int open_for_command(bool creating) {
    // Opens the same way as method, but prints for the person at the terminal. It releases nothing
    // on failure, so both callers run EndCheck whatever it returns.
    if (int r = db2w_check_user(); r != SUCCESS) {
        std::printf(MSG_AUTHORITY "\n");
        return r;
    }
    if (int r = InitDB(); r != SUCCESS) {
        MONTRACE(1, "db2 init error(%d)", r);
        // The creation reports a missing handle as 1, in lower case.
        if (creating) {
            std::printf("Init error. [%s, ret=%d] \n", "db2", r);
            return INIT_ERR;
        }
        std::printf("Init error. [%s, ret=%d] \n", kWord, r);
        return r;
    }
    if (int r = ConnectDB(); r != SUCCESS) {
        MONTRACE(1, "db2 connect error(%d)", r);
        std::printf(MSG_CONNECT "\n", kWord, r);
        return r;
    }
    return SUCCESS;
}

int DoCreateTable() {
    int r = open_for_command(true);
    if (r == SUCCESS) {
        // The new table gets one row straight away, which the update method needs in order to have
        // something to change.
        Sql q(now_value());
        if (SQLRETURN e = exec("create table", q.create); e != 0) {
            // Read directly and not through CheckDB2Err, so a failed manual creation is printed
            // without raising an alert.
            Diag d = read_diag(kStmt, ghstmt);
            MONTRACE(1, "user failed(%d) to create table %s", e, gconfig.table);
            std::printf("create table error(%s)\n%s", gconfig.table, d.message);
            r = SQL_EXECUTE_ERR;
        } else if ((e = exec("insert", q.insert)) != 0) {
            Diag d = read_diag(kStmt, ghstmt);
            MONTRACE(1, "user failed(%d) to insert into table %s", e, gconfig.table);
            std::printf("insert into %s error ret=%d\n%s", gconfig.table, e, d.message);
            r = SQL_EXECUTE_ERR;
        } else {
            MONTRACE(4, "table %s is created by user", gconfig.table);
            std::printf("Table %s is created\n", gconfig.table);
        }
    }
    EndCheck();
    return r;
}

int DoDeleteTable() {
    int r = open_for_command(false);
    if (r == SUCCESS) {
        Sql q(0);
        MONTRACE(8, "drop statement: %s", q.drop);
        if (SQLRETURN e = exec("drop table", q.drop); e != 0) {
            // Sets the result and may raise an alert; the record is then read again, because the
            // printed line needs its message.
            r = stmt_failed("SQLExecDirect(drop table) error=%d", e);
            Diag d = read_diag(kStmt, ghstmt);
            std::printf("Failed to execute SQL statement (%s). [ret=%d] \nmsg=%s", kWord, e,
                        d.message);
        } else {
            MONTRACE(4, "table %s is deleted by user", gconfig.table);
            std::printf("Table %s is deleted\n", gconfig.table);
        }
    }
    EndCheck();
    return r;
}

// At the time-out, on the supervisor's thread: the statement the check waits on is
// cancelled, so that its call comes back.
void give_up() {
    // EndCheck takes the same lock, so the handle stays valid until the cancel has returned.
    // Before the connection is up and after the release ghstmt is null, and nothing is cancelled.
    pthread_mutex_lock(&stmt_mu);
    if (ghstmt != nullptr) {
        const SQLRETURN r = pSQLCancel(ghstmt);
        // 0 and 1 are success and success with information; anything else is only traced, as the
        // check's own call reports the outcome.
        if (r != 0 && r != 1) MONTRACE(1, "psqlcancel ret = %d", r);
    }
    pthread_mutex_unlock(&stmt_mu);
}

}  // namespace

extern "C" {

// Pairs each function pointer with the symbol it is filled from. The entry with the null pointer
// ends the table, so new entries go above it.
DLLFUNC DllFunc[] = {
    {&pSQLBindCol, "SQLBindCol"},
    {&pSQLGetDiagRec, "SQLGetDiagRec"},
    {&pSQLAllocHandle, "SQLAllocHandle"},
    {&pSQLConnect, "SQLConnect"},
    {&pSQLExecDirect, "SQLExecDirect"},
    {&pSQLFetch, "SQLFetch"},
    {&pSQLDisconnect, "SQLDisconnect"},
    {&pSQLFreeHandle, "SQLFreeHandle"},
    {&pSQLCloseCursor, "SQLCloseCursor"},
    {&pSQLCancel, "SQLCancel"},
    {nullptr, ""},
};

}  // extern "C"

int db2w_main(int argc, char** argv) {
    // Static, so the table stays valid for as long as the frame runs. The null members are hooks
    // for which this monitor supplies no function; abandon is what connects the time-out to
    // give_up.
    static const DB_MONITOR mon = {
        .type = "db2w",
        .program = "mox_db2w",
        .word = kWord,
        .check = CheckDB2,
        .create_table = DoCreateTable,
        .delete_table = DoDeleteTable,
        .collect = nullptr,
        .checkpoint = nullptr,
        .after_init = nullptr,
        .on_leave = nullptr,
        .first_check = nullptr,
        .after_check = nullptr,
        .abandon = give_up,
        .errinfo_collect = nullptr,
        .tolerance = 0,
        .keep_count_on_success = 0,
        .exit_handler = 0,
        .daemon_wait = "child process wait",
    };
    return dba_main(&mon, argc, argv);
}
