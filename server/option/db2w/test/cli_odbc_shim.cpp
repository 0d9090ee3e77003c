// The DB2 monitor's ten CLI entry points over unixODBC (libodbc.so.2), so that its real
// case runs against PostgreSQL through the PostgreSQL ODBC driver. Two differences are
// bridged: unixODBC refuses a connection handle of an environment without an ODBC
// version (HY010), which the DB2 CLI never asks for, so each new environment gets one;
// and PostgreSQL's SQLSTATEs of a missing and of an existing table (42P01, 42P07) are
// reported as the CLI reports them (42S02, 42S01). Each call's name is appended to the
// file "calls" beside the shim.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace {

using H = void*;
using S16 = std::int16_t;
using S32 = std::int32_t;

constexpr S32 kAttrOdbcVersion = 200;
constexpr long kOdbc3 = 3;

void* odbc() {
    static void* lib = dlopen("libodbc.so.2", RTLD_NOW | RTLD_LOCAL);
    return lib;
}

template <typename F>
F real(const char* name) {
    void* lib = odbc();
    return lib != nullptr ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
}

std::string dir() {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&dir), &info);
    std::string p = info.dli_fname != nullptr ? info.dli_fname : "./x";
    return p.substr(0, p.rfind('/') + 1);
}

void record(const char* name) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::ofstream(dir() + "calls", std::ios::app) << name << "\n";
}

#define FORWARD(name, type) \
    record(#name);          \
    static const auto f = real<type>(#name);

}  // namespace

extern "C" {

S16 SQLAllocHandle(S16 type, H parent, H* out) {
    FORWARD(SQLAllocHandle, S16(*)(S16, H, H*));
    if (f == nullptr) return -1;
    const S16 r = f(type, parent, out);
    if (type == 1 && (r == 0 || r == 1)) {
        static const auto set = real<S16 (*)(H, S32, H, S32)>("SQLSetEnvAttr");
        if (set == nullptr || set(*out, kAttrOdbcVersion, reinterpret_cast<H>(kOdbc3), 0) < 0)
            return -1;
    }
    return r;
}

S16 SQLConnect(H dbc, const unsigned char* dsn, S16 dsnlen, const unsigned char* user, S16 userlen,
               const unsigned char* pw, S16 pwlen) {
    FORWARD(SQLConnect, S16(*)(H, const unsigned char*, S16, const unsigned char*, S16,
                               const unsigned char*, S16));
    return f != nullptr ? f(dbc, dsn, dsnlen, user, userlen, pw, pwlen) : -1;
}

S16 SQLExecDirect(H stmt, const unsigned char* sql, S32 len) {
    FORWARD(SQLExecDirect, S16(*)(H, const unsigned char*, S32));
    return f != nullptr ? f(stmt, sql, len) : -1;
}

S16 SQLBindCol(H stmt, std::uint16_t column, S16 type, void* value, long buflen, long* ind) {
    FORWARD(SQLBindCol, S16(*)(H, std::uint16_t, S16, void*, long, long*));
    return f != nullptr ? f(stmt, column, type, value, buflen, ind) : -1;
}

S16 SQLFetch(H stmt) {
    FORWARD(SQLFetch, S16(*)(H));
    return f != nullptr ? f(stmt) : -1;
}

S16 SQLCloseCursor(H stmt) {
    FORWARD(SQLCloseCursor, S16(*)(H));
    return f != nullptr ? f(stmt) : -1;
}

S16 SQLGetDiagRec(S16 type, H h, S16 rec, unsigned char* state, S32* native, unsigned char* message,
                  S16 buflen, S16* textlen) {
    FORWARD(SQLGetDiagRec, S16(*)(S16, H, S16, unsigned char*, S32*, unsigned char*, S16, S16*));
    if (f == nullptr) return -1;
    const S16 r = f(type, h, rec, state, native, message, buflen, textlen);
    if ((r == 0 || r == 1) && state != nullptr) {
        char* s = reinterpret_cast<char*>(state);
        if (std::strcmp(s, "42P01") == 0) std::memcpy(s, "42S02", 6);
        if (std::strcmp(s, "42P07") == 0) std::memcpy(s, "42S01", 6);
    }
    return r;
}

S16 SQLDisconnect(H dbc) {
    FORWARD(SQLDisconnect, S16(*)(H));
    return f != nullptr ? f(dbc) : -1;
}

S16 SQLFreeHandle(S16 type, H h) {
    FORWARD(SQLFreeHandle, S16(*)(S16, H));
    return f != nullptr ? f(type, h) : -1;
}

S16 SQLCancel(H stmt) {
    FORWARD(SQLCancel, S16(*)(H));
    return f != nullptr ? f(stmt) : -1;
}

}  // extern "C"
