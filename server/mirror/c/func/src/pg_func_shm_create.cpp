// The creation of the three mirror segments from the cluster configuration and the local
// cluster partitions. All or nothing: once the first segment exists, any failure removes
// every segment and semaphore set this call made, so a reader finds either no segment or a
// complete, unlocked set.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cs_fd.h"
#include "mdfunc_cp_int.h"
#include "mdfunc_shm_int.h"
#include "moxlog_event.h"
#include "moxxml.h"

namespace mdfunc {
namespace {

inline constexpr const char* kSrcCreate = "c/func/pg_func_shm_create";
// Event raised when the partition of a mirror cannot be opened, both while its flags are gathered
// for the trace data and while its trace record is filled.
inline constexpr int kCpUnopenableEvent = 29;
inline constexpr int kMaxConnects = 2;

#define CREATE_TRACE(level, ...) MDF_TRACE(kSrcCreate, level, __VA_ARGS__)

// A configured text in a fixed array: a longer one is cut to the array less one byte, and
// the cut is logged, since a mirror then runs with a name or path not as configured.
template <size_t N>
void put_text(char (&field)[N], const std::string& value, const char* what) {
    // One byte is kept for the closing zero: a 32-byte array takes 31 bytes whole, and a value of
    // 32 bytes is logged as cut.
    if (value.size() > N - 1) {
        CREATE_TRACE(kLevelWarning, "%s <%s> longer than %d bytes, cut", what, value.c_str(),
                     static_cast<int>(N - 1));
    }
    store_text(field, value.c_str());
}

// One server's value of a per-server key, read with a limit of 1024 bytes.
bool server_value(const char* server, const std::string& key, std::string& out) {
    // `size` goes in as the room in the buffer. The last byte is forced to zero after the read, so
    // the copy into `out` ends inside the buffer even when the library has filled all of it. `out`
    // is left untouched on failure.
    char value[1024] = "";
    int size = sizeof value;
    const int rc = xmllib_get_srvsep_value(server, key.c_str(), MOXXML_VALUE_STRING, value, &size);
    if (rc != MOX_XMLERR_SUCCESS) {
        CREATE_TRACE(kLevelError, "xmllib_get_value(%s, %s %d) failed(%x).", key.c_str(), server,
                     static_cast<int>(sizeof value), rc);
        return false;
    }
    value[sizeof value - 1] = '\0';
    out = value;
    return true;
}

// A group of a mirror record, laid after the group before it.
PG_SHM_SVG_CONFIG* group_of(PG_SHM_HD_NMP_INFO* r, int g) {
    // Group 0 starts at a fixed place in the record, while group 1 comes after it. Callers
    // therefore set the server count of group 0 before they ask for group 1. Any `g` other than 0
    // gives group 1.
    return g == 0 ? &r->pg_svg_config[0] : config_group(r, 1);
}

// What one creation made: removed together when it fails.
struct Made {
    // Ids are added only after a segment and its semaphore set exist, and they stay listed after
    // the segment is detached, so a failure in the third segment still removes the first two.
    std::vector<int> shmids;
    std::vector<int> semids;
    // Address of the one segment attached at present, or null. There is room for only one, so each
    // fill function detaches its segment before the next is created.
    void* mapped = nullptr;
    // Detaches before removing, because a segment marked with IPC_RMID is destroyed only once its
    // last attachment is gone. The results of the calls are ignored, since this already runs on a
    // failure path whose code must reach the caller. The lists are emptied, so a second call does
    // nothing.
    void remove_all() {
        if (mapped != nullptr) shmdt(mapped);
        for (int id : shmids) shmctl(id, IPC_RMID, nullptr);
        for (int id : semids) semctl(id, 0, IPC_RMID);
        shmids.clear();
        semids.clear();
        mapped = nullptr;
    }
};

// Mirror counts of both resource types. `ex` is not a number of mirrors but a further input to the
// size calculation, set by TarvosGetConfHdList, so all() leaves it out: with md 2, hd 3 and ex 12,
// all() is 5.
struct Counts {
    int md = 0;
    int hd = 0;
    int ex = 0;
    int all() const { return md + hd; }
};

// Sizes, creates, zeroes and locks one segment with its semaphore; `name` names it in the
// trace ("config", "agent" or "trace").
bool create_segment(Made& made, key_t key, const char* name, const Counts& n, char*& base,
                    int& code) {
    int size = 0;
    if (!TarvosCalcShmSize(key, n.md, n.hd, n.ex, &size, &code)) {
        CREATE_TRACE(kLevelError, "TarvosCalcShmSize(%d, %d,%d,%d..) failed <0x%x>", key, n.md,
                     n.hd, n.ex, code);
        return false;
    }
    CREATE_TRACE(kLevelTrace, "mdCnt<%d>, hdCnt <%d>, allHdSrvCnt<%d>, %s shm size <%d>", n.md,
                 n.hd, n.ex, name, size);
    int shmid = -1, semid = -1;
    void* at = nullptr;
    // One key serves both the segment and its semaphore set. The ids and the address are written
    // to locals first and reach `made` and `base` only on success.
    if (!TarvosInitializeShmAndSem(key, size, key, &shmid, &semid, &at, &code)) {
        CREATE_TRACE(kLevelError, "TarvosInitializeShmAndSem(%d, %d, %d, %d, %d, ...%x) failed",
                     key, size, key, shmid, semid, code);
        return false;
    }
    // Recorded before the caller writes anything into the segment, so every later failure in the
    // fill finds it in `made` and has it removed.
    made.shmids.push_back(shmid);
    made.semids.push_back(semid);
    made.mapped = at;
    base = static_cast<char*>(at);
    return true;
}

// Last step of each fill function on its good path. It drops only the attachment: the ids stay in
// `made`, because the segment must still be removed if a later one fails.
bool detach_segment(Made& made, key_t key, int& code) {
    void* at = made.mapped;
    // Cleared before the call, so that a failed detach does not lead remove_all to detach the same
    // address again.
    made.mapped = nullptr;
    if (!DetachShm(key, at, &code)) {
        CREATE_TRACE(kLevelError, "DetachShm(%d, ..,%x)", key, code);
        return false;
    }
    return true;
}

// Carries what the trace segment needs out of the config segment, which is already detached when
// the trace segment is filled. The three vectors run in parallel and are indexed by mirror number,
// MD mirrors first, then HD mirrors.
struct TraceData {
    std::vector<PG_PATH_INFO> paths;
    std::vector<PG_CP_FLAG_INFO> flags;
    std::vector<int> run;
};

// The trace record of a mirror whose partition is usable here: the time stamps and the
// disk-error word come from the partition itself.
bool read_cp_into(PG_SHM_TRACE_INFO& t, int& code) {
    const char* cppath = t.path.cppath;
    int sizeCode = MDFUNC_OK;
    int sector = TarvosGetSectorSize(cppath, &sizeCode);
    // The size lookup's own code goes only to the trace; the caller gets MDFUNC_ERR_CP_OPEN, the
    // same code as for a failed open.
    if (sector < 1) {
        CREATE_TRACE(kLevelError, "Open cp failed, CP:%s, error:%0x", cppath, sizeCode);
        code = MDFUNC_ERR_CP_OPEN;
        return false;
    }
    // Another sector size is logged and then handled as 512, so the offsets below need to know
    // just two layouts. A size of 2048, for example, gives a read of 10240 bytes with the 512
    // offsets.
    if (sector != 512 && sector != 4096) {
        CREATE_TRACE(kLevelError, "Invalid size of a sector (=%d) (neither 512 or 4096), CP:%s",
                     sector, cppath);
        sector = 512;
    }
    // The length is a whole number of sectors, as O_DIRECT needs: 20 of 512 bytes or 5 of 4096.
    // Each time stamp starts a sector of its own: sectors 16, 17 and 18 at 512 bytes (8192, 8704,
    // 9216), and sectors 2, 3 and 4 at 4096 bytes (8192, 12288, 16384). The last stamp ends inside
    // the buffer in both cases.
    const size_t length = sector == 512 ? 10240 : 20480;
    const int times[3] = {8192, sector == 512 ? 8704 : 12288, sector == 512 ? 9216 : 16384};
    // The buffer is aligned to the sector size because O_DIRECT transfers can fail with EINVAL on
    // unaligned memory.
    AlignedBuffer buffer = aligned_buffer(sector, length);
    if (!buffer) {
        // errno is saved first, since the trace call may change it before its arguments have been
        // printed.
        const int e = errno;
        CREATE_TRACE(kLevelError, "malloc mem failed, errno<%d> msg<%s>", e, strerror(e));
        code = MDFUNC_ERR_NOMEM;
        return false;
    }
    // O_DIRECT reads past the page cache, so the stamps come from the device and not from a cached
    // copy on this host. The descriptor is closed on every return by its owner.
    const cs::UniqueFd fd(open(cppath, O_RDONLY | O_DIRECT | O_CLOEXEC));
    if (!fd) {
        const int e = errno;
        moxlog::event(log_handle(), kCpUnopenableEvent, __FILE__, __LINE__, __func__, cppath);
        CREATE_TRACE(kLevelError, "device <%s> open error <%d> msg<%s>", cppath, e, strerror(e));
        code = MDFUNC_ERR_CP_OPEN;
        return false;
    }
    CREATE_TRACE(kLevelTrace, "Open CP device <%s> success", cppath);
    if (!TarvosReadFlag(fd.get(), 0, static_cast<int>(length), buffer.get(), &code)) {
        CREATE_TRACE(kLevelError, "TarvosReadFlag read data error<%s:%d>", cppath, code);
        return false;
    }
    const unsigned char* b = buffer.get();
    // Copies four bytes out in the byte order of this host. memcpy is used because the buffer
    // holds plain bytes, which may not be read through an int pointer.
    auto word = [&](size_t at) {
        int32_t v = 0;
        std::memcpy(&v, b + at, sizeof v);
        return v;
    };
    t.cpTime.disconnectTime = word(times[0]);
    t.cpTime.lastupdateTime = word(times[1]);
    t.cpTime.mirrorbreakTime = word(times[2]);
    // This word lies at the same offset for both sector sizes. It is read here because
    // TarvosGetNmpInfoForTraceMem masks PG_CP_DISK_ERROR_FLAG out of the flags it fetches, so
    // `t.cpFlag` arrives without it.
    t.cpFlag.isDiskError = word(4116);
    // Three texts stored back to back without a closing zero, at bytes 0 to 63, 64 to 67 and 68 to
    // 87. Each array is one byte longer than its text and zeroed, so the copy is terminated. They
    // serve only the trace line below.
    char magic[65] = "", version[5] = "", stamp[21] = "";
    std::memcpy(magic, b, 64);
    std::memcpy(version, b + 64, 4);
    std::memcpy(stamp, b + 68, 20);
    t.shmRecovery.recovery_status = 0;
    t.shmRecovery.cancle_status = 0;
    t.status.status = 0;
    t.status.color = 0;
    const char* nmp = t.path.nmppath;
    const PG_CP_FLAG_INFO& f = t.cpFlag;
    CREATE_TRACE(kLevelInfo, "device<%s> sectorSize<%d> magicWord<%s> version<%s> timestamp<%s>",
                 nmp, sector, magic, version, stamp);
    CREATE_TRACE(kLevelInfo,
                 "device<%s> init<%d> dirty<%d> active<%d> abnormal<%d> diffEnable<%d> "
                 "diskError<%d> shutdownFlag<%d> randomFlag<%d> mountFlag<%d> isolate<%d>",
                 nmp, f.isInit, f.isDirty, f.isActive, f.isAbnormalShutdown, f.isDiffEnable,
                 f.isDiskError, f.shutdownFlag, f.randomFlag, f.mountFlag, f.isIsolate);
    CREATE_TRACE(kLevelInfo,
                 "device<%s> disconnectTime<%d> lastupdateTime<%d> mirrorbreakTime<%d> "
                 "recovery_status<%d> cancle_status<%d> status<%d> color<%d>",
                 nmp, t.cpTime.disconnectTime, t.cpTime.lastupdateTime, t.cpTime.mirrorbreakTime, 0,
                 0, 0, 0);
    return true;
}

// Fills the first segment and draws from it what the other two need: `mdServers` for the agent
// segment and `trace` for the trace segment. Both are copies, because the config segment is
// detached before they are used.
bool fill_config(Made& made, const Counts& n, HDLIST_INFO* hds,
                 std::vector<std::pair<std::string, std::string>>& mdServers, TraceData& trace,
                 int& code) {
    char* base = nullptr;
    if (!create_segment(made, SHMID_CONFIG, "config", n, base, code)) return false;
    auto* head = reinterpret_cast<PG_SHM_NMP_CONFIG_EX*>(base);
    // Must be set before TarvosGetNmpFillShm, which works out the number of MD mirrors as
    // nmp_count less the HD count.
    head->nmp_count = n.all();
    if (!TarvosGetIntValue("/root/mdagent/port", &head->agent_port, &code)) {
        CREATE_TRACE(kLevelError, "TarvosGetIntValue(%s) failed <0x%x>", "/root/mdagent/port",
                     code);
        return false;
    }
    // The offset table has to be complete before the records are filled, since each record is
    // reached only through its entry here.
    if (!TarvosGetNmpInfoOffset(SHMID_CONFIG, n.md, n.hd, hds, head->nmp_info_offset, &code)) {
        CREATE_TRACE(kLevelError, "TarvosGetNmpInfoOffset(SHMID_CONFIG, %d, %d, ..,%x) error", n.md,
                     n.hd, code);
        return false;
    }
    if (!TarvosGetNmpFillShm(head, hds, &code)) {
        CREATE_TRACE(kLevelError, "TarvosGetNmpFillShm(%d) failed <0x%x>", n.all(), code);
        return false;
    }
    // Keeps the server name of each group for the MD mirrors only; the HD mirrors have theirs in
    // `hds`, which outlives this segment. The first of the pair is group 0, the second group 1.
    for (int i = 0; i < n.md; ++i) {
        auto* r = reinterpret_cast<PG_SHM_HD_NMP_INFO*>(base + head->nmp_info_offset[i]);
        mdServers.emplace_back(group_of(r, 0)->pg_server_config[0].pg_nmp_server_info.servername,
                               group_of(r, 1)->pg_server_config[0].pg_nmp_server_info.servername);
    }
    // Sized for all mirrors and zeroed, because the call below skips the path and flags of a
    // mirror not defined on this host. Its empty cppath is what later tells fill_trace to pass it
    // over.
    trace.paths.assign(static_cast<size_t>(n.all()), PG_PATH_INFO{});
    trace.flags.assign(static_cast<size_t>(n.all()), PG_CP_FLAG_INFO{});
    trace.run.assign(static_cast<size_t>(n.all()), 0);
    if (!TarvosGetNmpInfoForTraceMem(head, trace.paths.data(), trace.flags.data(), trace.run.data(),
                                     &code)) {
        CREATE_TRACE(kLevelError, "TarvosGetNmpInfoForTraceMem(..,%x) error", code);
        return false;
    }
    return detach_segment(made, SHMID_CONFIG, code);
}

// Gives every server of the group the same starting state and names the current server. The count
// is not checked here: for HD mirrors fill_config has already refused a group outside 1 to
// MDFUNC_SVG_MAX_SERVERS, and MD groups pass 1.
void fill_status_group(PG_SHM_SVG_STATUS* st, int count, const char* current, int state) {
    st->srv_count = count;
    store_text(st->cur_srv_name, current);
    for (int s = 0; s < count; ++s) st->pg_srv_status[s] = state;
}

// Needs fill_config to have run, for the server names of the MD mirrors and for the check of the
// HD server counts.
bool fill_agent(Made& made, const Counts& n, const HDLIST_INFO* hds,
                const std::vector<std::pair<std::string, std::string>>& mdServers, int& code) {
    char* base = nullptr;
    if (!create_segment(made, SHMID_AGENT, "agent", n, base, code)) return false;
    auto* head = reinterpret_cast<PG_SHM_NMP_STATUSINFO_EX*>(base);
    head->nmp_count = n.all();
    head->agent_status.reserved = 0;
    head->agent_status.ratio = 1;
    head->agent_status.pg_agent_pid_status.agent_status = PG_AGENT_INIT;
    if (!TarvosGetNmpInfoOffset(SHMID_AGENT, n.md, n.hd, hds, head->nmp_info_offset, &code)) {
        CREATE_TRACE(kLevelError, "TarvosGetNmpInfoOffset(SHMID_AGENT, %d, %d, .., %x) error", n.md,
                     n.hd, code);
        return false;
    }
    for (int i = 0; i < n.all(); ++i) {
        auto* r = reinterpret_cast<PG_SHM_NMP_STATUS*>(base + head->nmp_info_offset[i]);
        // The reset clears the whole recovery record, so the pid has to be set to -1 after it and
        // not before.
        r->pg_nmp_recovery_info = PG_SHM_RECOVERY_INFO{};
        r->pg_nmp_recovery_info.recovery_pid = -1;
        r->cur_action_status = CUR_CHANGED;
        PG_SHM_SVG_STATUS* g0 = &r->svg_Status[0];
        // Mirrors keep the order of the config segment, MD first. With 2 MD and 3 HD mirrors,
        // index 1 takes mdServers[1] and index 4 takes pg_hd_info[2].
        if (i < n.md) {
            const auto& names = mdServers[static_cast<size_t>(i)];
            fill_status_group(g0, 1, names.first.c_str(), 0);
            // Group 1 is looked up after group 0 has been filled, because its place follows from
            // the group before it.
            fill_status_group(status_group(r, 1), 1, names.second.c_str(), 0);
            continue;
        }
        const HD_BOTH_SVG_SRVNAME_INFO& e = hds->pg_hd_info[i - n.md];
        const HD_SIG_SVG_SRVNAME_INFO* lg = e.pg_group_info;
        // The first server listed in each group is entered as the current one. HD servers start in
        // state 2, where MD servers start in state 0.
        fill_status_group(g0, lg[0].servercount, lg[0].servername[0], 2);
        int offset = 0;
        if (!TarvosCalcRemoteSvgOffset(SHMID_AGENT, lg[0].servercount, &offset, &code)) {
            CREATE_TRACE(kLevelError, "TarvosCalcRemoteSvgOffset(SHMID_AGENT,  .., %x) error",
                         code);
            return false;
        }
        // The offset is counted from the start of group 0, not from the start of the record.
        auto* g1 = reinterpret_cast<PG_SHM_SVG_STATUS*>(reinterpret_cast<char*>(g0) + offset);
        fill_status_group(g1, lg[1].servercount, lg[1].servername[0], 2);
    }
    if (!detach_segment(made, SHMID_AGENT, code)) {
        CREATE_TRACE(kLevelError, "DetachShm(%d, ..,%x) error", SHMID_AGENT, code);
        return false;
    }
    return true;
}

// Runs last and uses only the copies in `data` and the partitions themselves. The paths of the
// mirrors must therefore have been gathered by fill_config.
bool fill_trace(Made& made, const Counts& n, TraceData& data, int& code) {
    char* base = nullptr;
    if (!create_segment(made, SHMID_TRACE, "trace", n, base, code)) return false;
    auto* head = reinterpret_cast<PG_SHM_NMP_TRACE*>(base);
    head->nmp_count = n.all();
    for (int i = 0; i < n.all(); ++i) {
        PG_SHM_TRACE_INFO& t = head->trace[i];
        const size_t k = static_cast<size_t>(i);
        // Written for each mirror, even one whose record is otherwise left as it was created.
        t.nmp_run_status = data.run[k];
        // Two kinds of mirror stop here: one not defined on this host, which has run status 1 but
        // no cppath, and a local one with a bad device path, which has a cppath but run status 0.
        // Only the remaining mirrors have a partition that can be read.
        if (data.paths[k].cppath[0] == '\0' || data.run[k] != 1) continue;
        t.path = data.paths[k];
        t.cpFlag = data.flags[k];
        // One partition that cannot be read fails the whole creation, unlike a bad device path,
        // which only marks its own mirror.
        if (!read_cp_into(t, code)) return false;
    }
    return detach_segment(made, SHMID_TRACE, code);
}

}  // namespace
}  // namespace mdfunc

using namespace mdfunc;

extern "C" {

// Finds the address of one server for a device and stores it in binary form. The address text is
// fetched in two calls, the first with a null buffer to learn its size. `ipversion` tells the
// reader how many bytes of ip_address count.
BOOL TarvosGetNetInfo(const char* srvName, PG_SHM_NET_INFO* lpNetInfo, int deviceId, int* ipversion,
                      BOOL needIPCheck, int* lpErrCode) {
    const Failure fail(lpErrCode);
    if (srvName == nullptr || lpNetInfo == nullptr || ipversion == nullptr)
        return fail(MDFUNC_ERR_PARAM);
    lpNetInfo->netdevicename[0] = '\0';
    int code = MDFUNC_OK;
    int size = 0;
    // MDFUNC_ERR_SIZE is the expected answer to a call without a buffer, so it does not end the
    // lookup; other codes do.
    if (!TarvosGetIPAddrFromDevId(srvName, deviceId, nullptr, &size, &code) &&
        code != MDFUNC_ERR_SIZE) {
        CREATE_TRACE(kLevelError, "Get ip addr string error<0x%x>", code);
        return fail(code);
    }
    if (size < 1) {
        CREATE_TRACE(kLevelError, "Get ip addr string error<0x%x>", code);
        return fail(MDFUNC_ERR_CONFIG);
    }
    std::string ip(static_cast<size_t>(size), '\0');
    if (!TarvosGetIPAddrFromDevId(srvName, deviceId, ip.data(), &size, &code)) {
        CREATE_TRACE(kLevelError, "Get ip addr string error<0x%x>", code);
        return fail(code);
    }
    // The string was made as long as the reported size, so it is cut at the first zero byte to
    // drop a terminator or unused room from its length.
    ip.resize(strnlen(ip.c_str(), ip.size()));
    // The check is left to the caller's choice, since only an address of this host can be expected
    // to be present here.
    if (needIPCheck && TarvosCheckIp(ip.c_str()) != 0) {
        CREATE_TRACE(kLevelError, "Ip address not exist<%s>", ip.c_str());
        return fail(MDFUNC_ERR_IP_ABSENT);
    }
    if (!TarvosGetIPVerFromIPAddr(ip.c_str(), ipversion, &code)) {
        CREATE_TRACE(kLevelError, "TarvosGetIPVerFromIPAddr(%s) error<0x%x>", ip.c_str(), code);
        return fail(code);
    }
    std::memset(lpNetInfo->ip_address, 0, sizeof lpNetInfo->ip_address);
    if (*ipversion == 4) {
        in_addr a{};
        if (inet_pton(AF_INET, ip.c_str(), &a) != 1) {
            CREATE_TRACE(kLevelError,
                         "Get ipv4 address convert error<INADDR_NONE>, device<%d> "
                         "serverName<%s> ipAddr<%s>",
                         deviceId, srvName, ip.c_str());
            return fail(MDFUNC_ERR_IP_ABSENT);
        }
        std::memcpy(lpNetInfo->ip_address, &a, 4);
    } else {
        // Any version other than 4 is parsed as IPv6, which writes 16 bytes straight into the
        // field. A result of 0 means the text is no valid address, and -1 that the address family
        // is not supported.
        const int rc = inet_pton(AF_INET6, ip.c_str(), lpNetInfo->ip_address);
        if (rc != 1) {
            CREATE_TRACE(kLevelError,
                         "Get ipv6 address convert error<%d>, device<%d> serverName<%s> "
                         "ipAddr<%s>",
                         rc, deviceId, srvName, ip.c_str());
            return fail(MDFUNC_ERR_IP_ABSENT);
        }
    }
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

// Fills the connects of one mirror for every server in both groups. The record must already hold
// its type, local_defined, the server counts and the server names, so TarvosGetServerFillShm calls
// this as its last step.
BOOL TarvosGetNetFillShm(const char* mdalias, PG_SHM_HD_NMP_INFO* lpShmNmpInfo, int* lpErrCode) {
    const Failure fail(lpErrCode);
    if (mdalias == nullptr || lpShmNmpInfo == nullptr) return fail(MDFUNC_ERR_PARAM);
    char host[MOX_HOSTNAME_LEN];
    if (!short_hostname(host)) {
        CREATE_TRACE(kLevelError, "TarvosGetHostName(..,%x) error", MDFUNC_ERR_HOSTNAME);
        return fail(MDFUNC_ERR_HOSTNAME);
    }
    PG_SHM_HD_NMP_INFO* r = lpShmNmpInfo;
    int code = MDFUNC_OK;
    int count = 0;
    // First call without arrays, to learn the number of connects; MDFUNC_ERR_SIZE is its expected
    // answer.
    if (!TarvosGetNetDevs(mdalias, r->rsc_type, nullptr, nullptr, &count, &code) &&
        code != MDFUNC_ERR_SIZE) {
        CREATE_TRACE(kLevelError, "TarvosGetNetDevs(%s) error<0x%x>", mdalias, code);
        return fail(code);
    }
    // The record has room for two connects per server; more would write into the next one.
    if (count < 1 || count > kMaxConnects) {
        CREATE_TRACE(kLevelError, "TarvosGetNetDevs(%s) error<0x%x>", mdalias,
                     MDFUNC_ERR_INCONSISTENT);
        return fail(MDFUNC_ERR_INCONSISTENT);
    }
    std::vector<int> ids(static_cast<size_t>(count)), prio(static_cast<size_t>(count));
    if (!TarvosGetNetDevs(mdalias, r->rsc_type, ids.data(), prio.data(), &count, &code)) {
        CREATE_TRACE(kLevelError, "Get md related nets error<0x%x>", code);
        return fail(code);
    }
    r->pg_nmp_dirver.mdc_num = count;
    PG_SHM_SVG_CONFIG* groups[2] = {group_of(r, 0), group_of(r, 1)};
    CREATE_TRACE(kLevelTrace, "LocalSrvCnt<%d>, RemoteSrvCnt<%d>", groups[0]->srv_count,
                 groups[1]->srv_count);
    for (int k = 0; k < count; ++k) {
        // prio[k] is the index in `ids` of the device with priority k. With ids {5, 9} and prio
        // {1, 0}, connect 0 uses device 9 and connect 1 uses device 5. The range test comes first
        // because the value is used as an index.
        const int p = prio[static_cast<size_t>(k)];
        if (p < 0 || p >= count) {
            CREATE_TRACE(kLevelError, "Get md related nets error<0x%x>", MDFUNC_ERR_INCONSISTENT);
            return fail(MDFUNC_ERR_INCONSISTENT);
        }
        const int device = ids[static_cast<size_t>(p)];
        int version = 0;
        for (int g = 0; g < 2; ++g) {
            for (int s = 0; s < groups[g]->srv_count; ++s) {
                PG_SHM_SERVER_CONFIG& srv = groups[g]->pg_server_config[s];
                const char* name = srv.pg_nmp_server_info.servername;
                // Only the entry of this host, in the local group of a mirror defined here, has
                // its address checked for presence. Addresses of other servers cannot be found on
                // this machine, so a check would fail them.
                const BOOL check =
                    g == 0 && r->local_defined == 1 && std::strcmp(name, host) == 0 ? TRUE : FALSE;
                if (!TarvosGetNetInfo(name, &srv.pg_net_info[k], device, &version, check, &code)) {
                    CREATE_TRACE(kLevelError, "TarvosGetNetInfo(%s,%d) info error<0x%x>", name,
                                 device, code);
                    return fail(code);
                }
            }
        }
        // The record holds one version for the whole mirror, so the value left here is that of the
        // last address looked up.
        r->pg_nmp_dirver.ipversion = version;
    }
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

// Fills the settings a mirror has once for all its servers. rsc_type must be set beforehand,
// because it selects the root under which the keys are looked up.
BOOL TarvosGetNmpInfo(const char* mdalias, PG_SHM_HD_NMP_INFO* lpShmNmpInfo, int* lpErrCode) {
    if (mdalias == nullptr || lpShmNmpInfo == nullptr) {
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    PG_SHM_HD_NMP_INFO* r = lpShmNmpInfo;
    put_text(r->mdalias, mdalias, "alias");
    const std::string base = std::string(resource_root(r->rsc_type)) + "@" + mdalias;
    // The target arrays may differ in size, so each entry carries a pointer and a size for one
    // shared loop.
    struct Field {
        const char* key;
        char* out;
        size_t size;
    };
    const Field fields[] = {{"/parameters/nmppath", r->mdname, sizeof r->mdname},
                            {"/parameters/fs", r->fstype, sizeof r->fstype},
                            {"/parameters/mount/option", r->option, sizeof r->option}};
    for (const Field& f : fields) {
        const std::string key = base + f.key;
        char value[1024] = "";
        int size = sizeof value;
        const int rc = xmllib_get_value(key.c_str(), MOXXML_VALUE_STRING, value, &size);
        if (rc != MOX_XMLERR_SUCCESS) {
            CREATE_TRACE(kLevelError, "xmllib_get_value(%s %d) failed(%x).", key.c_str(),
                         static_cast<int>(sizeof value), rc);
            set_code(lpErrCode, MDFUNC_ERR_CONFIG);
            return FALSE;
        }
        value[sizeof value - 1] = '\0';
        const size_t n = strnlen(value, sizeof value);
        if (n > f.size - 1) {
            CREATE_TRACE(kLevelWarning, "%s <%s> longer than %d bytes, cut", key.c_str(), value,
                         static_cast<int>(f.size - 1));
        }
        // The copy is cut by hand because put_text needs a real array to know its size. For a
        // 64-byte field, a value of 80 bytes keeps 63 and then gets its closing zero.
        const size_t keep = n < f.size - 1 ? n : f.size - 1;
        std::memcpy(f.out, value, keep);
        f.out[keep] = '\0';
    }
    int bitmap = 0;
    int size = sizeof bitmap;
    // This key belongs to the driver and not to a mirror, so every record gets the same bitmap
    // size.
    const int rc = xmllib_get_value("/root/mddriver/bmpsize", MOXXML_VALUE_INT, &bitmap, &size);
    if (rc != MOX_XMLERR_SUCCESS) {
        CREATE_TRACE(kLevelError, "xmllib_get_value(%s %d) failed(%x).", "/root/mddriver/bmpsize",
                     1024, rc);
        set_code(lpErrCode, MDFUNC_ERR_CONFIG);
        return FALSE;
    }
    r->pg_nmp_dirver.bimap_size = bitmap;
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

// Fills both server groups, then the paths of each server, then the connects. The order matters:
// the path lookup uses the stored server names, and the connects use the names and counts.
// lpHdSvgInfo is needed only when the record is not of type MD_TYPE.
BOOL TarvosGetServerFillShm(const char* mdalias, const HD_BOTH_SVG_SRVNAME_INFO* lpHdSvgInfo,
                            PG_SHM_HD_NMP_INFO* lpShmNmpInfo, int* lpErrCode) {
    const Failure fail(lpErrCode);
    if (mdalias == nullptr || lpShmNmpInfo == nullptr) return fail(MDFUNC_ERR_PARAM);
    PG_SHM_HD_NMP_INFO* r = lpShmNmpInfo;
    int code = MDFUNC_OK;
    if (r->rsc_type == MD_TYPE) {
        PG_SERVERS_NAMES names{};
        int local = 0;
        if (!TarvosGetBothSrvName(mdalias, &names, &local, &code)) {
            CREATE_TRACE(kLevelError, "TarvosGetBothSrvName(%s,...) error<0x%x>", mdalias, code);
            return fail(code);
        }
        r->local_defined = local;
        for (int g = 0; g < 2; ++g) {
            PG_SHM_SVG_CONFIG* group = group_of(r, g);
            // An MD mirror has exactly one server on each side. The count of group 0 is stored in
            // the first pass, before group_of is asked for group 1 in the second.
            group->srv_count = 1;
            // strnlen bounds the read to MDFUNC_NAME_LEN, so a name that fills its array without a
            // closing zero is still taken correctly.
            put_text(group->pg_server_config[0].pg_nmp_server_info.servername,
                     std::string(names.svname[g], strnlen(names.svname[g], MDFUNC_NAME_LEN)),
                     "server name");
            if (g == 0) {
                int offset = 0;
                // The offset is wanted only for the trace line, so the result of the call is not
                // tested.
                TarvosCalcRemoteSvgOffset(SHMID_CONFIG, 1, &offset, &code);
                CREATE_TRACE(kLevelTrace, "remoteSvgInfoOffset<%d>", offset);
            }
        }
    } else {
        if (lpHdSvgInfo == nullptr) return fail(MDFUNC_ERR_PARAM);
        r->local_defined = lpHdSvgInfo->local_defined;
        const HD_SIG_SVG_SRVNAME_INFO* lg = lpHdSvgInfo->pg_group_info;
        CREATE_TRACE(kLevelTrace, "LocalSrvCnt<%d>, RemoteSrvCnt<%d>", lg[0].servercount,
                     lg[1].servercount);
        for (int g = 0; g < 2; ++g) {
            // Tested before the count is used, since it decides how many names are read and
            // written and where group 1 starts. Group 0 passes this test before its count goes
            // into the offset calculation below.
            if (lg[g].servercount < 1 || lg[g].servercount > MDFUNC_SVG_MAX_SERVERS) {
                CREATE_TRACE(kLevelError, "server group <%.32s> of <%s> has %d servers",
                             lg[g].grpname, mdalias, lg[g].servercount);
                return fail(MDFUNC_ERR_INCONSISTENT);
            }
            if (g == 1) {
                int offset = 0;
                // Only success or failure of this call counts here; the offset itself is not used,
                // because group_of finds the group.
                if (!TarvosCalcRemoteSvgOffset(SHMID_CONFIG, lg[0].servercount, &offset, &code)) {
                    CREATE_TRACE(kLevelError,
                                 "TarvosCalcRemoteSvgOffset(SHMID_CONFIG, %d, .., %x) error",
                                 lg[0].servercount, code);
                    return fail(code);
                }
            }
            PG_SHM_SVG_CONFIG* group = group_of(r, g);
            put_text(group->grp_name, std::string(lg[g].grpname, strnlen(lg[g].grpname, 32)),
                     "group name");
            // Must be stored before the next pass, in which group_of places group 1 behind this
            // group.
            group->srv_count = lg[g].servercount;
            CREATE_TRACE(kLevelTrace, "SvgName<%s>, SrvCnt<%d> ", group->grp_name,
                         group->srv_count);
            for (int s = 0; s < group->srv_count; ++s) {
                put_text(
                    group->pg_server_config[s].pg_nmp_server_info.servername,
                    std::string(lg[g].servername[s], strnlen(lg[g].servername[s], MDFUNC_NAME_LEN)),
                    "server name");
                CREATE_TRACE(kLevelTrace, "SrvIndex<%d>, SrvName<%s> ", s,
                             group->pg_server_config[s].pg_nmp_server_info.servername);
            }
        }
    }
    const std::string base = std::string(resource_root(r->rsc_type)) + "@" + mdalias;
    for (int g = 0; g < 2; ++g) {
        PG_SHM_SVG_CONFIG* group = group_of(r, g);
        for (int s = 0; s < group->srv_count; ++s) {
            PG_SHM_NMP_SERVER_INFO& info = group->pg_server_config[s].pg_nmp_server_info;
            // `out` is a reference to the array and not a pointer, so put_text can deduce its
            // size. server_value returns at most 1023 bytes, so a value read here always fits.
            struct Field {
                const char* key;
                char (&out)[1024];
            };
            const Field fields[] = {{"/parameters/diskdev/cppath", info.cppath},
                                    {"/parameters/diskdev/dppath", info.dppath},
                                    {"/parameters/mount/point", info.mountpoint}};
            for (const Field& f : fields) {
                const std::string key = base + f.key;
                CREATE_TRACE(kLevelTrace, "lpValuePath<%s> ", key.c_str());
                std::string value;
                // Read separately for each server, so the two sides may use different devices and
                // mount points. A single key that cannot be read fails the whole mirror.
                if (!server_value(info.servername, key, value)) return fail(MDFUNC_ERR_CONFIG);
                put_text(f.out, value, key.c_str());
            }
        }
    }
    if (!TarvosGetNetFillShm(mdalias, r, &code)) {
        CREATE_TRACE(kLevelError, "TarvosGetNetFillShm(%s) failed(%x).", mdalias, code);
        // The caller tells a connect that is malformed from any other configuration fault.
        return fail(code == MDFUNC_ERR_INCONSISTENT || code == MDFUNC_ERR_IP_ABSENT
                        ? code
                        : MDFUNC_ERR_CONFIG);
    }
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

// Fills all the mirror records of the config segment. nmp_count and the offset table must be set
// by the caller. The HD count comes from the list, or is 0 when the list is null, and the rest are
// MD mirrors: nmp_count 5 with 2 HD mirrors leaves 3 MD mirrors.
BOOL TarvosGetNmpFillShm(PG_SHM_NMP_CONFIG_EX* lpShmNmpInfo, const HDLIST_INFO* lpHdsSvgInfo,
                         int* lpErrCode) {
    if (lpShmNmpInfo == nullptr) {
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    const int hd = lpHdsSvgInfo != nullptr ? lpHdsSvgInfo->hd_count : 0;
    const int md = lpShmNmpInfo->nmp_count - hd;
    // Refuses a list that claims more mirrors than nmp_count, and a total beyond the maximum,
    // before either count is used for sizes or indexes.
    if (hd < 0 || md < 0 || md + hd > MDFUNC_SHM_MAX_NMP) {
        set_code(lpErrCode, MDFUNC_ERR_PARAM);
        return FALSE;
    }
    int code = MDFUNC_OK;
    std::vector<std::string> aliases;
    if (md > 0) {
        // The list is a header followed by its names, so the buffer is sized for both. The aliases
        // are copied out as strings because the buffer ends with this block.
        std::vector<unsigned char> buffer(sizeof(PG_STRINGLIST) +
                                          static_cast<size_t>(md) * sizeof(PG_NMP_NAME));
        auto* names = reinterpret_cast<PG_STRINGLIST*>(buffer.data());
        if (!TarvosGetNMPNames(md, MD_TYPE, names, &code)) {
            CREATE_TRACE(kLevelError, "TarvosGetNMPNames error<0x%x>", code);
            set_code(lpErrCode, code);
            return FALSE;
        }
        for (int i = 0; i < md; ++i) aliases.emplace_back(names->mirrorlist[i].mdalias);
    }
    for (int i = 0; i < hd; ++i) {
        const char* a = lpHdsSvgInfo->pg_hd_info[i].hdalias;
        aliases.emplace_back(a, strnlen(a, sizeof lpHdsSvgInfo->pg_hd_info[i].hdalias));
    }
    char* base = reinterpret_cast<char*>(lpShmNmpInfo);
    // MD mirrors come first, then HD mirrors, in the same order as `aliases`. With 3 MD and 2 HD
    // mirrors, record 4 takes pg_hd_info[1].
    for (int i = 0; i < md + hd; ++i) {
        auto* r = reinterpret_cast<PG_SHM_HD_NMP_INFO*>(base + lpShmNmpInfo->nmp_info_offset[i]);
        const char* alias = aliases[static_cast<size_t>(i)].c_str();
        // Set before the two calls below, which both choose their configuration keys by it.
        r->rsc_type = i < md ? MD_TYPE : HD_TYPE;
        CREATE_TRACE(kLevelTrace, "RSC<%s>, type<%d>", alias, r->rsc_type);
        if (!TarvosGetNmpInfo(alias, r, &code)) {
            CREATE_TRACE(kLevelError, "TarvosGetNmpInfo(%s,...) error<0x%x>", alias, code);
            set_code(lpErrCode, code);
            return FALSE;
        }
        const HD_BOTH_SVG_SRVNAME_INFO* entry =
            i < md ? nullptr : &lpHdsSvgInfo->pg_hd_info[i - md];
        if (!TarvosGetServerFillShm(alias, entry, r, &code)) {
            CREATE_TRACE(kLevelError, "TarvosGetServerFillShm(%s,...) error<0x%x>", alias, code);
            set_code(lpErrCode, code);
            return FALSE;
        }
    }
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

// Gathers, for the mirrors defined on this host, the paths, the partition flags and a run status.
// The three arrays need room for nmp_count entries and should come in zeroed, because the entries
// of other mirrors are not written apart from the status.
BOOL TarvosGetNmpInfoForTraceMem(PG_SHM_NMP_CONFIG_EX* lpShmNmpConfig, PG_PATH_INFO* lpPathInfo,
                                 PG_CP_FLAG_INFO* lpCpFlagInfo, int* nmpOkStatus, int* lpErrCode) {
    const Failure fail(lpErrCode);
    if (lpShmNmpConfig == nullptr || lpPathInfo == nullptr || lpCpFlagInfo == nullptr ||
        nmpOkStatus == nullptr)
        return fail(MDFUNC_ERR_PARAM);
    char host[MOX_HOSTNAME_LEN];
    if (!short_hostname(host)) {
        CREATE_TRACE(kLevelError, "TarvosGetHostName(..,%x) error", MDFUNC_ERR_HOSTNAME);
        return fail(MDFUNC_ERR_HOSTNAME);
    }
    if (lpShmNmpConfig->nmp_count < 0 || lpShmNmpConfig->nmp_count > MDFUNC_SHM_MAX_NMP)
        return fail(MDFUNC_ERR_PARAM);
    char* base = reinterpret_cast<char*>(lpShmNmpConfig);
    int local = 0, broken = 0;
    for (int i = 0; i < lpShmNmpConfig->nmp_count; ++i) {
        auto* r = reinterpret_cast<PG_SHM_HD_NMP_INFO*>(base + lpShmNmpConfig->nmp_info_offset[i]);
        // Every mirror starts as usable, including one not defined here. Only a bad device path of
        // a local mirror sets it to 0.
        nmpOkStatus[i] = 1;
        if (r->local_defined != 1) continue;
        ++local;
        store_text(lpPathInfo[i].nmppath, r->mdname);
        // local_defined says that this host is one of the mirror's servers, so its absence from
        // the record means that the record contradicts itself, and the whole call fails.
        const ServerAt at = find_server(r, host, 0);
        if (at.server == nullptr) {
            CREATE_TRACE(kLevelError, "Internal logic error!");
            return fail(MDFUNC_ERR_LOGIC);
        }
        const PG_SHM_NMP_SERVER_INFO& info = at.server->pg_nmp_server_info;
        // Stored before the paths are checked, so a broken mirror has a cppath too. A reader must
        // look at the run status as well as at the path.
        store_text(lpPathInfo[i].cppath, info.cppath);
        // A bad path takes only this mirror out of use: its status becomes 0 and the loop goes on
        // with the next one.
        if (!TarvosCheckDevicePath(info.cppath)) {
            CREATE_TRACE(kLevelError, "cppath error: %s ", info.cppath);
            nmpOkStatus[i] = 0;
            ++broken;
            continue;
        }
        if (!TarvosCheckDevicePath(info.dppath)) {
            CREATE_TRACE(kLevelError, "dppath error: %s ", info.dppath);
            nmpOkStatus[i] = 0;
            ++broken;
            continue;
        }
        int code = MDFUNC_OK;
        // The disk-error flag is left out here and read later from the partition by read_cp_into.
        // MDFUNC_ERR_ATTACH_NO_SEM is accepted like success.
        if (TarvosGetFlagFromCP(info.cppath, PG_CP_ALL_FLAG & ~PG_CP_DISK_ERROR_FLAG,
                                &lpCpFlagInfo[i], &code) ||
            code == MDFUNC_ERR_ATTACH_NO_SEM)
            continue;
        // Read, open and seek failures reach the caller as the one code MDFUNC_ERR_CP_OPEN and
        // raise the event. Any other code is passed on unchanged, and in both cases the whole call
        // fails.
        if (code == MDFUNC_ERR_CP_READ || code == MDFUNC_ERR_CP_OPEN ||
            code == MDFUNC_ERR_CP_SEEK) {
            code = MDFUNC_ERR_CP_OPEN;
            moxlog::event(log_handle(), kCpUnopenableEvent, __FILE__, __LINE__, __func__,
                          static_cast<const char*>(info.cppath));
        }
        CREATE_TRACE(
            kLevelError,
            "TarvosGetFlagFromCP(%s,PG_CP_ALL_FLAG & ~PG_CP_DISK_ERROR_FLAG,.., %x)error! ",
            info.cppath, code);
        return fail(code);
    }
    // Only logged: the call still succeeds, and the status array tells the caller which mirrors
    // are unusable.
    if (broken == local) CREATE_TRACE(kLevelError, "All Nmp devices are error!");
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

// Entry point of the creation. It checks that nothing exists yet and that this host belongs to the
// cluster, counts the mirrors, then fills the config, agent and trace segments in that order.
// Every failure after the first checks leaves through one place, where whatever was made is
// removed.
BOOL TarvosGetConfigFile(int* lpErrCode) {
    CREATE_TRACE(kLevelTrace, "===enter===");
    // Exit for failures found before anything has been created, when there is nothing to remove.
    auto early = [&](int c) {
        set_code(lpErrCode, c);
        CREATE_TRACE(kLevelTrace, "===exit==<0x%x>", c);
        return FALSE;
    };
    for (key_t key : {SHMID_CONFIG, SHMID_AGENT, SHMID_TRACE}) {
        // Without IPC_CREAT and with size 0, shmget only looks up an existing segment of any size.
        // All three keys are tested before the first creation, so segments left by an earlier call
        // are refused here and do not get into `made`, where a failure would remove them.
        if (shmget(key, 0, 0) >= 0) {
            CREATE_TRACE(kLevelError, "share memory already have been created. shmkey<%d>", key);
            return early(MDFUNC_ERR_SHM_EXISTS);
        }
    }
    char host[MOX_HOSTNAME_LEN];
    if (!short_hostname(host)) {
        CREATE_TRACE(kLevelError, "TarvosGetHostName(..,%x) error", MDFUNC_ERR_HOSTNAME);
        return early(MDFUNC_ERR_HOSTNAME);
    }
    Made made;
    int code = MDFUNC_OK;
    // The steps run in a lambda so that each can simply return FALSE with its code in `code`,
    // while the removal is written once after it.
    const BOOL result = [&]() -> BOOL {
        int count = 0;
        if (!TarvosGetServerList(nullptr, &count, &code) && code != MDFUNC_ERR_SIZE) {
            CREATE_TRACE(kLevelError, "tarvos get sever list from conf file error! errno<%0x>",
                         code);
            code = MDFUNC_ERR_SERVER_LIST;
            return FALSE;
        }
        // The first call gave only the number of servers; this buffer holds the list header and
        // that many names.
        const size_t bytes = sizeof(DM_SERVER_LIST) + static_cast<size_t>(count) * MDFUNC_NAME_LEN;
        std::vector<unsigned char> listBuffer(bytes, 0);
        auto* list = reinterpret_cast<DM_SERVER_LIST*>(listBuffer.data());
        int room = count + 1;
        if (!TarvosGetServerList(list, &room, &code)) {
            CREATE_TRACE(kLevelError, "tarvos get sever list from conf file error! errno<%0x>",
                         code);
            code = MDFUNC_ERR_SERVER_LIST;
            return FALSE;
        }
        bool found = false;
        // Bounded by the room passed to the call as well as by the returned count: with `count` 3
        // at most 4 entries are looked at.
        for (int i = 0; i < list->srvCount && i <= count; ++i) {
            CREATE_TRACE(kLevelTrace, "server[%d]:<%s>in cluster", i, list->srvList[i]);
            found = found || std::strcmp(list->srvList[i], host) == 0;
        }
        if (!found) {
            CREATE_TRACE(kLevelError, "local server<%s>is not in config file of cluster", host);
            code = MDFUNC_ERR_NOT_IN_CLUSTER;
            return FALSE;
        }
        // Stays alive until the lambda returns, so the counts, the lists and all three fills are
        // read while this configuration context exists.
        ConfigContext ctx({"mdagent", "mddriver", "md", "hd"});
        if (!ctx.ok()) {
            CREATE_TRACE(kLevelError, "tarvos Init config error<0x%x>", ctx.code());
            code = ctx.code();
            return FALSE;
        }
        Counts n;
        if (!TarvosGetNmpCnt(&n.md, &code)) {
            CREATE_TRACE(kLevelError, "TarvosGetNmpCnt error<0x%x>", code);
            // Having no mirror of one type is no failure: the count becomes 0 and the other type
            // is still tried. Only when both are 0 does the creation stop, a few lines below.
            if (code != MDFUNC_ERR_NO_MIRROR) return FALSE;
            n.md = 0;
        }
        if (!TarvosGetConfHdNmpCnt(&n.hd, &code)) {
            CREATE_TRACE(kLevelError, "TarvosGetNmpCnt(.., %x) error", code);
            if (code != MDFUNC_ERR_NO_MIRROR) return FALSE;
            n.hd = 0;
        }
        if (n.all() == 0) {
            CREATE_TRACE(kLevelError, "HD and MD resource do not exist");
            code = MDFUNC_ERR_NO_MIRROR;
            return FALSE;
        }
        CREATE_TRACE(kLevelTrace, "MD count is <%d>, HD count is <%d>", n.md, n.hd);
        // Sizes are refused past 16 mirrors before anything is allocated for them.
        int size = 0;
        // A trial calculation whose size is not used; create_segment computes its own. The third
        // count is passed as 0 because TarvosGetConfHdList has not supplied it yet.
        if (!TarvosCalcShmSize(SHMID_CONFIG, n.md, n.hd, 0, &size, &code)) {
            CREATE_TRACE(kLevelError, "TarvosCalcShmSize(SHMID_CONFIG, %d,%d,%d..) failed <0x%x>",
                         n.md, n.hd, 0, code);
            return FALSE;
        }
        std::vector<unsigned char> hdBuffer(
            sizeof(HDLIST_INFO) + static_cast<size_t>(n.hd) * sizeof(HD_BOTH_SVG_SRVNAME_INFO), 0);
        auto* hds = reinterpret_cast<HDLIST_INFO*>(hdBuffer.data());
        // Set before the list is read, and used later by TarvosGetNmpFillShm to split nmp_count
        // into MD and HD mirrors.
        hds->hd_count = n.hd;
        if (!TarvosGetConfHdList(hds, &n.ex, &code)) {
            CREATE_TRACE(kLevelError, "TarvosGetConfHdList(..) failed <0x%x>", code);
            return FALSE;
        }
        std::vector<std::pair<std::string, std::string>> mdServers;
        TraceData trace;
        // The config segment has to come first, since filling it yields `mdServers` for the second
        // segment and `trace` for the third.
        if (!fill_config(made, n, hds, mdServers, trace, code)) return FALSE;
        if (!fill_agent(made, n, hds, mdServers, code)) return FALSE;
        if (!fill_trace(made, n, trace, code)) return FALSE;
        return TRUE;
    }();
    if (!result) made.remove_all();
    // A successful run can leave an earlier, tolerated code behind, such as MDFUNC_ERR_NO_MIRROR
    // from the count of one type, so it is reset before it is reported.
    if (result) code = MDFUNC_OK;
    set_code(lpErrCode, code);
    CREATE_TRACE(kLevelTrace, "===exit<%x>", code);
    return result;
}

}  // extern "C"
