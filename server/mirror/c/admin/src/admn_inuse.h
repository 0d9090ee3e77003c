// Whether a mirror is in use on this server in the running driver.
#pragma once

namespace mdadmn {

// Whether the mirror is active on this server now: its driver has the I/O or mount port open.
bool active_here(const char* alias);

// Whether this process's stack start loaded the driver: its ports were then opened in this
// boot (the N/W port by the driver itself once it reaches the peer), so they tell nothing of
// a mirror that an earlier agent left in use.
void note_driver_loaded(bool loaded);
bool driver_loaded_here();

}  // namespace mdadmn
