// The "ipc" log of each module: one handle per module, all writing to the module
// type "ipc", plus the library-wide trio that no module uses.
#include <cstdio>

#include "ipc_module.h"
#include "moxipc.h"
#include "moxlog.h"
#include "moxxml.h"
#include "moxxml_read.h"

namespace moxipc {

namespace {
constexpr int kDefaultLevel = 4;
constexpr int kDefaultSize = 1000000;

// Copying is deleted because a second guard on the same mutex would unlock it twice.
class MutexGuard {
  public:
    explicit MutexGuard(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~MutexGuard() { pthread_mutex_unlock(&m_); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

  private:
    pthread_mutex_t& m_;
};

// The callback is empty because open() reads these settings before it has a handle to write to.
int32_t read_quiet(const char* key, int32_t dflt) {
    return moxxml::int_or(key, dflt, [](int) {});
}
}  // namespace

int ModuleLog::open() {
    // A log that is already open keeps its handle, level and size; a repeated call does not read
    // the settings again.
    if (__atomic_load_n(&handle_, __ATOMIC_ACQUIRE) != nullptr) return 0;
    int level = kDefaultLevel;
    int size = kDefaultSize;
    if (xmllib_load_policy("ipc") == MOX_XMLERR_SUCCESS) {
        level = read_quiet("/root/ipc/log/level", kDefaultLevel);
        size = read_quiet("/root/ipc/log/size", kDefaultSize);
        xmllib_unload_policy("ipc");
    }
    LOGLIB_OBJ* handle = nullptr;
    int rc = log_init("ipc", &handle, level, size, nullptr);
    if (rc != 0) return rc;
    // The release store pairs with the acquire loads: a thread that sees the pointer also sees the
    // object log_init filled in.
    __atomic_store_n(&handle_, handle, __ATOMIC_RELEASE);
    return 0;
}

int ModuleLog::close() {
    MutexGuard guard(log_mutex_);
    // The exchange empties the handle as it reads it, so a second close gets null and log_term
    // runs once per handle.
    LOGLIB_OBJ* handle = __atomic_exchange_n(&handle_, nullptr, __ATOMIC_ACQ_REL);
    if (handle != nullptr) log_term(handle);
    return 0;
}

bool ModuleLog::is_open() const {
    return __atomic_load_n(&handle_, __ATOMIC_ACQUIRE) != nullptr;
}

void ModuleLog::vwrite(int level, const char* src, int line, const char* func, const char* fmt,
                       va_list ap) {
    LOGLIB_OBJ* handle = __atomic_load_n(&handle_, __ATOMIC_ACQUIRE);
    // Lines written before open or after close are dropped silently, so callers need not check the
    // log first.
    if (handle == nullptr || fmt == nullptr) return;
    log_vtrace(handle, level, src, line, func, fmt, ap);
}

void ModuleLog::write(int level, int line, const char* func, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vwrite(level, source_, line, func, fmt, ap);
    va_end(ap);
}

Trace::Trace(ModuleLog& log, const char* func, int line) : log_(log), func_(func) {
    log_.write(kCheck, line, func_, "<<< ENTER >>>");
}

int Trace::ret(int rc, int line) {
    // The step through uint32_t stops sign extension where long has 64 bits: -1 prints as
    // 0xffffffff, not as sixteen digits. The result itself is passed back unchanged.
    log_.write(kCheck, line, func_, "<<< EXIT >>> : 0x%08lx",
               static_cast<unsigned long>(static_cast<uint32_t>(rc)));
    return rc;
}

// Built on the first call, so it can be used while other static objects are still being
// initialised.
ModuleLog& library_log() {
    static ModuleLog log("src/ipc");
    return log;
}

}  // namespace moxipc

using moxipc::library_log;

MOX_API int ipc_loginit(void) {
    return library_log().open();
}

MOX_API void ipclog(int level, const char* src, int line, const char* func, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    library_log().vwrite(level, src, line, func, fmt, ap);
    va_end(ap);
}

MOX_API int ipc_logterm(void) {
    return library_log().close();
}
