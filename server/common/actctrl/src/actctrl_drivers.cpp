// The ACPI branch, whose device comes with a later part of the system (it fails with the
// code its settings-read failure gives, so the entry starts the fallback), and the BMC
// branch.
#include "actctrl_local.h"

namespace actctrl {

int exec_ipmicmd(int code) {
    return actctrl_exec_ipmicmd(code);
}

int exec_acpicmd(int code, const char* type) {
    ACTLOG(1, "ACPI call device is not available.(code=%#x type=%s)", code,
           type != nullptr ? type : "");
    return 1;
}

}  // namespace actctrl
