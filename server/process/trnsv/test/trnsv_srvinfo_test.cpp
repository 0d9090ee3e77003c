// The server-information parsers against recorded outputs of both ifconfig layouts, of
// "ip addr" / "ip -6 addr", of "fdisk -l" and of the disk-group and volume-group listings.
#include <gtest/gtest.h>

#include "trnsv_srvinfo.h"

namespace {

using Addrs = std::vector<std::pair<std::string, int>>;

// Leaves out the interface name, which each layout prints differently, so that one table of
// address and mask length serves all cases.
Addrs flat(const std::vector<SrvinfoAddr>& v) {
    Addrs out;
    for (const auto& a : v) out.emplace_back(a.addr, a.masklen);
    return out;
}

// Covers the old layout: the mask as last word, a zero mask on eth1, a link-local address to be
// refused beside a global one, and a loopback interface that must yield nothing in either family.
const char* const kIfconfigOld = R"(eth0      Link encap:Ethernet  HWaddr 52:54:00:12:34:56
          inet addr:198.18.1.1  Bcast:198.18.1.255  Mask:255.255.255.0
          inet6 addr: 2001:2::1/64 Scope:Global
          inet6 addr: fe80::5054:ff:fe12:3456/64 Scope:Link
          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1

eth1      Link encap:Ethernet  HWaddr 52:54:00:12:34:57
          inet addr:10.0.0.5  Bcast:0.0.0.0  Mask:0.0.0.0

lo        Link encap:Local Loopback
          inet addr:127.0.0.1  Mask:255.0.0.0
          inet6 addr: ::1/128 Scope:Host
)";

// Here the mask is a word of its own in hexadecimal-free dotted form, and the link-local address
// comes before the global one, so refusing the first must not lose the second.
const char* const kIfconfigNew = R"(eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500
        inet 198.18.1.1  netmask 255.255.255.0  broadcast 198.18.1.255
        inet6 fe80::5054:ff:fe12:3456  prefixlen 64  scopeid 0x20<link>
        inet6 2001:2::1  prefixlen 64  scopeid 0x0<global>
        ether 52:54:00:12:34:56  txqueuelen 1000  (Ethernet)

lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536
        inet 127.0.0.1  netmask 255.0.0.0
        inet6 ::1  prefixlen 128  scopeid 0x10<host>
)";

const char* const kIp4 =
    R"(1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000
    inet 127.0.0.1/8 scope host lo
       valid_lft forever preferred_lft forever
2: ic1@if5: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP group default qlen 1000
    inet 198.18.1.1/24 brd 198.18.1.255 scope global ic1
       valid_lft forever preferred_lft forever
    inet 198.18.1.9/24 scope global secondary ic1
3: ic2: <BROADCAST> mtu 1500
    inet 198.18.7.1/0 scope global ic2
4: ic3: <BROADCAST> mtu 1500
    inet 198.18.2.1/16 scope global ic3)";

// Only the scope tells the three addresses apart, as each has a valid length.
const char* const kIp6 = R"(1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 state UNKNOWN qlen 1000
    inet6 ::1/128 scope host
       valid_lft forever preferred_lft forever
2: ic1@if5: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UP qlen 1000
    inet6 2001:2::1/64 scope global
       valid_lft forever preferred_lft forever
    inet6 fe80::1c2b:3cff:fe4d:5e6f/64 scope link
       valid_lft forever preferred_lft forever
)";

}  // namespace

// The parsers run while the table is built, so the case name from SCOPED_TRACE appears with failed
// comparisons only.
TEST(SrvinfoParse, AddressesOfEveryLayout) {
    struct Case {
        const char* name;
        std::vector<SrvinfoAddr> got;
        Addrs want;
    } cases[] = {
        {"ifconfig old v4",
         trngetsrvinfo_get_ifconfigaddr(kIfconfigOld, false),
         {{"198.18.1.1", 24}, {"10.0.0.5", 24}}},  // a mask without one bits counts as 24
        {"ifconfig old v6",
         trngetsrvinfo_get_ifconfigaddr(kIfconfigOld, true),
         {{"2001:2::1", 64}}},
        {"ifconfig new v4",
         trngetsrvinfo_get_ifconfigaddr(kIfconfigNew, false),
         {{"198.18.1.1", 24}}},
        {"ifconfig new v6",
         trngetsrvinfo_get_ifconfigaddr(kIfconfigNew, true),
         {{"2001:2::1", 64}}},
        // Two addresses of one interface; a zero length completes nothing; the last line
        // of the output still counts.
        {"ip v4",
         trngetsrvinfo_get_ipcmdaddr(kIp4, false),
         {{"198.18.1.1", 24}, {"198.18.1.9", 24}, {"198.18.2.1", 16}}},
        {"ip v6", trngetsrvinfo_get_ipcmdaddr(kIp6, true), {{"2001:2::1", 64}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(flat(c.got), c.want);
    }
    EXPECT_EQ(trngetsrvinfo_get_ipcmdaddr(kIp4, false)[1].ifname, "2:");
}

TEST(SrvinfoParse, DevicesInOrderWithoutDuplicateDiskGroups) {
    std::vector<SrvinfoDevice> devs;
    // The first two lines do not begin with the device prefix and must be skipped; the upper-case
    // path must be accepted and kept as written.
    trngetsrvinfo_add_partitions(
        "Disk /dev/loop7: 10 MiB, 10485760 bytes, 20480 sectors\n"
        "Device         Boot Start   End Sectors Size Id Type\n"
        "/dev/loop7p1         2048 20479   18432   9M 83 Linux\n"
        "/DEV/sdb2            2048 20479   18432   9M 83 Linux\n",
        &devs);
    // The padded "(dg1)" and the later one reduce to the same name, so three lines give two
    // entries.
    trngetsrvinfo_add_diskgroups("  (dg1)  \ndg2\n(dg1)\n", &devs);
    trngetsrvinfo_add_volumegroups("  vg0  \n", &devs);
    trngetsrvinfo_add_fixed(&devs);
    // 5 entries come from the listings (2 partitions, 2 disk groups, 1 volume group) and 12 are
    // fixed (2 serial ports, 10 raw devices).
    ASSERT_EQ(devs.size(), 5u + 12u);
    // The order is part of the result: entries appear in the order of the calls above. The first
    // eight are compared here and the last one after the loop.
    const std::vector<std::pair<std::string, int>> head = {
        {"/dev/loop7p1", 1}, {"/DEV/sdb2", 1},  {"dg1", 3},        {"dg2", 3},
        {"vg0", 3},          {"/dev/ttyS0", 0}, {"/dev/ttyS1", 0}, {"/dev/raw/raw1", 2}};
    for (size_t i = 0; i < head.size(); ++i) {
        EXPECT_EQ(devs[i].devname, head[i].first) << i;
        EXPECT_EQ(devs[i].devtype, head[i].second) << i;
    }
    EXPECT_EQ(devs.back().devname, "/dev/raw/raw10");
}
