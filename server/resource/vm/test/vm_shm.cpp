// vm-shm: the cluster IPC objects of a simulated server as the VM agent finds them, for
// tests.
//   vm-shm setup GROUP RSC   semaphore set, common and resource-management segments
//                            (created when missing), the group with a "vm" resource
//   vm-shm show GROUP RSC    prints the resource's message
//   vm-shm clear GROUP RSC   empties it, as the group manager does before each run
// Exit status 0, 1 on a failure of the IPC library, 2 on bad usage.
#include <cstdio>
#include <string>

#include "moxipc.h"
#include "moxxml.h"
#include "shmrm.h"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string what = argv[1];
    xmllib_init("vm");
    xmllib_load_config();
    if (what == "setup") {
        if (sem_attach() != 0 && (sem_create() != 0 || sem_attach() != 0)) return 1;
        if (shmcm_attach() != 0 && (shmcm_create() != 0 || shmcm_attach() != 0)) return 1;
        if (shmrm_attach() != 0 && (shmrm_create() != 0 || shmrm_attach() != 0)) return 1;
        shmrm_addgrp(argv[2]);  // each may exist already
        shmrm_addrsc(argv[2], "vm", argv[3]);
        return 0;
    }
    if (shmrm_attach() != 0) return 1;
    if (what == "show") {
        char desc[129] = {};
        int size = 128;
        if (shmrm_getdescript(argv[2], "vm", argv[3], desc, &size) != 0) return 1;
        std::printf("%s\n", desc);
        return 0;
    }
    if (what == "clear") {
        char empty[128] = {};
        return shmrm_setdescript(argv[2], "vm", argv[3], empty, sizeof empty) == 0 ? 0 : 1;
    }
    return 2;
}
