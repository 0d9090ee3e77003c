// mm-harness: runs libmoxmm as the resource monitor does, for the tests and the bench.
//   mm-harness [--bmc SCRIPT [--bmc-record FILE]] [--hold-usr1]
// Signals as moxrm sets them, the cluster IPC objects attached, mm_init, the API client
// started; then, on SIGTERM or SIGINT, mm_term. Prints "mm_init ret=N" and "mm_term
// ret=N". The monitor rows are made beforehand (mox-pm-probe mon-add). No simulated server
// has an IPMI device: with --bmc, the stand-in BMC scripted from that file answers instead
// (every request it gets appended to FILE, by default SCRIPT.requests). With --hold-usr1
// every thread keeps SIGUSR1 blocked: the child's signal reaches the process, but no
// thread ever runs its handler, as when the child ends before one gets to it.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "apicl.h"
#include "bmc_standin_file.h"
#include "cs_signals.h"
#include "moxipc.h"
#include "moxmm.h"
#include "shmrm.h"

int main(int argc, char** argv) {
    std::string script, record;
    bool hold_usr1 = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bmc") == 0 && i + 1 < argc) {
            script = argv[++i];
        } else if (std::strcmp(argv[i], "--bmc-record") == 0 && i + 1 < argc) {
            record = argv[++i];
        } else if (std::strcmp(argv[i], "--hold-usr1") == 0) {
            hold_usr1 = true;
        } else {
            std::fprintf(stderr,
                         "usage: mm-harness [--bmc SCRIPT [--bmc-record FILE]] [--hold-usr1]\n");
            return 2;
        }
    }
    std::unique_ptr<bmc_standin::FileScript> bmc;
    if (!script.empty()) {
        bmc = std::make_unique<bmc_standin::FileScript>(
            script, record.empty() ? script + ".requests" : record);
        if (!bmc->ok()) {
            std::fprintf(stderr, "bad BMC script %s\n", script.c_str());
            return 2;
        }
    }
    cs::ignore_daemon_signals(false);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigset_t blocked = stop;
    // Threads made later (mm_init's parent thread among them) inherit the mask.
    if (hold_usr1) sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    if (sem_attach() != 0 || shmcm_attach() != 0 || shmrm_attach() != 0) {
        std::fprintf(stderr, "cluster IPC objects not found\n");
        return 1;
    }
    std::printf("mm_init ret=%d\n", mm_init());
    std::fflush(stdout);
    const int api = apicl_init("rm");
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    std::printf("mm_term ret=%d\n", mm_term());
    std::fflush(stdout);
    if (api == 0) apicl_term("rm");
    shmrm_detach();
    shmcm_detach();
    sem_detach();
    return 0;
}
