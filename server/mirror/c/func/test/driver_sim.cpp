// The driver of a test build of the library that runs against mirkern-sim: the simulator of
// this server (its socket in the install path's work directory) answers the control calls
// and renders the status files, so the real driver core judges every call. The NMP node is
// opened as usual, so a missing node fails as it would; the minor comes from its name.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mdfunc_driver.h"
#include "mdfunc_driver_file.h"
#include "moxxml.h"
#include "sim_wire.h"

namespace mdfunc::driver {
namespace {

const std::string& sim_socket() {
    static const std::string path = std::string(MOXXML_DEFAULT_INSTPATH) + "/work/mirkern.sock";
    return path;
}

bool ask(mksim::Op op, int minor, unsigned cmd, std::span<const uint8_t> payload, int32_t& result,
         std::vector<uint8_t>& data, std::span<const int> fds = {}) {
    const mksim::Header h{mksim::kMagic,
                          static_cast<uint32_t>(op),
                          minor,
                          cmd,
                          0,
                          static_cast<uint32_t>(fds.size()),
                          static_cast<uint32_t>(payload.size())};
    return mksim::ask(sim_socket(), h, payload, result, data, fds);
}

// The digits after the last "NMP" of the path's name; -1 when there are none.
int minor_of(std::string_view path) {
    const size_t at = path.rfind("NMP");
    if (at == std::string_view::npos) return -1;
    const std::string_view digits = path.substr(at + 3);
    int minor = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), minor);
    return ec == std::errc() && end == digits.data() + digits.size() ? minor : -1;
}

// In a simulated server the node is a loop device over nmp-fuse's file of the NMP, whose
// size the driver has just set: the loop device takes it on (what "losetup -c" does).
constexpr unsigned kSizeCall = 16;

void refresh_loop_size(const Device& device) {
    struct stat st {};
    if (!device.fd || fstat(device.fd.get(), &st) != 0 || !S_ISBLK(st.st_mode) ||
        major(st.st_rdev) != 7)
        return;
    ioctl(device.fd.get(), LOOP_SET_CAPACITY, 0);
}

}  // namespace

int read_status(const char* name, std::string& text, std::string& where) {
    where = std::string("/proc/") + name;
    int32_t result = 0;
    std::vector<uint8_t> data;
    const std::string_view n(name);
    if (!ask(mksim::Op::proc, 0, 0, {reinterpret_cast<const uint8_t*>(n.data()), n.size()}, result,
             data) ||
        result != 0) {
        MDF_TRACE("c/func/pg_func_ioctl", kLevelError,
                  "open proc file<%s> error. errno<%d> msg<%s>", where.c_str(), ENOENT,
                  strerror(ENOENT));
        return kStatusOpenFailed;
    }
    text.assign(data.begin(), data.end());
    return MDFUNC_OK;
}

bool open_device(const char* path, Device& device) {
    device.minor = minor_of(path);
    if (device.minor < 0) {
        errno = ENODEV;
        return false;
    }
    device.fd.reset(open(path, O_RDWR | O_CLOEXEC));
    return static_cast<bool>(device.fd);
}

int control(const Device& device, unsigned cmd, void* record, size_t size,
            std::span<const int> fds) {
    int32_t result = 0;
    std::vector<uint8_t> data;
    if (!ask(mksim::Op::control, device.minor, cmd, {static_cast<const uint8_t*>(record), size},
             result, data, fds)) {
        errno = EIO;
        return -1;
    }
    std::memcpy(record, data.data(), std::min(size, data.size()));
    if (result < 0) {
        errno = -result;
        return -1;
    }
    if (cmd == kSizeCall) refresh_loop_size(device);
    return result;
}

// The minor from the name the descriptor was opened under.
int control_fd(int fd, unsigned cmd, void* record, size_t size) {
    char link[1024];
    const ssize_t n =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (n < 0) return -1;
    Device device;
    device.minor = minor_of(std::string_view(link, static_cast<size_t>(n)));
    if (device.minor < 0) {
        errno = ENOTTY;
        return -1;
    }
    return control(device, cmd, record, size);
}

}  // namespace mdfunc::driver
