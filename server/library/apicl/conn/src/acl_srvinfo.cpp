// The server and interconnect table as the cluster configuration gives it, and the
// configuration reads the settings of every user of the connection layer share.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "acl_layer.h"
#include "cs_enum.h"
#include "moxxml.h"
#include "moxxml_read.h"

int acl_xml_int(const char* path, int* out) {
    const moxxml::Read r = moxxml::read_int(path, *out);
    if (!r.ok()) {
        ACL_TR(1, "xmllib_get_value(%s %d) failed(%#x).", path, MOXXML_VALUE_INT,
               static_cast<unsigned>(r.code));
    }
    return r.code;
}

// The whole buffer is cleared on success: it is copied on as a fixed-size field.
int acl_xml_text(const char* path, char* out, int cap) {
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
int acl_xml_names(const char* path, int room, std::vector<std::string>* out, bool* absent) {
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
    std::vector<char> buf;
    rc = cs::read_enumeration(path, &buf, &size);
    if (rc == 0 && room > 0 && size / MOXXML_ENUM_ENTRY_LEN > room)
        rc = MOX_XMLERR_NOTENOUGH_SIZE;  // grown past the room by a reload meanwhile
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

namespace {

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
    if (int rc = acl_xml_names("/root/heartbeat/types", maxic, &types, &absent); rc != 0) return rc;
    for (const std::string& type : types) {
        std::vector<std::string> names;
        if (int rc = acl_xml_names(fmt("/root/heartbeat/%s", type).c_str(), maxic, &names, &absent);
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
            if ((rc = acl_xml_int(fmt("/root/%s/useapi", type).c_str(), &ic.useapi)) != 0 ||
                (rc = acl_xml_int(fmt("/root/heartbeat/%s@%s/priority", type, name).c_str(),
                                  &ic.priority)) != 0 ||
                (rc = acl_xml_int(fmt("/root/heartbeat/%s@%s/device", type, name).c_str(),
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
    if (int rc = acl_xml_names(fmt("/root/server@%s/device", name).c_str(), 0, &ids, &absent);
        rc != 0)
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
        if (int rc = acl_xml_text(fmt("/root/server@%s/device@%s/info", name, idtext).c_str(), addr,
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

}  // namespace

void make_devinfo(const char* type, const char* dev, char out[ACL_ADDR_LEN]) {
    (void)type;  // every interconnect that carries connections is addressed by IP
    const size_t len = strnlen(dev, ACL_ADDR_LEN - 1);
    std::memcpy(out, dev, len);
    out[len] = '\0';
    if (char* slash = std::strrchr(out, '/')) *slash = '\0';
}

AclHostTable::~AclHostTable() {
    free_srvinfo(&owner);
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
    if (acl_xml_names("/root/server", info->svnum, &servers, &absent) != 0 ||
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
        if (acl_xml_int(fmt("/root/server@%s/priority", name).c_str(), &pri) != 0) {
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
