// moxawsvip: the cloud virtual IP agent. Activation has the helper check that the address
// lies outside the VPC's subnets, points the VPC route for it at this server's ENI, and puts
// it on a free alias of the interface carrying the ENI's primary private address, recording
// the alias in the free area; deactivation takes that alias down and leaves the route to the
// next activation elsewhere.
#include <cstring>

#include "awscmn.h"
#include "awsinfo.h"
#include "moxipc.h"
#include "rsccmn.h"
#include "shmrm.h"
#include "tracersc.h"

namespace {

constexpr const char* kType = "awsvip";

int awsvip_exit2status(int exitcode) {
    switch (exitcode) {
        case 0:
            return 0;
        case AWS_HELPER_TOOL_FAILED:
            return 5;
        case AWS_HELPER_IN_SUBNET:
            return 7;
        case AWS_HELPER_TIMEOUT:
            return 6;
        default:
            TR(4, "exit code:%d.", exitcode);
            return 99;
    }
}

// The status and message of a failed helper call; `subnet` when exit 3 has its own text.
int helper_failure(int r, const AWS_CMD_PARAM& p, const char* cause, const AWSVIP_INFO& info,
                   bool subnet) {
    if (r == AWS_EXEC_TIMEOUT) {
        rsccmn_shmrm_sprintf("Timeout occurred.");
        return 6;
    }
    if (r != AWS_EXEC_FAILED) {
        rsccmn_shmrm_sprintf("Internal error. (status=%d)", 99);
        return 99;
    }
    const int status = awsvip_exit2status(p.exitcode);
    if (status == 5)
        rsccmn_shmrm_sprintf("%s", cause[0] ? cause : "Failed in the AWS CLI command.");
    else if (status == 6)
        rsccmn_shmrm_sprintf("Timeout occurred.");
    else if (status == 7 && subnet)
        rsccmn_shmrm_sprintf("The VIP address %s belongs to a VPC subnet.", info.ip);
    else
        rsccmn_shmrm_sprintf("Internal error. (status=%d)", r);
    return status;
}

int awsvip_sem_entercrit_ifconfig() {
    if (rsccmn_get_semflag() <= 0) return 1;
    if (int r = sem_entercrit_ifconfig(); r != 0) {
        TR(2, "sem_entercrit_ifconfig() failed. (ret=%d)", r);
        return 1;
    }
    return 0;
}

void awsvip_sem_leavecrit_ifconfig() {
    if (int r = sem_leavecrit_ifconfig(); r != 0)
        TR(2, "sem_leavecrit_ifconfig() failed. (ret=%d)", r);
}

int add_locked(const AWSVIP_INFO& info, const INTERFACE& priv) {
    INTERFACE vip{};
    if (set_ip(info.ip, AWS_HOST_MASK, &vip) != 0) {
        rsccmn_shmrm_sprintf("Internal error. (status=%d)", 99);
        return 99;
    }
    switch (get_if_from_ip(&vip)) {
        case 0:
            TR(1, "IP address %s already exists on %.15s.", info.ip, vip.name);
            rsccmn_shmrm_sprintf("The VIP address %s is already used.", info.ip);
            return 10;
        case AWS_IF_NOTFOUND:
            break;
        default:
            rsccmn_shmrm_sprintf("Internal error. (status=%d)", 99);
            return 99;
    }
    std::memcpy(vip.name, priv.name, sizeof vip.name);
    vip.name[15] = '\0';
    INTERFACE alias{};
    if (add_ip(&vip, &alias) != 0) {
        rsccmn_shmrm_sprintf("Failed to add the VIP address %s.", info.ip);
        return 8;
    }
    int status = 0;
    INTERFACE found = alias;
    switch (get_if_from_ip(&found)) {
        case 0:
            if (int r = shmrm_setrscfree(nullptr, kType, info.rscname, found.name, 16); r != 0) {
                traceshmrm(r, __FILE__, __LINE__, __func__, "shmrm_setrscfree");
                rsccmn_shmrm_sprintf("Internal error. (status=%d)", r);
                status = 99;
            }
            break;
        case AWS_IF_NOTFOUND:
            TR(1, "IP address %s dose not exist on %.15s.", info.ip, alias.name);
            rsccmn_shmrm_sprintf("Failed to add the VIP address %s.", info.ip);
            status = 8;
            break;
        default:
            rsccmn_shmrm_sprintf("Internal error. (status=%d)", 99);
            status = 99;
    }
    if (status != 0) {
        if (int r = delete_ip(&alias); r != 0) TR(2, "delete_ip() failed.(ret:%d) ignore.", r);
    }
    return status;
}

int awsvip_add_vip(const AWSVIP_INFO& info) {
    AWS_CMD_PARAM p{};
    p.eniid = info.eniid;
    p.timeout = info.awscli_timeout;
    char cause[AWS_CAUSE_LEN] = "";
    INTERFACE priv{};
    const int r = aws_get_private_ip(kType, info.rscname, &p, &priv, cause, sizeof cause);
    if (r == AWS_EXEC_NOTFOUND) {
        TR(1, "ENI ID %s does not exist on own server.", info.eniid);
        rsccmn_shmrm_sprintf("ENI ID is invalid.(ENI ID=%s)", info.eniid);
        return 11;
    }
    if (r != 0) return helper_failure(r, p, cause, info, false);
    const bool locked = awsvip_sem_entercrit_ifconfig() == 0;
    const int status = add_locked(info, priv);
    if (locked) awsvip_sem_leavecrit_ifconfig();
    return status;
}

int helper(int mode, const AWSVIP_INFO& info, bool subnet) {
    AWS_CMD_PARAM p{};
    p.mode = mode;
    p.vpcid = info.vpcid;
    p.ip = info.ip;
    p.eniid = info.eniid;
    p.timeout = info.awscli_timeout;
    char cause[AWS_CAUSE_LEN] = "";
    const int r = aws_exec_moxaws(kType, &p, cause, sizeof cause);
    return r == 0 ? 0 : helper_failure(r, p, cause, info, subnet);
}

int awsvip_start_act(const AWSVIP_INFO& info) {
    if (int s = helper(AWS_MODE_VIP_CHECK_SUBNET, info, true); s != 0) return s;
    if (int s = helper(AWS_MODE_VIP_REPLACE_ROUTE, info, false); s != 0) return s;
    return awsvip_add_vip(info);
}

int awsvip_delete_vip(const AWSVIP_INFO& info) {
    INTERFACE vip{};
    if (set_ip(info.ip, AWS_HOST_MASK, &vip) != 0) {
        rsccmn_shmrm_sprintf("Internal error. (status=%d)", 99);
        return 99;
    }
    int size = 16;
    if (int r = shmrm_getrscfree(nullptr, kType, info.rscname, vip.name, &size); r != 0) {
        traceshmrm(r, __FILE__, __LINE__, __func__, "shmrm_getrscfree");
        rsccmn_shmrm_sprintf("Internal error. (status=%d)", r);
        return 99;
    }
    vip.name[15] = '\0';
    switch (int r = check_ip(&vip)) {
        case 0:
            if (delete_ip(&vip) != 0) {
                rsccmn_shmrm_sprintf("Failed to delete the VIP address %s.", info.ip);
                return 9;
            }
            return 0;
        case AWS_IF_DIFFERENT:
            TR(2, "VIP %s has already deleted.", info.ip);
            return 0;
        default:
            rsccmn_shmrm_sprintf("Internal error. (status=%d)", r);
            return 99;
    }
}

int run(int argc, char** argv, AWSVIP_INFO& info) {
    awscmn::AgentArgs args;
    const bool ok = awscmn::parse_agent_args(argc, argv, args);
    std::memcpy(info.rscname, args.rscname, sizeof info.rscname);
    std::memcpy(info.grpname, args.grpname, sizeof info.grpname);
    if (!ok) {
        rsccmn_shmrm_sprintf("Option was invalid.");
        return 1;
    }
    const bool active = args.mode == awscmn::AgentMode::active;
    TR(4, active ? "active   rsc:%s, grp:%s" : "deactive rsc:%s, grp:%s", info.rscname,
       info.grpname);
    tracetell(info.rscname);
    if (awsvip_xml_get_config(info.rscname, &info) != 0) return 99;
    return active ? awsvip_start_act(info) : awsvip_delete_vip(info);
}

}  // namespace

int main(int argc, char** argv) {
    const RSCCMN_OPT opt{kType, "/root/awsvip/log/level", "/root/awsvip/log/size"};
    if (rsccmn_init(&opt) != 0) return 99;
    rsccmn_shmrm_attach();
    rsccmn_shmcm_attach();
    rsccmn_sem_attach();
    AWSVIP_INFO info{};
    const int status = run(argc, argv, info);
    rsccmn_shmrm_setdescript(info.rscname, info.grpname);
    TR(4, "ret(%d)", status);
    rsccmn_shmcm_detach();
    rsccmn_shmrm_detach();
    rsccmn_sem_detach();
    rsccmn_term();
    return status;
}
