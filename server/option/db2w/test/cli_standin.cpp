// A DB2 CLI stand-in for the DB2 monitor's tests, loaded by path. It keeps a one-row
// table of its own (the file "table" beside the library: absent, "empty" or the row's
// value) and answers the monitor's statements from it with the CLI's SQLSTATEs (42S02 no
// such table, 42S01 already there); it takes forced return codes from the file "state"
// beside it and writes one line per call with what it was passed to the file "calls".
//
// state lines: "ret NAME CODE" (NAME a call, "SQLAllocHandle.T" for handle type T, or
// "SQLExecDirect.WORD" for statements whose first word is WORD).
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// One type serves all three handle kinds: type 1 is an environment, 2 a connection, 3 a statement.
// The statement fields from row down stay unused in the other two.
struct Handle {
    int magic = 0x434c4931;
    int type = 0;
    Handle* parent = nullptr;
    // Empty means no failure yet, which SQLGetDiagRec answers with 100.
    std::string state;  // the diagnostic record of the last failure
    std::string message;
    int row = 0;
    // True from a select that yields a row until SQLFetch takes it.
    bool has_row = false;
    // The caller's variable, not owned here; it must stay alive until the last SQLFetch on this
    // statement.
    std::int32_t* bound = nullptr;
};

// dladdr names the library holding this very function, so the files are sought beside the copy
// that was loaded: "/tmp/db2/lib/libdb2.so" gives "/tmp/db2/lib/". Without a slash, rfind gives
// npos, npos + 1 wraps to 0 and the result is empty, meaning the current directory.
std::string dir() {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&dir), &info);
    std::string p = info.dli_fname != nullptr ? info.dli_fname : "./x";
    return p.substr(0, p.rfind('/') + 1);
}

// The temporary stream is closed at the end of the statement, so each line is in the file before
// the call goes on.
void record(const std::string& line) {
    std::ofstream(dir() + "calls", std::ios::app) << line << "\n";
}

// The forced return of a call, or `otherwise`.
int forced(const std::string& name, int otherwise) {
    // Read afresh on each call, so a test can change the script between runs. The first matching
    // line wins, and a line that does not parse is skipped.
    std::ifstream in(dir() + "state");
    for (std::string line; std::getline(in, line);) {
        std::stringstream w(line);
        std::string verb, what;
        int code = 0;
        if (w >> verb >> what >> code && verb == "ret" && what == name) return code;
    }
    return otherwise;
}

// An absent file and an empty first line both give "", the sign for no table.
std::string table() {
    std::ifstream in(dir() + "table");
    std::string t;
    std::getline(in, t);
    return t;
}
// The empty text deletes the file, so a table without rows has to be stored as the word "empty".
void set_table(const std::string& t) {
    if (t.empty())
        std::remove((dir() + "table").c_str());
    else
        std::ofstream(dir() + "table") << t << "\n";
}

bool ours(const Handle* h, int type) {
    return h != nullptr && h->magic == Handle{}.magic && h->type == type;
}

// These words go into the call log; "bad" marks a pointer that is neither null nor a live handle
// of a known type.
const char* kind(const Handle* h) {
    if (h == nullptr) return "null";
    if (ours(h, 1)) return "env";
    if (ours(h, 2)) return "dbc";
    if (ours(h, 3)) return "stmt";
    return "bad";
}

// The "(unset)" mark keeps a missing variable apart from one set to the empty string, which logs
// as "LANG=".
std::string env(const char* name) {
    const char* v = getenv(name);
    return v != nullptr ? v : "(unset)";
}

int fail(Handle* h, const char* state, const std::string& message) {
    h->state = state;
    h->message = message;
    return -1;
}

bool starts(const std::string& s, const char* p) {
    return s.rfind(p, 0) == 0;
}

}  // namespace

extern "C" {

std::int16_t SQLAllocHandle(std::int16_t type, Handle* parent, Handle** out) {
    record("SQLAllocHandle " + std::to_string(type) + " " + kind(parent));
    if (type == 1)
        record("env DB2INSTANCE=" + env("DB2INSTANCE") + " LANG=" + env("LANG") +
               " LD_LIBRARY_PATH=" + env("LD_LIBRARY_PATH"));
    // A forced code returns before out is written, so no handle exists that would have to be
    // freed.
    const int r = forced("SQLAllocHandle." + std::to_string(type), 0);
    if (r != 0) return static_cast<std::int16_t>(r);
    // The parent must be exactly one level up: none for type 1, an environment for type 2, a
    // connection for type 3.
    if (type < 1 || type > 3 || (type == 1) != (parent == nullptr) ||
        (type > 1 && !ours(parent, type - 1)))
        return -2;
    *out = new Handle;
    (*out)->type = type;
    (*out)->parent = parent;
    return 0;
}

std::int16_t SQLConnect(Handle* dbc, const char* db, std::int16_t dblen, const char* user,
                        std::int16_t userlen, const char* pw, std::int16_t pwlen) {
    record("SQLConnect " + std::string(kind(dbc)) + " " + db + " " + std::to_string(dblen) + " " +
           user + " " + std::to_string(userlen) + " " + pw + " " + std::to_string(pwlen));
    if (!ours(dbc, 2)) return -2;
    // Any nonzero forced code only selects the failure; the caller gets -1 from fail() with
    // SQLSTATE 08001.
    const int r = forced("SQLConnect", 0);
    if (r != 0) return static_cast<std::int16_t>(fail(dbc, "08001", "scripted connect failure"));
    return 0;
}

std::int16_t SQLExecDirect(Handle* stmt, const char* sql, std::int32_t len) {
    // len must be the exact byte count. A negative length turns into a huge size_t in the
    // comparison and is logged as wrong-length too.
    const std::string s = sql != nullptr ? sql : "";
    record("SQLExecDirect " + s + " " + std::to_string(len) +
           (static_cast<std::size_t>(len) == s.size() ? "" : " wrong-length"));
    if (!ours(stmt, 3)) return -2;
    // Cleared before any failure path, so a failed statement cannot leave an earlier select's row
    // to be fetched.
    stmt->has_row = false;
    // "select count(*) from montbl" looks up "SQLExecDirect.select". The forced code is returned
    // unchanged, so 1 and 100 can be scripted as well as errors.
    const int r = forced("SQLExecDirect." + s.substr(0, s.find(' ')), 0);
    if (r != 0) {
        stmt->state = "HY000";
        stmt->message = "scripted statement return";
        return static_cast<std::int16_t>(r);
    }
    const std::string t = table();
    // Create comes before the missing-table test because it is the one statement that needs the
    // table to be absent.
    if (starts(s, "create table ")) {
        if (!t.empty()) return static_cast<std::int16_t>(fail(stmt, "42S01", "already there"));
        set_table("empty");
        return 0;
    }
    if (t.empty()) return static_cast<std::int16_t>(fail(stmt, "42S02", "no such table\n"));
    if (starts(s, "drop table ")) {
        set_table("");
    } else if (starts(s, "insert into ")) {
        // atoi starts after the parenthesis and stops at the closing one: "values(42)" stores
        // "42". An insert replaces whatever row was there.
        set_table(std::to_string(std::atoi(s.c_str() + s.find('(') + 1)));
    } else if (starts(s, "update ")) {
        // On an empty table the update changes nothing and still returns 0; the caller notices
        // only when a later select fetches no row.
        if (t != "empty") set_table(std::to_string(std::atoi(s.c_str() + s.find('=') + 1)));
    } else if (starts(s, "select count(*) from ")) {
        // A count gives a row even for an empty table: 0 for "empty", otherwise 1.
        stmt->has_row = true;
        stmt->row = t == "empty" ? 0 : 1;
    } else if (starts(s, "select * from ")) {
        stmt->has_row = t != "empty";
        stmt->row = std::atoi(t.c_str());
    } else {
        return static_cast<std::int16_t>(fail(stmt, "42601", "syntax"));
    }
    return 0;
}

std::int16_t SQLBindCol(Handle* stmt, std::uint16_t column, std::int16_t type, void* value,
                        long buflen, long* indicator) {
    record("SQLBindCol " + std::to_string(column) + " " + std::to_string(type) + " " +
           std::to_string(buflen) + (indicator != nullptr ? " ind" : " no-ind"));
    if (!ours(stmt, 3) || value == nullptr) return -2;
    // Stored before the forced code is looked up. The column number is only logged, since the row
    // has a single value.
    stmt->bound = static_cast<std::int32_t*>(value);
    return static_cast<std::int16_t>(forced("SQLBindCol", 0));
}

std::int16_t SQLFetch(Handle* stmt) {
    record("SQLFetch");
    if (!ours(stmt, 3)) return -2;
    if (int r = forced("SQLFetch", 0); r != 0) return static_cast<std::int16_t>(r);
    // 100 is the CLI's no-data code. A second fetch after one select ends here, because the first
    // cleared has_row.
    if (!stmt->has_row) return 100;
    stmt->has_row = false;
    if (stmt->bound != nullptr) *stmt->bound = stmt->row;
    return 0;
}

std::int16_t SQLCloseCursor(Handle* stmt) {
    record("SQLCloseCursor");
    if (!ours(stmt, 3)) return -2;
    return static_cast<std::int16_t>(forced("SQLCloseCursor", 0));
}

std::int16_t SQLGetDiagRec(std::int16_t type, Handle* h, std::int16_t rec, char* state,
                           std::int32_t* native, char* message, std::int16_t buflen,
                           std::int16_t* textlen) {
    record("SQLGetDiagRec " + std::to_string(type) + " " + kind(h) + " " + std::to_string(rec) +
           " " + std::to_string(buflen));
    if (h == nullptr || !ours(h, type)) return -2;
    if (h->state.empty()) return 100;
    // Six bytes hold the five characters of an SQLSTATE and the terminating null.
    std::snprintf(state, 6, "%s", h->state.c_str());
    *native = -204;
    std::snprintf(message, static_cast<std::size_t>(buflen), "%s", h->message.c_str());
    // The full length is reported even where snprintf cut the text to buflen.
    if (textlen != nullptr) *textlen = static_cast<std::int16_t>(h->message.size());
    return 0;
}

std::int16_t SQLDisconnect(Handle* dbc) {
    record(std::string("SQLDisconnect ") + kind(dbc));
    return ours(dbc, 2) ? 0 : -2;
}

std::int16_t SQLFreeHandle(std::int16_t type, Handle* h) {
    record("SQLFreeHandle " + std::to_string(type) + " " + kind(h));
    // The type passed must match the handle's own. Children are not freed with it, so the caller
    // releases statement, connection and environment one by one.
    if (!ours(h, type)) return -2;
    delete h;
    return 0;
}

std::int16_t SQLCancel(Handle* stmt) {
    record(std::string("SQLCancel ") + kind(stmt));
    return ours(stmt, 3) ? 0 : -2;
}

}  // extern "C"
