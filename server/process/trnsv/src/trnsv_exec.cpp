// Running configured commands and scripts for a connection: the command line split into an
// argument vector, one run as a child in its own process group with a priority increment
// and a time-out, killed as a whole when its connection goes away; and the exclusivity
// registries that keep an id from running for two connections at once (only ever tried).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>

#include "cs.h"
#include "cs_child.h"
#include "trnsv.h"

namespace {

// The ids that must not run twice at once, each with its mutex. The registry is shared by the
// connections, while who holds what is kept in each connection's own status list.
struct Registry {
    struct Entry {
        char id[32];
        std::mutex mutexobj;
    };
    // A std::mutex can be neither moved nor copied, and getat() hands out pointers into the list,
    // so a container that relocates its elements would not do.
    std::list<Entry> entries;  // filled at start-up only; never moves an entry

    // Cuts an id to 31 bytes plus the terminator. Duplicates are not refused; getat() then finds
    // the first one.
    int addtail(const char* id) {
        Entry& e = entries.emplace_back();
        std::memset(e.id, 0, sizeof e.id);
        std::memcpy(e.id, id, strnlen(id, sizeof e.id - 1));
        return 0;
    }
    Entry* getat(const char* id) {
        for (Entry& e : entries)
            if (std::strncmp(e.id, id, sizeof e.id) == 0) return &e;
        return nullptr;
    }
    // Builds a connection's status list with nstatus 0, not held, for each id. Ids added to the
    // registry later are absent from it, and acquire() lets those through without a lock, so fill
    // the registries first.
    std::vector<TRNSV_MUTEX_STATUS_INFO> stat_create() const {
        std::vector<TRNSV_MUTEX_STATUS_INFO> out;
        for (const Entry& e : entries) {
            TRNSV_MUTEX_STATUS_INFO s{};
            std::memcpy(s.id, e.id, sizeof s.id);
            out.push_back(s);
        }
        return out;
    }
};

Registry gexecmtx, gcscrmtx, gdscrmtx;

TRNSV_MUTEX_STATUS_INFO* stat_getat(std::vector<TRNSV_MUTEX_STATUS_INFO>& v, const char* id) {
    for (auto& s : v)
        if (std::strncmp(s.id, id, sizeof s.id) == 0) return &s;
    return nullptr;
}

// Unlocks whatever this connection still holds, for the case where it ends between an acquire and
// its release. A std::mutex must be unlocked by the thread that locked it, so this has to run on
// the connection's own thread.
void release(Registry& reg, std::vector<TRNSV_MUTEX_STATUS_INFO>& stats, TRNSV_CONNECT_INFO& cn) {
    for (auto& s : stats) {
        // -1 marks a lock held by this connection. Unlocking on any other value could unlock a
        // mutex that another connection holds.
        if (s.nstatus != -1) continue;
        if (Registry::Entry* e = reg.getat(s.id)) {
            e->mutexobj.unlock();
            s.nstatus = 0;
            TRNSVLOG(8, "exclusive released. (host=%s sock=%d id=%s)", cn.szhost, cn.sock, s.id);
        }
    }
}

}  // namespace

int trnsv_ref_execmutex_addtail(const char* id) {
    return gexecmtx.addtail(id);
}
int trnsv_ref_c_scrmutex_addtail(const char* id) {
    return gcscrmtx.addtail(id);
}
int trnsv_ref_d_scrmutex_addtail(const char* id) {
    return gdscrmtx.addtail(id);
}

// Call before the first acquire of a connection: replacing the lists while a lock is held would
// lose the -1 marks, and the mutexes would stay locked.
void trnsv_ref_stat_create(TRNSV_CONNECT_INFO& cn) {
    cn.execmutex = gexecmtx.stat_create();
    cn.cscrmutex = gcscrmtx.stat_create();
    cn.dscrmutex = gdscrmtx.stat_create();
}

namespace {

// Tries the lock of id in reg: 0 (taken, or id has no lock), 5 busy (also when this
// connection holds it already), 16.
int acquire(Registry& reg, std::vector<TRNSV_MUTEX_STATUS_INFO>& stats, TRNSV_CONNECT_INFO& cn,
            const char* id) {
    Registry::Entry* e = reg.getat(id);
    TRNSV_MUTEX_STATUS_INFO* s = stat_getat(stats, id);
    if (e == nullptr || s == nullptr) return 0;
    // The own status is looked at first because calling try_lock() on a std::mutex the same thread
    // already owns is undefined behaviour. A second acquire of the same id therefore reports busy
    // instead of nesting.
    if (s->nstatus == -1 || !e->mutexobj.try_lock()) {
        TRNSVLOG(2, "processing busy. (host=%s sock=%d id=%s errno=%d)", cn.szhost, cn.sock, id,
                 EBUSY);
        cn.nstatus = TRANS_RES_STAT_FAIL_BUSY;
        return TRNSV_BUSY;
    }
    TRNSVLOG(4, "exclusive processing. (host=%s sock=%d id=%s status=%d)", cn.szhost, cn.sock, id,
             -1);
    s->nstatus = -1;
    return 0;
}

// Does nothing when this connection does not hold the lock, so it may follow an acquire that
// returned 0 merely because the id has no lock.
void release_one(Registry& reg, std::vector<TRNSV_MUTEX_STATUS_INFO>& stats, const char* id) {
    TRNSV_MUTEX_STATUS_INFO* s = stat_getat(stats, id);
    Registry::Entry* e = reg.getat(id);
    if (s == nullptr || e == nullptr || s->nstatus != -1) return;
    e->mutexobj.unlock();
    s->nstatus = 0;
}

}  // namespace

int trnsv_execmutex_acquire(TRNSV_CONNECT_INFO& cn, const char* id) {
    return acquire(gexecmtx, cn.execmutex, cn, id);
}

void trnsv_execmutex_release(TRNSV_CONNECT_INFO& cn, const char* id) {
    release_one(gexecmtx, cn.execmutex, id);
}

int trnsv_c_scrmutex_acquire(TRNSV_CONNECT_INFO& cn, const char* id) {
    return acquire(gcscrmtx, cn.cscrmutex, cn, id);
}

void trnsv_c_scrmutex_release(TRNSV_CONNECT_INFO& cn, const char* id) {
    release_one(gcscrmtx, cn.cscrmutex, id);
}

int trnsv_d_scrmutex_acquire(TRNSV_CONNECT_INFO& cn, const char* id) {
    return acquire(gdscrmtx, cn.dscrmutex, cn, id);
}

void trnsv_d_scrmutex_release(TRNSV_CONNECT_INFO& cn, const char* id) {
    release_one(gdscrmtx, cn.dscrmutex, id);
}

// Repeating it is harmless, since release() sets each status it unlocks back to 0.
void trnsv_release_all_locks(TRNSV_CONNECT_INFO& cn) {
    release(gexecmtx, cn.execmutex, cn);
    release(gcscrmtx, cn.cscrmutex, cn);
    release(gdscrmtx, cn.dscrmutex, cn);
}

// Splits the line in place: spaces become terminators and argv points into line, so line must
// outlive argv. Only the space separates, and there is no quoting. "ls  -l" gives "ls" and "-l"
// with a count of 2. No closing null pointer is added.
int trnsv_parse_argv(char* line, std::vector<char*>* argv, int capacity, int* count) {
    argv->clear();
    *count = 0;
    const size_t len = strnlen(line, 256);
    // The longest accepted line has 255 characters; at 256 the call fails with argv empty and the
    // line untouched.
    if (len >= 256) {
        TRNSVLOG(1, "invalid length. (len=%zu)", len);
        return TRNSV_SYSTEM;
    }
    char* p = line;
    while (*p != '\0') {
        while (*p == ' ') *p++ = '\0';
        if (*p == '\0') break;
        // Two places of the capacity stay unused: a capacity of 10 allows 8 arguments. When a
        // ninth turns up the call fails, with the first 8 left in argv and counted.
        if (static_cast<int>(argv->size()) >= capacity - 2) {
            TRNSVLOG(1, "argc over maximum. (max=%d num=%d)", capacity - 2,
                     static_cast<int>(argv->size()) + 1);
            *count = static_cast<int>(argv->size());
            return TRNSV_SYSTEM;
        }
        argv->push_back(p);
        while (*p != '\0' && *p != ' ') ++p;
    }
    *count = static_cast<int>(argv->size());
    return 0;
}

// The return value tells whether the run itself came off, and stat how the command ended: its exit
// value, 98 for a time-out, 99 when there is no proper exit value. Look at the return value first,
// because a cancel leaves stat at 0.
int trnsv_execmd(const std::string& path, const std::vector<std::string>& argv, int timeout,
                 int* stat, int prio, TRNSV_CONNECT_INFO& cn) {
    *stat = 0;
    for (const std::string& a : argv) TRNSVLOG(8, "argv: %s", a.c_str());
    if (access(path.c_str(), X_OK) != 0) {
        TRNSVLOG(1, "access() failed. (host=%s sock=%d path=%s errno=%d)", cn.szhost, cn.sock,
                 path.c_str(), errno);
        *stat = 99;
        return TRNSV_SYSTEM;
    }
    cs::ChildSpec spec;
    spec.path = path;
    spec.argv = argv;
    spec.exec_failed_status = 99;
    spec.own_process_group = true;  // a time-out or a cancel kills what it started too
    spec.nice_increment = prio;
    int err = 0;
    bool exec_failed = false;
    auto child = cs::Child::start(spec, &err, &exec_failed);
    if (!child) {
        *stat = 99;
        // A program that could not be executed counts as a run that ended with status 99, hence
        // the return of 0. A failed fork is an error of the server and returns TRNSV_SYSTEM.
        if (exec_failed) {
            TRNSVLOG(1, "execv() failed. (path=%s errno=%d)", path.c_str(), err);
            TRNSVLOG(1, "NG(%d). (%s)", 99, path.c_str());
            return 0;
        }
        TRNSVLOG(1, "fork() failed. (host=%s sock=%d errno=%d)", cn.szhost, cn.sock, err);
        return TRNSV_SYSTEM;
    }
    using Clock = std::chrono::steady_clock;
    // The steady clock keeps the time-out independent of changes to the system time.
    const auto start = Clock::now();
    for (;;) {
        // Ends as soon as the child does; looks at the connection and the clock every 10 ms.
        if (auto done = child->poll_for(std::chrono::milliseconds(10))) {
            // A child that has ended is reported before cancel and time-out are looked at, so a
            // result that arrives in the same round wins over both.
            switch (done->end) {
                case cs::ChildEnd::exited:
                    *stat = done->value;
                    if (done->value != 0)
                        TRNSVLOG(1, "NG(%d). (%s)", done->value, path.c_str());
                    else
                        TRNSVLOG(4, "OK. (%s)", path.c_str());
                    break;
                case cs::ChildEnd::signalled:
                    *stat = 99;
                    TRNSVLOG(1, "term signal. (%s)", path.c_str());
                    if (done->core_dumped) TRNSVLOG(1, "core dumped. (%s)", path.c_str());
                    break;
                case cs::ChildEnd::wait_failed:
                    *stat = 99;
                    TRNSVLOG(1, "waitpid() failed. (host=%s sock=%d errno=%d)", cn.szhost, cn.sock,
                             done->value);
                    break;
                default:
                    *stat = 99;
                    TRNSVLOG(1, "unable to get status. (%s)", path.c_str());
                    break;
            }
            return 0;
        }
        if (cn.bcancel) {
            // SIGKILL cannot be caught, so the wait() that follows does not depend on the
            // command's cooperation; it reaps the child, which would otherwise stay behind as a
            // zombie.
            child->kill(SIGKILL);
            child->wait();
            TRNSVLOG(1, "canceled. (%s)", path.c_str());
            return TRNSV_CLOSED;
        }
        // A timeout of 0 or below means no limit. With 5, the command is killed in the first round
        // that finds more than 5 seconds gone.
        if (timeout > 0 && Clock::now() - start > std::chrono::seconds(timeout)) {
            child->kill(SIGKILL);
            child->wait();
            *stat = 98;
            TRNSVLOG(1, "timeout. (%s)", path.c_str());
            return TRNSV_TIMEOUT;
        }
    }
}

// Creates the first free numbered directory below base and writes its path back into base: with 0
// and 1 present in "/tmp/w", base becomes "/tmp/w/2". size is the whole buffer, terminator
// included, and base is unchanged on failure.
int trnsv_make_unusedir(char* base, size_t size) {
    std::string b = base;
    const char* sep = !b.empty() && b.back() == '/' ? "" : "/";
    for (int n = 0; n < 2147483647; ++n) {
        std::string path = b + sep + std::to_string(n);
        // Creating the directory is itself the test for a free number. Checking first and creating
        // afterwards would let two callers pick the same one.
        int rc = cs_mkdir(path.c_str(), gtrnsvloghdl);
        if (rc == CS_OK) {
            if (path.size() >= size) return TRNSV_SYSTEM;
            std::memset(base, 0, size);
            std::memcpy(base, path.data(), path.size());
            return 0;
        }
        // Only an existing name moves on to the next number; another error, such as a missing
        // parent, would just repeat for each number.
        if (rc != CS_EXIST) {
            TRNSVLOG(1, "cs_mkdir() failed. (path=%s ret=%d)", path.c_str(), rc);
            return TRNSV_SYSTEM;
        }
    }
    TRNSVLOG(1, "maximum was exceeded. (path=%s)", base);
    return TRNSV_SYSTEM;
}
