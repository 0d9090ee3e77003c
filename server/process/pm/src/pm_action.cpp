// Action thread: the only taker of the process manager notice. It waits for a request of
// type "all", carries out its stop sequence and ends; requests of type "rm" are passed to
// the resource monitor. It also stamps the manager's health check.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cs_daemon.h"
#include "moxipc.h"
#include "pm.h"
#include "pm_xml.h"

void checkact() {
    PMLOG(8, "<<< ENTER >>>");
    long interval = 0;
    long last = 0;
    const std::shared_ptr<const pm_conf> conf = pm_settings();
    if (conf->hchkuse != 0) {
        long ticks = cs::tick_rate();
        if (ticks <= 0) {
            PMLOG(2, "sysconf(_SC_CLK_TCK) failed(errno:%d) -> use %d", errno, 100);
            ticks = 100;
        }
        interval = conf->hchkintv * ticks;
        last = static_cast<long>(xmllib_times(nullptr));
        shmcm_sethealthcheck("pm", static_cast<int>(last));
    }

    pm_request request;
    int twait = 0;
    while (true) {
        // Up to a second per wait, looked at ten times a second so a request starts promptly.
        int ret = 10;
        for (int poll = 0; poll < 10 && ret == 10; ++poll) {
            ret = sem_wait_pmnotice(0);
            if (ret == 10) usleep(100 * 1000);
        }
        if (conf->hchkuse != 0) {
            long now = static_cast<long>(xmllib_times(nullptr));
            if (now - last >= interval) {
                shmcm_sethealthcheck("pm", static_cast<int>(now));
                last = now;
            }
        }
        if (ret == 10) continue;
        if (ret != 0) {
            sleep(1);
            continue;
        }
        // A request that is not carried out must not leave the state "action under way":
        // a restarted manager would complete it and remove the IPC objects under the
        // daemons still running.
        int previous = 2;
        if (shmcm_getactstat(&previous) != 0) previous = 2;
        shmcm_setactstat(3);
        request = {};
        if (!read_request(request)) {
            shmcm_setactstat(previous);
            continue;
        }
        twait = prepare_request(request);
        if (std::strcmp(request.type, "all") == 0) break;
        if (std::strcmp(request.type, "rm") == 0) {
            sem_set_rmnotice();
        } else {
            PMLOG(1, "invalid action type(%s)", request.type);
        }
        shmcm_setactstat(previous);
    }

    run_stop_sequence(request, twait, pm_waitmode::children);
    PMLOG(8, "<<< EXIT >>> : 0x%08lx", 0L);
}
