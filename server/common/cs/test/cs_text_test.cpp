// Fixed record fields and the path checks, as the gates that use them see them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "cs_format.h"
#include "cs_text.h"

namespace {

// A field of a record is filled whole: the text, its end, zeros after it; a text that
// does not fit is reported, so the caller can refuse it instead of storing a cut name.
TEST(CsCopyField, FitsOrRefuses) {
    const struct {
        const char* name;
        std::string text;
        bool fits;
        std::string stored;
    } cases[] = {
        {"empty", "", true, ""},
        {"short", "g1", true, "g1"},
        {"one below the width", std::string(7, 'a'), true, std::string(7, 'a')},
        {"exactly the width has no room for the end", std::string(8, 'a'), false,
         std::string(7, 'a')},
        {"longer", std::string(40, 'b'), false, std::string(7, 'b')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char field[8];
        std::memset(field, 'Z', sizeof field);  // stale bytes of a reused record
        EXPECT_EQ(cs::copy_field(field, c.text), c.fits);
        EXPECT_EQ(std::string(field), c.stored);
        for (size_t i = c.stored.size(); i < sizeof field; ++i) EXPECT_EQ(field[i], '\0') << i;
    }
}

// Two names sharing their first 31 characters must not end up the same in a 32-byte field
// unnoticed: the longer one is reported.
TEST(CsCopyField, PrefixSharingNamesAreTold) {
    const std::string a(31, 'g');
    char fa[32], fb[32];
    EXPECT_TRUE(cs::copy_field(fa, a));
    EXPECT_FALSE(cs::copy_field(fb, a + "2"));
}

// A field copied from another field stops at that field's end even when it is not
// terminated, as a field received from a peer may be.
TEST(CsCopyField, FromUnterminatedField) {
    struct {
        char name[4];
        char next[4];
    } rec;
    std::memcpy(rec.name, "abcd", 4);
    std::memcpy(rec.next, "efg", 4);
    char out[16];
    EXPECT_TRUE(cs::copy_field(out, rec.name));
    EXPECT_STREQ(out, "abcd");
    char small[3];
    EXPECT_FALSE(cs::copy_field(small, rec.name));
    EXPECT_STREQ(small, "ab");
}

// A path joined into a field is whole or refused, never cut to a shorter path.
TEST(CsFormatField, JoinedPathFitsOrIsRefused) {
    const struct {
        const char* name;
        std::string dir;
        bool fits;
    } cases[] = {
        {"short", "/o", true},
        {"fills the field to its end", std::string(3, 'd'), true},
        {"one over", std::string(4, 'd'), false},
        {"far over", std::string(100, 'd'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char field[8];
        std::memset(field, 'Z', sizeof field);
        EXPECT_EQ(cs::format_field(field, "%s/%s", c.dir.c_str(), "bin"), c.fits);
        EXPECT_EQ(std::string(field), c.fits ? c.dir + "/bin" : "");
    }
}

// A text for a fixed field that is too long keeps its fixed words and the ends of its
// variable pieces: the path's head gives way, never the errno after it.
TEST(CsFitText, FixedWordsStayAndPiecesKeepTheirEnds) {
    const std::string deep = "/" + std::string(60, 'd') + "/libkeep.so";
    const std::string reason = deep + ": cannot open shared object file";
    const struct {
        const char* name;
        std::string text;
        size_t width;
        std::string expected;
    } cases[] = {
        {"fits whole", cs::fit_text({{"lib="}, {"/a/b.so", true}, {", errno=2)"}}, 40), 40,
         "lib=/a/b.so, errno=2)"},
        {"exactly the width", cs::fit_text({{"lib="}, {"/a/b.so", true}, {")"}}, 12), 12,
         "lib=/a/b.so)"},
        {"the path's head gives way", cs::fit_text({{"lib="}, {deep, true}, {", errno=2)"}}, 40),
         40, "lib=...dddddddddddd/libkeep.so, errno=2)"},
        {"two pieces share the room",
         cs::fit_text({{"(path="}, {deep, true}, {", msg="}, {reason, true}, {")"}}, 60), 60,
         "(path=...ddddddddd/libkeep.so, msg=...n shared object file)"},
        {"a short piece keeps its length",
         cs::fit_text({{"(path="}, {"/x.so", true}, {", msg="}, {reason, true}, {")"}}, 50), 50,
         "(path=/x.so, msg=...annot open shared object file)"},
        {"fixed words alone too long are cut",
         cs::fit_text({{"a fixed text far too long"}, {deep, true}}, 10), 10, "a fixed te"},
        {"no UTF-8 character is split", cs::fit_text({{"p="}, {"/\xc3\xa9t\xc3\xa9/x", true}}, 8),
         8, "p=.../x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.expected);
        EXPECT_LE(c.text.size(), c.width);
    }
}

TEST(CsPathChecks, Table) {
    const struct {
        std::string_view text;
        bool plain;   // one file name inside a directory
        bool climbs;  // a ".." component
    } cases[] = {
        {"", false, false},      {"name", true, false},     {".", false, false},
        {"..", false, true},     {"...", true, false},      {"..a", true, false},
        {"a/b", false, false},   {"/", false, false},       {"a/../b", false, true},
        {"../a", false, true},   {"a/..", false, true},     {"/..", false, true},
        {"a//b/", false, false}, {"a/.../b", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(cs::plain_file_name(c.text), c.plain);
        EXPECT_EQ(cs::has_parent_step(c.text), c.climbs);
    }
}

}  // namespace
