// Worker-thread registry (one THINFO per busy group) and the talk client, which reaches
// this server's talk handler directly and every other server through the API client.
// Calls to other servers are counted under rc_grpint_api_cl_mutex so that the end of the
// group manager can wait for them before the API client library goes away.
#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api.h"
#include "apicl.h"
#include "gmint.h"
#include "moxxml.h"
#include "rc.h"
#include "rc_util.h"
#include "talk_records.h"

THINFO rc_grpint_thinfo{};
THINFO* rc_grpint_thinfo_head = &rc_grpint_thinfo;
std::mutex rc_grpint_grp_op_mutex;
std::mutex rc_grpint_grp_th_mutex;
std::mutex rc_grpint_api_cl_mutex;
std::mutex rc_grpint_api_gm_mutex;
std::atomic<int> rc_grpint_apiclflg{0};
int rc_grpint_apiclcnt = 0;
int rc_gmthrd_apiclcnt = 0;

int rc_thinfo_new(THINFO** pinfo) {
    *pinfo = static_cast<THINFO*>(std::calloc(1, sizeof(THINFO)));
    if (*pinfo == nullptr) {
        RCTR(1, "calloc(%d) failed(%d).", static_cast<int>(sizeof(THINFO)), errno);
        return RC_ERROR_ALLOC;
    }
    (*pinfo)->callmode = THINFO_THREADCALL;
    return 0;
}

void rc_thinfo_add(THINFO* pinfo) {
    std::lock_guard lk(rc_grpint_grp_th_mutex);
    THINFO* p = rc_grpint_thinfo_head;
    while (p->next != nullptr) p = p->next;
    pinfo->next = nullptr;
    p->next = pinfo;
}

THINFO* rc_thinfo_get(const char* grpname) {
    std::lock_guard lk(rc_grpint_grp_th_mutex);
    for (THINFO* p = rc_grpint_thinfo_head->next; p != nullptr; p = p->next)
        if (std::strncmp(p->grpname, grpname, sizeof p->grpname) == 0) return p;
    return nullptr;
}

namespace {

// Unlinks the first record of the group; `keep` decides whether it stays. Returns the
// record (freed unless kept) or null.
template <typename Keep>
int unlink_record(const char* grpname, Keep keep, bool* found) {
    std::lock_guard lk(rc_grpint_grp_th_mutex);
    *found = false;
    for (THINFO* prev = rc_grpint_thinfo_head; prev->next != nullptr; prev = prev->next) {
        THINFO* p = prev->next;
        if (std::strncmp(p->grpname, grpname, sizeof p->grpname) != 0) continue;
        *found = true;
        if (keep(p)) return RC_ERROR_CANCEL;
        prev->next = p->next;
        std::free(p);
        return 0;
    }
    return 0;
}

}  // namespace

void rc_thinfo_del(const char* grpname, int block) {
    std::unique_lock<std::mutex> op;
    if (block == 1) op = std::unique_lock(rc_grpint_grp_op_mutex);
    bool found = false;
    unlink_record(
        grpname, [](THINFO*) { return false; }, &found);
    if (!found) RCTR(1, "rc_thinfo_del(%s) failed.", grpname);
}

int rc_thinfo_del_if_not_fopending(const char* grpname, int block) {
    std::unique_lock<std::mutex> op;
    if (block == 1) op = std::unique_lock(rc_grpint_grp_op_mutex);
    bool found = false;
    return unlink_record(
        grpname,
        [](THINFO* p) {
            RCTR(8, "fopending(del,grp:%s) : %s", p->grpname, p->fopending == 1 ? "TRUE" : "FALSE");
            return p->fopending != 0 || p->norel != 0;
        },
        &found);
}

int rc_thinfo_set_fo_pending(const char* grpname) {
    std::lock_guard lk(rc_grpint_grp_th_mutex);
    for (THINFO* p = rc_grpint_thinfo_head->next; p != nullptr; p = p->next)
        if (std::strncmp(p->grpname, grpname, sizeof p->grpname) == 0) {
            p->fopending = 1;
            RCTR(4, "fopending(set,grp:%s) : TRUE", grpname);
            return 0;
        }
    RCTR(4, "fopending(set,grp:%s) : NONE", grpname);
    return RC_ERROR_CANCEL;
}

int rc_apiclw_rc_talk(const char* host, void* caller_in, int isize, void* out, int* osize) {
    int bufsize = osize != nullptr ? *osize : 0;
    int32_t code = static_cast<RC_TALKDAT*>(caller_in)->code;
    // The record goes out in network order, converted here on a private copy: callers send
    // one record to server after server, and a record turned in place would reach the second
    // one converted twice (its code then 0x0E000000 for 14, refused by the receiver).
    size_t need = static_cast<size_t>(std::max(isize, 0));
    if (static_cast<unsigned>(code) < RC_TALK_NUM)
        need = std::max(need, static_cast<size_t>(rc_api_talkctl_callbacks[code].idatasize));
    std::vector<char> copy(need, '\0');
    std::memcpy(copy.data(), caller_in, static_cast<size_t>(std::max(isize, 0)));
    void* in = copy.data();
    bool local = std::strcmp(host, rc_localsrvname) == 0;
    std::unique_lock lk(rc_grpint_api_cl_mutex, std::defer_lock);
    if (!local) {
        lk.lock();
        if (rc_grpint_apiclflg == 0) return RC_ERROR_API;
    }
    static_cast<RC_TALKDAT*>(in)->code = static_cast<int32_t>(htonl(static_cast<uint32_t>(code)));
    rc_api_convert_rctalk_idata(code, in, 1);
    int ret = 0;
    if (!local) {
        ++rc_grpint_apiclcnt;
        lk.unlock();
        int none = 0;  // the API client wants a size even when no reply is asked for
        ret = apiclw_rc_talk(host, in, isize, out, osize != nullptr ? osize : &none);
        if (ret >= 1 && ret <= 0x7ffffff && ret != AC_ERROR_NOTCONN && ret != AC_ERROR_DOWN)
            RCTR(1, "apiclw_rc_talk(%s,%d) failed(%#x).", host, code, static_cast<unsigned>(ret));
        lk.lock();
        --rc_grpint_apiclcnt;
        lk.unlock();
    } else {
        void* reply = nullptr;
        int rsize = 0;
        ret = rc_api_rctalk_callback(in, isize, out != nullptr ? &reply : nullptr, &rsize);
        if (ret == 0 && reply != nullptr) ret = rc_api_check_rctalk_odata(code, reply, rsize, 0);
        if (ret == 0 && out != nullptr) {
            if (reply != nullptr && bufsize < rsize) {
                RCTR(1, "buffer is too small. (%d<%d)", bufsize, rsize);
                *osize = rsize;
                ret = AC_ERROR_BUFFER;
            } else {
                if (reply != nullptr && rsize > 0)
                    std::memcpy(out, reply, static_cast<size_t>(rsize));
                *osize = reply != nullptr ? rsize : 0;
            }
        }
        std::free(reply);
    }
    if (ret == 0 && out != nullptr && osize != nullptr && *osize > 0)
        ret = rc_api_convert_rctalk_odata(code, out, *osize, 0);
    return ret;
}

clock_t rc_tickcount(void) {
    clock_t t = xmllib_times(nullptr);
    if (t == static_cast<clock_t>(-1)) t = -errno;
    uint32_t ticks = static_cast<uint32_t>(t);
    if (rc_tckconf > 1000)
        return static_cast<clock_t>(ticks / static_cast<uint32_t>(rc_tckconf / 1000));
    return static_cast<clock_t>(
        static_cast<uint32_t>(ticks * static_cast<uint32_t>(1000 / rc_tckconf)));
}
