// Control calls on an NMP node: every wrapper opens the node, makes its one call with a
// zeroed record, maps the driver's answer to its own code and closes the node again, so
// no descriptor outlives a call. The node is reached through the driver seam.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mdfunc_driver.h"
#include "mdfunc_ioctl_int.h"

namespace mdfunc {

int driver_call(const char* func, const char* path, const DriverCall& call, void* record,
                size_t size, const std::function<std::string()>& details) {
// The lines carry the wrapper's name, not this function's.
#define CALL_LINE(level, ...) trace(level, kSrcIoctlCtl, __LINE__, func, __VA_ARGS__)
    auto done = [&](int code) {
        if (code == MDFUNC_OK) {
            CALL_LINE(kLevelTrace, "===exit<0x%x>", code);
        } else {
            CALL_LINE(kLevelTrace, "===exit==<0x%x>", code);
        }
        return code;
    };
    CALL_LINE(kLevelTrace, "===enter===");
    if (path == nullptr) return done(MDFUNC_ERR_PARAM);
    driver::Device device;
    if (!driver::open_device(path, device)) {
        const int e = errno;
        CALL_LINE(kLevelError, "Open device <%s> error, ErrNo <%d> msg<%s>", path, e, strerror(e));
        return done(MDFUNC_ERR_DEV_OPEN);
    }
    CALL_LINE(kLevelTrace, "Open device <%s> success", path);
    if (driver::control(device, call.cmd, record, size) == -1) {
        const int e = errno;
        CALL_LINE(kLevelError, "%s ioctl of device <%s> error, ErrNo <%d> msg<%s>", call.name, path,
                  e, strerror(e));
        return done(call.failed);
    }
    int32_t answer = 0;
    std::memcpy(&answer, record, sizeof answer);
    const std::string values = details ? details() : std::string();
    if (answer == PG_DRV_OK) {
        CALL_LINE(kLevelTrace, "%s OK <%s> ErrNo <0x%x>%s", call.name, path, answer,
                  values.c_str());
        return done(MDFUNC_OK);
    }
    CALL_LINE(kLevelError, "%s Error <%s> ErrNo <0x%x>%s", call.name, path, answer, values.c_str());
    return done(call.refused != 0 ? call.refused : answer);
#undef CALL_LINE
}

}  // namespace mdfunc

using namespace mdfunc;

extern "C" {

BOOL TarvosSetTimeToDriver(const char* lpNmpPath, int actionFlag,
                           const PG_NMP_TIME_INFO* lpNmpTimeInfo, int* lpErrCode) {
    drv::PG_CP_TIME_OPERATE r{};
    r.flag = actionFlag;
    if (lpNmpTimeInfo != nullptr) {
        r.cp_time = {static_cast<uint32_t>(lpNmpTimeInfo->disconnectTime),
                     static_cast<uint32_t>(lpNmpTimeInfo->lastupdateTime),
                     static_cast<uint32_t>(lpNmpTimeInfo->mirrorbreakTime)};
    }
    const int code = driver_call(
        __func__, lpNmpPath, {MIRKERN_CLEAR_CP_TIME, "MIRKERN_CLEAR_CP_TIME", MDFUNC_ERR_DRV_TIME},
        &r, sizeof r, [&] {
            char v[32];
            std::snprintf(v, sizeof v, " flag<0x%x>", actionFlag);
            return std::string(v);
        });
    set_code(lpErrCode, code);
    return code == MDFUNC_OK ? TRUE : FALSE;
}

}  // extern "C"
