// The watch's thread: it reads the recovery record's count twice a second while a driver
// transfer runs, and judges a count that has not moved for the bound by the echo check.
#include "admn_recover_watch.h"

#include "admn_echo.h"
#include "admn_log.h"
#include "mdadmn.h"
#include "mdfunc_ioctl.h"

namespace mdadmn {
namespace {

constexpr std::chrono::milliseconds kTick{500};
// The agent's own default for the echo time-out below.
constexpr int kDefaultBound = 3;

}  // namespace

void TransferWatch::start(int index, const char* alias, const char* path) {
    index_ = index;
    alias_ = alias;
    path_ = path;
    // The bound is the agent's echo time-out: how long the mirror's agent client waits for
    // an interconnect's echo before it counts that interconnect silent. A transfer moves at
    // most the driver's maximum transfer size and ends well within it on a link fit to
    // mirror writes; one that takes longer costs an echo, and only a silent peer stops it.
    // The driver's own echo time-out and its ACK time-out are tens of seconds, so long that
    // the watch would add nothing to the driver's give-up.
    int bound = kDefaultBound, code = 0;
    if (!TarvosGetPingTimeout(&bound, &code) || bound < 1) bound = kDefaultBound;
    bound_ = std::chrono::seconds(bound);
    const int rc = worker_.start([this](cs::Worker& self) { run(self); });
    if (rc != 0)
        ADMN_LOG(MOXLOG_LEVEL_WARNING, "md<%s> transfers are not watched: thread error<%d>", alias,
                 rc);
}

void TransferWatch::stop() {
    worker_.request_stop();
    worker_.join();
}

void TransferWatch::cancel() {
    // The flag stops the copy at its next check even when the transfer ended meanwhile;
    // the driver's cancel ends the transfer that waits for the peer's acknowledgement.
    PG_SHM_RECOVERY_INFO rec{};
    rec.cancle_status = 1;
    int code = 0;
    if (!TarvosSetShmRecoveryInfo(index_, 0x02, &rec, &code))
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "set recovery shm error<%0x>", code);
    if (!TarvosRecoveryCancel(path_.c_str(), &code))
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosRecoveryCancel(nmp:%d, 0x%0x) error", index_, code);
}

void TransferWatch::run(cs::Worker& self) {
    using clock = std::chrono::steady_clock;
    int count = -1;
    bool told = false;
    auto since = clock::now();
    while (!self.wait_stop(kTick)) {
        const auto now = clock::now();
        PG_SHM_RECOVERY_INFO rec{};
        int code = 0;
        if (!transferring_.load(std::memory_order_acquire) ||
            !TarvosGetShmRecoveryInfoNoProcCheck(index_, &rec, &code) ||
            rec.recovery_current != count) {
            count = rec.recovery_current;
            since = now;
            continue;
        }
        if (now - since < bound_) continue;
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - since);
        const std::optional<bool> answers = peer_answers(alias_.c_str(), index_, path_.c_str());
        if (answers == false) {
            ADMN_LOG(MOXLOG_LEVEL_WARNING,
                     "md<%s> transfer has not moved for %lld s and the peer does not answer "
                     "over the mirror connection: the recovery is cancelled",
                     alias_.c_str(), static_cast<long long>(waited.count()));
            cancel();
        } else {
            // Once at the level an administrator reads: a slow link answers at every transfer.
            ADMN_LOG(told ? MOXLOG_LEVEL_TRACE : MOXLOG_LEVEL_INFO,
                     "md<%s> transfer has not moved for %lld s; the peer %s over the mirror "
                     "connection",
                     alias_.c_str(), static_cast<long long>(waited.count()),
                     answers.has_value() ? "answers" : "cannot be asked");
            told = true;
        }
        // Asked again after another bound: a cancel that met no waiting transfer (one still
        // sending, or its retry) is repeated while the transfer stays stuck.
        since = clock::now();
    }
}

}  // namespace mdadmn
