// What moxddnsw takes from its settings into the update file, and how it reads the
// look-up tool's answer.
#include <gtest/gtest.h>

#include "ddnsw_text.h"

namespace {

// The server's own address lines stand above the Name line, as a look-up tool prints them, so a
// case can check that an address found before the name does not count. The one %s takes the
// address under test.
constexpr const char* kAnswer4 =
    "Server:\t\t198.18.6.50\n"
    "Address:\t198.18.6.50#53\n"
    "\n"
    "Name:\thost.example.test\n"
    "Address: %s\n";

std::string answer(const char* address) {
    char text[512];
    std::snprintf(text, sizeof text, kAnswer4, address);
    return text;
}

TEST(DdnswText, LookupShowsTheNameOnlyAtTheWholeAddress) {
    const struct {
        const char* name;
        std::string output;
        const char* ip;
        bool shows;
    } cases[] = {
        {"the address", answer("198.18.6.5"), "198.18.6.5", true},
        {"a longer address holding it", answer("198.18.6.50"), "198.18.6.5", false},
        {"only the server's own line", answer("198.18.1.9"), "198.18.6.50", false},
        {"no answer", "** server can't find host.example.test: NXDOMAIN\n", "198.18.6.5", false},
        {"trailing blanks", answer("198.18.6.5  \r"), "198.18.6.5", true},
        {"IPv6 in another spelling", answer("2001:db8::5"), "2001:0DB8:0000::05", true},
        {"IPv6 on the naming line", "host.example.test\thas AAAA address 2001:db8::5\n",
         "2001:db8::5", true},
        {"IPv6 elsewhere", answer("2001:db8::6"), "2001:db8::5", false},
        {"an address before the name", "Address: 198.18.6.5\nName:\thost.example.test\n",
         "198.18.6.5", false},
        {"no configured address", answer("198.18.6.5"), "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ddnsw_lookup_shows(c.output, "host.example.test", c.ip), c.shows) << c.name;
}

TEST(DdnswText, SettingsThatWouldAddUpdateCommandsAreRefused) {
    for (const char* ok : {"host.example.test", "ns1", "198.18.1.3", "2001:db8::1", "a-b_c.d."})
        EXPECT_TRUE(ddnsw_is_hostname(ok)) << ok;
    // The second entry would start a command line of its own in the update file, which is why a
    // line break must be refused anywhere in the text. Empty labels ("a..b", ".") are refused as
    // well.
    for (const char* bad : {"", "host\nupdate delete x", "a b", "a..b", ".", "h;x", "h$"})
        EXPECT_FALSE(ddnsw_is_hostname(bad)) << bad;
    EXPECT_TRUE(ddnsw_is_keyname("hmac-sha256:ddns-key.example"));
    for (const char* bad : {"", "key name", "k\n", "k/1"})
        EXPECT_FALSE(ddnsw_is_keyname(bad)) << bad;
    for (const char* ok : {"c2VjcmV0", "c2VjcmV0MQ==", "ab+/"})
        EXPECT_TRUE(ddnsw_is_base64(ok)) << ok;
    // Base64 comes in groups of four with at most two "=" at the very end: "abc" is short, "ab=c"
    // has data after the padding, "a===" has three pads.
    for (const char* bad : {"", "abc", "ab=c", "a===", "abc\n", "ab c"})
        EXPECT_FALSE(ddnsw_is_base64(bad)) << bad;
}

TEST(DdnswText, UpdateFileSignsOnlyWithBothKeyParts) {
    DdnsRecord r;
    r.dnssvname = "198.18.1.3";
    r.dnssvport = 5353;
    r.ddnsname = "host.example.test";
    r.recordttl = 20;
    r.ddnsip = "198.18.6.5";
    EXPECT_EQ(ddnsw_update_text(r),
              "server 198.18.1.3 5353\n\nupdate add host.example.test. 20 IN A 198.18.6.5\n\n");
    // A key name without its secret must leave the key line out altogether.
    r.keyname = "hmac-sha256:k";
    EXPECT_EQ(ddnsw_update_text(r).find("key"), std::string::npos);
    r.keyvalue = "c2VjcmV0";
    // The record type follows the address: an IPv6 one turns A into AAAA.
    r.ddnsip = "2001:db8::5";
    EXPECT_EQ(ddnsw_update_text(r),
              "server 198.18.1.3 5353\nkey hmac-sha256:k c2VjcmV0\n\n"
              "update add host.example.test. 20 IN AAAA 2001:db8::5\n\n");
}

}  // namespace
