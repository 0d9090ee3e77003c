// The settings readers of both modes over the installed policies: the defaults an empty
// configuration gives, the timing from the heartbeat, the bounds of the IPMI tools, the
// dummy-file directory, the memory-lock switch, and the result texts of the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>

#include "moxxml.h"
#include "testfile.h"
#include "testtree.h"
#include "userw.h"

namespace {

const std::string kInst = "/opt/vek/kestravion";

class UserwConf : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { testtree::install_policies(kInst); }

    // Runs the reader of the mode over a configuration holding `body`; its result.
    // `body` may begin with a "<cluster>" element of its own, in place of the empty one.
    int read(const std::string& body, int mode, USERW_INFO& info) {
        const char* cluster = body.rfind("<cluster>", 0) == 0 ? "" : "<cluster></cluster>";
        testfile::write_file(kInst + "/etc/mox.conf",
                             "<?xml version=\"1.0\"?><root>" + (cluster + body) + "</root>");
        watchflag = mode;
        shmbuf[0] = '\0';
        std::memset(&info, 0, sizeof info);
        std::snprintf(info.rscname, sizeof info.rscname, "u1");
        EXPECT_EQ(xmllib_init(mode == 1 ? "haltp" : "userw"), 0);
        EXPECT_EQ(xmllib_load_config(), 0);
        const int r = mode == 1 ? haltp_xml_get_config(&info) : userw_xml_get_config(&info);
        xmllib_unload_config();
        xmllib_term();
        return r;
    }
};

std::string mon(const std::string& params, const std::string& polling = "") {
    return "<monitor><types name=\"userw\"/><userw name=\"u1\"><polling>" + polling +
           "</polling><parameters>" + params + "</parameters></userw></monitor>";
}

struct Case {
    const char* name;
    std::string body;
    int mode;
    int result;
    const char* text;  // result text of a refusal
    std::function<void(const USERW_INFO&)> check;
};

TEST_F(UserwConf, ReadersOfBothModes) {
    testfile::write_file(kInst + "/bin/tool1", "#!/bin/sh\n", 0755);
    testfile::write_file(kInst + "/bin/plain", "text\n", 0644);
    testfile::write_file(kInst + "/work/afile", "x\n", 0644);
    const std::string tool1 = kInst + "/bin/tool1";
    const std::string plain = kInst + "/bin/plain";
    const Case cases[] = {
        {"empty configuration", "", 0, 0, "",
         [](const USERW_INFO& p) {
             EXPECT_STREQ(p.method, "softdog");
             EXPECT_EQ(p.nice, -20);
             EXPECT_EQ(p.schedule, 1);
             EXPECT_EQ(p.p, 1);
             EXPECT_EQ(p.usehb, 1);
             EXPECT_EQ(p.timeout, 90);
             EXPECT_EQ(p.interval, 3);
             EXPECT_EQ(p.logintnum, 20);
             EXPECT_EQ(p.execact, 1);
             EXPECT_EQ(p.timedelay, 80);
             EXPECT_EQ(p.writesize, 2000000);
             EXPECT_EQ(p.repopen, 0);
             EXPECT_EQ(p.mkthread, 0);
             EXPECT_EQ(p.openrty, 5);
             EXPECT_STREQ(p.insmodcmd, "/sbin/insmod");
             EXPECT_STREQ(p.edition, "standard");
             EXPECT_STREQ(p.inspath, "/opt/vek/kestravion");
         }},
        {"heartbeat rounded up",
         "<cluster><heartbeat><timeout>4001</timeout><interval>2500</interval></heartbeat>"
         "</cluster>" +
             mon("<method>none</method>"),
         0, 0, "",
         [](const USERW_INFO& p) {
             EXPECT_EQ(p.timeout, 5);
             EXPECT_EQ(p.interval, 3);
         }},
        {"heartbeat of 1 ms", "<cluster><heartbeat><interval>1</interval></heartbeat></cluster>", 0,
         0, "", [](const USERW_INFO& p) { EXPECT_EQ(p.interval, 1); }},
        {"own timing and delay warning",
         "<cluster><delaywarn><monitor>50</monitor></delaywarn></cluster>" +
             mon("<method>none</method><usehb>0</usehb>",
                 "<interval>1</interval><timeout>5</timeout>"),
         0, 0, "",
         [](const USERW_INFO& p) {
             EXPECT_STREQ(p.method, "none");
             EXPECT_EQ(p.interval, 1);
             EXPECT_EQ(p.timeout, 5);
             EXPECT_EQ(p.timedelay, 50);
         }},
        {"unreadable integer takes the default", mon("<usehb>0</usehb><writesize>12x</writesize>"),
         0, 0, "", [](const USERW_INFO& p) { EXPECT_EQ(p.writesize, 2000000); }},
        {"first ipmi tool, bound 255",
         mon("<method>ipmi</method><ipmipath>" + tool1 +
             "</ipmipath><ipmimaxtime>1000</ipmimaxtime>"),
         0, 0, "",
         [&](const USERW_INFO& p) {
             EXPECT_EQ(p.ipmipath, tool1);
             EXPECT_EQ(p.ipmimaxtime, 255);
             EXPECT_STREQ(p.ipmiset, "-t %d");
         }},
        {"second ipmi tool, bound 6553",
         mon("<method>ipmi</method><ipmipath>" + plain + "</ipmipath><sipmipath>" + tool1 +
             "</sipmipath><sipmimaxtime>7000</sipmimaxtime>"),
         0, 0, "",
         [&](const USERW_INFO& p) {
             EXPECT_EQ(p.ipmipath, tool1);
             EXPECT_EQ(p.ipmimaxtime, 6553);
         }},
        {"no ipmi tool",
         mon("<method>ipmi</method><ipmipath>" + plain + "</ipmipath><sipmipath>" + plain +
             "</sipmipath>"),
         0, 1, "Initialize error. (access)", nullptr},
        {"dummy file directory below the install path",
         mon("<repopen>1</repopen><optdev>%s/work/uw%d</optdev>"), 0, 0, "",
         [](const USERW_INFO& p) {
             EXPECT_STREQ(p.optdev, "/opt/vek/kestravion/work/uw%d");
             struct stat st {};
             ASSERT_EQ(stat(p.optdev, &st), 0);
             EXPECT_TRUE(S_ISDIR(st.st_mode));
             EXPECT_EQ(st.st_mode & 0777, 0744u);
         }},
        {"dummy file directory is a file",
         mon("<repopen>1</repopen><optdev>" + kInst + "/work/afile</optdev>"), 0, 1,
         "Initialize error. (not directory)", nullptr},
        {"edition too long", "<all><edition>0123456789abcdef</edition></all>", 0, 1,
         "Initialize error. (xmllib_get_value)", nullptr},
        {"halt mode defaults", "", 1, 0, "",
         [](const USERW_INFO& p) {
             EXPECT_STREQ(p.method, "softdog");
             EXPECT_EQ(p.term, 0);
             EXPECT_EQ(p.timeout, 90);
             EXPECT_EQ(p.interval, 0);
             EXPECT_EQ(p.repopen, 0);
             EXPECT_EQ(p.logintnum, 0);
             EXPECT_STREQ(p.inspath, "");
         }},
        {"halt mode own time-out",
         "<haltp><usehb>0</usehb><timeout>7</timeout><term>1</term>"
         "<method>none</method></haltp>",
         1, 0, "",
         [](const USERW_INFO& p) {
             EXPECT_EQ(p.timeout, 7);
             EXPECT_EQ(p.term, 1);
             EXPECT_STREQ(p.method, "none");
         }},
        {"halt mode switched off", "<cluster><haltp>0</haltp></cluster>", 1, 1,
         "Initialize error. (haltp configuration conflict)", nullptr},
        {"halt mode keepalive reads the install path", "<haltp><method>keepalive</method></haltp>",
         1, 0, "",
         [](const USERW_INFO& p) {
             EXPECT_STREQ(p.inspath, "/opt/vek/kestravion");
             EXPECT_STREQ(p.kadev, "/dev/moxka");
             EXPECT_EQ(p.kaminor, 241);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        USERW_INFO info;
        EXPECT_EQ(read(c.body, c.mode, info), c.result);
        EXPECT_STREQ(shmbuf, c.text);
        if (c.check) c.check(info);
    }
}

TEST_F(UserwConf, MemoryLockOnlyForYes) {
    // No value in the configuration: the installed policy's, which locks.
    const std::pair<const char*, int> cases[] = {{"yes", 1}, {"YES", 1}, {"Yes", 1},  {"no", 0},
                                                 {"1", 0},   {"", 0},    {nullptr, 1}};
    for (const auto& [value, want] : cases) {
        const std::string params =
            value == nullptr ? "" : std::string("<mlock>") + value + "</mlock>";
        testfile::write_file(kInst + "/etc/mox.conf",
                             "<?xml version=\"1.0\"?><root><monitor><userw><parameters>" + params +
                                 "</parameters></userw></monitor></root>");
        ASSERT_EQ(xmllib_init("userw"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        mlockflag = -1;
        EXPECT_EQ(userw_xml_get_mlock(), 0);
        EXPECT_EQ(mlockflag, want) << (value == nullptr ? "(none)" : value);
        xmllib_unload_config();
        xmllib_term();
    }
}

TEST(UserwFill, TemplatesAreNeverFormats) {
    EXPECT_EQ(userw_fill("%s/work/userw", "%s", "/opt"), "/opt/work/userw");
    EXPECT_EQ(userw_fill("%s-t %d", "%d", "90"), "%s-t 90");
    EXPECT_EQ(userw_fill("-t %n%d", "%d", "90"), "-t %n90");
    EXPECT_EQ(userw_fill("/fixed/dir", "%s", "/opt"), "/fixed/dir");
    EXPECT_EQ(userw_fill("%s%s", "%s", "a"), "a%s");
}

}  // namespace
