// moxdisk / moxnas entry: the type by program name, the options, the root check, the
// configuration and log, the dispatch by mode and disk type, and the end of every run,
// which leaves the resource message in the resource-management segment.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cs_signals.h"
#include "cs_text.h"
#include "disk.h"
#include "moxipc.h"
#include "shmrm.h"
#include "tracersc.h"

char type[32] = "";
char rscname[32] = "";
char ipath[1024] = "";
char shmbuf[128] = "";

namespace {

constexpr size_t kNameMax = 32;

struct Options {
    int mode = 0;  // 1 act, 2 deact, 3 test, 4 dact, 5 ddeact
    char rsc[kNameMax + 1] = "";
    char grp[kNameMax + 1] = "";
};

bool is(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

int invalid() {
    TR(1, "invalid option.");
    disk_text("Option was invalid.");
    return DISK_ERR_OPTION;
}

int ckopt(int argc, char** argv, Options& o) {
    if (argc != 3 && argc != 6) {
        TR(1, "option is invalid.");
        disk_text("Option was invalid.");
        return DISK_ERR_OPTION;
    }
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (is(a, "--active")) {
            o.mode = 1;
        } else if (is(a, "--deactive")) {
            o.mode = 2;
        } else if (is(a, "--dactive")) {
            o.mode = 4;
        } else if (is(a, "--ddeactive")) {
            o.mode = 5;
        } else if (is(a, "--test") || is(a, "-r") || is(a, "-g")) {
            const bool test = is(a, "--test");
            const bool group = is(a, "-g");
            if (i + 1 >= argc || argv[i + 1][0] == '-') return invalid();
            const char* v = argv[++i];
            if (test) o.mode = 3;
            if (std::strlen(v) > kNameMax) {
                if (group) {
                    TR(1, "option  : -g grpname=%s invalid.", v);
                    disk_text("Group name was invalid. (%s)", v);
                } else {
                    TR(1, "option  : %s rscname=%s invalid.", test ? "--test" : "-r", v);
                    disk_text("Resource name was invalid. (%s)", v);
                }
                return DISK_ERR_OPTION;
            }
            cs::copy_field(group ? o.grp : o.rsc, kNameMax + 1, v);
        } else {
            return invalid();
        }
    }
    if (o.mode == 0 || o.rsc[0] == '\0' || (o.mode != 3 && o.grp[0] == '\0')) return invalid();
    TR(4, "%s rsc:%s grp:%s", argv[1], o.rsc, o.grp);
    return 0;
}

void diskend(const char* file, int line, const char* func, bool failed, const char* grp,
             const char* rsc) {
    trace(8, file, line, func, "%s -> diskend", func);
    xmlend();
    if (grp[0] != '\0' && rsc[0] != '\0') {
        if (int r = shmrm_attach(); r != 0) {
            traceshmrm(r, file, line, func, "shmrm_attach()");
        } else {
            // A run under an unknown name has no type: its message goes to the disk
            // resource of that name, the type this program serves first.
            const int r2 =
                shmrm_setdescript(grp, type[0] != '\0' ? type : "disk", rsc, shmbuf,
                                  static_cast<int>(strnlen(shmbuf, sizeof shmbuf - 1) + 1));
            traceshmrm(r2, file, line, func, "shmrm_setdescript()");
            shmrm_detach();
        }
    }
    if (failed)
        trace(1, file, line, func, "%s resource failed.", type);
    else
        trace(4, file, line, func, "%s OK.", type);
    traceclose();
}

int finish(const Options& o, int ret) {
    if (ret == 0) disk_text("Success.");
    diskend(__FILE__, __LINE__, __func__, ret != 0, o.grp, o.rsc);
    return ret == 0 ? 0 : 1;
}

}  // namespace

void disk_text(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(shmbuf, sizeof shmbuf, fmt, ap);
    va_end(ap);
}

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_DFL);
    cs::end_child_groups_on_sigterm();
    const char* prog = argv[0] != nullptr ? argv[0] : "";
    if (const char* slash = std::strrchr(prog, '/')) prog = slash + 1;
    char kept[sizeof shmbuf] = "";
    if (is(prog, "moxdisk"))
        std::snprintf(type, sizeof type, "disk");
    else if (is(prog, "moxnas"))
        std::snprintf(type, sizeof type, "nas");
    else
        std::snprintf(kept, sizeof kept, "Internal error. (status=%d)", 128);

    Options o;
    const int opt = ckopt(argc, argv, o);
    tracetell(o.rsc);
    const bool rsc_fits = cs::copy_field(rscname, std::string_view(o.rsc));
    if (opt != 0) return finish(o, opt);
    // Every record of a run holds 31 characters of the name: a 32nd, cut off, would make
    // it another resource's name.
    if (!rsc_fits) {
        TR(1, "option  : rscname=%s invalid.", o.rsc);
        disk_text("Resource name was invalid. (%s)", o.rsc);
        return finish(o, DISK_ERR_OPTION);
    }
    if (getuid() != 0) {
        TR(1, "not root user. (uid=%d)", static_cast<int>(getuid()));
        disk_text("User was not superuser.");
        return finish(o, 1);
    }
    if (xmlinit() != 0) disk_text("Getting of config was failed.");

    MOXXML_XMLDOC* newconf = nullptr;
    int ret = 0;
    const bool dynamic = o.mode == 4 || o.mode == 5;
    if (dynamic && (ret = disk_load_newconf(&newconf)) != 0) goto unload;
    {
        char path[128];
        int32_t level = 0;
        int32_t size = 0;
        std::snprintf(path, sizeof path, "/root/%s/log/level", type);
        if (disk_get_value(nullptr, path, MOXXML_VALUE_INT, &level, sizeof level) != 0)
            disk_text("Loading config was failed.");
        std::snprintf(path, sizeof path, "/root/%s/log/size", type);
        if (disk_get_value(nullptr, path, MOXXML_VALUE_INT, &size, sizeof size) != 0)
            disk_text("Loading config was failed.");
        traceopen(type, level, size, nullptr);
        TR(4, "loglevel: %d", level);
        TR(4, "logsize : %d", size);
    }
    if (o.mode == 3) {
        ret = disk_check(o.rsc);
        goto unload;
    }
    {
        char disktype[32] = "";
        if (disk_get_value(nullptr, "/root/all/path", MOXXML_VALUE_STRING, ipath, sizeof ipath) !=
            0)
            disk_text("Loading config was failed.");
        TR(4, "inspath : %s", ipath);
        char key[128];
        std::snprintf(key, sizeof key, "/root/resource/%s@%s/parameters/disktype", type, o.rsc);
        if (disk_get_value(nullptr, key, MOXXML_VALUE_STRING, disktype, sizeof disktype) != 0)
            disk_text("Loading config was failed.");
        TR(4, "disktype: %s", disktype);
        if (kept[0] != '\0') std::memcpy(shmbuf, kept, sizeof shmbuf);
        if (shmbuf[0] != '\0') {
            ret = 1;
            goto unload;
        }
        disk_sem_attach();
        const bool act = o.mode == 1 || o.mode == 4;
        if (std::strcmp(type, "nas") == 0) {
            ret = act ? nas_act(o.rsc, o.grp) : nas_deact(o.rsc, o.grp);
        } else if (is(disktype, "disk") || is(disktype, "lvm")) {
            ret = act ? disk_act(o.rsc, o.grp) : disk_deact(o.rsc, o.grp);
        } else if (is(disktype, "raw")) {
            ret = act ? raw_act(o.rsc, o.grp) : raw_deact(o.rsc, o.grp);
        } else if (is(disktype, "vxvm")) {
            ret = act ? vxvol_act(o.rsc, o.grp) : vxvol_deact(o.rsc, o.grp);
        } else {
            TR(1, "invalid disk resource disktype:%s.", disktype);
            disk_text("Resource name was invalid. (%s)", disktype);
            ret = DISK_ERR_DISKTYPE;
        }
        disk_sem_detach();
    }
unload:
    if (newconf != nullptr) disk_unload_newconf(newconf);
    return finish(o, ret);
}
