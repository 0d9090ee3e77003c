// The cluster semaphore set between processes: notices, timed waits, critical
// sections released by the kernel when their holder dies.
#include <sys/sem.h>

#include <chrono>

#include "ipc_fixture.h"

using namespace ipctest;
using Clock = std::chrono::steady_clock;

namespace {

// Finds the set through its key file with a size of 0 and no create flag, so semget can only look
// up an existing set. Reading the raw value past the library lets a test check what a call really
// left in the kernel. With no set, semget gives -1 and semctl then fails with -1, which matches
// none of the expected values.
int semval(int num) {
    int id = semget(ftok((kInstPath + "/work/ipc/sem.key").c_str(), 's'), 0, 0);
    return semctl(id, num, GETVAL);
}

class ClusterSet : public ::testing::Test {
  protected:
    void SetUp() override {
        write_tree();
        ASSERT_EQ(sem_create(), 0);
    }
    // The result is not checked because DeletedSetFailsItsWaiters has already removed the set by
    // the time this runs.
    void TearDown() override { sem_delete(); }
};

TEST_F(ClusterSet, NoticePostedInOneProcessIsSeenInAnother) {
    Child waiter([](int ready) {
        // The child starts with the attachment it inherited over fork; dropping it and attaching
        // anew makes it find the set by itself, as a separate program would.
        if (sem_detach() != 0 || sem_attach() != 0) return 2;
        Child::say_ready(ready);
        return sem_wait_pmnotice(20);
    });
    ASSERT_TRUE(waiter.wait_ready());
    EXPECT_EQ(sem_set_pmnotice(), 0);
    EXPECT_EQ(waiter.join(), 0);
    EXPECT_EQ(semval(PM_NOTICE), 0) << "the waiter consumed the post";

    // Posts made while nobody waits are kept, one per wait.
    EXPECT_EQ(sem_set_rcnotice(), 0);
    // Two posts with no waiter bring the value to 2. The child's first two waits take one each,
    // and its third finds 0 and times out.
    EXPECT_EQ(sem_set_rcnotice(), 0);
    EXPECT_EQ(run_child([] {
                  if (sem_wait_rcnotice(0) != 0 || sem_wait_rcnotice(0) != 0) return 1;
                  return sem_wait_rcnotice(0) == SEM_ERR_TIMEOUT ? 0 : 2;
              }),
              0);
}

TEST_F(ClusterSet, TimedWaitsFollowTheWallClock) {
    auto t0 = Clock::now();
    EXPECT_EQ(sem_wait_nmnotice(0), SEM_ERR_TIMEOUT);
    EXPECT_LT(seconds_since(t0), 1.0) << "time-out 0 tries once";

    t0 = Clock::now();
    EXPECT_EQ(sem_wait_nmnotice(2), SEM_ERR_TIMEOUT);
    double waited = seconds_since(t0);
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 10.0);

    // A bad number also times out after its full time.
    t0 = Clock::now();
    // The timed call does not report the bad number but spends its second; the blocking call below
    // has no time-out to fall back on and names the error.
    EXPECT_EQ(sem_wait_timeout(64, 1), SEM_ERR_TIMEOUT);
    EXPECT_GE(seconds_since(t0), 0.9);
    EXPECT_EQ(sem_wait_block(64), SEM_ERR_SEMNUM);
    EXPECT_EQ(sem_wait_timeout(3, -2), SEM_ERR_INVAL);
}

// Processes asleep in the kernel on that semaphore (none while a waiter polls).
int sleepers(int num) {
    int id = semget(ftok((kInstPath + "/work/ipc/sem.key").c_str(), 's'), 0, 0);
    // GETNCNT counts the processes blocked until this value rises.
    return semctl(id, num, GETNCNT);
}

// A timed waiter sleeps in the kernel, so a post wakes it at once, not at its next poll.
TEST_F(ClusterSet, PostDuringATimedWaitEndsIt) {
    // Pairs a wait with the post that must end it. The lambdas capture nothing, which is what lets
    // them convert to plain function pointers.
    struct Case {
        const char* name;
        int num;
        int (*wait)();
        int (*post)();
    } cases[] = {
        {"notice", STAT_CHANGE, [] { return sem_wait_statchange(20); }, sem_set_statchange},
        {"critical section", IFCONFIG, [] { return sem_entercrit_to(IFCONFIG, 20); },
         sem_leavecrit_ifconfig},
    };
    // The parent holds the section before the loop, so the child's enter in the second case has to
    // sleep until the parent's leave. Without this the enter would succeed at once and no sleeper
    // would show up.
    ASSERT_EQ(sem_entercrit_ifconfig(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child waiter([&c](int ready) {
            Child::say_ready(ready);
            return c.wait();
        });
        ASSERT_TRUE(waiter.wait_ready());
        // The ready signal goes out before the child calls wait, so it does not prove that the
        // child is asleep. Polling the sleeper count does, and the deadline turns a child that
        // never sleeps into a failed check instead of an endless loop.
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (sleepers(c.num) != 1 && Clock::now() < deadline) usleep(1000);
        EXPECT_EQ(sleepers(c.num), 1);
        EXPECT_EQ(c.post(), 0);
        EXPECT_EQ(waiter.join(), 0);
    }
}

TEST_F(ClusterSet, HolderKilledInsideACriticalSectionReleasesIt) {
    Child holder([](int ready) {
        if (sem_entercrit_ifconfig() != 0) return 1;
        Child::say_ready(ready);
        // Keeps the child inside the section until it is killed, so that no leave call of its own
        // can run.
        pause();
        return 0;
    });
    ASSERT_TRUE(holder.wait_ready());
    EXPECT_EQ(semval(IFCONFIG), 0);
    EXPECT_EQ(sem_entercrit_to(IFCONFIG, 1), SEM_ERR_TIMEOUT) << "held by the child";
    holder.kill_now();
    // Joining before the value is read matters: the kernel applies the undo while the process
    // exits, and the kill alone does not wait for that.
    EXPECT_EQ(holder.join(), -1);
    EXPECT_EQ(semval(IFCONFIG), 1) << "the kernel undid the enter";
    EXPECT_EQ(sem_entercrit_to(IFCONFIG, 5), 0);
    EXPECT_EQ(sem_leavecrit_ifconfig(), 0);
    EXPECT_EQ(semval(IFCONFIG), 1);
}

TEST_F(ClusterSet, CriticalSectionExcludesAcrossProcesses) {
    // Two processes increment a shared counter 2000 times each under section 38.
    int priv = -1;
    ASSERT_EQ(sem_priv_create(&priv, 1), 0);  // counter lives in a private semaphore
    // The semaphore id is copied into the lambda and stays valid in both children, because System
    // V ids belong to the IPC namespace and not to a process.
    auto worker = [priv] {
        for (int i = 0; i < 2000; ++i) {
            if (sem_entercrit_shmosm() != 0) return 1;
            // Reading and then setting is two steps, so the section is what keeps the count right.
            // Without it both children could read 5 and both store 6, losing one increment.
            int v = semctl(priv, 0, GETVAL);
            semctl(priv, 0, SETVAL, v + 1);
            if (sem_leavecrit_shmosm() != 0) return 2;
        }
        return 0;
    };
    Child a([&](int) { return worker(); });
    Child b([&](int) { return worker(); });
    EXPECT_EQ(a.join(), 0);
    EXPECT_EQ(b.join(), 0);
    EXPECT_EQ(semctl(priv, 0, GETVAL), 4000);
    sem_priv_delete(priv);
}

TEST_F(ClusterSet, NamedNoticesKeepTheirRules) {
    EXPECT_EQ(sem_wait_mibchgconf(0), 0) << "MIB notice starts posted";
    EXPECT_EQ(sem_wait_mibchgconf(0), SEM_ERR_TIMEOUT);

    for (int i = 0; i < 3; ++i) EXPECT_EQ(sem_set_tinfochange(), 0);
    EXPECT_EQ(sem_wait_tinfochange(0), 0);
    EXPECT_EQ(sem_wait_tinfochange(0), SEM_ERR_TIMEOUT) << "level-triggered: one pending";

    // One call posts three at once, and the waits below take them singly. That brings the value
    // back to 0, which the 32767 post further down relies on.
    EXPECT_EQ(sem_set_downnotify(3), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sem_wait_downnotify(0), 0);
    EXPECT_EQ(sem_wait_downnotify(0), SEM_ERR_TIMEOUT);

    EXPECT_EQ(sem_set_cmdnotice(), 0);
    EXPECT_EQ(sem_set_cmdnotice(), 0);
    EXPECT_EQ(sem_clear_cmdnotice(), 0);
    EXPECT_EQ(sem_wait_cmdnotice(0), SEM_ERR_TIMEOUT);

    EXPECT_EQ(sem_entercrit(32), SEM_ERR_SEMNUM);
    EXPECT_EQ(sem_leavecrit(64), SEM_ERR_SEMNUM);
    EXPECT_EQ(sem_entercrit_to(33, 0), SEM_ERR_TIMEOUT);
    EXPECT_EQ(sem_set(64, 1), SEM_ERR_SEMNUM);
    EXPECT_EQ(sem_set(5, 40000), SEM_ERR_INVAL) << "not a 16-bit operation: never a wait";
    EXPECT_EQ(sem_set_downnotify(32767), 0);
    EXPECT_EQ(sem_set_downnotify(1), SEM_ERR_POST) << "beyond the system's maximum value";
    EXPECT_EQ(semval(HB_DOWNNOTIFY), 32767) << "a failed post changes nothing";
}

TEST_F(ClusterSet, InitcritFreesEverySection) {
    ASSERT_EQ(sem_entercrit_mount(), 0);
    ASSERT_EQ(sem_entercrit_vxcmd(), 0);
    // Resets the sections without a leave from their holder, here this process itself with two of
    // them entered.
    EXPECT_EQ(sem_initcrit(), 0);
    for (int i = SEM_CRIT_FIRST; i <= SEM_CRIT_LAST; ++i) EXPECT_EQ(semval(i), 1) << i;
}

TEST_F(ClusterSet, DeletedSetFailsItsWaiters) {
    Child waiter([](int ready) {
        Child::say_ready(ready);
        // Has no time-out and nobody posts, so only the removal of the set can end this wait.
        return sem_wait_block(RC_ACTION);
    });
    ASSERT_TRUE(waiter.wait_ready());
    usleep(100 * 1000);  // let the child enter the kernel wait; the result is the same either way
    ASSERT_EQ(sem_delete(), 0);
    EXPECT_EQ(waiter.join(), SEM_ERR_SEMOP);
}

}  // namespace
