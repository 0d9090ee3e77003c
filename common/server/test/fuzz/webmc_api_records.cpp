// The web manager's cluster pages with the API client faked from the input: every read
// answers an error, the size alone (to a size question or a short buffer), or bytes of
// the size it names, taken from the input, so records arrive with any count and with
// texts that fill their fields without terminator. The first byte picks the page: the
// cluster tree (with its DataType bits), the group list, a group's properties (which
// also runs the current-server reader), the cluster properties, the change check, a
// resource's or a monitor's properties (value chains of any shape), the monitor list, a
// heartbeat's or a ping partition's properties (device lists, ping lists), the server list
// or a server's properties (additional device lists at their offsets), or the time
// information (time records of any count).
// An answer must stay within the output pool or go out as the slot's answer file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "apicl.h"
#include "fuzz_support.h"
#include "pages.h"

namespace {

std::span<const uint8_t> g_in;
connection* g_cn = nullptr;
int g_handle;

uint8_t byte() {
    return fuzz::take_byte(g_in);
}

// One read of the read pattern, answered from the input.
int reply(void* buf, int* size) {
    if (size == nullptr) return 0x1000002;
    uint8_t kind = byte();
    if (kind % 8 == 7) return 0x55;
    if (kind % 8 == 6) return 0x1000009;
    int need = static_cast<int>((byte() | byte() << 8) % 12000);
    if (kind % 8 == 5) need = 0;
    if (buf == nullptr || *size < need) {
        *size = need;
        return 0x1000006;
    }
    auto* out = static_cast<uint8_t*>(buf);
    for (int i = 0; i < need; ++i) out[i] = byte();
    *size = need;
    return 0;
}

}  // namespace

// The client library's calls that the pages make, each one answered by reply().
extern "C" {
int apicl_init(const char*) {
    return 0;
}
int apicl_term(const char*) {
    return 0;
}
int apicl_connect(const char*, void** h) {
    if (byte() % 8 == 7) return 0x1000009;
    *h = &g_handle;
    return 0;
}
int apicl_close(void*) {
    return 0;
}
int apicl_clsstat_get(void* h, MOX_CLS_STAT* b, int* s) {
    if (h == nullptr && b != nullptr) {  // the local answer without a connection
        b->color = byte() % 2 ? 10 : 2;
        return 0;
    }
    return reply(b, s);
}
int apicl_clsinfo_get_ex(void*, MOX_CLS_INFO_EX* b, int* s) {
    return reply(b, s);
}
int apicl_clsaddinfo_get_ex(void*, MOX_CLSADD_INFO_EX* b, int* s) {
    return reply(b, s);
}
int apicl_clsjrainfo_get(void*, MOX_CLSJRA_INFO* b, int* s) {
    return reply(b, s);
}
int apicl_mdagentinfo_get(void*, MOX_MDAGENT_INFO* b, int* s) {
    return reply(b, s);
}
int apicl_mdagentaddinfo_get(void*, MOX_MDAGENTADD_INFO* b, int* s) {
    return reply(b, s);
}
int apicl_srvstat_all_get_ex(void*, MOX_ALLSRV_STAT_EX* b, int* s) {
    return reply(b, s);
}
int apicl_srvinfo_get_ex(void*, const char*, MOX_SRV_INFO_EX* b, int* s) {
    return reply(b, s);
}
int apicl_srv_enum(void*, MOX_NAME* b, int* s) {
    return reply(b, s);
}
int apicl_grp_enum(void*, const char*, MOX_NAME* b, int* s) {
    return reply(b, s);
}
int apicl_mon_enum(void*, const char*, MOX_NAME* b, int* s) {
    return reply(b, s);
}
int apicl_ic_enum(void*, const char*, MOX_NAME* b, int* s) {
    return reply(b, s);
}
int apicl_np_enum(void*, const char*, MOX_NAME* b, int* s) {
    return reply(b, s);
}
int apicl_rsc_enum(void*, const char*, const char*, MOX_NAME* b, int* s) {
    return reply(b, s);
}
int apicl_icinfo_get(void*, const char*, MOX_IC_INFO* b, int* s) {
    return reply(b, s);
}
int apicl_npinfo_get(void*, const char*, MOX_NP_INFO* b, int* s) {
    return reply(b, s);
}
int apicl_icstat_get(void*, const char*, MOX_IC_STAT* b, int* s) {
    return reply(b, s);
}
int apicl_npstat_get(void*, const char*, MOX_NP_STAT* b, int* s) {
    return reply(b, s);
}
int apicl_grpstat_all_get(void*, MOX_ALLGRP_STAT* b, int* s) {
    return reply(b, s);
}
int apicl_grpstat_rsc_get(void*, const char*, MOX_GRPRSC_STAT* b, int* s) {
    return reply(b, s);
}
int apicl_grpstat_srv_get(void*, const char*, MOX_GRPSRV_STAT* b, int* s) {
    return reply(b, s);
}
int apicl_rscstat_rsc_get(void*, const char*, MOX_RSC_STAT* b, int* s) {
    return reply(b, s);
}
int apicl_monstat_all_get_ex(void*, MOX_ALLMON_STAT* b, int* s) {
    return reply(b, s);
}
int apicl_monstat_srv_get_ex(void*, const char*, MOX_MONSRV_STAT* b, int* s) {
    return reply(b, s);
}
int apicl_rsccom_get(void*, const char*, const char*, const char*, void* b, int* s) {
    return reply(b, s);
}
int apicl_moncom_get(void*, const char*, const char*, MOX_MON_COMMON* b, int* s) {
    return reply(b, s);
}
int apicl_rscvals_get(void*, const char*, const char*, const char*, const char*, MOX_VALUE* b,
                      int* s) {
    return reply(b, s);
}
int apicl_rscstat_srv_get(void*, const char*, MOX_RSCSRV_STAT* b, int* s) {
    return reply(b, s);
}
int apicl_moncom_get_ex(void*, const char*, const char*, MOX_MON_COMMON_EX* b, int* s) {
    return reply(b, s);
}
int apicl_monvals_get(void*, const char*, const char*, const char*, MOX_VALUE* b, int* s) {
    return reply(b, s);
}
int apicl_srvstat_get_ex(void*, const char*, MOX_SRV_STAT_EX* b, int* s) {
    return reply(b, s);
}
int apicl_srvaddinfo_get(void*, const char*, MOX_SRVADD_INFO* b, int* s) {
    return reply(b, s);
}
int apicl_srvgrp_enum(void*, const char*, MOX_NAME* b, int* s) {
    return reply(b, s);
}
int apicl_clsinfo_get(void*, MOX_CLS_INFO* b, int* s) {
    return reply(b, s);
}
int apicl_srv_timeinfo_enum(void*, const char*, int32_t, MOX_TIME_INFO* b, int* s) {
    return reply(b, s);
}
int apicl_grp_timeinfo_enum(void*, const char*, const char*, int32_t, MOX_TIME_INFO* b, int* s) {
    return reply(b, s);
}
int apicl_mon_timeinfo_enum(void*, const char*, const char*, int32_t, MOX_TIME_INFO* b, int* s) {
    return reply(b, s);
}
int apiclw_icstat_get(const char*, const char*, MOX_IC_STAT* b, int* s) {
    return reply(b, s);
}
int apiclw_npstat_get(const char*, const char*, MOX_NP_STAT* b, int* s) {
    return reply(b, s);
}
int apicl_nppinginfo_get(void*, const char*, MOX_NP_PING_INFO* b, int* s, int32_t) {
    return reply(b, s);
}
int apiclw_monstat_mon_get(const char*, const char*, MOX_MON_STAT* b, int* s) {
    return reply(b, s);
}
int apicl_grpinfo_get(void*, const char*, MOX_GRP_INFO* b, int* s) {
    return reply(b, s);
}
int apicl_grp_srvgrp_enum(void*, const char*, const char*, MOX_NAME* b, int* s) {
    return reply(b, s);
}
int apicl_srvgrp_srv_enum(void*, const char*, MOX_NAME* b, int* s) {
    return reply(b, s);
}
int apiclw_grpstat_all_get(const char*, MOX_ALLGRP_STAT* b, int* s) {
    return reply(b, s);
}
int apiclw_mdstat_get_trn(const char*, MOX_MD_STAT_TRN* b, int* s) {
    return reply(b, s);
}
int apiclw_srvstat_get_trn(const char*, MOX_SRV_STAT_TRN* b, int* s) {
    return reply(b, s);
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string root = "/tmp/fuzz-webmc-pages/";
    std::filesystem::create_directories(root + "tmp");
    g_conf.rootdir = root;
    g_conf.htmldir = root + "html/";
    g_conf.srvmaxnum = g_conf.grpmaxnum = g_conf.rscmaxnum = 4;
    g_conf.monmaxnum = g_conf.hbrmaxnum = g_conf.nprmaxnum = 4;
    g_conf.input_bufsize = 2048;
    g_conf.output_bufsize = 12288;
    g_conf.maxclient = 1;
    ConnectionConfig();
    g_cn = connections;
    g_cn->fd = -1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_in = std::span<const uint8_t>(data, size);
    uint8_t sel = byte();
    pool* out = g_cn->output;
    init_pool(out);
    request* r = g_cn->r;
    vuvadi_init_request(r);
    r->cn = g_cn;
    if (g_cn->rfd >= 0) close(g_cn->rfd);
    g_cn->rfd = -1;
    g_conf.maxobjectsize = byte() % 2 ? 2108 : 1 + byte();
    std::string args = sel / 8 % 2 ? "DataType=" + std::to_string(sel / 16 % 4) + "&GroupName=g1"
                                   : "GroupName=" + std::string(255, 'g');
    args += "&ResourceName=r1&NodeMapName=hb1&ServerName=s1&CheckFlag=0";
    int room = static_cast<int>(out->ceiling - out->end) - 2048;
    int rv = 0;
    switch (sel % 13) {
        case 0:
            rv = kestravion_tree(r, args.data(), static_cast<int>(args.size()), out->end, room);
            break;
        case 1:
            rv = group_list(r, args.data(), static_cast<int>(args.size()), out->end, room);
            break;
        case 2:
            rv = group_property(r, args.data(), static_cast<int>(args.size()), out->end, room);
            break;
        case 3:
            rv = cluster_property(r, args.data(), static_cast<int>(args.size()), out->end, room);
            break;
        case 4:
            check_tree_stat("s1");
            break;
        case 5:
            rv = resouce_property(r, args.data(), static_cast<int>(args.size()), out->end, room);
            break;
        case 6:
            rv = monitor_property(r, args.data(), static_cast<int>(args.size()), out->end, room);
            break;
        case 7:
            rv = ic_property(r, args.data(), static_cast<int>(args.size()), out->end, room);
            break;
        case 8:
            rv = getnpproperty(r, args.data(), static_cast<int>(args.size()), out->end, room,
                               "pingnp");
            break;
        case 9:
            rv = server_list(r, args.data(), static_cast<int>(args.size()), out->end, room);
            break;
        case 10:
            rv = server_property(r, args.data(), static_cast<int>(args.size()), out->end, room);
            break;
        case 11:
            rv = alert_time_info(r, args.data(), static_cast<int>(args.size()), out->end, room);
            break;
        default:
            rv = monitor_list(r, args.data(), static_cast<int>(args.size()), out->end, room);
            break;
    }
    // An answer in the pool stays inside it, with the reply head's room kept free.
    if (rv > 0 && out->end + rv > out->ceiling) __builtin_trap();
    if (g_cn->rfd >= 0) close(g_cn->rfd);
    g_cn->rfd = -1;
    return 0;
}
