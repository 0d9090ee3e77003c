// The network-partition process ("--np"). Until the resolution plug-ins are built, it
// answers each request of the node manager at once (reason 6, then the node-map change
// notice), or stays silent while the control file "work/npproc.ctl" below the install path
// starts with "silent". It ends on SIGUSR1.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "moxipc.h"
#include "moxxml.h"
#include "nm.h"
#include "shmnm.h"

namespace {

volatile sig_atomic_t np_end = 0;
void np_usr1(int) {
    np_end = 1;
}

bool silent() {
    char ipath[1024] = {};
    if (xmllib_get_installpath(ipath, sizeof ipath) != 0) return false;
    std::ifstream ctl(std::string(ipath) + "/work/npproc.ctl");
    std::string word;
    return ctl >> word && word == "silent";
}

}  // namespace

int nm_npmain() {
    if (xmllib_init("nm") != 0) return 7;
    if (int ret = checkexec_np(); ret == 56) {
        NMLOG(1, "parent is not nm");
        xmllib_term();
        return ret;
    }
    if (sem_attach() != 0) {
        xmllib_term();
        return 13;
    }
    if (shmnm_attach() != 0) {
        sem_detach();
        xmllib_term();
        return 15;
    }
    signal(SIGUSR1, np_usr1);
    while (!np_end) {
        if (sem_wait_npresolve(1) != 0) continue;
        int reason = 0;
        shmnm_getnpinfo(&reason, nullptr, nullptr);
        if (silent()) {
            NMLOG(4, "request(%d) left unanswered", reason);
            continue;
        }
        NMLOG(4, "request(%d) answered", reason);
        shmnm_setnpinfo(NP_DONE, xmllib_times(nullptr), nullptr);
        if (reason == NP_SERVER_DOWN || reason == NP_START_CLUSTER) sem_set_nmchange();
    }
    shmnm_detach();
    sem_detach();
    xmllib_term();
    return 0;
}
