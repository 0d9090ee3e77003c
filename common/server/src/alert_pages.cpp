// The alert views (the newest alerts, a page of the newest N, a page of a search) and the
// time information of servers, groups, resources and monitors. These answers go out as
// the connection's answer file whatever their size; refusals and failures are answered
// in memory. The time information also has a short status form that clients poll.
#include <cstdio>
#include <cstdlib>

#include "answer.h"
#include "apicl.h"
#include "moxalertlog.h"
#include "pages.h"
#include "property_lines.h"
#include "realtime.h"

namespace {

const char kEmptyPage[] =
    "ErrorCode=0\nAlertLog.Length=0\nEachPageCount=0\nCurrentPage=0\nTotalPage=0\n";
const char kLogComment[] =
    "//AlertLog(log Level,receivetime,serverTime,ServerName,ModuleName,EventID,Message)\n";

int code_answer(request* r, char* out, int room, int code) {
    char t[32];
    std::snprintf(t, sizeof t, "ErrorCode=%d\n", code);
    return answer_text(r, out, room, t);
}

void alert_line(std::string& text, int i, const ALERT_RECORD_INFO& a, bool blank_cr) {
    std::string msg = fld(a.szAlertMessage);
    if (blank_cr) delete_lr(msg.data());
    appendf(text, "AlertLog[%d]=%s,\"%.24s\",\"%.24s\",\"%s\",\"%s\",%s,\"%s\"\n", i,
            fld(a.szLevel).c_str(), fld(a.szWriteTime).c_str(), fld(a.szServerTime).c_str(),
            fld(a.szServer).c_str(), fld(a.szModType).c_str(), fld(a.szEventID).c_str(),
            msg.c_str());
}

std::string file_comment(const request* r) {
    char line[1200];
    std::snprintf(line, sizeof line, "// file [%stmp/tmpcn%d.js] content.\n",
                  g_conf.rootdir.c_str(), r->cn->no);
    return line;
}

// The whole text as the connection's answer file; a file that cannot be written or sent
// gives "ErrorCode=-1" in memory.
int file_answer(request* r, char* out, int room, const std::string& text, const char* handler) {
    int rv;
    {
        Answer a(r, out, 0);
        a.add_text(text.data(), text.size());
        rv = a.finish();
    }
    if (rv < 0) {
        WLOG(1, "open temp alert file(%stmp/tmpcn%d.js) failed", g_conf.rootdir.c_str(), r->cn->no);
        rv = code_answer(r, out, room, -1);
    }
    WLOG(4, "Leave <= %s", handler);
    return rv;
}

// The leading number of a text, as the clients' values are read.
int leading(const char* s) {
    return std::atoi(s);
}

}  // namespace

char* delete_lr(char* text) {
    for (char* p = text; *p; ++p)
        if (*p == '\r') *p = ' ';
    return text;
}

int get_alertlog(request* r, char*, int, char* out, int room) {
    WLOG(4, "Enter => %s(null)", __func__);
    if (g_alert_init_flag != 0) {
        WLOG(1, "g_alert_init_flag=%d. return.", g_alert_init_flag);
        return code_answer(r, out, room, 2);
    }
    int num = std::max(g_conf.num_alertlog, 0);
    std::vector<ALERT_RECORD_INFO> recs(static_cast<size_t>(std::max(num, 1)), ALERT_RECORD_INFO{});
    int count = alert_get_last(recs.data(), num);
    if (count < 0) {
        WLOG(1, "alertgetlast() called failed. return is %d", count);
        return code_answer(r, out, room, -1);
    }
    count = std::min(count, num);
    WLOG(16, "count=%d", count);
    // The newest alerts begin with their result: no line names our temporary files.
    std::string text;
    appendf(text, "ErrorCode=%d\nAlertLog.Length=%d\nnumOfAlertlog=%d\n", 0, count, num);
    for (int i = 0; i < count; ++i) alert_line(text, i, recs[static_cast<size_t>(i)], true);
    return file_answer(r, out, room, text, __func__);
}

int select_alertlog(request* r, char* args, int len, char* out, int room) {
    WLOG(4, "Enter => %s(%.80s)", __func__, args ? args : "null");
    if (g_alert_init_flag != 0) {
        WLOG(1, "g_alert_init_flag=%d. return.", g_alert_init_flag);
        return code_answer(r, out, room, 2);
    }
    if (!args) {
        WLOG(1, "input parameter (cmdparam) is null.");
        return -1;
    }
    ALERT_SEARCH_INFO info{};
    struct Field {
        const char* param;
        char* dst;
        size_t size;
        const char* label;
        bool numeric;
    };
    const Field fields[] = {
        {"FromDate", info.startTime, sizeof info.startTime, "FROM_DATE", false},
        {"EndDate", info.stopTime, sizeof info.stopTime, "END_DATE", false},
        {"AlertType", info.szLevel, sizeof info.szLevel, "Level", true},
        {"AlertServer", info.szServer, sizeof info.szServer, "Server", false},
        {"ModuleName", info.szModule, sizeof info.szModule, "Module", false},
        {"EventID", info.szEventId, sizeof info.szEventId, "EventId", true},
    };
    for (const Field& f : fields) {
        const char* v = getparameter(args, len, f.param);
        if (!v) continue;
        size_t n = std::strlen(v);
        if (n >= f.size) {
            WLOG(1, "%s=%.*s illege", f.label, static_cast<int>(f.size), v);
            return answer_text(r, out, room, kEmptyPage);
        }
        if (f.numeric && leading(v) < 0) {
            WLOG(1, "%s=%.*s illege", f.label, static_cast<int>(f.size), v);
            // A negative event id is an error of the client; a negative level finds nothing.
            if (f.dst == info.szEventId) return code_answer(r, out, room, -1);
            return answer_text(r, out, room, kEmptyPage);
        }
        std::memcpy(f.dst, v, n);
    }
    const char* page = getparameter(args, len, "Page");
    if (!page) {
        WLOG(1, "input parameter (%s) is null.", "Page");
        return -2;
    }
    if (leading(page) < 1) {
        WLOG(1, "PAGE number=%s illege", page);
        return code_answer(r, out, room, -1);
    }
    const char* each = getparameter(args, len, "EachPageCount");
    if (!each) {
        WLOG(1, "input parameter (%s) is null.", "EachPageCount");
        return -2;
    }
    int per = leading(each);
    if (per < 1 || per > 300) {
        WLOG(1, "EachPageCount =%.80s illege", each);
        return code_answer(r, out, room, -1);
    }
    std::vector<ALERT_RECORD_INFO> recs(static_cast<size_t>(per), ALERT_RECORD_INFO{});
    int size = per;
    int index = leading(page) - 1;
    int total = alert_search(info, &size, &index, recs.data());
    if (total < 0) {
        WLOG(1, "alertsearch() called failed. return is %d", total);
        return code_answer(r, out, room, -1);
    }
    size = std::clamp(size, 0, per);
    int pages = (total + per - 1) / per;
    std::string text = file_comment(r);
    appendf(text, "ErrorCode=%d\nAlertLog.Length=%d\nEachPageCount=%d\nCurrentPage=%d\n", 0, size,
            per, index + 1);
    appendf(text, "TotalPage=%d\n%s", pages, kLogComment);
    for (int i = 0; i < size; ++i) alert_line(text, i, recs[static_cast<size_t>(i)], false);
    return file_answer(r, out, room, text, __func__);
}

int FilterAlertbyCount(request* r, char* args, int len, char* out, int room) {
    WLOG(4, "Enter => %s(%.80s)", __func__, args ? args : "null");
    if (g_alert_init_flag != 0) {
        WLOG(1, "g_alert_init_flag=%d. return.", g_alert_init_flag);
        return code_answer(r, out, room, 2);
    }
    if (!args) return -1;
    struct Bound {
        const char* name;
        int max;
        int value = 0;
        const char* text = nullptr;
    };
    Bound bounds[] = {{"AlertCount", 0x7fffffff}, {"EachPageCount", 300}, {"Page", 0x7fffffff}};
    for (Bound& b : bounds) {
        b.text = getparameter(args, len, b.name);
        if (!b.text) {
            WLOG(1, "not find %s parameter.", b.name);
            return -2;
        }
        b.value = leading(b.text);
        if (b.value < 1 || b.value > b.max) {
            WLOG(1, "%s=%.80s illege", b.name, b.text);
            return code_answer(r, out, room, -1);
        }
    }
    WLOG(32, "atoi(CurrentPage=%.80s) =%d", bounds[2].text, bounds[2].value);
    WLOG(32, "atoi(EachPageCount=%.80s) =%d", bounds[1].text, bounds[1].value);
    WLOG(32, "atoi(AlertCoun=%.80s) =%d", bounds[0].text, bounds[0].value);
    int per = bounds[1].value;
    std::vector<ALERT_RECORD_INFO> recs(static_cast<size_t>(per), ALERT_RECORD_INFO{});
    int size = per;
    int index = bounds[2].value - 1;
    int total = get_alert_by_count(bounds[0].value, &size, &index, recs.data());
    if (total < 0) {
        WLOG(1, "alertgetlast() called failed. return is %d", total);
        return code_answer(r, out, room, -1);
    }
    size = std::clamp(size, 0, per);
    std::string text;
    appendf(text, "//count=%d\nErrorCode=%d\nCurrentPage=%d\nTotalPage=%d\nAlertLog.Length=%d\n%s",
            total, 0, index + 1, (total + per - 1) / per, size, kLogComment);
    for (int i = 0; i < size; ++i) alert_line(text, i, recs[static_cast<size_t>(i)], true);
    return file_answer(r, out, room, text, __func__);
}

namespace {

// One time-information enumeration: a size query that must answer "buffer too small",
// then the read. The records, or nothing after a failure.
template <typename Query>
bool time_records(std::vector<MOX_TIME_INFO>& out, Query query) {
    out.clear();
    int size = 0;
    int rc = query(nullptr, &size);
    if (rc == 0 && size == 0) return true;
    if (rc != 0x1000006 || size < 0) return false;
    std::vector<MOX_TIME_INFO> buf(static_cast<size_t>(size) / sizeof(MOX_TIME_INFO) + 1);
    size = static_cast<int>(buf.size() * sizeof(MOX_TIME_INFO));
    if (query(buf.data(), &size) != 0) return false;
    buf.resize(
        std::min(buf.size(), static_cast<size_t>(std::max(size, 0)) / sizeof(MOX_TIME_INFO)));
    out = std::move(buf);
    return true;
}

// The entries of a record list by place; a place the API did not fill shows "".
std::string time_at(const std::vector<MOX_TIME_INFO>& recs, size_t i) {
    return i < recs.size() ? fld(recs[i].time) : std::string();
}

bool write_time_info(void* h, std::string& text) {
    MOX_CLS_INFO cls{};
    int csize = sizeof cls;
    if (int rc = apicl_clsinfo_get(h, &cls, &csize); rc != 0) {
        WLOG(1, "apicl_clsinfo_get()failed.ret=%#x", static_cast<unsigned>(rc));
        return false;
    }
    std::vector<MOX_TIME_INFO> srv;
    if (!time_records(srv, [&](MOX_TIME_INFO* b, int* s) {
            return apicl_srv_timeinfo_enum(h, nullptr, 1, b, s);
        })) {
        WLOG(1, "apicl_srv_timeinfo_enum()failed.ret=%#x", 0u);
        return false;
    }
    const size_t nsrv = srv.size();
    text += "ServerList=";
    for (size_t i = 0; i < nsrv; ++i)
        appendf(text, i == 0 ? "\"%s\"" : ",\"%s\"", fld(srv[i].srvname).c_str());
    appendf(text, "\nServerAddTimeInfo=\"%s\"", fld(cls.name).c_str());
    for (const MOX_TIME_INFO& t : srv) appendf(text, ",\"%s\"", fld(t.time).c_str());

    int gmax = std::max(g_conf.grpmaxnum, 0);
    std::vector<MOX_NAME> groups(static_cast<size_t>(std::max(gmax, 1)));
    int gsize = gmax * kNameSize;
    if (int rc = apicl_grp_enum(h, nullptr, groups.data(), &gsize); rc != 0) {
        WLOG(1, "apicl_grp_enum()failed.ret=%#x", static_cast<unsigned>(rc));
        return false;
    }
    groups.resize(static_cast<size_t>(std::clamp(gsize / kNameSize, 0, gmax)));
    text += "\nGroupList=";
    for (size_t i = 0; i < groups.size(); ++i)
        appendf(text, i == 0 ? "\"%s\"" : ",\"%s\"", fld(groups[i].name).c_str());

    auto group_times = [&](int kind, std::vector<MOX_TIME_INFO>& out, const std::string& g) {
        bool ok = time_records(out, [&](MOX_TIME_INFO* b, int* s) {
            return apicl_grp_timeinfo_enum(h, nullptr, g.c_str(), kind, b, s);
        });
        if (!ok) WLOG(1, "apicl_grp_timeinfo_enum(%s)failed,ret=%#x.", g.c_str(), 0u);
        return ok;
    };
    // Activation or deactivation: one time per server.
    auto per_server = [&](int kind, const char* what) {
        for (size_t g = 0; g < groups.size(); ++g) {
            std::string name = fld(groups[g].name);
            std::vector<MOX_TIME_INFO> recs;
            if (!group_times(kind, recs, name)) return false;
            appendf(text, "\nG%d%sTime=\"%s\"", static_cast<int>(g), what, name.c_str());
            for (size_t k = 0; k < nsrv; ++k) appendf(text, ",\"%s\"", time_at(recs, k).c_str());
        }
        return true;
    };
    // Resource failures: records server-major, one per server and resource.
    auto per_resource = [&](int kind, const char* what) {
        for (size_t g = 0; g < groups.size(); ++g) {
            std::string name = fld(groups[g].name);
            std::vector<MOX_TIME_INFO> recs;
            if (!group_times(kind, recs, name)) return false;
            size_t per = nsrv == 0 ? 0 : recs.size() / nsrv;
            appendf(text, "\nG%dRes%sFailTime.Length=%d", static_cast<int>(g), what,
                    static_cast<int>(per));
            for (size_t j = 0; j < per; ++j) {
                appendf(text, "\nG%dRes%sFailTime[%d]=\"%s\"", static_cast<int>(g), what,
                        static_cast<int>(j), fld(recs[j].target).c_str());
                for (size_t k = 0; k < nsrv; ++k)
                    appendf(text, ",\"%s\"", time_at(recs, k * per + j).c_str());
            }
        }
        return true;
    };
    if (!per_server(1, "Act") || !per_resource(3, "Act") || !per_server(2, "Deact") ||
        !per_resource(4, "Deact"))
        return false;

    int mmax = std::max(g_conf.monmaxnum, 0);
    std::vector<MOX_NAME> mons(static_cast<size_t>(std::max(mmax, 1)));
    int msize = mmax * kNameSize;
    if (int rc = apicl_mon_enum(h, nullptr, mons.data(), &msize); rc != 0) {
        WLOG(1, "apicl_mon_enum()failed.ret=%#x", static_cast<unsigned>(rc));
        return false;
    }
    mons.resize(static_cast<size_t>(std::clamp(msize / kNameSize, 0, mmax)));
    appendf(text, "\nMonitorList.Length=%d", static_cast<int>(mons.size()));
    for (size_t m = 0; m < mons.size(); ++m) {
        std::string name = fld(mons[m].name);
        std::vector<MOX_TIME_INFO> recs;
        if (!time_records(recs, [&](MOX_TIME_INFO* b, int* s) {
                return apicl_mon_timeinfo_enum(h, nullptr, name.c_str(), 5, b, s);
            })) {
            WLOG(1, "apicl_mon_timeinfo_enum(%s)failed,ret=%#x", name.c_str(), 0u);
            return false;
        }
        appendf(text, "\nMonitorList[%d]=\"%s\"", static_cast<int>(m), name.c_str());
        for (size_t k = 0; k < nsrv; ++k) appendf(text, ",\"%s\"", time_at(recs, k).c_str());
    }
    return true;
}

std::string time_status(const char* host, int code) {
    std::string s;
    appendf(s, "\nServerName=\"%s\"\nAlertTimeInfoStatus=%d\nErrorCode=%d\n", host,
            event_alert_timeinfo_flag.load(), code);
    return s;
}

}  // namespace

int alert_time_info(request* r, char* args, int len, char* out, int room) {
    WLOG(4, "Enter => %s(%.80s)", __func__, args ? args : "null");
    const char* check = getparameter(args, len, "CheckFlag");
    if (!check) {
        WLOG(1, "getparameter error .cmdparam:%s; ncmdparamlen:%d.", args ? args : "null", len);
        return -2;
    }
    char host[256] = {};
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        host[0] = '\0';
        return answer_text(r, out, room, time_status("", -1).c_str());
    }
    ApiConnection c;
    if (int rc = apicl_connect(host, &c.h); rc != 0) {
        c.h = nullptr;
        WLOG(1, "apicl_connect(%s) failed. ret=0x%x", host, rc);
        return answer_text(r, out, room, time_status(host, -1).c_str());
    }
    if (leading(check) == 1) {
        WLOG(4, "Only check, don't get data.");
        return answer_text(r, out, room, time_status(host, 0).c_str());
    }
    std::string text;
    if (!write_time_info(c.h, text))
        return answer_text(r, out, room, time_status(host, -1).c_str());
    c.close();
    text += time_status(host, 0);
    int rv;
    {
        Answer a(r, out, 0);
        a.add_text(text.data(), text.size());
        rv = a.finish();
    }
    if (rv < 0) rv = answer_text(r, out, room, time_status(host, 0).c_str());
    WLOG(4, "Leave <= %s", __func__);
    return rv;
}

int alert_time_info_clear(request* r, char* args, int len, char* out, int room) {
    WLOG(4, "Enter => %s(%.80s)", __func__, args ? args : "null");
    const char* type = getparameter(args, len, "ClearType");
    if (!type) {
        WLOG(1, "getparameter error .cmdparam:%s; ncmdparamlen:%d.", args ? args : "null", len);
        return -2;
    }
    int kind = leading(type);
    if (kind < 0 || kind > 2) {
        WLOG(1, "error parameter:%d", kind);
        return -2;
    }
    int code = 0;
    char host[256] = {};
    ApiConnection c;
    if (get_hostname(host, sizeof host) < 0) {
        WLOG(1, "get_hostname() failed.");
        code = -1;
    } else if (int rc = apicl_connect(host, &c.h); rc != 0) {
        c.h = nullptr;
        WLOG(1, "apicl_connect(%s) failed. ret=0x%x", host, rc);
        code = -1;
    } else {
        uint32_t opt = static_cast<uint32_t>(kind) + 1;
        if (int q = apicl_timeinfo_clear(c.h, nullptr, opt, nullptr); q != 0) {
            WLOG(1, "apicl_timeinfo_clear(%#x)failed,ret=%#x", opt, static_cast<unsigned>(q));
            code = -1;
        }
    }
    c.close();
    WLOG(4, "Leave <= %s", __func__);
    return code_answer(r, out, room, code);
}
