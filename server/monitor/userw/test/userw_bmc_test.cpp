// The BMC watchdog method against the stand-in BMC behind the BMC library: the watchdog
// request bytes for the action and the time-out, a timer already in use left alone, the
// refused start, the keep-alive, the stop that sets timer use 4, and halt mode's count.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bmc_standin.h"
#include "moxbmc.h"
#include "testfile.h"
#include "testtree.h"
#include "userw.h"

// Scripted replies name only the fields that matter for the case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using bmc_standin::Reply;
using Bytes = std::vector<uint8_t>;

constexpr int kGet = 0x25;
constexpr int kSet = 0x24;
constexpr int kReset = 0x22;

// A Get Watchdog Timer answer: completion code 0 and the eight bytes.
Reply got(uint8_t use) {
    return Reply{{0x00, use, 0x01, 0x00, 0x00, 0x84, 0x03, 0x10, 0x02}};
}

struct Sent {
    int cmd;
    Bytes data;
    bool operator==(const Sent&) const = default;
};

class UserwBmc : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testtree::install_policies("/opt/vek/kestravion");
        testfile::write_file("/opt/vek/kestravion/etc/mox.conf", "<root><cluster/></root>");
    }
    void SetUp() override {
        fresh_bmc();
        watchflag = 0;
        usrwsigflag = 1;  // one cycle, then the stop
        info = USERW_INFO{};
        std::snprintf(info.method, sizeof info.method, "ipmi(Tallmast Option)");
        std::snprintf(info.action, sizeof info.action, "RESET");
        info.timeout = 90;
        info.interval = 1;
        info.ipmimaxtime = 255;
    }
    // A BMC that has seen nothing yet, with its device node; one stand-in at a time.
    void fresh_bmc() {
        bmc.reset();
        bmc = std::make_unique<bmc_standin::StandIn>();
        bmc->set_nodes({"/dev/ipmi0"});
    }
    std::vector<Sent> sent() const {
        std::vector<Sent> out;
        for (const bmc_standin::Request& r : bmc->requests()) {
            EXPECT_EQ(r.netfn, 0x06);
            out.push_back({r.cmd, r.data});
        }
        return out;
    }

    std::unique_ptr<bmc_standin::StandIn> bmc;
    USERW_INFO info;
};

TEST_F(UserwBmc, SetStartedFedAndStopped) {
    bmc->script(got(0x04));
    ASSERT_EQ(userw_iofencing(&info), 0);
    // Te 90 s is the count 900 (0x384) of 100-ms units; the stop keeps every byte but the
    // timer use.
    const std::vector<Sent> want = {
        {kGet, {}},   {kSet, {0x44, 0x01, 0x00, 0x3E, 0x84, 0x03}}, {kReset, {}}, {kGet, {}},
        {kReset, {}}, {kSet, {0x04, 0x01, 0x00, 0x3E, 0x84, 0x03}},
    };
    EXPECT_EQ(sent(), want);
    EXPECT_EQ(bmc->open_descriptors(), 0);
}

TEST_F(UserwBmc, ActionWords) {
    const std::pair<const char*, uint8_t> cases[] = {
        {"RESET", 0x01}, {"POWERDOWN", 0x02}, {"POWERCYCLE", 0x03},
        {"PANIC", 0x20}, {"IOFENCING", 0x20}, {"reset", 0x01},
    };
    for (const auto& [word, byte] : cases) {
        fresh_bmc();
        std::snprintf(info.action, sizeof info.action, "%s", word);
        ASSERT_EQ(userw_iofencing(&info), 0) << word;
        ASSERT_GE(bmc->requests().size(), 2u);
        EXPECT_EQ(bmc->requests()[1].data[1], byte) << word;
    }
}

TEST_F(UserwBmc, RefusalsAndTheirStops) {
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        int status;
        std::vector<int> cmds;  // the requests sent, in order
    };
    const Case cases[] = {
        // A running timer (or one with its do-not-log bit) is another process's: nothing set.
        {"timer running", {got(0x44)}, 99, {kGet}},
        {"do-not-log bit", {got(0x80)}, 99, {kGet}},
        {"start refused",
         {got(0x04), Reply{{0x00}}, Reply{{0x80}}},
         99,
         {kGet, kSet, kReset, kSet}},
        {"keep-alive refused",
         {got(0x04), Reply{{0x00}}, Reply{{0x00}}, got(0x44), Reply{{0x80}}},
         99,
         {kGet, kSet, kReset, kGet, kReset, kSet}},
        {"get fails", {Reply{{}, 5}}, 99, {kGet}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_bmc();
        for (const Reply& r : c.replies) bmc->script(r);
        EXPECT_EQ(userw_iofencing(&info), c.status);
        std::vector<int> cmds;
        for (const auto& r : bmc->requests()) cmds.push_back(r.cmd);
        EXPECT_EQ(cmds, c.cmds);
        // A timer that was set is stopped again.
        if (c.cmds.size() > 1) {
            EXPECT_EQ(bmc->requests().back().data.at(0), 0x04);
        }
        EXPECT_EQ(bmc->open_descriptors(), 0);
    }
}

TEST_F(UserwBmc, NoBmcRefusesTheStart) {
    bmc->set_nodes({});
    EXPECT_EQ(userw_iofencing(&info), 1);
    EXPECT_TRUE(bmc->requests().empty());
}

TEST_F(UserwBmc, HaltModeCountIsCappedToSixteenBits) {
    watchflag = 1;
    info.timeout = 7000;
    info.interval = 0;
    ASSERT_EQ(userw_iofencing(&info), 0);
    const std::vector<Sent> want = {
        {kGet, {}},
        {kSet, {0x44, 0x01, 0x00, 0x3E, 0xFA, 0xFF}},  // 6553 s, the count 65530
        {kReset, {}},
        {kSet, {0x04, 0x01, 0x00, 0x3E, 0xFA, 0xFF}},
    };
    EXPECT_EQ(sent(), want);
}

}  // namespace
