// Process-wide state of libmoxreg and the helpers its files share. regmutex guards regref,
// the lock list and the reset queue; it is never held during file work, and never together
// with a value file's flock.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <string>

#include "moxlog.h"
#include "moxreg.h"

// One entry of the lock list: a value this process has locked.
struct REG_LOCK_Q {
    char type[32];
    char rscname[32];
    char fname[1024];
    REG_LOCK_Q* pnext;
};

// Tells a waiting reset thread that its entry was cancelled.
struct RegResetSignal;

// One pending delayed reset. The thread works on its own copy; it finds its entry again by
// `seq`, never by name or address, so a cancelled-and-requeued value is not mistaken for it.
struct REG_RESET_Q {
    int rest;
    char type[32];
    char rscname[32];
    char fname[1024];
    int kind;
    int size;
    int nvalue;
    char cvalue[1024];
    REG_RESET_Q* pnext;
    uint64_t seq;
    std::shared_ptr<RegResetSignal> signal;
};

// One registry type of the policy and its values.
struct reg_rlist {
    char name[1024];
    char comment[1024];
    int kind;
    int brscname;
    int ivalue;
    char cvalue[1024];
    char path[1024];
    char fname[1024];
};
struct reg_tlist {
    char type[32];
    int regnum;
    reg_rlist* prlist;
};

extern "C" {
extern MOX_EXPORT int regref;
extern MOX_EXPORT char regroot[1024];
extern MOX_EXPORT REG_LOCK_Q plhead;
extern MOX_EXPORT REG_RESET_Q prhead;
extern MOX_EXPORT int typenum;
extern MOX_EXPORT int evttimeflag;
extern MOX_EXPORT pthread_mutex_t regmutex;
extern MOX_EXPORT pthread_mutex_t logmutex;
extern MOX_EXPORT LOGLIB_OBJ* phreglog;
}

MOX_API void reglog(int level, const char* src, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
MOX_API int reg_lock(void);
MOX_API void reg_unlock(void);

#define REGLOG_AT(func, level, ...) reglog((level), __FILE__, __LINE__, (func), __VA_ARGS__)
#define REGLOG(level, ...) REGLOG_AT(__func__, (level), __VA_ARGS__)
#define REG_ENTER(func, level) REGLOG_AT((func), (level), "<<< ENTER >>>")
#define REG_EXIT(func, level, rc) REGLOG_AT((func), (level), "<<< EXIT >>> : 0x%x", (rc))

namespace reg {

// Scoped library lock; a failed lock is logged and the caller goes on without it.
class Lock {
  public:
    Lock() : held_(reg_lock() == 0) {}
    ~Lock() { release(); }
    void release() {
        if (held_) reg_unlock();
        held_ = false;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    bool held_;
};

// Whether reg_init has been called (regref above 0, read under the library lock); logs
// "not initialize" for func when not.
bool initialised(const char* func);

// The configuration library for one call (logs for func): open_config gives 0 or
// REG_ERR_XMLINIT, a configuration that cannot be loaded is logged and ignored; close_config
// logs and ignores failures.
int open_config(const char* func, bool* config_loaded);
void close_config(const char* func, bool config_loaded);

// "NULL" for an absent name in log lines.
inline const char* shown(const char* s) {
    return s != nullptr ? s : "NULL";
}

// The registry name checks: lengths that fit the lists, and no escape from the registry.
bool valid_type(const char* type);
bool valid_object(const char* rscname);  // null and empty are valid (no object)
bool valid_fname(const char* fname);

// {regroot}/{type}[/{rsc}] and the value's file path.
std::string type_dir(const char* type);
std::string object_dir(const char* type, const char* rscname);
std::string value_path(const char* type, const char* rscname, const char* fname);
// Creates the type and object directories (6 on failure).
int make_dirs(const char* type, const char* rscname);

int loginit();
void logterm();

// Lock list.
REG_LOCK_Q* find_lockq(const char* type, const char* rscname, const char* fname);
int add_lockq(const char* type, const char* rscname, const char* fname);
void rm_lockq();

// Reset queue (callers hold the library lock).
bool cancel_resetq(const char* type, const char* rscname, const char* fname);
void rm_resetq();
// Joins the reset threads once the last term has cancelled their entries; called without
// the library's lock, which a thread finishing its write takes to remove its entry.
void join_reset_threads();

// Writes the value's file without any check (the file part of reg_set_value).
int set_value_in(const char* type, const char* rscname, const char* fname, int kind, int size,
                 const void* value);

// Matching of the lists: type and fname equal; rscname equal when given (null matches any).
bool names_match(const char* etype, const char* ersc, const char* efname, const char* type,
                 const char* rscname, const char* fname);

// The initial value the policy "reg" gives a value file, as the file holds it (logs for func).
int initial_content(const char* func, const char* type, const char* fname, int* kind,
                    std::string* content);

// Loads and frees the registry description list of the policy "reg".
int loadreg(reg_tlist** list);
void deletereg(reg_tlist* list);

}  // namespace reg
