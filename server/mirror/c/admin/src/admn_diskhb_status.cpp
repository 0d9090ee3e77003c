// The disk-heartbeat statuses outside the heartbeat threads: the local server's own status
// set in segment 4957 and in its slot (by the agent's start and stop, its request handlers
// and the commands, each under the hybrid disk's slot semaphore), a server's status read
// back, and the statuses of a whole server group, from the heartbeat for the local group
// of a healthy local hybrid disk and from the node manager otherwise.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "admn_diskhb_io.h"
#include "admn_log.h"
#include "cs_fd.h"
#include "mdadmn.h"
#include "shmnm.h"

namespace mdadmn::hb {

int local_slot(int index, LocalSlot* slot) {
    int code = 0;
    PG_PATH_INFO paths{};
    if (!TarvosGetShmLocalDevPathInfo(index, &paths, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmLocalDevPathInfo(%d) error<%x>", index, code);
        return MDADMN_ERR_HB_PATHS;
    }
    std::memcpy(slot->cppath, paths.cppath, sizeof slot->cppath);
    slot->cppath[sizeof slot->cppath - 1] = '\0';
    slot->sector_size = TarvosGetSectorSize(slot->cppath, &code);
    if (!mdadmn_hb_geometry(slot->sector_size, &slot->geometry)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "cp<%s> sector size<%d> is not supported", slot->cppath,
                 slot->sector_size);
        return MDADMN_ERR_HB_DEVICE;
    }
    char host[256] = {};
    if (!JupGetHostName(host, &code)) return MDADMN_ERR_HOSTNAME;
    if (!TarvosGetShmSrvPriority(index, host, &slot->priority, &code) || slot->priority < 0 ||
        slot->priority >= MDADMN_HB_MAX_SLOTS) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmSrvPriority(%d, %s) error<%x>", index, host,
                 code);
        return MDADMN_ERR_HB_PRIORITY;
    }
    return MDADMN_OK;
}

int transfer(int fd, bool write, void* buf, long start, int length) {
    if (lseek(fd, start, SEEK_SET) < 0) return MDADMN_ERR_HB_SEEK;
    const ssize_t n = write ? ::write(fd, buf, static_cast<size_t>(length))
                            : ::read(fd, buf, static_cast<size_t>(length));
    if (n != length) return write ? MDADMN_ERR_HB_WRITE : MDADMN_ERR_HB_READ;
    return MDADMN_OK;
}

}  // namespace mdadmn::hb

using namespace mdadmn;

namespace {
constexpr int kOutOfMemory = 0x230002;
}

extern "C" {

BOOL DiskHbSetSrvStatByIndex(int nmpIndex, int status, int* lpErrCode) {
    hb::LocalSlot slot;
    if (const int rc = hb::local_slot(nmpIndex, &slot); rc != MDADMN_OK) {
        set_code(lpErrCode, rc);
        return FALSE;
    }
    char host[256] = {};
    int code = 0;
    JupGetHostName(host, &code);
    const key_t key = MDADMN_HB_SEM_KEY + nmpIndex;
    if (!TarvosSemLock(key, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "lock hd sem<%d> error<%x>", key, code);
        set_code(lpErrCode, MDADMN_ERR_HB_LOCK);
        return FALSE;
    }
    int rc = MDADMN_OK;
    if (!TarvosSetShmSrvStatByIndex(nmpIndex, host, status, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetShmSrvStatByIndex(%d, %s, %x) error<%x>", nmpIndex,
                 host, status, code);
        rc = MDADMN_ERR_HB_STORE;
    } else {
        const MDADMN_HB_GEOMETRY& g = slot.geometry;
        cs::UniqueFd fd(open(slot.cppath, O_RDWR | O_DIRECT | O_CLOEXEC));
        hb::AlignedBuffer buf(static_cast<size_t>(g.alloc_size), static_cast<size_t>(g.align_size));
        if (!fd) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "open(%s) error<%d>", slot.cppath, errno);
            rc = MDADMN_ERR_HB_DEVICE;
        } else if (!buf) {
            rc = MDADMN_ERR_NOMEM;
        } else {
            buf.put_word(0, status);
            rc = hb::transfer(fd.get(), true, buf.get(),
                              g.start_offset + static_cast<long>(slot.priority) * g.struct_size,
                              g.alloc_size);
            if (rc != MDADMN_OK)
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "write status<%x> to cp<%s> error<%x>", status,
                         slot.cppath, rc);
        }
    }
    if (!TarvosSemUnLock(key, &code) && rc == MDADMN_OK) rc = MDADMN_ERR_HB_UNLOCK;
    set_code(lpErrCode, rc);
    return rc == MDADMN_OK ? TRUE : FALSE;
}

BOOL DiskHbSetSrvStat(const char* hdAlias, int status, int* lpErrCode) {
    int index = -1, code = 0;
    if (hdAlias == nullptr || !TarvosGetNmpindexFromNmpalias(hdAlias, &index, &code)) {
        set_code(lpErrCode,
                 code == MDFUNC_ERR_ALIAS_UNKNOWN ? MDADMN_ERR_ALIAS_UNKNOWN : MDADMN_ERR_INDEX);
        return FALSE;
    }
    if (!DiskHbSetSrvStatByIndex(index, status, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "DiskHbSetSrvStatByIndex(%s, %x) error<%x>", hdAlias, status,
                 code);
        set_code(lpErrCode, MDADMN_ERR_HB_SET_ALIAS);
        return FALSE;
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

BOOL DiskHbGetSrvStatByIndex(int nmpIndex, const char* srvName, int* status, int* lpErrCode) {
    int code = 0;
    if (srvName == nullptr || status == nullptr ||
        !TarvosGetShmSrvStatByIndex(nmpIndex, srvName, status, &code)) {
        set_code(lpErrCode, code == MDFUNC_ERR_SERVER_UNKNOWN ? MDADMN_ERR_NOT_IN_GROUPS
                                                              : MDADMN_ERR_HB_SRV_STATUS);
        return FALSE;
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

BOOL HdGetSvgInfo(int nmpIndex, int svgIndex, PG_HD_SVG_STATUS** svgInfo, int* lpErrCode) {
    HD_BOTH_SVG_SRVNAME_INFO groups{};
    int code = 0;
    if (svgInfo == nullptr || svgIndex < 0 || svgIndex > 1 ||
        !TarvosGetShmNmpGrpInfoFromIndex(nmpIndex, &groups, &code)) {
        set_code(lpErrCode, MDADMN_ERR_HD_INTERNAL);
        return FALSE;
    }
    const HD_SIG_SVG_SRVNAME_INFO& g = groups.pg_group_info[svgIndex];
    const int count = std::min(std::max(g.servercount, 0), MDFUNC_SVG_MAX_SERVERS);
    const size_t bytes = offsetof(PG_HD_SVG_STATUS, srvStatList) +
                         sizeof(PG_HD_SERVER_STATUS) * static_cast<size_t>(count + 1);
    auto* out = static_cast<PG_HD_SVG_STATUS*>(std::calloc(1, bytes));
    if (out == nullptr) {
        set_code(lpErrCode, kOutOfMemory);
        return FALSE;
    }
    std::memcpy(out->svgName, g.grpname, sizeof g.grpname);
    out->srvNum = count;
    for (int i = 0; i < count; ++i)
        std::memcpy(out->srvStatList[i].srvName, g.servername[i], sizeof g.servername[i]);
    *svgInfo = out;
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

BOOL DiskHbGetSvgStatByIndex(int nmpIndex, PG_HD_SVG_STATUS* svg, int* lpErrCode) {
    int code = 0;
    char alias[64] = {};
    if (svg == nullptr || !TarvosGetShmAliasFromNmpIndex(nmpIndex, alias, &code)) {
        set_code(lpErrCode, MDADMN_ERR_HD_INTERNAL);
        return FALSE;
    }
    const int count = std::min(std::max(svg->srvNum, 0), MDFUNC_SVG_MAX_SERVERS);
    int group = -1;
    if (count == 0 ||
        !TarvosGetShmSvGIndexOFSrv(nmpIndex, svg->srvStatList[0].srvName, &group, &code)) {
        set_code(lpErrCode, MDADMN_ERR_HD_NOT_LOCAL);
        return FALSE;
    }
    int defined = 0;
    if (!JupNmpLocalDefined(alias, &defined, &code)) {
        set_code(lpErrCode, code);
        return FALSE;
    }
    int ok = 0;
    if (group == LOCAL_GROUP && defined == 1 &&
        TarvosGetShmTraceNmpOkStatusByIndex(nmpIndex, &ok, &code) && ok == 1) {
        if (!TarvosGetShmSvgStat(nmpIndex, svg, &code)) {
            set_code(lpErrCode, MDADMN_ERR_HB_SVG_STATUS);
            return FALSE;
        }
        set_code(lpErrCode, MDADMN_OK);
        return TRUE;
    }
    if (shmnm_attach() != 0) {
        set_code(lpErrCode, MDADMN_ERR_HB_NODE);
        return FALSE;
    }
    bool all = true;
    for (int i = 0; i < count; ++i) {
        int stat = 0;
        if (shmnm_getnodestat(svg->srvStatList[i].srvName, &stat) == 0) {
            svg->srvStatList[i].status = stat;
        } else {
            svg->srvStatList[i].status = DISKHB_UNKNOWN;
            all = false;
        }
    }
    if (shmnm_detach() != 0) all = false;
    set_code(lpErrCode, all ? MDADMN_OK : MDADMN_ERR_HB_NODE);
    return all ? TRUE : FALSE;
}

}  // extern "C"
