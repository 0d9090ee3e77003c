// What the resource command reads from the configuration: the group and type of a
// resource, server names by priority and the failover threshold of a resource type.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cs_text.h"
#include "moxxml.h"
#include "rsc.h"

namespace {

// Bytes an enumeration needs: 0 with the size (0 when the list is empty or unreadable).
int xml_getenumsz(const char* path, int* size) {
    *size = 0;
    // Called without a buffer, the library is expected to answer MOX_XMLERR_NOTENOUGH_SIZE and put
    // the needed bytes in *size. That is the normal path, so it is traced as 0.
    int rc = xmllib_enum_value(path, nullptr, size);
    tracexml(rc == MOX_XMLERR_NOTENOUGH_SIZE ? 0 : rc, CMDFRAME_AT, "xmllib_enum_value(%s)", path);
    // Other errors turn into an empty list, not a failure, so a group whose resources cannot be
    // listed does not stop the search through the remaining groups.
    if (rc != 0 && rc != MOX_XMLERR_NOTENOUGH_SIZE) {
        *size = 0;
        return 0;
    }
    // The library has reported a list at this point, so a size of 0 or less contradicts it and
    // counts as an internal error.
    return *size <= 0 ? CMD_ERR_INTERNAL : 0;
}

// Appends to *out without clearing it, so callers pass an empty vector. size must be positive, as
// the sizing call left it.
int xml_getenumval(const char* path, int size, std::vector<std::string>* out) {
    std::vector<char> buf;
    try {
        buf.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        return CMD_ERR_INTERNAL;
    }
    int rc = xmllib_enum_value(path, buf.data(), &size);
    tracexml(rc, CMDFRAME_AT, "xmllib_enum_value(%s)", path);
    if (rc != 0) return rc | CMD_XMLERR_BASE;
    // The second call rewrites size, and the list may have changed since it was measured, so the
    // smaller of the two bounds the loop. A buffer for three entries with a returned size of two
    // gives 2; a negative size becomes huge in the cast and loses to buf.size(). The division
    // drops a partial last entry.
    const size_t count = std::min(buf.size(), static_cast<size_t>(size)) / MOXXML_ENUM_ENTRY_LEN;
    for (size_t i = 0; i < count; ++i) {
        const char* entry = buf.data() + i * MOXXML_ENUM_ENTRY_LEN;
        // strnlen stops at the slot's end, so an entry that fills its slot without a terminator
        // does not run into the next one.
        out->emplace_back(entry, strnlen(entry, MOXXML_ENUM_ENTRY_LEN));
    }
    return 0;
}

int enumerate(const char* path, std::vector<std::string>* out) {
    int size = 0;
    if (int rc = xml_getenumsz(path, &size); rc != 0) return rc;
    return size == 0 ? 0 : xml_getenumval(path, size, out);
}

}  // namespace

// Entries have the form type@name: "disk@data1" yields type "disk" and name "data1". Groups are
// searched in list order and the first match wins. grpname needs 32 bytes and rsctype 65.
int xml_getgrpname(const char* rscname, char* rsctype, char* grpname) {
    std::vector<std::string> groups;
    if (int rc = enumerate("/root/group", &groups); rc != 0) return rc;
    for (const std::string& g : groups) {
        char path[320];
        std::snprintf(path, sizeof path, "/root/group@%s/resource", g.c_str());
        std::vector<std::string> entries;
        if (int rc = enumerate(path, &entries); rc != 0) return rc;
        for (const std::string& e : entries) {
            const size_t at = e.find('@');
            const std::string name = at == std::string::npos ? e : e.substr(at + 1);
            if (name != rscname) continue;
            // Checked only for the matching entry, so a malformed entry of another resource does
            // no harm. A type of 64 characters still fits the 65 bytes with its terminator; 65
            // characters are refused.
            if (at == std::string::npos || at > 64) {
                CMD_TRACE(1, "invalid config(%s)?", e.c_str());
                return CMD_ERR_CONFIG;
            }
            // Cut, the group would be another one.
            if (!cs::copy_field(grpname, 32, g)) {
                CMD_TRACE(1, "invalid config(%s)?", g.c_str());
                grpname[0] = '\0';
                return CMD_ERR_CONFIG;
            }
            cs::copy_field(rsctype, 65, e.substr(0, at));
            CMD_TRACE(4, "rsc(%s) grp=%s type=%s", rscname, grpname, rsctype);
            return 0;
        }
    }
    CMD_TRACE(1, "rsc(%s) is not exist in config.", rscname);
    return RSC_ERR_NAME;
}

// index is compared with each server's configured priority, not its place in the list. With
// priorities 2, 0, 1 in list order, index 0 gives the second server. name needs 256 bytes.
int rscchgsrvname(int index, char* name) {
    int size = 0;
    int rc = xmllib_enum_value("/root/server", nullptr, &size);
    // Stricter than enumerate: an empty or unreadable server list is an error here.
    if (rc != MOX_XMLERR_NOTENOUGH_SIZE || size <= 0) return CMD_ERR_INTERNAL;
    std::vector<std::string> servers;
    if (xml_getenumval("/root/server", size, &servers) != 0) return CMD_ERR_INTERNAL;
    if (index >= 0 && static_cast<size_t>(index) < servers.size()) {
        for (const std::string& s : servers) {
            char path[320];
            std::snprintf(path, sizeof path, "/root/server@%s/priority", s.c_str());
            // -1 cannot match, since index is known to be 0 or more here.
            int pri = -1;
            int psize = sizeof pri;
            if (xmllib_get_value(path, MOXXML_VALUE_INT, &pri, &psize) != 0)
                return CMD_ERR_INTERNAL;
            if (pri == index) {
                if (cs::copy_field(name, 256, s)) return 0;
                name[0] = '\0';
                CMD_TRACE(1, "invalid config(%s)?", s.c_str());
                return CMD_ERR_CONFIG;
            }
        }
    }
    CMD_TRACE(1, "id is invalid. (%d)", index);
    return CMD_ERR_INTERNAL;
}

// Once the policy is loaded, the result is held in rc rather than returned, so that the unload
// below runs on success and failure alike.
int xml_getfocntinfo(int* threshold, const char* type, const char* name) {
    int rc = xmllib_load_policy(type);
    tracexml(rc, CMDFRAME_AT, "xmllib_load_policy(%s)", type);
    if (rc != 0) return CMD_ERR_INTERNAL;
    char path[256];
    std::snprintf(path, sizeof path, "/root/resource/%s@%s/act/fo", type, name);
    int size = sizeof *threshold;
    rc = xmllib_get_value(path, MOXXML_VALUE_INT, threshold, &size);
    tracexml(rc, CMDFRAME_AT, "xmllib_get_value(%s)", path);
    if (rc == MOX_XMLERR_NOTEXIST_PATH) {
        // The control daemon counts failovers against 1 when neither the entry nor the
        // type's policy sets a threshold: show the one it uses.
        *threshold = 1;
        rc = 0;
    }
    // A failed unload is traced but does not spoil a threshold already read.
    int un = xmllib_unload_policy(type);
    tracexml(un, CMDFRAME_AT, "xmllib_unload_policy(%s)", type);
    return rc == 0 ? 0 : CMD_ERR_INTERNAL;
}
