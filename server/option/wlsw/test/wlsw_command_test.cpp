// The WebLogic monitor's command lines (quoting, the password hidden in the traced copy,
// refusals), its script file and the classification of output lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "moxcommon.h"
#include "wlsw.h"

WLS_MON_CFG gconfig;

extern "C" {
int ReadConfig(void) {
    return 0;
}
int SetEnv(void) {
    return 0;
}
DLLFUNC DllFunc[] = {{nullptr, ""}};
}

namespace {

void configure(const char* user, const char* password, int authority = 0) {
    std::memset(&gconfig, 0, sizeof gconfig);
    std::snprintf(gconfig.stripaddress, sizeof gconfig.stripaddress, "10.0.0.5");
    gconfig.iport = 7001;
    gconfig.iauthority = authority;
    std::snprintf(gconfig.strusrname, sizeof gconfig.strusrname, "%s", user);
    std::snprintf(gconfig.strpasswd, sizeof gconfig.strpasswd, "%s", password);
    std::snprintf(gconfig.strdomainenv, sizeof gconfig.strdomainenv, "/u01/my domain/env.sh");
}

TEST(Commands, AdminLinesQuoteEveryValueAndHideThePassword) {
    configure("weblogic", "pa'ss$(x)");
    std::string command;
    std::string shown;
    ASSERT_EQ(make_command_line_admin(&command, &shown), 0);
    EXPECT_EQ(command,
              "java  weblogic.Admin -url t3://'10.0.0.5':7001 -username 'weblogic' -password "
              "'pa'\\''ss$(x)' PING 2>&1");
    EXPECT_EQ(shown.find("ss$(x)"), std::string::npos);
    EXPECT_NE(shown.find("-password **** PING"), std::string::npos);
    EXPECT_EQ(shell_line(shown).rfind(". '/u01/my domain/env.sh'; export LANG=C; java ", 0), 0u);

    configure("", "", 2);
    std::snprintf(gconfig.strconfigfile, sizeof gconfig.strconfigfile, "/c f");
    std::snprintf(gconfig.strkeyfile, sizeof gconfig.strkeyfile, "/k");
    std::snprintf(gconfig.strkeystorefile, sizeof gconfig.strkeystorefile, "/missing.jks");
    ASSERT_EQ(make_command_line_admin(&command, &shown), 0);  // the key store is not checked
    EXPECT_NE(command.find("CustomTrustKeyStoreFileName='/missing.jks'"), std::string::npos);
    EXPECT_NE(command.find("-url t3s://'10.0.0.5':7001 -userconfigfile '/c f' -userkeyfile "
                           "'/k' PING 2>&1"),
              std::string::npos);
    EXPECT_EQ(command, shown);

    configure("", "");  // shadow cleared both, and no files
    EXPECT_EQ(make_command_line_admin(&command, &shown), 99);
    configure("", "");
    std::memset(gconfig.strconfigfile, 'c', 1000);
    std::snprintf(gconfig.strkeyfile, sizeof gconfig.strkeyfile, "/k");
    EXPECT_EQ(make_command_line_admin(&command, &shown), 99);  // over 1023 characters
}

class Script : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/wlswXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        std::snprintf(ginstallpath, sizeof ginstallpath, "%s", dir);
        std::snprintf(gmonname, sizeof gmonname, "wls1");
        mkdir((root_ + "/work").c_str(), 0755);
        path_ = root_ + "/work/wlsw/.wls1.py";
    }
    void TearDown() override {
        delete_py_file();
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string read_script() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string root_, path_;
};

TEST_F(Script, WrittenForTheOwnerOnlyInPlaceOfAStaleFileAndRemoved) {
    configure("wl'user", "p\\w'd", 1);
    // A stale file and a link planted where the script goes are replaced, not followed.
    mkdir((root_ + "/work/wlsw").c_str(), 0755);
    ASSERT_EQ(symlink((root_ + "/victim").c_str(), path_.c_str()), 0);
    std::string command;
    std::string shown;
    ASSERT_EQ(make_command_line_wlst(&command, &shown), 0);
    EXPECT_NE(access((root_ + "/victim").c_str(), F_OK), 0);
    struct stat st {};
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_script(),
              "connect( username='wl\\'user', password='p\\\\w\\'d' , url='t3s://10.0.0.5:7001' "
              ")\ndisconnect()\nexit()");
    EXPECT_EQ(command,
              "java  -Djava.security.egd=file:/dev/./urandom -Dweblogic.security.TrustKeyStore="
              "DemoTrust -Dweblogic.security.SSL.ignoreHostnameVerification=true weblogic.WLST '" +
                  path_ + "' 2>&1");
    delete_py_file();
    EXPECT_NE(access(path_.c_str(), F_OK), 0);

    // Files instead of a password: both must be set and exist; a missing key store too.
    configure("", "");
    std::snprintf(gconfig.strconfigfile, sizeof gconfig.strconfigfile, "%s/cfg", root_.c_str());
    std::snprintf(gconfig.strkeyfile, sizeof gconfig.strkeyfile, "%s/key", root_.c_str());
    EXPECT_EQ(make_command_line_wlst(&command, &shown), 99);
    std::ofstream(root_ + "/cfg") << "c";
    std::ofstream(root_ + "/key") << "k";
    std::snprintf(gconfig.stroption, sizeof gconfig.stroption, "-Xmx64m -Dx=1");
    ASSERT_EQ(make_command_line_wlst(&command, &shown), 0);
    EXPECT_EQ(command.rfind("java -Xmx64m -Dx=1 -Djava.security.egd", 0), 0u);
    EXPECT_NE(read_script().find("userConfigFile='" + root_ + "/cfg', userKeyFile='"),
              std::string::npos);
    gconfig.iauthority = 2;
    EXPECT_EQ(make_command_line_wlst(&command, &shown), 99);
}

TEST(Output, LinesClassified) {
    const struct {
        const char* line;
        int method;
        int ret;
        int status;
        const char* descript;
    } cases[] = {
        {"Sending 1 ping of 100 bytes.\tRTT = 3 milliseconds", 1, 0, 0, ""},
        {"RTT = 3 milliseconds", 2, 9, 7, ""},
        {"Successfully connected to Admin Server \"AdminServer\" that belongs to domain \"d\".", 2,
         0, 0, ""},
        {"Error: java.net.ConnectException: Connection refused", 1, 5, 6,
         "Failed to connect to WEBLOGIC server. [ret=-1] "},
        {"User: weblogic, failed to be authenticated.", 2, 6, 2, "Detected authority error. "},
        {"The url t3://nohost:7001 specifies an unknown host", 1, 5, 3,
         "Failed to connect to WEBLOGIC server. [ret=-1] "},
        {"javax.net.ssl.SSLKeyException: bad", 1, 6, 2, "Detected authority error. "},
        {"java.net.SocketTimeoutException: Read timed out", 2, 11, 4, "Detected timeout error. "},
        {"Initializing WebLogic Scripting Tool (WLST) ...", 2, 9, 7, ""},
    };
    for (const auto& c : cases) {
        std::memset(gshmbuf, 0, sizeof gshmbuf);
        EXPECT_EQ(CheckWlsErr(c.line, c.method), c.ret) << c.line;
        EXPECT_EQ(gstatus, c.status) << c.line;
        EXPECT_STREQ(gshmbuf, c.descript) << c.line;
    }
}

}  // namespace
