// mox_sybasew run to its end against the DB-Library stand-in: the login and its refusal,
// the four methods with the server's message numbers, the status bits, the handlers'
// messages, the table commands, the environment and the library link. The link goes to
// /lib, which is /usr/lib: a throwaway overlay over /usr/lib takes it, proven before the
// first run.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sybasew.h"
#include "testdbmon.h"

namespace fs = std::filesystem;

namespace {

// The f_type that statfs() reports for an overlay file system.
constexpr long kOverlayMagic = 0x794c7630;
const std::string kPassword = "Syb-secret-7";
const std::string kLink = "/lib/libsybunic.so";

bool lib_is_overlay() {
    struct statfs s {};
    return statfs("/usr/lib", &s) == 0 && s.f_type == kOverlayMagic;
}

// A file that is not there reads as an empty text, so calls() is then an empty list.
std::string read(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
}

// The newline at the end of the text adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

class Sybase : public ::testing::Test {
  protected:
    // The checks come before the mount: the run must be inside the sandbox, and /lib must be a
    // link to usr/lib, or an overlay over /usr/lib would not catch what is written under /lib.
    static void SetUpTestSuite() {
        ASSERT_NE(std::getenv("MOX_IN_SANDBOX"), nullptr);
        ASSERT_TRUE(fs::is_symlink("/lib") && fs::read_symlink("/lib") == "usr/lib");
        fs::create_directories("/tmp/ovl/up");
        fs::create_directories("/tmp/ovl/work");
        // /usr/lib is its own lower layer, so its files stay readable while new and changed ones
        // land in /tmp/ovl/up.
        ASSERT_EQ(mount("mox-lib", "/usr/lib", "overlay", 0,
                        "lowerdir=/usr/lib,upperdir=/tmp/ovl/up,workdir=/tmp/ovl/work"),
                  0)
            << std::strerror(errno);
        ASSERT_TRUE(lib_is_overlay());
        world = new testdbmon::World("sybasew");
    }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
        // MNT_DETACH takes the mount out of the tree at once, even if files under it are still in
        // use.
        umount2("/usr/lib", MNT_DETACH);
    }
    void SetUp() override {
        // Asked again before each test, since the next line deletes a name under /lib and would
        // reach the real directory if the overlay were missing.
        ASSERT_TRUE(lib_is_overlay());
        fs::remove(kLink);
        // A failure repeated from the last run raises no event, as the first test shows, so a
        // leftover from one test could hide the event another expects.
        fs::remove(testdbmon::kInstall + "/log/mox_sybasew.m1.err");  // the last alert's key
        place("/tmp/syb/lib");
    }

    // The stand-in as dir/libsybdb.so with no state, calls or table.
    static std::string place(const std::string& dir) {
        fs::create_directories(dir);
        for (const char* f : {"state", "calls", "table", "libsybunic.so"})
            fs::remove(dir + "/" + f);
        const std::string lib = dir + "/libsybdb.so";
        fs::copy_file(
            std::string(std::getenv("MOX_BUILD_DIR")) + "/test-lib/sybase/libdblib-standin.so", lib,
            fs::copy_options::overwrite_existing);
        return lib;
    }

    // The entries of over are applied to these defaults. docreatedrop picks the method: 0 updates,
    // 1 creates and drops, 2 reads the status, 3 counts the rows, and 4 is used as a level without
    // a method.
    void configure(const testdbmon::Settings& over = {},
                   const std::string& lib = "/tmp/syb/lib/libsybdb.so") {
        const testdbmon::Settings p = {
            {"libraryfullpath", lib},  {"database", "mondb"},   {"dbservername", "SYB1"},
            {"table", "montbl"},       {"username", "sa"},      {"password", kPassword},
            {"hostname", "node1"},     {"sybasemonitor", "mm"}, {"docreatedrop", "1"},
            {"beforeselectwait", "0"},
        };
        // The 20 shows up as "dbsettime 20" in the calls; ReadConfig's own default would be 120.
        world->configure("m1", testdbmon::params(testdbmon::with(p, over)),
                         "<polling><timeout>20</timeout></polling>");
    }

    // Replaces the whole script, so an empty text ends the scripted failures. It has to follow
    // place(), which deletes the file.
    static void script(const std::string& text, const std::string& dir = "/tmp/syb/lib") {
        std::ofstream(dir + "/state") << text;
    }
    static void table(const std::string& t) { std::ofstream("/tmp/syb/lib/table") << t << "\n"; }
    static std::vector<std::string> calls(const std::string& dir = "/tmp/syb/lib") {
        return lines_of(read(dir + "/calls"));
    }
    // The statements the monitor sent, in order.
    static std::vector<std::string> statements() {
        // "dbcmd " is six characters long, hence substr(6).
        std::vector<std::string> out;
        for (const std::string& c : calls())
            if (c.rfind("dbcmd ", 0) == 0) out.push_back(c.substr(6));
        return out;
    }

    // One run with the stand-in's record of it alone.
    testdbmon::Run run(const std::vector<std::string>& args) {
        fs::remove("/tmp/syb/lib/calls");
        testdbmon::Run r = world->run(args);
        for (const std::string& l : r.lines) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
        for (const std::string& c : calls()) EXPECT_EQ(c.rfind("error:", 0), std::string::npos);
        return r;
    }
    testdbmon::Run check() { return run({"--monitor", "-n", "m1"}); }

    // One for the suite: made once the overlay is proven, and deleted before it is unmounted.
    static testdbmon::World* world;
};
testdbmon::World* Sybase::world;

// Error 20014 with message 4002 has to come out as an authority error with exit 6, and the trace
// shows "passwd" where the password would be.
TEST_F(Sybase, LoginRecordAndRefusedLogin) {
    configure();
    script("dbopen 20014 4002:14\n");
    testdbmon::Run r = check();
    EXPECT_EQ(r.exit, 6);
    EXPECT_EQ(r.description(), "Detected authority error. ");
    EXPECT_TRUE(r.has("Invalid username/password: sa/passwd"));
    EXPECT_TRUE(r.has("p:passwd is hidden"));
    EXPECT_FALSE(r.events.empty());
    EXPECT_TRUE(r.has("server message 4002 (login)(20014)"));
    // Initialised, handlers in place, the time-out set, then the login record item by
    // item; the record is freed right after the open, and the library ended.
    const std::vector<std::string> want = {
        "dbinit SYBASE=/tmp LD_LIBRARY_PATH=/tmp/syb/lib",
        "dberrhandle set",
        "dbmsghandle set",
        "dbsettime 20",
        "dblogin",
        "dbsetlname 2 sa",
        "dbsetlname 3 " + kPassword,
        "dbsetlname 1 node1",
        "dbsetlname 5 mm",
        "dbopen SYB1",
        "dbloginfree",
        "dbexit",
    };
    // The whole list is compared, so an extra call, another order or a " bad-login" mark fails it.
    // There is no dbclose, as the refused open gave no connection.
    EXPECT_EQ(calls(), want);

    // The same refusal again is not alerted a second time.
    r = check();
    EXPECT_EQ(r.exit, 6);
    EXPECT_TRUE(r.events.empty());
}

// With method 0 a missing table is no failure: the UPDATE meets message 208, and the monitor
// creates the table, inserts a row, reads it back and commits, five statements in all.
TEST_F(Sybase, UpdateCreatesAMissingTableAndReadsItsValueBack) {
    configure({{"docreatedrop", "0"}});
    testdbmon::Run r = check();
    EXPECT_EQ(r.exit, 0) << r.description();
    EXPECT_EQ(r.description(), "Success. ");
    std::vector<std::string> s = statements();
    ASSERT_EQ(s.size(), 5u);
    // Only the start is compared, as the number written is chosen by the program.
    EXPECT_EQ(s[0].rfind("UPDATE montbl SET num=", 0), 0u);
    EXPECT_EQ(s[1], "CREATE TABLE montbl (num INT NOT NULL PRIMARY KEY)");
    EXPECT_EQ(s[2].rfind("INSERT INTO montbl VALUES(", 0), 0u);
    EXPECT_EQ(s[3], "SELECT * FROM montbl");
    EXPECT_EQ(s[4], "commit transaction");
    EXPECT_TRUE(r.has("server message 208 (no such table)(20018)"));
    const std::vector<std::string> c = calls();
    for (const std::string& l : c) {
        if (l.rfind("dbbind", 0) == 0) {
            EXPECT_EQ(l, "dbbind 1 3 0");
        }
    }
    EXPECT_NE(std::find(c.begin(), c.end(), "dbclose"), c.end());

    // The table is there now: an update and its read-back.
    r = check();
    EXPECT_EQ(r.exit, 0);
    s = statements();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1], "SELECT * FROM montbl");

    // An empty table: nothing to read back, the value stays -1.
    table("empty");
    r = check();
    EXPECT_EQ(r.exit, 8);
    EXPECT_EQ(r.description(), "Failed to access with SYBASE. ");
    EXPECT_TRUE(r.has("read_num = -1"));
    EXPECT_FALSE(r.events.empty());

    // Another failure of the update is a statement failure.
    fs::remove("/tmp/syb/lib/table");
    script("fail UPDATE 20018 1205:13\n");
    r = check();
    EXPECT_EQ(r.exit, 7);
    EXPECT_EQ(r.description(), "Failed to execute SQL statement (SYBASE). [ret=20018] ");
    EXPECT_EQ(statements().size(), 1u);
}

// The leftover makes the first CREATE fail with 2714; the monitor then drops the table and creates
// it again. With the insert, the read-back, the last drop and the commit that makes seven
// statements.
TEST_F(Sybase, CreateReplacesALeftoverTable) {
    configure();
    table("5");
    testdbmon::Run r = check();
    EXPECT_EQ(r.exit, 0) << r.description();
    const std::vector<std::string> s = statements();
    ASSERT_EQ(s.size(), 7u);
    EXPECT_EQ(s[0], "CREATE TABLE montbl (num INT NOT NULL PRIMARY KEY)");
    EXPECT_EQ(s[1], "DROP TABLE montbl");
    EXPECT_EQ(s[2], s[0]);
    EXPECT_EQ(s[4], "SELECT * FROM montbl");
    EXPECT_EQ(s[5], "DROP TABLE montbl");
    EXPECT_EQ(s[6], "commit transaction");
    // The method leaves no table behind, so the next run starts without a leftover.
    EXPECT_FALSE(fs::exists("/tmp/syb/lib/table"));
    EXPECT_TRUE(r.has("server message 2714"));
}

// 0x20 | 0x100 is 32 + 256 = 288 and must be reported as crashed, so that bit is looked at before
// "not recovered". 0x10 | 0x200 is 16 + 512 = 528, holds none of the three bits and passes.
TEST_F(Sybase, StatusBitsAndTheQuotedDatabaseName) {
    struct Case {
        int status;
        int exit;
        const char* trace;
    } cases[] = {
        {0x20 | 0x100, 8, "database crashed error: 288"},
        {0x40, 8, "database recovery started error: 64"},
        {0x100, 8, "database not recovered error: 256"},
        {0x10 | 0x200, 0, "read_value = 528"},
    };
    configure({{"docreatedrop", "2"}, {"database", "o'db"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        script("status " + std::to_string(c.status) + "\n");
        testdbmon::Run r = check();
        EXPECT_EQ(r.exit, c.exit);
        EXPECT_TRUE(r.has(c.trace));
        EXPECT_EQ(r.description(), c.exit == 0 ? "Success. " : "Failed to access with SYBASE. ");
        EXPECT_EQ(statements(),
                  std::vector<std::string>{"SELECT status FROM sysdatabases where name='o''db'"});
        // No event is raised here even for exit 8, whereas the empty table in the update test,
        // also exit 8, does raise one.
        EXPECT_TRUE(r.events.empty());
    }
}

// A table holding "7" has one row and passes; the scripted count of -1 is taken as an access error
// with exit 8.
TEST_F(Sybase, SelectAndMethodsOutsideTheTable) {
    configure({{"docreatedrop", "3"}});
    table("7");
    testdbmon::Run r = check();
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(statements(), std::vector<std::string>{"SELECT count(*) FROM montbl"});
    script("count -1\n");
    r = check();
    EXPECT_EQ(r.exit, 8);
    EXPECT_TRUE(r.has("access error: -1 "));

    // Levels that name no method connect to nothing.
    configure({{"docreatedrop", "4"}});
    r = check();
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.description(), "Success. ");
    // Only the login is ruled out: the library is still initialised at this level, which the
    // environment test relies on.
    for (const std::string& c : calls()) EXPECT_NE(c, "dblogin");

    // The other databases' commands end at once without touching the library.
    for (const char* mode : {"--collect", "--checkpoint"}) {
        EXPECT_EQ(run({mode, "-n", "m1"}).exit, 0) << mode;
        EXPECT_FALSE(fs::exists("/tmp/syb/lib/calls")) << mode;
    }
}

// 5701 arrives after 911 but with severity 0, and must not take its place: the trace still names
// 911 as the reason.
TEST_F(Sybase, UseOfAMissingDatabaseKeepsItsMessageOverTheContextChange) {
    configure();
    script("dbuse 20018 911:16,5701:0\n");
    testdbmon::Run r = check();
    EXPECT_EQ(r.exit, 5);
    EXPECT_EQ(r.description(), "Failed to connect to SYBASE server. [ret=20018] ");
    EXPECT_TRUE(r.has("specified database does not exist:20018, msgno:911"));
    // Only the message of non-zero severity goes into the alert.
    EXPECT_TRUE(r.has("server message 911 (use)(20018)"));
    const std::vector<std::string> c = calls();
    // The connection was open when dbuse() failed, so it has to be closed.
    EXPECT_NE(std::find(c.begin(), c.end(), "dbclose"), c.end());

    // An empty database name fails after the open.
    script("");
    configure({{"database", ""}});
    r = check();
    EXPECT_EQ(r.exit, 5);
    EXPECT_EQ(r.description(), "Failed to connect to SYBASE server. [ret=-1] ");
    EXPECT_TRUE(r.has("database name is NULL"));
}

// The commands run in sequence on one table: created, refused the second time because it exists,
// deleted, and last a failed initialisation.
TEST_F(Sybase, TableCommands) {
    configure();
    testdbmon::Run r = run({"--createtable", "-n", "m1"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "Table montbl is created\n");
    // "empty" would read as 0, so a large number proves that a row was inserted and not just a
    // table created.
    EXPECT_GT(std::atol(read("/tmp/syb/lib/table").c_str()), 1000000000L);
    std::vector<std::string> c = calls();
    // Guards the index below, since c.size() - 2 would wrap round on a shorter list.
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[c.size() - 2], "close_commit");
    EXPECT_EQ(c.back(), "dbexit");

    r = run({"--createtable", "-n", "m1"});
    // The command does not drop and retry as the monitor's create method does: message 2714 ends
    // it with exit 7.
    EXPECT_EQ(r.exit, 7);
    EXPECT_EQ(r.out, "Failed to execute SQL statement (SYBASE). [ret=20018] \n");

    r = run({"--deletetable", "-n", "m1"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "Table montbl is deleted\n");
    EXPECT_FALSE(fs::exists("/tmp/syb/lib/table"));

    script("dbinit 0\n");
    r = run({"--deletetable", "-n", "m1"});
    EXPECT_EQ(r.exit, 4);
    EXPECT_EQ(r.out, "Init error. [SYBASE, ret=4] \n");
}

// The three cases stop at different points: the table name in ReadConfig, the path without a slash
// in LinkLibFile, and "/tmp/libsybdb.so" in SetEnv, where "/tmp" is cut to "" and the second cut
// finds no slash. Each ends with exit 1.
TEST_F(Sybase, SettingsThatStopTheStart) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> over;
        std::string out;
        const char* trace;
    } cases[] = {
        {"table with a statement",
         {{"table", "t;drop table x"}},
         "Invalid parameter. \n",
         "table name is not an identifier"},
        {"library without a directory",
         {{"libraryfullpath", "libsybdb.so"}},
         "Detected function exception. [strrchr, ret=2] \n",
         "set link file error(4)"},
        {"library two levels below the root",
         {{"libraryfullpath", "/tmp/libsybdb.so"}},
         "Detected function exception. [strrchr, ret=-1] \n",
         "analyse SYBASE error: /tmp"},
    };
    // Puts a real library at /tmp/libsybdb.so, so that the third case fails over its path and not
    // over a missing file.
    place("/tmp");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.over);
        testdbmon::Run r = check();
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(r.has(c.trace));
        EXPECT_FALSE(fs::exists("/tmp/syb/lib/calls"));
    }
}

// SYBASE lies two levels above the library's directory: "/tmp/a/b/c/lib" gives "/tmp/a/b", and
// "/tmp/x" gives an empty value, which is accepted.
TEST_F(Sybase, EnvironmentFromTheLibraryPath) {
    struct Case {
        const char* dir;
        const char* home;
    } cases[] = {
        {"/tmp/x", ""},
        {"/tmp/a/b/c/lib", "/tmp/a/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        configure({{"docreatedrop", "4"}}, place(c.dir));
        EXPECT_EQ(check().exit, 0);
        // dbinit is the first call recorded, and place() removed the older ones; at() throws if
        // there is none.
        EXPECT_EQ(calls(c.dir).at(0),
                  std::string("dbinit SYBASE=") + c.home + " LD_LIBRARY_PATH=" + c.dir);
    }
}

TEST_F(Sybase, CompanionLinkInTheSystemLibraryDirectory) {
    configure({{"docreatedrop", "4"}});
    // No companion beside the library: no link, and the start goes on.
    testdbmon::Run r = check();
    EXPECT_EQ(r.exit, 0);
    EXPECT_TRUE(r.has("does not exist, do nothing."));
    // symlink_status() looks at the name itself, so even a dangling link would be found here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(kLink)));

    std::ofstream("/tmp/syb/lib/libsybunic.so") << "companion";
    r = check();
    EXPECT_EQ(r.exit, 0);
    ASSERT_TRUE(fs::is_symlink(kLink));
    EXPECT_EQ(fs::read_symlink(kLink), "/tmp/syb/lib/libsybunic.so");
    EXPECT_TRUE(fs::is_symlink("/tmp/ovl/up/libsybunic.so"));  // in the overlay only

    // A name already there, a file or a link, is left as it is.
    r = check();
    EXPECT_TRUE(r.has("exists, do nothing."));
    // remove() takes away the link and not its target, so the next line writes a plain file under
    // /lib and not through the link into the companion.
    fs::remove(kLink);
    std::ofstream(kLink) << "site's own";
    EXPECT_EQ(check().exit, 0);
    EXPECT_EQ(read(kLink), "site's own");

    // A dangling link cannot be replaced: the start fails.
    fs::remove(kLink);
    fs::create_symlink("/tmp/gone/libsybunic.so", kLink);
    // Without the companion LinkLibFile would return SUCCESS before it came to symlink(), and the
    // failure below would not be tested.
    ASSERT_TRUE(fs::exists("/tmp/syb/lib/libsybunic.so"));
    r = check();
    EXPECT_EQ(r.exit, 1);
    // 17 is EEXIST: access() followed the link and found nothing, but the name is taken.
    EXPECT_EQ(r.out, "Detected function exception. [symlink, ret=17] \n");
    EXPECT_TRUE(r.has("set link file error(4)"));
    EXPECT_EQ(fs::read_symlink(kLink), "/tmp/gone/libsybunic.so");
    fs::remove(kLink);
}

// Calls the helpers directly, so it needs neither the fixture nor the overlay.
TEST(SybaseText, QuotesPathsAndMessages) {
    EXPECT_EQ(sybasew_quoted("o'db''"), "o''db''''");
    EXPECT_EQ(sybasew_quoted(""), "");
    char buf[8] = "";
    sybasew_append_message(buf, sizeof buf, "abc");
    sybasew_append_message(buf, sizeof buf, "defgh");
    // Seven characters and the terminator fill the eight bytes; "gh" is cut off.
    EXPECT_STREQ(buf, "abc\ndef");
    std::string dir, home;
    EXPECT_TRUE(sybasew_env_dirs("/x/y/z/l.so", &dir, &home));
    EXPECT_EQ(dir, "/x/y/z");
    EXPECT_EQ(home, "/x");
    EXPECT_FALSE(sybasew_env_dirs("/x/l.so", &dir, &home));
    // dir is filled in although the call failed, because only home lacked a level.
    EXPECT_EQ(dir, "/x");
}

}  // namespace
