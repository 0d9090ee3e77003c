// The comparison walk over two configurations under the installed "cfmgr" policy and the
// type policies, the level rules, and the upload guard's decision from held status
// replies (golden bytes in network order) and the change lists.
#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cfmgr_graph.h"
#include "cfmgr_int.h"
#include "cfmgr_status.h"
#include "testfile.h"
#include "testtree.h"

namespace {

// The fixture writes policies and a mox.conf below this path, so the test process needs the right
// to create files there.
const std::string kInstall = "/opt/vek/kestravion";

// Two servers s1 and s2, group g1 with fip r1 and tst r2, monitor fipw m1; `extra`
// is spliced into the root.
std::string conf(const std::string& group_extra = "", const std::string& r1ip = "198.18.1.100",
                 const std::string& extra = "",
                 const std::string& policies =
                     "<policy name=\"s1\"><order>0</order></policy>"
                     "<policy name=\"s2\"><order>1</order></policy>") {
    // The cases edit this text by searching it for pieces such as the 90000 of the heartbeat
    // timeout or the 10 of the polling interval. In the cases that use a bare find, a piece that
    // no longer occurs makes std::string::replace throw, so a change to the text here has to be
    // carried into those searches.
    return "<?xml version=\"1.0\" encoding=\"ASCII\"?>\n<root>"
           "<cluster><name>c1</name><heartbeat><timeout>90000</timeout><interval>3000</interval>"
           "</heartbeat></cluster>"
           "<server name=\"s1\"><priority>0</priority><device id=\"0\"><info>198.18.1.1/24</info>"
           "</device></server>"
           "<server name=\"s2\"><priority>1</priority><device id=\"0\"><info>198.18.1.2/24</info>"
           "</device></server>"
           "<group name=\"g1\"><type>failover</type><resource name=\"fip@r1\"/>"
           "<resource name=\"tst@r2\"/>" +
           policies + group_extra +
           "</group>"
           "<resource><types name=\"fip\"/><types name=\"tst\"/>"
           "<fip name=\"r1\"><parameters><ip>" +
           r1ip +
           "</ip></parameters></fip>"
           "<tst name=\"r2\"><parameters><a>1</a></parameters></tst></resource>"
           "<monitor><types name=\"fipw\"/><fipw name=\"m1\"><polling><interval>10</interval>"
           "</polling></fipw></monitor>" +
           extra + "</root>\n";
}

class CfmgrCompare : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testtree::install_policies(kInstall);
        // A type whose one parameter needs its resource and its group stopped.
        // A second one that also suspends the cluster.
        testfile::write_file(kInstall + "/etc/policy/tst.pol",
                             "<root><tst><change><add>0x10</add><delete>0x10</delete></change>"
                             "</tst><resource><tst><param1><path>parameters/a</path>"
                             "<change>0x18</change></param1><param2><path>parameters/b</path>"
                             "<change>0x1c</change></param2></tst></resource></root>\n");
        // A monitor type whose additions restart the alert service.
        testfile::write_file(kInstall + "/etc/policy/tstw.pol",
                             "<root><tstw><change><add>0x20</add><delete>0x10</delete></change>"
                             "</tstw></root>\n");
        testfile::write_file(kInstall + "/etc/mox.conf", conf());
        ASSERT_EQ(xmllib_init("cfmgr"), 0);
        ASSERT_EQ(xmllib_load_policy("all"), 0);
        ASSERT_EQ(xmllib_load_policy("cfmgr"), 0);
    }
    static void TearDownTestSuite() {
        xmllib_unload_policy("cfmgr");
        xmllib_unload_policy("all");
        xmllib_term();
    }
    // The change lists, held replies, loaded configurations and cmd_type live outside the fixture
    // object and would carry over from one case to the next. The loops below call this after each
    // case and gtest calls it again after the test body, so it has to work with nothing left to
    // free. It does not reset the difference level or the server list.
    void TearDown() override {
        DelAllChangeGrpList();
        DelAllChangeRscList();
        FreeGrpStatus();
        FreeRscStatus();
        FreeMonStatus();
        UnloadConf();
        cmd_type = 0;
    }
    // Compares cur with up; the difference level, or -1 when the walk failed.
    int compare(const std::string& cur, const std::string& up) {
        testfile::write_file("/tmp/cur/mox.conf", cur);
        testfile::write_file("/tmp/up/mox.conf", up);
        EXPECT_EQ(LoadConf("/tmp/cur/mox.conf", "/tmp/up/mox.conf"), 0);
        const int rc = CompareConf();
        return rc == 0 ? GetDifLevel() : -1;
    }
    // Names are joined in list order, so an expected string checks order and duplicates as well as
    // content.
    static std::string groups() {
        std::string s;
        for (const auto& g : ChgGrpList()) s += g.grpname + ";";
        return s;
    }
    static std::string resources() {
        std::string s;
        for (const auto& r : ChgRscList()) s += r.grpname + "/" + r.rsctype + "@" + r.rscname + ";";
        return s;
    }
};

TEST_F(CfmgrCompare, Walk) {
    // Some rows show what does not count as a difference. A running configuration marked with
    // dummyconf yields just 0x1000 and empty lists, though the same address change is otherwise
    // worth 0x8. A group without a server list equals one naming s1 at 0 and s2 at 1, so that
    // change gives 0, while dropping s2 from the list gives 0x8.
    struct Case {
        const char* name;
        std::string cur, up;
        int level;
        const char* groups;
        const char* resources;
    } cases[] = {
        {"identical", conf(), conf(), 0, "", ""},
        {"placeholder running", conf("", "198.18.1.100", "<dummyconf>1</dummyconf>"),
         conf("", "198.18.1.9"), 0x1000, "", ""},
        {"heartbeat timing suspends", conf(),
         [] {
             std::string s = conf();
             s.replace(s.find("90000"), 5, "60000");
             return s;
         }(),
         0x4, "", ""},
        {"resource parameter stops its group", conf(), conf("", "198.18.1.9"), 0x8, "g1;", ""},
        {"0x18 lists the resource and its group", conf(),
         [] {
             // Parameter a has level 0x18 in the tst policy: the 0x10 puts r2 on the resource list
             // and the 0x8 puts g1 on the group list.
             std::string s = conf();
             s.replace(s.find("<a>1</a>"), 8, "<a>2</a>");
             return s;
         }(),
         0x18, "g1;", "g1/tst@r2;"},
        {"server list from none to all servers", conf("", "198.18.1.100", "", ""), conf(), 0, "",
         ""},
        {"server list to fewer servers", conf(),
         conf("", "198.18.1.100", "", "<policy name=\"s1\"><order>0</order></policy>"), 0x8, "g1;",
         ""},
        {"server address", conf(),
         [] {
             // A level of 0x2 concerns the whole cluster, so no single group or resource is listed
             // with it.
             std::string s = conf();
             s.replace(s.find("198.18.1.2/24"), 13, "198.18.1.3/24");
             return s;
         }(),
         0x2, "", ""},
        {"monitor parameter suspends", conf(),
         [] {
             std::string s = conf();
             s.replace(s.find("<interval>10<"), 13, "<interval>20<");
             return s;
         }(),
         0x4, "", ""},
        {"deleted monitor", conf(),
         [] {
             // The 10 is the length of the closing tag, so the whole monitor element goes, with
             // its type entry and m1.
             std::string s = conf();
             s.erase(s.find("<monitor>"), s.find("</monitor>") + 10 - s.find("<monitor>"));
             return s;
         }(),
         0x4, "", ""},
        {"added resource of a type without policy", conf(),
         [] {
             // The fixture writes no policy for the type "none", so the new instance is rated 0
             // and not listed.
             std::string s = conf();
             s.insert(s.find("</resource><monitor>"), "<types name=\"none\"/><none name=\"r9\"/>");
             return s;
         }(),
         0, "", ""},
        {"type spelled in capitals is the same type", conf(),
         [] {
             // The type changes its spelling in the type list and in both tags of the instance,
             // while the group still names tst@r2 in small letters, so the lookup from group to
             // resource has to ignore case as well.
             std::string s = conf();
             s.replace(s.find("<types name=\"tst\"/>"), 19, "<types name=\"TST\"/>");
             s.replace(s.find("<tst name"), 9, "<TST name");
             s.replace(s.find("</tst>"), 6, "</TST>");
             return s;
         }(),
         0, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare(c.cur, c.up), c.level) << c.name;
        EXPECT_EQ(groups(), c.groups) << c.name;
        EXPECT_EQ(resources(), c.resources) << c.name;
        TearDown();
    }
}

TEST_F(CfmgrCompare, LevelRules) {
    // With 2 as the second argument the bit 0x10 turns into 0x4 and 0x8 stays: 0x18 is 0x8 + 0x10
    // and gives 0x8 + 0x4 = 0xc. With 1 the level is unchanged. Monitors in the pairing test
    // follow the rule for 2, where a delete level of 0x10 counts as 0x4.
    EXPECT_EQ(ChangeLevel(0x18), 0x2);
    EXPECT_EQ(GetPluginLevel(0x10, 2), 0x4);
    EXPECT_EQ(GetPluginLevel(0x18, 2), 0xc);
    EXPECT_EQ(GetPluginLevel(0x18, 1), 0x18);
    // IsCheckedLevel tells whether the held level already covers another one. Held 0x1 covers
    // 0x20; held 0x2 covers 0x4 and 0x18 but not 0x20; held 0x8 covers itself but not 0x10. An
    // equal 0x18 is not covered, unlike 0x4, 0x8 and 0x20, which cover themselves.
    struct Case {
        int held, level, checked;
    } cases[] = {
        {0, 0, 1},       {0x1, 0x20, 1}, {0x2, 0x4, 1},   {0x2, 0x20, 0},
        {0x20, 0x20, 1}, {0x8, 0x8, 1},  {0x18, 0x18, 0}, {0x8, 0x10, 0},
        {0x2, 0x18, 1},  {0x4, 0x4, 1},  {0x40, 0x60, 0},
    };
    for (const auto& c : cases) {
        ResetDifLevel(c.held);
        EXPECT_EQ(IsCheckedLevel(c.level), c.checked) << std::hex << c.held << " " << c.level;
    }
    // The held level outlives the test and TearDown does not clear it.
    ResetDifLevel(0);
}

// Status replies as the plug-ins send them.
std::vector<unsigned char> grp_reply(const std::vector<std::tuple<const char*, int, int>>& e) {
    std::vector<unsigned char> out(4);
    const uint32_t n = htonl(static_cast<uint32_t>(e.size()));
    std::memcpy(out.data(), &n, 4);
    for (const auto& [name, status, err] : e) {
        MOXGETGRPST r{};
        std::snprintf(r.name, sizeof r.name, "%s", name);
        r.status = static_cast<int32_t>(htonl(static_cast<uint32_t>(status)));
        r.err = static_cast<int32_t>(htonl(static_cast<uint32_t>(err)));
        const auto* b = reinterpret_cast<const unsigned char*>(&r);
        out.insert(out.end(), b, b + sizeof r);
    }
    return out;
}

// One record, with group g1 and type tst fixed to match the r2 that conf() defines; the fields not
// set here go out as zero.
std::vector<unsigned char> rsc_reply(const char* name, int status) {
    std::vector<unsigned char> out(4);
    const uint32_t n = htonl(1);
    std::memcpy(out.data(), &n, 4);
    MOXGETRSCST r{};
    std::snprintf(r.grpname, sizeof r.grpname, "g1");
    std::snprintf(r.rsctype, sizeof r.rsctype, "tst");
    std::snprintf(r.rscname, sizeof r.rscname, "%s", name);
    r.status = static_cast<int32_t>(htonl(static_cast<uint32_t>(status)));
    const auto* b = reinterpret_cast<const unsigned char*>(&r);
    out.insert(out.end(), b, b + sizeof r);
    return out;
}

// has_data is set even for an empty vector, so a reply without bytes still counts as an answer;
// the test of short replies relies on that.
CfReply reply(const char* server, std::vector<unsigned char> data) {
    CfReply r;
    r.server = server;
    r.data = std::move(data);
    r.has_data = true;
    return r;
}

// The first occurrence of `from` in `s` replaced by `to`.
std::string edited(std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Resources and monitors are paired by type (any case) and name (exact case); an unpaired
// instance is rated by its type's add or delete level and found in the groups of the side
// it lives on, and a member taken out of a group stops that group; each parameter of a paired one
// is compared; a server-specific value keeps its stop bits only where the resource runs.
TEST_F(CfmgrCompare, ResourcesAndMonitorsPairedAndRated) {
    const std::string base = conf();
    // Group member, type entry and instance are removed together; otherwise g1 would name a
    // resource that no longer exists.
    const std::string no_tst =
        edited(edited(edited(base, "<resource name=\"tst@r2\"/>", ""), "<types name=\"tst\"/>", ""),
               "<tst name=\"r2\"><parameters><a>1</a></parameters></tst>", "");
    // Member and instance are renamed together, so that g1 still finds its resource under the new
    // name.
    const std::string r2_capital =
        edited(edited(base, "tst@r2", "tst@R2"), "<tst name=\"r2\">", "<tst name=\"R2\">");
    const std::string with_b = edited(base, "<a>1</a>", "<a>1</a><b>1</b>");
    // Gives r2 a value of its own for server s1, next to the common parameters. The searched pair
    // of closing tags occurs just once, because the fip instance closes with a different tag.
    auto on_s1 = [](const std::string& s, const std::string& param) {
        return edited(s, "</parameters></tst>",
                      "</parameters><server name=\"s1\"><parameters>" + param +
                          "</parameters></server></tst>");
    };
    // The type entry comes with the instance, so tstw is a new type when the result is compared
    // with base, and a known one when two results of this helper are compared.
    auto with_tstw = [&](const std::string& name) {
        return edited(edited(base, "<monitor><types name=\"fipw\"/>",
                             "<monitor><types name=\"fipw\"/><types name=\"tstw\"/>"),
                      "</monitor>", "<tstw name=\"" + name + "\"/></monitor>");
    };
    // Levels of several changes are joined by OR. Renaming r2 to R2 gives 0x10 for the deletion,
    // 0x10 for the addition and 0x8 for the member taken out of g1: 0x18. With a and b both
    // changed, 0x18 and 0x1c give 0x1c. Where r2 does not run, a server value loses 0x8 and 0x10,
    // so a falls from 0x18 to 0 and b from 0x1c to 0x4. Renaming monitor m2 to M2 turns the delete
    // level 0x10 into 0x4 and adds 0x20: 0x24.
    struct Case {
        const char* name;
        std::string cur, up;
        const char* running_on;  // the server where r2 runs ("": nowhere)
        int level;
        const char* groups;
        const char* resources;
    } cases[] = {
        {"instance name in other capitals is a deletion and an addition", base, r2_capital, "",
         0x18, "g1;", "g1/tst@R2;g1/tst@r2;"},
        {"type gone: its instances at its delete level, in the running groups", base, no_tst, "",
         0x18, "g1;", "g1/tst@r2;"},
        {"new type: its instances at its add level, in the new groups", no_tst, base, "", 0x10, "",
         "g1/tst@r2;"},
        {"every differing parameter counts", with_b,
         edited(edited(with_b, "<a>1</a>", "<a>2</a>"), "<b>1</b>", "<b>2</b>"), "", 0x1c, "g1;",
         "g1/tst@r2;"},
        {"a server value equal to the running common value is none", base, on_s1(base, "<a>1</a>"),
         "s1", 0, "", ""},
        {"a differing server value where the resource runs", base, on_s1(base, "<a>5</a>"), "s1",
         0x18, "g1;", "g1/tst@r2;"},
        {"a 0x18 server value where the resource is stopped is none", base, on_s1(base, "<a>5</a>"),
         "s2", 0, "", ""},
        {"a server value where the resource is stopped keeps its other bits", with_b,
         on_s1(with_b, "<b>5</b>"), "s2", 0x4, "", ""},
        {"a removed server value against the new common value", on_s1(base, "<a>5</a>"), base, "s1",
         0x18, "g1;", "g1/tst@r2;"},
        {"added monitor: its type's add level", base, with_tstw("m2"), "", 0x20, "", ""},
        {"monitor name in other capitals: its delete level as a suspend, and its add level",
         with_tstw("m2"), with_tstw("M2"), "", 0x24, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply has to be held before compare runs, because the walk needs to know where r2 is
        // active. The 2 selects resource replies, and status 1 marks r2 as running on that server.
        if (c.running_on[0] != '\0') {
            ASSERT_EQ(cf_hold_replies(2, {reply(c.running_on, rsc_reply("r2", 1))}), 0);
        }
        EXPECT_EQ(compare(c.cur, c.up), c.level);
        EXPECT_EQ(groups(), c.groups);
        EXPECT_EQ(resources(), c.resources);
        TearDown();
    }
}

TEST_F(CfmgrCompare, UploadGuard) {
    const int run = CF_SVC_RUNNING, stop = CF_SVC_STOPPED, up = CF_SVC_NODE_UP;
    // d becomes the held difference level, pm and md are handed to cf_guard, and want is the
    // condition on success or else the return code. The non-zero conditions share 0x10000000;
    // below it 0x1 stands for a cluster stop, 0x4 for groups, 0x8 for resources or monitors, 0x20
    // for a reboot, 0x40 for the alert service and 0x100 for the mirror agent. A reboot with a
    // running cluster is 0x20 + 0x1 = 0x21, and level 0x22 gives 0x40 + 0x1 = 0x41.
    struct Case {
        const char* name;
        int d, pm, md;
        std::vector<std::string> groups;  // changed groups
        std::vector<std::string> rscs;    // changed resources of g1 ("" group: monitor)
        bool hold_grp, hold_rsc, grp_err;
        int objmax;
        // Copied to cmd_type. For level 0x2 with run | up, a value of 0 ends in return code 47,
        // while 1 gives the condition 0x10000001.
        int cmd;
        int want;
        // Types expected from the first slot on: 1 for a group, 2 for a resource, 3 for a monitor.
        // When g1 and its resource r2 both changed, the group alone is entered. With three changed
        // groups and two slots, both slots are filled and the condition stays the same as for one
        // group.
        std::vector<int> objtypes;
    } cases[] = {
        {"stopped cluster", 0x1c, stop, stop, {"g1"}, {"r2"}, true, true, false, 4, 1, 0, {}},
        {"stopped, reboot", 0x1, stop, stop, {}, {}, false, false, false, 4, 1, 0x10000020, {}},
        {"running, reboot", 0x1, run, stop, {}, {}, false, false, false, 4, 1, 0x10000021, {}},
        {"stop wins over suspend",
         0x6,
         run,
         stop,
         {},
         {},
         false,
         false,
         false,
         4,
         1,
         0x10000001,
         {}},
        {"stop and alert", 0x22, run, stop, {}, {}, false, false, false, 4, 1, 0x10000041, {}},
        {"group covers its resource",
         0x18,
         run,
         stop,
         {"g1"},
         {"r2"},
         true,
         true,
         false,
         4,
         1,
         0x10000004,
         {1}},
        {"unreadable group counts as running",
         0x8,
         run,
         stop,
         {"g1"},
         {},
         true,
         false,
         true,
         4,
         1,
         0x10000004,
         {1}},
        {"stopped group", 0x8, run, stop, {"g2"}, {}, true, false, false, 4, 1, 0, {}},
        {"resource alone", 0x10, run, stop, {}, {"r2"}, false, true, false, 4, 1, 0x10000008, {2}},
        {"monitor without held status",
         0x10,
         run,
         stop,
         {},
         {":m1"},
         false,
         false,
         false,
         4,
         1,
         0x10000008,
         {3}},
        {"mirror agent running", 0x80, run, run, {}, {}, false, false, false, 4, 1, 0x10000100, {}},
        {"mirror agent stopped", 0x80, run, stop, {}, {}, false, false, false, 4, 1, 0, {}},
        {"suspend needs a running manager",
         0x4,
         up,
         stop,
         {},
         {},
         false,
         false,
         false,
         4,
         1,
         0,
         {}},
        {"web manager, node up without manager",
         0x2,
         run | up,
         stop,
         {},
         {},
         false,
         false,
         false,
         4,
         0,
         47,
         {}},
        {"command, node up without manager",
         0x2,
         run | up,
         stop,
         {},
         {},
         false,
         false,
         false,
         4,
         1,
         0x10000001,
         {}},
        {"table full",
         0x8,
         run,
         stop,
         {"g1", "g3", "g4"},
         {},
         true,
         false,
         false,
         2,
         1,
         0x10000004,
         {1, 1}},
    };
    SetServerList({"s1", "s2"});
    for (const auto& c : cases) {
        ResetDifLevel(c.d);
        cmd_type = c.cmd;
        for (const auto& g : c.groups) AddChgGrpList(g.c_str());
        for (const auto& r : c.rscs) {
            // A leading colon marks a monitor: ":m1" is added with an empty group, the name m1 and
            // the type fipw.
            if (r[0] == ':') {
                AddChgRscList("", r.c_str() + 1, "fipw");
            } else {
                AddChgRscList("g1", r.c_str(), "tst");
            }
        }
        if (c.hold_grp) {
            // g2 has status 2 on s1 and 1 on s9. Because s9 is not in the server list, the row
            // with g2 expects 0; if its reply counted, g2 would be running and the result would be
            // 0x10000004. With grp_err set, g1 carries the error 0x102 and is still taken as
            // running.
            const auto body = grp_reply(
                {{"g1", 1, c.grp_err ? 0x102 : 0}, {"g2", 2, 0}, {"g3", 0x10001, 0}, {"g4", 4, 0}});
            // The running group seen from a server that is not in the installed list.
            ASSERT_EQ(
                cf_hold_replies(1, {reply("s1", body), reply("s9", grp_reply({{"g2", 1, 0}}))}), 0);
        }
        if (c.hold_rsc) {
            ASSERT_EQ(cf_hold_replies(2, {reply("s2", rsc_reply("r2", 1))}), 0);
        }
        std::vector<CFMGR_OBJECT> table(static_cast<size_t>(c.objmax));
        // The slots start at 7, so the zeros expected behind the last object show that unused
        // slots were cleared and not just left alone.
        for (auto& o : table) o.type = 7;
        // cf_guard has no table parameter and reaches this one through InitializeObject, so the
        // registration has to come first, with the size in bytes, and the table has to live until
        // cf_guard returns.
        InitializeObject(table.data(), c.objmax * static_cast<int>(sizeof(CFMGR_OBJECT)));
        // No row expects -1, so a guard that returned 0 without setting cond would fail its row.
        int cond = -1;
        const int rc = cf_guard(c.pm, c.md, &cond);
        EXPECT_EQ(rc == 0 ? cond : rc, c.want) << c.name;
        for (size_t i = 0; i < table.size(); ++i) {
            const int want = i < c.objtypes.size() ? c.objtypes[i] : 0;
            EXPECT_EQ(table[i].type, want) << c.name << " object " << i;
        }
        TearDown();
    }
}

TEST_F(CfmgrCompare, StatusRepliesShorterThanTheirCount) {
    auto body = grp_reply({{"g1", 1, 0}, {"g2", 2, 0}});
    // The count still says two records, but the second now lacks its last byte, so the whole reply
    // is refused with 3 and the complete first record does not rescue it.
    body.pop_back();
    EXPECT_EQ(cf_hold_replies(1, {reply("s1", body)}), 3);
    // This reply has no bytes at all, so even the count is absent.
    CfReply none = reply("s1", {});
    EXPECT_EQ(cf_hold_replies(3, {none}), 3);
    // A count of 0xffffffff with no record behind it gets the same answer as a record one byte
    // short.
    std::vector<unsigned char> huge(4, 0xff);
    EXPECT_EQ(cf_hold_replies(2, {reply("s1", huge)}), 3);
    // A service reply's failure mark stays set once an earlier server failed.
    SetServerList({"s1", "s2"});
    // A service reply is read here as two words in network order, the state and then an error
    // code. bad has state 0 and error 0x102, good has state 1 and error 0. The failing server is
    // put first, so a later good reply that overwrote the mark would be noticed.
    std::vector<unsigned char> bad(8, 0), good(8, 0);
    const uint32_t one = htonl(1), code = htonl(0x102);
    std::memcpy(good.data(), &one, 4);
    std::memcpy(bad.data() + 4, &code, 4);
    int word = 0;
    EXPECT_EQ(cf_svc_word(1, {reply("s1", bad), reply("s2", good)}, &word), 1);
    EXPECT_EQ(word, CF_SVC_FAILED);
    word = 0;
    EXPECT_EQ(cf_svc_word(1, {reply("s1", good), reply("s2", good)}, &word), 0);
    EXPECT_EQ(word, CF_SVC_RUNNING);
}

}  // namespace

namespace {

std::string graph_conf(const std::string& groups, const std::string& resources) {
    return "<?xml version=\"1.0\"?>\n<root>" + groups + "<resource>" + resources +
           "</resource></root>\n";
}

// depend is a comma-separated list of the types this type needs; the blanks in " tb " and "tb, ta"
// check that names are trimmed. dynamic decides whether a new resource of the type can be selected
// by get_dynamicadd_res_list. The file stays below kInstall after the test.
void type_policy(const std::string& type, const std::string& depend, int dynamic) {
    testfile::write_file(kInstall + "/etc/policy/" + type + ".pol",
                         "<root><" + type + "><dynamic>" + std::to_string(dynamic) +
                             "</dynamic></" + type + "><resource><" + type + "><dependtype>" +
                             depend + "</dependtype></" + type + "></resource></root>\n");
}

// "group:name(depth)" in the resource order, with "*" for a new resource.
std::string order_of(const GraphList& graphs) {
    std::string s;
    for (const GraphNode* n : do_nodes_sort(graphs))
        s += n->res_group + ":" + n->res_name + "(" + std::to_string(n->depth) + ")" +
             (n->res_fineness ? "*" : "") + " ";
    return s;
}

}  // namespace

TEST_F(CfmgrCompare, DependencyGraph) {
    type_policy("ta", " tb ", 1);
    type_policy("tb", "", 1);
    type_policy("tc", "tb, ta", 0);
    type_policy("loop", "loop", 0);
    // Both configurations get the same instances, so the rows differ just in which group holds
    // which resource. x carries a depend entry of its own that names a resource directly.
    const std::string rsc =
        "<ta name=\"a\"/><tb name=\"b\"/><tc name=\"c\"/>"
        "<ta name=\"x\"><depend name=\"elsewhere\"/></ta><tb name=\"elsewhere\"/>"
        "<loop name=\"l\"/>";
    // In the first row b exists while a and c are new. a needs b; c needs both and comes after a,
    // with depth 1 like a. Of the new ones a is selected, since ta has dynamic 1 and tc has 0. In
    // the second row the dependency of x lies in group h and adds no depth in g, and nothing is
    // selected although both resources are new and both types dynamic. In the third, b moves from
    // h to g, counts as new there and is selected.
    struct Case {
        const char* name;
        std::string cur_groups, up_groups;
        int rc;
        const char* order;
        const char* selected;  // with every existing resource active
    } cases[] = {
        {"default dependencies order the group",
         "<group name=\"g\"><resource name=\"tb@b\"/></group>",
         "<group name=\"g\"><resource name=\"ta@a\"/><resource name=\"tb@b\"/>"
         "<resource name=\"tc@c\"/></group>",
         0, "g:b(0) g:a(1)* g:c(1)* ", "a "},
        {"explicit dependency outside the group", "",
         "<group name=\"g\"><resource name=\"ta@x\"/></group>"
         "<group name=\"h\"><resource name=\"tb@elsewhere\"/></group>",
         0, "g:x(0)* h:elsewhere(0)* ", ""},
        {"a moved resource is new in its group",
         "<group name=\"h\"><resource name=\"tb@b\"/></group>"
         "<group name=\"g\"><resource name=\"ta@a\"/></group>",
         "<group name=\"g\"><resource name=\"ta@a\"/><resource name=\"tb@b\"/></group>", 0,
         "g:b(0)* g:a(1) ", "b "},
        {"a type listing itself is a cycle", "",
         "<group name=\"g\"><resource name=\"loop@l\"/></group>", -1, "", ""},
    };
    for (const auto& c : cases) {
        testfile::write_file("/tmp/gcur/mox.conf", graph_conf(c.cur_groups, rsc));
        testfile::write_file("/tmp/gup/mox.conf", graph_conf(c.up_groups, rsc));
        GraphList graphs;
        // The arguments are directories, and the mox.conf inside each is the file read. For the
        // cycle the call returns -1, and the graphs are not looked at after that.
        ASSERT_EQ(get_graph_list(graphs, "/tmp/gcur", "/tmp/gup"), c.rc) << c.name;
        if (c.rc != 0) continue;
        EXPECT_EQ(order_of(graphs), c.order) << c.name;
        for (auto& g : graphs)
            for (auto& n : g.adjlist) n.res_active = 1;
        // Runs after res_active has been set on the nodes, new ones included, and before the
        // selection, so that the flag reflects the active state just given.
        set_has_active_off_res_flag(graphs);
        std::string selected;
        for (const GraphNode* n : get_dynamicadd_res_list(do_nodes_sort(graphs)))
            selected += n->res_name + " ";
        EXPECT_EQ(selected, c.selected) << c.name;
    }
}
