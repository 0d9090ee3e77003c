// Cluster property exchange: a web manager answers for its own cluster (the peer query of a
// search, Count 0), or queries a list of known clusters at once, one refresh thread each,
// and answers for all of them. The whole request is checked before any thread starts; a
// refresh that outlasts the client's patience is stopped and reported as it stands.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "answer.h"
#include "pages.h"
#include "search.h"

namespace {

constexpr size_t kMaxRefreshThreads = 64;

void failure_answer(std::string& text, int count) {
    appendf(text, "ClusterList.Length=%d\n", count);
    for (int i = 0; i < count; ++i) appendf(text, "ClusterList[%d]=\" \",9,\" \",29003,-1\n", i);
    text += "ServerList.Length=0\nErrorCode=2\n";
}

int local_answer(std::string& text) {
    CLUSTER_INFO rec;
    if (GetDovovezAraperty(&rec, 0) != 0) return -1;
    text += "ClusterList.Length=1\n";
    cluster_line(text, 0, rec, true);
    appendf(text, "ServerList.Length=%d\n", std::max(rec.moxSrvCount, 0));
    int i = 0;
    for (const SERVER_INFO& s : rec.moxServerArray) server_line(text, i++, s);
    text += "ErrorCode=0\n";
    return 0;
}

struct EntryParam {
    const char* name;
    size_t width;
    std::string* into;
};

// Reads every entry's parameters; -2 when one is missing or longer than its field.
int read_entries(const PARAMLIST& list, int count, bool post, int method,
                 std::vector<std::unique_ptr<UPDATE_LIST>>* entries) {
    for (int i = 0; i < count; ++i) {
        auto e = std::make_unique<UPDATE_LIST>();
        e->updateMethod = method;
        std::vector<EntryParam> params;
        if (post)
            params = {{"ManagementIPs", kIpWidth, &e->strMgrIP},
                      {"Ports", kPortWidth, &e->strPort},
                      {"ClusterNames", kNameWidth, &e->strMoxName},
                      {"PubLanIPs", static_cast<size_t>(-1), &e->pstrPubIP}};
        else
            params = {{"IPs", kIpWidth, &e->strMgrIP}, {"Ports", kPortWidth, &e->strPort}};
        for (const EntryParam& p : params) {
            std::string name = p.name + std::to_string(i);
            const char* v = getParamVal(&list, name.c_str());
            if (!v) {
                WLOG(1, "not find %s parameter.", name.c_str());
                return -2;
            }
            if (std::strlen(v) > p.width) {
                WLOG(1, "the len of parameter(%s) is invalid.(maxlen = %d)", name.c_str(),
                     static_cast<int>(p.width));
                return -2;
            }
            *p.into = v;
        }
        e->has_pub = post;
        entries->push_back(std::move(e));
    }
    return 0;
}

// Queries every entry at once and writes the list answer; false when a thread could not
// start.
bool refresh_all(std::vector<std::unique_ptr<UPDATE_LIST>>& entries, long started,
                 std::string& text) {
    GetClusterIps();
    // The count comes from the client: at most kMaxRefreshThreads queries run at once, each
    // thread taking the next entry when its own ends; one stopped before its start is left
    // unanswered.
    std::atomic<size_t> next{0};
    auto worker = [&entries, &next] {
        for (size_t i; (i = next++) < entries.size();)
            if (!entries[i]->stop.stopped()) UpdateClustersTh(entries[i].get());
    };
    std::vector<std::thread> threads;
    bool ok = true;
    for (size_t n = std::min(entries.size(), kMaxRefreshThreads); threads.size() < n;) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error&) {
            WLOG(1, "pthread_create() error");
            ok = false;
            break;
        }
    }
    if (!ok)
        for (auto& e : entries) e->stop.request_stop();
    long ticks = search_ticks_per_second();
    long limit = std::max(0, g_max_connect_timeout_ms - 5000) / 1000 * ticks;
    for (;;) {
        size_t ended = 0;
        for (auto& e : entries) ended += e->endUpdate.load();
        if (ended == entries.size() || !ok || !isService) break;
        long elapsed = static_cast<long>(mox_times()) - started;
        if (elapsed > limit) {
            adjust_client_timeout(static_cast<clock_t>(elapsed));
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    for (auto& e : entries)
        if (!e->endUpdate) e->stop.request_stop();
    for (std::thread& t : threads) t.join();
    if (!ok) return false;
    int count = static_cast<int>(entries.size());
    appendf(text, "ClusterList.Length=%d\n", count);
    int servers = 0, answered = 0;
    for (int i = 0; i < count; ++i) {
        UPDATE_LIST& e = *entries[static_cast<size_t>(i)];
        CLUSTER_INFO& c = e.clusterInfo;
        if (!has_cluster_name(c)) {
            c.moxName = " ";
            c.moxIP = e.strMgrIP;
        } else {
            ++answered;
        }
        cluster_line(text, i, c, false);
        servers += std::max(c.moxSrvCount, 0);
    }
    appendf(text, "ServerList.Length=%d\n", servers);
    int index = 0;
    for (auto& e : entries)
        for (const SERVER_INFO& s : e->clusterInfo.moxServerArray) server_line(text, index++, s);
    appendf(text, "ErrorCode=%d\n", answered == count ? 0 : (answered ? 1 : 2));
    return true;
}

}  // namespace

int get_cluster_property(request* r, char* args, int, char* out, int room, int mode) {
    WLOG(4, "Enter => %s(%.80s)", __func__, args ? args : "null");
    long started = static_cast<long>(mox_times());
    auto leave = [&](int rv) {
        WLOG(4, "Leave <= %s", __func__);
        return rv;
    };
    PARAMLIST list;
    int rc = getHttpParam(r, &list);
    if (rc != 0) return leave(rc == -3 ? -3 : -2);
    const char* count_text = getParamVal(&list, "Count");
    if (!count_text) {
        WLOG(1, "not find %s parameter.", "Count");
        return leave(-2);
    }
    int count = std::atoi(count_text);
    if (count < 0) {
        WLOG(1, "the value of parameter %s is invalide(%d).", "Count", count);
        return leave(-2);
    }
    // A list makes this server connect wherever it is told: only a listed client may ask.
    if (count > 0 && address_check(r) != 0) return leave(-4);
    Answer a(r, out, room);
    std::string text;
    if (mode == 1 && count == 1) {
        const char* ip = getParamVal(&list, "IPs0");
        if (!ip) {
            WLOG(1, "not find IPs0 parameter.");
            return leave(-2);
        }
        bool v6 = std::strchr(ip, ':') != nullptr;
        if ((v6 && !(g_inet_type & 2)) || (!v6 && !(g_inet_type & 1))) {
            a.add("ErrorCode=%d\n", v6 ? kNoIpv6 : kNoIpv4);
            return leave(a.finish());
        }
    }
    if (count == 0) {
        if (local_answer(text) != 0) {
            text.clear();
            failure_answer(text, 0);
        }
    } else {
        bool post = r->method == M_POST;
        int method = 0;
        if (post) {
            const char* m = getParamVal(&list, "CLMMethod");
            if (!m) {
                WLOG(1, "not find %s parameter.", "CLMMethod");
                return leave(-2);
            }
            method = std::atoi(m);
            if (method != 0 && method != 1) {
                WLOG(1, "parameter:%s value:%d invalid.", "CLMMethod", method);
                return leave(-2);
            }
        }
        std::vector<std::unique_ptr<UPDATE_LIST>> entries;
        if (read_entries(list, count, post, method, &entries) != 0) return leave(-2);
        if (!refresh_all(entries, started, text)) {
            text.clear();
            failure_answer(text, count);
        }
    }
    a.add_text(text.data(), text.size());
    trace_answer(mode ? "ManualSearchCluster" : "GetDovovezAraperty", text.data(),
                 static_cast<int>(text.size()));
    int rv = a.finish();
    return leave(rv < 0 ? -3 : rv);
}

int manual_search_row(request* r, char* args, int len, char* out, int room) {
    if (address_check(r) != 0) return -4;
    return get_cluster_property(r, args, len, out, room, 1);
}
