// A DB-Library stand-in for the Sybase monitor's tests, loaded by path. It keeps a one-row
// table of its own (the file "table" beside the library: absent, "empty" or the row's
// value), answers the monitor's statements from it with the server's message numbers,
// takes its failures from the file "state" beside it, and writes one line per call with
// what it was passed to the file "calls". Every failure reaches the installed handlers
// before the call returns, as the real library does.
//
// state lines: "dbinit N", "dbsettime N", "dblogin null", "dbopen ERR MSG:SEV,...",
// "dbuse ERR MSG:SEV,...", "status N", "count N", "fail WORD ERR MSG:SEV" (a statement
// whose first word is WORD fails so), "drop WORD" (the table is gone as a statement whose
// first word is WORD starts, as if another session had just dropped it).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What dblogin() hands out. The magic value lets dbsetlname() and dbopen() notice a pointer that
// is not a login record and mark their line in "calls".
struct Login {
    int magic = 0x4c4f4731;
};
// One open connection, made by dbopen() and deleted by dbclose() or close_commit(). execute()
// resets rows, result, results_done and next for each statement, but not bound: the address given
// to dbbind() must still be valid at a later dbnextrow() that has a row.
struct Process {
    int magic = 0x50524f43;
    std::string cmd;
    std::vector<int> rows;
    bool result = false;
    bool results_done = false;
    std::size_t next = 0;
    int* bound = nullptr;
};

using ErrHandler = int (*)(Process*, int, int, int, char*, char*);
using MsgHandler = int (*)(Process*, int, int, int, char*, char*, char*, int);

// Both are null until dberrhandle() and dbmsghandle() set them; fail_with() records an error line
// in place of a call through a null one.
ErrHandler err_handler;
MsgHandler msg_handler;

// Asks the loader which file holds this very function, so each copy of the library works with the
// files in its own directory. The result ends in a slash; a path without one gives an empty text,
// since npos + 1 is 0, and the names are then relative to the working directory.
std::string dir() {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&dir), &info);
    std::string p = info.dli_fname != nullptr ? info.dli_fname : "./x";
    return p.substr(0, p.rfind('/') + 1);
}

// Opened in append mode and closed again for each line, so the calls keep their order and are in
// the file even if the process ends abruptly later.
void record(const std::string& line) {
    std::ofstream(dir() + "calls", std::ios::app) << line << "\n";
}

// Read afresh at each use and keyed by the first word. Lines with the same word are joined: "fail
// A 1 2:3" and "fail B 4 5:6" give "A 1 2:3\nB 4 5:6\n" under "fail". A line without a space is
// skipped, which is why "dblogin" needs a word after it.
std::map<std::string, std::string> state() {
    std::map<std::string, std::string> out;
    std::ifstream in(dir() + "state");
    for (std::string line; std::getline(in, line);) {
        const std::size_t sp = line.find(' ');
        if (sp != std::string::npos) out[line.substr(0, sp)] += line.substr(sp + 1) + "\n";
    }
    return out;
}

std::string first_line(const std::string& v) {
    return v.substr(0, v.find('\n'));
}

// Server messages "MSG:SEV,..." then the library error, each through its handler.
void fail_with(Process* p, int err, const std::string& msgs, const char* text) {
    // For err 20018 and "911:16,5701:0" the message handler gets 911 with severity 16, then 5701
    // with severity 0, and the error handler gets 20018 last. The order matters to a caller that
    // keeps the message to report it with the error.
    std::stringstream list(msgs);
    for (std::string item; std::getline(list, item, ',');) {
        if (item.empty()) continue;
        const int no = std::atoi(item.c_str());
        const std::size_t colon = item.find(':');
        // A message without ":SEV" counts as severity 16.
        const int sev = colon == std::string::npos ? 16 : std::atoi(item.c_str() + colon + 1);
        std::string msg = "server message " + std::to_string(no) + " (" + text + ")";
        if (msg_handler == nullptr) {
            record("error: message without a handler");
            continue;
        }
        msg_handler(p, no, 1, sev, msg.data(), nullptr, nullptr, 0);
    }
    // An error number of 0 sends the messages alone.
    if (err == 0) return;
    std::string etext = std::string("library error ") + std::to_string(err);
    if (err_handler == nullptr) {
        record("error: library error without a handler");
        return;
    }
    err_handler(p, 10, err, 0, etext.data(), nullptr);
}

// The table: "" absent, "empty", or the row's value.
std::string table() {
    // With no file the read fails and t stays empty, which is the mark of an absent table.
    std::ifstream in(dir() + "table");
    std::string t;
    std::getline(in, t);
    return t;
}
void set_table(const std::string& t) {
    if (t.empty())
        std::remove((dir() + "table").c_str());
    else
        std::ofstream(dir() + "table") << t << "\n";
}

// rfind() with position 0 tries the start of the text only, so a long statement is not searched
// through.
bool starts(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Reads the number behind the first c: '(' in "INSERT INTO t VALUES(17)" gives 17, as atoi() stops
// at the bracket. Without c the result is 0.
int number_after(const std::string& s, char c) {
    const std::size_t at = s.find(c);
    return at == std::string::npos ? 0 : std::atoi(s.c_str() + at + 1);
}

// One statement against the table: 1, or 0 after the server's message.
int execute(Process* p) {
    // The order of the steps decides what a test sees: the old result is cleared, a scripted
    // failure ends the statement before it touches the table, a scripted drop removes the table,
    // and only then is the table read and the statement carried out.
    const std::string& c = p->cmd;
    p->rows.clear();
    p->result = false;
    p->results_done = false;
    p->next = 0;
    const auto st = state();
    if (auto f = st.find("fail"); f != st.end()) {
        std::stringstream lines(f->second);
        for (std::string line; std::getline(lines, line);) {
            std::stringstream w(line);
            std::string word, msgs;
            int err = 0;
            // "UPDATE 20018 1205:13" splits into the word, the error and the messages. The split
            // is at blanks, so the message list must not contain one.
            w >> word >> err >> msgs;
            if (starts(c, word.c_str())) {
                fail_with(p, err, msgs, "scripted");
                return 0;
            }
        }
    }
    if (auto d = st.find("drop"); d != st.end()) {
        std::stringstream words(d->second);
        for (std::string word; std::getline(words, word);)
            if (!word.empty() && starts(c, word.c_str())) set_table("");
    }
    // Read after the drop step, so that the statement finds the table already gone.
    const std::string t = table();
    if (c == "commit transaction") return 1;
    // Only the start of the statement is compared, so the database name does not matter here.
    // Without a "status" line the value is 0, no bit set.
    if (starts(c, "SELECT status FROM sysdatabases where name='")) {
        p->result = true;
        p->rows.push_back(
            std::atoi(first_line(st.count("status") ? st.at("status") : "0").c_str()));
        return 1;
    }
    const bool on_table = starts(c, "CREATE TABLE ") || starts(c, "DROP TABLE ") ||
                          starts(c, "INSERT INTO ") || starts(c, "UPDATE ") ||
                          starts(c, "SELECT * FROM ") || starts(c, "SELECT count(*) FROM ");
    // Statements outside this list are refused as bad syntax; a new kind sent by the monitor has
    // to be added here first.
    if (!on_table) {
        fail_with(p, 20018, "156:15", "incorrect syntax");
        return 0;
    }
    if (starts(c, "CREATE TABLE ")) {
        if (!t.empty()) {
            fail_with(p, 20018, "2714:16", "already an object of that name");
            return 0;
        }
        set_table("empty");
        return 1;
    }
    if (t.empty()) {
        // A missing table has two numbers: 3701 for DROP, 208 for the other statements.
        fail_with(p, 20018, starts(c, "DROP") ? "3701:11" : "208:16", "no such table");
        return 0;
    }
    if (starts(c, "DROP TABLE ")) {
        set_table("");
    } else if (starts(c, "INSERT INTO ")) {
        // The one row is overwritten, so a second INSERT is not refused as a duplicate key.
        set_table(std::to_string(number_after(c, '(')));
    } else if (starts(c, "UPDATE ")) {
        // On an empty table the UPDATE succeeds and changes nothing; the caller can notice it only
        // by reading back.
        if (t != "empty") set_table(std::to_string(number_after(c, '=')));
    } else if (starts(c, "SELECT * FROM ")) {
        p->result = true;
        // An empty table still yields a result set, but one without rows: dbresults() answers 1
        // and dbnextrow() answers -2 at once.
        if (t != "empty") p->rows.push_back(std::atoi(t.c_str()));
    } else {
        p->result = true;
        // A scripted "count" takes the place of the true count, which is 0 or 1.
        p->rows.push_back(st.count("count") ? std::atoi(st.at("count").c_str())
                                            : (t == "empty" ? 0 : 1));
    }
    return 1;
}

std::string text(const char* s) {
    return s != nullptr ? s : "(null)";
}

// Compares the magic value with that of a fresh Process. A mismatch leaves an "error:" line in
// "calls", which the test's run() turns into a failure.
bool ours(const Process* p) {
    if (p != nullptr && p->magic == Process{}.magic) return true;
    record("error: not a process handle");
    return false;
}

}  // namespace

extern "C" {

// Records the two variables as they are at this moment, so the line shows whether they were set
// before the library was initialised. The answer is 1 unless "state" gives another.
int dbinit() {
    const char* home = getenv("SYBASE");
    const char* path = getenv("LD_LIBRARY_PATH");
    record("dbinit SYBASE=" + text(home) + " LD_LIBRARY_PATH=" + text(path));
    const auto st = state();
    return st.count("dbinit") ? std::atoi(st.at("dbinit").c_str()) : 1;
}

ErrHandler dberrhandle(ErrHandler h) {
    record(std::string("dberrhandle ") + (h != nullptr ? "set" : "null"));
    ErrHandler old = err_handler;
    err_handler = h;
    return old;
}

MsgHandler dbmsghandle(MsgHandler h) {
    record(std::string("dbmsghandle ") + (h != nullptr ? "set" : "null"));
    MsgHandler old = msg_handler;
    msg_handler = h;
    return old;
}

// Any scripted result but 1 also reports error 20010, with a null process, as no connection is
// involved.
int dbsettime(int seconds) {
    record("dbsettime " + std::to_string(seconds));
    const auto st = state();
    if (!st.count("dbsettime")) return 1;
    const int r = std::atoi(st.at("dbsettime").c_str());
    if (r != 1) fail_with(nullptr, 20010, "", "time-out not set");
    return r;
}

// The "dblogin" line makes this fail whatever its second word is. The record belongs to the caller
// until dbloginfree().
Login* dblogin() {
    record("dblogin");
    if (state().count("dblogin")) return nullptr;
    return new Login;
}

// A bad login pointer adds " bad-login" to the line but does not change the result, which depends
// on the item alone: 1, 2, 3 and 5 are taken.
int dbsetlname(Login* login, const char* value, int item) {
    record("dbsetlname " + std::to_string(item) + " " + text(value) +
           (login == nullptr || login->magic != Login{}.magic ? " bad-login" : ""));
    return item == 1 || item == 2 || item == 3 || item == 5 ? 1 : 0;
}

Process* dbopen(Login* login, const char* server) {
    record("dbopen " + text(server) +
           (login == nullptr || login->magic != Login{}.magic ? " bad-login" : ""));
    const auto st = state();
    // The handlers get a null process here, because a refused login leaves no connection. With
    // "20014 4002:14" message 4002 comes first, then error 20014.
    if (auto f = st.find("dbopen"); f != st.end()) {
        std::stringstream w(f->second);
        int err = 0;
        std::string msgs;
        w >> err >> msgs;
        fail_with(nullptr, err, msgs, "login");
        return nullptr;
    }
    return new Process;
}

void dbloginfree(Login* login) {
    record("dbloginfree");
    delete login;
}

// Unlike a refused dbopen(), a failure here leaves the connection open, and the caller still has
// to close it.
int dbuse(Process* p, const char* db) {
    record("dbuse " + text(db));
    if (!ours(p)) return 0;
    const auto st = state();
    if (auto f = st.find("dbuse"); f != st.end()) {
        std::stringstream w(f->second);
        int err = 0;
        std::string msgs;
        w >> err >> msgs;
        fail_with(p, err, msgs, "use");
        return 0;
    }
    return 1;
}

// Replaces the text held so far. The real dbcmd() adds to its buffer, so a statement sent in
// pieces would keep only its last piece here.
int dbcmd(Process* p, const char* sql) {
    record("dbcmd " + text(sql));
    if (!ours(p)) return 0;
    p->cmd = text(sql);
    return 1;
}

int dbsqlexec(Process* p) {
    record("dbsqlexec");
    if (!ours(p)) return 0;
    return execute(p);
}

// Answers 1 once for a statement with a result set and 2 from then on; a statement without one
// gets 2 at the first call.
int dbresults(Process* p) {
    record("dbresults");
    if (!ours(p)) return 0;
    if (!p->result || p->results_done) return 2;
    p->results_done = true;
    return 1;
}

// Tells whether the statement produced rows, not whether some are left: dbnextrow() moves next and
// keeps the rows.
int dbrows(Process* p) {
    record("dbrows");
    return ours(p) && !p->rows.empty() ? 1 : 0;
}

// Takes column 1 and type 3 only, and stores the address as one of an int. The length is recorded
// and not used.
int dbbind(Process* p, int column, int type, int length, unsigned char* address) {
    record("dbbind " + std::to_string(column) + " " + std::to_string(type) + " " +
           std::to_string(length));
    if (!ours(p) || address == nullptr || column != 1 || type != 3) return 0;
    p->bound = reinterpret_cast<int*>(address);
    return 1;
}

// Copies the current row to the bound address and answers -1, then -2 when the rows are used up.
// With nothing bound the row is passed over.
int dbnextrow(Process* p) {
    record("dbnextrow");
    if (!ours(p)) return 0;
    if (p->next >= p->rows.size()) return -2;
    if (p->bound != nullptr) *p->bound = p->rows[p->next];
    ++p->next;
    return -1;
}

// With the rows gone dbnextrow() answers -2, whatever next holds.
int dbcancel(Process* p) {
    record("dbcancel");
    if (ours(p)) p->rows.clear();
    return 1;
}

// The call itself counts as a mistake: its "error:" line fails the run.
int dbdead(Process*) {
    record("error: dbdead called");
    return 0;
}

void dbclose(Process* p) {
    record("dbclose");
    if (ours(p)) delete p;
}

// Ends the connection just as dbclose() does, but under its own name in "calls", so a test can
// tell which of the two was used.
void close_commit(Process* p) {
    record("close_commit");
    if (ours(p)) delete p;
}

void dbexit() {
    record("dbexit");
}

}  // extern "C"
