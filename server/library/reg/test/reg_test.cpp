// The registry store on real file systems (the sandbox's tmpfs and an ext4 loop device):
// values created from their policy initial values, contents and limits, the lock list,
// writers in several processes never tearing a value, a first read never undoing a
// concurrent write, deletion, refused path-escaping names, cleaning that removes only
// unconfigured objects, and a registry root too long for its field refused.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "moxreg.h"
#include "reg_fixture.h"

using namespace regtest;

namespace {

// Runs each TEST_P below once per file system, with the library initialised once and an empty
// registry root. The ext4 variant mounts its device over the root, which must happen before
// reg_init, so that everything the library creates lands on it.
class RegStore : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        install_tree();
        fs::create_directories(kRegRoot);
        if (GetParam() == "ext4") {
            const std::string image = "/tmp/reg-ext4.img";
            std::ofstream(image).close();
            // Extends the empty file to 64 MiB without writing data; mkfs needs -F because the
            // image is not a block device.
            fs::resize_file(image, 64 << 20);
            if (run({"mkfs.ext4", "-q", "-F", image}) != 0 ||
                run({"mount", "-o", "loop", image, kRegRoot}) != 0) {
                // Skipping leaves SetUp at once and the test body does not run, but TearDown still
                // does. mounted_ is then false and reg_term fails at its first call, so the
                // cleanup copes with it.
                GTEST_SKIP() << "no ext4 loop device on this machine";
            }
            mounted_ = true;
        }
        ASSERT_EQ(reg_init("test"), 0);
    }
    void TearDown() override {
        // Drops however many references the test left, until reg_term reports that there are none.
        while (reg_term("test") == 0) {
        }
        if (mounted_) {
            // Unmounting fails while a file on it is open, so this also notices a descriptor the
            // library did not close.
            EXPECT_EQ(umount(kRegRoot.c_str()), 0);
        }
        // Comes after the unmount, because a mount point cannot be removed.
        fs::remove_all(kRegRoot);
    }
    bool mounted_ = false;
};

TEST_P(RegStore, ValuesCreatedFromPolicyInitialValues) {
    // Starting at -1 shows that the 0 checked below was really delivered.
    int32_t v = -1;
    ASSERT_EQ(reg_get("rc", "halt", REG_KIND_INT, 4, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(read_file(kRegRoot + "/rc/halt"), "0");
    // Mode 0644 exactly: the first read makes the file under a temporary name, and the link keeps
    // that file's mode.
    EXPECT_EQ(fs::status(kRegRoot + "/rc/halt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);

    // The old text must be gone afterwards: an empty initial value has to clear the buffer, not
    // leave it alone.
    char text[64] = "untouched";
    ASSERT_EQ(reg_get_value("group", "grp1", "grpstart_t", REG_KIND_TEXT, sizeof text, text), 0);
    EXPECT_STREQ(text, "");
    EXPECT_TRUE(fs::is_regular_file(kRegRoot + "/group/grp1/grpstart_t"));

    // Not described by the policy: directories made, no file.
    EXPECT_EQ(reg_get_value("group", "grp2", "nosuch", REG_KIND_INT, 4, &v), REG_ERR_NOT_FOUND);
    EXPECT_TRUE(fs::is_directory(kRegRoot + "/group/grp2"));
    EXPECT_FALSE(fs::exists(kRegRoot + "/group/grp2/nosuch"));

    // Clearing puts the initial value back in place of the 9 and keeps the file, unlike a
    // deletion.
    v = 9;
    ASSERT_EQ(reg_set("rc", "halt", REG_KIND_INT, 4, &v, 0), 0);
    ASSERT_EQ(reg_clear_value("rc", nullptr, "halt"), 0);
    EXPECT_EQ(read_file(kRegRoot + "/rc/halt"), "0");
}

TEST_P(RegStore, ContentsAndLimits) {
    struct IntCase {
        const char* content;
        int rc;
        int32_t value;
    };
    // Written straight into the file, since reg_set would never produce most of these. They cover
    // a trailing newline, leading blanks, trailing letters, an empty file, a negative number and
    // both clamped ends.
    const IntCase ints[] = {{"42\n", 0, 42},
                            {"  17", 0, 17},
                            {"42x", REG_ERR_NOT_NUMBER, 42},
                            {"", 0, 0},
                            {"-5", 0, -5},
                            {"99999999999", 0, INT32_MAX},
                            {"-99999999999", 0, INT32_MIN}};
    for (const auto& c : ints) {
        write_file(kRegRoot + "/rc/halt", c.content);
        // A value no case expects, so the check after the call proves that something was stored
        // even when the call returns REG_ERR_NOT_NUMBER.
        int32_t v = 12345;
        EXPECT_EQ(reg_get("rc", "halt", REG_KIND_INT, 4, &v), c.rc) << c.content;
        EXPECT_EQ(v, c.value) << c.content;
    }
    int32_t neg = -7;
    ASSERT_EQ(reg_set("rc", "halt", REG_KIND_INT, 4, &neg, 0), 0);
    EXPECT_EQ(read_file(kRegRoot + "/rc/halt"), "-7");

    // Size 1 has room for the terminator only, so the text is dropped and the file ends up empty.
    ASSERT_EQ(reg_set_value("md", "md1", "device", REG_KIND_TEXT, 1, "ignored", 0), 0);
    EXPECT_EQ(read_file(kRegRoot + "/md/md1/device"), "");
    // The longest text there can be: 1023 characters and the terminator make 1024, and size 1025
    // is refused further down.
    const std::string big(1023, 'q');
    ASSERT_EQ(reg_set_value("md", "md1", "device", REG_KIND_TEXT, 1024, big.c_str(), 0), 0);
    EXPECT_EQ(read_file(kRegRoot + "/md/md1/device"), big);
    // The text has 20 characters although size says 64: the terminator ends it. Reading it back
    // with size 8 then yields seven characters and a terminator.
    ASSERT_EQ(reg_set_value("md", "md1", "device", REG_KIND_TEXT, 64, "/dev/NMP1-is-twenty.", 0),
              0);
    char part[8];
    ASSERT_EQ(reg_get_value("md", "md1", "device", REG_KIND_TEXT, 8, part), 0);
    EXPECT_STREQ(part, "/dev/NM");

    int32_t v = 0;
    // One wrong argument per call: an unknown kind, a size below the range, a size above it, and a
    // null buffer.
    EXPECT_EQ(reg_get("rc", "halt", 3, 4, &v), REG_ERR_INVALID_ARG);
    EXPECT_EQ(reg_get("rc", "halt", REG_KIND_INT, 0, &v), REG_ERR_INVALID_ARG);
    EXPECT_EQ(reg_get("rc", "halt", REG_KIND_INT, 1025, &v), REG_ERR_INVALID_ARG);
    EXPECT_EQ(reg_get("rc", "halt", REG_KIND_INT, 4, nullptr), REG_ERR_INVALID_ARG);

    char stamp[REG_TIME_SIZE] = {};
    ASSERT_EQ(reg_set_localtime("server", "srv1", "srvstart_t", 0), 0);
    ASSERT_EQ(reg_get_localtime("server", "srv1", "srvstart_t", stamp), 0);
    // The part before the zone has 25 characters, "(" included. The text from "(" on, less that
    // one character, is the zone and ")". With the zone UTC this is 25 + 5 - 1 = 29.
    EXPECT_EQ(std::strlen(stamp), 25u + std::strlen(std::strchr(stamp, '(')) - 1) << stamp;
    // The first slash follows the four-digit year, and the point before the milliseconds follows
    // the 19 characters of date and time.
    EXPECT_EQ(stamp[4], '/');
    EXPECT_EQ(stamp[19], '.');
}

TEST_P(RegStore, LockListPerProcess) {
    int32_t v = 1;
    EXPECT_EQ(reg_set_value("group", "g1", "grpstop_t", REG_KIND_TEXT, 8, "a", 1), 0);
    EXPECT_EQ(reg_set_value("group", "g1", "grpstop_t", REG_KIND_TEXT, 8, "b", 1), REG_ERR_LOCKED);
    // Only a request to lock is refused; a plain write to the locked value goes through.
    EXPECT_EQ(reg_set_value("group", "g1", "grpstop_t", REG_KIND_TEXT, 8, "c", 0), 0);
    // A null object name finds a lock made for any object.
    EXPECT_EQ(reg_set_value("group", nullptr, "grpstop_t", REG_KIND_TEXT, 8, "d", 1),
              REG_ERR_LOCKED);
    EXPECT_EQ(reg_set("rc", "halt", REG_KIND_INT, 4, &v, 1), 0);
    // Dropping the last reference empties the lock list, so the same lock can be taken again after
    // the new reg_init.
    ASSERT_EQ(reg_term("test"), 0);
    ASSERT_EQ(reg_init("test"), 0);
    EXPECT_EQ(reg_set("rc", "halt", REG_KIND_INT, 4, &v, 1), 0);
}

// Four processes write one value and read it back after each write. What they read may be any
// writer's value, but it must be a whole one.
TEST_P(RegStore, ConcurrentWritersNeverTear) {
    constexpr int kWriters = 4;
    constexpr int kRounds = 150;
    ASSERT_EQ(
        reg_set_value("md", "md2", "device", REG_KIND_TEXT, 1024, std::string(700, 'a').c_str(), 0),
        0);
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        // The children go on with the library state they inherited and do not call reg_init
        // themselves.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each writer has its own length, so a mixture shows in length or letters.
            const std::string mine(300 + 100 * w, static_cast<char>('b' + w));
            int bad = 0;
            for (int i = 0; i < kRounds; ++i) {
                if (reg_set_value("md", "md2", "device", REG_KIND_TEXT, 1024, mine.c_str(), 0) != 0)
                    ++bad;
                char got[1024] = {};
                if (reg_get_value("md", "md2", "device", REG_KIND_TEXT, 1024, got) != 0) ++bad;
                const std::string s(got);
                // A value is whole when it has a single letter and that letter's length: 'd' comes
                // from writer 2 and must be 300 + 100 * 2 = 500 long. A long value with a short
                // one written over its start would show two letters.
                const bool uniform = !s.empty() && s.find_first_not_of(s[0]) == std::string::npos;
                const size_t expected =
                    s.empty() ? 0 : (s[0] == 'a' ? 700 : 300 + 100 * (s[0] - 'b'));
                if (!uniform || s.size() != expected) ++bad;
            }
            // _exit keeps the child out of the rest of the test run and its cleanup. The count is
            // reduced to 0 or 1 because an exit status keeps only eight bits, and 256 errors would
            // look like none.
            _exit(bad == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer saw a torn value";
    }
}

// The first read of a value creates its file with the initial value while a writer may be
// storing the value at that moment (the control daemon times a failure while a management
// client asks for the times): the writer's value must survive.
TEST_P(RegStore, FirstReadNeverUndoesAConcurrentWrite) {
    constexpr int kRounds = 60;
    int lost = 0;
    for (int i = 0; i < kRounds; ++i) {
        // A new object each round, since only the first read of a value creates its file.
        const std::string rsc = "race" + std::to_string(i);
        // Both threads count themselves in and spin until the other has arrived, so the read and
        // the write start as close together as possible.
        std::atomic<int> ready{0};
        auto start = [&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
        };
        // Set by the reader and looked at only after join(), so it needs no atomic, and the
        // assertion stays in the test's own thread.
        int read_rc = -1;
        std::thread reader([&] {
            char got[REG_TIME_SIZE] = {};
            start();
            read_rc = reg_get_value("resource", rsc.c_str(), "rscstart_t", REG_KIND_TEXT,
                                    sizeof got, got);
        });
        start();
        ASSERT_EQ(
            reg_set_value("resource", rsc.c_str(), "rscstart_t", REG_KIND_TEXT, 16, "written", 0),
            0);
        reader.join();
        ASSERT_EQ(read_rc, 0);
        char now[REG_TIME_SIZE] = {};
        // Used as a plain text read: it returns whatever is stored, not only times. An empty
        // result here means the initial value won.
        ASSERT_EQ(reg_get_localtime("resource", rsc.c_str(), "rscstart_t", now), 0);
        // Lost rounds are counted instead of ending the test, so a failure shows how often it
        // happened.
        if (std::string(now) != "written") ++lost;
    }
    EXPECT_EQ(lost, 0) << "rounds whose write the first read replaced by the initial value";
    // Nothing left beside the value files.
    for (const auto& e : fs::recursive_directory_iterator(kRegRoot + "/resource"))
        EXPECT_EQ(e.path().string().find(".init."), std::string::npos) << e.path();
}

TEST_P(RegStore, DeleteAndPathEscapingNames) {
    int32_t v = 3;
    ASSERT_EQ(reg_set("rc", "halt", REG_KIND_INT, 4, &v, 0), 0);
    ASSERT_EQ(reg_set_value("group", "g1", "grpstart_t", REG_KIND_TEXT, 8, "x", 0), 0);
    // Lies one level above the registry root, exactly where "../../keep" leads from the rc
    // directory; it must survive every call below.
    write_file(kInstall + "/work/keep", "precious");

    struct Case {
        const char* type;
        const char* rsc;
        const char* fname;
    };
    const std::string too_long(32, 't');
    // Each row has one bad part: the type, the object or the file name. The last type is refused
    // for its length of 32 characters, not for its content.
    const Case escaping[] = {{"..", nullptr, "halt"},
                             {".", nullptr, "halt"},
                             {"rc/..", nullptr, "halt"},
                             {"rc", "..", "halt"},
                             {"rc", ".", "halt"},
                             {"rc", "a/b", "halt"},
                             {"rc", nullptr, "/etc/passwd"},
                             {"rc", nullptr, "../../keep"},
                             {"rc", nullptr, "x/../../keep"},
                             {"rc", nullptr, ".."},
                             {too_long.c_str(), nullptr, "halt"}};
    // All four entry points that take the three names must refuse them, the delayed reset already
    // when it is queued and not when it fires.
    for (const auto& c : escaping) {
        const std::string what =
            std::string(c.type) + "|" + (c.rsc ? c.rsc : "NULL") + "|" + c.fname;
        EXPECT_EQ(reg_set_value(c.type, c.rsc, c.fname, REG_KIND_INT, 4, &v, 0),
                  REG_ERR_INVALID_ARG)
            << what;
        EXPECT_EQ(reg_get_value(c.type, c.rsc, c.fname, REG_KIND_INT, 4, &v), REG_ERR_INVALID_ARG)
            << what;
        EXPECT_EQ(reg_delete(c.type, c.rsc, c.fname), REG_ERR_INVALID_ARG) << what;
        EXPECT_EQ(reg_reset_value(c.type, c.rsc, c.fname, REG_KIND_INT, 4, &v, 1),
                  REG_ERR_INVALID_ARG)
            << what;
    }
    // Deleting whole directories takes fewer names, and those must be checked just the same.
    EXPECT_EQ(reg_delete("..", nullptr, nullptr), REG_ERR_INVALID_ARG);
    EXPECT_EQ(reg_delete("rc", "..", nullptr), REG_ERR_INVALID_ARG);
    EXPECT_EQ(read_file(kInstall + "/work/keep"), "precious");

    // An empty object name is not the same as null. Taken as null, this call would delete the
    // whole rc type, as the one further down does on purpose.
    EXPECT_EQ(reg_delete("rc", "", nullptr), REG_ERR_INVALID_ARG);
    EXPECT_EQ(reg_delete("rc", nullptr, "nosuch"), REG_ERR_UNLINK);
    EXPECT_EQ(reg_delete("group", "g1", "grpstart_t"), 0);
    EXPECT_FALSE(fs::exists(kRegRoot + "/group/g1/grpstart_t"));
    // Without a file name the object's directory goes, and without an object the type's directory;
    // the registry root itself stays.
    EXPECT_EQ(reg_delete("group", "g1", nullptr), 0);
    EXPECT_FALSE(fs::exists(kRegRoot + "/group/g1"));
    EXPECT_EQ(reg_delete("rc", nullptr, nullptr), 0);
    EXPECT_FALSE(fs::exists(kRegRoot + "/rc"));
    EXPECT_TRUE(fs::exists(kRegRoot));
}

TEST_P(RegStore, CleaningRemovesOnlyUnconfiguredObjects) {
    // Only disk1 and disk2 are in the configuration written by install_tree. "gone" is nested, to
    // show that removal goes all the way down.
    for (const char* d : {"disk/disk1", "disk/disk2", "disk/gone/nested/deeper", "md/md1",
                          "group/grp9", "resource/old"}) {
        fs::create_directories(kRegRoot + "/" + d);
    }
    write_file(kRegRoot + "/disk/gone/nested/deeper/device", "x");
    write_file(kRegRoot + "/disk/disk1/device", "/dev/sdb1");
    write_file(kRegRoot + "/disk/plainfile", "stays");

    // Neither a type name nor null is accepted as the kind to clean.
    EXPECT_EQ(reg_clean("group"), REG_ERR_INVALID_ARG);
    EXPECT_EQ(reg_clean(nullptr), REG_ERR_INVALID_ARG);
    ASSERT_EQ(reg_clean("resource"), 0);

    EXPECT_TRUE(fs::exists(kRegRoot + "/disk/disk1/device"));
    EXPECT_TRUE(fs::is_directory(kRegRoot + "/disk/disk2"));
    EXPECT_FALSE(fs::exists(kRegRoot + "/disk/gone"));      // not configured: removed whole
    EXPECT_TRUE(fs::exists(kRegRoot + "/disk/plainfile"));  // files of the type stay
    EXPECT_FALSE(fs::exists(kRegRoot + "/md/md1"));         // kind resource, type not configured
    EXPECT_TRUE(fs::is_directory(kRegRoot + "/md"));
    EXPECT_TRUE(fs::is_directory(kRegRoot + "/group/grp9"));  // kind none: untouched
    EXPECT_TRUE(fs::is_directory(kRegRoot + "/resource/old"));

    // Without any configured type of the kind every object of that kind goes.
    write_file(kInstall + "/etc/mox.conf", "<?xml version=\"1.0\"?>\n<root><cluster/></root>\n");
    // The library was not initialised again, so this also shows that cleaning goes by the
    // configuration as it is now: disk1, kept a moment ago, is removed.
    ASSERT_EQ(reg_clean("resource"), 0);
    EXPECT_FALSE(fs::exists(kRegRoot + "/disk/disk1"));
    EXPECT_TRUE(fs::exists(kRegRoot + "/disk/plainfile"));
}

// Uses no fixture, because it needs the library in its state before the first reg_init.
TEST(RegLifecycle, InitAndTermCounting) {
    install_tree();
    fs::create_directories(kInstall + "/work");
    EXPECT_EQ(reg_term("test"), REG_ERR_NOT_INIT);
    EXPECT_EQ(reg_init(""), REG_ERR_INVALID_ARG);
    EXPECT_EQ(reg_init(nullptr), REG_ERR_INVALID_ARG);
    int32_t v = 0;
    EXPECT_EQ(reg_get("rc", "halt", REG_KIND_INT, 4, &v), REG_ERR_NOT_INIT);
    // Each reg_init adds a reference. After one reg_term the library still works for the other
    // user; after the second it is closed, and a third is an error.
    ASSERT_EQ(reg_init("a"), 0);
    ASSERT_EQ(reg_init("b"), 0);
    EXPECT_EQ(reg_term("b"), 0);
    EXPECT_EQ(reg_get("rc", "halt", REG_KIND_INT, 4, &v), 0);
    EXPECT_EQ(reg_term("a"), 0);
    EXPECT_EQ(reg_term("a"), REG_ERR_NOT_INIT);
}

// A registry directory that, joined to the install path, does not fit the root's field is
// refused whole: no directory with the cut name is made, and the library stays closed.
TEST(RegLifecycle, RootLongerThanItsFieldIsRefused) {
    // The field holds 1023 characters and a terminator; one more goes to the slash that joins the
    // two parts. With the 19 characters of kInstall, room is 1003.
    const size_t room = 1023 - kInstall.size() - 1;  // characters left for the directory
    // Only the last component is made by the library; the others exist beforehand.
    std::string parent;
    while (parent.size() + 201 < room - 20) parent += std::string(200, 'p') + "/";
    for (const size_t len : {room, room + 1}) {
        SCOPED_TRACE(len);
        install_tree();
        fs::create_directories(kInstall + "/" + parent);
        const std::string dir = parent + std::string(len - parent.size(), 'd');
        write_file(kInstall + "/etc/mox.conf",
                   "<?xml version=\"1.0\"?>\n<root><reg><dir>" + dir + "</dir></reg></root>\n");
        const bool fits = len == room;
        ASSERT_EQ(reg_init("a"), fits ? 0 : REG_ERR_MKDIR);
        // For the longer directory this looks for the name cut to room characters, the one a
        // silent truncation would have created.
        EXPECT_EQ(fs::is_directory(kInstall + "/" + dir.substr(0, room)), fits);
        EXPECT_EQ(reg_term("a"), fits ? 0 : REG_ERR_NOT_INIT);
        // The directory made in the first round has exactly the cut name the second round must not
        // find, so the whole tree goes in between.
        fs::remove_all(kInstall + "/" + parent.substr(0, 200));
    }
}

// The parameter doubles as the suffix of the test name, so a new value may contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(FileSystems, RegStore, ::testing::Values("tmpfs", "ext4"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
