// moxvolmgr entry: options, configuration and log, the parameter record of the resource's
// type, the configuration library released before any tool runs, the operation, and the
// resource message for the result. SIGTERM (the group manager's time-out) first ends the
// running tool's process group.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cs_signals.h"
#include "cs_text.h"
#include "moxipc.h"
#include "moxxml_read.h"
#include "shmrm.h"
#include "volmgr.h"

LOGLIB_OBJ* volmgr_log = nullptr;

namespace {

constexpr size_t kNameMax = 32;
const char* const kModeNames[] = {"", "act", "deact", "test", "dact", "ddeact"};

bool is(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

void set_handles(LOGLIB_OBJ* h) {
    volmgr_log = h;
    _moxfunc_loghandle = h;
    _lvm_loghandle = h;
    _vxvm_loghandle = h;
    _zpool_log_handle = h;
}

// The message field holds 127 characters; a longer text is cut.
void cut(char (&text)[128], const std::string& full) {
    cs::copy_field(text, full);
}

// Allocates the family's record, zero-filled, and reads it.
template <class Record>
int read_family(const char* rsc, Record*& record, int (*reader)(const char*, Record*)) {
    record = static_cast<Record*>(std::calloc(1, sizeof(Record)));
    if (record == nullptr) {
        VMLOG(1, "%s NG(ret=0x%x)", "malloc", 0);
        return VM_ERR;
    }
    return reader(rsc, record);
}

}  // namespace

int volmgr_ckopt(int argc, char** argv, int* mode, char* grp, char* rsc) {
    int ret = 0;
    auto refuse = [&](int code, const char* opt, const char* value) {
        VMLOG(1, "arg NG(%s=%s)", opt, value);
        ret = code;
    };
    if (argc != 3 && argc != 6) {
        refuse(5, "argc", "?");
    } else {
        for (int i = 1; i < argc && ret == 0; ++i) {
            const char* a = argv[i];
            if (is(a, "--active")) {
                *mode = 1;
            } else if (is(a, "--deactive")) {
                *mode = 2;
            } else if (is(a, "--dactive")) {
                *mode = 4;
            } else if (is(a, "--ddeactive")) {
                *mode = 5;
            } else if (is(a, "--test") || is(a, "-r") || is(a, "-g")) {
                const bool group = is(a, "-g");
                if (is(a, "--test")) *mode = 3;
                if (i + 1 >= argc || argv[i + 1][0] == '-') {
                    refuse(5, group ? "-g" : "-r", "?");
                    break;
                }
                const char* v = argv[++i];
                if (std::strlen(v) > kNameMax) {
                    refuse(group ? 8 : 7, group ? "-g" : "-r", v);
                    break;
                }
                cs::copy_field(group ? grp : rsc, kNameMax + 1, v);
            } else {
                refuse(5, "?", "?");
            }
        }
        if (ret == 0) {
            const bool test = *mode == 3;
            if (*mode == 0 || rsc[0] == '\0' || (test ? argc != 3 : (argc != 6 || grp[0] == '\0')))
                refuse(5, "?", "?");
        }
    }
    VMLOG(8, "exit(ret=%d)", ret);
    return ret;
}

int volmgr_getparam(const char* rsc, const char* grp, volmgr_param* p) {
    (void)grp;
    int ret = 0;
    const int r = volmgr_get_value(rsc, "type", MOXXML_VALUE_STRING, p->type, sizeof p->type);
    if (r != 0) {
        VMLOG(1, "%s NG(ret=0x%x)", "xmllib_get_value(type)", r);
        ret = VM_ERR_PARAM;
    } else if (is(p->type, "zfspool")) {
        ret = read_family(rsc, p->zpool, zpool_getrscparam);
    } else if (is(p->type, "lvm")) {
        ret = read_family(rsc, p->lvm, lvm_getrscparam);
    } else if (is(p->type, "vxvm")) {
        ret = read_family(rsc, p->vxvm, vxvm_getrscparam);
    } else {
        VMLOG(1, "param NG(%s=%s)", "type", p->type);
        ret = 6;
    }
    VMLOG(8, "exit(ret=%d)", ret);
    return ret;
}

void volmgr_message(int code, const volmgr_param* p, char (&text)[128]) {
    const MOXFUNC_CMD* cmd = p->lvm != nullptr     ? &p->lvm->cmd
                             : p->vxvm != nullptr  ? &p->vxvm->cmd
                             : p->zpool != nullptr ? &p->zpool->cmd
                                                   : nullptr;
    const char* host = p->zpool != nullptr ? p->zpool->host : "unknown";
    switch (code) {
        case 0:
            std::snprintf(text, sizeof text, "Success.");
            break;
        case 4:
            std::snprintf(text, sizeof text, "Invalid Config.");
            break;
        case VM_ALREADY:
            std::snprintf(text, sizeof text, "Already Imported.");
            break;
        case VM_OTHERHOST:
            cut(text, std::string("Other Host Imported.(host=") + host + ")");
            break;
        case VM_NOTCLUSTER:
            cut(text, std::string("Not Cluster Host Imported.(host=") + host + ")");
            break;
        case VM_ERR_IMPORT:
        case VM_ERR_EXPORT:
        case VM_ERR_VGCHANGE:
            if (cmd != nullptr) {
                const std::string full = std::string("Command(\"") + cmd->cmdline +
                                         "\") Error.(cmdret=" + std::to_string(cmd->ret) + ")";
                cut(text, full);
                break;
            }
            [[fallthrough]];
        default:
            std::snprintf(text, sizeof text, "Internal Error.(ret=%d)", code);
            break;
    }
}

int volmgr_shmrm_setdescript(int code, const char* grp, const char* rsc, const volmgr_param* p) {
    char text[128];
    volmgr_message(code, p, text);
    VMLOG(code == 0 ? 4 : 1, " +%s", text);
    const int r =
        shmrm_setdescript(grp, "volmgr", rsc, text, static_cast<int>(std::strlen(text) + 1));
    if (r != 0) VMLOG(1, "%s NG(ret=0x%x)", "shmrm_setdescript", r);
    return r;
}

int main(int argc, char** argv) {
    cs::end_child_groups_on_sigterm();
    int mode = 0;
    char grp[kNameMax + 1] = "";
    char rsc[kNameMax + 1] = "";
    volmgr_param param{};
    int ret = volmgr_ckopt(argc, argv, &mode, grp, rsc);
    if (ret != 0) return ret;

    int steps = 0;
    MOXXML_XMLDOC* newconf = nullptr;
    bool shm = false;
    bool sem = false;
    LOGLIB_OBJ* log = nullptr;
    const bool dynamic = mode == 4 || mode == 5;
    if (xmllib_init("volmgr") != 0) {
        ret = 1;
    } else if (++steps, xmllib_load_policy("all") != 0) {
        ret = 2;
    } else if (++steps, xmllib_load_policy("volmgr") != 0) {
        ret = 3;
    } else if (++steps, xmllib_load_config() != 0) {
        ret = 4;
    } else if (++steps, dynamic && volmgr_load_newconf(&newconf) != 0) {
        ret = 1;
    }
    if (ret != 0) goto release;
    {
        const int level = moxxml::int_or("/root/volmgr/log/level", 4);
        const int size = moxxml::int_or("/root/volmgr/log/size", 20000);
        if (log_init("volmgr", &log, level, size, nullptr) != 0) log = nullptr;
        set_handles(log);
        _lvm_logsize = size;
        VMLOG(4, "%s rsc=%s grp=%s", kModeNames[mode], rsc, grp);
        VMLOG(4, "log: level=%d, size=%d", level, size);
    }
    if (mode == 3) {
        ret = volmgr_check(rsc);
        if (log != nullptr) log_term(log);
        set_handles(nullptr);
        goto release;
    }
    if (int r = shmrm_attach(); r != 0)
        VMLOG(2, "%s NG(ret=0x%x), ignore", "shmrm_attach", r);
    else
        shm = true;
    if (int r = sem_attach(); r != 0)
        VMLOG(2, "%s NG(ret=0x%x), ignore", "sem_attach", r);
    else
        sem = true;
    ret = volmgr_getparam(rsc, grp, &param);
    // Everything the operation needs is in the record now.
    if (newconf != nullptr) {
        volmgr_unload_newconf(newconf);
        newconf = nullptr;
    }
    if (steps >= 4) xmllib_unload_config();
    if (steps >= 3) xmllib_unload_policy("volmgr");
    if (steps >= 2) xmllib_unload_policy("all");
    if (steps >= 1) xmllib_term();
    steps = -1;
    if (ret == 0) {
        const bool act = mode == 1 || mode == 4;
        if (param.zpool != nullptr)
            ret = act ? zpool_active(param.zpool) : zpool_deactive(param.zpool);
        else if (param.lvm != nullptr)
            ret = act ? lvm_active(param.lvm) : lvm_deactive(param.lvm);
        else if (param.vxvm != nullptr)
            ret = act ? vxvm_active(param.vxvm) : vxvm_deactive(param.vxvm);
    }
    volmgr_shmrm_setdescript(ret, grp, rsc, &param);
    if (sem) sem_detach();
    if (shm) shmrm_detach();
    if (param.lvm != nullptr) {
        lvm_free_vginfolist(param.lvm);
        std::free(param.lvm);
    }
    std::free(param.vxvm);
    std::free(param.zpool);
    if (log != nullptr) log_term(log);
    set_handles(nullptr);
    return ret;
release:
    if (newconf != nullptr) volmgr_unload_newconf(newconf);
    if (steps >= 4) xmllib_unload_config();
    if (steps >= 3) xmllib_unload_policy("volmgr");
    if (steps >= 2) xmllib_unload_policy("all");
    if (steps >= 1) xmllib_term();
    return ret;
}
