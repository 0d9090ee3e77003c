// Preconditions on the mirror stack that the commands check before they act: the driver
// module loaded, a cluster partition large enough for the configured bitmap, and the
// magic word of an initialised cluster partition.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cs_fd.h"
#include "mdadmn.h"
#include "mdcmdcommon.h"
#include "mdfunc_ioctl.h"

namespace {

void set_code(int* lpErrCode, int code) {
    if (lpErrCode != nullptr) *lpErrCode = code;
}

// Where the bitmap starts in a cluster partition of that sector size.
int64_t bitmap_start(int sector) {
    return sector == 4096 ? 20480 : 10240;
}

}  // namespace

BOOL chkBMPSize(const char* cpPath, int bmpSize, int* lpErrCode) {
    if (cpPath == nullptr) {
        set_code(lpErrCode, MDCMD_ERR_CP_SIZE);
        return FALSE;
    }
    const cs::UniqueFd fd(open(cpPath, O_RDWR | O_CLOEXEC));
    if (!fd) {
        set_code(lpErrCode, MDCMD_ERR_CP_SIZE);
        return FALSE;
    }
    int code = 0;
    const int sector = TarvosGetSectorSize(cpPath, &code);
    if (sector <= 0) {
        set_code(lpErrCode, sector < 0 ? MDCMD_ERR_CP_SIZE : MDCMD_ERR_CP_SECTOR);
        return FALSE;
    }
    // In 64 bits: from 2048 MB on the product no longer fits 32 bits, and a wrapped
    // requirement would let any partition pass.
    const int64_t needKB = (static_cast<int64_t>(bmpSize) * 1048576 + bitmap_start(sector)) / 1024;
    MR_DEV_SIZE haveKB = 0;
    if (!JupGetDevSize(cpPath, &haveKB, &code) || haveKB == 0) {
        set_code(lpErrCode, MDCMD_ERR_CP_SIZE);
        return FALSE;
    }
    if (needKB > 0 && haveKB < static_cast<MR_DEV_SIZE>(needKB)) {
        set_code(lpErrCode, MDCMD_ERR_CP_SMALL);
        return FALSE;
    }
    return TRUE;
}

BOOL ChkDrv(int* lpErrCode) {
    uint32_t size = 0;
    int code = 0;
    if ((!TarvosGetDriverConf(nullptr, &size, &code) && code != MDFUNC_ERR_SIZE) || size == 0) {
        set_code(lpErrCode, MDCMD_ERR_CONFIG);
        return FALSE;
    }
    // Whole words, so that the record at its start is aligned.
    std::vector<uint64_t> room;
    try {
        room.assign(size / sizeof(uint64_t) + 1, 0);
    } catch (const std::bad_alloc&) {
        set_code(lpErrCode, MDCMD_ERR_NOMEM);
        return FALSE;
    }
    auto* conf = reinterpret_cast<PG_DRIVER_CONF*>(room.data());
    uint32_t have = static_cast<uint32_t>(room.size() * sizeof(uint64_t));
    if (!TarvosGetDriverConf(conf, &have, &code)) {
        set_code(lpErrCode, MDCMD_ERR_CONFIG);
        return FALSE;
    }
    std::string_view module = conf->driverpath != nullptr ? conf->driverpath : "";
    if (const size_t slash = module.rfind('/'); slash != std::string_view::npos)
        module.remove_prefix(slash + 1);
    if (module.ends_with(".o")) module.remove_suffix(2);
    const BOOL loaded = TarvosIsDriverExist(std::string(module).c_str());
    if (!loaded) set_code(lpErrCode, MDCMD_ERR_DRIVER);
    g_abnormal_action = conf->disk_error_action;
    return loaded ? TRUE : FALSE;
}

int CheckCPMagicWord(const char* cpPath, int* lpErrCode) {
    if (cpPath == nullptr) return -1;
    {
        const cs::UniqueFd fd(open(cpPath, O_RDWR | O_CLOEXEC));
        if (!fd) {
            set_code(lpErrCode, MDCMD_ERR_CP_OPEN);
            return -1;
        }
    }
    PG_CP_FLAG_INFO flags{};
    int code = 0;
    if (!TarvosGetFlagFromCP(cpPath, PG_CP_MAGIC_WORD, &flags, &code)) {
        set_code(lpErrCode, code);
        return -1;
    }
    set_code(lpErrCode, 0);
    constexpr size_t kMagicLen = sizeof(MDCMD_CP_MAGIC) - 1;
    return std::strncmp(flags.magicWord, MDCMD_CP_MAGIC, kMagicLen) == 0 ? 1 : 0;
}
