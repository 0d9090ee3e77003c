// Bringing the mirrors of this server up in the driver once it is loaded: each local
// mirror disk whose partitions passed the creation's check gets call 102 (device numbers,
// the partitions' descriptors, the mirror's settings and its interconnects) and then call
// 16 (its size) on its NMP node. The first failure ends the loop; mirrors brought up before
// it stay up.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "cs_fd.h"
#include "mdfunc_driver.h"
#include "mdfunc_ioctl_int.h"
#include "mdfunc_shm_int.h"
#include "moxlog_event.h"

namespace mdfunc {
namespace {

constexpr int kDeviceEvent = 29;

// The device number of a partition; false unless it is a device with a major of 1 or more.
bool device_number(const char* path, unsigned& major_out, unsigned& minor_out) {
    int ma = 0, mi = 0;
    if (!TarvosGetMajorAndMinor(path, &ma, &mi) || ma < 1) return false;
    major_out = static_cast<unsigned>(ma);
    minor_out = static_cast<unsigned>(mi);
    return true;
}

// The driver's view of mirror `index` (configuration entry `info`, this server's record
// first): calls 102 and 16. MDFUNC_OK or the failure's code.
int init_mirror(int index, const PG_SHM_NMP_INFO& info, int isCurrent) {
    const PG_SHM_NMP_SERVER_INFO& local = info.pg_server_config[0].pg_nmp_server_info;
    unsigned dp_major = 0, dp_minor = 0, cp_major = 0, cp_minor = 0;
    for (const auto& [path, ma, mi] : {std::tuple{local.dppath, &dp_major, &dp_minor},
                                       std::tuple{local.cppath, &cp_major, &cp_minor}}) {
        if (!device_number(path, *ma, *mi)) {
            moxlog::event(log_handle(), kDeviceEvent, __FILE__, __LINE__, __func__, path);
            MDF_TRACE(kSrcIoctlCtl, kLevelError,
                      "<%s>Get device Major<%d> or Minor<%d> error<0x%x> ret<%d>", path, *ma, *mi,
                      0x320007, FALSE);
            return 0x320007;
        }
    }
    int code = MDFUNC_OK;
    MR_DEV_SIZE size = 0;
    if (!TarvosGetNmpSizeFromCP(local.cppath, &size, &code)) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "get Cp<%s> flag error. error<%x>", local.cppath,
                  code);
        return 0x320035;
    }
    MDF_TRACE(kSrcIoctlCtl, kLevelInfo, "get nmp size of <%s>, NMP SIZE<%llu> ", info.mdname,
              static_cast<unsigned long long>(size));
    int blksize = 0;
    const BOOL sized = TarvosCalculateBitmapSize(info.mdname, size, info.pg_nmp_dirver.bimap_size,
                                                 &blksize, &code);
    if (!sized || blksize < 1) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "<%s>Get NMP blksize<%d> error<0x%x> ret<%d>",
                  info.mdname, blksize, code, sized);
        return sized ? MDFUNC_ERR_BITMAP_SIZE : code;
    }
    int sync_mode = 0, mdcs = 0;
    if (!TarvosGetConfNMPSyncModeFlag(info.mdalias, &sync_mode, &code)) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError,
                  "TarvosGetConfNMPSyncModeFlag(%s) error, errcode<0x%x> ", info.mdalias, code);
        return code;
    }
    if (!TarvosGetShmNetNumber(index, &mdcs, &code)) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "TarvosGetShmNetNumber(%d)  error<0x%x>", index, code);
        return code;
    }
    PG_NETCARD_STATUS nets{};
    if (!TarvosGetShmNetInfo(index, &nets, &code)) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "TarvosGetShmNetInfo(%d)  error<0x%x>", index, code);
        return code;
    }
    auto conf = std::make_unique<PG_DRIVER_NMP_CONF>();
    if (!TarvosGetDriverNmpConf(info.mdalias, conf.get(), &code)) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "TarvosGetDriverNmpConf<%s>,  error<0x%x>",
                  info.mdalias, code);
        return code;
    }
    // The record has room for one interconnect; the buffer for one more than the mirror has.
    const int count = std::clamp(mdcs, 0, 2);
    std::vector<uint64_t> buffer(
        (sizeof(drv::PG_DRIVER_NMP_INIT) + sizeof(drv::PG_NETCARD_DETAIL) * count) / 8 + 1, 0);
    auto* r = reinterpret_cast<drv::PG_DRIVER_NMP_INIT*>(buffer.data());
    const size_t length = buffer.size() * 8;
    cs::UniqueFd dp(open(local.dppath, O_RDWR | O_CLOEXEC));
    cs::UniqueFd cp(dp ? open(local.cppath, O_RDWR | O_CLOEXEC) : -1);
    if (!dp || !cp) {
        const int e = errno;
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "Open device <%s> error, ErrNo <%d> msg<%s>",
                  dp ? local.cppath : local.dppath, e, strerror(e));
        return MDFUNC_ERR_DEV_OPEN;
    }
    MDF_TRACE(kSrcIoctlCtl, kLevelTrace, "step1");
    r->magic = PG_DRIVER_MAGIC;
    r->major = static_cast<uint16_t>(dp_major);
    r->minor = static_cast<uint16_t>(dp_minor);
    r->cp_major = static_cast<uint16_t>(cp_major);
    r->cp_minor = static_cast<uint16_t>(cp_minor);
    r->port = static_cast<uint16_t>(conf->port);
    r->bmp_blksize = blksize;
    std::memcpy(r->nmp_path, info.mdname, strnlen(info.mdname, sizeof info.mdname - 1));
    r->cp_fd = cp.get();
    r->dp_fd = dp.get();
    r->sync_mode = sync_mode;
    r->send_queue_size = conf->send_queue_size;
    r->hb_interval = conf->hb_interval;
    r->hb_recv_timeout = conf->hb_recv_timeout;
    r->hb_recv_retry = conf->hb_recv_retry;
    r->hb_port = static_cast<uint16_t>(conf->hb_port);
    r->ack2port = static_cast<uint16_t>(conf->ack2port);
    r->connect_timeout = conf->connect_timeout;
    r->send_timeout = conf->send_timeout;
    r->keepalive_time = conf->keepalive_time;
    r->keepalive_probe = conf->keepalive_probe;
    r->keepalive_interval = conf->keepalive_intval;
    r->lastupdate_delay = conf->lastupdate_delay;
    r->ack_timeout = conf->ack_timeout;
    r->receive_normal_timeout = conf->receive_normal_timeout;
    r->ip_version = info.pg_nmp_dirver.ipversion;
    r->mdc_cnt = count;
    r->isCurrent = isCurrent;
    r->compress_flag = conf->compress_flag;
    r->compress_type = conf->compress_type;
    r->band_limit_mode = conf->band_limit_mode;
    r->band_limit = conf->band_limit;
    r->ssd_dp = conf->ssd_dp;
    r->ssd_cp = conf->ssd_cp;
    r->ssd_debug = conf->ssd_debug;
    static_assert(sizeof(drv::PG_NETCARD_DETAIL) == sizeof(PG_NETCARD_DETAIL));
    to_driver_addresses(nets.netdetail, count, r->ip_version);
    std::memcpy(r->mdc_list, nets.netdetail, sizeof(PG_NETCARD_DETAIL) * count);
    MDF_TRACE(kSrcIoctlCtl, kLevelTrace,
              "MIRKERN_NMP_INIT  OK<%s> ErrNo <0x%x> major<%d> minor<%d> cpmajor<%d> cpminor<%d> "
              "port<%d> bmp_blksize<%d>",
              info.mdname, r->error, r->major, r->minor, r->cp_major, r->cp_minor, r->port,
              r->bmp_blksize);

    driver::Device nmp;
    if (!driver::open_device(info.mdname, nmp)) {
        const int e = errno;
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "Open device <%s> error, ErrNo <%d> msg<%s>",
                  info.mdname, e, strerror(e));
        return MDFUNC_ERR_DEV_OPEN;
    }
    MDF_TRACE(kSrcIoctlCtl, kLevelTrace, "step2");
    const int fds[] = {cp.get(), dp.get()};
    if (driver::control(nmp, MIRKERN_NMP_INIT, r, length, fds) == -1) {
        const int e = errno;
        MDF_TRACE(kSrcIoctlCtl, kLevelError,
                  "MIRKERN_NMP_INIT ioctl of device <%s> error , ErrNo <%d> msg<%s>", info.mdname,
                  e, strerror(e));
        return MDFUNC_ERR_DEV_CALL;
    }
    if (r->error != PG_DRV_OK) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError,
                  "MIRKERN_NMP_INIT Error <%s> ErrNo <0x%x> major<%d> minor<%d> cpmajor<%d> "
                  "cpminor<%d> port<%d> bmp_blksize<%d>",
                  info.mdname, r->error, r->major, r->minor, r->cp_major, r->cp_minor, r->port,
                  r->bmp_blksize);
        return 0x32000E;
    }
    MDF_TRACE(kSrcIoctlCtl, kLevelInfo,
              "Set NMP info success <%s> ErrNo <0x%x> dpmajor<%d> dpminor<%d> cpmajor<%d> "
              "cpminor<%d> port<%d> bmp_blksize<%d>",
              info.mdname, r->error, r->major, r->minor, r->cp_major, r->cp_minor, r->port,
              r->bmp_blksize);
    drv::PG_DRIVER_NMP_SIZE s{};
    s.nmp_size = size;
    s.bmp_blksize = blksize;
    if (driver::control(nmp, MIRKERN_SET_NMP_SIZE, &s, sizeof s) == -1) {
        const int e = errno;
        MDF_TRACE(kSrcIoctlCtl, kLevelError,
                  "MIRKERN_SET_NMP_SIZE ioctl of device <%s> error , ErrNo <%d> msg<%s>",
                  info.mdname, e, strerror(e));
        return 0x320032;
    }
    if (s.error != PG_DRV_OK) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError,
                  "MIRKERN_SET_NMP_SIZE Error <%s>, ErrNo <0x%x> NMP SIZE<%llu> Bitmap block "
                  "size<%d> ",
                  info.mdname, s.error, static_cast<unsigned long long>(size), blksize);
        return 0x320031;
    }
    MDF_TRACE(kSrcIoctlCtl, kLevelTrace,
              "MIRKERN_SET_NMP_SIZE  OK<%s> , NMP size<%llu> bitmap block size<%d>", info.mdname,
              static_cast<unsigned long long>(size), blksize);
    return MDFUNC_OK;
}

}  // namespace
}  // namespace mdfunc

using namespace mdfunc;

extern "C" {

BOOL TarvosNmpInitialize(int* lpErrCode) {
    const auto fail = MDF_FAILURE_EXIT(kSrcIoctlCtl, lpErrCode);
    int size = 0, code = MDFUNC_OK;
    if ((!TarvosGetShmNmpList(MD_LOCAL_DEFINED, nullptr, &size, &code) &&
         code != MDFUNC_ERR_LIST_SIZE) ||
        size < 1) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "TarvosGetShmNmpList(LOCAL_DEFINED) error! errno<%0x>",
                  code);
        return fail(code);
    }
    std::vector<uint64_t> room(static_cast<size_t>(size) / 8 + 1, 0);
    auto* list = reinterpret_cast<TARVOS_NMPLIST_BOTH_SERVERS*>(room.data());
    if (!TarvosGetShmNmpList(MD_LOCAL_DEFINED, list, &size, &code)) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "TarvosGetShmNmpList(LOCAL_DEFINED) error! errno<%0x>",
                  code);
        return fail(code);
    }
    if (list->nmpcount < 0) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "Get Nmp Number error<0x%x>", code);
        return fail(MDFUNC_ERR_NO_MIRROR);
    }
    auto info = std::make_unique<PG_SHM_NMP_INFO>();
    for (int i = 0; i < list->nmpcount; ++i) {
        const char* alias = list->nmplist[i].mdalias;
        int index = -1, status = 0;
        if (!TarvosGetNmpindexFromNmpalias(alias, &index, &code)) {
            MDF_TRACE(kSrcIoctlCtl, kLevelError, "TarvosGetNmpindexFromNmpalias Error. error<%x>",
                      code);
            return fail(code);
        }
        if (!TarvosGetShmTraceNmpOkStatusByAlias(alias, &status, &code)) {
            MDF_TRACE(kSrcIoctlCtl, kLevelError, "Get Nmp<%s> info error<0x%x>", alias, code);
            return fail(MDFUNC_ERR_INCONSISTENT);
        }
        if (status != 1) continue;  // its partitions failed the creation's check
        if (!TarvosGetShmNmpInfo(index, info.get(), &code)) {
            MDF_TRACE(kSrcIoctlCtl, kLevelError, "Get Nmp<%d> info error<0x%x>", index, code);
            return fail(MDFUNC_ERR_INCONSISTENT);
        }
        code = init_mirror(index, *info, 1);
        if (code != MDFUNC_OK) return fail(code);
    }
    MDF_TRACE(kSrcIoctlCtl, kLevelTrace, "===exit<0x%x>", MDFUNC_OK);
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

BOOL TarvosHdInitialize(int nmpIndex, BOOL isCurrent, int* lpErrno) {
    const auto fail = MDF_FAILURE_EXIT(kSrcIoctlCtl, lpErrno);
    auto info = std::make_unique<PG_SHM_NMP_INFO>();
    int code = MDFUNC_OK;
    // The current server needs both records; a reserve server only its own.
    const BOOL read = isCurrent == 1 ? TarvosGetShmNmpInfo(nmpIndex, info.get(), &code)
                                     : TarvosGetShmNmpLocalInfo(nmpIndex, info.get(), &code);
    if (!read) {
        MDF_TRACE(kSrcIoctlCtl, kLevelError, "Get Nmp<%d> info error<0x%x>", nmpIndex, code);
        return fail(MDFUNC_ERR_INCONSISTENT);
    }
    code = init_mirror(nmpIndex, *info, isCurrent);
    if (code != MDFUNC_OK) return fail(code);
    MDF_TRACE(kSrcIoctlCtl, kLevelTrace, "===exit<0x%x>", MDFUNC_OK);
    set_code(lpErrno, MDFUNC_OK);
    return TRUE;
}

}  // extern "C"
