// moxawseip: the cloud elastic IP agent. Activation proves through the helper that the
// configured ENI belongs to this server (its primary private address is on a local
// interface) and has the helper associate the allocation with it; deactivation has it
// disassociated. No local interface changes.
#include <cstring>

#include "awscmn.h"
#include "awsinfo.h"
#include "rsccmn.h"
#include "tracersc.h"

namespace {

constexpr const char* kType = "awseip";

int awseip_exit2status(int exitcode) {
    switch (exitcode) {
        case 0:
            return 0;
        case AWS_HELPER_TOOL_FAILED:
            return 5;
        case AWS_HELPER_TIMEOUT:
            return 6;
        default:
            TR(4, "exit code:%d.", exitcode);
            return 99;
    }
}

// One helper call's result as the agent's status and message.
int judged(int r, const AWS_CMD_PARAM& p, const char* cause) {
    switch (r) {
        case AWS_EXEC_SUCCESS:
            return 0;
        case AWS_EXEC_TIMEOUT:
            rsccmn_shmrm_sprintf("Timeout occurred.");
            return 6;
        case AWS_EXEC_FAILED: {
            const int status = awseip_exit2status(p.exitcode);
            if (status == 5)
                rsccmn_shmrm_sprintf("%s", cause[0] ? cause : "Failed in the AWS CLI command.");
            else if (status == 6)
                rsccmn_shmrm_sprintf("Timeout occurred.");
            else
                rsccmn_shmrm_sprintf("Internal error. (status=%d)", r);
            return status;
        }
        default:
            rsccmn_shmrm_sprintf("Internal error. (status=%d)", 99);
            return 99;
    }
}

int helper(int mode, const AWSEIP_INFO& info) {
    AWS_CMD_PARAM p{};
    p.mode = mode;
    p.allocid = info.allocid;
    p.eniid = info.eniid;
    p.timeout = info.awscli_timeout;
    char cause[AWS_CAUSE_LEN] = "";
    return judged(aws_exec_moxaws(kType, &p, cause, sizeof cause), p, cause);
}

int awseip_start_act(const AWSEIP_INFO& info) {
    AWS_CMD_PARAM p{};
    p.eniid = info.eniid;
    p.timeout = info.awscli_timeout;
    char cause[AWS_CAUSE_LEN] = "";
    INTERFACE priv{};
    const int r = aws_get_private_ip(kType, info.rscname, &p, &priv, cause, sizeof cause);
    if (r == AWS_EXEC_NOTFOUND) {
        TR(1, "ENI ID %s does not exist on own server.", info.eniid);
        rsccmn_shmrm_sprintf("ENI ID is invalid.(ENI ID=%s)", info.eniid);
        return 7;
    }
    if (int s = judged(r, p, cause); s != 0) return s;
    return helper(AWS_MODE_EIP_ASSOCIATE, info);
}

int awseip_start_deact(const AWSEIP_INFO& info) {
    return helper(AWS_MODE_EIP_DISASSOCIATE, info);
}

int run(int argc, char** argv, AWSEIP_INFO& info) {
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
    if (awseip_xml_get_config(info.rscname, &info) != 0) return 99;
    return active ? awseip_start_act(info) : awseip_start_deact(info);
}

}  // namespace

int main(int argc, char** argv) {
    const RSCCMN_OPT opt{kType, "/root/awseip/log/level", "/root/awseip/log/size"};
    if (rsccmn_init(&opt) != 0) return 99;
    rsccmn_shmrm_attach();
    rsccmn_shmcm_attach();
    AWSEIP_INFO info{};
    const int status = run(argc, argv, info);
    rsccmn_shmrm_setdescript(info.rscname, info.grpname);
    TR(4, "ret(%d)", status);
    rsccmn_shmcm_detach();
    rsccmn_shmrm_detach();
    rsccmn_term();
    return status;
}
