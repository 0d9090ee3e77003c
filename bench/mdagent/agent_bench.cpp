// The mirror agent's request round trip (connect, the agent's double fork, read, gate,
// handler, answer, close) for request 69 from 127.0.0.1: p50/p99 of 1,000 sequential
// requests and the requests per second of 8 clients for 5 s; against the same exchange
// (92 bytes asked, 12 answered, one connection each) with a plain TCP server thread, and
// one run of moxping. Then DmMirrorStatus as a status command asks it: the connector's
// ping and connection and the agent's answer, for each server (here one agent answers for
// both, over loopback; without a driver md1 is unusable, so each agent answers that, and
// the status words are gray). Then the agent's resident size.
// Writes its own install tree and segments: run it only inside a sandbox
// (bench/mdagent/run.sh).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agt_proto.h"
#include "ic_api.h"
#include "mdadmn.h"
#include "mdfunc_segments.h"
#include "mdfunc_world.h"
#include "testlogsink.h"
#include "testproc.h"
#include "testwait.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kAgentPort = 29031;
constexpr int kPlainPort = 29032;
constexpr int kSequential = 1000;
constexpr int kClients = 8;
constexpr auto kLoadTime = std::chrono::seconds(5);

std::atomic<int> g_started{0};
void on_started(int) {
    ++g_started;
}

std::vector<uint8_t> request69() {
    std::vector<uint8_t> b(sizeof(AGENT_REQUEST_NMP_INDEX), 0);
    auto* r = reinterpret_cast<AGENT_REQUEST_NMP_INDEX*>(b.data());
    std::memcpy(r->header.header, AGT_MARK, sizeof AGT_MARK);
    r->header.iDataSize = static_cast<int32_t>(htonl(sizeof *r));
    r->header.iResultSize = static_cast<int32_t>(htonl(12));
    r->header.iRequest = static_cast<int32_t>(htonl(69));
    std::snprintf(r->header.LocalFuncName, sizeof r->header.LocalFuncName, "%s",
                  "agentCmdGetNmpOkStatus");
    return b;
}

// One connection: the request sent, the whole answer read; false on any failure.
bool exchange(int port, const std::vector<uint8_t>& req) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
              send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    uint8_t answer[12];
    size_t got = 0;
    while (ok && got < sizeof answer) {
        const ssize_t n = recv(fd, answer + got, sizeof answer - got, 0);
        if (n <= 0) ok = false;
        got += n > 0 ? static_cast<size_t>(n) : 0;
    }
    close(fd);
    return ok;
}

// A server that answers 12 bytes to every 92-byte request, one connection at a time.
void plain_server(int listen_fd, const std::atomic<bool>& stop) {
    while (!stop) {
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        uint8_t buf[sizeof(AGENT_REQUEST_NMP_INDEX)];
        size_t got = 0;
        while (got < sizeof buf) {
            const ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        uint8_t answer[12] = {};
        send(fd, answer, sizeof answer, MSG_NOSIGNAL);
        close(fd);
    }
}

void report(const char* what, int port, const std::vector<uint8_t>& req) {
    std::vector<double> us;
    us.reserve(kSequential);
    for (int i = 0; i < kSequential; ++i) {
        const auto t0 = Clock::now();
        if (!exchange(port, req)) {
            std::printf("%s: request %d failed\n", what, i);
            return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    std::atomic<long> done{0};
    const auto end = Clock::now() + kLoadTime;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&] {
            while (Clock::now() < end)
                if (exchange(port, req)) ++done;
        });
    for (auto& t : clients) t.join();
    std::printf("%-28s p50 %8.1f us  p99 %8.1f us  %8.0f requests/s with %d clients\n", what,
                us[us.size() / 2], us[us.size() * 99 / 100],
                static_cast<double>(done) / std::chrono::duration<double>(kLoadTime).count(),
                kClients);
}

void report_status() {
    int code = 0;
    if (!DmStart(MDFUNC_MODULE_MDADMN, &code) || ic_api_init() != 0) {
        std::printf("DmMirrorStatus: the library did not open (0x%x)\n",
                    static_cast<unsigned>(code));
        return;
    }
    constexpr int kCalls = 200;
    std::vector<double> ms;
    ms.reserve(kCalls);
    DM_MIRROR_STATUSINFO st{};
    for (int i = 0; i < kCalls; ++i) {
        const auto t0 = Clock::now();
        if (!DmMirrorStatus("md1", &st, &code)) {
            std::printf("DmMirrorStatus: call %d failed (0x%x)\n", i, static_cast<unsigned>(code));
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        // The words show whether both sides answered (gray: a side that did not).
        std::printf("%-28s p50 %8.2f ms  p99 %8.2f ms  (%zu calls; status 0x%x, colours %d/%d)\n",
                    "DmMirrorStatus md1", ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.size(),
                    static_cast<unsigned>(st.mirrorstatus), st.pgMirrorStatus[0].color,
                    st.pgMirrorStatus[1].color);
    }
    ic_api_term();
    DmStop(&code);
}

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            break;
        }
    }
    return value;
}

}  // namespace

int main() {
    const char* build = std::getenv("MOX_BUILD_DIR");
    const std::string bin = std::string(build != nullptr ? build : ".") + "/bin/";
    mdworld::make_world();
    // One interconnect over device 0, for the status call's connector.
    std::string conf = mdworld::conf(
        "<heartbeat><types name=\"lanhb\"/><lanhb name=\"lanhb1\"><priority>0</priority>"
        "<device>0</device></lanhb></heartbeat>",
        "", "<api><port>29001</port><timeout>10</timeout></api>");
    // Both servers at the loopback address: the one agent answers the status requests that
    // DmMirrorStatus sends to each.
    for (const auto& [server, ip] : {std::pair{"node1", "127.0.0.1"}, {"node2", "127.0.0.1"}}) {
        const std::string open = std::string("<server name=\"") + server + "\">";
        conf.insert(conf.find(open) + open.size(),
                    std::string("<device id=\"0\"><info>") + ip + "</info></device>");
    }
    mdworld::use_conf(conf);
    // No driver here: neither mirror counts as usable, so the start touches no partition.
    mdsegments::publish_mirrors({{.alias = "md1", .nmppath = "/dev/NMP1", .run_status = 0},
                                 {.alias = "md2", .nmppath = "/dev/NMP2", .run_status = 0}});
    // The connector pings a server with the installed moxping before it connects.
    std::filesystem::create_directories(mdworld::kInst + "/bin");
    std::filesystem::copy_file(bin + "moxping", mdworld::kInst + "/bin/moxping",
                               std::filesystem::copy_options::overwrite_existing);
    // The node-manager segment with both servers up: the status call asks only agents of
    // servers that are up.
    const std::string rcprobe = std::string(build != nullptr ? build : ".") + "/test-bin/rcprobe";
    if (testproc::run({rcprobe, "nm-up"}) != 0) {
        std::printf("no node-manager segment (rcprobe)\n");
        return 1;
    }
    // The agent's log lines go to an event daemon: this sink stands in for it.
    testlogsink::LogSink sink(mdworld::kInst);
    struct sigaction sa {};
    sa.sa_handler = on_started;
    sigaction(SIGUSR1, &sa, nullptr);
    testproc::Spawned agent({bin + "moxmdagent"});
    if (!testwait::eventually([] { return g_started.load() == 1; })) {
        std::printf("the agent did not start\n");
        for (const std::string& line : sink.lines()) std::printf("  %s\n", line.c_str());
        return 1;
    }
    const std::vector<uint8_t> req = request69();
    report("agent request 69", kAgentPort, req);

    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kPlainPort);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(lfd, 64) != 0) {
        std::printf("plain server: %s\n", std::strerror(errno));
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread server(plain_server, lfd, std::cref(stop));
    report("plain TCP, same sizes", kPlainPort, req);
    stop = true;
    shutdown(lfd, SHUT_RDWR);
    exchange(kPlainPort, req);
    server.join();
    close(lfd);

    const auto t0 = Clock::now();
    const testproc::Output ping = testproc::run_output({bin + "moxping", "-c", "1", "127.0.0.1"});
    std::printf("%-28s %8.1f ms (exit %d)\n", "one moxping run",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), ping.exit);
    report_status();
    std::printf("%-28s %8ld KB\n", "agent resident size", rss_kb(agent.pid()));
    kill(agent.pid(), SIGUSR1);
    testproc::reap_within(agent.pid(), std::chrono::seconds(30));
    return 0;
}
