// "--test": the settings of one volume-manager resource in the new configuration, judged
// key by key into the configuration-check result file (every check runs, so one pass
// shows every fault), then whether the named groups exist on this server. The existence
// commands run along PATH, the way an administrator would type them.
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cs_format.h"
#include "cs_run.h"
#include "cs_text.h"
#include "moxxml_read.h"
#include "volmgr.h"

namespace {

const char* const kDefaultConf = "/work/cfmgr/up/mox.conf";
const char* const kDefaultIpath = "/opt/vek/kestravion";
const char* const kDefaultResult = "/vuvadi/check_result.txt";

struct Key {
    const char* key;
    int kind;  // 0 text (size), 1 integer (min, max)
    int optional;
    long long min;
    long long max;
};

constexpr long long kIntMax = 2147483647;

const Key kCommon[] = {
    {"/root/volmgr/log/level", 1, 0, 1, 32},
    {"/root/volmgr/log/size", 1, 0, 0, kIntMax},
    {"type", 0, 0, 1024, 0},
};

const Key kLvm[] = {
    {"import/timeout", 1, 0, 1, 9999},    {"import/timeout2", 1, 0, 1, 9999},
    {"import/vgsto", 1, 1, 1, 999},       {"export/timeout", 1, 0, 1, 9999},
    {"export/timeout3", 1, 0, 1, 9999},   {"export/vgsto", 1, 1, 1, 999},
    {"lvm/vgimport/path", 0, 0, 1024, 0}, {"lvm/vgimport/lock", 1, 0, 0, 1},
    {"lvm/vgexport/path", 0, 0, 1024, 0}, {"lvm/vgexport/lock", 1, 0, 0, 1},
    {"lvm/vgchange/path", 0, 0, 1024, 0}, {"lvm/vgchange/act", 0, 0, 8, 0},
    {"lvm/vgchange/deact", 0, 0, 8, 0},   {"lvm/vgchange/lock", 1, 0, 0, 1},
    {"lvm/vgs/path", 0, 0, 1024, 0},      {"lvm/vgs/opt", 0, 0, 64, 0},
    {"lvm/vgs/to", 1, 0, 0, kIntMax},     {"lvm/vgs/lock", 1, 0, 0, 1},
    {"lvm/vgscan/path", 0, 0, 1024, 0},   {"lvm/vgscan/to", 1, 0, 0, kIntMax},
    {"lvm/vgscan/lock", 1, 0, 0, 1},
};

const Key kVxvm[] = {
    {"devname", 0, 0, 1024, 0},
    {"import/timeout", 1, 0, 1, 9999},
    {"import/timeout2", 1, 0, 1, 9999},
    {"import/clear", 1, 0, 0, 1},
    {"import/force", 1, 0, 0, 1},
    {"export/timeout", 1, 0, 1, 9999},
    {"export/timeout2", 1, 0, 1, 9999},
    {"export/timeout3", 1, 0, 1, 9999},
    {"vxvm/vxdg/path", 0, 0, 1024, 0},
    {"vxvm/vxdg/import/subcmd", 0, 0, 16, 0},
    {"vxvm/vxdg/import/option/tmp", 0, 0, 8, 0},
    {"vxvm/vxdg/import/option/clear", 0, 0, 8, 0},
    {"vxvm/vxdg/import/option/force", 0, 0, 8, 0},
    {"vxvm/vxdg/deport/subcmd", 0, 0, 16, 0},
    {"vxvm/vxdg/flush/subcmd", 0, 0, 16, 0},
    {"vxvm/vxdg/lock", 1, 0, 0, 1},
    {"vxvm/vxdg/import/ret/imported", 1, 0, 0, 255},
    {"vxvm/vxrecover/path", 0, 0, 1024, 0},
    {"vxvm/vxrecover/option/dg", 0, 0, 8, 0},
    {"vxvm/vxrecover/option/act", 0, 0, 8, 0},
    {"vxvm/vxrecover/lock", 1, 0, 0, 1},
    {"vxvm/vxvol/path", 0, 0, 1024, 0},
    {"vxvm/vxvol/option/dg", 0, 0, 8, 0},
    {"vxvm/vxvol/option/act", 0, 0, 16, 0},
    {"vxvm/vxvol/lock", 1, 0, 0, 1},
};

// Ranges as their LVM and VxVM counterparts have them; the texts that may stay empty
// (no option, no device directory) are optional.
const Key kZpool[] = {
    {"devname", 0, 0, 1024, 0},        {"import/timeout", 1, 0, 1, 9999},
    {"import/force", 1, 0, 0, 1},      {"import/option", 0, 1, 1024, 0},
    {"export/timeout", 1, 0, 1, 9999}, {"export/force", 1, 0, 0, 1},
    {"export/option", 0, 1, 1024, 0},  {"zpool/listto", 1, 0, 0, kIntMax},
    {"zpool/cmdpath", 0, 0, 1024, 0},  {"zpool/devpath", 0, 1, 1024, 0},
    {"zpool/pingcmd", 0, 0, 1024, 0},  {"zpool/pingchk", 1, 0, 0, 1},
    {"zpool/pingcnt", 1, 0, 1, 9999},  {"zpool/pingto", 1, 0, 1, 9999},
    {"zpool/lock", 1, 0, 0, 1},
};

std::string key_path(const char* rsc, const char* key) {
    if (key[0] == '/') return key;
    return std::string("/root/resource/volmgr@") + rsc + "/parameters/" + key;
}

int check_key(const char* rsc, const Key& k) {
    const std::string path = key_path(rsc, k.key);
    if (k.kind == 1) {
        int32_t v = 0;
        return xmlparam_check(&v, sizeof v, 1, k.optional, static_cast<int>(k.min),
                              static_cast<int>(k.max), "%s", path.c_str());
    }
    std::vector<char> buf(static_cast<size_t>(k.min));
    return xmlparam_check(buf.data(), static_cast<int>(buf.size()), 0, k.optional, 0, 0, "%s",
                          path.c_str());
}

template <size_t N>
int check_keys(const char* rsc, const Key (&keys)[N]) {
    int ret = 0;
    for (const Key& k : keys) ret |= check_key(rsc, k);
    return ret;
}

// The install path as the new configuration reads it.
void install_path(char (&ipath)[1024]) {
    if (xmlparam_check(ipath, sizeof ipath, 0, 0, 0, 0, "%s", "/root/all/path") != 0 ||
        ipath[0] == '\0') {
        VMLOG(1, "xmlpath(/root/all/path) is not found. set default path(%s).", kDefaultIpath);
        cs::copy_field(ipath, kDefaultIpath);
    }
}

// The install path followed by the path of `key`, or of `fallback` when the key is missing or
// empty; false (logged, `out` empty) when the joined path does not fit, since cut it would
// name some other file.
bool installed_path(const char* key, const char* fallback, char (&out)[1024]) {
    char rel[1024] = "";
    if (!moxxml::read_text(key, rel).ok() || rel[0] == '\0') {
        VMLOG(1, "xmlpath(%s) is not found. set default path(%s).", key, fallback);
        cs::copy_field(rel, fallback);
    }
    char ipath[1024] = "";
    install_path(ipath);
    if (cs::format_field(out, "%s%s", ipath, rel)) return true;
    VMLOG(1, "xmlpath(%s) is too long. (%s%s)", key, ipath, rel);
    return false;
}

// Runs the existence command; false when it did not run to its end.
bool exists_cmd(MOXFUNC_CMD* cmd, const char* tool, const std::vector<std::string>& args,
                int timeout) {
    moxfunc_cmd_reset(cmd, MOXFUNC_EXEC_POPEN);
    const std::optional<std::string> found = cs::find_program(tool);
    moxfunc_cmd_arg(cmd, found ? found->c_str() : tool);
    for (const std::string& a : args) moxfunc_cmd_arg(cmd, a.c_str());
    // The shown line names the tool as typed.
    std::string shown = std::string("exec ") + tool;
    for (const std::string& a : args) shown += " " + a;
    shown += " 2>&1";
    cs::copy_field(cmd->cmdline, shown);
    int exitval = 0;
    const int r = moxfunc_thread(timeout, cmd, &exitval);
    if (r != 0 || exitval != 0) {
        std::printf("E [005] exec_cmd(%s) failed.\n", cmd->cmdline);
        return false;
    }
    return true;
}

int check_lvm(const char* rsc) {
    char devname[10256] = "";
    int ret =
        xmlparam_check(devname, sizeof devname, 0, 0, 0, 0, "%s", key_path(rsc, "devname").c_str());
    for (int n = 2; n <= 10; ++n) {
        char key[32];
        char value[1024] = "";
        std::snprintf(key, sizeof key, "devname%d", n);
        const std::string path = key_path(rsc, key);
        moxxml::Read r = moxxml::read_text(path.c_str(), value);
        if (!r.ok() || value[0] == '\0') continue;
        const size_t used = std::strlen(devname);
        if (used + 1 + std::strlen(value) < sizeof devname - 1)
            std::snprintf(devname + used, sizeof devname - used, "%s%s", used ? " " : "", value);
    }
    ret |= check_keys(rsc, kLvm);
    if (ret != 0) return 1;
    std::vector<std::string> names;
    for (const char* p = devname; *p != '\0';) {
        while (*p == ' ') ++p;
        const char* e = p;
        while (*e != '\0' && *e != ' ') ++e;
        if (e > p) names.emplace_back(p, e);
        p = e;
    }
    for (const std::string& n : names) {
        if (!moxfunc_name_ok(n.c_str())) {
            std::printf("E [006] volume(%s) is illegal.\n", n.c_str());
            ret = 1;
        }
    }
    if (ret != 0 || names.empty()) return 1;
    int32_t timeout = 0;
    if (!moxxml::read_int(key_path(rsc, "import/vgsto").c_str(), timeout).ok() || timeout == 0)
        moxxml::read_int(key_path(rsc, "lvm/vgs/to").c_str(), timeout);
    MOXFUNC_CMD cmd;
    if (!exists_cmd(&cmd, "vgs", names, timeout)) return 1;
    if (cmd.ret == 0) return 0;
    if (names.size() == 1) {
        std::printf("E [006] volume(%s) is illegal.\n", names[0].c_str());
        return 1;
    }
    for (const std::string& n : names) {
        if (!exists_cmd(&cmd, "vgs", {n}, timeout)) continue;
        if (cmd.ret != 0) std::printf("E [006] volume(%s) is illegal.\n", n.c_str());
    }
    return 1;
}

int check_vxvm(const char* rsc) {
    if (check_keys(rsc, kVxvm) != 0) return 1;
    char dg[1024] = "";
    moxxml::read_text(key_path(rsc, "devname").c_str(), dg);
    if (!moxfunc_name_ok(dg)) {
        std::printf("E [006] volume(%s) is illegal.\n", dg);
        return 1;
    }
    int32_t timeout = 0;
    moxxml::read_int(key_path(rsc, "export/timeout").c_str(), timeout);
    MOXFUNC_CMD cmd;
    if (!exists_cmd(&cmd, "vxdisk", {"-o", "alldgs", "-q", "list"}, timeout)) return 1;
    if (cmd.ret != 0) return 0;
    const std::string out = cmd.stdout_;
    if (out.find(std::string(" ") + dg + " ") == std::string::npos &&
        out.find(std::string(" (") + dg + ") ") == std::string::npos) {
        std::printf("E [006] volume(%s) is illegal.\n", dg);
        return 1;
    }
    return 0;
}

int check_zpool(const char* rsc) {
    if (check_keys(rsc, kZpool) != 0) return 1;
    char pool[1024] = "";
    moxxml::read_text(key_path(rsc, "devname").c_str(), pool);
    if (!moxfunc_name_ok(pool)) {
        std::printf("E [006] volume(%s) is illegal.\n", pool);
        return 1;
    }
    return 0;
}

}  // namespace

int xmlparam_check(void* value, int size, int kind, int optional, int min, int max, const char* fmt,
                   ...) {
    char path[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(path, sizeof path, fmt, ap);
    va_end(ap);
    int sz = kind == 1 ? 4 : size;
    const int r = xmllib_get_value(path, kind, value, &sz);
    if (r != 0 || (kind == 0 && static_cast<char*>(value)[0] == '\0')) {
        if (optional) return 0;
        std::printf("E [002] %s not exists.\n", path);
        return 1;
    }
    if (kind == 1) {
        const int32_t v = *static_cast<int32_t*>(value);
        if (v < min || v > max) {
            std::printf("E [003] %s is out of range. (%d - %d)\n", path, min, max);
            return 1;
        }
    }
    return 0;
}

int volmgr_load_newconf(MOXXML_XMLDOC** handle) {
    char path[1024];
    if (!installed_path("/root/cluster/check/chkconf", kDefaultConf, path)) {
        *handle = nullptr;
        return 1;
    }
    VMLOG(4, "newconfpath:%s", path);
    if (int r = xmllib_load_pathconfig(path, handle); r != 0) {
        VMLOG(1, "xmllib_load_pathconfig(%s) failed(%d).", path, r);
        *handle = nullptr;
        return 1;
    }
    if (int r = xmllib_change_config(*handle); r != 0) {
        VMLOG(1, "xmllib_change_config(%s) failed(%d).", path, r);
        xmllib_unload_pathconfig(*handle);
        *handle = nullptr;
        return 1;
    }
    return 0;
}

void volmgr_unload_newconf(MOXXML_XMLDOC* handle) {
    xmllib_unload_pathconfig(handle);
    xmllib_change_config(nullptr);
}

int volmgr_check(const char* rsc) {
    char path[1024];
    if (!installed_path("/root/cluster/check/rdrctpath", kDefaultResult, path)) {
        VMLOG(4, "check end. ret = %d.", 1);
        return 1;
    }
    VMLOG(4, "logpath:%s", path);
    std::fflush(stdout);
    int ret = 0;
    MOXXML_XMLDOC* newconf = nullptr;
    if (std::freopen(path, "a", stdout) == nullptr) {
        VMLOG(1, "freopen(%s) failed.", path);
        VMLOG(4, "check end. ret = %d.", 1);
        return 1;
    }
    std::printf("***** START [type : %s][rscname : %s]\n", "volmgr", rsc);
    if (volmgr_load_newconf(&newconf) != 0) {
        ret = 1;
    } else {
        ret = check_keys(rsc, kCommon);
        char type[1024] = "";
        moxxml::read_text(key_path(rsc, "type").c_str(), type);
        if (ret == 0) {
            if (strcasecmp(type, "lvm") == 0) {
                ret = check_lvm(rsc);
            } else if (strcasecmp(type, "vxvm") == 0) {
                ret = check_vxvm(rsc);
            } else if (strcasecmp(type, "zfspool") == 0) {
                ret = check_zpool(rsc);
            } else {
                std::printf("E [004] volume manager type is illegal.(%s)\n", type);
                ret = 1;
            }
        }
    }
    VMLOG(4, "check end. ret = %d.", ret);
    if (newconf != nullptr) volmgr_unload_newconf(newconf);
    if (ret == 0) std::printf("I [001] Success in a composition check.\n");
    std::printf("***** END [type : %s][rscname : %s]\n", "volmgr", rsc);
    std::fclose(stdout);
    return ret;
}
