// Error-log collection: when a supervised process ends badly, the collection script runs
// in a detached thread of its own; the caller waits briefly for the thread to start it.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cs_child.h"
#include "cs_text.h"
#include "pm.h"

namespace {

std::vector<std::string> elog_arguments() {
    std::vector<std::string> args = {std::string(cs::program_name(g_pm.elogpath)),
                                     "-t",
                                     "pm",
                                     "-o",
                                     g_pm.arcpath,
                                     "-r",
                                     std::to_string(g_pm.elogrot)};
    if (g_pm.elogpat & 1) args.emplace_back("-l");
    if (g_pm.elogpat & 2) args.emplace_back("-d");
    if (g_pm.elogpat & 4) args.emplace_back("-c");
    return args;
}

void signal_caller() {
    pthread_mutex_lock(&g_pm.amutex);
    pthread_cond_signal(&g_pm.acond);
    pthread_mutex_unlock(&g_pm.amutex);
}

void* cmdelogth(void*) {
    cs::ChildSpec spec;
    spec.path = g_pm.elogpath;
    spec.argv = elog_arguments();
    int error = 0;
    auto child = cs::Child::start(spec, &error);
    if (!child) {
        if (error == EAGAIN || error == ENOMEM) {
            PMLOG(1, "fork(%s) failed(errno:%d)", spec.path.c_str(), error);
        } else {
            PMLOG(1, "execlp(%s) failed(errno:%d)", spec.path.c_str(), error);
        }
        signal_caller();
        return nullptr;
    }
    PMLOG(4, "ELOG: fork(%s) OK(pid:%d)", spec.path.c_str(), child->pid());
    pid_t pid = child->pid();
    signal_caller();
    cs::ChildResult result = child->wait();
    PMLOG(4, "ELOG: waitpid(pid:%d) OK(stat:0x%08x)", pid, result.wait_status);
    return nullptr;
}

}  // namespace

int cmdelog() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 11;
    setstacksz(&attr);
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        PMLOG(2, "pthread_attr_setdetachstate() failed");
    }
    pthread_mutex_lock(&g_pm.amutex);
    pthread_t thread;
    int ret = pthread_create(&thread, &attr, cmdelogth, nullptr);
    pthread_attr_destroy(&attr);
    if (ret != 0) {
        PMLOG(1, "pthread_create(cmdelogth) failed(ret:%d,errno:%d)", ret, errno);
        pthread_mutex_unlock(&g_pm.amutex);
        return 11;
    }
    for (int i = 0; i < 3; ++i) {
        struct timespec until {};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 1;
        if (pthread_cond_timedwait(&g_pm.acond, &g_pm.amutex, &until) == 0) {
            PMLOG(8, "cmdelog thread initialized");
            break;
        }
        PMLOG(8, "waiting cmdelog thread initialize");
    }
    pthread_mutex_unlock(&g_pm.amutex);
    return 0;
}
