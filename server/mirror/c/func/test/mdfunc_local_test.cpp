// The helpers that look at the machine, on the sandbox's own loop devices and network
// namespace, and the topology readers over one table of cluster configurations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mdfunc.h"
#include "mdfunc_world.h"
#include "testlogsink.h"
#include "testloop.h"
#include "testproc.h"

using namespace mdworld;

namespace {

// The tests change state outside their process, such as the host name, network links and device
// nodes. Only the policies and the configuration are renewed here; a test that changes anything
// else has to put it back itself.
class LocalTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { make_world(); }
    void SetUp() override {
        reset_policies();
        use_conf(conf());
    }
};

// Sizes are checked on devices of 1 GiB with two sector sizes, as only the sector size may change
// with the device and not the other two answers.
TEST_F(LocalTest, BlockDeviceGeometry) {
    for (int sector : {512, 4096}) {
        SCOPED_TRACE(sector);
        testloop::LoopDevice loop("/tmp/mdfunc-" + std::to_string(sector) + ".img", 1L << 30,
                                  sector);
        ASSERT_FALSE(loop.device().empty());
        int code = 0;
        EXPECT_EQ(TarvosGetSectorSize(loop.device().c_str(), &code), sector);
        EXPECT_EQ(code, MDFUNC_OK);
        // The count is in units of 512 bytes whatever the device's own sector size: 1073741824 /
        // 512 = 2097152 for both devices.
        EXPECT_EQ(TarvosGetSectorCnt(loop.device().c_str(), &code), (1 << 30) / 512);
        MR_DEV_SIZE kb = 0;
        EXPECT_EQ(TarvosGetDeviceSize(loop.device().c_str(), &kb, &code), TRUE);
        // The size is in units of 1024 bytes: 1073741824 / 1024 = 1048576.
        EXPECT_EQ(kb, 1048576u);
        EXPECT_EQ(TarvosCheckDevicePath(loop.device().c_str()), TRUE);
    }
    int code = 0;
    EXPECT_EQ(TarvosGetSectorSize("/dev/no-such-disk", &code), -1);
    EXPECT_EQ(code, MDFUNC_ERR_OPEN_DEVICE);
    EXPECT_EQ(TarvosGetSectorCnt("/dev/no-such-disk", &code), -1);
    // Starts at 5 so that the zero expected afterwards can only come from the failing call.
    MR_DEV_SIZE kb = 5;
    EXPECT_EQ(TarvosGetDeviceSize("/dev/no-such-disk", &kb, &code), FALSE);
    EXPECT_EQ(kb, 0u);
    EXPECT_EQ(TarvosCheckDevicePath("/dev/no-such-disk"), FALSE);
    // A plain file opens but has no block-device size.
    testfile::write_file("/tmp/mdfunc-plain", "x");
    // Opening works and the size query fails, so the code differs from the one for a missing
    // device.
    EXPECT_EQ(TarvosGetSectorCnt("/tmp/mdfunc-plain", &code), -1);
    EXPECT_EQ(code, MDFUNC_ERR_DEVICE_QUERY);
}

TEST_F(LocalTest, DataPartitionGeometryFromTheKernel) {
    testlogsink::LogSink sink(kInst);
    ASSERT_TRUE(sink.ok());
    testloop::LoopDevice loop("/tmp/mdfunc-part.img", 64L << 20);
    ASSERT_FALSE(loop.device().empty());
    // One partition from sector 2048, 40960 sectors long.
    testproc::Output made = testproc::run_output(
        {"/bin/sh", "-c",
         "echo 'start=2048, size=40960, type=83' | /usr/sbin/sfdisk -q " + loop.device()});
    ASSERT_EQ(made.exit, 0) << made.out;
    // Makes the kernel take up the partition table of the loop device. The result is not checked
    // here; the wait for the sysfs entry below decides.
    testproc::run({"/usr/bin/partx", "-a", loop.device()});
    // The sandbox's /dev has no device manager: the node is made from the kernel's numbers.
    const std::string sys =
        "/sys/class/block/" + loop.device().substr(loop.device().rfind('/') + 1) + "p1/dev";
    // The entry may appear a little later than partx returns, so it is polled for up to ten
    // seconds.
    ASSERT_TRUE(testwait::eventually([&] { return access(sys.c_str(), F_OK) == 0; },
                                     std::chrono::seconds(10)));
    unsigned maj = 0, min = 0;
    // The entry holds "major:minor" as text; both numbers have to be read for the node to be made.
    ASSERT_EQ(sscanf(testfile::read_file(sys).c_str(), "%u:%u", &maj, &min), 2);
    const std::string part = "/tmp/mdfunc-p1";
    // mknod fails if the name exists, so a node left by an earlier run is removed first.
    unlink(part.c_str());
    ASSERT_EQ(mknod(part.c_str(), S_IFBLK | 0600, makedev(maj, min)), 0);
    use_conf(conf("<mdfunc><log><level>8</level></log></mdfunc>",
                  "<diskdev><dppath>" + part + "</dppath></diskdev>"));
    // The result of the call under test is a log line, so the handle is opened after the
    // configuration that sets the level.
    ASSERT_EQ(TarvosInitialize(MDFUNC_MODULE_MDFUNC), TRUE);
    int code = 0;
    EXPECT_EQ(TarvosLogDeviceInfo("md1", &code), TRUE);
    EXPECT_EQ(code, MDFUNC_OK);
    // The end is the partition's last sector, counted in: 2048 + 40960 - 1 = 43007.
    EXPECT_TRUE(sink.wait_line("mdalias md1:Units = 512, Start = 2048, End = 43007 !"));

    // The whole device is no partition: the kernel knows no start for it.
    use_conf(conf("", "<diskdev><dppath>" + loop.device() + "</dppath></diskdev>"));
    EXPECT_EQ(TarvosLogDeviceInfo("md1", &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_OUTPUT);
    use_conf(conf("", "<diskdev><dppath>/dev/no-such-part</dppath></diskdev>"));
    EXPECT_EQ(TarvosLogDeviceInfo("md1", &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_OUTPUT);
    // An alias that is not configured gets another code than a configured one whose partition
    // can't be examined.
    EXPECT_EQ(TarvosLogDeviceInfo("md9", &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_INCONSISTENT);
    TarvosTerminate();
    unlink(part.c_str());
}

TEST_F(LocalTest, AddressesOnLocalInterfaces) {
    // A pair of virtual interfaces gives the test addresses of its own, without touching a real
    // one.
    ASSERT_EQ(testproc::run(
                  {"/usr/sbin/ip", "link", "add", "mdf0", "type", "veth", "peer", "name", "mdf1"}),
              0);
    ASSERT_EQ(testproc::run({"/usr/sbin/ip", "link", "set", "mdf0", "up"}), 0);
    ASSERT_EQ(testproc::run({"/usr/sbin/ip", "addr", "add", "198.18.5.10/24", "dev", "mdf0"}), 0);
    // nodad skips duplicate address detection, so the IPv6 address is usable at once and not
    // tentative for a while.
    ASSERT_EQ(testproc::run({"/usr/sbin/ip", "-6", "addr", "add", "2001:db8:5::10/64", "dev",
                             "mdf0", "nodad"}),
              0);
    EXPECT_EQ(TarvosCheckIp("198.18.5.10"), 0);
    EXPECT_EQ(TarvosCheckIp("2001:db8:5::10"), 0);
    // The same address with leading zeros and a written-out group: a plain text comparison with
    // the listing would miss it.
    EXPECT_EQ(TarvosCheckIp("2001:0db8:0005:0000::0010"), 0);  // another spelling, same address
    EXPECT_EQ(TarvosCheckIp("198.18.5.1"), -1);  // a prefix of the address is not the address
    EXPECT_EQ(TarvosCheckIp("2001:db8:5::1"), -1);
    // Asks one kind of listing only, where TarvosCheckIp goes through several.
    EXPECT_EQ(TarvosCheckIpSub("198.18.5.10", Cmd_ip), 0);
    // Deleting one end of the pair removes the other too.
    testproc::run({"/usr/sbin/ip", "link", "del", "mdf0"});
}

// The listing programs replaced by stand-ins that print a given listing: each listing
// type's own layout, and an address that must end at "/", a blank or the line's end.
TEST_F(LocalTest, ListingSearch) {
    const std::string bin = "/tmp/mdfunc-bin";
    testfile::write_file(bin + "/ip", "#!/bin/sh\n[ \"$1\" = addr ] && cat " + bin + "/ip.out\n",
                         0755);
    testfile::write_file(bin + "/ifconfig", "#!/bin/sh\ncat " + bin + "/ifconfig.out\n", 0755);
    // Copied into a string before the change, because setenv may invalidate the pointer that
    // getenv returned.
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin + ":" + saved).c_str(), 1);
    struct Case {
        const char* ip_listing;
        const char* ifconfig_listing;
        const char* ip;
        int expect;
    } cases[] = {
        {"    inet 10.0.0.10/24 brd 10.0.0.255 scope global d0\n", "", "10.0.0.1", -1},
        {"    inet 10.0.0.10/24 brd 10.0.0.255 scope global d0\n", "", "10.0.0.10", 0},
        // Only the old-format listing shows it: found after the first type answered -1.
        {"", "          inet addr:10.0.0.1  Bcast:10.0.0.255\n", "10.0.0.1", 0},
        {"", "        inet 10.0.0.1  netmask 255.0.0.0\n", "10.0.0.1", 0},
        {"", "        inet 10.0.0.1", "10.0.0.1", 0},
        {"", "        inet 10.0.0.12  netmask 255.0.0.0\n", "10.0.0.1", -1},
        {"    inet6 fe80::1/64 scope link\n    inet6 2001:db8::7/64 scope global\n", "",
         "2001:db8::7", 0},
        {"", "        inet6 2001:db8::7  prefixlen 64\n", "2001:db8::7", 0},
        {"", "          inet6 addr: 2001:db8::7/64 Scope:Global\n", "2001:db8::7", 0},
        // An address text without its terminator, or one that is no address, ends the search.
        {"    inet6 2001:db8::7", "", "2001:db8::7", -1},
        {"    inet6 zz/64\n    inet6 2001:db8::7/64\n", "", "2001:db8::7", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip_listing) + "|" + c.ifconfig_listing + "|" + c.ip);
        // Both files are written for every case, also the empty one, so no listing of the case
        // before can be found.
        testfile::write_file(bin + "/ip.out", c.ip_listing);
        testfile::write_file(bin + "/ifconfig.out", c.ifconfig_listing);
        EXPECT_EQ(TarvosCheckIp(c.ip), c.expect);
    }
    setenv("PATH", saved.c_str(), 1);
}

TEST_F(LocalTest, ConfiguredDeviceAddresses) {
    use_conf(
        conf("<server name=\"node9\"><device id=\"2\"><info>198.18.1.10/24</info></device>"
             "<device id=\"400\"><info>/24</info></device>"
             "<device id=\"0\"><info>/24</info></device></server>"));
    // The servers node1 and node2 come first in the file; node9 is read by its path.
    ASSERT_EQ(TarvosInitConfig(nullptr, nullptr), TRUE);
    char buf[64];
    int size = sizeof buf, code = 0;
    EXPECT_EQ(TarvosGetIPAddrFromDevId("node9", 2, buf, &size, &code), TRUE);
    EXPECT_STREQ(buf, "198.18.1.10");
    // Eleven characters without room for the terminator: the call has to refuse and report twelve,
    // not return a cut address.
    size = static_cast<int>(strlen("198.18.1.10"));
    EXPECT_EQ(TarvosGetIPAddrFromDevId("node9", 2, buf, &size, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_SIZE);
    EXPECT_EQ(size, static_cast<int>(strlen("198.18.1.10")) + 1);
    // The size is input and output, and the refusal has just overwritten it, so it is set back to
    // the whole buffer.
    size = sizeof buf;
    // Devices 400 and 0 hold the same text "/24", which has no address before the slash. Only for
    // 400 is that an error; for 0 an empty string is a valid answer.
    EXPECT_EQ(TarvosGetIPAddrFromDevId("node9", 400, buf, &size, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_MDC_EMPTY);
    EXPECT_EQ(TarvosGetIPAddrFromDevId("node9", 0, buf, &size, &code), TRUE);
    EXPECT_STREQ(buf, "");
    // An id that is not configured has its own code, apart from one that is configured but empty.
    EXPECT_EQ(TarvosGetIPAddrFromDevId("node9", 7, buf, &size, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_NOT_FOUND);
    TarvosTerminateConfig(nullptr, nullptr);

    int version = -1;
    for (auto [text, want] : {std::pair{"::1", 6}, std::pair{"192.168.0.1", 4},
                              std::pair{"1234567890123456", 6}, std::pair{"", 0}}) {
        EXPECT_EQ(TarvosGetIPVerFromIPAddr(text, &version, &code), TRUE) << text;
        EXPECT_EQ(version, want) << text;
    }
    // The domain part has to be cut at the dot, as the configuration names servers by the short
    // form. The real host name of the sandbox is changed here and restored below.
    sethostname("node1.example", 13);
    char host[MOX_HOSTNAME_LEN];
    EXPECT_EQ(TarvosGetHostName(host, &code), TRUE);
    EXPECT_STREQ(host, "node1");
    sethostname("node1", 5);
}

// Topology: servers named in the resource or by its group, the local server's place.
struct TopologyCase {
    const char* name;
    const char* host;
    std::string body;  // inside <root> after the cluster element
    BOOL result;
    int code;
    const char* first;
    const char* second;
    int local;
};

std::string servers(std::initializer_list<const char*> names) {
    std::string out;
    for (const char* n : names) out += std::string("<server name=\"") + n + "\"/>";
    return out;
}

// The group g0 in front holds only an unrelated disk, so the search has to go past it. Another
// `rsc`, such as "md@m2", leaves m1 in no group at all.
std::string group(const std::string& policy, const char* rsc = "md@m1") {
    return "<group name=\"g0\"><resource name=\"disk@d\"/></group><group name=\"g1\">" + policy +
           "<resource name=\"" + rsc + "\"/></group>";
}

// The place in the list becomes the order: policy({"x", "y"}) gives x order 0 and y order 1.
std::string policy(std::initializer_list<const char*> names) {
    std::string out;
    int order = 0;
    for (const char* n : names)
        out += std::string("<policy name=\"") + n + "\"><order>" + std::to_string(order++) +
               "</order></policy>";
    return out;
}

TEST_F(LocalTest, BothServersOfAMirror) {
    // The cases follow the order in which the sources are asked. Two servers named in the resource
    // decide, and three are an error. With fewer, the policy of the mirror's group decides if it
    // has at least two. Failing that, the cluster's own list is used, and only if it has exactly
    // two servers. For host z and the policy x, y, z the answer is x and y with z not local.
    const TopologyCase cases[] = {
        {"named in the resource, local first", "a",
         servers({"a", "b", "c"}) +
             "<resource><md name=\"m1\"><server name=\"a\"/><server name=\"b\"/></md></resource>",
         TRUE, MDFUNC_OK, "a", "b", TRUE},
        {"named in the resource, local second", "b",
         servers({"a", "b", "c"}) +
             "<resource><md name=\"m1\"><server name=\"a\"/><server name=\"b\"/></md></resource>",
         TRUE, MDFUNC_OK, "b", "a", TRUE},
        {"named in the resource, local absent", "c",
         servers({"a", "b", "c"}) +
             "<resource><md name=\"m1\"><server name=\"a\"/><server name=\"b\"/></md></resource>",
         TRUE, MDFUNC_OK, "a", "b", FALSE},
        {"three named in the resource", "a",
         servers({"a", "b", "c"}) + "<resource><md name=\"m1\"><server name=\"a\"/><server "
                                    "name=\"b\"/><server name=\"c\"/></md></resource>",
         FALSE, MDFUNC_ERR_INCONSISTENT, "", "", FALSE},
        {"one named: the group policy decides", "y",
         servers({"a", "x", "y"}) +
             "<resource><md name=\"m1\"><server name=\"a\"/></md></resource>" +
             group(policy({"x", "y"})),
         TRUE, MDFUNC_OK, "y", "x", TRUE},
        {"group policy of three: the first two count", "z",
         servers({"x", "y", "z"}) + "<resource><md name=\"m1\"/></resource>" +
             group(policy({"x", "y", "z"})),
         TRUE, MDFUNC_OK, "x", "y", FALSE},
        {"group without policy: the cluster's two servers", "q",
         servers({"p", "q"}) + "<resource><md name=\"m1\"/></resource>" + group(""), TRUE,
         MDFUNC_OK, "q", "p", TRUE},
        {"group without policy and three servers", "p",
         servers({"p", "q", "r"}) + "<resource><md name=\"m1\"/></resource>" + group(""), FALSE,
         MDFUNC_ERR_INCONSISTENT, "", "", FALSE},
        {"policy of one server: the cluster's two servers", "p",
         servers({"p", "q"}) + "<resource><md name=\"m1\"/></resource>" + group(policy({"q"})),
         TRUE, MDFUNC_OK, "p", "q", TRUE},
        {"in no group", "p",
         servers({"p", "q"}) + "<resource><md name=\"m1\"/></resource>" +
             group(policy({"p", "q"}), "md@m2"),
         FALSE, MDFUNC_ERR_CONFIG, "", "", FALSE},
    };
    for (const TopologyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The reader learns which server is local from the host name, so it has to be set before
        // the call.
        sethostname(c.host, strlen(c.host));
        use_conf(
            "<?xml version=\"1.0\" encoding=\"ASCII\"?>\n<root><cluster><name>c</name></cluster>" +
            c.body + "</root>\n");
        ASSERT_EQ(TarvosInitConfig(nullptr, nullptr), TRUE);
        PG_SERVERS_NAMES names{};
        // Starts at -1, a value that is neither TRUE nor FALSE, so a flag left unwritten would
        // fail the comparison.
        int local = -1, code = 0;
        EXPECT_EQ(TarvosGetBothSrvName("m1", &names, &local, &code), c.result);
        EXPECT_EQ(code, c.code);
        if (c.result) {
            EXPECT_STREQ(names.svname[0], c.first);
            EXPECT_STREQ(names.svname[1], c.second);
            EXPECT_EQ(local, c.local);
        }
        // Closed in every round, so the next case reads its own configuration and not the one
        // already loaded.
        TarvosTerminateConfig(nullptr, nullptr);
    }
    // Restored for the tests that follow, whose configuration names node1.
    sethostname("node1", 5);
}

// The element names "0" and "1" follow the place in the file, while the orders are given freely.
// This lets a test swap them or give the same order twice.
std::string svg_group(const char* first, int first_order, const char* second, int second_order) {
    return std::string("<group name=\"hg\"><resource name=\"hd@h1\"/>") +
           "<svgpolicy name=\"0\"><svgname>" + first + "</svgname><order>" +
           std::to_string(first_order) + "</order></svgpolicy><svgpolicy name=\"1\"><svgname>" +
           second + "</svgname><order>" + std::to_string(second_order) +
           "</order></svgpolicy></group>";
}

TEST_F(LocalTest, ServerGroupsOfAHybridDisk) {
    // The servers of sgA are written as a2, a0, a1 with orders 2, 0, 1, so the file's sequence and
    // the order differ and only sorting by order gives a0, a1, a2.
    const std::string svgs =
        "<servergroup name=\"sgA\"><policy name=\"a2\"><order>2</order></policy>"
        "<policy name=\"a0\"><order>0</order></policy><policy "
        "name=\"a1\"><order>1</order></policy></servergroup>"
        "<servergroup name=\"sgB\"><policy name=\"b0\"><order>0</order></policy></servergroup>";
    // The group "plain" comes first and has no server groups, so it has to be passed over in the
    // search for the disk h1.
    const std::string base =
        "<?xml version=\"1.0\" encoding=\"ASCII\"?>\n<root><cluster><name>c</name></cluster>" +
        servers({"a0", "a1", "a2", "b0"}) +
        "<group name=\"plain\"><resource name=\"disk@d\"/></group>";
    struct Case {
        const char* name;
        const char* host;
        std::string group;
        const char* local_group;
        int local_defined;
    } cases[] = {
        {"orders swapped in the file", "a1", svg_group("sgB", 1, "sgA", 0), "sgA", 1},
        {"local server in the second group", "b0", svg_group("sgA", 0, "sgB", 1), "sgB", 1},
        {"local server in neither", "zz", svg_group("sgB", 1, "sgA", 0), "sgA", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sethostname(c.host, strlen(c.host));
        use_conf(base + c.group + svgs + "<resource><hd name=\"h1\"/></resource></root>\n");
        ASSERT_EQ(TarvosInitConfig(nullptr, nullptr), TRUE);
        // The list is laid over a zeroed byte buffer with room for one disk, and hd_count tells
        // the reader about that room.
        std::vector<unsigned char> buf(sizeof(HDLIST_INFO), 0);
        auto* list = reinterpret_cast<HDLIST_INFO*>(buf.data());
        list->hd_count = 1;
        int extra = -1, code = 0;
        ASSERT_EQ(TarvosGetConfHdList(list, &extra, &code), TRUE) << std::hex << code;
        const HD_BOTH_SVG_SRVNAME_INFO& hd = list->pg_hd_info[0];
        EXPECT_STREQ(hd.hdalias, "h1");
        EXPECT_EQ(hd.local_defined, c.local_defined);
        // The group of the local server comes first, whatever its order: b0 is in sgB, which has
        // order 1 and is still listed first. When the host is in neither group, the order decides,
        // and sgA with order 0 leads.
        EXPECT_STREQ(hd.pg_group_info[0].grpname, c.local_group);
        // sgA may stand in either place, depending on the host, so it is looked up by name before
        // its servers are checked.
        const HD_SIG_SVG_SRVNAME_INFO& a = std::strcmp(hd.pg_group_info[0].grpname, "sgA") == 0
                                               ? hd.pg_group_info[0]
                                               : hd.pg_group_info[1];
        EXPECT_EQ(a.servercount, 3);
        EXPECT_STREQ(a.servername[0], "a0");
        EXPECT_STREQ(a.servername[1], "a1");
        EXPECT_STREQ(a.servername[2], "a2");
        EXPECT_EQ(extra, 2);
        TarvosTerminateConfig(nullptr, nullptr);
    }
    // An order outside the group's count.
    use_conf(base + svg_group("sgA", 0, "sgB", 1) +
             "<servergroup name=\"sgA\"><policy name=\"a0\"><order>1</order></policy></servergroup>"
             "<servergroup name=\"sgB\"><policy name=\"b0\"><order>0</order></policy></servergroup>"
             "<resource><hd name=\"h1\"/></resource></root>\n");
    ASSERT_EQ(TarvosInitConfig(nullptr, nullptr), TRUE);
    HD_BOTH_SVG_SRVNAME_INFO info{};
    int code = 0;
    // A group with one server can only hold order 0; the 1 given to a0 would lie outside its list.
    EXPECT_EQ(TarvosGetSvgInfo("/root/group@hg", &info, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_INCONSISTENT);
    TarvosTerminateConfig(nullptr, nullptr);
    // Two server groups of one order.
    use_conf(base + svg_group("sgA", 1, "sgB", 1) + svgs +
             "<resource><hd name=\"h1\"/></resource></root>\n");
    ASSERT_EQ(TarvosInitConfig(nullptr, nullptr), TRUE);
    // Both groups claim order 1, so neither place can be given out and order 0 stays empty.
    EXPECT_EQ(TarvosGetSvgInfo("/root/group@hg", &info, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_INCONSISTENT);
    // A group without any svgpolicy is told apart from one with contradicting orders by its own
    // code.
    EXPECT_EQ(TarvosGetSvgInfo("/root/group@plain", &info, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_ENUM_ABSENT);
    TarvosTerminateConfig(nullptr, nullptr);
    sethostname("node1", 5);
}

TEST_F(LocalTest, ServersCountsAndConnects) {
    use_conf(
        "<?xml version=\"1.0\" encoding=\"ASCII\"?>\n<root><cluster><name>c</name></cluster>"
        "<server name=\"s1\"><device id=\"0\"><info>198.18.0.1/24</info></device>"
        "<device id=\"1\"><info>2001:db8::1</info></device>"
        "<device id=\"100\"><info>/dev/ttyS0</info></device>"
        "<device id=\"400\"><info>198.18.9.1</info></device></server>"
        "<server name=\"s2\"><device id=\"0\"><info>198.18.0.2</info></device></server>"
        "<resource><md name=\"m1\"><parameters><netdev "
        "name=\"0\"><device>400</device><priority>1</priority></netdev>"
        "<netdev name=\"1\"><device>401</device><priority>0</priority></netdev></parameters></md>"
        "<md name=\"m2\"/></resource></root>\n");
    int count = 0, code = 0;
    // A null list asks for the number of servers, which comes back along with the size code.
    EXPECT_EQ(TarvosGetServerList(nullptr, &count, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_SIZE);
    ASSERT_EQ(count, 2);
    // The list type already has room for one name, so two servers need one more name behind it.
    std::vector<unsigned char> buf(sizeof(DM_SERVER_LIST) + MDFUNC_NAME_LEN, 0);
    auto* list = reinterpret_cast<DM_SERVER_LIST*>(buf.data());
    ASSERT_EQ(TarvosGetServerList(list, &count, &code), TRUE);
    EXPECT_STREQ(list->srvList[0], "s1");

    AGENT_ENABLE_IP_LIST* ips = nullptr;
    ASSERT_EQ(TarvosGetAllSrvIpList(list, &ips, &code), TRUE);
    ASSERT_NE(ips, nullptr);
    // Three addresses remain: devices 0 and 1 of s1 and device 0 of s2.
    EXPECT_EQ(ips->ipCount, 3);  // ids 100 and 400 are no interconnects
    const PG_IC_NET_INFO* e = ips->pgNetInfo;
    EXPECT_EQ(e[0].ipversion, 4);
    EXPECT_EQ(e[0].ip_address[3], 1);
    EXPECT_EQ(e[1].ipversion, 6);
    EXPECT_EQ(e[2].ip_address[3], 2);
    // The address list was allocated by the call and belongs to the caller.
    free(ips);

    // The two list calls above were made without an open context; the readers from here on share
    // this one.
    ASSERT_EQ(TarvosInitConfig(nullptr, nullptr), TRUE);
    EXPECT_EQ(TarvosGetNmpCnt(&count, &code), TRUE);
    EXPECT_EQ(count, 2);
    // Having no hybrid disk is a failure with its own code, not a success with the count 0.
    EXPECT_EQ(TarvosGetConfHdNmpCnt(&count, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_NO_MIRROR);
    // Room for two names: the one inside the list type and one more behind it.
    std::vector<unsigned char> names_buf(sizeof(PG_STRINGLIST) + sizeof(PG_NMP_NAME), 0);
    auto* names = reinterpret_cast<PG_STRINGLIST*>(names_buf.data());
    ASSERT_EQ(TarvosGetNMPNames(2, 0, names, &code), TRUE);
    EXPECT_STREQ(names->mirrorlist[1].mdalias, "m2");
    EXPECT_EQ(TarvosGetNMPNames(1, 0, names, &code), FALSE);  // more mirrors than room
    EXPECT_EQ(code, MDFUNC_ERR_CONFIG);
    // One mirror disk and one hybrid disk are asked for, while the configuration has two and none.
    // The wrong split has another code than too little room.
    EXPECT_EQ(TarvosGetNMPNames(1, 1, names, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_INCONSISTENT);

    int ids[4] = {-1, -1, -1, -1}, prios[4] = {-1, -1, -1, -1};
    // With room for one connect the call fails and puts the needed number, 2, into `room`.
    int room = 1;
    EXPECT_EQ(TarvosGetNetDevs("m1", 0, ids, prios, &room, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_SIZE);
    EXPECT_EQ(room, 2);
    room = 4;
    ASSERT_EQ(TarvosGetNetDevs("m1", 0, ids, prios, &room, &code), TRUE);
    // On success `room` keeps what the caller passed. The number of connects found has to be told
    // from the entries that are no longer -1.
    EXPECT_EQ(room, 4);
    // Connects stay in the order of the file and are not sorted by priority: id 400 with priority
    // 1 comes before 401 with priority 0.
    EXPECT_EQ(ids[0], 400);
    EXPECT_EQ(ids[1], 401);
    EXPECT_EQ(prios[0], 1);
    EXPECT_EQ(ids[2], -1);  // only the configured connects are written
    // m2 has no connect at all, which is an error and not an empty list.
    EXPECT_EQ(TarvosGetNetDevs("m2", 0, ids, prios, &room, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_CONFIG);
    TarvosTerminateConfig(nullptr, nullptr);
}

}  // namespace
