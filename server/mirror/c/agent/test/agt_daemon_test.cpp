// The agent daemon as its keeper runs it: the start signal to its parent, the pid file, a
// request served, refusals of a second start and of arguments, SIGTERM ignored, and the
// stop on SIGUSR1 that spares programs merely named like the agent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "mdfunc_segments.h"
#include "mdfunc_shm.h"
#include "mdfunc_world.h"
#include "testfile.h"
#include "testlogsink.h"
#include "testproc.h"
#include "testwait.h"

namespace {

std::atomic<int> g_started{0};
void on_started(int) {
    ++g_started;
}

std::string tool(const std::string& dir, const std::string& name) {
    const char* build = getenv("MOX_BUILD_DIR");
    return std::string(build ? build : ".") + "/" + dir + "/" + name;
}

TEST(AgentDaemon, StartServeRefuseStop) {
    mdworld::make_world();
    // Interconnects of both servers: the agent's client list is built from them.
    // A long read time-out: only the stop can end a silent connection within the test.
    std::string conf = mdworld::conf("<mdagent><servertimeout>60</servertimeout></mdagent>", "",
                                     "<api><port>29001</port><timeout>300</timeout></api>");
    for (const auto& [server, ip] : {std::pair{"node1", "198.18.8.1"}, {"node2", "198.18.8.2"}}) {
        const std::string open = std::string("<server name=\"") + server + "\">";
        conf.insert(conf.find(open) + open.size(),
                    std::string("<device id=\"0\"><info>") + ip + "</info></device>");
    }
    mdworld::use_conf(conf);
    const char* src = getenv("MOX_SOURCE_DIR");
    testfile::write_file(mdworld::kInst + "/messages/mdagent.msg.us",
                         testfile::read_file(std::string(src ? src : ".") +
                                             "/server/mirror/messages/mdagent.msg.us"));
    testlogsink::LogSink sink(mdworld::kInst);
    ASSERT_TRUE(sink.ok());
    mdsegments::publish_mirrors(
        {{.alias = "md1", .nmppath = "/dev/NMP1"}, {.alias = "md2", .nmppath = "/dev/NMP2"}});
    {
        // Neither mirror can be used (their traces say so), so the start state reads no CP
        // and no driver status: this world has no driver.
        const int id = shmget(SHMID_TRACE, 0, 0);
        auto* trace = static_cast<PG_SHM_NMP_TRACE*>(shmat(id, nullptr, 0));
        ASSERT_NE(trace, (void*)-1);
        trace->trace[0].nmp_run_status = 0;
        trace->trace[1].nmp_run_status = 0;
        shmdt(trace);
    }
    struct sigaction sa {};
    sa.sa_handler = on_started;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);

    const std::string agent = tool("bin", "moxmdagent");
    testproc::Spawned named({"/bin/bash", "-c", "exec -a moxmdagent /bin/sleep 600"});
    testproc::Spawned daemon({agent});
    ASSERT_TRUE(testwait::eventually([] { return g_started.load() == 1; }));
    const std::string pid_file = mdworld::kInst + "/tmp/mirror.pid";
    EXPECT_EQ(testfile::read_file(pid_file), "1 " + std::to_string(daemon.pid()) + "\n");

    const std::string client = tool("test-bin", "mdagt-client");
    auto ask = [&] {
        return testproc::run_output({client, "--result-size", "12", "127.0.0.1", "29031", "15"});
    };
    EXPECT_EQ(ask().out, "iDataSize 0 iStatus 0x0 bytes 12\n000000000000000000000000\n");

    const testproc::Output second = testproc::run_output({agent});
    EXPECT_EQ(second.exit, 255);
    EXPECT_EQ(second.out, "Agent is running, can not start another agent daemon!\n");
    const testproc::Output with_arg = testproc::run_output({agent, "x"});
    EXPECT_EQ(with_arg.exit, 255);
    EXPECT_EQ(with_arg.out, "Agent should run without any parameter!\n");

    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(ask().exit, 0);  // still serving

    // A requester that has sent nothing yet: its serving process waits for it. Its own
    // "IP:" line, not the earlier requesters', tells that it was taken from the backlog (a
    // connection still there when the agent stops is reset).
    const int seen = sink.count("IP:127.0.0.1");
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(29031);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(testwait::eventually([&] { return sink.count("IP:127.0.0.1") > seen; }));

    ASSERT_EQ(kill(daemon.pid(), SIGUSR1), 0);
    EXPECT_EQ(testproc::reap_within(daemon.pid(), std::chrono::seconds(30)), 0);
    daemon.wait();
    EXPECT_FALSE(std::filesystem::exists(pid_file));
    timeval tv{30, 0};
    setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    EXPECT_EQ(recv(silent, &byte, 1, 0), 0) << "the stop left a serving process";
    close(silent);
    EXPECT_EQ(kill(named.pid(), 0), 0) << "a program only named like the agent was stopped";
    EXPECT_TRUE(testwait::eventually([&] {
        return sink.count("Agent is running.") >= 1 && sink.count("md2") >= 1 &&
               sink.count("Agent stop success.") == 1 && sink.events().size() >= 4 &&
               sink.count("Agent server time out <60>") == 1;
    })) << testing::PrintToString(sink.lines());
    const std::vector<int> events = sink.events();
    for (const int id : {1, 2, 3, 5})
        EXPECT_NE(std::find(events.begin(), events.end(), id), events.end()) << "event " << id;
    sa.sa_handler = SIG_DFL;
    sigaction(SIGUSR1, &sa, nullptr);
}

}  // namespace
