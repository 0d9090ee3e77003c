// The log settings segment: one System V segment per server with the level, size and log
// type in force for every registered module type. The event daemon creates it (0644) and
// is its only writer; every other process attaches read-only, so no local user can
// silence or redirect the daemons' logging. Entries are read and written without locks
// (three aligned integers; a reader may see a change half done, and a new entry named
// before its level is set, which readers pass over while its level reads 0).
//
// Compiled into libmoxlog and, as its own copy, into moxevent.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cs_text.h"
#include "moxlog.h"
#include "shmlog.h"

namespace {

shm_log* g_addr = nullptr;
int g_shmid = -1;
int g_count = 0;
bool g_writable = false;
std::mutex g_mutex;  // shmlog_mutex
LOGLIB_OBJ* g_trace = nullptr;

void shmlog(int level, const char* func, int line, const char* fmt, ...) {
    if (!g_trace) return;
    va_list ap;
    va_start(ap, fmt);
    log_vtrace(g_trace, level, "src/shmlog", line, func, fmt, ap);
    va_end(ap);
}

#define SHMLOG_TRACE(level, ...) shmlog(level, __func__, __LINE__, __VA_ARGS__)

int leave(const char* func, int line, int rc) {
    shmlog(8, func, line, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(rc));
    return rc;
}
#define SHMLOG_RETURN(rc) return leave(__func__, __LINE__, (rc))

int shmlog_createkeyf(const char* inspath, const char* keyfile, std::string& keypath) {
    keypath = std::string(inspath) + "/" + SHMLOG_KEYDIR;
    struct stat st;
    if (stat(keypath.c_str(), &st) != 0) {
        if (mkdir(keypath.c_str(), 0755) != 0) {
            SHMLOG_TRACE(1, "mkdir(%s) failed(errno:%d)", keypath.c_str(), errno);
            return 12;
        }
        SHMLOG_TRACE(4, "key dir(%s) is created", keypath.c_str());
    } else {
        SHMLOG_TRACE(8, "key dir(%s) is exist", keypath.c_str());
    }
    keypath += "/";
    keypath += keyfile;
    int fd = open(keypath.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        close(fd);
        SHMLOG_TRACE(4, "key file(%s) is created", keypath.c_str());
    } else if (errno == EEXIST) {
        SHMLOG_TRACE(8, "key file(%s) is exist", keypath.c_str());
    } else {
        SHMLOG_TRACE(1, "open(%s) failed(errno:%d)", keypath.c_str(), errno);
        return 13;
    }
    return 0;
}

int make_key(const char* inspath, key_t& key) {
    std::string keypath;
    if (int rc = shmlog_createkeyf(inspath ? inspath : "", SHMLOG_KEYFILE, keypath); rc != 0) {
        SHMLOG_TRACE(1, "shmlog_createkeyf(%s,%s) failed(ret:%d)", inspath, SHMLOG_KEYFILE, rc);
        return SHMLOG_ERR_KEYFILE;
    }
    key = ftok(keypath.c_str(), SHMLOG_PROJID);
    if (key == -1) {
        SHMLOG_TRACE(1, "ftok() failed(errno:%d)", errno);
        return SHMLOG_ERR_FTOK;
    }
    return 0;
}

bool names(const shm_log_info& e, const char* type) {
    return e.type[0] && std::strncmp(e.type, type, SHMLOG_TYPE_LEN - 1) == 0;
}

// Every line a process writes asks for its type's entry, and a process writes under a few
// types only: the entries found last are looked at first (and read again, as another
// process may have rewritten the table), before the walk over up to 256 entries. The
// threads share the hints: one that reads a hint another is changing only walks.
std::atomic<int> g_hints[4] = {-1, -1, -1, -1};
std::atomic<unsigned> g_next_hint{0};

shm_log_info* find_type(const char* type) {
    const int max = std::min<int>(g_addr->maxtype, SHMLOG_MAXTYPE);
    for (const std::atomic<int>& hint : g_hints) {
        const int at = hint.load(std::memory_order_relaxed);
        if (at >= 0 && at < max && names(g_addr->loginfo[at], type)) return &g_addr->loginfo[at];
    }
    for (int i = 0; i < max; ++i) {
        if (names(g_addr->loginfo[i], type)) {
            const unsigned slot = g_next_hint.load(std::memory_order_relaxed);
            g_next_hint.store(slot + 1, std::memory_order_relaxed);
            g_hints[slot % 4].store(i, std::memory_order_relaxed);
            return &g_addr->loginfo[i];
        }
    }
    return nullptr;
}

}  // namespace

// Taken around a fork by libmoxlog's fork handler (log_lib.cpp), after its own lock.
void shmlog_fork_lock() {
    g_mutex.lock();
}
void shmlog_fork_unlock() {
    g_mutex.unlock();
}

int shmlog_create(LOGLIB_OBJ* trace, const char* instpath) {
    std::lock_guard lk(g_mutex);
    g_trace = trace;
    SHMLOG_TRACE(8, "<<< ENTER >>>");
    if (g_addr) {
        SHMLOG_TRACE(2, "already initialize");
        SHMLOG_RETURN(SHMLOG_SUCCESS);
    }
    key_t key;
    if (int rc = make_key(instpath, key); rc != 0) SHMLOG_RETURN(rc);
    bool created = false;
    int id = -1;
    for (int attempt = 0; attempt < 5 && id < 0; ++attempt) {
        id = shmget(key, sizeof(shm_log), IPC_CREAT | IPC_EXCL | SHMLOG_MODE);
        if (id >= 0) {
            created = true;
            break;
        }
        SHMLOG_TRACE(2, "shmget(create) failed(errno:%d)", errno);
        if (errno != EEXIST) SHMLOG_RETURN(SHMLOG_ERR_SHMGET);
        id = shmget(key, sizeof(shm_log), SHMLOG_MODE);
        if (id >= 0) break;
        SHMLOG_TRACE(1, "shmget(use) failed(errno:%d)", errno);
        if (errno != EIDRM) SHMLOG_RETURN(SHMLOG_ERR_SHMGET);
        sleep(1);
    }
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        SHMLOG_TRACE(1, "shmat() failed(errno:%d)", errno);
        if (id >= 0 && shmctl(id, IPC_RMID, nullptr) != 0)
            SHMLOG_TRACE(1, "shmctl(delete) failed(errno:%d)", errno);
        SHMLOG_RETURN(SHMLOG_ERR_SHMAT);
    }
    if (!created) {
        // A segment left by an older run may still be writable by everyone.
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) == 0 && (ds.shm_perm.mode & 0777) != SHMLOG_MODE) {
            ds.shm_perm.mode = (ds.shm_perm.mode & ~0777) | SHMLOG_MODE;
            shmctl(id, IPC_SET, &ds);
        }
    }
    g_addr = static_cast<shm_log*>(addr);
    g_shmid = id;
    g_writable = true;
    if (created) std::memset(g_addr, 0, sizeof *g_addr);
    g_addr->maxtype = SHMLOG_MAXTYPE;
    g_count = 0;
    SHMLOG_TRACE(4, "shared memory id : %d", id);
    SHMLOG_RETURN(SHMLOG_SUCCESS);
}

int shmlog_attach(LOGLIB_OBJ* trace, const char* instpath, void*) {
    std::lock_guard lk(g_mutex);
    g_trace = trace;
    SHMLOG_TRACE(8, "<<< ENTER >>>");
    if (g_addr) {
        ++g_count;
        SHMLOG_TRACE(2, "already initialize");
        SHMLOG_RETURN(SHMLOG_SUCCESS);
    }
    key_t key;
    if (int rc = make_key(instpath, key); rc != 0) SHMLOG_RETURN(rc);
    int id = shmget(key, sizeof(shm_log), 0);
    if (id < 0) {
        SHMLOG_TRACE(2, "shmget(use) failed(errno:%d)", errno);
        SHMLOG_RETURN(SHMLOG_ERR_SHMGET);
    }
    void* addr = shmat(id, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void*>(-1)) {
        SHMLOG_TRACE(1, "shmat() failed(errno:%d)", errno);
        SHMLOG_RETURN(SHMLOG_ERR_SHMAT);
    }
    g_addr = static_cast<shm_log*>(addr);
    g_shmid = id;
    g_writable = false;
    ++g_count;
    SHMLOG_RETURN(SHMLOG_SUCCESS);
}

int shmlog_detach(void) {
    std::lock_guard lk(g_mutex);
    SHMLOG_TRACE(8, "<<< ENTER >>>");
    if (!g_addr) {
        SHMLOG_TRACE(2, "not initialize");
        SHMLOG_RETURN(SHMLOG_ERR_NOTATTACHED);
    }
    if (g_count > 0) --g_count;
    if (g_count == 0) {
        shmdt(g_addr);
        g_addr = nullptr;
        g_shmid = -1;
        g_writable = false;
    }
    SHMLOG_RETURN(SHMLOG_SUCCESS);
}

int shmlog_delete(void) {
    std::lock_guard lk(g_mutex);
    SHMLOG_TRACE(8, "<<< ENTER >>>");
    if (!g_addr) {
        SHMLOG_TRACE(2, "not initialize");
        SHMLOG_RETURN(SHMLOG_ERR_NOTATTACHED);
    }
    shmdt(g_addr);
    if (shmctl(g_shmid, IPC_RMID, nullptr) != 0)
        SHMLOG_TRACE(1, "shmctl(delete) failed(errno:%d)", errno);
    g_addr = nullptr;
    g_shmid = -1;
    g_count = 0;
    g_writable = false;
    SHMLOG_RETURN(SHMLOG_SUCCESS);
}

int shmlog_setloginfo(const char* type, int level, int size, int logtype) {
    SHMLOG_TRACE(8, "<<< ENTER >>>");
    if (!g_addr) SHMLOG_RETURN(SHMLOG_ERR_NOTATTACHED);
    // A type cut to its field would share the entry of another type with the same start.
    if (!type || std::strlen(type) >= SHMLOG_TYPE_LEN || level < -1 || size < 0) {
        SHMLOG_TRACE(1, "invalid parameter");
        SHMLOG_RETURN(SHMLOG_ERR_PARAM);
    }
    if (!g_writable) {
        SHMLOG_TRACE(1, "read only");
        SHMLOG_RETURN(SHMLOG_ERR_READONLY);
    }
    shm_log_info* e = find_type(type);
    if (!e) {
        for (int i = 0; i < std::min<int>(g_addr->maxtype, SHMLOG_MAXTYPE) && !e; ++i)
            if (!g_addr->loginfo[i].type[0]) e = &g_addr->loginfo[i];
        if (!e) {
            SHMLOG_TRACE(1, "no space");
            SHMLOG_RETURN(SHMLOG_ERR_NOSPACE);
        }
        cs::copy_field(e->type, type);
    }
    if (level) e->level = level;
    if (size) e->size = size;
    if (logtype) e->logtype = logtype;
    SHMLOG_RETURN(SHMLOG_SUCCESS);
}

int shmlog_getloginfo(const char* type, int* level, int* size, int* logtype) {
    if (!g_addr) return SHMLOG_ERR_NOTATTACHED;
    if (!type || !level || !size || !logtype) {
        SHMLOG_TRACE(1, "invalid parameter");
        return SHMLOG_ERR_PARAM;
    }
    const shm_log_info* e = find_type(type);
    if (!e) {
        SHMLOG_TRACE(2, "not found(type:%s)", type);
        return SHMLOG_ERR_NOTFOUND;
    }
    *level = e->level;
    *size = e->size;
    *logtype = e->logtype;
    return SHMLOG_SUCCESS;
}

int shmlog_enumtype(char* buf, int* size) {
    SHMLOG_TRACE(8, "<<< ENTER >>>");
    if (!g_addr) SHMLOG_RETURN(SHMLOG_ERR_NOTATTACHED);
    if (!size) SHMLOG_RETURN(SHMLOG_ERR_PARAM);
    const int max = std::min<int>(g_addr->maxtype, SHMLOG_MAXTYPE);
    if (!buf) {
        int needed = 1;
        for (int i = 0; i < max; ++i) {
            const shm_log_info& e = g_addr->loginfo[i];
            if (e.type[0]) needed += int(strnlen(e.type, SHMLOG_TYPE_LEN - 1)) + 1;
        }
        *size = needed == 1 ? 2 : needed;
        SHMLOG_RETURN(SHMLOG_SUCCESS);
    }
    if (*size <= 1) SHMLOG_RETURN(SHMLOG_ERR_SMALLBUF);
    int used = 0;
    int room = *size;
    for (int i = 0; i < max; ++i) {
        const shm_log_info& e = g_addr->loginfo[i];
        if (!e.type[0]) continue;
        const int len = int(strnlen(e.type, SHMLOG_TYPE_LEN - 1));
        if (len + 2 > room) SHMLOG_RETURN(SHMLOG_ERR_SMALLBUF);
        std::memcpy(buf + used, e.type, len);
        buf[used + len] = '\0';
        used += len + 1;
        room -= len + 1;
    }
    buf[used++] = '\0';
    if (used == 1) buf[used++] = '\0';  // no type: two NULs
    *size = used;
    SHMLOG_RETURN(SHMLOG_SUCCESS);
}
