// Settings and the table of servers and interconnects, read once per initialisation cycle.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acl_internal.h"
#include "apicom.h"
#include "cs_text.h"
#include "moxxml.h"
#include "moxxml_read.h"

namespace {

// Load steps, undone from the last to the first.
const char* const policies[] = {"all", "apicl", "apisv", "cluster", "reg"};
constexpr int all_steps = 7;
int load_step = 0;

void unload_steps(int upto) {
    for (int step = upto; step > 0; --step) {
        int rc = 0;
        if (step == 7) {
            rc = xmllib_unload_config();
            if (rc != 0) ACL_TR(1, "xmllib_unload_config failed(%#x)", static_cast<unsigned>(rc));
        } else if (step >= 2) {
            rc = xmllib_unload_policy(policies[step - 2]);
            if (rc != 0)
                ACL_TR(1, "xmllib_unload_policy(%s) failed(%#x)", policies[step - 2],
                       static_cast<unsigned>(rc));
        } else {
            rc = xmllib_term();
            if (rc != 0) ACL_TR(1, "xmllib_term failed(%#x)", static_cast<unsigned>(rc));
        }
    }
}

// The cluster command below the install path, never searched for in PATH: the library runs
// inside root daemons whose PATH is not ours to trust.
int read_clpath(char* out, size_t cap) {
    char ipath[ACL_ADDR_LEN] = {};
    if (acl_xml_text("/root/all/path", ipath, sizeof(ipath)) != 0) return AC_ERROR_XML;
    char rel[ACL_ADDR_LEN] = "bin/moxcl";
    if (int rc = xmllib_load_policy("cl"); rc == 0) {
        if (acl_xml_text("/root/cl/path", rel, sizeof(rel)) != 0) std::strcpy(rel, "bin/moxcl");
        xmllib_unload_policy("cl");
    } else {
        ACL_TR(2, "xmllib_load_policy(%s) failed(%#x). bin/moxcl", "cl", static_cast<unsigned>(rc));
    }
    bool fits = false;
    if (rel[0] == '/') {
        fits = cs::copy_field(out, cap, rel);
    } else {
        const int n = std::snprintf(out, cap, "%s/%s", ipath, rel);
        fits = n >= 0 && static_cast<size_t>(n) < cap;
    }
    if (!fits) {
        ACL_TR(1, "cluster command path too long.");
        return AC_ERROR_XML;
    }
    return 0;
}

}  // namespace

int acl_load_config() {
    if (load_step == all_steps) {
        ACL_TR(2, "already loaded(%d).", load_step);
        return 0;
    }
    int rc = 0;
    if (load_step == 0) {
        if ((rc = xmllib_init("apicl")) != 0) {
            ACL_TR(1, "xmllib_init(%s) failed(%#x)", "apicl", static_cast<unsigned>(rc));
            return AC_ERROR_XML;
        }
        load_step = 1;
    }
    while (load_step < 6) {
        const char* pol = policies[load_step - 1];
        if ((rc = xmllib_load_policy(pol)) != 0) {
            ACL_TR(1, "xmllib_load_policy(%s) failed(%#x)", pol, static_cast<unsigned>(rc));
            unload_steps(load_step);
            load_step = 0;
            return AC_ERROR_XML;
        }
        ++load_step;
    }
    if ((rc = xmllib_load_config()) != 0) {
        ACL_TR(1, "xmllib_load_config failed(%#x)", static_cast<unsigned>(rc));
        unload_steps(load_step);
        load_step = 0;
        return AC_ERROR_XML;
    }
    load_step = all_steps;
    return 0;
}

void acl_unload_config() {
    if (load_step == 0) {
        ACL_TR(2, "not loaded(%d).", load_step);
        return;
    }
    unload_steps(load_step);
    load_step = 0;
}

int read_info(MOXAC_INFO* info, AclExtra* extra) {
    if (load_step != all_steps) {
        ACL_TR(1, "xml library not initialized.");
        return AC_ERROR_XML;
    }
    if (int rc = get_hostname(info->myname, AC_ERROR_BASE); rc != 0) {
        ACL_TR(1, "get_hostname failed(%#x).", static_cast<unsigned>(rc));
        return AC_ERROR_XML;
    }
    struct IntKey {
        const char* path;
        int* dst;
    };
    const IntKey required[] = {
        {"/root/all/num/server", &info->maxsv},
        {"/root/all/num/hbr", &info->maxic},
    };
    for (const IntKey& k : required)
        if (acl_xml_int(k.path, k.dst) != 0) return AC_ERROR_XML;
    if (acl_xml_text("/root/all/edition", info->edition, sizeof(info->edition)) != 0 ||
        acl_xml_text("/root/all/version", info->version, sizeof(info->version)) != 0)
        return AC_ERROR_XML;
    const IntKey more[] = {
        {"/root/apicl/log/level", &info->loglevel},
        {"/root/apicl/log/size", &info->logsize},
        {"/root/apicl/eventq/interval", &info->interval},
        {"/root/apicl/eventq/errinterval", &info->errinterval},
    };
    for (const IntKey& k : more)
        if (acl_xml_int(k.path, k.dst) != 0) return AC_ERROR_XML;
    if (acl_xml_int("/root/apicl/eventq/maxsize", &extra->evq_maxsize) != 0)
        extra->evq_maxsize = 128;
    if (acl_xml_int("/root/cluster/api/waittime", &info->stoptimeout) != 0) info->stoptimeout = 90;
    int hbto = 0;
    if (acl_xml_int("/root/cluster/heartbeat/timeout", &hbto) != 0) return AC_ERROR_XML;
    info->stoptimeout += 2 * (hbto / 1000);
    if (!acl_port_set()) {
        int port = 0;
        if (acl_xml_int("/root/cluster/api/port", &port) != 0) return AC_ERROR_XML;
        if (port <= 0 || port > 65535) {
            ACL_TR(1, "port no.%d is out of range.", port);
            return AC_ERROR_XML;
        }
        info->ndst = static_cast<uint16_t>(port);
        std::snprintf(info->szdst, sizeof(info->szdst), "%d", port);
    }
    if (!acl_tout_set()) {
        int tout = 0;
        if (acl_xml_int("/root/cluster/api/timeout", &tout) != 0) return AC_ERROR_XML;
        if (tout < 0 || tout > 86400) {
            ACL_TR(1, "timeout value is out of range(%d/%d).", tout, 86400);
            return AC_ERROR_XML;
        }
        info->tout = static_cast<uint32_t>(tout);
    }
    acl_read_key();
    if (acl_xml_int("/root/apicl/evtwatch/keep", &extra->evtwatch_keep) != 0)
        extra->evtwatch_keep = 0;
    // The server's guard against a peer caps replies too; a missing key keeps the default.
    if (int max = 0; moxxml::read_int("/root/apisv/recv/maxsize", max).ok() && max > 0)
        extra->recv_maxsize = static_cast<uint32_t>(max);
    if (int rc = read_clpath(extra->clpath, sizeof(extra->clpath)); rc != 0) return rc;
    if (acl_xml_int("/root/reg/evttime", &extra->timeinfo) != 0) extra->timeinfo = 1;
    if (extra->timeinfo != 0 && acl_xml_int("/root/cluster/timeinfo/use", &extra->timeinfo) != 0)
        extra->timeinfo = 1;

    int size = 0;
    int rc = xmllib_enum_value("/root/server", nullptr, &size);
    if (rc == MOX_XMLERR_NOTEXIST_PATH) {
        info->svnum = 0;
    } else if (rc == MOX_XMLERR_NOTENOUGH_SIZE || rc == 0) {
        info->svnum = size / MOXXML_ENUM_ENTRY_LEN;
    } else {
        ACL_TR(1, "xmllib_enum_value(%s) failed(%#x).", "/root/server", static_cast<unsigned>(rc));
        return AC_ERROR_XML;
    }
    return 0;
}
