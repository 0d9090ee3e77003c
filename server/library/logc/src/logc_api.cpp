// The six calls of libmoxlogc, the settings read at initialisation, the session slots and
// the session thread that starts one worker per server and waits for them.
//
// A collection: logc_collect checks the records and the directory, starts a session thread
// and waits (5 s at most) until it has started every worker. The thread
// claims a slot, so its session number marks the records; after the workers ended it clears
// the marks and frees the slot. logc_cancel finds the session by the records' marks and
// raises the cancel flag of each worker, which sees it at its next poll.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cs.h"
#include "cs_format.h"
#include "cs_text.h"
#include "cs_worker.h"
#include "logc_int.h"
#include "moxxml.h"

// Serves the library's C calls from one process-wide settings block and a fixed table of session
// slots. logc_init fills both and logc_getnodelist caches the server list that the session thread
// later looks hosts up in, so a collection needs both calls first. logc_collect hands the caller's
// records to a session thread, whose workers write straight into them. logc_cancel reaches those
// workers only through the slot table. Where the cancel lock and the slot lock are held together,
// the cancel lock is taken first. Records must stay in memory until the session has cleared their
// marks.
LOGC_INFO gloginfo;

namespace {

std::atomic<bool> g_initialized{false};
bool g_trncl_owned = false;  // the library's trncl_initialize is to be undone
std::mutex g_init_lock;
// Held by logc_cancel through its whole wait, and by the session thread while it retires its slot,
// so the worker array outlives a cancel that walks it. The workers never take it and can therefore
// end while a cancel waits.
std::mutex g_cancel_lock;
std::mutex g_slot_lock;  // slot claims and releases
std::mutex g_node_lock;  // first fetch of the node list
std::vector<LOGC_SESSION_INFO> g_sessions;
// Raw bytes of the node list. gloginfo.ptrnode points into this buffer, so the buffer may be
// refilled or cleared only together with that pointer.
std::vector<char> g_nodebuf;

// The session threads: an ended one is joined at the next collection's start, the rest at
// logc_term, which runs only once no session holds a slot (a thread that has not claimed
// one by then finds none and ends at once). Never destroyed: a process may exit while a
// collection runs.
cs::WorkerSet& session_threads() {
    static cs::WorkerSet* set = new cs::WorkerSet;
    return *set;
}

// Handed from the starting caller to its session thread; shared, so that neither side
// frees it under the other.
struct LOGC_ARG_INFO {
    // Set to 1 once the loop over the servers is through, including those for which no worker
    // could be started; logc_collect polls it to know when to return.
    std::atomic<int> finit{0};
    // Set when the session thread is finished, also on the early exits that never set finit.
    // Without it logc_collect would wait its full time for a session that found no slot.
    std::atomic<bool> ended{false};
    char path[1024] = {};
    PLOGC_COLNODE_INFO pcn = nullptr;
};

// A null src is taken as an empty text. A cut is traced but not reported to the caller, so texts
// that must not be cut are measured before they come here.
void copy_text(char* dst, size_t cap, const char* src) {
    if (!cs::copy_field(dst, cap, src != nullptr ? src : ""))
        LOGC_TRACE(1, "text too long, cut to %zu. (%s)", cap - 1, src);
}

int read_int(const char* key, int* value) {
    int size = sizeof(int);
    const int rc = xmllib_get_value(key, MOXXML_VALUE_INT, value, &size);
    if (rc != 0) LOGC_TRACE(1, "xmllib_get_value(%s) failed(%#x).", key, rc);
    return rc;
}

int read_text(const char* key, char* value, int cap) {
    int size = cap;
    const int rc = xmllib_get_value(key, MOXXML_VALUE_STRING, value, &size);
    if (rc != 0) LOGC_TRACE(1, "xmllib_get_value(%s) failed(%#x).", key, rc);
    // Terminated at the last byte whatever the call returned, so the buffer can be traced or
    // formatted as a string.
    value[cap - 1] = '\0';
    return rc;
}

// The settings part of the initialisation; *stage counts what is to be unloaded.
int read_settings(int* stage) {
    // From here on a failure returns at once and leaves the cleaning up to the caller: stage is
    // raised only after a step succeeded. If the policy "logc" does not load, stage is 2, and
    // unload_settings(2) unloads "all" and ends the library.
    if (xmllib_init("logc") != 0) return LOGC_ERR_CONFIG;
    *stage = 1;
    for (const char* pol : {"all", "logc", "trncl"}) {
        if (xmllib_load_policy(pol) != 0) return LOGC_ERR_CONFIG;
        ++*stage;
    }
    if (xmllib_load_config() != 0) return LOGC_ERR_CONFIG;
    ++*stage;
    LOGC_INFO& g = gloginfo;
    if (read_int("/root/logc/log/level", &g.loglevel) != 0) return LOGC_ERR_CONFIG;
    if (read_int("/root/logc/log/size", &g.logsize) != 0) return LOGC_ERR_CONFIG;
    // The trace can open only here, since its level and size are settings themselves.
    traceopen("logc", g.loglevel, g.logsize, nullptr);
    if (read_int("/root/logc/rotatenum", &g.rotatenum) != 0) return LOGC_ERR_CONFIG;
    if (read_text("/root/logc/pattern", g.pattern, sizeof g.pattern) != 0) return LOGC_ERR_CONFIG;
    char inspath[1024] = {};
    if (read_text("/root/all/path", inspath, sizeof inspath) != 0) return LOGC_ERR_CONFIG;
    char dir[1024] = {};
    if (read_text("/root/logc/archive/path", dir, sizeof dir) != 0) return LOGC_ERR_CONFIG;
    // The two parts are joined without a separator, so the archive path setting must bring its own
    // slash: "/opt/x" and "/log" give "/opt/x/log". A result that does not fit fails the
    // initialisation instead of pointing at another directory.
    if (!cs::format_field(g.path, "%s%s", inspath, dir)) {
        LOGC_TRACE(1, "archive path over %zu characters (%s%s).", sizeof g.path - 1, inspath, dir);
        return LOGC_ERR_CONFIG;
    }
    if (read_text("/root/logc/archive/name", g.fname, sizeof g.fname) != 0) return LOGC_ERR_CONFIG;
    if (read_int("/root/logc/interval", &g.interval) != 0) return LOGC_ERR_CONFIG;
    if (read_int("/root/trncl/communication/response/timeout", &g.timeout) != 0)
        return LOGC_ERR_CONFIG;
    if (read_int("/root/logc/session", &g.sesnum) != 0) return LOGC_ERR_CONFIG;
    return 0;
}

// Undoes the steps in reverse order. The numbers match the order of loading in read_settings: 1
// library, 2 to 4 the policies, 5 the configuration. A policy added there shifts them here.
void unload_settings(int stage) {
    if (stage >= 5) xmllib_unload_config();
    if (stage >= 4) xmllib_unload_policy("trncl");
    if (stage >= 3) xmllib_unload_policy("logc");
    if (stage >= 2) xmllib_unload_policy("all");
    if (stage >= 1) xmllib_term();
}

// Gives the whole list one result, for failures that hit the session before any worker exists. A
// non-zero result is what marks a record as finished for the caller.
void set_results(PLOGC_COLNODE_INFO pcn, int result) {
    for (auto* p = pcn; p != nullptr; p = p->next) logc_set(p->result, result);
}

// Searches the cached list, which is empty until logc_getnodelist has fetched it; a collection
// started before that ends with LOGC_RES_UNKNOWN for its valid host names.
PTRNCL_NODE_INFO find_node(const char* host) {
    for (auto* nd = gloginfo.ptrnode; nd != nullptr; nd = nd->next)
        if (std::strncmp(nd->szhost, host, sizeof nd->szhost) == 0) return nd;
    return nullptr;
}

void session_main(std::shared_ptr<LOGC_ARG_INFO> arg) {
    LOGC_TRACE(4, "<< connect server >>");
    int svnum = 0;
    for (auto* p = arg->pcn; p != nullptr; p = p->next)
        LOGC_TRACE(4, "server%d:%s", svnum++, p->host);

    int slot = -1;
    {
        std::lock_guard lk(g_slot_lock);
        for (size_t i = 0; i < g_sessions.size(); ++i) {
            // Session number 0 means a free slot, so the number is the index plus one: slot 0 runs
            // session 1. Search and claim happen under one lock, otherwise two threads could take
            // the same slot.
            if (g_sessions[i].admin.sesno == 0) {
                slot = static_cast<int>(i);
                g_sessions[i].admin.sesno = slot + 1;  // claimed; the workers follow below
                g_sessions[i].svnum = svnum;
                break;
            }
        }
    }
    if (slot < 0) {
        LOGC_TRACE(1, "sessions are busy!");
        set_results(arg->pcn, LOGC_RES_BUSY);
        arg->ended = true;
        return;
    }
    const int sesno = slot + 1;
    // Written atomically because several session threads may get here at once. The value is that
    // of the latest session; logc_cancel uses the count kept in the slot.
    logc_set(gloginfo.svnum, svnum);
    std::unique_ptr<LOGC_CONNECT_INFO[]> workers;
    std::unique_ptr<LOGC_THREAD_INFO[]> threads;
    try {
        // make_unique zeroes the elements. A worker entry that is skipped below thus keeps a null
        // pcn, by which logc_cancel recognises it, and the cancel flags start lowered.
        workers = std::make_unique<LOGC_CONNECT_INFO[]>(static_cast<size_t>(svnum));
        threads = std::make_unique<LOGC_THREAD_INFO[]>(static_cast<size_t>(svnum));
    } catch (const std::bad_alloc&) {
        LOGC_TRACE(1, "memory allocation failed. (num=%d)", svnum);
        set_results(arg->pcn, LOGC_RES_UNKNOWN);
        std::lock_guard lk(g_slot_lock);
        // The slot was claimed before the allocation and must be given back here, or it would stay
        // taken and logc_term would refuse to end the library.
        g_sessions[static_cast<size_t>(slot)].admin.sesno = 0;
        arg->ended = true;
        return;
    }
    {
        std::lock_guard lk(g_slot_lock);
        // Published before any record is marked, so a cancel that finds a session number in a
        // record also finds the worker array.
        g_sessions[static_cast<size_t>(slot)].pcon = workers.get();
    }
    LOGC_TRACE(4, "<< log collect start (sesno:%d) >>", sesno);

    int i = 0;
    for (auto* p = arg->pcn; p != nullptr; p = p->next, ++i) {
        LOGC_THREAD_INFO& th = threads[static_cast<size_t>(i)];
        // Stays -1 for a server without a thread, which keeps the join loop from joining a pt that
        // was never filled in.
        th.ret = -1;
        if (!logc_valid_host(p->host)) {
            LOGC_TRACESV(p->host, 1, "invalid server name.");
            logc_set(p->result, LOGC_RES_INVALIDPARAM);
            // Only this server is given up; its result ends its record and the others go on. The
            // index still advances, so workers and records stay in step.
            continue;
        }
        PTRNCL_NODE_INFO nd = find_node(p->host);
        if (nd == nullptr) {
            LOGC_TRACE(1, "not exist in ptrnode. (sv:%s)", p->host);
            logc_set(p->result, LOGC_RES_UNKNOWN);
            continue;
        }
        LOGC_CONNECT_INFO& w = workers[static_cast<size_t>(i)];
        w.pcn = p;
        // A copy cut out of the chain: the worker connects with it and reads nstatus from it,
        // apart from the shared list and from other sessions using the same server.
        w.trnode = *nd;
        w.trnode.next = nullptr;
        copy_text(w.path, sizeof w.path, arg->path);
        // Marked before the thread starts, so the record can already be cancelled while its worker
        // runs.
        logc_set(p->admin.sesno, sesno);
        th.ret = pthread_create(&th.pt, nullptr, logc_worker, &w);
        if (th.ret != 0) {
            LOGC_TRACESV(p->host, 1, "pthread_create() failed. (ret=%d)", th.ret);
            logc_set(p->result, LOGC_RES_UNKNOWN);
        }
    }
    arg->finit = 1;

    // The workers hold pointers into the two arrays and into the records, so all started threads
    // must have ended before the slot is released and the arrays go out of scope.
    for (int k = 0; k < svnum; ++k) {
        LOGC_THREAD_INFO& th = threads[static_cast<size_t>(k)];
        if (th.ret == 0) pthread_join(th.pt, &th.thret);
    }
    LOGC_TRACE(4, "<< log collect end (sesno:%d) >>", sesno);
    // A cancel walks the slot's workers under its lock: never free them under it. The slot
    // is free before the records lose their mark, so a caller that saw its records
    // unmarked may end the library at once.
    {
        std::lock_guard ck(g_cancel_lock);
        std::lock_guard lk(g_slot_lock);
        g_sessions[static_cast<size_t>(slot)].pcon = nullptr;
        g_sessions[static_cast<size_t>(slot)].svnum = 0;
        g_sessions[static_cast<size_t>(slot)].admin.sesno = 0;
        for (auto* p = arg->pcn; p != nullptr; p = p->next) logc_set(p->admin.sesno, 0);
    }
    arg->ended = true;
}

}  // namespace

bool logc_valid_host(const char* host) {
    // The host field has 256 bytes. A length of 256 means that no terminator was found in it, and
    // such a name is refused before it is used as a string.
    const size_t len = strnlen(host, 256);
    return len < 256 && cs::plain_file_name(std::string_view(host, len));
}

int logc_init(const char* type) {
    // Cut, the type would be another collector's.
    if (type == nullptr || std::strlen(type) >= sizeof gloginfo.type) return LOGC_ERR_PARAM;
    std::lock_guard lk(g_init_lock);
    if (g_initialized) {
        LOGC_TRACE(2, "already initialized by \"%s\".", gloginfo.type);
        return LOGC_ERR_INITIALIZED;
    }
    // Drops whatever an earlier initialisation left, including its node pointer and server count.
    gloginfo = LOGC_INFO{};
    copy_text(gloginfo.type, sizeof gloginfo.type, type);
    int stage = 0;
    int ret = read_settings(&stage);
    if (ret == 0) {
        LOGC_INFO& g = gloginfo;
        // Milestones of a record's percentage: 2 when the worker starts, 5 connected, 30 archive
        // built, 95 archive transferred. 100 is written only after the disconnect. They must rise
        // in this order, since the transfer formula uses their distance.
        g.limit = LOGC_LIMIT{2, 5, 30, 95};
        LOGC_TRACE(4, "init by \"%s\".", g.type);
        LOGC_TRACE(4, "loglevel : %d", g.loglevel);
        LOGC_TRACE(4, "logsize  : %d", g.logsize);
        LOGC_TRACE(4, "rotatenum: %d", g.rotatenum);
        LOGC_TRACE(4, "pattern  : %s", g.pattern);
        LOGC_TRACE(4, "path     : %s", g.path);
        LOGC_TRACE(4, "fname    : %s", g.fname);
        LOGC_TRACE(4, "interval : %d", g.interval);
        LOGC_TRACE(4, "timeout  : %d", g.timeout);
        LOGC_TRACE(4, "session  : %d", g.sesnum);
        const int rc = trncl_initialize();
        // The process had already initialised the client for itself. That is accepted, but
        // logc_term must then leave it running for its owner.
        if (rc == TRNCL_RET_FAIL_INITIALIZED) {
            g_trncl_owned = false;
        } else if (rc != 0) {
            LOGC_TRACE(1, "trncl_initialize() failed(%#x).", rc);
            ret = LOGC_ERR_TRNCLINIT;
        } else {
            g_trncl_owned = true;
        }
    }
    if (ret == 0) {
        try {
            // The table keeps this size until logc_term. A setting of 0 or less gives no slots,
            // and logc_collect then answers LOGC_ERR_SESSIONBUSY.
            g_sessions.assign(static_cast<size_t>(gloginfo.sesnum > 0 ? gloginfo.sesnum : 0),
                              LOGC_SESSION_INFO{});
        } catch (const std::bad_alloc&) {
            ret = LOGC_ERR_RESOURCE;
        }
    }
    // Runs on success too: the values have been copied into gloginfo, so the XML library is no
    // longer needed.
    unload_settings(stage);
    if (ret != 0) {
        g_sessions.clear();
        if (g_trncl_owned) trncl_terminate();
        g_trncl_owned = false;
        LOGC_TRACE(1, "logc_init failed(%d).", ret);
        traceclose();
        return ret;
    }
    g_initialized = true;
    return 0;
}

int logc_term(const char* type) {
    if (type == nullptr) return LOGC_ERR_PARAM;
    if (!g_initialized) return LOGC_ERR_NOTINITIALIZED;
    std::lock_guard lk(g_init_lock);
    {
        std::lock_guard sl(g_slot_lock);
        for (const auto& s : g_sessions) {
            if (s.admin.sesno != 0) {
                LOGC_TRACE(1, "now using session:%d", s.admin.sesno);
                LOGC_TRACE(1, "can not term.");
                return LOGC_ERR_USING;
            }
        }
        // Emptied under the same lock as the check, so no thread can claim a slot between the two.
        g_sessions.clear();
    }
    // Joined before the client is terminated and the trace closed, because an ending session
    // thread still writes trace lines.
    session_threads().stop_and_join();
    if (g_trncl_owned) trncl_terminate();
    g_trncl_owned = false;
    {
        std::lock_guard nl(g_node_lock);
        g_nodebuf.clear();
        gloginfo.ptrnode = nullptr;
        gloginfo.defsvnum = 0;
    }
    LOGC_TRACE(4, "term by \"%s\".", type);
    g_initialized = false;
    traceclose();
    return 0;
}

int logc_getnodelist(PLOGC_COLNODE_INFO pcn, int* pnum) {
    if (pnum == nullptr) return LOGC_ERR_PARAM;
    if (!g_initialized) return LOGC_ERR_NOTINITIALIZED;
    std::lock_guard lk(g_node_lock);
    // Fetched once and kept until logc_term, so a server added to the cluster meanwhile does not
    // show up.
    if (gloginfo.ptrnode == nullptr) {
        int num = 0;
        int size = 0;
        // The first call, without a buffer, asks for the size; the second fills a buffer of that
        // size. TRNCL_RET_FAIL_SERVER does not stop either of them.
        int rc = trncl_getlocalnodelist(nullptr, nullptr, &num, &size);
        if (rc != 0 && rc != TRNCL_RET_FAIL_SERVER) {
            LOGC_TRACE(1, "trncl_getlocalnodelist() failed(%#x).", rc);
            return rc == TRNCL_RET_FAIL_NOTINITIALIZED ? LOGC_ERR_NOTINITIALIZED
                                                       : LOGC_ERR_NODELIST;
        }
        if (size <= 0) {
            LOGC_TRACE(1, "trncl_getlocalnodelist() size error.");
            return LOGC_ERR_NODELIST;
        }
        try {
            g_nodebuf.assign(static_cast<size_t>(size), 0);
        } catch (const std::bad_alloc&) {
            return LOGC_ERR_RESOURCE;
        }
        auto* nd = reinterpret_cast<PTRNCL_NODE_INFO>(g_nodebuf.data());
        rc = trncl_getlocalnodelist(nullptr, nd, &num, &size);
        if (rc != 0 && rc != TRNCL_RET_FAIL_SERVER) {
            LOGC_TRACE(1, "trncl_getlocalnodelist() failed(%#x).", rc);
            g_nodebuf.clear();
            return LOGC_ERR_NODELIST;
        }
        // A server without an interconnect address has no entry, though it is counted:
        // the records follow the entries held.
        int held = 0;
        // Walks the chain for the real count: with 4 servers counted and 3 entries, callers get 3
        // and must pass 3 back. The count would otherwise promise records that the loop below
        // never fills.
        for (auto* p = nd; p != nullptr; p = p->next) ++held;
        if (held != num) LOGC_TRACE(2, "node list holds %d of %d servers.", held, num);
        // Set only after the fetch has succeeded, so a failed one is tried again at the next call.
        gloginfo.ptrnode = nd;
        gloginfo.defsvnum = held;
    }
    if (pcn == nullptr) {
        *pnum = gloginfo.defsvnum;
        return 0;
    }
    if (*pnum != gloginfo.defsvnum) {
        LOGC_TRACE(1, "server num is invalid(%d/%d).", *pnum, gloginfo.defsvnum);
        return LOGC_ERR_PARAM;
    }
    int i = 0;
    for (auto* nd = gloginfo.ptrnode; nd != nullptr && i < *pnum; nd = nd->next, ++i) {
        LOGC_COLNODE_INFO& r = pcn[i];
        // Resets result, progress, phase and session mark, which also makes a used record ready
        // for another collection. It must therefore not be done to records of a running one.
        r = LOGC_COLNODE_INFO{};
        copy_text(r.host, sizeof r.host, nd->szhost);
        copy_text(r.opt.pattern, sizeof r.opt.pattern, gloginfo.pattern);
        r.opt.rotatenum = gloginfo.rotatenum;
        r.next = i + 1 < *pnum ? &pcn[i + 1] : nullptr;
    }
    return 0;
}

int logc_collect(PLOGC_COLNODE_INFO pcn, const char* ppath) {
    if (pcn == nullptr) return LOGC_ERR_PARAM;
    if (!g_initialized) return LOGC_ERR_NOTINITIALIZED;
    for (auto* p = pcn; p != nullptr; p = p->next) {
        // A completed record still has its last phase and is refused as well; it has to be filled
        // anew before it can be collected again.
        if (logc_get(p->procstatus) > LOGC_PROC_PREPARING) {
            LOGC_TRACE(1, "already running log collect!");
            return LOGC_ERR_RUNNING;
        }
        logc_set(p->procstatus, LOGC_PROC_CONNECTING);
        logc_set(p->progress, 0);
    }
    auto arg = std::make_shared<LOGC_ARG_INFO>();
    arg->pcn = pcn;
    if (ppath != nullptr && ppath[0] != '\0') {
        // A path of 1024 characters or more is refused, since a cut one would name another
        // directory. A relative one would depend on the process's working directory.
        if (ppath[0] != '/' || std::strlen(ppath) >= sizeof arg->path) {
            LOGC_TRACE(1, "invalid path. (path=%s)", ppath);
            return LOGC_ERR_MKDIR;
        }
        // 0755 with the caller's umask: root's archives are not for every user to change.
        const int rc = cs_mkdir_mode(ppath, 0755, nullptr);
        if (rc != CS_OK && rc != CS_EXIST) {
            LOGC_TRACE(1, "cs_mkdir(%s) failed(%d).", ppath, rc);
            return LOGC_ERR_MKDIR;
        }
        copy_text(arg->path, sizeof arg->path, ppath);
    } else {
        copy_text(arg->path, sizeof arg->path, gloginfo.path);
    }
    {
        std::lock_guard lk(g_slot_lock);
        bool free_slot = false;
        // Only an early answer: the slot is claimed later by the session thread. If another
        // collection takes the last one in between, this call returns 0 and the records end with
        // LOGC_RES_BUSY.
        for (const auto& s : g_sessions) free_slot = free_slot || s.admin.sesno == 0;
        if (!free_slot) {
            LOGC_TRACE(1, "not exist a enable session. (max:%d)", gloginfo.sesnum);
            LOGC_TRACE(1, "sessions are busy!");
            return LOGC_ERR_SESSIONBUSY;
        }
    }
    // The lambda holds its own reference to arg, so the thread can go on using it after this
    // function has returned.
    if (session_threads().start([arg](cs::Worker&) { session_main(arg); }) != 0) {
        LOGC_TRACE(1, "session thread could not start.");
        return LOGC_ERR_RESOURCE;
    }
    for (int n = 1; n <= 50; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (arg->finit != 0) {
            LOGC_TRACE(8, "collect thread initialized!");
            return 0;
        }
        // Returns 0 although the session may have failed as a whole; the reason is in the result
        // of the records.
        if (arg->ended) {
            LOGC_TRACE(8, "already collect thread ended!");
            return 0;
        }
        if (n % 10 == 0 && n < 50) LOGC_TRACE(4, "waiting for collect thread initialize...");
    }
    LOGC_TRACE(1, "collect thread timeout!");
    // The session thread is not stopped and still writes the records, so the caller must keep them
    // in memory after this return as well.
    return LOGC_ERR_THREADTIMEOUT;
}

// Transfers nothing, as the workers write the caller's records directly. The return value only
// tells a null pointer or an uninitialised library from a usable state.
int logc_getprogress(PLOGC_COLNODE_INFO pcn) {
    if (pcn == nullptr) return LOGC_ERR_PARAM;
    if (!g_initialized) return LOGC_ERR_NOTINITIALIZED;
    LOGC_TRACE(16, "<<< ENTER >>>");
    return 0;
}

int logc_cancel(PLOGC_COLNODE_INFO pcn) {
    if (pcn == nullptr) return LOGC_ERR_PARAM;
    if (!g_initialized) return LOGC_ERR_NOTINITIALIZED;
    std::lock_guard ck(g_cancel_lock);
    int sesno = 0;
    // The first marked record decides. Servers that got no worker carry no mark, so the search
    // goes past them.
    for (auto* p = pcn; p != nullptr && sesno == 0; p = p->next) sesno = logc_get(p->admin.sesno);
    if (sesno == 0) {
        LOGC_TRACE(1, "not connect with the session!(0)");
        return LOGC_ERR_NOTCONNECT;
    }
    LOGC_CONNECT_INFO* workers = nullptr;
    int svnum = 0;
    {
        std::lock_guard lk(g_slot_lock);
        for (const auto& s : g_sessions) {
            if (s.admin.sesno == sesno && s.pcon != nullptr) {
                workers = s.pcon;
                svnum = s.svnum;
            }
        }
    }
    if (workers == nullptr) {
        LOGC_TRACE(1, "invalid session number. (sesno=%d)", sesno);
        return LOGC_ERR_PARAM;
    }
    for (int i = 0; i < svnum; ++i) {
        const LOGC_CONNECT_INFO& w = workers[i];
        if (w.pcn == nullptr) continue;
        if (std::strncmp(pcn[i].host, w.pcn->host, sizeof pcn[i].host) != 0) {
            LOGC_TRACE(1, "invalid parameter(pcn).");
            return LOGC_ERR_PARAM;
        }
    }
    for (int i = 0; i < svnum; ++i) {
        LOGC_CONNECT_INFO& w = workers[i];
        if (w.pcn == nullptr) continue;
        // A server that has already failed keeps its own result instead of being turned into a
        // cancelled one.
        if (logc_get(w.result) != 0 || logc_get(w.pcn->result) != 0) continue;
        if (logc_get(w.pcn->procstatus) == LOGC_PROC_COMPLETION) {
            // This worker has made its last poll and would not read the flag any more. The result
            // is set here, so that the wait below can count the record.
            logc_set(w.pcn->result, LOGC_RES_CANCELED);
            LOGC_TRACE(4, "# complete to cancel! (sv:%s)", w.pcn->host);
        } else {
            logc_set(w.can.fcan, 1);
        }
    }
    LOGC_TRACE(4, "waiting for all server canceled...");
    // Seconds, as each round sleeps for one: a response timeout of 30 allows 90. This leaves a
    // worker time to finish a request in progress before it sees the flag.
    const int limit = gloginfo.timeout + 60;
    for (int waited = 0;; ++waited) {
        int done = 0;
        int n = 0;
        for (auto* p = pcn; p != nullptr && n < svnum; p = p->next, ++n)
            if (logc_get(p->result) != 0) ++done;
        if (done >= svnum) {
            LOGC_TRACE(4, "wait all server canceled exit!(waste time:%d)", waited);
            return 0;
        }
        if (waited >= limit) break;
        sleep(1);
    }
    LOGC_TRACE(1, "wait all server canceled timeout!");
    return 0;
}
