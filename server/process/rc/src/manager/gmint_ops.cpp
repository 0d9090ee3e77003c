// Group and resource operations: "mine" checks, marks and registers a worker here and
// starts it; "other" sends one talk order to the server that must act; "kick" runs one
// of them in a thread of its own so that a caller walking many groups never waits. The
// group operation lock makes the busy check and the registration one step. A thread no
// caller waits for is owned here and joined before the daemon releases what it uses.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "api.h"
#include "cs_text.h"
#include "enterevt.h"
#include "gmint.h"
#include "gmthrd.h"
#include "rc.h"
#include "rc_side.h"
#include "rc_util.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

// Holds rc_grpint_grp_op_mutex for a "mine" function when it took it itself.
class OpLock {
  public:
    explicit OpLock(bool own) : own_(own) {
        if (own_) rc_grpint_grp_op_mutex.lock();
        held_ = own_;
    }
    ~OpLock() { unlock(); }
    void unlock() {
        if (held_) rc_grpint_grp_op_mutex.unlock();
        held_ = false;
    }
    void lock() {
        if (own_ && !held_) rc_grpint_grp_op_mutex.lock();
        held_ = own_;
    }

  private:
    bool own_, held_ = false;
};

// The server whose fast heartbeat time-out is being handled, or empty.
std::string fast_hbto_server() {
    const int slots = std::min(g_envblk_ex.maxnode, 32);
    for (int i = 0; i < slots; ++i)
        if (g_fasthbtoapi.excludesvrname[i][0] != '\0')
            return std::string(g_fasthbtoapi.excludesvrname[i],
                               strnlen(g_fasthbtoapi.excludesvrname[i], 256));
    return {};
}

// Polls every 100 ms until the group has no worker; false when `polls` ran out. The lock
// is released around each sleep so that a finishing worker can release its record.
bool wait_idle(const char* grpname, int polls, OpLock& lock) {
    if (rc_thinfo_get(grpname) == nullptr) return true;
    RCTR(2, "group(%s) busy. retry.", grpname);
    for (int i = 0; i < polls; ++i) {
        lock.unlock();
        rc_sleep_ms(100);
        lock.lock();
        if (rc_thinfo_get(grpname) == nullptr) return true;
    }
    return false;
}

// Threads started with no caller to join them: a group worker, a kick, a talk order.
std::mutex owned_mutex;
std::vector<pthread_t> owned;

// `joinable` says whether the caller joins the thread; otherwise it is owned here.
int create_worker(pthread_t* th, void* (*fn)(void*), void* arg, bool joinable) {
    pthread_attr_t attr;
    if (int ret = pthread_attr_init(&attr); ret != 0) {
        RCTR(1, "pthread_attr_init() failed(%d).", ret);
        return RC_ERROR_PTHREAD;
    }
    int ret = rc_pthread_create(th, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    if (ret != 0) {
        RCTR(1, "rc_pthread_create() failed(%d).", ret);
        return RC_ERROR_PTHREAD;
    }
    if (!joinable) rc_gmint_adopt(*th);
    return 0;
}

int activity(int hi, const char* grpname, int* grpstat, char* srv) {
    return hi == 1 ? rc_gmint_checkgrp_hi(grpname, grpstat, srv)
                   : rc_gmint_checkgrp_lo(grpname, grpstat, srv);
}

const char* activity_name(int hi) {
    return hi == 1 ? "rc_gmint_checkgrp_hi" : "rc_gmint_checkgrp_lo";
}

int set_grpenv(const char* grpname, int env) {
    if (int ret = shmrm_setgrpenv(grpname, env); ret != 0) {
        RCTR(1, "shmrm_setgrpenv() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    return 0;
}

// Keeps the current environment word but takes the cause and migration bits of `grpenv`.
int merge_grpenv(const char* grpname, int grpenv) {
    int env = 0;
    if (int ret = shmrm_getgrpenv(grpname, &env); ret != 0) {
        RCTR(1, "shmrm_getgrpenv() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    return set_grpenv(grpname, (env & ~0x30f0) | (grpenv & 0x30f0));
}

int new_record(THINFO** info, const char* grpname, const char* rscname) {
    if (int ret = rc_thinfo_new(info); ret != 0) return ret;
    cs::copy_field((*info)->grpname, grpname);
    if (rscname != nullptr) cs::copy_field((*info)->rscname, rscname);
    return 0;
}

// Status and server id of a resource on entry of a resource operation.
int note_resource(THINFO* info, const char* grpname, const char* rscname) {
    char type[32] = "";
    char grp[32] = "";
    rc_gmint_chgrsctype(rscname, type, grp);
    if (int ret = shmrm_getrscsv(grpname, type, rscname, &info->oldrscsvpri); ret != 0) {
        RCTR(1, "shmrm_getrscsv(%s) failed(%#x).", rscname, static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    if (int ret = shmrm_getrscstat(grpname, type, rscname, &info->oldrscstat); ret != 0) {
        RCTR(1, "shmrm_getrscstat(%s) failed(%#x).", rscname, static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    return 0;
}

void* result_of(int r) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(r));
}

}  // namespace

void rc_gmint_adopt(pthread_t th) {
    std::lock_guard<std::mutex> hold(owned_mutex);
    // Those that have ended are joined now, so the list stays as long as the work in hand.
    std::erase_if(owned, [](pthread_t t) { return pthread_tryjoin_np(t, nullptr) == 0; });
    owned.push_back(th);
}

void rc_gmint_owned_join(void) {
    // A kick being joined may start a group worker: taken again until none is left.
    for (;;) {
        std::vector<pthread_t> left;
        {
            std::lock_guard<std::mutex> hold(owned_mutex);
            left.swap(owned);
        }
        if (left.empty()) return;
        RCTR(4, "waiting for %d worker(s).", static_cast<int>(left.size()));
        for (pthread_t t : left)
            if (int ret = pthread_join(t, nullptr); ret != 0)
                RCTR(1, "pthread_join() failed(%d).", ret);
    }
}

int rc_gmint_join(pthread_t th) {
    void* res = nullptr;
    if (int ret = pthread_join(th, &res); ret != 0) {
        RCTR(1, "pthread_join() failed(%d).", ret);
        return RC_ERROR_PTHREAD;
    }
    return static_cast<int>(reinterpret_cast<intptr_t>(res));
}

int rc_gmint_strtgrpmine(const char* grpname, int grpenv, int svdn, int hi, pthread_t* pth,
                         int block, int bskip) {
    OpLock lock(block == 1);
    if (rc_srv_end != 0) {
        RCTR(2, "shutdown in progress.");
        return RC_ERROR_DEST;
    }
    const std::string fast = fast_hbto_server();
    int polls = svdn == 1       ? rc_settings()->fo_timeout * 10
                : !fast.empty() ? rc_settings()->hb_timeout / 1000 * 10
                                : 10;
    if (!wait_idle(grpname, polls, lock)) {
        RCTR(2, "group(%s) busy. retry over.", grpname);
        return RC_ERROR_BUSY;
    }
    RCTR(4, "group(%s) idle.", grpname);
    int grpstat = 1;
    char where[256] = "";
    if (!fast.empty()) {
        int ret = shmrm_getgrpsv(grpname, where);
        if (ret != 0)
            RCTR(1, "shmrm_getgrpsrv() failed(%d).", ret);
        else
            RCTR(1, "shmrm_getgrpsrv(grpname=%s,srvname[%d]=%s) (ret=%d).", grpname,
                 static_cast<int>(std::strlen(where)), where, ret);
        RCTR(4, "dup chek skipped.(now fasthbto api is running.. from %s.)", fast.c_str());
    } else {
        if (int ret = activity(hi, grpname, &grpstat, where); ret != 0) return ret;
        if (grpstat == 0 && std::strcmp(where, rc_localsrvname) != 0) {
            lock.unlock();
            RCTR(2, "%s(%s) denied, because %s is online now.", activity_name(hi), grpname, where);
            RCTR(4, "rc_setgrpsrv(%s,%s)", grpname, where);
            rc_gmint_setgrpsrv(grpname, where);
            return RC_ERROR_OTHER;
        }
        if (grpstat == 0) {
            int stat = 0;
            if (int ret = shmrm_getgrpstat(grpname, &stat); ret != 0) {
                RCTR(1, "shmrm_getgrpstat(%s) failed(%#x).", grpname, static_cast<unsigned>(ret));
                return RC_ERROR_SHM;
            }
            if (stat != MOX_STATUS_ERROR) {
                RCTR(2, "%s(%s) denied.", activity_name(hi), grpname);
                return RC_ERROR_OTHER;
            }
        }
    }
    rc_gmint_checkgrp_csv();
    if (int ret = rc_gmint_checkgrp_exc(grpname); ret != 0) return ret;
    if (int ret = set_grpenv(grpname, grpenv & 0x3f03); ret != 0) return ret;
    THINFO* info = nullptr;
    if (int ret = new_record(&info, grpname, nullptr); ret != 0) return ret;
    std::memcpy(info->srvname, where, sizeof where);
    info->bskip = bskip;
    int saved = 0;
    bool marked = false;
    if (!fast.empty()) {
        RCTR(4, "dup chek skipped.(now fasthbto api is running.. from %s.)", fast.c_str());
    } else {
        int ret = shmrm_getgrpstat(grpname, &saved);
        if (ret == 0) {
            ret = shmrm_setgrpstat(grpname, MOX_STATUS_ONLINE_PENDING);
            if (ret != 0) RCTR(1, "shmrm_setgrpstat() failed(%#x).", static_cast<unsigned>(ret));
        }
        if (ret != 0) {
            std::free(info);
            return RC_ERROR_SHM;
        }
        marked = true;
        char again[256] = "";
        ret = activity(hi, grpname, &grpstat, again);
        if (ret == 0 && grpstat == 0 && std::strcmp(again, rc_localsrvname) != 0) {
            RCTR(2, "%s(%s) denied, because %s is online now.", activity_name(hi), grpname, again);
            ret = RC_ERROR_OTHER;
        }
        if (ret != 0) {
            shmrm_setgrpstat(grpname, saved);
            std::free(info);
            return ret;
        }
    }
    if (svdn == 1) RCEVT(rc_ev::group_failing_over, grpname);
    RCEVT(rc_ev::group_starting, grpname);
    pthread_t th{};
    if (int ret =
            create_worker(&th, svdn == 1 ? rc_gmthrd_fovrgrp_thread : rc_gmthrd_strtgrp_thread,
                          info, pth != nullptr);
        ret != 0) {
        if (marked) shmrm_setgrpstat(grpname, saved);
        std::free(info);
        return ret;
    }
    info->th = th;
    rc_thinfo_add(info);
    lock.unlock();
    if (pth != nullptr) *pth = th;
    return 0;
}

int rc_gmint_strtrscmine(const char* grpname, const char* rscname, int grpenv, int hi,
                         pthread_t* pth) {
    std::lock_guard<std::mutex> lock(rc_grpint_grp_op_mutex);
    if (rc_thinfo_get(grpname) != nullptr) {
        RCTR(2, "group(%s) busy.", grpname);
        return RC_ERROR_BUSY;
    }
    char type[32] = "";
    char grp[32] = "";
    rc_gmint_chgrsctype(rscname, type, grp);
    int rscstat = 0;
    if (int ret = shmrm_getrscstat(grpname, type, rscname, &rscstat); ret != 0) {
        RCTR(1, "shmrm_getrscstat() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    if (rscstat == MOX_STATUS_ONLINE) {
        RCTR(1, "%s is already started on this node, failed.", rscname);
        return RC_ERROR_ONLINELOCALNOW;
    }
    int grpstat = 1;
    char where[256] = "";
    if (int ret = rc_gmint_checkgrp_lo(grpname, &grpstat, where); ret != 0) return ret;
    if (grpstat == 0 && std::strcmp(where, rc_localsrvname) != 0) {
        RCTR(2, "rc_gmint_checkgrp_lo(%s) denied.", grpname);
        return RC_ERROR_OTHER;
    }
    rc_gmint_checkgrp_csv();
    if (int ret = set_grpenv(grpname, grpenv & 0x3f03); ret != 0) return ret;
    THINFO* info = nullptr;
    if (int ret = new_record(&info, grpname, rscname); ret != 0) return ret;
    info->grpenv = grpenv;
    if (int ret = note_resource(info, grpname, rscname); ret != 0) {
        std::free(info);
        return ret;
    }
    int saved = 0;
    int ret = shmrm_getgrpstat(grpname, &saved);
    if (ret != 0) {
        RCTR(1, "shmrm_getgrpstat() failed(%#x).", static_cast<unsigned>(ret));
    } else if (grpstat == 1 && (ret = shmrm_setgrpstat(grpname, MOX_STATUS_ONLINE_PENDING)) != 0) {
        RCTR(1, "shmrm_setgrpstat() failed(%#x).", static_cast<unsigned>(ret));
    }
    if (ret != 0) {
        std::free(info);
        return RC_ERROR_SHM;
    }
    char again[256] = "";
    ret = activity(hi, grpname, &grpstat, again);
    if (ret == 0 && grpstat == 0 && std::strcmp(again, rc_localsrvname) != 0) {
        RCTR(2, "%s(%s) denied, because %s is online now.", activity_name(hi), grpname, again);
        ret = RC_ERROR_OTHER;
    }
    if (ret != 0) {
        shmrm_setgrpstat(grpname, saved);
        std::free(info);
        return ret;
    }
    RCEVT(rc_ev::resource_alone_starting, rscname);
    pthread_t th{};
    if ((ret = create_worker(&th, rc_gmthrd_strtgrp_thread, info, pth != nullptr)) != 0) {
        shmrm_setrscstat(grpname, type, rscname, rscstat);
        shmrm_setgrpstat(grpname, saved);
        std::free(info);
        return ret;
    }
    info->th = th;
    rc_thinfo_add(info);
    if (pth != nullptr) *pth = th;
    return 0;
}

int rc_gmint_stopgrpmine(const char* grpname, int grpenv, pthread_t* pth) {
    OpLock lock(true);
    if (rc_thinfo_get(grpname) != nullptr) {
        const bool unlimited = rc_shutdown_mode == 1 || (grpenv & 0x4) != 0;
        if (unlimited) {
            RCTR(2, "group(%s) busy, retry(mode:infinite)", grpname);
        } else {
            RCTR(2, "group(%s) busy. retry.", grpname);
            RCTR(4, "env : 0x%08x", static_cast<unsigned>(grpenv));
        }
        for (int i = 0; rc_thinfo_get(grpname) != nullptr; ++i) {
            if (!unlimited && i >= 10) {
                RCTR(2, "group(%s) busy. retry over.", grpname);
                return RC_ERROR_BUSY;
            }
            lock.unlock();
            rc_sleep_ms(100);
            if (unlimited) {
                int flag = -1;
                char dest[256] = "";
                int stat = 0;
                if (int ret = shmrm_getgrpflag(grpname, &flag); ret != 0) {
                    RCTR(1, "shmrm_getgrpflag(%s) failed(%#x).", grpname,
                         static_cast<unsigned>(ret));
                } else if (flag < 0) {
                    RCTR(8, "not set grpflag(%d). ignore", flag);
                } else if (int r = rc_gmint_chgsrvname(flag, dest); r != 0) {
                    RCTR(1, "rc_gmint_chgsrvname(%d) failed(%#x).", flag, static_cast<unsigned>(r));
                } else if (int r2 = shmnm_getnodestat(dest, &stat); r2 != 0) {
                    RCTR(1, "shmnm_getnodestat(%s) failed(%#x).", dest, static_cast<unsigned>(r2));
                } else if (stat != 1) {
                    RCTR(2, "CANCEL: destsv(%s) not ONLINE", dest);
                    return RC_ERROR_OTHER;
                }
            }
            lock.lock();
        }
    }
    RCTR(4, "group(%s) idle.", grpname);
    int grpstat = 1;
    char where[256] = "";
    if (int ret = rc_gmint_checkgrp_lo(grpname, &grpstat, where); ret != 0) return ret;
    if (grpstat != 0 || std::strcmp(where, rc_localsrvname) != 0) {
        RCTR(2, "rc_gmint_checkgrp_lo(%s) denied.", grpname);
        return RC_ERROR_OTHER;
    }
    if (int ret = merge_grpenv(grpname, grpenv); ret != 0) return ret;
    THINFO* info = nullptr;
    if (int ret = new_record(&info, grpname, nullptr); ret != 0) return ret;
    info->grpenv = grpenv;
    int saved = 0;
    if (int ret = shmrm_getgrpstat(grpname, &saved); ret != 0) {
        RCTR(1, "shmrm_getgrpstat(%s) failed(%#x).", grpname, static_cast<unsigned>(ret));
        std::free(info);
        return RC_ERROR_SHM;
    }
    if (int ret = shmrm_setgrpstat(grpname, MOX_STATUS_OFFLINE_PENDING); ret != 0) {
        RCTR(1, "shmrm_setgrpstat() failed(%#x).", static_cast<unsigned>(ret));
        std::free(info);
        return RC_ERROR_SHM;
    }
    RCEVT(rc_ev::group_stopping, grpname);
    pthread_t th{};
    if (int ret = create_worker(&th, rc_gmthrd_stopgrp_thread, info, pth != nullptr); ret != 0) {
        shmrm_setgrpstat(grpname, saved);
        std::free(info);
        return ret;
    }
    info->th = th;
    rc_thinfo_add(info);
    lock.unlock();
    if (pth != nullptr) *pth = th;
    return 0;
}

int rc_gmint_stoprscmine(const char* grpname, const char* rscname, int grpenv, pthread_t* pth) {
    std::lock_guard<std::mutex> lock(rc_grpint_grp_op_mutex);
    if (rc_thinfo_get(grpname) != nullptr) {
        RCTR(2, "group(%s) busy.", grpname);
        return RC_ERROR_BUSY;
    }
    char type[32] = "";
    char grp[32] = "";
    rc_gmint_chgrsctype(rscname, type, grp);
    int rscstat = 0;
    if (int ret = shmrm_getrscstat(grpname, type, rscname, &rscstat); ret != 0) {
        RCTR(1, "shmrm_getrscstat() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    if (rscstat == MOX_STATUS_OFFLINE) {
        RCTR(2, "the resource is already deactivated, failed");
        return RC_ERROR_OFFLINENOW;
    }
    int grpstat = 1;
    char where[256] = "";
    if (int ret = rc_gmint_checkgrp_lo(grpname, &grpstat, where); ret != 0) return ret;
    if (grpstat != 0 || std::strcmp(where, rc_localsrvname) != 0) {
        RCTR(2, "rc_gmint_checkgrp_lo(%s) denied(grp not active).", grpname);
        return RC_ERROR_OTHER;
    }
    if (int ret = merge_grpenv(grpname, grpenv); ret != 0) return ret;
    THINFO* info = nullptr;
    if (int ret = new_record(&info, grpname, rscname); ret != 0) return ret;
    info->grpenv = grpenv;
    if (int ret = note_resource(info, grpname, rscname); ret != 0) {
        std::free(info);
        return ret;
    }
    RCEVT(rc_ev::resource_alone_stopping, rscname);
    pthread_t th{};
    if (int ret = create_worker(&th, rc_gmthrd_stopgrp_thread, info, pth != nullptr); ret != 0) {
        std::free(info);
        return ret;
    }
    info->th = th;
    rc_thinfo_add(info);
    if (pth != nullptr) *pth = th;
    return 0;
}

int rc_gmint_movegrpmine(const char* grpname, int grpenv, pthread_t* pth) {
    int here = -1;
    if (rc_gmint_chgsrvid(rc_localsrvname, &here) != 0) return RC_ERROR_SHM;
    std::lock_guard<std::mutex> lock(rc_grpint_grp_op_mutex);
    if (rc_thinfo_get(grpname) != nullptr) {
        RCTR(2, "group(%s) busy.", grpname);
        return RC_ERROR_BUSY;
    }
    int grpstat = 1;
    char where[256] = "";
    if (int ret = rc_gmint_checkgrp_lo(grpname, &grpstat, where); ret != 0) return ret;
    if (grpstat != 0) {
        RCTR(2, "rc_gmint_checkgrp_lo(%s) denied.", grpname);
        return RC_ERROR_OTHER;
    }
    if (int ret = rc_gmint_checkgrp_exc(grpname); ret != 0) return ret;
    if (int ret = set_grpenv(grpname, (grpenv & 0x3007) | 0x100); ret != 0) return ret;
    THINFO* info = nullptr;
    if (int ret = new_record(&info, grpname, nullptr); ret != 0) return ret;
    std::memcpy(info->srvname, where, sizeof where);
    RCTR(4, "rc_gmint_setgrpflag(%s,%d)", grpname, here);
    rc_gmint_setgrpflg(grpname, here);
    pthread_t th{};
    if (int ret = create_worker(&th, rc_gmthrd_movegrp_thread, info, pth != nullptr); ret != 0) {
        rc_gmint_setgrpflg(grpname, -1);
        std::free(info);
        return ret;
    }
    info->th = th;
    rc_thinfo_add(info);
    if (pth != nullptr) *pth = th;
    return 0;
}

namespace {

// Shared by the kick and its thread: the kick may give up waiting before the thread
// signals, so whichever lets go last frees it.
struct StartKick {
    char grpname[32] = "";
    std::mutex mtx;
    std::condition_variable cond;
    bool signalled = false;
    int grpenv = 0, svdn = 0, hi = 0;
};

void* strtgrpmine_thread(void* arg) {
    std::unique_ptr<std::shared_ptr<StartKick>> own(static_cast<std::shared_ptr<StartKick>*>(arg));
    StartKick& k = **own;
    RCTR(4, "rc_setgrpsrv(%s,%s)", k.grpname, rc_localsrvname);
    rc_gmint_setgrpsrv(k.grpname, rc_localsrvname);
    pthread_t th{};
    int ret = rc_gmint_strtgrpmine(k.grpname, k.grpenv, k.svdn, k.hi, &th, 1, 0);
    {
        std::lock_guard<std::mutex> lock(k.mtx);
        k.signalled = true;
        k.cond.notify_one();
    }
    if (ret == 0) ret = rc_gmint_join(th);
    RCTR(4, "strtgrpmine(%s) ended(%#x).", k.grpname, static_cast<unsigned>(ret));
    enterevt_dummy();
    return nullptr;
}

struct GrpKick {
    char grpname[32];
    int grpenv;
    int id;
};

void* movegrpmine_thread(void* arg) {
    std::unique_ptr<GrpKick> k(static_cast<GrpKick*>(arg));
    RCTR(4, "rc_gmint_setgrpflag(%s,%d)", k->grpname, k->id);
    rc_gmint_setgrpflg(k->grpname, k->id);
    pthread_t th{};
    int ret = rc_gmint_movegrpmine(k->grpname, k->grpenv, &th);
    if (ret != 0) {
        int flag = -1;
        if (shmrm_getgrpflag(k->grpname, &flag) == 0 && flag == k->id) {
            RCTR(4, "rc_gmint_setgrpflag(%s,-1)", k->grpname);
            rc_gmint_setgrpflg(k->grpname, -1);
        }
    } else {
        ret = rc_gmint_join(th);
    }
    RCTR(4, "movegrpmine(%s) ended(%#x).", k->grpname, static_cast<unsigned>(ret));
    return nullptr;
}

void* stopgrpmine_thread(void* arg) {
    std::unique_ptr<GrpKick> k(static_cast<GrpKick*>(arg));
    RCTR(4, "rc_setgrpsrv(%s,)", k->grpname);
    rc_gmint_setgrpsrv(k->grpname, "");
    pthread_t th{};
    int ret = rc_gmint_stopgrpmine(k->grpname, k->grpenv, &th);
    if (ret == 0) ret = rc_gmint_join(th);
    RCTR(4, "stopgrpmine(%s) ended(%#x).", k->grpname, static_cast<unsigned>(ret));
    return nullptr;
}

// Work record of a request to another server: the target, then the talk order.
struct OtherReq {
    char srvname[256];
    RC_TALKDAT_GRP_START_IN req;
    bool move;
};

void* other_thread(void* arg) {
    std::unique_ptr<OtherReq> r(static_cast<OtherReq*>(arg));
    int ret = rc_apiclw_rc_talk(r->srvname, &r->req, sizeof r->req, nullptr, nullptr);
    if (ret != 0 && ret < 0x8000000) ret = RC_ERROR_API;
    if (r->move && ret == RC_ERROR_ONLINE) ret = 0;
    return result_of(ret);
}

int other(const char* srvname, int code, const char* name, int env, pthread_t* pth,
          bool detach_when_no_handle) {
    auto r = std::make_unique<OtherReq>();
    std::memset(r.get(), 0, sizeof *r);
    cs::copy_field(r->srvname, srvname);
    r->req.cmn.code = code;
    cs::copy_field(r->req.name, name);
    r->req.env = static_cast<uint32_t>(env);
    r->move = code == RC_TALK_GRP_MOVE;
    if (pth == nullptr && !detach_when_no_handle)
        return static_cast<int>(reinterpret_cast<intptr_t>(other_thread(r.release())));
    pthread_t th{};
    OtherReq* raw = r.release();
    if (int ret = create_worker(&th, other_thread, raw, pth != nullptr); ret != 0) {
        delete raw;
        return ret;
    }
    if (pth != nullptr) *pth = th;
    return 0;
}

}  // namespace

int rc_gmint_strtgrpmine_kick(const char* grpname, int grpenv, int svdn, int hi) {
    std::shared_ptr<StartKick> k(new (std::nothrow) StartKick{});
    auto* arg = k != nullptr ? new (std::nothrow) std::shared_ptr<StartKick>(k) : nullptr;
    if (arg == nullptr) {
        RCTR(1, "calloc(%d) failed(%d).", static_cast<int>(sizeof(StartKick)), errno);
        return RC_ERROR_ALLOC;
    }
    cs::copy_field(k->grpname, grpname);
    k->grpenv = grpenv;
    k->svdn = svdn;
    k->hi = hi;
    char prev[256] = "";
    bool changed = false;
    if (int ret = shmrm_getgrpsv(grpname, prev); ret != 0) {
        RCTR(1, "shmrm_getgrpsv(%s) failed(%#x).", grpname, static_cast<unsigned>(ret));
    } else if (std::strcmp(prev, rc_localsrvname) != 0) {
        if (int r = shmrm_setgrpsv(grpname, rc_localsrvname); r != 0) {
            RCTR(1, "shmrm_setgrpsv(%s,%s) failed(%#x).", grpname, rc_localsrvname,
                 static_cast<unsigned>(r));
        } else {
            RCTR(4, "shmrm_setgrpsv(%s,%s)", grpname, rc_localsrvname);
            if (int r2 = rc_note_grpprevsrv(grpname, prev); r2 != 0)
                RCTR(1, "rc_set_grpprevsrv(%s,%s) failed(%#x).", grpname, prev,
                     static_cast<unsigned>(r2));
            changed = true;
        }
    }
    std::unique_lock<std::mutex> lock(k->mtx);
    pthread_t th{};
    if (int ret = create_worker(&th, strtgrpmine_thread, arg, false); ret != 0) {
        delete arg;
        if (changed)
            if (int r = shmrm_setgrpsv(grpname, prev); r != 0)
                RCTR(1, "shmrm_setgrpsv(%s,%s) failed(%#x).", grpname, prev,
                     static_cast<unsigned>(r));
        return ret;
    }
    for (int i = 0; i < 5 && !k->signalled; ++i)
        if (!k->cond.wait_for(lock, std::chrono::seconds(1), [&] { return k->signalled; }))
            RCTR(4, "waiting strtgrpmine_thread(%s) initialize", grpname);
    if (k->signalled) RCTR(4, "strtgrpmine_thread(%s) initialized", grpname);
    return 0;
}

int rc_gmint_movegrpmine_kick(const char* grpname, int grpenv) {
    int here = -1;
    if (rc_gmint_chgsrvid(rc_localsrvname, &here) != 0) return RC_ERROR_SHM;
    auto* k = new (std::nothrow) GrpKick{};
    if (k == nullptr) {
        RCTR(1, "calloc(%d) failed(%d).", static_cast<int>(sizeof(GrpKick)), errno);
        return RC_ERROR_ALLOC;
    }
    cs::copy_field(k->grpname, grpname);
    k->grpenv = grpenv;
    k->id = here;
    int flag = -1;
    if (int ret = shmrm_getgrpflag(grpname, &flag); ret != 0) {
        RCTR(1, "shmrm_getgrpflag() failed(%#x).", static_cast<unsigned>(ret));
    } else if (flag != here) {
        if (int r = shmrm_setgrpflag(grpname, here); r != 0)
            RCTR(1, "shmrm_setgrpflag(%s,%d) failed(%#x).", grpname, here,
                 static_cast<unsigned>(r));
        else
            RCTR(4, "shmrm_setgrpflag(%s,%d)", grpname, here);
    }
    pthread_t th{};
    if (int ret = create_worker(&th, movegrpmine_thread, k, false); ret != 0) {
        delete k;
        return ret;
    }
    return 0;
}

int rc_gmint_stopgrpmine_kick(const char* grpname, int grpenv) {
    auto* k = new (std::nothrow) GrpKick{};
    if (k == nullptr) {
        RCTR(1, "calloc(%d) failed(%d).", static_cast<int>(sizeof(GrpKick)), errno);
        return RC_ERROR_ALLOC;
    }
    cs::copy_field(k->grpname, grpname);
    k->grpenv = grpenv;
    char prev[256] = "";
    bool changed = false;
    if (int ret = shmrm_getgrpsv(grpname, prev); ret != 0) {
        RCTR(1, "shmrm_getgrpsv(%s) failed(%#x).", grpname, static_cast<unsigned>(ret));
    } else if (prev[0] != '\0') {
        if (int r = shmrm_setgrpsv(grpname, ""); r != 0) {
            RCTR(1, "shmrm_setgrpsv(%s,) failed(%#x).", grpname, static_cast<unsigned>(r));
        } else {
            RCTR(4, "shmrm_setgrpsv(%s,)", grpname);
            changed = true;
        }
    }
    pthread_t th{};
    if (int ret = create_worker(&th, stopgrpmine_thread, k, false); ret != 0) {
        delete k;
        if (changed) shmrm_setgrpsv(grpname, prev);
        return ret;
    }
    return 0;
}

int rc_gmint_strtgrpother_kick(const char* srvname, const char* grpname, int grpenv) {
    return other(srvname, RC_TALK_GRP_START, grpname, grpenv, nullptr, true);
}

int rc_gmint_strtgrpother(const char* srvname, const char* grpname, int grpenv, pthread_t* pth) {
    return other(srvname, RC_TALK_GRP_START, grpname, grpenv, pth, false);
}

int rc_gmint_stopgrpother(const char* srvname, const char* grpname, int grpenv, pthread_t* pth) {
    return other(srvname, RC_TALK_GRP_STOP, grpname, grpenv, pth, false);
}

int rc_gmint_stoprscother(const char* srvname, const char* rscname, int, pthread_t* pth) {
    return other(srvname, RC_TALK_RSC_STOP, rscname, 0, pth, false);
}

int rc_gmint_movegrpother(const char* srvname, const char* grpname, const char* rscname, int grpenv,
                          pthread_t* pth) {
    int ret = other(srvname, RC_TALK_GRP_MOVE, grpname, grpenv, pth, true);
    if (ret != 0 || rscname == nullptr || rscname[0] == '\0') return ret;
    int cnt = 0;
    if (int r = shmrm_getrscfocnt(nullptr, nullptr, rscname, &cnt); r != 0)
        RCTR(1, "shmrm_getrscfocnt() failed(%#x).", static_cast<unsigned>(r));
    else if (int r2 = shmrm_setrscfocnt(nullptr, nullptr, rscname, cnt + 1); r2 != 0)
        RCTR(1, "shmrm_setrscfocnt() failed(%#x).", static_cast<unsigned>(r2));
    return ret;
}

namespace {

int moninst(const char* monname, int instruct, unsigned int wait) {
    int ret = rc_gmint_setmoninstruct(monname, instruct, wait);
    if (ret != 0)
        RCTR(1, "rc_gmint_setmoninstruct(%s) failed(%#x).", monname, static_cast<unsigned>(ret));
    return ret;
}

}  // namespace

int rc_gmint_startmonmine(const char* monname, unsigned int wait) {
    return moninst(monname, 0x10, wait);
}
int rc_gmint_stopmonmine(const char* monname, unsigned int wait) {
    return moninst(monname, 0x20, wait);
}
int rc_gmint_suspendmonmine(const char* monname, unsigned int wait) {
    return moninst(monname, 0x21, wait);
}
int rc_gmint_resumemonmine(const char* monname, unsigned int wait) {
    return moninst(monname, 0x11, wait);
}
int rc_gmint_simustartmonmine(const char* monname, unsigned int wait) {
    return moninst(monname, 0x90, wait);
}
int rc_gmint_simustopmonmine(const char* monname, unsigned int wait) {
    return moninst(monname, 0xa0, wait);
}
