// The parts of the address agents' common code that need no interface: the notation
// parser in both strictnesses, MAC texts, the old ifconfig output reader, the MII
// judgement, the ARP packet bytes, the reading of ARP frames, the trace prefix, and the
// ifconfig probe's kept verdict against a program of its own on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nicCommon.h"
#include "tracersc.h"

namespace {

struct NotationCase {
    const char* text;
    NotationStyle style;
    int result;
    const char* addr = "";
    const char* mask = "";
    int masklen = 0;
    const char* ifname = "";
    bool full = false;
};

TEST(Notation, SplitsAndRefusesByTheTable) {
    const auto A = NotationStyle::agent;
    const auto M = NotationStyle::monitor;
    const std::string long16(16, '2');
    const NotationCase cases[] = {
        {"198.18.1.100", A, 0, "198.18.1.100", "", 0, "", false},
        {"198.18.1.100/24", A, 0, "198.18.1.100", "255.255.255.0", 24, "", false},
        {"198.18.1.100/0", A, 0, "198.18.1.100", "0.0.0.0", 0, "", false},
        {"198.18.1.100/24%ic1", A, 0, "198.18.1.100", "255.255.255.0", 24, "ic1", false},
        {"198.18.1.100%ic1:7", A, 0, "198.18.1.100", "", 0, "ic1:7", true},
        {"198.18.1.100%ic1:9999", A, 0, "198.18.1.100", "", 0, "ic1:9999", true},
        {"2001:2::5/64%ic1", A, 0, "2001:2::5", "ffff:ffff:ffff:ffff::", 64, "ic1", false},
        {"2001:2::5/128", A, 0, "2001:2::5", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128, "",
         false},
        {"198.18.1.100/33", A, 31},
        {"2001:2::5/129", A, 31},
        {"198.18.1.100/2x", A, 31},
        {"198.18.1.100/ab", A, 31},
        {"198.18.1.100/", A, 31},
        {"198.18.1.100/-1", A, 31},
        {"198.18.1.100%ic1:10000", A, 30},
        {"198.18.1.100%ic1:", A, 30},
        {"198.18.1.100%ic1:a1", A, 30},
        {"198.18.1.100%abcdefghijklmnop", A, 30},
        {"198.18.1.100%abcdefghijklmnop:1", A, 30},
        {"fe80::1%ic1/64", A, 29},
        {"fe80::1%ic1/64", M, 6},
        {"198.18.1.100/33", M, 99},
        {"198.18.1.100%abcdefghijklm:10", M, 99},  // 16 characters with the alias
        {"198.18.1.100%ic1:1", M, 0, "198.18.1.100", "", 0, "ic1:1", false},
    };
    for (const auto& c : cases) {
        AddrNotation n;
        const bool v6 = nic_ipck(c.text) == 1;
        EXPECT_EQ(nic_div_notation(c.text, v6, c.style, n), c.result) << c.text;
        if (c.result != 0) continue;
        EXPECT_STREQ(n.addr, c.addr) << c.text;
        EXPECT_STREQ(n.mask, c.mask) << c.text;
        EXPECT_EQ(n.masklen, c.masklen) << c.text;
        EXPECT_STREQ(n.ifname, c.ifname) << c.text;
        EXPECT_EQ(n.fullnotation, c.full) << c.text;
    }
    AddrNotation n;
    EXPECT_EQ(nic_div_notation("198.18.1.100/" + long16, false, A, n), 31);
}

TEST(Notation, ClassifiesTheFamily) {
    EXPECT_EQ(nic_ipck("2001:2::1"), 1);
    EXPECT_EQ(nic_ipck("fe80::1%ic1"), 1);
    EXPECT_EQ(nic_ipck("198.18.1.1%ic1:0"), 0);  // the colon of an alias after "%"
    EXPECT_EQ(nic_ipck("198.18.1.1"), 0);
}

TEST(MacText, TakesSixOrTwentyNumbers) {
    unsigned char b[20];
    EXPECT_EQ(fip_crt_macaddr("02:00:C6:12:01:01", b), 0);
    EXPECT_EQ(b[2], 0xc6);
    EXPECT_EQ(b[5], 0x01);
    std::string twenty = "0";
    for (int i = 1; i < 20; ++i) twenty += ":" + std::to_string(i % 10);
    EXPECT_EQ(fip_crt_macaddr(twenty.c_str(), b), 0);
    for (const char* bad :
         {"02:00:c6:12:01", "02:00:c6:12:01:zz", "", "02::00:c6:12:01:01", "102:00:c6:12:01:01"}) {
        b[0] = 9;
        EXPECT_EQ(fip_crt_macaddr(bad, b), 18) << bad;
        EXPECT_EQ(b[0], 0) << bad;
    }
    EXPECT_EQ(fip_crt_macaddr(nullptr, b), 18);
}

constexpr const char* old_output =
    "ic1       Link encap:Ethernet  HWaddr 02:00:c6:12:01:01  \n"
    "          inet addr:198.18.1.1  Bcast:198.18.1.255  Mask:255.255.255.0\n"
    "          inet6 addr: 2001:2::1/64 Scope:Global\n"
    "          inet6 addr: fe80::1/64 Scope:Link\n"
    "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
    "\n"
    "ic1:0     Link encap:Ethernet  HWaddr 02:00:c6:12:01:01  \n"
    "          inet addr:198.18.1.100  Bcast:198.18.1.255  Mask:255.255.255.0\n"
    "\n";

TEST(IfconfigOutput, ReadsEntriesOfOneFamily) {
    IpList v4;
    ASSERT_EQ(nic_parse_ifconfig(old_output, false, true, NotationStyle::agent, v4), 0);
    ASSERT_EQ(v4.size(), 2u);
    EXPECT_STREQ(v4[1].ifname, "ic1:0");
    EXPECT_STREQ(v4[1].sipel.addr, "198.18.1.100");
    EXPECT_EQ(v4[1].nipel.mask[2], 255);
    EXPECT_EQ(v4[1].nipel.addr[3], 100);
    EXPECT_EQ(v4[0].macaddr[5], 1);

    IpList v6;
    ASSERT_EQ(nic_parse_ifconfig(old_output, true, true, NotationStyle::agent, v6), 0);
    ASSERT_EQ(v6.size(), 3u);  // two addresses of ic1, and ic1:0 without one
    EXPECT_STREQ(v6[0].ifname, "ic1");
    EXPECT_STREQ(v6[1].ifname, "ic1");
    EXPECT_STREQ(v6[1].sipel.addr, "fe80::1");
    EXPECT_EQ(v6[1].sipel.masklen, 64);
    EXPECT_STREQ(v6[1].smac, "02:00:c6:12:01:01");
    EXPECT_EQ(v6[1].index, 1u);

    IpList bad;
    EXPECT_EQ(nic_parse_ifconfig("eth0 Link encap:Ethernet HWaddr 02:00:zz:12:01:01\n", false, true,
                                 NotationStyle::agent, bad),
              18);
    EXPECT_EQ(nic_parse_ifconfig("eth0 Link encap:Ethernet HWaddr 02:00:zz:12:01:01\n", false,
                                 false, NotationStyle::monitor, bad),
              0);
}

// A PATH whose first directory holds an ifconfig that prints `output` and counts its runs.
class IfconfigOnPath : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rsccmn-ifconfig-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(mkdir((dir_ + "/bin").c_str(), 0700), 0);
        const char* path = std::getenv("PATH");
        old_path_ = path != nullptr ? path : "";
        setenv("PATH", (dir_ + "/bin:" + old_path_).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    void program(const std::string& output) {
        const std::string file = dir_ + "/bin/ifconfig";
        // A new file each time, as an upgrade installs one.
        unlink(file.c_str());
        std::ofstream(file) << "#!/bin/sh\necho run >> '" << dir_ << "/runs'\ncat <<'EOF'\n"
                            << output << "EOF\n";
        chmod(file.c_str(), 0755);
    }
    int runs() const {
        std::ifstream f(dir_ + "/runs");
        return static_cast<int>(std::count(std::istreambuf_iterator<char>(f), {}, '\n'));
    }
    std::string keep() const { return dir_ + "/keep"; }
    std::string dir_, old_path_;
};

constexpr char new_output[] =
    "ic1: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
    "        inet 198.18.1.1  netmask 255.255.255.0  broadcast 198.18.1.255\n";

// The program runs once per version and language; each later probe takes the verdict it
// gave, and the command is chosen as the program's format says either way.
TEST_F(IfconfigOnPath, VerdictKeptPerProgramAndLanguage) {
    struct Step {
        const char* name;
        const char* output;  // a new program before the probe; nullptr keeps the last
        const char* lang;    // LANG for the probe; nullptr leaves it unset
        bool keep;
        int result, use, runs;
    } steps[] = {
        {"old format, first probe runs it", old_output, nullptr, true, 0, 1, 1},
        {"same program: kept", nullptr, nullptr, true, 0, 1, 1},
        {"upgraded to the new format: runs again", new_output, nullptr, true, 22, 0, 2},
        {"new format kept", nullptr, nullptr, true, 22, 0, 2},
        {"another language: runs again", nullptr, "de_DE.UTF-8", true, 22, 0, 3},
        {"that language kept too", nullptr, "de_DE.UTF-8", true, 22, 0, 3},
        {"without a directory to keep it in, every probe runs", nullptr, nullptr, false, 22, 0, 4},
        {"downgraded to the old format", old_output, nullptr, true, 0, 1, 5},
    };
    unsetenv("LANG");
    for (const Step& s : steps) {
        if (s.output != nullptr) program(s.output);
        if (s.lang != nullptr)
            setenv("LANG", s.lang, 1);
        else
            unsetenv("LANG");
        int use = -1;
        EXPECT_EQ(nic_chk_isifconfig(&use, 0, 5, s.keep ? keep().c_str() : nullptr), s.result)
            << s.name;
        EXPECT_EQ(use, s.use) << s.name;
        EXPECT_EQ(runs(), s.runs) << s.name;
    }
    unsetenv("LANG");
}

// A kept file that anyone but its owner could have written, or that is not one whole
// record, is not believed: the program runs again.
TEST_F(IfconfigOnPath, UntrustedKeptFileIsProbedAgain) {
    program(old_output);
    int use = 0;
    ASSERT_EQ(nic_chk_isifconfig(&use, 0, 5, keep().c_str()), 0);
    const std::string file = keep() + "/ifconfig.verdict";
    ASSERT_EQ(chmod(file.c_str(), 0620), 0);
    EXPECT_EQ(nic_chk_isifconfig(&use, 0, 5, keep().c_str()), 0);
    EXPECT_EQ(runs(), 2);  // and the probe wrote a trusted one again
    EXPECT_EQ(nic_chk_isifconfig(&use, 0, 5, keep().c_str()), 0);
    EXPECT_EQ(runs(), 2);
    ASSERT_EQ(truncate(file.c_str(), 100), 0);
    EXPECT_EQ(nic_chk_isifconfig(&use, 0, 5, keep().c_str()), 0);
    EXPECT_EQ(runs(), 3);
    std::ofstream(file, std::ios::app) << "x";  // one byte over a record
    EXPECT_EQ(nic_chk_isifconfig(&use, 0, 5, keep().c_str()), 0);
    EXPECT_EQ(runs(), 4);
    // A kept verdict other than the two formats.
    NicIfconfigVerdict rec;
    ASSERT_TRUE(nic_ifconfig_identity(dir_ + "/bin/ifconfig", &rec));
    rec.verdict = 21;
    const auto* b = reinterpret_cast<const uint8_t*>(&rec);
    EXPECT_EQ(nic_ifconfig_kept_match({b, sizeof rec}, rec), -1);
    rec.verdict = 0;
    EXPECT_EQ(nic_ifconfig_kept_match({b, sizeof rec}, rec), 0);
    EXPECT_EQ(nic_ifconfig_kept_match({b, sizeof rec - 1}, rec), -1);
}

// An agent that died between writing its record and renaming it leaves
// "ifconfig.verdict.<pid>"; the next verdict kept removes those of dead agents only.
TEST_F(IfconfigOnPath, KeepRemovesTemporariesOfDeadAgents) {
    const pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    const pid_t running = fork();
    ASSERT_GE(running, 0);
    if (running == 0) {
        char c;
        close(hold[1]);
        _exit(static_cast<int>(read(hold[0], &c, 1)));
    }
    close(hold[0]);
    const std::string dead = std::to_string(ended);
    const std::string alive = std::to_string(running);
    const struct {
        std::string name;
        bool stays;
    } files[] = {
        {"ifconfig.verdict." + dead, false},
        {"ifconfig.verdict." + alive, true},
        {"ifconfig.verdict.0" + dead, true},
        {"ifconfig.verdict.+" + dead, true},
        {"ifconfig.verdict." + dead + ".old", true},
        {"ifconfig.verdict.", true},
        {"other." + dead, true},
    };
    ASSERT_EQ(mkdir(keep().c_str(), 0700), 0);
    for (const auto& f : files) std::ofstream(keep() + "/" + f.name) << "x";
    program(old_output);
    int use = 0;
    ASSERT_EQ(nic_chk_isifconfig(&use, 0, 5, keep().c_str()), 0);
    for (const auto& f : files)
        EXPECT_EQ(access((keep() + "/" + f.name).c_str(), F_OK) == 0, f.stays) << f.name;
    EXPECT_EQ(access((keep() + "/ifconfig.verdict").c_str(), F_OK), 0);
    close(hold[1]);
    EXPECT_EQ(waitpid(running, nullptr, 0), running);
}

TEST(MiiJudgement, BasicStatusRegisterTable) {
    struct {
        uint16_t first, second;
        int result;
        const char* why;
    } cases[] = {
        {0x782d, 0x782d, 0, "working"},  // link, no jabber, no remote fault
        {0x0004, 0x0000, 0, "working"},    {0x0006, 0x0000, 0, "previously"},  // link with jabber
        {0x0014, 0x0000, 0, "previously"},  // link with remote fault
        {0x7809, 0x782d, 0, "up"},          // latched down, up on the second read
        {0x7809, 0x7809, 20, "down"},      {0x0000, 0x0000, 20, "down"},
    };
    for (const auto& c : cases) {
        const char* why = "";
        EXPECT_EQ(mii_judge(c.first, c.second, &why), c.result) << std::hex << c.first;
        EXPECT_STREQ(why, c.why) << std::hex << c.first;
    }
}

TEST(Arp, ReplyPacketBytes) {
    unsigned char pkt[256];
    const unsigned char mac[6] = {0x02, 0x00, 0xc6, 0x12, 0x01, 0x01};
    const uint8_t addr[4] = {198, 18, 1, 100};
    ASSERT_EQ(make_arp(pkt, addr, 1, mac, 6), 28);
    const unsigned char want[28] = {0x00, 0x01, 0x08, 0x00, 6,   4,  0x00, 0x02, 0x02, 0x00,
                                    0xc6, 0x12, 0x01, 0x01, 198, 18, 1,    100,  0x02, 0x00,
                                    0xc6, 0x12, 0x01, 0x01, 198, 18, 1,    100};
    EXPECT_EQ(std::memcmp(pkt, want, sizeof want), 0);
    EXPECT_EQ(pkt[28], 0);
}

// Which ARP frames tell that another host uses the address: the probe's own frames and
// frames about other addresses do not, nor anything cut short or of another protocol.
TEST(Arp, FramesThatShowAnotherHolder) {
    const uint8_t addr[4] = {198, 18, 1, 100};
    const uint8_t own[6] = {0x02, 0x00, 0xc6, 0x12, 0x01, 0x01};
    const uint8_t other[6] = {0x02, 0x00, 0xc6, 0x12, 0x01, 0x02};
    auto frame = [&](unsigned op, const uint8_t* sha, const uint8_t(&spa)[4]) {
        std::vector<uint8_t> f(28);
        unsigned char pkt[256];
        make_arp(pkt, spa, 1, sha, 6);
        std::memcpy(f.data(), pkt, f.size());
        f[7] = static_cast<uint8_t>(op);
        return f;
    };
    const uint8_t elsewhere[4] = {198, 18, 1, 101};
    struct Case {
        const char* what;
        std::vector<uint8_t> f;
        bool shows;
    };
    std::vector<Case> cases = {
        {"reply from another host", frame(2, other, addr), true},
        {"request from another host", frame(1, other, addr), true},
        {"our own frame", frame(2, own, addr), false},
        {"another address", frame(2, other, elsewhere), false},
        {"operation 3", frame(3, other, addr), false},
        {"cut short", frame(2, other, addr), false},
        {"IPv6 protocol", frame(2, other, addr), false},
        {"hardware length past the frame", frame(2, other, addr), false},
    };
    cases[5].f.resize(17);
    cases[6].f[2] = 0x86, cases[6].f[3] = 0xdd;
    cases[7].f[4] = 20;
    for (const Case& c : cases) {
        char holder[64] = "untouched";
        EXPECT_EQ(arp_shows_holder(c.f, addr, own, holder), c.shows) << c.what;
        EXPECT_STREQ(holder, c.shows ? "02:00:C6:12:01:02" : "untouched") << c.what;
    }
}

TEST(TracePrefix, ResourceNameCutAndPadded) {
    char out[1100];
    tracersc_line(out, sizeof out, 0, "x");
    EXPECT_STREQ(out, "x");
    tracersc_line(out, sizeof out, 1, "x");
    EXPECT_STREQ(out, "  x");
    tracetell("fip1");
    tracersc_line(out, sizeof out, 0, "x");
    EXPECT_STREQ(out, "fip1    : x");
    tracetell("floating-address");
    tracersc_line(out, sizeof out, 1, "x");
    EXPECT_STREQ(out, "floating:   x");
    tracetell("");
    char name[TRACERSC_ERRSTR_LEN];
    makeerrstr_xml(4, name);
    EXPECT_STREQ(name, "MOX_XMLERR_NOTEXIST_PATH");
    makeerrstr_xml(11, name);
    EXPECT_STREQ(name, "??");
    makeerrstr_shmrm(1, name);
    EXPECT_STREQ(name, "??");
    makeerrstr_shmrm(15, name);
    EXPECT_STREQ(name, "SHMRM_ERR_LOADCONF");
    // Before traceopen nothing is written and nothing fails.
    trace(1, __FILE__, __LINE__, __func__, "%s", "nothing");
    tracexml(4, __FILE__, __LINE__, __func__, "xmllib_get_value(%s)", "/root/x");
}

}  // namespace
