// The node manager's own policy values: heartbeat timing, supervision of its processes,
// boot-wait limits, thread stack size and the health check, each checked against its limit.
#include <climits>
#include <cstdio>
#include <mutex>

#include "moxipc.h"
#include "moxxml.h"
#include "moxxml_settings.h"
#include "nm.h"
#include "shmnm.h"

namespace {

constexpr int min_stack = 16384;

using moxxml::at;
using moxxml::Type;

// In the order they were always read. The two heartbeat times are required; a value out
// of range is replaced and logged under the setting's own line.
// clang-format off
constexpr moxxml::Setting<nm_policy> kPolicy[] = {
    {"/root/cluster/heartbeat/mismatch", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&nm_policy::mismatch>},
    {"/root/cluster/heartbeat/timeout", Type::integer, 0, INT_MIN, INT_MAX, true,
     at<&nm_policy::hbto>},
    {"/root/cluster/heartbeat/interval", Type::integer, 0, INT_MIN, INT_MAX, true,
     at<&nm_policy::hbint>},
    {"/root/nm/watch/initwait", Type::integer, 30, INT_MIN, INT_MAX, false,
     at<&nm_policy::initwait>},
    {"/root/nm/watch/recover", Type::integer, 4, INT_MIN, INT_MAX, false,
     at<&nm_policy::recover>},
    {"/root/nm/watch/retry", Type::integer, 5, 0, INT_MAX, false,
     at<&nm_policy::retry>, {0, "invalid retry count(%d) -> use %d"}},
    {"/root/nm/watch/retryover", Type::integer, 1, INT_MIN, INT_MAX, false,
     at<&nm_policy::retryover>},
    {"/root/nm/bootwait/min", Type::integer, 30, 1, INT_MAX, false,
     at<&nm_policy::minwboot>, {30, "invalid minwboot (%d) -> use %d"}},
    {"/root/nm/bootwait/limit", Type::integer, 60, 1, INT_MAX, false,
     at<&nm_policy::limwboot>, {60, "invalid limwboot (%d) -> use %d"}},
    {"/root/nm/bootwait/ratio", Type::integer, 8, 1, INT_MAX, false,
     at<&nm_policy::minhbratio>, {8, "invalid minhbratio (%d) -> use %d"}},
    {"/root/nm/bootwait/sigratio", Type::integer, 5, 1, INT_MAX, false,
     at<&nm_policy::sigratio>, {5, "invalid sigratio (%d) -> use %d"}},
    {"/root/nm/bootwait/waitratio", Type::integer, 2, 1, INT_MAX, false,
     at<&nm_policy::waitratio>, {2, "invalid waitratio (%d) -> use %d"}},
    {"/root/cluster/bootwait", Type::integer, 300, 0, INT_MAX, false,
     at<&nm_policy::wboot>, {300, "invalid boot wait time(%d,use %d)"}},
    {"/root/nm/bootwait/notifyint", Type::integer, 5, 1, INT_MAX, false,
     at<&nm_policy::notifyint>, {5, "invalid notifyint (%d) -> use %d"}},
    // Two corrections (below 0, below the minimum), each with its own line: checked after.
    {"/root/nm/thread/stacksize", Type::integer, 0, INT_MIN, INT_MAX, false,
     at<&nm_policy::thstacksz>},
};

// The health-check keys live in the cluster policy, which stays loaded.
constexpr moxxml::Setting<nm_policy> kHealthCheck[] = {
    {"/root/cluster/healthcheck/use", Type::integer, 1, INT_MIN, INT_MAX, false,
     at<&nm_policy::hchkuse>},
    {"/root/cluster/healthcheck/interval", Type::integer, 60, 1, INT_MAX, false,
     at<&nm_policy::hchkintv>, {60, "invalid hchkintv(%d):change to %d"}},
};
// clang-format on

// An optional value unread is noted only when tracing; a required one is an error.
void report(const moxxml::Failure& f) {
    if (f.message != nullptr) {
        NMLOG(2, "%s", moxxml::correction_line(f).c_str());
        return;
    }
    NMLOG(f.required ? 1 : 8, "xmllib_get_value(%s) failed(ret:%d)", f.path.c_str(), f.code);
}

void stamp_health_check(const nm_policy& p) {
    if (p.hchkuse == 0) return;
    int now = static_cast<int>(xmllib_times(nullptr));
    if (int ret = shmcm_sethealthcheck("nm", now); ret != 0)
        NMLOG(2, "shmcm_sethealthcheck() failed(ret:%d). ignore.", ret);
    if (int ret = shmnm_sethealthcheck("nm", now); ret != 0)
        NMLOG(2, "shmnm_sethealthcheck() failed(ret:%d). ignore.", ret);
}

moxxml::Snapshot<nm_policy>& published_policy() {
    static moxxml::Snapshot<nm_policy> policy;
    static std::once_flag defaults;
    std::call_once(defaults, [] { policy.publish(nm_policy{}); });
    return policy;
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

namespace {

// Fills p; what was read before a failure stays in it, as the daemon goes on with it.
int read_policy(nm_policy& p, nm_typelist* types, int ntypes) {
    for (int i = 0; i < ntypes; ++i) {
        types[i].recover = 4;
        types[i].retry = 5;
    }
    p.wboot = 300;
    if (int ret = xmllib_load_policy("nm"); ret != 0) {
        NMLOG(1, "xmllib_load_policy(nm) failed(ret:%d)", ret);
        return 12;
    }
    if (!moxxml::read(kPolicy, p, report)) {
        xmllib_unload_policy("nm");
        return 11;
    }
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

    moxxml::read(kHealthCheck, p, report);
    stamp_health_check(p);
    return 0;
}

}  // namespace

std::shared_ptr<const nm_policy> nm_pol() {
    return published_policy().get();
}

void nm_publish_policy(const nm_policy& policy) {
    published_policy().publish(policy);
}

int loadmypol(nm_typelist* types, int ntypes) {
    nm_policy p;
    const int ret = read_policy(p, types, ntypes);
    nm_publish_policy(p);
    return ret;
}
