// The cluster IPC objects the process manager creates at start and removes at its end.
// Creation stops at the first failure and removes what it made before.
#include "moxipc.h"
#include "pm.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

struct IpcStep {
    int (*create)();
    int (*remove)();
    int failure;
};

// In creation order; the semaphore set comes first and is removed last.
constexpr IpcStep ipc_steps[] = {
    {sem_create, sem_delete, 7},        {shmcm_create, shmcm_delete, 8},
    {shmnm_create, shmnm_delete, 9},    {shmrm_create, shmrm_delete, 10},
    {shmevt_create, shmevt_delete, 24}, {shmosm_create, shmosm_delete, 35},
};
constexpr int osm_step = 5;

void remove_created(int made) {
    // Segments first, in creation order, then the semaphore set.
    for (int i = 1; i < made; ++i) ipc_steps[i].remove();
    if (made > 0) ipc_steps[0].remove();
}

}  // namespace

int createipc() {
    int steps = pm_settings()->ocwuse != 0 ? osm_step + 1 : osm_step;
    for (int i = 0; i < steps; ++i) {
        int ret = ipc_steps[i].create();
        if (ret != 0) {
            PMLOG(1, "ipc create step %d failed(ret:%d)", i + 1, ret);
            remove_created(i);
            return ipc_steps[i].failure;
        }
    }
    return 0;
}

void deleteipc() {
    shmcm_delete();
    shmnm_delete();
    shmrm_delete();
    shmevt_delete();
    if (pm_settings()->ocwuse != 0) shmosm_delete();
    sem_delete();
}

void detachipc() {
    shmcm_detach();
    shmnm_detach();
    shmrm_detach();
    shmevt_detach();
    if (pm_settings()->ocwuse != 0) shmosm_detach();
    sem_detach();
}

int reattachshm() {
    if (pm_settings()->breattach == 0) {
        PMLOG(4, "breattach:OFF");
        return 0;
    }
    PMLOG(4, "breattach:ON");
    struct Segment {
        const char* name;
        int (*detach)();
        int (*attach)();
        int failure;
    };
    const Segment segments[] = {
        {"shmcm", shmcm_detach, shmcm_attach, 30},    {"shmnm", shmnm_detach, shmnm_attach, 31},
        {"shmrm", shmrm_detach, shmrm_attach, 32},    {"shmevt", shmevt_detach, shmevt_attach, 33},
        {"shmosm", shmosm_detach, shmosm_attach, 36},
    };
    int count = pm_settings()->ocwuse != 0 ? 5 : 4;
    for (int i = 0; i < count; ++i) {
        int ret = segments[i].detach();
        if (ret != 0) {
            // The segment keeps its attachment; attaching again only counts then.
            PMLOG(2, "%s detach failed(ret:%d)", segments[i].name, ret);
            continue;
        }
        ret = segments[i].attach();
        if (ret != 0) {
            PMLOG(1, "%s attach failed(ret:%d)", segments[i].name, ret);
            return segments[i].failure;
        }
    }
    return 0;
}
