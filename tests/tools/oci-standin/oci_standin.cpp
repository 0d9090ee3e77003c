// The thirteen calls of the Oracle client library that the Oracle monitor makes. The
// home is the ORACLE_HOME of the process (the monitor sets it to the library's parent
// directory); there the stand-in reads its script "oci.state", keeps the check table in
// "oci.table" and appends one line per call to "oci.log".
//
// Script lines: "attach=N" and "login=N" make the attach or the session begin fail with
// Oracle error N; "fail=N PREFIX" makes the execution of a statement whose text begins
// with PREFIX fail with N; "status=TEXT" is the answer of the instance status query
// (default "OPEN,ACTIVE").
//
// The table: "absent", or "present" and one row value per line. Drop, create, insert,
// update and the two queries act on it as a server would (942 for a missing table, 955
// for an existing one, OCI_NO_DATA with 1403 for a query without a row).
//
// What the monitor passes is checked against the call table: handle types, modes,
// positions, sizes and data types, the lengths of texts, the arguments that must be
// empty. A call that breaks a rule logs "BAD <call>: <rule>" and returns
// OCI_INVALID_HANDLE.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "oci_api.h"

namespace {

// Stamped into each handle at construction and tested by as() and OCIHandleFree, so a pointer to
// something else is refused instead of being used as a handle.
constexpr ub4 kMagic = 0x0c1a11ce;

// Common head of all handles. A new handle has type 0 until its creator sets the tag, and as()
// refuses it until then. There is no virtual destructor, so a handle has to be deleted through its
// concrete type, as OCIHandleFree does.
struct Handle {
    ub4 magic = kMagic;
    ub4 type = 0;
};
struct Env : Handle {};
// Holds the last failure put there by fail(). A code of 0 means none so far. Successful calls do
// not reset it, and bad() does not touch it, so an error stays readable until the next fail()
// replaces it.
struct Err : Handle {
    sb4 code = 0;
    std::string text;
};
// The attached flag is raised by OCIServerAttach, cleared by OCIServerDetach and required by
// OCISessionBegin.
struct Server : Handle {
    bool attached = false;
};
// Filled through OCIAttrSet. The user name is kept for the log line of OCISessionBegin; of the
// password only the fact that one was set is kept.
struct Session : Handle {
    std::string user;
    bool password = false;
};
// Ties a server and a session together. Both pointers are borrowed from the caller's OCIAttrSet
// calls and are not freed with this handle, so the server must still exist when OCISessionBegin
// looks at it. OCIStmtExecute runs only while begun is true and a session is set.
struct Svc : Handle {
    Server* server = nullptr;
    Session* session = nullptr;
    bool begun = false;
};
// The bind and define members are the caller's own addresses, not copies. OCIStmtExecute reads the
// input and writes the result through them, so those variables must still be alive at execution.
// Preparing a new text leaves both as they were.
struct Stmt : Handle {
    std::string text;
    void* bind = nullptr;
    void* define = nullptr;
    sb4 define_size = 0;
};
struct Bind : Handle {};
struct Define : Handle {};

// The environment is read again at each use. Without ORACLE_HOME the files are looked for in the
// current directory.
std::string home() {
    const char* h = std::getenv("ORACLE_HOME");
    return h != nullptr ? h : ".";
}

// Opens, appends and closes for each line, so a line is already in the file when the call returns
// and another process can read the log while this one runs.
void log(const std::string& line) {
    std::ofstream(home() + "/oci.log", std::ios::app) << line << "\n";
}

// Ends a call that broke a rule: the caller returns this result directly, for example after
// logging "BAD OCIHandleAlloc: parent". No error handle is filled, so OCIErrorGet tells nothing
// about it.
sword bad(const char* call, const std::string& rule) {
    log(std::string("BAD ") + call + ": " + rule);
    return oci::kInvalidHandle;
}

// Read from disk on each use and not cached, so a change to the script takes effect at the next
// call in a running process. A missing file gives no lines, which means no scripted failures and
// the default status.
std::vector<std::string> script() {
    std::vector<std::string> lines;
    std::ifstream in(home() + "/oci.state");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The first line with the key wins. The "=" is part of the comparison, so a longer key that merely
// starts with this one does not match. A missing key and an empty value both come back as the
// empty string.
std::string value(const std::string& key) {
    for (const std::string& l : script())
        if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
    return "";
}

// The scripted failure of a statement, or 0.
int failure_of(const std::string& text) {
    // Lines are tried in script order and the first matching prefix decides. A match with code 0
    // therefore also ends the search, and lets the statement run even if a later line would fail
    // it.
    for (const std::string& l : script()) {
        if (l.rfind("fail=", 0) != 0) continue;
        // With "fail=942 insert into" the stream holds "942 insert into": the number is read
        // first, the blanks after it are skipped, and the rest of the line, inner blanks included,
        // is the prefix "insert into".
        std::istringstream in(l.substr(5));
        int code = 0;
        in >> code;
        std::string prefix;
        std::getline(in >> std::ws, prefix);
        // The comparison is case-sensitive. An empty prefix matches every statement, so a line
        // with only a number fails them all.
        if (text.rfind(prefix, 0) == 0) return code;
    }
    return 0;
}

// In-memory form of oci.table. It is loaded afresh for each execution that gets that far, so
// nothing is carried between statements except through the file.
struct Table {
    bool present = false;
    std::vector<int> rows;
};

Table load_table() {
    Table t;
    std::ifstream in(home() + "/oci.table");
    std::string first;
    // A missing or empty file, or any other first line, counts as a table that does not exist;
    // rows below such a line are ignored.
    if (!std::getline(in, first) || first != "present") return t;
    t.present = true;
    // Blank lines are skipped, and a line that does not start with a number becomes the row value
    // 0.
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) t.rows.push_back(std::atoi(l.c_str()));
    return t;
}

// Rewrites the whole file in the form load_table() reads. A create followed by an insert of 7
// leaves the lines "present" and "7"; a drop leaves just "absent".
void save_table(const Table& t) {
    std::ofstream out(home() + "/oci.table", std::ios::trunc);
    out << (t.present ? "present" : "absent") << "\n";
    for (int v : t.rows) out << v << "\n";
}

// Turns an opaque pointer from the caller into the concrete handle, or null if it is null, lacks
// the magic or carries another type. The type number is what makes the downcast right, so T and
// the type passed must belong together.
template <typename T>
T* as(const void* h, ub4 type) {
    auto* p = static_cast<Handle*>(const_cast<void*>(h));
    if (p == nullptr || p->magic != kMagic || p->type != type) return nullptr;
    return static_cast<T*>(p);
}

sword fail(Err* err, int code) {
    char text[128];
    std::snprintf(text, sizeof text, "ORA-%05d: stand-in error %d\n", code, code);
    err->code = code;
    err->text = text;
    return oci::kError;
}

}  // namespace

extern "C" {

// The visibility attribute keeps the entry points exported even in a build that hides symbols by
// default; the helpers above stay internal through the unnamed namespace.
__attribute__((visibility("default"))) sword OCIEnvCreate(OCIEnv** envp, ub4 mode, void* ctxp,
                                                          OCIMalloc m, OCIRealloc r, OCIFree f,
                                                          std::size_t xtra, void** usrmem) {
    log("OCIEnvCreate mode=" + std::to_string(mode));
    if (envp == nullptr || mode != oci::kDefault || ctxp != nullptr || m != nullptr ||
        r != nullptr || f != nullptr || xtra != 0 || usrmem != nullptr)
        return bad("OCIEnvCreate", "arguments");
    auto* e = new Env;
    // The tag must be set before the handle is given out, because OCIHandleAlloc accepts only a
    // parent that as() recognises as an environment.
    e->type = oci::kHtypeEnv;
    *envp = reinterpret_cast<OCIEnv*>(e);
    return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIHandleAlloc(const void* parent, void** out,
                                                            ub4 type, std::size_t xtra,
                                                            void** usrmem) {
    log("OCIHandleAlloc type=" + std::to_string(type));
    // The parent has to be the environment itself; a service context or server handle is refused
    // here.
    if (as<Env>(parent, oci::kHtypeEnv) == nullptr) return bad("OCIHandleAlloc", "parent");
    if (out == nullptr || xtra != 0 || usrmem != nullptr) return bad("OCIHandleAlloc", "arguments");
    Handle* h = nullptr;
    // Each type number gets its own struct, matching the as() calls in the other functions. A new
    // handle type needs a case here and one in OCIHandleFree.
    switch (type) {
        case oci::kHtypeError:
            h = new Err;
            break;
        case oci::kHtypeSvcctx:
            h = new Svc;
            break;
        case oci::kHtypeServer:
            h = new Server;
            break;
        case oci::kHtypeStmt:
            h = new Stmt;
            break;
        case oci::kHtypeSession:
            h = new Session;
            break;
        default:
            return bad("OCIHandleAlloc", "type");
    }
    h->type = type;
    *out = h;
    return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIHandleFree(void* handle, ub4 type) {
    log("OCIHandleFree type=" + std::to_string(type));
    auto* h = static_cast<Handle*>(handle);
    // The caller must name the type the handle was allocated with. A mismatch frees nothing.
    if (h == nullptr || h->magic != kMagic || h->type != type) return bad("OCIHandleFree", "type");
    h->magic = 0;
    // Deletes through the concrete type so that the strings in Err, Session and Stmt are destroyed
    // too. Bind and Define objects have no case because they are static and not from the heap.
    switch (type) {
        case oci::kHtypeEnv:
            delete static_cast<Env*>(h);
            break;
        case oci::kHtypeError:
            delete static_cast<Err*>(h);
            break;
        case oci::kHtypeSvcctx:
            delete static_cast<Svc*>(h);
            break;
        case oci::kHtypeServer:
            delete static_cast<Server*>(h);
            break;
        case oci::kHtypeStmt:
            delete static_cast<Stmt*>(h);
            break;
        case oci::kHtypeSession:
            delete static_cast<Session*>(h);
            break;
        default:
            break;
    }
    return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIStmtPrepare(OCIStmt* stmtp, OCIError* errhp,
                                                            const OraText* text, ub4 len,
                                                            ub4 language, ub4 mode) {
    auto* s = as<Stmt>(stmtp, oci::kHtypeStmt);
    if (s == nullptr || as<Err>(errhp, oci::kHtypeError) == nullptr)
        return bad("OCIStmtPrepare", "handles");
    // The text is taken up to its terminating zero, so that the length the caller claims can be
    // compared with the real one.
    const std::string t = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    log("OCIStmtPrepare len=" + std::to_string(len) + " text=" + t);
    // The length must leave out the terminating zero: "drop table x" has to come with 12, and 13
    // is refused.
    if (len != t.size() || language != oci::kNtvSyntax || mode != oci::kDefault)
        return bad("OCIStmtPrepare", "length, syntax or mode");
    s->text = t;
    return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIBindByPos(OCIStmt* stmtp, OCIBind** bindp,
                                                          OCIError* errhp, ub4 pos, void* valuep,
                                                          sb4 size, ub2 dty, void* indp, ub2* alenp,
                                                          ub2* rcodep, ub4 maxarr, ub4* curelep,
                                                          ub4 mode) {
    auto* s = as<Stmt>(stmtp, oci::kHtypeStmt);
    if (s == nullptr || as<Err>(errhp, oci::kHtypeError) == nullptr || bindp == nullptr)
        return bad("OCIBindByPos", "handles");
    log("OCIBindByPos pos=" + std::to_string(pos) + " size=" + std::to_string(size) +
        " dty=" + std::to_string(dty) + " text=" + s->text);
    // Just one shape is accepted: a single four-byte integer at position 1, with no indicator,
    // length or array arguments.
    if (pos != 1 || valuep == nullptr || size != 4 || dty != oci::kSqltInt || indp != nullptr ||
        alenp != nullptr || rcodep != nullptr || maxarr != 0 || curelep != nullptr ||
        mode != oci::kDefault)
        return bad("OCIBindByPos", "arguments");
    // Only the address is stored. The value is fetched at each execution, so the caller may change
    // the variable and execute again without a new bind.
    s->bind = valuep;
    // One static object serves as bind handle for all statements; the binding itself lives in the
    // statement. The caller has nothing to free.
    static Bind b;
    b.type = oci::kHtypeBind;
    *bindp = reinterpret_cast<OCIBind*>(&b);
    return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIDefineByPos(OCIStmt* stmtp, OCIDefine** defnp,
                                                            OCIError* errhp, ub4 pos, void* valuep,
                                                            sb4 size, ub2 dty, void* indp,
                                                            ub2* rlenp, ub2* rcodep, ub4 mode) {
    auto* s = as<Stmt>(stmtp, oci::kHtypeStmt);
    if (s == nullptr || as<Err>(errhp, oci::kHtypeError) == nullptr || defnp == nullptr)
        return bad("OCIDefineByPos", "handles");
    log("OCIDefineByPos pos=" + std::to_string(pos) + " size=" + std::to_string(size) +
        " dty=" + std::to_string(dty) + " text=" + s->text);
    // Two result shapes are allowed: a four-byte integer for the count and row queries, and a
    // 30-byte character buffer for the status query, whose copy in OCIStmtExecute is capped at the
    // same 30.
    const bool number = size == 4 && dty == oci::kSqltInt;
    const bool text = size == 30 && dty == oci::kSqltChr;
    if (pos != 1 || valuep == nullptr || !(number || text) || indp != nullptr || rlenp != nullptr ||
        rcodep != nullptr || mode != oci::kDefault)
        return bad("OCIDefineByPos", "arguments");
    s->define = valuep;
    s->define_size = size;
    static Define d;
    d.type = oci::kHtypeDefine;
    *defnp = reinterpret_cast<OCIDefine*>(&d);
    return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIServerAttach(OCIServer* srvhp, OCIError* errhp,
                                                             const OraText* link, sb4 len,
                                                             ub4 mode) {
    auto* srv = as<Server>(srvhp, oci::kHtypeServer);
    auto* err = as<Err>(errhp, oci::kHtypeError);
    if (srv == nullptr || err == nullptr) return bad("OCIServerAttach", "handles");
    const std::string l = link != nullptr ? reinterpret_cast<const char*>(link) : "";
    log("OCIServerAttach len=" + std::to_string(len) + " mode=" + std::to_string(mode) +
        " link=" + l);
    // A null link counts as the empty text and must then come with length 0.
    if (len != static_cast<sb4>(l.size()) || mode != oci::kDefault)
        return bad("OCIServerAttach", "length or mode");
    // With "attach=12541" in the script the call leaves here with that error and the server stays
    // unattached, so a following OCISessionBegin is refused as well.
    if (const std::string v = value("attach"); !v.empty()) return fail(err, std::atoi(v.c_str()));
    srv->attached = true;
    return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIServerDetach(OCIServer* srvhp, OCIError* errhp,
                                                             ub4 mode) {
    log("OCIServerDetach mode=" + std::to_string(mode));
    auto* srv = as<Server>(srvhp, oci::kHtypeServer);
    if (srv == nullptr || as<Err>(errhp, oci::kHtypeError) == nullptr || mode != oci::kDefault)
        return bad("OCIServerDetach", "arguments");
    srv->attached = false;
    return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIAttrSet(void* target, ub4 htype, void* attr,
                                                        ub4 size, ub4 attrtype, OCIError* errhp) {
    if (as<Err>(errhp, oci::kHtypeError) == nullptr) return bad("OCIAttrSet", "error handle");
    // Only a user name is written out with its value; for a password the log shows the attribute
    // number and size but not the text.
    log("OCIAttrSet htype=" + std::to_string(htype) + " attr=" + std::to_string(attrtype) +
        " size=" + std::to_string(size) +
        (attrtype == oci::kAttrUsername
             ? " value=" + std::string(static_cast<const char*>(attr), size)
             : ""));
    if (htype == oci::kHtypeSvcctx) {
        auto* svc = as<Svc>(target, oci::kHtypeSvcctx);
        if (svc == nullptr) return bad("OCIAttrSet", "service context");
        // The attribute is itself a handle, so its tag is checked before the pointer is stored. A
        // wrong handle falls through to the refusal below.
        if (attrtype == oci::kAttrServer && as<Server>(attr, oci::kHtypeServer) != nullptr) {
            svc->server = static_cast<Server*>(attr);
            return oci::kSuccess;
        }
        if (attrtype == oci::kAttrSession && as<Session>(attr, oci::kHtypeSession) != nullptr) {
            svc->session = static_cast<Session*>(attr);
            return oci::kSuccess;
        }
        return bad("OCIAttrSet", "service context attribute");
    }
    auto* ses = as<Session>(target, oci::kHtypeSession);
    if (htype != oci::kHtypeSession || ses == nullptr || attr == nullptr)
        return bad("OCIAttrSet", "target");
    const std::string v(static_cast<const char*>(attr), size);
    // Catches a size that includes the terminating zero: "scott" passed with 6 makes a string of
    // size 6 whose strlen is 5.
    if (v.size() != std::strlen(v.c_str())) return bad("OCIAttrSet", "length");
    if (attrtype == oci::kAttrUsername)
        ses->user = v;
    else if (attrtype == oci::kAttrPassword)
        ses->password = true;
    else
        return bad("OCIAttrSet", "session attribute");
    return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCISessionBegin(OCISvcCtx* svchp, OCIError* errhp,
                                                             OCISession* usrhp, ub4 cred,
                                                             ub4 mode) {
    auto* svc = as<Svc>(svchp, oci::kHtypeSvcctx);
    auto* err = as<Err>(errhp, oci::kHtypeError);
    auto* ses = as<Session>(usrhp, oci::kHtypeSession);
    if (svc == nullptr || err == nullptr || ses == nullptr)
        return bad("OCISessionBegin", "handles");
    log("OCISessionBegin cred=" + std::to_string(cred) + " mode=" + std::to_string(mode) +
        " user=" + ses->user);
    // This fixes the order of calls: the server must be set in the service context and attached,
    // and the password set on the session, before a session can begin. Besides the default mode
    // only SYSDBA is accepted.
    if (cred != oci::kCredRdbms || (mode != oci::kDefault && mode != oci::kSysdba) ||
        svc->server == nullptr || !svc->server->attached || !ses->password)
        return bad("OCISessionBegin", "arguments or state");
    // Looked at after the rule checks, so a scripted login failure does not hide a wrong call. The
    // context is not marked as begun.
    if (const std::string v = value("login"); !v.empty()) return fail(err, std::atoi(v.c_str()));
    svc->begun = true;
    return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCISessionEnd(OCISvcCtx* svchp, OCIError* errhp,
                                                           OCISession* usrhp, ub4 mode) {
    log("OCISessionEnd mode=" + std::to_string(mode));
    auto* svc = as<Svc>(svchp, oci::kHtypeSvcctx);
    if (svc == nullptr || as<Err>(errhp, oci::kHtypeError) == nullptr ||
        as<Session>(usrhp, oci::kHtypeSession) == nullptr || mode != oci::kDefault)
        return bad("OCISessionEnd", "arguments");
    // Statements executed on this context from now on fail with 1012 until a session begins again.
    svc->begun = false;
    return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIStmtExecute(OCISvcCtx* svchp, OCIStmt* stmtp,
                                                            OCIError* errhp, ub4 iters, ub4 rowoff,
                                                            const OCISnapshot* in, OCISnapshot* out,
                                                            ub4 mode) {
    auto* svc = as<Svc>(svchp, oci::kHtypeSvcctx);
    auto* s = as<Stmt>(stmtp, oci::kHtypeStmt);
    auto* err = as<Err>(errhp, oci::kHtypeError);
    if (svc == nullptr || s == nullptr || err == nullptr) return bad("OCIStmtExecute", "handles");
    log("OCIStmtExecute iters=" + std::to_string(iters) + " mode=" + std::to_string(mode) +
        " text=" + s->text);
    // Commit on success is the only mode accepted, which fits the table being written to disk at
    // the end of each changing statement.
    if (iters != 1 || rowoff != 0 || in != nullptr || out != nullptr ||
        mode != oci::kCommitOnSuccess)
        return bad("OCIStmtExecute", "arguments");
    // 1012 is Oracle's "not logged on". The session must also have been set as an attribute of the
    // context; passing it to OCISessionBegin does not do that.
    if (!svc->begun || svc->session == nullptr) return fail(err, 1012);
    // Scripted failures come before any work on the table, so a failed statement leaves oci.table
    // unchanged. The status query can be made to fail this way too.
    if (int code = failure_of(s->text); code != 0) return fail(err, code);
    const std::string& t = s->text;
    // Without a bind the value is 0.
    const int bound = s->bind != nullptr ? *static_cast<const int*>(s->bind) : 0;
    Table table = load_table();
    const bool query = t.rfind("select", 0) == 0;
    // Handled before the check for a missing table, since the instance status does not depend on
    // it. The same goes for "alter system" below, which succeeds without any effect.
    if (t.rfind("select status", 0) == 0) {
        std::string status = value("status");
        if (status.empty()) status = "OPEN,ACTIVE";
        // At most 30 bytes are copied and no terminating zero is added. The default answer fills
        // 11 bytes and leaves the rest of the caller's buffer as it was.
        std::memcpy(s->define, status.data(), std::min<std::size_t>(status.size(), 30));
        return oci::kSuccess;
    }
    if (t.rfind("alter system", 0) == 0) return oci::kSuccess;
    if (t.rfind("create table", 0) == 0) {
        // Create is the one table statement that needs the table to be absent, so it is dealt with
        // before the 942 check.
        if (table.present) return fail(err, 955);
        table.present = true;
        table.rows.clear();
        save_table(table);
        return oci::kSuccess;
    }
    // From here on the table must exist. Dropping an absent table thus gives 942 as well.
    if (!table.present) return fail(err, 942);
    if (t.rfind("drop table", 0) == 0) {
        table = Table{};
    } else if (t.rfind("insert into", 0) == 0) {
        // Nothing checks for an existing row: two inserts of 5 leave two rows, and the count query
        // then answers 2.
        table.rows.push_back(bound);
    } else if (t.rfind("update", 0) == 0) {
        // Any where clause in the text is disregarded and each row takes the bound value. With no
        // rows this still succeeds.
        for (int& v : table.rows) v = bound;
    } else if (t.rfind("select count(*)", 0) == 0) {
        *static_cast<int*>(s->define) = static_cast<int>(table.rows.size());
    } else if (query) {
        // Reached by selects other than status and count(*); the count has to be tested earlier
        // because it begins with "select" too. These queries answer with the first row only.
        if (table.rows.empty()) {
            // Called just to record 1403 in the error handle; its return value is dropped because
            // the caller must see OCI_NO_DATA and not a plain error.
            fail(err, 1403);
            return oci::kNoData;
        }
        *static_cast<int*>(s->define) = table.rows.front();
    } else {
        // The prefixes are lower case, so a statement written in capitals ends here too, and the
        // table is not saved.
        return bad("OCIStmtExecute", "statement");
    }
    // Reached after a drop, insert, update or successful query. Queries skip the write, so reading
    // never touches the file.
    if (!query) save_table(table);
    return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIErrorGet(void* handle, ub4 record,
                                                         OraText* sqlstate, sb4* code, OraText* buf,
                                                         ub4 size, ub4 type) {
    auto* err = as<Err>(handle, oci::kHtypeError);
    log("OCIErrorGet record=" + std::to_string(record) + " size=" + std::to_string(size) +
        " type=" + std::to_string(type));
    // The buffer must be given as exactly 1024 bytes and only record 1 may be asked for, so a
    // caller that walks further records gets a BAD line for the second.
    if (err == nullptr || record != 1 || sqlstate != nullptr || code == nullptr || buf == nullptr ||
        size != 1024 || type != oci::kHtypeError)
        return bad("OCIErrorGet", "arguments");
    // No failure has been recorded in this handle yet; code and buffer are left untouched.
    if (err->code == 0) return oci::kNoData;
    *code = err->code;
    // Copies with a terminating zero and never beyond the size given. Texts from fail() are at
    // most 127 characters, so they fit whole.
    std::snprintf(reinterpret_cast<char*>(buf), size, "%s", err->text.c_str());
    return oci::kSuccess;
}
}
