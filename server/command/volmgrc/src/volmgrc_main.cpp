// moxvolmgrc -i | -d [-C] [-f]: imports and activates ("-i"), or deactivates and exports
// ("-d"), the LVM volume groups, VxVM disk groups and ZFS pools of every volume-manager
// resource of the configuration on this server, one command per tool step ("_all"). The
// options replace the configured clear and force settings. Every step runs whatever the
// earlier ones gave; any group that failed makes the run "failed." (83), so an operator
// is never told to move storage that is still imported here.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmdframe.h"
#include "moxxml.h"
#include "volmgr_func.h"

namespace {

CmdFrame frame("volmgrc");
bool volmgr_policy = false;

struct VOLMGRC_OPT {
    int mode = 0;  // 1 import, 2 export
    int clear = 0;
    int force = 0;
};

struct VOLMGRC_INFO {
    std::vector<LVM_PARAM> lvm_list;
    std::vector<VXVM_PARAM> vxvm_list;
    std::vector<ZPOOL_PARAM> zpool_list;
};

constexpr int kOperationFailed = 83;

int volmgrcend(const char* file, int line, const char* func, int ret) {
    if (volmgr_policy) {
        xmllib_unload_policy("volmgr");
        volmgr_policy = false;
    }
    _moxfunc_loghandle = _lvm_loghandle = _vxvm_loghandle = _zpool_log_handle = nullptr;
    return cmdframe_end(frame, file, line, func, "volmgrcend", ret);
}

void usage(const char* name) {
    std::printf("\n");
    std::printf("Usage: %s -i        : import\n", name);
    std::printf("       %s -d        : export\n", name);
    std::printf("\n");
    std::fflush(stdout);
}

void printhelp(const char* name) {
    usage(name);
    std::printf("  -i  Import all volmgr resource.\n");
    std::printf("  -d  Export all volmgr resource.\n");
    std::printf("\n");
    std::fflush(stdout);
}

// 0, CMD_HELP or CMD_ERR_OPTION.
int scan(int argc, char** argv, VOLMGRC_OPT& o) {
    if (cmdframe_ckargc(argc, 2, 4) != 0) return CMD_ERR_OPTION;
    struct Flag {
        const char* name;
        int VOLMGRC_OPT::*field;
        int value;
        const char* trace;
    };
    static constexpr Flag kFlags[] = {
        {"-i", &VOLMGRC_OPT::mode, 1, "option -i : import."},
        {"-d", &VOLMGRC_OPT::mode, 2, "option -d : export."},
        {"-C", &VOLMGRC_OPT::clear, 1, "option -C : clear host ID."},
        {"-f", &VOLMGRC_OPT::force, 1, "option -f : force."},
    };
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const Flag* flag = nullptr;
        for (const Flag& f : kFlags)
            if (strcasecmp(a, f.name) == 0) flag = &f;
        if (flag != nullptr) {
            o.*(flag->field) = flag->value;
            CMD_TRACE(4, "%s", flag->trace);
        } else if (strcasecmp(a, "--help") == 0) {
            CMD_TRACE(4, "option --help : help option");
            return CMD_HELP;
        } else {
            CMD_TRACE(1, "invalid option. (%s)", a);
            return CMD_ERR_OPTION;
        }
    }
    return o.mode == 1 || o.mode == 2 ? 0 : CMD_ERR_OPTION;
}

int volmgrc_getrscinfo(const VOLMGRC_OPT& o, VOLMGRC_INFO& info) {
    const char* base = "/root/resource/volmgr";
    int size = 0;
    const int q = xmllib_enum_value(base, nullptr, &size);
    int count = 0;
    if (q == MOX_XMLERR_NOTENOUGH_SIZE) {
        if (size <= 0) {
            CMD_TRACE(1, "xmllib_enum_value(%s) size error.", base);
            return CMD_ERR_INTERNAL;
        }
        count = size / MOXXML_ENUM_ENTRY_LEN;
    }
    CMD_TRACE(4, "rscnum=%d", count);
    if (count == 0) {
        CMD_TRACE(4, "no volmgr resource in config.");
        return 0;
    }
    std::vector<char> names(static_cast<size_t>(count) * MOXXML_ENUM_ENTRY_LEN);
    if (int r = xmllib_enum_value(base, names.data(), &size); r != 0) return r | CMD_XMLERR_BASE;
    for (int i = 0; i < count; ++i) {
        char name[MOXXML_ENUM_ENTRY_LEN + 1] = "";
        std::memcpy(name, names.data() + static_cast<size_t>(i) * MOXXML_ENUM_ENTRY_LEN,
                    MOXXML_ENUM_ENTRY_LEN);
        char path[1400];
        std::snprintf(path, sizeof path, "/root/resource/%s@%s/parameters/type", "volmgr", name);
        char type[1024] = "";
        int tsize = sizeof type;
        if (int r = xmllib_get_value(path, MOXXML_VALUE_STRING, type, &tsize); r != 0)
            return r | CMD_XMLERR_BASE;
        CMD_TRACE(4, "rsc%d name=%s type=%s", i, name, type);
        int r = 0;
        if (strcasecmp(type, "lvm") == 0) {
            LVM_PARAM& p = info.lvm_list.emplace_back();
            std::memset(&p, 0, sizeof p);
            r = lvm_getrscparam(name, &p);
        } else if (strcasecmp(type, "vxvm") == 0) {
            VXVM_PARAM& p = info.vxvm_list.emplace_back();
            std::memset(&p, 0, sizeof p);
            r = vxvm_getrscparam(name, &p);
            p.import_clear = o.clear;
            p.import_force = o.force;
        } else if (strcasecmp(type, "zfspool") == 0) {
            ZPOOL_PARAM& p = info.zpool_list.emplace_back();
            std::memset(&p, 0, sizeof p);
            r = zpool_getrscparam(name, &p);
            p.import_force = o.force;
            p.export_force = o.force;
        } else {
            CMD_TRACE(2, "\"%s\" is unknown type.(type=%s) ignore...", name, type);
        }
        if (r != 0) return CMD_XMLERR_BASE | r;
    }
    return 0;
}

// A step whose failure is only logged (the steps after it tell the outcome).
void step(int r, const char* what) {
    if (r != 0) CMD_TRACE(2, "incomplete(%s) (ret=%d), ignore...", what, r);
}

// A step that decides the outcome: its failure is logged and kept.
void kept(int r, const char* what, int& failed) {
    step(r, what);
    if (r != 0 && failed == 0) failed = r;
}

int volmgrc_act(VOLMGRC_INFO& in) {
    int failed = 0;
    const int nl = static_cast<int>(in.lvm_list.size());
    const int nv = static_cast<int>(in.vxvm_list.size());
    const int nz = static_cast<int>(in.zpool_list.size());
    if (nl > 0) {
        kept(lvm_vgimport_all(in.lvm_list.data(), nl), "import lvm vg", failed);
        kept(lvm_vgchange_all(in.lvm_list.data(), nl, 1), "activate lvm vg", failed);
    }
    if (nv > 0) {
        kept(vxvm_vxdg_import_all(in.vxvm_list.data(), nv), "import vxvm dg", failed);
        kept(vxvm_vxrecover_all(in.vxvm_list.data(), nv), "activate vxvm dg", failed);
    }
    if (nz > 0) kept(zpool_import_all(in.zpool_list.data(), nz), "import zpool", failed);
    return failed;
}

int volmgrc_deact(VOLMGRC_INFO& in) {
    int failed = 0;
    const int nl = static_cast<int>(in.lvm_list.size());
    const int nv = static_cast<int>(in.vxvm_list.size());
    const int nz = static_cast<int>(in.zpool_list.size());
    if (nl > 0) kept(lvm_vgchange_all(in.lvm_list.data(), nl, 2), "deactivate lvm lv", failed);
    if (nv > 0) {
        step(vxvm_vxvol_all(in.vxvm_list.data(), nv), "deactivate volume");
        step(vxvm_vxdg_flush_all(in.vxvm_list.data(), nv), "flush vxvm dg");
        kept(vxvm_vxdg_deport_all(in.vxvm_list.data(), nv), "deport vxvm dg", failed);
    }
    if (nz > 0) kept(zpool_export_all(in.zpool_list.data(), nz), "export zpool", failed);
    return failed;
}

int volmgrc_main(const VOLMGRC_OPT& o) {
    VOLMGRC_INFO info;
    int ret = volmgrc_getrscinfo(o, info);
    const bool any = !info.lvm_list.empty() || !info.vxvm_list.empty() || !info.zpool_list.empty();
    if (ret == 0 && any) {
        const int r = o.mode == 1 ? volmgrc_act(info) : volmgrc_deact(info);
        std::printf(r == 0 ? "success.\n" : "failed.\n");
        std::fflush(stdout);
        ret = r == 0 ? 0 : kOperationFailed;
    }
    for (LVM_PARAM& p : info.lvm_list) lvm_free_vginfolist(&p);
    CMD_TRACE(8, "free(pdevlist) success.");
    return ret;
}

}  // namespace

int main(int argc, char** argv) {
    const char* slash = std::strrchr(argv[0], '/');
    const char* name = slash != nullptr ? slash + 1 : argv[0];
    notprint_suc();
    if (getuid() != 0) return volmgrcend(CMDFRAME_AT, CMD_ERR_ROOT);
    int rc = cmdframe_xmlinit(frame);
    if (rc == 0) {
        if (int r = xmllib_load_policy("volmgr"); r != 0)
            rc = r | CMD_XMLERR_BASE;
        else
            volmgr_policy = true;
    }
    if (rc == 0) rc = cmdframe_getinfo(frame, false);
    if (rc != 0) return volmgrcend(CMDFRAME_AT, rc);
    LOGLIB_OBJ* log = nullptr;
    tracehandle(&log);
    _moxfunc_loghandle = _lvm_loghandle = _vxvm_loghandle = _zpool_log_handle = log;
    cmdframe_setcore(frame);
    VOLMGRC_OPT o;
    switch (scan(argc, argv, o)) {
        case CMD_HELP:
            volmgrcend(CMDFRAME_AT, CMD_HELP);
            printhelp(name);
            return 0;
        case CMD_ERR_OPTION: {
            const int code = volmgrcend(CMDFRAME_AT, CMD_ERR_OPTION);
            usage(name);
            return code;
        }
        default:
            break;
    }
    return volmgrcend(CMDFRAME_AT, volmgrc_main(o));
}
