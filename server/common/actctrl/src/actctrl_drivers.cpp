// The keepalive and ACPI branches, whose drivers come with later parts of the system (each
// fails with the code its settings-read failure gives, so the entry starts the fallback),
// and the BMC branch.
#include "actctrl_local.h"

namespace actctrl {

int exec_keepalive(int code, const char* type) {
    ACTLOG(1, "keepalive driver is not available.(code=%#x type=%s)", code,
           type != nullptr ? type : "");
    return 1;
}

int exec_ipmicmd(int code) {
    return actctrl_exec_ipmicmd(code);
}

int exec_acpicmd(int code, const char* type) {
    ACTLOG(1, "ACPI call device is not available.(code=%#x type=%s)", code,
           type != nullptr ? type : "");
    return 1;
}

}  // namespace actctrl
