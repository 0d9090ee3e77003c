// The library against an installed tree: the shipped policies and a cluster configuration,
// as a command on a cluster server initialises it.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "trncl_fixture.h"
#include "trncl_int.h"

using namespace trncltest;

namespace {

namespace fs = std::filesystem;

class TrnclInstalled : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string src = std::getenv("MOX_SOURCE_DIR");
        fs::create_directories(kInstPath + "/etc/policy");
        for (const auto& e : fs::directory_iterator(src + "/etc/policy"))
            if (e.is_regular_file())
                fs::copy_file(e.path(), kInstPath + "/etc/policy/" + e.path().filename().string(),
                              fs::copy_options::overwrite_existing);
    }
    // The other tests of this program write trees of their own; leave none of ours behind.
    void TearDown() override { fs::remove_all(kInstPath + "/etc"); }

    static void write_config(const std::string& cluster) {
        write_file(
            "etc/mox.conf",
            "<?xml version=\"1.0\" encoding=\"ASCII\"?>\n<root>\n  <cluster><name>c1</name>" +
                cluster +
                "</cluster>\n"
                "  <server name=\"mox-sandbox\"><priority>0</priority>"
                "<device id=\"0\"><info>127.0.0.1</info></device></server>\n</root>\n");
    }
};

TEST_F(TrnclInstalled, InitialisesFromTheShippedPolicies) {
    write_config("<trns><port>29108</port></trns>");
    ASSERT_EQ(trncl_initialize(), TRNCL_RET_SUCCESS);
    EXPECT_STREQ(gtrnclallpol.instpath, (kInstPath + "/").c_str());
    EXPECT_STREQ(gtrnclallpol.clsinfo.edition, "standard");
    EXPECT_STREQ(gtrnclallpol.clsinfo.version, "1.0.0");
    EXPECT_STREQ(gtrnclpol.type, "trncl");
    EXPECT_STREQ(gtrnclpol.version, "1.0.0");
    EXPECT_EQ(gtrnclpol.recv_packet_size, 65536);
    EXPECT_EQ(gtrnclpol.send_packet_size, 65536);
    EXPECT_EQ(gtrnclpol.conntimeout, 5);
    EXPECT_EQ(gtrnclpol.restimeout, 120);
    EXPECT_EQ(gtrnclpol.usedns, 1);
    EXPECT_EQ(gtrnclconf.port, 29108);

    // The shipped transaction-server policy lists no command or script: the default wait.
    int wait = -1;
    EXPECT_EQ(trncl_xml_get_reswait("cmd", "any", &wait), 0);
    EXPECT_EQ(wait, 600);
    EXPECT_EQ(trncl_xml_get_reswait("scr", "log", &wait), 0);
    EXPECT_EQ(wait, 600);
    char arname[256] = {};
    EXPECT_EQ(trncl_xml_get_rmarname("log", arname), TRNCL_RET_FAIL_UNKOWN);

    NodeList l;
    ASSERT_EQ(trncl_getlocalnodelist(nullptr, nullptr, &l.num, &l.size), 0);
    l.buf.assign(static_cast<size_t>(l.size), 0);
    ASSERT_EQ(trncl_getlocalnodelist(nullptr, l.head(), &l.num, &l.size), 0);
    ASSERT_EQ(l.num, 1);
    EXPECT_STREQ(l.head()->szhost, "mox-sandbox");
    ASSERT_EQ(l.head()->nipnum, 1);
    EXPECT_STREQ(l.head()->plan[0].szip, "127.0.0.1");
    EXPECT_EQ(trncl_terminate(), TRNCL_RET_SUCCESS);
}

// The port comes from the cluster configuration alone; no policy supplies one.
TEST_F(TrnclInstalled, ConfigurationWithoutTransactionPortIsRefused) {
    write_config("");
    EXPECT_EQ(trncl_initialize(), TRNCL_RET_FAIL_UNKOWN);
    EXPECT_EQ(trncl_terminate(), TRNCL_RET_FAIL_NOTINITIALIZED);
}

}  // namespace
