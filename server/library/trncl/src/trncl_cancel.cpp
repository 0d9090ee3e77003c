// Progress of the transfers, and the cancel that stops what runs on a connection: the
// socket is shut down so that the running exchange fails at once, the operation's thread
// is waited for, then the server is connected again. Nothing is sent to the server.
#include <sys/socket.h>
#include <unistd.h>

#include "trncl_op.h"

namespace {

void trncl_cancel_cleanup(void*) {
    int old = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
}

int progress_check(void* phdl, const double* pprogress, const char* func) {
    if (!trncl_initialized()) return TRNCL_RET_FAIL_NOTINITIALIZED;
    if (phdl == nullptr) {
        trncllog(1, __FILE__, __LINE__, func, "invalid parameter. (hdl=%p)", phdl);
        return TRNCL_RET_FAIL_PARAMETER;
    }
    if (pprogress == nullptr) {
        trncllog(1, __FILE__, __LINE__, func, "invalid parameter. (progress=%p)",
                 static_cast<const void*>(pprogress));
        return TRNCL_RET_FAIL_PARAMETER;
    }
    return 0;
}

pthread_t optid(PTRNCL_CONNECTION_INFO pcn) {
    pthread_mutex_lock(&pcn->tdinfo.procctlmutex);
    pthread_t tid = pcn->tdinfo.tid;
    pthread_mutex_unlock(&pcn->tdinfo.procctlmutex);
    return tid;
}

void sleep_ms(long ms) {
    struct timespec ts {
        ms / 1000, (ms % 1000) * 1000000L
    };
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace

int trncl_getprogress(void* phdl, double* pprogress) {
    if (int rc = progress_check(phdl, pprogress, __func__); rc != 0) return rc;
    *pprogress = trncl_get_progress(static_cast<PTRNCL_CONNECTION_INFO>(phdl));
    return 0;
}

int trncl_multi_getprogress(void* phdl, double* pprogress) {
    if (int rc = progress_check(phdl, pprogress, __func__); rc != 0) return rc;
    for (auto* cn = static_cast<PTRNCL_CONNECTION_INFO>(phdl); cn != nullptr; cn = cn->next)
        *pprogress++ = trncl_get_progress(cn);
    return 0;
}

int trncl_resetprogress(void* phdl) {
    if (int rc = trncl_op_check(phdl, __func__); rc != 0) return rc;
    auto* pcn = static_cast<PTRNCL_CONNECTION_INFO>(phdl);
    trncl_set_progress(pcn, 0.0);
    TRNCLLOG(4, "%s->%f%%", pcn->cnhost, 0.0);
    return 0;
}

int trncl_multi_resetprogress(void* phdl) {
    if (int rc = trncl_op_check(phdl, __func__); rc != 0) return rc;
    for (auto* cn = static_cast<PTRNCL_CONNECTION_INFO>(phdl); cn != nullptr; cn = cn->next) {
        trncl_set_progress(cn, 0.0);
        TRNCLLOG(4, "%s->%f%%", cn->cnhost, 0.0);
    }
    return 0;
}

int trncl_cancel(void* phdl) {
    if (int rc = trncl_op_check(phdl, __func__); rc != 0) return rc;
    auto* pcn = static_cast<PTRNCL_CONNECTION_INFO>(phdl);
    trncl_op_nocancel();
    int ret = 0;
    pthread_cleanup_push(trncl_cancel_cleanup, nullptr);
    pthread_mutex_t* mutex = &pcn->tdinfo.procctlmutex;
    pthread_mutex_lock(mutex);
    const pthread_t tid = pcn->tdinfo.tid;
    // A running worker owns status until it clears its id under this mutex, and sets it as
    // it ends; the idle connection starts again from 0.
    if (tid == 0) pcn->status = 0;
    const int sock = pcn->sock;
    if (sock >= 0) shutdown(sock, SHUT_RDWR);
    if (tid != 0) {
        // The worker clears its id under the mutex: it must not be held while waiting.
        pthread_mutex_unlock(mutex);
        sleep_ms(1000);
        while (optid(pcn) != 0) sleep_ms(500);
        trncl_join_background(pcn);
        pthread_mutex_lock(mutex);
        TRNCLLOG(4, "wait OK. (ret=%d host=%s sock=%d tid=%#lx)", 0, pcn->cnhost, sock,
                 static_cast<unsigned long>(tid));
    }
    pcn->tdinfo.tid = 0;
    // The old socket is closed only now, once no operation thread can still use its number.
    if (int rc = trncl_remake_connection(pcn); rc != 0) {
        pcn->status = TRANS_RES_STAT_FAIL_COMUNICATION;
        ret = TRNCL_RET_FAIL_COMUNICATION;
        TRNCLLOG(1, "trncl_remake_connection() failed. (ret=%d host=%s sock=%d)", rc, pcn->cnhost,
                 pcn->sock);
    }
    pthread_mutex_unlock(mutex);
    pthread_cleanup_pop(0);
    return ret;
}

int trncl_multi_cancel(void* phdl) {
    return trncl_op_multi(phdl, "cancel", trncl_op_thread<trncl_cancel>, TrnclMulti::cancel);
}
