// IO fencing inside the test sandbox: the ACPI call device played by the stand-in firmware,
// the IPMI device by the stand-in BMC, the servers' API by moxapisv_host on their loopback
// addresses, heartbeat processes that are copies of sleep at their configured paths, and the
// shutdown command by the recorder, proven in place before anything runs.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "acpi_standin.h"
#include "actctrl.h"
#include "actctrl_recorder.h"
#include "bmc_standin.h"
#include "moxipc.h"
#include "moxxml.h"
#include "shmnm.h"
#include "testfile.h"
#include "testlogsink.h"
#include "testproc.h"
#include "testtree.h"
#include "testwait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string inst = "/opt/vek/kestravion";
const std::string calls_log = "/tmp/fence-api-calls.log";
constexpr int kApiPort = 29311;
constexpr const char* kDsm =
    "\\_SB._DSM {0x43,0x56,0x12,0x45,0x8C,0xDD,0x32,0x45,0x8E,0xAA,0xED,0xE4,0x3A,0x9C,0xC6,0x3E} "
    "1 ";

std::string hostname() {
    char h[256] = "";
    gethostname(h, sizeof h - 1);
    return h;
}

std::string build_dir() {
    const char* b = std::getenv("MOX_BUILD_DIR");
    return b != nullptr ? b : ".";
}

// Own server (slots 1 and 10 fenced, slot 3 invalid), s2 online, s3 offline; one API
// interconnect each on its own loopback address.
std::string conf_text(const std::string& me) {
    auto server = [](const std::string& name, int pri, const std::string& addr,
                     const std::string& extra = "") {
        return "<server name=\"" + name + "\"><priority>" + std::to_string(pri) +
               "</priority><device id=\"0\"><info>" + addr + "</info></device>" + extra +
               "</server>";
    };
    return "<?xml version=\"1.0\"?>\n<root><cluster><event><method>0</method></event><api><port>" +
           std::to_string(kApiPort) +
           "</port><timeout>3</timeout></api><heartbeat><timeout>30000</timeout></"
           "heartbeat><trns><port>29002</port></trns></cluster>"
           "<heartbeat><types name=\"lanhb\"/><lanhb name=\"lanhb1\"><priority>1</priority>"
           "<device>0</device></lanhb></heartbeat>" +
           server(me, 0, "127.0.0.1",
                  "<iofencing><slot1>1</slot1><slot3>2</slot3><slot10>1</slot10></iofencing>") +
           server("s2", 1, "127.0.0.2") + server("s3", 2, "127.0.0.3") + "</root>\n";
}

int fast_timeout_calls() {
    int n = 0;
    for (const std::string& l : testfile::read_lines(calls_log)) n += l.rfind("77 ", 0) == 0;
    return n;
}

class FenceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        recorders_ok = actctrl_recorder::install(&have_sysrq);
        fs::create_directories(inst + "/work");
        fs::create_directories(inst + "/log");
        fs::create_directories(inst + "/tmp");
        testtree::install_policies(inst);
        testfile::write_file(inst + "/etc/mox.conf", conf_text(hostname()));
        // The semaphore's key file, the fencing command's program in a real install.
        testfile::write_file(inst + "/bin/moxiofencing", "", 0755);
        // A heartbeat type whose recorded process is some other program.
        testfile::write_file(inst + "/etc/policy/testhb.pol",
                             "<root><testhb><path>bin/moxtesthb</path></testhb></root>\n");
        for (const char* name : {"moxlanhb", "moxcomhb"}) {
            fs::copy_file("/bin/sleep", inst + "/bin/" + name,
                          fs::copy_options::overwrite_existing);
        }
        // The common segment held as a daemon holds it.
        ipc_ok = sem_create() == 0 && shmcm_create() == 0 && shmcm_attach() == 0;
        sink = new testlogsink::LogSink(inst);
        xml_ok = xmllib_init("rc") == 0 && xmllib_load_config() == 0;
        log_init("actctrl", &handle, 8, 0, nullptr);
    }
    static void TearDownTestSuite() {
        actctrl_term();
        log_term(handle);
        delete sink;
    }

    void SetUp() override {
        // Proof that nothing below can act on the host.
        ASSERT_TRUE(recorders_ok);
        ASSERT_EQ(actctrl_recorder::uncovered(), "");
        ASSERT_TRUE(ipc_ok);
        ASSERT_TRUE(xml_ok);
        ASSERT_TRUE(sink->ok());
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(firmware.ok());
        bmc.set_nodes({"/dev/ipmi0"});
        fs::remove(actctrl_recorder::actions);

        // The node-manager segment as the node manager lays it out, then the servers' states.
        auto up = testproc::run_in(build_dir() + "/test-bin", "moxapicl_cli", {"nm-up"});
        ASSERT_EQ(up.exit, 0) << up.out;
        ASSERT_EQ(shmnm_attach(), 0);
        ASSERT_EQ(shmnm_setnodestat(hostname().c_str(), 1), 0);
        ASSERT_EQ(shmnm_setnodestat("s2", 1), 0);
        ASSERT_EQ(shmnm_setnodestat("s3", 2), 0);
        ASSERT_EQ(shmnm_addhbrsc("comhb", "comhb1", 2), 0);
        ASSERT_EQ(shmnm_addhbrsc("testhb", "testhb1", 3), 0);

        testfile::write_file("/tmp/fence-api.script",
                             "11 0 names " + hostname() + " s2 s3\n77 0\n");
        fs::remove(calls_log);
        api = std::make_unique<testproc::Spawned>(
            std::vector<std::string>{build_dir() + "/test-bin/moxapisv_host", "--script",
                                     "/tmp/fence-api.script", "--port", std::to_string(kApiPort),
                                     "--calls", calls_log},
            1);
        ASSERT_TRUE(api->started());
        char ready[6] = "";
        ASSERT_EQ(read(api->output(), ready, 5), 5);
        ASSERT_STREQ(ready, "ready");
        sink->clear();
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& l : sink->lines()) std::fprintf(stderr, "log: %s\n", l.c_str());
        }
        api.reset();
        shmnm_delete();
    }

    static inline bool recorders_ok = false;
    static inline bool have_sysrq = false;
    static inline bool ipc_ok = false;
    static inline bool xml_ok = false;
    static inline LOGLIB_OBJ* handle = nullptr;
    static inline testlogsink::LogSink* sink = nullptr;
    bmc_standin::AcpiFirmware firmware;
    bmc_standin::StandIn bmc;
    std::unique_ptr<testproc::Spawned> api;
};

bool ended(pid_t pid, int* status) {
    return testwait::eventually([&] { return waitpid(pid, status, WNOHANG) == pid; }, 20s);
}

TEST_F(FenceTest, FencesStopsHeartbeatsNotifiesAndHaltsTwelveSecondsAfterTheDeviceOpened) {
    const std::string me = hostname();
    // lanhb ends on SIGUSR1, comhb ignores it and must be killed, testhb is another program.
    testproc::Spawned lanhb({inst + "/bin/moxlanhb", "60"});
    testproc::Spawned comhb({"/bin/sh", "-c", "trap '' USR1; exec " + inst + "/bin/moxcomhb 60"});
    testproc::Spawned other({"/bin/sleep", "60"});
    auto runs = [](pid_t pid, const std::string& program) {
        return testwait::eventually([&] {
            std::error_code ec;
            return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program;
        });
    };
    ASSERT_TRUE(runs(lanhb.pid(), inst + "/bin/moxlanhb"));
    ASSERT_TRUE(runs(comhb.pid(), inst + "/bin/moxcomhb"));
    ASSERT_EQ(shmnm_setpinfo("lanhb", lanhb.pid()), 0);
    ASSERT_EQ(shmnm_setpinfo("comhb", comhb.pid()), 0);
    ASSERT_EQ(shmnm_setpinfo("testhb", other.pid()), 0);
    shmcm_setaction(0, "none", "none");

    // A fencing answer without numbers sets no bits: success.
    firmware.script("{}");
    const auto opened = std::chrono::steady_clock::now();
    EXPECT_EQ(actctrl_main(handle, "rc", 0x2000012), 0);

    // The fencing call names slots 1 and 10, then the NMI follows the watchdog hand-over.
    ASSERT_TRUE(firmware.wait_calls(2));
    const std::vector<std::string> calls = firmware.calls();
    EXPECT_EQ(calls[0], std::string(kDsm) + "1 [0x01,0x02]");
    EXPECT_EQ(calls[1], std::string(kDsm) + "2 [0]");
    EXPECT_EQ(sink->count("invalid param.(val=2)"), 1);
    ASSERT_FALSE(bmc.requests().empty());
    const bmc_standin::Request& wdt = bmc.requests().back();
    EXPECT_EQ(wdt.netfn, 0x06);
    EXPECT_EQ(wdt.cmd, 0x24);
    EXPECT_EQ(wdt.data, (std::vector<uint8_t>{4, 0x20, 0, 0x3E, 0, 0}));

    // Heartbeats: the node manager is told, ours are stopped, the stranger is left alone.
    int code = 0;
    char acttype[32] = {}, requester[32] = {};
    ASSERT_EQ(shmcm_getaction(&code, acttype, requester), 0);
    EXPECT_EQ(code, 0x2000012);
    EXPECT_STREQ(acttype, "nm");
    EXPECT_STREQ(requester, "rc");
    int status = 0;
    ASSERT_TRUE(ended(lanhb.pid(), &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1);
    ASSERT_TRUE(ended(comhb.pid(), &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(waitpid(other.pid(), &status, WNOHANG), 0);
    pid_t pid = -1;
    EXPECT_EQ(shmnm_getpinfo("lanhb", &pid), 0);
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(shmnm_getpinfo("testhb", &pid), 0);
    EXPECT_EQ(pid, other.pid());

    // Fast time-out notices to the online servers, this one included, never to s3.
    EXPECT_EQ(fast_timeout_calls(), 2);
    EXPECT_EQ(sink->count("apiclw_fast_timeout(svr[0]=" + me + ") succeed."), 1);
    EXPECT_EQ(sink->count("apiclw_fast_timeout(svr[1]=s2) succeed."), 1);
    EXPECT_EQ(sink->count("svr[2]=s3"), 0);

    // The self-halt, 12 seconds after the device opened, whatever followed.
    ASSERT_TRUE(testwait::eventually(
        [] { return testfile::read_file(actctrl_recorder::actions) == "shutdown -h now\n"; }, 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 11s);
    EXPECT_EQ(sink->count("Wait Time(12 s) Expired."), 1);
    // The timer thread logs once more after the halt, before the log may close.
    EXPECT_TRUE(sink->wait_line("actctrl_halt() excuted."));
}

TEST_F(FenceTest, RefusalsHandTheHaltToThePmAndASecondFencerWaitsForTheSemaphore) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        const char* logged;
        size_t calls;
    };
    const Case cases[] = {
        {"fencing bit 1", {"{0x2}"}, "Some IOFencing failed.(ret={0x2}) next action", 1},
        {"nmi bit 0", {"{0x0}", "[0x1,0x0,0x0]"}, "NMI failed.(ret=[0x1,0x0,0x0]) next action", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        firmware.clear();
        for (const std::string& a : c.answers) firmware.script(a);
        shmcm_setaction(0, "none", "none");
        while (sem_wait_pmnotice(0) == 0) {
        }
        EXPECT_EQ(actctrl_main(handle, "rc", 0x2000012), 99);
        EXPECT_EQ(firmware.calls().size(), c.calls);
        EXPECT_TRUE(sink->wait_line(c.logged));
        int code = 0;
        char acttype[32] = {}, requester[32] = {};
        ASSERT_EQ(shmcm_getaction(&code, acttype, requester), 0);
        EXPECT_EQ(code, 0x2000002);
        EXPECT_STREQ(acttype, "all");
        EXPECT_EQ(sem_wait_pmnotice(0), 0);
    }

    // A second fencer waits while another process holds the semaphore, until it dies.
    firmware.clear();
    sink->clear();
    const key_t key = ftok((inst + "/bin/moxiofencing").c_str(), 108);
    const int semid = semget(key, 1, 0);
    ASSERT_GE(semid, 0);
    semid_ds ds{};
    ASSERT_EQ(semctl(semid, 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        sembuf down{0, -1, SEM_UNDO};
        if (semop(semid, &down, 1) == 0) (void)!write(held[1], "h", 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    close(held[0]);
    close(held[1]);

    auto second =
        std::async(std::launch::async, [] { return actctrl_main(handle, "rc", 0x2000012); });
    EXPECT_TRUE(sink->wait_line("actctrl_fencing_semaphore(semid="));  // it has the id...
    EXPECT_EQ(second.wait_for(500ms), std::future_status::timeout);
    EXPECT_TRUE(firmware.calls().empty());  // ...and waits before the fencing call
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(second.get(), 0);
    EXPECT_EQ(firmware.calls().size(), 2u);
    // Every self-halt timer runs out, whatever its fencing did (and logs after its halt).
    EXPECT_TRUE(testwait::eventually(
        [] {
            return testfile::read_file(actctrl_recorder::actions) ==
                       "shutdown -h now\nshutdown -h now\nshutdown -h now\n" &&
                   sink->count("actctrl_halt() excuted.") == 3;
        },
        30s));
}

}  // namespace
