// mox_mysqlw: the MySQL and MariaDB monitor (type mysqlw). The client library is loaded
// from the configured path; every check makes its own client handle and closes it. A
// check given up at its time-out is made to return by a kill of its query from a second
// connection.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cs_text.h"
#include "dbframe.h"
#include "moxxml.h"
#include "mysqlw.h"

namespace {

// No client header is included, so the library's types stay incomplete here and are handled by
// pointer alone.
struct MYSQL;
struct MYSQL_RES;
using MYSQL_ROW = char**;

// The value belongs to the client library's interface and is declared by hand, so it must agree
// with the library that is loaded.
constexpr int kOptConnectTimeout = 0;
constexpr const char* kWord = "MYSQL";
// Takes the database word and the server's error number, in that order.
constexpr const char* kMsgSql = "Failed to execute SQL statement (%s). [ret=%d] ";

// Null until the library is loaded and the names in DllFunc are resolved. The compiler cannot
// check these signatures against the library, so a wrong parameter list would show up only when
// the call is made.
MYSQL* (*pmysql_init)(MYSQL*);
int (*pmysql_options)(MYSQL*, int, const void*);
MYSQL* (*pmysql_real_connect)(MYSQL*, const char*, const char*, const char*, const char*,
                              unsigned int, const char*, unsigned long);
int (*pmysql_query)(MYSQL*, const char*);
MYSQL_RES* (*pmysql_store_result)(MYSQL*);
MYSQL_ROW (*pmysql_fetch_row)(MYSQL_RES*);
void (*pmysql_free_result)(MYSQL_RES*);
void (*pmysql_close)(MYSQL*);
unsigned int (*pmysql_errno)(MYSQL*);
const char* (*pmysql_error)(MYSQL*);
unsigned long (*pmysql_thread_id)(MYSQL*);

// The one handle of the running check or table command, from InitDB to EndCheck. CheckMysqlErr
// reads its error from here. The supervisor's thread does not use it and works on a handle of its
// own.
MYSQL* gpmysql;
// The server's id of the running check's connection, for the kill of its query.
std::atomic<unsigned long> gthread_conn{0};

// Makes the handle and sets its options before any connection, since the connect time-out has no
// effect on a connection already open. When the options fail the handle remains, and the caller's
// EndCheck closes it.
int InitDB() {
    gpmysql = pmysql_init(nullptr);
    if (gpmysql == nullptr) {
        MONTRACE(1, "mysql_init error");
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "mysql_init", -1);
        return API_ERR;
    }
    MONTRACE(8, "mysql_init ok");
    // The configured time-out stretched by the ratio: 120 with a ratio of 2 lets the connect take
    // 240 seconds.
    const unsigned int seconds = static_cast<unsigned int>(gconfig.timeout * gratio);
    if (pmysql_options(gpmysql, kOptConnectTimeout, &seconds) != 0) {
        const int n = CheckMysqlErr();
        MONTRACE(1, "mysql_options error(ret=%d)", n);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_FUNC, "mysql_options", n);
        return API_ERR;
    }
    MONTRACE(8, "pmysql_options ok");
    return SUCCESS;
}

// Opens the connection on the handle InitDB made. On failure it leaves the handle to EndCheck and
// puts the server's error number in the description, unless the check was given up meanwhile.
int ConnectDB() {
    // The password's place in the trace is taken by a fixed text.
    MONTRACE(4, "ip:%s, user:%s, passwd:%s, dbname:%s, port:%d", gconfig.ipaddress,
             gconfig.username, "passwd is hidden", gconfig.database, gconfig.port);
    MONTRACE(8, "mysql_real_connect start");
    if (pmysql_real_connect(gpmysql, gconfig.ipaddress, gconfig.username, gconfig.password,
                            gconfig.database, static_cast<unsigned int>(gconfig.port), nullptr,
                            0) == nullptr) {
        // Asked before the error is looked at: for a check already given up, the failure is
        // neither alerted nor described.
        if (dba_abandoned()) return TIMEOUT_ERR;
        const int n = CheckMysqlErr();
        MONTRACE(1, "mysql_real_connect error=%d", n);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_CONNECT, kWord, n);
        return CONNECT_ERR;
    }
    // Published once the connection stands. Until then give_up finds 0 and does nothing, and a
    // connect that hangs is bounded by its own time-out.
    gthread_conn = pmysql_thread_id(gpmysql);
    MONTRACE(8, "mysql_real_connect ok");
    return SUCCESS;
}

int EndCheck() {
    // Withdrawn before the close, so that a give_up starting from here on finds no connection to
    // act on.
    gthread_conn = 0;
    if (gpmysql != nullptr) {
        MONTRACE(8, "mysql_close start");
        pmysql_close(gpmysql);
        MONTRACE(8, "mysql_close finished");
        // The null makes a second call harmless, as does the test above when InitDB got no handle
        // at all.
        gpmysql = nullptr;
    }
    return SUCCESS;
}

// One statement with its traces: 0, or the statement failure's result (7; a given-up
// check reports nothing of its own).
int run(const char* label, const char* trace_fmt, const char* sql, bool describe = true) {
    if (trace_fmt != nullptr) MONTRACE(8, trace_fmt, sql);
    MONTRACE(8, "mysql_query(%s) start", label);
    // The statement goes as a null-terminated string. A select leaves its result pending on the
    // connection, and the caller must fetch it before sending anything else.
    if (pmysql_query(gpmysql, sql) == 0) {
        MONTRACE(8, "mysql_query(%s) ok", label);
        return SUCCESS;
    }
    // A query killed by give_up comes back as an ordinary failure; this test turns it into a
    // time-out before it can raise an alert.
    if (dba_abandoned()) return TIMEOUT_ERR;
    if (!describe) return SQL_EXECUTE_ERR;
    const int n = CheckMysqlErr();
    MONTRACE(1, "mysql_query(%s) error=%d", label, n);
    std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, kWord, n);
    return SQL_EXECUTE_ERR;
}

// The value read back: 0 when there is no result or no row.
int read_back() {
    // Stays 0 on the paths without a value. The numbers written are clock seconds, so 0 does not
    // match and compare reports the access as failed.
    int value = 0;
    // Takes the whole result from the server at once. Until that is done the client library
    // refuses the next statement, such as the drop in create_body.
    MYSQL_RES* res = pmysql_store_result(gpmysql);
    if (res == nullptr) {
        MONTRACE(1, "mysql_store_result null(ret=%d)", CheckMysqlErr());
        return 0;
    }
    // One row is enough, as the checks write a single value. The first column can itself be null,
    // for an SQL NULL, and must not be converted then.
    if (MYSQL_ROW row = pmysql_fetch_row(res); row == nullptr || row[0] == nullptr)
        MONTRACE(1, "mysql_fetch_row null(ret=%d)", CheckMysqlErr());
    else
        value = dba_number(row[0]);
    pmysql_free_result(res);
    return value;
}

// Tells whether the value just written can be read back; expects a select on the table to have
// been sent as the last statement. A mismatch is an access error even though no statement failed.
int compare(int written) {
    const int readnum = read_back();
    if (readnum != written) {
        MONTRACE(1, "access error occured");
        std::snprintf(gshmbuf, sizeof gshmbuf, "Failed to access with %s. ", kWord);
        // There is no server error number here, so a fixed key of its own stands in the last-error
        // file. While that key is the stored one, further mismatches raise no alert.
        if (IsOldError("mysqlw", gmonname, "90001") == 0)
            AlertOutX1(__FILE__, __LINE__, __func__, gshmbuf, gconfig.messagecodefrom,
                       gconfig.messagecodeto);
        return ACCESS_ERR;
    }
    return SUCCESS;
}

// Builds all statements at once from the configured table and engine; a caller that needs none of
// the value-bearing ones passes 0. The names are spliced in unquoted, which relies on the
// identifier check in ReadConfig. They are under 256 characters each, so the statements fit their
// buffers.
struct Sql {
    char update[1024], create[1024], insert[1024], read[1024], drop[1024], count[1024];
    explicit Sql(int value) {
        const char* t = gconfig.table;
        // Touches the rows already there and adds none. On an empty table the update still
        // succeeds, but the read finds no row and compare fails.
        std::snprintf(update, sizeof update, "update %s set num=%d where num >= 0", t, value);
        std::snprintf(create, sizeof create,
                      "create table %s (num int not null primary key) ENGINE=%s", t,
                      gconfig.engine);
        std::snprintf(insert, sizeof insert, "insert into %s values(%d)", t, value);
        std::snprintf(read, sizeof read, "select * from %s", t);
        std::snprintf(drop, sizeof drop, "drop table %s", t);
        std::snprintf(count, sizeof count, "select count(*) from %s", t);
    }
};

// Seconds since the epoch, so that checks a second or more apart write different numbers and a
// stale row is noticed.
int now_value() {
    return static_cast<int>(std::time(nullptr));
}

// Writes the current time into the existing table and reads it back. The table is kept between
// checks, and is made here when it is missing and no check has got past this point yet.
int update_body() {
    const int value = now_value();
    Sql q(value);
    MONTRACE(8, "mysql_query(update) start");
    if (pmysql_query(gpmysql, q.update) != 0) {
        if (dba_abandoned()) return TIMEOUT_ERR;
        const int n = CheckMysqlErr();
        MONTRACE(1, "mysql_query(update) error=%d", n);
        // 1146 is MySQL's error for a table that does not exist. While gstate is 0 the table is
        // created and given its row; afterwards a vanished table is a failure like any other,
        // because someone must have removed it.
        if (gstate == 0 && n == 1146) {
            if (int r = run("create table", "create statement: %s", q.create); r != SUCCESS)
                return r;
            if (int r = run("insert", "insert statement: %s", q.insert); r != SUCCESS) return r;
        } else {
            std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, kWord, n);
            return SQL_EXECUTE_ERR;
        }
    } else {
        MONTRACE(8, "mysql_query(update) ok");
    }
    // From here on the table is known to exist, so the branch that creates it is closed to later
    // checks.
    gstate = 1;
    // The pause between write and read is configurable. A nonzero result means the check was given
    // up while it slept.
    if (dba_sleep(gconfig.beforeselectwait)) return TIMEOUT_ERR;
    MONTRACE(8, "sleep end waiitime:%d (sec)", gconfig.beforeselectwait);
    if (int r = run("select *", "select statement: %s", q.read); r != SUCCESS) return r;
    if (int r = compare(value); r != SUCCESS) return r;
    MONTRACE(8, "compare ok %d %d", value, value);
    return SUCCESS;
}

// Goes through the table's whole life in one check: create, insert, read back, drop. When a middle
// step fails the table is left behind, and the next check clears it away through the branch for an
// existing table.
int create_body() {
    Sql q(0);
    MONTRACE(8, "create statement: %s", q.create);
    MONTRACE(8, "mysql_query(create table) start");
    if (pmysql_query(gpmysql, q.create) != 0) {
        if (dba_abandoned()) return TIMEOUT_ERR;
        const int n = CheckMysqlErr();
        MONTRACE(1, "mysql_query(create table) error=%d", n);
        // 1050 is MySQL's error for a table that already exists, for instance one left by an
        // interrupted check. It is dropped and made anew, so the insert meets an empty table; any
        // other error ends the check.
        if (n != 1050) {
            std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, kWord, n);
            return SQL_EXECUTE_ERR;
        }
        if (int r = run("drop table", "drop statement: %s", q.drop); r != SUCCESS) return r;
        if (int r = run("create table", "create statement: %s", q.create); r != SUCCESS) return r;
    }
    // Taken after the table is ready, not at the start, and put into a second set of statements.
    // The first set was built with 0 and serves for create, read and drop.
    const int value = now_value();
    Sql w(value);
    if (int r = run("insert", "insert statement: %s", w.insert); r != SUCCESS) return r;
    if (dba_sleep(gconfig.beforeselectwait)) return TIMEOUT_ERR;
    if (int r = run("select *", "select statement: %s", q.read); r != SUCCESS) return r;
    if (int r = compare(value); r != SUCCESS) return r;
    MONTRACE(8, "access ok, ireadnum=%d", value);
    // The drop counts as part of the check, so its failure is the check's result although the
    // value was right.
    return run("drop table", "drop statement: %s", q.drop);
}

// Reads without writing: the count is traced and not compared, so an empty table passes. Only a
// failing statement or a missing result makes the check fail.
int select_body() {
    Sql q(0);
    if (dba_sleep(gconfig.beforeselectwait)) return TIMEOUT_ERR;
    MONTRACE(8, "sleep end waiitime:%d (sec)", gconfig.beforeselectwait);
    if (int r = run("select count", "select statement: %s", q.count); r != SUCCESS) return r;
    MYSQL_RES* res = pmysql_store_result(gpmysql);
    if (res == nullptr) {
        const int n = CheckMysqlErr();
        MONTRACE(1, "mysql_store_result null(ret=%d)", n);
        std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, kWord, n);
        return SQL_EXECUTE_ERR;
    }
    int r = SUCCESS;
    // The failure is kept in r instead of being returned here, so that the result below is freed
    // on this path too.
    if (MYSQL_ROW row = pmysql_fetch_row(res); row == nullptr) {
        const int n = CheckMysqlErr();
        MONTRACE(1, "mysql_fetch_row null(ret=%d)", n);
        std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, kWord, n);
        r = SQL_EXECUTE_ERR;
    } else {
        MONTRACE(8, "select ok num: %d", dba_number(row[0]));
    }
    pmysql_free_result(res);
    return r;
}

// The frame of every check: handle, connection, body, close. The body runs only when both earlier
// steps succeeded; its result or the first failure is returned.
int method(int (*body)(), const char* connect_trace) {
    int r = InitDB();
    if (r != SUCCESS) {
        MONTRACE(1, "mysql init error(%d)", r);
    } else if ((r = ConnectDB()) != SUCCESS) {
        MONTRACE(1, connect_trace, r);
    } else {
        r = body();
    }
    // Reached on every path, including a failed InitDB, so no handle is carried over into the next
    // check.
    EndCheck();
    return r;
}

int DoCheckUpdate() {
    return method(update_body, "connect to mysql error(%d)");
}
int DoCheckCreate() {
    return method(create_body, "mysql connect error(%d)");
}
int DoCheckSelect() {
    return method(select_body, "mysql connect error(%d)");
}

// The frame chooses among the methods handed over; the third place is null because this monitor
// has no such method.
int CheckMysql() {
    return dba_check_entry(DoCheckUpdate, DoCheckCreate, nullptr, DoCheckSelect);
}

// The table commands' opening: handle and connection, their failures printed.
int open_for_command() {
    // Used by the two table commands, which run at a terminal: failures are printed as well as
    // traced. It does not close anything, so the caller must call EndCheck whatever comes back.
    int r = InitDB();
    if (r != SUCCESS) {
        MONTRACE(1, "mysql init error(%d)", r);
        std::printf("Init error. [%s, ret=%d] \n", kWord, r);
        return r;
    }
    if ((r = ConnectDB()) != SUCCESS) {
        MONTRACE(1, "mysql connect error(%d)", r);
        std::printf(MSG_CONNECT "\n", kWord, r);
        return CONNECT_ERR;
    }
    return SUCCESS;
}

// Creates the table with its first row, the one update_body changes later. Without that row an
// update would succeed and the read-back would still fail.
int DoCreateTable() {
    int r = open_for_command();
    if (r == SUCCESS) {
        Sql q(now_value());
        // An existing table is reported as an error here and is not replaced, unlike in
        // create_body.
        if (pmysql_query(gpmysql, q.create) != 0) {
            const int n = CheckMysqlErr();
            MONTRACE(1, "mysql_query(create table) error=%d", n);
            std::printf("create table error %s error=%d\n", gconfig.table, n);
            r = SQL_EXECUTE_ERR;
        } else if (pmysql_query(gpmysql, q.insert) != 0) {
            const int n = CheckMysqlErr();
            MONTRACE(1, "mysql_query(insert) error=%d", n);
            std::printf("insert table error %s error=%d\n", gconfig.table, n);
            r = SQL_EXECUTE_ERR;
        } else {
            MONTRACE(4, "table %s is created by user", gconfig.table);
            std::printf("Table %s is created\n", gconfig.table);
        }
    }
    // Runs after a failed open as well, since the handle may exist without a connection.
    EndCheck();
    return r;
}

// Drops the table on the user's command. A missing table is reported as a failed statement.
int DoDeleteTable() {
    int r = open_for_command();
    if (r == SUCCESS) {
        Sql q(0);
        if (pmysql_query(gpmysql, q.drop) != 0) {
            const int n = CheckMysqlErr();
            MONTRACE(1, "mysql_query(drop table) error=%d", n);
            std::snprintf(gshmbuf, sizeof gshmbuf, kMsgSql, kWord, n);
            std::printf("%s\n", gshmbuf);
            r = SQL_EXECUTE_ERR;
        } else {
            MONTRACE(4, "table %s is deleted by user", gconfig.table);
            std::printf("Table %s is deleted\n", gconfig.table);
        }
    }
    EndCheck();
    return r;
}

// At the time-out, on the supervisor's thread: the running query is killed from a second
// connection, so that the check's blocking call comes back.
void give_up() {
    // Read once into a local, so that the test and the statement below use the same number even if
    // the check ends meanwhile.
    const unsigned long id = gthread_conn;
    if (id == 0) return;
    // A separate handle, because the check's own is in use by a blocking call on another thread
    // and a client handle must not be shared by two threads at once.
    MYSQL* h = pmysql_init(nullptr);
    if (h == nullptr) return;
    // The same limit as the check's connection, so an unreachable server cannot hold the
    // supervisor without end.
    const unsigned int seconds = static_cast<unsigned int>(gconfig.timeout * gratio);
    pmysql_options(h, kOptConnectTimeout, &seconds);
    if (pmysql_real_connect(h, gconfig.ipaddress, gconfig.username, gconfig.password,
                            gconfig.database, static_cast<unsigned int>(gconfig.port), nullptr,
                            0) == nullptr) {
        // The error is read from this handle directly. CheckMysqlErr would look at the check's
        // handle, and would raise an alert besides.
        MONTRACE(1, "kill connection error=%u", pmysql_errno(h));
    } else {
        char sql[64];
        // KILL QUERY ends the running statement and leaves the connection open. The check's call
        // then fails, dba_abandoned turns that into TIMEOUT_ERR, and the check closes its
        // connection itself.
        std::snprintf(sql, sizeof sql, "KILL QUERY %lu", id);
        if (pmysql_query(h, sql) != 0)
            MONTRACE(1, "%s error=%u", sql, pmysql_errno(h));
        else
            MONTRACE(4, "%s", sql);
    }
    pmysql_close(h);
}

// The client library's own state, made by its first handle, goes before the library is
// unloaded.
void end_library() {
    // Without a loaded library there is no state to end and no handle to search.
    if (gplib == nullptr) return;
    // Looked up here and not through DllFunc; when the library does not have the function, the
    // step is passed over.
    if (auto end = reinterpret_cast<void (*)()>(dlsym(gplib, "mysql_server_end"))) end();
}

// The caller's variable should already hold its default. The result is traced and returned, and
// ReadConfig goes on whatever it is.
int read_int(const char* path, int* value) {
    int size = sizeof *value;
    const int r = GetCfgValue(path, MOXXML_VALUE_INT, value, &size);
    if (r != 0) MONTRACE(1, "read config error(%s)(%d)", path, r);
    return r;
}

}  // namespace

extern "C" {

// Pairs each pointer above with the name to be resolved in the loaded library. A new client
// function needs its pointer, with the right signature, and a row here; the null row must stay
// last because it ends the table.
DLLFUNC DllFunc[] = {
    {&pmysql_init, "mysql_init"},
    {&pmysql_options, "mysql_options"},
    {&pmysql_real_connect, "mysql_real_connect"},
    {&pmysql_query, "mysql_query"},
    {&pmysql_store_result, "mysql_store_result"},
    {&pmysql_fetch_row, "mysql_fetch_row"},
    {&pmysql_free_result, "mysql_free_result"},
    {&pmysql_close, "mysql_close"},
    {&pmysql_errno, "mysql_errno"},
    {&pmysql_error, "mysql_error"},
    // The connection's server id, whose query a time-out kills.
    {&pmysql_thread_id, "mysql_thread_id"},
    {nullptr, ""},
};

// Returns the error number of the check's handle and alerts its text if it differs from the last
// one recorded. Call it right after the failing call: the next statement on the handle replaces
// the error. The handle must exist.
int CheckMysqlErr(void) {
    const int n = static_cast<int>(pmysql_errno(gpmysql));
    // No error: nothing to alert and no key to record (a missing row is the caller's).
    if (n == 0) return 0;
    char msg[1024];
    cs::copy_field(msg, pmysql_error(gpmysql));
    // Takes one trailing newline off the copy, so "abc\n" becomes "abc". The library's own text is
    // left as it is.
    if (std::size_t len = std::strlen(msg); len > 1 && msg[len - 1] == '\n') msg[len - 1] = '\0';
    MONTRACE(4, "ERRMSG:%d %s", n, msg);
    char key[16];
    // The number alone is the key, so the same error with a differently worded message still
    // counts as a repeat.
    std::snprintf(key, sizeof key, "%d", n);
    if (IsOldError("mysqlw", gmonname, key) == 0)
        AlertOutX1(__FILE__, __LINE__, __func__, msg, gconfig.messagecodefrom,
                   gconfig.messagecodeto);
    return n;
}

// Fills gconfig for the named monitor in steps: existence, library path, user, integers with
// defaults, then the required texts. The first failing step ends it, and the fields of later steps
// are then not set.
int ReadConfig(void) {
    if (IsMonExist("mysqlw", gmonname) != 1) {
        MONTRACE(1, "monitor not exist: %s", gmonname);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
        return PARAM_ERR;
    }
    if (int r = GetParamLibpath("mysqlw", gmonname); r != 0) {
        MONTRACE(1, "read library path error(%d)", r);
        return r;
    }
    int usersize = sizeof gconfig.username;
    int pwsize = sizeof gconfig.password;
    if (int r = GetParamUser("mysqlw", gmonname, gconfig.username, &usersize, gconfig.password,
                             &pwsize);
        r != 0) {
        MONTRACE(1, "read username/password error(%d)", r);
        return r;
    }
    MONTRACE(4, "read username: %s", gconfig.username);
    DB_MON_CFG& c = gconfig;
    // Defaults come first, because a key that cannot be read leaves its field alone. Without them
    // an integer missing from the file would keep whatever was there before.
    c.beforeselectwait = 1;
    c.timeout = 120;
    c.interval = 60;
    c.delaywarn = 80;
    // Not a usable port but a mark for "not configured", tested after the loop; the port is the
    // one integer that must be given.
    c.port = -1;
    c.way_start = 0;
    c.docreatedrop = 1;
    c.reconfirmation = 2;
    c.priority = 0;
    c.notreconfirmation_set = 0;
    c.notreconfirmation_use = 0;
    const struct {
        const char* path;
        int* value;
    } ints[] = {
        {"/root/monitor/mysqlw@%s/parameters/beforeselectwait", &c.beforeselectwait},
        {"/root/monitor/mysqlw@%s/polling/timeout", &c.timeout},
        {"/root/monitor/mysqlw@%s/polling/interval", &c.interval},
        {"/root/cluster/delaywarn/monitor", &c.delaywarn},
        {"/root/monitor/mysqlw@%s/parameters/port", &c.port},
        {"/root/monitor/mysqlw@%s/way/start", &c.way_start},
        {"/root/monitor/mysqlw@%s/parameters/docreatedrop", &c.docreatedrop},
        {"/root/monitor/mysqlw@%s/polling/reconfirmation", &c.reconfirmation},
        {"/root/monitor/mysqlw@%s/proctrl/priority", &c.priority},
        {"/root/monitor/mysqlw@%s/emergency/timeout/notreconfirmation/set",
         &c.notreconfirmation_set},
        {"/root/monitor/mysqlw@%s/emergency/timeout/notreconfirmation/use",
         &c.notreconfirmation_use},
    };
    for (const auto& k : ints) read_int(k.path, k.value);
    gshmbuf[0] = '\0';  // a missing integer key only keeps its default
    if (c.port == -1) {
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_GETCFG, GET_CONFIG_INFO_ERR);
        return GET_CONFIG_INFO_ERR;
    }
    // The texts go into locals first, so that gconfig receives them only after all were read and
    // the names were checked.
    char database[256], ip[81], table[256], engine[256], from[256], to[256];
    const struct {
        const char* path;
        char* buf;
        int size;
    } texts[] = {
        {"/root/monitor/mysqlw@%s/parameters/database", database, sizeof database},
        {"/root/monitor/mysqlw@%s/parameters/ipaddress", ip, sizeof ip},
        {"/root/monitor/mysqlw@%s/parameters/table", table, sizeof table},
        {"/root/monitor/mysqlw@%s/parameters/engine", engine, sizeof engine},
        {"/root/monitor/mysqlw@%s/parameters/messagecodefrom", from, sizeof from},
        {"/root/monitor/mysqlw@%s/parameters/messagecodeto", to, sizeof to},
    };
    for (const auto& k : texts) {
        // A fresh copy for each key, since the size is passed by address and the table is
        // constant.
        int size = k.size;
        // Unlike the integers, each text is required: the first one that cannot be read ends the
        // configuration with its error.
        if (int r = GetCfgValue(k.path, MOXXML_VALUE_STRING, k.buf, &size); r != 0) {
            MONTRACE(1, "read config error(%s)(%d)", k.path, r);
            return r;
        }
    }
    // Table and engine are spliced into the statements: identifiers only (an empty engine
    // is left for the server to refuse).
    if (!dba_is_identifier(table, 1) || (engine[0] != '\0' && !dba_is_identifier(engine, 0))) {
        MONTRACE(1, "table or engine is not an identifier: %s %s", table, engine);
        std::snprintf(gshmbuf, sizeof gshmbuf, MSG_PARAM);
        return PARAM_ERR;
    }
    cs::copy_field(c.database, database);
    cs::copy_field(c.ipaddress, ip);
    cs::copy_field(c.table, table);
    cs::copy_field(c.engine, engine);
    cs::copy_field(c.messagecodefrom, from);
    cs::copy_field(c.messagecodeto, to);
    return SUCCESS;
}

// This monitor needs nothing in its environment; the hook exists because the common layer expects
// it.
int SetEnv(void) {
    return SUCCESS;
}

}  // extern "C"

// Hands this monitor's functions to the common frame, which runs the checks and commands from
// there on. A null entry marks a step this monitor does not have.
int mysqlw_main(int argc, char** argv) {
    // Static, so that the table and its pointers stay valid for as long as the frame or one of its
    // threads may use them.
    static const DB_MONITOR mon = {
        .type = "mysqlw",
        .program = "mox_mysqlw",
        .word = kWord,
        .check = CheckMysql,
        .create_table = DoCreateTable,
        .delete_table = DoDeleteTable,
        .collect = nullptr,
        .checkpoint = nullptr,
        .after_init = nullptr,
        .on_leave = end_library,
        .first_check = nullptr,
        .after_check = nullptr,
        .abandon = give_up,
        .errinfo_collect = nullptr,
        .tolerance = 0,
        .keep_count_on_success = 0,
        .exit_handler = 0,
        .daemon_wait = nullptr,
    };
    return dba_main(&mon, argc, argv);
}
