// mox_psqlw: the PostgreSQL monitor (type psqlw). libpq is loaded from the configured path;
// each check connects, registers the server process that serves it as the monitor's
// target process, ends one that a given-up check left behind, and runs its statements
// through libpq's asynchronous calls so that a time-out can give the check up.
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "cs_text.h"
#include "dbframe.h"
#include "moxxml.h"
#include "psqlw.h"
#include "shmrm.h"

namespace {

// Checks a PostgreSQL server through hooks handed to dba_main, with method() running each check
// body between ConnectDB and EndCheck. Statements pass through exec, which keeps the result in
// gres for read_number, sqlstate and CheckPsqlErr until clear_result frees it. The server process
// id of each connection is stored as the monitor's target pid, which lets a later ConnectDB find
// and end a process left by a given-up check. The cancel handle is shared with the give-up hook
// and touched only under cancel_mu. A status of -1 means given up and travels upwards as
// TIMEOUT_ERR.
struct PGconn;
struct PGresult;
struct PGcancel;
using NoticeProcessor = void (*)(void*, const char*);

// These repeat values of libpq's own enums, since the library is loaded at run time and its header
// is not included. kConnectionBad and kCommandOk are both 1 but belong to different enums, so they
// must not be mixed.
constexpr int kConnectionBad = 1;
constexpr int kCommandOk = 1;
constexpr int kTuplesOk = 2;
constexpr int kPingReject = 1;
constexpr int kDiagSqlstate = 'C';
constexpr const char* kApp = "mox_psqlw";
constexpr const char* kWord = "PSQL";
constexpr const char* kMsgSql = "Failed to execute SQL statement (%s). [ret=%d] ";

// DllFunc pairs the address of each of these pointers with its libpq name, except pPQping, which
// find_ping looks up by itself and which may stay null.
PGresult* (*pPQexec)(PGconn*, const char*);
void (*pPQclear)(PGresult*);
void (*pPQfinish)(PGconn*);
int (*pPQstatus)(const PGconn*);
char* (*pPQgetvalue)(const PGresult*, int, int);
char* (*pPQresStatus)(int);
PGconn* (*pPQconnectdb)(const char*);
int (*pPQresultStatus)(const PGresult*);
char* (*pPQerrorMessage)(const PGconn*);
char* (*pPQresultErrorMessage)(const PGresult*);
char* (*pPQresultErrorField)(const PGresult*, int);
NoticeProcessor (*pPQsetNoticeProcessor)(PGconn*, NoticeProcessor, void*);
int (*pPQserverVersion)(const PGconn*);
int (*pPQsendQuery)(PGconn*, const char*);
int (*pPQsocket)(const PGconn*);
int (*pPQconsumeInput)(PGconn*);
int (*pPQisBusy)(PGconn*);
PGresult* (*pPQgetResult)(PGconn*);
PGcancel* (*pPQgetCancel)(PGconn*);
int (*pPQcancel)(PGcancel*, char*, int);
void (*pPQfreeCancel)(PGcancel*);
int (*pPQping)(const char*);

PGconn* gconn;
// The connection a given-up check left open: released once a later connection has ended
// the server process behind it (or at the program's end).
PGconn* gleft;
int gconnect_sw;
// The server version as PQserverVersion gives it, for example 90200 for 9.2. It is 0 until
// version_probe has connected once; with 0, ConnectDB sends no application_name and skips the
// search for an old server process.
int gpsqlversion;
// With 0, ConnectDB pings the server before it connects; any other value skips the ping.
int gignoreerrorflg = 1;
// The last text CheckPsqlErr handled, kept for the table commands, which print it after the result
// may be gone.
char gMessageText[1024];
PGresult* gres;
// The cancel handle of the running check's connection, for the supervisor's give-up.
pthread_mutex_t cancel_mu = PTHREAD_MUTEX_INITIALIZER;
PGcancel* gcancel;

const char* status_name(int status) {
    const char* n = pPQresStatus(status);
    return n != nullptr ? n : "";
}

const char* sqlstate(const PGresult* res) {
    // A missing result or field becomes an empty string, so callers can pass the code to strcmp
    // and to a trace without a null test.
    const char* s = res != nullptr ? pPQresultErrorField(res, kDiagSqlstate) : nullptr;
    return s != nullptr ? s : "";
}

// Takes the server's notices and drops them; libpq's default processor would print them to stderr.
void pgmsg(void*, const char*) {}

// gres owns its result. Setting it to null after the release makes a second call harmless, which
// the callers rely on: method clears and then EndCheck clears again.
void clear_result() {
    if (gres != nullptr) pPQclear(gres);
    gres = nullptr;
}

// One statement under the check's deadline; its result stays in gres. The status, or -1
// when the check was given up while it ran.
int exec(const char* sql) {
    clear_result();
    // PQresultStatus of a null result is the fatal error status, 7, so a statement that could not
    // be sent counts as a failure and not as the -1 of a given-up check.
    if (gconn == nullptr || pPQsendQuery(gconn, sql) == 0) return pPQresultStatus(nullptr);
    const int fd = pPQsocket(gconn);
    for (;;) {
        // PQgetResult blocks while the connection is busy. Waiting on the socket first keeps the
        // wait in dba_wait_fd, where the check can be given up.
        while (pPQisBusy(gconn) != 0) {
            const int w = dba_wait_fd(fd, POLLIN);
            // The statement is still under way here, so the connection cannot take another one;
            // the caller has to go to EndCheck.
            if (w == 0) return -1;
            if (w < 0 || pPQconsumeInput(gconn) == 0) break;
        }
        // A null marks the end of the statement. libpq refuses the next PQsendQuery until that
        // null has been read, so the loop goes on after a good result too, and the last result is
        // the one kept.
        PGresult* r = pPQgetResult(gconn);
        if (r == nullptr) break;
        clear_result();
        gres = r;
        if (pPQisBusy(gconn) == 0 && pPQresultStatus(r) != kCommandOk &&
            pPQresultStatus(r) != kTuplesOk) {
            // Drain what follows an error so the connection stays usable.
            while (PGresult* more = pPQgetResult(gconn)) pPQclear(more);
            break;
        }
    }
    // If no result came at all, gres is null and this is again the fatal error status.
    return pPQresultStatus(gres);
}

bool ok(int status) {
    return status == kCommandOk || status == kTuplesOk;
}

void squash_newlines(char* text) {
    // The last newline is cut and inner ones become spaces, so a message takes one line in alerts
    // and traces: "a\nb\n" becomes "a b".
    std::size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
    for (std::size_t i = 0; i < n; ++i)
        if (text[i] == '\n') text[i] = ' ';
}

int read_number(const char* what) {
    // Reads the first column of the first row. PQgetvalue returns null for a row that does not
    // exist, so an empty table reads as 0, the same as a stored 0.
    const char* v = gres != nullptr ? pPQgetvalue(gres, 0, 0) : nullptr;
    if (v == nullptr) {
        MONTRACE(1, "PQgetvalue error value is null");
        return 0;
    }
    (void)what;
    return dba_number(v);
}

// A statement failure of a method: classified, described, 7. A given-up check reports
// nothing: its result is the supervisor's.
int stmt_failed(int status) {
    // A cancelled statement can come back as an ordinary error with a positive status, so the
    // status alone is not enough and dba_abandoned is asked as well.
    if (status < 0 || dba_abandoned()) return TIMEOUT_ERR;
    CheckPsqlErr(2, gres);
    std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, kWord, status);
    return SQL_EXECUTE_ERR;
}

// Runs one statement of a method with its traces; the status.
int run(const char* label, const char* trace_fmt, const char* sql) {
    if (trace_fmt != nullptr) MONTRACE(8, trace_fmt, sql);
    MONTRACE(8, "PQexec(%s) start", label);
    // The result is left in gres whether the statement worked or not, because callers still read
    // its SQLSTATE or its value.
    const int st = exec(sql);
    if (ok(st))
        MONTRACE(8, "PQexec(%s) ok", label);
    else
        MONTRACE(1, "PQexec(%s) error=%s: %s", label, st < 0 ? "given up" : status_name(st),
                 sqlstate(gres));
    return st;
}

// A query of the registration steps: 99 on failure with the SQL text as the word.
int query_step(const char* sql, const char* failure_fmt) {
    const int st = exec(sql);
    if (ok(st)) return SUCCESS;
    if (st < 0) return TIMEOUT_ERR;
    // The version is passed for each format, though only the one from GetPsqlProcessCount prints
    // it.
    MONTRACE(1, failure_fmt, status_name(st), sqlstate(gres), gpsqlversion);
    CheckPsqlErr(2, gres);
    std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, sql, st);
    return OTHER_ERR;
}

// Asks the server for the id of the process behind this connection and stores it as the target
// pid. A failure to store it is only traced and the check goes on; a failed query is returned.
int SetPsqlPid() {
    const char* sql = "SELECT pg_backend_pid()";
    int r = query_step(sql, "select pg_backend_pid error(%s: %s)");
    if (r == SUCCESS) {
        const int pid = read_number("pid");
        if (int s = shmrm_settargetpid(gmoxmodtype, gmonname, pid); s != 0)
            MONTRACE(1, "shmrm_settargetpid error %d", s);
    }
    clear_result();
    return r;
}

int GetPsqlProcessCount(int pid, int* count) {
    *count = 0;
    char sql[1024];
    // The pid column is called procpid before 9.2, and application_name exists only from 9.0. So
    // 80400 takes the first query, 90105 the second and 90200 the third. Matching the name keeps a
    // foreign session that was given the same pid from being counted.
    if (gpsqlversion <= 89999)
        std::snprintf(sql, sizeof sql, "SELECT count(*) FROM pg_stat_activity WHERE procpid=%d",
                      pid);
    else if (gpsqlversion <= 90199)
        std::snprintf(sql, sizeof sql,
                      "SELECT count(*) FROM pg_stat_activity WHERE procpid=%d and "
                      "application_name='%s'",
                      pid, kApp);
    else
        std::snprintf(
            sql, sizeof sql,
            "SELECT count(*) FROM pg_stat_activity WHERE pid=%d and application_name='%s'", pid,
            kApp);
    int r = query_step(sql, "select pid count error(%s: %s) psql_ver=%d");
    if (r == SUCCESS) *count = read_number("count");
    clear_result();
    return r;
}

// SUCCESS says only that the query ran; the true or false that pg_terminate_backend answers is not
// read.
int KillPsqlProcess(int pid) {
    char sql[1024];
    std::snprintf(sql, sizeof sql, "SELECT pg_terminate_backend(%d)", pid);
    int r = query_step(sql, "select pg_terminate_backend error(%s: %s)");
    if (r == SUCCESS) MONTRACE(4, "KillPsqlProcess procpid: %d", pid);
    clear_result();
    return r;
}

// Connects, ends the server process a given-up check left, and registers its own. A failure after
// PQconnectdb leaves gconn open, so callers must run EndCheck even when this does not return
// SUCCESS.
int ConnectDB() {
    std::string info = std::string("host = ") +
                       psqlw_quoted(gconfig.ipaddress[0] == '\0' ? "localhost" : gconfig.ipaddress);
    info += " dbname = " + psqlw_quoted(gconfig.database);
    // Port 0 leaves the keyword out and libpq picks its default port.
    if (gconfig.port != 0) info += " port = " + std::to_string(gconfig.port);
    if (gconfig.username[0] != '\0') info += " user = " + psqlw_quoted(gconfig.username);
    // The copy for the traces is taken before the password is appended, so the order of these
    // lines keeps the password out of them.
    const std::string shown = info.substr(0, 1023);
    if (gconfig.password[0] != '\0') info += " password = " + psqlw_quoted(gconfig.password);
    // The name lets GetPsqlProcessCount recognise this program's sessions. Servers before 9.0 do
    // not know the parameter.
    if (gpsqlversion > 89999) info += std::string(" application_name=") + kApp;
    if (info.size() > 1023) info.resize(1023);
    gignoreflag = 0;

    // A reject means that the server is running but takes no connections at the moment, as during
    // start-up or shutdown. It is counted as a warning and flagged in gignoreflag, and no alert is
    // raised here.
    if (gignoreerrorflg == 0 && pPQping != nullptr && pPQping(info.c_str()) == kPingReject) {
        gignoreflag = 1;
        gwarningcount = gwarningcount + 1;
        MONTRACE(2, "PQping: the server refuses connections (%d)", gwarningcount);
        return CONNECT_ERR;
    }
    MONTRACE(4, "connect info: %s", shown.c_str());
    MONTRACE(8, "PQconnectdb start");
    gconn = pPQconnectdb(info.c_str());
    const int status = gconn != nullptr ? pPQstatus(gconn) : kConnectionBad;
    if (status == kConnectionBad) {
        MONTRACE(1, "PQconnectdb error=%d %s", status, shown.c_str());
        // libpq hands back a connection object even for a failed attempt, and the error text lives
        // in it. It is read here and released later by EndCheck.
        CheckPsqlErr(1, gconn);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_CONNECT, kWord, status);
        return CONNECT_ERR;
    }
    pPQsetNoticeProcessor(gconn, pgmsg, nullptr);
    gconnect_sw = 1;
    // The give-up hook may look at gcancel while the check runs, so it is published under the
    // lock. The handle is separate from the connection, which makes it usable from another thread.
    pthread_mutex_lock(&cancel_mu);
    gcancel = pPQgetCancel(gconn);
    pthread_mutex_unlock(&cancel_mu);
    MONTRACE(8, "PQconnectdb ok");

    int target = 0;
    if (int r = shmrm_gettargetpid(gmoxmodtype, gmonname, &target); r != 0) {
        MONTRACE(1, "shmrm_gettargetpid error %d", r);
        target = 0;
    }
    // pg_terminate_backend exists from 8.4 on, which is 80400 here. A target of 0 means that
    // nothing was registered.
    if (target != 0 && gpsqlversion >= 80400) {
        int count = 0;
        if (int r = GetPsqlProcessCount(target, &count); r != SUCCESS) {
            MONTRACE(1, "GetPsqlProcessCount error");
            return r == TIMEOUT_ERR ? r : OTHER_ERR;
        }
        // A pid names at most one server process, so the count is 1 if the old one is still there
        // and 0 if it has gone.
        if (count == 1) {
            if (int r = KillPsqlProcess(target); r != SUCCESS) {
                MONTRACE(1, "KillPsqlProcess error");
                return r == TIMEOUT_ERR ? r : OTHER_ERR;
            }
        }
    }
    // Reached only once the search, and the ending if needed, went through. After an earlier
    // return gleft stays set and a later connection tries again.
    if (gleft != nullptr) {
        pPQfinish(gleft);
        gleft = nullptr;
    }
    // This overwrites the target pid, so it has to come after the old value was read and dealt
    // with.
    if (int r = SetPsqlPid(); r != SUCCESS) {
        MONTRACE(1, "SetPsqlPid error");
        return r == TIMEOUT_ERR ? r : OTHER_ERR;
    }
    return SUCCESS;
}

int EndCheck() {
    clear_result();
    // Freeing and clearing under the lock means give_up finds either a valid handle or null, and
    // this waits while a cancel request is being sent.
    pthread_mutex_lock(&cancel_mu);
    if (gcancel != nullptr) pPQfreeCancel(gcancel);
    gcancel = nullptr;
    pthread_mutex_unlock(&cancel_mu);
    if (gconn != nullptr) {
        // A given-up check leaves its connection open: the server process behind it is
        // ended by a later connection, which finds it by the target process id.
        if (!dba_abandoned()) {
            MONTRACE(8, "PQfinish start");
            pPQfinish(gconn);
            MONTRACE(8, "PQfinish finished");
        } else {
            // Only one connection can be kept back. If a second check is given up before a later
            // connection released the first, the older one is finished here.
            if (gleft != nullptr) pPQfinish(gleft);
            gleft = gconn;
        }
        gconn = nullptr;
    }
    gconnect_sw = 0;
    return SUCCESS;
}

// The read-back of the update and create methods: 0, or 8 with its alert.
int compare(int written) {
    // For example, on a table without rows the UPDATE succeeds but changes nothing, the SELECT
    // yields no row, and 0 is compared with the written time, which gives ACCESS_ERR.
    const int readnum = read_number("num");
    MONTRACE(8, "ireadnum=%d, time=%d", readnum, written);
    if (readnum != written) {
        MONTRACE(1, "access error occured(time=%d, ireadnum=%d)", written, readnum);
        std::snprintf(gshmbuf, sizeof gshmbuf, "Failed to access with %s. ", kWord);
        // The alert goes out only when IsOldError answers 0; the error is returned either way.
        if (IsOldError("psqlw", gmonname, "90001") == 0)
            AlertOutX1(__FILE__, __LINE__, __func__, gshmbuf, gconfig.messagecodefrom,
                       gconfig.messagecodeto);
        return ACCESS_ERR;
    }
    MONTRACE(8, "access ok, ireadnum=%d", readnum);
    return SUCCESS;
}

// Holds the statements for the configured table. The name goes in without quotes, which works
// because ReadConfig accepts only an identifier; a name from its 256-byte buffer also leaves room
// in each 1024-byte text.
struct Sql {
    char update[1024], create[1024], insert[1024], vacuum[1024], read[1024], reindex[1024],
        drop[1024], count[1024];
    explicit Sql(int value) {
        const char* t = gconfig.table;
        std::snprintf(update, sizeof update, "UPDATE %s SET NUM=%d WHERE NUM >= 0", t, value);
        std::snprintf(create, sizeof create, "CREATE TABLE %s (num INTEGER NOT NULL PRIMARY KEY)",
                      t);
        std::snprintf(insert, sizeof insert, "INSERT INTO %s VALUES(%d)", t, value);
        std::snprintf(vacuum, sizeof vacuum, "VACUUM %s", t);
        std::snprintf(read, sizeof read, "SELECT * FROM %s", t);
        std::snprintf(reindex, sizeof reindex, "REINDEX TABLE %s", t);
        std::snprintf(drop, sizeof drop, "DROP TABLE %s", t);
        std::snprintf(count, sizeof count, "SELECT count(*) FROM %s", t);
    }
    // Rewrites only the INSERT; the UPDATE keeps the value given to the constructor.
    void set_value(int value) {
        std::snprintf(insert, sizeof insert, "INSERT INTO %s VALUES(%d)", gconfig.table, value);
    }
};

// The time in seconds serves as the test value, so a row left by an earlier check normally differs
// from what this one wrote and an old value is noticed.
int now_value() {
    return static_cast<int>(std::time(nullptr));
}

int connect_for_method() {
    const int r = ConnectDB();
    if (r != SUCCESS) MONTRACE(1, "connect to PostgreSQL error(%d)", r);
    return r;
}

// Writes the current time into the table, reads it back and compares. The row from DoCreateTable,
// or from the fallback below, must exist for the UPDATE to have something to change.
int update_body() {
    int value = now_value();
    Sql q(value);
    int st = run("update", "update sql: %s", q.update);
    if (!ok(st)) {
        if (st < 0) return TIMEOUT_ERR;
        CheckPsqlErr(2, gres);
        // 42P01 is the SQLSTATE for an undefined table. It is created only while gstate is 0;
        // after the first successful write a vanished table is reported as an error.
        if (gstate == 0 && std::strcmp(sqlstate(gres), "42P01") == 0) {
            if (!ok(st = run("create table", "create sql: %s", q.create))) return stmt_failed(st);
            // Creating the table took time, so a new value is taken. value and the INSERT must
            // change together, because compare expects exactly what was stored.
            value = now_value();
            q.set_value(value);
            if (!ok(st = run("insert", "insert sql: %s", q.insert))) return stmt_failed(st);
        } else {
            std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, kWord, st);
            return SQL_EXECUTE_ERR;
        }
    }
    gstate = 1;
    // PostgreSQL refuses VACUUM inside a transaction block. It works because exec sends each
    // statement on its own with no BEGIN before it.
    if (!ok(st = run("vacuum", "vacuum sql: %s", q.vacuum))) return stmt_failed(st);
    // A nonzero return means that the check was given up during the pause.
    if (dba_sleep(gconfig.beforeselectwait)) return TIMEOUT_ERR;
    if (!ok(st = run("select *", "select sql: %s", q.read))) return stmt_failed(st);
    if (int r = compare(value); r != SUCCESS) return r;
    if (!ok(st = run("reindex table", "reindex sql: %s", q.reindex))) return stmt_failed(st);
    return SUCCESS;
}

// Goes through the whole life of a table: create, insert, read back, reindex, drop. A check that
// fails on the way leaves its table behind, and the next one clears it through the branch below.
int create_body() {
    Sql q(0);
    int st = run("create table", "create sql: %s", q.create);
    if (!ok(st)) {
        if (st < 0) return TIMEOUT_ERR;
        // 42P07 means that the table already exists. It is dropped and created again; any other
        // error ends the check.
        if (std::strcmp(sqlstate(gres), "42P07") != 0) return stmt_failed(st);
        st = run("drop table", "drop sql: %s", q.drop);
        if (!ok(st)) {
            if (st < 0) return TIMEOUT_ERR;
            CheckPsqlErr(2, gres);
            // 42P01 from the drop means that the table went away in between, which is what the
            // drop was for, so the create is still tried.
            if (std::strcmp(sqlstate(gres), "42P01") != 0) {
                std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, kWord, st);
                return SQL_EXECUTE_ERR;
            }
        }
        if (!ok(st = run("create table", "create sql: %s", q.create))) return stmt_failed(st);
    }
    const int value = now_value();
    q.set_value(value);
    if (!ok(st = run("insert", "insert sql: %s", q.insert))) return stmt_failed(st);
    if (!ok(st = run("vacuum", "vacuum sql: %s", q.vacuum))) return stmt_failed(st);
    if (dba_sleep(gconfig.beforeselectwait)) return TIMEOUT_ERR;
    if (!ok(st = run("select *", "select sql: %s", q.read))) return stmt_failed(st);
    if (int r = compare(value); r != SUCCESS) return r;
    if (!ok(st = run("reindex table", "reindex sql: %s", q.reindex))) return stmt_failed(st);
    if (!ok(st = run("drop table", "drop sql: %s", q.drop))) return stmt_failed(st);
    return SUCCESS;
}

int select_body() {
    Sql q(0);
    // The pause stands before the first statement here, since this method writes nothing.
    if (dba_sleep(gconfig.beforeselectwait)) return TIMEOUT_ERR;
    const int st = run("select count", "select sql: %s", q.count);
    if (!ok(st)) return stmt_failed(st);
    // The count is only traced: a table with 0 rows passes, because the check asks only whether
    // the query runs.
    MONTRACE(8, "access ok, ireadnum=%d", read_number("count"));
    return SUCCESS;
}

int method(int (*body)()) {
    int r = connect_for_method();
    if (r == SUCCESS) r = body();
    clear_result();
    // Runs after a failed connect too, as ConnectDB may have left a connection and a cancel
    // handle. r was fixed before, so the clean-up cannot change the check's result.
    EndCheck();
    return r;
}

int DoCheckUpdate() {
    return method(update_body);
}
int DoCheckCreate() {
    return method(create_body);
}
int DoCheckSelect() {
    return method(select_body);
}

int CheckPsql() {
    // The third place is null because there is no method body for it here.
    return dba_check_entry(DoCheckUpdate, DoCheckCreate, nullptr, DoCheckSelect);
}

// Creates the table and puts in one row, which the update method later changes. Results go to
// standard output as well as to the trace, and any failure of ConnectDB is returned as
// CONNECT_ERR.
int DoCreateTable() {
    int r = ConnectDB();
    if (r != SUCCESS) {
        MONTRACE(1, "connect to PostgreSQL error(%d)", r);
        CheckPsqlErr(1, gconn);
        std::printf("connect to PostgreSQL error\n%s\n", gMessageText);
        r = CONNECT_ERR;
    } else {
        Sql q(now_value());
        int st = run("create table", "create sql: %s", q.create);
        if (!ok(st)) {
            CheckPsqlErr(2, gres);
            MONTRACE(1, "create table PostgreSQL error(%d)", st);
            std::printf("create table PostgreSQL error(%d)\n%s\n", st, gMessageText);
            r = SQL_EXECUTE_ERR;
        } else if (!ok(st = run("insert", "insert sql: %s", q.insert))) {
            CheckPsqlErr(2, gres);
            MONTRACE(1, "insert into table PostgreSQL error(%d)", st);
            std::printf("insert table PostgreSQL (%d)\n%s\n", st, gMessageText);
            r = SQL_EXECUTE_ERR;
        } else {
            MONTRACE(4, "table %s is created by user", gconfig.table);
            std::printf("Table %s is created\n", gconfig.table);
        }
    }
    clear_result();
    EndCheck();
    return r;
}

// Drops the table. A table that does not exist is an error here, unlike in create_body, and a
// failed connect returns ConnectDB's own code.
int DoDeleteTable() {
    int r = ConnectDB();
    if (r != SUCCESS) {
        MONTRACE(1, "connect to PostgreSQL error(%d)", r);
        std::printf(MSG_CONNECT "\n%s\n", kWord, r, gMessageText);
    } else {
        Sql q(0);
        const int st = run("drop table", "drop sql: %s", q.drop);
        if (!ok(st)) {
            CheckPsqlErr(2, gres);
            MONTRACE(1, "PQexec(drop table) error=%s", gMessageText);
            std::printf("PostgreSQL (drop) error\n%s\n", gMessageText);
            r = SQL_EXECUTE_ERR;
        } else {
            std::printf("Table %s is deleted\n", gconfig.table);
        }
    }
    clear_result();
    EndCheck();
    return r;
}

// Run on leaving: closes the connection kept back, if there is one, and sets the target pid to 0
// so that no later ConnectDB searches for it.
void clear_target() {
    if (gleft != nullptr) {
        pPQfinish(gleft);
        gleft = nullptr;
    }
    if (int r = shmrm_settargetpid(gmoxmodtype, gmonname, 0); r != 0)
        MONTRACE(1, "shmrm_settargetpid error(%d)", r);
}

// Sets only the target pid to 0 and leaves gleft alone, which clear_target would also release.
void after_check() {
    if (int r = shmrm_settargetpid(gmoxmodtype, gmonname, 0); r != 0)
        MONTRACE(1, "settargetpid error ret=%d", r);
}

// Connects once to learn the version on which the later queries and connection strings depend. If
// that fails, the code goes to gmonstatus and gpsqlversion keeps its value.
void version_probe() {
    if (int r = ConnectDB(); r != SUCCESS) {
        MONTRACE(1, "ConnectDB error ret=%d", r);
        gmonstatus = r;
    } else {
        gpsqlversion = pPQserverVersion(gconn);
        MONTRACE(4, "PQserverVersion=%d", gpsqlversion);
    }
    clear_result();
    EndCheck();
}

void give_up() {
    // The lock is held while the request is sent, so EndCheck cannot free the handle in the
    // middle. PQcancel makes its own connection to the server and does not touch the busy one.
    // With no handle there is nothing to cancel.
    pthread_mutex_lock(&cancel_mu);
    if (gcancel != nullptr) {
        char err[256] = "";
        if (pPQcancel(gcancel, err, sizeof err) == 0) MONTRACE(1, "PQcancel error: %s", err);
    }
    pthread_mutex_unlock(&cancel_mu);
}

// PQping came with libpq 9.1, so it is looked up apart from the table and may be missing.
// ConnectDB then connects without a ping.
void find_ping() {
    pPQping =
        gplib != nullptr ? reinterpret_cast<int (*)(const char*)>(dlsym(gplib, "PQping")) : nullptr;
    if (pPQping == nullptr) MONTRACE(1, "PQping initialize error.");
}

int read_int(const char* path, int* value) {
    int size = sizeof *value;
    const int r = GetCfgValue(path, MOXXML_VALUE_INT, value, &size);
    if (r != 0)
        MONTRACE(1, "read error(%s) (%d)", path, r);
    else
        MONTRACE(8, "read %s : %d", path, *value);
    return r;
}

}  // namespace

// A value written as '...' with \ and ' escaped, so that no text of the settings can add
// a keyword to the connection string.
std::string psqlw_quoted(const char* value) {
    // For example, it's becomes 'it\'s' and an empty value becomes '', which still counts as a
    // value in the connection string.
    std::string out = "'";
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '\'') out += '\\';
        out += *p;
    }
    return out + "'";
}

extern "C" {

DLLFUNC DllFunc[] = {
    {&pPQexec, "PQexec"},
    {&pPQclear, "PQclear"},
    {&pPQfinish, "PQfinish"},
    {&pPQstatus, "PQstatus"},
    {&pPQgetvalue, "PQgetvalue"},
    {&pPQresStatus, "PQresStatus"},
    {&pPQconnectdb, "PQconnectdb"},
    {&pPQresultStatus, "PQresultStatus"},
    {&pPQerrorMessage, "PQerrorMessage"},
    {&pPQresultErrorMessage, "PQresultErrorMessage"},
    {&pPQresultErrorField, "PQresultErrorField"},
    {&pPQsetNoticeProcessor, "PQsetNoticeProcessor"},
    {&pPQserverVersion, "PQserverVersion"},
    // The calls that let a time-out give a statement up.
    {&pPQsendQuery, "PQsendQuery"},
    {&pPQsocket, "PQsocket"},
    {&pPQconsumeInput, "PQconsumeInput"},
    {&pPQisBusy, "PQisBusy"},
    {&pPQgetResult, "PQgetResult"},
    {&pPQgetCancel, "PQgetCancel"},
    {&pPQcancel, "PQcancel"},
    {&pPQfreeCancel, "PQfreeCancel"},
    {nullptr, ""},
};

// Reads the error text from the handle, raises an alert unless IsOldError knows the error, and
// keeps the text in gMessageText. A connection has no SQLSTATE to offer, so for kind 1 the key
// stays empty.
int CheckPsqlErr(int kind, const void* handle) {
    const char* key = "";
    const char* msg = nullptr;
    if (kind == 1) {
        msg = handle != nullptr ? pPQerrorMessage(static_cast<const PGconn*>(handle)) : nullptr;
    } else {
        const auto* res = static_cast<const PGresult*>(handle);
        key = sqlstate(res);
        msg = res != nullptr ? pPQresultErrorMessage(res) : nullptr;
    }
    char text[1024];
    // The text belongs to the connection or result and ends with it, so it is copied before
    // anything is released. A null message becomes an empty one.
    cs::copy_field(text, msg != nullptr ? msg : "");
    squash_newlines(text);
    if (IsOldError("psqlw", gmonname, key) == 0)
        AlertOutX1(__FILE__, __LINE__, __func__, text, gconfig.messagecodefrom,
                   gconfig.messagecodeto);
    cs::copy_field(gMessageText, text);
    MONTRACE(4, "FUNC %d ERRMSG:%s %s", kind, key, text);
    return 0;
}

int ReadConfig(void) {
    if (IsMonExist("psqlw", gmonname) != 1) {
        MONTRACE(1, "monitor not exist: %s", gmonname);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
        return PARAM_ERR;
    }
    if (int r = GetParamLibpath("psqlw", gmonname); r != 0) {
        MONTRACE(1, "read library path error(%d)", r);
        return r;
    }
    int usersize = sizeof gconfig.username;
    int pwsize = sizeof gconfig.password;
    if (int r =
            GetParamUser("psqlw", gmonname, gconfig.username, &usersize, gconfig.password, &pwsize);
        r != 0) {
        MONTRACE(1, "read username/password error(%d)", r);
        return r;
    }
    MONTRACE(4, "read username: %s", gconfig.username);

    DB_MON_CFG& c = gconfig;
    // The port alone has no usable default: -1 stands for not read and is refused below, while a
    // configured 0 is accepted and leaves the choice to libpq.
    c.port = -1;
    c.timeout = 120;
    c.delaywarn = 80;
    c.beforeselectwait = 1;
    c.interval = 60;
    c.docreatedrop = 1;
    c.way_start = 0;
    c.priority = 0;
    c.reconfirmation = 2;
    gignoreerrorflg = 1;
    c.ignoretimeout = 3600;
    c.notreconfirmation_set = 0;
    c.notreconfirmation_use = 0;
    const struct {
        const char* path;
        int* value;
    } ints[] = {
        {"/root/monitor/psqlw@%s/parameters/port", &c.port},
        {"/root/monitor/psqlw@%s/polling/timeout", &c.timeout},
        {"/root/cluster/delaywarn/monitor", &c.delaywarn},
        {"/root/monitor/psqlw@%s/parameters/beforeselectwait", &c.beforeselectwait},
        {"/root/monitor/psqlw@%s/polling/interval", &c.interval},
        {"/root/monitor/psqlw@%s/parameters/docreatedrop", &c.docreatedrop},
        {"/root/monitor/psqlw@%s/way/start", &c.way_start},
        {"/root/monitor/psqlw@%s/proctrl/priority", &c.priority},
        {"/root/monitor/psqlw@%s/polling/reconfirmation", &c.reconfirmation},
        {"/root/monitor/psqlw@%s/parameters/ignoreerrorflg", &gignoreerrorflg},
        {"/root/monitor/psqlw@%s/parameters/ignoretimeout", &c.ignoretimeout},
        {"/root/monitor/psqlw@%s/emergency/timeout/notreconfirmation/set",
         &c.notreconfirmation_set},
        {"/root/monitor/psqlw@%s/emergency/timeout/notreconfirmation/use",
         &c.notreconfirmation_use},
    };
    // The return values are ignored on purpose, since each field already holds its default.
    for (const auto& k : ints) read_int(k.path, k.value);
    gshmbuf[0] = '\0';  // a missing integer key only keeps its default
    if (c.port == -1) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_GETCFG, GET_CONFIG_INFO_ERR);
        return GET_CONFIG_INFO_ERR;
    }
    // The texts are read into local buffers and copied to gconfig only after all five were read
    // and the table name passed, so a failure leaves the old texts in place.
    char database[256], table[256], ip[81], from[256], to[256];
    const struct {
        const char* path;
        char* buf;
        int size;
    } texts[] = {
        {"/root/monitor/psqlw@%s/parameters/database", database, sizeof database},
        {"/root/monitor/psqlw@%s/parameters/table", table, sizeof table},
        {"/root/monitor/psqlw@%s/parameters/ipaddress", ip, sizeof ip},
        {"/root/monitor/psqlw@%s/parameters/messagecodefrom", from, sizeof from},
        {"/root/monitor/psqlw@%s/parameters/messagecodeto", to, sizeof to},
    };
    for (const auto& k : texts) {
        int size = k.size;
        if (int r = GetCfgValue(k.path, MOXXML_VALUE_STRING, k.buf, &size); r != 0) {
            MONTRACE(1, "read error(%s) (%d)", k.path, r);
            return r;
        }
    }
    // The table is spliced into the statements: an identifier only.
    if (!dba_is_identifier(table, 1)) {
        MONTRACE(1, "table name is not an identifier: %s", table);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
        return PARAM_ERR;
    }
    cs::copy_field(c.database, database);
    cs::copy_field(c.table, table);
    cs::copy_field(c.ipaddress, ip);
    cs::copy_field(c.messagecodefrom, from);
    cs::copy_field(c.messagecodeto, to);
    // The commands that create or delete the table skip the ping and go straight to the connection
    // attempt.
    if (gcommandflag == CMDFLAG_CRTTBL || gcommandflag == CMDFLAG_DELTBL) gignoreerrorflg = 1;
    return SUCCESS;
}

int SetEnv(void) {
    return SUCCESS;
}

}  // extern "C"

int psqlw_main(int argc, char** argv) {
    // Static, so the table of hooks stays valid for as long as the program runs.
    static const DB_MONITOR mon = {
        .type = "psqlw",
        .program = "mox_psqlw",
        .word = kWord,
        .check = CheckPsql,
        .create_table = DoCreateTable,
        .delete_table = DoDeleteTable,
        .collect = nullptr,
        .checkpoint = nullptr,
        .after_init = find_ping,
        .on_leave = clear_target,
        .first_check = version_probe,
        .after_check = after_check,
        .abandon = give_up,
        .errinfo_collect = nullptr,
        .tolerance = 1,
        .keep_count_on_success = 1,
        .exit_handler = 0,
        .daemon_wait = nullptr,
    };
    return dba_main(&mon, argc, argv);
}
