// A sandbox world for the daemon's code in unit tests: policies, a configuration, the
// resource-management segment aligned with it and the semaphore set.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gmint.h"
#include "moxipc.h"
#include "moxxml.h"
#include "shmrm.h"
#include "testfile.h"

namespace rctest {

inline const std::string kInst = "/opt/vek/kestravion";

// Loads `conf` as the configuration and builds the segment and semaphores from it.
inline void make_world(const std::string& conf, int servers = 2, int groups = 8) {
    testfile::write_file(kInst + "/etc/policy/all.pol",
                         "<root><all><path>" + kInst + "</path><version>4.2</version><num><group>" +
                             std::to_string(groups) +
                             "</group><resource>24</"
                             "resource><monitor>4</monitor><server>" +
                             std::to_string(servers) +
                             "</server><hbr>1</hbr><npr>1</"
                             "npr></num></all></root>\n");
    testfile::write_file(kInst + "/etc/policy/log.pol", "<root><log/></root>\n");
    testfile::write_file(kInst + "/etc/policy/cluster.pol", "<root><cluster/></root>\n");
    testfile::write_file(kInst + "/etc/mox.conf", conf);
    std::filesystem::create_directories(kInst + "/work");
    ASSERT_EQ(xmllib_init("rc"), 0);
    ASSERT_EQ(xmllib_load_policy("all"), 0);
    ASSERT_EQ(xmllib_load_config(), 0);
    ASSERT_EQ(shmrm_create(), 0);
    ASSERT_EQ(shmrm_attach(), 0);
    ASSERT_EQ(sem_create(), 0);
    ASSERT_EQ(sem_attach(), 0);
    ASSERT_EQ(rc_gmint_grpinitshm(), 0);
}

inline void end_world() {
    shmrm_detach();
    shmrm_delete();
    sem_detach();
    sem_delete();
}

}  // namespace rctest
