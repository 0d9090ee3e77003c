// Request building, the result shapes and the special members, against the scripted peer.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "acl_fixture.h"
#include "apicom.h"

using namespace acltest;

namespace {

class Requests : public ::testing::Test {
  protected:
    void SetUp() override {
        write_tree(two_servers(peer.port()));
        ASSERT_EQ(apicl_init("grp"), 0);
        ASSERT_EQ(apicl_connect("s2", &h), 0);
    }
    void TearDown() override {
        apicl_close(h);
        while (apicl_term("grp") == 0) {
        }
    }
    // The single request the peer received.
    Received only() {
        auto got = peer.received();
        EXPECT_EQ(got.size(), 1u);
        peer.clear();
        return got.empty() ? Received{} : got[0];
    }
    void answer(Answer a) {
        peer.script([a](const Received&) { return a; });
    }
    Peer peer;
    void* h = nullptr;
};

uint32_t word_at(const Received& r, size_t off) {
    uint32_t v = 0;
    std::memcpy(&v, r.msg.data() + off, 4);
    return ntohl(v);
}

std::string text_at(const Received& r, size_t off) {
    return reinterpret_cast<const char*>(r.msg.data() + off);
}

TEST_F(Requests, HeaderAndFieldsOfOperations) {
    ASSERT_EQ(apicl_grp_move(h, "s1", "failover1", 7), 0);
    Received r = only();
    ASSERT_EQ(r.msg.size(), sizeof(APIREQ_GRP_MOVE));
    MOXAPI_HDR hd{};
    std::memcpy(&hd, r.msg.data(), sizeof(hd));
    EXPECT_STREQ(hd.magicwd, "mox");
    EXPECT_STREQ(hd.version, "1.0");
    EXPECT_STREQ(hd.clsinfo.type, "grp");
    EXPECT_EQ(ntohl(static_cast<uint32_t>(hd.code)), static_cast<uint32_t>(MOXAPI_GRP_MOVE));
    EXPECT_EQ(ntohl(hd.size), sizeof(APIREQ_GRP_MOVE) - 76);
    EXPECT_EQ(ntohl(hd.allsize), sizeof(APIREQ_GRP_MOVE) - 76);
    EXPECT_EQ(text_at(r, offsetof(APIREQ_GRP_MOVE, name)), "failover1");
    EXPECT_EQ(text_at(r, offsetof(APIREQ_GRP_MOVE, dst)), "s1");
    EXPECT_EQ(word_at(r, offsetof(APIREQ_GRP_MOVE, opt)), 7u);

    struct Case {
        const char* what;
        std::function<int()> call;
        int32_t code;
        size_t size;
        size_t word_off;
        uint32_t word;
    };
    const Case cases[] = {
        {"grp_start null name", [&] { return apicl_grp_start(h, nullptr, 3); }, MOXAPI_GRP_START,
         336, 332, 3},
        {"srv_stop", [&] { return apicl_srv_stop(h, 2); }, MOXAPI_SRV_STOP, 80, 76, 2},
        {"to_extend", [&] { return apicl_to_extend(h, 4, 600); }, MOXAPI_TO_EXTEND, 84, 80, 600},
        {"rsc_stop", [&] { return apicl_rsc_stop(h, "r", "exec", "g", 9); }, MOXAPI_RSC_STOP, 624,
         620, 9},
        {"srv_action", [&] { return apicl_srv_action(h, "t", -2, 30); }, MOXAPI_SRV_ACTION, 116, 80,
         30},
        {"mon_ctrl", [&] { return apicl_mon_ctrl(h, "ipw", "m", -1, 5); }, MOXAPI_MON_CTRL, 372,
         368, 5},
        {"timeinfo_clear", [&] { return apicl_timeinfo_clear(h, "s1", 1, "g"); },
         MOXAPI_TIMEINFO_CLEAR, 592, 76, 1},
        {"grpinfo_get",
         [&] {
             MOX_GRP_INFO i;
             int s = sizeof(i);
             return apicl_grpinfo_get(h, "g", &i, &s);
         },
         MOXAPI_GRPINFO_GET, 336, 332, 0},
        {"nppinginfo_get",
         [&] {
             MOX_NP_PING_INFO i;
             int s = sizeof(i);
             return apicl_nppinginfo_get(h, "n", &i, &s, 42);
         },
         MOXAPI_NPPINGINFO_GET, 336, 332, 42},
    };
    for (const Case& c : cases) {
        c.call();
        Received got = only();
        EXPECT_EQ(got.code(), c.code) << c.what;
        EXPECT_EQ(got.msg.size(), c.size) << c.what;
        if (got.msg.size() == c.size) {
            EXPECT_EQ(word_at(got, c.word_off), c.word) << c.what;
        }
    }
}

TEST_F(Requests, ArgumentsRefusedBeforeAnythingIsSent) {
    const std::string t31(31, 't'), t32(32, 't'), n255(255, 'n'), n256(256, 'n');
    EXPECT_EQ(apicl_mon_ctrl(h, t31.c_str(), n255.c_str(), 0, 0), 0);
    EXPECT_EQ(only().msg.size(), sizeof(APIREQ_MON_CTRL));
    int size = 0;
    int32_t result = 0;
    MOX_NAME_INFO list[1];
    const std::pair<const char*, std::function<int()>> refused[] = {
        {"mon_ctrl type 32", [&] { return apicl_mon_ctrl(h, t32.c_str(), "m", 0, 0); }},
        {"mon_ctrl name 256", [&] { return apicl_mon_ctrl(h, "t", n256.c_str(), 0, 0); }},
        {"grp_start name 256", [&] { return apicl_grp_start(h, n256.c_str(), 0); }},
        {"srvmon_ctrl type 32", [&] { return apicl_srvmon_ctrl(h, t32.c_str(), "m", 0, 0); }},
        {"rsc_start no name", [&] { return apicl_rsc_start(h, nullptr, "t", "g", 0); }},
        {"grpwait_cancel no name", [&] { return apicl_grpwait_cancel(h, nullptr, 0); }},
        {"cpufreq_set no value", [&] { return apicl_cpufreq_set(h, "t", nullptr); }},
        {"npstat_get no name", [&] { return apicl_npstat_get(h, nullptr, nullptr, &size); }},
        {"srvinfo_get_ex no name",
         [&] { return apicl_srvinfo_get_ex(h, nullptr, nullptr, &size); }},
        {"dependency empty rscname",
         [&] { return apicl_rsc_dependency_get(h, "g", "", 0, list, &size); }},
        {"monret no result", [&] { return apicl_monret_mon_get(h, "m", nullptr, 0); }},
        {"monret no name", [&] { return apicl_monret_mon_get(h, nullptr, &result, 0); }},
        {"fast_timeout no name", [&] { return apicl_fast_timeout(h, nullptr); }},
        {"ocwminfo no record", [&] { return apicl_ocwminfo_set(h, nullptr, 0); }},
        {"query without size", [&] { return apicl_srv_enum(h, nullptr, nullptr); }},
        {"null handle", [&] { return apicl_grp_start(nullptr, "g", 0); }},
    };
    for (const auto& [what, call] : refused) EXPECT_EQ(call(), AC_ERROR_PARAM) << what;
    EXPECT_TRUE(peer.received().empty());
    EXPECT_EQ(apicl_rsc_dependency_get(h, nullptr, "r", 0, list, &size), 0)
        << "the group may be null";
    EXPECT_EQ(only().code(), MOXAPI_RSC_DEPENDENCY_GET);
}

TEST_F(Requests, ReplyStatusIsPassedThrough) {
    answer(Answer::with(0x2000002));
    EXPECT_EQ(apicl_srvmon_ctrl(h, "t", "m", 0, 0), 0x2000002);
    answer(Answer::with(0x8000010));
    EXPECT_EQ(apicl_grp_stop(h, "g", 0), 0x8000010);
    MOX_NAME names[2];
    std::memset(names, 0xab, sizeof(names));
    int size = sizeof(names);
    EXPECT_EQ(apicl_srv_enum(h, names, &size), 0x8000010);
    EXPECT_EQ(size, static_cast<int>(sizeof(names))) << "size untouched";
    EXPECT_EQ(static_cast<uint8_t>(names[0].name[0]), 0xab) << "buffer untouched";
}

TEST_F(Requests, CopyOutSizesAndProbes) {
    MOX_NAME two[2]{};
    std::strcpy(two[0].name, "s1");
    std::strcpy(two[1].name, "s2");
    two[1].priority = 1;
    answer(Answer::with(0, bytes_of(two)));
    MOX_NAME got[2]{};
    int size = sizeof(got);
    ASSERT_EQ(apicl_srv_enum(h, got, &size), 0);
    EXPECT_EQ(size, 2 * 560);
    EXPECT_STREQ(got[1].name, "s2");
    EXPECT_EQ(got[1].priority, 1) << "host order";
    size = 2 * 560 - 1;
    EXPECT_EQ(apicl_srv_enum(h, got, &size), AC_ERROR_BUFFER);
    EXPECT_EQ(size, 2 * 560);
    size = 100000;
    EXPECT_EQ(apicl_srv_enum(h, nullptr, &size), AC_ERROR_BUFFER) << "null buffer";
    EXPECT_EQ(size, 2 * 560);

    answer({});
    size = 0;
    EXPECT_EQ(apicl_grp_enum(h, nullptr, nullptr, &size), AC_ERROR_BUFFER)
        << "empty list, null buffer";
    EXPECT_EQ(size, 0);
    size = 560;
    EXPECT_EQ(apicl_grp_enum(h, nullptr, got, &size), 0);
    EXPECT_EQ(size, 0);

    MOX_RSC_COMMON rc{};
    rc.paramnum = 0;
    std::strcpy(rc.name, "r1");
    answer(Answer::with(0, bytes_of(rc)));
    size = 4096;
    EXPECT_EQ(apicl_rsccom_get(h, "r1", nullptr, nullptr, nullptr, &size), 0) << "probe with room";
    EXPECT_EQ(size, static_cast<int>(sizeof(rc)));
    size = 0;
    EXPECT_EQ(apicl_rsccom_get(h, "r1", nullptr, nullptr, nullptr, &size), AC_ERROR_BUFFER);
    EXPECT_EQ(size, static_cast<int>(sizeof(rc)));

    MOX_RESULT res[3]{};
    res[2].result = 5;
    answer(Answer::with(0, bytes_of(res)));
    MOX_RESULT out[3]{};
    size = sizeof(out);
    EXPECT_EQ(apicl_allgrp_failover(h, "s1", out, &size, 0), 0);
    EXPECT_EQ(size, 3 * 264);
    EXPECT_EQ(out[2].result, 5);
}

TEST_F(Requests, ParameterValuesAndSingleValues) {
    int32_t value = 1234;
    answer(Answer::with(0, bytes_of(value)).as_param(1));
    int32_t got = 0;
    int size = sizeof(got);
    ASSERT_EQ(apicl_rscparam_get(h, "r", 1, "/parameters/x", &got, &size), 0);
    EXPECT_EQ(got, 1234);
    EXPECT_EQ(word_at(only(), offsetof(APIREQ_RSCPARAM_GET, type)), 1u);
    char text[8] = "abc";
    answer(Answer::with(0, std::vector<uint8_t>(text, text + 4)).as_param(0));
    char back[16] = {};
    size = sizeof(back);
    ASSERT_EQ(apicl_monparam_get(h, "m", 0, "/p", back, &size), 0);
    EXPECT_STREQ(back, "abc");
    EXPECT_EQ(size, 4);

    uint32_t wait = 7;
    answer(Answer::with(0x8000001, bytes_of(wait)));
    uint32_t ws = 0;
    EXPECT_EQ(apicl_waitstat_get(h, &ws), 0x8000001);
    EXPECT_EQ(ws, 7u) << "copied whatever the status";
    uint64_t two_words = 0x0000000900000009ull;
    answer(Answer::with(0, bytes_of(two_words)).as_raw());
    ws = 1;
    EXPECT_EQ(apicl_waitstat_get(h, &ws), AC_ERROR_OTHER) << "only exactly one word is taken";
    EXPECT_EQ(ws, 1u);

    int32_t monret = -3;
    answer(Answer::with(0, bytes_of(monret)));
    int32_t r = 0;
    EXPECT_EQ(apicl_monret_mon_get(h, "m", &r, 0), 0);
    EXPECT_EQ(r, -3);
    answer(Answer::with(0, bytes_of(two_words)).as_raw());
    r = 0;
    EXPECT_EQ(apicl_monret_mon_get(h, "m", &r, 0), AC_ERROR_OTHER);
    EXPECT_EQ(r, 0);

    MOX_CLS_STAT cs{0, 12, 4};
    answer(Answer::with(0, bytes_of(cs)));
    MOX_CLS_STAT cg{};
    size = sizeof(cg);
    EXPECT_EQ(apicl_clsstat_get(h, &cg, &size), 0);
    EXPECT_EQ(cg.color, 4u);
}

TEST_F(Requests, TimeInformationSwitchOffSendsNothing) {
    EXPECT_EQ(apicl_timeinfo_delivery(h, 1), 0);
    EXPECT_EQ(only().code(), MOXAPI_TIMEINFO_DELIVER);
    apicl_close(h);
    h = nullptr;
    ASSERT_EQ(apicl_term("grp"), 0);
    Conf c = two_servers(peer.port());
    c.timeinfo = 0;
    write_tree(c);
    ASSERT_EQ(apicl_init("grp"), 0);
    EXPECT_EQ(apicl_timeinfo_delivery(nullptr, 1), 0) << "even with no handle";
    EXPECT_TRUE(peer.received().empty());
    ASSERT_EQ(apicl_connect("s2", &h), 0);
}

// The client takes no more of a reply than the server takes of a request: the same setting.
TEST_F(Requests, ReplyAboveTheSharedReceiveCapIsRefusedUnread) {
    MOX_CLS_INFO info{};
    int size = sizeof(info);
    answer(Answer::with(0, std::vector<uint8_t>(APICOM_DEFAULT_RECV_MAXSIZE + 1)).as_raw());
    EXPECT_EQ(apicl_clsinfo_get(h, &info, &size), AC_ERROR_BASE + APICOM_RANGE)
        << "the default cap is the server's";

    apicl_close(h);
    h = nullptr;
    ASSERT_EQ(apicl_term("grp"), 0);
    Conf c = two_servers(peer.port());
    c.recv_maxsize = static_cast<int>(sizeof(info));
    write_tree(c);
    ASSERT_EQ(apicl_init("grp"), 0);
    ASSERT_EQ(apicl_connect("s2", &h), 0);
    answer(Answer::with(0, std::vector<uint8_t>(sizeof(info) + 1)).as_raw());
    EXPECT_EQ(apicl_clsinfo_get(h, &info, &size), AC_ERROR_BASE + APICOM_RANGE);
    apicl_close(h);
    ASSERT_EQ(apicl_connect("s2", &h), 0);
    answer(Answer::with(0, std::vector<uint8_t>(sizeof(info))).as_raw());
    EXPECT_EQ(apicl_clsinfo_get(h, &info, &size), 0) << "a reply of the cap itself passes";
}

TEST_F(Requests, ReplyWithoutTheMagicWordIsRefused) {
    Answer bad;
    bad.bad_magic = true;
    answer(bad);
    MOX_CLS_INFO info{};
    int size = sizeof(info);
    EXPECT_EQ(apicl_clsinfo_get(h, &info, &size), AC_ERROR_PARAM);
    EXPECT_EQ(size, static_cast<int>(sizeof(info)));
}

// Queries asked ahead go out together and each later call of the same query, in order,
// takes its own answer without a further exchange (a query asked twice goes out once and
// both calls take its answer); a call that differs exchanges itself and drops what is left;
// a time-out ahead is the outcome of the call it belonged to.
TEST_F(Requests, QueriesAskedAheadAnswerTheLaterCalls) {
    int served = 0;
    peer.script([&served](const Received& r) {
        ++served;
        if (r.code() == MOXAPI_GRP_ENUM) {
            MOX_NAME two[2]{};
            std::strcpy(two[0].name, "g1");
            std::strcpy(two[1].name, served == 1 ? "first" : "second");
            return Answer::with(0, bytes_of(two));
        }
        if (text_at(r, 76) == "quiet") return Answer::quiet();
        MOX_SRV_STAT st{};
        std::strcpy(st.name, text_at(r, 76).c_str());
        st.stat = static_cast<uint32_t>(served);
        return Answer::with(0, bytes_of(st));
    });
    ASSERT_EQ(apicl_ahead_grp_enum(h, nullptr), 0);
    ASSERT_EQ(apicl_ahead_grp_enum(h, nullptr), 0);
    ASSERT_EQ(apicl_ahead_srvstat_get(h, "s1"), 0);
    ASSERT_EQ(apicl_ahead_send(h), 0);
    ASSERT_EQ(peer.received().size(), 2u) << "asked before any call, the list once";

    int size = 0;
    EXPECT_EQ(apicl_grp_enum(h, nullptr, nullptr, &size), AC_ERROR_BUFFER);
    EXPECT_EQ(size, 2 * 560);
    MOX_NAME names[2]{};
    EXPECT_EQ(apicl_grp_enum(h, nullptr, names, &size), 0);
    EXPECT_STREQ(names[1].name, "first") << "the second call takes the same answer";
    MOX_SRV_STAT st{};
    size = sizeof st;
    EXPECT_EQ(apicl_srvstat_get(h, "s1", &st, &size), 0);
    EXPECT_EQ(st.stat, 2u);
    EXPECT_EQ(peer.received().size(), 2u) << "no exchange of their own";

    ASSERT_EQ(apicl_ahead_srvstat_get(h, "s1"), 0);
    ASSERT_EQ(apicl_ahead_srvstat_get(h, "s2"), 0);
    ASSERT_EQ(apicl_ahead_send(h), 0);
    size = sizeof st;
    EXPECT_EQ(apicl_srvstat_get(h, "s2", &st, &size), 0) << "another way than asked ahead";
    EXPECT_STREQ(st.name, "s2");
    EXPECT_EQ(st.stat, 5u) << "its own exchange";
    size = sizeof st;
    EXPECT_EQ(apicl_srvstat_get(h, "s2", &st, &size), 0);
    EXPECT_EQ(st.stat, 6u) << "the answers left were dropped";
    EXPECT_EQ(peer.received().size(), 6u);

    ASSERT_EQ(apicl_ahead_grp_enum(h, nullptr), 0);
    ASSERT_EQ(apicl_ahead_srvstat_get(h, "quiet"), 0);
    EXPECT_EQ(apicl_ahead_send(h), AC_ERROR_TIMEOUT);
    size = 2 * 560;
    EXPECT_EQ(apicl_grp_enum(h, nullptr, names, &size), 0) << "answered before the silence";
    size = sizeof st;
    EXPECT_EQ(apicl_srvstat_get(h, "quiet", &st, &size), AC_ERROR_TIMEOUT);
    EXPECT_EQ(peer.received().size(), 8u);
}

// The caller's work given to the send runs once the queries are out and before their
// answers are awaited (the peer holds its first answer until the work has run), and it runs
// once whatever the outcome.
TEST_F(Requests, WorkGivenToTheAheadSendRunsWhileTheAnswersAreAwaited) {
    struct Seen {
        std::atomic<int> asked{0};
        std::atomic<bool> worked{false};
        int calls = 0;
        int asked_before = 0;
    } seen;
    const auto wait_for = [](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    peer.script([&](const Received& r) {
        ++seen.asked;
        wait_for([&] { return seen.worked.load(); });
        MOX_SRV_STAT st{};
        std::strcpy(st.name, text_at(r, 76).c_str());
        return Answer::with(0, bytes_of(st));
    });
    auto work = [](void* p) {
        auto* s = static_cast<Seen*>(p);
        ++s->calls;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (s->asked == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        s->asked_before = s->asked;
        s->worked = true;
    };
    ASSERT_EQ(apicl_ahead_srvstat_get(h, "s1"), 0);
    ASSERT_EQ(apicl_ahead_srvstat_get(h, "s2"), 0);
    ASSERT_EQ(apicl_ahead_send_with(h, work, &seen), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_GE(seen.asked_before, 1) << "the queries were out before the work";
    MOX_SRV_STAT st{};
    int size = sizeof st;
    EXPECT_EQ(apicl_srvstat_get(h, "s1", &st, &size), 0);
    size = sizeof st;
    EXPECT_EQ(apicl_srvstat_get(h, "s2", &st, &size), 0);
    EXPECT_STREQ(st.name, "s2");
    EXPECT_EQ(peer.received().size(), 2u) << "the answers came with the send";

    seen.calls = 0;
    EXPECT_EQ(apicl_ahead_send_with(h, work, &seen), 0) << "nothing asked ahead";
    EXPECT_EQ(seen.calls, 1);
    seen.calls = 0;
    EXPECT_NE(apicl_ahead_send_with(nullptr, work, &seen), 0);
    EXPECT_EQ(seen.calls, 1) << "a refused handle";
}

}  // namespace
