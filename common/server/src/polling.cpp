// The polling thread answers "has anything changed?" ahead of time: every interval it takes
// a snapshot of the tree's names and states and asks the alert log, and raises the change
// counter on any difference. It pauses while no client is active, so an idle server makes
// no API requests. The edition probe at start settles the edition name and the mirror flag.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "apicl.h"
#include "pages.h"

std::atomic<int> g_treestat_flag{0};
std::atomic<clock_t> last_activity_ticks{0};

namespace {

pthread_t g_pthread{};
bool g_pthread_started = false;
int mirror_flag = 0;

struct Edition {
    const char* code;
    bool mirror;
};
// Known editions; the first of each kind is its canonical code.
const Edition kEditions[] = {{"standard", false}, {"replicator", true}};

void* polling(void* arg) {
    auto* counter = static_cast<std::atomic<int>*>(arg);
    char host[256] = {};
    bool have_host = false;
    while (isService == 1) {
        if (!have_host) {
            if (get_hostname(host, sizeof host) < 0) {
                WLOG(2, "Failed to get hostname with threadid = %ld. (flag=%d)",
                     static_cast<long>(pthread_self()), counter->load());
                host[0] = '\0';
            } else {
                have_host = true;
                WLOG(4, "Succeed to get hostname with threadid = %ld. (flag=%d)",
                     static_cast<long>(pthread_self()), counter->load());
            }
        }
        int changed = check_tree_stat(host);
        int alert = g_alert_init_flag == 0 ? check_is_update() : 0;
        if (changed != 0 || alert == 1) {
            int now = ++*counter;
            WLOG(32, "the stat of tree or alert has changed. (%d)", now);
        }
        int interval = g_conf.server_interval;
        bool paused = false;
        for (int waited = 0; isService == 1 && (paused || waited < interval);) {
            sleep(1);
            long last = static_cast<long>(last_activity_ticks.load());
            long now = static_cast<long>(mox_times());
            if (!paused) {
                if (now - last > (interval + 10) * 100L) {
                    WLOG(4, "Stop polling.(last ticks: %ld, current ticks: %ld)", last, now);
                    paused = true;
                } else {
                    ++waited;
                }
            } else if (now - last < interval * 100L) {
                WLOG(4, "Start polling.(last ticks: %ld, current ticks: %ld)", last, now);
                break;
            }
        }
    }
    WLOG(4, "Exit polling thread with isService = %d,threadid = %ld.", isService.load(),
         static_cast<long>(pthread_self()));
    return nullptr;
}

bool is_mirrorversion_check() {
    if (api_client_init("vuvadi") != 0) {
        WLOG(1, "apicl_init() failed");
        return false;
    }
    bool ok = false;
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname(%s...) failed", host);
    } else {
        MOX_MDAGENT_INFO info{};
        int size = sizeof info;
        int rc = apiclw_mdagentinfo_get(host, &info, &size);
        if (rc == 0) {
            WLOG(4, "Current edition is mirrordisk version.");
            ok = true;
        } else {
            WLOG(1, "apiclw_mdagentinfo_get() failed.host=%.65s,errorcode=0x%0x", host, rc);
        }
    }
    api_client_term("vuvadi");
    return ok;
}

std::string get_mox_edition(const char* host) {
    std::vector<char> buf(sizeof(MOX_SRV_INFO) +
                          static_cast<size_t>(std::max(g_conf.hbrmaxnum, 0)) *
                              sizeof(MOX_DEV_INFO));
    if (api_client_init("vuvadi") != 0) {
        WLOG(1, "apicl_init() failed");
        return {};
    }
    std::string edition;
    int size = static_cast<int>(buf.size());
    auto* rec = reinterpret_cast<MOX_SRV_INFO*>(buf.data());
    int rc = apiclw_srvinfo_get(host, host, rec, &size);
    if (rc != 0)
        WLOG(1, "apiclw_srvinfo_get() failed.host=%.65s,errorcode=0x%0x", host, rc);
    else
        edition = fld(rec->edition);
    api_client_term("vuvadi");
    return edition;
}

}  // namespace

int AlertTimeArrive() {
    WLOG(32, "Enter =>%s() ", __func__);
    if (g_conf.update_method == 1 || g_conf.dummy == 1 || g_conf.server_interval <= 0) return 0;
    int rc = pthread_create(&g_pthread, nullptr, polling, &g_treestat_flag);
    if (rc != 0) {
        WLOG(1, "pthread_create()=%d failed(%#x).", rc, errno);
        return rc;
    }
    g_pthread_started = true;
    WLOG(8, "Succeed to create the polling thread(id=%ld).", static_cast<long>(g_pthread));
    return 0;
}

void polling_join() {
    if (!g_pthread_started) return;
    pthread_join(g_pthread, nullptr);
    g_pthread_started = false;
}

void init_current_edition() {
    if (g_conf.edition.empty()) {
        char host[256] = {};
        if (get_hostname(host, sizeof host) < 0)
            WLOG(1, "get_hostname(%s...) failed", host);
        else
            g_conf.edition = get_mox_edition(host).substr(0, 15);
    }
    const Edition* known = nullptr;
    for (const Edition& e : kEditions)
        if (g_conf.edition == e.code) known = &e;
    if (!known) {
        bool mirror = is_mirrorversion_check();
        for (const Edition& e : kEditions)
            if (e.mirror == mirror) {
                g_conf.edition = e.code;
                break;
            }
    }
    // Mirror disks are offered whatever the edition.
    mirror_flag = 1;
}

int is_mirror_edition() {
    return mirror_flag;
}
