// What moxroset reads from the configuration: the device and disk type of a disk resource
// (this server's own value first), every disk resource, this server's lockout devices, and
// whether this server may start the group that holds a resource.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cmdcommon.h"
#include "moxxml.h"
#include "roset.h"

#include "cs_text.h"
namespace {

constexpr int kEnumSlot = 256;
bool xmldisk = false;

int load_disk_policy() {
    if (xmldisk) return 0;
    int rc = xmllib_load_policy("disk");
    tracexml(rc, __FILE__, __LINE__, __func__, "xmllib_load_policy(disk)");
    if (rc != 0) return rc | CMD_XMLERR_BASE;
    xmldisk = true;
    return 0;
}

// Entries of an enumeration, none when the path is absent; 255 for a size the library
// should never give.
int xml_getenumval(const std::string& path, std::vector<std::string>* entries) {
    entries->clear();
    int size = 0;
    int rc = xmllib_enum_value(path.c_str(), nullptr, &size);
    if (rc != 0 && rc != 3) return 0;
    if (size <= 0 || size % kEnumSlot != 0) {
        CMD_TRACE(1, "xmllib_enum_value(%s) size error.", path.c_str());
        return CMD_ERR_INTERNAL;
    }
    std::vector<char> buf(static_cast<size_t>(size));
    rc = xmllib_enum_value(path.c_str(), buf.data(), &size);
    tracexml(rc, __FILE__, __LINE__, __func__, "xmllib_enum_value(%s)", path.c_str());
    if (rc == 4) return 0;
    if (rc != 0) return rc | CMD_XMLERR_BASE;
    size = std::min<int>(size, static_cast<int>(buf.size()));
    for (int at = 0; at + kEnumSlot <= size; at += kEnumSlot)
        entries->emplace_back(buf.data() + at, strnlen(buf.data() + at, kEnumSlot));
    return 0;
}

int get_string(const char* server, const std::string& path, char* out, int cap) {
    std::string value(static_cast<size_t>(cap), '\0');
    int size = cap;
    int rc =
        xmllib_get_srvsep_value(server, path.c_str(), MOXXML_VALUE_STRING, value.data(), &size);
    tracexml(rc, __FILE__, __LINE__, __func__, "xmllib_get_srvsep_value(%s)", path.c_str());
    if (rc != 0) return rc | CMD_XMLERR_BASE;
    cs::copy_field(out, static_cast<size_t>(cap), value.c_str());
    return 0;
}

int hostname(char (&name)[256]) {
    if (cmd_gethostname(name) != 0) {
        CMD_TRACE(1, "moxgethostname failed.");
        return CMD_ERR_INTERNAL;
    }
    return 0;
}

int xml_getdiskinfo(roset_target* t) {
    char host[256];
    if (int rc = hostname(host); rc != 0) return rc;
    const std::string base =
        std::string("/root/resource/") + t->rsctype + "@" + t->rscname + "/parameters";
    if (int rc = get_string(host, base + "/device", t->devname, sizeof t->devname); rc != 0)
        return rc;
    if (int rc = get_string(host, base + "/disktype", t->disktype, sizeof t->disktype); rc != 0)
        return rc;
    CMD_TRACE(4, "%s", t->rscname);
    CMD_TRACE(4, "  devname  : %s", t->devname);
    CMD_TRACE(4, "  disktype : %s", t->disktype);
    return 0;
}

}  // namespace

void roset_unload_disk_policy() {
    if (!xmldisk) return;
    tracexml(xmllib_unload_policy("disk"), __FILE__, __LINE__, __func__,
             "xmllib_unload_policy(disk)");
    xmldisk = false;
}

int getrscinfo(roset_target* t) {
    if (std::strcmp(t->rsctype, "disk") != 0) {
        CMD_TRACE(1, "invalid type(%s).", t->rsctype);
        return 27;
    }
    if (int rc = load_disk_policy(); rc != 0) return rc;
    std::vector<std::string> names;
    if (int rc = xml_getenumval("/root/resource/disk", &names); rc != 0) return rc;
    bool found = false;
    for (const auto& name : names) found = found || name == t->rscname;
    if (!found) return 67;
    return xml_getdiskinfo(t);
}

int xml_getlockdev(roset_target* array, int capacity, int* count) {
    *count = 0;
    char host[256];
    if (int rc = hostname(host); rc != 0) return rc;
    const std::string path = std::string("/root/server@") + host + "/device";
    std::vector<std::string> ids;
    if (int rc = xml_getenumval(path, &ids); rc != 0) return rc;
    for (const auto& id : ids) {
        const std::string dev = path + "@" + id;
        char type[33] = {};
        int size = sizeof type;
        int rc = xmllib_get_value((dev + "/type").c_str(), MOXXML_VALUE_STRING, type, &size);
        if (rc != 0 || std::strcmp(type, "lockout") != 0) continue;
        if (array != nullptr) {
            if (*count >= capacity) break;
            roset_target& t = array[*count];
            t.scope = ROSET_SCOPE_LOCKOUT;
            size = sizeof t.devname;
            rc = xmllib_get_value((dev + "/info").c_str(), MOXXML_VALUE_STRING, t.devname, &size);
            tracexml(rc, __FILE__, __LINE__, __func__, "xmllib_get_value(%s/info)", dev.c_str());
            if (rc != 0) return rc | CMD_XMLERR_BASE;
            CMD_TRACE(4, "lockout%d:", *count);
            CMD_TRACE(4, "  devname  : %s", t.devname);
        }
        ++*count;
    }
    return 0;
}

int getrscinfo_all(std::vector<roset_target>* targets, int* count) {
    if (int rc = load_disk_policy(); rc != 0) return rc;
    std::vector<std::string> names;
    if (int rc = xml_getenumval("/root/resource/disk", &names); rc != 0) return rc;
    int lockouts = 0;
    if (int rc = xml_getlockdev(nullptr, 0, &lockouts); rc != 0) return rc;
    if (*count == 0) {
        CMD_TRACE(4, "disk    : %d", static_cast<int>(names.size()));
        CMD_TRACE(4, "lockout : %d", lockouts);
        *count = static_cast<int>(names.size()) + lockouts;
        return 0;
    }
    // The configuration was read twice: fill no more than was counted.
    const size_t disks = std::min(names.size(), targets->size());
    for (size_t i = 0; i < disks; ++i) {
        roset_target& t = (*targets)[i];
        cs::copy_field(t.rscname, names[i]);
        std::snprintf(t.rsctype, sizeof t.rsctype, "disk");
        if (int rc = xml_getdiskinfo(&t); rc != 0) return rc;
    }
    int found = 0;
    return xml_getlockdev(targets->data() + disks, static_cast<int>(targets->size() - disks),
                          &found);
}

int chk_fop(const char* rscname) {
    std::vector<std::string> groups;
    if (int rc = xml_getenumval("/root/group", &groups); rc != 0) return rc;
    const std::string* holder = nullptr;
    for (const auto& group : groups) {
        std::vector<std::string> entries;
        if (int rc = xml_getenumval("/root/group@" + group + "/resource", &entries); rc != 0)
            return rc;
        for (const auto& entry : entries) {
            const size_t at = entry.find('@');
            if (std::string_view(entry).substr(at == std::string::npos ? 0 : at + 1) == rscname) {
                holder = &group;
                break;
            }
        }
        if (holder != nullptr) break;
    }
    if (holder == nullptr) {
        CMD_TRACE(1, "%s is not exist in config.", rscname);
        return 67;
    }
    std::vector<std::string> servers;
    if (int rc = xml_getenumval("/root/group@" + *holder + "/policy", &servers); rc != 0) return rc;
    if (servers.empty()) {
        CMD_TRACE(4, "%s fop is on all servers.", holder->c_str());
        return 0;
    }
    char host[256];
    if (int rc = hostname(host); rc != 0) return rc;
    for (const auto& server : servers) {
        if (server == host) {
            CMD_TRACE(4, "%s is exist in fop on %s.", rscname, host);
            return 0;
        }
    }
    CMD_TRACE(1, "%s is not exist in fop on %s.", rscname, host);
    return ROSET_NOT_STARTABLE;
}
