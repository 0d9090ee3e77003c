// moxawsvipw: watches a cloud virtual IP resource: the alias its last activation recorded
// still carries the address, and the VPC route of the address still leads to this
// server's ENI.
#include <cstring>

#include "awscmn.h"
#include "awsinfo.h"
#include "rsccmn.h"
#include "shmrm.h"
#include "tracersc.h"

namespace {

constexpr const char* kType = "awsvipw";

// Only the route check passes through this table; a changed route becomes 8, while the missing
// address is reported as 7 directly in check().
int awsvipw_exit2status(int exitcode) {
    switch (exitcode) {
        case 0:
            return 0;
        case AWS_HELPER_TOOL_FAILED:
            return 5;
        case AWS_HELPER_ROUTE_CHANGED:
            return 8;
        case AWS_HELPER_TIMEOUT:
            return 6;
        default:
            return 99;
    }
}

// Works in two stages, the local address first and the VPC route second. A failure in the first
// returns at once, so the helper is not called and monitor_judge() has no say in that result.
int check(const char* name) {
    char target[32] = "";
    awscmn::MonitorSettings s;
    const RSCCMN_GETCONFIG_PARAM own[] = {
        {target, sizeof target, RSCCMN_MOXTYPE_STRING, "/root/monitor/awsvipw@%s/target", name,
         nullptr, nullptr},
    };
    if (awscmn::read_monitor_settings(kType, name, s, {own, 1}) != 0) return 99;
    AWSVIP_INFO vip{};
    std::memcpy(vip.rscname, target, sizeof vip.rscname);
    if (awsvip_xml_get_config(target, &vip) != 0) return 99;
    const int seconds = awscmn::monitor_seconds(s);

    INTERFACE rec{};
    // Fills the record from the address and mask; the interface name is still missing and comes
    // from shared memory next.
    if (set_ip(vip.ip, AWS_HOST_MASK, &rec) != 0) {
        rsccmn_shmrm_sprintf("Internal error. (status=%d)", 99);
        return 99;
    }
    // Size of the name buffer handed to the call, matching the terminator set at index 15 below.
    int size = 16;
    if (int r = shmrm_getrscfree(nullptr, "awsvip", target, rec.name, &size); r != 0) {
        traceshmrm(r, __FILE__, __LINE__, __func__, "shmrm_getrscfree");
        rsccmn_shmrm_sprintf("Internal error. (status=%d)", r);
        return 99;
    }
    // Ends the name even if the stored text fills all 16 bytes, before check_ip() uses it.
    rec.name[15] = '\0';
    switch (int r = check_ip(&rec)) {
        case 0:
            break;
        // Only this answer means that the address is gone. Any other non-zero one says that the
        // check itself failed, and gives 99 instead of 7.
        case AWS_IF_DIFFERENT:
            rsccmn_shmrm_sprintf("The VIP address %s does not exist.", vip.ip);
            return 7;
        default:
            rsccmn_shmrm_sprintf("Internal error. (status=%d)", r);
            return 99;
    }

    // Reached only when the alias still carries the address.
    AWS_CMD_PARAM p{};
    p.mode = AWS_MODE_VIP_CHECK_ROUTE;
    p.vpcid = vip.vpcid;
    p.ip = vip.ip;
    p.eniid = vip.eniid;
    p.timeout = seconds;
    char cause[AWS_CAUSE_LEN] = "";
    const int r = aws_exec_moxaws(kType, &p, cause, sizeof cause);
    return awscmn::monitor_judge(r, p.exitcode, cause, s.mode, awsvipw_exit2status, [&](int) {
        rsccmn_shmrm_sprintf("The routing for VIP %s was changed.", vip.ip);
    });
}

}  // namespace

int main(int argc, char** argv) {
    return awscmn::monitor_main(kType, argc, argv, check);
}
