// Whether an alias names the kind of resource a command serves: the mirror-disk commands act
// on mirror disks only, their hybrid-disk names on hybrid disks only.
#include "admn_log.h"
#include "mdadmn.h"

using namespace mdadmn;

extern "C" {

BOOL JupJudgeCmdAndAlias(int cmdType, const char* alias, int* lpErrCode) {
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Enter");
    int type = 0, code = 0;
    if (alias == nullptr || !TarvosGetShmNmpTypeFromAlias(alias, &type, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmNmpTypeFromAlias(%s).errno(0x%0x)",
                 alias != nullptr ? alias : "", code);
        set_code(lpErrCode,
                 code == MDFUNC_ERR_ALIAS_UNKNOWN ? MDADMN_ERR_ALIAS_UNKNOWN : MDADMN_ERR_NMP_INFO);
        return FALSE;
    }
    if (type != cmdType) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "The command type:(%d).Rsc(%s) type:(%d).Not match.", cmdType,
                 alias, type);
        set_code(lpErrCode, MDADMN_ERR_CMD_TYPE);
        return FALSE;
    }
    set_code(lpErrCode, MDADMN_OK);
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Leave");
    return TRUE;
}

}  // extern "C"
