// Thread registry: a daemon starts, observes and ends its worker threads through it,
// never cancelling a thread asynchronously.
//
// Every worker has a record (thread id, cancel request, its own cancel switch, one
// clean-up function, an event flag). Ending a thread is cooperative: the owner sets the
// request and waits; the thread sees it at its next cs_thread_testcancel, runs its
// clean-up function there, in its own thread, and returns. A request made while the
// record shows no running thread is dropped, so creators wait for the thread's start
// event before they may cancel it. Waits poll every 10 ms on the clock-tick counter.
//
// Results: 0 success, 1 null reference, 6 memory or unknown control, 11 at most 1024
// records or a pending request blocks the removal, 12 not registered, 14 time-out.
#pragma once

#include <pthread.h>

typedef struct LOGLIB_OBJ LOGLIB_OBJ;

typedef struct __cs_thread_info__ CS_THREAD_INFO;
typedef CS_THREAD_INFO* PCS_THREAD_INFO;
typedef void (*CS_THREAD_CANCELSTACK)(void* argv);

#define CS_THREAD_MAX 1024
#define CS_THREAD_CTRL_ADD 1
#define CS_THREAD_CTRL_DEL 2
#define CS_THREAD_CTRL_DELALL 5
#define CS_THREAD_ERR_REF 1
#define CS_THREAD_ERR_NOMEM 6
#define CS_THREAD_ERR_BUSY 11
#define CS_THREAD_ERR_NOTFOUND 12
#define CS_THREAD_ERR_TIMEOUT 14

#ifdef __cplusplus
extern "C" {
#endif

LOGLIB_OBJ* cs_thread_set_loghdl(LOGLIB_OBJ* hdl);
LOGLIB_OBJ* cs_thread_get_loghdl(void);

int cs_thread_add(PCS_THREAD_INFO* pref);
int cs_thread_del(PCS_THREAD_INFO pref);
int cs_thread_delall(void);
// ctrl 1 add (ptdinfo: PCS_THREAD_INFO*), 2 remove (ptdinfo: PCS_THREAD_INFO*), 5 remove all.
int cs_thread_ctrl(int ctrl, PCS_THREAD_INFO* ptdinfo);

pthread_t cs_thread_gettid(PCS_THREAD_INFO pref);
void cs_thread_settid(PCS_THREAD_INFO pref, pthread_t tid);
void cs_thread_enter(PCS_THREAD_INFO pref);
void cs_thread_exit(PCS_THREAD_INFO pref);

int cs_thread_setcancelstat(PCS_THREAD_INFO pref, int status, int* old_status);
int cs_thread_cancelstack_push(PCS_THREAD_INFO pref, CS_THREAD_CANCELSTACK cancelstack, void* argv);
int cs_thread_cancelstack_pop(PCS_THREAD_INFO pref, int execute);

int cs_thread_cancel(PCS_THREAD_INFO pref);
// timeout in microseconds; below one clock tick means no limit.
int cs_thread_cancelsync(PCS_THREAD_INFO pref, int timeout);
// 0: the thread is to end now (its clean-up has run); 1: it goes on.
int cs_thread_testcancel(PCS_THREAD_INFO pref);
int cs_thread_wait_thread(PCS_THREAD_INFO pref, int timeout);

void cs_thread_setevent(PCS_THREAD_INFO pref);
void cs_thread_resetevent(PCS_THREAD_INFO pref);
int cs_thread_waitevent(PCS_THREAD_INFO pref, int breset, int timeout);

#ifdef __cplusplus
}
#endif
