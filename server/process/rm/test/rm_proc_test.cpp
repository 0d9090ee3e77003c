// Process helpers of the resource monitor for processes it did not start (resident
// monitor programs, agents): the guarded signaller, the core dump, the search by path,
// and the recovery script's time-out.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "rm.h"
#include "rm_test_tree.h"
#include "testwait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kBin = rmtest::kInstall + "/bin/";

// A copy of sleep under `name` in the install tree, started as a process we do not wait
// for ourselves: a reaper takes its status at once, as its real parent would.
class Foreign {
  public:
    Foreign(const std::string& name, bool ignore_usr1) : path_(kBin + name) {
        fs::create_directories(kBin);
        fs::copy_file("/bin/sleep", path_, fs::copy_options::overwrite_existing);
        pid_ = fork();
        if (pid_ == 0) {
            rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);  // SIGSEGV must never leave a core of the host's
            if (ignore_usr1) signal(SIGUSR1, SIG_IGN);
            execl(path_.c_str(), name.c_str(), "60", nullptr);
            _exit(127);
        }
        reaper_ = std::thread([pid = pid_] { waitpid(pid, nullptr, 0); });
        testwait::eventually([&] { return exe() == path_; }, 10s);
    }
    ~Foreign() {
        kill(pid_, SIGKILL);
        reaper_.join();
    }
    pid_t pid() const { return pid_; }
    const std::string& path() const { return path_; }
    std::string exe() const {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec).string();
    }
    bool gone() const { return kill(pid_, 0) != 0; }

  private:
    std::string path_;
    pid_t pid_ = -1;
    std::thread reaper_;
};

class ProcHelpers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        rmtest::install(
            "<cluster><bootwait>0</bootwait></cluster><server name=\"s1\"><priority>0</priority>"
            "</server><monitor><genw name=\"slowrec\"><emergency><preaction><path>slow.sh</path>"
            "<timeout>1</timeout></preaction></emergency></genw></monitor>");
    }
    void SetUp() override { rmtest::open_config(); }
    void TearDown() override { rmtest::close_config(); }
};

TEST_F(ProcHelpers, SigprocEndsOnlyTheTypesProgramWithKillAfterItsWait) {
    struct Case {
        const char* name;
        const char* program;
        bool ignore_usr1;
        bool ended;
    } cases[] = {
        {"ends on SIGUSR1", "moxtsig", false, true},
        {"ignores SIGUSR1: SIGKILL", "mox_tsig", true, true},
        {"another program is spared", "moxother", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Foreign p(c.program, c.ignore_usr1);
        const auto t0 = std::chrono::steady_clock::now();
        rm_sigproc_nochild("tsig", p.pid(), SIGUSR1, 1, 1);
        EXPECT_TRUE(testwait::eventually([&] { return p.gone(); }, 2s) == c.ended);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    }
    rm_sigproc_nochild("tsig", 1, SIGUSR1, 1, 1);  // pid 1 is never signalled
    EXPECT_EQ(kill(1, 0), 0);
}

TEST_F(ProcHelpers, SigprocDumpMovesTheProgramsCoreIntoTheDirectory) {
    const std::string dir = "/tmp/dumpdir";
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        Foreign p("moxtsig", false);
        const std::string core = kBin + "core." + std::to_string(p.pid());
        rm_sigproc_dump("tsig", p.pid(), 3, "");  // no directory: nothing happens
        EXPECT_FALSE(p.gone());
        std::ofstream(core) << "core";  // as the program writes it on SIGSEGV
        rm_sigproc_dump("tsig", p.pid(), 3, dir.c_str());
        EXPECT_TRUE(testwait::eventually([&] { return p.gone(); }, 5s));
        EXPECT_FALSE(fs::exists(core));
        EXPECT_TRUE(fs::exists(dir + "/core." + std::to_string(p.pid())));
    }
    Foreign q("moxtsig", false);
    rm_sigproc_dump("tsig", q.pid(), 1, dir.c_str());  // no core appears: only a warning
    EXPECT_TRUE(testwait::eventually([&] { return q.gone(); }, 5s));
}

TEST_F(ProcHelpers, GetpidFindsAProgramByItsPathAlsoAfterItsFileWasReplaced) {
    Foreign p("moxagentx", false);
    EXPECT_EQ(rm_getpid(p.path().c_str()), p.pid());
    EXPECT_EQ(rm_getpid((kBin + "moxagent").c_str()), 0);  // a prefix is no match
    EXPECT_EQ(rm_getpid((kBin + "nothing").c_str()), 0);
    fs::remove(p.path());  // the link now reads "PATH (deleted)"
    EXPECT_EQ(rm_getpid(p.path().c_str()), p.pid());
}

TEST_F(ProcHelpers, RecoveryScriptPastItsTimeoutIsEnded) {
    const std::string script = rmtest::kInstall + "/scripts/monitor.s/slowrec/slow.sh";
    fs::create_directories(fs::path(script).parent_path());
    std::ofstream(script) << "#!/bin/sh\nexec sleep 60\n";
    fs::permissions(script, fs::perms::owner_all);
    auto mon = std::make_unique<RM_MON_INFO>();
    rm_strcopy(mon->rsc.sztype, sizeof mon->rsc.sztype, "genw");
    rm_strcopy(mon->rsc.szname, sizeof mon->rsc.szname, "slowrec");
    const auto t0 = std::chrono::steady_clock::now();
    rm_act_exec_script(mon.get());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    EXPECT_EQ(mon->rsc.nscript_cur, 1);  // counted like any run
    // Only the shell is ended; what it started is left, as for every script (here it
    // becomes our child: the test runs as its namespace's first process). Leftovers of
    // earlier tests go too.
    std::string kids;
    std::getline(std::ifstream("/proc/self/task/" + std::to_string(getpid()) + "/children"), kids);
    std::istringstream list(kids);
    for (std::string kid; list >> kid;) {
        std::string cmd;
        std::getline(std::ifstream("/proc/" + kid + "/cmdline"), cmd);
        EXPECT_NE(cmd.rfind("/bin/sh", 0), 0u) << "the shell still runs: " << cmd;
        kill(std::stoi(kid), SIGKILL);
        waitpid(std::stoi(kid), nullptr, 0);
    }
}

}  // namespace
