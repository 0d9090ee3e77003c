// The support library: the process checks against the real "/bin/ps", the log writer's
// output classes (syslog at a private /dev/log), the system-log reader over a
// "/var/log/messages" of this sandbox, time stamps, timer events and the exec lock.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "cs_child.h"
#include "tamsel.h"
#include "testfile.h"

namespace {

using testfile::read_file;
using testfile::write_file;

TEST(TamselProcess, PathCheckTable) {
    struct Case {
        const char* name;
        const char* lines;
        pid_t want;
    };
    const char* path = "/opt/x/ha/sra/bin/moxsrad";
    const Case cases[] = {
        {"command", "root 4711 1 0 10:00 ? 00:00:01 /opt/x/ha/sra/bin/moxsrad\n", 4711},
        {"argument after a number",
         "root 88 1 0 10:00 ? 00:00:00 sh -c 5 /opt/x/ha/sra/bin/moxsrad\n", 88},
        {"argument after a word", "root 89 1 0 10:00 ? 00:00:00 vi /opt/x/ha/sra/bin/moxsrad\n", 0},
        {"other path", "root 90 1 0 10:00 ? 00:00:00 /usr/bin/moxsrad\n", 0},
        {"self skipped, next found",
         "root 100 1 0 10:00 ? 00:00:00 /opt/x/ha/sra/bin/moxsrad\n"
         "root 101 1 0 10:00 ? 00:00:00 /opt/x/ha/sra/bin/moxsrad\n",
         101},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tamsel::pid_by_path(c.lines, path, 100), c.want) << c.name;
    }
    EXPECT_EQ(tamsel::pid_by_name("F S UID PID PPID C PRI NI ADDR SZ WCHAN TTY TIME CMD\n"
                                  "4 S 0 321 1 0 80 0 - 1 - ? 00:00:00 moxsrad\n",
                                  "/any/dir/moxsrad", 1),
              321);
}

TEST(TamselProcess, RealProcessListFindsRunningProgramByFullPath) {
    cs::ChildSpec spec;
    spec.path = "/bin/sleep";
    spec.argv = {"/bin/sleep", "30"};
    auto child = cs::Child::start(spec);
    ASSERT_TRUE(child);
    EXPECT_EQ(tamsel_ck2execpath("/bin/sleep"), child->pid());
    EXPECT_EQ(tamsel_ck2exec("/usr/bin/sleep"), child->pid());
    EXPECT_EQ(tamsel_ck2execpath("/usr/bin/sleep"), 0);
    EXPECT_EQ(tamsel_ck2execpath(""), 0);
    child->kill(SIGKILL);
    child->wait();
}

// Syslog in this sandbox: /dev/log a socket of the test's own, /var/log a tmpfs.
class TamselWorld : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::filesystem::create_directories("/tmp/realdev");
        ASSERT_EQ(::mount("/dev", "/tmp/realdev", nullptr, MS_BIND | MS_REC, nullptr), 0);
        ASSERT_EQ(::mount("tamsel-dev", "/dev", "tmpfs", 0, "mode=0755"), 0);
        for (const char* node : {"null", "zero", "urandom"}) {
            const std::string target = std::string("/dev/") + node;
            write_file(target, "");
            ASSERT_EQ(::mount((std::string("/tmp/realdev/") + node).c_str(), target.c_str(),
                              nullptr, MS_BIND, nullptr),
                      0);
        }
        syslog_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::strcpy(at.sun_path, "/dev/log");
        ASSERT_EQ(::bind(syslog_fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        std::filesystem::create_directories("/var/log");
        ASSERT_EQ(::mount("tamsel-log", "/var/log", "tmpfs", 0, "mode=0755"), 0);
    }

    static std::string next_syslog() {
        char buf[2048];
        timeval tv{5, 0};
        ::setsockopt(syslog_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = ::recv(syslog_fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string{};
    }

    static inline int syslog_fd = -1;
};

TEST_F(TamselWorld, PutlogClassesReachTraceSyslogAndErrorLog) {
    const std::string where = "/tmp/putlog";
    std::filesystem::create_directories(where);
    write_file(where + "/.agent_lock", "");  // stale lock of an earlier process
    ASSERT_EQ(tamsel_init3("agent", where.c_str(), 1, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(where + "/.agent_lock"));
    struct Case {
        int output_class;
        const char* text;
        int priority;  // -1: trace only
    };
    const Case cases[] = {
        {0, "trace only", -1},         {1, "class one stays in the trace", -1},
        {0x1ff, "warning %s", 4 | 24}, {0x200, "error %d", 3 | 24},
        {0x300, "critical", 2 | 24},   {0x400, "alert", 1 | 24},
        {0x500, "unknown class", -1},
    };
    for (const auto& c : cases) {
        tamsel_putlog(c.output_class, "%s", c.text);
        if (c.priority >= 0) {
            const std::string got = next_syslog();
            EXPECT_EQ(got.rfind("<" + std::to_string(c.priority) + ">", 0), 0u) << got;
            EXPECT_NE(got.find(std::string("agent[") + std::to_string(::getpid()) + "]: " + c.text),
                      std::string::npos)
                << got;
        }
    }
    tamsel_exit();
    const std::string trace = read_file(where + "/agent.log");
    const std::string errlog = read_file(where + "/agent.errlog");
    for (const auto& c : cases) {
        EXPECT_NE(trace.find(c.text), std::string::npos) << c.text;
        EXPECT_EQ(errlog.find(c.text) != std::string::npos, c.priority >= 0) << c.text;
    }
    // Texts with conversions are data once formatted.
    EXPECT_NE(errlog.find("error %d"), std::string::npos);
}

TEST_F(TamselWorld, SyslogReaderTakesNewLinesAndFollowsShrinking) {
    const std::string log = "/var/log/messages";
    write_file(log, "Dec 28 10:00:00 host old: before open\n");
    ASSERT_EQ(tamsel_init("reader"), 0);
    const int id = tamsel_syslog_open();
    ASSERT_EQ(id, 1);
    {
        std::ofstream out(log, std::ios::app);
        out << "Dec 28 10:00:01 host prog[12]: first one\n"
            << "Dec 28 10:00:02 host other: skipped\n"
            << "Dec 28 10:00:03 host prog[12]: " << std::string(700, 'z') << "\n";
    }
    TAMSEL_SYSLOGBUF* first = tamsel_syslog_cpbuf(id, "prog");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->buf, "Dec 28 10:00:01 host prog[12]: first one\n");
    ASSERT_NE(first->next, nullptr);
    EXPECT_EQ(std::strlen(first->next->buf), 595u);
    EXPECT_EQ(first->next->next, nullptr);
    EXPECT_STREQ(tamsel_syslog_regex(id, "first"), first->buf);
    EXPECT_EQ(tamsel_syslog_regex(id, nullptr), nullptr);

    TAMSEL_SYSLOGSEG seg{};
    ASSERT_EQ(tamsel_syslog_segbuf(first->buf, &seg), 0);
    EXPECT_STREQ(seg.time, "Dec 28 10:00:01");
    EXPECT_STREQ(seg.mac, "host");
    EXPECT_STREQ(seg.proc, "prog[12]");
    EXPECT_STREQ(seg.msg, "first one\n");
    EXPECT_EQ(tamsel_syslog_segbuf("Dec 28 10:00:01 host no colon", &seg), -1);

    // A rotated (smaller) file is reopened at its end: what was written before the
    // check is skipped, what follows is read.
    write_file(log, "Dec 28 11:00:00 host prog: lost\n");
    EXPECT_EQ(tamsel_syslog_cpbuf(id, nullptr), nullptr);
    std::ofstream(log, std::ios::app) << "Dec 28 11:00:01 host prog: after rotation\n";
    first = tamsel_syslog_cpbuf(id, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->buf, "Dec 28 11:00:01 host prog: after rotation\n");
    EXPECT_EQ(tamsel_syslog_close(id), 0);
    EXPECT_EQ(tamsel_syslog_close(id), -1);
    tamsel_exit();
}

std::string stamp_of(time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %d %02d:%02d:%02d", months[tm.tm_mon], tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

TEST(TamselTime, StampsCountFromEpochPlusOneDay) {
    // A moment earlier this year, so that its year is the current one.
    const time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::tm jan{};
    jan.tm_year = tm.tm_year;
    jan.tm_mon = 0;
    jan.tm_mday = 1;
    const time_t start = ::timegm(&jan);
    EXPECT_EQ(tamsel_syslog_tm2sec(stamp_of(start).c_str()), start + 86400);
    EXPECT_EQ(tamsel_syslog_tm2sec("Xyz 1 00:00:00"), 0);
    EXPECT_EQ(tamsel_syslog_tm2sec("Jan 1"), 0);
    // 31 December read before it: the previous year.
    if (!(tm.tm_mon == 11 && tm.tm_mday == 31)) {
        std::tm dec{};
        dec.tm_year = tm.tm_year - 1;
        dec.tm_mon = 11;
        dec.tm_mday = 31;
        dec.tm_hour = 12;
        EXPECT_EQ(tamsel_syslog_tm2sec("dec 31 12:00:00"), ::timegm(&dec) + 86400);
    }
    // Within the hour: the same minute and second is 0, one second later wraps to 3599.
    const time_t t = std::time(nullptr);
    const long same = tamsel_syslog_pastm(stamp_of(t).c_str());
    EXPECT_TRUE(same == 0 || same == 1);
    const long later = tamsel_syslog_pastm(stamp_of(t + 1).c_str());
    EXPECT_TRUE(later == 3599 || later == 0);
    EXPECT_EQ(tamsel_syslog_pastm("bad"), -1);
}

int fired[4];
void count_fire(int id, void*) {
    ++fired[id];
}

TEST(TamselTimer, EntryChecksAndSweepFiresByKind) {
    ASSERT_EQ(tamsel_init(nullptr), 0);
    tamsel_errno = 0;
    EXPECT_EQ(tamsel_tmevent_entry(count_fire, nullptr, 5, 2), -1);
    EXPECT_EQ(tamsel_errno, TAMSEL_ERR_PARAM);
    EXPECT_EQ(tamsel_tmevent_entry(count_fire, nullptr, 0, 0), -1);
    EXPECT_EQ(tamsel_tmevent_entry(nullptr, nullptr, 5, 0), -1);
    EXPECT_EQ(tamsel_tmevent_entry(count_fire, nullptr, 32000001, 0), -1);
    const int once = tamsel_tmevent_entry(count_fire, nullptr, 5, 0);
    const int again = tamsel_tmevent_entry(count_fire, nullptr, 5, 1);
    const int paused = tamsel_tmevent_entry(count_fire, nullptr, 5, 1);
    ASSERT_EQ(once, 1);
    ASSERT_EQ(again, 2);
    ASSERT_EQ(tamsel_tmevent_pause(paused), 0);
    const time_t now = std::time(nullptr);
    tamsel::tmevent_sweep(now + 1);
    EXPECT_EQ(fired[1] + fired[2], 0);
    tamsel::tmevent_sweep(now + 10);
    tamsel::tmevent_sweep(now + 11);
    EXPECT_EQ(fired[1], 1);
    EXPECT_EQ(fired[2], 1);  // rescheduled one interval after firing
    EXPECT_EQ(fired[3], 0);
    TAMSEL_TMEVINFO info{};
    tamsel_tmevent_info(&info);
    EXPECT_EQ(info.ev_act_num, 1);
    EXPECT_EQ(info.ev_pause_num, 1);
    EXPECT_EQ(info.ev_idle_num, 126);
    EXPECT_EQ(info.looptm, 10);
    tamsel_errno = 0;
    EXPECT_EQ(tamsel_tmevent_pause(once), -1);
    EXPECT_EQ(tamsel_errno, TAMSEL_ERR_STATE);
    EXPECT_EQ(tamsel_tmevent_reset(200), -1);
    EXPECT_EQ(tamsel_errno, TAMSEL_ERR_PARAM);
    TAMSEL_TMEV rec{};
    ASSERT_EQ(tamsel_tmevent_restart(paused), 0);
    ASSERT_NE(tamsel_tmevent_getevent(paused, &rec), nullptr);
    EXPECT_EQ(rec.status, 1);
    EXPECT_EQ(rec.pause_tm, 0);
    tamsel_exit();
    EXPECT_EQ(tamsel_tmevent_entry(count_fire, nullptr, 5, 0), -1);
    EXPECT_EQ(tamsel_errno, TAMSEL_ERR_NOTINIT);
}

TEST(TamselLock, LockHeldUntilUnlocked) {
    const std::string where = "/tmp/lock";
    std::filesystem::create_directories(where);
    ASSERT_EQ(tamsel_init2(nullptr, where.c_str(), 0), 0);
    EXPECT_EQ(tamsel_exec_lock(), -1);  // no identity
    EXPECT_EQ(tamsel_exec_lockcheck(), 0);
    ASSERT_EQ(tamsel_init2("job", where.c_str(), 0), 0);
    EXPECT_EQ(tamsel_exec_lockcheck(), 0);
    EXPECT_EQ(tamsel_exec_lock(), 0);
    EXPECT_TRUE(std::filesystem::exists(where + "/.job_lock"));
    EXPECT_EQ(tamsel_exec_lockcheck(), 1);
    EXPECT_EQ(tamsel_exec_lock(), -1);
    EXPECT_EQ(tamsel_exec_unlock(), 0);
    EXPECT_EQ(tamsel_exec_lockcheck(), 0);
    tamsel_exit();
}

}  // namespace
