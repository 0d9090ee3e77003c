// Number arguments, the directory-path helper and the short host name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cmdcommon.h"
#include "moxxml.h"
#include "testfile.h"
#include "testtree.h"

namespace {

// Two failures are told apart: 17 for a value or length out of range, 18 for a text that is no
// number.
TEST(NumberArguments, RangesPrefixesAndLeftovers) {
    struct Case {
        char kind;  // u ushort, i int, U uint
        const char* text;
        int ret;
        long long value;
    };
    // "65536" fails by value, "123456" and "0xffff" already by their length of six; both ways give
    // 17.
    const Case cases[] = {
        {'u', "65535", 0, 65535},
        {'u', "0xfff", 0, 0xfff},
        {'u', "", 0, 0},
        {'u', "65536", 17, 0},
        {'u', "123456", 17, 0},
        {'u', "0xffff", 17, 0},
        {'u', "12a", 18, 0},
        {'u', "010", 0, 8},
        {'u', "08", 18, 0},
        {'u', "0x", 18, 0},
        {'u', "-", 18, 0},
        {'i', "-1", 17, 0},
        {'i', "2147483648", 17, 0},
        {'i', "2147483647", 0, 2147483647},
        {'i', "4294967296", 17, 0},
        {'i', "99999999999", 17, 0},
        {'U', "4294967295", 17, 0},
        {'U', "86400", 0, 86400},
        {'i', "abc", 18, 0},
    };
    for (const Case& c : cases) {
        long long got = -1;
        int rc = 0;
        // Starts at 1, so the empty text passes only if the 0 is really written.
        if (c.kind == 'u') {
            unsigned short v = 1;
            rc = cknum_ushort(c.text, &v);
            got = v;
        } else if (c.kind == 'i') {
            int v = 1;
            rc = cknum_int(c.text, &v);
            got = v;
        } else {
            unsigned int v = 1;
            rc = cknum_uint(c.text, &v);
            got = v;
        }
        EXPECT_EQ(rc, c.ret) << c.kind << " '" << c.text << "'";
        // After an error the target still holds its preset 1, so the return code is all there is
        // to compare.
        if (c.ret == 0) {
            EXPECT_EQ(got, c.value) << c.text;
        }
    }
}

TEST(DirectoryPath, CreatesLevelsFromTheTopAndTrimsSlashes) {
    // mkdtemp replaces the X characters in place, so this has to be an array.
    char base[] = "/tmp/mkdirXXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    std::string p = std::string(base) + "/a/b/c///";
    // A copy of its own, because moxmkdir trims the slashes inside the buffer it is given.
    std::string buf = p;
    ASSERT_EQ(moxmkdir(buf.data()), 0);
    EXPECT_STREQ(buf.c_str(), (std::string(base) + "/a/b/c").c_str());
    struct stat st {};
    ASSERT_EQ(stat(buf.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Never writable by others, whatever umask was set before.
    EXPECT_EQ(st.st_mode & 0002, 0u);
    // The path exists by now, so the second call returns 0 without creating anything.
    EXPECT_EQ(moxmkdir(buf.data()), 0);
    // Trimming must stop at one character, or "/" would become an empty path.
    char root[] = "/";
    EXPECT_EQ(moxmkdir(root), 0);
    EXPECT_STREQ(root, "/");
    // A regular file in the way of a parent: the creation fails.
    std::string file = std::string(base) + "/f";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    std::string under = file + "/x/y";
    // The walk goes up to the file and accepts it as an existing level; mkdir of the level below
    // then fails, because its parent is no directory.
    EXPECT_EQ(moxmkdir(under.data()), -1);
}

TEST(ConfiguredServer, NamesCompareCaseSensitively) {
    const std::string inst = "/opt/vek/kestravion";
    testtree::install_policies(inst);
    testfile::write_file(inst + "/etc/mox.conf",
                         "<?xml version=\"1.0\"?>\n<root><server name=\"node1\"/>"
                         "<server name=\"node2\"/></root>\n");
    // The library has to be initialised before the configuration is loaded; the end of the test
    // undoes both in reverse order.
    ASSERT_EQ(xmllib_init("cl"), 0);
    ASSERT_EQ(xmllib_load_config(), 0);
    EXPECT_EQ(cksv("node2"), 0);
    EXPECT_EQ(cksv("NODE1"), 64);
    // A mere prefix of a configured name is not enough.
    EXPECT_EQ(cksv("node"), 64);
    xmllib_unload_config();
    xmllib_term();
    // With the library shut down the lookup itself fails, and that must come back as a library
    // code and not as 64 for an unknown server.
    EXPECT_EQ(cksv("node1"), 0x3000001);
}

TEST(HostName, CutAtTheFirstDot) {
    char buf[256];
    // The length leaves out the terminator: 18 characters for this name. sethostname needs
    // privileges and changes the name for the whole UTS namespace.
    ASSERT_EQ(sethostname("node1.example.test", 18), 0);
    ASSERT_EQ(cmd_gethostname(buf), 0);
    EXPECT_STREQ(buf, "node1");
    // Without a dot there is nothing to cut, and the name must come back whole.
    ASSERT_EQ(sethostname("plain", 5), 0);
    ASSERT_EQ(cmd_gethostname(buf), 0);
    EXPECT_STREQ(buf, "plain");
}

}  // namespace
