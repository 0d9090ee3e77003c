// What the activation, the forced activation and the deactivation share: the mirror's
// command semaphore held for one operation, the CP flag writes on both servers, and the
// seam to the hybrid-disk election.
#pragma once

#include <cstring>

#include "admn_log.h"
#include "admn_reply.h"
#include "mdadmn.h"

namespace mdadmn {

// Events of the operations.
constexpr int kEventActive = 1;
constexpr int kEventDeactive = 4;
constexpr int kEventConstruct = 19;
constexpr int kEventSmaller = 24;
constexpr int kEventForce = 32;
constexpr int kEventForced = 35;

constexpr int kIoPort = 5;          // I/O and mount ports of the NMP
constexpr int kForceActiveBit = 2;  // the drivers' force-active sync bit

// The command semaphore of one mirror (key 5300 + index) held from construction to
// destruction, with the cluster's semaphore set attached for the mount section; taken
// with undo, so a dying holder releases it.
class CommandLock {
  public:
    enum class State { held, no_set, no_op };
    explicit CommandLock(int index);
    ~CommandLock();
    CommandLock(const CommandLock&) = delete;
    CommandLock& operator=(const CommandLock&) = delete;
    State state() const { return state_; }
    int error() const { return errno_; }

  private:
    int id_ = -1;
    State state_ = State::no_set;
    int errno_ = 0;
};

// The read-only-set record of the mirror's local DP.
PG_DP_INFO dp_of(const PG_NMPINFO& nmp);

// Runs op.run() under the mirror's command semaphore, the mirror's type read first when
// `type_first`; the operation's code goes to lpErrorno. A lock that cannot be taken is
// logged with the operation's texts (op.kSemGet, op.kSemOp) and reported by op.lock_failed.
template <class Op>
BOOL run_locked(int index, Op& op, bool type_first, int* lpErrorno) {
    bool ok = false;
    {
        CommandLock lock(index);
        int type = -1;
        int code = 0;
        if (lock.state() != CommandLock::State::held) {
            const bool get = lock.state() == CommandLock::State::no_set;
            ADMN_LOG(MOXLOG_LEVEL_ERROR, get ? Op::kSemGet : Op::kSemOp, lock.error(),
                     std::strerror(lock.error()));
            op.lock_failed(get);
        } else if (type_first && !TarvosGetShmNmpTypeFromIndex(index, &type, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmNmpTypeFromIndex(%d).errno(0x%0x)", index,
                     code);
            op.fail(MDADMN_ERR_NMP_INFO, "");
        } else {
            ok = op.run();
        }
    }
    set_code(lpErrorno, op.error);
    ADMN_LOG(MOXLOG_LEVEL_TRACE, "out,errorcode<%lx>", static_cast<unsigned long>(op.error));
    return ok ? TRUE : FALSE;
}

// Writes the fields named by `mask` into the local CP; false on failure (logged).
bool set_local_flags(const char* cppath, int mask, const PG_CP_FLAG_INFO& cp);

// The flag record of request 3 toward the peer, built up across the steps of one
// operation: fields set for an earlier request stay set, a request applies only the fields
// of its mask.
class PeerFlags {
  public:
    PeerFlags(int index, const char* server) : index_(index), server_(server) {}
    PG_CP_FLAG_INFO cp{};
    // Sends the record with `mask`; `status` is the agent's answer when it answered. With
    // `nm_check` nothing is sent to a server the node manager does not see up.
    Reply send(int mask, bool nm_check, int* status);

  private:
    int index_;
    const char* server_;
};

// True when the node manager's segment says `server`, another than this one, is down.
bool declared_down(const char* server);

// While one lives on a thread, the agent client asks no server that the node manager has
// declared down: the cluster knows it is gone, and each ask of a powered-off server costs
// the connector's ping time-out. An activation or deactivation does without its answers as
// for any lost peer. Where no node manager runs, every server is asked as before.
class SkipDownPeers {
  public:
    SkipDownPeers();
    ~SkipDownPeers();
    SkipDownPeers(const SkipDownPeers&) = delete;
    SkipDownPeers& operator=(const SkipDownPeers&) = delete;

  private:
    bool before_;
};

}  // namespace mdadmn
