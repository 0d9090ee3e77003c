// Whether a mirror is in use on this server in the running driver.
#pragma once

namespace mdadmn {

// Whether the mirror is active on this server now: its driver has the I/O or mount port open.
bool active_here(const char* alias);

}  // namespace mdadmn
