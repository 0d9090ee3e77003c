// Measures one query on the mirror configuration segment (TarvosGetNmpindexFromNmpalias:
// lock, map, walk to the alias, unmap, unlock) against the bare system calls of the same
// round trip on the same segment, and the creation and removal of the three segments for
// 16 mirrors (created, zeroed, locked, filled with counts and offsets, detached).
// Creates System V objects: run it only inside a sandbox (bench/mdfunc/run.sh).
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "mdfunc_segments.h"
#include "mdfunc_shm.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 10000;
constexpr int kCreations = 200;

double per_call_us(Clock::duration d, int calls) {
    return std::chrono::duration<double, std::micro>(d).count() / calls;
}

std::vector<mdsegments::ShmMirror> sixteen() {
    std::vector<mdsegments::ShmMirror> out;
    for (int i = 0; i < 16; ++i) {
        out.push_back({"md" + std::to_string(i), MD_TYPE, "/dev/NMP" + std::to_string(i + 1)});
    }
    return out;
}

}  // namespace

int main() {
    mdsegments::publish_mirrors(sixteen());
    int index = 0, code = 0;
    if (!TarvosGetNmpindexFromNmpalias("md15", &index, &code) || index != 15) {
        std::fprintf(stderr, "query failed: 0x%x\n", static_cast<unsigned>(code));
        return 1;
    }
    const auto q0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) TarvosGetNmpindexFromNmpalias("md15", &index, &code);
    const auto q1 = Clock::now();

    sembuf lock{0, -1, SEM_UNDO}, unlock{0, 1, SEM_UNDO};
    const auto b0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
        const int semid = semget(SHMID_CONFIG, 1, 0);
        semop(semid, &lock, 1);
        void* at = shmat(shmget(SHMID_CONFIG, 0, 0), nullptr, SHM_RDONLY);
        shmdt(at);
        semop(semid, &unlock, 1);
    }
    const auto b1 = Clock::now();

    const auto c0 = Clock::now();
    for (int i = 0; i < kCreations; ++i) mdsegments::publish_mirrors(sixteen());
    const auto c1 = Clock::now();
    TarvosUnload(&code);

    std::printf("query by alias (16 mirrors, last one): %.2f us a call\n",
                per_call_us(q1 - q0, kCalls));
    std::printf("bare semget, semop, shmget, shmat, shmdt, semop: %.2f us a round\n",
                per_call_us(b1 - b0, kCalls));
    std::printf("three segments for 16 mirrors, removed and created again: %.1f us\n",
                per_call_us(c1 - c0, kCreations));
    return 0;
}
