// The event semaphore set: made by its first user, reused untouched by later ones.
#include <sys/sem.h>

#include "ipc_fixture.h"

using namespace ipctest;

namespace {

// Reads the value directly from the kernel, so it works while this process is not attached to the
// event set. It never creates the set, since it passes size 0 and no flags.
int evtval(int num) {
    int id = semget(ftok((kInstPath + "/work/ipc/semevt.key").c_str(), 's'), 0, 0);
    return semctl(id, num, GETVAL);
}

// Runs before anything in this process touches the event set (which nobody removes).
TEST(EventSet, PostsWithoutTheSetFail) {
    EXPECT_EQ(run_child([] {
                  // The numbered post reports the missing attachment itself, while the named posts
                  // fold it into their general post error. The child's exit code tells which check
                  // failed.
                  if (semevt_set(0, 1) != SEMEVT_ERR_NOTINIT) return 1;
                  if (semevt_set_evtcnt() != SEMEVT_ERR_POST) return 2;
                  if (semevt_set_alert() != SEMEVT_ERR_POST) return 3;
                  if (semevt_wait_alert(0) != SEMEVT_ERR_NOTINIT) return 4;
                  return semevt_detach() == SEMEVT_ERR_NOTINIT ? 0 : 5;
              }),
              0);
}

TEST(EventSet, FirstUserCreatesLaterUsersReuseWithoutChange) {
    write_tree();
    // Any earlier set of this namespace would hide the first creation.
    ASSERT_EQ(run_child([] {
                  if (semevt_create_attach() != 0) return 1;
                  for (int i = 0; i < SEMEVT_NUM; ++i) {
                      // Expects a new set to hold 0 in semaphores 0 to 8 and 1 from number 9 on. A
                      // mismatch returns 10 plus the index, clear of the smaller step codes.
                      if (semctl(semget(ftok("/opt/vek/kestravion/work/ipc/semevt.key", 's'), 0, 0),
                                 i, GETVAL) != (i >= 9 ? 1 : 0)) {
                          return 10 + i;
                      }
                  }
                  if (semevt_create_attach() != 0) return 2;  // counts only
                  if (semevt_set_evtcnt() != 0 || semevt_set_evtcnt() != 0) return 3;
                  // Two detaches balance the two attaches. The two posts before them stay in the
                  // kernel, so the parent reads 2 after the child is gone.
                  if (semevt_detach() != 0 || semevt_detach() != 0) return 4;
                  return 0;
              }),
              0);
    EXPECT_EQ(evtval(MEMORY_CHANGE), 2) << "the set outlives its creator";

    ASSERT_EQ(semevt_create_attach(), 0);
    EXPECT_EQ(evtval(MEMORY_CHANGE), 2) << "a reused set keeps its values";
    EXPECT_EQ(evtval(9), 1);
    EXPECT_EQ(semevt_wait_evtcnt(0), 0);
    EXPECT_EQ(semevt_wait_evtcnt(0), 0);
    EXPECT_EQ(semevt_wait_evtcnt(0), SEMEVT_ERR_NOPOST) << "drained: 19, not 10";

    EXPECT_EQ(semevt_wait_alert(0), SEMEVT_ERR_NOPOST);
    // The third post also returns 0, yet the value stops at 2, so a caller cannot tell from the
    // result that its notice was merged.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(semevt_set_alert(), 0);
    EXPECT_EQ(evtval(ALERT_CHANGE), 2) << "at most two alert notices wait";
    EXPECT_EQ(semevt_wait_alert(0), 0);

    // The same bad number gives a number error with time-out 0 but a time-out after a real wait.
    EXPECT_EQ(semevt_wait_timeout(16, 0), SEMEVT_ERR_SEMNUM);
    EXPECT_EQ(semevt_wait_timeout(16, 1), SEMEVT_ERR_TIMEOUT);
    EXPECT_EQ(semevt_wait_timeout(2, -2), SEMEVT_ERR_INVAL);
    EXPECT_EQ(semevt_check(2), SEMEVT_ERR_NOPOST);
    EXPECT_EQ(semevt_set(16, 1), SEMEVT_ERR_SEMNUM);

    // A post from another process wakes a timed waiter, asleep in the kernel meanwhile.
    Child waiter([](int ready) {
        Child::say_ready(ready);
        return semevt_wait_evtcnt(20);
    });
    ASSERT_TRUE(waiter.wait_ready());
    const int set = semget(ftok((kInstPath + "/work/ipc/semevt.key").c_str(), 's'), 0, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits until the kernel shows the child asleep on the semaphore; posting earlier could let
    // the child find the value ready and prove nothing about waking.
    while (semctl(set, MEMORY_CHANGE, GETNCNT) != 1 && std::chrono::steady_clock::now() < deadline)
        usleep(1000);
    EXPECT_EQ(semctl(set, MEMORY_CHANGE, GETNCNT), 1);
    EXPECT_EQ(semevt_set_evtcnt(), 0);
    EXPECT_EQ(waiter.join(), 0);
    // Balances the create and attach made by this process above; the set itself stays.
    EXPECT_EQ(semevt_detach(), 0);
}

}  // namespace
