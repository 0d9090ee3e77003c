// vm-shm: the cluster IPC objects of a simulated server as the VM agent finds them, for
// tests.
//   vm-shm setup GROUP RSC [MON]  semaphore set, common and resource-management segments
//                            (created when missing), the group with a "vm" resource, and
//                            a "vmw" monitor row
//   vm-shm mon NAME          prints "ret=N pid=P descript=TEXT" of the "vmw" monitor
//   vm-shm monreset NAME     result 100 and process id 0, as the resource monitor sets them
//   vm-shm show GROUP RSC    prints the resource's message
//   vm-shm clear GROUP RSC   empties it, as the group manager does before each run
// Exit status 0, 1 on a failure of the IPC library, 2 on bad usage.
#include <cstdio>
#include <string>

#include "moxipc.h"
#include "moxxml.h"
#include "shmrm.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const bool group_form = std::string(argv[1]) == "setup" || std::string(argv[1]) == "show" ||
                            std::string(argv[1]) == "clear";
    if (group_form && argc < 4) return 2;
    const std::string what = argv[1];
    xmllib_init("vm");
    xmllib_load_config();
    if (what == "setup") {
        if (sem_attach() != 0 && (sem_create() != 0 || sem_attach() != 0)) return 1;
        if (shmcm_attach() != 0 && (shmcm_create() != 0 || shmcm_attach() != 0)) return 1;
        if (shmrm_attach() != 0 && (shmrm_create() != 0 || shmrm_attach() != 0)) return 1;
        shmrm_addgrp(argv[2]);  // each may exist already
        shmrm_addrsc(argv[2], "vm", argv[3]);
        if (argc >= 5) shmrm_addmon("vmw", argv[4]);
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
    if (what == "mon") {
        char desc[129] = {};
        int size = 128;
        int ret = 0;
        pid_t pid = 0;
        if (shmrm_getdescript(nullptr, "vmw", argv[2], desc, &size) != 0 ||
            shmrm_getmonret("vmw", argv[2], &ret) != 0 ||
            shmrm_getmonpid("vmw", argv[2], &pid) != 0)
            return 1;
        std::printf("ret=%d pid=%d descript=%s\n", ret, static_cast<int>(pid), desc);
        return 0;
    }
    if (what == "monreset") {
        char empty[128] = {};
        return shmrm_setmonret("vmw", argv[2], 100) == 0 &&
                       shmrm_setmonpid("vmw", argv[2], 0) == 0 &&
                       shmrm_setdescript(nullptr, "vmw", argv[2], empty, sizeof empty) == 0
                   ? 0
                   : 1;
    }
    if (what == "clear") {
        char empty[128] = {};
        return shmrm_setdescript(argv[2], "vm", argv[3], empty, sizeof empty) == 0 ? 0 : 1;
    }
    return 2;
}
