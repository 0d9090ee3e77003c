// The module's end: its background threads stopped and joined.
#include "actctrl_local.h"

void actctrl_term(void) {
    actctrl::stop_fencing_threads();
    actctrl::join_bmc_requests();
}
