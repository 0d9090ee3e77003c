// Name, id and type conversions. After the boot wait the shared segments answer first;
// before it, and whenever a segment lookup misses, the configuration is read.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cs_text.h"
#include "gmint.h"
#include "moxipc.h"
#include "moxxml.h"
#include "rc.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

// Copies a found type of up to 31 characters.
int copy_type(const std::string& type, char* out, const char* kind) {
    // The output fields hold 32 bytes with the terminating zero, so 31 characters fit and 32 are
    // refused instead of being cut. A null out still gets the length check.
    if (type.size() >= 32) {
        RCTR(1, "%s type is too long. (%s)", kind, type.c_str());
        return RC_ERROR_XML;
    }
    if (out != nullptr) cs::copy_field(out, 32, type);
    return 0;
}

// Describes one family of typed names, so that monitors, interconnects, partition resolutions and
// resources share the same search code.
struct TypedKind {
    const char* types_path;  // list of types
    const char* names_root;  // names of one type below "<names_root>/<type>"
    const char* kind;        // in the lines: "<kind> name is invalid. (...)"
};

// Finds the first type (in configuration order) that lists the name.
int find_typed(const TypedKind& k, const char* name, std::string* type) {
    std::vector<std::string> types;
    int ret = rc_enum_names(k.types_path, &types);
    // Result 4 for the list of types means there is nothing to search, so the name is reported as
    // invalid. Allocation failures keep their code, and other errors become RC_ERROR_XML.
    if (ret == 4) {
        RCTR(1, "%s name is invalid. (%s)", k.kind, name);
        return RC_ERROR_NAME;
    }
    if (ret == RC_ERROR_ALLOC) return ret;
    if (ret != 0) return RC_ERROR_XML;
    for (const std::string& t : types) {
        char path[1024];
        std::snprintf(path, sizeof path, "%s/%s", k.names_root, t.c_str());
        std::vector<std::string> names;
        ret = rc_enum_names(path, &names);
        // Here the same result 4 only means that this one type has no names, so the search goes on
        // with the next type.
        if (ret == 4) continue;
        if (ret == RC_ERROR_ALLOC) return ret;
        if (ret != 0) return RC_ERROR_XML;
        for (const std::string& n : names)
            if (n == name) {
                *type = t;
                return 0;
            }
    }
    RCTR(1, "%s name is invalid. (%s)", k.kind, name);
    return RC_ERROR_NAME;
}

// Common path of the monitor, interconnect and partition lookups. seg is the shared segment query
// to try first, and seg_call is its name for the log line. out may be null to test only that the
// name exists; otherwise it needs 32 bytes.
int typed_lookup(const TypedKind& k, const char* name, char* out, int (*seg)(char*, const char*),
                 const char* seg_call) {
    if (std::strlen(name) >= 32) {
        RCTR(1, "%s name is too long. (%s)", k.kind, name);
        return RC_ERROR_NAME;
    }
    if (rc_bootwait_end != 0) {
        // The segment query writes into a local buffer, so a failed lookup leaves the caller's out
        // untouched before the configuration is tried.
        char type[32] = "";
        int r = seg(type, name);
        if (r == 0) {
            if (out != nullptr) std::memcpy(out, type, sizeof type);
            return 0;
        }
        RCTR(8, "%s(%s) failed(%#x).", seg_call, name, static_cast<unsigned>(r));
    }
    std::string type;
    int ret = find_typed(k, name, &type);
    if (ret != 0) return ret;
    return copy_type(type, out, k.kind);
}

// The position read at `path` within the list at `list`: in 0 to (entries - 1).
int position_in_list(const char* list, const char* path, int* id) {
    int size = 0;
    // Called without a buffer, the enumeration is expected to return 3 and report the size it
    // needs. Anything else, 0 included, is handled as an error.
    int ret = xmllib_enum_value(list, nullptr, &size);
    if (ret != 3) {
        RCTR(1, "xmllib_enum_value(%s) failed(%#x).", list, static_cast<unsigned>(ret));
        return RC_ERROR_XML;
    }
    ret = rc_get_int(path, id);
    if (ret != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", path, static_cast<unsigned>(ret));
        return RC_ERROR_XML;
    }
    // Each entry takes 256 bytes, so a size of 768 means 3 entries and accepts positions 0 to 2.
    // *id has already been written by then, so callers must not use it after an error.
    if (*id < 0 || *id >= size / 256) {
        RCTR(1, "%s is invalid. (%d)", path, *id);
        return RC_ERROR_XML;
    }
    return 0;
}

const TypedKind kMonitor{"/root/monitor/types", "/root/monitor", "monitor"};
const TypedKind kInterconnect{"/root/heartbeat/types", "/root/heartbeat", "interconnect"};
const TypedKind kPartition{"/root/networkpartition/types", "/root/networkpartition", "resolution"};
const TypedKind kResource{"/root/resource/types", "/root/resource", "resource"};

}  // namespace

// In effect an existence check: every success path gives the same empty type, and the priority
// read from the segment is thrown away. srvtype may be null.
int rc_gmint_chgsrvtype(const char* srvname, char* srvtype) {
    if (std::strlen(srvname) >= 256) {
        RCTR(1, "server name is too long. (%s)", srvname);
        return RC_ERROR_NAME;
    }
    if (rc_bootwait_end != 0) {
        int pri = 0;
        int r = shmnm_getnodepri(srvname, &pri);
        if (r == 0) {
            if (srvtype != nullptr) srvtype[0] = '\0';
            return 0;
        }
        RCTR(8, "shmnm_getnodepri(%s) failed(%#x).", srvname, static_cast<unsigned>(r));
    }
    std::vector<std::string> names;
    int ret = rc_enum_names("/root/server", &names);
    if (ret == 4) {
        RCTR(1, "server name is invalid. (%s)", srvname);
        return RC_ERROR_NAME;
    }
    if (ret == RC_ERROR_ALLOC) return ret;
    if (ret != 0) return RC_ERROR_XML;
    for (const std::string& n : names)
        if (n == srvname) {
            if (srvtype != nullptr) srvtype[0] = '\0';
            return 0;
        }
    RCTR(1, "server name is invalid. (%s)", srvname);
    return RC_ERROR_NAME;
}

// Goes to the configuration whether or not the boot wait is over; there is no segment lookup here.
// The name must first appear in the group list, so an unknown group gives RC_ERROR_NAME and not a
// failed read of its type.
int rc_gmint_chggrptype(const char* grpname, char* grptype) {
    if (std::strlen(grpname) >= 32) {
        RCTR(1, "group name is too long. (%s)", grpname);
        return RC_ERROR_NAME;
    }
    std::vector<std::string> names;
    int ret = rc_enum_names("/root/group", &names);
    if (ret == 4) {
        RCTR(1, "group name is invalid. (%s)", grpname);
        return RC_ERROR_NAME;
    }
    if (ret == RC_ERROR_ALLOC) return ret;
    if (ret != 0) return RC_ERROR_XML;
    for (const std::string& n : names) {
        if (n != grpname) continue;
        char path[1024];
        std::snprintf(path, sizeof path, "/root/group@%s/type", grpname);
        char type[32] = "";
        int size = sizeof type;
        ret = xmllib_get_value(path, 0, type, &size);
        if (ret != 0) {
            RCTR(1, "xmllib_get_value(%s) failed(%#x).", path, static_cast<unsigned>(ret));
            return RC_ERROR_XML;
        }
        if (grptype != nullptr) std::memcpy(grptype, type, sizeof type);
        return 0;
    }
    RCTR(1, "group name is invalid. (%s)", grpname);
    return RC_ERROR_NAME;
}

// Finds a resource's type and the group that owns it. grpname may be null, but rsctype must point
// to 32 bytes because the segment path copies into it without a test.
int rc_gmint_chgrsctype(const char* rscname, char* rsctype, char* grpname) {
    if (std::strlen(rscname) >= 32) {
        RCTR(1, "%s name is too long. (%s)", kResource.kind, rscname);
        return RC_ERROR_NAME;
    }
    if (rc_bootwait_end != 0) {
        char type[32] = "";
        char grp[32] = "";
        int r = shmrm_getrscinfo(grp, type, rscname);
        if (r == 0) {
            std::memcpy(rsctype, type, sizeof type);
            if (grpname != nullptr) std::memcpy(grpname, grp, sizeof grp);
            return 0;
        }
        RCTR(8, "shmrm_getrscinfo(%s) failed(%#x).", rscname, static_cast<unsigned>(r));
    }
    std::string type;
    int ret = find_typed(kResource, rscname, &type);
    // rsctype is filled before the owning group is searched, so it can hold a valid type even when
    // the call later fails. Only the return value tells whether both outputs are good.
    if (ret == 0) ret = copy_type(type, rsctype, kResource.kind);
    if (ret != 0) return ret;
    std::vector<std::string> groups;
    int size = 0;
    ret = xmllib_enum_value("/root/group", nullptr, &size);
    if (ret != 3) {
        RCTR(1, "xmllib_enum_value(%s) failed(%#x).", "/root/group", static_cast<unsigned>(ret));
        return RC_ERROR_XML;
    }
    ret = rc_enum_names("/root/group", &groups);
    if (ret != 0) return ret == RC_ERROR_ALLOC ? ret : RC_ERROR_XML;
    // Groups list their members as type@name, so resource "r1" of type "t" is searched as "t@r1".
    // This is why the type must be found first.
    std::string key = type + "@" + rscname;
    for (const std::string& g : groups) {
        char path[1024];
        std::snprintf(path, sizeof path, "/root/group@%s/resource", g.c_str());
        std::vector<std::string> members;
        ret = rc_enum_names(path, &members);
        // A group without resources is skipped; any other read error ends the search, even if a
        // later group would hold the resource.
        if (ret == 4) continue;
        if (ret != 0) return ret == RC_ERROR_ALLOC ? ret : RC_ERROR_XML;
        for (const std::string& m : members) {
            if (m != key) continue;
            if (g.size() >= 32) {
                RCTR(1, "group name is too long. (%s)", g.c_str());
                return RC_ERROR_XML;
            }
            if (grpname != nullptr) cs::copy_field(grpname, 32, g);
            return 0;
        }
    }
    RCTR(1, "resource name is not found.(rsc:%s,type:%s)", rscname, type.c_str());
    return RC_ERROR_XML;
}

// The only one of the three typed wrappers that accepts a null name, which it answers with
// RC_ERROR_NAME.
int rc_gmint_chgmontype(const char* monname, char* montype) {
    if (monname == nullptr) {
        RCTR(1, "monitor name is NULL.");
        return RC_ERROR_NAME;
    }
    return typed_lookup(kMonitor, monname, montype, shmrm_getmoninfo, "shmrm_getmoninfo");
}

int rc_gmint_chgictype(const char* icname, char* ictype) {
    return typed_lookup(kInterconnect, icname, ictype, shmnm_getrscinfo, "shmnm_getrscinfo");
}

int rc_gmint_chgnptype(const char* npname, char* nptype) {
    return typed_lookup(kPartition, npname, nptype, shmnm_getnprscinfo, "shmnm_getnprscinfo");
}

// The target must have 256 bytes. A name that does not fit leaves an empty string, so that no
// shortened name can be mistaken for another server.
int rc_put_srvname(char* srvname, const std::string& name) {
    if (cs::copy_field(srvname, 256, name)) return 0;
    RCTR(1, "server name is too long. (%s)", name.c_str());
    srvname[0] = '\0';
    return RC_ERROR_XML;
}

// The id of a server is its configured priority, so this looks for the server whose priority
// equals id. name needs 256 bytes.
int rc_gmint_chgsrvname(int id, char* name) {
    if (rc_bootwait_end != 0) {
        int r = shmnm_getnodename(name, id);
        if (r == 0) return 0;
        RCTR(8, "shmnm_getnodename(%d) failed(%#x).", id, static_cast<unsigned>(r));
    }
    std::vector<std::string> names;
    int ret = rc_enum_names("/root/server", &names);
    // An empty server list is an error here, since no id could be valid. It is logged and then
    // returned as RC_ERROR_XML by the next line.
    if (ret == 4) RCTR(1, "xmllib_enum_value(%s) failed(%#x).", "/root/server", 4u);
    if (ret != 0) return ret == RC_ERROR_ALLOC ? ret : RC_ERROR_XML;
    for (const std::string& n : names) {
        char path[1024];
        std::snprintf(path, sizeof path, "/root/server@%s/priority", n.c_str());
        int pri = 0;
        ret = rc_get_int(path, &pri);
        // Priorities are read one by one up to the match, so an unreadable one on an earlier
        // server fails the call even if a later server has the id.
        if (ret != 0) {
            RCTR(1, "xmllib_get_value(%s) failed(%#x).", path, static_cast<unsigned>(ret));
            return RC_ERROR_XML;
        }
        if (pri == id) {
            // A match outside 0 to (servers - 1) is still refused: with three servers, a priority
            // of 3 leaves the loop and is logged as an invalid id.
            if (id < 0 || id >= static_cast<int>(names.size())) break;
            return rc_put_srvname(name, n);
        }
    }
    RCTR(1, "id is invalid. (%d)", id);
    return RC_ERROR_XML;
}

// The reverse of rc_gmint_chgsrvname. Before the boot wait ends, or after a segment miss, the
// priority comes from the configuration and must lie within the number of servers.
int rc_gmint_chgsrvid(const char* name, int* id) {
    if (rc_bootwait_end != 0) {
        int r = shmnm_getnodepri(name, id);
        if (r == 0) return 0;
        RCTR(8, "shmnm_getnodepri(%s) failed(%#x).", name, static_cast<unsigned>(r));
    }
    char path[1024];
    std::snprintf(path, sizeof path, "/root/server@%s/priority", name);
    return position_in_list("/root/server", path, id);
}

// Gives the server's order within one server group's policy, which is a different number from the
// id of rc_gmint_chgsrvid. It is read from the configuration only and must be below the number of
// entries in that policy.
int rc_gmint_chgsrvgrp_srvid(const char* name, const char* srvgrpname, int* id) {
    char list[1024];
    std::snprintf(list, sizeof list, "/root/servergroup@%s/policy", srvgrpname);
    char path[1024];
    std::snprintf(path, sizeof path, "/root/servergroup@%s/policy@%s/order", srvgrpname, name);
    return position_in_list(list, path, id);
}
