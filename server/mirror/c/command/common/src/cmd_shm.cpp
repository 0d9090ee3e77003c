// Monitor results and their descriptions in the resource monitor's shared memory. Each call
// attaches, does its one read or store and detaches, so a command holds no mapping between
// calls.
#include <cstring>

#include "mdcmdcommon.h"
#include "shmrm.h"

// Turns a command's result into a description and stores it under a resource, or moves a monitor's
// numeric result in and out of the same segment. A failed attach returns at once with nothing to
// undo, a failed read or store detaches before returning, and even a good one counts as success
// only if the final detach works. WriteShrMem folds this to 1 or 0, while the two result functions
// pass the shmrm code through.
int WriteShrMem(int iTimeout, const char* retstr, int errorno, int cmdRet, const char* grpname,
                const char* rsctype, const char* rscname, int cmdtype) {
    char descript[MDCMD_DESCRIPT_SIZE] = {};
    GetDescript(iTimeout, retstr, errorno, cmdRet, descript, cmdtype);
    descript[MDCMD_DESCRIPT_SIZE - 1] = '\0';
    if (shmrm_attach() != SHMRM_OK) return 0;
    if (shmrm_setdescript(grpname, rsctype, rscname, descript, MDCMD_DESCRIPT_SIZE) != SHMRM_OK) {
        shmrm_detach();
        return 0;
    }
    return shmrm_detach() == SHMRM_OK ? 1 : 0;
}

int GetCmdRetFromRm(const char* rsctype, const char* rscname, int* cmdRet) {
    if (const int ret = shmrm_attach(); ret != SHMRM_OK) return ret;
    if (const int ret = shmrm_getmonret(rsctype, rscname, cmdRet); ret != SHMRM_OK) {
        shmrm_detach();
        return ret;
    }
    return shmrm_detach();
}

int GetCmdSetToRm(const char* rsctype, const char* rscname, int cmdRet) {
    if (const int ret = shmrm_attach(); ret != SHMRM_OK) return ret;
    if (const int ret = shmrm_setmonret(rsctype, rscname, cmdRet); ret != SHMRM_OK) {
        shmrm_detach();
        return ret;
    }
    return shmrm_detach();
}

int CheckResourceCurrentStatus(const char* rsctype, const char* /*unused*/, const char* monname,
                               int* lpErrCode) {
    // The caller's error slot doubles as the request: only MDCMD_CHECK_CURRENT on entry reads the
    // stored result, and the slot is then left unchanged.
    if (lpErrCode != nullptr && *lpErrCode == MDCMD_CHECK_CURRENT) {
        int cmdRet = 0;
        return GetCmdRetFromRm(rsctype, monname, &cmdRet) == SHMRM_OK ? cmdRet
                                                                      : MDCMD_RESULT_UNREADABLE;
    }
    if (lpErrCode != nullptr) *lpErrCode = 0x200000;
    return -1;
}
