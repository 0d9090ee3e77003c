// The copy of a recovery, run by the copy process on the source server. Each pass ORs the
// difference bitmaps of both servers one 1 KiB piece at a time and asks the driver to send
// every run of set bits (at most `bit_transnum` bits, never across a piece) to the peer's
// driver; passes repeat until both bitmaps are empty or the pass limit is reached. The end
// marks both CPs constructed and clean. Progress and the cancel flag live in the recovery
// record; the peer is reached through its agent only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "admn_log.h"
#include "admn_recover.h"
#include "admn_recover_watch.h"
#include "cs_fd.h"
#include "mdfunc_ioctl.h"

#include "cs_text.h"
namespace mdadmn {
namespace {

constexpr int kReqSetCp = AGT_REQ_SET_MIRROR_CP_INFO;
constexpr int kReqPeerCp = AGT_REQ_RECOVERY_INFO;
constexpr int kReqReadBitmap = AGT_REQ_READ_BITMAP_DATA;
constexpr int kReqSetBlkSize = AGT_REQ_SET_BLK_SIZE;
constexpr int kReqClearBitmap = AGT_REQ_CLEAR_BITMAP;
constexpr int kPieceBits = AGT_BITMAP_PIECE * 8;
constexpr int kDefaultTransnum = 16;

constexpr std::array<uint8_t, 256> make_bit_counts() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i)
        for (int b = i; b != 0; b >>= 1) t[static_cast<size_t>(i)] += b & 1;
    return t;
}
constexpr std::array<uint8_t, 256> g_diff_size = make_bit_counts();

// The file system on the NMP written out before its bitmaps are read, and only that one:
// sync() waits for every file system of the machine, so one whose writes cannot complete
// (another mirror holding its writes for a lost peer, a network file system gone) would
// hold this recovery for as long. Where the NMP's file system is not at its mount point
// (mounted elsewhere by hand), every file system is written out.
void flush_file_system(const char* point, const char* device) {
    struct stat node {};
    struct stat root {};
    cs::UniqueFd dir(::open(point, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (::stat(device, &node) == 0 && S_ISBLK(node.st_mode) && dir &&
        ::fstat(dir.get(), &root) == 0 && root.st_dev == node.st_rdev) {
        if (::syncfs(dir.get()) == 0) return;
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "syncfs(%s) failed. (errno=%d)", point, errno);
    } else {
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "%s is not mounted at %s: every file system is synced.",
                 device, point);
    }
    sync();
}

bool bit_set(const unsigned char* piece, int bit) {
    return piece != nullptr && (piece[bit >> 3] & (0x80 >> (bit & 7))) != 0;
}

struct Timers {
    double total = 0, checkcancel = 0, transdata = 0, setpercent = 0, remotereadbmp = 0,
           localreadbmp = 0, remoteclearbmp = 0, localclearbmp = 0;
};

// One copy: the settings read at the start and what the passes share.
class Copy {
  public:
    Copy(int index, int* errorcode) : index_(index), err_(errorcode) {}
    ~Copy() = default;
    bool run(int mode);
    void finish(bool ok);

  private:
    bool fail(int code) {
        *err_ = code;
        return false;
    }
    bool cancel_check();
    bool read_counts(int* remote, int* local);
    bool read_pieces(int piece, bool remote, bool local, unsigned char* rbuf, unsigned char* lbuf);
    bool transfer(int start, int end);
    bool progress(int current);
    bool pass(int mode, bool* empty);
    bool final_flags();
    int bit_transnum();

    int index_;
    int* err_;
    PG_SHM_NMP_INFO shm_{};
    const char* path_ = nullptr;
    const char* cppath_ = nullptr;
    PG_SERVERS_NAMES names_{};
    const char* peer_ = nullptr;
    int bitmapnum_ = 0;
    int transnum_ = kDefaultTransnum;
    int iteration_ = 0;
    int limit_ = 1;
    int transferred_ = 0;
    cs::UniqueFd fd_;
    Timers timers_;
    TransferWatch watch_;
};

bool Copy::cancel_check() {
    timeval tv;
    _timer_start(&tv);
    PG_SHM_RECOVERY_INFO rec{};
    int code = 0;
    const bool read = TarvosGetShmRecoveryInfoNoProcCheck(index_, &rec, &code);
    timers_.checkcancel += _timer_stop(&tv);
    if (!read) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "TarvosGetShmRecoveryInfoNoProcCheck Error. error<%x>, mirror-disk: %s", code,
                 shm_.mdalias);
        return fail(MDADMN_ERR_RCV_SHM_READ);
    }
    if (rec.cancle_status == 1) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "recover cancel request have been detected.");
        return fail(MDADMN_ERR_RCV_CANCELLED);
    }
    return true;
}

bool Copy::read_counts(int* remote, int* local) {
    int code = 0;
    if (!JupGetRemoteDiffNum(index_, remote, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Get Remote diffnum error. error<%x>, mirror-disk: %s", code,
                 shm_.mdalias);
        return fail(0x230018);
    }
    if (!TarvosGetDiffNum(path_, local, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Get Local diffnum error. error<%x>, mirror-disk: %s", code,
                 shm_.mdalias);
        return fail(0x230015);
    }
    return true;
}

// A side whose count was 0 is not read: its piece stays zero.
bool Copy::read_pieces(int piece, bool remote, bool local, unsigned char* rbuf,
                       unsigned char* lbuf) {
    std::memset(rbuf, 0, AGT_BITMAP_PIECE);
    std::memset(lbuf, 0, AGT_BITMAP_PIECE);
    timeval tv;
    if (remote) {
        _timer_start(&tv);
        AGENT_REQUEST_READ_BITMAPDATA req{};
        req.nmpIndex = to_net(index_);
        req.startoff = to_net(piece);
        req.count = to_net(1);
        AGENT_RESULT_READ_BITMAPDATA res{};
        int32_t status = 0;
        const Reply r = ask(peer_, kReqReadBitmap, req, res, status);
        timers_.remotereadbmp += _timer_stop(&tv);
        if (r != Reply::ok) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "Read Remote bitmap error. error<%x>, mirror-disk: %s",
                     status, shm_.mdalias);
            return fail(0x230019);
        }
        std::memcpy(rbuf, res.buffer, AGT_BITMAP_PIECE);
    }
    if (local) {
        _timer_start(&tv);
        int code = 0;
        const bool ok = TarvosReadBitmap(path_, piece, 1, lbuf, &code);
        timers_.localreadbmp += _timer_stop(&tv);
        if (!ok) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "Read Local bitmap error. error<%x>, mirror-disk: %s",
                     code, shm_.mdalias);
            return fail(0x23001a);
        }
    }
    return true;
}

bool Copy::progress(int current) {
    timeval tv;
    _timer_start(&tv);
    PG_SHM_RECOVERY_INFO rec{};
    rec.recovery_current = current;
    int code = 0;
    const bool ok = TarvosSetShmRecoveryInfo(index_, 0x10, &rec, &code);
    timers_.setpercent += _timer_stop(&tv);
    if (!ok) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Set recover info error. error<%x>, mirror-disk: %s", code,
                 shm_.mdalias);
        return fail(code);
    }
    return true;
}

bool Copy::transfer(int start, int end) {
    if (!cancel_check()) return false;
    timeval tv;
    _timer_start(&tv);
    int code = 0;
    watch_.transfer_begins();
    const bool ok = TarvosTransData(fd_.get(), start, end, &code);
    watch_.transfer_ends();
    timers_.transdata += _timer_stop(&tv);
    if (!ok) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "TarvosTransData failed. nmppath<%s> startbit<%d> endbit<%d> error<%0x>, "
                 "mirror-disk: %s",
                 path_, start, end, code, shm_.mdalias);
        return fail(MDADMN_ERR_RCV_TRANSFER);
    }
    transferred_ += end - start + 1;
    return progress(transferred_);
}

int Copy::bit_transnum() {
    int maxsize = 0, block = 0, code = 0;
    const BOOL max_ok = TarvosGetConfMaxtransize(&maxsize, &code);
    if (!max_ok || maxsize < 64 || maxsize > 32768)
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "get maxtransize error <%x>,using %d bit ", code,
                 kDefaultTransnum);
    const BOOL blk_ok = TarvosGetBmpBlkSize(path_, &block, &code);
    if (max_ok && maxsize >= 64 && maxsize <= 32768 && (!blk_ok || block <= 0))
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "get BmpBlkSize error <%x>,using %d bit ", code,
                 kDefaultTransnum);
    return mdadmn_bit_transnum(max_ok, maxsize, blk_ok, block);
}

// One pass, steps from the queue flush to the end-of-pass counts; `empty` when both
// bitmaps are empty afterwards.
bool Copy::pass(int mode, bool* empty) {
    int code = 0;
    timeval tv;
    if (!TarvosWaitBitmapQueue(path_, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "wait for queue clearing error <%x>, mirror-disk: %s", code,
                 shm_.mdalias);
        return fail(0x270033);
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "bitmap queue is cleared, mirror-disk: %s", shm_.mdalias);
    int blksize = 0;
    if (!TarvosGetBlkSize(path_, &blksize, &code)) return fail(0x27002a);
    {
        AGENT_REQUEST_SET_BLKSIZE req{};
        req.nmpindex = to_net(index_);
        req.blksize = to_net(blksize);
        AGENT_RESULT_INT res{};
        int32_t status = 0;
        if (ask(peer_, kReqSetBlkSize, req, res, status) != Reply::ok) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "set remote block size error. error<%x>, mirror-disk: %s",
                     status, shm_.mdalias);
            return fail(0x27002a);
        }
    }
    if (!TarvosBitMapMaxNum(path_, &bitmapnum_, &code) || bitmapnum_ < 1) return fail(0x230016);
    ADMN_LOG(MOXLOG_LEVEL_INFO, "bitmap total num<%d>, mirror-disk: %s", bitmapnum_, shm_.mdalias);

    if (mode == MDADMN_COPY_FS) {
        PG_NMP_FS_TO_BITMAP fs{};
        cs::copy_field(fs.fs_type, shm_.fstype);
        PG_CP_FLAG_INFO cp{};
        if (!TarvosGetFlagFromCP(cppath_, PG_CP_MOUNT_FLAG, &cp, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "get mount flag from cp error. error<%x>, mirror-disk: %s",
                     code, shm_.mdalias);
            return fail(0x270011);
        }
        if (cp.mountFlag == 1) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "sync() FS before making bitmap from FS.");
            flush_file_system(shm_.pg_server_config[0].pg_nmp_server_info.mountpoint, path_);
            ADMN_LOG(MOXLOG_LEVEL_INFO, "sync()ed.");
        }
        _timer_start(&tv);
        const bool built = TarvosNmpFsToBitmap(path_, &fs, &code);
        timers_.localclearbmp += _timer_stop(&tv);
        if (!built) {
            // A file system the driver cannot read (64-bit descriptors of another size, say)
            // is copied whole: the recovery asked for must copy.
            ADMN_LOG(MOXLOG_LEVEL_WARNING,
                     "TarvosNmpFsToBitmap failed, the whole disk is copied. mirror-disk: %s",
                     shm_.mdalias);
            mode = MDADMN_COPY_FULL;
        }
    }
    if (mode == MDADMN_COPY_FS) {
        _timer_start(&tv);
        int remote = 0;
        int32_t status = 0;
        if (!JupGetRemoteDiffNum(index_, &remote, &code)) return fail(0x230018);
        if (remote != 0) {
            AGENT_REQUEST_CLEAR_BITMAP req{};
            req.indexOfNMP = to_net(index_);
            AGENT_RESULT res{};
            const Reply r = ask(peer_, kReqClearBitmap, req, res, status);
            if (r == Reply::unreachable) return fail(MDADMN_ERR_NO_COMM);
            if (r == Reply::ok) {
                ADMN_LOG(MOXLOG_LEVEL_INFO, "remote bitmap cleared. mirror-disk: %s.",
                         shm_.mdalias);
            } else if (status == 0x27002b) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR,
                         "clear remote bitmap error. Ignore if rolling update. mirror-disk: %s.",
                         shm_.mdalias);
            } else {
                return fail(status);
            }
        } else {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "remote bitmap is 0. mirror-disk: %s.", shm_.mdalias);
        }
        timers_.remoteclearbmp += _timer_stop(&tv);
    }
    int total = 0, remote = 0, local = 0;
    if (mode == MDADMN_COPY_FULL) {
        if (!TarvosSetBitmap(path_, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetBitmap failed. mirror-disk: %s", shm_.mdalias);
            return fail(0x23001c);
        }
        total = bitmapnum_;
    }
    if (mode == MDADMN_COPY_FULL || mode == MDADMN_COPY_FS) {
        PG_CP_FLAG_INFO cp{};
        cp.isDiffEnable = 1;
        int32_t status = 0;
        const Reply r = set_peer_cp(peer_, index_, PG_CP_DIFF_ENABLE_FLAG, cp, status);
        if (r != Reply::ok) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "Set Remote CP flag error. error<%x>, mirror-disk: %s",
                     status, shm_.mdalias);
            return fail(r == Reply::unreachable ? MDADMN_ERR_NO_COMM : status);
        }
        if (!TarvosSetFlagToCP(cppath_, PG_CP_DIFF_ENABLE_FLAG, &cp, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "Set CP data error. error<%x>, mirror-disk: %s", code,
                     shm_.mdalias);
            return fail(0x270012);
        }
    }
    const int pieces = (bitmapnum_ + kPieceBits - 1) / kPieceBits;
    std::array<unsigned char, AGT_BITMAP_PIECE> rbuf{}, lbuf{};
    if (mode != MDADMN_COPY_FULL) {
        if (!read_counts(&remote, &local)) return false;
        if (remote != 0 && local != 0) {
            for (int p = 0; p < pieces; ++p) {
                if (!read_pieces(p, true, true, rbuf.data(), lbuf.data())) return false;
                total += mdadmn_piece_count(lbuf.data(), rbuf.data(),
                                            std::min(kPieceBits, bitmapnum_ - p * kPieceBits));
            }
        } else {
            total = remote != 0 ? remote : local;
        }
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Total trans bit<%d> (local<%d>, remote<%d>), mirror-disk: %s",
             total, local, remote, shm_.mdalias);
    if (total != 0) {
        PG_SHM_RECOVERY_INFO rec{};
        if (!TarvosGetShmRecoveryInfoNoProcCheck(index_, &rec, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "TarvosGetShmRecoveryInfoNoProcCheck Error. error<%x>, mirror-disk: %s", code,
                     shm_.mdalias);
            return fail(MDADMN_ERR_RCV_SHM_READ);
        }
        if (rec.cancle_status == 1) return fail(MDADMN_ERR_RCV_CANCELLED);
        rec = {MDADMN_RCV_COPYING,
               0,
               static_cast<int32_t>(time(nullptr)),
               total,
               0,
               static_cast<int32_t>(getpid()),
               iteration_,
               limit_};
        if (!TarvosSetShmRecoveryInfo(index_, 0xfd, &rec, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "Set recover info error. error<%x>, mirror-disk: %s", code,
                     shm_.mdalias);
            return fail(code);
        }
        ADMN_LOG(MOXLOG_LEVEL_INFO, "NMP_RECOVERY_STATUS_DOING, mirror-disk: %s", shm_.mdalias);
        PG_NMPINFO info{};
        if (!JupGetNmpInfo(index_, &info, err_)) return false;
        MIRROR_STATUS ms{};
        if (const int rc = JupCommGetMirrorStatus(index_, &info, &ms); rc != 0) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "get mirror status failed! errorno<%x>, mirror-disk: %s",
                     rc, shm_.mdalias);
            return fail(MDADMN_ERR_STATUS);
        }
        // The destination is inconsistent while blocks arrive.
        if (ms.remotecp.isInit) {
            PG_CP_FLAG_INFO cp{};
            cp.isDirty = 1;
            int32_t status = 0;
            const Reply r = set_peer_cp(
                peer_, index_, PG_CP_DIRTY_FLAG | PG_CP_ABNORMAL_SHUTDOWN_FLAG, cp, status);
            if (r != Reply::ok) return fail(r == Reply::unreachable ? MDADMN_ERR_NO_COMM : status);
            ADMN_LOG(MOXLOG_LEVEL_INFO, "Set Dirty Flag Success.");
            if (set_peer_time(peer_, index_, PG_IOCTL_LASTUPDATE_TIME, PG_NMP_TIME_INFO{},
                              status) != Reply::ok)
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "Set Remote NMP time error. error<%x>", status);
        } else {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "remote mirror disk not init recovery, mirror-disk: %s",
                     shm_.mdalias);
        }
        PG_CP_FLAG_INFO cp{};
        if (!TarvosSetFlagToCP(cppath_, PG_CP_ABNORMAL_SHUTDOWN_FLAG, &cp, &code))
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "set local CP<%s> flag error. error<%x>", cppath_, code);
        const PG_NMP_TIME_INFO zero{};
        if (!TarvosSetTimeToDriver(path_, PG_IOCTL_LASTUPDATE_TIME, &zero, &code))
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "Set Local Nmp time error. error<%x>", code);
        if (!fd_) {
            fd_.reset(open(path_, O_RDWR | O_CLOEXEC));
            if (!fd_) {
                const int e = errno;
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "Open device<%s> error. error<%d>, msg<%s>", path_, e,
                         std::strerror(e));
                return fail(0x260014);
            }
        }
        transnum_ = bit_transnum();
        _timer_start(&tv);
        transferred_ = 0;
        if (mode == MDADMN_COPY_FULL) {
            for (int i = 0; i < bitmapnum_; i += transnum_) {
                const int n = std::min(transnum_, bitmapnum_ - i);
                if (!transfer(i, i + n - 1)) return false;
            }
            ADMN_LOG(MOXLOG_LEVEL_INFO, "Finish normal transfer. mirror-disk: %s", shm_.mdalias);
        } else {
            auto send = [](int start, int end, void* ctx) -> BOOL {
                return static_cast<Copy*>(ctx)->transfer(start, end);
            };
            for (int p = 0; p < pieces; ++p) {
                if (!read_pieces(p, remote != 0, local != 0, rbuf.data(), lbuf.data()))
                    return false;
                if (!cancel_check()) return false;
                if (!mdadmn_piece_runs(p, lbuf.data(), rbuf.data(),
                                       std::min(kPieceBits, bitmapnum_ - p * kPieceBits), transnum_,
                                       send, this))
                    return false;
            }
        }
        timers_.total += _timer_stop(&tv);
    } else {
        ADMN_LOG(MOXLOG_LEVEL_TRACE, "remotediffnum =0 && localdiffnum = 0");
        ADMN_LOG(MOXLOG_LEVEL_INFO, "Skip create, mirror-disk: %s", shm_.mdalias);
    }
    if (!TarvosWaitBitmapQueue(path_, &code)) return fail(0x270033);
    if (!read_counts(&remote, &local)) return false;
    *empty = remote == 0 && local == 0;
    if (!*empty)
        ADMN_LOG(MOXLOG_LEVEL_INFO,
                 "total bitmap diffnum is still not 0, localdiffnum=%d , remotediffnum=%d ", local,
                 remote);
    return true;
}

bool Copy::final_flags() {
    int code = 0;
    PG_CP_FLAG_INFO local{};
    // The random flag too: a read fills only the selected words, and an unread local flag
    // (0) equal to the peer's left a pair with different flags as it was.
    if (!TarvosGetFlagFromCP(cppath_, PG_CP_INIT_FLAG | PG_CP_ACTIVE_FLAG | PG_CP_RANDOM_FLAG,
                             &local, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Get CP data error. error<%x>, mirror-disk: %s", code,
                 shm_.mdalias);
        return fail(0x270011);
    }
    AGENT_REQUEST_RECOVERY_INFO req{};
    req.indexOfNMP = to_net(index_);
    AGENT_RESULT_RECOVERY_INFO res{};
    int32_t status = 0;
    if (const Reply r = ask(peer_, kReqPeerCp, req, res, status); r != Reply::ok)
        return fail(r == Reply::unreachable ? MDADMN_ERR_NO_COMM : status);
    const int peer_init = to_host(res.cpInfo.isInit), peer_random = to_host(res.cpInfo.randomFlag);
    PG_CP_FLAG_INFO cp{};
    int mask = 0x87b;
    cp.randomFlag = local.randomFlag;
    if (!(local.isInit && peer_init && local.randomFlag == peer_random)) {
        JupCreateRandom(&cp.randomFlag);
        mask |= PG_CP_RANDOM_FLAG;
    }
    cp.isInit = 1;
    cp.isDiffEnable = 1;
    cp.shutdownFlag = local.isActive == 1 || local.isActive == 2 ? 1 : 0;
    if (const Reply r = set_peer_cp(peer_, index_, mask, cp, status); r != Reply::ok) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Set Remote CP flag error. error<%x>, mirror-disk: %s", status,
                 shm_.mdalias);
        return fail(r == Reply::unreachable ? MDADMN_ERR_NO_COMM : status);
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Set Remote CP data Succeed.");
    if (!TarvosSetFlagToCP(cppath_, mask, &cp, &code)) return fail(0x270012);
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Set Local CP data succeed.");
    return true;
}

bool Copy::run(int mode) {
    ADMN_LOG(MOXLOG_LEVEL_INFO, "NMP index<%d> recovery mode<%d>", index_, mode);
    if (mode != MDADMN_COPY_DIFF && mode != MDADMN_COPY_FULL && mode != MDADMN_COPY_FS) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "mode error. mode<%d>, mirror-disk index: %d", mode, index_);
        return fail(MDADMN_ERR_RCV_MODE);
    }
    int code = 0;
    PG_SHM_RECOVERY_INFO rec{};
    if (!TarvosGetShmRecoveryInfo(index_, &rec, &code)) return fail(MDADMN_ERR_RCV_SHM_READ);
    if (rec.recovery_status != MDADMN_RCV_PREPARING) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "recover status error. recover status<%d>",
                 rec.recovery_status);
        return fail(MDADMN_ERR_RCV_NOT_PREPARED);
    }
    if (rec.cancle_status == 1) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "recover cancel request have been detected. mirror-disk index: %d", index_);
        return fail(MDADMN_ERR_RCV_CANCELLED);
    }
    if (!TarvosGetShmNmpInfo(index_, &shm_, &code)) return fail(MDADMN_ERR_NMP_INFO);
    path_ = shm_.mdname;
    cppath_ = shm_.pg_server_config[0].pg_nmp_server_info.cppath;
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Get NMP info success, now <%s> will be recoveried", path_);
    if (!TarvosGetShmServerName(index_, &names_, &code)) return fail(MDADMN_ERR_SERVER_NAMES);
    peer_ = names_.svname[1];
    if (!TarvosSetDriverNMPSyncFlag(8, index_, 1, 0, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "TarvosSetDriverNMPSyncFlag(SYNC_FLAG_SYNC_RECOVER_BIT, %d, NMP_SYNC_ON, .., "
                 "0x%0x) error.",
                 index_, code);
        return fail(0x27004e);
    }
    int limit = 1;
    if (!TarvosGetConfIterationTimes(&limit, &code)) {
        limit = 1;
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "get iterations from config error and use default value :%d. errorno <%0x>", limit,
                 code);
    } else if (limit < 0 || limit > 100) {
        limit = 1;
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "iteration times value is invalid and use default value :%d. errorno <%0x>", limit,
                 code);
    }
    limit_ = limit;
    watch_.start(index_, shm_.mdalias, path_);
    for (;;) {
        ++iteration_;
        bool empty = false;
        if (!pass(mode, &empty)) return false;
        if (empty) break;
        if (limit_ != 0 && iteration_ >= limit_) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "total bitmap diffnum is still not 0, current_iteration=%d , "
                     "total_iteration=%d ",
                     iteration_, limit_);
            return false;
        }
        mode = MDADMN_COPY_DIFF;
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO,
             "total bitmap diffnum is  0, current_iteration=%d , total_iteration=%d ", iteration_,
             limit_);
    rec = {MDADMN_RCV_FINISHING, 0, 0, 0, 0, 0, 0, 0};
    if (!TarvosSetShmRecoveryInfo(index_, 0x1d, &rec, &code)) return fail(code);
    ADMN_LOG(MOXLOG_LEVEL_INFO, "NMP_RECOVERY_STATUS_CLOSING, mirror-disk: %s", shm_.mdalias);
    const PG_NMP_TIME_INFO zero{};
    int32_t status = 0;
    const int times = PG_IOCTL_LASTUPDATE_TIME | PG_IOCTL_MIRRORBREAK_TIME;
    if (const Reply r = set_peer_time(peer_, index_, times, zero, status); r != Reply::ok) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Set Remote NMP time error. error<%x>, mirror-disk: %s",
                 status, shm_.mdalias);
        return fail(r == Reply::unreachable ? MDADMN_ERR_NO_COMM : status);
    }
    if (!TarvosSetTimeToDriver(path_, times, &zero, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Set Local Nmp time error. error<%x>, mirror-disk: %s", code,
                 shm_.mdalias);
        return fail(code);
    }
    if (!final_flags()) return false;
    rec = {0, 0, 0, 0, 0, -1, 0, 0};
    if (!TarvosSetShmRecoveryInfo(index_, 0x3f, &rec, &code)) return fail(code);
    DM_NMP_SIZE sizes{};
    const int cmp = JupGetBothServerNmpSize(index_, &sizes, &code);
    if (cmp == -1) return fail(code);
    if (cmp == 1 || cmp == 2) {
        if (JupSyncBothServerNmpSize(index_, sizes.nmpSize[0].nmpSize, &code) == 0) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "sync nmp size of nmp <%d> error, errorcode<%x>", index_,
                     code);
            return fail(0x270037);
        }
    }
    PG_SERVERS_NAMES names{};
    if (!DmSetNMPSyncFlag(1, shm_.mdalias, 0, &names, &code))
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "DmSetNMPIsolateFlag(%s, BIT_CLR, ...) error. error<0x%0x>",
                 shm_.mdalias, code);
    ADMN_LOG(MOXLOG_LEVEL_INFO, "RECOVERY SUCCESS, PG_SHM_CANCLE_NOTHING, mirror-disk: %s",
             shm_.mdalias);
    *err_ = MDADMN_OK;
    return true;
}

void Copy::finish(bool ok) {
    // Before the record is reset: a cancel of the watch must not meet the next recovery.
    watch_.stop();
    int code = 0;
    if (!ok) {
        ADMN_LOG(MOXLOG_LEVEL_TRACE, "Now begin error process.");
        const PG_SHM_RECOVERY_INFO rec{0, 0, 0, 0, 0, -1, 0, 0};
        if (!TarvosSetShmRecoveryInfo(index_, 0x3f, &rec, &code))
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "set recovery shm error<%0x>", code);
        ADMN_LOG(MOXLOG_LEVEL_INFO, "RECOVERY ERROR, PG_SHM_CANCLE_NOTHING, mirror-disk: %s",
                 shm_.mdalias);
    }
    if (!TarvosSetDriverNMPSyncFlag(2, index_, 0, 0, &code))
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "TarvosSetDriverNMPSyncFlag(SYNC_FLAG_FORCE_ACTIVE_BIT, %d, NMP_SYNC_OFF, .., "
                 "0x%0x) error.",
                 index_, code);
    if (!TarvosSetDriverNMPSyncFlag(8, index_, 0, 0, &code))
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "TarvosSetDriverNMPSyncFlag(SYNC_FLAG_SYNC_RECOVER_BIT, %d, NMP_SYNC_OFF, .., "
                 "0x%0x) error.",
                 index_, code);
    fd_.reset();
    ADMN_LOG(MOXLOG_LEVEL_INFO,
             "totaltime<%f> sec. checkcancel<%f> transdata<%f> setpercent<%f> remotereadbmp<%f> "
             "localreadbmp<%f> remoteclearbmp<%f> localclearbmp<%f>",
             timers_.total, timers_.checkcancel, timers_.transdata, timers_.setpercent,
             timers_.remotereadbmp, timers_.localreadbmp, timers_.remoteclearbmp,
             timers_.localclearbmp);
}

}  // namespace

int32_t to_net(int32_t v) {
    return static_cast<int32_t>(htonl(static_cast<uint32_t>(v)));
}
int32_t to_host(int32_t v) {
    return static_cast<int32_t>(ntohl(static_cast<uint32_t>(v)));
}

Reply set_peer_cp(const char* server, int index, int mask, const PG_CP_FLAG_INFO& cp,
                  int32_t& status) {
    AGENT_REQUEST_SET_CPFLAG req{};
    req.indexOfNmp = index;
    req.flagOption = mask;
    req.cpInfo = cp;
    const AGENT_REQUEST header = req.header;
    agt::convert(*agt::find_record("AGENT_REQUEST_SET_CPFLAG"),
                 std::span<uint8_t>(reinterpret_cast<uint8_t*>(&req), sizeof req), agt::Dir::hton);
    req.header = header;
    AGENT_RESULT res{};
    return ask(server, kReqSetCp, req, res, status);
}

Reply set_peer_time(const char* server, int index, int action, const PG_NMP_TIME_INFO& t,
                    int32_t& status) {
    AGENT_REQUEST_SET_NMPTIME req{};
    req.nmpindex = to_net(index);
    req.actionflag = to_net(action);
    req.nmptimeinfo = {to_net(t.disconnectTime), to_net(t.lastupdateTime),
                       to_net(t.mirrorbreakTime)};
    AGENT_RESULT res{};
    return ask(server, 19, req, res, status);
}

Reply peer_port(const char* server, int index, int portflag, int action, int32_t& status) {
    AGENT_REQUEST_PORT_ACTION req{};
    req.nmpindex = to_net(index);
    req.portflag = to_net(portflag);
    req.actionflag = to_net(action);
    AGENT_RESULT res{};
    return ask(server, 10, req, res, status);
}

Reply peer_diff_num(const char* server, int index, int* count, int32_t& status) {
    AGENT_REQUEST_GET_DIFFBITNUM req{};
    req.indexOfNMP = to_net(index);
    AGENT_RESULT_GET_DIFFBITNUM res{};
    const Reply r = ask(server, 11, req, res, status);
    if (r == Reply::ok) *count = to_host(res.value);
    return r;
}

}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

void _timer_start(struct timeval* tv) {
    gettimeofday(tv, nullptr);
}

double _timer_stop(struct timeval* tv) {
    timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec - tv->tv_sec) +
           static_cast<double>(now.tv_usec - tv->tv_usec) / 1e6;
}

int mdadmn_bit_transnum(BOOL maxOk, int maxtransize, BOOL blkOk, int bmpBlkSize) {
    if (!maxOk || maxtransize < 64 || maxtransize > 32768) return kDefaultTransnum;
    if (!blkOk || bmpBlkSize <= 0) return kDefaultTransnum;
    const int half = static_cast<int>(static_cast<float>(bmpBlkSize) * 0.5f);
    if (half <= 0 || maxtransize / half == 0) {
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "maxtransize setting  <%d>,using %d bit ", maxtransize,
                 kDefaultTransnum);
        return kDefaultTransnum;
    }
    return maxtransize / half;
}

int mdadmn_piece_count(const unsigned char* local, const unsigned char* remote, int validBits) {
    if (validBits <= 0) return 0;
    validBits = std::min(validBits, kPieceBits);
    int n = 0;
    const int bytes = (validBits + 7) / 8;
    for (int i = 0; i < bytes; ++i) {
        unsigned char b =
            static_cast<unsigned char>((local ? local[i] : 0) | (remote ? remote[i] : 0));
        if (i == bytes - 1 && validBits % 8 != 0)
            b &= static_cast<unsigned char>(0xff00 >> (validBits % 8));
        n += g_diff_size[b];
    }
    return n;
}

BOOL mdadmn_piece_runs(int piece, const unsigned char* local, const unsigned char* remote,
                       int validBits, int bitTransnum, BOOL (*send)(int, int, void*), void* ctx) {
    validBits = std::min(validBits, kPieceBits);
    const int base = piece * kPieceBits;
    int start = -1;
    for (int off = 0; off < validBits; ++off) {
        const int b = base + off;
        const bool set = bit_set(local, off) || bit_set(remote, off);
        if (start < 0) {
            if (set) start = b;
        } else if (set) {
            if (b - start + 1 >= bitTransnum) {
                if (!send(start, b, ctx)) return FALSE;
                start = -1;
            }
        } else {
            if (!send(start, b - 1, ctx)) return FALSE;
            start = -1;
        }
    }
    if (start >= 0 && !send(start, base + validBits - 1, ctx)) return FALSE;
    return TRUE;
}

BOOL JupCreateMirror(int nmpindex, int mode, int* errorcode) {
    int local_code = 0;
    int* err = errorcode != nullptr ? errorcode : &local_code;
    *err = 0;
    Copy copy(nmpindex, err);
    const bool ok = copy.run(mode);
    copy.finish(ok);
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Exit<%d>", ok ? 1 : 0);
    return ok ? TRUE : FALSE;
}

BOOL JupClearBitmap(int nmpindex, int* errorcode) {
    ADMN_LOG(MOXLOG_LEVEL_INFO, "nmpindex<%d>", nmpindex);
    char path[16] = {};
    int code = 0;
    if (!TarvosGetShmNmpPath(0, nmpindex, path, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmNmpPath Error. error<%x>", code);
        set_code(errorcode, 0x280011);
        return FALSE;
    }
    if (!TarvosClearBitmap(path, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "clear bitmap error. error<%x>", code);
        set_code(errorcode, 0x27002b);
        return FALSE;
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Clear bitmap in Success.");
    set_code(errorcode, MDADMN_OK);
    return TRUE;
}

BOOL JupSetNmpTime(int nmpindex, int actionflag, PG_NMP_TIME_INFO* t, int* errorcode) {
    if (t == nullptr) {
        set_code(errorcode, MDADMN_ERR_NULL);
        return FALSE;
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO,
             "nmpindex<%d> actionflag<%x> disconnecttime<%d> lastupdatetime<%d> "
             "mirrorbreaktime<%d>",
             nmpindex, actionflag, t->disconnectTime, t->lastupdateTime, t->mirrorbreakTime);
    char path[16] = {};
    int code = 0;
    if (!TarvosGetShmNmpPath(0, nmpindex, path, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmNmpPath Error. error<%x>", code);
        set_code(errorcode, 0x280011);
        return FALSE;
    }
    if (!TarvosSetTimeToDriver(path, actionflag, t, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "Set Nmp time error. error<%x>", code);
        set_code(errorcode, 0x27002c);
        return FALSE;
    }
    ADMN_LOG(MOXLOG_LEVEL_INFO, "Set Nmp time in success.");
    set_code(errorcode, MDADMN_OK);
    return TRUE;
}

}  // extern "C"
