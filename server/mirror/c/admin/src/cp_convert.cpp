// Converting a cluster partition between layout versions in place. Fields are moved to
// their new places first and the version is written last, so a conversion that stops
// leaves a partition still readable as its old version.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "admn_log.h"
#include "cp_io.h"
#include "cp_layout.h"
#include "cs_fd.h"
#include "mdadmn.h"

namespace mdadmn {
namespace {

using cp::get_le32;

// The partition open for update, its version text and sector size.
struct Opened {
    cs::UniqueFd fd;
    char version[cp::kVersionSize + 1] = {};
    std::string_view v() const { return {version, strnlen(version, cp::kVersionSize)}; }
};

// Copies the 4-byte word at `from` to `to`; 0, or the code of the step that failed.
int copy_word(int fd, off_t from, off_t to, int writeCode, const char* what) {
    uint8_t word[4];
    if (const int e = cp::read_at(fd, from, word, sizeof word); e != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "read %s error! errno<%0x>", what, e);
        return MDADMN_ERR_CP_READ;
    }
    if (const int e = cp::write_at(fd, to, word, sizeof word); e != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "write %s error! errno<%0x>", what, e);
        return writeCode;
    }
    return 0;
}

int write_version(int fd, const char* version) {
    char text[cp::kVersionSize] = {};
    std::memcpy(text, version, std::strlen(version));
    if (const int e = cp::write_at(fd, cp::kVersion, text, sizeof text); e != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "write cp version error! errno<%0x>", e);
        return MDADMN_ERR_CP_VERSION;
    }
    return 0;
}

int write_isolate_zero(int fd) {
    uint8_t zero[4] = {};
    if (const int e = cp::write_at(fd, cp::kIsolate, zero, sizeof zero); e != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "write isolate flag error! errno<%0x>", e);
        return MDADMN_ERR_CP_ISOLATE;
    }
    return 0;
}

int write_nmp_size(int fd, uint64_t kb) {
    uint8_t size[8];
    cp::put_le64(size, kb);
    if (const int e = cp::write_at(fd, cp::kNmpSize, size, sizeof size); e != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "write nmp size error! errno<%0x>", e);
        return MDADMN_ERR_CP_NMP_SIZE;
    }
    return 0;
}

int write_dp_size(int fd, const char* dpPath) {
    MR_DEV_SIZE kb = 0;
    int code = 0;
    if (dpPath == nullptr || !JupGetDevSize(dpPath, &kb, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get dp<%s> size error! errno<%0x>",
                 dpPath ? dpPath : "(null)", code);
        return MDADMN_ERR_CP_DP;
    }
    return write_nmp_size(fd, kb);
}

// "3.0": the isolate flag moves up behind a size that grows to 8 bytes. The size is an
// unsigned count of KB: widened without its sign, or from 2 TiB on it would read as
// about 16 EiB.
int upgrade_v3(int fd) {
    if (int c = copy_word(fd, cp::kV3Isolate, cp::kIsolate, MDADMN_ERR_CP_ISOLATE, "isolate flag"))
        return c;
    uint8_t size[4];
    if (const int e = cp::read_at(fd, cp::kNmpSize, size, sizeof size); e != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "read nmp size error! errno<%0x>", e);
        return MDADMN_ERR_CP_READ;
    }
    if (int c = write_nmp_size(fd, get_le32(size))) return c;
    return write_version(fd, cp::k512.version);
}

// The words a "1.0" partition keeps elsewhere: its place there, and the current one.
struct V1Move {
    off_t v1;
    off_t now;
    int code;
    const char* what;
};
constexpr V1Move kV1Moves[] = {
    {cp::kV1DiskError, cp::kDiskError, MDADMN_ERR_CP_DISK_ERROR, "Disk Error flag"},
    {cp::kV1Disconnect, cp::k512.disconnect, MDADMN_ERR_CP_DISCONNECT, "disconnect time"},
    {cp::kV1LastUpdate, cp::k512.lastupdate, MDADMN_ERR_CP_LASTUPDATE, "last update time"},
    {cp::kV1MirrorBreak, cp::k512.mirrorbreak, MDADMN_ERR_CP_BREAK, "mirror break time"},
};

int move_v1_words(int fd, bool toCurrent) {
    for (const V1Move& m : kV1Moves) {
        const off_t from = toCurrent ? m.v1 : m.now;
        const off_t to = toCurrent ? m.now : m.v1;
        if (int c = copy_word(fd, from, to, m.code, m.what)) return c;
    }
    return 0;
}

int downgrade_v3(int fd) {
    if (int c = move_v1_words(fd, false)) return c;
    return write_version(fd, "1.0");
}

// Opens the partition for update and reads its version; 0 or the failure code.
int open_cp(const char* cpPath, Opened& cp) {
    cp.fd.reset(cpPath ? open(cpPath, O_RDWR | O_CLOEXEC) : -1);
    if (!cp.fd) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "open cp failed! errno<%0x>", cpPath ? errno : EINVAL);
        return MDADMN_ERR_CP_OPEN;
    }
    if (const int e = cp::read_at(cp.fd.get(), cp::kVersion, cp.version, cp::kVersionSize);
        e != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "read cp version error! errno<%0x>", e);
        return MDADMN_ERR_CP_READ;
    }
    return 0;
}

// A converted partition must be on the device before the driver reads it.
int synced(int fd, int code) {
    if (code == 0 && fsync(fd) != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "sync cp error! errno<%0x>", errno);
        return MDADMN_ERR_CP_OTHER;
    }
    return code;
}

BOOL result(int code, int* lpErrCode) {
    set_code(lpErrCode, code == 0 ? MDADMN_CP_OK : code);
    return code == 0 ? TRUE : FALSE;
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

BOOL JupCpUpgrade(const char* cpPath, const char* dpPath, int* lpErrCode) {
    int code = 0;
    const int sector = cpPath ? TarvosGetSectorSize(cpPath, &code) : -1;
    if (sector <= 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "get sector size of cp<%s> error! errno<%0x>",
                 cpPath ? cpPath : "(null)", code);
        return result(MDADMN_ERR_CP_OPEN, lpErrCode);
    }
    Opened cp;
    if (int c = open_cp(cpPath, cp)) return result(c, lpErrCode);
    const int fd = cp.fd.get();
    const std::string_view v = cp.v();
    ADMN_LOG(MOXLOG_LEVEL_INFO, "cp<%s> version<%.4s> sector<%d>", cpPath, cp.version, sector);
    if (v == cp::k4096.version || v == cp::k512.version) {
        const int want = v == cp::k4096.version ? 4096 : 512;
        if (sector == want) return result(0, lpErrCode);
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "cp<%s> version<%.4s> does not fit sector size<%d>", cpPath,
                 cp.version, sector);
        return result(MDADMN_ERR_CP_READ, lpErrCode);
    }
    const bool old = v == "1.0" || v == "2.0" || v == "3.0";
    // The old layouts exist on 512-byte sectors only; converted to "4.0" on any other, the
    // partition would carry a version its sector size contradicts.
    if (old && sector != 512) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "cp<%s> version<%.4s> does not fit sector size<%d>", cpPath,
                 cp.version, sector);
        return result(MDADMN_ERR_CP_READ, lpErrCode);
    }
    if (v == "3.0") return result(synced(fd, upgrade_v3(fd)), lpErrCode);
    if (old) {
        int c = write_isolate_zero(fd);
        if (c == 0 && v == "1.0") c = move_v1_words(fd, true);
        if (c == 0) c = write_dp_size(fd, dpPath);
        if (c == 0) c = write_version(fd, cp::k512.version);
        return result(synced(fd, c), lpErrCode);
    }
    return result(synced(fd, write_dp_size(fd, dpPath)), lpErrCode);
}

BOOL JupCpDowngrade(const char* cpPath, int* lpErrCode) {
    Opened cp;
    if (int c = open_cp(cpPath, cp)) return result(c, lpErrCode);
    if (cp.v() != "3.0") {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "cp<%s> version<%.4s>: nothing to downgrade", cpPath,
                 cp.version);
        return result(0, lpErrCode);
    }
    int code = 0;
    const int sector = TarvosGetSectorSize(cpPath, &code);
    if (sector != 512) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "cp<%s> version<%.4s> does not fit sector size<%d>", cpPath,
                 cp.version, sector);
        return result(MDADMN_ERR_CP_READ, lpErrCode);
    }
    return result(synced(cp.fd.get(), downgrade_v3(cp.fd.get())), lpErrCode);
}

}  // extern "C"
