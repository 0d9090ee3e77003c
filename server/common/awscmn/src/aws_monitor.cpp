// The run of a cloud monitor around its one check: the settings all three share, the
// helper's time-out from the polling time-out, and the status and message of the check's
// helper call under the configured mode.
#include <cstring>
#include <vector>

#include "awscmn.h"
#include "awsinfo.h"
#include "rsccmn.h"
#include "tracersc.h"

namespace awscmn {

int read_monitor_settings(const char* type, const char* name, MonitorSettings& s,
                          const RscRows& extra) {
    const std::string t(type);
    const std::string mode = "/root/monitor/" + t + "@%s/parameters/mode";
    const std::string timeout = "/root/monitor/" + t + "@%s/polling/timeout";
    const std::string margin = "/root/monitor/" + t + "/margin";
    const auto* first = static_cast<const RSCCMN_GETCONFIG_PARAM*>(extra.rows);
    std::vector<RSCCMN_GETCONFIG_PARAM> rows(first, first + extra.count);
    rows.push_back({&s.mode, 4, RSCCMN_MOXTYPE_INT, mode.c_str(), name, nullptr, nullptr});
    rows.push_back({&s.timeout, 4, RSCCMN_MOXTYPE_INT, timeout.c_str(), name, nullptr, nullptr});
    rows.push_back({&s.margin, 4, RSCCMN_MOXTYPE_INT, margin.c_str(), nullptr, nullptr, nullptr});
    return rsccmn_xml_get_config(type, rows.data(), static_cast<int>(rows.size())) == 0 ? 0 : 99;
}

int monitor_seconds(const MonitorSettings& s) {
    int ratio = 1;
    int period = 0;
    rsccmn_shmcm_getratio(&ratio, &period);
    const int timeout = s.timeout <= 4 ? 5 : s.timeout;
    return (timeout - s.margin) * ratio;
}

int monitor_judge(int r, int exitcode, const char* cause, int mode, int (*table)(int),
                  const std::function<void(int)>& finding) {
    if (r == AWS_EXEC_SUCCESS) return 0;
    if (r == AWS_EXEC_TIMEOUT) {
        rsccmn_shmrm_sprintf("Timeout occurred.");
        return aws_shift_status(6, mode);
    }
    if (r != AWS_EXEC_FAILED) {
        rsccmn_shmrm_sprintf("Internal error. (status=%d)", 99);
        return 99;
    }
    const int found = table(exitcode);
    if (found == 5 || found == 6) {
        const int status = aws_shift_status(found, mode);
        if (status == 99)
            rsccmn_shmrm_sprintf("Internal error. (status=%d)", status);
        else if (found == 5)
            rsccmn_shmrm_sprintf("%s", cause[0] ? cause : "Failed in the AWS CLI command.");
        else
            rsccmn_shmrm_sprintf("Timeout occurred.");
        return status;
    }
    if (found == 4 || found == 7 || found == 8)
        finding(found);
    else
        rsccmn_shmrm_sprintf("Internal error. (status=%d)", found);
    return found;
}

int monitor_main(const char* type, int argc, char** argv,
                 const std::function<int(const char* name)>& check) {
    const std::string level = std::string("/root/") + type + "/log/level";
    const std::string size = std::string("/root/") + type + "/log/size";
    const RSCCMN_OPT opt{type, level.c_str(), size.c_str()};
    if (rsccmn_init(&opt) != 0) return 99;
    rsccmn_shmrm_attach();
    rsccmn_shmcm_attach();
    char name[32] = "";
    int status = 1;
    if (!parse_monitor_args(argc, argv, name)) {
        rsccmn_shmrm_sprintf("Option was invalid.");
    } else {
        TR(4, "rsc:%s", name);
        tracetell(name);
        status = check(name);
    }
    rsccmn_shmrm_setdescript(name, nullptr);
    TR(4, "ret(%d)", status);
    rsccmn_shmcm_detach();
    rsccmn_shmrm_detach();
    rsccmn_term();
    return status;
}

}  // namespace awscmn
