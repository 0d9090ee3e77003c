// Per-process module instances of this half of the library, for the files that
// implement their operations.
#pragma once

#include "ipc_module.h"

namespace moxipc {

ObjectModule& sem_module();
ObjectModule& semevt_module();
ObjectModule& shmcm_module();
ObjectModule& shmevt_module();
ObjectModule& shmosm_module();

// Sleeps a whole second, also when a signal arrives meanwhile.
void sleep_one_second();

// Takes one count of semaphore `num` of the set `semid` (with `flags`: SEM_UNDO or 0),
// waiting in the kernel up to `seconds`, so a post wakes the waiter at once; true when
// taken. A set that is gone or not there yet is looked at again once a second.
bool take_within(int semid, int num, short flags, int seconds);

}  // namespace moxipc
