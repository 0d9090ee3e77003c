// The readers of the message-receive monitors' settings against install trees of the
// sandbox: the kinds of monitors, per-server values, the poll tick, the pre-action script's
// command line and the server of a BMC address.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "mm.h"
#include "moxxml.h"
#include "testtree.h"

namespace {

// Each test writes a small configuration into an install tree, runs one libmoxmm reader on it and
// compares the globals or output arguments it fills. The fixture lays down the policy files and
// opens the XML library before the test body, and frees the reader's tables afterwards. Tests with
// several cases rewrite etc/mox.conf and call the reader again in the same process, so the readers
// must cope with repeated calls.
const std::string kInstall = "/opt/vek/kestravion";

// Opening the stream truncates the file, so a second call with the same path replaces the earlier
// text; the looping tests rely on this.
void write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = kInstall + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Message types: "dual" in both tables, "hw" outside only, "trap" SNMP only.
const char* kPolicy = R"(<root><mm>
 <vulo><messagetype><typenum>2</typenum>
  <type0><object>hw</object><objecttype>1</objecttype><monitor>mrw</monitor><execmd>0</execmd></type0>
  <type1><object>dual</object><objecttype>2</objecttype><monitor>mrw</monitor><execmd>0</execmd></type1>
 </messagetype></vulo>
 <snmp><messagetype><typenum>2</typenum>
  <type0><object>trap</object><objecttype>7</objecttype><execmd>1</execmd></type0>
  <type1><object>dual</object><objecttype>8</objecttype><execmd>0</execmd></type1>
 </messagetype></snmp>
</mm></root>)";

// The extra text lands after the parameters element, inside the monitor, which is where a
// per-server override belongs. Nothing is escaped, so arguments must already be well-formed XML.
std::string mon(const std::string& name, const std::string& object, const std::string& extra = "") {
    return "<mrw name=\"" + name + "\"><parameters><object>" + object +
           "</object><target>common</target></parameters>" + extra + "</mrw>";
}

class MmConf : public ::testing::Test {
  protected:
    void SetUp() override {
        // The sandbox policies go in first and the source tree's five are laid over them. Without
        // overwrite_existing, copy_file would throw on a file already there. MOX_SOURCE_DIR must
        // be set, as a std::string cannot be built from a null pointer.
        testtree::install_policies(kInstall);
        std::string base = std::string(std::getenv("MOX_SOURCE_DIR")) + "/etc/policy/";
        for (const char* p : {"mm.pol", "mrw.pol", "cluster.pol", "all.pol", "reg.pol"})
            std::filesystem::copy_file(base + p, kInstall + "/etc/policy/" + p,
                                       std::filesystem::copy_options::overwrite_existing);
        // The server element in MonitorKindsByObject carries this name, which is why its target
        // applies.
        std::snprintf(ghostname, sizeof ghostname, "s1");
        // A failed assertion here skips the test body, but TearDown still runs.
        ASSERT_EQ(xmllib_init("mm"), 0);
    }
    void TearDown() override {
        mm_free_tables();
        xmllib_term();
    }
    // Replaces the whole configuration; an empty body leaves a bare root, which is how a test asks
    // for the defaults.
    void conf(const std::string& body) { write("etc/mox.conf", "<root>" + body + "</root>"); }
};

TEST_F(MmConf, MonitorKindsByObject) {
    // Overwrites the mm.pol copied by SetUp, so the object types are the ones declared above.
    write("etc/policy/mm.pol", kPolicy);
    // Five monitors yield four entries: "hw" sends a and e to the outside table, "dual" and "trap"
    // send b and c to the SNMP table, and d, whose object is in neither, is left out without an
    // error.
    conf("<monitor><types name=\"mrw\"/>" + mon("a", "hw") + mon("b", "dual") + mon("c", "trap") +
         mon("d", "nothing") +
         mon("e", "hw",
             "<server name=\"s1\"><parameters><target>own</target></parameters>"
             "</server>") +
         "</monitor>");
    ASSERT_EQ(mm_getmrwconfig(), 0);
    // These must be fatal checks, because the rows below bind references to entries 0 and 1 of
    // both tables.
    ASSERT_EQ(gvulotypeinfo.confnum, 2);
    ASSERT_EQ(gsnmptypeinfo.confnum, 2);
    struct Want {
        const MM_MRWCONF_INFO& m;
        const char* name;
        int kind;
        int objtype;
        const char* target;
    };
    // Entries are expected in configuration order, a before e and b before c.
    const Want wants[] = {
        {gvulotypeinfo.pconf[0], "a", MM_MRWTYPE_VULO, 1, "common"},
        {gvulotypeinfo.pconf[1], "e", MM_MRWTYPE_VULO, 1, "own"},     // the server's own wins
        {gsnmptypeinfo.pconf[0], "b", MM_MRWTYPE_SNMP, 8, "common"},  // both tables: SNMP
        {gsnmptypeinfo.pconf[1], "c", MM_MRWTYPE_SNMP, 7, "common"},
    };
    for (const Want& w : wants) {
        EXPECT_STREQ(w.m.name, w.name);
        EXPECT_EQ(w.m.mrwtype, w.kind) << w.name;
        EXPECT_EQ(w.m.objtype, w.objtype) << w.name;
        EXPECT_STREQ(w.m.target, w.target) << w.name;
        EXPECT_EQ(w.m.act.type, 2) << w.name;  // "grp" of the policy
        EXPECT_STREQ(w.m.act.grpname, "") << w.name;
        EXPECT_EQ(w.m.act.final, 1) << w.name;
    }
}

TEST_F(MmConf, WithoutMrwPolicyNoMonitor) {
    // The policy is removed after xmllib_init has run. The reader must then succeed with empty
    // tables rather than report an error.
    std::filesystem::remove(kInstall + "/etc/policy/mrw.pol");
    conf("<monitor><types name=\"mrw\"/>" + mon("a", "hardware") + "</monitor>");
    EXPECT_EQ(mm_getmrwconfig(), 0);
    EXPECT_EQ(gvulotypeinfo.confnum + gsnmptypeinfo.confnum, 0);
}

TEST_F(MmConf, PollTick) {
    // The setting is multiplied by 1000: 500 gives 500000. Zero is raised to one, giving 1000,
    // while a negative value gives the same 200000 as no setting at all.
    const struct {
        const char* value;
        int interval;
    } cases[] = {{"500", 500000}, {"-5", 200000}, {"0", 1000}, {nullptr, 200000}};
    // The order matters: neighbouring rows expect different results, so a value left in gmmpol by
    // the previous round cannot pass for a fresh one.
    for (const auto& c : cases) {
        conf(c.value ? std::string("<mm><vulo><messageq><interval>") + c.value +
                           "</interval></messageq></vulo></mm>"
                     : std::string());
        ASSERT_EQ(mm_getconfig(), 0) << (c.value ? c.value : "default");
        EXPECT_EQ(gmmpol.interval, c.interval) << (c.value ? c.value : "default");
    }
    // The last round had an empty configuration, so these are defaults.
    EXPECT_EQ(gmmpol.monretry, 3);
    EXPECT_EQ(gmmpol.moninterval, 3);
}

TEST_F(MmConf, PreActionCommandLine) {
    // With kind "1" the path is placed under the monitor's script directory and quoted for the
    // shell; with "0" it is taken as it stands. An apostrophe closes the quotes, is escaped and
    // reopens them, so it's becomes it'\''s and $(x) stays literal. An empty path stays empty
    // instead of naming the directory, and a timeout of 0 becomes 5.
    const struct {
        const char* kind;
        const char* path;
        const char* timeout;
        const char* script;
        int want_timeout;
    } cases[] = {
        {"1", "a.sh", "7", "'/opt/vek/kestravion/scripts/monitor.s/m1/a.sh'", 7},
        {"0", "a.sh", "0", "a.sh", 5},
        {"1", "it's $(x).sh", "3", "'/opt/vek/kestravion/scripts/monitor.s/m1/it'\\''s $(x).sh'",
         3},
        {"1", "", "3", "", 3},
    };
    for (const auto& c : cases) {
        conf(std::string("<monitor><types name=\"mrw\"/><mrw name=\"m1\"><emergency><preaction>"
                         "<default>") +
             c.kind + "</default><path>" + c.path + "</path><timeout>" + c.timeout +
             "</timeout></preaction></emergency></mrw></monitor>");
        // Zeroed for each case, so no script or timeout is carried over from the one before.
        MM_ACTION_INFO act{};
        ASSERT_EQ(mm_getactconfig_monsep("mrw", "m1", &act), 0);
        EXPECT_STREQ(act.script_path, c.script) << c.path;
        EXPECT_EQ(act.script_timeout, c.want_timeout) << c.path;
    }
}

TEST_F(MmConf, ServerOfABmcAddress) {
    conf(R"(<server name="s1"><device id="20650"><info>10.0.0.1</info></device></server>
            <server name="s2"></server>
            <server name="s3"><device id="20700"><info>10.0.0.3</info></device>
              <device id="0"><info>10.0.0.4</info></device>
              <device id="20699"><info>10.0.0.5</info></device></server>)");
    const struct {
        const char* ip;
        int ret;
        const char* name;
    } cases[] = {{"10.0.0.1", 0, "s1"},
                 {"10.0.0.5", 0, "s3"},
                 {"10.0.0.3", 12, ""},
                 {"10.0.0.4", 12, ""},
                 {"10.0.0.10", 12, ""}};
    for (const auto& c : cases) {
        // Starts non-empty, so the expected "" proves that a failed lookup clears the name.
        char name[256] = "x";
        EXPECT_EQ(mm_check_hostname(c.ip, name), c.ret) << c.ip;
        EXPECT_STREQ(name, c.name) << c.ip;
    }
}

}  // namespace
