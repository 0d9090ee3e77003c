// Request workers: one table row per served code says which callback answers it, which
// request integers are converted in place, how the reply is formed from the callback's
// output and which operation records are written. Status requests, whose replies are
// derived from several callbacks, are handed to asv_status.cpp.
//
// Only bytes inside the received payload are ever read or converted; a short request
// reaches the callback with its true size, and the callback refuses it.
#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>
#include <cstring>

#include "asv_internal.h"

namespace {

PAPISVCALLBACK g_callback = nullptr;
unsigned int g_myindex = 0;

enum class Shape : uint8_t {
    status_only,  // bare header with the callback's result
    copy,         // the callback's output as it is
    names,        // output minus its leading count
    counted,      // count x entry size, bounded by the output
    derived,      // status workers
};

enum class Records : uint8_t {
    none,
    named,     // request id, anonymous id, failure ids (target when the name is given)
    single,    // one request id and one failure id, requester and address only
    target,    // one id pair, the target always passed
    mon_ctrl,  // ids chosen by `ctrl`
    srv_stop,  // ids chosen by the stop mode
    allsrv_stop,
    srv_action,
};

struct RecordIds {
    int req;       // with a target
    int req_anon;  // without
    int fail;
    int fail_anon;
};

struct WorkerDef {
    AsvWorker w;
    int cbcode;
    Shape shape;
    uint16_t conv[2];  // payload offsets of the 32-bit fields converted in place, 0xffff none
    bool noinput;
    Records records;
    RecordIds ids;
    uint16_t entry;  // entry size of Shape::counted and Shape::names
};

constexpr uint16_t N = 0xffff;
constexpr RecordIds NOIDS{0, 0, 0, 0};

#define W(code, name) \
    AsvWorker {       \
        code, name    \
    }
// clang-format off
constexpr WorkerDef workers[] = {
    {W(MOXAPI_RC_TALK, "asv_rc_talk"), 0, Shape::copy, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_GRP_START, "asv_grp_start"), 3, Shape::status_only, {256, N}, false, Records::named, {30, 31, 130, 131}, 0},
    {W(MOXAPI_GRP_STOP, "asv_grp_stop"), 4, Shape::status_only, {256, N}, false, Records::named, {32, 33, 132, 133}, 0},
    {W(MOXAPI_GRP_MOVE, "asv_grp_move"), 5, Shape::status_only, {512, N}, false, Records::named, {36, 37, 136, 137}, 0},
    {W(MOXAPI_GRP_FAILOVER, "asv_grp_failover"), 6, Shape::status_only, {512, N}, false, Records::named, {38, 39, 138, 139}, 0},
    {W(MOXAPI_GRP_RESTART, "asv_grp_restart"), 2, Shape::status_only, {256, N}, false, Records::named, {34, 35, 134, 135}, 0},
    {W(MOXAPI_RSC_RESTART, "asv_rsc_restart"), 1, Shape::status_only, {256, N}, false, Records::named, {54, 55, 154, 155}, 0},
    {W(MOXAPI_SRV_STOP, "asv_srv_stop"), 7, Shape::status_only, {0, N}, false, Records::srv_stop, NOIDS, 0},
    {W(MOXAPI_ALLSRV_STOP, "asv_allsrv_stop"), 8, Shape::status_only, {0, N}, false, Records::allsrv_stop, NOIDS, 0},
    {W(MOXAPI_TO_EXTEND, "asv_to_extend"), 9, Shape::status_only, {0, 4}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_ALLTO_EXTEND, "asv_allto_extend"), 10, Shape::status_only, {0, 4}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_SRV_ENUM, "asv_srv_enum"), 11, Shape::names, {N, N}, false, Records::none, NOIDS, sizeof(MOX_NAME)},
    {W(MOXAPI_GRP_ENUM, "asv_grp_enum"), 12, Shape::names, {N, N}, false, Records::none, NOIDS, sizeof(MOX_NAME)},
    {W(MOXAPI_RSC_ENUM, "asv_rsc_enum"), 13, Shape::names, {N, N}, false, Records::none, NOIDS, sizeof(MOX_NAME)},
    {W(MOXAPI_MON_ENUM, "asv_mon_enum"), 14, Shape::names, {N, N}, false, Records::none, NOIDS, sizeof(MOX_NAME)},
    {W(MOXAPI_IC_ENUM, "asv_ic_enum"), 15, Shape::names, {N, N}, false, Records::none, NOIDS, sizeof(MOX_NAME)},
    {W(MOXAPI_CLSINFO_GET, "asv_clsinfo_get"), 16, Shape::copy, {N, N}, true, Records::none, NOIDS, 0},
    {W(MOXAPI_SRVINFO_GET, "asv_srvinfo_get"), 18, Shape::copy, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_GRPINFO_GET, "asv_grpinfo_get"), 19, Shape::copy, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_RSCINFO_GET, "asv_rscinfo_get"), 20, Shape::copy, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_MONINFO_GET, "asv_moninfo_get"), 21, Shape::copy, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_ICINFO_GET, "asv_icinfo_get"), 22, Shape::copy, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_SRVSTAT_GET, "asv_srvstat_get"), 23, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_SRVSTAT_ALL_GET, "asv_srvstat_all_get"), 23, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_GRPSTAT_GRP_GET, "asv_grpstat_grp_get"), 24, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_GRPSTAT_SRV_GET, "asv_grpstat_srv_get"), 24, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_GRPSTAT_ALL_GET, "asv_grpstat_all_get"), -1, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_GRPSTAT_RSC_GET, "asv_grpstat_rsc_get"), -1, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_RSCSTAT_RSC_GET, "asv_rscstat_rsc_get"), 25, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_RSCSTAT_SRV_GET, "asv_rscstat_srv_get"), 25, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_MONSTAT_MON_GET, "asv_monstat_mon_get"), 26, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_MONSTAT_SRV_GET, "asv_monstat_srv_get"), 26, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_MONSTAT_ALL_GET, "asv_monstat_all_get"), -1, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_ICSTAT_GET, "asv_icstat_get"), 27, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_WAITSTAT_GET, "asv_waitstat_get"), 28, Shape::copy, {N, N}, true, Records::none, NOIDS, 0},
    {W(MOXAPI_MDAGENTINFO_GET, "asv_mdagentinfo_get"), 29, Shape::copy, {N, N}, true, Records::none, NOIDS, 0},
    {W(MOXAPI_RSCPROP_GET, "asv_rscprop_get"), 31, Shape::copy, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_MONPROP_GET, "asv_monprop_get"), 32, Shape::copy, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_RSCPARAM_GET, "asv_rscparam_get"), 33, Shape::copy, {256, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_MONPARAM_GET, "asv_monparam_get"), 34, Shape::copy, {256, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_CLSADDINFO_GET, "asv_clsaddinfo_get"), 17, Shape::copy, {N, N}, true, Records::none, NOIDS, 0},
    {W(MOXAPI_MDAGENTADDINFO_GET, "asv_mdagentaddinfo_get"), 30, Shape::copy, {N, N}, true, Records::none, NOIDS, 0},
    {W(MOXAPI_MON_CTRL, "asv_mon_ctrl"), 39, Shape::status_only, {288, 292}, false, Records::mon_ctrl, NOIDS, 0},
    {W(MOXAPI_SRVINFO_GET_EX, "asv_srvinfo_get_ex"), 35, Shape::copy, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_CLSSTAT_GET, "asv_clsstat_get"), -1, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_MGIPINFO_GET, "asv_mgipinfo_get"), 36, Shape::copy, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_RSC_START, "asv_rsc_start"), 37, Shape::status_only, {544, N}, false, Records::named, {50, 51, 150, 151}, 0},
    {W(MOXAPI_RSC_RESTART_EX, "asv_rsc_restart_ex"), 53, Shape::status_only, {544, N}, false, Records::named, {54, 55, 154, 155}, 0},
    {W(MOXAPI_CLSINFO_GET_EX, "asv_clsinfo_get_ex"), 41, Shape::copy, {N, N}, true, Records::none, NOIDS, 0},
    {W(MOXAPI_SRVSTAT_GET_EX, "asv_srvstat_get_ex"), 44, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_SRVSTAT_ALL_GET_EX, "asv_srvstat_all_get_ex"), 44, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_NP_ENUM, "asv_np_enum"), 40, Shape::names, {N, N}, false, Records::none, NOIDS, sizeof(MOX_NAME)},
    {W(MOXAPI_NPINFO_GET, "asv_npinfo_get"), 42, Shape::copy, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_NPPINGINFO_GET, "asv_nppinginfo_get"), 43, Shape::copy, {256, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_NPSTAT_GET, "asv_npstat_get"), 45, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_RSC_STOP, "asv_rsc_stop"), 38, Shape::status_only, {544, N}, false, Records::named, {52, 53, 152, 153}, 0},
    {W(MOXAPI_RSCCOM_GET, "asv_rsccom_get"), 46, Shape::copy, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_RSCVALS_GET, "asv_rscvals_get"), 47, Shape::copy, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_MONCOM_GET, "asv_moncom_get"), 48, Shape::copy, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_MONVALS_GET, "asv_monvals_get"), 49, Shape::copy, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_SRV_ACTION, "asv_srv_action"), 52, Shape::status_only, {0, 4}, false, Records::srv_action, NOIDS, 0},
    {W(MOXAPI_SRVADDINFO_GET, "asv_srvaddinfo_get"), 51, Shape::copy, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_SRVGRP_ENUM, "asv_srvgrp_enum"), 54, Shape::names, {N, N}, false, Records::none, NOIDS, sizeof(MOX_NAME)},
    {W(MOXAPI_SRVGRP_SRV_ENUM, "asv_srvgrp_srv_enum"), 55, Shape::names, {N, N}, false, Records::none, NOIDS, sizeof(MOX_NAME)},
    {W(MOXAPI_CLSADDINFO_GET_EX, "asv_clsaddinfo_get_ex"), 56, Shape::copy, {N, N}, true, Records::none, NOIDS, 0},
    {W(MOXAPI_CPUFREQ_SET, "asv_cpufreq_set"), 57, Shape::status_only, {N, N}, false, Records::single, {70, 70, 170, 170}, 0},
    {W(MOXAPI_CPUFREQ_GET, "asv_cpufreq_get"), 58, Shape::copy, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_ALLGRP_FAILOVER, "asv_allgrp_failover"), 59, Shape::copy, {256, N}, false, Records::single, {42, 42, 142, 142}, 0},
    {W(MOXAPI_GRP_MIGRATE, "asv_grp_migrate"), 60, Shape::status_only, {512, N}, false, Records::named, {40, 41, 140, 141}, 0},
    {W(MOXAPI_MONRET_SRV_GET, "asv_monret_srv_get"), 61, Shape::names, {N, N}, false, Records::none, NOIDS, sizeof(MOX_RESULT)},
    {W(MOXAPI_GRP_SRVGRP_ENUM, "asv_grp_srvgrp_enum"), 62, Shape::names, {N, N}, false, Records::none, NOIDS, sizeof(MOX_NAME)},
    {W(MOXAPI_ICSTAT_GET_OLD, "asv_icstat_get_old"), 63, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_NPSTAT_GET_OLD, "asv_npstat_get_old"), 64, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_MONSTAT_MON_GET_EX, "asv_monstat_mon_get_ex"), 65, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_MONSTAT_SRV_GET_EX, "asv_monstat_srv_get_ex"), 65, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_MONSTAT_ALL_GET_EX, "asv_monstat_all_get_ex"), -1, Shape::derived, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_CLSJRAINFO_GET, "asv_clsjrainfo_get"), 66, Shape::copy, {N, N}, true, Records::none, NOIDS, 0},
    {W(MOXAPI_GRPWAIT_CANCEL, "asv_grpwait_cancel"), 67, Shape::status_only, {256, N}, false, Records::target, {43, 43, 143, 143}, 0},
    {W(MOXAPI_MONCOM_GET_EX, "asv_moncom_get_ex"), 68, Shape::copy, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_TIMEINFO_SRV_GET, "asv_timeinfo_srv_get"), 69, Shape::counted, {0, N}, false, Records::none, NOIDS, sizeof(MOX_TIME_INFO)},
    {W(MOXAPI_TIMEINFO_GRP_GET, "asv_timeinfo_grp_get"), 70, Shape::counted, {0, N}, false, Records::none, NOIDS, sizeof(MOX_TIME_INFO)},
    {W(MOXAPI_TIMEINFO_MON_GET, "asv_timeinfo_mon_get"), 71, Shape::counted, {0, N}, false, Records::none, NOIDS, sizeof(MOX_TIME_INFO)},
    {W(MOXAPI_TIMEINFO_CLEAR, "asv_timeinfo_clear"), 72, Shape::status_only, {0, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_TIMEINFO_DELIVER, "asv_timeinfo_deliver"), 73, Shape::status_only, {0, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_MONRET_MON_GET, "asv_monret_mon_get"), 74, Shape::copy, {N, N}, false, Records::none, NOIDS, 0},
    {W(MOXAPI_RSC_DEPENDENCY_GET, "asv_rsc_dependency_get"), 75, Shape::counted, {0, N}, false, Records::none, NOIDS, sizeof(MOX_NAME_INFO)},
    {W(MOXAPI_SRVTIMEINFO_GET, "asv_srvtimeinfo_get"), 76, Shape::counted, {N, N}, false, Records::none, NOIDS, sizeof(MOX_SRVTIME_INFO)},
    {W(MOXAPI_FAST_TIMEOUT, "asv_fast_timeout"), 77, Shape::status_only, {N, N}, false, Records::single, {44, 44, 144, 144}, 0},
    {W(MOXAPI_OCWMINFO_SET, "asv_ocwminfo_set"), 78, Shape::status_only, {N, N}, false, Records::none, NOIDS, 0},
};
// clang-format on
#undef W

const WorkerDef* find_def(int32_t code) {
    for (const WorkerDef& d : workers)
        if (d.w.code == code) return &d;
    return nullptr;
}

// Operation records of the commands an operator gives the cluster.
struct OpRecord {
    int req = 0;
    int fail = 0;
    bool with_target = false;
};

int stop_mode_id(Records r, uint32_t opt, bool failure) {
    uint32_t mode = opt & 0xff;
    int id = 0;
    switch (r) {
        case Records::srv_stop:
            id = mode >= 1 && mode <= 3 ? static_cast<int>(9 + mode) : mode == 4 ? 4 : 0;
            break;
        case Records::allsrv_stop:
            id = mode >= 1 && mode <= 4 ? static_cast<int>(mode) : 0;
            break;
        case Records::srv_action:
            id = mode == 2 || mode == 3    ? static_cast<int>(11 + mode)
                 : mode >= 8 && mode <= 15 ? static_cast<int>(7 + mode)
                                           : 0;
            break;
        default:
            break;
    }
    return id != 0 && failure ? id + 100 : id;
}

OpRecord choose_records(const WorkerDef& d, const uint8_t* payload, uint32_t size,
                        bool has_target) {
    OpRecord r;
    switch (d.records) {
        case Records::none:
            break;
        case Records::named:
            r.with_target = has_target;
            r.req = has_target ? d.ids.req : d.ids.req_anon;
            r.fail = has_target ? d.ids.fail : d.ids.fail_anon;
            break;
        case Records::single:
            r.req = d.ids.req;
            r.fail = d.ids.fail;
            break;
        case Records::target:
            r.with_target = true;
            r.req = d.ids.req;
            r.fail = d.ids.fail;
            break;
        case Records::mon_ctrl: {
            int32_t ctrl = size >= 292 ? static_cast<int32_t>(load32(payload + 288)) : 0;
            if (ctrl == 1 || ctrl == 2) {
                r.req = 59 + ctrl;
            } else if (ctrl == 3) {
                r.req = 62;
                r.with_target = true;
            } else {
                r.with_target = has_target;
                r.req = has_target ? 63 : 64;
            }
            r.fail = r.req + 100;
            break;
        }
        case Records::srv_stop:
        case Records::allsrv_stop:
        case Records::srv_action: {
            uint32_t opt = size >= 4 ? load32(payload) : 0;
            r.req = stop_mode_id(d.records, opt, false);
            r.fail = stop_mode_id(d.records, opt, true);
            break;
        }
    }
    return r;
}

void stop_trace(const WorkerDef& d, const uint8_t* payload, uint32_t size, const char* addr,
                const char* client) {
    uint32_t opt = size >= 4 ? load32(payload) : 0;
    if (d.records == Records::srv_stop)
        ASV_TR4(4, "%s,%-8s:sv stop(0x%08x)", addr, client, opt);
    else if (d.records == Records::allsrv_stop)
        ASV_TR4(4, "%s, %-8s:allsv stop(0x%08x).", addr, client, opt);
    else if (d.records == Records::srv_action)
        ASV_TR4(4, "%s,%-8s:sv stop(0x%08x) timer=%d", addr, client, opt,
                size >= 8 ? static_cast<int32_t>(load32(payload + 4)) : 0);
}

int run_table_worker(const WorkerDef& d, void* req, void** reply, int* replysize, int convert,
                     const MOXAS_SOCKETS* conn) {
    ASV_TR(16, "=> %s() start", d.w.name);
    uint8_t* payload = req_payload(req);
    uint32_t size = req_payload_size(req);

    for (uint16_t off : d.conv) {
        if (off != N && static_cast<size_t>(off) + 4 <= size) {
            uint32_t v = ntohl(load32(payload + off));
            std::memcpy(payload + off, &v, 4);
        }
    }

    const char* addr = conn != nullptr ? conn->ipaddr : "";
    auto* hdr = static_cast<const MOXAPI_HDR*>(req);
    std::string client = bounded_text(reinterpret_cast<const uint8_t*>(hdr->clsinfo.type),
                                      sizeof(hdr->clsinfo.type), sizeof(hdr->clsinfo.type));
    std::string target = bounded_text(payload, 256, size);
    OpRecord rec = choose_records(d, payload, size, !target.empty());
    stop_trace(d, payload, size, addr, client.c_str());
    if (rec.req != 0) {
        if (rec.with_target)
            tracesys6(rec.req, 0x8000, __FILE__, __LINE__, d.w.name, nullptr, target.c_str(),
                      client.c_str(), addr);
        else
            tracesys5(rec.req, 0x8000, __FILE__, __LINE__, d.w.name, nullptr, client.c_str(), addr);
    }

    CallbackOut out;
    ASV_TR4(8, "### callback start ###");
    int result = d.noinput ? call_callback(d.cbcode, nullptr, 0, out)
                           : call_callback(d.cbcode, size != 0 ? payload : nullptr,
                                           static_cast<int>(size), out);
    ASV_TR4(8, "### callback end(%#x) ###", static_cast<unsigned>(result));

    if (result != 0 && rec.fail != 0) {
        if (rec.with_target)
            tracesys4(rec.fail, 0x8000, __FILE__, __LINE__, d.w.name, nullptr, target.c_str(),
                      result);
        else
            tracesys3(rec.fail, 0x8000, __FILE__, __LINE__, d.w.name, nullptr, result);
    }

    size_t len = out.length();
    size_t psize = 0;
    const uint8_t* src = nullptr;
    switch (d.shape) {
        case Shape::status_only:
            psize = len;  // zero bytes: such output is never sent
            break;
        case Shape::copy:
            psize = len;
            src = out.bytes();
            break;
        case Shape::names:
            // No output at all is an empty list (and no address to step past).
            if (len >= 4) {
                psize = len - 4;
                src = out.bytes() + 4;
            }
            break;
        case Shape::counted:
            if (len >= 4) {
                size_t count = std::min<size_t>(load32(out.bytes()), (len - 4) / d.entry);
                psize = count * d.entry;
                src = out.bytes() + 4;
            }
            break;
        case Shape::derived:
            break;
    }
    int32_t replycode = moxapi_reply_code(d.w.code);
    uint8_t* buf = new_reply(replycode, result, psize);
    if (buf == nullptr) {
        ASV_TR4(1, "calloc(1 %zu) failed(%d).", MOXAPI_HDR_SIZE + psize, errno);
        return AS_ERROR_ALLOC;
    }
    if (src != nullptr && psize != 0) std::memcpy(buf + MOXAPI_HDR_SIZE, src, psize);
    if (convert == 1) {
        if (d.w.code == MOXAPI_RSCPARAM_GET || d.w.code == MOXAPI_MONPARAM_GET)
            param_hton(buf, size >= 260 ? load32(payload + 256) : 0);
        else
            api_hton(buf);
    }
    *reply = buf;
    *replysize = static_cast<int>(MOXAPI_HDR_SIZE + psize);
    ASV_TR(16, "<= %s() end", d.w.name);
    return 0;
}

}  // namespace

void init_workers(PAPISVCALLBACK callback, unsigned int myindex) {
    g_callback = callback;
    g_myindex = myindex;
}

unsigned int worker_myindex() {
    return g_myindex;
}

const AsvWorker* find_worker(int32_t code) {
    const WorkerDef* d = find_def(code);
    return d != nullptr ? &d->w : nullptr;
}

int run_worker(const AsvWorker& w, void* req, void** reply, int* replysize, int convert,
               const MOXAS_SOCKETS* conn) {
    *reply = nullptr;
    *replysize = 0;
    const WorkerDef* d = find_def(w.code);
    if (d == nullptr) return AS_ERROR_PARAM;
    if (d->shape == Shape::derived)
        return asv_status_worker(w.code, req, reply, replysize, convert);
    return run_table_worker(*d, req, reply, replysize, convert, conn);
}

int call_callback(int code, void* in, int insize, CallbackOut& out) {
    std::free(out.data);
    out.data = nullptr;
    out.size = 0;
    int rc = g_callback(code, in, insize, &out.data, &out.size);
    if (out.size < 0) out.size = 0;
    return rc;
}

void make_hdr(int32_t code, int32_t status, int size, MOXAPI_HDR* hdr) {
    std::memcpy(hdr->magicwd, MOXAPI_MAGIC, sizeof(MOXAPI_MAGIC));
    std::memcpy(hdr->version, MOXAPI_VERSION, sizeof(MOXAPI_VERSION));
    hdr->code = code;
    hdr->seq = 0;
    hdr->status = status;
    hdr->allsize = hdr->size = size > 0 ? static_cast<uint32_t>(size) : 0;
}

uint8_t* req_payload(void* req) {
    return static_cast<uint8_t*>(req) + MOXAPI_HDR_SIZE;
}

uint32_t req_payload_size(const void* req) {
    return ntohl(static_cast<const MOXAPI_HDR*>(req)->size);
}

uint8_t* new_reply(int32_t code, int32_t status, size_t payload) {
    auto* buf = static_cast<uint8_t*>(std::calloc(1, MOXAPI_HDR_SIZE + payload));
    if (buf != nullptr)
        make_hdr(code, status, static_cast<int>(payload), reinterpret_cast<MOXAPI_HDR*>(buf));
    return buf;
}

std::string bounded_text(const uint8_t* p, size_t width, size_t avail) {
    size_t n = std::min(width, avail);
    const auto* s = reinterpret_cast<const char*>(p);
    size_t len = strnlen(s, n);
    if (len == width)  // a full field without terminator keeps width - 1 characters
        len = width - 1;
    return std::string(s, len);
}
