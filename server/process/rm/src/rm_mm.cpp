// Message-receive monitors: the daemon's own layer until their library exists; nothing
// is started, so there is nothing to stop.
#include "rm.h"

extern "C" int mm_init(void) {
    return 0;
}
extern "C" int mm_term(void) {
    return 0;
}
