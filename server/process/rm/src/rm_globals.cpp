// Process-wide state of the resource monitor, shared by its threads.
#include "rm.h"

#include <mutex>

#include "moxxml_settings.h"

// Defines the variables the threads share and the two snapshots for settings and policy. Plain
// variables rely on the mutexes and on start-up order, whereas a snapshot is replaced as a whole
// by publishing and read through a shared pointer.
LOGLIB_OBJ* gprmlog = nullptr;
// Ticks per second; open_log replaces it with the system's rate.
long gtckconf = 100;
char grmhostname[256];
int grmhostpri;
RM_PARAM_INFO grmparam;
RM_MON_INFO* gprmmon_f = nullptr;
RM_MON_INFO* gprmmon_l = nullptr;
RM_AGENTPROC_INFO* agentinfo_f = nullptr;
RM_AGENTPROC_INFO* agentinfo_l = nullptr;
int grmagentnum = 0;
RM_THREAD_INFO* pgrmtd_agent = nullptr;
int grmgrpnum = 0;
RM_THREAD_INFO grmtd_pm, grmtd_nm, grmtd_rc, grmtd_elog;
pthread_attr_t grmtdattr_pm, grmtdattr_nm, grmtdattr_rc, grmtdattr_mon, grmtdattr_agent,
    grmtdattr_agentproc, grmtdattr_rec;
std::atomic<int> gbrmend{0};
std::atomic<int> gbrminit{0};
std::atomic<int> gbrmreactmid{0};
pthread_mutex_t grmnmmtx = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t grmnmcond = PTHREAD_COND_INITIALIZER;
int grmnmdone = 0;
pthread_mutex_t grmelogmtx = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t grmelogcond = PTHREAD_COND_INITIALIZER;
// Held while gbrmend is tested and acted on, so that a stop cannot slip in between.
pthread_mutex_t grmstopmtx = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t grmrecvmtx = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t grmcpbinmtx = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Publishes defaults on first use, so a reader gets a valid policy even before any configuration
// is loaded.
moxxml::Snapshot<RM_MYPOLICY_INFO>& published_policy() {
    static moxxml::Snapshot<RM_MYPOLICY_INFO> policy;
    static std::once_flag defaults;
    std::call_once(defaults, [] { policy.publish(RM_MYPOLICY_INFO{}); });
    return policy;
}

moxxml::Snapshot<RM_SETTINGS>& published_settings() {
    static moxxml::Snapshot<RM_SETTINGS> settings;
    static std::once_flag defaults;
    std::call_once(defaults, [] { settings.publish(RM_SETTINGS{}); });
    return settings;
}

}  // namespace

std::shared_ptr<const RM_SETTINGS> rm_settings() {
    return published_settings().get();
}

void rm_publish_settings(const RM_SETTINGS& settings) {
    published_settings().publish(settings);
}

// Hold the pointer while using its fields; separate calls may return different policies.
std::shared_ptr<const RM_MYPOLICY_INFO> rm_policy() {
    return published_policy().get();
}

void rm_publish_policy(const RM_MYPOLICY_INFO& policy) {
    published_policy().publish(policy);
}
