// Activation and deactivation of a disk resource of disk type "raw": the raw device bound to
// the block device with the raw binding tool (nothing is mounted), an optional open test of
// the raw device, and the unbind. The block device's read-only flag is cleared before the
// bind and set after the unbind, as for a mounted disk.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "cs_fd.h"
#include "disk.h"
#include "tracersc.h"

namespace {

// Whether the raw device can be opened in the configured mode, within the configured tries;
// the driver may take a moment after the bind to serve it.
bool opens(const BIND_PARAM& k, const char* rawdevice) {
    TR(8, "open raw device option : %s", k.ckopenmode != 0 ? "ro" : "rw");
    // Non-blocking, so that a path configured onto a FIFO cannot stall the agent in open.
    const int flags = (k.ckopenmode != 0 ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_CLOEXEC;
    for (int attempt = 0;; ++attempt) {
        cs::UniqueFd fd(open(rawdevice, flags));
        if (fd) {
            TR(4, "raw device can open.");
            return true;
        }
        if (attempt >= k.ckretry) return false;
        TR(1, "raw device cannot open yet. (errno=%d)", errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(k.ckinterval > 0 ? k.ckinterval : 0));
    }
}

// A failed bind or unbind repeated up to `retries` times without a pause; false, with the
// message, when every repetition failed too.
bool retried(const char* what, int retries, const std::function<int()>& step) {
    for (int count = 1; count <= retries; ++count) {
        TR(4, "%s retry start.(count=%d)", what, count);
        if (step() == 0) {
            TR(4, "break %s retry. (count=%d)", what, count);
            return true;
        }
    }
    TR(1, "%s max recover retry(%d) over.", what, retries);
    disk_text("Max recover retry over. (%s, retry=%d)", "raw", retries);
    return false;
}

}  // namespace

int raw_act(const char* rsc, const char* grp) {
    int ret = 0;
    auto p = read_params(rsc, grp, ret, getinfo_raw);
    if (ret != 0) return ret;
    RAW_PARAM& r = *p;
    const int bound = ckbind(&r);
    if (bound != 0 && bound != DISK_BIND_HERE) return bound;
    if (cmd_roset(&r.roset, r.device, r.disktype, 0) != 0) TR(1, "roset failed ignore.");
    if (bound == DISK_BIND_HERE) return 0;

    if (bind_raw(&r) != 0) {
        if (r.bind.retry == 0) {
            TR(4, "return because of bind retry=%d.", r.bind.retry);
            failact_roset(&r.roset, r.device, r.disktype);
            return DISK_ERR_OPTION;
        }
        if (!retried("bind", r.bind.retry, [&] { return bind_raw(&r); })) {
            failact_roset(&r.roset, r.device, r.disktype);
            return DISK_ERR_RETRYOVER;
        }
    }
    if (r.bind.ckexec == 0) return 0;
    TR(4, "bind check start.");
    if (opens(r.bind, r.rawdevice)) return 0;
    // The binding stays: the raw device is there, only not yet usable.
    TR(1, "bind check retry count over.");
    return r.bind.ckerr != 0 ? DISK_ERR_OPTION : 0;
}

int raw_deact(const char* rsc, const char* grp) {
    int ret = 0;
    auto p = read_params(rsc, grp, ret, getinfo_raw);
    if (ret != 0) return ret;
    RAW_PARAM& r = *p;
    if (r.unbind.execute != 0 && unbind_raw(&r) != 0) {
        const char* action = r.unbind.action;
        const bool kill = std::strcmp(action, "kill") == 0;
        if (!kill && std::strcmp(action, "none") != 0) TR(1, "unbindact=%s invalid.", action);
        const bool done = retried("unbind", r.unbind.retry, [&] {
            // Whoever holds the raw device open keeps it bound.
            if (kill) cmd_relpath(&r.relpath, r.rawdevice);
            return unbind_raw(&r);
        });
        if (!done) return DISK_ERR_RETRYOVER;
    }
    if (cmd_roset(&r.roset, r.device, r.disktype, 1) != 0) TR(1, "roset failed ignore.");
    return 0;
}
