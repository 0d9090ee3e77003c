// Change levels: the bits a difference requires, read from the "cfmgr" policy and the
// resource and monitor type policies, adjusted where they are read, and ORed into the one
// difference level of a comparison. IsCheckedLevel lets the walk skip what can no longer
// raise the result.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "cfmgr_int.h"

namespace {

// Bits gather here across a whole comparison: SetDifLevel only adds to them, so just ResetDifLevel
// can clear a bit that an earlier difference set.
int g_diflevel = 0;

// 0 value, 4 absent, other codes failures (traced).
int pol_int(const std::string& path, int* out) {
    int32_t v = 0;
    int size = sizeof v;
    const int rc = xmllib_get_value(path.c_str(), MOXXML_VALUE_INT, &v, &size);
    // Written on success alone, so a default the caller stored beforehand survives an absent path.
    // The optional levels below depend on this to end up as 0.
    if (rc == 0) *out = v;
    if (rc != 0 && rc != MOX_XMLERR_NOTEXIST_PATH)
        CFLOG(1, "xmllib_get_value(%s) failed. (ret=%d)", path.c_str(), rc);
    return rc;
}

int pol_str(const std::string& path, std::string& out) {
    out.clear();
    char buf[1024];
    int size = sizeof buf;
    const int rc = xmllib_get_value(path.c_str(), MOXXML_VALUE_STRING, buf, &size);
    // strnlen bounds the copy at the buffer's end, so a value without a terminator cannot be read
    // past it. An absent or failed read leaves the string empty.
    if (rc == 0) out.assign(buf, strnlen(buf, sizeof buf));
    if (rc != 0 && rc != MOX_XMLERR_NOTEXIST_PATH)
        CFLOG(1, "xmllib_get_value(%s) failed. (ret=%d)", path.c_str(), rc);
    return rc;
}

int read_level(const char* block, const char* key, int* level) {
    *level = 0;
    // A missing key counts as success with level 0: a policy that does not mention the case asks
    // for nothing. Other failures return 1.
    const int rc = pol_int(std::string(block) + "/" + key, level);
    return rc == 0 || rc == MOX_XMLERR_NOTEXIST_PATH ? 0 : 1;
}

// A type policy held for the readers' lifetime.
class TypePolicy {
  public:
    explicit TypePolicy(const char* type) : type_(type) {
        const int rc = xmllib_load_policy(type);
        loaded_ = rc == 0;
        if (!loaded_) CFLOG(1, "xmllib_load_policy(%s) failed. (ret=%d)", type, rc);
    }
    // Unloads only what the constructor managed to load, which keeps the calls paired on every
    // return path of the readers. Copying is deleted because a copy would unload the same policy a
    // second time.
    ~TypePolicy() {
        if (!loaded_) return;
        if (int rc = xmllib_unload_policy(type_.c_str()); rc != 0)
            CFLOG(1, "xmllib_unload_policy(%s) failed. (ret=%d)", type_.c_str(), rc);
    }
    TypePolicy(const TypePolicy&) = delete;
    TypePolicy& operator=(const TypePolicy&) = delete;
    bool loaded() const { return loaded_; }

  private:
    std::string type_;
    bool loaded_ = false;
};

// A type name becomes part of a policy file name: one plain word only.
bool plain_type(const char* type) {
    if (type == nullptr || type[0] == '\0') return false;
    // Separators and dots are refused along with everything else outside letters, digits, '_' and
    // '-'. The cast matters because isalnum is undefined for negative char values.
    for (const char* p = type; *p != '\0'; ++p)
        if (!(std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-')) return false;
    return true;
}

}  // namespace

int ResetDifLevel(int value) {
    return g_diflevel = value;
}
int SetDifLevel(int level) {
    return g_diflevel |= level;
}
int GetDifLevel() {
    return g_diflevel;
}

// Returns 1 when a level can be skipped. A cluster stop covers the smaller stops, so 0x8 against a
// held 0x2 gives 1. Otherwise every bit must already be held: 0x18 against 0x8 gives 0. A level
// with both the group and the resource stop is not skipped on that last test, even when 0x18 is
// held.
int IsCheckedLevel(int level) {
    const int d = g_diflevel;
    if (level == 0) return 1;
    if (d & CFMGR_LEVEL_REBOOT) return 1;
    if ((level & (CFMGR_LEVEL_SUSPEND | CFMGR_LEVEL_STOP_GROUP | CFMGR_LEVEL_STOP_RESOURCE)) &&
        (d & (CFMGR_LEVEL_REBOOT | CFMGR_LEVEL_STOP_CLUSTER)))
        return 1;
    const bool both = (level & CFMGR_LEVEL_STOP_GROUP) && (level & CFMGR_LEVEL_STOP_RESOURCE);
    if ((level & ~d) == 0 && !both) return 1;
    return 0;
}

// Widens a group or resource stop to a cluster stop and keeps the other bits: 0x14 becomes 0x6.
int ChangeLevel(int level) {
    if (level & (CFMGR_LEVEL_STOP_GROUP | CFMGR_LEVEL_STOP_RESOURCE))
        level = (level & ~(CFMGR_LEVEL_STOP_GROUP | CFMGR_LEVEL_STOP_RESOURCE)) |
                CFMGR_LEVEL_STOP_CLUSTER;
    return level;
}

// For a monitor (kind 2) the resource stop turns into a suspend, so 0x10 becomes 0x4. A group stop
// bit stays, and levels of other kinds pass unchanged.
int GetPluginLevel(int level, int kind) {
    if (kind == 2 && (level & CFMGR_LEVEL_STOP_RESOURCE))
        return (level & ~CFMGR_LEVEL_STOP_RESOURCE) | CFMGR_LEVEL_SUSPEND;
    return level;
}

// Removes the resource and group stops but leaves a cluster stop in place: 0x1a becomes 0x2. The
// path serves only the trace.
int DelRscLevel(int* level, const char* path) {
    if (level == nullptr || path == nullptr) return 1;
    const int old = *level;
    *level &= ~(CFMGR_LEVEL_STOP_RESOURCE | CFMGR_LEVEL_STOP_GROUP);
    if (*level != old) CFLOG(4, "\"%s\" change level(%d->%d) ", path, old, *level);
    return 0;
}

// Searches the devices of the servers in the current configuration until one has type "mdc" in any
// case. That one device adds the reboot bit to the cluster stop. The bits are ORed in, so what the
// caller already held remains, and a failed read returns 1 with the level untouched.
int GetMdcLevel(int* level, const char* /*path*/) {
    std::vector<std::string> servers;
    if (int rc = GetConfEnumValue("/root/server", servers, CF_SIDE_CURRENT); rc != 0) {
        CFLOG(1, "xmllib_enum_value(%s) failed. (ret=%d)", "/root/server", rc);
        return 1;
    }
    bool found = false;
    for (const auto& s : servers) {
        const std::string dpath = "/root/server@" + s + "/device";
        std::vector<std::string> devices;
        if (int rc = GetConfEnumValue(dpath.c_str(), devices, CF_SIDE_CURRENT); rc != 0) {
            CFLOG(1, "xmllib_enum_value(%s) failed. (ret=%d)", dpath.c_str(), rc);
            return 1;
        }
        for (const auto& d : devices) {
            const std::string tpath = dpath + "@" + d + "/type";
            std::string type;
            if (int rc = GetCnfValue(tpath.c_str(), type, CF_SIDE_CURRENT); rc != 0) {
                CFLOG(1, "GetCnfValue(%s) failed. (ret=%d)", tpath.c_str(), rc);
                return 1;
            }
            if (strcasecmp(type.c_str(), "mdc") == 0) {
                found = true;
                break;
            }
        }
        if (found) break;
    }
    *level |= found ? (CFMGR_LEVEL_STOP_CLUSTER | CFMGR_LEVEL_REBOOT) : CFMGR_LEVEL_STOP_CLUSTER;
    return 0;
}

// The only one of the four level readers that applies ChangeLevel; the add, del and attr readers
// hand on group and resource stops as the policy has them.
int GetPolLevel(const char* block, int* level) {
    if (read_level(block, "level", level) != 0) return 1;
    *level = ChangeLevel(*level);
    return 0;
}

int GetPolAdd(const char* block, int* level) {
    return read_level(block, "add", level);
}
int GetPolDel(const char* block, int* level) {
    return read_level(block, "del", level);
}
int GetPolAttr(const char* block, int* level) {
    return read_level(block, "attr", level);
}

// An absent path and an empty one both give 2, which keeps "no path here" apart from a read
// failure, 1.
int GetPolPath(const char* block, std::string& path) {
    const int rc = pol_str(std::string(block) + "/path", path);
    if (rc == MOX_XMLERR_NOTEXIST_PATH || (rc == 0 && path.empty())) {
        path.clear();
        return 2;
    }
    return rc == 0 ? 0 : 1;
}

int GetPolKey(const char* block, std::string& key) {
    const int rc = pol_str(std::string(block) + "/key", key);
    return rc == 0 || rc == MOX_XMLERR_NOTEXIST_PATH ? 0 : 1;
}

// Code 2 tells the caller to stop counting parameters. It covers a missing paramN path and also a
// type whose name is refused or whose policy does not load. Code 1 is a real read failure.
int GetPluginParam(int n, int kind, const char* type, const char* /*name*/, PLUGIN_PARAM* param) {
    if (!plain_type(type)) return 2;
    TypePolicy pol(type);
    if (!pol.loaded()) return 2;
    const std::string block = std::string(kind == 2 ? "/root/monitor/" : "/root/resource/") + type +
                              "/param" + std::to_string(n);
    int rc = pol_str(block + "/path", param->path);
    if (rc == MOX_XMLERR_NOTEXIST_PATH) return 2;
    if (rc != 0) return 1;
    int change = 0;
    rc = pol_int(block + "/change", &change);
    if (rc != 0 && rc != MOX_XMLERR_NOTEXIST_PATH) return 1;
    param->change = GetPluginLevel(change, kind);
    // Optional: an empty expath means the parameter is a single value, a filled one that path
    // names a list whose entries hold the value.
    rc = pol_str(block + "/expath", param->expath);
    if (rc != 0 && rc != MOX_XMLERR_NOTEXIST_PATH) return 1;
    return 0;
}

// Both results are zeroed first and set only after both reads succeed, so a caller that ignores
// the return code still gets defined levels. A refused type name or an unloadable policy rates as
// 0 and is no error.
int GetAddDelLevel(const char* type, int kind, int* add, int* del) {
    *add = 0;
    *del = 0;
    if (!plain_type(type)) return 0;
    TypePolicy pol(type);
    if (!pol.loaded()) return 0;
    const std::string base = std::string("/root/") + type + "/change/";
    int a = 0, d = 0;
    int rc = pol_int(base + "add", &a);
    if (rc != 0 && rc != MOX_XMLERR_NOTEXIST_PATH) return 1;
    rc = pol_int(base + "delete", &d);
    if (rc != 0 && rc != MOX_XMLERR_NOTEXIST_PATH) return 1;
    *add = GetPluginLevel(a, kind);
    *del = GetPluginLevel(d, kind);
    return 0;
}
