// moxawsazw: watches the availability zone of this server.
#include "awscmn.h"
#include "awsinfo.h"
#include "rsccmn.h"
#include "tracersc.h"

namespace {

constexpr const char* kType = "awsazw";

// Turns the helper's exit code into the monitor's status. A code not listed becomes 99, so an
// unknown outcome never reads as normal.
int awsazw_exit2status(int exitcode) {
    switch (exitcode) {
        case 0:
            return 0;
        case AWS_HELPER_TOOL_FAILED:
            return 5;
        case AWS_HELPER_AZ_UNAVAILABLE:
            return 4;
        case AWS_HELPER_TIMEOUT:
            return 6;
        default:
            return 99;
    }
}

int check(const char* name) {
    // The server name is needed first, because it is passed along with the zone's entry below when
    // the settings are read.
    char host[1024] = "";
    if (!awscmn::server_name(host)) {
        rsccmn_shmrm_sprintf("Internal error. (status=%d)", 99);
        return 99;
    }
    char azname[48] = "";
    awscmn::MonitorSettings s;
    const RSCCMN_GETCONFIG_PARAM own[] = {
        {azname, sizeof azname, RSCCMN_MOXTYPE_STRING,
         "/root/monitor/awsazw@%s/parameters/availabilityzone", name, nullptr, host},
    };
    // The 1 is the number of entries in `own` and must grow with the array.
    if (awscmn::read_monitor_settings(kType, name, s, {own, 1}) != 0) return 99;
    AWS_CMD_PARAM p{};
    p.mode = AWS_MODE_AZ_CHECK;
    p.azname = azname;
    p.timeout = awscmn::monitor_seconds(s);
    char cause[AWS_CAUSE_LEN] = "";
    const int r = aws_exec_moxaws(kType, &p, cause, sizeof cause);
    // Two outcomes are passed on: r tells how the call itself went, p.exitcode what the helper
    // found. The callback only words the message for this monitor.
    return awscmn::monitor_judge(r, p.exitcode, cause, s.mode, awsazw_exit2status, [&](int) {
        rsccmn_shmrm_sprintf("Failed to monitor the availability zone %s.", azname);
    });
}

}  // namespace

int main(int argc, char** argv) {
    return awscmn::monitor_main(kType, argc, argv, check);
}
