// The network-partition request: the reason and the request time go into the node-manager
// segment head, the resolution semaphore is posted and the answer (reason 6) polled for up
// to 60 seconds. A request left unanswered ends this server through the process manager.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "moxipc.h"
#include "moxxml.h"
#include "nm.h"
#include "shmnm.h"

namespace {

constexpr int polls = 600;
constexpr auto poll_step = std::chrono::milliseconds(100);

const char* reason_name(int reason) {
    switch (reason) {
        case NP_START_CLUSTER:
            return "START_CLUSTER";
        case NP_SERVER_DOWN:
            return "SERVER_DOWN";
        case NP_STOP_RESOURCE:
            return "STOP_RESOURCE";
        default:
            return "UNKNOWN";
    }
}

void act_on_failure(int reason, bool timeout) {
    const char* text = timeout ? "NP resolution was timeout." : "NP resolution was failed.";
    switch (reason) {
        case NP_SERVER_DOWN:
            NMLOG(1,
                  timeout ? "TIMEOUT: SERVER_DOWN -> shutdown" : "ERROR: SERVER_DOWN -> shutdown");
            nm_event(nm_ev::server_shut_down, g_nm.myname, text);
            post_pm_action(NM_ACT_HALT);
            break;
        case NP_START_CLUSTER:
            NMLOG(1, timeout ? "TIMEOUT: START_CLUSTER -> stop" : "ERROR: START_CLUSTER -> stop");
            nm_event(nm_ev::cluster_stopped, text);
            post_pm_action(NM_ACT_STOP);
            break;
        case NP_STOP_RESOURCE:
            if (timeout) {
                int pid = g_nm.npprocpid;
                NMLOG(1, "TIMEOUT: STOP_RESOURCE -> kill npproc(%d)", pid);
                if (pid != 0 && kill(pid, SIGKILL) != 0)
                    NMLOG(1, "kill npproc(%d) failed -> ignore", pid);
                g_nm.npprocpid = 0;
                if (int ret = shmnm_setnppid(0); ret != 0)
                    NMLOG(1, "shmcm_setnppid(0) failed(ret:%d)", ret);
            } else {
                NMLOG(1, "ERROR: STOP_RESOURCE -> ignore(npproc exited?)");
            }
            break;
        default:
            if (timeout)
                NMLOG(1, "TIMEOUT: rsn(%d) -> ignore", reason);
            else
                NMLOG(1, "ERROR: rsn(%d) -> ignore(npproc exited?)", reason);
    }
}

}  // namespace

int actnpresolve(int reason) {
    if (g_nm.npprocpid == 0) {
        NMLOG(4, "npproc not exist?");
        return 0;
    }
    const clock_t now = xmllib_times(nullptr);
    const bool locked = pthread_mutex_lock(&g_nm.npresolvemtx) == 0;
    int result = 0;
    if (int ret = shmnm_setnpinfo(reason, now, nullptr); ret != 0) {
        NMLOG(1, "shmnm_setnpinfo(%d) failed(ret:%d)", reason, ret);
        result = 33;
    } else if ((ret = sem_set_npresolve()) != 0) {
        NMLOG(1, "sem_set_npresolve(%d) failed(ret:%d)", reason, ret);
        shmnm_setnpinfo(0, now, nullptr);
        result = 33;
    } else {
        NMLOG(4, "NPRESOLVE: start(nprsn:%d,nowcl:0x%08x)", reason, static_cast<unsigned>(now));
        int answer = reason;
        bool early = false;
        for (int i = 0; i < polls; ++i) {
            if (g_nm.bexitth) {
                NMLOG(4, "bexitth flag is TRUE");
                result = 35;
                early = true;
                break;
            }
            if (g_nm.npprocpid == 0) {
                NMLOG(1, "npproc abnormal exit?");
                early = true;
                break;
            }
            if (int r = shmnm_getnpinfo(&answer, nullptr, nullptr); r != 0)
                NMLOG(1, "shmnm_getnpinfo() failed(ret:%d)", r);
            else if (answer == NP_DONE)
                break;
            std::this_thread::sleep_for(poll_step);
        }
        if (answer == NP_DONE) {
            NMLOG(4, "SUCCESS: np resolve complete");
            result = 0;
        } else if (g_nm.bexitth || checkstop() != 0) {
            NMLOG(4, "CANCEL(stop seq): np resolve stop");
            result = 0;
        } else if (early && g_nm.npprocpid != 0) {
            NMLOG(4, "UNKNOWN(ignore): np resolve complete");
            result = 0;
        } else {
            const bool timeout = g_nm.npprocpid != 0;
            if (timeout)
                NMLOG(1, "np resolve timeout(nprsn:%d)", reason);
            else
                NMLOG(1, "npproc does not exist?(nprsn:%d)", reason);
            NMLOG(8, "request %s failed", reason_name(reason));
            act_on_failure(reason, timeout);
            result = 36;
        }
    }
    if (locked) pthread_mutex_unlock(&g_nm.npresolvemtx);
    return result;
}
