// The web manager's parsers over tables: head scanning, HTTP dates, URL coding, the
// address lists, Digest fields, request parameters and the name table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "answer.h"
#include "webmc.h"

namespace {

// Each scan starts in state 0 with assbackwards 1, the value a request without a protocol keeps;
// reading HTTP/1.0 or HTTP/1.1 turns it to 0. State 8 means the head is complete, and used then
// counts the bytes up to and including its last line end. For "GET /x\nrest" that is 7, so "rest"
// is left for the caller. An unfinished head uses all its bytes and reports the state to resume
// from.
TEST(WebmcHead, ScannerFindsTheEndOfAHead) {
    struct Case {
        const char* name;
        std::string bytes;
        int state;
        int assbackwards;
        size_t used;
        bool nul;
    };
    // The NUL case passes its length, 7, because a string built from the bare literal would end at
    // the NUL. The scan stops before that byte, so used is 5, the length of "GET /".
    const Case cases[] = {
        {"simple request", "GET /x\nrest", 8, 1, 7, false},
        {"full request", "GET / HTTP/1.0\r\nHost: a\r\n\r\nNEXT", 8, 0, 27, false},
        {"bare LF lines", "GET / HTTP/1.1\nA: b\n\nGET", 8, 0, 21, false},
        {"unfinished", "GET / HTTP/1.1\r\nHost:", 4, 0, 21, false},
        {"nul", std::string("GET /\0x", 7), 2, 1, 5, true},
        {"blank line before method", "\nGET /\n", 8, 1, 7, false},
    };
    for (const Case& c : cases) {
        HeadScan s = scan_head(c.bytes.data(), c.bytes.size(), 0, 1);
        EXPECT_EQ(s.state, c.state) << c.name;
        EXPECT_EQ(s.assbackwards, c.assbackwards) << c.name;
        EXPECT_EQ(s.used, c.used) << c.name;
        EXPECT_EQ(s.nul, c.nul) << c.name;
    }
    // Resumed over three segments, the result is the one of the whole.
    std::string whole = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    // The segments hold 5, 14 and 9 bytes, together the 28 of the head. The first cut falls before
    // the "a" of the path and the second inside the word Host, so a scan that restarted at a
    // boundary would go wrong. Just state and assbackwards are handed on between calls.
    HeadScan s{0, 1, 0, false};
    for (auto [from, len] : {std::pair{0, 5}, {5, 14}, {19, 9}}) {
        s = scan_head(whole.data() + from, len, s.state, s.assbackwards);
    }
    EXPECT_EQ(s.state, 8);
    EXPECT_EQ(s.assbackwards, 0);
}

// The accepted forms are the RFC 1123 date, the RFC 850 date with its two-digit year, and the
// asctime form with a space-padded day. The error value is -1 because 0 is a valid result, the
// epoch itself. A date before 1970 is refused with the same -1, so no other negative time is
// expected.
TEST(WebmcDates, ThreeFormsAndInvalidFields) {
    const time_t when = 784111777;  // 6 November 1994 08:49:37 UTC
    struct Case {
        const char* text;
        time_t want;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", when},      {"Sunday, 06-Nov-94 08:49:37 GMT", when},
        {"Sun Nov  6 08:49:37 1994", when},           {"Sun, 06 Nov 1994 24:49:37 GMT", -1},
        {"Sun, 00 Nov 1994 08:49:37 GMT", -1},        {"Sun, 06 Xyz 1994 08:49:37 GMT", -1},
        {"Sun, 06 No 1994 08:49:37 GMT", -1},         {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600}, {"", -1},
        {"Sun, 06 Nov 1969 08:49:37 GMT", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(timerfc(c.text), c.want) << c.text;
    // The formatted date has 29 characters and needs 30 bytes with its terminator.
    char buf[32];
    EXPECT_STREQ(rfctime(when, buf), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// Decoding leaves a plus sign as it is and turns %2F into a real slash, so path checks have to run
// on the decoded text. An escape with a bad or absent digit refuses the whole string, and the
// contents of the output buffer are then not looked at. Encoding keeps slashes and writes its hex
// digits in lower case.
TEST(WebmcUrl, UnescapeAndEscape) {
    struct Case {
        const char* in;
        int rv;
        const char* out;
    };
    const Case cases[] = {
        {"/a%20b", 0, "/a b"}, {"/a%2Fb%2f", 0, "/a/b/"}, {"/a+b", 0, "/a+b"},
        {"/%4g", -1, nullptr}, {"/%4", -1, nullptr},      {"/%", -1, nullptr},
    };
    for (const Case& c : cases) {
        char out[64];
        EXPECT_EQ(unescape_url(c.in, out), c.rv) << c.in;
        if (c.out) {
            EXPECT_STREQ(out, c.out) << c.in;
        }
    }
    char esc[64];
    ASSERT_EQ(escape_url("/a b%&+?c", esc, sizeof esc), 0);
    EXPECT_STREQ(esc, "/a%20b%25%26%2b%3fc");
    // Four percent signs grow to three bytes each, so the result would need 1 + 12 bytes and a
    // terminator, 14 in all, against the 8 given.
    EXPECT_EQ(escape_url("/%%%%", esc, 8), -1);  // never overruns its buffer
}

// A path that ends in a slash gets the default page appended, so "/mobile/" becomes
// "/mobile/index.htm". A parent step, an empty segment, a leading dot in a name and a path without
// its first slash are refused.
TEST(WebmcPaths, CheckPath) {
    g_conf.default_uri = "index.htm";
    struct Case {
        const char* in;
        int rv;
        const char* out;
    };
    const Case cases[] = {
        {"/", 0, "/index.htm"},      {"/mobile/", 0, "/mobile/index.htm"},
        {"/a/../b", -1, nullptr},    {"//x", -1, nullptr},
        {"/.hidden", -1, nullptr},   {"x", -1, nullptr},
        {"/a/b.htm", 0, "/a/b.htm"},
    };
    for (const Case& c : cases) {
        char p[1024];
        // check_path rewrites its argument in place and may lengthen it, hence a writable copy in
        // a buffer larger than the text.
        std::strcpy(p, c.in);
        EXPECT_EQ(check_path(p, sizeof p), c.rv) << c.in;
        if (c.out) {
            EXPECT_STREQ(p, c.out) << c.in;
        }
    }
}

// The same digestd serves every call, so the empty user name expected after the second one also
// shows that "madmin" from the first does not linger. That call still returns 0: success does not
// mean that a user name was found, and a caller has to check the field. An unclosed quote and a
// 200-character name are errors, the latter not being cut to fit.
TEST(WebmcDigest, AnalysisAuth) {
    digestd d;
    ASSERT_EQ(analysis_auth("Digest username=\"madmin\", realm=\"CLUSTER\", nonce=\"n1\", "
                            "uri=\"/mobile/\", algorithm=MD5, response=\"abc\"",
                            &d),
              0);
    EXPECT_STREQ(d.username, "madmin");
    EXPECT_STREQ(d.nonce, "n1");
    EXPECT_STREQ(d.uri, "/mobile/");
    EXPECT_STREQ(d.response, "abc");
    // realm first: the scheme word sticks to it and the user name is never found
    ASSERT_EQ(analysis_auth("Digest realm=\"CLUSTER\", username=\"madmin\"", &d), 0);
    EXPECT_STREQ(d.username, "");
    EXPECT_EQ(analysis_auth("Digest username=\"open", &d), -1);
    EXPECT_EQ(analysis_auth(("Digest username=\"" + std::string(200, 'u') + "\"").c_str(), &d), -1);
}

// The argument text as the dispatcher hands it to a handler.
std::string split(std::string raw) {
    // Decoding happens inside the buffer and can shorten it: "a%26b" takes five bytes before and
    // three after. The returned length marks the end of the valid text, and a negative one refuses
    // the whole argument string.
    int n = split_arguments(raw.data(), static_cast<int>(raw.size()));
    return n < 0 ? std::string("<refused>") : raw.substr(0, static_cast<size_t>(n));
}

// Pairs are separated at the raw ampersands before any escape is decoded, so an escaped ampersand
// stays part of its value. In "GroupName=x%26ServerName%3Devil&ServerName=s2" the first value
// becomes "x&ServerName=evil" and the real ServerName is still s2; decoding first would have
// produced a third pair.
TEST(WebmcParams, SplitBeforeDecoding) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        const char* raw;
        std::string split;  // the pairs joined by NUL bytes
    };
    // An escaped NUL is refused because NUL is the separator in the result, and an escaped equals
    // sign in a name because it would move the border between name and value. In a value the
    // equals sign is harmless. The s suffix keeps the embedded NULs in the expected strings.
    const Case cases[] = {
        {"plain", "GroupName=g1&ServerName=s1", "GroupName=g1\0ServerName=s1"s},
        {"escaped amp", "GroupName=a%26b&ServerName=s1", "GroupName=a&b\0ServerName=s1"s},
        {"escaped pair", "GroupName=x%26ServerName%3Devil&ServerName=s2",
         "GroupName=x&ServerName=evil\0ServerName=s2"s},
        {"escaped in name", "Group%4eame=g%3D1%25", "GroupName=g=1%"s},
        {"plus kept", "a+b=c+d", "a+b=c+d"},
        {"no value", "novalue&x=1", "novalue\0x=1"s},
        {"trailing amp", "a=1&", "a=1\0"s},
        {"empty", "", ""},
        {"bad digit", "GroupName=%zz", "<refused>"},
        {"escape cut at the end", "GroupName=%4", "<refused>"},
        {"escape cut at a pair's end", "a=%2&b=1", "<refused>"},
        {"escaped nul", "GroupName=a%00b", "<refused>"},
        {"name holding =", "Na%3Dme=v", "<refused>"},
    };
    for (const Case& c : cases) EXPECT_EQ(split(c.raw), c.split) << c.name;

    // Both readers of the split text must agree: the lookup by name and the list built from the
    // request. The escape in "s%32" shows that values arrive decoded, and "groupname" that names
    // match in any case.
    std::string t = split("GroupName=x%26ServerName%3Devil&ServerName=s%32");
    int len = static_cast<int>(t.size());
    EXPECT_STREQ(getparameter(t.data(), len, "ServerName"), "s2");
    EXPECT_STREQ(getparameter(t.data(), len, "groupname"), "x&ServerName=evil");
    request r{};
    r.method = M_GET;
    r.args = t.data();
    r.args_len = len;
    PARAMLIST l;
    ASSERT_EQ(getHttpParam(&r, &l), 0);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].strValue, "x&ServerName=evil");
    EXPECT_EQ(l[1].strValue, "s2");
}

// A name has to match from the start of its pair: xGroupName must not answer a search for
// GroupName, even when it comes first. Values of up to 256 characters are returned, and one of 257
// gives a null pointer, the same answer as for an absent name.
TEST(WebmcParams, GetParameterInPlace) {
    std::string text = split("GroupName=a&ServerName=b&xGroupName=c");
    int len = static_cast<int>(text.size());
    ASSERT_NE(getparameter(text.data(), len, "GroupName"), nullptr);
    EXPECT_STREQ(getparameter(text.data(), len, "GroupName"), "a");
    EXPECT_STREQ(getparameter(text.data(), len, "servername"), "b");
    std::string later = split("xGroupName=c&GroupName=d");
    EXPECT_STREQ(getparameter(later.data(), static_cast<int>(later.size()), "GroupName"), "d");
    std::string ok = "GroupName=" + std::string(256, 'g');
    std::string too_long = "GroupName=" + std::string(257, 'g');
    EXPECT_NE(getparameter(ok.data(), static_cast<int>(ok.size()), "GroupName"), nullptr);
    EXPECT_EQ(getparameter(too_long.data(), static_cast<int>(too_long.size()), "GroupName"),
              nullptr);
    // The length 7 leaves out the terminator of the array.
    char none[] = "Other=1";
    EXPECT_EQ(getparameter(none, 7, "Missing"), nullptr);
}

// This reader takes unsplit text, with its ampersands still in place. An empty value is accepted
// between other pairs but refused at the end, and plus signs at the end of the last value are
// dropped, so "x+++" yields "x".
TEST(WebmcParams, GetListsFromArguments) {
    struct Case {
        const char* text;
        int rv;
        size_t count;
        const char* last_value;
    };
    const Case cases[] = {
        {"a=1&b=&c=3", 0, 3, "3"},
        {"a=1&b=2&c=", -1, 0, nullptr},
        {"a=1&b=x+++", 0, 2, "x"},
        {"novalue", -1, 0, nullptr},
    };
    for (const Case& c : cases) {
        PARAMLIST l;
        EXPECT_EQ(getGetParameter(c.text, &l), c.rv) << c.text;
        // The size is checked after a failure too: "a=1&b=2&c=" must leave the list empty, without
        // the two pairs that precede the bad one.
        EXPECT_EQ(l.size(), c.count) << c.text;
        if (c.last_value) {
            EXPECT_EQ(l.back().strValue, c.last_value) << c.text;
        }
    }
}

TEST(WebmcDispatch, NameTable) {
    // Adding or removing a dispatch name changes this total, so the number has to be updated along
    // with the table.
    EXPECT_EQ(dispatch_name_count(), 116);
    EXPECT_TRUE(needs_no_address_check("getdovovezaraperty.js"));
    EXPECT_FALSE(needs_no_address_check("groupstart.js"));
    EXPECT_FALSE(needs_no_address_check("Login.js"));
}

}  // namespace

namespace {

std::string read_fd(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    // Rewinding makes the result independent of where the descriptor's position was left.
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// An answer that fits the caller's buffer is returned there, with its length as the result. One
// that outgrows it goes entirely to a file: finish returns 0, and the status, the content length
// and the open descriptor are set on the request and its connection.
TEST(WebmcAnswer, PoolOrWholeFile) {
    char dir[] = "/tmp/webmc-answer-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    g_conf.rootdir = std::string(dir) + "/";
    connection cn;
    request r;
    cn.r = &r;
    r.cn = &cn;
    // The connection number becomes part of the file name, here tmpcn7.js.
    cn.no = 7;
    struct Case {
        const char* name;
        int room;
        int lines;
        bool file;
    };
    // A line such as Key0="value" takes 13 bytes with its newline. Three need 39 and fit; thirty
    // need 410 against 40. The third case writes 26 bytes to the same file name that just held
    // 410, so leftovers of the longer answer would show up in the comparison.
    const Case cases[] = {
        {"fits", 4096, 3, false},
        {"outgrows", 40, 30, true},
        {"outgrows again, shorter", 16, 2, true},
        {"no room at all", 0, 1, true},
    };
    for (const Case& c : cases) {
        // The extra byte gives the case with no room a real address to pass.
        std::vector<char> out(static_cast<size_t>(c.room) + 1);
        r.status = 0;
        // Status and descriptor are reset for each case, so the values checked below cannot come
        // from the previous one.
        cn.rfd = -1;
        std::string want;
        Answer a(&r, out.data(), c.room);
        for (int i = 0; i < c.lines; ++i) {
            a.add("Key%d=\"%s\"\n", i, "value");
            want += "Key" + std::to_string(i) + "=\"value\"\n";
        }
        int rv = a.finish();
        if (!c.file) {
            EXPECT_EQ(rv, static_cast<int>(want.size())) << c.name;
            EXPECT_EQ(std::string(out.data(), static_cast<size_t>(rv)), want) << c.name;
            continue;
        }
        ASSERT_EQ(rv, 0) << c.name;
        EXPECT_EQ(r.status, 200) << c.name;
        ASSERT_GE(cn.rfd, 0) << c.name;
        EXPECT_EQ(read_fd(cn.rfd), want) << c.name;  // whole, never the pool's part alone
        EXPECT_EQ(r.content_length, static_cast<long>(want.size())) << c.name;
        struct stat st {};
        ASSERT_EQ(stat((g_conf.rootdir + "tmp/tmpcn7.js").c_str(), &st), 0);
        // The file is readable and writable by its owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
        // The descriptor is still open after finish, and whoever holds the connection has to close
        // it.
        close(cn.rfd);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
