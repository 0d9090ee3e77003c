// Forced stop of a lost server as the watcher and the move recovery call it, until the
// forced-stop sequence exists: nothing is forced, as when the forced stop is switched off.
#include "rc_side.h"

int rc_gmint_srv_forcestop(const char*, const char*) {
    return 0;
}
