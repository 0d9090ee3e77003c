// An install tree with the policies and the configuration the library reads, addresses on
// the sandbox's loopback, and the stand-in transaction server run as a child process.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventc.h"
#include "moxtrncl.h"
#include "testfile.h"
#include "testproc.h"
#include "testtree.h"
#include "testwait.h"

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

// Four servers (the last without addresses) and LAN heartbeats that reorder their devices.
inline const char* kServers = R"(
<server name="n1"><priority>0</priority>
  <device id="0"><info>198.18.1.1/24</info></device>
  <device id="1"><info>198.18.2.1</info></device>
  <device id="2"><info>198.18.3.1</info></device>
  <device id="100"><info>198.18.9.1</info></device>
</server>
<server name="n2"><priority>1</priority>
  <device id="100"><info>198.18.9.2</info></device>
  <device id="101"><info>198.18.9.12</info></device>
</server>
<server name="n3"><priority>2</priority>
  <device id="0"><info>198.18.1.3</info></device>
  <device id="1"><info>198.18.2.3</info></device>
  <device id="2"><info>198.18.3.3</info></device>
  <device id="4"><info>198.18.5.3</info></device>
</server>
<server name="n4"><priority>3</priority></server>
)";

inline const char* kLanHeartbeats = R"(
<heartbeat>
  <lanhb name="lan1"><device>0</device><priority>2</priority></lanhb>
  <lanhb name="lan2"><device>1</device><priority>0</priority></lanhb>
  <lanhb name="lan3"><device>2</device><priority>1</priority></lanhb>
</heartbeat>
)";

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

// The real transaction server moxtrnsv, run from the build tree against the install tree
// (the shipped policies, with trnsv_inner as its transaction-server settings and the
// configuration write_tree wrote). Stopped by its stop signal when destroyed.
class RealServer {
  public:
    RealServer(int port, const std::string& trnsv_inner, int send = 65536) {
        const std::string src = std::getenv("MOX_SOURCE_DIR");
        // The shipped policies, but the client's settings the test wrote.
        for (const auto& e : std::filesystem::directory_iterator(src + "/etc/policy")) {
            if (e.path().filename() == "trncl.pol" || !e.is_regular_file()) continue;
            std::filesystem::copy_file(
                e.path(), std::filesystem::path(kInstPath + "/etc/policy") / e.path().filename(),
                std::filesystem::copy_options::overwrite_existing);
        }
        std::ifstream in(src + "/etc/policy/trnsv.pol");
        std::string pol((std::istreambuf_iterator<char>(in)), {});
        auto replace = [&pol](const std::string& from, const std::string& to) {
            if (auto at = pol.find(from); at != std::string::npos) pol.replace(at, from.size(), to);
        };
        // The test's scripts in place of the shipped ones.
        if (trnsv_inner.find("<transfile>") != std::string::npos) {
            if (auto from = pol.find("<transfile>"), to = pol.find("</transfile>");
                from != std::string::npos && to != std::string::npos && to > from)
                pol.erase(from, to + std::strlen("</transfile>") - from);
        }
        // The test's commands in place of the shipped ones.
        if (auto from = pol.find("<execcmd>"), to = pol.find("</execcmd>");
            from != std::string::npos && to != std::string::npos && to > from)
            pol.replace(from, to + std::strlen("</execcmd>") - from, trnsv_inner);
        replace("<send>65536</send>", "<send>" + std::to_string(send) + "</send>");
        write_file("etc/policy/trnsv.pol", pol);
        for (const char* dir : {"bin", "log", "tmp", "work"})
            std::filesystem::create_directories(kInstPath + "/" + dir);
        // Its log goes to the event daemon, run in its debug form (no readiness signal to
        // this test).
        std::filesystem::remove(kInstPath + EVENTC_SOCKPATH);  // a stopped daemon's
        event_ = start("moxevent", "--DEBUG");
        ready_ = testwait::eventually(
            [] { return std::filesystem::exists(kInstPath + EVENTC_SOCKPATH); });
        trnsv_ = start("moxtrnsv", "--GDB");
        ready_ = ready_ && testwait::eventually([&] {
                     int s = socket(AF_INET, SOCK_STREAM, 0);
                     sockaddr_in sa{};
                     sa.sin_family = AF_INET;
                     sa.sin_port = htons(static_cast<uint16_t>(port));
                     sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                     const bool up = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
                     close(s);
                     return up || waitpid(trnsv_, nullptr, WNOHANG) != 0;
                 }) &&
                 waitpid(trnsv_, nullptr, WNOHANG) == 0;
    }
    ~RealServer() {
        for (pid_t pid : {trnsv_, event_}) {
            if (pid <= 0) continue;
            kill(pid, SIGUSR1);
            testproc::reap_within(pid, std::chrono::seconds(10));
            // A daemon killed at the deadline leaves its forked workers behind; they would
            // hold the port and the program file the next case installs.
            kill(-pid, SIGKILL);
        }
    }
    RealServer(const RealServer&) = delete;
    RealServer& operator=(const RealServer&) = delete;

    bool ready() const { return ready_; }

  private:
    // Runs the program of the build tree from the install tree's bin directory.
    static pid_t start(const std::string& name, const char* option) {
        const char* build = std::getenv("MOX_BUILD_DIR");
        const std::string path = kInstPath + "/bin/" + name;
        // Copied beside and renamed over: a program file that a process still runs cannot
        // be overwritten in place (ETXTBSY).
        const std::string fresh = path + ".new";
        std::filesystem::copy_file(std::string(build ? build : ".") + "/bin/" + name, fresh,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(fresh, path);
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            execl(path.c_str(), name.c_str(), option, static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }

    pid_t event_ = -1;
    pid_t trnsv_ = -1;
    bool ready_ = false;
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

// The library counts its time-outs in clock ticks, and a lower bound is checked in them:
// the tick and the steady clock drift apart by a few milliseconds a second under load.
inline clock_t ticks_now() {
    tms unused{};
    return times(&unused);
}
inline long ticks_per_second() {
    return sysconf(_SC_CLK_TCK);
}

}  // namespace trncltest
