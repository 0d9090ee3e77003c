// An install tree with the policies and the configuration the library reads, addresses on
// the sandbox's loopback, and the stand-in transaction server run as a child process.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "moxtrncl.h"
#include "testfile.h"
#include "testproc.h"

namespace trncltest {

inline const std::string kInstPath = "/opt/vek/kestravion";

inline void write_file(const std::string& path, const std::string& text) {
    testfile::write_file(path[0] == '/' ? path : kInstPath + "/" + path, text);
}

using testproc::run;

inline void add_loopback_address(const std::string& addr) {
    run({"ip", "addr", "add", addr + "/32", "dev", "lo"});
}

struct Settings {
    int restimeout = 2;
    int conntimeout = 1;
    int connretry = 0;
    int usedns = 0;           // -1: no such key
    int port = 29002;         // -1: no such key
    int send = 4096;          // send packet size
    std::string servers;      // inner XML of the configuration: <server>... and <heartbeat>
    std::string trnsv_inner;  // inner XML of <trnsv> in trnsv.pol
};

inline void write_tree(const Settings& s = {}) {
    write_file("etc/policy/all.pol",
               "<root><all><charset>ASCII</charset><path>" + kInstPath +
                   "</path><edition>X</edition><version>4.0.0</version></all></root>\n");
    write_file("etc/policy/log.pol",
               "<root><log><log><level>4</level><size>1000000</size></log></log></root>\n");
    write_file("etc/policy/cluster.pol",
               "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>\n");
    write_file("etc/policy/trnsv.pol", "<root><trnsv>" + s.trnsv_inner + "</trnsv></root>\n");
    std::string usedns = s.usedns < 0 ? "" : "<usedns>" + std::to_string(s.usedns) + "</usedns>";
    write_file("etc/policy/trncl.pol",
               "<root><trncl><type>trncl</type><version>1.0.0</version>"
               "<log><level>4</level><size>1000000</size></log>"
               "<packet><recv>4096</recv><send>" +
                   std::to_string(s.send) +
                   "</send><max>500076</max></packet>"
                   "<communication><connect><retry>" +
                   std::to_string(s.connretry) + "</retry><timeout>" +
                   std::to_string(s.conntimeout) +
                   "</timeout></connect><response><retry>0</retry><timeout>" +
                   std::to_string(s.restimeout) + "</timeout></response></communication>" + usedns +
                   "</trncl></root>\n");
    std::string port =
        s.port < 0 ? ""
                   : "<cluster><trns><port>" + std::to_string(s.port) + "</port></trns></cluster>";
    write_file("etc/mox.conf", "<root>" + port + s.servers + "</root>\n");
}

// The stand-in transaction server with a script; stops when destroyed.
class FakeServer {
  public:
    FakeServer(const std::string& script, const std::vector<std::string>& addrs, int port = 0) {
        static int serial = 0;
        const std::string path = "/tmp/trnsv-fake-" + std::to_string(++serial) + ".scr";
        write_file(path, script);
        const char* build = std::getenv("MOX_BUILD_DIR");
        std::string prog = std::string(build ? build : ".") + "/test-bin/trnsv-fake";
        std::vector<std::string> argv = {prog, "-s", path, "-p", std::to_string(port)};
        for (const auto& a : addrs) {
            argv.push_back("-l");
            argv.push_back(a);
        }
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
        char line[512];
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 10000) == 1 && std::fgets(line, sizeof line, out_) != nullptr)
            std::sscanf(line, "listening %d", &port_);
        reader_ = std::thread([this] {
            char l[512];
            while (std::fgets(l, sizeof l, out_) != nullptr) {
                std::lock_guard lock(mutex_);
                lines_.emplace_back(l);
            }
        });
    }
    ~FakeServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (out_ != nullptr) fclose(out_);
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const { return port_; }
    // Request lines seen so far ("req code=...").
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Waits until n request lines arrived (false at the deadline).
    bool wait_requests(size_t n, std::chrono::seconds deadline = std::chrono::seconds(10)) {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            if (requests().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    FILE* out_ = nullptr;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A node list held in its own buffer.
struct NodeList {
    std::vector<char> buf;
    int num = 0;
    int size = 0;
    PTRNCL_NODE_INFO head() {
        return buf.empty() ? nullptr : reinterpret_cast<PTRNCL_NODE_INFO>(buf.data());
    }
    std::vector<PTRNCL_NODE_INFO> nodes() {
        std::vector<PTRNCL_NODE_INFO> out;
        for (PTRNCL_NODE_INFO nd = head(); nd != nullptr; nd = nd->next) out.push_back(nd);
        return out;
    }
};

inline NodeList from_addresses(const std::vector<std::string>& addrs) {
    std::vector<char> text(addrs.size() * TRNCL_IP_LEN, 0);
    auto* ips = reinterpret_cast<char(*)[TRNCL_IP_LEN]>(text.data());
    for (size_t i = 0; i < addrs.size(); ++i) addrs[i].copy(ips[i], TRNCL_IP_LEN - 1);
    NodeList l;
    trncl_createnodelist(static_cast<int>(addrs.size()), nullptr, ips, &l.size);
    l.buf.assign(static_cast<size_t>(l.size), 0);
    l.num = static_cast<int>(addrs.size());
    trncl_createnodelist(l.num, l.head(), ips, &l.size);
    return l;
}

inline std::vector<PTRNCL_CONNECTION_INFO> connections(void* hdl) {
    std::vector<PTRNCL_CONNECTION_INFO> out;
    for (auto* cn = static_cast<PTRNCL_CONNECTION_INFO>(hdl); cn != nullptr; cn = cn->next)
        out.push_back(cn);
    return out;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace trncltest
