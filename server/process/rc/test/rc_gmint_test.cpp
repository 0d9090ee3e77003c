// The group manager's configuration access, conversions, settings check, segment
// alignment, worker registry and talk client, against a configuration and segments of
// the sandbox.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api.h"
#include "apicl.h"
#include "cs_conf.h"
#include "gmint.h"
#include "moxipc.h"
#include "moxxml.h"
#include "rc.h"
#include "rc_util.h"
#include "shmrm.h"
#include "testfile.h"

namespace {

const std::string kInst = "/opt/vek/kestravion";

// A file below the install path.
void write_file(const std::string& rel, const std::string& text) {
    testfile::write_file(kInst + "/" + rel, text);
}

std::string without(std::string s, const std::string& part) {
    size_t at = s.find(part);
    return at == std::string::npos ? s : s.erase(at, part.size());
}

std::string resource(const std::string& name, const std::string& body = "") {
    return "<exec name=\"" + name + "\">" + body + "</exec>";
}

#define kGroupSettings \
    "<start>1</start><failover>1</failover><exclusive>0</exclusive><failback>0</failback>"

// A configuration of three servers, groups g1 (r1, r2) and g2 (r3), and extra XML.
std::string conf(const std::string& groups_extra = "", const std::string& rsc_extra = "",
                 const std::string& r2 = "<depend name=\"r1\"/>", const std::string& extra = "",
                 int c_priority = 2) {
    return "<root><cluster><name>c1</name><heartbeat><timeout>5000</timeout></heartbeat></cluster>"
           "<all><version>4</version></all>"
           "<server name=\"s-a\"><priority>0</priority></server>"
           "<server name=\"s-b\"><priority>1</priority></server>"
           "<server name=\"s-c\"><priority>" +
           std::to_string(c_priority) +
           "</priority></server>"
           "<group name=\"g1\"><type>failover</type>" kGroupSettings
           "<resource name=\"exec@r1\"/><resource name=\"exec@r2\"/></group>"
           "<group name=\"g2\"><type>failover</type>" kGroupSettings
           "<resource name=\"exec@r3\"/></group>" +
           groups_extra + "<resource><types name=\"exec\"/>" + resource("r1") + resource("r2", r2) +
           resource("r3") + resource("orphan") + rsc_extra + "</resource>" + extra + "</root>\n";
}

class Gmint : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        write_file("etc/policy/all.pol",
                   "<root><all><charset>ASCII</charset><path>" + kInst +
                       "</path><num><group>8</group><resource>16</resource><monitor>4</monitor>"
                       "<server>4</server><hbr>2</hbr><npr>2</npr></num></all></root>\n");
        write_file("etc/policy/log.pol",
                   "<root><log><log><level>4</level><size>100000</size></log></log></root>\n");
        write_file("etc/policy/cluster.pol",
                   "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>\n");
        write_file("etc/policy/exec.pol",
                   "<root><exec><type>exec</type></exec>"
                   "<resource><exec><dependtype>disk</dependtype></exec></resource></root>\n");
        write_file("etc/mox.conf", conf());
        std::filesystem::create_directories(kInst + "/work");  // the segments' key files
        ASSERT_EQ(xmllib_init("rc"), 0);
        ASSERT_EQ(xmllib_load_policy("all"), 0);
        ASSERT_EQ(xmllib_load_policy("exec"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "s-a");
    }

    void use_conf(const std::string& text) {
        write_file("etc/mox.conf", text);
        ASSERT_EQ(xmllib_reload_config(), 0);
    }

    void TearDown() override { use_conf(conf()); }
};

TEST_F(Gmint, Conversions) {
    int id = -9;
    EXPECT_EQ(rc_gmint_chgsrvid("s-b", &id), 0);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(rc_gmint_chgsrvid("nobody", &id), RC_ERROR_XML);
    char name[256] = "";
    EXPECT_EQ(rc_gmint_chgsrvname(1, name), 0);
    EXPECT_STREQ(name, "s-b");
    use_conf(conf("", "", "<depend name=\"r1\"/>", "", 3));  // a priority equal to the server count
    EXPECT_EQ(rc_gmint_chgsrvid("s-c", &id), RC_ERROR_XML);
    EXPECT_EQ(rc_gmint_chgsrvname(3, name), RC_ERROR_XML);
    char type[32] = "x";
    EXPECT_EQ(rc_gmint_chgsrvtype("s-c", type), 0);
    EXPECT_STREQ(type, "");
    EXPECT_EQ(rc_gmint_chgsrvtype(std::string(256, 's').c_str(), type), RC_ERROR_NAME);
    EXPECT_EQ(rc_gmint_chgsrvtype("nobody", type), RC_ERROR_NAME);
    EXPECT_EQ(rc_gmint_chggrptype("g1", type), 0);
    EXPECT_STREQ(type, "failover");
    EXPECT_EQ(rc_gmint_chggrptype(std::string(32, 'g').c_str(), type), RC_ERROR_NAME);
    char grp[32] = "";
    EXPECT_EQ(rc_gmint_chgrsctype("r3", type, grp), 0);
    EXPECT_STREQ(type, "exec");
    EXPECT_STREQ(grp, "g2");
    EXPECT_EQ(rc_gmint_chgrsctype("orphan", type, grp), RC_ERROR_XML);  // in no group
    EXPECT_EQ(rc_gmint_chgrsctype("nothing", type, grp), RC_ERROR_NAME);
    EXPECT_EQ(rc_gmint_chgmontype(nullptr, type), RC_ERROR_NAME);
}

// An upload while the cluster runs: the daemon's API threads reload mox.conf on their next
// request while a group worker is reading its group. A worker that read the group list
// before a reload that added a group must still find its own group, or its stop fails and
// leaves the group stopping.
TEST_F(Gmint, GroupFoundWhileAnotherThreadReloadsAnUploadedConfiguration) {
    const std::string grown =
        conf("<group name=\"g3\"><type>failover</type>" kGroupSettings "</group>");
    std::atomic<bool> reloading{true};
    std::thread uploads([&] {
        for (int i = 0; i < 2000; ++i) {
            write_file("etc/mox.conf", i % 2 == 0 ? grown : conf());
            xmllib_reload_config();
        }
        reloading = false;
    });
    int lookups = 0;
    int failed = 0;
    while (reloading) {
        char type[32] = "";
        if (rc_gmint_chggrptype("g2", type) != 0 || std::strcmp(type, "failover") != 0) ++failed;
        // the shared reader of name lists, which the process manager's checks use
        const std::vector<std::string> groups = cs::names_of("/root/group");
        if (std::find(groups.begin(), groups.end(), "g2") == groups.end()) ++failed;
        ++lookups;
    }
    uploads.join();
    EXPECT_EQ(failed, 0) << "of " << lookups << " lookups";
}

TEST_F(Gmint, ValueListsWithDefaults) {
    int n = 0;
    char text[16] = "";
    RC_XMLGETVALS ok[] = {{"/root/nothing/int", 1, &n, 4, "10"},
                          {"/root/nothing/text", 0, text, sizeof text, "dflt"},
                          {"/root/cluster/name", 0, nullptr, 0, nullptr},  // exists: enough
                          {"", 0, nullptr, 0, nullptr}};
    EXPECT_EQ(rc_xmllib_getvalues(ok), 0);
    EXPECT_EQ(n, 10);
    EXPECT_STREQ(text, "dflt");
    RC_XMLGETVALS bad[] = {{"/root/nothing/int", 1, &n, 4, "10x"}, {"", 0, nullptr, 0, nullptr}};
    EXPECT_EQ(rc_xmllib_getvalues(bad), RC_ERROR_XML);
    RC_XMLGETVALS required[] = {{"/root/nothing/int", 1, &n, 4, nullptr},
                                {"", 0, nullptr, 0, nullptr}};
    EXPECT_EQ(rc_xmllib_getvalues(required), RC_ERROR_XML);

    int size = 0;
    EXPECT_EQ(rc_xmllib_enumvalue("/root/group", nullptr, &size), 0);
    EXPECT_EQ(size, 7);  // "g1", "g2", final NUL
    char small[4];
    size = sizeof small;
    EXPECT_EQ(rc_xmllib_enumvalue("/root/group", small, &size), 10);
    EXPECT_EQ(size, 7);
    EXPECT_EQ(rc_xmllib_enumvalue("/root/nothing", nullptr, &size), 4);

    MOX_NAME m;
    EXPECT_EQ(rc_xmllib_getmoxname("/root/group", std::string(32, 'g').c_str(), &m), RC_ERROR_XML);
    EXPECT_EQ(rc_xmllib_getmoxname("/root/server", std::string(200, 's').c_str(), &m), 0);
    EXPECT_EQ(rc_xmllib_getmoxname("/root/cluster", "x", &m), RC_ERROR_OTHER);
}

// A resource type "exec" describing four parameters: a text with s-b's own value, an
// integer shown as text whose value has no text, an on/off switch, and a list with s-c's own.
std::string parameters() {
    auto param = [](int n, const std::string& body) {
        return "<param" + std::to_string(n) + ">" + body + "</param" + std::to_string(n) + ">";
    };
    return "<exec name=\"p\">" +
           param(1,
                 "<name>label</name><type>0</type><size>12</size><path>label</path>"
                 "<display>7</display>") +
           param(2,
                 "<name>mode</name><type>2</type><size>4</size><path>mode</path>"
                 "<display>0</display><value1>one</value1>") +
           param(3,
                 "<name>sw</name><type>3</type><size>99</size><path>sw</path>"
                 "<display>0</display>") +
           param(4,
                 "<name>hosts</name><type>4</type><size>10</size><path>host</path>"
                 "<display>0</display><expath>addr</expath>") +
           "<label>common</label><mode>3</mode><sw>1</sw>"
           "<host name=\"0\"><addr>h0</addr></host><host name=\"1\"><addr>h1</addr></host>"
           "<server name=\"s-b\"><label>own-b</label></server>"
           "<server name=\"s-c\"><host name=\"0\"><addr>c0</addr></host></server></exec>";
}

TEST_F(Gmint, ParameterValueLists) {
    use_conf(conf("", parameters()));
    struct Rec {
        std::string name;
        uint32_t type;
        int paramsize, num, srvsep;
        std::string value;  // text, decimal integer, or list elements joined by ","
    };
    auto decode = [](const char* buf, int size) {
        std::vector<Rec> out;
        int at = 0;
        for (;;) {
            MOX_VALUE v;
            EXPECT_LE(at + static_cast<int>(sizeof v), size);
            std::memcpy(&v, buf + at, sizeof v);
            const char* val = buf + at + sizeof v;
            std::string text;
            if (v.type == MOX_VALUE_TYPE_INT || v.type == MOX_VALUE_TYPE_ONOFF) {
                int32_t n;
                std::memcpy(&n, val, 4);
                text = std::to_string(n);
            } else if (v.type == MOX_VALUE_TYPE_MULTI) {
                for (int i = 0; i < v.num; ++i)
                    text += (i ? "," : "") + std::string(val + i * v.paramsize);
            } else {
                text = val;
            }
            out.push_back({v.name, v.type, v.paramsize, v.num, v.srvsep, text});
            if (v.offset == 0) break;
            EXPECT_GT(v.offset, at);
            at = v.offset;
        }
        return out;
    };
    struct Case {
        const char* server;
        std::vector<Rec> want;
    } cases[] = {
        {"",
         {{"label", 0, 12, 0, 1, "common"},
          {"mode", 2, 4, 0, 0, "3"},  // no "value3": the number as text
          {"sw", 3, 4, 0, 0, "1"},
          {"hosts", 4, 16, 2, 1, "h0,h1"}}},
        {"s-b",
         {{"label", 0, 12, 0, 1, "own-b"},
          {"mode", 2, 4, 0, 0, "3"},
          {"sw", 3, 4, 0, 0, "1"},
          {"hosts", 4, 16, 2, 1, "h0,h1"}}},
        {"s-c",
         {{"label", 0, 12, 0, 1, "common"},
          {"mode", 2, 4, 0, 0, "3"},
          {"sw", 3, 4, 0, 0, "1"},
          {"hosts", 4, 16, 1, 1, "c0"}}},
    };
    for (const Case& c : cases) {
        void* buf = nullptr;
        int size = 0;
        ASSERT_EQ(rc_gmint_getmoxvals("/root/resource/exec@p", c.server, &buf, &size), 0)
            << c.server;
        std::vector<Rec> got = decode(static_cast<char*>(buf), size);
        ASSERT_EQ(got.size(), c.want.size()) << c.server;
        for (size_t i = 0; i < got.size(); ++i) {
            const Rec &g = got[i], &w = c.want[i];
            EXPECT_EQ(std::tie(g.name, g.type, g.paramsize, g.num, g.srvsep, g.value),
                      std::tie(w.name, w.type, w.paramsize, w.num, w.srvsep, w.value))
                << c.server << " record " << i;
        }
        std::free(buf);
    }

    // The first record's offset is its own size: header plus the text rounded up to 8.
    MOX_VALUE* one = nullptr;
    ASSERT_EQ(rc_gmint_getmoxval("/root/resource/exec@p", 1, "", &one, 0), 0);
    EXPECT_EQ(one->offset, 304 + 16);
    std::free(one);
    ASSERT_EQ(rc_gmint_getmoxval("/root/resource/exec@p", 5, "", &one, 0), 0);
    EXPECT_EQ(one, nullptr);

    void* buf = reinterpret_cast<void*>(1);
    int size = -1;
    EXPECT_EQ(rc_gmint_getmoxvals("/root/resource/exec@r1", "", &buf, &size), 0);  // none
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0);
    // A parameter without any value, and one of an unknown type: refused, nothing returned.
    std::string valueless = parameters();
    valueless.replace(valueless.find("<mode>3</mode>"), 14, "");
    std::string badtype = parameters();
    badtype.replace(badtype.find("<type>3</type>"), 14, "<type>9</type>");
    for (const std::string& p : {valueless, badtype}) {
        use_conf(conf("", p));
        buf = reinterpret_cast<void*>(1);
        EXPECT_EQ(rc_gmint_getmoxvals("/root/resource/exec@p", "", &buf, &size), RC_ERROR_XML);
        EXPECT_EQ(buf, nullptr);
    }
}

TEST_F(Gmint, SettingsCheckRefusesInconsistentConfigurations) {
    struct Case {
        const char* name;
        std::string conf;
        const char* local;
        int result;
    } cases[] = {
        {"consistent", conf(), "s-a", 0},
        {"local server missing", conf(), "s-z", -1},
        {"failover attribute 2",
         conf("<group name=\"g3\"><type>failover</type><failover>2</failover></group>"), "s-a", -1},
        {"deactivation action 3", conf("", "", "<deact><action>3</action></deact>"), "s-a", -1},
        {"activation action 6", conf("", "", "<act><action>6</action></act>"), "s-a", -1},
        {"depends on itself", conf("", "", "<depend name=\"r2\"/>"), "s-a", -1},
        {"depends on another group", conf("", "", "<depend name=\"r3\"/>"), "s-a", -1},
        {"no heartbeat time-out", without(conf(), "<heartbeat><timeout>5000</timeout></heartbeat>"),
         "s-a", -1},
    };
    for (const Case& c : cases) {
        use_conf(c.conf);
        std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "%s", c.local);
        EXPECT_EQ(rc_check_xml(), c.result) << c.name;
    }
    std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "s-a");
}

TEST_F(Gmint, SettingsBounds) {
    use_conf(conf("", "", "<depend name=\"r1\"/>",
                  "<rc><failover><timeout>10</timeout></failover><thread><stacksize>1000</"
                  "stacksize></thread></rc>"
                  "<cluster><healthcheck><interval>0</interval></healthcheck></cluster>"));
    ASSERT_EQ(rc_check_xml(), 0);
    EXPECT_EQ(rc_settings()->fo_timeout, 30);
    EXPECT_EQ(rc_thread_stacksz, 16384);
    EXPECT_EQ(rc_settings()->hchkintv, 60);
    EXPECT_STREQ(g_envblk_ex.moxverfl, "4");
    EXPECT_STREQ(g_envblk_ex.moxvermj, "");  // no "." in the version
    EXPECT_STREQ(g_envblk_ex.moxinstpath, kInst.c_str());
    use_conf(conf("", "", "<depend name=\"r1\"/>",
                  "<rc><thread><stacksize>-5</stacksize></thread></rc>"));
    ASSERT_EQ(rc_check_xml(), 0);
    EXPECT_EQ(rc_thread_stacksz, 0);
}

TEST_F(Gmint, SegmentAlignmentKeepsRecordsAcrossRestarts) {
    ASSERT_EQ(shmrm_create(), 0);
    ASSERT_EQ(shmrm_attach(), 0);
    // Every configured resource belongs to a group here.
    const std::string orphan = resource("orphan");
    use_conf(without(conf(), orphan));
    rc_resume = 0;
    ASSERT_EQ(rc_gmint_grpinitshm(), 0);
    char cur[256] = "";
    int sv = 0;
    ASSERT_EQ(shmrm_getgrpsv("g1", cur), 0);
    EXPECT_STREQ(cur, "???");
    ASSERT_EQ(shmrm_getrscsv("g1", "exec", "r2", &sv), 0);
    EXPECT_EQ(sv, -2);
    ASSERT_EQ(shmrm_setgrpsv("g1", "s-b"), 0);
    ASSERT_EQ(shmrm_setrscsv("g1", "exec", "r1", 1), 0);

    // Restart resuming, with g3 (r4) new and r3 no longer configured.
    use_conf(without(
        without(
            without(
                conf("<group name=\"g3\"><type>failover</type><resource name=\"exec@r4\"/></group>",
                     resource("r4")),
                resource("r3")),
            "<resource name=\"exec@r3\"/>"),
        orphan));
    rc_resume = 1;
    ASSERT_EQ(rc_gmint_grpinitshm(), 0);
    ASSERT_EQ(shmrm_getgrpsv("g1", cur), 0);
    EXPECT_STREQ(cur, "s-b");
    ASSERT_EQ(shmrm_getrscsv("g1", "exec", "r1", &sv), 0);
    EXPECT_EQ(sv, 1);
    ASSERT_EQ(shmrm_getgrpsv("g3", cur), 0);
    EXPECT_STREQ(cur, "");
    ASSERT_EQ(shmrm_getrscsv("g3", "exec", "r4", &sv), 0);
    EXPECT_EQ(sv, -1);
    EXPECT_NE(shmrm_getrscsv(nullptr, nullptr, "r3", &sv), 0);

    // A group that is not offline here may not disappear.
    ASSERT_EQ(shmrm_setgrpstat("g3", MOX_STATUS_ONLINE), 0);
    use_conf(without(conf(), orphan));
    EXPECT_EQ(rc_gmint_grpinitshm(), RC_ERROR_XML);
    rc_resume = 0;
    shmrm_detach();
    shmrm_delete();
}

// Group names longer than the segment's field are refused before the segment changes:
// cut, two names sharing their first 31 characters would share one record.
TEST_F(Gmint, GroupNamesThatWouldBeCutAreRefused) {
    ASSERT_EQ(shmrm_create(), 0);
    ASSERT_EQ(shmrm_attach(), 0);
    const auto in_segment = [] {
        std::vector<std::string> names;
        EXPECT_EQ(rc_segment_names(shmrm_enumgrp, &names, "shmrm_enumgrp"), 0);
        return names;
    };
    // A group an earlier test left active would hold the segment: start from all offline.
    for (const std::string& g : in_segment()) shmrm_setgrpstat(g.c_str(), MOX_STATUS_OFFLINE);
    const std::string prefix(31, 'p');
    const std::string orphan = resource("orphan");
    const struct {
        const char* name;
        std::string groups;
        int result;
    } cases[] = {
        {"31 characters fit", "<group name=\"" + prefix + "\"><type>failover</type></group>", 0},
        {"prefix shared with a longer one",
         "<group name=\"" + prefix + "\"><type>failover</type></group><group name=\"" + prefix +
             "x\"><type>failover</type></group>",
         RC_ERROR_XML},
        {"two longer ones",
         "<group name=\"" + prefix + "ab\"><type>failover</type></group>" + "<group name=\"" +
             prefix + "ac\"><type>failover</type></group>",
         RC_ERROR_XML},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_conf(without(conf(), orphan));
        ASSERT_EQ(rc_gmint_grpinitshm(), 0);
        const std::vector<std::string> before = in_segment();
        use_conf(without(conf(c.groups), orphan));
        EXPECT_EQ(rc_gmint_grpinitshm(), c.result);
        const std::vector<std::string> after = in_segment();
        if (c.result != 0)
            EXPECT_EQ(after, before);  // refused before the segment changed
        else
            EXPECT_NE(std::find(after.begin(), after.end(), prefix), after.end());
        for (const std::string& g : after) EXPECT_LE(g.size(), 31u) << g;
    }
    use_conf(without(conf(), orphan));
    EXPECT_EQ(rc_gmint_grpinitshm(), 0);
    shmrm_detach();
    shmrm_delete();
}

TEST_F(Gmint, WorkerRegistry) {
    THINFO* a = nullptr;
    THINFO* b = nullptr;
    ASSERT_EQ(rc_thinfo_new(&a), 0);
    ASSERT_EQ(rc_thinfo_new(&b), 0);
    std::strcpy(a->grpname, "grp");
    std::strcpy(b->grpname, "GRP");
    rc_thinfo_add(a);
    rc_thinfo_add(b);
    EXPECT_EQ(rc_thinfo_get("grp"), a);
    EXPECT_EQ(rc_thinfo_get("GRP"), b);  // names differing in case are different groups
    EXPECT_EQ(rc_thinfo_set_fo_pending("grp"), 0);
    EXPECT_EQ(rc_thinfo_del_if_not_fopending("grp", 1), RC_ERROR_CANCEL);
    EXPECT_EQ(rc_thinfo_get("grp"), a);
    rc_thinfo_del("grp", 1);
    EXPECT_EQ(rc_thinfo_get("grp"), nullptr);
    EXPECT_EQ(rc_thinfo_del_if_not_fopending("GRP", 1), 0);
    EXPECT_EQ(rc_thinfo_get("GRP"), nullptr);
    EXPECT_EQ(rc_thinfo_set_fo_pending("GRP"), RC_ERROR_CANCEL);
    EXPECT_EQ(rc_grpint_thinfo_head->next, nullptr);
}

TEST_F(Gmint, TalkToThisServerAndTheGate) {
    rc_bootwait_end = 1;
    RC_TALKDAT req{RC_TALK_GET_BW_FLG};
    RC_TALKDAT_GET_BW_FLG_OUT rep{};
    int size = sizeof rep;
    ASSERT_EQ(rc_apiclw_rc_talk("s-a", &req, sizeof req, &rep, &size), 0);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(rep.cmn.code, 0);  // the reply's header word
    EXPECT_EQ(rep.bootwait, 1);

    // A reply larger than the buffer: nothing copied.
    RC_TALKDAT time_req{RC_TALK_GET_LOCALTIME};
    char small[8] = "keep";
    size = sizeof small;
    EXPECT_EQ(rc_apiclw_rc_talk("s-a", &time_req, sizeof time_req, small, &size), AC_ERROR_BUFFER);
    EXPECT_STREQ(small, "keep");

    // Talk to peers refused once the drain cleared the flag; this server still answers.
    rc_grpint_apiclflg = 0;
    RC_TALKDAT again{RC_TALK_GET_BW_FLG};
    EXPECT_EQ(rc_apiclw_rc_talk("s-b", &again, sizeof again, &rep, &size), RC_ERROR_API);
    RC_TALKDAT self{RC_TALK_GET_BW_FLG};
    size = sizeof rep;
    EXPECT_EQ(rc_apiclw_rc_talk("s-a", &self, sizeof self, &rep, &size), 0);

    // The gate: unknown subcode, short request.
    auto raw = [](int code, int len) {
        std::string b(static_cast<size_t>(len), '\0');
        uint32_t n = htonl(static_cast<uint32_t>(code));
        std::memcpy(b.data(), &n, 4);
        void* out = nullptr;
        int osize = 0;
        int r = rc_api_rctalk_callback(b.data(), len, &out, &osize);
        std::free(out);
        return r;
    };
    EXPECT_EQ(raw(43, 4), RC_ERROR_OTHER);
    EXPECT_EQ(raw(-1, 4), RC_ERROR_OTHER);
    EXPECT_EQ(raw(RC_TALK_SET_GRP_SRV, 291), RC_ERROR_OTHER);
    EXPECT_EQ(raw(RC_TALK_GET_BW_FLG, 3), RC_ERROR_OTHER);
    EXPECT_EQ(raw(RC_TALK_SET_GRP_SRV, 292), 0);  // not synchronised: answered, not applied
}

// A peer's SET_GRP_SRV: a blank sent by the server that stopped the group leaves this
// server's entry while the group still runs here (both sides of a partition ran it).
TEST_F(Gmint, PeersStopChangesOnlyItsOwnEntryOfTheRecord) {
    ASSERT_EQ(shmrm_create(), 0);
    ASSERT_EQ(shmrm_attach(), 0);
    use_conf(without(conf(), resource("orphan")));
    rc_resume = 0;
    ASSERT_EQ(rc_gmint_grpinitshm(), 0);
    rc_grpint_shmsync = 1;
    const struct {
        const char* name;
        const char* cur;
        int stat;
        const char* sent;
        const char* after;
    } cases[] = {
        {"blank while running here", "s-a", MOX_STATUS_ONLINE, "", "s-a"},
        {"blank while starting here", "s-a", MOX_STATUS_ONLINE_PENDING, "", "s-a"},
        {"blank, offline here", "s-a", MOX_STATUS_OFFLINE, "", ""},
        {"blank of the peer's entry", "s-b", MOX_STATUS_ONLINE, "", ""},
        {"moved to the peer", "s-a", MOX_STATUS_ONLINE, "s-b", "s-b"},
        {"named by a third", "s-c", MOX_STATUS_ONLINE, "s-b", "s-b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(shmrm_setgrpsv("g1", c.cur), 0);
        ASSERT_EQ(shmrm_setgrpstat("g1", c.stat), 0);
        RC_TALKDAT_SET_GRP_SRV_IN rec{};
        rec.cmn.code = static_cast<int32_t>(htonl(RC_TALK_SET_GRP_SRV));
        std::strcpy(rec.name, "g1");
        std::strcpy(rec.srvname, c.sent);
        void* out = nullptr;
        int osize = 0;
        EXPECT_EQ(rc_api_rctalk_callback(&rec, sizeof rec, &out, &osize), 0);
        std::free(out);
        char cur[256] = "";
        ASSERT_EQ(shmrm_getgrpsv("g1", cur), 0);
        EXPECT_STREQ(cur, c.after);
    }
    ASSERT_EQ(shmrm_setgrpstat("g1", MOX_STATUS_OFFLINE), 0);
    rc_grpint_shmsync = 0;
    shmrm_detach();
    shmrm_delete();
}

}  // namespace
