// The cluster command as an administrator meets it: what it prints and the exit code, for
// command lines, program names, users and configurations, in a sandbox install tree.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cs_run.h"
#include "testfile.h"
#include "testproc.h"
#include "testtree.h"

namespace fs = std::filesystem;

namespace {

const std::string kInst = "/opt/vek/kestravion";
const std::string kBin = "/tmp/clbin";

const std::string kUsage =
    "\n"
    "Usage: moxcl -s [-a] [-h <hostname>]                          : start\n"
    "       moxcl -t [-a] [-h <hostname>] [-w <timeout>]           : stop\n"
    "             [--apito <timeout>]\n"
    "       moxcl -r [-a] [-h <hostname>] [-w <timeout>]           : restart\n"
    "             [--apito <timeout>]\n"
    "       moxcl --suspend [--force] [-w <timeout>]               : suspend\n"
    "             [--apito <timeout>]\n"
    "       moxcl --resume                                         : resume\n"
    "\n";

void write_conf(bool placeholder) {
    testfile::write_file(kInst + "/etc/mox.conf",
                         std::string("<?xml version=\"1.0\"?>\n<root>") +
                             (placeholder ? "<dummyconf>1</dummyconf>" : "") +
                             "<cluster><name>c</name><api><port>29001</port></api>"
                             "<trns><port>29002</port></trns></cluster>"
                             "<server name=\"node1\"><priority>0</priority></server></root>\n");
}

using Outcome = testproc::Output;

// Runs the command under `name` (a link to the built program) as `uid`.
Outcome run(const std::string& name, const std::vector<std::string>& args, uid_t uid = 0) {
    std::vector<std::string> argv{kBin + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    return testproc::run_output(argv, uid);
}

class ClusterCommand : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testtree::install_policies(kInst);
        fs::create_directories(kInst + "/bin");
        fs::create_directories(kInst + "/work");
        fs::create_directories(kInst + "/log");
        fs::create_directories(kBin);
        const std::string built = std::string(std::getenv("MOX_BUILD_DIR")) + "/bin/moxcl";
        for (const char* name : {"moxcl", "MOXCL", "foo", "moxdown", "moxstdn"}) {
            fs::remove(kBin + "/" + name);
            fs::create_symlink(built, kBin + "/" + name);
        }
        // The bin directory must be reachable for the uid check of another user.
        fs::permissions(kBin, fs::perms::all);
        ASSERT_EQ(sethostname("node1", 5), 0);
        write_conf(false);
    }
};

TEST_F(ClusterCommand, CommandLines) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        int exit;
    };
    const Case cases[] = {
        {"moxcl", {}, "Invalid option.\n" + kUsage, 16},
        {"moxcl", {"--return"}, "Command succeeded.\n", 0},
        {"moxcl", {"-t", "-w", "abc"}, "Specify a correct number.\n" + kUsage, 18},
        {"moxcl",
         {"--suspend", "--apito", "0"},
         "Specify a number in a valid range.\n" + kUsage,
         17},
        {"moxcl",
         {"--suspend", "--apito", "86401"},
         "Specify a number in a valid range.\n" + kUsage,
         17},
        {"moxcl", {"-s", "-w", "10"}, "Invalid option.\n" + kUsage, 16},
        {"moxcl", {"-r", "-p", "1"}, "Invalid option.\n" + kUsage, 16},
        {"moxcl", {"--return", "-a"}, "Invalid option.\n" + kUsage, 16},
        {"moxcl", {"--status", "--md"}, "Invalid option.\n" + kUsage, 16},
        {"moxcl", {"-h"}, "Invalid option.\n" + kUsage, 16},
        {"moxcl", {"-h", std::string(256, 'a'), "-s"}, "Invalid option.\n" + kUsage, 16},
        {"moxcl", {"--type", std::string(32, 'k'), "-s"}, "Invalid option.\n" + kUsage, 16},
        {"moxcl", {"--bogus"}, "Invalid option.\n" + kUsage, 16},
        {"MOXCL", {}, "Invalid option.\n\n\n", 16},
        {"MOXCL", {"--return"}, "Command succeeded.\n", 0},
        {"foo", {"-s"}, "Command name is invalid.\n", 254},
        {"moxdown",
         {"-a"},
         "Invalid option.\n\nUsage: moxdown [-r] [-h <hostname>]                           "
         "  : server shutdown\n\n",
         16},
        // Without a cluster on this server.
        {"moxcl",
         {"-t", "--shmstop"},
         "Performed stop processing to the stopped cluster daemon.\n",
         3},
        {"moxcl",
         {"--shutdown", "--shmstop"},
         "Performed stop processing to the stopped cluster daemon.\n",
         3},
        {"moxcl", {"--nodestat"}, "", 0},
        {"moxcl", {"--pmcheck"}, "Command succeeded.\n", 0},
        {"moxcl", {"--resume", "--local"}, "Invalid server status.\n", 32},
    };
    for (const Case& c : cases) {
        Outcome r = run(c.name, c.args);
        std::string line = c.name;
        for (const auto& a : c.args) line += " " + a.substr(0, 20);
        EXPECT_EQ(r.out, c.out) << line;
        EXPECT_EQ(r.exit, c.exit) << line;
    }
}

// The command lines other programs of the system run: each must parse, whatever the
// operation then finds on this lone server.
TEST_F(ClusterCommand, CallerCommandLinesParse) {
    const std::vector<std::vector<std::string>> lines = {
        {"moxcl", "-s", "-h", "node2", "--type", "apicl", "--pm", "--md"},
        {"moxcl", "--resume", "-h", "node2", "--type", "apicl"},
        {"moxcl", "-s", "-a", "--md", "--type", "apicl"},
        {"moxcl", "-t", "-a", "--md", "--type", "apicl"},
        {"moxcl", "-r", "--web", "--alert", "-h", "node2", "--type", "vuvadi"},
        {"moxcl", "-t", "--type", "monp", "--nochk"},
        {"moxdown", "--type", "monp", "--nochk"},
        {"moxdown", "-r", "--type", "monp", "--nochk"},
    };
    for (const auto& line : lines) {
        Outcome r = run(line[0], {line.begin() + 1, line.end()});
        EXPECT_EQ(r.out.find("Invalid option."), std::string::npos) << line[1] << r.out;
        EXPECT_TRUE(r.exit != 16 && r.exit != 17 && r.exit != 18) << line[1] << " " << r.exit;
    }
}

TEST_F(ClusterCommand, HelpRootAndPlaceholderConfiguration) {
    Outcome help = run("moxcl", {"--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_EQ(help.out.rfind(kUsage, 0), 0u);
    // Every option the command takes is in the help, the service switches last.
    EXPECT_NE(help.out.find("  --apito    change internal communication timeout.\n"
                            "  --status   each server's last requested cluster action.\n"
                            "  --web      the web manager (with -s or -t).\n"
                            "  --alert    the alert synchronisation (with -s or -t).\n"
                            "  --md       the mirror agent (with -s or -t).\n"
                            "  --force    suspend without checking the other servers first.\n\n"),
              std::string::npos);

    Outcome user = run("moxcl", {"-s"}, 65534);
    EXPECT_EQ(user.out, "Log in as root.\n");
    EXPECT_EQ(user.exit, 2);

    write_conf(true);
    Outcome start = run("moxcl", {"-s"});
    EXPECT_EQ(start.out,
              "No information about this server is found in the cluster configuration data.\n");
    EXPECT_EQ(start.exit, 144);
    Outcome boot = run("moxcl", {"-s", "--type", "init"});
    EXPECT_NE(boot.exit, 144);
    write_conf(false);
}

// A server that went down while its address stays in the neighbour cache takes a connect
// request and never answers: a listener whose accept queue is full does the same.
class SilentListener {
  public:
    explicit SilentListener(const std::string& addr, int port) {
        testproc::run({"ip", "addr", "add", addr + "/32", "dev", "lo"});
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
              listen(listener_, 0) == 0;
        for (int i = 0; i < 3; ++i) {
            fillers_.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            connect(fillers_.back(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        }
    }
    ~SilentListener() {
        for (int f : fillers_) close(f);
        close(listener_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    bool ok() const { return ok_; }

  private:
    int listener_ = -1;
    bool ok_ = false;
    std::vector<int> fillers_;
};

// The status and the stop of every server, with one server that never answers the
// connect (node2) and one whose transaction server is not running (node1, this one): the
// command ends normally after the connect time-outs, and each server gets its line.
TEST_F(ClusterCommand, ServerThatNeverAnswersTheConnectGetsItsLine) {
    const std::string pol = kInst + "/etc/policy/trncl.pol";
    const std::string shipped = testfile::read_file(pol);
    std::string quick = shipped;
    for (auto [from, to] :
         {std::pair{"<retry>1</retry><timeout>5</timeout>", "<retry>1</retry><timeout>1</timeout>"},
          std::pair{"<usedns>1</usedns>", "<usedns>0</usedns>"}}) {
        const size_t at = quick.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        quick.replace(at, std::string(from).size(), to);
    }
    testfile::write_file(pol, quick);
    testfile::write_file(kInst + "/etc/mox.conf",
                         "<?xml version=\"1.0\"?>\n<root><cluster><name>c</name>"
                         "<api><port>29001</port></api><trns><port>29002</port></trns>"
                         "</cluster><server name=\"node1\"><priority>0</priority><device id=\"0\">"
                         "<info>198.18.0.1/24</info></device></server>"
                         "<server name=\"node2\"><priority>1</priority><device id=\"0\">"
                         "<info>198.18.0.9/24</info></device></server></root>\n");
    SilentListener silent("198.18.0.9", 29002);
    ASSERT_TRUE(silent.ok());
    const std::string down =
        " : Could not connect to the data transfer server.\n"
        "               Check if the server has started up.\n";
    Outcome status = run("moxcl", {"--status"});
    EXPECT_EQ(status.out, "Status node1" + down + "Status node2" + down);
    EXPECT_EQ(status.exit, 12);
    // The stop connects for its status table first; its request then finds no cluster
    // in this sandbox, which is its answer.
    Outcome stop = run("moxcl", {"-t", "-a"});
    EXPECT_EQ(stop.exit, 5) << stop.out;
    testfile::write_file(pol, shipped);
    write_conf(false);
}

}  // namespace
