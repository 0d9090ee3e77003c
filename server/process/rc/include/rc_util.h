// Utilities of the control daemon (static library moxrcutil, also linked by the
// transaction server): string blocks, trimming, child processes through the shell,
// thread creation with the configured stack size and retries, and the error-log
// collection after an agent failed.
//
// A string block is non-empty NUL-terminated strings back to back followed by one more
// NUL; an empty block is two NUL bytes. The appending functions never grow the buffer.
//
// The library traces through the hook the linking program sets (rc_util_set_trace);
// without one it traces nothing.
#pragma once

#include <sys/types.h>
#include <atomic>

#include <pthread.h>

#include <cstdarg>

// Settings the utilities use; the daemon's settings check overwrites the defaults.
extern int rc_nomem_retry;
extern int rc_nomem_interval;
extern int rc_thread_stacksz;
extern char rc_elog_path[1024];
extern char rc_elog_arcpath[1024];
extern int rc_elog_rotate;
extern int rc_elog_pattern;
extern int rc_elog_reset;
// When the error log was last collected; resource threads collect it side by side.
extern std::atomic<unsigned int> rc_elog_clock;
extern int rc_tckconf;  // clock ticks a second, as sysconf tells at start

// Where the utilities' trace lines go: a line's level, its source place and its format
// with the arguments. Set once, before the program starts threads.
using RcUtilTrace = void (*)(int level, const char* file, int line, const char* func,
                             const char* fmt, va_list args);
void rc_util_set_trace(RcUtilTrace trace);

char* blkstrhead(char* block);
char* blkstrnext(char* str);
void blkstrcat(char* block, const char* str);
char* blkstrcmp(char* block, const char* str);
int blkstrnum(const char* block);
int blksize(const char* block);
void blkcpy(char* dst, const char* src);
char* blkenvalloc(void);
void blkenvfree(char* block);

int rc_cutspace(char* str);
void* rc_realloc(void* buf, int size);
void fdclose(void);
int prcfork(const char* cmd, const char* envblk, pid_t* pid);
int prcfork_siginit(const char* cmd, const char* envblk, pid_t* pid);
// prcfork with a program and its arguments (argv[0] the path, null-terminated) in place
// of a shell command line; a failed fork is retried 10 times, 1000 ms apart.
int prcfork_argv(const char* const* argv, const char* envblk, pid_t* pid);
int prckill(pid_t pid);
int rc_pthread_create(pthread_t* th, pthread_attr_t* attr, void* (*func)(void*), void* arg);
int rc_cmdelog(void);
// Joins the collections' threads; a collector still running is left to finish alone.
void rc_cmdelog_join(void);

// Whether `ticks` clock ticks have passed from `since` to `now`. The difference is taken
// unsigned, so the wrap of the tick counter between the two readings does no harm.
bool rc_ticks_passed(unsigned int now, unsigned int since, unsigned int ticks);

// Milliseconds of sleep that a signal does not cut short.
void rc_sleep_ms(int ms);
