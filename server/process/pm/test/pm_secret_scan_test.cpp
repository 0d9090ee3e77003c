// Which configuration texts make mox.conf a file of secrets.
#include <gtest/gtest.h>

#include <string>

#include "pm_secret_files.h"

namespace {

TEST(PmSecretScan, ElementsThatHoldASecret) {
    struct Case {
        const char* text;
        bool secret;
    };
    const Case cases[] = {
        // Each element the cluster takes a password, a community or a key from.
        {"<root><server name=\"s1\"><device id=\"1\"><password>0a1b</password></device>", true},
        {"<jra><lb><bigip><passwd>lbpw</passwd></bigip></lb></jra>", true},
        {"<jvm><user><id>u</id><passwd>jvmpw</passwd></user></jvm>", true},
        {"<vuvadi><security><adminpwd>a</adminpwd></security></vuvadi>", true},
        {"<security><mobile><userpwd>digest</userpwd></mobile></security>", true},
        {"<device id=\"2\"><info>198.18.1.9</info><community>c0mm</community></device>", true},
        {"<snmpsrv name=\"m1\"><snmpcom>public</snmpcom></snmpsrv>", true},
        {"<dnsserver><keyname>k</keyname><keyvalue>c2VjcmV0</keyvalue></dnsserver>", true},
        // Written as a tool may write them.
        {"<PassWd>x</PassWd>", true},
        {"<passwd\n  >x</passwd>", true},
        {"<password type=\"packed\">x</password>", true},
        {"<password>\n  x\n</password>", true},
        {"<password><![CDATA[x]]></password>", true},
        {"<password><!-- packed --><![CDATA[x]]></password>", true},
        {"<!-- <passwd>kept from before</passwd> -->", true},
        // No value, or only names that merely look alike.
        {"<password></password><passwd> \t\r\n</passwd><community/><snmpcom />", false},
        {"<password><![CDATA[ ]]></password><keyvalue><!-- none --></keyvalue>", false},
        {"<passwordopt>-P</passwordopt><user>root</user><keyname>k</keyname>", false},
        {"<communication><retry>3</retry></communication>", false},
        {"", false},
        {"<passwd", false},
        {"<passwd>", false},
        {"<passwd><![CDATA[", false},
        {"<passwd><!--", false},
    };
    for (const Case& c : cases) EXPECT_EQ(pm_conf_holds_secret(c.text), c.secret) << c.text;
}

}  // namespace
