// addr-shm: the cluster IPC objects of a simulated server as the address agents and
// monitors find them, for tests.
//   addr-shm setup                     semaphore set, common and resource-management
//                                      segments (created when missing)
//   addr-shm rsc GROUP TYPE NAME       a group with a resource (each may exist already)
//   addr-shm mon TYPE NAME             a monitor row (it may exist already)
//   addr-shm rmmon TYPE NAME           the monitor row removed
//   addr-shm show TYPE NAME            monpid=, monret=, checkcnt=, descript= lines
//   addr-shm rscdesc GROUP TYPE NAME   the resource's description
//   addr-shm set TYPE NAME FIELD VALUE monpid or monret
// Exit status 0, 1 on a failure of the IPC library, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "moxipc.h"
#include "moxxml.h"
#include "shmrm.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string what = argv[1];
    xmllib_init("rm");
    xmllib_load_config();
    if (what == "setup") {
        if (sem_attach() != 0 && (sem_create() != 0 || sem_attach() != 0)) return 1;
        if (shmcm_attach() != 0 && (shmcm_create() != 0 || shmcm_attach() != 0)) return 1;
        if (shmrm_attach() != 0 && (shmrm_create() != 0 || shmrm_attach() != 0)) return 1;
        return 0;
    }
    if (shmrm_attach() != 0) return 1;
    if (what == "rsc" && argc == 5) {
        shmrm_addgrp(argv[2]);
        shmrm_addrsc(argv[2], argv[3], argv[4]);
        return 0;
    }
    if (what == "mon" && argc == 4) {
        shmrm_addmon(argv[2], argv[3]);
        return 0;
    }
    if (what == "rmmon" && argc == 4) return shmrm_rmmon(argv[2], argv[3]) == 0 ? 0 : 1;
    if (what == "show" && argc == 4) {
        pid_t pid = 0;
        int ret = 0;
        clock_t alive = 0;
        char desc[129] = {};
        int dsize = 128;
        if (shmrm_getmonpid(argv[2], argv[3], &pid) != 0 ||
            shmrm_getmonret(argv[2], argv[3], &ret) != 0 ||
            shmrm_getmonalive(argv[2], argv[3], &alive) != 0 ||
            shmrm_getdescript(nullptr, argv[2], argv[3], desc, &dsize) != 0)
            return 1;
        std::printf("monpid=%d\nmonret=%d\ncheckcnt=%ld\ndescript=%s\n", static_cast<int>(pid), ret,
                    static_cast<long>(alive), desc);
        return 0;
    }
    if (what == "rscdesc" && argc == 5) {
        char desc[129] = {};
        int dsize = 128;
        if (shmrm_getdescript(argv[2], argv[3], argv[4], desc, &dsize) != 0) return 1;
        std::printf("%s\n", desc);
        return 0;
    }
    if (what == "set" && argc == 6) {
        const std::string field = argv[4];
        const int v = std::atoi(argv[5]);
        if (field == "monpid") return shmrm_setmonpid(argv[2], argv[3], v) == 0 ? 0 : 1;
        if (field == "monret") return shmrm_setmonret(argv[2], argv[3], v) == 0 ? 0 : 1;
    }
    return 2;
}
