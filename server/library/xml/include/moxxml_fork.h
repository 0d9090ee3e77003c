// The configuration library's locks around a fork without exec. Its traces open and write
// logs while it holds its own locks, so the log library, which depends on it, takes both
// libraries' locks before a fork in that order, this library's first, and tells it so when
// it is loaded; a process without the log library has this library take its own.
#pragma once

#include "mox_export.h"

MOX_API void moxxml_fork_lock(void);
MOX_API void moxxml_fork_unlock(void);
// From here on this library's own fork handlers leave its locks to the caller.
MOX_API void moxxml_fork_by_caller(void);
