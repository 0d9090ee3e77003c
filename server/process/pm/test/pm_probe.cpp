// Test probe over the common segment and the cluster semaphore set, as the cluster
// command will use them:
//   mox-pm-probe post CODE [TYPE [NAME]] [--wait SECONDS]   request an action
//   mox-pm-probe actstat                                    print the action state
//   mox-pm-probe pid TYPE                                   print a daemon's recorded pid
//   mox-pm-probe ratio RATIO                                set the timeout ratio
//   mox-pm-probe create                                     the cluster semaphore set and
//                                                           the common segment, as the
//                                                           manager makes them at start
//   mox-pm-probe setactstat STATE                           overwrite the action state
//   mox-pm-probe set CODE                                   write a code without notice
//   mox-pm-probe waitcmd SECONDS                            wait for the command notice
//   mox-pm-probe now                                        print CLOCK_MONOTONIC in ms
//   mox-pm-probe waitstate STATE                            poll (1 ms) for the state and
//                                                           print the time it was seen
//   mox-pm-probe monitors                                   print every monitor row, one
//                                                           line of field=value each
//   mox-pm-probe monitors-when FILE [SECONDS]               attach, print "attached", and
//                                                           print the rows once FILE
//                                                           exists: read through the
//                                                           attachment, they outlive the
//                                                           segment's removal by moxpm
//   mox-pm-probe health TYPE                                print a daemon's health stamp
//   mox-pm-probe sem-post N [COUNT]                         raise cluster semaphore N
//   mox-pm-probe sem-take N [SECONDS]                       take one unit (0: no wait)
//   mox-pm-probe sem-value N                                print its value
//   mox-pm-probe mon-add TYPE NAME                          a monitor row, status normal
//   mox-pm-probe mon-set TYPE NAME FIELD VALUE              write one field of a monitor
//                                                           row: inst, pid, stat, descript,
//                                                           ret, scriptcnt, restartcnt
//   mox-pm-probe grpsv GROUP SERVER                         the group's current server
//   mox-pm-probe rscsv GROUP TYPE RSC PRIORITY              a resource's current server
//   mox-pm-probe grp GROUP STAT [TYPE RSC RSTAT]            add a group (and a resource)
//                                                           to the segment with statuses
// Exit status: 0, 1 on a failure of the IPC library, 8 when the wait timed out.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <time.h>
#include <unistd.h>

#include "moxipc.h"
#include "shm_rm.h"
#include "shmrm.h"

namespace {
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}
void print_monitor(const shm_rm_monitor& m) {
    int alive = 0;
    std::memcpy(&alive, m.checkcnt, sizeof alive);
    std::printf(
        "name=%.31s type=%.31s status=%d curfo=%d procinfo=%d instruct=%#x monpid=%d "
        "targetpid=%d monret=%d monratio=%d instdata=%#x curscript=%d currestart=%d "
        "curfinact=%d curerrinfocnt=%d simulation=%d checkcnt=%d descript=%.127s\n",
        m.name, m.type, m.status, m.curfo, m.procinfo, m.instruct, m.monpid, m.targetpid, m.monret,
        m.monratio, m.instdata, m.curscript, m.currestart, m.curfinact, m.curerrinfocnt,
        m.simulation, alive, m.descript);
}

int monitors(const char* when = nullptr, int seconds = 60) {
    if (shmrm_attach() != 0) return 1;
    void* base = nullptr;
    shmrm_getpointer(&base);
    if (base == nullptr) return 1;
    if (when != nullptr) {
        std::printf("attached\n");
        std::fflush(stdout);
        const long long end = now_ms() + seconds * 1000LL;
        while (access(when, F_OK) != 0) {
            if (now_ms() >= end) return 8;
            usleep(10000);
        }
    }
    const auto* head = static_cast<const shm_rm_head*>(base);
    const auto* rows = reinterpret_cast<const shm_rm_monitor*>(
        static_cast<const char*>(base) + SHM_RM_HEAD_SIZE +
        static_cast<std::size_t>(head->maxgrp) *
            shm_rm_group_stride(static_cast<std::size_t>(head->maxrsc)));
    int count = head->curmon < head->maxmon ? head->curmon : head->maxmon;
    for (int i = 0; i < count; ++i) print_monitor(rows[i]);
    return 0;
}

// The value of a semaphore, read by taking every unit without waiting and giving them back.
int sem_value(int id) {
    int units = 0;
    while (sem_check_noundo(id) == 0) ++units;
    if (units > 0 && sem_set_noundo(id, units) != 0) return -1;
    return units;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string what = argv[1];
    if (what == "now") {
        std::printf("%lld\n", now_ms());
        return 0;
    }
    if (what == "waitstate" && argc >= 3) {
        int want = std::atoi(argv[2]);
        // The segments appear only once the manager has created them.
        while (sem_attach() != 0 || shmcm_attach() != 0) usleep(1000);
        int actstat = -1;
        while (shmcm_getactstat(&actstat) != 0 || actstat != want) usleep(1000);
        std::printf("%lld\n", now_ms());
        return 0;
    }
    if (what == "create") {
        // The set may be there already (another probe or daemon made it).
        if (sem_attach() != 0 && sem_create() != 0) return 1;
        return shmcm_attach() == 0 || shmcm_create() == 0 ? 0 : 1;
    }
    if (sem_attach() != 0 || shmcm_attach() != 0) {
        std::fprintf(stderr, "cluster IPC objects not found\n");
        return 1;
    }
    if (what == "post" && argc >= 3) {
        int code = static_cast<int>(std::strtol(argv[2], nullptr, 0));
        const char* type = argc >= 4 && argv[3][0] != '-' ? argv[3] : "all";
        const char* name = argc >= 5 && argv[4][0] != '-' ? argv[4] : "cl";
        int wait = -2;
        for (int i = 2; i + 1 < argc; ++i) {
            if (std::strcmp(argv[i], "--wait") == 0) wait = std::atoi(argv[i + 1]);
        }
        sem_clear_cmdnotice();
        if (shmcm_setaction(code, type, name) != 0 || sem_set_pmnotice() != 0) return 1;
        if (wait == -2) return 0;
        // Polled finely, so that the answer's time is the manager's, not this probe's.
        for (long polls = static_cast<long>(wait) * 1000; wait < 0 || polls > 0; --polls) {
            if (sem_wait_cmdnotice(0) == 0) return 0;
            usleep(1000);
        }
        return 8;
    }
    if (what == "actstat") {
        int actstat = -1;
        if (shmcm_getactstat(&actstat) != 0) return 1;
        std::printf("%d\n", actstat);
        return 0;
    }
    if (what == "pid" && argc >= 3) {
        int pid = 0, recover = 0, retry = 0;
        char path[1024] = {};
        if (shmcm_getpinfo(argv[2], &pid, path, &recover, &retry) != 0) return 1;
        std::printf("%d\n", pid);
        return 0;
    }
    if (what == "set" && argc >= 3) {
        // As a resuming command does: the code only, without the manager's notice.
        int code = static_cast<int>(std::strtol(argv[2], nullptr, 0));
        return shmcm_setaction(code, "all", "cl") == 0 ? 0 : 1;
    }
    if (what == "waitcmd" && argc >= 3) {
        for (long polls = std::atol(argv[2]) * 1000; polls > 0; --polls) {
            if (sem_wait_cmdnotice(0) == 0) return 0;
            usleep(1000);
        }
        return 8;
    }
    if (what == "monitors") return monitors();
    if (what == "monitors-when" && argc >= 3)
        return monitors(argv[2], argc >= 4 ? std::atoi(argv[3]) : 60);
    if (what == "health" && argc >= 3) {
        int stamp = 0;
        if (shmcm_gethealthcheck(argv[2], &stamp) != 0) return 1;
        std::printf("%d\n", stamp);
        return 0;
    }
    if (what == "sem-post" && argc >= 3) {
        int count = argc >= 4 ? std::atoi(argv[3]) : 1;
        return sem_set_noundo(std::atoi(argv[2]), count) == 0 ? 0 : 1;
    }
    if (what == "sem-take" && argc >= 3) {
        int id = std::atoi(argv[2]);
        long polls = argc >= 4 ? std::atol(argv[3]) * 1000 : 0;
        for (;; --polls) {
            if (sem_check_noundo(id) == 0) return 0;
            if (polls <= 0) return 8;
            usleep(1000);
        }
    }
    if (what == "sem-value" && argc >= 3) {
        int value = sem_value(std::atoi(argv[2]));
        if (value < 0) return 1;
        std::printf("%d\n", value);
        return 0;
    }
    if (what == "mon-add" && argc >= 4) {
        // As the resource monitor registers a monitor; the row may be there already.
        if (shmrm_attach() != 0) return 1;
        shmrm_addmon(argv[2], argv[3]);
        return shmrm_setmonstat(argv[2], argv[3], 1) == 0 ? 0 : 1;
    }
    if (what == "mon-set" && argc >= 6) {
        // One field of a monitor row, as the control daemon or a monitor program writes it.
        if (shmrm_attach() != 0) return 1;
        std::string field = argv[4];
        const char* type = argv[2];
        const char* name = argv[3];
        int value = static_cast<int>(std::strtol(argv[5], nullptr, 0));
        int ret = 1;
        if (field == "inst") ret = shmrm_setmoninst(type, name, value);
        if (field == "pid") ret = shmrm_setmonpid(type, name, value);
        if (field == "stat") ret = shmrm_setmonstat(type, name, value);
        if (field == "ret") ret = shmrm_setmonret(type, name, value);
        if (field == "scriptcnt") ret = shmrm_setmonscriptcnt(type, name, value);
        if (field == "restartcnt") ret = shmrm_setmonrestartcnt(type, name, value);
        if (field == "descript")
            ret = shmrm_setdescript(nullptr, type, name, argv[5],
                                    static_cast<int>(std::strlen(argv[5]) + 1));
        return ret == 0 ? 0 : 1;
    }
    if (what == "grp" && argc >= 4) {
        // A group (and one resource) with their statuses, as the control daemon keeps them.
        if (shmrm_attach() != 0) return 1;
        shmrm_addgrp(argv[2]);  // may exist already
        if (shmrm_setgrpstat(argv[2], static_cast<int>(std::strtol(argv[3], nullptr, 0))) != 0)
            return 1;
        if (argc < 7) return 0;
        shmrm_addrsc(argv[2], argv[4], argv[5]);
        return shmrm_setrscstat(argv[2], argv[4], argv[5],
                                static_cast<int>(std::strtol(argv[6], nullptr, 0))) == 0
                   ? 0
                   : 1;
    }
    if (what == "grpsv" && argc >= 4) {
        if (shmrm_attach() != 0) return 1;
        return shmrm_setgrpsv(argv[2], argv[3]) == 0 ? 0 : 1;
    }
    if (what == "rscsv" && argc >= 6) {
        if (shmrm_attach() != 0) return 1;
        return shmrm_setrscsv(argv[2], argv[3], argv[4], std::atoi(argv[5])) == 0 ? 0 : 1;
    }
    if (what == "setactstat" && argc >= 3) {
        return shmcm_setactstat(std::atoi(argv[2])) == 0 ? 0 : 1;
    }
    if (what == "ratio" && argc >= 3) {
        return shmcm_setratio(std::atoi(argv[2]), 0) == 0 ? 0 : 1;
    }
    return 2;
}
