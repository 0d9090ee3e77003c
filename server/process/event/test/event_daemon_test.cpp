// moxevent as its parent and its senders see it: started by this test (which waits for
// the readiness SIGUSR1), fed raw records over the UNIX socket, judged by its files, its
// syslog entries, the programs it starts and its exit statuses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cs_child.h"
#include "event_spool.h"
#include "event_test_util.h"
#include "testproc.h"
#include "testtree.h"

using namespace evtest;
using namespace std::chrono_literals;

namespace {

const std::string kDaemon = kInst + "bin/moxevent";
const std::string kSocket = kInst + "tmp/sockevent";
const std::string kTrapOut = kInst + "bin/moxtrap.out";

std::string build_dir() {
    return std::getenv("MOX_BUILD_DIR");
}

void copy_file(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// The wire form: the integers the sender converts are in network order.
EVENTC_LOG_INFO to_wire(EVENTC_LOG_INFO rec) {
    const int dest = rec.dest;
    rec.dest = static_cast<int32_t>(htonl(static_cast<uint32_t>(rec.dest)));
    rec.pid = static_cast<int32_t>(htonl(static_cast<uint32_t>(rec.pid)));
    rec.tid = static_cast<int32_t>(htonl(static_cast<uint32_t>(rec.tid)));
    auto net = [](int32_t& v) { v = static_cast<int32_t>(htonl(static_cast<uint32_t>(v))); };
    switch (dest) {
        case EVENTC_REQ_LOCAL:
            net(rec.destinfo.local.loglevel);
            break;
        case EVENTC_REQ_SYSLOG:
        case EVENTC_REQ_ALERT:
            net(rec.destinfo.alert.eventid);
            net(rec.destinfo.alert.loglevel);
            break;
        case EVENTC_REQ_TERMINATE:
            break;
        default:
            net(rec.destinfo.init.loglevel);
            net(rec.destinfo.init.logsize);
            break;
    }
    return rec;
}

class Sender {
  public:
    Sender() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Sender() { ::close(fd_); }
    bool send(const EVENTC_LOG_INFO& rec) {
        EVENTC_LOG_INFO wire = to_wire(rec);
        return send_wire(&wire, sizeof wire);
    }
    // Bytes exactly as given, already in wire order.
    bool send_wire(const void* data, size_t size) {
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::strncpy(to.sun_path, kSocket.c_str(), sizeof to.sun_path - 1);
        return ::sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(size);
    }

  private:
    int fd_;
};

EVENTC_LOG_INFO event_record(int dest, const char* type, const char* cmdtype, int eventid,
                             int priority, const char* text) {
    EVENTC_LOG_INFO rec = record(dest, type, 5000, 5001);
    auto& alert = rec.destinfo.alert;
    std::strncpy(alert.cmdtype, cmdtype, sizeof alert.cmdtype - 1);
    std::strncpy(alert.srcsv, "node1", sizeof alert.srcsv - 1);
    alert.eventid = eventid;
    alert.loglevel = priority;
    std::memcpy(alert.date, "2026/01/02 03:04:05.678", sizeof alert.date);
    std::strncpy(alert.msg, text, sizeof alert.msg - 1);
    return rec;
}

// Runs `send` in a child process as the user nobody; true when all its sends went out.
template <typename F>
bool send_as_nobody(F send) {
    return testproc::in_child([&] {
               if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 99;
               Sender sender;
               return send(sender) ? 0 : 1;
           }).value == 0;
}

// Sends the records of a reproducer file one by one, as they stand.
bool send_records(Sender& sender, const std::string& name) {
    const std::string bytes = slurp(std::string(std::getenv("MOX_SOURCE_DIR")) +
                                    "/server/process/event/test/repro/" + name);
    if (bytes.empty() || bytes.size() % EVENTC_LOG_INFO_SIZE != 0) return false;
    for (size_t at = 0; at < bytes.size(); at += EVENTC_LOG_INFO_SIZE) {
        if (!sender.send_wire(bytes.data() + at, EVENTC_LOG_INFO_SIZE)) return false;
    }
    return true;
}

// Root's marker line shows that everything sent before it has been handled.
void root_marker(const char* type) {
    Sender root;
    ASSERT_TRUE(root.send(init_record(type, 4, 100000)));
    ASSERT_TRUE(root.send(line_record(type, 4, "I marker\n")));
    ASSERT_TRUE(eventually([&] {
        return slurp(kInst + "log/" + type + ".log.cur").find("I marker") != std::string::npos;
    }));
}

struct DaemonRun {
    int status;
    std::string err;
};

// Runs moxevent to its end (for the start-up refusals), optionally as another user.
DaemonRun run_daemon(std::optional<uid_t> as_user = std::nullopt) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return {-1, ""};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 2);
        if (as_user && (::setgid(*as_user) != 0 || ::setuid(*as_user) != 0)) ::_exit(99);
        ::execl(kDaemon.c_str(), kDaemon.c_str(), "--DEBUG", static_cast<char*>(nullptr));
        ::_exit(98);
    }
    ::close(pipefd[1]);
    std::string err;
    char buf[256];
    for (ssize_t got; (got = ::read(pipefd[0], buf, sizeof buf)) > 0;) err.append(buf, got);
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

class EventDaemon : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::filesystem::create_directories(kInst + "log");
        std::filesystem::create_directories(kInst + "perf");
        std::filesystem::create_directories(kInst + "tmp");
        std::filesystem::create_directories(kInst + "work");
        copy_file(build_dir() + "/bin/moxevent", kDaemon);
        copy_file(build_dir() + "/test-bin/mox-argv-probe", kInst + "bin/moxtrap");
        testtree::copy_source_policies(kInst);
        // Policies of the configuration library, where its own are not installed yet.
        const std::pair<const char*, const char*> base[] = {
            {"all.pol",
             "<root><all><charset>ASCII</charset><path>/opt/vek/kestravion</path></all></root>\n"},
            {"cluster.pol",
             "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>\n"},
            {"log.pol",
             "<root><log><log><level>4</level><size>1000000</size></log></log></root>\n"},
        };
        for (const auto& [name, text] : base) {
            if (!exists(kInst + "etc/policy/" + name))
                write_file(kInst + "etc/policy/" + name, text);
        }
        write_file(kInst + "messages/rc.msg.us", "ID = 12\nALTEXEC = logger %%MSG%% done\n");
        isolate_dev_log();
    }

    // A syslog receiver at /dev/log, in this sandbox's own mount namespace only: /dev
    // becomes a tmpfs holding the nodes the daemon needs and the receiver's socket.
    static void isolate_dev_log() {
        std::filesystem::create_directories("/tmp/realdev");
        ASSERT_EQ(::mount("/dev", "/tmp/realdev", nullptr, MS_BIND | MS_REC, nullptr), 0);
        ASSERT_EQ(::mount("mox-dev", "/dev", "tmpfs", 0, "mode=0755"), 0);
        for (const char* node : {"null", "zero", "urandom", "random"}) {
            std::string target = std::string("/dev/") + node;
            write_file(target, "");
            ASSERT_EQ(::mount((std::string("/tmp/realdev/") + node).c_str(), target.c_str(),
                              nullptr, MS_BIND, nullptr),
                      0);
        }
        syslog_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::strcpy(at.sun_path, "/dev/log");
        ASSERT_EQ(::bind(syslog_fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    }

    // Settings and options the daemon of a test starts with.
    virtual std::string mox_conf() const {
        return "<root><cluster><name>test</name></cluster></root>\n";
    }
    virtual std::vector<std::string> options() const { return {}; }

    void SetUp() override {
        write_file(kInst + "etc/mox.conf", mox_conf());
        // The readiness signal is taken with sigtimedwait, never by a handler.
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
        cs::ChildSpec spec;
        spec.path = kDaemon;
        spec.argv = {kDaemon};
        for (const auto& option : options()) spec.argv.push_back(option);
        int err = 0;
        auto child = cs::Child::start(spec, &err);
        ASSERT_TRUE(child) << "errno " << err;
        daemon_ = std::move(*child);
        siginfo_t info{};
        int sig = -1;
        std::optional<cs::ChildResult> ended;
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             sig != SIGUSR1 && !ended && std::chrono::steady_clock::now() < deadline;) {
            timespec slice{0, 100'000'000};
            sig = ::sigtimedwait(&usr1, &info, &slice);
            if (sig != SIGUSR1) ended = daemon_.poll();
        }
        ASSERT_EQ(sig, SIGUSR1) << "moxevent did not report readiness; exit status "
                                << (ended ? ended->value : -1);
        EXPECT_EQ(info.si_pid, daemon_.pid());
        // Let unprivileged senders reach the daemon, as the forged-record case needs.
        ::chmod(kSocket.c_str(), 0666);
    }

    void TearDown() override {
        if (daemon_.running()) {
            daemon_.kill(SIGUSR1);
            auto result = daemon_.wait(20s);
            EXPECT_EQ(result.end, cs::ChildEnd::exited);
            EXPECT_EQ(result.value, 0);
        }
    }

    static std::string next_syslog(std::chrono::seconds limit) {
        pollfd pfd{syslog_fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(limit.count() * 1000)) != 1) return "";
        char buf[2048];
        ssize_t got = ::recv(syslog_fd_, buf, sizeof buf, 0);
        return got > 0 ? std::string(buf, got) : "";
    }

    cs::Child daemon_;
    static inline int syslog_fd_ = -1;
};

TEST_F(EventDaemon, LinesOfSeveralWritersAllReachTheirFiles) {
    constexpr int writers = 4;
    constexpr int lines = 2000;
    const char* types[writers] = {"rc", "pm", "nm", "rm"};
    {
        Sender sender;
        for (const char* type : types) ASSERT_TRUE(sender.send(init_record(type, 4, 100000000)));
    }
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            Sender sender;
            for (int i = 0; i < lines; ++i) {
                std::string text =
                    "I " + std::string(types[w]) + " line " + std::to_string(i) + "\n";
                ASSERT_TRUE(sender.send(line_record(types[w], 4, text)));
                if (i % 100 == 0) {
                    ASSERT_TRUE(sender.send(line_record(types[w], 1, "E error\n")));
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const char* type : types) {
        const std::string path = kInst + "log/" + type + ".log.cur";
        const std::string last =
            "I " + std::string(type) + " line " + std::to_string(lines - 1) + "\n";
        ASSERT_TRUE(eventually([&] { return slurp(path).find(last) != std::string::npos; }))
            << path;
        const std::string log = slurp(path);
        EXPECT_EQ(count(log, " line "), static_cast<size_t>(lines)) << type;
        EXPECT_EQ(count(log, "***** START ["), 1u) << type;
        EXPECT_EQ(count(slurp(kInst + "log/" + type + ".err.cur"), "E error\n"),
                  static_cast<size_t>(lines / 100))
            << type;
    }
}

TEST_F(EventDaemon, RotationThroughTheDaemon) {
    Sender sender;
    ASSERT_TRUE(sender.send(init_record("rot", 4, 500)));
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(sender.send(line_record("rot", 4, "I twenty bytes line.\n")));
    ASSERT_TRUE(sender.send(line_record("rot", 4, "I the end\n")));
    ASSERT_TRUE(eventually(
        [] { return slurp(kInst + "log/rot.log.cur").find("the end") != std::string::npos; }));
    EXPECT_TRUE(exists(kInst + "log/rot.log.pre"));
    EXPECT_FALSE(exists(kInst + "log/rot.log.pre1"));  // the policy keeps 2 files
}

TEST_F(EventDaemon, SecondInstanceAndNonRootStartAreRefused) {
    DaemonRun second = run_daemon();
    EXPECT_EQ(second.status, 13);
    EXPECT_EQ(second.err, "event : already started. (ret=3)\n");
    DaemonRun nobody = run_daemon(65534);
    EXPECT_EQ(nobody.status, 10);
    EXPECT_EQ(nobody.err, "event : permission denied.\n");
}

TEST_F(EventDaemon, SyslogGetsTheTextNeverAsFormat) {
    Sender sender;
    while (!next_syslog(0s).empty()) {
    }
    ASSERT_TRUE(sender.send(event_record(EVENTC_REQ_SYSLOG, "rc", "", 1, 3, "disk %s%n%x full")));
    std::string entry = next_syslog(20s);
    // Facility 8 (user) with priority 3.
    EXPECT_EQ(entry.rfind("<11>", 0), 0u) << entry;
    EXPECT_NE(entry.find("kestravion"), std::string::npos) << entry;
    EXPECT_NE(entry.find("disk %s%n%x full"), std::string::npos) << entry;
}

TEST_F(EventDaemon, TrapDestinationGetsExactlyItsArguments) {
    std::filesystem::remove(kTrapOut);
    Sender sender;
    ASSERT_TRUE(sender.send(
        event_record(EVENTC_REQ_ALERT, "rc", "trap", 12, 3, "group 'g1' failed; $(x)")));
    ASSERT_TRUE(eventually([] { return slurp(kTrapOut).find("end\n") != std::string::npos; }));
    EXPECT_EQ(slurp(kTrapOut),
              "argc=14\nargv[0]=" + kInst +
                  "bin/moxtrap\nargv[1]=--event\nargv[2]=-t\nargv[3]=rc\n"
                  "argv[4]=-s\nargv[5]=node1\nargv[6]=-i\nargv[7]=12\nargv[8]=-l\nargv[9]=1\n"
                  "argv[10]=-d\nargv[11]=2026/01/02 03:04:05.678\nargv[12]=-m\n"
                  "argv[13]=group 'g1' failed; $(x)\nfds=\ncwd=/\nnondefault=\nblocked=\nend\n");
}

TEST_F(EventDaemon, ForgedRecordsFromUnprivilegedSenderDoNothing) {
    std::filesystem::remove(kTrapOut);
    ASSERT_TRUE(send_as_nobody([](Sender& sender) {
        return sender.send(init_record("../../x", 4, 1000)) &&
               sender.send(line_record("../../x", 4, "I climbed\n")) &&
               sender.send(init_record("evil", 4, 1000, 0, "/tmp/evil/")) &&
               sender.send(line_record("evil", 4, "I moved\n")) &&
               sender.send(event_record(EVENTC_REQ_ALERT, "rc", "../../x", 12, 3, "m")) &&
               sender.send(event_record(EVENTC_REQ_ALERT, "../../x", "trap", 12, 3, "m")) &&
               sender.send(event_record(EVENTC_REQ_ALERT, "rc", "altexec", 12, 3, "rm -rf /")) &&
               sender.send(line_record("marker", 4, "x\n"));
    }));
    // Everything sent before the marker has been handled once the counters show it.
    Sender root;
    ASSERT_TRUE(root.send(init_record("marker", 4, 1000)));
    ASSERT_TRUE(root.send(line_record("marker", 4, "I done\n")));
    ASSERT_TRUE(eventually(
        [] { return slurp(kInst + "log/marker.log.cur").find("I done") != std::string::npos; }));
    EXPECT_FALSE(exists(kInst + "x.log.cur"));
    EXPECT_FALSE(exists("/opt/vek/x.log.cur"));
    EXPECT_FALSE(exists("/tmp/evil"));
    EXPECT_FALSE(exists(kInst + "log/evil.log.cur"));  // the whole registration was refused
    EXPECT_FALSE(exists(kTrapOut));
    EXPECT_EQ(slurp(kInst + "log/marker.log.cur").find(" x\n"), std::string::npos);
}

TEST_F(EventDaemon, HugeRotationCountIsCutAndLoggingGoesOn) {
    // Registers "plain" (log type 7 with all name parts, 10 bytes, rotate 2147483647), then
    // two lines, the second past the size.
    ASSERT_TRUE(
        send_as_nobody([](Sender& s) { return send_records(s, "rotate-count-huge.records"); }));
    root_marker("marker-rotate");
    EXPECT_EQ(slurp(kInst + "log/plain.log.cur"), "x\n");
    EXPECT_TRUE(exists(kInst + "log/plain.log.pre"));
    // A second registration with its own huge count and enough lines to fill every copy.
    EVENTC_LOG_INFO init = init_record("many", 4, 1, 7);
    init.destinfo.init.rotate = 1000;
    Sender sender;
    ASSERT_TRUE(sender.send(init));
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(sender.send(line_record("many", 4, "I line\n")));
    ASSERT_TRUE(sender.send(line_record("many", 4, "I last\n")));
    ASSERT_TRUE(eventually([] { return slurp(kInst + "log/many") == "I last\n"; }));
    EXPECT_TRUE(exists(kInst + "log/many.pre97"));
    EXPECT_FALSE(exists(kInst + "log/many.pre98"));  // 99 files in all
}

// Only event destinations start anything for an unprivileged sender; every other policy
// names a program of the system (a daemon, "down", or the install path itself).
TEST_F(EventDaemon, UnprivilegedSenderStartsOnlyEventDestinations) {
    write_file(kInst + "messages/pm.msg.us", "ID = 7\nSEND = syslog, pager\nMSG = x\n");
    write_file(kInst + "etc/policy/pager.pol",
               "<root><pager><path>bin/moxpager</path></pager></root>\n");
    const std::set<std::string> allowed = {"alert", "mail", "trap", "pager"};
    std::vector<std::pair<std::string, std::string>> dests;  // policy name, its program
    for (const auto& entry : std::filesystem::directory_iterator(kInst + "etc/policy")) {
        const std::string name = entry.path().stem().string();
        const std::string text = slurp(entry.path());
        const size_t open = text.find("<path>", text.find("<" + name + ">"));
        std::string program;
        if (open != std::string::npos) {
            program = text.substr(open + 6, text.find("</path>", open) - open - 6);
        }
        if (program.rfind("bin/", 0) == 0 && program != "bin/moxevent") {
            copy_file(build_dir() + "/test-bin/mox-argv-probe", kInst + program);
            std::filesystem::remove(kInst + program + ".out");
        }
        dests.emplace_back(name, program);
    }
    ASSERT_GT(dests.size(), 10u);

    ASSERT_TRUE(send_as_nobody([&](Sender& s) {
        if (!send_records(s, "unprivileged-destination-moxdown.records")) return false;
        for (const auto& [name, program] : dests) {
            if (!s.send(event_record(EVENTC_REQ_ALERT, "rc", name.c_str(), 7, 3, "m")))
                return false;
        }
        return true;
    }));
    root_marker("marker-dest");
    for (const auto& [name, program] : dests) {
        if (program.rfind("bin/", 0) != 0 || program == "bin/moxevent") continue;
        const std::string out = kInst + program + ".out";
        if (allowed.count(name)) {
            EXPECT_TRUE(eventually([&] { return slurp(out).find("end\n") != std::string::npos; }))
                << name;
        } else {
            EXPECT_FALSE(exists(out)) << name;
        }
    }
    // Root keeps naming any policy.
    Sender root;
    ASSERT_TRUE(root.send(event_record(EVENTC_REQ_ALERT, "rc", "down", 7, 3, "m")));
    EXPECT_TRUE(eventually([] { return exists(kInst + "bin/moxdown.out"); }));
}

// A destination program whose start hangs (its file on a disk that does not answer) holds
// up that start only: the lines sent after it, more than the socket's queue holds, all
// reach their file meanwhile, and the program runs once the disk answers.
TEST_F(EventDaemon, ADestinationStartThatHangsHoldsNoLineBack) {
    const std::string backing = "/tmp/hung-backing";
    const std::string control = "/tmp/hung-control";
    const std::string mount = kInst + "hung";
    std::filesystem::create_directories(backing);
    std::filesystem::create_directories(mount);
    copy_file(build_dir() + "/test-bin/mox-argv-probe", backing + "/moxpager");
    // The fixture's /dev holds only what the daemon needs; the file system needs its device.
    write_file("/dev/fuse", "");
    ASSERT_EQ(::mount("/tmp/realdev/fuse", "/dev/fuse", nullptr, MS_BIND, nullptr), 0);
    cs::ChildSpec fs;
    fs.path = build_dir() + "/test-bin/hangfs";
    fs.argv = {fs.path, backing, mount, control};
    auto hangfs = cs::Child::start(fs);
    ASSERT_TRUE(hangfs);
    ASSERT_TRUE(eventually([&] {
        struct stat m {};
        struct stat parent {};
        return ::stat(mount.c_str(), &m) == 0 && ::stat(kInst.c_str(), &parent) == 0 &&
               m.st_dev != parent.st_dev;
    }));
    write_file(kInst + "etc/policy/pager.pol",
               "<root><pager><path>hung/moxpager</path></pager></root>\n");
    write_file(control, "open\n");

    Sender root;
    ASSERT_TRUE(root.send(event_record(EVENTC_REQ_ALERT, "rc", "pager", 7, 3, "held")));
    ASSERT_TRUE(root.send(init_record("after", 4, 1000000)));
    // From a thread of its own: a daemon that does not read makes a plain send wait.
    std::thread lines([] {
        Sender sender;
        for (int i = 0; i < 40; ++i) sender.send(line_record("after", 4, "I line\n"));
        sender.send(line_record("after", 4, "I last\n"));
    });
    const bool arrived = eventually(
        [] { return slurp(kInst + "log/after.log.cur").find("I last") != std::string::npos; }, 10s);
    std::filesystem::remove(control);
    lines.join();
    EXPECT_TRUE(arrived) << "the lines waited for the destination's start";
    EXPECT_TRUE(eventually([&] {
        return slurp(mount + "/moxpager.out").find("argv[13]=held\n") != std::string::npos;
    }));
    ASSERT_EQ(::umount2(mount.c_str(), MNT_DETACH), 0);
    EXPECT_TRUE(hangfs->wait(20s).ok());
    ::umount2("/dev/fuse", MNT_DETACH);
    std::filesystem::remove(kInst + "etc/policy/pager.pol");
}

TEST_F(EventDaemon, CountersOnSigusr2AndOrderlyStop) {
    Sender sender;
    ASSERT_TRUE(sender.send(line_record("nobody-registered", 4, "dropped\n")));
    EVENTC_LOG_INFO bad = line_record("rc", 4, "bad magic\n");
    bad.magicno[8] = 'X';
    ASSERT_TRUE(sender.send(bad));
    const std::string cnt = kInst + "work/event/event.cnt";
    std::filesystem::remove(cnt);
    ASSERT_TRUE(eventually([&] {
        daemon_.kill(SIGUSR2);
        std::string text = slurp(cnt);
        return text.rfind("loop:0 count:", 0) == 0 && std::stoi(text.substr(13)) >= 2;
    }));
    daemon_.kill(SIGUSR1);
    auto result = daemon_.wait(20s);
    EXPECT_EQ(result.end, cs::ChildEnd::exited);
    EXPECT_EQ(result.value, 0);
}

// ----- The other transports and the open-and-close mode ------------------------------

constexpr uint16_t kUdpPort = 20117;

std::string conf_with_event(const std::string& event) {
    return "<root><cluster><name>test</name><event>" + event + "</event></cluster></root>\n";
}

// A writer of the log library in a process of its own: registers, writes, deregisters.
testproc::Spawned start_writer(const std::string& type, int lines, const std::string& text) {
    return testproc::Spawned(std::vector<std::string>{build_dir() + "/test-bin/moxlogsend", "-t",
                                                      type, "-n", std::to_string(lines), text});
}

// Two writers at once: every line of both reaches the module's file, between banners.
void two_writers_reach_their_file(const std::string& type, int lines) {
    auto one = start_writer(type, lines, "I writer one");
    auto two = start_writer(type, lines, "I writer two");
    ASSERT_EQ(one.wait(), 0);
    ASSERT_EQ(two.wait(), 0);
    const std::string path = kInst + "log/" + type + ".log.cur";
    // The last deregistration ends the file with an END banner. The first one writes its
    // banner only when no registration came in after its own last line (a registration arms
    // the next START and disarms the END), so there are one or two.
    auto ends_with_end = [](const std::string& log) {
        if (log.size() < 2) return false;
        const size_t last_line = log.rfind('\n', log.size() - 2) + 1;
        return log.compare(last_line, 11, "***** END [") == 0;
    };
    ASSERT_TRUE(eventually([&] {
        const std::string log = slurp(path);
        return count(log, "I writer one") == static_cast<size_t>(lines) &&
               count(log, "I writer two") == static_cast<size_t>(lines) && ends_with_end(log);
    })) << slurp(path);
    const std::string log = slurp(path);
    EXPECT_GE(count(log, "***** START ["), 1u);
    EXPECT_LT(log.find("***** START ["), log.find("I writer "));
    EXPECT_GE(count(log, "***** END ["), 1u);
    EXPECT_LE(count(log, "***** END ["), 2u);
}

// ----- Senders while the daemon is stopped ------------------------------------------

// The daemon stopped by SIGSTOP, seen in its process state (a stop is not immediate).
bool stopped(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && stat.size() > close_paren + 2 &&
           stat[close_paren + 2] == 'T';
}

// A writer of the log library that numbers its lines after `text`, waited for with a deadline.
std::optional<cs::Child> start_numbered_writer(const std::string& type, int lines,
                                               const std::string& text) {
    cs::ChildSpec spec;
    spec.path = build_dir() + "/test-bin/moxlogsend";
    spec.argv = {spec.path, "-t", type, "-n", std::to_string(lines), "-i", text};
    return cs::Child::start(spec);
}

void expect_ends_cleanly(cs::Child& writer) {
    auto result = writer.wait(120s);
    EXPECT_EQ(result.end, cs::ChildEnd::exited);
    EXPECT_EQ(result.value, 0);
}

// Writers of the log library, numbering their lines, each run to its end while the daemon
// stays stopped: under a send that waits for room they would never end.
void writers_end_while_stopped(cs::Child& daemon, const std::string& type,
                               const std::vector<std::string>& texts, int lines) {
    daemon.kill(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return stopped(daemon.pid()); }));
    std::vector<cs::Child> writers;
    for (const auto& text : texts) {
        auto child = start_numbered_writer(type, lines, text);
        ASSERT_TRUE(child);
        writers.push_back(std::move(*child));
    }
    for (auto& writer : writers) expect_ends_cleanly(writer);
    EXPECT_TRUE(stopped(daemon.pid()));
    daemon.kill(SIGCONT);
}

// The numbers that follow `text` in the file, in file order.
std::vector<int> numbers_after(const std::string& log, const std::string& text) {
    std::vector<int> seen;
    for (size_t at = log.find(text + " "); at != std::string::npos;
         at = log.find(text + " ", at + 1))
        seen.push_back(std::atoi(log.c_str() + at + text.size() + 1));
    return seen;
}

std::vector<int> zero_to(int n) {
    std::vector<int> all(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) all[static_cast<size_t>(i)] = i;
    return all;
}

TEST_F(EventDaemon, SendersToAStoppedDaemonEndAndEveryLineArrivesInOrder) {
    // Far more lines than the socket's queue holds, from several processes at once.
    constexpr int lines = 400;
    const std::vector<std::string> texts = {"I spool one", "I spool two", "I spool three"};
    writers_end_while_stopped(daemon_, "spooled", texts, lines);
    const std::string path = kInst + "log/spooled.log.cur";
    ASSERT_TRUE(eventually([&] {
        const std::string log = slurp(path);
        return count(log, "I spool ") == texts.size() * lines;
    })) << count(slurp(path), "I spool ");
    const std::string log = slurp(path);
    for (const auto& text : texts) EXPECT_EQ(numbers_after(log, text), zero_to(lines)) << text;
    EXPECT_TRUE(eventually([] { return std::filesystem::is_empty(kInst + "work/event/spool"); }));
}

TEST_F(EventDaemon, ASpoolTakenWhileItsSenderWritesKeepsTheOrder) {
    // The daemon runs again while the writer is spooling: files are taken from under a
    // writer that goes on writing, and it goes back and forth between socket and spool.
    constexpr int lines = 6000;
    daemon_.kill(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return stopped(daemon_.pid()); }));
    auto writer = start_numbered_writer("handover", lines, "I handover");
    ASSERT_TRUE(writer);
    const std::string spool = kInst + "work/event/spool";
    EXPECT_TRUE(eventually([&] { return !std::filesystem::is_empty(spool); }));
    daemon_.kill(SIGCONT);
    expect_ends_cleanly(*writer);
    // About 500 KB of lines: the first part may be in the ".pre".
    const auto log = [] {
        return slurp(kInst + "log/handover.log.pre") + slurp(kInst + "log/handover.log.cur");
    };
    ASSERT_TRUE(eventually([&] { return count(log(), "I handover ") == size_t(lines); }))
        << count(log(), "I handover ");
    EXPECT_EQ(numbers_after(log(), "I handover"), zero_to(lines));
}

TEST_F(EventDaemon, ASenderAtItsSpoolsCapWaitsForTheTakeAndLosesNothing) {
    // A writer that never pauses fills its spool while the daemon is stopped: at the cap it
    // waits, as a full socket made it wait, and once the daemon runs every line arrives.
    constexpr int lines = static_cast<int>(kSpoolMaxFrames) + 100;
    daemon_.kill(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return stopped(daemon_.pid()); }));
    auto writer = start_numbered_writer("capped", lines, "I capped");
    ASSERT_TRUE(writer);
    const std::string spool = kInst + "work/event/spool";
    const auto full = sizeof(EVENTC_SPOOL_HEADER) + kSpoolMaxFrames * sizeof(EVENTC_SPOOL_FRAME);
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& f : std::filesystem::directory_iterator(spool))
                if (f.file_size() >= full) return true;
            return false;
        },
        60s));
    EXPECT_FALSE(writer->poll_for(500ms)) << "the writer ended with its spool full";
    daemon_.kill(SIGCONT);
    expect_ends_cleanly(*writer);
    // About 650 KB of lines: the file was rotated once, its first part is the ".pre".
    const auto log = [] {
        return slurp(kInst + "log/capped.log.pre") + slurp(kInst + "log/capped.log.cur");
    };
    ASSERT_TRUE(eventually([&] { return count(log(), "I capped ") == size_t(lines); }, 60s))
        << count(log(), "I capped ");
    EXPECT_EQ(numbers_after(log(), "I capped"), zero_to(lines));
    EXPECT_EQ(log().find("were lost"), std::string::npos);
}

class UdpSender {
  public:
    // `from`: the local address to send from (any, by default).
    explicit UdpSender(const char* from = nullptr)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (from == nullptr) return;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &at.sin_addr);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    ~UdpSender() { ::close(fd_); }
    bool bound() const { return bound_; }
    bool send(const EVENTC_LOG_INFO& rec, uint16_t port = kUdpPort) {
        EVENTC_LOG_INFO wire = to_wire(rec);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(fd_, &wire, sizeof wire, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(sizeof wire);
    }

  private:
    int fd_;
    bool bound_ = false;
};

// Root's records over UDP are taken once the daemon has written `type`'s marker line.
void udp_marker(const char* type) {
    UdpSender root;
    ASSERT_TRUE(root.send(init_record(type, 4, 100000)));
    ASSERT_TRUE(root.send(line_record(type, 4, "I marker\n")));
    ASSERT_TRUE(eventually([&] {
        return slurp(kInst + "log/" + type + ".log.cur").find("I marker") != std::string::npos;
    }));
}

class EventOverUdp : public EventDaemon {
  protected:
    std::string mox_conf() const override {
        return conf_with_event("<method>1</method><port>" + std::to_string(kUdpPort) + "</port>");
    }
};

TEST_F(EventOverUdp, LinesOfTwoWritersReachTheirFile) {
    two_writers_reach_their_file("udpmod", 10);
}

TEST_F(EventOverUdp, SenderIsJudgedByTheOwnerOfItsSourcePort) {
    for (const char* dir : {"/tmp/udproot", "/tmp/udpevil"})
        std::filesystem::create_directories(dir);
    int sent[2], done[2];
    ASSERT_EQ(::pipe2(sent, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(sent[0]);
        ::close(done[1]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
        UdpSender sender;
        char ok = sender.send(init_record("udpevil", 4, 1000, 0, "/tmp/udpevil/")) &&
                          sender.send(line_record("udpevil", 4, "I moved\n"))
                      ? 'y'
                      : 'n';
        // The port stays owned until the daemon has judged the records.
        if (::write(sent[1], &ok, 1) != 1 || ::read(done[0], &ok, 1) < 0) ::_exit(1);
        ::_exit(0);
    }
    ::close(sent[1]);
    ::close(done[0]);
    char ok = 0;
    ASSERT_EQ(::read(sent[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    UdpSender root;
    ASSERT_TRUE(root.send(init_record("udproot", 4, 1000, 0, "/tmp/udproot/")));
    ASSERT_TRUE(root.send(line_record("udproot", 4, "I placed by root\n")));
    EXPECT_TRUE(eventually([] {
        return slurp("/tmp/udproot/udproot.log.cur").find("I placed by root") != std::string::npos;
    }));
    ::close(done[1]);
    ::close(sent[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(exists("/tmp/udpevil/udpevil.log.cur"));
    EXPECT_FALSE(exists(kInst + "log/udpevil.log.cur"));  // the whole registration was refused
}

TEST_F(EventOverUdp, DatagramsFromOutsideTheLoopbackNetAreDropped) {
    ASSERT_EQ(testproc::run({"ip", "addr", "replace", "198.18.0.1/32", "dev", "lo"}), 0);
    UdpSender outside("198.18.0.1");
    ASSERT_TRUE(outside.bound());
    // The kernel does hand such a datagram to a socket on the loopback address.
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kUdpPort + 1);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_TRUE(outside.send(line_record("x", 4, "x\n"), kUdpPort + 1));
    pollfd pfd{probe, POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 10000), 1);
    ::close(probe);

    ASSERT_TRUE(outside.send(init_record("outside", 4, 1000)));
    ASSERT_TRUE(outside.send(line_record("outside", 4, "I from afar\n")));
    udp_marker("udpmark");
    EXPECT_FALSE(exists(kInst + "log/outside.log.cur"));
}

class EventOverQueue : public EventDaemon {
  protected:
    std::string mox_conf() const override { return conf_with_event("<method>2</method>"); }
    void SetUp() override {
        // The configured capacity is above the kernel's default limit, which only
        // CAP_SYS_RESOURCE passes; without it (as in some containers) the administrator
        // raises the limit. This sandbox has an IPC namespace of its own to raise it in.
        if (!has_sys_resource()) write_file("/proc/sys/kernel/msgmnb", std::to_string(10 << 20));
        EventDaemon::SetUp();
    }
    static bool has_sys_resource() {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("CapEff:", 0) == 0)
                return (std::stoull(line.substr(7), nullptr, 16) >> CAP_SYS_RESOURCE) & 1;
        }
        return false;
    }
};

TEST_F(EventOverQueue, LinesOfTwoWritersReachTheirFileAndStopRemovesTheQueue) {
    two_writers_reach_their_file("mqmod", 200);
    const key_t key = ::ftok((kInst + "work/ipc/msgq.key").c_str(), 'c');
    ASSERT_NE(key, -1);
    const int id = ::msgget(key, 0);
    ASSERT_GE(id, 0);
    msqid_ds ds{};
    ASSERT_EQ(::msgctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qbytes, 10u << 20);  // the configured capacity, above the system's default
    daemon_.kill(SIGUSR1);
    auto result = daemon_.wait(20s);
    EXPECT_EQ(result.end, cs::ChildEnd::exited);
    EXPECT_EQ(result.value, 0);
    EXPECT_EQ(::msgget(key, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

class EventOpenClose : public EventDaemon {
  protected:
    std::vector<std::string> options() const override { return {"--OPCL"}; }
};

bool holds_open(pid_t pid, const std::string& path) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string() == path) return true;
    }
    return false;
}

TEST_F(EventOpenClose, FilesAreOpenOnlyForEachLineSoARemovedOneComesBack) {
    const std::string log = kInst + "log/opcl.log.cur";
    const std::string err = kInst + "log/opcl.err.cur";
    Sender sender;
    ASSERT_TRUE(sender.send(init_record("opcl", 4, 100000)));
    ASSERT_TRUE(sender.send(line_record("opcl", 4, "I first\n")));
    ASSERT_TRUE(sender.send(line_record("opcl", 1, "E failed\n")));
    ASSERT_TRUE(eventually([&] { return slurp(log).find("E failed") != std::string::npos; }));
    EXPECT_EQ(count(slurp(log), "***** START ["), 1u);
    EXPECT_EQ(count(slurp(err), "***** START ["), 1u);
    EXPECT_NE(slurp(err).find("E failed"), std::string::npos);
    EXPECT_FALSE(holds_open(daemon_.pid(), log));
    EXPECT_FALSE(holds_open(daemon_.pid(), err));

    std::filesystem::remove(log);
    ASSERT_TRUE(sender.send(line_record("opcl", 4, "I second\n")));
    ASSERT_TRUE(eventually([&] { return slurp(log).find("I second") != std::string::npos; }));
    EXPECT_EQ(slurp(log).find("I first"), std::string::npos);

    ASSERT_TRUE(sender.send(record(EVENTC_REQ_TERMINATE, "opcl")));
    ASSERT_TRUE(eventually([&] { return slurp(log).find("***** END [") != std::string::npos; }));
    EXPECT_NE(slurp(err).find("***** END ["), std::string::npos);
    EXPECT_FALSE(holds_open(daemon_.pid(), log));
}

}  // namespace
