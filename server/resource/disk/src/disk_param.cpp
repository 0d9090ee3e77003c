// Settings of one run: the resource's parameter record (the type's policy behind the
// configuration as defaults), the checks that its group and entry exist, the steps of
// the configuration library's use, and the cluster mount section.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chkutil.h"
#include "cs_text.h"
#include "disk.h"
#include "moxipc.h"
#include "tracersc.h"

namespace {

// Doubles as the index of the next xmlinit step and as the count xmlend has to undo, so it stays
// within 0 to 5. A step that fails is not counted.
int xmlstep = 0;       // steps of xmlinit done
// While this is 0 the mount section is neither entered nor left, and detaching does nothing.
int semflag = 0;       // successful attachments of the semaphore set
// Counts successful entries only, so that disk_leavecrit_mount never releases a section this
// process did not get.
int sementmoflag = 0;  // entries into the mount section not yet left

// Each getinfo function puts its keys below this path. It depends on the global type as well as on
// the resource name, so equal names of two types stay apart.
std::string base_of(const char* rsc) {
    return chk_fill_path("/root/resource/%s@%s/parameters", {type, rsc});
}

// A text key into a field; 0 or 4.
template <size_t N>
int text(const std::string& path, char (&out)[N], const char* host = nullptr) {
    // The array reference carries the field's size, so resizing a field in its record needs no
    // change here. Whatever error the library gives becomes 4, which lets callers chain reads with
    // || and return one code.
    return disk_get_value(host, path, MOXXML_VALUE_STRING, out, static_cast<int>(N)) == 0 ? 0 : 4;
}

int num(const std::string& path, int32_t& out, const char* host = nullptr) {
    return disk_get_value(host, path, MOXXML_VALUE_INT, &out, sizeof out) == 0 ? 0 : 4;
}

// For optional keys. A read that fails for any reason yields the fallback, not just an absent key,
// and the caller is not told.
void num_or(const std::string& path, int32_t& out, int32_t fallback) {
    if (num(path, out) != 0) out = fallback;
}

// A command path below the install path; a join that does not fit is a read failure.
int cmdpath(const std::string& b, const char* group, CMDPATH_PARAM& c) {
    char value[1024] = "";
    if (text(b + "/" + group + "/path", value) != 0) return 4;
    const int n = std::snprintf(c.path, sizeof c.path, "%s/%s", ipath, value);
    // snprintf returns the length the full join needs without its terminator, so a result equal to
    // the field's size is already cut. With a 16-byte field, 15 characters fit and 16 are refused;
    // a shortened command path is never kept.
    if (n < 0 || static_cast<size_t>(n) >= sizeof c.path) {
        TR(1, "%s/path too long. (%s/%s)", group, ipath, value);
        return 4;
    }
    if (num(b + "/" + group + "/timeout", c.timeout) != 0) return 4;
    TR(4, "%s:path=%s,to=%d", group, c.path, c.timeout);
    return 0;
}

int get_mount(const std::string& b, MOUNT_PARAM& m, const char* host) {
    // The chain stops at the first read that fails, leaving later fields as they were. Only the
    // mount point is asked for with the host, so it alone can differ between servers here.
    if (text(b + "/mount/path", m.path) || text(b + "/mount/point", m.point, host) ||
        text(b + "/mount/option", m.option) || num(b + "/mount/timeout", m.timeout) ||
        num(b + "/mount/retry", m.retry) || num(b + "/mount/action", m.action))
        return 4;
    // One cluster-wide key serves mount and unmount alike, see get_umount. Without it the lock
    // setting is 1.
    num_or("/root/cluster/exclusion/mount", m.lock, 1);
    // Required whatever the file system is, because this function does not know it;
    // get_mount_checked decides whether the value is used.
    if (num(b + "/mount/xfsaction", m.xfsaction) != 0) return 4;
    TR(4, "mount:opt=%s,to=%d,retry=%d,act=%d,lock=%d,xfsact=%d", m.option, m.timeout, m.retry,
       m.action, m.lock, m.xfsaction);
    return 0;
}

int get_umount(const std::string& b, UMOUNT_PARAM& u) {
    // The unmount action is a word, whereas the mount action is a number. The first five keys are
    // required; the three after them have defaults.
    if (text(b + "/umount/path", u.path) || text(b + "/umount/option", u.option) ||
        num(b + "/umount/timeout", u.timeout) || num(b + "/umount/retry", u.retry) ||
        text(b + "/umount/action", u.action))
        return 4;
    num_or("/root/cluster/exclusion/mount", u.lock, 1);
    num_or(b + "/umount/interval", u.interval, 5);
    num_or(b + "/umount/chkprcmnts", u.chkprcmnts, 0);
    TR(4, "umount:to=%d,retry=%d,act=%s,lock=%d,interval=%d,chkprcmnts=%d", u.timeout, u.retry,
       u.action, u.lock, u.interval, u.chkprcmnts);
    return 0;
}

int get_fsck(const std::string& b, FSCK_PARAM& f) {
    if (text(b + "/fsck/path", f.path) || text(b + "/fsck/reiserfs", f.reiserpath) ||
        num(b + "/fsck/rebuildopt", f.rebuildopt) || num(b + "/fsck/fixopt", f.fixopt) ||
        text(b + "/fsck/option", f.option) || num(b + "/fsck/timeout", f.timeout) ||
        num(b + "/fsck/timing", f.timing) || num(b + "/fsck/interval", f.interval) ||
        text(b + "/fsck/xfs", f.xfspath) || text(b + "/fsck/xfsoption", f.xfsoption) ||
        num(b + "/fsck/xfstimeout", f.xfstimeout) || num(b + "/fsck/xfstiming", f.xfstiming) ||
        num(b + "/fsck/xfsinterval", f.xfsinterval))
        return 4;
    TR(4, "fsck:opt=%s,rebuild=%d,fix=%d,to=%d,timing=%d,interval=%d", f.option, f.rebuildopt,
       f.fixopt, f.timeout, f.timing, f.interval);
    return 0;
}

// The first-attribute values below path; 0 with the entries, or the library's result
// (4 when none), or 16 when out of memory.
int enum_names(const std::string& path, std::vector<std::string>& out) {
    int size = 0;
    // The call without a buffer only asks for the size, so "not enough size" is the expected
    // answer here and not an error.
    int r = xmllib_enum_value(path.c_str(), nullptr, &size);
    if (r != 0 && r != MOX_XMLERR_NOTENOUGH_SIZE) return r;
    // Entries come in slots of 256 bytes: a size of 512 means two names, and anything below 256
    // means none. An empty list is a success with out untouched, which the callers then report as
    // a name not found.
    if (size / 256 <= 0) return 0;
    std::vector<char> buf;
    try {
        buf.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        TR(1, "malloc(%d) (*value) failed. (errno=%d)", size, ENOMEM);
        return 16;
    }
    if (xmllib_enum_value(path.c_str(), buf.data(), &size) != 0) return 4;
    // A name that fills its slot has no terminating NUL, so the length is bounded by strnlen and
    // such a name is taken as exactly 256 bytes.
    for (int i = 0; i < size / 256; ++i)
        out.emplace_back(strnlen(&buf[i * 256], 256) < 256 ? std::string(&buf[i * 256])
                                                           : std::string(&buf[i * 256], 256));
    return 0;
}

int ckgrpexist(const char* grp) {
    std::vector<std::string> names;
    if (int r = enum_names("/root/group", names); r != 0) return r;
    for (const auto& n : names)
        if (n == grp) return 0;
    TR(2, "group=%s not exist in config.", grp);
    return 3;
}

int ckrscexist(const char* rsc, const char* grp) {
    std::vector<std::string> names;
    if (int r = enum_names(chk_fill_path("/root/group@%s/resource", {grp}), names); r != 0)
        return r;
    // Group entries are compared whole in the form type@name. With type "disk" and resource
    // "data1" only "disk@data1" matches, so the same name under another type does not count.
    const std::string entry = std::string(type) + "@" + rsc;
    for (const auto& n : names)
        if (n == entry) return 0;
    TR(2, "resource=%s not exist in config.", rsc);
    return 2;
}

// The group and the resource's entry in it exist; the names copied, the base path formed.
template <class Param>
int start_record(const char* rsc, const char* grp, Param* p, std::string& b) {
    // The group is checked first, so a missing group gives 3 and not the 2 of a missing resource;
    // mkshm_getinfo has a different message for each. A template, since the record types share
    // just the two name fields.
    if (int r = ckgrpexist(grp); r != 0) return r;
    if (int r = ckrscexist(rsc, grp); r != 0) return r;
    cs::copy_field(p->rscname, rsc);
    cs::copy_field(p->type, type);
    b = base_of(rsc);
    return 0;
}

int local_host(char (&host)[256]) {
    if (int r = get_hostname(host, sizeof host); r != 0) {
        TR(1, "get_hostname() failed. (ret=%d)", r);
        // A code of its own, apart from the 4 of failed reads; mkshm_getinfo reports it through
        // its default case.
        return 20;
    }
    return 0;
}

// Mount, unmount and check settings of a mounted device; xfs takes its own mount action
// and check settings.
int get_mount_checked(const std::string& b, const char* fs, const char* host, MOUNT_PARAM& m,
                      UMOUNT_PARAM& u, FSCK_PARAM& f) {
    if (get_mount(b, m, host) != 0) return 4;
    const bool xfs = std::strcmp(fs, "xfs") == 0;
    if (xfs) {
        // Has to follow get_mount, which fills both actions. Code using the record then reads
        // m.action without asking for the file system.
        m.action = m.xfsaction;
        TR(4, "filesystem is xfs. overwrite mount/act params.");
    }
    if (get_umount(b, u) != 0 || get_fsck(b, f) != 0) return 4;
    // Done after get_fsck, which would otherwise overwrite these values with the general ones. The
    // xfs checker path and option keep their own fields.
    if (xfs) {
        f.timeout = f.xfstimeout;
        f.timing = f.xfstiming;
        f.interval = f.xfsinterval;
        TR(4, "filesystem is xfs. overwrite fsck params.");
    }
    return 0;
}

}  // namespace

int disk_get_value(const char* host, const std::string& path, int kind, void* buf, int size) {
    // The library gets a copy of the size, so the caller's value is unaffected by what it writes
    // back.
    int sz = size;
    int r;
    // A null or empty host selects the value common to all servers; otherwise the library is asked
    // for that server's value.
    if (host != nullptr && host[0] != '\0') {
        r = xmllib_get_srvsep_value(host, path.c_str(), kind, buf, &sz);
        tracexml(r, __FILE__, __LINE__, __func__, "xmllib_get_srvsep_value(%s, %d)", path.c_str(),
                 kind);
    } else {
        r = xmllib_get_value(path.c_str(), kind, buf, &sz);
        tracexml(r, __FILE__, __LINE__, __func__, "xmllib_get_value(%s, %d)", path.c_str(), kind);
    }
    return r;
}

int get_hostname(char* buf, int size) {
    if (gethostname(buf, static_cast<size_t>(size)) != 0) return 1;
    // gethostname may leave a truncated name unterminated, so the last byte is forced to NUL
    // before strchr scans it. The cut at the first dot turns "node1.lan" into "node1". The size
    // must be at least 1.
    buf[size - 1] = '\0';
    if (char* dot = std::strchr(buf, '.')) *dot = '\0';
    return 0;
}

int getinfo_disk(const char* rsc, const char* grp, DISK_PARAM* p) {
    std::string b;
    if (int r = start_record(rsc, grp, p, b); r != 0) return r;
    char host[256] = "";
    if (int r = local_host(host); r != 0) return r;
    if (text(b + "/device", p->device, host) != 0) return 4;
    // Copies the whole check device field, so device must be at least as large as fsckdevice, and
    // it must have been read before.
    std::memcpy(p->fsckdevice, p->device, sizeof p->fsckdevice);
    if (text(b + "/fs", p->fs, host) || text(b + "/disktype", p->disktype, host)) return 4;
    // Needs p->fs already read, since that picks the xfs settings.
    if (get_mount_checked(b, p->fs, host, p->mount, p->umount, p->fsck) != 0) return 4;
    if (cmdpath(b, "roset", p->roset) != 0 || cmdpath(b, "relpath", p->relpath) != 0) return 4;
    return 0;
}

int getinfo_raw(const char* rsc, const char* grp, RAW_PARAM* p) {
    std::string b;
    if (int r = start_record(rsc, grp, p, b); r != 0) return r;
    char host[256] = "";
    if (int r = local_host(host); r != 0) return r;
    // The binding tool's path is taken as configured, while the roset and relpath commands are
    // joined to the install path by cmdpath.
    if (text(b + "/device", p->device, host) || text(b + "/rawdevice", p->rawdevice, host) ||
        text(b + "/disktype", p->disktype, host) || text(b + "/raw/path", p->rawpath) ||
        num(b + "/raw/timeout", p->rawto))
        return 4;
    BIND_PARAM& k = p->bind;
    if (num(b + "/bind/timeout", k.timeout) || num(b + "/bind/retry", k.retry)) return 4;
    // With these defaults raw_act skips the open test. Once it is switched on, 3 retries at 100 ms
    // mean up to four opens with 300 ms of waiting in between, and a ckerr of 0 lets the
    // activation succeed even if none of them works.
    num_or(b + "/bind/check/execute", k.ckexec, 0);
    num_or(b + "/bind/check/option", k.ckopenmode, 0);
    num_or(b + "/bind/check/retry", k.ckretry, 3);
    num_or(b + "/bind/check/interval", k.ckinterval, 100);
    num_or(b + "/bind/check/error", k.ckerr, 0);
    TR(4, "bind  :to=%d,retry=%d", k.timeout, k.retry);
    TR(4, " check:exec=%d,opt=%d,retry=%d,interval=%d,ckerr=%d", k.ckexec, k.ckopenmode, k.ckretry,
       k.ckinterval, k.ckerr);
    UNBIND_PARAM& u = p->unbind;
    // By default raw_deact leaves the binding and only sets the read-only flag. The timeout, retry
    // and action keys must still be readable.
    num_or(b + "/unbind/execute", u.execute, 0);
    if (num(b + "/unbind/timeout", u.timeout) || num(b + "/unbind/retry", u.retry) ||
        text(b + "/unbind/action", u.action))
        return 4;
    TR(4, "unbind   :exec=%d,to=%d,retry=%d,act=%s", u.execute, u.timeout, u.retry, u.action);
    if (cmdpath(b, "roset", p->roset) != 0 || cmdpath(b, "relpath", p->relpath) != 0) return 4;
    return 0;
}

int getinfo_vxvol(const char* rsc, const char* grp, VXVOL_PARAM* p) {
    std::string b;
    if (int r = start_record(rsc, grp, p, b); r != 0) return r;
    // Read without a host, as is the mount point through the nullptr below, so a volume has the
    // same settings on every server. The raw device is required for each file system, though
    // vxvol_act checks on it only for vxfs.
    if (text(b + "/device", p->device) || text(b + "/rawdevice", p->rawdevice) ||
        text(b + "/fs", p->fs))
        return 4;
    if (get_mount_checked(b, p->fs, nullptr, p->mount, p->umount, p->fsck) != 0) return 4;
    return cmdpath(b, "relpath", p->relpath);
}

int getinfo_nas(const char* rsc, const char* grp, NAS_PARAM* p) {
    std::string b;
    if (int r = start_record(rsc, grp, p, b); r != 0) return r;
    if (text(b + "/svname", p->server) || text(b + "/share", p->share) || text(b + "/fs", p->fs))
        return 4;
    char ping[1024] = "";
    if (text(b + "/ping/path", ping) != 0) return 4;
    const int n = std::snprintf(p->pingpath, sizeof p->pingpath, "%s/%s", ipath, ping);
    if (n < 0 || static_cast<size_t>(n) >= sizeof p->pingpath) return 4;
    // A timeout of 0 turns the ping off in nas_act and nas_deact, but the ping path above must be
    // configured even then.
    if (num(b + "/ping/timeout", p->pingto) != 0) return 4;
    MOUNT_PARAM& m = p->mount;
    // Reads the mount keys itself instead of calling get_mount, which would also demand the action
    // and xfsaction keys that a share, having no file-system check, does not use.
    if (text(b + "/mount/path", m.path) || text(b + "/mount/point", m.point) ||
        text(b + "/mount/option", m.option) || num(b + "/mount/timeout", m.timeout) ||
        num(b + "/mount/retry", m.retry))
        return 4;
    num_or("/root/cluster/exclusion/mount", m.lock, 1);
    TR(4, "mount:opt=%s,to=%d,retry=%d,lock=%d", m.option, m.timeout, m.retry, m.lock);
    if (get_umount(b, p->umount) != 0 || cmdpath(b, "relpath", p->relpath) != 0) return 4;
    return 0;
}

void mkshm_getinfo(int status, const char* rsc, const char* grp) {
    switch (status) {
        case 0:
            return;
        case 2:
            disk_text("Resource was not in config. (%s)", rsc);
            return;
        case 3:
            disk_text("Group was not in config. (%s)", grp);
            return;
        case 4:
            disk_text("Getting of config was failed.");
            return;
        // Takes the codes without a text of their own, such as 16 for memory and 20 for the host
        // name.
        default:
            disk_text("Internal error. (status=%d)", status);
    }
}

int xmlinit() {
    // A call after a failure resumes at the failed step. If loading "rc" fails, xmlstep stays 2:
    // the next xmlinit retries "rc", while xmlend would unload "all" and terminate the library.
    while (xmlstep < 5) {
        int r = 0;
        switch (xmlstep) {
            case 0:
                r = xmllib_init(type);
                break;
            case 1:
                r = xmllib_load_policy("all");
                break;
            case 2:
                r = xmllib_load_policy("rc");
                break;
            case 3:
                r = xmllib_load_policy(type);
                break;
            case 4:
                r = xmllib_load_config();
                break;
        }
        if (r != 0) return 4;
        ++xmlstep;
    }
    return 0;
}

int xmlend() {
    int ret = 0;
    // Undoes the steps in reverse; case N here undoes case N-1 of xmlinit. A failure is remembered
    // but does not stop the rest, so the counter reaches 0, a second call does nothing and xmlinit
    // can start afresh.
    for (; xmlstep > 0; --xmlstep) {
        int r = 0;
        switch (xmlstep) {
            case 5:
                r = xmllib_unload_config();
                break;
            case 4:
                r = xmllib_unload_policy(type);
                break;
            case 3:
                r = xmllib_unload_policy("rc");
                break;
            case 2:
                r = xmllib_unload_policy("all");
                break;
            case 1:
                r = xmllib_term();
                break;
        }
        if (r != 0) ret = 4;
    }
    return ret;
}

int disk_sem_attach() {
    // A missing semaphore set is traced and not reported: the result is 0 either way, and the run
    // goes on without the mount section.
    if (int r = sem_attach(); r != 0) {
        TR(2, "sem_attach() failed. (ret=%d)", r);
        return 0;
    }
    ++semflag;
    return 0;
}

int disk_sem_detach() {
    // Gives back one attachment per call, and none if attaching had failed.
    if (semflag > 0) {
        sem_detach();
        --semflag;
    }
    return 0;
}

int disk_entercrit_mount() {
    // The result is 0 whether or not the section was entered, so a caller cannot learn from it
    // that it holds the section. sementmoflag keeps that for the leave.
    if (semflag == 0) return 0;
    if (int r = sem_entercrit_mount(); r != 0) {
        TR(2, "sem_entercrit_mount() failed. (ret=%d)", r);
        return 0;
    }
    ++sementmoflag;
    return 0;
}

int disk_leavecrit_mount() {
    // Must run before the last disk_sem_detach, because with semflag at 0 nothing is released. The
    // entry is counted as left even if the library call fails, so it is not tried twice.
    if (semflag > 0 && sementmoflag > 0) {
        if (int r = sem_leavecrit_mount(); r != 0)
            TR(2, "sem_leavecrit_mount() failed. (ret=%d)", r);
        --sementmoflag;
    }
    return 0;
}
