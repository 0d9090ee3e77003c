// Lines of the volume-manager module go to the handle the host program gave it; a module
// without a handle drops them.
#pragma once

#include "moxlog.h"

#define VM_LOG(handle, level, ...)                                                   \
    do {                                                                             \
        if ((handle) != nullptr)                                                     \
            log_trace((handle), (level), __FILE__, __LINE__, __func__, __VA_ARGS__); \
    } while (0)
