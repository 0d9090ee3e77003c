// Queries about the configured servers that the agent needs at its start, and the list of
// mirror disks.
#include <cstdlib>
#include <vector>

#include "admn_list.h"
#include "admn_log.h"
#include "mdadmn.h"

using mdadmn::set_code;

extern "C" {

// On TRUE the caller owns the address list and releases it with free(). `*port` is filled before
// the later steps, so it may hold a value even when the result is FALSE.
BOOL JupGetAgtPort(int* port, LPAGENT_ENABLE_IP_LIST* enableList, int* lpErrCode) {
    auto fail = [&](int code) {
        if (lpErrCode != nullptr) *lpErrCode = code;
        return FALSE;
    };
    if (port == nullptr || enableList == nullptr) return fail(MDADMN_ERR_NULL);
    *enableList = nullptr;
    int code = 0;
    if (!TarvosGetShmAgentPort(port, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmAgentPort error<0x%x>", code);
        return fail(MDADMN_ERR_AGENT_PORT);
    }
    // Asked first for the count, then into a buffer of that many names and one spare.
    int count = 0;
    // With no buffer the call is expected to fail with MDFUNC_ERR_SIZE and still deliver the
    // count. Any other failure, or a count of zero or less, ends here, which also keeps the size
    // below from being computed from a negative number.
    if ((!TarvosGetServerList(nullptr, &count, &code) && code != MDFUNC_ERR_SIZE) || count <= 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetServerList count<%d> error<0x%x>", count, code);
        return fail(MDADMN_ERR_SERVER_LIST);
    }
    // The server list serves only to ask for the addresses, so a vector holds it and releases it
    // on every way out.
    std::vector<unsigned char> buffer(260 + MDFUNC_NAME_LEN * static_cast<size_t>(count), 0);
    auto* servers = reinterpret_cast<DM_SERVER_LIST*>(buffer.data());
    if (!TarvosGetServerList(servers, &count, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetServerList error<0x%x>", code);
        return fail(MDADMN_ERR_SERVER_LIST);
    }
    LPAGENT_ENABLE_IP_LIST list = nullptr;
    if (!TarvosGetAllSrvIpList(servers, &list, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetAllSrvIpList error<0x%x>", code);
        // The failed call may have left a list behind; free() does nothing when it is null.
        std::free(list);
        return fail(MDADMN_ERR_IP_LIST);
    }
    *enableList = list;
    if (lpErrCode != nullptr) *lpErrCode = MDADMN_OK;
    return TRUE;
}

// Uses the same two calls as JupGetAgtPort, but hands the list itself to the caller, who releases
// it with free(). `*serverList` is set only after the second call succeeds, so a failure leaves it
// null.
BOOL DmGetServerNames(DM_SERVER_LIST** serverList, int* lpErrCode) {
    if (serverList == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    *serverList = nullptr;
    int count = 0, code = 0;
    if ((!TarvosGetServerList(nullptr, &count, &code) && code != MDFUNC_ERR_SIZE) || count <= 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetServerList count<%d> error<0x%x>", count, code);
        set_code(lpErrCode, 0x280007);
        return FALSE;
    }
    auto* list = static_cast<DM_SERVER_LIST*>(
        std::calloc(1, 260 + MDFUNC_NAME_LEN * static_cast<size_t>(count)));
    if (list == nullptr) {
        set_code(lpErrCode, 0x230002);
        return FALSE;
    }
    if (!TarvosGetServerList(list, &count, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetServerList error<0x%x>", code);
        std::free(list);
        set_code(lpErrCode, 0x23000e);
        return FALSE;
    }
    *serverList = list;
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

// The lambda binds the selector, which leaves a query of list, size and code for sized_list to
// work with.
BOOL DmGetNmpList(int selector, DM_NMPLIST_BOTH_SERVERS** nmpList, int* lpErrCode) {
    return mdadmn::sized_list(
        nmpList,
        [selector](DM_NMPLIST_BOTH_SERVERS* l, int* size, int* code) {
            return TarvosGetShmNmpList(selector, l, size, code);
        },
        "TarvosGetShmNmpList", lpErrCode);
}

}  // extern "C"
