// Mirror agent queries: request builders, result readers and display codes shared by the
// mirror-disk and hybrid-disk pages.
#include "mirror_queries.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "pages.h"
#include "webmc.h"

namespace {

constexpr int kHead = sizeof(AGENT_RESULT);

int be32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<int>(ntohl(v));
}

int net(int32_t v) {
    return static_cast<int>(ntohl(static_cast<uint32_t>(v)));
}

int32_t hton(int v) {
    return static_cast<int32_t>(htonl(static_cast<uint32_t>(v)));
}

uint64_t size64(const MR_DEV_SIZE& v) {
    return agt::read_size(reinterpret_cast<const uint8_t*>(&v));
}

// A record of the result; the caller has checked that the result holds it.
template <typename T>
T take(const char* b) {
    T t;
    std::memcpy(&t, b, sizeof t);
    return t;
}

// A text into a fixed field: at most its width, zero-filled behind.
template <size_t N>
void put(char (&dst)[N], const std::string& s, size_t max = N - 1) {
    std::memset(dst, 0, N);
    std::memcpy(dst, s.data(), std::min({s.size(), max, N}));
}

int result_status(const char* b) {
    return be32(b + 4);
}

bool too_short(int len, int least) {
    if (len >= least) return false;
    WLOG(1, "size %d is too small, at least %d.", len, least);
    return true;
}

// The log line of a refusal, as each reader words it.
enum Form { kStatusForm, kRetForm, kHdListForm, kHdInfoForm, kHdSrvForm };

bool bad_status(const char* b, Form form) {
    int st = result_status(b);
    if (st == AGT_OK) return false;
    switch (form) {
        case kStatusForm:
            WLOG(1, "pres->res.iStatus should be 0x%x, not 0x%08x.", AGT_OK, st);
            break;
        case kHdSrvForm:
            WLOG(1, "res.iStatus should be 0x%x, not 0x%08x.", AGT_OK, st);
            break;
        case kRetForm:
            WLOG(1, "pres->res_header.ret should be 0x%x, not 0x%08x.", AGT_OK, st);
            break;
        case kHdListForm:
            WLOG(1, "pres->res.iStatus should be 0x%08x, not 0x%08x.", AGT_OK, st);
            break;
        case kHdInfoForm:
            WLOG(1, "pres->res_header.ret should be 0x%08x, not 0x%08x.", AGT_OK, st);
            break;
    }
    return true;
}

// One exchange in a fresh buffer: the result's length, or the exchange's code.
struct Exchange {
    char buf[WM_BUF_SIZE];
    int len = 0;
    Exchange() { std::memset(buf, 0, sizeof buf); }
    template <typename Req>
    Req* request(int id, int result_size) {
        static_assert(sizeof(Req) <= WM_BUF_SIZE);
        auto* r = reinterpret_cast<Req*>(buf);
        make_request_header(reinterpret_cast<AGENT_REQUEST*>(buf), sizeof(Req), result_size, id);
        len = result_size;
        return r;
    }
    template <typename Req>
    int run() {
        return send_req_and_recv_res(buf, sizeof(Req), buf, &len);
    }
};

void state_from(const PG_MIRROR_STATUSINFO& w, MdState& s) {
    s.serverName = fld(w.serverName);
    s.color = net(w.color);
    s.lastupdatetm = net(w.lastupdatetm);
    s.mirrorbrktm = net(w.mirrorbrktm);
    s.mediaerr = net(w.mediaerr);
    s.activeStatus = net(w.activeStatus);
    s.isolate = net(w.isolate);
    s.dirty = net(w.dirty);
}

}  // namespace

// ---- display codes

int make_mirror_color_change(int color) {
    switch (color) {
        case 8:
        case 16:
            return 8;
        case 32:
            return 16;
        case 64:
            return 32;
        default:
            return color;
    }
}

int make_mirror_active_flag(int active) {
    switch (active) {
        case 0:
            return 0;
        case 1:
        case 2:
            return 1;
        case 3:
            return 2;
        default:
            return 3;
    }
}

int make_mirror_diff_copy_flag(int flag) {
    switch (flag) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return -1;
        default:
            return -2;
    }
}

int make_mirror_dirty_flag(int dirty, int isolate) {
    return dirty != 0 || isolate != 0 ? 1 : 0;
}

int make_mirror_error_flag(int cp_error, int dp_error) {
    if (cp_error == 0 && dp_error == 0) return 0;
    if (cp_error == 1 || dp_error == 1) return 1;
    return -1;
}

bool format_time(int t, std::string& out) {
    if (t == 0) {
        out = "--";
        return true;
    }
    time_t v = static_cast<time_t>(static_cast<uint32_t>(t));
    struct tm tm {};
    char text[128];
    if (!localtime_r(&v, &tm) || std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm) == 0)
        return false;
    out = text;
    return true;
}

std::string status_text(int status) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%08x", static_cast<unsigned>(status));
    return t;
}

// ---- readers

int get_NMP_list_info_from_message(const char* b, int len, std::vector<std::string>& names) {
    constexpr int least = 12 + static_cast<int>(sizeof(PG_NMP_NAME));
    if (too_short(len, least)) return -1;
    if (bad_status(b, kStatusForm)) return -1;
    int count = be32(b + kHead);
    WLOG(4, "get nmpcount: %d", count);
    if (count < 0 || count > 8) {
        WLOG(1, "nmp count %d out of range.", count);
        return -1;
    }
    if (count > 0 && too_short(len, 12 + static_cast<int>(sizeof(PG_NMP_NAME)) * count)) return -1;
    names.clear();
    for (int i = 0; i < count; ++i)
        names.push_back(
            fld(take<PG_NMP_NAME>(b + 12 + i * static_cast<int>(sizeof(PG_NMP_NAME))).mdalias));
    return 0;
}

int get_mirror_status_from_message(const char* b, int len, MdState st[2], int* mdc, int* status) {
    if (too_short(len, sizeof(AGENT_RESULT_GETMIRRORSTATUS_WEB))) return WM_FAILED;
    if (bad_status(b, kStatusForm)) {
        if (status) *status = result_status(b);
        return -1;
    }
    auto r = take<AGENT_RESULT_GETMIRRORSTATUS_WEB>(b);
    state_from(r.info[0], st[0]);
    state_from(r.info[1], st[1]);
    if (mdc) {
        *mdc = net(r.mdcstatus);
        WLOG(4, "get mdc_status success!mdc_status:%d.", *mdc);
    }
    return 0;
}

int get_mirror_diff_percent_from_message(const char* b, int len, DiffPer p[2]) {
    if (too_short(len, sizeof(AGENT_RESULT_GETDIFFPER_WEB))) return -1;
    if (bad_status(b, kStatusForm)) return -1;
    auto r = take<AGENT_RESULT_GETDIFFPER_WEB>(b);
    for (int i = 0; i < 2; ++i) {
        p[i].serverName = fld(r.per[i].serverName);
        p[i].diffpercent = net(r.per[i].diffpercent);
        p[i].fspercent = net(r.per[i].fspercent);
    }
    return 0;
}

int get_mirror_disk_size_from_message(const char* b, int len, DiskSize d[2]) {
    if (too_short(len, sizeof(AGENT_RESULT_GETNMPDETAIL_WEB))) return -1;
    if (bad_status(b, kStatusForm)) return -1;
    auto r = take<AGENT_RESULT_GETNMPDETAIL_WEB>(b);
    for (int i = 0; i < 2; ++i) {
        d[i].servername = fld(r.size[i].servername);
        d[i].dppath = fld(r.size[i].dppath);
        d[i].dev_size = size64(r.size[i].dev_size) >> 10;
        d[i].nmp_size = size64(r.size[i].nmp_size) >> 10;
    }
    return 0;
}

int get_mirror_syncmode_diffcopy_syncswitch_status_from_message(const char* b, int len, SyncEx& e) {
    if (too_short(len, kHead)) return -1;
    if (bad_status(b, kRetForm)) return -1;
    if (too_short(len, sizeof(AGENT_RESULT_SYNCMODE_DIFFCOPY_WEB))) return -1;
    auto r = take<AGENT_RESULT_SYNCMODE_DIFFCOPY_WEB>(b);
    e.syncmode = net(r.ex.syncmode);
    e.syncswitch = net(r.ex.syncswitch);
    e.diffflag = net(r.ex.diffflag);
    return 0;
}

int get_mirror_recovery_info_from_message(const char* b, int len, RecoveryOut& out) {
    if (too_short(len, sizeof(AGENT_RESULT_RECOVERY_WEB))) return WM_FAILED;
    if (bad_status(b, kStatusForm)) {
        out.error_code = -1;
        out.error_message = status_text(result_status(b));
        return -1;
    }
    auto r = take<AGENT_RESULT_RECOVERY_WEB>(b);
    out.status = net(r.info.status);
    out.source_server = fld(r.info.sourceServer);
    out.dest_server = fld(r.info.destServer);
    out.percent = net(r.info.percent);
    out.left_s = net(r.info.left_time.tm_sec);
    out.left_m = net(r.info.left_time.tm_min);
    out.left_h = net(r.info.left_time.tm_hour);
    out.used_s = net(r.info.used_time.tm_sec);
    out.used_m = net(r.info.used_time.tm_min);
    out.used_h = net(r.info.used_time.tm_hour);
    out.current_iteration = net(r.info.current_iteration);
    out.total_iteration = net(r.info.total_iteration);
    return 0;
}

int get_mirror_status_only_from_message(const char* b, int len, std::string& message) {
    if (too_short(len, kHead)) return WM_FAILED;
    if (bad_status(b, kStatusForm)) {
        message = status_text(result_status(b));
        return -1;
    }
    return 0;
}

int get_hdr_list_info_from_message(const char* b, int len, std::vector<std::string>& names,
                                   std::string& message) {
    constexpr int least = 12 + static_cast<int>(sizeof(PG_NMP_HD_NAME));
    if (too_short(len, least)) return WM_FAILED;
    if (bad_status(b, kHdListForm)) {
        message = status_text(result_status(b));
        return -1;
    }
    int count = be32(b + kHead);
    WLOG(4, "get hdr count: %d", count);
    if (count < 0 || count > 8) {
        WLOG(1, "hdr count %d out of range.", count);
        return WM_FAILED;
    }
    if (count > 0 && len < 12 + 48 * count) {
        WLOG(1, "size %d is too small, at lease %d.", len, 12 + 48 * count);
        return WM_FAILED;
    }
    names.clear();
    for (int i = 0; i < count; ++i)
        names.push_back(fld(take<PG_NMP_HD_NAME>(b + 12 + 48 * i).hdalias));
    return 0;
}

int get_hd_hdr_info_from_message(const char* b, int len, HdInfo& hd) {
    if (too_short(len, sizeof(AGENT_RESULT_GETCURRENTINFO_WEB))) return WM_FAILED;
    if (bad_status(b, kHdInfoForm)) {
        hd.error_message = status_text(result_status(b));
        return -1;
    }
    auto r = take<AGENT_RESULT_GETCURRENTINFO_WEB>(b);
    hd.syncmode = net(r.sync_mode);
    hd.syncswitch = net(r.sync_switch);
    hd.diffcopy = net(r.diff_recovery);
    hd.mdcstatus = net(r.mdcstatus);
    for (int i = 0; i < 2; ++i) {
        const PG_CURRENT_GRP_INFO& w = r.grp[i];
        HdGroup& g = hd.g[i];
        g.srvnum = net(w.servercount);
        g.svgname = fld(w.grpname);
        g.cursrvname = fld(w.curservername);
        g.dppath = fld(w.dppath);
        g.lastupdatetime = net(w.lastupdatetm);
        g.mirrorbreaktime = net(w.mirrorbrktm);
        g.color = net(w.color);
        g.isolate = net(w.isolate);
        g.dirty = net(w.dirty);
        g.activeflag = net(w.activestatus);
        g.dev_size = size64(w.dev_size);
        g.nmp_size = size64(w.nmp_size);
        g.mediaerr = net(w.mediaerr);
    }
    return 0;
}

int get_hd_srv_list_info_from_message(const char* b, int len, HdInfo& hd) {
    constexpr int least = 1112;
    if (too_short(len, least)) return WM_FAILED;
    if (bad_status(b, kHdSrvForm)) {
        hd.error_message = status_text(result_status(b));
        return -1;
    }
    // Each block is walked within the bytes received: a block that would run past them
    // makes the result short.
    int at = kHead;
    constexpr int head = offsetof(PG_HD_SVG_STATUS, srvStatList),
                  entry = sizeof(PG_HD_SERVER_STATUS);
    for (int g = 0; g < 2; ++g) {
        hd.g[g].servers.clear();
        if (len - at < head) return WM_FAILED;
        int num = be32(b + at + offsetof(PG_HD_SVG_STATUS, srvNum));
        WLOG(4, "get SVG %d server number: %d", g, num);
        at += head;
        if (num < 0 || num > (len - at) / entry) {
            WLOG(1, "size %d is too small, at least %lld.", len,
                 at + static_cast<long long>(std::max(num, 0)) * entry);
            for (HdGroup& x : hd.g) x.servers.clear();
            return WM_FAILED;
        }
        for (int i = 0; i < num; ++i, at += entry) {
            auto s = take<PG_HD_SERVER_STATUS>(b + at);
            hd.g[g].servers.push_back({fld(s.srvName), net(s.status), 0, 0});
        }
    }
    return 0;
}

// ---- queries

int get_mirror_count_and_name(std::vector<std::string>& names) {
    Exchange x;
    x.request<AGENT_REQUEST>(AGT_WEB_NMP_LIST, sizeof(AGENT_RESULT_GETNMPLIST_WEB));
    int rv = x.run<AGENT_REQUEST>();
    if (rv == 0) rv = get_NMP_list_info_from_message(x.buf, x.len, names);
    return rv == 0 || rv == WM_NO_AGENT ? rv : -1;
}

int new_mirror_diff_and_active_status(const std::string& name, MdState st[2], int* mdc,
                                      int* status) {
    Exchange x;
    auto* r = x.request<AGENT_REQUEST_MDALIAS_WEB>(AGT_WEB_MIRROR_STATUS,
                                                   sizeof(AGENT_RESULT_GETMIRRORSTATUS_WEB));
    put(r->mdalias, name);
    int rv = x.run<AGENT_REQUEST_MDALIAS_WEB>();
    if (rv != 0) return rv;
    return get_mirror_status_from_message(x.buf, x.len, st, mdc, status);
}

void get_mirror_diff_and_active_status(const std::string& name, MdState st[2], int* mdc) {
    MdState got[2];
    int m = 0;
    if (new_mirror_diff_and_active_status(name, got, &m, nullptr) == 0) {
        st[0] = got[0];
        st[1] = got[1];
        if (mdc) *mdc = m;
        return;
    }
    for (int i = 0; i < 2; ++i) {
        st[i] = MdState{};
        st[i].color = 16;
        st[i].activeStatus = 3;
    }
    if (mdc) *mdc = 0;
}

void get_mirror_diff_percent(const std::string& name, DiffPer p[2]) {
    Exchange x;
    auto* r = x.request<AGENT_REQUEST_MDALIAS_WEB>(AGT_WEB_DIFF_PERCENT,
                                                   sizeof(AGENT_RESULT_GETDIFFPER_WEB));
    put(r->mdalias, name);
    DiffPer got[2];
    if (x.run<AGENT_REQUEST_MDALIAS_WEB>() == 0 &&
        get_mirror_diff_percent_from_message(x.buf, x.len, got) == 0) {
        p[0] = got[0];
        p[1] = got[1];
        return;
    }
    p[0] = p[1] = DiffPer{};
}

int get_mirror_disk_size(const std::string& name, DiskSize d[2]) {
    Exchange x;
    auto* r = x.request<AGENT_REQUEST_MDALIAS_WEB>(AGT_WEB_NMP_DETAIL,
                                                   sizeof(AGENT_RESULT_GETNMPDETAIL_WEB));
    put(r->mdalias, name);
    int rv = x.run<AGENT_REQUEST_MDALIAS_WEB>();
    return rv != 0 ? rv : get_mirror_disk_size_from_message(x.buf, x.len, d);
}

void get_mirror_Syncmode_diffcopy_Syncswitch_status(const std::string& name, SyncEx& e) {
    Exchange x;
    auto* r = x.request<AGENT_REQUEST_MDALIAS_WEB>(AGT_WEB_SYNCMODE,
                                                   sizeof(AGENT_RESULT_SYNCMODE_DIFFCOPY_WEB));
    put(r->mdalias, name);
    SyncEx got;
    if (x.run<AGENT_REQUEST_MDALIAS_WEB>() == 0 &&
        get_mirror_syncmode_diffcopy_syncswitch_status_from_message(x.buf, x.len, got) == 0) {
        e = got;
        return;
    }
    e = SyncEx{};
}

int get_recovery_info(const RecoveryIn& in, RecoveryOut& out) {
    Exchange x;
    int rv;
    if (in.mirror_type == 0) {
        auto* r = x.request<AGENT_REQUEST_RECOVERY_WEB>(AGT_WEB_RECOVERY,
                                                        sizeof(AGENT_RESULT_RECOVERY_WEB));
        r->actionFlag = hton(in.action_flag);
        r->ignoreflag = 0;
        put(r->mdalias, in.mirror_name);
        put(r->sourceserver, in.source_server);
        rv = x.run<AGENT_REQUEST_RECOVERY_WEB>();
    } else if (in.mirror_type == 1) {
        WLOG(4, "recovery flag is %d", in.action_flag);
        auto* r = x.request<AGENT_REQUEST_HDRECOVERY_WEB>(AGT_WEB_HD_RECOVERY,
                                                          sizeof(AGENT_RESULT_RECOVERY_WEB));
        r->actionflag = hton(in.action_flag);
        r->ignoreflag = 0;
        put(r->mdalias, in.mirror_name, sizeof r->mdalias);  // its first 32 bytes
        put(r->sourceserver, in.source_server);
        put(r->destserver, in.dest_server);
        rv = x.run<AGENT_REQUEST_HDRECOVERY_WEB>();
    } else {
        WLOG(1, "mirror type [%d] error.", in.mirror_type);
        return WM_FAILED;
    }
    if (rv != 0) return rv;
    return get_mirror_recovery_info_from_message(x.buf, x.len, out);
}

int do_mirror_isolate_action(const std::string& mirror, const std::string& server, int kind,
                             std::string& message) {
    Exchange x;
    auto* r = x.request<AGENT_REQUEST_ISOLATE_WEB>(AGT_WEB_ISOLATE, sizeof(AGENT_REQUEST));
    r->actionFlag = hton(kind);
    put(r->mdalias, mirror);
    put(r->servername, server);
    int rv = x.run<AGENT_REQUEST_ISOLATE_WEB>();
    return rv != 0 ? rv : get_mirror_status_only_from_message(x.buf, x.len, message);
}

int do_mirror_active_or_deactive_action(int action, const std::string& mirror,
                                        const std::string& server, std::string& message) {
    Exchange x;
    auto* r = x.request<AGENT_REQUEST_ACTIVE_WEB>(AGT_WEB_ACTIVE, sizeof(AGENT_RESULT));
    put(r->mdalias, mirror);
    put(r->servername, server);
    r->actionflag = hton(action);
    int rv = x.run<AGENT_REQUEST_ACTIVE_WEB>();
    return rv != 0 ? rv : get_mirror_status_only_from_message(x.buf, x.len, message);
}

int get_hd_hdr_list_info(std::vector<std::string>& names, std::string& message) {
    Exchange x;
    x.request<AGENT_REQUEST>(AGT_WEB_HD_LIST, sizeof(AGENT_RESULT_GETHDNMPLIST_WEB));
    int rv = x.run<AGENT_REQUEST>();
    if (rv != 0) {
        WLOG(1, "send_req_and_recv_res failed().");
        return rv;
    }
    rv = get_hdr_list_info_from_message(x.buf, x.len, names, message);
    if (rv != 0) WLOG(1, "get_hdr_list_info_from_message failed().");
    return rv;
}

int get_hd_hdr_info(HdInfo& hd) {
    Exchange x;
    auto* r = x.request<AGENT_REQUEST_HDALIAS_WEB>(AGT_WEB_HD_CURRENT,
                                                   sizeof(AGENT_RESULT_GETCURRENTINFO_WEB));
    put(r->hdalias, hd.name, AGT_WEB_HD_ALIAS - 1);
    int rv = x.run<AGENT_REQUEST_HDALIAS_WEB>();
    if (rv != 0) {
        WLOG(1, "send_req_and_recv_res() failed.");
        return rv;
    }
    rv = get_hd_hdr_info_from_message(x.buf, x.len, hd);
    if (rv != 0) WLOG(1, "get_hd_hdr_info_from_message() failed.");
    return rv;
}

int get_hd_srv_list_info(HdInfo& hd) {
    long servers = static_cast<long>(hd.g[0].srvnum) + hd.g[1].srvnum;
    long asked = 592 + 260 * servers;
    if (servers < 2) {
        WLOG(1, "parameter: srvnum is less then 2.");
        return WM_FAILED;
    }
    if (asked > WM_BUF_SIZE) {
        WLOG(1, "make_get_hd_srv_list_info_request(\"%s\") failed.", hd.name.c_str());
        return WM_FAILED;
    }
    Exchange x;
    auto* r = x.request<AGENT_REQUEST_HDALIAS_WEB>(AGT_WEB_HD_GROUPS, static_cast<int>(asked));
    put(r->hdalias, hd.name, AGT_WEB_HD_ALIAS - 1);
    int rv = x.run<AGENT_REQUEST_HDALIAS_WEB>();
    if (rv != 0) {
        WLOG(1, "send_req_and_recv_res() failed.");
        return rv;
    }
    rv = get_hd_srv_list_info_from_message(x.buf, x.len, hd);
    if (rv != 0) WLOG(1, "get_hd_srv_list_info_from_message() failed.");
    return rv;
}

int get_hd_hdr_diff_percent(HdInfo& hd) {
    DiffPer p[2];
    get_mirror_diff_percent(hd.name, p);
    int first;
    if (p[0].serverName == hd.g[0].cursrvname)
        first = 0;
    else if (p[0].serverName == hd.g[1].cursrvname)
        first = 1;
    else {
        WLOG(1, "current server name is invalid.");
        return -1;
    }
    for (int i = 0; i < 2; ++i) {
        HdGroup& g = hd.g[first == 0 ? i : 1 - i];
        g.diffpercent = p[i].diffpercent;
        g.fspercent = p[i].fspercent;
    }
    return 0;
}
