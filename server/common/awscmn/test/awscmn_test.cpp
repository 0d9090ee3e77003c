// The cloud runner's pure parts (status shift, the helper's time-out and words, the cause
// line, the work file's address) and the alias operations on a veth interface of the
// sandbox's own network namespace.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "awscmn.h"
#include "awsinfo.h"

namespace {

TEST(ShiftStatus, ByMode) {
    const struct {
        int status, mode, want;
    } cases[] = {{6, 1, 106}, {5, 0, 0}, {7, 2, 7}, {5, 3, 99}, {5, -1, 99}};
    for (const auto& c : cases)
        EXPECT_EQ(aws_shift_status(c.status, c.mode), c.want) << c.status << "," << c.mode;
}

TEST(HelperTimeout, EightyPercentAtLeastOne) {
    const struct {
        int timeout, want;
    } cases[] = {{10, 8}, {1, 1}, {3, 2}, {0, 1}, {-5, 1}, {8, 6}};
    for (const auto& c : cases) EXPECT_EQ(awscmn::helper_timeout(c.timeout), c.want) << c.timeout;
}

std::string joined(const std::vector<std::string>& w) {
    std::string s;
    for (const auto& x : w) s += (s.empty() ? "" : " ") + x;
    return s;
}

TEST(HelperWords, EachModeAsSeparateWords) {
    const struct {
        AWS_CMD_PARAM p;
        int level;
        const char* want;  // nullptr: refused
    } cases[] = {
        {{AWS_MODE_EIP_ASSOCIATE, "eipalloc-1", nullptr, "eni-1", nullptr, nullptr, nullptr, 10, 0},
         4,
         "-B S eipctl --associate -a eipalloc-1 -n eni-1 -t 8"},
        {{AWS_MODE_EIP_DISASSOCIATE, "a1", nullptr, "eni-1", nullptr, nullptr, nullptr, 1, 0},
         4,
         "-B S eipctl --disassociate -a a1 -n eni-1 -t 1"},
        {{AWS_MODE_EIP_CHECK, "a1", nullptr, "eni-1", nullptr, nullptr, nullptr, 3, 0},
         4,
         "-B S eipctl --check-eip -a a1 -n eni-1 -t 2"},
        {{AWS_MODE_ENI_PRIVATE_IP, nullptr, nullptr, "eni-1", nullptr, nullptr, "/w/a b", 10, 0},
         4,
         "-B S enichk --get-private-ip -n eni-1 -o /w/a b -t 8"},
        {{AWS_MODE_VIP_REPLACE_ROUTE, nullptr, "vpc-1", "eni-1", nullptr, "198.19.200.5", nullptr,
          10, 0},
         32,
         "-B S vipctl --replace-route -v vpc-1 -i 198.19.200.5 -n eni-1 -t 8 --debug"},
        {{AWS_MODE_VIP_CHECK_SUBNET, nullptr, "vpc-1", nullptr, nullptr, "198.19.200.5", nullptr,
          10, 0},
         16,
         "-B S vipctl --check-subnet -v vpc-1 -i 198.19.200.5 -t 8"},
        {{AWS_MODE_VIP_CHECK_ROUTE, nullptr, "vpc-1", "eni-1", nullptr, "198.19.200.5", nullptr, 8,
          0},
         63,
         "-B S vipctl --check-route -v vpc-1 -i 198.19.200.5 -n eni-1 -t 6"},
        {{AWS_MODE_AZ_CHECK, nullptr, nullptr, nullptr, "ap-1a", nullptr, nullptr, 10, 0},
         4,
         "-B S azmon --check-az -a ap-1a -t 8"},
        // Ids and the address would reach a shell or the tool as options otherwise.
        {{AWS_MODE_VIP_CHECK_SUBNET, nullptr, "vpc-1;touch /tmp/x", nullptr, nullptr,
          "198.19.200.5", nullptr, 10, 0},
         4,
         nullptr},
        {{AWS_MODE_VIP_CHECK_SUBNET, nullptr, "vpc-1", nullptr, nullptr, "198.19.200.5 -x", nullptr,
          10, 0},
         4,
         nullptr},
        {{AWS_MODE_VIP_CHECK_ROUTE, nullptr, "vpc-1", "", nullptr, "198.19.200.5", nullptr, 10, 0},
         4,
         nullptr},
        {{AWS_MODE_EIP_CHECK, "a_1", nullptr, "eni-1", nullptr, nullptr, nullptr, 10, 0},
         4,
         nullptr},
        {{AWS_MODE_AZ_CHECK, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 10, 0},
         4,
         nullptr},
        {{8, "a", "v", "e", "z", "198.19.200.5", "/w", 10, 0}, 4, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words;
        std::string why;
        const bool ok = awscmn::helper_words(c.p, "S", c.level, words, why);
        if (c.want == nullptr) {
            EXPECT_FALSE(ok) << joined(words);
            EXPECT_FALSE(why.empty());
        } else {
            EXPECT_TRUE(ok) << why;
            EXPECT_EQ(joined(words), c.want);
        }
    }
}

TEST(CauseLine, TakenCutAndReplaced) {
    char cause[16] = "old";
    EXPECT_FALSE(awscmn::take_cause_line("plain output", cause, sizeof cause));
    EXPECT_FALSE(awscmn::take_cause_line(" cause: not at the start", cause, sizeof cause));
    EXPECT_FALSE(awscmn::take_cause_line("cause:no blank", cause, sizeof cause));
    EXPECT_STREQ(cause, "old");
    EXPECT_TRUE(awscmn::take_cause_line("cause: throttled", cause, sizeof cause));
    EXPECT_STREQ(cause, "throttled");
    EXPECT_TRUE(awscmn::take_cause_line("cause: second wins", cause, sizeof cause));
    EXPECT_STREQ(cause, "second wins");
    EXPECT_TRUE(awscmn::take_cause_line("cause: a\nb", cause, sizeof cause));
    EXPECT_STREQ(cause, "a");
    EXPECT_TRUE(awscmn::take_cause_line("cause: 0123456789abcdefXYZ", cause, sizeof cause));
    EXPECT_STREQ(cause, "0123456789abcde");
    EXPECT_TRUE(awscmn::take_cause_line("cause: ", cause, sizeof cause));
    EXPECT_STREQ(cause, "");
    EXPECT_TRUE(awscmn::take_cause_line("cause: kept out of the log", nullptr, 0));
}

// The monitor name keys the monitor's row: one cut to its field would report on another.
TEST(MonitorArgs, NameMustFitItsField) {
    const std::string fits(31, 'm');
    struct Case {
        const char* what;
        std::vector<std::string> words;
        bool ok;
        std::string name;
    } cases[] = {
        {"plain", {"--monitor", "-x", "-n", "mon1"}, true, "mon1"},
        {"whole field", {"--monitor", "-x", "-n", fits}, true, fits},
        {"one over", {"--monitor", "-x", "-n", fits + "a"}, false, ""},
        {"no value", {"--monitor", "-x", "-x", "-n"}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> words{"moxawsvipw"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        char name[32] = {};
        EXPECT_EQ(awscmn::parse_monitor_args(static_cast<int>(argv.size()), argv.data(), name),
                  c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(name), c.name);
        }
    }
}

TEST(WorkFile, FirstLineWithoutLineEnd) {
    const struct {
        std::string content, want;
    } cases[] = {
        {"198.18.1.1\n", "198.18.1.1"},
        {"198.18.1.1\r\n", "198.18.1.1"},
        {"198.18.1.1", "198.18.1.1"},
        {"198.18.1.1\r\n198.18.1.2\n", "198.18.1.1"},
        {"\n1.2.3.4\r\n", ""},  // only the first line counts
        {"\n198.18.1.1\n", ""},
        {"198.18.1.1\rx\n", "198.18.1.1\rx"},
        {std::string(60, '7'), std::string(45, '7')},
        {std::string("1.2\0.3\n", 7), "1.2"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(awscmn::workfile_address(c.content), c.want);
}

// ---- alias operations on a veth interface ----

void sh(const std::string& cmd) {
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::set<std::string> labels() {
    std::set<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) out.insert(i->ifa_name);
    freeifaddrs(list);
    return out;
}

class Alias : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("MOX_IN_SANDBOX"), nullptr) << "changes interfaces: sandbox only";
        sh("ip link add eth0 type veth peer name eth0p && ip link set eth0 up && "
           "ip addr add 198.18.1.1/24 dev eth0");
    }
    void TearDown() override {
        aws_if_ioctl = saved;
        std::system("ip link del eth0 2>/dev/null");
    }
    static INTERFACE record(const char* name, const char* ip) {
        INTERFACE r{};
        EXPECT_EQ(set_ip(ip, AWS_HOST_MASK, &r), 0);
        std::strncpy(r.name, name, 15);
        return r;
    }
    aws_ioctl_fn saved = aws_if_ioctl;
};

TEST_F(Alias, FreeAliasIsTheFirstUnusedNumber) {
    const INTERFACE base = record("eth0", "198.19.200.5");
    INTERFACE out{};
    sh("ip addr add 198.18.1.11/32 dev eth0 label eth0:1");
    ASSERT_EQ(get_alias_if(&base, &out), 0);
    EXPECT_STREQ(out.name, "eth0:0");
    EXPECT_STREQ(out.ip, "198.19.200.5");
    EXPECT_EQ(comp_ip(&out, &base), 0);
    sh("ip addr add 198.18.1.10/32 dev eth0 label eth0:0");
    for (const char* name : {"eth0", "eth0:1"}) {
        const INTERFACE in = record(name, "198.19.200.5");
        ASSERT_EQ(get_alias_if(&in, &out), 0);
        EXPECT_STREQ(out.name, "eth0:2") << name;
    }
}

TEST_F(Alias, HolderOfAnAddress) {
    sh("ip addr add 198.18.1.13/32 dev eth0 label eth0:3");
    INTERFACE r = record("keep", "198.18.1.13");
    EXPECT_EQ(get_if_from_ip(&r), 0);
    EXPECT_STREQ(r.name, "eth0:3");
    r = record("keep", "198.18.9.9");
    EXPECT_EQ(get_if_from_ip(&r), AWS_IF_NOTFOUND);
    EXPECT_STREQ(r.name, "keep");
    INTERFACE bad{};
    EXPECT_EQ(set_ip("198.18.1.300", AWS_HOST_MASK, &bad), AWS_IF_INTERNAL);
    EXPECT_EQ(set_ip("2001:2::1", AWS_HOST_MASK, &bad), AWS_IF_INTERNAL);
}

TEST_F(Alias, AddCheckAndDelete) {
    const INTERFACE base = record("eth0", "198.19.200.5");
    INTERFACE alias{};
    ASSERT_EQ(add_ip(&base, &alias), 0);
    EXPECT_STREQ(alias.name, "eth0:0");
    EXPECT_EQ(labels().count("eth0:0"), 1u);
    INTERFACE found = base;
    ASSERT_EQ(get_if_from_ip(&found), 0);
    EXPECT_STREQ(found.name, "eth0:0");
    EXPECT_EQ(check_ip(&alias), 0);
    INTERFACE other = record("eth0:0", "198.19.200.6");
    EXPECT_EQ(check_ip(&other), AWS_IF_DIFFERENT);
    EXPECT_EQ(delete_ip(&alias), 0);
    EXPECT_EQ(labels().count("eth0:0"), 0u);
    EXPECT_EQ(check_ip(&alias), AWS_IF_DIFFERENT);  // gone reads back as address 0
    INTERFACE unnamed = record("", "198.19.200.5");
    EXPECT_EQ(check_ip(&unnamed), AWS_IF_NOTFOUND);
    EXPECT_EQ(delete_ip(&unnamed), 0);
    EXPECT_EQ(labels(), (std::set<std::string>{"eth0", "lo"}));
}

TEST_F(Alias, ChangedByHandIsDifferent) {
    const INTERFACE base = record("eth0", "198.19.200.5");
    INTERFACE alias{};
    ASSERT_EQ(add_ip(&base, &alias), 0);
    sh("ip addr del 198.19.200.5/32 dev eth0 && "
       "ip addr add 198.19.200.7/32 dev eth0 label eth0:0");
    EXPECT_EQ(check_ip(&alias), AWS_IF_DIFFERENT);
}

int fail_after_addr(int fd, unsigned long request, void* arg) {
    if (request == SIOCSIFNETMASK) {
        errno = EPERM;
        return -1;
    }
    return ::ioctl(fd, request, arg);
}

int fail_flags(int fd, unsigned long request, void* arg) {
    if (request == SIOCSIFFLAGS) {
        auto* req = static_cast<ifreq*>(arg);
        if (req->ifr_flags & IFF_UP) {  // the bringing-up, not the taking-down
            errno = EIO;
            return -1;
        }
    }
    return ::ioctl(fd, request, arg);
}

TEST_F(Alias, FailedConfigurationLeavesNoAlias) {
    for (aws_ioctl_fn fault : {fail_after_addr, fail_flags}) {
        aws_if_ioctl = fault;
        const INTERFACE base = record("eth0", "198.19.200.5");
        INTERFACE alias{};
        EXPECT_EQ(add_ip(&base, &alias), AWS_IF_INTERNAL);
        aws_if_ioctl = saved;
        EXPECT_EQ(labels(), (std::set<std::string>{"eth0", "lo"}));
        INTERFACE r = base;
        EXPECT_EQ(get_if_from_ip(&r), AWS_IF_NOTFOUND);
    }
}

}  // namespace
