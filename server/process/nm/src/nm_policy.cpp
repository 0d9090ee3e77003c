// The node manager's own policy values: heartbeat timing, supervision of its processes,
// boot-wait limits, thread stack size and the health check, each checked against its limit.
#include <cstdio>

#include "moxipc.h"
#include "moxxml.h"
#include "nm.h"
#include "shmnm.h"

namespace {

constexpr int min_stack = 16384;

// Reads an optional integer: the default when it cannot be read.
int read_or(const char* key, int fallback) {
    int value = 0;
    int ret = nm_get_int(key, &value);
    if (ret != 0) {
        NMLOG(8, "xmllib_get_value(%s) failed(ret:%d)", key, ret);
        return fallback;
    }
    return value;
}

// A value below 1 is replaced by its default and logged under the setting's name.
int at_least_one(const char* key, int fallback, const char* name) {
    int value = read_or(key, fallback);
    if (value < 1) {
        NMLOG(2, "invalid %s (%d) -> use %d", name, value, fallback);
        value = fallback;
    }
    return value;
}

void stamp_health_check() {
    if (g_nm.pol.hchkuse == 0) return;
    int now = static_cast<int>(xmllib_times(nullptr));
    if (int ret = shmcm_sethealthcheck("nm", now); ret != 0)
        NMLOG(2, "shmcm_sethealthcheck() failed(ret:%d). ignore.", ret);
    if (int ret = shmnm_sethealthcheck("nm", now); ret != 0)
        NMLOG(2, "shmnm_sethealthcheck() failed(ret:%d). ignore.", ret);
}

}  // namespace

int bootwait_time(int wboot, int hbint, int minhbratio, int minwboot, int limwboot) {
    const int by_ratio = (hbint / 1000) * minhbratio;
    if (wboot == 0) {
        int value = by_ratio;
        NMLOG(4, "boot wait time(%d,use %d)", 0, value);
        if (value <= minwboot) {
            NMLOG(2, "boot wait time(%d,use %d)", value, minwboot);
            value = minwboot;
        } else if (value >= limwboot) {
            NMLOG(2, "boot wait time(%d,use %d)", value, limwboot);
            value = limwboot;
        }
        return value;
    }
    if (wboot >= by_ratio || wboot > minwboot) {
        NMLOG(4, "boot wait time(use %d)", wboot);
        return wboot;
    }
    NMLOG(2, "boot wait time(%d,use %d)", wboot, minwboot);
    return minwboot;
}

int loadmypol(nm_typelist* types, int ntypes) {
    nm_policy& p = g_nm.pol;
    for (int i = 0; i < ntypes; ++i) {
        types[i].recover = 4;
        types[i].retry = 5;
    }
    p.wboot = 300;
    if (int ret = xmllib_load_policy("nm"); ret != 0) {
        NMLOG(1, "xmllib_load_policy(nm) failed(ret:%d)", ret);
        return 12;
    }
    p.mismatch = read_or("/root/cluster/heartbeat/mismatch", 0);
    for (auto [key, dest] : {std::pair{"/root/cluster/heartbeat/timeout", &p.hbto},
                             std::pair{"/root/cluster/heartbeat/interval", &p.hbint}}) {
        if (int ret = nm_get_int(key, dest); ret != 0) {
            NMLOG(1, "xmllib_get_value(%s) failed(ret:%d)", key, ret);
            xmllib_unload_policy("nm");
            return 11;
        }
    }
    p.initwait = read_or("/root/nm/watch/initwait", 30);
    p.recover = read_or("/root/nm/watch/recover", 4);
    p.retry = read_or("/root/nm/watch/retry", 5);
    if (p.retry < 0) {
        NMLOG(2, "invalid retry count(%d) -> use 0", p.retry);
        p.retry = 0;
    }
    p.retryover = read_or("/root/nm/watch/retryover", 1);
    p.minwboot = at_least_one("/root/nm/bootwait/min", 30, "minwboot");
    p.limwboot = at_least_one("/root/nm/bootwait/limit", 60, "limwboot");
    p.minhbratio = at_least_one("/root/nm/bootwait/ratio", 8, "minhbratio");
    p.sigratio = at_least_one("/root/nm/bootwait/sigratio", 5, "sigratio");
    p.waitratio = at_least_one("/root/nm/bootwait/waitratio", 2, "waitratio");
    p.wboot = read_or("/root/cluster/bootwait", 300);
    if (p.wboot < 0) {
        NMLOG(2, "invalid boot wait time(%d,use %d)", p.wboot, 300);
        p.wboot = 300;
    }
    p.notifyint = at_least_one("/root/nm/bootwait/notifyint", 5, "notifyint");
    p.thstacksz = read_or("/root/nm/thread/stacksize", 0);
    if (p.thstacksz < 0) {
        NMLOG(2, "invalid thstacksz (%d) -> use 0", p.thstacksz);
        p.thstacksz = 0;
    } else if (p.thstacksz > 0 && p.thstacksz < min_stack) {
        NMLOG(2, "under minimum thstacksz (%d) -> use %d", p.thstacksz, min_stack);
        p.thstacksz = min_stack;
    }
    p.wboot = bootwait_time(p.wboot, p.hbint, p.minhbratio, p.minwboot, p.limwboot);
    xmllib_unload_policy("nm");

    if (int ret = shmnm_sethbinfo(p.hbto, p.hbint, p.mismatch); ret != 0)
        NMLOG(1, "shmnm_sethbinfo(%d,%d,%d) failed(ret:%d)", p.hbto, p.hbint, p.mismatch, ret);
    for (int i = 0; i < ntypes; ++i) {
        types[i].initwait = p.initwait;
        types[i].recover = p.recover;
        types[i].retry = p.retry;
        types[i].retryover = p.retryover;
    }
    p.npprecover = p.recover;
    p.nppretry = p.retry;
    p.nppretryover = p.retryover;
    NMLOG(4, "boot wait time:%d sec", p.wboot);
    NMLOG(4, "hbto:%d msec,hbint:%d msec,mismatch:%d", p.hbto, p.hbint, p.mismatch);
    NMLOG(4, "initwait:%d sec,recover:%d,retry:%d,retryover:%d", p.initwait, p.recover, p.retry,
          p.retryover);
    NMLOG(4, "notifyint:%d,thstacksz:%d", p.notifyint, p.thstacksz);
    NMLOG(4, "minwboot:%d,limwboot:%d,minhbratio:%d,sigratio:%d,waitratio:%d", p.minwboot,
          p.limwboot, p.minhbratio, p.sigratio, p.waitratio);

    // The health-check keys live in the cluster policy, which stays loaded.
    p.hchkuse = read_or("/root/cluster/healthcheck/use", 1);
    p.hchkintv = read_or("/root/cluster/healthcheck/interval", 60);
    if (p.hchkintv < 1) {
        NMLOG(2, "invalid hchkintv(%d):change to %d", p.hchkintv, 60);
        p.hchkintv = 60;
    }
    stamp_health_check();
    return 0;
}
