// The library's process state: one log handle, opened for the calling program's module
// number and replaced by a later TarvosInitialize. Also the data-partition geometry logger,
// which reads the partition's place from sysfs instead of parsing a partition listing.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "mdfunc_int.h"
#include "moxxml.h"

namespace mdfunc {
namespace {

std::atomic<LOGLIB_OBJ*> g_func_log{nullptr};
// Held shared while a line is written, exclusively while a handle is closed: a thread the
// library gave up on after a time-out may still be writing when the program terminates.
std::shared_mutex g_func_log_use;

constexpr const char* kVersion = "3.3";

// One unsigned decimal from a sysfs attribute file.
bool read_sysfs_number(const std::string& path, unsigned long& value) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text)) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

LOGLIB_OBJ* log_handle() {
    return g_func_log.load();
}

void trace(int level, const char* src, int line, const char* func, const char* fmt, ...) {
    std::shared_lock<std::shared_mutex> in_use(g_func_log_use);
    LOGLIB_OBJ* handle = g_func_log.load();
    if (handle == nullptr) return;
    va_list args;
    va_start(args, fmt);
    log_vtrace(handle, level, src, line, func, fmt, args);
    va_end(args);
}

// The data partition of the mirror on this server, as configured.
static bool data_partition_of(const char* alias, std::string& path, int& code) {
    MirrorBase mb;
    if (!mirror_base(alias, mb, code)) return false;
    ConfigContext ctx({mb.policy});
    if (!ctx.ok()) {
        code = MDFUNC_ERR_CONFIG;
        return false;
    }
    char host[MOX_HOSTNAME_LEN];
    if (!short_hostname(host)) {
        code = MDFUNC_ERR_HOSTNAME;
        return false;
    }
    char value[1024] = "";
    int size = sizeof value;
    const std::string key = mb.base + "/parameters/diskdev/dppath";
    const int rc = xmllib_get_srvsep_value(host, key.c_str(), MOXXML_VALUE_STRING, value, &size);
    if (rc != 0 || value[0] == '\0') {
        code = MDFUNC_ERR_INCONSISTENT;
        return false;
    }
    path = value;
    return true;
}

}  // namespace mdfunc

using namespace mdfunc;

extern "C" {

BOOL TarvosInitialize(int module) {
    uint32_t size = 0;
    int code = MDFUNC_OK;
    if (!TarvosGetLogConf(module, nullptr, &size, &code) && code != MDFUNC_ERR_SIZE) return FALSE;
    if (size == 0) return FALSE;
    std::vector<unsigned char> buffer(size, 0);
    auto* conf = reinterpret_cast<LPPG_LOG_CONF>(buffer.data());
    if (!TarvosGetLogConf(module, conf, &size, &code)) return FALSE;
    char* type = nullptr;
    if (!TarvosGetModuleType(module, &type, &code)) return FALSE;
    CText owned(type);
    LOGLIB_OBJ* handle = nullptr;
    if (log_init(type, &handle, conf->level, conf->size, nullptr) != 0) return FALSE;
    // A repeated initialisation replaces the handle; the earlier one is closed, not leaked.
    LOGLIB_OBJ* earlier = g_func_log.exchange(handle);
    if (earlier != nullptr) {
        std::unique_lock<std::shared_mutex> closing(g_func_log_use);
        log_term(earlier);
    }
    MDF_TRACE(kSrcInit, kLevelTrace,
              "===Function module initialize =Version<%s> Compile Date<%s> Time<%s>", kVersion,
              __DATE__, __TIME__);
    return TRUE;
}

BOOL TarvosTerminate(void) {
    LOGLIB_OBJ* handle = g_func_log.exchange(nullptr);
    if (handle == nullptr) return FALSE;
    std::unique_lock<std::shared_mutex> closing(g_func_log_use);
    return log_term(handle) == 0 ? TRUE : FALSE;
}

BOOL TarvosLogDeviceInfo(const char* mdalias, int* errcode) {
    int code = MDFUNC_OK;
    BOOL result = FALSE;
    std::string dppath;
    if (mdalias == nullptr || !data_partition_of(mdalias, dppath, code)) {
        MDF_TRACE(kSrcInit, kLevelError, "Failed to get NMPInfo. errno<%d>", code);
        code = MDFUNC_ERR_INCONSISTENT;
    } else {
        // The kernel's own record of the partition, in 512-byte units like the listing's.
        unsigned long units = 512, start = 0, sectors = 0;
        struct stat st {};
        bool found = stat(dppath.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
        if (found) {
            const std::string dir = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                                    std::to_string(minor(st.st_rdev));
            found = read_sysfs_number(dir + "/start", start) &&
                    read_sysfs_number(dir + "/size", sectors);
        }
        if (!found || sectors == 0) {
            MDF_TRACE(kSrcInit, kLevelError,
                      "proc file content error. mdalias %s:start<%lu> end<%lu> ret<%d>", mdalias,
                      start, sectors, found ? 2 : 0);
            code = MDFUNC_ERR_OUTPUT;
        } else {
            MDF_TRACE(kSrcInit, kLevelInfo,
                      "Get deviceinfo success,mdalias %s:Units = %lu, Start = %lu, End = %lu !",
                      mdalias, units, start, start + sectors - 1);
            code = MDFUNC_OK;
            result = TRUE;
        }
    }
    MDF_TRACE(kSrcInit, kLevelTrace, "===exit<0x%x>", code);
    if (errcode != nullptr) *errcode = code;
    return result;
}

}  // extern "C"
