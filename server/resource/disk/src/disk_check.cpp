// "--test": checks a disk or NAS resource of the configuration being applied (keys,
// ranges, the device, "/etc/fstab", the mount point) and appends the findings to the
// check result file. Nothing on the server changes.
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "chkutil.h"
#include "cs_text.h"
#include "disk.h"
#include "disk_tables.h"
#include "tracersc.h"

namespace {

FILE* out = stdout;  // the result file once it is open

__attribute__((format(printf, 1, 2))) void put(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(out, fmt, ap);
    va_end(ap);
    std::fflush(out);
}

constexpr int32_t kMax = 2147483647;

bool is_lvm_or_vxvm(const char* disktype) {
    return strcasecmp(disktype, "lvm") == 0 || strcasecmp(disktype, "vxvm") == 0;
}

// One key: read it (text or integer), print E [002] or E [003] as it fails; 0 or 1.
int xmlparam_check(void* buf, int size, int kind, bool quiet, const char* host, int32_t min,
                   int32_t max, const std::string& path) {
    int32_t value = 0;
    void* target = kind == MOXXML_VALUE_INT ? &value : buf;
    const int tsize = kind == MOXXML_VALUE_INT ? static_cast<int>(sizeof value) : size;
    if (disk_get_value(host, path, kind, target, tsize) != 0) {
        if (quiet) return 0;
        put("E [002] %s not exists.\n", path.c_str());
        return 1;
    }
    if (kind == MOXXML_VALUE_INT) {
        if (buf != nullptr) std::memcpy(buf, &value, sizeof value);
        if (value < min || value > max) {
            put("E [003] %s is out of range. (%d - %d)\n", path.c_str(), min, max);
            return 1;
        }
    }
    return 0;
}

struct Key {
    const char* key;  // below the base path; starting with "/" a whole path
    int kind;         // 0 text, 1 integer
    int32_t min, max;
    bool quiet;
    bool per_server;  // the mount point of "disk" and "lvm"
    bool not_nas;
};

constexpr Key fsck_keys[] = {
    {"fsck/path", 0, 0, 0, false, false, false},
    {"fsck/reiserfs", 0, 0, 0, false, false, false},
    {"fsck/rebuildopt", 1, 0, 1, false, false, false},
    {"fsck/fixopt", 1, 0, 1, false, false, false},
    {"fsck/option", 0, 0, 0, false, false, false},
    {"fsck/timeout", 1, 1, 9999, false, false, false},
    {"fsck/timing", 1, 0, 2, false, false, false},
    {"fsck/interval", 1, 0, 999, false, false, false},
    {"fsck/xfs", 0, 0, 0, false, false, false},
    {"fsck/xfsoption", 0, 0, 0, false, false, false},
    {"fsck/xfstimeout", 1, 1, 9999, false, false, false},
    {"fsck/xfstiming", 1, 0, 2, false, false, false},
    {"fsck/xfsinterval", 1, 0, 999, false, false, false},
};
constexpr Key mount_keys[] = {
    {"mount/path", 0, 0, 0, false, false, false},
    {"mount/point", 0, 0, 0, false, true, false},
    {"mount/option", 0, 0, 0, false, false, false},
    {"mount/timeout", 1, 1, 999, false, false, false},
    {"mount/retry", 1, 0, 999, false, false, false},
    {"/root/cluster/exclusion/mount", 1, 0, 1, true, false, false},
    {"mount/action", 1, 0, 1, false, false, true},
    {"mount/xfsaction", 1, 0, 1, false, false, true},
};
constexpr Key umount_keys[] = {
    {"umount/path", 0, 0, 0, false, false, false},
    {"umount/option", 0, 0, 0, false, false, false},
    {"umount/timeout", 1, 1, 999, false, false, false},
    {"umount/retry", 1, 0, 999, false, false, false},
    {"umount/action", 0, 0, 0, false, false, false},
};
constexpr Key relpath_keys[] = {
    {"relpath/path", 0, 0, 0, false, false, false},
    {"relpath/timeout", 1, 0, kMax, false, false, false},
};
constexpr Key roset_keys[] = {
    {"roset/path", 0, 0, 0, false, false, false},
    {"roset/timeout", 1, 0, kMax, false, false, false},
};
constexpr Key bind_keys[] = {
    {"bind/timeout", 1, 0, kMax, false, false, false},
    {"bind/retry", 1, 0, kMax, false, false, false},
    {"bind/check/execute", 1, 0, 1, true, false, false},
    {"bind/check/option", 1, 0, 1, true, false, false},
    {"bind/check/retry", 1, 0, kMax, true, false, false},
    {"bind/check/interval", 1, 0, kMax, true, false, false},
    {"bind/check/error", 1, 0, 1, true, false, false},
};
constexpr Key unbind_keys[] = {
    {"unbind/execute", 1, 0, 1, true, false, false},
    {"unbind/timeout", 1, 1, 999, false, false, false},
    {"unbind/retry", 1, 1, 999, false, false, false},
    {"unbind/action", 0, 0, 0, false, false, false},
};

// Checks the keys of a group in order; the per-server key's value lands in `kept`.
template <size_t N>
int check_keys(const Key (&keys)[N], const std::string& b, bool nas, const char* host,
               char (*kept)[1024] = nullptr) {
    int ret = 0;
    for (const Key& k : keys) {
        if (nas && k.not_nas) continue;
        char buf[1024] = "";
        char* target = k.per_server && kept != nullptr ? *kept : buf;
        const std::string path = k.key[0] == '/' ? std::string(k.key) : b + "/" + k.key;
        const int size = std::strstr(k.key, "/action") != nullptr ? 32 : sizeof buf;
        ret |= xmlparam_check(target, size, k.kind, k.quiet, k.per_server ? host : nullptr, k.min,
                              k.max, path);
    }
    return ret;
}

int text_key(const std::string& path, char* buf, int size) {
    return xmlparam_check(buf, size, MOXXML_VALUE_STRING, false, nullptr, 0, 0, path);
}

int check_block(const char* device, const char* disktype) {
    struct stat st;
    if (stat(device, &st) != 0) {
        put("E [007] [errno:%d] device(%s) is invalid.\n", errno, device);
        return is_lvm_or_vxvm(disktype) ? 0 : 1;
    }
    if (!S_ISBLK(st.st_mode)) {
        put("E [008] device(%s) is not block device.\n", device);
        return 1;
    }
    return 0;
}

int check_fstab(const std::string& name) {
    std::ifstream f("/etc/fstab");
    if (!f) return 0;
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto e = disktab::fstab_find(text, name);
    if (!e) return 0;
    int ret = 0;
    if (e->fstype == "ignore") {
        put("E [009] entry(%s) found in fstab file. filesystem is ignore.\n", name.c_str());
        ret = 1;
    }
    if (!disktab::has_option(e->options, "noauto")) {
        put("E [010] entry(%s) found in fstab file. noauto option is not found.\n", name.c_str());
        ret = 1;
    }
    return ret;
}

int check_raw_binding(const char* device, const char* rawdevice, const char* rawpath,
                      int32_t rawto) {
    auto r = std::make_unique<RAW_PARAM>();
    std::memset(r.get(), 0, sizeof *r);
    cs::copy_field(r->device, device);
    cs::copy_field(r->rawdevice, rawdevice);
    cs::copy_field(r->rawpath, rawpath);
    r->rawto = rawto;
    switch (ckbind(r.get())) {
        case 0:
        case DISK_BIND_HERE:
            return 0;
        case DISK_BIND_OTHER:
            put("E [011] raw device(%s) already bound.\n", rawdevice);
            return 1;
        default:
            put("E [012] raw device(%s) check error.\n", rawdevice);
            return 1;
    }
}

int check_vxvm_raw(const char* device, const char* rawdevice) {
    struct stat raw;
    if (stat(rawdevice, &raw) != 0) {
        put("E [013] [errno:%d] raw device(%s) is invalid.\n", errno, rawdevice);
        return 0;
    }
    if (!S_ISCHR(raw.st_mode)) {
        put("E [014] raw device(%s) is not character device.\n", rawdevice);
        return 1;
    }
    struct stat blk;
    if (stat(device, &blk) != 0) {
        put("E [007] [errno:%d] device(%s) is invalid.\n", errno, device);
        return 1;
    }
    if (major(blk.st_rdev) != major(raw.st_rdev) || minor(blk.st_rdev) != minor(raw.st_rdev)) {
        put("E [015] major or minor is illegal. device(%s) is %d:%d, raw device(%s) is %d:%d.\n",
            device, static_cast<int>(major(blk.st_rdev)), static_cast<int>(minor(blk.st_rdev)),
            rawdevice, static_cast<int>(major(raw.st_rdev)), static_cast<int>(minor(raw.st_rdev)));
        return 1;
    }
    return 0;
}

int check_point(const char* point) {
    int ret = 0;
    struct stat st;
    if (stat(point, &st) == 0 && !S_ISDIR(st.st_mode)) {
        put("E [017] mountpoint(%s) is not a directory.\n", point);
        ret = 1;
    }
    std::string part(point);
    for (;;) {
        const size_t slash = part.rfind('/');
        if (slash == std::string::npos) break;
        part.resize(slash);
        if (part.empty()) break;
        if (lstat(part.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            put("E [016] part of mountpoint(%s) is a symbolic link file.\n", part.c_str());
            ret = 1;
        }
    }
    return ret;
}

}  // namespace

int disk_load_newconf(MOXXML_XMLDOC** handle) {
    char chk[1024] = "";
    xmlparam_check(chk, sizeof chk, MOXXML_VALUE_STRING, true, nullptr, 0, 0,
                   "/root/cluster/check/chkconf");
    if (chk[0] == '\0') {
        TR(1,
           "xmlpath(/root/cluster/check/chkconf) is not found. set default "
           "path(/work/cfmgr/up/mox.conf).");
        std::snprintf(chk, sizeof chk, "/work/cfmgr/up/mox.conf");
    }
    char all[1024] = "";
    text_key("/root/all/path", all, sizeof all);
    if (all[0] == '\0') {
        TR(1, "xmlpath(/root/all/path) is not found. set default path(/opt/vek/kestravion).");
        std::snprintf(all, sizeof all, "/opt/vek/kestravion");
    }
    char file[1024];
    const int n = std::snprintf(file, sizeof file, "%s%s", all, chk);
    if (n < 0 || static_cast<size_t>(n) >= sizeof file) {
        TR(1, "newconfpath too long. (%s%s)", all, chk);
        return 1;
    }
    TR(4, "newconfpath:%s", file);
    if (int r = xmllib_load_pathconfig(file, handle); r != 0) {
        TR(1, "xmllib_load_pathconfig(%s) failed(%d).", file, r);
        *handle = nullptr;
        return 1;
    }
    if (int r = xmllib_change_config(*handle); r != 0) {
        TR(1, "xmllib_change_config(%s) failed(%d).", file, r);
        return 1;
    }
    return 0;
}

void disk_unload_newconf(MOXXML_XMLDOC* handle) {
    xmllib_unload_pathconfig(handle);
    xmllib_change_config(nullptr);
}

int disk_check(const char* rsc) {
    TR(4, "--test rsc:%s", rsc);
    char rdrct[1024] = "";
    xmlparam_check(rdrct, sizeof rdrct, MOXXML_VALUE_STRING, true, nullptr, 0, 0,
                   "/root/cluster/check/rdrctpath");
    if (rdrct[0] == '\0') {
        TR(1,
           "xmlpath(/root/cluster/check/rdrctpath) is not found. set default "
           "path(/vuvadi/check_result.txt).");
        std::snprintf(rdrct, sizeof rdrct, "/vuvadi/check_result.txt");
    }
    text_key("/root/all/path", ipath, sizeof ipath);
    if (ipath[0] == '\0') {
        TR(1, "xmlpath(/root/all/path) is not found. set default path(/opt/vek/kestravion).");
        std::snprintf(ipath, sizeof ipath, "/opt/vek/kestravion");
    }
    char file[1024];
    const int n = std::snprintf(file, sizeof file, "%s%s", ipath, rdrct);
    TR(4, "logpath:%s", file);
    FILE* f = n > 0 && static_cast<size_t>(n) < sizeof file ? std::fopen(file, "ae") : nullptr;
    if (f == nullptr) {
        TR(1, "freopen(%s) failed.", file);
        return 1;
    }
    out = f;
    put("***** START [type : %s][rscname : %s]\n", type, rsc);
    int ret = 0;
    MOXXML_XMLDOC* doc = nullptr;
    if (disk_load_newconf(&doc) != 0) {
        ret = 1;
    } else {
        const std::string b = chk_fill_path("/root/resource/%s@%s/parameters", {type, rsc});
        char disktype[32] = "";
        ret |= xmlparam_check(nullptr, 0, 1, false, nullptr, 1, 32,
                              chk_fill_path("/root/%s/log/level", {type}));
        ret |= xmlparam_check(nullptr, 0, 1, false, nullptr, 0, kMax,
                              chk_fill_path("/root/%s/log/size", {type}));
        ret |= text_key(b + "/disktype", disktype, sizeof disktype);
        char host[256] = "";
        const bool nas = std::strcmp(type, "nas") == 0;
        const bool disk = std::strcmp(type, "disk") == 0;
        const bool plain = strcasecmp(disktype, "disk") == 0 || strcasecmp(disktype, "lvm") == 0;
        const bool raw = strcasecmp(disktype, "raw") == 0;
        const bool vxvm = strcasecmp(disktype, "vxvm") == 0;
        char device[1024] = "", rawdevice[1024] = "", point[1024] = "";
        char svname[256] = "", share[1024] = "", buf[1024] = "", rawpath[1024] = "";
        int32_t rawto = 0;
        if (ret != 0) {
        } else if (disk && (plain || raw) && get_hostname(host, sizeof host) != 0) {
            put("E [004] get hostname failed.\n");
            ret = 1;
        } else if (disk && !plain && !raw && !vxvm) {
            put("E [005] disktype is illegal.(%s)\n", disktype);
            ret = 1;
        } else if (!disk && !nas) {
            put("E [006] type is illegal.(%s)\n", type);
            ret = 1;
        } else {
            if (disk) ret |= text_key(b + "/device", device, sizeof device);
            if (raw || vxvm) ret |= text_key(b + "/rawdevice", rawdevice, sizeof rawdevice);
            if (raw) {
                ret |= text_key(b + "/raw/path", rawpath, sizeof rawpath);
                ret |= xmlparam_check(nullptr, 0, 1, false, nullptr, 0, kMax, b + "/raw/timeout");
                disk_get_value(nullptr, b + "/raw/timeout", MOXXML_VALUE_INT, &rawto, sizeof rawto);
            }
            if (nas) {
                ret |= text_key(b + "/svname", svname, sizeof svname);
                ret |= text_key(b + "/share", share, sizeof share);
            }
            if (plain || vxvm || nas) ret |= text_key(b + "/fs", buf, sizeof buf);
            if (nas) {
                ret |= text_key(b + "/ping/path", buf, sizeof buf);
                ret |= xmlparam_check(nullptr, 0, 1, false, nullptr, 0, 999, b + "/ping/timeout");
            }
            if (plain || vxvm) ret |= check_keys(fsck_keys, b, false, nullptr);
            if (!raw) {
                const char* mhost = plain ? host : nullptr;
                ret |= check_keys(mount_keys, b, nas, mhost, &point);
                ret |= check_keys(umount_keys, b, nas, nullptr);
            }
            if (raw) {
                ret |= check_keys(bind_keys, b, false, nullptr);
                ret |= check_keys(unbind_keys, b, false, nullptr);
            }
            if (!raw) ret |= check_keys(relpath_keys, b, false, nullptr);
            if (disk && !vxvm) ret |= check_keys(roset_keys, b, false, nullptr);
            if (ret == 0) {
                if (disk) ret |= check_block(device, disktype);
                ret |= check_fstab(nas ? std::string(svname) + ":" + share : std::string(device));
                if (raw) ret |= check_raw_binding(device, rawdevice, rawpath, rawto);
                if (vxvm) ret |= check_vxvm_raw(device, rawdevice);
                if (!raw) ret |= check_point(point);
            }
        }
    }
    TR(4, "check end. ret = %d.", ret);
    if (doc != nullptr) disk_unload_newconf(doc);
    if (ret == 0) put("I [001] Success in a composition check.\n");
    put("***** END [type : %s][rscname : %s]\n", type, rsc);
    std::fclose(f);
    out = stdout;
    return ret;
}
