// libmoxbmc against the stand-in BMC (exact request bytes, answers, completion codes,
// interrupted and failing transports) and the ACPI call device through a pseudo-terminal
// mounted over its path inside the test's private mount namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bmc_standin.h"
#include "bmc_standin_file.h"
#include "event_sink.h"
#include "moxbmc.h"
#include "testfile.h"
#include "testtree.h"

// Scripted replies name only the fields that matter for the case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using bmc_standin::Reply;
using bmc_standin::StandIn;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr const char* kInstall = "/opt/vek/kestravion";

using testfile::write_file;

// The project's policies (minimal "all", "log" and "cluster" ones where the tree has none
// yet) and an empty cluster configuration.
void install_policies() {
    testtree::install_policies(kInstall);
    // A fatal failure inside the helper returns only from the helper, so it has to be checked for
    // here.
    if (::testing::Test::HasFatalFailure()) return;
    const std::string head = "<?xml version=\"1.0\" encoding=\"ASCII\"?>\n<root>\n";
    write_file(std::string(kInstall) + "/etc/mox.conf", head + "<cluster/></root>\n");
}

// Brings the library up and down around each test. The sink is made before libmoxbmc_init() and
// dropped after libmoxbmc_term(), so its socket is bound for as long as the library runs.
class BmcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        install_policies();
        sink_ = std::make_unique<EventSink>();
        ASSERT_EQ(libmoxbmc_init(), 0);
    }
    void TearDown() override {
        bmc_term();
        EXPECT_EQ(libmoxbmc_term(), 0);
        sink_.reset();
    }
    std::unique_ptr<EventSink> sink_;
};

// A BMC device opened through the stand-in.
class BmcCommandTest : public BmcTest {
  protected:
    void SetUp() override {
        BmcTest::SetUp();
        bmc_.set_nodes({"/dev/ipmi0"});
        ASSERT_EQ(bmc_init(), 0);
    }
    const bmc_standin::Request& last() {
        EXPECT_FALSE(bmc_.requests().empty());
        return bmc_.requests().back();
    }
    StandIn bmc_;
};

// Follows g_ipmi_fd through its states: -2 when nothing has been opened or the device was closed,
// -1 after a failed open, 0 or more while open. The variable is global, so the first checks rely
// on earlier tests having closed their device.
TEST_F(BmcTest, DeviceNodesTriedInOrderAndClosedOnce) {
    StandIn bmc;
    EXPECT_EQ(g_ipmi_device_id, 0);
    EXPECT_EQ(g_ipmi_fd, -2);
    EXPECT_EQ(bmc_term(), 0);  // nothing open: nothing closed
    EXPECT_EQ(bmc_init(), -1);
    EXPECT_EQ(g_ipmi_fd, -1);
    EXPECT_EQ(bmc.open_attempts(),
              (std::vector<std::string>{"/dev/ipmidev/0", "/dev/ipmi0", "/dev/ipmi/0"}));

    bmc.set_nodes({"/dev/ipmi0"});
    EXPECT_EQ(bmc_init(), 0);
    EXPECT_GE(g_ipmi_fd, 0);
    // The last attempt is the second of the three names, so the search stopped at the first node
    // that opened.
    EXPECT_EQ(bmc.open_attempts().back(), "/dev/ipmi0");
    EXPECT_EQ(bmc_term(), 0);
    EXPECT_EQ(g_ipmi_fd, -2);
    EXPECT_EQ(bmc.open_descriptors(), 0);
    EXPECT_EQ(bmc_term(), 0);
}

// Runs each OEM call once against the default answer {0x00} and compares the request byte for
// byte. Only the requests are tested here; AnswersReachOutParameters covers the decoding of
// answers.
TEST_F(BmcCommandTest, OemRequestsCarryExactBytes) {
    // Starts at 0xff so that the first call has to store the completion code for its check to
    // pass.
    uint8_t cc = 0xff, b = 0;
    uint16_t w = 0;
    SNMP_INFO snmp[16] = {};
    // Only the first and last entries are filled, so a wrong entry size on the wire would move the
    // last one. htonl keeps the address bytes in memory in the order they are sent.
    snmp[0] = {htonl(0xC6120001), 1};
    snmp[15] = {htonl(0xC6120010), 2};
    BMC_INFO_SET bmcs[16] = {};
    bmcs[0] = {htonl(0xC6120102), 3, 30};
    BMC_IOFENCING_SLOT slot = {{0x01, 0x01}};
    BMC_INFO_GET status[16];
    uint8_t flag = 0;
    BMC_IOFENCING_SLOT slot_out{};
    uint16_t w2 = 0, w3 = 0, w4 = 0;

    // Two leading bytes and 16 entries of 5 (four address bytes and the flag): 2 + 16 * 5 = 82.
    // Entry 15 therefore starts at 2 + 75 = 77.
    Bytes snmp_req(82, 0);
    snmp_req[0] = 0x11;
    snmp_req[1] = 0x02;
    const uint8_t snmp0[] = {0xC6, 0x12, 0x00, 0x01, 0x01};
    const uint8_t snmp15[] = {0xC6, 0x12, 0x00, 0x10, 0x02};
    std::memcpy(&snmp_req[2], snmp0, 5);
    std::memcpy(&snmp_req[2 + 75], snmp15, 5);
    // Here an entry takes 6 bytes, the address and two single-byte values: 2 + 16 * 6 = 98.
    Bytes bmc_req(98, 0);
    bmc_req[0] = 0x31;
    bmc_req[1] = 0x01;
    const uint8_t bmc0[] = {0xC6, 0x12, 0x01, 0x02, 3, 30};
    std::memcpy(&bmc_req[2], bmc0, 6);

    struct Case {
        const char* name;
        std::function<int()> call;
        Bytes request;
    };
    // Values of 16 bits travel low byte first: 300 is 0x012c and is sent as 2c 01, 162 as a2 00,
    // 0x1234 as 34 12. The address in ControlBmc is already in network order and goes out
    // unchanged.
    const Case cases[] = {
        {"SetStatus", [&] { return bmc_SetKestraVionStatus(0x01, 0x05, &cc); }, {0x01, 0x05}},
        {"GetStatus", [&] { return bmc_GetKestraVionStatus(0x02, &cc, &b); }, {0x02}},
        {"SetSnmpIp", [&] { return bmc_SetSnmpIpAddressAll(0x11, 0x02, snmp, &cc, &b); }, snmp_req},
        {"GetSnmpStatus",
         [&] { return bmc_GetSnmpStatusAll(0x12, 0x01, &cc, &b, snmp); },
         {0x12, 0x01}},
        {"SetSnmpPort", [&] { return bmc_SetSnmpPortAddress(0x16, 162, &cc); }, {0x16, 0xa2, 0x00}},
        {"GetSnmpPort", [&] { return bmc_GetSnmpPortAddress(0x17, &cc, &w); }, {0x17}},
        {"SetFailOverTimer",
         [&] { return bmc_SetFailOverTimer(0x21, 300, &cc); },
         {0x21, 0x2c, 0x01}},
        {"SetFailOverWdt",
         [&] { return bmc_SetFailOverWdt(0x22, 7, 0x1234, 0xabcd, &cc); },
         {0x22, 0x07, 0x34, 0x12, 0xcd, 0xab}},
        {"ResetFailOverWdt", [&] { return bmc_ResetFailOverWdt(0x23, &cc); }, {0x23}},
        {"GetFailOverWdt",
         [&] { return bmc_GetFailOverWdt(0x24, &cc, &b, &w, &w2, &w3, &w4); },
         {0x24}},
        {"SetBmcIp", [&] { return bmc_SetBmcIpAddressAll(0x31, 0x01, bmcs, &cc, &b); }, bmc_req},
        {"GetBmcStatus",
         [&] { return bmc_GetBmcStatusAll(0x32, 0x03, &cc, &b, status); },
         {0x32, 0x03}},
        {"ControlBmc",
         [&] { return bmc_ControlBmc(0x36, htonl(0xC6120102), 0x02, &cc); },
         {0x36, 0xC6, 0x12, 0x01, 0x02, 0x02}},
        {"SetAccessTime",
         [&] { return bmc_SetKestraVionAccessTime(0x37, 0x0102, &cc); },
         {0x37, 0x02, 0x01}},
        {"GetAccessTime", [&] { return bmc_GetKestraVionAccessTime(0x38, &cc, &w); }, {0x38}},
        {"SetIOFencing",
         [&] { return bmc_SetIOFencingConfig(0x40, 1, slot, 0, &cc); },
         {0x40, 0x01, 0x01, 0x01, 0x00}},
        {"GetIOFencing",
         [&] { return bmc_GetIOFencingConfig(0x41, &cc, &flag, &slot_out, nullptr); },
         {0x41}},
        {"SetCapability",
         [&] { return bmc_SetKestraVionCapability(0x49, 0x03, &cc); },
         {0x49, 0x03}},
        {"GetCapability", [&] { return bmc_GetKestraVionCapability(0x4A, &cc, &b); }, {0x4A}},
    };
    // Negative means no request seen yet: the first id is taken as it comes, and each later one
    // must be exactly one higher.
    long msgid = -1;
    for (const auto& c : cases) {
        const size_t before = bmc_.requests().size();
        ASSERT_EQ(c.call(), 0) << c.name;
        ASSERT_EQ(bmc_.requests().size(), before + 1) << c.name;
        const auto& r = last();
        EXPECT_EQ(r.data, c.request) << c.name;
        // The OEM calls share one netfn and cmd; the selector in the first data byte tells them
        // apart.
        EXPECT_EQ(r.netfn, 0x3A) << c.name;
        EXPECT_EQ(r.cmd, 0xD2) << c.name;
        EXPECT_EQ(r.lun, 0) << c.name;
        EXPECT_EQ(r.addr_type, 12) << c.name;
        EXPECT_EQ(r.channel, 15) << c.name;
        EXPECT_EQ(r.addr_len, 8u) << c.name;
        if (msgid >= 0) {
            EXPECT_EQ(r.msgid, msgid + 1) << c.name;
        }
        msgid = r.msgid;
        EXPECT_EQ(cc, 0) << c.name;
    }
}

// Each call gets the selector of a different command: 0x49 sets the capability and 0x22 sets the
// failover watchdog. The call must return -1 before anything is sent, and the marks 0x55 and 0x66
// show that the out-parameters were left alone.
TEST_F(BmcCommandTest, WrongSelectorSendsNothing) {
    uint8_t cc = 0x55, level = 0x66;
    EXPECT_EQ(bmc_GetKestraVionCapability(0x49, &cc, &level), -1);
    EXPECT_EQ(bmc_SetFailOverTimer(0x22, 1, &cc), -1);
    EXPECT_TRUE(bmc_.requests().empty());
    EXPECT_EQ(cc, 0x55);
    EXPECT_EQ(level, 0x66);
}

// Each scripted reply is used up by the next request, so script() has to come right before the
// call it is meant for.
TEST_F(BmcCommandTest, AnswersReachOutParameters) {
    // Completion code other than 0: still answered; the caller reads it.
    bmc_.script({.answer = {0xC1}});
    uint8_t cc = 0, level = 0x77;
    EXPECT_EQ(bmc_GetKestraVionCapability(0x4A, &cc, &level), 0);
    EXPECT_EQ(cc, 0xC1);
    EXPECT_EQ(level, 0);  // not sent by the BMC: reads as 0

    // Completion code, order, then four counters with the low byte first: 2c 01 is 0x012c = 300
    // and 58 02 is 0x0258 = 600.
    bmc_.script({.answer = {0x00, 0x02, 0x2c, 0x01, 0x58, 0x02, 0x10, 0x00, 0x20, 0x00}});
    uint8_t order = 0;
    uint16_t counts[4] = {};
    EXPECT_EQ(bmc_GetFailOverWdt(0x24, &cc, &order, &counts[0], &counts[1], &counts[2], &counts[3]),
              0);
    EXPECT_EQ(order, 2);
    EXPECT_EQ(counts[0], 300);
    EXPECT_EQ(counts[1], 600);
    EXPECT_EQ(counts[2], 16);
    EXPECT_EQ(counts[3], 32);

    bmc_.script({.answer = {0x00}});
    // Filled with 0xffff so that counters the call leaves alone are noticed: a short answer must
    // read as 0, not as the old values. The OR below is 0 only if all four are.
    counts[0] = counts[1] = counts[2] = counts[3] = 0xffff;
    EXPECT_EQ(bmc_GetFailOverWdt(0x24, &cc, &order, &counts[0], &counts[1], &counts[2], &counts[3]),
              0);
    EXPECT_EQ(counts[0] | counts[1] | counts[2] | counts[3], 0);

    Bytes snmp(82, 0);
    snmp[1] = 4;
    const uint8_t e3[] = {10, 0, 0, 9, 1};
    // Entry 3 starts at byte 2 + 5 * 3 = 17, after the completion code and the block number.
    std::memcpy(&snmp[2 + 5 * 3], e3, 5);
    bmc_.script({.answer = snmp});
    SNMP_INFO list[16];
    // The 0xee fill shows that entry 15, all zero in the answer, is really written.
    std::memset(list, 0xee, sizeof list);
    uint8_t block = 0;
    EXPECT_EQ(bmc_GetSnmpStatusAll(0x12, 0, &cc, &block, list), 0);
    EXPECT_EQ(block, 4);
    EXPECT_EQ(list[3].ipaddr, htonl(0x0A000009));
    EXPECT_EQ(list[3].flag, 1);
    EXPECT_EQ(list[15].ipaddr, 0u);

    // Status entries take 7 bytes, four of address, two of status and one of timeout: 2 + 16 * 7 =
    // 114. Entry 1 starts at byte 9.
    Bytes st(114, 0);
    st[1] = 9;
    const uint8_t s1[] = {192, 0, 2, 7, 0x11, 0x22, 5};
    std::memcpy(&st[2 + 7 * 1], s1, 7);
    bmc_.script({.answer = st});
    BMC_INFO_GET info[16];
    EXPECT_EQ(bmc_GetBmcStatusAll(0x32, 1, &cc, &block, info), 0);
    EXPECT_EQ(block, 9);
    EXPECT_EQ(info[1].ip, htonl(0xC0000207));
    EXPECT_EQ(info[1].stat[0], 0x11);
    EXPECT_EQ(info[1].stat[1], 0x22);
    EXPECT_EQ(info[1].timeout, 5);

    bmc_.script({.answer = {0x00, 0x01, 0x01, 0x01}});
    uint8_t flag = 0;
    BMC_IOFENCING_SLOT slot{};
    // The last out-parameter may be null; the call still succeeds and fills the others.
    EXPECT_EQ(bmc_GetIOFencingConfig(0x41, &cc, &flag, &slot, nullptr), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(slot.PCIeSlot[0], 1);
    EXPECT_EQ(slot.PCIeSlot[1], 1);

    bmc_.script({.answer = {0x00, 0xa2, 0x00}});
    uint16_t port = 0;
    EXPECT_EQ(bmc_GetSnmpPortAddress(0x17, &cc, &port), 0);
    EXPECT_EQ(port, 162);
}

// Checks the watchdog commands, which use their own netfn and cmd instead of an OEM selector. The
// set command's six arguments go out unchanged in argument order, while reset and get carry no
// data.
TEST_F(BmcCommandTest, WatchdogCommands) {
    uint8_t cc = 0xff;
    ASSERT_EQ(bmc_SetWatchdogTimer(0x04, 0x01, 0x00, 0x10, 0x58, 0x02, &cc), 0);
    EXPECT_EQ(last().netfn, 0x06);
    EXPECT_EQ(last().cmd, 0x24);
    EXPECT_EQ(last().data, (Bytes{0x04, 0x01, 0x00, 0x10, 0x58, 0x02}));
    const long first_id = last().msgid;

    ASSERT_EQ(bmc_ResetWatchdogTimer(&cc), 0);
    EXPECT_EQ(last().netfn, 0x06);
    EXPECT_EQ(last().cmd, 0x22);
    EXPECT_TRUE(last().data.empty());
    EXPECT_EQ(last().msgid, first_id + 1);

    // The completion code is followed by eight bytes, one for each out-parameter in order.
    bmc_.script({.answer = {0x00, 0x44, 0x01, 0x02, 0x10, 0x58, 0x02, 0x20, 0x01}});
    uint8_t v[8] = {};
    ASSERT_EQ(bmc_GetWatchdogTimer(&cc, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]), 0);
    EXPECT_EQ(last().cmd, 0x25);
    EXPECT_TRUE(last().data.empty());
    EXPECT_EQ(Bytes(v, v + 8), (Bytes{0x44, 0x01, 0x02, 0x10, 0x58, 0x02, 0x20, 0x01}));

    // The OEM transport counts its request ids separately.
    uint8_t level = 0;
    ASSERT_EQ(bmc_GetKestraVionCapability(0x4A, &cc, &level), 0);
    const long oem_id = last().msgid;
    ASSERT_EQ(bmc_ResetWatchdogTimer(&cc), 0);
    // Get and the two resets since first_id make three steps; the capability call in between did
    // not move this counter.
    EXPECT_EQ(last().msgid, first_id + 3);
    ASSERT_EQ(bmc_GetKestraVionCapability(0x4A, &cc, &level), 0);
    EXPECT_EQ(last().msgid, oem_id + 1);
}

// Shows how each transport stage maps to a return value: 1 for the send, 2 for the wait, 3 for a
// device that is not readable, 4 for the receive. On failure the out-parameters keep their values.
TEST_F(BmcCommandTest, TransportFailures) {
    struct Case {
        const char* name;
        Reply reply;
        int expected;
        int waits;
    };
    // A wait is tried at most four times, and only EINTR is retried. Three interrupts leave one
    // try, which succeeds; a fourth interrupt gives up with 2. Another error ends the waiting at
    // once, so EINTR then ENOMEM makes two waits.
    const Case cases[] = {
        {"send fails", {.send_errno = EIO}, 1, 0},
        {"three interrupts then answer",
         {.answer = {0x00, 0x09}, .wait_errnos = {EINTR, EINTR, EINTR}},
         0,
         4},
        {"four interrupts", {.wait_errnos = {EINTR, EINTR, EINTR, EINTR}}, 2, 4},
        {"wait error", {.wait_errnos = {EBADF}}, 2, 1},
        {"interrupt then error", {.wait_errnos = {EINTR, ENOMEM}}, 2, 2},
        {"not readable", {.not_readable = true}, 3, 1},
        {"receive fails", {.receive_errno = EMSGSIZE}, 4, 1},
    };
    for (const auto& c : cases) {
        bmc_.script(c.reply);
        const int waits_before = bmc_.waits();
        uint8_t cc = 0x5a;
        uint16_t count = 0x5a5a;
        EXPECT_EQ(bmc_GetKestraVionAccessTime(0x38, &cc, &count), c.expected) << c.name;
        EXPECT_EQ(bmc_.waits() - waits_before, c.waits) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(cc, 0);
            // The answer carries only the low byte of the count; the missing high byte reads as 0,
            // which gives 9.
            EXPECT_EQ(count, 9);
        } else {
            EXPECT_EQ(cc, 0x5a) << c.name;  // out-parameters untouched
            EXPECT_EQ(count, 0x5a5a) << c.name;
        }
    }

    // A command without an open device fails in the send.
    ASSERT_EQ(bmc_term(), 0);
    uint8_t cc = 0;
    EXPECT_EQ(bmc_ResetWatchdogTimer(&cc), 1);
}

TEST_F(BmcTest, FileScriptedStandIn) {
    const std::string dir = "/tmp/bmc-file-script";
    // Records are appended, so a log left from an earlier run would upset the line count below.
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        // No script: no node opens, as on a server without a BMC.
        bmc_standin::FileScript none(dir + "/missing", dir + "/none.log");
        EXPECT_EQ(bmc_init(), -1);
    }
    // The only node is the last name tried, so bmc_init() has to get past two failed opens. The
    // rules cover a reply used once, a reply that is never used up and a failing send.
    write_file(dir + "/script",
               "nodes /dev/ipmi/0  # the third name tried\n"
               "cmd=0x22 80\n"
               "cmd=0x25 always 00 44 01 00 00 84 03 10 02\n"
               "netfn=0x3a sel=0x4a send-errno 5\n");
    bmc_standin::FileScript script(dir + "/script", dir + "/bmc.log");
    ASSERT_TRUE(script.ok());
    ASSERT_EQ(bmc_init(), 0);
    uint8_t cc = 0xff, use = 0, act = 0, pre = 0, flags = 0, ils = 0, ims = 0, pls = 0, pms = 0;
    // The second round passes only because the rule says "always"; a plain rule would be used up
    // and the default answer has no timer bytes.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(bmc_GetWatchdogTimer(&cc, &use, &act, &pre, &flags, &ils, &ims, &pls, &pms), 0);
        EXPECT_EQ(use, 0x44);
        EXPECT_EQ(pms, 0x02);
    }
    ASSERT_EQ(bmc_ResetWatchdogTimer(&cc), 0);
    EXPECT_EQ(cc, 0x80);
    ASSERT_EQ(bmc_ResetWatchdogTimer(&cc), 0);  // the line was used up: "00"
    EXPECT_EQ(cc, 0x00);
    uint8_t level = 0;
    // The sel key is compared with the first data byte, so this rule catches the capability
    // request although the script gives no cmd.
    EXPECT_EQ(bmc_GetKestraVionCapability(BMC_SEL_GET_CAPABILITY, &cc, &level), BMC_SEND_ERR_SEND);
    // No rule names cmd 0x24, so the default answer 00 applies.
    ASSERT_EQ(bmc_SetWatchdogTimer(0x44, 0x01, 0x00, 0x3E, 0x84, 0x03, &cc), 0);
    std::ifstream in(dir + "/bmc.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Two timer reads, two resets, the capability request and the set command. The capability
    // request is there although its send failed, because it is recorded before a reply is chosen.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "netfn=0x06 cmd=0x25 data=");
    EXPECT_EQ(lines[4], "netfn=0x3a cmd=0xd2 data=4a");
    EXPECT_EQ(lines[5], "netfn=0x06 cmd=0x24 data=44 01 00 3e 84 03");

    write_file(dir + "/bad", "cmd=0x22 zz\n");
    bmc_term();
    bmc_standin::FileScript bad(dir + "/bad", dir + "/bad.log");
    EXPECT_FALSE(bad.ok());
}

TEST(BmcDump, HexTextsFromTheRing) {
    const uint8_t bytes[] = {0x00, 0xff, 0x10, 0xa5};
    EXPECT_STREQ(bmc_buff2str(bytes, 4), "00ff10a5");
    EXPECT_EQ(bmc_buff2str(bytes, 0), nullptr);
    std::vector<uint8_t> big(512, 0xab);
    // 511 bytes is the limit: two hex digits each make 1022 characters. Longer input gives null,
    // as does empty input, rather than a shortened text.
    EXPECT_EQ(bmc_buff2str(big.data(), 512), nullptr);
    const char* longest = bmc_buff2str(big.data(), 511);
    ASSERT_NE(longest, nullptr);
    EXPECT_EQ(std::strlen(longest), 1022u);
    // A text survives 99 further dumps.
    const char* kept = bmc_buff2str(bytes, 1);
    // These dumps all produce "ff", so if one reused the kept text's storage the comparison with
    // "00" would fail.
    for (int i = 0; i < 99; ++i) bmc_buff2str(bytes + 1, 1);
    EXPECT_STREQ(kept, "00");
}

// The ACPI call device: a pseudo-terminal in raw mode mounted over "/proc/acpi/moxcall"; the
// test plays the firmware on the master side.
class AcpiTest : public BmcTest {
  protected:
    void SetUp() override {
        BmcTest::SetUp();
        // Files cannot be created in procfs, so a tmpfs covers the directory to hold the file that
        // the terminal is mounted on.
        ASSERT_EQ(mount("mox-acpi", "/proc/acpi", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        // Set only once the mount has succeeded: TearDown() also runs after a failed SetUp() and
        // must undo no more than was done.
        mounted_acpi_ = true;
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        const std::string slave = ptsname(master_);
        // Kept open for the whole test: it sets the terminal mode, lets answer_queued() look at
        // the queue, and spares the master a hangup when the library closes its own descriptor.
        slave_ = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave_, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(slave_, &t), 0);
        // In the default mode the terminal would echo answers back to the master among the
        // commands, hold input until a newline and translate characters.
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
        // Without the kernel module there is no device: the open fails.
        ASSERT_EQ(bmc_acpi_init(), -1);
        EXPECT_EQ(g_acpi_fd, -1);
        ASSERT_EQ(bmc_acpi_term(), 0);
        // A bind mount needs an existing target, so an empty file is created first.
        close(open(BMC_ACPI_DEVICE, O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_EQ(mount(slave.c_str(), BMC_ACPI_DEVICE, nullptr, MS_BIND, nullptr), 0);
        mounted_dev_ = true;
    }
    void TearDown() override {
        bmc_acpi_term();
        // The library's descriptor must be closed by now, or the mount would be busy. The device
        // goes before /proc/acpi because it is mounted inside it.
        if (mounted_dev_) umount(BMC_ACPI_DEVICE);
        if (mounted_acpi_) umount("/proc/acpi");
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
        BmcTest::TearDown();
    }
    // Reads exactly n bytes of the command from the master side, with a deadline.
    std::string read_command(size_t n) {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got.size() < n && std::chrono::steady_clock::now() < until) {
            pollfd pfd{master_, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            char buf[512];
            // Never asks for more than is still missing, so bytes of a following command stay
            // queued. After the deadline the caller gets a short string and its comparison fails,
            // instead of the test hanging.
            const ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
            if (r > 0) got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
    // Waits until the slave side holds n answer bytes.
    bool answer_queued(int n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            int queued = 0;
            // FIONREAD counts the waiting bytes without taking them, so the next command can still
            // read the whole answer.
            if (ioctl(slave_, FIONREAD, &queued) == 0 && queued >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // A len of -1 counts the whole text; a smaller explicit len leaves bytes in data that must not
    // be sent.
    static BMC_ACPI_ARG arg(const std::string& text, int len = -1) {
        BMC_ACPI_ARG a{};
        a.len = len < 0 ? static_cast<int32_t>(text.size()) : len;
        std::memcpy(a.data, text.data(), std::min(text.size(), sizeof a.data));
        return a;
    }
    int master_ = -1;
    int slave_ = -1;
    bool mounted_acpi_ = false;
    bool mounted_dev_ = false;
};

TEST_F(AcpiTest, CommandAndAnswerThroughTheDevice) {
    ASSERT_EQ(bmc_acpi_init(), 0);
    EXPECT_GE(g_acpi_fd, 0);

    const std::string command =
        "\\_SB.PCI0.DSM {0x11,0x22,0x33,0x44,0x55,0x66,0x77,0x88,0x99,0xaa,0xbb,0xcc,0xdd,0xee,"
        "0xff,0x00} 1 2 [0x01 0x01]";
    std::string received;
    // The thread answers only after the complete command has arrived, while bmc_acpi_exec_cmd()
    // waits in the main thread. received may be read only after the join.
    std::thread firmware([&] {
        received = read_command(command.size());
        const std::string answer = "{0x0, 0x3, [0x1 0x1]}";
        ASSERT_EQ(write(master_, answer.data(), answer.size()),
                  static_cast<ssize_t>(answer.size()));
    });
    BMC_ACPI_ARG out;
    std::memset(&out, 'z', sizeof out);
    ASSERT_EQ(bmc_acpi_exec_cmd(arg(command), &out), 0);
    firmware.join();
    EXPECT_EQ(received, command);
    EXPECT_EQ(out.len, 21);
    EXPECT_EQ(std::string(out.data, 21), "{0x0, 0x3, [0x1 0x1]}");
    EXPECT_EQ(out.data[21], 'z');  // bytes after the answer are not touched

    // Only the counted bytes of a command are written.
    ASSERT_EQ(write(master_, "ok", 2), 2);
    // The answer is queued before the command is given, so no second thread is needed. The length
    // 8 covers "\_SB.NMI" and leaves " 1" unsent.
    ASSERT_TRUE(answer_queued(2));
    ASSERT_EQ(bmc_acpi_exec_cmd(arg("\\_SB.NMI 1", 8), &out), 0);
    EXPECT_EQ(read_command(8), "\\_SB.NMI");
    EXPECT_EQ(out.len, 2);

    // An answer of the full 256 bytes arrives whole, without a terminator.
    std::string full(256, 'a');
    // The different last byte shows that the answer was not cut one short to make room for a
    // terminator.
    full[255] = 'Z';
    ASSERT_EQ(write(master_, full.data(), full.size()), 256);
    ASSERT_TRUE(answer_queued(256));
    ASSERT_EQ(bmc_acpi_exec_cmd(arg("q"), &out), 0);
    EXPECT_EQ(out.len, 256);
    EXPECT_EQ(std::string(out.data, 256), full);
    EXPECT_EQ(read_command(1), "q");

    EXPECT_EQ(bmc_acpi_term(), 0);
    EXPECT_EQ(g_acpi_fd, -2);
    EXPECT_EQ(bmc_acpi_term(), 0);
    // Closed device: the write fails.
    EXPECT_EQ(bmc_acpi_exec_cmd(arg("q"), &out), 1);
}

}  // namespace
