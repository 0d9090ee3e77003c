// The plug-in's worker threads, settings readers and segment helpers.
//
// Per resource the manager thread turns each engine event into address, group and total
// statuses, and the Red-report thread stores and notifies a Red status once it has stood
// for the heartbeat time-out, so that a short outage never shows as offline.
#include <cstring>
#include <string>

#include "cs_enum.h"
#include "moxipc.h"
#include "moxxml.h"
#include "pingnp_int.h"
#include "shmnm.h"

namespace pingnp {

// Never destroyed: a host that exits without ResourceDllTerminate leaves worker threads
// that must not meet a destroyed table (or an unjoined thread's destructor).
MainTable& table() {
    // A function-local static is built exactly once, even when several threads make the first call
    // together.
    static MainTable* t = new MainTable;
    return *t;
}

// Overwrites the total, address and group statuses one atomic at a time, so a concurrent reader
// can briefly see a mix of old and new values. Errflg and ErrTick are left alone: a Red set here
// does not start the delayed report that evaluate() arms.
void Resource::set_all(int status) {
    Status = status;
    for (auto& p : PingMgrs) p.Status = status;
    for (auto& g : GroupStatus) g = status;
}

bool Resource::pause() {
    std::unique_lock lock(wait_mutex);
    // The predicate is tested under the lock before the wait begins, so a stop set earlier ends
    // the pause at once and a spurious wake-up does not shorten it. wait_for returns the
    // predicate's value, which is why the result is inverted.
    return !wake.wait_for(lock, std::chrono::seconds(1), [this] { return stop; });
}

int action_kind() {
    int action = 0x2000000;
    char type[32] = "", name[32] = "";
    // Whatever a failed call left in action is discarded; the default matches neither pair of
    // codes below, so a failure answers 0.
    if (shmcm_getaction(&action, type, name) != 0) action = 0x2000000;
    if (action == 0x1000005 || action == 0x2000005) return 1;
    if (action == 0x1000004 || action == 0x2000004) return 2;
    return 0;
}

// A failed store is only logged, so callers go on to notify even if the segment was not updated.
// control_call changes nothing but the wording of the log line.
void store_status(const Resource& r, int value, bool control_call) {
    MainTable& t = table();
    int ret = shmnm_setnprscsvstat("pingnp", r.ResourceName, t.Priority, value);
    if (ret != 0)
        PINGNP_LOG(1,
                   control_call ? "shmnm_setrscsvstat(rsc:%s,svid:%d) failed(ret:%d)"
                                : "shmnm_setnprscsvstat(rsc:%s,svid:%d) failed(ret:%d)",
                   r.ResourceName, t.Priority, ret);
}

// The result is the segment call's own code, with 0 for success; value is to be used only then.
int read_status(const Resource& r, int& value) {
    MainTable& t = table();
    int ret = shmnm_getnprscsvstat("pingnp", r.ResourceName, t.Priority, &value);
    if (ret != 0)
        PINGNP_LOG(1, "shmnm_getnprscsvstat(rsc:%s,nodeid:%d) failed(ret:%d)", r.ResourceName,
                   t.Priority, ret);
    return ret;
}

namespace {

int get_int(const std::string& key, int& value) {
    // The size goes in as the capacity of value and may be written back, hence a local variable
    // rather than a constant.
    int size = sizeof value;
    return xmllib_get_value(key.c_str(), MOXXML_VALUE_INT, &value, &size);
}

// size is taken by value, so an updated length does not reach the caller, who sees only the text
// and the return code.
int get_text(const std::string& key, char* buf, int size) {
    return xmllib_get_value(key.c_str(), MOXXML_VALUE_STRING, buf, &size);
}

// One evaluation after an engine event: addresses, then groups, then the total status.
void evaluate(Resource& r) {
    MainTable& t = table();
    EXPNG_PING_INFO info[kMaxAddrs] = {};
    int ret;
    {
        // Held across the engine call, so that start or stop cannot exchange the handles while the
        // engine is reading the array.
        std::lock_guard lock(r.handles_mutex);
        ret = ExpngGetPingInfo(0, r.PingIndex, r.IpaddrNum, r.szIpIndex, info);
    }
    // The event that led here is already consumed. All statuses stay as they were until the next
    // event brings another evaluation.
    if (ret != 0) {
        PINGNP_LOG(1, "ExpngGetPingInfo() failed. rtn=%d", ret);
        return;
    }
    for (int i = 0; i < r.IpaddrNum; ++i) {
        // Entry i of the answer normally belongs to address i. If the text differs, the address is
        // searched for in the whole list, and an entry that matches none is skipped without
        // touching any status.
        int k = i;
        if (std::strcmp(info[i].IPAddr, r.IpAddr[i]) != 0) {
            PINGNP_LOG(2, "IP addr unmatch! my=%s recv=%s index=%d", r.IpAddr[i], info[i].IPAddr,
                       i);
            for (k = 0; k < r.IpaddrNum && std::strcmp(info[i].IPAddr, r.IpAddr[k]) != 0; ++k) {
            }
            if (k == r.IpaddrNum) {
                PINGNP_LOG(1, "IP addr not found!");
                continue;
            }
        }
        PingMgr& p = r.PingMgrs[k];
        p.dwTickCount = info[i].TickCount;
        p.dwFailCount = info[i].FailCount;
        unsigned count = static_cast<unsigned>(r.Count);
        // The limit itself counts as Red: with Count 3, fail counts 0 to 2 are Green and 3 is Red.
        // Testing the old status as well means that only a change is logged.
        if (p.Status == kGreen && info[i].FailCount >= count) {
            p.Status = kRed;
            PINGNP_LOG(2, "IP addr status changed(Green->Red).ipaddr=%s index=%d", r.IpAddr[k], k);
        } else if (p.Status == kRed && info[i].FailCount < count) {
            p.Status = kGreen;
            PINGNP_LOG(4, "IP addr status changed(Red->Green).ipaddr=%s index=%d", r.IpAddr[k], k);
        }
    }
    bool any_red_group = false;
    // Group masks are filled from index 0 without gaps, so a zero mask ends the list.
    for (int g = 0; g < r.GroupNum && r.GroupNo[g] != 0; ++g) {
        bool all_red = true;
        std::string members;
        int listed = 0;
        for (int k = 0; k < r.IpaddrNum; ++k) {
            // Bit k of the mask stands for IpAddr[k]: a mask of 5 selects addresses 0 and 2. One
            // Green member is enough to keep the group Green.
            if (!(r.GroupNo[g] & (1u << k))) continue;
            if (r.PingMgrs[k].Status == kGreen) all_red = false;
            // The log text names the first three members and then adds "..." once, however many
            // follow.
            if (listed < 3) members += (listed ? "," : "") + std::string(r.IpAddr[k]);
            if (listed == 3) members += "...";
            ++listed;
        }
        if (r.GroupStatus[g] == kGreen && all_red) {
            r.GroupStatus[g] = kRed;
            PINGNP_LOG(2, "Group no status changed(Green->Red).groupno=%d ipaddr=%s", g + 1,
                       members.c_str());
        } else if (r.GroupStatus[g] == kRed && !all_red) {
            r.GroupStatus[g] = kGreen;
            PINGNP_LOG(4, "Group no status changed(Red->Green).groupno=%d ipaddr=%s", g + 1,
                       members.c_str());
        }
        // One Red group makes the total Red, while a group needs all its members Red. Redundant
        // addresses therefore belong in one group and independently required ones in separate
        // groups.
        any_red_group |= r.GroupStatus[g] == kRed;
    }
    if (r.Status == kGreen && any_red_group) {
        PINGNP_LOG(2, "Total ping status changed(Green->Red).rsc=%s", r.ResourceName);
        // The tick must be set before the flag. ShmerrsetThread tests Errflg first and then reads
        // ErrTick, so the other order could measure the new outage from an old tick and report it
        // too early.
        r.ErrTick = xmllib_times(nullptr);
        r.Errflg = 1;
        r.Status = kRed;
    } else if (r.Status == kRed && !any_red_group) {
        PINGNP_LOG(4, "Total ping status changed(Red->Green).rsc=%s", r.ResourceName);
        // Recovery is stored and notified at once, unlike Red. Clearing Errflg cancels a report
        // still pending, so an outage shorter than the heartbeat time-out produces no Red notice.
        r.Status = kGreen;
        r.Errflg = 0;
        store_status(r, 1);
        PINGNP_LOG(4, "NotifyStatus call.(rsc:%s)", r.ResourceName);
        if (t.Func.lpNotifyStatus)
            t.Func.lpNotifyStatus(NM_NOTIFY_MODULE_NP, r.ResourceName, NM_STATUS_NORMAL);
    }
}

void NppngMgrThread(Resource* r) {
    PINGNP_LOG(4, "NppngMgr() thread starting...RscName=%s", r->ResourceName);
    for (;;) {
        {
            // Needed besides the test in pause(): while events keep arriving the loop never
            // pauses, and a stop would otherwise go unnoticed.
            std::lock_guard lock(r->wait_mutex);
            if (r->stop) break;
        }
        // A successful check takes one unit, so each event leads to one evaluation. Without a
        // semaphore or a unit the thread sleeps up to a second, which is also the longest delay
        // before a new event is seen.
        if (r->hExpng == 0 || sem_priv_check(r->hExpng, 0) != 0) {
            if (!r->pause()) break;
            continue;
        }
        evaluate(*r);
    }
    PINGNP_LOG(4, "NppngMgrThread() exit");
}

void ShmerrsetThread(Resource* r) {
    MainTable& t = table();
    PINGNP_LOG(4, "ShmerrsetThread() thread starting...rscname=%s", r->ResourceName);
    // The pause comes first, so the flag is examined about once a second and a stop ends the
    // thread without a last report.
    while (r->pause()) {
        if (!r->Errflg) continue;
        clock_t red_for = xmllib_times(nullptr) - r->ErrTick.load();
        // Both sides are whole seconds, rounded down. With clock 100 and HbTimeout 30000, 2999
        // ticks give 29 and wait on, while 3000 give 30 and go further.
        if (static_cast<long>(red_for) / t.clock < t.HbTimeout / 1000) continue;
        int stored = 0;
        // A failed read never hides Red: the report goes out.
        if (read_status(*r, stored) == 0 && stored == 2) continue;
        // Cleared before the report, so that one outage is reported once; evaluate() sets it again
        // at the next change from Green to Red.
        r->Errflg = 0;
        store_status(*r, 2);
        PINGNP_LOG(4, "NotifyStatus call.(rsc:%s)", r->ResourceName);
        if (t.Func.lpNotifyStatus)
            t.Func.lpNotifyStatus(NM_NOTIFY_MODULE_NP, r->ResourceName, NM_STATUS_ERROR);
    }
    PINGNP_LOG(4, "ShmerrsetThread() exit");
}

}  // namespace

// Both threads keep a plain pointer to r, which must stay in place until stop_workers has joined
// them. The stop flag is not cleared here: if it is still set, both threads end at their first
// test.
void start_workers(Resource& r) {
    r.hNppngMgrThread = std::thread(NppngMgrThread, &r);
    PINGNP_LOG(4, "NppngMgrThread thread initialized");
    r.hShmerrsetThread = std::thread(ShmerrsetThread, &r);
    PINGNP_LOG(4, "ShmerrsetThread thread initialized");
}

// Blocks until both threads have ended, including an evaluation or callback in progress. The
// caller must not hold handles_mutex, which evaluate() may be waiting for. The joinable tests
// allow a call when the workers were never started or are already joined.
void stop_workers(Resource& r) {
    {
        std::lock_guard lock(r.wait_mutex);
        r.stop = true;
        r.wake.notify_all();
    }
    if (r.hShmerrsetThread.joinable()) r.hShmerrsetThread.join();
    if (r.hNppngMgrThread.joinable()) r.hNppngMgrThread.join();
    PINGNP_LOG(8, "worker threads of %s joined", r.ResourceName);
}

// Reads this server's priority and the heartbeat time-out. Once the configuration is loaded, each
// way out unloads it again. The results tell the failures apart: 9 for loading, 10 for the server
// list, 52 for a server not listed, 11 for a value and 12 for the policy.
int ConfigLoad(MainTable& t) {
    if (xmllib_load_config() != 0) {
        PINGNP_LOG(1, "xmllib_load_config() failed.");
        return 9;
    }
    int size = 0;
    // Called without a buffer just to learn the size, so 3 with a positive size is a good answer
    // here and not an error.
    int ret = xmllib_enum_value("/root/server", nullptr, &size);
    if (ret == 4 || (ret == 3 && size <= 0)) {
        PINGNP_LOG(1, "no node?");
        xmllib_unload_config();
        return 10;
    }
    if (ret != 3 && ret != 0) {
        PINGNP_LOG(1, "xmllib_enum_value(%s) failed(ret:%d)", "/root/server", ret);
        xmllib_unload_config();
        return 10;
    }
    std::vector<char> names;
    if (cs::read_enumeration("/root/server", &names, &size) != 0) {
        xmllib_unload_config();
        return 10;
    }
    bool found = false;
    // Entries have a fixed length, so the walk goes by that step and ignores an incomplete one at
    // the end. The bounded compare does not run past an entry that fills its slot.
    for (size_t at = 0; at + MOXXML_ENUM_ENTRY_LEN <= static_cast<size_t>(size);
         at += MOXXML_ENUM_ENTRY_LEN)
        found |= std::strncmp(&names[at], t.ServerName, MOXXML_ENUM_ENTRY_LEN) == 0;
    if (!found) {
        PINGNP_LOG(1, "Not found server.");
        xmllib_unload_config();
        return 52;
    }
    std::string key = std::string("/root/server@") + t.ServerName + "/priority";
    if ((ret = get_int(key, t.Priority)) != 0) {
        xmllib_unload_config();
        PINGNP_LOG(1, "xmllib_get_value(%s) failed(ret:%d)", key.c_str(), ret);
        return 11;
    }
    if ((ret = xmllib_load_policy("nm")) != 0) {
        xmllib_unload_config();
        PINGNP_LOG(1, "xmllib_load_policy(nm) failed(ret:%d)", ret);
        return 12;
    }
    ret = get_int("/root/cluster/heartbeat/timeout", t.HbTimeout);
    // Both are unloaded before ret is examined, so success and failure share one release.
    xmllib_unload_policy("nm");
    xmllib_unload_config();
    if (ret != 0) {
        PINGNP_LOG(1, "xmllib_get_value(%s) failed(ret:%d)", "/root/cluster/heartbeat/timeout",
                   ret);
        return 11;
    }
    PINGNP_LOG(4, "Server:%s Pri:%d HBTO:%d ", t.ServerName, t.Priority, t.HbTimeout);
    return 0;
}

// Expects a freshly constructed record: addresses, masks and GroupNum are added to what is there,
// never reset. A failure part way leaves the fields read so far in place.
int ConfigLoadResource(MainTable& t, Resource& r) {
    int ret = xmllib_load_policy("pingnp");
    if (ret != 0) {
        PINGNP_LOG(1, "xmllib_load_policy() failed(ret:%d)", ret);
        return 12;
    }
    if ((ret = xmllib_load_config()) != 0) {
        PINGNP_LOG(1, "xmllib_load_config() failed(ret:%d)", ret);
        xmllib_unload_policy("pingnp");
        return 9;
    }
    // Used for each return once both files are loaded. A failed unload is only logged and does not
    // replace the code.
    auto done = [](int code) {
        if (xmllib_unload_config() != 0) PINGNP_LOG(2, "xmllib_unload_config() failed.");
        if (xmllib_unload_policy("pingnp") != 0) PINGNP_LOG(2, "xmllib_unload_policy() failed.");
        return code;
    };
    std::string base = std::string("/root/networkpartition/pingnp@") + r.ResourceName;
    char device[256] = "", info[256] = "";
    std::string key = base + "/device";
    if ((ret = get_text(key, device, sizeof device)) != 0) {
        PINGNP_LOG(1, "xmllib_get_value(%s) failed(ret:%d)", key.c_str(), ret);
        return done(11);
    }
    // The resource names a device, and this server's entry for that device must hold a non-empty
    // info; its text is not used further.
    key = std::string("/root/server@") + t.ServerName + "/device@" + device + "/info";
    if ((ret = get_text(key, info, sizeof info)) != 0) {
        PINGNP_LOG(1, "xmllib_get_value(%s) failed(ret:%d)", key.c_str(), ret);
        return done(11);
    }
    if (info[0] == '\0') {
        PINGNP_LOG(1, "info nothing(%s) failed(ret:%d)", key.c_str(), ret);
        return done(4);
    }
    for (auto [name, field] : {std::pair{"/interval", &r.PollingTime},
                               std::pair{"/timeout", &r.Timeout}, std::pair{"/count", &r.Count}}) {
        key = base + name;
        if ((ret = get_int(key, *field)) != 0) {
            PINGNP_LOG(1, "xmllib_get_value(%s) failed(ret:%d)", key.c_str(), ret);
            return done(11);
        }
    }
    PINGNP_LOG(4, "Rsc:%s interval:%d timeout:%d count:%d", r.ResourceName, r.PollingTime,
               r.Timeout, r.Count);
    for (int g = 0; g < kMaxGroups; ++g) {
        int entries = 0;
        for (int j = 0; j < kMaxList; ++j) {
            char addr[EXPNG_IPADDR_LEN] = "";
            key = base + "/grp@" + std::to_string(g) + "/list@" + std::to_string(j) + "/ip";
            if ((ret = get_text(key, addr, sizeof addr)) != 0) {
                PINGNP_LOG(4, "xmllib_get_value(%s) failed(ret:%d)", key.c_str(), ret);
                break;
            }
            // An address has one slot however many groups name it. Groups {A,B} and {B,C} give the
            // list A, B, C with masks 3 and 6, so B is pinged once and counts in both.
            int k = 0;
            while (k < r.IpaddrNum && std::strcmp(r.IpAddr[k], addr) != 0) ++k;
            if (k < r.IpaddrNum) {
                PINGNP_LOG(4, "Group:%d ipaddr=%s double", g, addr);
            } else if (r.IpaddrNum == kMaxAddrs) {
                // The record holds 16 distinct addresses; more would overflow it.
                PINGNP_LOG(1, "Group:%d ipaddr=%s ignored: more than %d addresses", g, addr,
                           kMaxAddrs);
                continue;
            } else {
                std::memcpy(r.IpAddr[k], addr, sizeof addr);
                r.IpaddrNum++;
                PINGNP_LOG(4, "Group:%d ipaddr=%s", g, addr);
            }
            r.GroupNo[g] |= 1u << k;
            ++entries;
        }
        // Numbering must be contiguous: the first group without a usable entry ends the search,
        // and later groups are not read. In the same way a gap in a list ends that list.
        if (entries == 0) break;
        r.GroupNum++;
    }
    if (r.GroupNum == 0) {
        PINGNP_LOG(1, "config nothing.");
        return done(4);
    }
    return done(0);
}

}  // namespace pingnp
