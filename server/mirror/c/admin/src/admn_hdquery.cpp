// Which servers a command on a hybrid disk must talk to: the current server of each of its
// groups, confirmed (and elected where a group has none) through the election; and making
// the local server current for a command that acts here.
#include <cstring>

#include "admn_log.h"
#include "mdadmn.h"

using mdadmn::set_code;

extern "C" {

BOOL DmNormalConfirmCurrent(int actionFlag, const char* alias, PG_SERVERS_NAMES* names,
                            int* lpErrCode) {
    int type = 0, code = 0;
    if (alias == nullptr || names == nullptr ||
        !TarvosGetShmNmpTypeFromAlias(alias, &type, &code)) {
        set_code(lpErrCode, code == MDFUNC_ERR_ALIAS_UNKNOWN ? MDADMN_ERR_ALIAS_UNKNOWN : 0x23000e);
        return FALSE;
    }
    if (type == MD_TYPE) {
        set_code(lpErrCode, MDADMN_OK);
        return TRUE;
    }
    std::memset(names, 0, sizeof *names);
    if (!HdConfirmBothCurSrv(alias, names, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "HdConfirmBothCurSrv(%s).error(0x%0x).", alias, code);
        const bool refused = code == MDADMN_HD_RECOVERING || code == MDADMN_HD_ACTIVE_HERE ||
                             code == MDADMN_HD_ACTIVE_THERE || code == MDADMN_HD_FORCED;
        set_code(lpErrCode, refused ? MDADMN_HD_NOT_CURRENT : MDADMN_ERR_HD_INTERNAL);
        return FALSE;
    }
    if (code == MDADMN_HD_CHANGING) {
        set_code(lpErrCode, MDADMN_HD_CHANGING);
        return FALSE;
    }
    if (names->svname[0][0] == '\0' && names->svname[1][0] == '\0') {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "both group down!hdalias<%s>", alias);
        set_code(lpErrCode, 0x270072);
        return FALSE;
    }
    if (actionFlag == 1) {
        int index = -1;
        if (!TarvosGetNmpindexFromNmpalias(alias, &index, &code)) {
            set_code(lpErrCode, 0x23000e);
            return FALSE;
        }
        if (!HdIsMySrvCurSrv(index, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "The localhost is not %s's current server.errno(0x%0x)",
                     alias, code);
            set_code(lpErrCode, MDADMN_HD_NOT_CURRENT);
            return FALSE;
        }
    } else if ((names->svname[0][0] == '\0' || names->svname[1][0] == '\0') &&
               !TarvosGetShmSrvNameFromAlias(alias, names, &code)) {
        set_code(lpErrCode, 0x23000e);
        return FALSE;
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

BOOL DmSetLocalToCurSrv(const char* alias, int* lpErrCode) {
    PG_SERVERS_NAMES names{};
    int code = 0;
    if (!JupGetHostName(names.svname[0], &code)) {
        set_code(lpErrCode, code);
        return FALSE;
    }
    if (!HdConfirmBothCurSrv(alias, &names, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "HdConfirmBothCurSrv(%s).errno<0x%0x>", alias ? alias : "",
                 code);
        const bool passed = code == MDADMN_ERR_HD_INTERNAL || code == MDADMN_HD_RECOVERING ||
                            code == MDADMN_HD_ACTIVE_HERE || code == MDADMN_HD_ACTIVE_THERE ||
                            code == MDADMN_HD_FORCED;
        set_code(lpErrCode, passed ? code : MDADMN_HD_START_FAILED);
        return FALSE;
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

}  // extern "C"
