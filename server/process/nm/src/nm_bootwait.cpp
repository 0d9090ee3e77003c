// Boot wait. Until the wait for the other servers is built, the boot wait ends at once the
// way a resumed one does: heartbeat programs start sending, the segment says the wait is
// over, and the control daemon gets the node-map change and the decision notices.
#include <signal.h>

#include "moxipc.h"
#include "nm.h"
#include "shmnm.h"

std::atomic<int> bstopbwait{0};

void* bootwait(void*) {
    pthread_mutex_lock(&g_nm.bmutex);
    pthread_cond_signal(&g_nm.bcond);
    pthread_mutex_unlock(&g_nm.bmutex);
    for (int i = 0; i < g_nm.typenum && !bstopbwait; ++i) {
        const nm_typelist& t = g_nm.ptypelist[i];
        int pid = t.pid;
        if (pid == 0) {
            if (t.exist) NMLOG(1, "not start(%s)?", t.type);
            continue;
        }
        NMLOG(4, "send SIGUSR2 -> TYPE:%s,PID:%d", t.type, pid);
        kill(pid, SIGUSR2);
    }
    if (int ret = shmnm_setwaitstat(1); ret != 0)
        NMLOG(1, "shmnm_setwaitstat(1) failed(ret:%d)", ret);
    g_nm.bwaiting = 0;
    if (!bstopbwait) {
        if (int ret = sem_set_nmchange(); ret != 0)
            NMLOG(1, "sem_set_nmchange() failed(ret:%d)", ret);
        if (int ret = sem_set_nmdecision(); ret != 0)
            NMLOG(1, "sem_set_nmdecision() failed(ret:%d)", ret);
    }
    NMLOG(8, "bootwait() exit");
    g_nm.bbwaitth = 0;
    return const_cast<char*>("0");
}
