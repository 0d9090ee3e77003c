// Attaching a process to several IPC objects in a fixed order, all or none: a daemon that
// cannot attach to one of them must not stay attached to the others.
#pragma once

#include <span>

namespace cs {

struct AttachStep {
    const char* name;  // "sem": the calls are logged as "sem_attach()"
    int (*attach)();
    int (*detach)();
};

// Attaches the steps in order. At the first failure the steps already attached are
// detached again, the latest first, *ret takes the failed call's result and the failed
// step's position (from 1) is returned; 0 when every step is attached.
int attach_all(std::span<const AttachStep> steps, int* ret);

// Detaches every step, the last first.
void detach_all(std::span<const AttachStep> steps);

}  // namespace cs
