// Status questions the monitor, the status command and the agent ask of a mirror.
#include "admn_log.h"
#include "mdadmn.h"

extern "C" {

BOOL JupGetMirrorActiveStatus(const char* cpPath, int* activeStatus, int* lpErrCode) {
    auto fail = [&](int code) {
        if (lpErrCode != nullptr) *lpErrCode = code;
        return FALSE;
    };
    if (cpPath == nullptr || activeStatus == nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "parameter cpname is NULL");
        return fail(MDADMN_ERR_NULL);
    }
    PG_CP_FLAG_INFO cp{};
    int code = 0;
    if (!TarvosGetFlagFromCP(cpPath, PG_CP_ACTIVE_FLAG, &cp, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetFlagFromCP falied! cpname<%s>, errorno<%x>", cpPath,
                 code);
        return fail(MDADMN_ERR_ACTIVE_READ);
    }
    *activeStatus = cp.isActive;
    if (lpErrCode != nullptr) *lpErrCode = MDADMN_OK;
    return TRUE;
}

}  // extern "C"
