// The keepalive, BMC and ACPI branches. Their drivers and tools come with later parts of
// the system; until then each branch fails with the code its settings-read failure
// gives, so that the entry starts the fallback exactly as it would on such a failure.
#include "actctrl_local.h"

namespace actctrl {

int exec_keepalive(int code, const char* type) {
    ACTLOG(1, "keepalive driver is not available.(code=%#x type=%s)", code,
           type != nullptr ? type : "");
    return 1;
}

int exec_ipmicmd(int code) {
    ACTLOG(1, "actctrl_ipmi_get_config() failed. return(%d)", 1);
    (void)code;
    return 1;
}

int exec_acpicmd(int code, const char* type) {
    ACTLOG(1, "ACPI call device is not available.(code=%#x type=%s)", code,
           type != nullptr ? type : "");
    return 1;
}

}  // namespace actctrl
