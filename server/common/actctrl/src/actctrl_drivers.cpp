// The BMC branch of the final actions.
#include "actctrl_local.h"

namespace actctrl {

int exec_ipmicmd(int code) {
    return actctrl_exec_ipmicmd(code);
}

}  // namespace actctrl
