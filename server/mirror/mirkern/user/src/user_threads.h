// What the layer's files share about the driver's threads.
#pragma once

#include <atomic>

namespace mkuser {

// The calling driver thread's stop request; null outside a driver thread.
const std::atomic<bool>* stop_flag();

}  // namespace mkuser
