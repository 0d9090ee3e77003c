// The error-action queue: final actions that a notice handed back are queued after the
// notice's reply went out, and one thread carries them out in order. Halt and reboot go
// first through an orderly server stop by this server's control daemon, and fall back to
// the final-action control; every other action goes to the final-action control.
//
// The thread sleeps on a condition variable and reads the queue only under its mutex; the
// head node stays queued while its action runs.
#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "actctrl.h"
#include "apicl.h"
#include "cs.h"
#include "cs_worker.h"
#include "moxxml.h"
#include "trnsv.h"

namespace {

// One queued action, held by value so that it outlives the reply buffer it was read from. name is
// NUL-terminated when the node is built, and action holds the converted code, not the number the
// notice carried.
struct TRNSV_ERRACT_INFO {
    char name[32];
    int action;
    int reserv;
};

std::mutex erractmtx;
std::condition_variable erractcond;
std::deque<TRNSV_ERRACT_INFO> ptrnerractinfo;
// Guarded by erractmtx, like the deque. Nothing here sets it back to false, so after a stop the
// queue takes no further actions.
bool gerractstop = false;
cs::Worker gerractthread;

constexpr int kHalt = 0x2000002;
constexpr int kReboot = 0x2000003;

std::string description(int code) {
    switch (code) {
        case kHalt:
            return "Stop the system";
        case kReboot:
            return "Reboot the system";
        case 0x200000b:
            return "Panic by sysrq";
        case 0x200000c:
            return "Reset by keepalive driver";
        case 0x200000d:
            return "Panic by keepalive driver";
        case 0x200000e:
            return "Reset by BMC";
        case 0x200000f:
            return "Power down by BMC";
        case 0x2000010:
            return "Power cycle by BMC";
        case 0x2000011:
            return "NMI sent by BMC";
        case 0x2000012:
            return "IOFencing sent by ACPI";
        default:
            return "Unknown action(" + std::to_string(code) + ")";
    }
}

// The action code of a notice's final-action number; 0 for those that queue nothing.
int action_code(int action) {
    switch (action) {
        case 4:
            return kHalt;
        case 5:
            return kReboot;
        default:
            // Numbers 8 to 15 map in order onto 0x200000b to 0x2000012: action 10 gives 0x200000b
            // + 2 = 0x200000d, the keepalive panic. A code added here also needs its text in
            // description().
            return action >= 8 && action <= 15 ? 0x200000b + (action - 8) : 0;
    }
}

// Runs without erractmtx held, so notices can still be queued during a slow action. After the
// starting event, each path raises exactly one succeeded or failed event.
void carry_out(const TRNSV_ERRACT_INFO& node, bool xml, bool api) {
    const std::string desc = description(node.action);
    const std::string mon(node.name, strnlen(node.name, sizeof node.name));
    TRNSVEVENT2(trnsv_ev::recovery_starting, desc.c_str(), mon.c_str());
    TRNSVLOG(4, "mrw erract(%d) execute.", node.action);
    auto final_action = [&] {
        if (!xml) {
            TRNSVLOG(2, "initialize not complete.(xml=%d, api=%d)", xml, api);
            TRNSVEVENT2(trnsv_ev::recovery_failed, desc.c_str(), mon.c_str());
            return;
        }
        if (int rc = actctrl_main(gtrnsvloghdl, "trnsv", node.action); rc != 0) {
            TRNSVLOG(1, "actctrl_main(%d) failed. (ret=%d)", node.action, rc);
            TRNSVEVENT2(trnsv_ev::recovery_failed, desc.c_str(), mon.c_str());
            return;
        }
        TRNSVLOG(4, "actctrl_main(%d) succeeded.", node.action);
        TRNSVEVENT2(trnsv_ev::recovery_succeeded, desc.c_str(), mon.c_str());
    };
    // A failed server stop is logged but raises no failed event yet, because final_action() still
    // runs and decides the outcome. Without the client API the stop is skipped and the control is
    // called directly.
    if ((node.action == kHalt || node.action == kReboot) && api) {
        const uint32_t opt = node.action == kHalt ? 2 : 3;
        if (int rc = apiclw_srv_stop(gtrnsvrscctrl.hostname, opt); rc == 0) {
            TRNSVLOG(4, "apiclw_srv_stop(%u) succeeded.", opt);
            TRNSVEVENT2(trnsv_ev::recovery_succeeded, desc.c_str(), mon.c_str());
            return;
        } else {
            TRNSVLOG(1, "apiclw_srv_stop(%u) failed. (ret=%#x)", opt, static_cast<unsigned>(rc));
        }
    }
    final_action();
}

// api_ready tells the thread that the client API is initialised already, so it neither initialises
// nor terminates it. The XML library is tried once, and a failure there makes final_action()
// report failure for the actions that reach it.
void erract_main(bool api_ready) {
    const bool xml = trnsv_xml_init() == 0;
    if (!xml) TRNSVLOG(1, "trnsv_xml_init() failed. (ret=%d)", TRNSV_SYSTEM);
    bool api = api_ready;
    for (;;) {
        TRNSV_ERRACT_INFO head{};
        {
            std::unique_lock lock(erractmtx);
            // The condition is tested before sleeping and again after each wake-up, so an action
            // queued before the thread got here is not missed and a spurious wake-up does no harm.
            erractcond.wait(lock, [] { return gerractstop || !ptrnerractinfo.empty(); });
            if (gerractstop) break;
            // Copied out so that the action can run after the lock is gone.
            head = ptrnerractinfo.front();
        }
        // Retried for each action until it succeeds: if it fails for a first reboot, that one goes
        // to the final-action control, and the next action tries again.
        if (!api) {
            if (int rc = apicl_init("trnsv"); rc != 0) {
                TRNSVLOG(1, "apicl_init() failed. (ret=%d)", rc);
            } else {
                TRNSVLOG(4, "apicl_init() succeeded.");
                api = true;
            }
        }
        carry_out(head, xml, api);
        std::lock_guard lock(erractmtx);
        // New nodes go to the back, so the front is still the node just carried out unless a stop
        // cleared the queue.
        if (!ptrnerractinfo.empty()) ptrnerractinfo.pop_front();  // emptied by a stop meanwhile
    }
    // Terminates the API only if this thread initialised it; otherwise it belongs to whoever
    // passed api_ready as true.
    if (api && !api_ready) apicl_term("trnsv");
    if (xml) trnsv_xml_term();
    TRNSVLOG(8, "end - (ret=0)");
}

}  // namespace

void trnsv_erract_start(bool api_ready) {
    if (int rc = gerractthread.start([api_ready](cs::Worker&) { erract_main(api_ready); }); rc != 0)
        TRNSVLOG(1, "trnsv_create_thread() failed. (ret=%d)", rc);
}

// Lets a running action finish: the thread sees the flag at its next wait, and the join blocks
// until then. erractmtx must not be held by the caller.
void trnsv_erract_stop() {
    {
        std::lock_guard lock(erractmtx);
        gerractstop = true;
        ptrnerractinfo.clear();  // queued actions are not carried out at termination
    }
    erractcond.notify_all();
    if (gerractthread.joinable()) gerractthread.join();
}

void trnsv_erract_queue_notice(const void* out, int outsize) {
    if (out == nullptr || outsize < static_cast<int>(sizeof(MOXEXEC_EXNOTICE_OUT_PARAM))) return;
    const auto* res = static_cast<const unsigned char*>(out);
    // The fields are copied out with memcpy, so the reply buffer needs no particular alignment and
    // is left in network byte order.
    auto host32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, res + at, 4);
        return static_cast<int>(ntohl(v));
    };
    const int monnum = host32(0);
    for (int i = 0; i < monnum; ++i) {
        const size_t at = sizeof(MOXEXEC_EXNOTICE_OUT_PARAM) + i * sizeof(TRNSV_MRW_OUT_INFO);
        // The count comes from the reply itself, so the walk ends at the first entry that does not
        // fit whole into outsize. A count of zero or below skips the loop.
        if (at + sizeof(TRNSV_MRW_OUT_INFO) > static_cast<size_t>(outsize)) break;
        const int acttype = host32(at + offsetof(TRNSV_MRW_OUT_INFO, acttype));
        const int action = host32(at + offsetof(TRNSV_MRW_OUT_INFO, action));
        const int result = host32(at + offsetof(TRNSV_MRW_OUT_INFO, result));
        if (acttype != TRANS_ACTTYPE_OTHER || result != TRANS_RES_STAT_FAIL_LATEEXECUTE) continue;
        const int code = action_code(action);
        if (code == 0) continue;
        TRNSV_ERRACT_INFO node{};
        // At most 31 bytes are taken, and the zeroed node supplies the terminator.
        std::memcpy(node.name, res + at, sizeof node.name - 1);
        node.action = code;
        {
            std::lock_guard lock(erractmtx);
            if (gerractstop) return;
            ptrnerractinfo.push_back(node);
        }
        erractcond.notify_all();
    }
}
