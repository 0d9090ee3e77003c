// Questions a group operation asks before it acts: where a group is active (every server,
// or the quick way), which servers are up, how many exclusive groups each server carries,
// whether a high-exclusive group may start here, and whether any group of this server is
// active.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "cs_text.h"
#include "gmint.h"
#include "rc.h"
#include "rc_util.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

// Only MOX_STATUS_OFFLINE counts as not active. A status outside the known five is logged and
// still treated as active, so a group in an odd state is never reported as stopped.
bool is_active(int stat) {
    if (stat == MOX_STATUS_OFFLINE) return false;
    if (stat != MOX_STATUS_ONLINE && stat != MOX_STATUS_ERROR &&
        stat != MOX_STATUS_ONLINE_PENDING && stat != MOX_STATUS_OFFLINE_PENDING)
        RCTR(1, "UNKNOWN(%#x).", static_cast<unsigned>(stat));
    return true;
}

// Result 4 from rc_enum_names is accepted as success, so callers that pass a fresh vector see an
// empty list. Every other failure becomes RC_ERROR_XML, whatever its original code.
int server_list(std::vector<std::string>* names) {
    int ret = rc_enum_names("/root/server", names);
    return ret == 0 || ret == 4 ? 0 : RC_ERROR_XML;
}

// The API call allocates the buffer behind out and the caller must release it, so the fixed part
// is copied into the caller's struct and the buffer is freed here.
int cls_info(MOX_CLS_INFO* info) {
    void* out = nullptr;
    int size = 0;
    if (int ret = rc_api_get_mox_info(nullptr, 0, &out, &size); ret != 0) return ret;
    std::memcpy(info, out, sizeof *info);
    std::free(out);
    return 0;
}

}  // namespace

// Sends one request code with a name to the rc on srvname and reads back a 32-bit answer. *value
// is written only when the talk succeeds; after a failure it keeps what the caller put there.
int rc_gmint_talk_int(const char* srvname, int code, const char* name, int* value) {
    RC_TALKDAT_NAME_IN req{};
    req.cmn.code = code;
    cs::copy_field(req.name, name);
    int32_t v = 0;
    int osize = sizeof v;
    int ret = rc_apiclw_rc_talk(srvname, &req, sizeof req, &v, &osize);
    if (ret == 0) *value = v;
    return ret;
}

// Reads one group's failover and exclusive settings plus its policy, the list of server ids that
// follows the fixed MOX_GRP_INFO in the returned buffer. The key length passed to the API includes
// the terminating zero.
int rc_grp_info_read(const char* grpname, RcGrpInfo* info) {
    void* out = nullptr;
    int size = 0;
    if (int ret = rc_api_get_grp_info(const_cast<char*>(grpname),
                                      static_cast<int>(std::strlen(grpname)) + 1, &out, &size);
        ret != 0)
        return ret;
    const auto* g = static_cast<const MOX_GRP_INFO*>(out);
    info->failover = g->failover;
    info->exclusive = static_cast<int>(g->exclusive);
    info->policy.clear();
    // The number of policy entries is derived from the returned size: 12 bytes beyond MOX_GRP_INFO
    // give three 4-byte ids. Without extra bytes the policy stays empty, having been cleared above
    // so that a reused info keeps no old ids.
    if (size > static_cast<int>(sizeof(MOX_GRP_INFO))) {
        info->policy.resize((static_cast<size_t>(size) - sizeof(MOX_GRP_INFO)) / 4);
        std::memcpy(info->policy.data(), static_cast<const char*>(out) + sizeof(MOX_GRP_INFO),
                    info->policy.size() * 4);
    }
    std::free(out);
    return 0;
}

// Appends the group names to names without clearing it first, so callers pass an empty vector.
int rc_enum_grp_names(std::vector<std::string>* names) {
    void* out = nullptr;
    int size = 0;
    char type[32] = "";
    if (int ret = rc_api_enum_grp(type, sizeof type, &out, &size); ret != 0) return ret;
    uint32_t num = 0;
    if (out != nullptr && size >= 4) std::memcpy(&num, out, 4);
    const auto* list = reinterpret_cast<const MOX_NAME*>(static_cast<const char*>(out) + 4);
    // The loop is bounded by the reported count and also by the returned size: a count of 5 in a
    // buffer with room for 3 names yields 3. strnlen copes with a name that fills its whole field
    // without a terminating zero.
    for (uint32_t i = 0; i < num && 4 + (i + 1) * sizeof(MOX_NAME) <= static_cast<size_t>(size);
         ++i)
        names->emplace_back(list[i].name, strnlen(list[i].name, sizeof list[i].name));
    std::free(out);
    return 0;
}

// Hands back a malloc'd block of zero-terminated names closed by one more zero; the caller frees
// it. *srvnames stays null on every error return.
int rc_gmint_querysrv_up(char** srvnames) {
    *srvnames = nullptr;
    std::vector<std::string> servers;
    if (int ret = server_list(&servers); ret != 0) return ret;
    std::string block;
    for (const std::string& s : servers) {
        int stat = 0;
        // A server whose state cannot be read is logged and left out of the block; it does not
        // fail the whole query.
        if (int ret = shmnm_getnodestat(s.c_str(), &stat); ret != 0) {
            RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(ret));
            continue;
        }
        if (stat == 1) block += s + '\0';
    }
    block += '\0';
    // Servers "a" and "b" give a, 0, b, 0, 0, which is five bytes. With no server up the block
    // would hold a single zero, so a second one is added and the reader still finds a double zero.
    if (block.size() < 2) block += '\0';
    auto* buf = static_cast<char*>(std::malloc(block.size()));
    if (buf == nullptr) {
        RCTR(1, "malloc(%d) failed(%d).", static_cast<int>(block.size()), errno);
        return RC_ERROR_ALLOC;
    }
    std::memcpy(buf, block.data(), block.size());
    *srvnames = buf;
    return 0;
}

namespace {

// Fills up to three outputs: the group list with each group's current server, and per-server
// counts of groups with exclusive 1 (srvflagsEN) and exclusive 2 (srvflagsEH). Count arrays are
// indexed by server id. grplistSize must be valid when grplist is given, and srvflagSize when
// either count array is given.
int querygrp_exc(RC_QUERYGRPEXC* grplist, int* grplistSize, int* srvflagsEN, int* srvflagsEH,
                 int* srvflagSize, bool srvdown) {
    int here = -1;
    if (rc_gmint_chgsrvid(rc_localsrvname, &here) != 0) return RC_ERROR_SHM;
    std::vector<std::string> groups;
    if (int ret = rc_enum_grp_names(&groups); ret != 0) return ret;
    const int n = static_cast<int>(groups.size());
    const int need_list = 4 + static_cast<int>(sizeof(RC_QUERYGRPEXC_ENTRY)) * n;
    if (grplist != nullptr) {
        // A buffer that is too small is refused before anything is written, and *grplistSize keeps
        // the caller's value. The needed size is learned by calling with a null grplist.
        if (*grplistSize < need_list) {
            RCTR(1, "buffer is too small. (%d<%d)", *grplistSize, need_list);
            return RC_ERROR_OTHER;
        }
        grplist->num = n;
        for (int i = 0; i < n; ++i) {
            RC_QUERYGRPEXC_ENTRY* e = rc_querygrpexc_entry(grplist, i);
            std::memset(e, 0, sizeof *e);
            if (!cs::copy_field(e->grpname, groups[static_cast<size_t>(i)]))
                RCTR(1, "group name too long, cut. (%s)", groups[static_cast<size_t>(i)].c_str());
        }
    }
    if (grplistSize != nullptr) *grplistSize = need_list;
    void* out = nullptr;
    int size = 0;
    if (int ret = rc_api_enum_srv(nullptr, 0, &out, &size); ret != 0) return ret;
    uint32_t m = 0;
    if (out != nullptr && size >= 4) std::memcpy(&m, out, 4);
    std::free(out);
    // One 4-byte counter per configured server, so three servers need 12 bytes. The same size
    // applies to both arrays, which share the one srvflagSize.
    const int need_flags = 4 * static_cast<int>(m);
    if (srvflagsEN != nullptr || srvflagsEH != nullptr) {
        if (*srvflagSize < need_flags) {
            RCTR(1, "buffer is too small. (%d<%d)", *srvflagSize, need_flags);
            return RC_ERROR_OTHER;
        }
        if (srvflagsEN != nullptr) std::memset(srvflagsEN, 0, static_cast<size_t>(need_flags));
        if (srvflagsEH != nullptr) std::memset(srvflagsEH, 0, static_cast<size_t>(need_flags));
    }
    if (srvflagSize != nullptr) *srvflagSize = need_flags;
    // With all three arrays null this is a pure size query: both sizes have been set and no group
    // is read.
    if (grplist == nullptr && srvflagsEN == nullptr && srvflagsEH == nullptr) return 0;
    for (int gi = 0; gi < n; ++gi) {
        const char* g = groups[static_cast<size_t>(gi)].c_str();
        RcGrpInfo info;
        if (int ret = rc_grp_info_read(g, &info); ret != 0) return ret;
        char cur[256] = "";
        if (int ret = shmrm_getgrpsv(g, cur); ret != 0) {
            RCTR(1, "shmrm_getgrpsv(%s) failed(%#x).", g, static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
        if (grplist != nullptr)
            std::memcpy(rc_querygrpexc_entry(grplist, gi)->srvname, cur, sizeof cur);
        if (info.exclusive == 0) continue;
        // Adds one to the counter of the server for the array that matches the group's exclusive
        // value. A null array is skipped without error; a value other than 1 or 2 gives false,
        // which the callers turn into RC_ERROR_OTHER.
        auto count = [&](int id) {
            if (info.exclusive == 1) {
                if (srvflagsEN != nullptr) ++srvflagsEN[id];
            } else if (info.exclusive == 2) {
                if (srvflagsEH != nullptr) ++srvflagsEH[id];
            } else {
                RCTR(1, "exclusive invalid(%d).", info.exclusive);
                return false;
            }
            return true;
        };
        // Turns the current server's name into an id by walking the policy and comparing names. At
        // most one entry is counted because of the break. If no entry matches cur, nothing is
        // counted here and the group flag below may still add a count.
        for (int32_t id : info.policy) {
            if (id < 0 || id >= static_cast<int>(m)) {
                RCTR(1, "id is invalid. (%d)", id);
                return RC_ERROR_OTHER;
            }
            char name[256] = "";
            if (rc_gmint_chgsrvname(id, name) != 0) return RC_ERROR_SHM;
            if (std::strcmp(name, cur) == 0) {
                if (!count(id)) return RC_ERROR_OTHER;
                break;
            }
        }
        // The group flag holds a server id, or -1 when unset, and is counted in addition to the
        // current server. A group now on server 0 with flag 1 therefore takes a place on both
        // servers.
        int flag = -1;
        if (int ret = shmrm_getgrpflag(g, &flag); ret != 0) {
            RCTR(1, "shmrm_getgrpflag() failed(%#x).", static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
        if (flag == -1) continue;
        if (srvdown) {
            int stat = 0;
            if (int ret = shmnm_getnodestat(cur, &stat); ret != 0) {
                RCTR(1, "shmnm_getnodestat(%s) failed(%#x).", cur, static_cast<unsigned>(ret));
                return RC_ERROR_SHM;
            }
            // Only the srvdown variant gets here. When the group's server has node state 2,
            // handled as down throughout this code, the flag is reset to -1 in shared memory and
            // not counted. A failed reset is only logged, and the flag is left out of this count
            // all the same.
            if (stat == 2) {
                RCTR(4, "QUERYGRP: grpname:%s, grpflag:%d, grpsrvname:%s, not check grpflag.", g,
                     flag, cur);
                if (int ret = shmrm_setgrpflag(g, -1); ret != 0)
                    RCTR(1, "shmrm_setgrpflag(%s,-1) failed(%#x). ignore.", g,
                         static_cast<unsigned>(ret));
                else
                    RCTR(4, "shmrm_setgrpflag(%s,-1)", g);
                continue;
            }
        }
        if (flag < 0 || flag >= static_cast<int>(m)) {
            RCTR(1, "id is invalid. (%d)", flag);
            return RC_ERROR_OTHER;
        }
        if (!count(flag)) return RC_ERROR_OTHER;
    }
    return 0;
}

}  // namespace

// Leaves the group flags in shared memory untouched, unlike the srvdown variant, so it can be used
// as a plain query.
int rc_gmint_querygrp_exc(RC_QUERYGRPEXC* grplist, int* grplistSize, int* srvflagsEN,
                          int* srvflagsEH, int* srvflagSize) {
    return querygrp_exc(grplist, grplistSize, srvflagsEN, srvflagsEH, srvflagSize, false);
}

// Not a pure query: it may reset the flags of groups whose server is down while it counts.
int rc_gmint_querygrp_exc_srvdown(RC_QUERYGRPEXC* grplist, int* grplistSize, int* srvflagsEN,
                                  int* srvflagsEH, int* srvflagSize) {
    return querygrp_exc(grplist, grplistSize, srvflagsEN, srvflagsEH, srvflagSize, true);
}

// The thorough check: asks every server and insists on a clear answer from each that is not down.
// *grpstat is 0 when the group is active and 1 when not; srvname needs 256 bytes. It can block for
// a long time, since each silent server is waited for in turn.
int rc_gmint_checkgrp_hi(const char* grpname, int* grpstat, char* srvname) {
    *grpstat = 1;
    srvname[0] = '\0';
    std::vector<std::string> servers;
    if (int ret = server_list(&servers); ret != 0) return ret;
    for (const std::string& s : servers) {
        const clock_t start = rc_tickcount();
        bool failed = false;
        int value = MOX_STATUS_OFFLINE;
        for (;;) {
            int stat = 0;
            if (int ret = shmnm_getnodestat(s.c_str(), &stat); ret != 0) {
                RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(ret));
                return RC_ERROR_SHM;
            }
            // A down server cannot be asked, so the group counts as offline there. This is tested
            // on each round, which ends the retries as soon as the server is seen to be down.
            if (stat == 2) {
                value = MOX_STATUS_OFFLINE;
                break;
            }
            int ret = rc_gmint_talk_int(s.c_str(), RC_TALK_GET_GRP_STAT, grpname, &value);
            if (ret == 0) break;
            // Codes above 0x7ffffff end the check at once; the other failures go through the retry
            // below.
            if (ret > 0x7ffffff) return ret;
            MOX_CLS_INFO cls{};
            if (int r = cls_info(&cls); r != 0) return r;
            // A toratio of 0 is taken as 1. With hbto 30000 and toratio 2 the limit is 120000
            // ticks of rc_tickcount, and with toratio 0 it is 60000.
            const long limit = 2L * cls.hbto * (cls.toratio != 0 ? cls.toratio : 1);
            // An hbitv of 3000 gives 6 checks. The max keeps at least one wait when hbitv is below
            // 500 and the division gives 0.
            const int checks = std::max(1, static_cast<int>(cls.hbitv * 2 / 1000));
            // The first failure always earns one more try, even if the talk itself already used up
            // the limit. The flag also makes the closing "understand" line appear only after
            // trouble.
            if (!failed) {
                failed = true;
                RCTR(2, "group(%s) status not understand. retry.", grpname);
                rc_sleep_ms(1000);
                continue;
            }
            if (static_cast<long>(rc_tickcount() - start) < limit) {
                rc_sleep_ms(1000);
                continue;
            }
            bool down = false;
            // Time is up, but the server may have just died without its node state showing it yet.
            // The state is polled checks + 1 times with a second between polls: 6 checks mean 7
            // polls and 6 sleeps. Only if it never turns to 2 is the status given up as unknown.
            for (int k = 0; k <= checks; ++k) {
                if (int r = shmnm_getnodestat(s.c_str(), &stat); r != 0) {
                    RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(r));
                    return RC_ERROR_SHM;
                }
                if (stat == 2) {
                    down = true;
                    break;
                }
                if (k < checks) rc_sleep_ms(1000);
            }
            if (!down) {
                RCTR(1, "group(%s) status not understand. retry over.", grpname);
                return RC_ERROR_API;
            }
            value = MOX_STATUS_OFFLINE;
            break;
        }
        if (failed) RCTR(4, "group(%s) status understand.", grpname);
        if (!is_active(value)) continue;
        // A name already stored means an earlier server reported the group active too. The check
        // then fails, with the outputs still describing the first server found.
        if (srvname[0] != '\0') {
            RCTR(1, "group is started on two or more servers.");
            return RC_ERROR_OTHER;
        }
        if (int ret = rc_put_srvname(srvname, s); ret != 0) return ret;
        *grpstat = 0;
    }
    return 0;
}

// The quick check: the local server is asked first, then the others once each with no retry, and
// the first active answer wins. It does not notice a group active on two servers.
int rc_gmint_checkgrp_lo(const char* grpname, int* grpstat, char* srvname) {
    *grpstat = 1;
    srvname[0] = '\0';
    int value = 0;
    if (int ret = rc_gmint_talk_int(rc_localsrvname, RC_TALK_GET_GRP_STAT, grpname, &value);
        ret != 0)
        return ret;
    if (is_active(value)) {
        cs::copy_field(srvname, 256, rc_localsrvname);
        *grpstat = 0;
        return 0;
    }
    std::vector<std::string> servers;
    if (int ret = server_list(&servers); ret != 0) return ret;
    for (const std::string& s : servers) {
        if (s == rc_localsrvname) continue;
        int stat = 0;
        if (int ret = shmnm_getnodestat(s.c_str(), &stat); ret != 0) {
            RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
        if (stat == 2) continue;
        // A remote server that fails to answer is passed over, so *grpstat of 1 means that no
        // server reached reported the group active. A failed local talk, in contrast, is returned
        // to the caller above.
        if (rc_gmint_talk_int(s.c_str(), RC_TALK_GET_GRP_STAT, grpname, &value) != 0) continue;
        if (!is_active(value)) continue;
        if (int ret = rc_put_srvname(srvname, s); ret != 0) return ret;
        *grpstat = 0;
        break;
    }
    return 0;
}

// Returns 0 when the group may start here. Groups that are not in the configuration or whose
// exclusive value is not 2 pass without further checks.
int rc_gmint_checkgrp_exc(const char* excgrpname) {
    std::vector<std::string> groups;
    if (int ret = rc_enum_grp_names(&groups); ret != 0) return ret;
    bool found = false;
    for (const std::string& g : groups) found = found || g == excgrpname;
    if (!found) {
        RCTR(1, "group %s not found.", excgrpname);
        return 0;
    }
    RcGrpInfo info;
    if (int ret = rc_grp_info_read(excgrpname, &info); ret != 0) return ret;
    if (info.exclusive != 2) return 0;
    // The loop does not leave out excgrpname itself, so a start is also refused when that same
    // group is already in progress or not offline here.
    for (const std::string& g : groups) {
        RcGrpInfo other;
        if (int ret = rc_grp_info_read(g.c_str(), &other); ret != 0) return ret;
        if (other.exclusive != 2) continue;
        bool busy = false;
        {
            // The lock covers only the walk of the thread list and is released before the shared
            // memory call. The walk begins at head->next, so the head element is never compared.
            // An entry makes its group busy only once its srvname is filled in.
            std::lock_guard<std::mutex> lock(rc_grpint_grp_th_mutex);
            for (THINFO* p = rc_grpint_thinfo_head != nullptr ? rc_grpint_thinfo_head->next
                                                              : nullptr;
                 p != nullptr; p = p->next)
                if (std::strncmp(p->grpname, g.c_str(), sizeof p->grpname) == 0 &&
                    p->srvname[0] != '\0')
                    busy = true;
        }
        if (busy) {
            RCTR(1, "[%s] hi-exclusive group %s is in progress.", excgrpname, g.c_str());
            return RC_ERROR_OTHER;
        }
        int stat = 0;
        // A status that cannot be read is logged and does not block the start; only a status read
        // as other than offline does.
        if (int ret = shmrm_getgrpstat(g.c_str(), &stat); ret != 0) {
            RCTR(1, "[%s] shmrm_getgrpstat(%s) failed(%#x).", excgrpname, g.c_str(),
                 static_cast<unsigned>(ret));
            continue;
        }
        if (stat != MOX_STATUS_OFFLINE) {
            RCTR(1, "[%s] hi-exclusive group %s is in progress(%d).", excgrpname, g.c_str(), stat);
            return RC_ERROR_OTHER;
        }
    }
    return 0;
}

// Sets *ponline to 1 at the first group whose status is not offline, pending and error states
// included. *ponline is left unwritten if the group names cannot be listed, and groups with an
// unreadable status are skipped.
int rc_gmint_checkgrp_stat(int* ponline) {
    if (ponline == nullptr) {
        RCTR(1, "invalid arg.");
        return RC_ERROR_OTHER;
    }
    std::vector<std::string> groups;
    if (int ret = rc_enum_grp_names(&groups); ret != 0) {
        RCTR(1, "shmrm_enumgrp() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    *ponline = 0;
    for (const std::string& g : groups) {
        int stat = 0;
        if (int ret = shmrm_getgrpstat(g.c_str(), &stat); ret != 0) {
            RCTR(1, "shmrm_getgrpstat(%s) failed(%#x).", g.c_str(), static_cast<unsigned>(ret));
            continue;
        }
        if (stat != MOX_STATUS_OFFLINE) {
            *ponline = 1;
            break;
        }
    }
    return 0;
}
