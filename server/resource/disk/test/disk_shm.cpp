// disk-shm: the cluster IPC objects of a simulated server as the disk agent finds them,
// for tests.
//   disk-shm setup GROUP TYPE RSC...  semaphore set, common and resource-management
//                                     segments (created when missing), the group and
//                                     its resources of TYPE
//   disk-shm show GROUP TYPE RSC      prints the resource's description
//   disk-shm hold-mount SECONDS       holds the mount section (semaphore 34) that long
// Exit status 0, 1 on a failure of the IPC library, 2 on bad usage.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "moxipc.h"
#include "moxxml.h"
#include "shmrm.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string what = argv[1];
    xmllib_init("disk");
    xmllib_load_config();
    if (what == "setup" && argc >= 5) {
        if (sem_attach() != 0 && (sem_create() != 0 || sem_attach() != 0)) return 1;
        if (shmcm_attach() != 0 && (shmcm_create() != 0 || shmcm_attach() != 0)) return 1;
        if (shmrm_attach() != 0 && (shmrm_create() != 0 || shmrm_attach() != 0)) return 1;
        shmrm_addgrp(argv[2]);  // each may exist already
        for (int i = 4; i < argc; ++i) shmrm_addrsc(argv[2], argv[3], argv[i]);
        return 0;
    }
    if (what == "show" && argc >= 5) {
        if (shmrm_attach() != 0) return 1;
        char desc[129] = {};
        int size = 128;
        if (shmrm_getdescript(argv[2], argv[3], argv[4], desc, &size) != 0) return 1;
        std::printf("%s\n", desc);
        return 0;
    }
    if (what == "hold-mount") {
        if (sem_attach() != 0 || sem_entercrit_mount() != 0) return 1;
        std::printf("held\n");
        std::fflush(stdout);
        sleep(static_cast<unsigned>(std::atoi(argv[2])));
        sem_leavecrit_mount();
        return 0;
    }
    return 2;
}
