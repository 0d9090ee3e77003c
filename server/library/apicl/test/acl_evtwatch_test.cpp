// The event watch over this server's event ring, and the time-information wait.
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "acl_fixture.h"
#include "moxipc.h"

using namespace acltest;

namespace {

class Watch : public ::testing::Test {
  protected:
    void SetUp() override {
        write_tree(two_servers(1));
        write_file("etc/policy/ipc.pol",
                   "<root><ipc><log><level>4</level><size>1000000</size></log>"
                   "<shmevt><num><event>16</event></num></shmevt></ipc></root>\n");
    }
    void TearDown() override {
        apiclw_stop_event_watch("x");
        while (apicl_term("t") == 0) {
        }
        if (ring) {
            shmevt_delete();
            sem_delete();
        }
    }
    void make_ring() {
        ASSERT_EQ(sem_create(), 0);
        ASSERT_EQ(shmevt_create(), 0);
        // The watcher attaches and detaches in this same process: a use of the test's own
        // keeps the objects mapped for the deletion at the end.
        ASSERT_EQ(sem_attach(), 0);
        ASSERT_EQ(shmevt_attach(), 0);
        ring = true;
    }
    static void write_events(uint32_t first_id, int n) {
        for (int i = 0; i < n; ++i) {
            shm_evt_info e{};
            e.size = sizeof(e);
            e.eventid = first_id + static_cast<uint32_t>(i);
            std::snprintf(e.srcname, sizeof e.srcname, "rc");
            std::snprintf(e.srcsrv, sizeof e.srcsrv, "s1");
            ASSERT_EQ(shmevt_setevt(&e), 0);
        }
    }
    // Takes every queued record: (event, seqno) pairs.
    static std::vector<std::pair<uint32_t, uint32_t>> take_all() {
        std::vector<std::pair<uint32_t, uint32_t>> got;
        MOX_EVT_INFO info{};
        int rc = 0;
        while ((rc = apiclw_get_event_info("x", &info)) == 0) {
            got.emplace_back(info.event, info.seqno);
            EXPECT_STREQ(info.srcsrv, "s1");
        }
        EXPECT_EQ(rc, AC_ERROR_NOTEVT);
        return got;
    }
    // Waits for the watcher's post of "event memory changed", at most 10 seconds.
    static int wait_events() {
        int flag = 0;
        int selfto = 10;
        EXPECT_EQ(apiclw_wait_event_watch("x", &flag, &selfto), 0);
        return flag;
    }
    bool ring = false;
};

TEST_F(Watch, NewEventsWakeTheWaitAndArriveInSequenceOrder) {
    make_ring();
    write_events(100, 10);  // sequence numbers 0..9
    ASSERT_EQ(apicl_init("t"), 0);
    ASSERT_EQ(apiclw_start_event_watch("x", 0), 0);
    EXPECT_EQ(apiclw_start_event_watch("x", 0), AC_ERROR_EVTWATCH);
    EXPECT_EQ(wait_events(), 1);
    using P = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(take_all(), (std::vector<P>{{109, 9}})) << "only the newest of the ring at start";

    write_events(200, 3);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_events(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
        << "within the one-second interval and the wait's one-second poll";
    // A look that falls between the three writes (a loaded machine) delivers the first
    // ones; the rest follow with a later look, still in order.
    std::vector<P> taken = take_all();
    for (int look = 0; look < 3 && taken.size() < 3; ++look) {
        EXPECT_EQ(wait_events(), 1);
        const auto more = take_all();
        taken.insert(taken.end(), more.begin(), more.end());
    }
    EXPECT_EQ(taken, (std::vector<P>{{200, 10}, {201, 11}, {202, 12}}));

    // A batch that finds its first event overwritten already (the ring holds 16) stops; the
    // next event is delivered alone, and nothing that was not in the ring ever is.
    // The watcher looks once per interval (1 s in the policy): a wait for its post that may
    // last longer than two intervals spans at least one look at the overwritten batch. A
    // look that falls inside the twenty writes (a loaded machine) finds no batch overwritten;
    // what it delivers must then still be in order, and the writes are done again. Such a
    // batch may find a later event overwritten while it reads: it stops there, what it
    // queued stays, and the events it skipped are never delivered, so the sequence numbers
    // may jump. The rest of a batch may also arrive only with a later attempt's events.
    const uint32_t first_seq = 13;
    uint32_t seq = first_seq;
    std::optional<uint32_t> last_seq;
    bool overwritten = false;
    for (uint32_t attempt = 0; attempt < 5 && !overwritten; ++attempt) {
        write_events(300 + 100 * attempt, 20);
        int flag = 0;
        int two_intervals_and_more = 3;
        EXPECT_EQ(apiclw_wait_event_watch("x", &flag, &two_intervals_and_more), 0);
        const auto got = take_all();
        overwritten = got.empty();
        for (const auto& [event, seqno] : got) {
            const uint32_t batch = (event - 300) / 100, offset = (event - 300) % 100;
            EXPECT_TRUE(event >= 300 && batch <= attempt && offset < 20 &&
                        seqno == first_seq + 20 * batch + offset)
                << "event " << event << " seqno " << seqno << ": written by an attempt so far";
            if (last_seq) {
                EXPECT_GT(seqno, *last_seq) << "in sequence order";
            }
            last_seq = seqno;
        }
        seq += 20;
    }
    ASSERT_TRUE(overwritten) << "no look fell after all twenty writes";
    // An empty take may also be a look that a loaded machine has not made yet: the look
    // then comes after the next write, stops at the overwritten batch, and that write is
    // skipped with it. The write after it is delivered alone.
    write_events(50, 1);
    if (wait_events() == 1) {
        EXPECT_EQ(take_all(), (std::vector<P>{{50, seq}}));
    } else {
        EXPECT_EQ(take_all(), (std::vector<P>{}));
        write_events(51, 1);
        EXPECT_EQ(wait_events(), 1);
        EXPECT_EQ(take_all(), (std::vector<P>{{51, seq + 1}}));
    }

    EXPECT_EQ(apiclw_stop_event_watch("x"), 0);
    EXPECT_EQ(apiclw_stop_event_watch("x"), AC_ERROR_EVTWATCH);
    MOX_EVT_INFO info{};
    EXPECT_EQ(apiclw_get_event_info("x", &info), AC_ERROR_EVTWATCH);
}

TEST_F(Watch, FullQueueSkipsTheRestOfTheBatchWithoutAPost) {
    write_file("etc/policy/apicl.pol",
               "<root><apicl><log><level>4</level><size>1000000</size></log><eventq>"
               "<interval>1</interval><errinterval>1</errinterval><maxsize>5</maxsize></eventq>"
               "</apicl></root>\n");
    make_ring();
    write_events(1, 1);
    ASSERT_EQ(apicl_init("t"), 0);
    ASSERT_EQ(apiclw_start_event_watch("x", 0), 0);
    EXPECT_EQ(wait_events(), 1);
    // One queued already: room for two more of these six (maxsize 5 keeps at most 3).
    write_events(2, 6);
    // A batch that still found room posts (the watcher may see the six in several batches,
    // and a post wakes the wait at once); the one that fills the queue posts nothing.
    for (int posts = 0; posts < 10; ++posts) {
        int flag = 0;
        int selfto = 3;
        EXPECT_EQ(apiclw_wait_event_watch("x", &flag, &selfto), 0);
        if (flag == 0) break;
    }
    using P = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(take_all(), (std::vector<P>{{1, 0}, {2, 1}, {3, 2}}));
    write_events(9, 1);
    EXPECT_EQ(wait_events(), 1);
    EXPECT_EQ(take_all(), (std::vector<P>{{9, 7}})) << "the skipped events are gone for good";
}

TEST_F(Watch, WaitsWithoutACluster) {
    ASSERT_EQ(apicl_init("t"), 0);
    int flag = 9;
    int selfto = 0;
    EXPECT_EQ(apiclw_wait_event_watch("x", &flag, &selfto), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(apiclw_wait_event_watch(nullptr, &flag, &selfto), AC_ERROR_PARAM);
    selfto = 1;
    flag = 9;
    EXPECT_EQ(apiclw_wait_timeinfo_watch("x", &flag, &selfto), 0) << "no cluster set: 0";
    EXPECT_EQ(flag, 0);

    make_ring();
    ASSERT_EQ(sem_set_tinfochange(), 0);
    selfto = 5;
    EXPECT_EQ(apiclw_wait_timeinfo_watch("x", &flag, &selfto), 0);
    EXPECT_EQ(flag, 3);
}

}  // namespace
