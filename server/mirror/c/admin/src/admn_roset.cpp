// The read-only setting of data partitions through the configured roset command: a mirror's
// data partition is kept read-only while the mirror is not active here, so that nothing
// writes it behind the driver's back.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admn_inuse.h"
#include "admn_log.h"
#include "admn_runner.h"
#include "mdadmn.h"

#include "cs_text.h"
namespace mdadmn {
namespace {

// The entry of the local server in a list entry: the one named like this host, else the
// first (a hybrid disk's local-host list puts this host first).
const PG_SHM_NMP_SERVER_INFO& local_entry(const DM_NMP_LIST& e, const char* host) {
    for (const PG_SHM_NMP_SERVER_INFO& s : e.nmp_sever_info) {
        if (host[0] != '\0' && std::strcmp(s.servername, host) == 0) return s;
    }
    return e.nmp_sever_info[0];
}

// Sets every data partition of one list; FALSE when the list is unreadable or any call
// failed (the others are still set).
bool roset_list(int selector, const char* what, int roflag, int* lastError) {
    DM_NMPLIST_BOTH_SERVERS* list = nullptr;
    int code = 0;
    if (!DmGetNmpList(selector, &list, &code)) {
        if (selector == 1) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "get nmp info error<%0x>", code);
        } else {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "DmGetNmpList(HD_LOCAL_HOST). errno<0x%0x>", code);
        }
        *lastError = code;
        return false;
    }
    char host[256] = {};
    int hostCode = 0;
    if (!JupGetHostName(host, &hostCode)) host[0] = '\0';
    bool ok = true;
    for (int i = 0; i < list->nmpcount; ++i) {
        const DM_NMP_LIST& e = list->nmplist[i];
        PG_DP_INFO dp{};
        cs::copy_field(dp.dppath, local_entry(e, host).dppath);
        cs::copy_field(dp.mdalias, e.mdalias);
        // An active mirror's data partition is written through the driver: it stays as the
        // activation left it.
        if (roflag == 1 && active_here(e.mdalias)) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "%snmp<%s> is active here, dp<%s> stays writable", what,
                     dp.mdalias, dp.dppath);
            continue;
        }
        if (!JupRoset(&dp, roflag, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "roset %snmp<%s> dp<%s> error<0x%0x>", what, dp.mdalias,
                     dp.dppath, code);
            *lastError = code;
            ok = false;
        }
    }
    std::free(list);
    return ok;
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

BOOL JupRoset(PG_DP_INFO* lpDpInfo, int roflag, int* lpErrorno) {
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Enter");
    if (lpDpInfo == nullptr) {
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    if (roflag != 0 && roflag != 1) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "roflag invalid");
        set_code(lpErrorno, MDADMN_ERR_NULL);
        return FALSE;
    }
    MOX_ROSET roset{};
    int code = 0;
    if (!TarvosGetRosetConfig(lpDpInfo->mdalias, &roset, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Get roset config information error<0x%x>", code);
        set_code(lpErrorno, code);
        return FALSE;
    }
    PG_CMD_INFO cmd;
    // The command path and the partition are one word each, as they were quoted.
    cmd.argv = {roset.path, roflag == 0 ? "-w" : "-o", "-d", lpDpInfo->dppath};
    cmd.outfile = "/dev/null";
    cmd.timeout = roset.to;
    cmd.cmdid = CMD_KIND_ROSET;
    ADMN_LOG(MOXLOG_LEVEL_INFO, "command line: %s", command_text(cmd).c_str());
    moxthread(&cmd);
    BOOL result = TRUE;
    if (cmd.ret == MDADMN_OK) {
        set_code(lpErrorno, MDADMN_OK);
    } else if (cmd.ret == MDADMN_ERR_CMD_TIMEOUT) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "roset timeout");
        set_code(lpErrorno, MDADMN_ERR_ROSET_TIMEOUT);
        result = FALSE;
    } else if (cmd.ret == MDADMN_ERR_CMD_FAILED && cmd.cmdret > 0) {
        // The program ran and refused: the partition keeps its setting, the caller goes on.
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "roset command error");
        set_code(lpErrorno, MDADMN_OK);
    } else {
        // Not started, or ended by a signal: nothing says the setting was even tried.
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "roset error: %0x", cmd.ret);
        set_code(lpErrorno, cmd.ret);
        result = FALSE;
    }
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "Leave");
    return result;
}

BOOL JupRosetAllDp(int roflag, int* lpErrorno) {
    int code = MDADMN_OK;
    const bool md = roset_list(1, "", roflag, &code);
    const bool hd = roset_list(4, "hd ", roflag, &code);
    set_code(lpErrorno, md && hd ? MDADMN_OK : code);
    return md && hd ? TRUE : FALSE;
}

}  // extern "C"
