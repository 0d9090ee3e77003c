// The server report of "moxgetsrvinfo" as the server check reads it, and the address
// rules of the check.
#include <gtest/gtest.h>

#include "cfmgr_check.h"

namespace {

// After the name and the count comes one entry per address: the first quoted field is "0" for IPv4
// and "1" for IPv6, then the address and the prefix length. The second address carries scope 2
// after the percent sign; the third has none and is read as scope -1.
const char* kReport =
    "ComputerName=s1\n"
    "IpAddrInfos.Length=3\n"
    "IpAddrInfos[0]=\"0\",\"198.18.1.1\",\"24\"\n"
    "IpAddrInfos[1]=\"1\",\"fe80::1%2\",\"64\"\n"
    "IpAddrInfos[2]=\"1\",\"2001:db8::5\",\"64\"\n";

TEST(CfmgrCheck, ReportParsing) {
    CF_HOST_INFO host;
    ASSERT_EQ(analyzebuf(kReport, host), 0);
    EXPECT_EQ(host.name, "s1");
    ASSERT_EQ(host.addrs.size(), 3u);
    EXPECT_EQ(host.addrs[0].v4.mask, 24);
    EXPECT_EQ(host.addrs[1].v6.scope, 2);
    EXPECT_EQ(host.addrs[2].v6.scope, -1);
    const std::string too_long_name =
        "ComputerName=" + std::string(256, 'n') + "\nIpAddrInfos.Length=0\n";
    // The 46 characters are one more than a buffer of INET6_ADDRSTRLEN bytes can hold beside its
    // NUL.
    const std::string too_long_addr =
        "ComputerName=s1\nIpAddrInfos.Length=1\nIpAddrInfos[0]=\"0\",\"" + std::string(46, '1') +
        "\",\"24\"\n";
    const std::string bad[] = {
        "",
        "ComputerName=s1\n",                // no count line
        "Name=s1\nIpAddrInfos.Length=0\n",  // prefix
        "ComputerName=s1\nIpAddrInfos.Length=2\nIpAddrInfos[0]=\"0\",\"198.18.1.1\",\"24\"\n",
        "ComputerName=s1\nIpAddrInfos.Length=1\nIpAddrInfos[0]=\"0\",\"198.18.1.1\"\n",
        "ComputerName=s1\nIpAddrInfos.Length=1\nIpAddrInfos[0]=\"0\",\"host.name\",\"24\"\n",
        "ComputerName=s1\nIpAddrInfos.Length=-1\n",
        too_long_name,
        too_long_addr,
    };
    for (const auto& text : bad) {
        // A new CF_HOST_INFO per text keeps the fields of one parse out of the next.
        CF_HOST_INFO h;
        EXPECT_EQ(analyzebuf(text, h), CF_ERR_BADSTRING) << text;
    }
}

TEST(CfmgrCheck, AddressRules) {
    CF_HOST_INFO host;
    ASSERT_EQ(analyzebuf(kReport, host), 0);
    struct Case {
        const char* ip;
        bool single;
        int want;
    } cases[] = {
        {"198.18.1.1", false, 0}, {"198.18.1.2", false, 49}, {"fe80::1%2", false, 0},
        {"fe80::1%3", false, 49}, {"fe80::1", false, 0},     {"2001:db8::5", false, 0},
        {"127.0.0.1", true, 0},   {"127.0.0.1", false, 49},  {"not-an-address", true, 49},
    };
    for (const auto& c : cases) EXPECT_EQ(cf_host_owns(host, c.ip, c.single), c.want) << c.ip;
}

}  // namespace
