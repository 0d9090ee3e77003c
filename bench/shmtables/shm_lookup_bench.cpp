// Worst-case lookups by name: the last resource of full group and resource tables
// (64 x 256 by default) and the last of 512 monitors, plus the last heartbeat resource's
// per-server status. Every lookup walks the tables from the first slot.
//
// It writes policies below the install path and creates segments, so it runs only inside
// the sandbox: tests/tools/mox-sandbox build/<preset>/bin/shm_lookup_bench [iterations]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_tree.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

template <typename F>
void measure(const char* what, long iterations, F lookup) {
    using clock = std::chrono::steady_clock;
    double best = 1e30;
    auto start = clock::now();
    for (long i = 0; i < iterations; ++i) {
        auto t0 = clock::now();
        if (lookup() != 0) {
            std::fprintf(stderr, "%s: lookup failed\n", what);
            std::exit(1);
        }
        double us = std::chrono::duration<double, std::micro>(clock::now() - t0).count();
        if (us < best) best = us;
    }
    double mean =
        std::chrono::duration<double, std::micro>(clock::now() - start).count() / iterations;
    std::printf("%-44s mean %9.2f us   best %9.2f us\n", what, mean, best);
}

}  // namespace

int main(int argc, char** argv) {
    char host[64] = {};
    gethostname(host, sizeof host - 1);
    if (std::strcmp(host, "mox-sandbox") != 0) {
        std::fprintf(stderr, "run me inside tests/tools/mox-sandbox\n");
        return 2;
    }
    long iterations = argc > 1 ? std::atol(argv[1]) : 2000;
    if (iterations <= 0) iterations = 2000;
    // Default table sizes: the policy names only the install path.
    ipcbench::write_install_tree(
        "<?xml version=\"1.0\"?>\n<root><cluster><name>bench</name></cluster></root>\n");
    if (shmrm_create() != 0 || shmnm_create() != 0) {
        std::fprintf(stderr, "segments not created\n");
        return 1;
    }
    int maxgrp = 0, maxrsc = 0, maxmon = 0;
    shmrm_getmaxvalue(&maxgrp, &maxrsc, &maxmon);
    char name[32];
    for (int g = 0; g < maxgrp; ++g) {
        std::snprintf(name, sizeof name, "failover-group-%04d", g);
        shmrm_addgrp(name);
        for (int r = 0; r < maxrsc; ++r) {
            char rsc[48];
            std::snprintf(rsc, sizeof rsc, "resource-%04d-%04d", g, r);
            shmrm_addrsc(name, "exec", rsc);
        }
    }
    for (int m = 0; m < maxmon; ++m) {
        std::snprintf(name, sizeof name, "monitor-%04d", m);
        shmrm_addmon("genw", name);
    }
    char last_grp[48], last_rsc[48], last_mon[48];
    std::snprintf(last_grp, sizeof last_grp, "failover-group-%04d", maxgrp - 1);
    std::snprintf(last_rsc, sizeof last_rsc, "resource-%04d-%04d", maxgrp - 1, maxrsc - 1);
    std::snprintf(last_mon, sizeof last_mon, "monitor-%04d", maxmon - 1);

    int maxnode = 0, maxhbr = 0, maxnpr = 0;
    shmnm_getmaxvalue(&maxnode, &maxhbr, &maxnpr);
    for (int k = 0; k < maxnode; ++k) {
        std::snprintf(name, sizeof name, "server-%03d", k);
        shmnm_addnode(name, k);
    }
    for (int h = 0; h < maxhbr; ++h) {
        std::snprintf(name, sizeof name, "lanhb-%03d", h);
        shmnm_addrsc("lanhb", name, h);
    }
    char last_hb[32];
    std::snprintf(last_hb, sizeof last_hb, "lanhb-%03d", maxhbr - 1);

    std::printf("tables: %d groups x %d resources, %d monitors; %d servers, %d heartbeats\n",
                maxgrp, maxrsc, maxmon, maxnode, maxhbr);
    int value = 0;
    measure("last resource, any group and type", iterations,
            [&] { return shmrm_getrscstat(nullptr, nullptr, last_rsc, &value); });
    measure("last resource, group and type given", iterations,
            [&] { return shmrm_getrscstat(last_grp, "exec", last_rsc, &value); });
    measure("last monitor, any type", iterations,
            [&] { return shmrm_getmonstat(nullptr, last_mon, &value); });
    measure("last heartbeat resource, last server's status", iterations,
            [&] { return shmnm_getrscsvstat(nullptr, last_hb, maxnode - 1, &value); });

    shmrm_delete();
    shmnm_delete();
    return 0;
}
