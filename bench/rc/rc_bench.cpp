// Talk and broadcast costs of the control daemon's group manager, run inside a simulated
// server whose peers run moxrc (bench_rc.py sets the world up):
//   rc_bench SELF talk N HOST...  N talk round trips (boot-wait flag query, 4 bytes in,
//                                 8 out) to each HOST through rc_apiclw_rc_talk (SELF
//                                 through the in-process short-cut), and for peers the same
//                                 record through the plain API client call
//   rc_bench SELF bcast N [FILE]  N joined group-flag broadcasts to every server not offline;
//                                 with FILE, prints "ready" and starts once FILE exists (so
//                                 the driver can hold a peer just before)
//   rc_bench SELF grpstat N HOST...  N group-status requests for g1 (callback code 24, every
//                                 configured server asked in turn) next to N rounds of one
//                                 GET_GRP_STAT talk to each HOST, one after another
// Prints one line per figure: mean and maximum in microseconds.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "apicl.h"
#include "gmint.h"
#include "moxipc.h"
#include "moxxml.h"
#include "rc.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
void measure(const std::string& label, int n, F once) {
    double sum = 0, worst = 0;
    int failed = 0;
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        if (once(i) != 0) ++failed;
        double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        sum += us;
        worst = std::max(worst, us);
    }
    std::printf("%-34s mean %10.1f us  max %10.1f us  failed %d/%d\n", label.c_str(), sum / n,
                worst, failed, n);
}

int talk_rc(const std::string& host) {
    RC_TALKDAT req{RC_TALK_GET_BW_FLG};
    RC_TALKDAT_GET_BW_FLG_OUT rep{};
    int size = sizeof rep;
    return rc_apiclw_rc_talk(host.c_str(), &req, sizeof req, &rep, &size);
}

int grp_stat_talks(const std::vector<std::string>& hosts) {
    int failed = 0;
    for (const std::string& h : hosts) {
        RC_TALKDAT_NAME_IN req{{RC_TALK_GET_GRP_STAT}, "g1"};
        int32_t stat = 0;
        int size = sizeof stat;
        if (rc_apiclw_rc_talk(h.c_str(), &req, sizeof req, &stat, &size) != 0) ++failed;
    }
    return failed;
}

int grp_stat_request() {
    char name[256] = "g1";
    void* out = nullptr;
    int size = 0;
    int ret = rc_api_get_grp_stat(name, sizeof name, &out, &size);
    std::free(out);
    return ret;
}

int talk_raw(const std::string& host) {
    uint32_t req = htonl(RC_TALK_GET_BW_FLG);
    RC_TALKDAT_GET_BW_FLG_OUT rep{};
    int size = sizeof rep;
    return apiclw_rc_talk(host.c_str(), &req, sizeof req, &rep, &size);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: rc_bench SELF talk N HOST... | SELF bcast N\n");
        return 2;
    }
    std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "%s", argv[1]);
    const std::string mode = argv[2];
    const int n = std::max(1, std::atoi(argv[3]));
    if (xmllib_init("rc") != 0 || xmllib_load_policy("all") != 0 || xmllib_load_config() != 0) {
        std::fprintf(stderr, "configuration not readable\n");
        return 1;
    }
    // No moxpm runs here: the semaphore set is this program's own when missing.
    if (sem_attach() != 0 && (sem_create() != 0 || sem_attach() != 0)) {
        std::fprintf(stderr, "semaphore set unavailable\n");
        return 1;
    }
    if (shmnm_attach() != 0 || apicl_init("rc") != 0) {
        std::fprintf(stderr, "node-manager segment or API client unavailable\n");
        return 1;
    }
    if (shmrm_attach() != 0 && (shmrm_create() != 0 || shmrm_attach() != 0)) {
        std::fprintf(stderr, "resource-management segment unavailable\n");
        return 1;
    }
    rc_gmint_grpinitshm();
    rc_grpint_apiclflg = 1;
    rc_bootwait_end = 1;
    if (mode == "talk") {
        for (int i = 4; i < argc; ++i) {
            std::string host = argv[i];
            bool self = host == rc_localsrvname;
            measure("talk " + host + (self ? " (self)" : ""), n,
                    [&](int) { return talk_rc(host); });
            if (!self) measure("plain API call " + host, n, [&](int) { return talk_raw(host); });
        }
    } else if (mode == "grpstat") {
        std::vector<std::string> hosts(argv + 4, argv + argc);
        measure("code 24 (g1 on every server)", n, [](int) { return grp_stat_request(); });
        measure(std::to_string(hosts.size()) + " GET_GRP_STAT talks in turn", n,
                [&](int) { return grp_stat_talks(hosts); });
    } else if (mode == "bcast") {
        if (argc > 4) {
            std::printf("ready\n");
            std::fflush(stdout);
            while (access(argv[4], F_OK) != 0) usleep(1000);
        }
        measure("joined broadcast", n, [](int i) { return rc_gmint_setgrpflg("g1", i & 1); });
    }
    apicl_term("rc");
    return 0;
}
