// Whether the mirror driver is loaded, and the device numbers of a node: lsmod run through
// cs::Child (found along PATH, an argument vector, no shell), its lines matched on their
// whole first field, so that a module whose name merely contains the driver's does not
// count.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cs_fd.h"
#include "cs_run.h"
#include "mdfunc_int.h"
#include "mdfunc_ioctl.h"

namespace mdfunc {
namespace {

constexpr const char* kSrcDrv = "c/func/pg_func_drv";

// lsmod's first field of each line after the heading.
bool listed(std::string_view listing, std::string_view module) {
    bool heading = true;
    while (!listing.empty()) {
        const size_t end = listing.find('\n');
        const std::string_view line = listing.substr(0, end);
        listing = end == std::string_view::npos ? "" : listing.substr(end + 1);
        if (std::exchange(heading, false)) continue;
        if (line.substr(0, line.find_first_of(" \t")) == module) return true;
    }
    return false;
}

// The module name of a configured driver path: its last component up to its last ".".
std::string module_name(std::string_view driverpath) {
    const size_t slash = driverpath.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? driverpath : driverpath.substr(slash + 1);
    return std::string(name.substr(0, name.rfind('.')));
}

}  // namespace

PG_DRIVER_CONF* read_driver_conf(std::vector<uint64_t>& room, int& code) {
    uint32_t size = 0;
    code = MDFUNC_OK;
    if ((!TarvosGetDriverConf(nullptr, &size, &code) && code != MDFUNC_ERR_SIZE) || size == 0) {
        return nullptr;
    }
    room.assign(size / sizeof(uint64_t) + 1, 0);  // aligned for the record
    auto* conf = reinterpret_cast<PG_DRIVER_CONF*>(room.data());
    return TarvosGetDriverConf(conf, &size, &code) ? conf : nullptr;
}

}  // namespace mdfunc

using namespace mdfunc;

extern "C" {

BOOL TarvosIsDriverExist(const char* name) {
    if (name == nullptr) return FALSE;
    const std::string module = module_name(name);
    const auto lsmod = cs::find_program("lsmod");
    if (!lsmod) {
        MDF_TRACE(kSrcDrv, kLevelError, "%s error. ret<%d>, errno<%d> msg<%s>", "lsmod", -1, ENOENT,
                  strerror(ENOENT));
        return FALSE;
    }
    cs::ChildSpec spec;
    spec.path = *lsmod;
    const cs::CapturedRun run = cs::run_captured(spec, std::chrono::seconds(30), 1 << 20);
    cs::for_each_line(run.error, [&](std::string_view line) {
        MDF_TRACE(kSrcDrv, kLevelWarning, "%s said: %.*s", lsmod->c_str(),
                  static_cast<int>(line.size()), line.data());
    });
    if (run.result.end != cs::ChildEnd::exited) {
        MDF_TRACE(kSrcDrv, kLevelError, "%s error. ret<%d>, errno<%d> msg<%s>", lsmod->c_str(),
                  run.result.value, run.result.value, strerror(run.result.value));
        return FALSE;
    }
    if (run.result.value != 0) {
        MDF_TRACE(kSrcDrv, kLevelError, "%s: failed(ret=%d)", lsmod->c_str(), run.result.value);
        return FALSE;
    }
    if (!listed(run.output, module)) {
        MDF_TRACE(kSrcDrv, kLevelTrace, "%s: not loaded", module.c_str());
        return FALSE;
    }
    MDF_TRACE(kSrcDrv, kLevelTrace, "%s success", module.c_str());
    return TRUE;
}

BOOL TarvosChkDrv(int* lpErrCode) {
    std::vector<uint64_t> room;
    int code = MDFUNC_OK;
    const PG_DRIVER_CONF* conf = read_driver_conf(room, code);
    if (conf == nullptr) {
        set_code(lpErrCode, code);
        return FALSE;
    }
    if (!TarvosIsDriverExist(conf->driverpath != nullptr ? conf->driverpath : "")) {
        set_code(lpErrCode, 0x380002);
        return FALSE;
    }
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

BOOL TarvosGetMajorAndMinor(const char* path, int* lpMajor, int* lpMinor) {
    if (lpMajor == nullptr || lpMinor == nullptr) {
        MDF_TRACE(kSrcDrv, kLevelError,
                  lpMajor == nullptr ? "<%s> lpMajor is NULL" : "<%s> lpMinor is NULL",
                  path != nullptr ? path : "");
        return FALSE;
    }
    if (path == nullptr) return FALSE;
    {
        const cs::UniqueFd fd(open(path, O_RDWR | O_CLOEXEC));
        if (!fd) {
            const int e = errno;
            MDF_TRACE(kSrcDrv, kLevelError, "Open device <%s> error, ErrNo <%d> msg<%s>", path, e,
                      strerror(e));
            return FALSE;
        }
    }
    struct stat st {};
    if (stat(path, &st) != 0) {
        const int e = errno;
        MDF_TRACE(kSrcDrv, kLevelError, "stat error <%s><%d(%s)>", path, e, strerror(e));
        return FALSE;
    }
    *lpMajor = static_cast<int>(major(st.st_rdev));
    *lpMinor = static_cast<int>(minor(st.st_rdev));
    MDF_TRACE(kSrcDrv, kLevelTrace, "===exit <%s> major<%d>, minor<%d>", path, *lpMajor, *lpMinor);
    return TRUE;
}

}  // extern "C"
