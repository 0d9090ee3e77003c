// Instructions to the resource monitor: the control daemon writes an instruction into the
// low half of a monitor's word in the resource-management segment (keeping the high half,
// which belongs to the resource monitor), posts the action notice and polls until the
// resource monitor writes 0x8000 back. Single and batch forms check the monitor's state
// first; the per-resource form starts or stops every monitor of a resource unconditionally.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "gmint.h"
#include "moxipc.h"
#include "moxxml.h"
#include "rc.h"
#include "rc_util.h"
#include "shmrm.h"

namespace {

constexpr int kIdle = 0x8000;
constexpr int kBatch = 0x100;
constexpr int kPollMs = 100;

// The busy check and the write of one instruction word are one step, so two threads
// cannot both see the word idle and one instruction be lost.
std::mutex moninst_mutex;

int with_low(int word, int low) {
    return static_cast<int>((static_cast<unsigned>(word) & 0xffff0000U) |
                            (static_cast<unsigned>(low) & 0xffffU));
}

bool idle(int word) {
    return (word & 0xffff) == kIdle;
}

bool rsc_pending(int stat) {
    return stat == 0x10001 || stat == 0x10002;
}

// The monitor's configured target resource, "" when it has none.
std::string monitor_target(const char* type, const char* monname) {
    std::string path = std::string("/root/monitor/") + type + "@" + monname + "/target";
    char target[256] = "";
    int size = sizeof target;
    int ret = xmllib_get_value(path.c_str(), 0, target, &size);
    if (ret != 0) {
        if (ret != 4)
            RCTR(1, "xmllib_get_value(%s) failed(%#x). ignore.", path.c_str(),
                 static_cast<unsigned>(ret));
        return "";
    }
    target[sizeof target - 1] = '\0';
    return target;
}

// Polls the word every 100 ms, at most `polls` times, until the resource monitor answered
// (or, with `stop_on_end`, this server began to stop). Returns the polls made, or -1 when
// the word could not be read.
int wait_reply(const char* type, const char* monname, int polls, bool stop_on_end) {
    int lap = 0;
    while (lap < polls && !(stop_on_end && rc_srv_end != 0)) {
        int word = 0;
        if (int ret = shmrm_getmoninst(type, monname, &word); ret != 0) {
            RCTR(1, "shmrm_getmoninst(ret=%#x type=%s name=%s) failed.", static_cast<unsigned>(ret),
                 type, monname);
            return -1;
        }
        if (idle(word)) break;
        usleep(kPollMs * 1000);
        ++lap;
    }
    return lap;
}

struct MonState {
    char type[32];
    int word;
};

// The checks of the single and batch forms; fills the monitor's type and current word.
int check_instruction(const char* monname, int instruct, bool batch, MonState* st) {
    std::memset(st->type, 0, sizeof st->type);
    if (int ret = shmrm_getmoninfo(st->type, monname); ret != 0) {
        RCTR(1, "shmrm_getmoninfo() failed.");
        return ret;
    }
    if (st->type[0] == '\0') {
        RCTR(1, "%s does not exist.", monname);
        return RC_ERROR_PARAM;
    }
    char rscname[32] = "";
    int rscstat = 0;
    if (int ret = getrsc_from_mon(monname, rscname, &rscstat); ret != 0) {
        RCTR(1, "getrsc_from_mon() failed(%#x).", static_cast<unsigned>(ret));
        return ret;
    }
    const bool has_rsc = rscname[0] != '\0';
    if (has_rsc && rsc_pending(rscstat)) {
        RCTR(1, "%s is [%#x], monitor operation(%d) failed.", rscname,
             static_cast<unsigned>(rscstat), instruct);
        return RC_ERROR_BUSY;
    }
    if (int ret = shmrm_getmoninst(st->type, monname, &st->word); ret != 0) {
        RCTR(1, "shmrm_getmoninst() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    if (!idle(st->word)) {
        RCTR(1, "instruction to %s failed (busy).", monname);
        return RC_ERROR_BUSY;
    }
    int stat = 0;
    if (int ret = shmrm_getmonstat(st->type, monname, &stat); ret != 0) {
        RCTR(1, "shmrm_getmonstat() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    const bool rsc_online = !has_rsc || rscstat == MOX_STATUS_ONLINE;
    switch (instruct) {
        case 16:
            if (stat != 2) {
                RCTR(1,
                     batch ? "%s:not offline, start failed."
                           : "%s is not offline, monitor start operation failed.",
                     monname);
                return RC_ERROR_STATUS;
            }
            if (!rsc_online) {
                RCTR(1,
                     batch ? "corresponding rsc(%s):not online, start failed."
                           : "corresponding resource (%s) is not online, failed.",
                     rscname);
                return RC_ERROR_STATUS;
            }
            break;
        case 17:
            if (stat != 10) {
                RCTR(1,
                     batch ? "%s:not suspend, resume failed."
                           : "%s is not suspend, monitor resume operation failed.",
                     monname);
                return RC_ERROR_STATUS;
            }
            if (!rsc_online) {
                RCTR(1, "corresponding resource (%s) is not online, failed.", rscname);
                return RC_ERROR_STATUS;
            }
            break;
        case 32:
            if (stat != 1 && stat != 3 && stat != 10) {
                RCTR(1, "%s is not running, monitor stop operation failed.", monname);
                return RC_ERROR_STATUS;
            }
            break;
        case 33:
            if (stat != 1 && stat != 3 && stat != 0x10001 && stat != 0x101) {
                RCTR(1,
                     batch ? "%s:not online, suspend failed."
                           : "%s is not online, monitor suspend operation failed.",
                     monname);
                return RC_ERROR_STATUS;
            }
            break;
        case 144:
            if (batch && stat == 0x101) {
                RCTR(1, "%s:online failure, start failed.", monname);
                return RC_ERROR_STATUS;
            }
            break;
        case 160:
            if (batch) {
                int flag = 0;
                if (int ret = shmrm_getmonsimuflag(st->type, monname, &flag); ret != 0) {
                    RCTR(1, "shmrm_getmonsimuflag(%s) failed(%#x).", monname,
                         static_cast<unsigned>(ret));
                } else if (flag == 0) {
                    RCTR(1, "%s:simu not start.", monname);
                    return RC_ERROR_STATUS;
                }
            }
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace

int getrsc_from_mon(const char* monname, char* rscname, int* rscstat) {
    std::memset(rscname, 0, 32);
    char montype[32] = "";
    if (int ret = rc_gmint_chgmontype(monname, montype); ret != 0) return ret;
    std::string target = monitor_target(montype, monname);
    if (target.empty()) return 0;
    std::memcpy(rscname, target.c_str(), std::min<size_t>(target.size(), 31));
    char rsctype[32] = "";
    char grpname[32] = "";
    if (int ret = rc_gmint_chgrsctype(rscname, rsctype, grpname); ret != 0) return ret;
    if (int ret = shmrm_getrscstat(grpname, rsctype, rscname, rscstat); ret != 0) {
        RCTR(1, "shmrm_getrscstat() failed(%#x).", static_cast<unsigned>(ret));
        return ret;
    }
    return 0;
}

int rc_gmint_setmoninstruct(const char* monname, int instruct, unsigned int wait) {
    MonState st{};
    {
        std::lock_guard<std::mutex> lock(moninst_mutex);
        if (int ret = check_instruction(monname, instruct, false, &st); ret != 0) return ret;
        if (int ret = shmrm_setmoninst(st.type, monname, with_low(st.word, instruct)); ret != 0) {
            RCTR(1, "shmrm_setmoninst() failed(%#x).", static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
    }
    if (int ret = sem_set_rcaction(); ret != 0) {
        RCTR(1, "sem_set_rcaction() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_SEM;
    }
    const int polls = static_cast<int>(wait) * 10;
    if (wait == 0) {
        RCTR(4, "no wait RM reply(mon=%s,wait=%d).", monname, polls);
        return 0;
    }
    int lap = wait_reply(st.type, monname, polls, true);
    if (lap < 0) return RC_ERROR_SHM;
    if (lap < polls)
        RCTR(8, "RM reply(mon=%s,wait=%d,lap=%d).", monname, polls, lap);
    else
        RCTR(2, "RM reply timeout(mon=%s,wait=%d,lap=%d).", monname, polls, lap);
    return 0;
}

int rc_gmint_setallmoninst_noact(const char* monname, int instruct) {
    std::lock_guard<std::mutex> lock(moninst_mutex);
    MonState st{};
    if (int ret = check_instruction(monname, instruct, true, &st); ret != 0) return ret;
    if (int ret = shmrm_setmoninst(st.type, monname, with_low(st.word, instruct | kBatch));
        ret != 0) {
        RCTR(1, "shmrm_setmoninst() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    return 0;
}

int rc_gmint_setmoninstruct_of_rsc(const char* rscname, int instruct) {
    int size = 0;
    if (int ret = shmrm_enummon(nullptr, &size); ret != 0) {
        RCTR(1, "shmrm_enummon() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    if (size <= 0) return 0;
    char* block = static_cast<char*>(std::calloc(1, static_cast<size_t>(size) + 2));
    if (block == nullptr) {
        RCTR(1, "malloc(%d) failed(%d).", size, ENOMEM);
        return RC_ERROR_ALLOC;
    }
    std::unique_ptr<char, decltype(&std::free)> owner(block, &std::free);
    if (int ret = shmrm_enummon(block, &size); ret != 0) {
        RCTR(1, "shmrm_enummon() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    for (char* mon = blkstrhead(block); mon != nullptr; mon = blkstrnext(mon)) {
        char montype[32] = "";
        if (int ret = rc_gmint_chgmontype(mon, montype); ret != 0) {
            RCTR(1, "rc_gmint_chgmontype(%s) failed(%#x).", mon, static_cast<unsigned>(ret));
            return ret;
        }
        if (monitor_target(montype, mon) != rscname) continue;
        {
            std::lock_guard<std::mutex> lock(moninst_mutex);
            int word = 0;
            if (int ret = shmrm_getmoninst(montype, mon, &word); ret != 0) {
                RCTR(1, "shmrm_getmoninst() failed(%#x).", static_cast<unsigned>(ret));
                return RC_ERROR_SHM;
            }
            if (int ret = shmrm_setmoninst(montype, mon, with_low(word, instruct)); ret != 0) {
                RCTR(1, "shmrm_setmoninst() failed(%#x).", static_cast<unsigned>(ret));
                return RC_ERROR_SHM;
            }
        }
        if (int ret = sem_set_rcaction(); ret != 0) {
            RCTR(1, "sem_set_rcaction() failed(%#x).", static_cast<unsigned>(ret));
            return RC_ERROR_SEM;
        }
        const int limit =
            rc_srv_end != 0 ? rc_settings()->moninst_srvendto : rc_settings()->moninst_timeout;
        const int polls = limit * 10;
        int lap = wait_reply(montype, mon, polls, false);
        if (lap < 0) return RC_ERROR_SHM;
        if (limit <= 0)
            RCTR(8, "RM reply not wait(mon=%s,wait=%d,lap=%d).", mon, polls, lap);
        else if (lap < polls)
            RCTR(8, "RM reply(mon=%s,wait=%d,lap=%d).", mon, polls, lap);
        else
            RCTR(2, "RM reply timeout(mon=%s,wait=%d,lap=%d).", mon, polls, lap);
    }
    return 0;
}
