// moxawseipw: watches a cloud elastic IP resource: its allocation is still associated
// with this server's ENI.
#include <cstring>

#include "awscmn.h"
#include "awsinfo.h"
#include "rsccmn.h"
#include "tracersc.h"

namespace {

constexpr const char* kType = "awseipw";

// An address that is no longer associated becomes 7, a failed tool 5 and a time-out 6; an unlisted
// code becomes 99 and so never reads as normal.
int awseipw_exit2status(int exitcode) {
    switch (exitcode) {
        case 0:
            return 0;
        case AWS_HELPER_TOOL_FAILED:
            return 5;
        case AWS_HELPER_EIP_NOT_ASSOCIATED:
            return 7;
        case AWS_HELPER_TIMEOUT:
            return 6;
        default:
            return 99;
    }
}

int check(const char* name) {
    char target[32] = "";
    awscmn::MonitorSettings s;
    const RSCCMN_GETCONFIG_PARAM own[] = {
        {target, sizeof target, RSCCMN_MOXTYPE_STRING, "/root/monitor/awseipw@%s/target", name,
         nullptr, nullptr},
    };
    if (awscmn::read_monitor_settings(kType, name, s, {own, 1}) != 0) return 99;
    AWSEIP_INFO eip{};
    // Copies as many bytes as rscname holds, whatever the length of the name, so `target` must
    // never be made smaller than that field.
    std::memcpy(eip.rscname, target, sizeof eip.rscname);
    // The monitor's own settings only name the resource. The allocation and ENI checked below come
    // from that resource's configuration, so this has to succeed before the helper is called.
    if (int r = awseip_xml_get_config(target, &eip); r != 0) {
        rsccmn_shmrm_sprintf("Internal error. (status=%d)", r);
        return 99;
    }
    AWS_CMD_PARAM p{};
    p.mode = AWS_MODE_EIP_CHECK;
    p.allocid = eip.allocid;
    p.eniid = eip.eniid;
    p.timeout = awscmn::monitor_seconds(s);
    char cause[AWS_CAUSE_LEN] = "";
    const int r = aws_exec_moxaws(kType, &p, cause, sizeof cause);
    return awscmn::monitor_judge(r, p.exitcode, cause, s.mode, awseipw_exit2status, [&](int) {
        rsccmn_shmrm_sprintf("The EIP address does not exist. (EIP ALLOCATION ID=%s)", eip.allocid);
    });
}

}  // namespace

int main(int argc, char** argv) {
    return awscmn::monitor_main(kType, argc, argv, check);
}
