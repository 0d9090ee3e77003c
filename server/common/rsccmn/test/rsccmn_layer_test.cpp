// The cloud programs' common layer over the installed policies in the sandbox's install
// tree: the settings table (defaults, required rows, per-server values, the policy behind
// the configuration), the result message and where it lands, and the timeout ratio.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "moxipc.h"
#include "moxxml.h"
#include "rsccmn.h"
#include "shmrm.h"
#include "testfile.h"
#include "testtree.h"

namespace {

const std::string kInst = "/opt/vek/kestravion";

const char* kConf = R"(<?xml version="1.0"?><root><cluster><name>c1</name></cluster>
<server name="mox-sandbox"><priority>0</priority></server>
<resource><types name="awsvip"/><awsvip name="v1"><parameters><ip>198.19.200.5</ip>
<vpcid>vpc-common</vpcid></parameters>
<server name="mox-sandbox"><parameters><vpcid>vpc-here</vpcid></parameters></server>
</awsvip></resource></root>)";

class Layer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_NE(std::getenv("MOX_IN_SANDBOX"), nullptr);
        testtree::install_policies(kInst);
        testfile::write_file(kInst + "/etc/mox.conf", kConf);
        testfile::write_file(kInst + "/work/ipc/.keep", "");  // the segments' key files
        const RSCCMN_OPT opt{"awsvip", "/root/awsvip/log/level", "/root/awsvip/log/size"};
        ASSERT_EQ(rsccmn_init(&opt), 0);
        ASSERT_EQ(rsccmn_init(&opt), 0);  // once per process
        ASSERT_STREQ(rsccmn_get_installpath(), kInst.c_str());
    }
    static void TearDownTestSuite() { rsccmn_term(); }
};

TEST_F(Layer, TableRowsWithDefaultsServerValuesAndPolicy) {
    char ip[46] = "", vpc[48] = "", other[48] = "", cut[8] = "";
    char missing[16] = "sentinel";
    int32_t timeout = -1, dflt_int = 42, num = -1;
    const RSCCMN_GETCONFIG_PARAM rows[] = {
        {ip, sizeof ip, 0, "/root/resource/awsvip@%s/parameters/ip", "v1", nullptr, nullptr},
        {vpc, sizeof vpc, 0, "/root/resource/awsvip@%s/parameters/vpcid", "v1", nullptr,
         "mox-sandbox"},
        {other, sizeof other, 0, "/root/resource/awsvip@%s/parameters/vpcid", "v1", nullptr,
         "elsewhere"},
        // Not in the configuration: the policy's value stands behind it.
        {&timeout, 4, 1, "/root/resource/awsvip@%s/parameters/awsclitimeout", "v1", nullptr,
         nullptr},
        {cut, sizeof cut, 0, "/root/resource/awsvip@%s/parameters/nothing", "v1",
         "a default longer than the field", nullptr},
        {&num, 4, 1, "/root/resource/awsvip@v1/parameters/nothing", nullptr, &dflt_int, nullptr},
    };
    ASSERT_EQ(rsccmn_xml_get_config("awsvip", rows, 6), 0);
    EXPECT_STREQ(ip, "198.19.200.5");
    EXPECT_STREQ(vpc, "vpc-here");
    EXPECT_STREQ(other, "vpc-common");
    EXPECT_EQ(timeout, 100);
    EXPECT_STREQ(cut, "a defau");
    EXPECT_EQ(num, 42);

    // A required row that is missing stops the table there.
    char after[16] = "untouched";
    const RSCCMN_GETCONFIG_PARAM stop[] = {
        {missing, sizeof missing, 0, "/root/resource/awsvip@%s/parameters/eniid", "v1", nullptr,
         nullptr},
        {after, sizeof after, 0, "/root/resource/awsvip@%s/parameters/ip", "v1", nullptr, nullptr},
    };
    EXPECT_EQ(rsccmn_xml_get_config("awsvip", stop, 2), 99);
    EXPECT_STREQ(missing, "sentinel");
    EXPECT_STREQ(after, "untouched");
    const RSCCMN_GETCONFIG_PARAM bad_kind[] = {
        {after, sizeof after, 7, "/root/resource/awsvip@%s/parameters/none", "v1", "x", nullptr},
    };
    EXPECT_EQ(rsccmn_xml_get_config("awsvip", bad_kind, 1), 99);
    EXPECT_EQ(rsccmn_xml_get_config("awsvip", nullptr, 1), 99);
    EXPECT_EQ(rsccmn_xml_get_config(nullptr, rows, 1), 99);
}

TEST_F(Layer, MessageOnlyWithTheSegmentAndSuccessWhenEmpty) {
    // Without the segment nothing is formatted, so nothing could be stored.
    EXPECT_EQ(rsccmn_shmrm_sprintf("early %d", 1), 0);
    EXPECT_STREQ(rsccmn_shmrm_text(), "");
    ASSERT_EQ(shmrm_create(), 0);
    ASSERT_EQ(rsccmn_shmrm_attach(), 0);
    ASSERT_EQ(shmrm_attach(), 0);
    shmrm_addgrp("g1");
    ASSERT_EQ(shmrm_addrsc("g1", "awsvip", "v1"), 0);
    ASSERT_EQ(shmrm_addmon("awsvip", "m1"), 0);
    auto descript = [](const char* grp, const char* name) {
        char d[129] = {};
        int size = 128;
        EXPECT_EQ(shmrm_getdescript(grp, "awsvip", name, d, &size), 0);
        return std::string(d);
    };
    rsccmn_shmrm_setdescript("v1", "g1");
    EXPECT_EQ(descript("g1", "v1"), "Success.");
    const std::string longer(200, 'x');
    EXPECT_EQ(rsccmn_shmrm_sprintf("%s", "first"), 5);
    EXPECT_EQ(rsccmn_shmrm_sprintf("%s", longer.c_str()), 127);
    rsccmn_shmrm_setdescript("m1", nullptr);
    EXPECT_EQ(descript(nullptr, "m1"), std::string(127, 'x'));
    rsccmn_shmrm_sprintf("later");
    rsccmn_shmrm_setdescript("", "g1");
    rsccmn_shmrm_setdescript(nullptr, "g1");
    EXPECT_EQ(descript("g1", "v1"), "Success.");
    shmrm_detach();
    rsccmn_shmrm_detach();
    rsccmn_shmrm_detach();  // a second detach does nothing
}

TEST_F(Layer, RatioAtLeastOne) {
    int ratio = 0, period = 7;
    rsccmn_shmcm_getratio(&ratio, &period);  // not attached: the caller's values, corrected
    EXPECT_EQ(ratio, 1);
    EXPECT_EQ(period, 7);
    ASSERT_EQ(shmcm_create(), 0);
    rsccmn_shmcm_attach();
    ASSERT_EQ(shmcm_attach(), 0);
    for (const auto& [set, want] : {std::pair{3, 3}, {0, 1}, {-4, 1}}) {
        ASSERT_EQ(shmcm_setratio(set, 9), 0);
        ratio = 55;
        rsccmn_shmcm_getratio(&ratio, &period);
        EXPECT_EQ(ratio, want) << set;
        EXPECT_EQ(period, 9);
    }
    shmcm_detach();
    rsccmn_shmcm_detach();
}

}  // namespace
