// Whether a raw device is bound already, and to which block device: the block device's
// numbers against the raw binding tool's query answer. Any answer the agent cannot use (no
// tool, a time-out, unreadable output) reads as not bound: the bind that follows then
// reports what is wrong.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "cs_fd.h"
#include "cs_run.h"
#include "disk.h"
#include "raw_bindline.h"
#include "tracersc.h"

namespace {

struct BIND_CHECK {
    const char* device;
    const char* rawdev;
    int major;
    int minor;
    int result;
};

int get_devnumber(BIND_CHECK* b) {
    struct stat st {};
    if (stat(b->device, &st) != 0) {
        TR(1, "invalid path. %s (errno=%d)", b->device, errno);
        disk_text("Path was invalid. (%s)", b->device);
        return DISK_ERR_PATH;
    }
    if (!S_ISBLK(st.st_mode)) {
        TR(1, "not block device(%s)", b->device);
        disk_text("Device was invalid. (%s)", b->device);
        return DISK_ERR_DEVICE;
    }
    b->major = static_cast<int>(major(st.st_rdev));
    b->minor = static_cast<int>(minor(st.st_rdev));
    if (b->major == 0 && b->minor == 0) {
        TR(1, "invalid paramater.");
        disk_text("Internal error. (status=%d)", DISK_ERR_INTERNAL);
        return DISK_ERR_INTERNAL;
    }
    cs::UniqueFd fd(open(b->device, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        TR(1, "  open(%s, O_RDONLY) failed. (errno=%d)", b->device, errno);
        disk_text("Device was invalid. (%s)", b->device);
        return DISK_ERR_DEVICE;
    }
    return 0;
}

// The first line about the raw device that carries both numbers decides.
void judge(BIND_CHECK* b, std::string_view line, bool& decided) {
    if (decided) return;
    const RawBindLine l = raw_parse_bindline(line, b->rawdev);
    if (!l.numbers) return;
    decided = true;
    if (l.major == b->major && l.minor == b->minor) {
        TR(4, "rawdev=%s already bound by dev=%s ignore.", b->rawdev, b->device);
        b->result = DISK_BIND_HERE;
    } else if (l.major != 0 || l.minor != 0) {
        TR(1, "rawdev=%s already bound by other dev.", b->rawdev);
        disk_text("Raw device was already bound. (%s)", b->rawdev);
        b->result = DISK_BIND_OTHER;
    } else {
        TR(4, "rawdev=%s not bound. rmajor = %d, rminor = %d.", b->rawdev, l.major, l.minor);
    }
}

}  // namespace

int ckbind(const RAW_PARAM* r) {
    BIND_CHECK b{r->device, r->rawdevice, 0, 0, 0};
    if (int st = get_devnumber(&b); st != 0) return st;
    TR(4, "(exec %s -q %s 2>&1)", r->rawpath, r->rawdevice);
    if (r->rawto <= 0) {
        TR(1, "%s : thread timeout ignore.", "raw");
        return 0;
    }
    cs::ChildSpec spec;
    spec.path = raw_program(r->rawpath);
    spec.argv = {spec.path, "-q", r->rawdevice};
    cs::UniqueFd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
    spec.stdio[0] = devnull.get();
    cs::RunIo io;
    io.merged = true;
    bool decided = false;
    io.on_line = [&](cs::RunStream, std::string_view line) { judge(&b, line, decided); };
    const cs::ChildResult res = cs::run_piped(spec, std::chrono::seconds(r->rawto), io).result;
    switch (res.end) {
        case cs::ChildEnd::timed_out:
            TR(1, "%s : thread timeout ignore.", "raw");
            return 0;
        case cs::ChildEnd::not_started:
            TR(1, "popen(%s, r) failed ignore. (errno=%d)", "raw", res.value);
            return 0;
        case cs::ChildEnd::exited:
            if (b.result == 0) TR(4, "rawdev=%s not bound.", b.rawdev);
            if (res.value != 0)
                TR(1, "%s : failed ignore. (ret=%d)", "raw", res.value);
            else
                TR(4, "%s : success.", "raw");
            return b.result;
        default:
            if (b.result == 0) TR(4, "rawdev=%s not bound.", b.rawdev);
            TR(1, "pclose(%s) error ignore. (ret=%d,errno=%d)", "raw", res.wait_status,
               res.end == cs::ChildEnd::wait_failed ? res.value : 0);
            return b.result;
    }
}

std::string raw_program(const char* rawpath) {
    std::string path(rawpath);
    if (path.find('/') == std::string::npos) {
        if (auto found = cs::find_program(path)) return *found;
    }
    return path;
}
