// What a server started without the cluster key trusts, said once at start where the
// administrator sees it: on the start command's standard error, in the log and as an
// alert. Without the key a port below 1024 is the only proof that root sent a heartbeat,
// an alert or a request, so a server whose own setting lets every user bind such a port
// is one every user can speak for. The start goes on: clusters on a closed network run
// so today, and a refusal would stop them at their next start.
#include <optional>
#include <string>

#include "cs_lowport.h"
#include "cs_mac.h"
#include "moxxml.h"
#include "pm.h"

namespace {

bool unkeyed() {
    char key[1024] = "";
    int size = sizeof key;
    const int rc = xmllib_get_value(cs::kClusterKeyPath, MOXXML_VALUE_STRING, key, &size);
    return rc == MOX_XMLERR_NOTEXIST_PATH || (rc == 0 && key[0] == '\0');
}

}  // namespace

void pm_unkeyed_tell() {
    if (!unkeyed()) return;
    pm_tell("%s\n", cs::unkeyed_trust_text().c_str());
    if (const std::string low = cs::low_port_setting_text(); !low.empty())
        pm_tell("%s\n", low.c_str());
}

void pm_unkeyed_notice() {
    if (!unkeyed()) return;
    PMLOG(1, "%s", cs::unkeyed_trust_text().c_str());
    pm_event(pm_ev::unkeyed_start);
    if (const std::string low = cs::low_port_setting_text(); !low.empty()) {
        PMLOG(1, "%s", low.c_str());
        const std::optional<unsigned> start = cs::unprivileged_port_start();
        pm_event_str(pm_ev::low_port_setting, std::to_string(start.value_or(0)).c_str());
    }
}
