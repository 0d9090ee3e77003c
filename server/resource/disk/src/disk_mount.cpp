// The mount table asked whether a point is mounted and how often, the counter that runs
// the file-system check every `interval` activations (kept in the registry), and the
// second log that takes the checkers' output.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "cs_fd.h"
#include "cs_text.h"
#include "disk.h"
#include "disk_tables.h"
#include "moxreg.h"
#include "tracersc.h"

namespace {

constexpr const char* kMounts = "/proc/mounts";

// The whole mount table; nothing when it cannot be read.
std::optional<std::string> read_mounts() {
    cs::UniqueFd fd(open(kMounts, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        TR(1, "%s not exist ignore. (errno=%d)", kMounts, errno);
        return std::nullopt;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t got = read(fd.get(), buf, sizeof buf);
        if (got == 0) return text;
        if (got < 0) {
            if (errno == EINTR) continue;
            TR(1, "read(%s) failed ignore. (errno=%d)", kMounts, errno);
            return std::nullopt;
        }
        text.append(buf, static_cast<size_t>(got));
    }
}

struct Registry {
    explicit Registry(const char* t) : type_(t) { ret = reg_init(t); }
    ~Registry() {
        if (ret != 0) return;
        if (int r = reg_term(type_); r != 0) TR(1, "reg_term() failed ignore. (ret=%d)", r);
    }
    const char* type_;
    int ret;
};

}  // namespace

int mountsinfo(const char* point, int phase) {
    TR(4, "%s", phase == 1 ? "mounts(pre-mount)" : "mounts(pre-umount)");
    const auto table = read_mounts();
    if (!table) return 0;
    int count = disktab::count_mounts(*table, disktab::mount_escape(point));
    if (count == 0) {
        // The table lists a point reached through a symbolic link under its real path.
        char real[PATH_MAX];
        if (realpath(point, real) != nullptr) {
            TR(4, "realpath use, path:<%s>", real);
            count = disktab::count_mounts(*table, disktab::mount_escape(real));
        }
    }
    if (count > 0)
        TR(4, "msg<entry num:%d>", count);
    else
        TR(4, "msg<no entry>");
    return phase == 1 ? (count > 0 ? 1 : 0) : count;
}

bool mounted_now(const char* point) {
    if (mountsinfo(point, 1) == 0) return false;
    TR(4, "actually, mntpoint=%s mounted.", point);
    return true;
}

int fsck_timing(const char* regtype, const char* rsc, const FSCK_PARAM* f, const char* device,
                const char* fs) {
    Registry reg(regtype);
    if (reg.ret != 0) {
        TR(1, "reg_init() failed ignore. (ret=%d)", reg.ret);
        return DISK_FSCK_REGFAIL;
    }
    char stored[1024] = "";
    if (int r = reg_get_value(regtype, rsc, "device", REG_KIND_TEXT, sizeof stored, stored);
        r != 0) {
        TR(1, "reg_get_value(device) failed ignore. (ret=%d)", r);
        return DISK_FSCK_REGFAIL;
    }
    const int32_t zero = 0;
    if (std::strcmp(stored, device) != 0) {
        TR(4, "dev changed %s->%s", stored, device);
        char dev[1024] = "";
        cs::copy_field(dev, device);
        if (int r = reg_set_value(regtype, rsc, "device", REG_KIND_TEXT,
                                  static_cast<int>(std::strlen(dev) + 1), dev, 0);
            r != 0) {
            TR(1, "reg_set_value(device) failed ignore. (ret=%d)", r);
            return DISK_FSCK_REGFAIL;
        }
        if (int r =
                reg_set_value(regtype, rsc, "fsckinterval", REG_KIND_INT, sizeof zero, &zero, 0);
            r != 0) {
            TR(1, "reg_set_value(fsckinterval) failed ignore. (ret=%d)", r);
            return DISK_FSCK_REGFAIL;
        }
        TR(4, "set fsckinterval->0. (device:%s)", device);
        return DISK_FSCK_NOTDUE;
    }
    int32_t count = 0;
    if (int r = reg_get_value(regtype, rsc, "fsckinterval", REG_KIND_INT, sizeof count, &count);
        r != 0) {
        TR(1, "reg_get_value(fsckinterval) failed ignore. (ret=%d)", r);
        return DISK_FSCK_REGFAIL;
    }
    TR(4, "get fsckinterval=%d. (device:%s)", count, device);
    if (f->interval > count) {
        TR(4, "not execute fsck. fsckinterval not over %d. (device:%s)", f->interval, device);
        return DISK_FSCK_NOTDUE;
    }
    TR(4, "execute fsck! fsckinterval over %d. (device:%s)", f->interval, device);
    if (int r = cmd_fsck(f, device, fs); r != 0) return r;
    if (int r = reg_set_value(regtype, rsc, "fsckinterval", REG_KIND_INT, sizeof zero, &zero, 0);
        r != 0)
        TR(1, "reg_set_value(fsckinterval) failed ignore. (ret=%d)", r);
    else
        TR(4, "set fsckinterval->0. (device:%s)", device);
    return 0;
}

int set_fsck_interval(const char* regtype, const char* rsc) {
    Registry reg(regtype);
    if (reg.ret != 0) {
        TR(1, "reg_init() failed ignore. (ret=%d)", reg.ret);
        return DISK_FSCK_REGFAIL;
    }
    int32_t count = 0;
    if (int r = reg_get_value(regtype, rsc, "fsckinterval", REG_KIND_INT, sizeof count, &count);
        r != 0) {
        TR(1, "reg_get_value(fsckinterval) failed ignore. (ret=%d)", r);
        return DISK_FSCK_REGFAIL;
    }
    ++count;
    if (int r = reg_set_value(regtype, rsc, "fsckinterval", REG_KIND_INT, sizeof count, &count, 0);
        r != 0) {
        TR(1, "reg_set_value(fsckinterval) failed ignore. (ret=%d)", r);
        return DISK_FSCK_REGFAIL;
    }
    TR(4, "set fsckinterval->%d.", count);
    return 0;
}

int fsck_log_init() {
    char name[64];
    std::snprintf(name, sizeof name, "%s_fsck", type);
    char path[128];
    int32_t level = 0;
    int32_t size = 0;
    std::snprintf(path, sizeof path, "/root/%s/log/level", type);
    if (disk_get_value(nullptr, path, MOXXML_VALUE_INT, &level, sizeof level) != 0) return 4;
    std::snprintf(path, sizeof path, "/root/%s/log/size", type);
    if (disk_get_value(nullptr, path, MOXXML_VALUE_INT, &size, sizeof size) != 0) return 4;
    traceopen_ex(name, level, size, nullptr);
    trace_ex(8, __FILE__, __LINE__, __func__, "type: %s", name);
    trace_ex(8, __FILE__, __LINE__, __func__, "loglevel: %d", level);
    trace_ex(8, __FILE__, __LINE__, __func__, "logsize : %d", size);
    return 0;
}

int fsck_log_term() {
    traceclose_ex();
    return 0;
}
