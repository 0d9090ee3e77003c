// Reading and checking monitors, the monitor list of rm_getconfig and the install path,
// against a real configuration file and the project's policies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "moxxml.h"
#include "rm.h"
#include "rm_test_tree.h"

namespace {

using Keys = std::map<std::string, std::string>;

// A valid periodic monitor; a case overrides or removes ("-") keys.
Keys base_monitor() {
    // The empty target is deliberate: it yields an element with no text, which the "plain" case
    // accepts, whereas a removed target makes the read return 10.
    return {{"polling/timing", "0"},
            {"polling/interval", "30"},
            {"polling/timeout", "60"},
            {"polling/reconfirmation", "1"},
            {"relation/type", "grp"},
            {"relation/name", "g1"},
            {"emergency/action", "1"},
            {"emergency/threshold/script", "0"},
            {"emergency/threshold/restart", "1"},
            {"emergency/threshold/fo", "1"},
            {"target", ""}};
}

// Nested elements from "a/b/c" keys, siblings merged; "servers@N/name" becomes
// <servers name="N"><name>..</name></servers>.
struct Node {
    std::string value;
    std::vector<std::pair<std::string, Node>> children;
    // Finds a step among the children or appends it, which is what merges siblings:
    // "polling/timing" and "polling/interval" end up in one polling element. The reference points
    // into the vector, so a later append to the same node may invalidate it.
    Node& child(const std::string& step) {
        for (auto& [k, n] : children)
            if (k == step) return n;
        children.emplace_back(step, Node{});
        return children.back().second;
    }
    // Writes the node's own text, then its children in insertion order. Nothing is escaped, so
    // keys and values must not contain XML special characters.
    std::string xml() const {
        std::string out = value;
        for (const auto& [step, n] : children) {
            std::string tag = step, attr;
            if (auto at = step.find('@'); at != std::string::npos) {
                // The closing tag is built from this shortened name, since an attribute may stand
                // in the opening tag only.
                tag = step.substr(0, at);
                attr = " name=\"" + step.substr(at + 1) + "\"";
            }
            out += "<" + tag + attr + ">" + n.xml() + "</" + tag + ">";
        }
        return out;
    }
};

std::string monitor_xml(const std::string& type, const std::string& name, const Keys& keys) {
    Node root;
    for (const auto& [k, v] : keys) {
        // Skipping the key before the walk leaves no empty element behind, so the reader sees the
        // setting as absent rather than blank.
        if (v == "-") continue;
        Node* n = &root;
        for (std::size_t from = 0;;) {
            std::size_t slash = k.find('/', from);
            // On the last step slash is npos, and the huge length is clamped by substr to the rest
            // of the key. For "target" the first pass already takes the whole key and the loop
            // ends.
            n = &n->child(k.substr(from, slash - from));
            if (slash == std::string::npos) break;
            from = slash + 1;
        }
        n->value = v;
    }
    return "<" + type + " name=\"" + name + "\">" + root.xml() + "</" + type + ">";
}

// One monitor in the configuration and what reading it must give. Change is laid over
// base_monitor(), and result is the expected return value of rm_xml_getmonrsc.
struct Case {
    const char* name;
    const char* type;
    Keys change;
    int result;
    // Checked only when the read succeeded.
    const char* reltype = nullptr;
    // Not always the configured number: emergency/action 5 expects 5 and 16 expects 16, but 8
    // expects 0x200000b.
    unsigned naction = 0;
    // The action5 and action8 rows expect 4, equal to the final threshold that SetUpTestSuite
    // installs; the other successful rows expect 1.
    unsigned nfinal_max = 0;
    int errinfonum = 5;
    int nprio = 0;
    // Whether a monitor function must be set. It is false for other_server, whose servers list
    // names s2, while this_server names s1 and expects one.
    bool runs_here = true;
    // A gap in the codes drops them all: codes_third_missing announces three, supplies two and
    // expects 0.
    int tocodenum = 0;
    // Zero turns off this comparison and the one for rm_monitor_vm. The vmw row sets waittime 15
    // and expects 35.
    int migtimeout = 0;
};

const std::vector<Case>& cases() {
    // Rows that fail expect 10 for a missing element or unknown server, 3 for a value that is
    // refused, and RM_NG for the 32-character name. Out-of-range numbers can also be limited
    // instead: gennum 0 gives 1, gennum 100 gives 99 and priority 20 gives 0.
    static const std::vector<Case> all = {
        {"plain", "genw", {}, 0, "grp", 1, 1},
        {"thirty_one_characters_fit_here1", "genw", {}, 0, "grp", 1, 1},
        {"thirty_two_characters_are_cut_32", "genw", {}, RM_NG},
        {"missing_interval", "genw", {{"polling/interval", "-"}}, 10},
        {"missing_target", "genw", {{"target", "-"}}, 10},
        {"action6", "genw", {{"emergency/action", "6"}}, 3},
        {"action7", "genw", {{"emergency/action", "7"}}, 3},
        {"action5", "genw", {{"emergency/action", "5"}}, 0, "grp", 5, 4},
        {"action8", "genw", {{"emergency/action", "8"}}, 0, "grp", 0x200000b, 4},
        {"action16", "genw", {{"emergency/action", "16"}}, 0, "grp", 16, 1},
        {"action17", "genw", {{"emergency/action", "17"}}, 3},
        {"multi_rsc",
         "genw",
         {{"multi", "1"},
          {"relation/type", "rsc"},
          {"relation/name", "r1"},
          {"emergency/action", "5"}},
         0,
         "cls",
         1,
         1},
        {"no_erract", "genw", {{"erract", "0"}, {"emergency/action", "4"}}, 0, "cls", 1, 1},
        {"interval0", "genw", {{"polling/interval", "0"}}, 3},
        {"bad_relation", "genw", {{"relation/type", "xyz"}}, 3},
        {"rsc_noname", "genw", {{"relation/type", "rsc"}, {"relation/name", ""}}, 3},
        {"timing1_notarget", "genw", {{"polling/timing", "1"}}, 3},
        {"timing1_target", "genw", {{"polling/timing", "1"}, {"target", "r1"}}, 0, "grp", 1, 1},
        {"gennum0", "genw", {{"emergency/errinfo/gennum", "0"}}, 0, "grp", 1, 1, 1},
        {"gennum100", "genw", {{"emergency/errinfo/gennum", "100"}}, 0, "grp", 1, 1, 99},
        {"prio20", "genw", {{"proctrl/priority", "20"}}, 0, "grp", 1, 1, 5, 0},
        {"prio_minus20", "genw", {{"proctrl/priority", "-20"}}, 0, "grp", 1, 1, 5, -20},
        {"other_server", "genw", {{"polling/servers@1/name", "s2"}}, 0, "grp", 1, 1, 5, 0, false},
        {"this_server", "genw", {{"polling/servers@1/name", "s1"}}, 0, "grp", 1, 1},
        {"unknown_server", "genw", {{"polling/servers@1/name", "nowhere"}}, 10},
        {"codes",
         "genw",
         {{"emergency/timeout/codenum", "2"},
          {"emergency/timeout/code1/code", "7"},
          {"emergency/timeout/code2/code", "9"}},
         0,
         "grp",
         1,
         1,
         5,
         0,
         true,
         2},
        {"codes_third_missing",
         "genw",
         {{"emergency/timeout/codenum", "3"},
          {"emergency/timeout/code1/code", "7"},
          {"emergency/timeout/code2/code", "9"}},
         0,
         "grp",
         1,
         1,
         5,
         0,
         true,
         0},
        {"vmw",
         "vmw",
         {{"way/start", "1"}, {"parameters/object", "vm1"}, {"parameters/waittime", "15"}},
         0,
         "grp",
         1,
         1,
         5,
         0,
         true,
         0,
         35},
        {"vmw_noobject", "vmw", {{"way/start", "1"}}, 10},
    };
    return all;
}

// All cases share one installed configuration, written once for the suite; it is opened and closed
// again around each test.
class MonitorConfig : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string monitors;
        for (const Case& c : cases()) {
            Keys keys = base_monitor();
            // Plain assignment both replaces a base key and adds a new one such as "way/start".
            for (const auto& [k, v] : c.change) keys[k] = v;
            monitors += monitor_xml(c.type, c.name, keys);
        }
        // Both s1 and s2 must be declared here, because the servers cases tell a known other
        // server from the undeclared "nowhere".
        rmtest::install(
            "<cluster><bootwait>0</bootwait><heartbeat><timeout>2000</timeout></heartbeat>"
            "<monitors><emergency><threshold><final>4</final></threshold></emergency></monitors>"
            "</cluster><server name=\"s1\"><priority>0</priority></server>"
            "<server name=\"s2\"><priority>1</priority></server><monitor>" +
            monitors + "</monitor>");
    }
    void SetUp() override { rmtest::open_config(); }
    void TearDown() override { rmtest::close_config(); }
};

TEST_F(MonitorConfig, ReaderAndChecksTable) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        auto* mon = new RM_MON_INFO{};
        int ret = rm_xml_getmonrsc(c.type, c.name, mon);
        EXPECT_EQ(ret, c.result);
        // Fields are compared only if success was both expected and obtained, so a wrong return
        // value is reported once without a trail of field mismatches.
        if (ret == 0 && c.result == 0) {
            const RM_MONRSC_INFO& r = mon->rsc;
            EXPECT_STREQ(r.szreltype, c.reltype);
            EXPECT_EQ(r.naction, c.naction);
            EXPECT_EQ(r.nfinal_max, c.nfinal_max);
            EXPECT_EQ(r.errinfonum, c.errinfonum);
            EXPECT_EQ(r.nprio, c.nprio);
            EXPECT_EQ(mon->mon.pmonfunc != nullptr, c.runs_here);
            EXPECT_EQ(r.tocodenum, c.tocodenum);
            EXPECT_EQ(r.tocodeval != nullptr, c.tocodenum > 0);
            if (c.migtimeout != 0) {
                EXPECT_EQ(r.migtimeout, c.migtimeout);
                EXPECT_EQ(mon->mon.pmonfunc, c.runs_here ? &rm_monitor_vm : nullptr);
            }
            // A "cls" relation must leave the second action slot empty, while the other relation
            // types need it filled. The script action comes first in either case.
            bool chain = std::strcmp(r.szreltype, "cls") != 0;
            EXPECT_EQ(mon->act.pact[1] != nullptr, chain);
            EXPECT_EQ(mon->act.pact[0], &rm_act_exec_script);
            // Of the rows here, only action8 reaches 0x200000b and so expects 1; the 5 of action5
            // and the 16 of action16 expect 0.
            EXPECT_EQ(mon->act.nsync[3], r.naction >= 0x200000b ? 1 : 0);
        }
        // Runs after failed reads too, as the monitor was allocated before the call.
        rm_free_monitor(mon);
    }
}

// The monitor list: "userw" first, invalid and duplicate monitors skipped, the cap.
class MonitorList : public ::testing::Test {
  protected:
    void TearDown() override {
        while (RM_MON_INFO* m = gprmmon_f) {
            // The head moves on before the monitor is freed, because next lives inside it.
            gprmmon_f = m->next;
            rm_free_monitor(m);
        }
        // The tail would otherwise still point at a freed monitor when the next test builds its
        // list.
        gprmmon_l = nullptr;
        rmtest::close_config();
    }
    static std::vector<std::string> names() {
        std::vector<std::string> out;
        for (RM_MON_INFO* m = gprmmon_f; m != nullptr; m = m->next)
            out.push_back(std::string(m->rsc.sztype) + ":" + m->rsc.szname);
        return out;
    }
    // Installs genw monitors a, bad, b and a second a, plus userw u, then builds the global list
    // with max as the cap. A failed ASSERT here returns from this helper only, not from the
    // calling test.
    static void run(const std::string& extra_monitors, int max) {
        std::snprintf(grmhostname, sizeof grmhostname, "s1");
        Keys keys = base_monitor();
        Keys bad = keys;
        bad["polling/interval"] = "0";
        // The types element for genw stands before the one for userw, so finding u at the head
        // shows that file order does not decide.
        rmtest::install(
            "<all><num><monitor>" + std::to_string(max) +
            "</monitor></num></all>"
            "<cluster><bootwait>0</bootwait><heartbeat><timeout>2000</timeout></heartbeat></"
            "cluster>"
            "<server name=\"s1\"><priority>0</priority></server><monitor>"
            "<types name=\"genw\"/><types name=\"userw\"/>" +
            monitor_xml("genw", "a", keys) + monitor_xml("genw", "bad", bad) +
            monitor_xml("genw", "b", keys) + monitor_xml("genw", "a", keys) +
            "<userw name=\"u\"><relation><type>cls</type><name></name></relation></userw>" +
            extra_monitors + "</monitor>");
        ASSERT_EQ(rm_getconfig(), RM_OK);
    }
};

TEST_F(MonitorList, UserModeFirstInvalidAndDuplicateSkipped) {
    run("", 512);
    EXPECT_EQ(names(), (std::vector<std::string>{"userw:u", "genw:a", "genw:b"}));
    EXPECT_EQ(gprmmon_f->mon.pmonfunc, &rm_monitor_user);
    for (RM_MON_INFO* m = gprmmon_f; m != nullptr; m = m->next) EXPECT_EQ(m->rsc.bfstcall, 1);
}

TEST_F(MonitorList, KeepsExactlyTheFirstMaximumMonitors) {
    // The userw monitor counts towards the cap: with 2, u and a fill the list and the valid b is
    // left out.
    run("", 2);
    EXPECT_EQ(names(), (std::vector<std::string>{"userw:u", "genw:a"}));
}

// The install path is kept with a "/" after it: a path that leaves no room for it in the
// field is refused instead of losing its last character to the "/".
TEST(RmAllPolicy, InstallPathWithItsSlashOrRefused) {
    const size_t field = sizeof RM_ALLPOLICY_INFO::instpath;
    // A path of field - 2 characters plus "/" and the terminating null fills the field exactly.
    // One character more would still fit alone, but not with its slash.
    for (const size_t len : {field - 2, field - 1}) {
        SCOPED_TRACE(len);
        const std::string path = "/" + std::string(len - 1, 'i');
        rmtest::install("<all><path>" + path + "</path></all>");
        std::snprintf(grmhostname, sizeof grmhostname, "s1");
        ASSERT_EQ(rm_xml_init(), RM_OK);
        ASSERT_EQ(rm_xml_loadpolicy("all"), RM_OK);
        ASSERT_EQ(rm_xml_loadconfig(nullptr, nullptr), RM_OK);
        const bool fits = len == field - 2;
        EXPECT_EQ(rm_xml_getallpolicy(), fits ? RM_OK : RM_NG);
        if (fits) {
            EXPECT_EQ(std::string(rm_settings()->allpol.instpath), path + "/");
        }
        rmtest::close_config();
    }
}

}  // namespace

// An upload while the monitors run: another thread's reload may grow the server list
// between the size asked and the names read, and the list must still be read whole.
TEST(RmServerList, ReadWhileAnotherThreadReloadsAGrownConfiguration) {
    const std::string two =
        "<server name=\"s1\"><priority>0</priority></server>"
        "<server name=\"s2\"><priority>1</priority></server>";
    // Starts with the same two servers, so whichever version a read meets, the first name is s1
    // and the count is at least 2.
    const std::string three = two + "<server name=\"s3\"><priority>2</priority></server>";
    rmtest::install(two);
    rmtest::open_config();
    std::atomic<bool> reloading{true};
    std::thread uploads([&] {
        for (int i = 0; i < 2000; ++i) {
            // Even rounds write three servers and odd ones two, so the list keeps growing and
            // shrinking under the reader.
            rmtest::write("etc/mox.conf", "<root>" + (i % 2 == 0 ? three : two) + "</root>");
            xmllib_reload_config();
        }
        reloading = false;
    });
    int reads = 0, failed = 0;
    while (reloading) {
        char* list = nullptr;
        int count = 0;
        // The order of the tests matters: list is compared only after the call has succeeded.
        // Failures are counted instead of asserted, since returning early would destroy a joinable
        // thread and terminate the program.
        if (rm_xml_enum_srv(&list, &count) != RM_OK || count < 2 || std::strcmp(list, "s1") != 0)
            ++failed;
        // The caller owns the list, and free accepts the null left by a call that set nothing.
        std::free(list);
        ++reads;
    }
    // The join comes before the close so that no reload can run on a closed configuration.
    uploads.join();
    rmtest::close_config();
    EXPECT_EQ(failed, 0) << "of " << reads << " reads";
}
