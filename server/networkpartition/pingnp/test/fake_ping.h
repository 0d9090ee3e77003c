// Shared pieces of the engine and plug-in tests: an install tree with a scripted ping
// command whose answer per address is a file, and waits with deadlines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "moxipc.h"
#include "testtree.h"

namespace fakeping {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kInstall = "/opt/vek/kestravion";

inline void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 8s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// The engine's command for its next start (the first registration after the last
// termination reads it); `extra` is more XML inside the policy's root.
inline void use_command(const std::string& rel, const std::string& extra = "") {
    write(kInstall + "/etc/policy/pingnp.pol", "<root><networkpartition><pingnp><command>" + rel +
                                                   "</command></pingnp></networkpartition>" +
                                                   extra + "</root>\n");
}

// The answer of the scripted command for an address: an exit status or "sleep".
inline void answer(const std::string& addr, const std::string& what) {
    write("/tmp/fakeping/" + addr, what + "\n");
}

inline void clear_answers() {
    fs::remove_all("/tmp/fakeping");
    fs::remove("/tmp/fakeping.calls");
}

// The project's policies, the scripted command as bin/fakeping and moxping as bin/moxping.
inline void install_tree() {
    // Semaphore set 0 means "no event" to the engine: keep the namespace's first id busy.
    int placeholder = 0;
    ASSERT_EQ(sem_priv_create(&placeholder, 1), 0);
    testtree::install_policies(kInstall);
    write(kInstall + "/bin/fakeping",
          "#!/bin/sh\n"
          "echo \"$*\" >> /tmp/fakeping.calls\n"
          "f=/tmp/fakeping/$3\n"
          "[ -f \"$f\" ] || exit 1\n"
          "read v < \"$f\"\n"
          "[ \"$v\" = sleep ] && exec sleep 1000\n"
          "exit $v\n");
    fs::permissions(kInstall + "/bin/fakeping", fs::perms(0755));
    const char* build = std::getenv("MOX_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    fs::copy_file(std::string(build) + "/bin/moxping", kInstall + "/bin/moxping",
                  fs::copy_options::overwrite_existing);
}

}  // namespace fakeping
