// The cloud resources' settings tables and the agents' and monitors' command lines.
#include <strings.h>

#include <cstring>
#include <string_view>

#include "awsinfo.h"
#include "cs.h"
#include "cs_text.h"
#include "rsccmn.h"
#include "tracersc.h"

namespace awscmn {

bool server_name(char (&host)[1024]) {
    return cs_gethostname(host, sizeof host, 1, nullptr) == 0;
}

namespace {

bool sound_name(std::string_view v) {
    return !v.empty() && v.size() <= 31 && v.find('/') == std::string_view::npos && v != "." &&
           v != "..";
}

bool keep(char (&dst)[32], const char* src) {
    return cs::copy_field(dst, src);
}

}  // namespace

bool parse_agent_args(int argc, char** argv, AgentArgs& out) {
    if (argc < 6) {
        TR(1, "Invalid option. (argc=%d)", argc);
        return false;
    }
    if (strcasecmp(argv[1], "--active") == 0)
        out.mode = AgentMode::active;
    else if (strcasecmp(argv[1], "--deactive") == 0)
        out.mode = AgentMode::deactive;
    else {
        TR(1, "Invalid option. (argv[1] : %s)", argv[1]);
        return false;
    }
    for (int i = 2; i < argc; ++i) {
        const bool r = strcasecmp(argv[i], "-r") == 0;
        const bool g = strcasecmp(argv[i], "-g") == 0;
        if (!r && !g) {
            TR(2, "Invalid option. (argv[i] : %s)", argv[i]);
            continue;
        }
        if (i + 1 >= argc || argv[i + 1][0] == '-') {
            TR(1, "Invalid option. (%s ?)", argv[i]);
            return false;
        }
        const char* v = argv[++i];
        if (!sound_name(v)) {
            TR(1, "Invalid option. (%s %s)", argv[i - 1], v);
            return false;
        }
        keep(r ? out.rscname : out.grpname, v);
    }
    if (out.rscname[0] == '\0' || out.grpname[0] == '\0') {
        TR(1, "Invalid option.");
        return false;
    }
    return true;
}

bool parse_monitor_args(int argc, char** argv, char (&name)[32]) {
    if (argc < 4) {
        TR(1, "Invalid option. (argc=%d)", argc);
        return false;
    }
    if (strcasecmp(argv[1], "--monitor") != 0) {
        TR(1, "Invalid option. (argv[1]:%s)", argv[1]);
        return false;
    }
    for (int i = 2; i < argc; ++i) {
        if (strcasecmp(argv[i], "-n") != 0) {
            TR(2, "Invalid option. (argv[i]:%s)", argv[i]);
            continue;
        }
        if (i + 1 >= argc || argv[i + 1][0] == '-') {
            TR(1, "Invalid option. (-n ?)");
            return false;
        }
        // A monitor name cut to its field would report on another monitor.
        if (!keep(name, argv[i + 1])) {
            TR(1, "Invalid option. (%s %s)", argv[i], argv[i + 1]);
            return false;
        }
        ++i;
    }
    if (name[0] == '\0') {
        TR(1, "Invalid option.");
        return false;
    }
    return true;
}

}  // namespace awscmn

extern "C" {

int awsvip_xml_get_config(const char* name, AWSVIP_INFO* info) {
    char host[1024] = "";
    if (!awscmn::server_name(host)) {
        rsccmn_shmrm_sprintf("Internal error. (status=%d)", 99);
        return 99;
    }
    const RSCCMN_GETCONFIG_PARAM rows[] = {
        {info->ip, sizeof info->ip, RSCCMN_MOXTYPE_STRING, "/root/resource/awsvip@%s/parameters/ip",
         name, nullptr, nullptr},
        {info->vpcid, sizeof info->vpcid, RSCCMN_MOXTYPE_STRING,
         "/root/resource/awsvip@%s/parameters/vpcid", name, nullptr, host},
        {info->eniid, sizeof info->eniid, RSCCMN_MOXTYPE_STRING,
         "/root/resource/awsvip@%s/parameters/eniid", name, nullptr, host},
        {&info->awscli_timeout, 4, RSCCMN_MOXTYPE_INT,
         "/root/resource/awsvip@%s/parameters/awsclitimeout", name, nullptr, nullptr},
    };
    if (rsccmn_xml_get_config("awsvip", rows, 4) != 0) return 99;
    if (info->awscli_timeout <= 0) info->awscli_timeout = 1;
    return 0;
}

int awseip_xml_get_config(const char* name, AWSEIP_INFO* info) {
    char host[1024] = "";
    if (!awscmn::server_name(host)) {
        rsccmn_shmrm_sprintf("Internal error. (status=%d)", 99);
        return 99;
    }
    const RSCCMN_GETCONFIG_PARAM rows[] = {
        {info->allocid, sizeof info->allocid, RSCCMN_MOXTYPE_STRING,
         "/root/resource/awseip@%s/parameters/allocid", name, nullptr, nullptr},
        {info->eniid, sizeof info->eniid, RSCCMN_MOXTYPE_STRING,
         "/root/resource/awseip@%s/parameters/eniid", name, nullptr, host},
        {&info->awscli_timeout, 4, RSCCMN_MOXTYPE_INT,
         "/root/resource/awseip@%s/parameters/awsclitimeout", name, nullptr, nullptr},
    };
    if (rsccmn_xml_get_config("awseip", rows, 3) != 0) return 99;
    if (info->awscli_timeout <= 0) info->awscli_timeout = 1;
    return 0;
}
}
