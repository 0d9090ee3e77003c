// Opening and closing the library: its own log and the function library's, per module.
// The library is opened once per process; a later start only says so.
#include <cstring>
#include <memory>
#include <vector>

#include "admn_log.h"
#include "mdadmn.h"

namespace mdadmn {
namespace {

// One flag for the whole process, not one per module: a second JupInitialize with another module
// returns TRUE without opening that module's log.
bool g_initial = false;

bool fsck_module(int module) {
    return module == MDFUNC_MODULE_HD_FSCK || module == MDFUNC_MODULE_MD_FSCK;
}

struct FreeText {
    void operator()(char* p) const { std::free(p); }
};

}  // namespace

LOGLIB_OBJ* g_fsck_log = nullptr;

// Makes the next JupInitialize go through the full opening again; it closes nothing itself.
void forget_initial() {
    g_initial = false;
}

}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

BOOL Juplog_initialize(int module) {
    uint32_t size = 0;
    int code = 0;
    // The first call has no buffer and is made to learn the size, so MDFUNC_ERR_SIZE is the
    // expected answer and not a failure.
    if (!TarvosGetLogConf(module, nullptr, &size, &code) && code != MDFUNC_ERR_SIZE) return FALSE;
    if (size == 0) return FALSE;
    std::vector<unsigned char> buffer(size, 0);
    auto* conf = reinterpret_cast<LPPG_LOG_CONF>(buffer.data());
    if (!TarvosGetLogConf(module, conf, &size, &code)) return FALSE;
    char* type = nullptr;
    if (!TarvosGetModuleType(module, &type, &code)) return FALSE;
    std::unique_ptr<char, FreeText> owned(type);
    LOGLIB_OBJ*& slot = fsck_module(module) ? g_fsck_log : g_log;
    LOGLIB_OBJ* handle = nullptr;
    // The new log is opened before the old one in the slot is closed, so a failure here leaves the
    // old log in use.
    if (log_init(type, &handle, conf->level, conf->size, nullptr) != 0) return FALSE;
    if (slot != nullptr) log_term(slot);
    slot = handle;
    log_trace(handle, MOXLOG_LEVEL_TRACE, __FILE__, __LINE__, __func__, "Initial Success!");
    return TRUE;
}

BOOL JupLogClose(void) {
    LOGLIB_OBJ* handle = g_log;
    // Cleared before the handle is closed, so a second call finds null and returns FALSE instead
    // of closing it twice.
    g_log = nullptr;
    return handle != nullptr && log_term(handle) == 0 ? TRUE : FALSE;
}

BOOL JupLogCloseByModule(int module) {
    if (!fsck_module(module)) return JupLogClose();
    LOGLIB_OBJ* handle = g_fsck_log;
    g_fsck_log = nullptr;
    return handle != nullptr && log_term(handle) == 0 ? TRUE : FALSE;
}

BOOL JupInitialize(int module) {
    if (g_initial) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "m_bJupInitial = <%d>", 1);
        return TRUE;
    }
    // The log comes first so that a failure of TarvosInitialize can be written to it. That failure
    // closes the log again and leaves the flag unset, so a later call starts afresh.
    if (!Juplog_initialize(module)) return FALSE;
    if (!TarvosInitialize(module)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "func initialize failed");
        JupLogCloseByModule(module);
        return FALSE;
    }
    g_initial = true;
    ADMN_LOG(MOXLOG_LEVEL_INFO, "module %d call JupInitialize success!", module);
    return TRUE;
}

BOOL JupExit(void) {
    // A failure here is logged but does not change the result, which depends on closing the log.
    if (!TarvosTerminate()) ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosTerminate Failed.");
    if (!JupLogClose()) {
        // The log is gone by now: nothing left to write the failure to.
        return FALSE;
    }
    return TRUE;
}

BOOL DmStart(int module, int* lpErrCode) {
    const BOOL ok = JupInitialize(module);
    if (lpErrCode != nullptr) *lpErrCode = ok ? MDADMN_OK : MDADMN_ERR_OPEN;
    return ok;
}

BOOL DmStop(int* lpErrCode) {
    const BOOL ok = JupExit();
    if (lpErrCode != nullptr) *lpErrCode = ok ? MDADMN_OK : MDADMN_ERR_CLOSE;
    return ok;
}

}  // extern "C"
