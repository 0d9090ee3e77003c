// Public interface of libmoxxml: counted initialisation, argument checks and locking
// around the document store.
//
// Lock order: g_gate -> g_initmutex -> g_loadmutex. The library trace is opened and closed
// under g_gate only, never under the two store mutexes: opening it calls into libmoxlog,
// whose own initialisation calls back into this library.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include <pthread.h>

#include "moxtrace.h"
#include "moxxml_fork.h"
#include "moxxml_hold.h"
#include "xml_store.h"

namespace {

// Serialises access to the document store and counts its users. A typical call logs through
// FuncTrace, takes g_loadmutex, checks initialised() and hands the store's result to
// traced_result. The first xmllib_init goes through these same public calls to read its policies,
// so it holds g_gate and g_initmutex but must not hold g_loadmutex around them: a std::mutex
// cannot be locked twice by one thread. The last xmllib_term clears the trees and then closes the
// trace.
std::mutex g_gate;
std::mutex g_initmutex;  // xmlmutex
std::mutex g_loadmutex;  // xmlldmutex

// A process that forks without exec (the resource monitor's message-receive child) goes on
// with a copy of every lock: one that another thread held at the fork would never be
// released in the child. The three are taken before the fork, in their order, and released
// after it in both processes: by the log library when it is loaded (moxxml_fork.h), else
// by the handlers here.
void lock_for_fork() {
    g_gate.lock();
    g_initmutex.lock();
    g_loadmutex.lock();
}
void unlock_after_fork() {
    g_loadmutex.unlock();
    g_initmutex.unlock();
    g_gate.unlock();
}
// Set once a caller brackets its forks with moxxml_fork_lock and moxxml_fork_unlock. fork_prepare
// then leaves the mutexes alone, since locking them again on the same thread would hang.
std::atomic<bool> g_fork_by_caller{false};
std::atomic<bool> g_fork_locked{false};  // by fork_prepare, for the fork that follows
void fork_prepare() {
    const bool mine = !g_fork_by_caller.load(std::memory_order_acquire);
    if (mine) lock_for_fork();
    // The decision is stored so that fork_done releases exactly what this prepare step locked,
    // even if g_fork_by_caller changes in between.
    g_fork_locked.store(mine, std::memory_order_relaxed);
}
void fork_done() {
    if (g_fork_locked.load(std::memory_order_relaxed)) unlock_after_fork();
}
// The handlers are registered during static initialisation. fork_done serves parent and child
// alike, as each has its own copy of the locked mutexes to release.
[[maybe_unused]] const int g_fork_handlers = pthread_atfork(fork_prepare, fork_done, fork_done);
// Number of xmllib_init calls not yet matched by xmllib_term. It is atomic because xmllib_init
// changes it under g_initmutex while initialised() reads it under g_loadmutex.
std::atomic<int> g_initxml{0};  // _xml_initxml
// Taken from /root/all/charset during the first initialisation and handed to load_policy with each
// policy load.
char g_charset[128] = {};
const char* const kNoLogTypes[] = {"event", "log"};  // _xml_nologtype

// Callers create it before their lock_guard, so it is destroyed after it and the end line is
// written with g_loadmutex already released.
struct FuncTrace {
    const char* func;
    explicit FuncTrace(const char* f) : func(f) {
        if (traceopened()) trace(8, __FILE__, __LINE__, func, "=> %s() start", func);
    }
    ~FuncTrace() {
        if (traceopened()) trace(8, __FILE__, __LINE__, func, "<= %s() end", func);
    }
};

// The text must not be null. The limit leaves room for the terminator: the longest accepted text
// has kPathMax - 1 bytes.
bool too_long(const char* text) {
    return std::strlen(text) >= size_t(xmlstore::kPathMax);
}

// A policy type the loading calls accept; the trace names the caller.
int check_policy_type(const char* type, const char* caller) {
    if (!type) {
        trace4(1, __FILE__, __LINE__, caller, "type is null.");
        return MOX_XMLERR_OTHER;
    }
    if (too_long(type)) return MOX_XMLERR_INVALID_PATH;
    return MOX_XMLERR_SUCCESS;
}

bool check_path(const char* path) {
    if (!path) {
        trace4(1, __FILE__, __LINE__, __func__, "path is null.");
        return false;
    }
    if (!*path) {
        trace4(1, __FILE__, __LINE__, __func__, "path is empty.");
        return false;
    }
    if (too_long(path)) {
        trace4(1, __FILE__, __LINE__, __func__, "path is too long.");
        return false;
    }
    if (std::strncmp(path, "/root", 5) != 0) {
        trace4(1, __FILE__, __LINE__, __func__, "\"%s\" don't started by \"/root\".", path);
        return false;
    }
    // The empty path was refused above, so the index cannot fall below 0. "/root/" is refused
    // here, while "/root" passes.
    if (path[std::strlen(path) - 1] == '/') {
        trace4(1, __FILE__, __LINE__, __func__, "\"%s\" ended by \"/\".", path);
        return false;
    }
    return true;
}

// Call it with g_loadmutex held: xmllib_term lowers the count under that mutex, so a positive
// answer stays true until the caller unlocks.
bool initialised() {
    if (g_initxml > 0) return true;
    trace4(1, __FILE__, __LINE__, __func__, "not initialized.");
    return false;
}

// Passes rc through unchanged. The look-ups ask for level 8, because a missing value or a size
// query is an ordinary outcome for them.
int traced_result(const char* what, int rc, int level = 1) {
    if (rc != MOX_XMLERR_SUCCESS) {
        if (rc == MOX_XMLERR_NOTENOUGH_SIZE)
            trace4(level, __FILE__, __LINE__, __func__, "not enough size.");
        else
            trace4(level, __FILE__, __LINE__, __func__, "%s failed.(%d)", what, rc);
    }
    return rc;
}

// Undoes a first initialisation that failed part way.
int abandon_first_init(int rc) {
    // The policy calls have returned by now and released this mutex, so it can be taken here.
    // Setting the count back to 0 lets the next xmllib_init start from the beginning.
    std::lock_guard ld(g_loadmutex);
    xmlstore::clear_tree();
    g_initxml = 0;
    return rc;
}

}  // namespace

int xmllib_init(const char* type) {
    if (!type) return MOX_XMLERR_OTHER;
    if (too_long(type)) return MOX_XMLERR_INVALID_PATH;
    // The types in kNoLogTypes never open the library trace, whatever the cluster policy says.
    bool may_trace = true;
    for (const char* t : kNoLogTypes)
        if (std::strcmp(type, t) == 0) may_trace = false;

    // Held to the end of the function, so that the trace can be opened after g_initmutex is
    // released without another init or term slipping in between.
    std::lock_guard gate(g_gate);
    int trace_flag = 0;
    {
        std::lock_guard init(g_initmutex);
        // Later calls only raise the count; nothing is loaded again, and their type has no effect
        // beyond the argument checks.
        if (g_initxml > 0) {
            ++g_initxml;
            trace2(4, __FILE__, __LINE__, __func__, "unum(%d)", g_initxml.load());
            return MOX_XMLERR_SUCCESS;
        }
        // The count must be positive before the loading calls below, or initialised() would make
        // them refuse.
        g_initxml = 1;
        {
            // The inner block ends the hold on g_loadmutex, which xmllib_load_config takes again
            // right after it.
            char inspath[1024];
            xmlstore::get_inspath(inspath, sizeof inspath);
            std::lock_guard ld(g_loadmutex);
            xmlstore::internal_init(inspath);
        }
        // A configuration that fails to load does not stop the initialisation, unlike a policy;
        // the result only decides whether there is something to unload at the end.
        int config_rc = xmllib_load_config();
        if (int rc = xmllib_load_policy("log"); rc != 0) return abandon_first_init(rc);
        if (int rc = xmllib_load_policy("all"); rc != 0) return abandon_first_init(rc);
        std::memset(g_charset, 0, sizeof g_charset);
        int size = sizeof g_charset;
        if (xmllib_get_value("/root/all/charset", MOXXML_VALUE_STRING, g_charset, &size) != 0)
            std::memset(g_charset, 0, sizeof g_charset);
        // load_policy wants the charset, which is known only once "all" has been read, so "all" is
        // dropped and loaded a second time with it.
        xmllib_unload_policy("all");
        if (int rc = xmllib_load_policy("all"); rc != 0) return abandon_first_init(rc);
        if (int rc = xmllib_load_policy("cluster"); rc != 0) return abandon_first_init(rc);
        size = sizeof trace_flag;
        if (xmllib_get_value("/root/cluster/log/xml/init", MOXXML_VALUE_INT, &trace_flag, &size) !=
            0)
            trace_flag = 0;
        // "log" and the configuration were needed only during start-up; "all" and "cluster" stay
        // loaded for the callers.
        xmllib_unload_policy("log");
        if (config_rc == MOX_XMLERR_SUCCESS) xmllib_unload_config();
    }
    // g_initmutex is free from here on and only g_gate is still held, as opening the trace
    // requires.
    if (trace_flag != 0 && may_trace) {
        traceopen("xml", xmlstore::loglevel(), xmlstore::logsize(), nullptr);
        trace(8, __FILE__, __LINE__, __func__, "=> %s() start", __func__);
        trace2(4, __FILE__, __LINE__, __func__, "init(%s)", type);
    }
    trace2(4, __FILE__, __LINE__, __func__, "unum(%d)", 1);
    return MOX_XMLERR_SUCCESS;
}

int xmllib_term(void) {
    std::lock_guard gate(g_gate);
    bool last = false;
    {
        std::lock_guard init(g_initmutex);
        std::lock_guard ld(g_loadmutex);
        if (g_initxml <= 0) {
            trace4(1, __FILE__, __LINE__, __func__, "not initialized.");
            return MOX_XMLERR_NOT_INIT;
        }
        if (g_initxml == 1) {
            trace2(4, __FILE__, __LINE__, __func__, "last term!");
            xmlstore::clear_tree();
            // Only noted here: the trace is closed after the inner block has released both store
            // mutexes, with g_gate still held.
            last = true;
        }
        --g_initxml;
    }
    if (last) traceclose();
    return MOX_XMLERR_SUCCESS;
}

int xmllib_load_policy(const char* type) {
    FuncTrace ft(__func__);
    if (int rc = check_policy_type(type, __func__); rc != MOX_XMLERR_SUCCESS) return rc;
    std::lock_guard ld(g_loadmutex);
    if (!initialised()) return MOX_XMLERR_NOT_INIT;
    return traced_result("load_policy()", xmlstore::load_policy(type, g_charset));
}

int xmllib_unload_policy(const char* type) {
    FuncTrace ft(__func__);
    if (int rc = check_policy_type(type, __func__); rc != MOX_XMLERR_SUCCESS) return rc;
    std::lock_guard ld(g_loadmutex);
    if (!initialised()) return MOX_XMLERR_NOT_INIT;
    return traced_result("unload_policy()", xmlstore::unload_policy(type));
}

int xmllib_load_config(void) {
    FuncTrace ft(__func__);
    std::lock_guard ld(g_loadmutex);
    if (!initialised()) return MOX_XMLERR_NOT_INIT;
    return traced_result("load_config()", xmlstore::load_config(nullptr, nullptr));
}

int xmllib_unload_config(void) {
    FuncTrace ft(__func__);
    std::lock_guard ld(g_loadmutex);
    if (!initialised()) return MOX_XMLERR_NOT_INIT;
    return traced_result("unload_config()", xmlstore::unload_config(nullptr));
}

int xmllib_reload_config(void) {
    FuncTrace ft(__func__);
    std::lock_guard ld(g_loadmutex);
    if (!initialised()) return MOX_XMLERR_NOT_INIT;
    // The result is kept until the end, so a failed reload is still reported after the hold has
    // been renewed.
    const int rc = xmlstore::reload_config();
    // The caller's own reads see what it reloaded, even under a hold.
    if (xmlstore::config_held()) xmlstore::hold_config();
    return traced_result("reload_config()", rc);
}

int xmllib_load_parser(void) {
    FuncTrace ft(__func__);
    std::lock_guard ld(g_loadmutex);
    // Works before xmllib_init too, as it does not ask for initialised().
    return xmlstore::load_parser() ? MOX_XMLERR_SUCCESS : MOX_XMLERR_OTHER;
}

int xmllib_load_pathconfig(const char* path, MOXXML_XMLDOC** handle) {
    FuncTrace ft(__func__);
    if (!path) {
        trace4(1, __FILE__, __LINE__, __func__, "path is null.");
        return MOX_XMLERR_INVALID_PATH;
    }
    if (too_long(path)) return MOX_XMLERR_INVALID_PATH;
    std::lock_guard ld(g_loadmutex);
    if (!initialised()) return MOX_XMLERR_NOT_INIT;
    return traced_result("load_config()", xmlstore::load_config(path, handle));
}

int xmllib_unload_pathconfig(MOXXML_XMLDOC* handle) {
    FuncTrace ft(__func__);
    if (!handle) {
        trace4(1, __FILE__, __LINE__, __func__, "handle is null.");
        return MOX_XMLERR_INVALID_HANDLE;
    }
    std::lock_guard ld(g_loadmutex);
    if (!initialised()) return MOX_XMLERR_NOT_INIT;
    // Checked under the mutex, so that no other thread can unload the handle between the check and
    // its use.
    if (!xmlstore::valid_handle(handle)) return MOX_XMLERR_INVALID_HANDLE;
    return traced_result("unload_config()", xmlstore::unload_config(handle));
}

int xmllib_change_config(MOXXML_XMLDOC* handle) {
    FuncTrace ft(__func__);
    std::lock_guard ld(g_loadmutex);
    if (!initialised()) return MOX_XMLERR_NOT_INIT;
    // A null handle is let through to set_current; only a non-null one has to be valid.
    if (handle && !xmlstore::valid_handle(handle)) return MOX_XMLERR_INVALID_HANDLE;
    return traced_result("set_current()", xmlstore::set_current(handle));
}

int xmllib_get_value(const char* path, int type, void* value, int* size) {
    FuncTrace ft(__func__);
    std::lock_guard ld(g_loadmutex);
    if (!initialised()) return MOX_XMLERR_NOT_INIT;
    if (!check_path(path)) {
        trace4(1, __FILE__, __LINE__, __func__, "check_path() failed.");
        return MOX_XMLERR_INVALID_PATH;
    }
    return traced_result("get_value()", xmlstore::get_value(path, type, value, size), 8);
}

int xmllib_enum_value(const char* path, char* buf, int* size) {
    FuncTrace ft(__func__);
    std::lock_guard ld(g_loadmutex);
    if (!initialised()) return MOX_XMLERR_NOT_INIT;
    if (!check_path(path)) {
        trace4(1, __FILE__, __LINE__, __func__, "check_path() failed.");
        return MOX_XMLERR_INVALID_PATH;
    }
    return traced_result("enum_value()", xmlstore::enum_value(path, buf, size), 8);
}

int xmllib_get_srvsep_value(const char* server, const char* path, int type, void* value,
                            int* size) {
    FuncTrace ft(__func__);
    // Without a server name this is a plain look-up. A null path takes the same way and is refused
    // there by check_path.
    if (!server || !*server || !path) return xmllib_get_value(path, type, value, size);
    const char* params = std::strstr(path, "parameters");
    // The comparison with path comes first, so that params[-1] is never read before the start of
    // the string.
    if (!params || params == path || params[-1] != '/') {
        trace4(8, __FILE__, __LINE__, __func__, "It is not path srvsep can do.");
        return MOX_XMLERR_OTHER;
    }
    // Puts the server step in front of "parameters": for server "s2", "/root/parameters/x" becomes
    // "/root/server@s2/parameters/x".
    std::string srvpath(path, params - 1 - path);
    srvpath += "/server@";
    srvpath += server;
    srvpath += '/';
    srvpath += params;
    // A server path that no longer fits is refused with 6 and so falls back like one
    // that is not present.
    int rc = xmllib_get_value(srvpath.c_str(), type, value, size);
    // Other results, such as a buffer that is too small, go straight back. With a buffer given, a
    // path that was not found leaves *size alone, so the second look-up still sees the caller's
    // capacity. The two look-ups lock separately, and a reload may fall between them.
    if (rc != MOX_XMLERR_NOTEXIST_PATH && rc != MOX_XMLERR_INVALID_PATH) return rc;
    return xmllib_get_value(path, type, value, size);
}

int xmllib_get_installpath(char* buf, int size) {
    FuncTrace ft(__func__);
    return xmlstore::get_inspath(buf, size);
}

int xmllib_setlog(const char*) {
    return MOX_XMLERR_SUCCESS;
}

// Pair it with moxxml_fork_unlock on the same thread, around the fork. A thread that already holds
// one of the three mutexes must not call it.
void moxxml_fork_lock(void) {
    lock_for_fork();
}

void moxxml_fork_unlock(void) {
    unlock_after_fork();
}

// Nothing in this file clears the flag again, so from then on the caller has to lock around each
// of its forks.
void moxxml_fork_by_caller(void) {
    g_fork_by_caller.store(true, std::memory_order_release);
}

void moxxml_hold_config(void) {
    std::lock_guard ld(g_loadmutex);
    xmlstore::hold_config();
}

void moxxml_release_config(void) {
    std::lock_guard ld(g_loadmutex);
    xmlstore::release_config();
}
