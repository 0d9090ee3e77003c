// Cluster search: one search at a time walks an address range and a port range. Its
// manager thread hands one probe per second to a fixed pool of probe threads; each probe
// asks the address for its cluster. Every address is probed first on the port where the
// latest cluster was found, then on the other ports, and an address already known (or
// invalid) loses its remaining ports. The client polls for progress and the clusters found;
// a search nobody polls ends itself. Threads are stopped by request (a flag, and a shut
// down socket), never cancelled.
#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <thread>

#include "answer.h"
#include "pages.h"
#include "search.h"

namespace {

constexpr unsigned long kMaxSearchPorts = 100;

struct SEARCH_PLAN {
    unsigned char spNetIP[16] = {};
    uint64_t spStartIP = 0, spStopIP = 0;
    int spIPType = 1;
    uint32_t spMinPort = 0, spMaxPort = 0;
    std::atomic<uint64_t> spCurrentIP{0};
    std::atomic<uint32_t> spCurrentPort{0};
};

struct SEARCH_INFO;

struct SEARCH_TH_INFO {
    std::thread sthThreadHandle;
    std::atomic<long> sthStartTime{0};
    std::string sthCurIP, sthCurPort;
    ProbeStop stop;
    SEARCH_INFO* pSerachInfo = nullptr;
};

struct SEARCH_INFO {
    std::string SessionID;
    std::atomic<int> schCancle{0};
    std::atomic<int> schStatus{-1};
    unsigned schLastPercent = 0;
    uint64_t schLatestSearchedIp = ~0ULL;
    int schLatestFoundPort = -1;
    int schOmitPort = 0;
    int schIsFastSearch = 0;
    std::atomic<long> schLastRefresh{0};
    SEARCH_PLAN schSearchPlan;
    std::mutex schCriticalSection;
    std::list<std::unique_ptr<CLUSTER_INFO>> schMoxList;
    int slots = 0;
    std::unique_ptr<SEARCH_TH_INFO[]> schpThreadArray;
};

// At most one search; the list and the manager thread are guarded together.
std::mutex g_search_mutex;
std::list<std::unique_ptr<SEARCH_INFO>> g_SearchList;
std::thread g_manager;

long now_ticks() {
    return static_cast<long>(mox_times());
}

int read_ratio() {
    int ratio = 1, period = 0;
    if (vuvadi_shmcm_getratio(&ratio, &period) != 0) {
        WLOG(2, "get timeout ratio  failed");
        ratio = 1;
    }
    return ratio;
}

long poll_limit_ticks() {
    long ms = static_cast<long>(g_hb_timeout) * read_ratio() + g_max_connect_timeout_ms + 60000;
    return ms / 1000 * search_ticks_per_second();
}

long probe_limit_ticks() {
    long s = std::clamp(static_cast<long>(g_conf.max_thread_time) * read_ratio(), 1L, 999L);
    return s * search_ticks_per_second();
}

void check_poll_limit(SEARCH_INFO* s) {
    long limit = poll_limit_ticks();
    if (now_ticks() - s->schLastRefresh.load() > limit) {
        WLOG(1,
             "client maybe abnormal because it didn't send search progress request in time "
             "interval:%ld",
             limit);
        s->schCancle = 1;
    }
}

std::string ipv4_text(uint64_t number) {
    in_addr a{htonl(static_cast<uint32_t>(number))};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

int GetIPv6StrAddr(char* out, const SEARCH_PLAN& plan, size_t size) {
    if (!out) return -1;
    unsigned char a[16];
    std::memcpy(a, plan.spNetIP, 8);
    uint64_t v = plan.spCurrentIP.load();
    for (int i = 15; i >= 8; --i, v >>= 8) a[i] = static_cast<unsigned char>(v & 0xff);
    return inet_ntop(AF_INET6, a, out, static_cast<socklen_t>(size)) ? 0 : -1;
}

std::string current_ip_text(const SEARCH_INFO* s) {
    const SEARCH_PLAN& p = s->schSearchPlan;
    if (p.spIPType == 2) {
        char text[INET6_ADDRSTRLEN] = {};
        GetIPv6StrAddr(text, p, sizeof text);
        return text;
    }
    return ipv4_text(p.spCurrentIP.load());
}

// Ends a slot's thread and takes it back; the probe frees its own record when it ends.
void reclaim(SEARCH_TH_INFO& slot, bool stop) {
    if (stop) slot.stop.request_stop();
    if (slot.sthThreadHandle.joinable()) slot.sthThreadHandle.join();
    slot.stop.reset();
    slot.sthStartTime = 0;
}

void Add2SearchInfo(SEARCH_TH_INFO* slot, std::unique_ptr<CLUSTER_INFO> rec) {
    if (!slot || !slot->pSerachInfo) {
        WLOG(1, "invalid parameter");
        return;
    }
    SEARCH_INFO* s = slot->pSerachInfo;
    std::lock_guard lock(s->schCriticalSection);
    s->schMoxList.remove_if([&](const auto& c) { return c->moxName == rec->moxName; });
    s->schMoxList.push_back(std::move(rec));
    int port = 0;
    std::from_chars(slot->sthCurPort.data(), slot->sthCurPort.data() + slot->sthCurPort.size(),
                    port);
    s->schLatestFoundPort = port;
    uint64_t number = 0;
    if (GetIPHostAddr(slot->sthCurIP.c_str(), s->schSearchPlan.spIPType, &number, nullptr) == 0 &&
        number > s->schLatestSearchedIp)
        s->schLatestSearchedIp = number;
}

void ClusterSearchTh(SEARCH_TH_INFO* slot) {
    slot->sthStartTime = now_ticks();
    WLOG(4, "B:search thread(IP = %s, port = %s).", slot->sthCurIP.c_str(),
         slot->sthCurPort.c_str());
    auto rec = std::make_unique<CLUSTER_INFO>();
    rec->moxIP = slot->sthCurIP;
    if (GetClusterInfo(slot->sthCurIP.c_str(), slot->sthCurPort.c_str(), rec.get(), &slot->stop) !=
            0 ||
        !has_cluster_name(*rec)) {
        WLOG(4, "can not connect to server(IP = %s, Port = %s).", slot->sthCurIP.c_str(),
             slot->sthCurPort.c_str());
    } else if (!slot->stop.stopped()) {
        Add2SearchInfo(slot, std::move(rec));
        WLOG(4, "E:search thread(IP =%s, port = %s).", slot->sthCurIP.c_str(),
             slot->sthCurPort.c_str());
    }
    slot->sthStartTime = 0;
}

SEARCH_TH_INFO* GetIdleThread(SEARCH_INFO* s) {
    while (!s->schCancle && isService) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        long limit = probe_limit_ticks();
        long now = now_ticks();
        for (int i = 0; i < s->slots; ++i) {
            SEARCH_TH_INFO& slot = s->schpThreadArray[i];
            long started = slot.sthStartTime.load();
            if (started == 0) {
                reclaim(slot, false);
            } else if (started + limit < now) {
                WLOG(2, "thread timeout (0x%x)", i);
                reclaim(slot, true);
            } else {
                continue;
            }
            slot.sthStartTime = now_ticks();
            return &slot;
        }
    }
    return nullptr;
}

int IsValidSearch(SEARCH_INFO* s) {
    std::lock_guard lock(s->schCriticalSection);
    const SEARCH_PLAN& p = s->schSearchPlan;
    uint32_t port = p.spCurrentPort.load();
    if (!s->schIsFastSearch && static_cast<int>(port) == s->schOmitPort) return -2;
    std::string ip = current_ip_text(s);
    if (p.spIPType == 1) {
        uint64_t n = p.spCurrentIP.load();
        unsigned last = n & 0xff, first = (n >> 24) & 0xff;
        if (last == 0 || last == 255 || (ip.rfind("127", 0) == 0 && ip != "127.0.0.1") ||
            ip.rfind("0.", 0) == 0 || first > 223)
            return -1;
    }
    auto port_is = [&](const std::string& text) {
        unsigned v = 0;
        auto [q, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        return ec == std::errc() && v == port;
    };
    for (const auto& c : s->schMoxList) {
        if (c->moxIP.find(ip) != std::string::npos && port_is(c->moxPort)) return -1;
        for (const SERVER_INFO& srv : c->moxServerArray)
            if (srv.srvIP.find(ip) != std::string::npos && port_is(srv.srvPort)) return -1;
    }
    return 0;
}

int GetNextSearch(SEARCH_INFO* s) {
    if (s->schCancle) return 0;
    SEARCH_PLAN& p = s->schSearchPlan;
    if (p.spCurrentIP == s->schLatestSearchedIp) {
        p.spCurrentPort = p.spMaxPort;
    } else if (s->schIsFastSearch) {
        s->schOmitPort = static_cast<int>(p.spCurrentPort.load());
        p.spCurrentPort = p.spMinPort;
        s->schIsFastSearch = 0;
        return 1;
    }
    if (p.spCurrentIP == p.spStopIP && p.spCurrentPort == p.spMaxPort) {
        WLOG(32, "Search the finally IP/Port.");
        return 0;
    }
    if (p.spCurrentPort == p.spMaxPort) {
        p.spCurrentIP = p.spCurrentIP + 1;
        {
            std::lock_guard lock(s->schCriticalSection);
            p.spCurrentPort = static_cast<uint32_t>(s->schLatestFoundPort);
        }
        s->schIsFastSearch = 1;
    } else {
        p.spCurrentPort = p.spCurrentPort + 1;
    }
    return 1;
}

void SearchManagerTh(SEARCH_INFO* s) {
    WLOG(4, "cluster search start.");
    s->schLastRefresh = now_ticks();
    GetClusterIps();
    SEARCH_PLAN& p = s->schSearchPlan;
    p.spCurrentIP = p.spStartIP;
    p.spCurrentPort = static_cast<uint32_t>(s->schLatestFoundPort);
    s->schIsFastSearch = 1;
    do {
        int v = IsValidSearch(s);
        WLOG(32, "IsValidSearch=%d", v);
        if (v == -1) {
            std::lock_guard lock(s->schCriticalSection);
            s->schLatestSearchedIp = p.spCurrentIP;
        } else if (v == 0) {
            SEARCH_TH_INFO* slot = GetIdleThread(s);
            if (!slot) break;
            slot->sthCurIP = current_ip_text(s);
            WLOG(8, "IP = %s, Port = %d", slot->sthCurIP.c_str(),
                 static_cast<int>(p.spCurrentPort.load()));
            slot->sthCurPort = std::to_string(p.spCurrentPort.load());
            slot->sthStartTime = now_ticks();
            s->schStatus = 0;
            try {
                slot->sthThreadHandle = std::thread(ClusterSearchTh, slot);
            } catch (const std::system_error&) {
                WLOG(1, "pthread_create() error.");
            }
        }
        check_poll_limit(s);
    } while (isService && GetNextSearch(s) == 1);

    // End phase: the result stays readable until the wait ends or the client cancels.
    long deadline =
        now_ticks() + static_cast<long>(g_conf.max_thread_wait) * search_ticks_per_second();
    long limit = probe_limit_ticks();
    while (isService && now_ticks() < deadline && !s->schCancle) {
        check_poll_limit(s);
        int ended = 0;
        long now = now_ticks();
        for (int i = 0; i < s->slots; ++i) {
            SEARCH_TH_INFO& slot = s->schpThreadArray[i];
            long started = slot.sthStartTime.load();
            if (!slot.sthThreadHandle.joinable()) {
                ++ended;
            } else if (started == 0) {
                reclaim(slot, false);
                ++ended;
            } else if (started + limit < now) {
                WLOG(2, "thread timeout (0x%x)", i);
                reclaim(slot, true);
                ++ended;
            }
        }
        if (ended == s->slots) {
            s->schStatus = 1;
            WLOG(32, "All search thread is end.");
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    WLOG(4, "Search end.");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int i = 0; i < s->slots; ++i) reclaim(s->schpThreadArray[i], true);
    std::lock_guard lock(g_search_mutex);
    g_SearchList.remove_if([&](const auto& e) { return e.get() == s; });
}

int CreateSearch(const char* session, std::unique_ptr<SEARCH_INFO>* out) {
    auto s = std::make_unique<SEARCH_INFO>();
    s->slots = std::max(1, g_conf.max_search_thread);
    s->schpThreadArray = std::make_unique<SEARCH_TH_INFO[]>(static_cast<size_t>(s->slots));
    for (int i = 0; i < s->slots; ++i) s->schpThreadArray[i].pSerachInfo = s.get();
    s->SessionID = session;
    *out = std::move(s);
    return 0;
}

SEARCH_INFO* find_search(const char* session) {
    for (auto& s : g_SearchList)
        if (strcasecmp(s->SessionID.c_str(), session) == 0) return s.get();
    return nullptr;
}

int SearchCluster(const char* session, const char* start, const char* stop, const char* minport,
                  const char* maxport, int type) {
    WLOG(4, "SessionID: %s, StartIP: %s, StopIP: %s, MinPort: %s, MaxPort: %s,IPType: %d", session,
         start, stop, minport, maxport, type);
    std::lock_guard lock(g_search_mutex);
    if (!g_SearchList.empty()) {
        WLOG(2, "search thread is running.");
        return kSearchRunning;
    }
    auto port_of = [](const char* t, unsigned long* v) {
        auto [p, ec] = std::from_chars(t, t + std::strlen(t), *v);
        return ec == std::errc() && *p == '\0';
    };
    unsigned long lo = 0, hi = 0;
    if (!port_of(minport, &lo) || !port_of(maxport, &hi) || lo > hi || hi > 65535) {
        WLOG(1, "invalid parameter");
        return kBadRange;
    }
    uint64_t first = 0, last = 0;
    unsigned char a16[16] = {}, b16[16] = {};
    if (type == 1) {
        if (!(g_inet_type & 1)) {
            WLOG(1, "invalid start IP: %s, only supprot ipv6", start);
            return kNoIpv4;
        }
        if (int rc = GetIPHostAddr(start, 1, &first, nullptr)) return rc;
        if (int rc = GetIPHostAddr(stop, 1, &last, nullptr)) return rc;
    } else if (type == 2) {
        if (!(g_inet_type & 2)) {
            WLOG(1, "invalid start IP: %s, only supprot ipv4", start);
            return kNoIpv6;
        }
        if (int rc = GetIPHostAddr(start, 2, &first, a16)) return rc;
        if (int rc = GetIPHostAddr(stop, 2, &last, b16)) return rc;
        if (std::memcmp(a16, b16, 8) != 0) {
            WLOG(1, "net ip address are not identical..");
            return -2;
        }
        if (CheckIPv6Class(a16) == 1) {
            WLOG(1, "Not support IPv6 multicast.");
            return kMulticast;
        }
    } else {
        WLOG(1, "invalid IPType: %d", type);
        return -2;
    }
    if (last < first) {
        WLOG(1, "StopIP < StartIP.");
        return -2;
    }
    // A search makes this server probe where it is told: one network of 256 addresses and
    // a hundred ports at most, never a sweep of a whole range.
    if ((first >> 8) != (last >> 8) || hi - lo + 1 > kMaxSearchPorts) {
        WLOG(1, "search range too wide: %s-%s, ports %lu-%lu", start, stop, lo, hi);
        return kBadRange;
    }
    std::unique_ptr<SEARCH_INFO> s;
    if (int rc = CreateSearch(session, &s)) {
        WLOG(1, "CreateSearch() error");
        return rc;
    }
    SEARCH_PLAN& p = s->schSearchPlan;
    p.spStartIP = first;
    p.spStopIP = last;
    p.spMinPort = static_cast<uint32_t>(lo);
    p.spMaxPort = static_cast<uint32_t>(hi);
    p.spIPType = type;
    if (type == 2) std::memcpy(p.spNetIP, a16, 8);
    p.spCurrentIP = 0;
    p.spCurrentPort = p.spMinPort;
    s->schLatestFoundPort = static_cast<int>(lo);
    // The last search's manager has unlinked its search and is about to return.
    if (g_manager.joinable()) g_manager.join();
    SEARCH_INFO* raw = s.get();
    g_SearchList.push_back(std::move(s));
    try {
        g_manager = std::thread(SearchManagerTh, raw);
    } catch (const std::system_error&) {
        WLOG(1, "pthread_create() error");
        g_SearchList.clear();
        return kBadRange;
    }
    return 0;
}

int CancelClusterSearch(const char* session) {
    std::lock_guard lock(g_search_mutex);
    if (SEARCH_INFO* s = find_search(session)) {
        s->schCancle = 1;
        return 0;
    }
    WLOG(4, "search has been canceled.");
    return kNoSession;
}

unsigned progress(SEARCH_INFO* s) {
    if (s->schStatus == -1) return 0;
    const SEARCH_PLAN& p = s->schSearchPlan;
    double addresses = static_cast<double>(p.spStopIP - p.spStartIP) + 1;
    double ports = static_cast<double>(p.spMaxPort) - p.spMinPort + 1;
    double total = addresses * ports;
    int busy = 0;
    for (int i = 0; i < s->slots; ++i) busy += s->schpThreadArray[i].sthStartTime.load() != 0;
    double done = ports * static_cast<double>(p.spCurrentIP.load() - p.spStartIP) +
                  (static_cast<double>(p.spCurrentPort.load()) - p.spMinPort + 1) - busy;
    unsigned percent = static_cast<unsigned>(std::max(0.0, done * 100 / total));
    if (total - done < 0.01) percent = 100;
    if (percent >= 100 && (busy != 0 || s->schStatus != 1)) percent = 99;
    if (s->schStatus == 1)
        percent = 100;
    else if (total == 1)
        percent = 0;
    if (percent < s->schLastPercent)
        percent = s->schLastPercent;
    else
        s->schLastPercent = percent;
    return percent;
}

// Values longer than the fields that hold them are refused before anything starts.
const char* bounded(char* args, int len, const char* name, size_t width, bool* too_long) {
    const char* v = getparameter(args, len, name);
    if (!v) WLOG(1, "not find %s parameter.", name);
    if (v && std::strlen(v) > width) {
        WLOG(1, "the len of parameter(%s) is invalid.(maxlen = %d)", name, static_cast<int>(width));
        *too_long = true;
    }
    return v;
}

}  // namespace

long search_ticks_per_second() {
    static const long ticks = std::max(1L, sysconf(_SC_CLK_TCK));
    return ticks;
}

int search_cluster(request* r, char* args, int len, char* out, int room) {
    if (!args) {
        WLOG(1, "the command parameter = NULL !");
        return -1;
    }
    const char* action = getparameter(args, len, "Action");
    if (!action) {
        WLOG(1, "not find %s parameter.", "Action");
        return -2;
    }
    int act = std::atoi(action);
    Answer a(r, out, room);
    bool too_long = false;
    if (act == 1) {
        // Starting probes makes this server connect wherever it is told: only a listed
        // client may.
        if (address_check(r) != 0) return -4;
        char session[64];
        std::snprintf(session, sizeof session, "SESSIONID%ld", now_ticks());
        a.add("%s=\"%s\"\n", "SessionID", session);
        const char* start = bounded(args, len, "StartIP", kIpWidth, &too_long);
        const char* stop = bounded(args, len, "StopIP", kIpWidth, &too_long);
        const char* minport = bounded(args, len, "MinPort", kPortWidth, &too_long);
        const char* maxport = bounded(args, len, "MaxPort", kPortWidth, &too_long);
        const char* type = bounded(args, len, "IPType", kPortWidth, &too_long);
        if (!start || !stop || !minport || !maxport || !type || too_long) return -2;
        int t = std::atoi(type);
        if (t != 1 && t != 2) {
            WLOG(1, "%s=%d", "IPType", t);
            return -2;
        }
        WLOG(4, "Parameter:%s=%s, %s=%s, %s=%s, %s=%s", "StartIP", start, "StopIP", stop, "MinPort",
             minport, "MaxPort", maxport);
        WLOG(4, "Parameter:%s=%d", "IPType", t);
        a.add("ErrorCode=%d", SearchCluster(session, start, stop, minport, maxport, t));
    } else if (act == 2) {
        const char* session = bounded(args, len, "SessionID", kSessionWidth, &too_long);
        if (!session || too_long) return -2;
        a.add("ErrorCode=%d", CancelClusterSearch(session));
    } else {
        WLOG(1, "%s=%d", "Action", act);
        return -2;
    }
    return a.finish();
}

int cluster_result(request* r, char* args, int len, char* out, int room) {
    if (!args) {
        WLOG(1, "the command parameter = NULL !");
        return -1;
    }
    bool too_long = false;
    const char* session = bounded(args, len, "SessionID", kSessionWidth, &too_long);
    if (!session || too_long) return -2;
    Answer a(r, out, room);
    std::string text;
    {
        std::lock_guard lock(g_search_mutex);
        SEARCH_INFO* s = find_search(session);
        if (!s) {
            WLOG(1, "not find SessionID: %s.", session);
            a.add("ErrorCode=%d\n", kNoSession);
            return a.finish();
        }
        std::lock_guard inner(s->schCriticalSection);
        s->schLastRefresh = now_ticks();
        appendf(text, "ErrorCode=%d\nProcess=%u\n", 0, progress(s));
        std::string clusters, servers;
        int nc = 0, ns = 0;
        for (const auto& c : s->schMoxList) {
            cluster_line(clusters, nc++, *c, false);
            for (const SERVER_INFO& srv : c->moxServerArray) server_line(servers, ns++, srv);
        }
        // The count keeps the width of its placeholder: six places, blanks after it.
        appendf(text, "ClusterList.Length=%-6d\n", nc);
        text += clusters;
        appendf(text, "ServerList.Length=%d\n", ns);
        text += servers;
    }
    a.add_text(text.data(), text.size());
    trace_answer("GetSearchResult", text.data(), static_cast<int>(text.size()));
    return a.finish();
}

void cancelAllClusterSearch() {
    {
        std::lock_guard lock(g_search_mutex);
        for (auto& s : g_SearchList) s->schCancle = 1;
    }
    for (;;) {
        {
            std::lock_guard lock(g_search_mutex);
            if (g_SearchList.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
    std::lock_guard lock(g_search_mutex);
    if (g_manager.joinable()) g_manager.join();
}
