// A process with a chosen command line for the stop tests, whose parent (not the test)
// reaps it once it ends, so that its end is seen as the process being gone.
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "cs_child.h"
#include "srm_action.h"
#include "testfile.h"

class Target {
  public:
    // "NAME 1000"; with `stubborn` it ignores SIGTERM. Its pid is written to `pidfile`.
    Target(const std::string& name, const std::string& pidfile, bool stubborn = false) {
        signal(SIGCHLD, SIG_DFL);
        const std::string inner =
            std::string(stubborn ? "trap '' TERM; " : "") + "exec -a " + name + " sleep 1000";
        cs::ChildSpec spec;
        spec.path = "/bin/bash";
        spec.argv = {"/bin/bash", "-c",
                     "bash -c \"" + inner + "\" & echo $! > " + pidfile + "; wait; sleep 2"};
        parent_ = cs::Child::start(spec);
        for (int i = 0; i < 500 && pid_ <= 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::string text = testfile::read_file(pidfile);
            if (!text.empty() && text.back() == '\n') pid_ = std::stoi(text);
        }
        // The command line is there once the exec happened.
        for (int i = 0; i < 500 && srm_act_proc_check_stat(pid_, name + " 1000") != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Target() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    pid_t pid() const { return pid_; }

  private:
    std::optional<cs::Child> parent_;
    pid_t pid_ = -1;
};
