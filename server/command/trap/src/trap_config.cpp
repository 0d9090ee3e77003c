// Where the traps go and what they say they come from: the agent address of version 1
// traps (configured, or the address of this server's first interconnect or mirror device)
// and the managers under "snmpsrv". A manager whose keys cannot all be read stays in the
// table empty and fails alone when it is sent.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cs.h"
#include "moxxml.h"
#include "trap.h"

namespace {

// A dotted IPv4 address as the system converts it; the all-ones address counts as none,
// as it does for the conversion the PDU uses.
bool is_ipv4(const std::string& text) {
    return inet_addr(text.c_str()) != INADDR_NONE;
}

bool read_text(const std::string& key, std::string& out, int* rc) {
    char buf[MOXXML_ELEMENT_ATTR_LEN] = {};
    int size = sizeof buf;
    *rc = xmllib_get_value(key.c_str(), MOXXML_VALUE_STRING, buf, &size);
    if (*rc != MOX_XMLERR_SUCCESS) return false;
    out.assign(buf, strnlen(buf, sizeof buf - 1));
    return true;
}

// The names of every element the key enumerates, 256 bytes each; nothing on failure.
bool enumerate(const std::string& key, std::vector<std::string>& names, int* rc, int* needed) {
    int size = 0;
    *rc = xmllib_enum_value(key.c_str(), nullptr, &size);
    *needed = size;
    if (*rc != MOX_XMLERR_SUCCESS && *rc != MOX_XMLERR_NOTENOUGH_SIZE) return false;
    if (size <= 0) return false;
    std::vector<char> buf;
    try {
        buf.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        *rc = -1;
        return false;
    }
    *rc = xmllib_enum_value(key.c_str(), buf.data(), &size);
    if (*rc != MOX_XMLERR_SUCCESS) return false;
    const size_t count = static_cast<size_t>(size) / MOXXML_ENUM_ENTRY_LEN;
    for (size_t i = 0; i < count && (i + 1) * MOXXML_ENUM_ENTRY_LEN <= buf.size(); ++i) {
        const char* entry = buf.data() + i * MOXXML_ENUM_ENTRY_LEN;
        names.emplace_back(entry, strnlen(entry, MOXXML_ENUM_ENTRY_LEN - 1));
    }
    return true;
}

// Ids 0-99 are interconnect devices, 400-499 mirror-disk connections: both carry an
// address of this server.
bool addressed_device(long id) {
    return (id >= 0 && id <= 99) || (id >= 400 && id <= 499);
}

void agent_from_device(std::string& agentaddr) {
    char host[kHostSize] = {};
    if (int rc = cs_gethostname(host, sizeof host, 1, loghandle); rc != 0) {
        TRAP_LOG("get_config", 1, "cs_gethostname() failed(%d).", rc);
        return;
    }
    const std::string server = std::string("/root/server@") + host;
    std::vector<std::string> ids;
    int rc = 0;
    int needed = 0;
    if (!enumerate(server + "/device", ids, &rc, &needed)) {
        if (rc == -1) TRAP_LOG("get_config", 1, "calloc(1, %d) failed [err=%d].", needed, ENOMEM);
        return;
    }
    bool any = false;
    bool first_fits = false;
    for (size_t i = 0; i < ids.size(); ++i) {
        char* end = nullptr;
        errno = 0;
        const long id = std::strtol(ids[i].c_str(), &end, 0);
        if (ids[i].empty() || *end != '\0' || errno != 0) {
            TRAP_LOG("get_config", 1, "strtol(%s) failed(%d).", ids[i].c_str(), errno);
            return;
        }
        if (addressed_device(id)) {
            any = true;
            if (i == 0) first_fits = true;
        }
    }
    if (!any || !first_fits) return;
    const std::string key = server + "/device@" + ids[0] + "/info";
    TRAP_LOG("get_config", 8, "xmllib_get_value(%s) %s.", key.c_str(), ids[0].c_str());
    std::string info;
    if (read_text(key, info, &rc)) {
        agentaddr = info;
    } else {
        TRAP_LOG("get_config", 1, "xmllib_get_value(%s) failed(%#x).", key.c_str(), rc);
    }
}

void read_agentaddr(cmdinfo_t& info) {
    info.agentaddr = "0.0.0.0";
    int rc = 0;
    std::string read;
    if (read_text(std::string("/root/") + kTrapType + "/agentaddr", read, &rc)) {
        info.agentaddr = read;
        if (read.empty() || !is_ipv4(read)) agent_from_device(info.agentaddr);
    }
    if (!is_ipv4(info.agentaddr)) info.agentaddr = "0.0.0.0";
    TRAP_LOG("get_config", 4, "agentaddr[%s].", info.agentaddr.c_str());
}

// One manager's four keys; the first that cannot be read leaves the entry empty.
confinfo_t read_destination(const std::string& name) {
    const std::string base = std::string("/root/cluster/") + kTrapType + "/snmpsrv@" + name + "/";
    confinfo_t dest;
    int rc = 0;
    std::string key = base + "srvname";
    if (read_text(key, dest.desthost, &rc)) {
        key = base + "port";
        int32_t port = 0;
        int size = sizeof port;
        rc = xmllib_get_value(key.c_str(), MOXXML_VALUE_INT, &port, &size);
        if (rc == MOX_XMLERR_SUCCESS) {
            dest.portnum = port;
            key = base + "snmpver";
            if (read_text(key, dest.snmpver, &rc)) {
                key = base + "snmpcom";
                if (read_text(key, dest.snmpcom, &rc)) return dest;
            }
        }
    }
    TRAP_LOG("get_config", 2, "xmllib_get_value(%s) error(ret=%d)", key.c_str(), rc);
    return confinfo_t{};
}

}  // namespace

int trap_get_config(cmdinfo_t& info) {
    read_agentaddr(info);

    std::vector<std::string> names;
    int rc = 0;
    int needed = 0;
    if (!enumerate(std::string("/root/cluster/") + kTrapType + "/snmpsrv", names, &rc, &needed)) {
        if (rc == -1) {
            TRAP_LOG("get_config", 1, "malloc() error(errno=%d)", ENOMEM);
        } else if (rc != MOX_XMLERR_SUCCESS && rc != MOX_XMLERR_NOTENOUGH_SIZE) {
            TRAP_LOG("get_config", 1, "xmllib_enum_value() error(ret=%d).", rc);
        } else {
            TRAP_LOG("get_config", 1, "xmllib_enum_value() invalid data(size=%d).", needed);
        }
        return TRAP_ERR_DEST;
    }
    info.count = static_cast<int32_t>(names.size());
    try {
        info.pconfinfo.reserve(names.size());
    } catch (const std::bad_alloc&) {
        TRAP_LOG("get_config", 1, "malloc() error(errno=%d)", ENOMEM);
        return TRAP_ERR_DEST;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        info.pconfinfo.push_back(read_destination(names[i]));
        const confinfo_t& d = info.pconfinfo.back();
        // The community is a password of the manager: it never reaches the log.
        if (!d.desthost.empty())
            TRAP_LOG("get_config", 4, "[%02zu] host=%s,port=%d,ver=%s", i, d.desthost.c_str(),
                     d.portnum, d.snmpver.c_str());
    }
    return TRAP_OK;
}
