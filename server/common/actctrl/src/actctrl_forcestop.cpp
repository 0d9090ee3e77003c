// Forced stop of other servers through their BMC or their virtual machine. Until those
// paths exist, loading their settings fails, so a caller keeps them switched off.
#include "actctrl.h"

int actctrl_bmc_init(LOGLIB_OBJ*, const char*) {
    return 1;
}

int actctrl_bmc_term(const char*) {
    return 0;
}

int actctrl_vm_init(const char*) {
    return 1;
}

int actctrl_vm_term(const char*) {
    return 0;
}
