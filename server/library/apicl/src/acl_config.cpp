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

int get_int(const char* path, int* out) {
    const moxxml::Read r = moxxml::read_int(path, *out);
    if (!r.ok()) {
        ACL_TR(1, "xmllib_get_value(%s %d) failed(%#x).", path, MOXXML_VALUE_INT,
               static_cast<unsigned>(r.code));
    }
    return r.code;
}

// The whole buffer is cleared on success: it is copied on as a fixed-size field.
int get_text(const char* path, char* out, int cap) {
    std::vector<char> buf(static_cast<size_t>(cap), '\0');
    const moxxml::Read r = moxxml::read_text(path, buf);
    if (!r.ok()) {
        ACL_TR(1, "xmllib_get_value(%s %d) failed(%#x).", path, MOXXML_VALUE_STRING,
               static_cast<unsigned>(r.code));
        return r.code;
    }
    std::memset(out, 0, static_cast<size_t>(cap));
    std::memcpy(out, buf.data(), strnlen(buf.data(), static_cast<size_t>(cap) - 1));
    return 0;
}

// Names at path in 256-byte entries. Absent: an empty list. More than `room` entries (when
// room > 0) or any other failure: the configuration library's code.
int enum_names(const char* path, int room, std::vector<std::string>* out, bool* absent) {
    out->clear();
    *absent = false;
    int size = 0;
    int rc = xmllib_enum_value(path, nullptr, &size);
    if (rc == MOX_XMLERR_NOTEXIST_PATH) {
        *absent = true;
        return 0;
    }
    if (rc != MOX_XMLERR_NOTENOUGH_SIZE && rc != 0) {
        ACL_TR(1, "xmllib_enum_value(%s) failed(%#x).", path, static_cast<unsigned>(rc));
        return rc;
    }
    int count = size / MOXXML_ENUM_ENTRY_LEN;
    if (room > 0 && count > room) {
        ACL_TR(1, "xmllib_enum_value(%s) failed(%#x).", path,
               static_cast<unsigned>(MOX_XMLERR_NOTENOUGH_SIZE));
        return MOX_XMLERR_NOTENOUGH_SIZE;
    }
    if (count == 0) return 0;
    std::vector<char> buf(static_cast<size_t>(size), '\0');
    rc = xmllib_enum_value(path, buf.data(), &size);
    if (rc != 0) {
        ACL_TR(1, "xmllib_enum_value(%s) failed(%#x).", path, static_cast<unsigned>(rc));
        return rc;
    }
    for (int i = 0; i < size / MOXXML_ENUM_ENTRY_LEN; ++i) {
        const char* e = buf.data() + static_cast<size_t>(i) * MOXXML_ENUM_ENTRY_LEN;
        out->emplace_back(e, strnlen(e, MOXXML_ENUM_ENTRY_LEN));
    }
    return 0;
}

// The path with its "%s" places filled by a and then b (cut at 1023 characters).
std::string fmt(std::string_view f, const std::string& a, const std::string& b = {}) {
    const std::string* args[] = {&a, &b};
    size_t next = 0;
    std::string path;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == 's' && next < 2) {
            path += *args[next++];
            ++i;
        } else {
            path += f[i];
        }
    }
    return path.substr(0, 1023);
}

// Copies a text into a fixed field; false when it does not fit whole.
bool copy_field(char* dst, size_t cap, const std::string& src) {
    if (src.size() >= cap) return false;
    std::memset(dst, 0, cap);
    std::memcpy(dst, src.data(), src.size());
    return true;
}

struct Interconnect {
    std::string name, type;
    int priority = 0, useapi = 0, devid = 0;
};

int read_interconnects(int maxic, std::vector<Interconnect>* ics) {
    std::vector<std::string> types;
    bool absent = false;
    if (int rc = enum_names("/root/heartbeat/types", maxic, &types, &absent); rc != 0) return rc;
    for (const std::string& type : types) {
        std::vector<std::string> names;
        if (int rc = enum_names(fmt("/root/heartbeat/%s", type).c_str(), maxic, &names, &absent);
            rc != 0)
            return rc;
        if (names.empty()) continue;
        if (int rc = xmllib_load_policy(type.c_str()); rc != 0) {
            ACL_TR(1, "xmllib_load_policy(%s) failed(%#x)", type.c_str(),
                   static_cast<unsigned>(rc));
            return rc;
        }
        int rc = 0;
        for (const std::string& name : names) {
            Interconnect ic;
            ic.name = name;
            ic.type = type;
            if ((rc = get_int(fmt("/root/%s/useapi", type).c_str(), &ic.useapi)) != 0 ||
                (rc = get_int(fmt("/root/heartbeat/%s@%s/priority", type, name).c_str(),
                              &ic.priority)) != 0 ||
                (rc = get_int(fmt("/root/heartbeat/%s@%s/device", type, name).c_str(),
                              &ic.devid)) != 0)
                break;
            if (name.size() >= ACL_NAME_LEN || type.size() >= 32) {
                ACL_TR(1, "interconnect name too long(%s %s).", type.c_str(), name.c_str());
                rc = MOX_XMLERR_TOOLONG_ELEMENT;
                break;
            }
            ics->push_back(ic);
        }
        xmllib_unload_policy(type.c_str());
        if (rc != 0) return rc;
    }
    return 0;
}

bool parse_devid(const std::string& text, int* id) {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || v < INT32_MIN ||
        v > INT32_MAX) {
        ACL_TR(1, "strtol(%s) failed(%d).", text.c_str(), errno);
        return false;
    }
    *id = static_cast<int>(v);
    return true;
}

struct HostOwner {
    std::vector<MOXAC_DEV> devs;
    std::vector<MOXAC_MDC> mdcs;
};

// One server's devices merged with the interconnect list; 0 or a configuration code.
int read_host(const std::string& name, const std::vector<Interconnect>& ics, HostOwner* out) {
    std::vector<std::string> ids;
    bool absent = false;
    if (int rc = enum_names(fmt("/root/server@%s/device", name).c_str(), 0, &ids, &absent); rc != 0)
        return rc;
    if (ids.empty()) {
        ACL_TR(1, "server(%s) has no device.", name.c_str());
        return MOX_XMLERR_NOTEXIST_PATH;
    }
    std::vector<std::pair<int, std::string>> devices;
    for (const std::string& idtext : ids) {
        int id = 0;
        if (!parse_devid(idtext, &id)) return MOX_XMLERR_INVALID_CONTENTS;
        char addr[ACL_ADDR_LEN] = {};
        if (int rc = get_text(fmt("/root/server@%s/device@%s/info", name, idtext).c_str(), addr,
                              sizeof(addr));
            rc != 0)
            return rc;
        devices.emplace_back(id, addr);
        if (id >= 400 && id <= 499) {
            MOXAC_MDC mdc{};
            copy_field(mdc.dev, sizeof(mdc.dev), addr);
            out->mdcs.push_back(mdc);
        }
    }
    for (const Interconnect& ic : ics) {
        MOXAC_DEV d{};
        copy_field(d.name, sizeof(d.name), ic.name);
        copy_field(d.type, sizeof(d.type), ic.type);
        d.priority = ic.priority;
        d.useapi = ic.useapi;
        d.devid = ic.devid;
        d.status = 2;
        for (const auto& [id, addr] : devices) {
            if (id == ic.devid) {
                copy_field(d.dev, sizeof(d.dev), addr);
                break;
            }
        }
        out->devs.push_back(d);
    }
    std::stable_sort(
        out->devs.begin(), out->devs.end(),
        [](const MOXAC_DEV& a, const MOXAC_DEV& b) { return a.priority < b.priority; });
    return 0;
}

// The cluster command below the install path, never searched for in PATH: the library runs
// inside root daemons whose PATH is not ours to trust.
int read_clpath(char* out, size_t cap) {
    char ipath[ACL_ADDR_LEN] = {};
    if (get_text("/root/all/path", ipath, sizeof(ipath)) != 0) return AC_ERROR_XML;
    char rel[ACL_ADDR_LEN] = "bin/moxcl";
    if (int rc = xmllib_load_policy("cl"); rc == 0) {
        if (get_text("/root/cl/path", rel, sizeof(rel)) != 0) std::strcpy(rel, "bin/moxcl");
        xmllib_unload_policy("cl");
    } else {
        ACL_TR(2, "xmllib_load_policy(%s) failed(%#x). bin/moxcl", "cl", static_cast<unsigned>(rc));
    }
    int n = rel[0] == '/' ? std::snprintf(out, cap, "%s", rel)
                          : std::snprintf(out, cap, "%s/%s", ipath, rel);
    if (n < 0 || static_cast<size_t>(n) >= cap) {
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
        if (get_int(k.path, k.dst) != 0) return AC_ERROR_XML;
    if (get_text("/root/all/edition", info->edition, sizeof(info->edition)) != 0 ||
        get_text("/root/all/version", info->version, sizeof(info->version)) != 0)
        return AC_ERROR_XML;
    const IntKey more[] = {
        {"/root/apicl/log/level", &info->loglevel},
        {"/root/apicl/log/size", &info->logsize},
        {"/root/apicl/eventq/interval", &info->interval},
        {"/root/apicl/eventq/errinterval", &info->errinterval},
    };
    for (const IntKey& k : more)
        if (get_int(k.path, k.dst) != 0) return AC_ERROR_XML;
    if (get_int("/root/apicl/eventq/maxsize", &extra->evq_maxsize) != 0) extra->evq_maxsize = 128;
    if (get_int("/root/cluster/api/waittime", &info->stoptimeout) != 0) info->stoptimeout = 90;
    int hbto = 0;
    if (get_int("/root/cluster/heartbeat/timeout", &hbto) != 0) return AC_ERROR_XML;
    info->stoptimeout += 2 * (hbto / 1000);
    if (!acl_port_set()) {
        int port = 0;
        if (get_int("/root/cluster/api/port", &port) != 0) return AC_ERROR_XML;
        if (port <= 0 || port > 65535) {
            ACL_TR(1, "port no.%d is out of range.", port);
            return AC_ERROR_XML;
        }
        info->ndst = static_cast<uint16_t>(port);
        std::snprintf(info->szdst, sizeof(info->szdst), "%d", port);
    }
    if (!acl_tout_set()) {
        int tout = 0;
        if (get_int("/root/cluster/api/timeout", &tout) != 0) return AC_ERROR_XML;
        if (tout < 0 || tout > 86400) {
            ACL_TR(1, "timeout value is out of range(%d/%d).", tout, 86400);
            return AC_ERROR_XML;
        }
        info->tout = static_cast<uint32_t>(tout);
    }
    if (get_int("/root/apicl/evtwatch/keep", &extra->evtwatch_keep) != 0) extra->evtwatch_keep = 0;
    // The server's guard against a peer caps replies too; a missing key keeps the default.
    if (int max = 0; moxxml::read_int("/root/apisv/recv/maxsize", max).ok() && max > 0)
        extra->recv_maxsize = static_cast<uint32_t>(max);
    if (int rc = read_clpath(extra->clpath, sizeof(extra->clpath)); rc != 0) return rc;
    if (get_int("/root/reg/evttime", &extra->timeinfo) != 0) extra->timeinfo = 1;
    if (extra->timeinfo != 0 && get_int("/root/cluster/timeinfo/use", &extra->timeinfo) != 0)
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

void free_srvinfo(MOXAC_INFO* info) {
    if (info->phosts != nullptr) {
        for (int i = 0; i < info->svnum; ++i) {
            std::free(info->phosts[i].pdevs);
            std::free(info->phosts[i].pmdcdevs);
        }
        std::free(info->phosts);
    }
    info->phosts = nullptr;
}

int read_srvinfo(MOXAC_INFO* info) {
    info->phosts = nullptr;
    if (info->svnum == 0) {
        ACL_TR(4, "The number of registered server is 0.");
        return 0;
    }
    std::vector<Interconnect> ics;
    if (read_interconnects(info->maxic, &ics) != 0) return AC_ERROR_XML;

    std::vector<std::string> servers;
    bool absent = false;
    if (enum_names("/root/server", info->svnum, &servers, &absent) != 0 ||
        static_cast<int>(servers.size()) != info->svnum)
        return AC_ERROR_XML;

    auto* hosts =
        static_cast<MOXAC_HOST*>(std::calloc(static_cast<size_t>(info->svnum), sizeof(MOXAC_HOST)));
    if (hosts == nullptr) {
        ACL_TR(1, "calloc(%d %zu) failed(%d).", info->svnum, sizeof(MOXAC_HOST), errno);
        return AC_ERROR_ALLOC;
    }
    info->phosts = hosts;
    std::vector<bool> taken(static_cast<size_t>(info->svnum), false);
    for (const std::string& name : servers) {
        int pri = 0;
        if (get_int(fmt("/root/server@%s/priority", name).c_str(), &pri) != 0) {
            free_srvinfo(info);
            return AC_ERROR_XML;
        }
        // A negative or too large priority has no slot; a repeated one would hide a server.
        if (pri < 0 || pri >= info->svnum || taken[static_cast<size_t>(pri)]) {
            ACL_TR(1, "server(%s) priority(%d) is invalid (servers %d).", name.c_str(), pri,
                   info->svnum);
            free_srvinfo(info);
            return AC_ERROR_XML;
        }
        taken[static_cast<size_t>(pri)] = true;
        MOXAC_HOST& h = hosts[pri];
        HostOwner owner;
        if (!copy_field(h.name, sizeof(h.name), name) || read_host(name, ics, &owner) != 0) {
            free_srvinfo(info);
            return AC_ERROR_XML;
        }
        h.devnum = static_cast<int>(owner.devs.size());
        h.mdcnum = static_cast<int>(owner.mdcs.size());
        if (h.devnum > 0) {
            h.pdevs = static_cast<MOXAC_DEV*>(std::calloc(owner.devs.size(), sizeof(MOXAC_DEV)));
            if (h.pdevs == nullptr) {
                free_srvinfo(info);
                return AC_ERROR_ALLOC;
            }
            std::memcpy(h.pdevs, owner.devs.data(), owner.devs.size() * sizeof(MOXAC_DEV));
        }
        if (h.mdcnum > 0) {
            h.pmdcdevs = static_cast<MOXAC_MDC*>(std::calloc(owner.mdcs.size(), sizeof(MOXAC_MDC)));
            if (h.pmdcdevs == nullptr) {
                free_srvinfo(info);
                return AC_ERROR_ALLOC;
            }
            std::memcpy(h.pmdcdevs, owner.mdcs.data(), owner.mdcs.size() * sizeof(MOXAC_MDC));
        }
    }
    return 0;
}
