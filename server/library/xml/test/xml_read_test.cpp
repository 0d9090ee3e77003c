// The C++ reading layer as callers use it: a value read, "not set" told apart from a
// failure, the caller's storage left alone when nothing was read, and the defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "moxxml_read.h"
#include "xml_fixture.h"

using namespace moxtest;

namespace {

// Checks the outcomes of the reading functions against a small policy that offers a good integer,
// a text and a malformed integer, and against a path it lacks. The fixture starts the library anew
// for each test; the files are written first because initialising and loading read them. The
// values come from the rc policy, since mox.conf has no rc element.
class XmlRead : public ::testing::Test {
  protected:
    void SetUp() override {
        term_all();
        write_base_policies();
        write_file("etc/mox.conf", "<root><cluster/></root>\n");
        write_file("etc/policy/rc.pol",
                   "<root><rc><port>2911</port><name>alpha</name><bad>12x</bad></rc></root>\n");
        ASSERT_EQ(xmllib_init("rc"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        ASSERT_EQ(xmllib_load_policy("rc"), 0);
    }
    void TearDown() override { term_all(); }
};

TEST_F(XmlRead, IntegersAndTexts) {
    struct Case {
        const char* path;
        bool ok, not_set, failed;
        int value;  // what the caller's storage holds afterwards (it starts at 7)
    };
    const Case ints[] = {
        {"/root/rc/port", true, false, false, 2911},
        {"/root/rc/none", false, true, false, 7},
        {"/root/rc/bad", false, false, true, 7},
    };
    for (const Case& c : ints) {
        int value = 7;
        moxxml::Read r = moxxml::read_int(c.path, value);
        EXPECT_EQ(r.ok(), c.ok) << c.path;
        EXPECT_EQ(r.not_set(), c.not_set) << c.path;
        EXPECT_EQ(r.failed(), c.failed) << c.path;
        EXPECT_EQ(value, c.value) << c.path;
        // The default replaces a malformed value as well as a missing one: bad and none both give
        // 5.
        EXPECT_EQ(moxxml::int_or(c.path, 5), c.ok ? c.value : 5) << c.path;
    }

    char name[16] = "old";
    EXPECT_TRUE(moxxml::read_text("/root/rc/name", name).ok());
    EXPECT_STREQ(name, "alpha");
    // "alpha" needs 6 bytes with its terminator; a text that does not fit is refused whole, not
    // cut.
    char small[4] = "old";
    EXPECT_EQ(moxxml::read_text("/root/rc/name", small).code, MOX_XMLERR_NOTENOUGH_SIZE);
    EXPECT_STREQ(small, "old");
    EXPECT_TRUE(moxxml::read_text("/root/rc/none", name).not_set());

    int failures = 0;
    moxxml::text_or("/root/rc/none", name, "fallback", [&](int code) {
        EXPECT_EQ(code, MOX_XMLERR_NOTEXIST_PATH);
        ++failures;
    });
    EXPECT_STREQ(name, "fallback");
    // The stored text is again too long, so the fallback is used, and that one is cut to 3
    // characters and a terminator.
    moxxml::text_or("/root/rc/name", small, "toolong");
    EXPECT_STREQ(small, "too");
    EXPECT_EQ(moxxml::int_or("/root/rc/bad", 3, [&](int) { ++failures; }), 3);
    // One from the missing path, one from the malformed integer.
    EXPECT_EQ(failures, 2);
}

}  // namespace
