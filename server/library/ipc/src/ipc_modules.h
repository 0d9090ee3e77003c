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

}  // namespace moxipc
