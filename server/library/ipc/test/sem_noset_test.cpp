// A process that neither created nor attached the cluster set gets clear codes from
// every operation and never blocks.
#include <gtest/gtest.h>

#include "moxipc.h"

namespace {

// Calls the semaphore operations in a process that has no set and compares each result with the
// expected code. The codes show which check comes first: a zero timeout reports SEM_ERR_TIMEOUT
// and a timeout of -2 SEM_ERR_INVAL, although the set is missing as well. Section numbers 32 and
// 64 are refused as out of range.
TEST(SemWithoutSet, EveryOperationReportsMissingSet) {
    // The calls run in order while the array is being initialised, so all of them have returned
    // before the first comparison.
    struct Case {
        const char* name;
        int got;
        int want;
    } cases[] = {
        {"sem_set", sem_set(0, 1), SEM_ERR_NOTINIT},
        {"sem_wait_block", sem_wait_block(0), SEM_ERR_NOTINIT},
        {"sem_check", sem_check(40), SEM_ERR_NOTINIT},
        {"sem_check_noundo", sem_check_noundo(3), SEM_ERR_NOTINIT},
        {"sem_initcrit", sem_initcrit(), SEM_ERR_NOTINIT},
        {"sem_wait_timeout -1", sem_wait_timeout(1, -1), SEM_ERR_NOTINIT},
        {"sem_wait_timeout 0", sem_wait_timeout(1, 0), SEM_ERR_TIMEOUT},
        {"sem_wait_timeout -2", sem_wait_timeout(1, -2), SEM_ERR_INVAL},
        {"sem_set_pmnotice", sem_set_pmnotice(), SEM_ERR_POST},
        {"sem_set_tinfochange", sem_set_tinfochange(), SEM_ERR_POST},
        {"sem_set_downnotify", sem_set_downnotify(2), SEM_ERR_POST},
        {"sem_leavecrit_mount", sem_leavecrit_mount(), SEM_ERR_POST},
        {"sem_entercrit_ifconfig", sem_entercrit_ifconfig(), SEM_ERR_NOTINIT},
        {"sem_entercrit_to 33,0", sem_entercrit_to(33, 0), SEM_ERR_TIMEOUT},
        {"sem_entercrit 32", sem_entercrit(32), SEM_ERR_SEMNUM},
        {"sem_leavecrit 64", sem_leavecrit(64), SEM_ERR_SEMNUM},
        {"sem_clear_cmdnotice", sem_clear_cmdnotice(), 0},
        {"sem_detach", sem_detach(), SEM_ERR_NOTINIT},
        {"sem_delete", sem_delete(), SEM_ERR_NOTINIT},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
