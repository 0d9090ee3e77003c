// The node manager's policy values read with the project's own nm policy and a
// configuration that overrides single keys: boot-wait time, thread stack size, retry count
// the defaults that stay when the policy cannot be read, and program paths whole or refused.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "moxxml.h"
#include "nm.h"
#include "testtree.h"

namespace fs = std::filesystem;

namespace {

const std::string install = "/opt/vek/kestravion";

class NmPolicy : public ::testing::Test {
  protected:
    void SetUp() override { testtree::install_policies(install); }

    // Loads the policy values with `conf` as the configuration file.
    int load(const std::string& conf, nm_typelist* type) {
        std::ofstream(install + "/etc/mox.conf") << "<root>" << conf << "</root>";
        nm_publish_policy(nm_policy{});
        EXPECT_EQ(xmllib_init("nm"), 0);
        EXPECT_EQ(xmllib_load_config(), 0);
        int ret = loadmypol(type, 1);
        xmllib_unload_config();
        xmllib_term();
        return ret;
    }
};

std::string cluster(int bootwait, int hbint) {
    return "<cluster><bootwait>" + std::to_string(bootwait) + "</bootwait><heartbeat><interval>" +
           std::to_string(hbint) + "</interval></heartbeat></cluster>";
}

TEST_F(NmPolicy, BootWaitTimeFromConfigurationIntervalAndLimits) {
    struct Case {
        int bootwait, hbint, expected;
    } cases[] = {
        {0, 3000, 30},    // 3 s x ratio 8 = 24, raised to the minimum
        {0, 10000, 60},   // 80, cut to the limit
        {0, 999, 30},     // an interval below a second counts as 0
        {20, 3000, 30},   // below 24 and not above the minimum
        {25, 3000, 25},   // reaches 3 s x 8
        {45, 3000, 45},   // above the minimum
        {35, 10000, 35},  // a configured value is not cut to the limit
        {-1, 3000, 300},  // invalid
    };
    for (const auto& c : cases) {
        nm_typelist type;
        ASSERT_EQ(load(cluster(c.bootwait, c.hbint), &type), 0);
        EXPECT_EQ(nm_pol()->wboot, c.expected) << c.bootwait << " with " << c.hbint << " ms";
    }
}

TEST_F(NmPolicy, StackSizeAndRetryLimits) {
    struct Case {
        const char* nm;
        int stack, retry;
    } cases[] = {
        {"<thread><stacksize>100</stacksize></thread>", 16384, 5},
        {"<thread><stacksize>0</stacksize></thread>", 0, 5},
        {"<thread><stacksize>-5</stacksize></thread>", 0, 5},
        {"<thread><stacksize>65536</stacksize></thread>", 65536, 5},
        {"<watch><retry>-1</retry></watch>", 0, 0},
    };
    for (const auto& c : cases) {
        nm_typelist type;
        ASSERT_EQ(load(std::string("<nm>") + c.nm + "</nm>", &type), 0) << c.nm;
        EXPECT_EQ(nm_pol()->thstacksz, c.stack) << c.nm;
        EXPECT_EQ(type.retry, c.retry) << c.nm;
        EXPECT_EQ(nm_pol()->nppretry, c.retry) << c.nm;
    }
}

TEST_F(NmPolicy, InstalledDefaultsReachEveryTypeEntry) {
    nm_typelist type;
    ASSERT_EQ(load("", &type), 0);
    EXPECT_EQ(nm_pol()->hbto, 90000);
    EXPECT_EQ(nm_pol()->hbint, 3000);
    EXPECT_EQ(nm_pol()->wboot, 30);
    EXPECT_EQ(type.initwait, 30);
    EXPECT_EQ(type.recover, 4);
    EXPECT_EQ(type.retry, 5);
    EXPECT_EQ(type.retryover, 1);
}

TEST_F(NmPolicy, UnreadablePolicyLeavesTheInitialValues) {
    fs::remove(install + "/etc/policy/nm.pol");
    nm_typelist type;
    type.retry = 9;
    EXPECT_EQ(load(cluster(45, 3000), &type), 12);
    EXPECT_EQ(nm_pol()->wboot, 300);
    EXPECT_EQ(type.recover, 4);
    EXPECT_EQ(type.retry, 5);

    std::ofstream(install + "/etc/policy/nm.pol")
        << "<root><nm><type>nm</type></nm><cluster><heartbeat><timeout>5000</timeout>"
           "</heartbeat></cluster></root>";
    EXPECT_EQ(load("", &type), 11);  // the interval has no default
}

TEST(NmStringList, FirstAndNextWalkUntilTheEmptyString) {
    const char empty[2] = {'\0', '\0'};
    EXPECT_EQ(mszfirst(empty), nullptr);
    const char list[] = "a\0bc\0";
    const char* first = mszfirst(list);
    ASSERT_STREQ(first, "a");
    const char* second = msznext(first);
    ASSERT_STREQ(second, "bc");
    EXPECT_EQ(msznext(second), nullptr);
}

// A program path is the install path, "/" and the type's path value, whole or not at all:
// one that does not fit the caller's buffer is refused with the read failure and leaves
// the buffer empty, since cut it would start some other file.
TEST_F(NmPolicy, ProgramPathWholeOrRefused) {
    const size_t room = 1023 - install.size() - 1;
    const struct {
        const char* name;
        std::string rel;
        int size;
        int expected;
    } cases[] = {
        {"short", "bin/moxnm", 1024, 0},
        {"fills the buffer", std::string(room, 'p'), 1024, 0},
        {"one over", std::string(room + 1, 'p'), 1024, 11},
        {"over a smaller buffer", "bin/moxnm", 24, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(install + "/etc/mox.conf")
            << "<root><nm><path>" << c.rel << "</path></nm></root>";
        ASSERT_EQ(xmllib_init("nm"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        char path[1024];
        std::memset(path, 'Z', sizeof path);
        EXPECT_EQ(policy_program("nm", path, c.size), c.expected);
        EXPECT_EQ(std::string(path), c.expected == 0 ? install + "/" + c.rel : "");
        xmllib_unload_config();
        xmllib_term();
    }
}

}  // namespace
