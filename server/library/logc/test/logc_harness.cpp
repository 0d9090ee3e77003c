// logc-harness: drives libmoxlogc the way the web manager server does, and prints what its
// records show, for the cluster tests.
//
//   logc-harness run DIR [HOST...]     collect every server (or the named ones) into DIR;
//                                      prints "progress HOST P P ..." (the values seen,
//                                      polled every 50 ms) and the end lines
//   logc-harness cancel DIR            collect; once every server compresses: logc_term,
//                                      logc_cancel, the end lines, logc_cancel again
//   logc-harness parallel DIR1 DIR2    two collections started at once from two threads
//   logc-harness errors DIR            the refusals of the calls, one "CASE CODE" line each
//
// End lines: "end HOST result=R phase=P progress=N sesno=S connstr=C". Every line that
// names a call gives its result code.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "moxlogc.h"

namespace {

using Records = std::vector<LOGC_COLNODE_INFO>;

int fail(const char* what, int rc) {
    std::printf("%s %d\n", what, rc);
    std::fflush(stdout);
    return 1;
}

bool fetch(Records& recs) {
    int num = 0;
    if (int rc = logc_getnodelist(nullptr, &num); rc != 0) return fail("getnodelist", rc), false;
    recs.assign(static_cast<size_t>(num), LOGC_COLNODE_INFO{});
    if (int rc = logc_getnodelist(recs.data(), &num); rc != 0)
        return fail("getnodelist", rc), false;
    std::printf("nodes %d\n", num);
    return true;
}

// A new list of the named records, in the order named, linked like the library's own.
Records select(const Records& all, const std::vector<std::string>& hosts) {
    Records out;
    for (const auto& h : hosts)
        for (const auto& r : all)
            if (h == r.host) out.push_back(r);
    for (size_t i = 0; i < out.size(); ++i)
        out[i].next = i + 1 < out.size() ? &out[i + 1] : nullptr;
    return out;
}

bool finished(const LOGC_COLNODE_INFO& r) {
    return __atomic_load_n(&r.procstatus, __ATOMIC_RELAXED) == LOGC_PROC_COMPLETION ||
           __atomic_load_n(&r.result, __ATOMIC_RELAXED) != 0;
}

bool all_finished(const Records& recs) {
    for (const auto& r : recs)
        if (!finished(r)) return false;
    return true;
}

void wait_end(Records& recs, std::vector<std::vector<int>>* seen) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < limit) {
        logc_getprogress(recs.data());
        for (size_t i = 0; seen != nullptr && i < recs.size(); ++i) {
            const int p = __atomic_load_n(&recs[i].progress, __ATOMIC_RELAXED);
            if ((*seen)[i].empty() || (*seen)[i].back() != p) (*seen)[i].push_back(p);
        }
        if (all_finished(recs)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The session clears its marks once its workers are joined.
    while (std::chrono::steady_clock::now() < limit) {
        bool marked = false;
        for (const auto& r : recs) marked = marked || __atomic_load_n(&r.admin.sesno, 0) != 0;
        if (!marked) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void print_end(const Records& recs) {
    for (const auto& r : recs)
        std::printf("end %s result=%d phase=%d progress=%d sesno=%d connstr=%s\n", r.host, r.result,
                    r.procstatus, r.progress, r.admin.sesno, r.connstr);
    std::fflush(stdout);
}

int run(const char* dir, const std::vector<std::string>& hosts) {
    Records all;
    if (!fetch(all)) return 1;
    Records recs = hosts.empty() ? all : select(all, hosts);
    if (int rc = logc_collect(recs.data(), dir); rc != 0) return fail("collect", rc);
    std::vector<std::vector<int>> seen(recs.size());
    wait_end(recs, &seen);
    for (size_t i = 0; i < recs.size(); ++i) {
        std::printf("progress %s", recs[i].host);
        for (int p : seen[i]) std::printf(" %d", p);
        std::printf("\n");
    }
    print_end(recs);
    return 0;
}

int cancel(const char* dir) {
    Records recs;
    if (!fetch(recs)) return 1;
    if (int rc = logc_collect(recs.data(), dir); rc != 0) return fail("collect", rc);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto compressing = [&] {
        for (const auto& r : recs)
            if (__atomic_load_n(&r.procstatus, 0) != LOGC_PROC_COMPRESSING) return false;
        return true;
    };
    while (!compressing() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("term-while-running %d\n", logc_term("vuvadi"));
    std::printf("cancel %d\n", logc_cancel(recs.data()));
    wait_end(recs, nullptr);
    print_end(recs);
    std::printf("cancel-after-end %d\n", logc_cancel(recs.data()));
    return 0;
}

int parallel(const char* dir1, const char* dir2) {
    Records base;
    if (!fetch(base)) return 1;
    Records a = select(base, {base.front().host});
    Records b = select(base, {base.back().host});
    int rca = -1;
    int rcb = -1;
    std::thread ta([&] { rca = logc_collect(a.data(), dir1); });
    std::thread tb([&] { rcb = logc_collect(b.data(), dir2); });
    ta.join();
    tb.join();
    std::printf("collect %d %d\n", rca, rcb);
    std::printf("sesno %d %d\n", __atomic_load_n(&a[0].admin.sesno, 0),
                __atomic_load_n(&b[0].admin.sesno, 0));
    std::fflush(stdout);
    wait_end(a, nullptr);
    wait_end(b, nullptr);
    print_end(a);
    print_end(b);
    return 0;
}

int errors(const char* dir) {
    std::printf("init-again %d\n", logc_init("other"));
    Records recs;
    if (!fetch(recs)) return 1;
    int wrong = static_cast<int>(recs.size()) + 1;
    recs.front().host[0] = '#';  // written over only when the call goes ahead
    std::printf("getnodelist-count %d %s\n", logc_getnodelist(recs.data(), &wrong),
                recs.front().host[0] == '#' ? "untouched" : "written");
    int num = static_cast<int>(recs.size());
    logc_getnodelist(recs.data(), &num);
    std::printf("cancel-never-started %d\n", logc_cancel(recs.data()));
    std::printf("getprogress-null %d\n", logc_getprogress(nullptr));
    std::printf("collect-null %d\n", logc_collect(nullptr, dir));
    std::printf("collect-relative %d\n", logc_collect(recs.data(), "rel/dir"));
    // A list whose third record is in a collection already.
    if (recs.size() >= 3) {
        for (auto& r : recs) r.procstatus = LOGC_PROC_PREPARING;
        recs[2].procstatus = LOGC_PROC_TRANSMITTING;
        std::printf("collect-running %d\n", logc_collect(recs.data(), dir));
        std::printf("records %d/%d %d/%d %d\n", recs[0].procstatus, recs[0].progress,
                    recs[1].procstatus, recs[1].progress, recs[2].procstatus);
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: logc-harness run|cancel|parallel|errors DIR...\n");
        return 2;
    }
    const std::string cmd = argv[1];
    if (int rc = logc_init("vuvadi"); rc != 0) return fail("init", rc);
    std::printf("init 0\n");
    int ret = 2;
    if (cmd == "run")
        ret = run(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    else if (cmd == "cancel")
        ret = cancel(argv[2]);
    else if (cmd == "parallel" && argc >= 4)
        ret = parallel(argv[2], argv[3]);
    else if (cmd == "errors")
        ret = errors(argv[2]);
    std::printf("term %d\n", logc_term("vuvadi"));
    return ret;
}
