// A sandbox world for the daemon's code in unit tests: policies, a configuration, the
// resource-management segment aligned with it and the semaphore set.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gmint.h"
#include "moxipc.h"
#include "moxlog.h"
#include "moxxml.h"
#include "rc.h"
#include "shmrm.h"
#include "testfile.h"
#include "testlogsink.h"

namespace rctest {

// Puts a copy of the settings in force, changed by edit, in their place.
template <class Edit>
void set_settings(Edit&& edit) {
    RcSettings s = *rc_settings();
    edit(s);
    rc_publish_settings(s);
}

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

// The daemon's message catalogue installed and its trace opened at level 8 towards a
// stand-in for the event daemon, which keeps the lines and events for the test (link
// moxeventtp). Call after make_world (the trace handle reads the configuration).
inline testlogsink::LogSink* open_trace() {
    const char* src = std::getenv("MOX_SOURCE_DIR");
    EXPECT_NE(src, nullptr);
    std::filesystem::create_directories(kInst + "/messages");
    std::filesystem::create_directories(kInst + "/tmp");
    if (src != nullptr) {
        std::filesystem::copy_file(std::string(src) + "/server/process/rc/messages/rc.msg.us",
                                   kInst + "/messages/rc.msg.us",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    auto* sink = new testlogsink::LogSink(kInst);
    EXPECT_EQ(log_init("rc", &rc_tracehandle, 8, 0, nullptr), 0);
    rc_traceflag = 1;
    return sink;
}

inline void close_trace(testlogsink::LogSink* sink) {
    rc_traceflag = 0;
    log_term(rc_tracehandle);
    rc_tracehandle = nullptr;
    delete sink;
}

}  // namespace rctest
