// The event ring: one writer, readers in other processes, wrap-around with sequence
// numbers intact, and critical sections 36 and 37 around it.
#include <cstring>
#include <string>
#include <vector>

#include "ipc_fixture.h"

using namespace ipctest;

namespace {

// Builds an event with valid names and its own size filled in. The sequence number is junk on
// purpose: a reader that got it back would show that the ring had not put in its own number.
shm_evt_info event(uint32_t id, const std::string& src = "rc") {
    shm_evt_info e{};
    e.size = sizeof(e);
    e.eventid = id;
    std::snprintf(e.srcname, sizeof e.srcname, "%s", src.c_str());
    std::snprintf(e.srcsrv, sizeof e.srcsrv, "node1");
    std::snprintf(e.dstsrv, sizeof e.dstsrv, "node2");
    e.seqno = 0xdeadbeef;  // replaced by the ring
    return e;
}

int store(uint32_t id) {
    shm_evt_info e = event(id);
    return shmevt_setevt(&e);
}

class EventRing : public ::testing::Test {
  protected:
    void SetUp() override {
        write_tree();
        // The semaphore set has to exist before the ring is used, because the ring's operations
        // enter critical sections and fail with SHMEVT_ERR_LOCKED without it. TearDown goes the
        // other way round.
        ASSERT_EQ(sem_create(), 0);
        ASSERT_EQ(shmevt_create(), 0);
    }
    void TearDown() override {
        shmevt_delete();
        sem_delete();
    }
    // Returns the start of the mapped segment, which is the ring's header; the records follow
    // directly behind it.
    static shm_evt_list* head() {
        void* p = nullptr;
        shmevt_getpointer(&p);
        return static_cast<shm_evt_list*>(p);
    }
};

TEST_F(EventRing, EmptyRing) {
    // The outputs that must become 0 start at 99, so the checks prove that the calls wrote them
    // even when there was no event.
    uint32_t cnt = 99, seq = 0, id = 99;
    EXPECT_EQ(shmevt_getcurevtcnt(&cnt), 0);
    EXPECT_EQ(cnt, 0u);
    EXPECT_EQ(shmevt_getevtid(&seq, &id), SHMEVT_ERR_NOEVENT);
    EXPECT_EQ(seq, 0u);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(head()->maxevt, 100);
}

TEST_F(EventRing, WrapsAfterMaxevtWithSequenceNumbersIntact) {
    // Stores numbers 0 to 100 in 100 slots. Number 100 lands in slot 100 % 100 = 0, over number 0,
    // so the next slot is 1 while the counter goes on to 101.
    for (uint32_t i = 0; i < 101; ++i) ASSERT_EQ(store(1000 + i), 0);
    EXPECT_EQ(head()->next, 1);
    EXPECT_EQ(head()->cnt, 101u);

    shm_evt_info got{};
    int size = sizeof got;
    uint32_t seq = 100;
    ASSERT_EQ(shmevt_getevtinfo(&seq, &got, &size), 0);
    EXPECT_EQ(got.eventid, 1100u);
    EXPECT_EQ(got.seqno, 100u);
    EXPECT_STREQ(got.dstsrv, "node2");
    shm_evt_info* ring = reinterpret_cast<shm_evt_info*>(head() + 1);
    EXPECT_EQ(ring[0].seqno, 100u) << "record 0 holds the newest event";

    seq = 0;
    EXPECT_EQ(shmevt_getevtinfo(&seq, &got, &size), SHMEVT_ERR_NOEVENT) << "overwritten";
    uint32_t id = 0;
    // The call fails for the lost number 0 but moves seq on to the oldest event still held, number
    // 1 with id 1001, from where a reader can resume.
    EXPECT_EQ(shmevt_getevtid(&seq, &id), SHMEVT_ERR_NOEVENT);
    EXPECT_EQ(seq, 1u) << "the oldest event still held";
    EXPECT_EQ(id, 1001u);
    seq = 57;
    EXPECT_EQ(shmevt_getevtid(&seq, &id), 0);
    EXPECT_EQ(id, 1057u);
}

TEST_F(EventRing, ArgumentsAndSizes) {
    ASSERT_EQ(store(0), 0);  // takes a slot, can never be fetched
    ASSERT_EQ(store(7), 0);
    uint32_t cnt = 0;
    EXPECT_EQ(shmevt_getcurevtcnt(&cnt), 0);
    EXPECT_EQ(cnt, 2u);
    shm_evt_info got{};
    uint32_t seq = 0;
    int size = sizeof got;
    // Event 0 was counted and has its slot, but its id of 0 makes the lookup answer as if nothing
    // were there.
    EXPECT_EQ(shmevt_getevtinfo(&seq, &got, &size), SHMEVT_ERR_NOEVENT);
    seq = 1;
    // A record takes 792 bytes, so 791 is one too few. A larger buffer is accepted below, and size
    // then returns the bytes really used.
    size = 791;
    EXPECT_EQ(shmevt_getevtinfo(&seq, &got, &size), SHMEVT_ERR_BUFFER);
    EXPECT_EQ(got.eventid, 0u) << "nothing copied";
    std::vector<char> big(800);
    size = 800;
    EXPECT_EQ(shmevt_getevtinfo(&seq, reinterpret_cast<shm_evt_info*>(big.data()), &size), 0);
    EXPECT_EQ(size, 792);

    EXPECT_EQ(shmevt_setevt(nullptr), SHMEVT_ERR_INVAL);
    EXPECT_EQ(shmevt_getcurevtcnt(nullptr), SHMEVT_ERR_INVAL);
    EXPECT_EQ(shmevt_getevtid(nullptr, &seq), SHMEVT_ERR_INVAL);
    EXPECT_EQ(shmevt_getevtinfo(&seq, &got, nullptr), SHMEVT_ERR_INVAL);
    size = 0;
    EXPECT_EQ(shmevt_dump(nullptr, &size), 0);
    // A header of 24 bytes and 100 records of 792 make 79224 bytes, whatever number of events is
    // stored.
    EXPECT_EQ(size, 24 + 100 * 792);
    size = 100;
    EXPECT_EQ(shmevt_dump(big.data(), &size), SHMEVT_ERR_BUFFER);
}

TEST_F(EventRing, ReaderInAnotherProcessFollowsTheWriter) {
    // The child reads 300 events as the parent writes them: more than the ring holds,
    // so it only keeps up by following the counter.
    Child reader([](int ready) {
        // Both the ring and the semaphore set are attached anew, since reading the ring needs them
        // both.
        if (shmevt_detach() != 0 || shmevt_attach() != 0) return 1;
        if (sem_detach() != 0 || sem_attach() != 0) return 2;
        Child::say_ready(ready);
        uint32_t want = 0;
        int lost = 0;
        while (want < 300) {
            uint32_t cnt = 0;
            if (shmevt_getcurevtcnt(&cnt) != 0) return 3;
            // Catches up to the counter read last before looking at it again. The counter is one
            // past the newest number, so want == cnt means there is nothing new.
            while (want < cnt) {
                shm_evt_info e{};
                int size = sizeof e;
                int rc = shmevt_getevtinfo(&want, &e, &size);
                if (rc == SHMEVT_ERR_NOEVENT) {  // fell behind: resume at the counter
                    ++lost;
                    want = cnt;
                    break;
                }
                // The ring was empty at the start, so number n carries id 5000 + n; a slot
                // overwritten during the copy would break this match.
                if (rc != 0 || e.seqno != want || e.eventid != 5000 + want) return 4;
                ++want;
            }
            usleep(200);
        }
        return 0;
    });
    ASSERT_TRUE(reader.wait_ready());
    for (uint32_t i = 0; i < 300; ++i) {
        // The store runs while this process holds the writer lock, so storing an event must not
        // try to enter that same section itself.
        ASSERT_EQ(shmevt_rwlock(1), 0);
        ASSERT_EQ(store(5000 + i), 0);
        ASSERT_EQ(shmevt_rwunlock(), 0);
        if (i % 50 == 0) usleep(2000);
    }
    EXPECT_EQ(reader.join(), 0);
}

TEST_F(EventRing, SectionThirtySevenHeldElsewhereTimesOut) {
    Child holder([](int ready) {
        if (shmevt_rwlock(0) != 0) return 1;
        Child::say_ready(ready);
        pause();
        return 0;
    });
    ASSERT_TRUE(holder.wait_ready());
    auto t0 = std::chrono::steady_clock::now();
    // The reader lock is refused as well while another process holds the writer lock, so readers
    // exclude writers and are not merely counted.
    EXPECT_EQ(shmevt_rolock(1), SHMEVT_ERR_LOCKED);
    EXPECT_GE(seconds_since(t0), 0.9);
    holder.kill_now();
    holder.join();
    EXPECT_EQ(shmevt_rwlock(0), 0) << "released by the dead holder's undo";
    // Both kinds of lock use the one section, so the reader's unlock releases what the writer's
    // lock took.
    EXPECT_EQ(shmevt_rounlock(), 0);
}

TEST_F(EventRing, WithoutTheClusterSetTheRingIsLeftUntouched) {
    ASSERT_EQ(store(1), 0);
    EXPECT_EQ(run_child([] {
                  // Semaphore sets belong to the namespace and not to the child, so the parent's
                  // set is gone too. Both calls below must then fail before they touch the ring.
                  if (sem_delete() != 0) return 1;  // the set is gone for everybody
                  if (store(2) != SHMEVT_ERR_LOCKED) return 2;
                  uint32_t cnt = 0;
                  return shmevt_getcurevtcnt(&cnt) == SHMEVT_ERR_LOCKED ? 0 : 3;
              }),
              0);
    EXPECT_EQ(head()->cnt, 1u);
    EXPECT_EQ(head()->next, 1);
}

TEST(EventRingAbsent, OperationsReportNotAttached) {
    EXPECT_EQ(run_child([] {
                  uint32_t v = 0;
                  int size = 0;
                  if (shmevt_getcurevtcnt(&v) != SHMEVT_ERR_NOTINIT) return 1;
                  if (shmevt_dump(nullptr, &size) != SHMEVT_ERR_NOTINIT) return 2;
                  // Unlike the accessors, the lock call reports a plain lock failure when nothing
                  // is attached.
                  return shmevt_rwlock(1) == SHMEVT_ERR_LOCKED ? 0 : 3;
              }),
              0);
}

}  // namespace
