// The held writes of a driver and the agent's word on them. A driver in synchronous mode
// that lost its peer holds back every write the peer never confirmed: acknowledged from
// this disk alone, a write would be lost if this server went down while the peer, knowing
// nothing of it, took the mirror over. The writes may go on once either the peer's side is
// marked stale through its agent (it then refuses to take over without a copy), or the
// cluster has decided: the peer is down, this server won the network partition and goes
// on, and the peer cannot be about to force this server off (no forced stop configured,
// or this server forced the peer off), or the peer stopped cleanly and marked its own side
// stale before it went. A server cut off from everything never gets that word: its held
// writes were never acknowledged when it stops.
#include "agt_hold.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "agt_conn.h"
#include "agt_proto.h"
#include "fstop_mark.h"
#include "mdadmn.h"
#include "mdfunc.h"
#include "mdfunc_ioctl.h"
#include "mdfunc_status.h"
#include "moxipc.h"
#include "moxxml.h"
#include "shmnm.h"

namespace agt {
namespace {

constexpr int kHeld = 0x200;           // the driver's sync flag word: writes held back
constexpr int kGo = 0x400;             // asked of the driver: the held writes go on
constexpr int kFail = 0x800;           // asked of the driver: the held writes fail, never written
constexpr int kWaitsForLink = 0x1000;  // the driver's word: writes wait for the mirror link
constexpr int kOnline = 1, kOffline = 2, kUnused = 15;
constexpr int kRunning = 2;  // the process manager's state: every slot up
constexpr int kNpStartCluster = 1, kNpServerDown = 2, kNpStopResource = 5;
// Request 21's words: a mirror's peer stopped cleanly with its side marked behind.
constexpr int32_t kLeftFlag = 1, kLeftStatus = 0;
constexpr int kAgtOk = 0x200000;

std::string install_path() {
    char* inst = nullptr;
    int code = 0;
    if (!TarvosGetMOXInstallPath(&inst, &code) || inst == nullptr) return {};
    std::string path(inst);
    std::free(inst);
    return path;
}

// Below tmp/: a restart of the server forgets them with the agent.
std::string left_dir() {
    const std::string inst = install_path();
    return inst.empty() ? std::string() : inst + "/tmp/mdleft";
}

std::string left_mark(int index) {
    const std::string dir = left_dir();
    return dir.empty() ? std::string() : dir + "/NMP" + std::to_string(index);
}

bool peer_left(int index) {
    const std::string mark = left_mark(index);
    return !mark.empty() && access(mark.c_str(), F_OK) == 0;
}

std::string held_mark(int index) {
    const std::string inst = install_path();
    return inst.empty() ? std::string() : inst + "/tmp/mdheld/NMP" + std::to_string(index);
}

void note_held(int index, bool held) {
    const std::string mark = held_mark(index);
    if (mark.empty()) return;
    std::error_code ec;
    if (!held) {
        std::filesystem::remove(mark, ec);
        return;
    }
    if (access(mark.c_str(), F_OK) == 0) return;
    std::filesystem::create_directories(std::filesystem::path(mark).parent_path(), ec);
    cs::UniqueFd fd(open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) AGT_LOG(MOXLOG_LEVEL_ERROR, "mark <%s> not written, errno<%d>", mark.c_str(), errno);
}

// Not running when the process manager is not in its running state: it leaves that state as
// soon as it takes up a stop, halt or reboot.
bool going_down() {
    if (shmcm_attach() != 0) return true;
    int state = 0;
    const bool read = shmcm_getactstat(&state) == 0;
    shmcm_detach();
    return !read || state != kRunning;
}

void read_node_manager(const std::string& me, const std::string& peer, HoldView& v) {
    if (shmnm_attach() != 0) return;
    int status = 0;
    if (shmnm_getnodestat(peer.c_str(), &status) == 0) v.peer_status = status;
    int reason = 0;
    clock_t when = 0;
    struct tm at {};
    if (shmnm_getnpinfo(&reason, &when, &at) == 0)
        v.np_pending =
            reason == kNpStartCluster || reason == kNpServerDown || reason == kNpStopResource;
    else
        v.np_pending = true;
    int size = 0;
    v.reaches_outside = false;
    if (shmnm_enumsvnprscstat(me.c_str(), nullptr, &size) == 0 && size >= 0) {
        std::vector<int> stats(static_cast<size_t>(size) / sizeof(int));
        if (stats.empty() || shmnm_enumsvnprscstat(me.c_str(), stats.data(), &size) == 0) {
            v.reaches_outside = true;
            for (int st : stats)
                if (st != kOnline && st != kUnused) v.reaches_outside = false;
        }
    }
    shmnm_detach();
}

// Read from the configuration each round; not known counts as configured.
bool forced_stop_used() {
    static const bool loaded = xmllib_init("mdagent") == 0 && xmllib_load_config() == 0;
    if (!loaded || xmllib_reload_config() != 0) return true;
    int use = 0, size = sizeof use;
    const int r = xmllib_get_value("/root/cluster/forcestop/use", MOXXML_VALUE_INT, &use, &size);
    if (r == MOX_XMLERR_NOTEXIST_PATH) return false;
    return r != 0 || use == 1;
}

bool forced_off(const std::string& peer) {
    const std::string inst = install_path();
    return !inst.empty() && access(mox::fstop_done_mark(inst, peer).c_str(), F_OK) == 0;
}

// The peer's CP active flag for mirror `index`, asked whatever the node manager says: at a
// stop this server's own node manager may be gone already. -1 when it does not answer.
int ask_peer_active(int index, const char* peer) {
    AGENT_REQUEST_CHECK_ACTIVE ask{};
    ask.indexOfNMP = static_cast<int32_t>(htonl(static_cast<uint32_t>(index)));
    AGENT_RESULT_CHECK_ACTIVE answer{};
    if (!JupCallAgent(peer, AGT_REQ_CHECK_ACTIVE, &ask, &answer, sizeof ask, sizeof answer) ||
        answer.header.iStatus != kAgtOk)
        return -1;
    return static_cast<int>(ntohl(static_cast<uint32_t>(answer.result))) != 0 ? 1 : 0;
}

bool peer_online(const std::string& peer) {
    if (shmnm_attach() != 0) return false;
    int status = 0;
    const bool up = shmnm_getnodestat(peer.c_str(), &status) == 0 && status == kOnline;
    shmnm_detach();
    return up;
}

bool tell_left(int index, const char* peer) {
    AGENT_REQUEST_SET_AGENTSTATUS say{};
    say.serverIndex = static_cast<int32_t>(htonl(static_cast<uint32_t>(index)));
    say.setflag = static_cast<int32_t>(htonl(static_cast<uint32_t>(kLeftFlag)));
    say.status = static_cast<int32_t>(htonl(static_cast<uint32_t>(kLeftStatus)));
    AGENT_RESULT_SET_AGENTSTATUS answer{};
    return JupCallAgent(peer, AGT_REQ_SET_AGENT_STATUS, &say, &answer, sizeof say, sizeof answer) &&
           answer.header.iStatus == kAgtOk;
}

bool mark_own_side_behind(int index, const char* alias) {
    PG_NMPINFO info{};
    int code = 0;
    if (!JupGetNmpInfo(index, &info, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "mirror <%s>: JupGetNmpInfo error<0x%x>", alias, code);
        return false;
    }
    PG_CP_FLAG_INFO cp{};
    cp.isDirty = 1;
    if (!TarvosSetFlagToCP(info.nmp_sever_info.cppath, PG_CP_DIRTY_FLAG, &cp, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "mirror <%s>: side not marked behind, error<0x%x>", alias,
                code);
        return false;
    }
    return true;
}

// The driver's word with its request bit: the held writes go on, stamped as the driver's own
// break (the recovery after the peer's return clears it), the switch left as it is.
void let_go(int node, const char* alias, int word, const char* why) {
    int code = 0;
    if (!TarvosSetDriverNMPSyncWordOfFd(node, (word & ~kHeld) | kGo, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "mirror <%s>: held writes not let go (%s): error<0x%x>", alias,
                why, code);
        return;
    }
    AGT_LOG(MOXLOG_LEVEL_WARNING, "mirror <%s>: held writes go on without the peer: %s", alias,
            why);
}

// Both sides active: the peer took the mirror over while this side held its writes. They
// were never acknowledged; failed, they leave this disk as its writers were told, and the
// unmount of this side's deactivation does not wait for them. Which side's data to keep is
// the administrator's choice.
void fail_held(int node, const char* alias, int word) {
    int code = 0;
    if (!TarvosSetDriverNMPSyncWordOfFd(node, (word & ~kHeld) | kFail, &code)) {
        AGT_LOG(MOXLOG_LEVEL_ERROR, "mirror <%s>: held writes not failed: error<0x%x>", alias,
                code);
        return;
    }
    AGT_LOG(MOXLOG_LEVEL_ERROR,
            "mirror <%s>: held writes failed: the peer is active itself, both sides are active",
            alias);
}

}  // namespace

HoldStep hold_step(const HoldView& v) {
    // The peer knows itself behind: whatever this server does next, including its own stop,
    // the peer takes nothing over without these writes.
    if (v.peer_left_behind && v.peer_active <= 0) return HoldStep::release;
    if (v.going_down) return HoldStep::keep;
    if (v.peer_status == kOnline)
        return v.peer_active == 0  ? HoldStep::mark_peer
               : v.peer_active > 0 ? HoldStep::fail
                                   : HoldStep::keep;
    if (v.peer_status != kOffline) return HoldStep::keep;
    if (v.peer_forced_off) return HoldStep::release;
    if (v.forced_stop_used || v.np_pending || !v.reaches_outside) return HoldStep::keep;
    return HoldStep::release;
}

void set_peer_left(int index, bool left) {
    const std::string mark = left_mark(index);
    if (mark.empty()) return;
    std::error_code ec;
    if (!left) {
        std::filesystem::remove(mark, ec);
        return;
    }
    std::filesystem::create_directories(left_dir(), ec);
    cs::UniqueFd fd(open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) AGT_LOG(MOXLOG_LEVEL_ERROR, "mark <%s> not written, errno<%d>", mark.c_str(), errno);
}

void clear_peer_left_marks() {
    const std::string dir = left_dir();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

bool writes_held(int index) {
    const std::string mark = held_mark(index);
    return !mark.empty() && access(mark.c_str(), F_OK) == 0;
}

void leave_behind(const std::string& me) {
    int code = 0;
    PG_ALIAS_INFO aliases{};
    if (!TarvosGetShmALLNmpAliasFromType(MD_TYPE, &aliases, &code)) return;
    for (int i = 0; i < aliases.nmp_count && i < MDFUNC_SHM_MAX_NMP; ++i) {
        const PG_SINGLE_ALIAS_INFO& a = aliases.pg_single_alias[i];
        if (a.local_defined != 1) continue;
        PG_SERVERS_NAMES names{};
        if (!TarvosGetShmServerName(a.nmp_index, &names, &code)) continue;
        const std::string peer = me == names.svname[0] ? names.svname[1] : names.svname[0];
        if (ask_peer_active(a.nmp_index, peer.c_str()) != 1) continue;
        // The mark comes first: once told, the peer writes without this side.
        if (!mark_own_side_behind(a.nmp_index, a.mdalias)) continue;
        if (tell_left(a.nmp_index, peer.c_str()))
            AGT_LOG(MOXLOG_LEVEL_INFO, "mirror <%s>: side marked behind, peer <%s> goes on alone",
                    a.mdalias, peer.c_str());
        else
            AGT_LOG(MOXLOG_LEVEL_WARNING,
                    "mirror <%s>: side marked behind, peer <%s> not told: it holds its writes",
                    a.mdalias, peer.c_str());
    }
}

void open_nodes(HeldNodes& nodes) {
    int code = 0;
    PG_ALIAS_INFO aliases{};
    if (!TarvosGetShmALLNmpAliasFromType(MD_TYPE, &aliases, &code)) return;
    for (int i = 0; i < aliases.nmp_count; ++i) {
        const PG_SINGLE_ALIAS_INFO& a = aliases.pg_single_alias[i];
        if (a.local_defined != 1 || nodes.count(a.nmp_index) != 0) continue;
        char path[1024] = {};
        if (!TarvosGetShmNmpPath(0, a.nmp_index, path, &code)) continue;
        cs::UniqueFd fd(open(path, O_RDWR | O_CLOEXEC));
        if (!fd) {
            static bool told[MDFUNC_SHM_MAX_NMP];  // a line once per mirror, not each round
            bool& once = told[i % MDFUNC_SHM_MAX_NMP];
            if (!once)
                AGT_LOG(MOXLOG_LEVEL_ERROR, "mirror <%s>: node <%s> not opened, errno<%d>",
                        a.mdalias, path, errno);
            once = true;
            continue;
        }
        nodes.emplace(a.nmp_index, std::move(fd));
    }
}

void hold_round(const std::string& me, HeldNodes& nodes) {
    int code = 0;
    PG_ALIAS_INFO aliases{};
    if (!TarvosGetShmALLNmpAliasFromType(MD_TYPE, &aliases, &code)) return;
    for (int i = 0; i < aliases.nmp_count; ++i) {
        const PG_SINGLE_ALIAS_INFO& a = aliases.pg_single_alias[i];
        if (a.local_defined != 1) continue;
        PG_SERVERS_NAMES names{};
        if (!TarvosGetShmServerName(a.nmp_index, &names, &code)) continue;
        const std::string peer = me == names.svname[0] ? names.svname[1] : names.svname[0];
        const bool left = peer_left(a.nmp_index);
        // The peer's agent answering again ends its word: from then on it may be brought
        // up to date, and a later loss of it is a loss like any other.
        if (left && peer_online(peer) && ask_peer_active(a.nmp_index, peer.c_str()) >= 0) {
            set_peer_left(a.nmp_index, false);
            AGT_LOG(MOXLOG_LEVEL_INFO, "mirror <%s>: peer <%s> answers again", a.mdalias,
                    peer.c_str());
            continue;
        }
        const auto node = nodes.find(a.nmp_index);
        int word = 0;
        if (node == nodes.end() ||
            !TarvosGetDriverNMPSyncWordOfFd(node->second.get(), &word, &code))
            continue;
        note_held(a.nmp_index, (word & (kHeld | kWaitsForLink)) != 0);
        if (!(word & kHeld)) continue;
        HoldView v;
        v.peer_left_behind = left;
        v.going_down = going_down();
        read_node_manager(me, peer, v);
        v.forced_stop_used = forced_stop_used();
        v.peer_forced_off = forced_off(peer);
        if (v.peer_status == kOnline && !v.going_down) {
            int active = 0;
            if (mdadmn_peer_active(a.nmp_index, peer.c_str(), &active, &code))
                v.peer_active = active != 0 ? 1 : 0;
        }
        const HoldStep step = hold_step(v);
        char seen[320];
        std::snprintf(seen, sizeof seen,
                      "peer <%s> status<%d> going down<%d> partition resolving<%d> reaching "
                      "out<%d> forced stop<%d> peer forced off<%d> peer active<%d> peer left "
                      "behind<%d>: step<%d>",
                      peer.c_str(), v.peer_status, v.going_down, v.np_pending, v.reaches_outside,
                      v.forced_stop_used, v.peer_forced_off, v.peer_active, v.peer_left_behind,
                      static_cast<int>(step));
        static std::string last[MDFUNC_SHM_MAX_NMP];  // a line when what is seen changes
        std::string& before = last[i % MDFUNC_SHM_MAX_NMP];
        if (before != seen)
            AGT_LOG(MOXLOG_LEVEL_INFO, "mirror <%s> holds writes: %s", a.mdalias, seen);
        before = seen;
        switch (step) {
            case HoldStep::keep:
                break;
            case HoldStep::mark_peer:
                if (mdadmn_mark_peer_stale(a.nmp_index, peer.c_str(), &code))
                    let_go(node->second.get(), a.mdalias, word, "its side is marked stale");
                break;
            case HoldStep::fail:
                fail_held(node->second.get(), a.mdalias, word);
                break;
            case HoldStep::release:
                let_go(node->second.get(), a.mdalias, word,
                       v.peer_left_behind  ? "it stopped cleanly, its side marked behind"
                       : v.peer_forced_off ? "it was forced off"
                                           : "it is down, this server won");
                break;
        }
    }
}

}  // namespace agt
