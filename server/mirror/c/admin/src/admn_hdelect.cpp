// The current server of each server group of a hybrid disk. Three records must agree: the
// current-server field of the group's CP (the authority for the group), the names and
// the changing flag in segment 4957, and the members' disk-heartbeat statuses. A server
// takes the right by the apply protocol (announce DISKHB_CURRENT_APPLYING, wait, and win
// only if no member listed before it applies too), sets the NMP up in the driver and
// tells the other group's current server; it hands the right over by releasing the NMP
// and writing its successor into the CP. Peers are reached through requests 62-67.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admn_log.h"
#include "mdadmn.h"
#include "mdfunc_ioctl.h"

namespace mdadmn::hd {
namespace {

constexpr int kInternal = MDADMN_ERR_HD_INTERNAL;
constexpr int kNoComm = 0x270010;
constexpr int kDrainFailed = 0x800016;
constexpr int kNodeUnreadable = MDADMN_ERR_HB_NODE;

constexpr int kGetCurSrv = 62;
constexpr int kOtherChangeCurSrv = 63;
constexpr int kMakeCurSrv = 65;
constexpr int kReleaseCurSrv = 66;
constexpr int kSetCurSrv = 67;

BOOL fail(int* lpErrCode, int code) {
    set_code(lpErrCode, code);
    return FALSE;
}
BOOL ok(int* lpErrCode, int code = MDADMN_OK) {
    set_code(lpErrCode, code);
    return TRUE;
}

int32_t net(int v) {
    return static_cast<int32_t>(htonl(static_cast<uint32_t>(v)));
}

void copy_name(char* out, const char* in) {
    const size_t n = strnlen(in, 255);
    std::memcpy(out, in, n);
    out[n] = '\0';
}

std::string host_name() {
    char host[256] = {};
    int code = 0;
    JupGetHostName(host, &code);
    return host;
}

void sleep_s(int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

struct Member {
    std::string name;
    int status;
};

// The members of group `g` in list order with their statuses; nullopt-like empty flag.
bool group_members(int index, int g, std::vector<Member>& out, bool node_as_online) {
    PG_HD_SVG_STATUS* raw = nullptr;
    int code = 0;
    if (!HdGetSvgInfo(index, g, &raw, &code)) return false;
    const std::unique_ptr<PG_HD_SVG_STATUS, void (*)(void*)> svg(raw, std::free);
    const bool read = DiskHbGetSvgStatByIndex(index, svg.get(), &code) == TRUE;
    if (!read && !(node_as_online && code == kNodeUnreadable)) return false;
    out.clear();
    for (int i = 0; i < svg->srvNum; ++i)
        out.push_back(
            {std::string(svg->srvStatList[i].srvName, strnlen(svg->srvStatList[i].srvName, 256)),
             read ? svg->srvStatList[i].status : DISKHB_ONLINE});
    return true;
}

bool set_own(int index, int status) {
    int code = 0;
    if (DiskHbSetSrvStatByIndex(index, status, &code)) return true;
    ADMN_LOG(MOXLOG_LEVEL_ERROR, "DiskHbSetSrvStatByIndex(%d, %x) error<%x>", index, status, code);
    return false;
}

bool paths_of(int index, PG_PATH_INFO* paths) {
    int code = 0;
    if (TarvosGetShmLocalDevPathInfo(index, paths, &code)) return true;
    ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetShmLocalDevPathInfo(%d) error<%x>", index, code);
    return false;
}

// One request carrying only the index (62, 65, 67); the answer's status, or kNoComm.
int ask(const char* server, int id, int index, AGENT_RESULT_GET_CUR_SRV* answer = nullptr) {
    AGENT_REQUEST_GET_CUR_SRV req{};
    req.indexOfNMP = net(index);
    req.pid = net(getpid());
    AGENT_RESULT_GET_CUR_SRV res{};
    const int size = id == kGetCurSrv ? static_cast<int>(sizeof res) : 8;
    if (!JupCallAgent(server, id, &req, &res, sizeof req, size)) return kNoComm;
    if (answer != nullptr) *answer = res;
    return res.header.iStatus;
}

// A request carrying the index and a name (63, 66).
int tell(const char* server, int id, int index, const char* name) {
    AGENT_REQUEST_OTHER_GHANGE_CUR_SRV req{};
    req.indexOfNMP = net(index);
    copy_name(req.curruntservername, name);
    req.pid = net(getpid());
    AGENT_RESULT res{};
    if (!JupCallAgent(server, id, &req, &res, sizeof req, sizeof res)) return kNoComm;
    return res.iStatus;
}

}  // namespace
}  // namespace mdadmn::hd

using namespace mdadmn;
using namespace mdadmn::hd;

extern "C" {

BOOL HdCheckLocalHDfromIndex(int nmpIndex, int* lpErrCode) {
    int type = 0, code = 0, defined = 0;
    char alias[64] = {};
    if (!TarvosGetShmNmpTypeFromIndex(nmpIndex, &type, &code)) return fail(lpErrCode, kInternal);
    if (type != HD_TYPE) return fail(lpErrCode, MDADMN_HD_NOT_HYBRID);
    if (!TarvosGetShmAliasFromNmpIndex(nmpIndex, alias, &code) ||
        !TarvosGetShmNmpLocalDefined(alias, &defined, &code))
        return fail(lpErrCode, kInternal);
    if (defined != 1) return fail(lpErrCode, MDADMN_ERR_HD_NOT_LOCAL);
    return ok(lpErrCode);
}

BOOL HdAdjustServerName(int nmpIndex, PG_SERVERS_NAMES* names, int* lpErrCode) {
    if (names == nullptr) return fail(lpErrCode, kInternal);
    int groups[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        if (names->svname[i][0] == '\0') continue;
        int code = 0;
        if (!TarvosGetShmSvGIndexOFSrv(nmpIndex, names->svname[i], &groups[i], &code))
            return fail(lpErrCode, MDADMN_ERR_HD_NOT_LOCAL);
    }
    if (groups[0] != -1 && groups[0] == groups[1]) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "both server of input are in the same server group error!");
        return fail(lpErrCode, MDADMN_HD_SAME_GROUP);
    }
    if (groups[0] == REMOTE_GROUP || groups[1] == LOCAL_GROUP) {
        char tmp[256];
        std::memcpy(tmp, names->svname[0], sizeof tmp);
        std::memcpy(names->svname[0], names->svname[1], sizeof tmp);
        std::memcpy(names->svname[1], tmp, sizeof tmp);
    }
    return ok(lpErrCode);
}

BOOL HdNotCurSrvRecoverFromError(int nmpIndex, const char* localHost, int* lpErrCode) {
    int status = 0, code = 0;
    if (!DiskHbGetSrvStatByIndex(nmpIndex, localHost, &status, &code))
        return fail(lpErrCode, kInternal);
    if (status == DISKHB_OFFLINE_PENDING || status == DISKHB_OFFLINE || status == DISKHB_UNKNOWN) {
        if (!set_own(nmpIndex, DISKHB_ONLINE)) return fail(lpErrCode, kInternal);
    } else if (status == DISKHB_CURRENT_HOLD) {
        int changing = 0;
        if (!TarvosGetShmCurChangingFlag(nmpIndex, &changing, &code))
            return fail(lpErrCode, kInternal);
        if (changing == CUR_CHANGING) return ok(lpErrCode);
        PG_PATH_INFO paths{};
        if (!paths_of(nmpIndex, &paths)) return fail(lpErrCode, kInternal);
        if (!TarvosHdRelease(paths.nmppath, &code))
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosHdRelease(%s) error<%x>", paths.nmppath, code);
        if (!set_own(nmpIndex, DISKHB_ONLINE)) return fail(lpErrCode, kInternal);
    }
    return ok(lpErrCode);
}

BOOL HdFindCurSrvInMySvG(int nmpIndex, char* name, int* lpErrCode) {
    if (name == nullptr) return fail(lpErrCode, kInternal);
    int code = 0;
    name[0] = '\0';
    if (!TarvosGetCurrentFlagFromCP(nmpIndex, name, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetCurrentFlagFromCP(%d) error<%x>", nmpIndex, code);
        return fail(lpErrCode, kInternal);
    }
    if (name[0] == '\0') {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "hd<%d> no current server in local group now!", nmpIndex);
        return ok(lpErrCode);
    }
    const std::string host = host_name();
    if (host != name && !HdNotCurSrvRecoverFromError(nmpIndex, host.c_str(), &code))
        return fail(lpErrCode, kInternal);
    int status = 0;
    if (!DiskHbGetSrvStatByIndex(nmpIndex, name, &status, &code)) {
        if (code != MDADMN_ERR_NOT_IN_GROUPS) return fail(lpErrCode, kInternal);
        ADMN_LOG(MOXLOG_LEVEL_INFO, "hd<%d> no server %s in local group!", nmpIndex, name);
        name[0] = '\0';
        return ok(lpErrCode);
    }
    switch (status) {
        case DISKHB_CURRENT_HOLD:
            return ok(lpErrCode);
        case DISKHB_ONLINE:
        case DISKHB_CURRENT_APPLYING:
        case DISKHB_OFFLINE_PENDING:
            ADMN_LOG(MOXLOG_LEVEL_INFO,
                     "Current server is changing !server %s DiskHB_status is %0x .", name, status);
            return fail(lpErrCode, MDADMN_HD_CHANGING);
        default:
            ADMN_LOG(MOXLOG_LEVEL_INFO,
                     "hd<%d> no current server in local group now!server %s DiskHB_status is %0x .",
                     nmpIndex, name, status);
            name[0] = '\0';
            return ok(lpErrCode);
    }
}

BOOL HdIsMySrvCurSrv(int nmpIndex, int* lpErrCode) {
    int code = 0;
    if (!HdCheckLocalHDfromIndex(nmpIndex, &code)) return fail(lpErrCode, code);
    char name[256] = {};
    if (!HdFindCurSrvInMySvG(nmpIndex, name, &code)) return fail(lpErrCode, code);
    if (name[0] == '\0') {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "hd<%d> no current server in local group now!", nmpIndex);
        return fail(lpErrCode, MDADMN_HD_NOT_CURRENT);
    }
    if (host_name() != name) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "hd<%d> local server is not current server!", nmpIndex);
        return fail(lpErrCode, MDADMN_HD_NOT_CURRENT);
    }
    return ok(lpErrCode);
}

BOOL HdFindCurSrvInOtherSvG(int nmpIndex, int svgIndex, char* name, int* lpErrCode) {
    if (name == nullptr) return fail(lpErrCode, kInternal);
    std::vector<Member> members;
    if (!group_members(nmpIndex, svgIndex, members, true)) return fail(lpErrCode, kInternal);
    name[0] = '\0';
    for (const Member& m : members) {
        if (m.status != DISKHB_ONLINE && m.status != DISKHB_CURRENT_HOLD) continue;
        AGENT_RESULT_GET_CUR_SRV answer{};
        const int status = ask(m.name.c_str(), kGetCurSrv, nmpIndex, &answer);
        if (status == MDADMN_OK) {
            copy_name(name, answer.currentservername);
            ADMN_LOG(MOXLOG_LEVEL_INFO, "Success to get current server %s by server %s!", name,
                     m.name.c_str());
            break;
        }
        if (status == MDADMN_HD_CHANGING) return ok(lpErrCode, MDADMN_HD_CHANGING);
        if (status == kNoComm) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "communication error!failed to get current server by server %s! errno<%0x>",
                     m.name.c_str(), status);
        } else {
            ADMN_LOG(MOXLOG_LEVEL_ERROR,
                     "failed to get current server by server %s! nmpIndex<%d>errno<%0x>",
                     m.name.c_str(), nmpIndex, status);
        }
    }
    char recorded[256] = {};
    int code = 0;
    TarvosGetShmCurSrvName(nmpIndex, svgIndex, recorded, &code);
    if (name[0] != '\0' && std::strncmp(name, recorded, 256) != 0) {
        if (!TarvosSetShmCurSrvName(nmpIndex, svgIndex, name, &code))
            return fail(lpErrCode, kInternal);
        return ok(lpErrCode, MDADMN_HD_CHANGED);
    }
    return ok(lpErrCode);
}

BOOL HdSetCurSrvInMySvG(int nmpIndex, char* name, int* lpErrCode) {
    std::vector<Member> members;
    if (name == nullptr || !group_members(nmpIndex, LOCAL_GROUP, members, false))
        return fail(lpErrCode, kInternal);
    int last = kInternal;
    for (const Member& m : members) {
        if (m.status != DISKHB_ONLINE) continue;
        last = ask(m.name.c_str(), kMakeCurSrv, nmpIndex);
        if (last == MDADMN_OK) {
            copy_name(name, m.name.c_str());
            ADMN_LOG(MOXLOG_LEVEL_INFO, "Success to make server %s change to current server!",
                     name);
            return ok(lpErrCode);
        }
    }
    ADMN_LOG(MOXLOG_LEVEL_ERROR,
             "failed to make hd<%d> any server change to current server! errno<%0x>", nmpIndex,
             last);
    return fail(lpErrCode, kInternal);
}

BOOL HdGetCurSrvPositiveStat(int nmpIndex, char* name, int* lpErrCode) {
    int code = 0;
    if (!HdFindCurSrvInMySvG(nmpIndex, name, &code)) return fail(lpErrCode, code);
    if (name[0] == '\0' && !HdSetCurSrvInMySvG(nmpIndex, name, &code)) return fail(lpErrCode, code);
    if (!TarvosSetShmCurSrvName(nmpIndex, LOCAL_GROUP, name, &code))
        return fail(lpErrCode, kInternal);
    return ok(lpErrCode);
}

BOOL HdUpdateMdc(int nmpIndex, int* lpErrCode) {
    int count = 0, code = 0;
    if (!TarvosGetShmNetNumber(nmpIndex, &count, &code) || count < 0)
        return fail(lpErrCode, kInternal);
    const size_t bytes = std::max(sizeof(PG_NETCARD_STATUS),
                                  offsetof(PG_NETCARD_STATUS, netdetail) +
                                      sizeof(PG_NETCARD_DETAIL) * static_cast<size_t>(count));
    std::vector<unsigned char> buffer(bytes, 0);
    auto* list = reinterpret_cast<PG_NETCARD_STATUS*>(buffer.data());
    PG_PATH_INFO paths{};
    if (!TarvosGetShmNetInfo(nmpIndex, list, &code) || !paths_of(nmpIndex, &paths))
        return fail(lpErrCode, kInternal);
    if (!TarvosHdUpdate(paths.nmppath, list, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosHdUpdate(%s) error<%x>", paths.nmppath, code);
        return fail(lpErrCode, kInternal);
    }
    return ok(lpErrCode);
}

BOOL HdChangeToCurSrv(int nmpIndex, int changingFlag, int* lpErrCode) {
    int code = 0;
    const std::string host = host_name();
    if (changingFlag == OTHER_GIVE_NO) {
        int t = 10;
        if (!TarvosGetAgentStartTimeOutConf(&t, &code)) return fail(lpErrCode, kInternal);
        if (t < 10 || t > 600) t = 10;
        std::vector<Member> members;
        for (;;) {
            if (!group_members(nmpIndex, LOCAL_GROUP, members, false))
                return fail(lpErrCode, kInternal);
            const auto busy = std::find_if(members.begin(), members.end(), [](const Member& m) {
                return m.status == DISKHB_CURRENT_HOLD || m.status == DISKHB_CURRENT_APPLYING;
            });
            if (busy == members.end()) break;
            if (busy->status == DISKHB_CURRENT_HOLD) {
                if (busy->name == host) return ok(lpErrCode);
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "hd<%d> current server is %s now error, errno<%0x>",
                         nmpIndex, busy->name.c_str(), MDADMN_HD_HELD);
                set_own(nmpIndex, DISKHB_ONLINE);
                return fail(lpErrCode, MDADMN_HD_HELD);
            }
            ADMN_LOG(MOXLOG_LEVEL_INFO,
                     "hd<%d> wait %d seconds for server %s is changing to current", nmpIndex, t + 3,
                     busy->name.c_str());
            sleep_s(t + 3);
        }
        if (!set_own(nmpIndex, DISKHB_CURRENT_APPLYING)) return fail(lpErrCode, kInternal);
        sleep_s(3);
        for (bool won = false; !won;) {
            if (!group_members(nmpIndex, LOCAL_GROUP, members, false))
                return fail(lpErrCode, kInternal);
            bool again = false;
            for (const Member& m : members) {
                if (m.name == host) {
                    won = true;
                    break;
                }
                if (m.status == DISKHB_CURRENT_HOLD) {
                    ADMN_LOG(MOXLOG_LEVEL_ERROR,
                             "hd<%d> current server is %s now error, errno<%0x>", nmpIndex,
                             m.name.c_str(), MDADMN_HD_HELD);
                    set_own(nmpIndex, DISKHB_ONLINE);
                    return fail(lpErrCode, MDADMN_HD_HELD);
                }
                if (m.status == DISKHB_CURRENT_APPLYING) {
                    ADMN_LOG(MOXLOG_LEVEL_INFO,
                             "hd<%d> wait %d seconds for server %s is changing to current",
                             nmpIndex, t, m.name.c_str());
                    sleep_s(t);
                    again = true;
                    break;
                }
            }
            if (!won && !again) return fail(lpErrCode, kInternal);
        }
        if (!TarvosSetCurrentFlagToCP(nmpIndex, host.c_str(), &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetCurrentFlagToCP(%d, %s) error<%x>", nmpIndex,
                     host.c_str(), code);
            TarvosSetCurrentFlagToCP(nmpIndex, "", &code);
            set_own(nmpIndex, DISKHB_ONLINE);
            return fail(lpErrCode, kInternal);
        }
    }
    PG_PATH_INFO paths{};
    bool threads = false;
    char remote[256] = {};
    const int result = [&]() -> int {
        int c = 0;
        if (!HdFindCurSrvInOtherSvG(nmpIndex, REMOTE_GROUP, remote, &c)) return c;
        if (!TarvosSetShmCurSrvName(nmpIndex, LOCAL_GROUP, host.c_str(), &c) ||
            !HdUpdateMdc(nmpIndex, &c) || !paths_of(nmpIndex, &paths) ||
            !TarvosHdThreadInit(paths.nmppath, &c)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "hd<%d> set up as current server error<%x>", nmpIndex, c);
            return kInternal;
        }
        threads = true;
        if (!TarvosOpenPort(paths.nmppath, MDADMN_PORT_COM, &c) ||
            !JupSetLocalDriverHdNMPSyncFlag(nmpIndex, &c)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "hd<%d> driver set up error<%x>", nmpIndex, c);
            return kInternal;
        }
        if (!JupSetLocalDriverNmpMdc(nmpIndex, &c))
            ADMN_LOG(MOXLOG_LEVEL_WARNING, "JupSetLocalDriverNmpMdc(%d) error<%x>", nmpIndex, c);
        return set_own(nmpIndex, DISKHB_CURRENT_HOLD) ? MDADMN_OK : kInternal;
    }();
    if (result != MDADMN_OK) {
        if (threads && !TarvosHdRelease(paths.nmppath, &code))
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosHdRelease(%s) error<%x>", paths.nmppath, code);
        if (!TarvosSetCurrentFlagToCP(nmpIndex, "", &code))
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosSetCurrentFlagToCP(%d, \"\") error<%x>", nmpIndex,
                     code);
        set_own(nmpIndex, DISKHB_ONLINE);
        return fail(lpErrCode, result);
    }
    if (remote[0] != '\0') {
        const int status = tell(remote, kOtherChangeCurSrv, nmpIndex, host.c_str());
        if (status == MDADMN_OK) {
            ADMN_LOG(MOXLOG_LEVEL_INFO,
                     "hd<%d> success to notice server %s my server change to current !", nmpIndex,
                     remote);
        } else {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "hd<%d> failed to notice server %s, errno<%0x>", nmpIndex,
                     remote, status);
        }
    }
    return ok(lpErrCode);
}

BOOL HdChangeToCurSrvFromReserve(int nmpIndex, int changingFlag, int* lpErrCode) {
    int code = 0;
    if (!HdChangeToCurSrv(nmpIndex, changingFlag, &code)) return fail(lpErrCode, code);
    int action = -1;
    if (!JupCommSetOrangeStatus(nmpIndex, &action, &code)) return fail(lpErrCode, kInternal);
    return ok(lpErrCode);
}

BOOL HdGetCurSrvPositiveCtrl(int nmpIndex, int* lpErrCode) {
    int code = 0;
    char name[256] = {};
    if (!HdCheckLocalHDfromIndex(nmpIndex, &code) || !HdFindCurSrvInMySvG(nmpIndex, name, &code))
        return fail(lpErrCode, code);
    const std::string host = host_name();
    if (name == host) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "My server is already current server.nmpIndex<%d>", nmpIndex);
        return ok(lpErrCode);
    }
    if (!TarvosSetShmCurChangingFlag(nmpIndex, CUR_CHANGING, &code))
        return fail(lpErrCode, kInternal);
    BOOL r = FALSE;
    int result = kInternal;
    if (name[0] == '\0') {
        r = HdChangeToCurSrvFromReserve(nmpIndex, OTHER_GIVE_NO, &result);
    } else {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "hd<%d> server %s make server %s release current right.",
                 nmpIndex, host.c_str(), name);
        result = tell(name, kReleaseCurSrv, nmpIndex, host.c_str());
        if (result == MDADMN_OK) {
            ADMN_LOG(MOXLOG_LEVEL_INFO,
                     "server %s make server %s release hd<%d> current right successfully.",
                     host.c_str(), name, nmpIndex);
            r = HdChangeToCurSrvFromReserve(nmpIndex, OTHER_GIVE_YES, &result);
        }
    }
    if (!TarvosSetShmCurChangingFlag(nmpIndex, CUR_CHANGED, &code) && r)
        return fail(lpErrCode, kInternal);
    set_code(lpErrCode, result);
    return r;
}

BOOL HdCheckChangeToReserve(int nmpIndex, int* lpErrCode) {
    int code = 0;
    if (!HdIsMySrvCurSrv(nmpIndex, &code)) return fail(lpErrCode, MDADMN_HD_NOT_CURRENT);
    char remote[256] = {};
    HdFindCurSrvInOtherSvG(nmpIndex, REMOTE_GROUP, remote, &code);
    if (code == MDADMN_HD_CHANGING) return fail(lpErrCode, MDADMN_HD_CHANGING);
    const bool changed = code == MDADMN_HD_CHANGED;
    PG_NMPINFO info{};
    MIRROR_STATUS status{};
    if (!JupGetNmpInfo(nmpIndex, &info, &code) ||
        JupCommGetMirrorStatus(nmpIndex, &info, &status) != 0)
        return fail(lpErrCode, kInternal);
    const int local_colour = status.color & 0xff, remote_colour = (status.color >> 8) & 0xff;
    const int local_active = status.localcp.isActive, remote_active = status.remotecp.isActive;
    int refusal = MDADMN_OK;
    if (local_colour == MDADMN_YELLOW && remote_colour == MDADMN_YELLOW) {
        refusal = MDADMN_HD_RECOVERING;
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "mirror is recovering error<%0x>", refusal);
    } else if (local_active == 1 || local_active == 2) {
        refusal = MDADMN_HD_ACTIVE_HERE;
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "HD is already actived error<%0x>", refusal);
    } else if ((remote_active == 1 || remote_active == 2) && local_colour == MDADMN_GREEN &&
               remote_colour == MDADMN_GREEN) {
        refusal = MDADMN_HD_ACTIVE_THERE;
        ADMN_LOG(MOXLOG_LEVEL_ERROR,
                 "HD is already actived on other group and the color is both green error<%0x>",
                 refusal);
    } else if (local_active == 3) {
        refusal = MDADMN_HD_FORCED;
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "HD is already force actived error<%0x>", refusal);
    }
    if (refusal == MDADMN_OK) return ok(lpErrCode);
    if (changed && !HdUpdateMdc(nmpIndex, &code))
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "HdUpdateMdc(%d) error<%x>", nmpIndex, code);
    return fail(lpErrCode, refusal);
}

BOOL HdChangeToReserveSrv(int nmpIndex, const char* successor, int* lpErrCode) {
    int code = 0;
    const char* next = successor != nullptr ? successor : "";
    PG_PATH_INFO paths{};
    if (!HdCheckLocalHDfromIndex(nmpIndex, &code)) return fail(lpErrCode, code);
    if (!paths_of(nmpIndex, &paths)) return fail(lpErrCode, kInternal);
    if (!TarvosHdRelease(paths.nmppath, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosHdRelease(%s) error<%x>", paths.nmppath, code);
        // The bitmap could not be drained: the data stays here, and so does the right.
        if (code == kDrainFailed && !HdChangeToCurSrv(nmpIndex, OTHER_GIVE_YES, &code))
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "hd<%d> take current right back error<%x>", nmpIndex,
                     code);
        return fail(lpErrCode, kInternal);
    }
    if (!JupCommNormalStopClear(nmpIndex, &code))
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "JupCommNormalStopClear(%d) error<%x>", nmpIndex, code);
    if (!TarvosSetCurrentFlagToCP(nmpIndex, next, &code)) return fail(lpErrCode, kInternal);
    if (next[0] != '\0' && !set_own(nmpIndex, DISKHB_ONLINE)) return fail(lpErrCode, kInternal);
    ADMN_LOG(MOXLOG_LEVEL_INFO, "hd<%d> release current server to %s success.", nmpIndex, next);
    return ok(lpErrCode);
}

BOOL HdGetCurSrvPassive(int nmpIndex, int* lpErrCode) {
    int code = 0;
    if (!HdCheckLocalHDfromIndex(nmpIndex, &code)) return fail(lpErrCode, code);
    if (!set_own(nmpIndex, DISKHB_ONLINE_PENDING)) return fail(lpErrCode, kInternal);
    char name[256] = {};
    if (!HdFindCurSrvInMySvG(nmpIndex, name, &code)) {
        if (code == MDADMN_HD_CHANGING) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "hd<%d> current server is changing now.", nmpIndex);
            set_own(nmpIndex, DISKHB_ONLINE);
        }
        return fail(lpErrCode, code);
    }
    if (name[0] != '\0') {
        set_own(nmpIndex, DISKHB_ONLINE);
        return fail(lpErrCode, MDADMN_HD_ALREADY_CURRENT);
    }
    if (!HdChangeToCurSrv(nmpIndex, OTHER_GIVE_NO, &code)) return fail(lpErrCode, code);
    ADMN_LOG(MOXLOG_LEVEL_INFO, "HdChangeToCurSrv(%d, OTHER_GIVE_NO) OK.", nmpIndex);
    return ok(lpErrCode);
}

BOOL HdConfirmBothCurSrv(const char* hdAlias, PG_SERVERS_NAMES* names, int* lpErrCode) {
    int index = -1, code = 0, type = 0;
    if (hdAlias == nullptr || names == nullptr ||
        !TarvosGetNmpindexFromNmpalias(hdAlias, &index, &code))
        return fail(lpErrCode, kInternal);
    if (!TarvosGetShmNmpTypeFromIndex(index, &type, &code) || type != HD_TYPE)
        return fail(lpErrCode, MDADMN_HD_NOT_HYBRID);
    if (!HdAdjustServerName(index, names, &code)) return fail(lpErrCode, code);
    const bool any_given = names->svname[0][0] != '\0' || names->svname[1][0] != '\0';
    bool changing = false;
    for (int g = 0; g < 2; ++g) {
        char* name = names->svname[g];
        if (name[0] != '\0') {
            const int status = ask(name, kSetCurSrv, index);
            if (status != MDADMN_OK) return fail(lpErrCode, status);
            if (!TarvosSetShmCurSrvName(index, g, name, &code)) return fail(lpErrCode, kInternal);
            continue;
        }
        if (!HdFindCurSrvInOtherSvG(index, g, name, &code)) return fail(lpErrCode, code);
        if (code == MDADMN_HD_CHANGING) changing = true;
        if (code == MDADMN_HD_CHANGED) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "nmpIndex %d, SvGIndex %d current server changed!", index,
                     g);
            int cur = 0;
            if (HdIsMySrvCurSrv(index, &cur) && !HdUpdateMdc(index, &code))
                return fail(lpErrCode, code);
        }
    }
    int result = changing ? MDADMN_HD_CHANGING : MDADMN_OK;
    if (any_given && names->svname[0][0] != '\0' && names->svname[1][0] != '\0') {
        for (int g = 0; g < 2; ++g) {
            const int status =
                tell(names->svname[g], kOtherChangeCurSrv, index, names->svname[1 - g]);
            if (status != MDADMN_OK) {
                ADMN_LOG(MOXLOG_LEVEL_ERROR, "notice server %s of %s error<%0x>", names->svname[g],
                         names->svname[1 - g], status);
                result = status;
            }
        }
    }
    return ok(lpErrCode, result);
}

BOOL JupHDInit(int* lpErrCode) {
    PG_ALIAS_INFO aliases{};
    int code = 0;
    if (!TarvosGetShmALLNmpAliasFromType(HD_TYPE, &aliases, &code))
        return fail(lpErrCode, MDADMN_ERR_NMP_TYPE);
    const int count = std::min<int>(aliases.nmp_count, MDFUNC_SHM_MAX_NMP);
    for (int i = 0; i < count; ++i) {
        const PG_SINGLE_ALIAS_INFO& a = aliases.pg_single_alias[i];
        if (a.local_defined != 1) continue;
        char alias[sizeof a.mdalias + 1] = {};
        std::memcpy(alias, a.mdalias, sizeof a.mdalias);
        int okStatus = 0;
        if (!TarvosGetShmTraceNmpOkStatusByAlias(alias, &okStatus, &code))
            return fail(lpErrCode, kInternal);
        if (okStatus != 1) continue;
        if (!TarvosHdInitialize(a.nmp_index, FALSE, &code)) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosHdInitialize(%d) error<%x>", a.nmp_index, code);
            return fail(lpErrCode, kInternal);
        }
        if (HdGetCurSrvPassive(a.nmp_index, &code)) {
            if (!JupHdCpDataInitial(a.nmp_index, &code)) return fail(lpErrCode, code);
            continue;
        }
        if (code == MDADMN_HD_ALREADY_CURRENT || code == MDADMN_HD_HELD ||
            code == MDADMN_HD_CHANGING) {
            ADMN_LOG(MOXLOG_LEVEL_INFO, "NMP(%d)'s other server is already current server.",
                     a.nmp_index);
            continue;
        }
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "HdGetCurSrvPassive(%d) error<%x>", a.nmp_index, code);
        return fail(lpErrCode, MDADMN_HD_START_FAILED);
    }
    return ok(lpErrCode);
}

}  // extern "C"
