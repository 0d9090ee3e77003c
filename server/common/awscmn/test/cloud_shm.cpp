// cloud-shm: the cluster IPC objects of a simulated server as the cloud agents and monitors
// find them, for tests.
//   cloud-shm setup GROUP TYPE:RSC... [-m TYPE:NAME...]   semaphore set, common and
//                         resource-management segments (created when missing), the group
//                         with its resources, and monitor rows
//   cloud-shm show GROUP TYPE RSC    prints descript=<text> and free=<text>
//   cloud-shm mon TYPE NAME          prints the monitor's description
//   cloud-shm setfree TYPE RSC TEXT  overwrites the free area ("" empties it)
//   cloud-shm ratio N                the cluster's timeout ratio
// Exit status 0, 1 on a failure of the IPC library, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "moxipc.h"
#include "moxxml.h"
#include "shmrm.h"

namespace {

bool split(const char* arg, std::string& type, std::string& name) {
    const char* colon = std::strchr(arg, ':');
    if (colon == nullptr) return false;
    type.assign(arg, colon);
    name = colon + 1;
    return true;
}

int setup(int argc, char** argv) {
    if (sem_attach() != 0 && (sem_create() != 0 || sem_attach() != 0)) return 1;
    if (shmcm_attach() != 0 && (shmcm_create() != 0 || shmcm_attach() != 0)) return 1;
    if (shmrm_attach() != 0 && (shmrm_create() != 0 || shmrm_attach() != 0)) return 1;
    shmrm_addgrp(argv[2]);  // each may exist already
    bool monitors = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "-m") == 0) {
            monitors = true;
            continue;
        }
        std::string type, name;
        if (!split(argv[i], type, name)) return 2;
        if (monitors)
            shmrm_addmon(type.c_str(), name.c_str());
        else
            shmrm_addrsc(argv[2], type.c_str(), name.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string what = argv[1];
    xmllib_init("awsvip");
    xmllib_load_config();
    if (what == "setup" && argc >= 3) return setup(argc, argv);
    if (shmrm_attach() != 0) return 1;
    if (what == "show" && argc >= 5) {
        char desc[129] = {};
        int dsize = 128;
        char free[129] = {};
        int fsize = 128;
        if (shmrm_getdescript(argv[2], argv[3], argv[4], desc, &dsize) != 0) return 1;
        if (shmrm_getrscfree(argv[2], argv[3], argv[4], free, &fsize) != 0) return 1;
        std::printf("descript=%s\nfree=%s\n", desc, free);
        return 0;
    }
    if (what == "mon" && argc >= 4) {
        char desc[129] = {};
        int dsize = 128;
        if (shmrm_getdescript(nullptr, argv[2], argv[3], desc, &dsize) != 0) return 1;
        std::printf("descript=%s\n", desc);
        return 0;
    }
    if (what == "setfree" && argc >= 5) {
        char buf[128] = {};
        std::snprintf(buf, sizeof buf, "%s", argv[4]);
        return shmrm_setrscfree(nullptr, argv[2], argv[3], buf, sizeof buf) == 0 ? 0 : 1;
    }
    if (what == "ratio") {
        if (shmcm_attach() != 0) return 1;
        return shmcm_setratio(std::atoi(argv[2]), 0) == 0 ? 0 : 1;
    }
    return 2;
}
