// An install tree below the sandbox's install path with the configuration and the
// policies the IPC modules read, and helpers to run a piece of a test in a child
// process with a deadline.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "moxipc.h"
#include "testfile.h"
#include "testproc.h"

namespace ipctest {

inline const std::string kInstPath = "/opt/vek/kestravion";

inline void write_file(const std::string& rel, const std::string& text) {
    testfile::write_file(kInstPath + "/" + rel, text);
}

inline void remove_file(const std::string& rel) {
    std::filesystem::remove(kInstPath + "/" + rel);
}

struct TreeOptions {
    std::string ipath = kInstPath;  // "/root/all/path"; empty: no such key
    int servers = 2;                // "/root/server" entries of the configuration
    bool ocw = false;               // "/root/cluster/ocw/use"
    std::string ipc_policy;         // inner XML of <ipc> in ipc.pol; empty: no ipc.pol
};

inline void write_tree(const TreeOptions& o = {}) {
    std::string path = o.ipath.empty() ? "" : "<path>" + o.ipath + "</path>";
    write_file("etc/policy/all.pol", "<root><all><charset>ASCII</charset>" + path +
                                         "<num><server>4</server></num></all></root>\n");
    write_file("etc/policy/log.pol",
               "<root><log><log><level>4</level><size>1000000</size></log></log></root>\n");
    write_file("etc/policy/cluster.pol",
               "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>\n");
    std::string servers;
    for (int i = 1; i <= o.servers; ++i) {
        servers += "<server name=\"node" + std::to_string(i) + "\"/>";
    }
    write_file("etc/mox.conf", "<root><cluster><ocw><use>" + std::to_string(o.ocw ? 1 : 0) +
                                   "</use></ocw></cluster>" + servers + "</root>\n");
    if (o.ipc_policy.empty()) {
        remove_file("etc/policy/ipc.pol");
    } else {
        write_file("etc/policy/ipc.pol", "<root><ipc>" + o.ipc_policy + "</ipc></root>\n");
    }
}

// Runs body in a child process and returns its exit code (-1 when it had to be
// killed at the deadline or died by a signal). The child never returns into gtest.
inline int run_child(const std::function<int()>& body,
                     std::chrono::seconds deadline = std::chrono::seconds(30)) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    if (pid < 0) return -1;
    return testproc::reap_within(pid, deadline);
}

// A child started now and joined later; a pipe lets it say when it is ready.
class Child {
  public:
    explicit Child(const std::function<int(int ready_fd)>& body) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            _exit(body(fds[1]));
        }
        close(fds[1]);
        ready_fd_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (ready_fd_ >= 0) close(ready_fd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits until the child wrote its ready byte (false at the deadline).
    bool wait_ready(std::chrono::seconds deadline = std::chrono::seconds(30)) {
        pollfd p{ready_fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(deadline.count() * 1000)) != 1) return false;
        char c = 0;
        return read(ready_fd_, &c, 1) == 1;
    }
    static void say_ready(int fd) {
        char c = 1;
        if (write(fd, &c, 1) != 1) _exit(99);
    }
    void kill_now() { kill(pid_, SIGKILL); }
    // Exit code, or -1 after a signal or at the deadline.
    int join(std::chrono::seconds deadline = std::chrono::seconds(30)) {
        const int code = testproc::reap_within(pid_, deadline);
        pid_ = -1;
        return code;
    }

  private:
    pid_t pid_ = -1;
    int ready_fd_ = -1;
};

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace ipctest
