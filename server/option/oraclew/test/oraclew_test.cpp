// mox_oraclew run once per check as the resource monitor runs it, inside the sandbox's
// install tree, against the OCI stand-in (copied as <home>/lib/libclntsh.so.10.1 and
// .so.9.2), whose log shows what the monitor passed; its traces and events through a
// sink of the log transport, its description from its record (rcprobe). The "--collect"
// script is a fake that logs its argument vector and its standard input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "oraclew.h"
#include "testlogsink.h"
#include "testproc.h"
#include "testtree.h"
#include "testwait.h"

namespace fs = std::filesystem;

namespace {

const std::string kInstall = "/opt/vek/kestravion";
const std::string kHome = "/tmp/ora";
const std::string kHome9 = "/tmp/ora9";
const std::string kPassword = "Secret-Pw-77";
const std::string kCollect = "/tmp/collect";

std::string build(const std::string& rel) {
    const char* b = std::getenv("MOX_BUILD_DIR");
    return std::string(b != nullptr ? b : ".") + "/" + rel;
}

std::string source(const std::string& rel) {
    const char* s = std::getenv("MOX_SOURCE_DIR");
    return std::string(s != nullptr ? s : ".") + "/" + rel;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) found.push_back(l);
    return found;
}

void write(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
    fs::permissions(path, mode);
}

using Params = std::map<std::string, std::string>;

Params base_params() {
    return {{"libraryfullpath", kHome + "/lib/libclntsh.so.10.1"},
            {"database", "orcl"},
            {"username", "scott"},
            {"password", kPassword},
            {"table", "montbl"},
            {"docreatedrop", "1"},
            {"beforeselectwait", "0"}};
}

std::string conf(const Params& p, const std::string& extra) {
    std::string params;
    for (const auto& [k, v] : p) params += "<" + k + ">" + v + "</" + k + ">";
    return "<?xml version=\"1.0\"?>\n<root><cluster><name>c</name><event><method>0</method>"
           "</event></cluster><server name=\"mox-sandbox\"><priority>0</priority></server>"
           "<monitor><types name=\"oraclew\"/><oraclew name=\"o1\"><parameters>" +
           params + "</parameters><way><start>0</start></way>" + extra +
           "<relation><type>grp</type><name>g0</name></relation></oraclew></monitor></root>\n";
}

struct Outcome {
    int exit = -1;
    std::string out;
    std::string descript;
    std::vector<std::string> traces;
    std::vector<int> events;
    std::vector<std::string> calls;  // the stand-in's log

    bool traced(const std::string& text) const {
        for (const auto& t : traces)
            if (t.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> calls_of(const std::string& call) const {
        std::vector<std::string> found;
        for (const auto& c : calls)
            if (c.rfind(call + " ", 0) == 0) found.push_back(c.substr(call.size() + 1));
        return found;
    }
    std::vector<std::string> executed() const {
        std::vector<std::string> found;
        for (const auto& c : calls_of("OCIStmtExecute"))
            found.push_back(c.substr(c.find("text=") + 5));
        return found;
    }
};

class Oraclew : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_NE(std::getenv("MOX_IN_SANDBOX"), nullptr) << "run inside mox-sandbox";
        testtree::install_policies(kInstall);
        for (const char* d : {"/log", "/messages", "/tmp", "/work/ipc", "/bin"})
            fs::create_directories(kInstall + d);
        const std::string pol = kInstall + "/etc/policy/monitor/oraclew.pol";
        std::string text = slurp(pol);
        text.replace(text.find("<level>4</level>"), 16, "<level>32</level>");
        write(pol, text);
        fs::copy_file(source("server/option/oraclew/messages/oraclew.msg.us"),
                      kInstall + "/messages/oraclew.msg.us", fs::copy_options::overwrite_existing);
        for (const auto& [home, name] :
             {std::pair{kHome, "libclntsh.so.10.1"}, std::pair{kHome9, "libclntsh.so.9.2"}}) {
            fs::create_directories(home + "/lib");
            fs::copy_file(build("test-lib/oci/liboci-standin.so"), home + "/lib/" + name,
                          fs::copy_options::overwrite_existing);
        }
        write(kInstall + "/etc/mox.conf", conf(base_params(), ""));
        sink = new testlogsink::LogSink(kInstall);
        ASSERT_TRUE(sink->ok());
        ASSERT_EQ(rcprobe({"rm-grp", "g0", "-"}), 0);
        ASSERT_EQ(rcprobe({"mon", "oraclew", "o1", "1"}), 0);
        write(kInstall + "/bin/moxoracle.sh",
              "#!/bin/sh\n{ echo run; printf '%s\\n' \"$@\"; echo \"stdin=$(cat)\"; } >> " +
                  kCollect + "/log\nexit \"$(cat " + kCollect + "/exit 2>/dev/null || echo 0)\"\n",
              fs::perms(0755));
    }
    static void TearDownTestSuite() {
        delete sink;
        sink = nullptr;
    }
    void SetUp() override {
        for (const std::string& h : {kHome, kHome9})
            for (const char* f : {"/oci.log", "/oci.state", "/oci.table"}) fs::remove(h + f);
        fs::remove(kInstall + "/log/mox_oraclew.o1.err");
        fs::remove_all(kCollect);
        fs::create_directories(kCollect);
    }

    static int rcprobe(const std::vector<std::string>& args) {
        std::vector<std::string> argv{build("test-bin/rcprobe")};
        argv.insert(argv.end(), args.begin(), args.end());
        return testproc::run_output(argv).exit;
    }

    static void state(const std::string& text, const std::string& home = kHome) {
        write(home + "/oci.state", text);
    }
    static void table(const std::string& text) { write(kHome + "/oci.table", text); }

    // `seen`: an error key already recorded by the alert gate, for a run whose alert is
    // not the point (each alert costs the layer's one-second pause).
    static Outcome run(const Params& over = {}, std::vector<std::string> args = {},
                       const std::string& extra = "", const std::string& seen = "") {
        if (!seen.empty()) write(kInstall + "/log/mox_oraclew.o1.err", seen + "|0");
        Params p = base_params();
        for (const auto& [k, v] : over) p[k] = v;
        write(kInstall + "/etc/mox.conf", conf(p, extra));
        const std::string home = fs::path(p["libraryfullpath"]).parent_path().parent_path();
        fs::remove(home + "/oci.log");
        rcprobe({"mon-preset", "oraclew", "o1"});
        if (args.empty()) args = {"--monitor", "-n", "o1"};
        sink->clear();
        std::vector<std::string> argv{build("bin/mox_oraclew")};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome r;
        const testproc::Output o = testproc::run_output(argv);
        r.exit = o.exit;
        r.out = o.out;
        if (r.exit != 1) {
            EXPECT_TRUE(sink->wait_line("trace log terminate", std::chrono::seconds(10)));
        }
        r.traces = sink->lines();
        r.events = sink->events();
        r.calls = lines_of(slurp(home + "/oci.log"));
        const testproc::Output show =
            testproc::run_output({build("test-bin/rcprobe"), "mon-show", "oraclew", "o1"});
        if (const std::size_t at = show.out.find(" descript="); at != std::string::npos) {
            r.descript = show.out.substr(at + 10);
            if (!r.descript.empty() && r.descript.back() == '\n') r.descript.pop_back();
        }
        for (const auto& t : r.traces) EXPECT_EQ(t.find(kPassword), std::string::npos) << t;
        EXPECT_EQ(r.out.find(kPassword), std::string::npos);
        for (const auto& c : r.calls) EXPECT_NE(c.rfind("BAD", 0), 0u) << c;
        return r;
    }

    static testlogsink::LogSink* sink;
};

testlogsink::LogSink* Oraclew::sink = nullptr;

// ----- readers of outside text ------------------------------------------------------

TEST(OraclewText, ClientVersionFromTheFileName) {
    const std::pair<const char*, int> cases[] = {
        {"/u01/app/lib/libclntsh.so.10.1", 10},
        {"/u01/lib/libclntsh.so.9.2", 9},
        {"/u01/lib/libclntsh.so.11", 11},
        {"/u01/lib.so.12/libclntsh.so", 0},
        {"libclntsh.so.10.1", 0},
        {"/u01/lib/libclntsh", 0},
        {"/u01/lib/libclntsh.so.x", 0},
        {"/a.b/lib/x.so.7.1", 7},
    };
    for (const auto& [path, version] : cases)
        EXPECT_EQ(oraclew_client_version(path), version) << path;
}

TEST(OraclewText, CharacterSetTableIsAnExactMatch) {
    EXPECT_STREQ(oraclew_codeset("AMERICAN_AMERICA.UTF8"), "UTF8");
    EXPECT_STREQ(oraclew_codeset("JAPANESE_JAPAN.JA16SJISTILDE"), "SJIS");
    EXPECT_STREQ(oraclew_codeset("TRADITIONAL CHINESE_HONG KONG.ZHT16BIG5"), "BIG5");
    EXPECT_STREQ(oraclew_codeset("american_america.utf8"), "");
    EXPECT_STREQ(oraclew_codeset("AMERICAN_AMERICA.UTF8 "), "");
    EXPECT_STREQ(oraclew_codeset(""), "");
}

TEST(OraclewText, DescriptorValuesAndProcessIds) {
    for (const char* ok : {"/u01/app/oracle", "orcl", "ORCL_1", "/o x/y-z.1", ""})
        EXPECT_TRUE(oraclew_descriptor_safe(ok)) << ok;
    for (const char* bad :
         {"o)(x", "a(b", "a=b", "a'b", "a\"b", "a,b", "a\\b", "a#b", "a\nb", "a\tb", "a\x7f"})
        EXPECT_FALSE(oraclew_descriptor_safe(bad)) << bad;
    for (const char* ok : {"1", "1234", "2147483647"}) EXPECT_TRUE(oraclew_positive_pid(ok)) << ok;
    for (const char* bad :
         {"", "0", "-1", "+5", " 5", "5 ", "12a", "2147483648", "99999999999", "0x10", "0123"})
        EXPECT_FALSE(oraclew_positive_pid(bad)) << bad;
}

TEST(OraclewText, LastErrorLineStatusAndTnspingOutput) {
    OraLastError e;
    EXPECT_TRUE(oraclew_parse_last_error("1:12541|0", &e));
    EXPECT_EQ(e.flag, 1);
    EXPECT_STREQ(e.code, "12541");
    EXPECT_STREQ(e.collected, "0");
    EXPECT_FALSE(oraclew_parse_last_error("garbage", &e));
    EXPECT_FALSE(oraclew_parse_last_error("0:942", &e));

    std::string why;
    EXPECT_EQ(oraclew_judge_status("OPEN,ACTIVE", &why), 0);
    EXPECT_EQ(oraclew_judge_status("MOUNTED,ACTIVE", &why), 8);
    EXPECT_EQ(why, "status");
    EXPECT_EQ(oraclew_judge_status("OPEN,INSTANCE RECOVERY    ", &why), 8);
    EXPECT_EQ(why, "database_status");
    EXPECT_EQ(oraclew_judge_status("STARTED", &why), 8);
    EXPECT_EQ(oraclew_judge_status("OPEN,SUSPENDEDX", &why), 0);

    std::string last;
    EXPECT_EQ(oraclew_judge_tnsping("", &last), -1);
    EXPECT_EQ(oraclew_judge_tnsping("Attempting to contact\nOK (10 msec)\n", &last), 0);
    EXPECT_EQ(last, "OK (10 msec)");
    EXPECT_EQ(oraclew_judge_tnsping("OK (1 msec)\nTNS-12541: TNS:no listener\n", &last), 3);
    EXPECT_EQ(last, "TNS-12541: TNS:no listener");
    EXPECT_EQ(oraclew_judge_tnsping("OK\n\n", &last), 3);
    EXPECT_EQ(last, "(blank line)");
    EXPECT_EQ(oraclew_judge_tnsping(std::string(300, 'x') + "\n", &last), 3);
    EXPECT_EQ(last, std::string(45, 'x'));
}

// ----- checks through the stand-in --------------------------------------------------

TEST_F(Oraclew, CreateMethodPassesTheCallTableAndDropsWithPurgeFromVersion10) {
    Outcome r = run();
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.descript, "Success. ");
    EXPECT_TRUE(r.traced("client version 10"));
    EXPECT_EQ(r.calls_of("OCIEnvCreate"), std::vector<std::string>{"mode=0"});
    const std::vector<std::string> prepared = r.calls_of("OCIStmtPrepare");
    ASSERT_EQ(prepared.size(), 10u);
    EXPECT_EQ(prepared[0], "len=23 text=drop table montbl purge");
    EXPECT_EQ(prepared[1], "len=50 text=create table montbl (num number(11,0) primary key)");
    EXPECT_EQ(prepared[6], "len=51 text=select status||','||database_status from v$instance");
    EXPECT_EQ(prepared[9], prepared[0]);
    EXPECT_EQ(r.calls_of("OCIBindByPos"),
              (std::vector<std::string>{"pos=1 size=4 dty=3 text=insert into montbl values(:num)",
                                        "pos=1 size=4 dty=3 text=update montbl set num=:num"}));
    EXPECT_EQ(r.calls_of("OCIDefineByPos"),
              (std::vector<std::string>{
                  "pos=1 size=4 dty=3 text=select * from montbl",
                  "pos=1 size=4 dty=3 text=select count(*) from montbl",
                  "pos=1 size=30 dty=1 text=select status||','||database_status from v$instance"}));
    EXPECT_EQ(r.calls_of("OCIServerAttach"), std::vector<std::string>{"len=4 mode=0 link=orcl"});
    EXPECT_EQ(r.calls_of("OCISessionBegin"), std::vector<std::string>{"cred=1 mode=0 user=scott"});
    EXPECT_EQ(r.executed(),
              (std::vector<std::string>{"create table montbl (num number(11,0) primary key)",
                                        "insert into montbl values(:num)", "select * from montbl",
                                        "drop table montbl purge"}));
    for (const auto& e : r.calls_of("OCIStmtExecute"))
        EXPECT_EQ(e.rfind("iters=1 mode=32 ", 0), 0u);
    // Every handle set up is released: the statements, session, server, service context,
    // error handle and the environment.
    EXPECT_EQ(r.calls_of("OCIHandleAlloc").size(), 14u);
    EXPECT_EQ(r.calls_of("OCIHandleFree").size(), 15u);
    EXPECT_EQ(r.calls_of("OCISessionEnd").size(), 1u);
    EXPECT_EQ(r.calls_of("OCIServerDetach").size(), 1u);

    r = run({{"libraryfullpath", kHome9 + "/lib/libclntsh.so.9.2"}});
    EXPECT_EQ(r.exit, 0);
    EXPECT_TRUE(r.traced("client version 9"));
    EXPECT_EQ(r.calls_of("OCIStmtPrepare").at(0), "len=17 text=drop table montbl");
    EXPECT_EQ(r.executed().back(), "drop table montbl");
}

TEST_F(Oraclew, LoginResultsAndTheSysdbaPrivilege) {
    struct Case {
        const char* state;
        const char* authority;
        int exit;
        const char* descript;
        const char* mode;
        const char* key;  // the error key, recorded already: no alert
    } cases[] = {
        {"login=1017\n", "", 6, "Detected authority error. ", "mode=0", "0:1017"},
        {"login=1005\n", "", 6, "Detected authority error. ", "mode=0", "0:1005"},
        {"login=28000\n", "", 5, "Failed to connect to ORACLE server. [ret=-1] ", "mode=0",
         "0:28000"},
        {"", "sysdba", 0, "Success. ", "mode=0", ""},
        {"", "SYSDBA", 0, "Success. ", "mode=2", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + c.authority);
        SetUp();
        state(c.state);
        const Outcome r = run({{"authority", c.authority}}, {}, "", c.key);
        EXPECT_EQ(r.exit, c.exit);
        EXPECT_TRUE(r.events.empty());
        EXPECT_EQ(r.descript, c.descript);
        ASSERT_EQ(r.calls_of("OCISessionBegin").size(), 1u);
        EXPECT_EQ(r.calls_of("OCISessionBegin")[0],
                  std::string("cred=1 ") + c.mode + " user=scott");
        if (c.exit != 0) {
            EXPECT_TRUE(r.executed().empty());
        }
    }
}

TEST_F(Oraclew, StatusMethodAlertsItsKeyOnce) {
    state("status=MOUNTED,ACTIVE\n");
    Outcome r = run({{"docreatedrop", "2"}});
    EXPECT_EQ(r.exit, 8);
    EXPECT_EQ(r.descript, "Failed to access with ORACLE. ");
    EXPECT_TRUE(r.traced("status error [MOUNTED,ACTIVE]"));
    EXPECT_FALSE(r.events.empty());
    EXPECT_EQ(slurp(kInstall + "/log/mox_oraclew.o1.err"), "0:1033|0");
    r = run({{"docreatedrop", "2"}});
    EXPECT_EQ(r.exit, 8);
    EXPECT_TRUE(r.events.empty());

    for (const auto& [status, exit] : {std::pair{"OPEN,ACTIVE", 0}, std::pair{"OPEN,SUSPENDED", 8},
                                       std::pair{"OPEN,INSTANCE RECOVERY   ", 8}}) {
        SCOPED_TRACE(status);
        state(std::string("status=") + status + "\n");
        r = run({{"docreatedrop", "2"}});
        EXPECT_EQ(r.exit, exit);
        EXPECT_EQ(r.executed(),
                  std::vector<std::string>{"select status||','||database_status from v$instance"});
    }
}

TEST_F(Oraclew, SettingsRefusedAtStartUp) {
    fs::create_directories("/tmp/o)(x");
    const std::vector<Params> cases = {
        {{"monmethod", "3"}},
        {{"monmethod", "-1"}},
        {{"oraclehome", "/tmp/no-such-home"}},
        {{"monmethod", "2"}, {"oraclehome", "/tmp/o)(x"}},
        {{"monmethod", "2"}, {"oraclehome", kHome}, {"database", "orcl)(x"}},
        {{"table", "montbl;drop table x"}},
    };
    for (const Params& p : cases) {
        SCOPED_TRACE(p.begin()->second);
        const Outcome r = run(p);
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.out, "Invalid parameter. \n");
        EXPECT_TRUE(r.calls.empty());
    }
    // The normal connect string stays as written, and a home with a trailing "/" is the home.
    Outcome r =
        run({{"database", "(DESCRIPTION=(ADDRESS=(HOST=h)))"}, {"oraclehome", kHome + "/"}});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.calls_of("OCIServerAttach").at(0),
              "len=32 mode=0 link=(DESCRIPTION=(ADDRESS=(HOST=h)))");
}

TEST_F(Oraclew, DirectLocalConnectionSendsItsDescriptor) {
    table("present\n");
    Outcome r = run({{"monmethod", "2"}, {"oraclehome", kHome}, {"docreatedrop", "3"}});
    EXPECT_EQ(r.exit, 0);
    const std::string link =
        "(DESCRIPTION=(ADDRESS=(PROTOCOL=BEQ)(PROGRAM=/tmp/ora/bin/oracle) (ARGV0=oracleorcl)"
        "(ARGS='(DESCRIPTION=(LOCAL=YES)(ADDRESS=(PROTOCOL=BEQ)))')"
        "(envs='ORACLE_HOME=/tmp/ora,ORACLE_SID=orcl')))";
    EXPECT_EQ(
        r.calls_of("OCIServerAttach"),
        std::vector<std::string>{"len=" + std::to_string(link.size()) + " mode=0 link=" + link});

    // Without a home and without a listener: no SQL, success.
    state("attach=12541\n");
    r = run({{"monmethod", "2"}, {"docreatedrop", "3"}}, {}, "", "1:12541");
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.calls_of("OCIServerAttach").at(0), "len=4 mode=0 link=orcl");
    EXPECT_TRUE(r.calls_of("OCISessionBegin").empty());
    EXPECT_TRUE(r.executed().empty());
}

TEST_F(Oraclew, ListenerOnlyWithoutAHome) {
    struct Case {
        const char* state;
        int exit;
        const char* key;
    } cases[] = {{"", 0, ""}, {"attach=12541\n", 5, "1:12541"}, {"attach=12514\n", 0, "0:12514"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        state(c.state);
        const Outcome r = run({{"monmethod", "1"}}, {}, "", c.key);
        EXPECT_EQ(r.exit, c.exit);
        EXPECT_TRUE(r.events.empty());
        EXPECT_EQ(r.calls_of("OCIServerAttach").size(), 1u);
        EXPECT_TRUE(r.calls_of("OCISessionBegin").empty());
        EXPECT_TRUE(r.calls_of("OCIStmtPrepare").empty());
    }
}

TEST_F(Oraclew, UpdateMethodCreatesAMissingTableAndNeedsItsRow) {
    Outcome r = run({{"docreatedrop", "0"}});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.executed(), (std::vector<std::string>{
                                "update montbl set num=:num",
                                "create table montbl (num number(11,0) primary key)",
                                "insert into montbl values(:num)", "select * from montbl"}));
    EXPECT_EQ(lines_of(slurp(kHome + "/oci.table")).size(), 2u);

    r = run({{"docreatedrop", "0"}});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.executed(),
              (std::vector<std::string>{"update montbl set num=:num", "select * from montbl"}));

    table("present\n");  // the row was deleted: the update changes nothing
    r = run({{"docreatedrop", "0"}}, {}, "", "0:1403");
    EXPECT_EQ(r.exit, 7);
    EXPECT_EQ(r.descript, "Failed to execute SQL statement (ORACLE). [ret=100] ");
    EXPECT_TRUE(r.traced("OCI_NO_DATA code: 1403"));
}

TEST_F(Oraclew, CreateMethodReplacesALeftoverTableWithoutAnAlert) {
    table("present\n5\n");
    const Outcome r = run();
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(
        r.executed(),
        (std::vector<std::string>{
            "create table montbl (num number(11,0) primary key)", "drop table montbl purge",
            "create table montbl (num number(11,0) primary key)", "insert into montbl values(:num)",
            "select * from montbl", "drop table montbl purge"}));
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(slurp(kHome + "/oci.table"), "absent\n");
}

TEST_F(Oraclew, TableCommandsLogInFullyInEveryMethod) {
    Outcome r = run({{"monmethod", "1"}}, {"--createtable", "-n", "o1"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "Table montbl is created\n");
    EXPECT_EQ(r.calls_of("OCISessionBegin").size(), 1u);
    EXPECT_EQ(slurp(kHome + "/oci.table"), "present\n0\n");
    r = run({}, {"--createtable", "-n", "o1"});
    EXPECT_EQ(r.exit, 7);
    EXPECT_EQ(r.out,
              "Failed to execute SQL statement (ORACLE). [ret=955] \n"
              "ORA-00955: stand-in error 955\n");
    r = run({{"monmethod", "2"}, {"oraclehome", kHome}}, {"--deletetable", "-n", "o1"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "Table montbl is deleted\n");
    EXPECT_EQ(r.calls_of("OCIServerAttach").at(0), "len=4 mode=0 link=orcl");
    state("login=1017\n");
    r = run({}, {"--deletetable", "-n", "o1"});
    EXPECT_EQ(r.exit, 6);
    EXPECT_EQ(r.out, "Failed to connect to ORACLE server. [ret=6] \n");
}

TEST_F(Oraclew, CheckpointCommand) {
    Outcome r = run({}, {"--checkpoint", "-n", "o1"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.executed(),
              (std::vector<std::string>{"alter system switch logfile", "alter system checkpoint"}));
    EXPECT_TRUE(r.traced("ok checkpoint in oracle database"));
    state("attach=12541\n");
    r = run({}, {"--checkpoint", "-n", "o1"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_TRUE(r.traced("ConnectDB error(5)"));
    state("fail=1031 alter system checkpoint\n");
    r = run({}, {"--checkpoint", "-n", "o1"});
    EXPECT_EQ(r.exit, 7);
    EXPECT_EQ(r.descript, "Failed to execute SQL statement (ORACLE). [ret=-1] ");
}

TEST_F(Oraclew, CharacterSetGivesTheAlertCodeSet) {
    Outcome r = run({{"characterset", "AMERICAN_AMERICA.UTF8"}});
    EXPECT_EQ(r.exit, 0);
    EXPECT_TRUE(r.traced("source char set for iconv changed to: UTF8"));
    r = run({{"characterset", "AMERICAN_AMERICA.UTF8"}, {"messagecodefrom", "EUC-JP"}});
    EXPECT_FALSE(r.traced("source char set for iconv changed"));
}

// ----- "--collect" ------------------------------------------------------------------

std::vector<std::string> collect_log() {
    return lines_of(slurp(kCollect + "/log"));
}

TEST_F(Oraclew, CollectRunsTheScriptWithItsArgumentVector) {
    Outcome r = run({{"database", "x; touch /tmp/p"}},
                    {"--collect", "-n", "o1", "-p", "1234", "-d", "/tmp/d"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.descript, "Success. ");
    EXPECT_EQ(collect_log(),
              (std::vector<std::string>{"run", "--listener", "--sid", "x; touch /tmp/p", "--kill",
                                        "1234", "--path", "/tmp/d", "stdin="}));
    EXPECT_FALSE(fs::exists("/tmp/p"));
    EXPECT_TRUE(r.calls.empty());

    for (const char* pid : {"-1", "0", "12a", ""}) {
        SCOPED_TRACE(pid);
        fs::remove(kCollect + "/log");
        r = run({}, {"--collect", "-n", "o1", "-p", pid});
        EXPECT_FALSE(fs::exists(kCollect + "/log"));
        if (pid[0] == '\0') {
            // An empty "-p" is no process id: the last error's, of an empty file here.
            EXPECT_EQ(r.exit, 99);
        } else {
            EXPECT_EQ(r.exit, 3);
            EXPECT_EQ(r.descript, "Invalid parameter. ");
        }
    }

    write(kCollect + "/exit", "3\n");
    r = run({}, {"--collect", "-n", "o1", "-p", "77"});
    EXPECT_EQ(r.exit, 99);
    EXPECT_EQ(r.descript, "Internal error. (status=3) ");
}

TEST_F(Oraclew, CollectForTheLastError) {
    const std::string err = kInstall + "/log/mox_oraclew.o1.err";
    Outcome r = run({}, {"--collect", "-n", "o1"});
    EXPECT_EQ(r.exit, 99);
    EXPECT_FALSE(fs::exists(kCollect + "/log"));

    write(err, "0:942|0");
    const std::string timing2 = "<emergency><errinfo><timing>2</timing></errinfo></emergency>";
    r = run({}, {"--collect", "-n", "o1", "-d", "/tmp/d"}, timing2);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(slurp(err), "0:942|942");
    r = run({}, {"--collect", "-n", "o1", "-d", "/tmp/d"}, timing2);
    EXPECT_EQ(r.exit, 0);
    EXPECT_TRUE(r.traced("old-error nomal exit"));
    EXPECT_EQ(collect_log(),
              (std::vector<std::string>{"run", "--listener", "--sid", "orcl", "--path", "/tmp/d",
                                        "--error", "942", "stdin="}));
    // Timing 1 collects each time; a listener error names no instance.
    write(err, "1:12541|12541");
    fs::remove(kCollect + "/log");
    r = run({}, {"--collect", "-n", "o1"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(collect_log(), (std::vector<std::string>{"run", "--listener", "--path", "", "--error",
                                                       "12541", "stdin="}));
}

}  // namespace
