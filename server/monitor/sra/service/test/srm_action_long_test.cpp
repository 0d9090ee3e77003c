// The long stop case: a process that ignores its stop signal is probed 60 times, a second
// apart, before it is reported as not stopped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "srm.h"
#include "srm_action.h"
#include "srm_ana_conf.h"
#include "srm_test_target.h"
#include "testfile.h"

namespace {

// Runs one real stop attempt against a live process and judges it by elapsed time, the log line
// and a last identity check; the directory carries the pid so that parallel runs stay apart.
const std::string dir = "/tmp/srmactlong." + std::to_string(::getpid()) + "/";

TEST(SrmActionLong, SixtyProbesOfAStubbornProcess) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "log");
    lcom_log_init((dir + "log/").c_str(), "dovuze");
    srm_act_init_configuration();
    srm_act_init_set_config("PROCESS_KILL:15", 0);
    action_stop_list.clear();
    // In this mode the list names processes to keep; being empty, it protects none.
    action_stop_mode = 1;
    proc_stop_exec_flg = 0;
    Target stubborn("stubborn", dir + "stubborn.pid", true);
    const auto start = std::chrono::steady_clock::now();
    srm_act_proc_stop_process(0, stubborn.pid(), "stubborn 1000");
    const auto took = std::chrono::steady_clock::now() - start;
    // Sixty probes have 59 one-second gaps between them, hence 59 and not 60.
    EXPECT_GE(took, std::chrono::seconds(59));
    EXPECT_NE(testfile::read_file(dir + "log/srm_syslog.log")
                  .find("A process could not be stopped. (stubborn 1000, pid = " +
                        std::to_string(stubborn.pid()) + ") [SIGNAL = 15]"),
              std::string::npos);
    // Zero means that the pid still runs under the same command line.
    EXPECT_EQ(srm_act_proc_check_stat(stubborn.pid(), "stubborn 1000"), 0) << "still there";
    std::filesystem::remove_all(dir);
}

}  // namespace
