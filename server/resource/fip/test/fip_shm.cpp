// fip-shm: the cluster IPC objects of a simulated server as the agents of a floating IP
// resource and its monitor find them, for tests.
//   fip-shm setup GROUP RSC [MONNAME]  semaphore set, common and resource-management
//                                      segments (created when missing), the group with a
//                                      "fip" resource, and a "fipw" monitor row
//   fip-shm show GROUP RSC             prints descript=<text> and free=<text>
//   fip-shm mon NAME                   prints the "fipw" monitor's description
//   fip-shm setfree RSC TEXT           overwrites the free area ("" empties it)
//   fip-shm ratio N                    the cluster's timeout ratio
// Exit status 0, 1 on a failure of the IPC library, 2 on bad usage.
#include <cstdio>
#include <cstring>
#include <string>

#include "moxipc.h"
#include "moxxml.h"
#include "shmrm.h"

namespace {

int setup(int argc, char** argv) {
    if (sem_attach() != 0 && (sem_create() != 0 || sem_attach() != 0)) return 1;
    if (shmcm_attach() != 0 && (shmcm_create() != 0 || shmcm_attach() != 0)) return 1;
    if (shmrm_attach() != 0 && (shmrm_create() != 0 || shmrm_attach() != 0)) return 1;
    shmrm_addgrp(argv[2]);  // each may exist already
    shmrm_addrsc(argv[2], "fip", argv[3]);
    if (argc >= 5) shmrm_addmon("fipw", argv[4]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string what = argv[1];
    xmllib_init("fip");
    xmllib_load_config();
    if (what == "setup" && argc >= 4) return setup(argc, argv);
    if (shmrm_attach() != 0) return 1;
    if (what == "show" && argc >= 4) {
        char desc[129] = {};
        int dsize = 128;
        char free[129] = {};
        int fsize = 128;
        if (shmrm_getdescript(argv[2], "fip", argv[3], desc, &dsize) != 0) return 1;
        if (shmrm_getrscfree(argv[2], "fip", argv[3], free, &fsize) != 0) return 1;
        std::printf("descript=%s\nfree=%s\n", desc, free);
        return 0;
    }
    if (what == "mon") {
        char desc[129] = {};
        int dsize = 128;
        if (shmrm_getdescript(nullptr, "fipw", argv[2], desc, &dsize) != 0) return 1;
        std::printf("descript=%s\n", desc);
        return 0;
    }
    if (what == "setfree" && argc >= 4) {
        char buf[128] = {};
        std::snprintf(buf, sizeof buf, "%s", argv[3]);
        return shmrm_setrscfree(nullptr, "fip", argv[2], buf, sizeof buf) == 0 ? 0 : 1;
    }
    if (what == "ratio") {
        if (shmcm_attach() != 0) return 1;
        return shmcm_setratio(std::atoi(argv[2]), 0) == 0 ? 0 : 1;
    }
    return 2;
}
