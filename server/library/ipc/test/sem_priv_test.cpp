// Private semaphore sets between the threads and processes of one program.
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "moxipc.h"

namespace {

// Exercises private sets, which are addressed by the identifier that sem_priv_create hands back
// and not by a key file. The tests cover argument checks, counted posts and a wait in another
// process, and delete each set they create.
TEST(SemPriv, CreateRefusesBadArguments) {
    // An arbitrary start value shows that a refused create leaves the caller's variable untouched.
    int id = 12345;
    EXPECT_EQ(sem_priv_create(&id, 0), SEMPRIV_ERR_INVAL);
    EXPECT_EQ(id, 12345);
    EXPECT_EQ(sem_priv_create(nullptr, 1), SEMPRIV_ERR_INVAL);
    EXPECT_EQ(sem_priv_delete(-1), SEMPRIV_ERR_INVAL);
    EXPECT_EQ(sem_priv_set(-1, 0, 1), SEMPRIV_ERR_INVAL);
    EXPECT_EQ(sem_priv_wait(-1, 0), SEMPRIV_ERR_INVAL);
}

TEST(SemPriv, PostsAreCountedAndChecked) {
    int id = -1;
    ASSERT_EQ(sem_priv_create(&id, 2), 0);
    struct semid_ds ds {};
    ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u) << "private sets belong to their creator";

    EXPECT_EQ(sem_priv_check(id, 0), SEMPRIV_ERR_SEMOP) << "fresh set has nothing posted";
    EXPECT_EQ(sem_priv_set(id, 1, 1), 0);
    EXPECT_EQ(sem_priv_check(id, 0), SEMPRIV_ERR_SEMOP) << "posts are per semaphore";
    // The first check takes the single post, so the second one finds nothing.
    EXPECT_EQ(sem_priv_check(id, 1), 0);
    EXPECT_EQ(sem_priv_check(id, 1), SEMPRIV_ERR_SEMOP);

    // A set of 2 has the numbers 0 and 1. Number 2 fails in the semaphore operation itself, while
    // a negative number gets its own code, SEMPRIV_ERR_SEMNUM.
    EXPECT_EQ(sem_priv_set(id, 2, 1), SEMPRIV_ERR_SEMOP) << "number beyond the set";
    EXPECT_EQ(sem_priv_set(id, -1, 1), SEMPRIV_ERR_SEMNUM);
    EXPECT_EQ(sem_priv_check(id, -1), SEMPRIV_ERR_SEMNUM);

    EXPECT_EQ(sem_priv_delete(id), 0);
    EXPECT_EQ(sem_priv_delete(id), SEMPRIV_ERR_DELETE);
    EXPECT_EQ(sem_priv_check(id, 0), SEMPRIV_ERR_SEMOP) << "removed set";
}

TEST(SemPriv, WaitWakesOnPostFromAnotherProcess) {
    int id = -1;
    ASSERT_EQ(sem_priv_create(&id, 1), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit keeps the child from running on into the rest of the test program.
        _exit(sem_priv_wait(id, 0) == 0 ? 0 : 1);
    }
    // The order does not matter: a post made before the child waits stays counted, and the wait
    // then returns at once.
    EXPECT_EQ(sem_priv_set(id, 0, 1), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(sem_priv_delete(id), 0);
}

}  // namespace
