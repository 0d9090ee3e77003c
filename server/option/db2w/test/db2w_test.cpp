// mox_db2w run to its end against the CLI stand-in: what each call is passed (handle
// types and parents, lengths -3, bind type and size), which return codes fail a method,
// the user check before any call, the environment and the character-set table, the
// SQLSTATE paths of the update and create methods, and the table commands' reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "db2w.h"
#include "testdbmon.h"

namespace fs = std::filesystem;

namespace {

// The path is fixed, so two runs of these tests at the same time would overwrite each other's
// files.
const std::string kDir = "/tmp/db2/lib";
const std::string kPassword = "Db2-secret-4";

// A missing file gives an empty vector; tests that must tell it from an empty file ask fs::exists.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class Db2 : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { world = new testdbmon::World("db2w"); }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
    }
    void SetUp() override {
        fs::create_directories(kDir);
        for (const char* f : {"state", "calls", "table"}) fs::remove(kDir + "/" + f);
        fs::remove(testdbmon::kInstall + "/log/mox_db2w.m1.err");  // the last alert's key
        fs::copy_file(std::string(std::getenv("MOX_BUILD_DIR")) + "/test-lib/db2/libcli-standin.so",
                      kDir + "/libdb2.so", fs::copy_options::overwrite_existing);
    }

    // The defaults describe a run that succeeds once the table has a row. docreatedrop picks the
    // method: 0 update, 1 create, 3 select.
    void configure(const testdbmon::Settings& over = {}) {
        const testdbmon::Settings p = {
            {"libraryfullpath", kDir + "/libdb2.so"},
            {"database", "mondb"},
            {"instance", "db2inst1"},
            {"table", "montbl"},
            {"username", "nobody"},
            {"password", kPassword},
            {"characterset", "en_US.iso88591"},
            {"docreatedrop", "3"},
            {"beforeselectwait", "0"},
        };
        world->configure("m1", testdbmon::params(testdbmon::with(p, over)),
                         "<polling><timeout>20</timeout></polling>");
    }
    // Opening the stream truncates the file, so each script replaces the previous one whole.
    static void script(const std::string& text) { std::ofstream(kDir + "/state") << text; }
    static std::vector<std::string> calls() { return lines_of(kDir + "/calls"); }
    static std::vector<std::string> statements() {
        std::vector<std::string> out;
        // 14 is the length of "SQLExecDirect ", and the last space stands before the logged
        // length. "SQLExecDirect select * from montbl 20" has that space at 34, so 34 - 14 = 20
        // characters are taken, the bare statement.
        for (const std::string& c : calls())
            if (c.rfind("SQLExecDirect ", 0) == 0) out.push_back(c.substr(14, c.rfind(' ') - 14));
        return out;
    }
    testdbmon::Run run(const std::vector<std::string>& args) {
        // Without this the log would go on growing, and calls() would mix several runs. It also
        // makes a missing file mean that this run made no call.
        fs::remove(kDir + "/calls");
        testdbmon::Run r = world->run(args);
        for (const std::string& l : r.lines) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
        for (const std::string& c : calls()) {
            // The search is for a substring, so no name or value used in a test may contain "bad".
            EXPECT_EQ(c.find("bad"), std::string::npos) << c;
            EXPECT_EQ(c.find("wrong-length"), std::string::npos) << c;
        }
        return r;
    }
    testdbmon::Run check() { return run({"--monitor", "-n", "m1"}); }

    static testdbmon::World* world;
};
testdbmon::World* Db2::world;

TEST_F(Db2, SelectPassesHandlesLengthsAndBindAndFreesEverything) {
    configure();
    // Any number means one row, so the count query delivers 1.
    std::ofstream(kDir + "/table") << "7\n";
    testdbmon::Run r = check();
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.description(), "Success. ");
    // The order matters as much as the content: handles are released in reverse order of their
    // allocation, and the disconnect comes before the connection is freed. Names go in with length
    // -3, the CLI's mark for null-terminated text, but the statement with its real length, 27.
    const std::vector<std::string> want = {
        "SQLAllocHandle 1 null",
        "env DB2INSTANCE=db2inst1 LANG=en_US.iso88591 LD_LIBRARY_PATH=/tmp/db2/lib",
        "SQLAllocHandle 2 env",
        "SQLConnect dbc mondb -3 nobody -3 " + kPassword + " -3",
        "SQLAllocHandle 3 dbc",
        "SQLExecDirect select count(*) from montbl 27",
        "SQLBindCol 1 4 4 ind",
        "SQLFetch",
        "SQLCloseCursor",
        "SQLFreeHandle 3 stmt",
        "SQLDisconnect dbc",
        "SQLFreeHandle 2 dbc",
        "SQLFreeHandle 1 env",
    };
    EXPECT_EQ(calls(), want);
    EXPECT_TRUE(r.has("source char set for iconv changed to: iso88591"));
}

// Execute and fetch must return exactly 0: even 1, success with information, fails the check.
// Closing the cursor tolerates 1 and 100 but not -1. The exit codes separate the stages: 4 for
// handles, 5 for the connect, 7 for the statement.
TEST_F(Db2, ReturnCodesThatFailTheSelect) {
    struct Case {
        const char* state;
        int exit;
    } cases[] = {
        {"ret SQLExecDirect.select 1", 7}, {"ret SQLExecDirect.select 100", 7},
        {"ret SQLBindCol -1", 7},          {"ret SQLFetch 1", 7},
        {"ret SQLCloseCursor 1", 0},       {"ret SQLCloseCursor 100", 0},
        {"ret SQLCloseCursor -1", 7},      {"ret SQLConnect -1", 5},
        {"ret SQLAllocHandle.3 -1", 4},    {"ret SQLAllocHandle.2 -2", 4},
    };
    configure();
    std::ofstream(kDir + "/table") << "7\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        script(std::string(c.state) + "\n");
        testdbmon::Run r = check();
        EXPECT_EQ(r.exit, c.exit);
        const std::vector<std::string> got = calls();
        // back() on an empty vector is undefined, so this has to stop the test first.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "SQLFreeHandle 1 env");  // released whatever happened
    }
    script("ret SQLFetch 100\n");
    EXPECT_EQ(check().description(), "Failed to execute SQL statement (DB2). [ret=100] ");
    script("ret SQLConnect -1\n");
    testdbmon::Run r = check();
    EXPECT_EQ(r.description(), "Failed to connect to DB2 server. [ret=-1] ");
    EXPECT_TRUE(r.has("scripted connect failure"));
}

TEST_F(Db2, UnknownUserFailsBeforeAnyCall) {
    configure({{"username", "nouser"}});
    for (const char* mode : {"--monitor", "--createtable", "--deletetable"}) {
        SCOPED_TRACE(mode);
        testdbmon::Run r = run({mode, "-n", "m1"});
        EXPECT_EQ(r.exit, 6);
        EXPECT_TRUE(r.has("username(nouser) no exist("));
        EXPECT_FALSE(fs::exists(kDir + "/calls"));
        if (std::string(mode) != "--monitor") {
            EXPECT_EQ(r.out, "Detected authority error. \n");
        }
    }
}

TEST_F(Db2, FailedHandleSetUpInTheTableCommands) {
    configure();
    // Type 1 is the environment, the first handle asked for, so nothing has been allocated when
    // this fails.
    script("ret SQLAllocHandle.1 -1\n");
    testdbmon::Run r = run({"--createtable", "-n", "m1"});
    // The same failure ends the two table commands differently: create exits with 1 and writes
    // "db2", delete exits with 4 and writes "DB2". The check reports the CLI's own -1 instead of
    // 4.
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "Init error. [db2, ret=4] \n");
    r = run({"--deletetable", "-n", "m1"});
    EXPECT_EQ(r.exit, 4);
    EXPECT_EQ(r.out, "Init error. [DB2, ret=4] \n");
    r = check();
    EXPECT_EQ(r.exit, 4);
    EXPECT_EQ(r.description(), "Detected function exception. [SQLAllocHandle, ret=-1] ");
}

TEST_F(Db2, UpdateCreatesTheTableInTheUsersSchemaAndCreateReplacesALeftover) {
    // No table file exists yet, so the update is refused with 42S02 and the monitor goes on to
    // create, insert and select.
    configure({{"docreatedrop", "0"}});
    testdbmon::Run r = check();
    EXPECT_EQ(r.exit, 0) << r.description();
    std::vector<std::string> s = statements();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].rfind("update montbl set num=", 0), 0u);
    // Only the create names the schema, taken from the user name; the other statements use the
    // bare table name.
    EXPECT_EQ(s[1], "create table nobody.montbl (num int not null primary key)");
    EXPECT_EQ(s[2].rfind("insert into montbl values(", 0), 0u);
    EXPECT_EQ(s[3], "select * from montbl");
    EXPECT_FALSE(r.events.empty());  // the missing table, alerted without its newline
    EXPECT_TRUE(r.has("no such table m1"));

    // The table file of the first run is still there, so a create is refused with 42S01. That is
    // why a drop stands at s[1], ahead of the create at s[2]. The drop at s[5] clears up, and the
    // file is gone afterwards.
    configure({{"docreatedrop", "1"}});
    r = check();
    EXPECT_EQ(r.exit, 0) << r.description();
    s = statements();
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(s[1], "drop table montbl");
    EXPECT_EQ(s[2], "create table nobody.montbl (num int not null primary key)");
    EXPECT_EQ(s[5], "drop table montbl");
    EXPECT_FALSE(fs::exists(kDir + "/table"));

    // An empty table: the fetch finds no row.
    std::ofstream(kDir + "/table") << "empty\n";
    configure({{"docreatedrop", "0"}});
    EXPECT_EQ(check().exit, 7);

    // A method number outside the three: nothing is called.
    configure({{"docreatedrop", "2"}});
    EXPECT_EQ(check().exit, 0);
    EXPECT_FALSE(fs::exists(kDir + "/calls"));
}

TEST_F(Db2, EnvironmentAndCharacterSets) {
    // The expected environment line holds all 1023 characters, so a shortened instance name would
    // fail the comparison.
    const std::string instance(1023, 'i');
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> over;
        std::string env;
        const char* trace;  // null: no change of messagecodefrom
    } cases[] = {
        {"listed",
         {{"characterset", "ja_JP.sjis"}},
         "DB2INSTANCE=db2inst1 LANG=ja_JP.sjis",
         "sjis"},
        {"unlisted",
         {{"characterset", "de_DE.utf8"}},
         "DB2INSTANCE=db2inst1 LANG=de_DE.utf8",
         nullptr},
        {"configured source",
         {{"characterset", "ja_JP.sjis"}, {"messagecodefrom", "utf8"}},
         "DB2INSTANCE=db2inst1 LANG=ja_JP.sjis",
         nullptr},
        {"empty", {{"characterset", ""}}, "DB2INSTANCE=db2inst1 LANG=", nullptr},
        {"long instance",
         {{"instance", instance}},
         "DB2INSTANCE=" + instance + " LANG=en_US.iso88591",
         "iso88591"},
    };
    // One table file serves all the cases, because the select method does not change it.
    std::ofstream(kDir + "/table") << "7\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.over);
        testdbmon::Run r = check();
        EXPECT_EQ(r.exit, 0);
        ASSERT_GE(calls().size(), 2u);
        EXPECT_EQ(calls()[1], "env " + c.env + " LD_LIBRARY_PATH=/tmp/db2/lib");
        // Comparing the two truth values also checks the cases where the trace must be absent.
        EXPECT_EQ(r.has("source char set for iconv changed to: "), c.trace != nullptr);
        if (c.trace != nullptr) {
            EXPECT_TRUE(r.has(std::string("source char set for iconv changed to: ") + c.trace));
        }
    }
}

// The create statement puts the user name before the table name as its schema, so a dot inside the
// user name is refused just like a space or a semicolon. The refusal comes before the first CLI
// call.
TEST_F(Db2, NamesSplicedIntoStatementsMustBeIdentifiers) {
    for (auto over : {std::pair<std::string, std::string>{"table", "t;drop table x"},
                      {"username", "x.y"},
                      {"username", "no body"}}) {
        SCOPED_TRACE(over.second);
        configure({over});
        testdbmon::Run r = check();
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.out, "Invalid parameter. \n");
        EXPECT_FALSE(fs::exists(kDir + "/calls"));
    }
}

TEST(Db2Text, CharacterSetTable) {
    // The lookup goes by the whole name, not by the part after the dot: "zh_CN.utf8" is listed,
    // while "de_DE.utf8" in the test above changes nothing.
    EXPECT_STREQ(db2w_charset_source("zh_CN.utf8"), "utf8");
    EXPECT_STREQ(db2w_charset_source("ja_JP.eucJP"), "eucJP");
    // Case counts: the same name in lower case is not found and gives null.
    EXPECT_EQ(db2w_charset_source("ja_jp.eucjp"), nullptr);
    EXPECT_EQ(db2w_charset_source(""), nullptr);
}

}  // namespace
