// Command type by program name, operator messages as the operator sees them on both
// streams, and monitor-result descriptions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mdcmdcommon.h"
#include "testproc.h"

namespace {

struct Printed {
    std::string err, out;
};

template <typename... Args>
Printed print(int rsctype, int code, Args... args) {
    const testproc::ChildOutput r = testproc::in_child_err([&] {
        PrintErrMessage(rsctype, &code, args...);
        return 0;
    });
    return {r.err, r.out};
}

std::string descript(int cmdRet, const char* retstr = "", int iTimeout = 0, int errorno = 0,
                     int rsctype = MDCMD_TYPE_MD) {
    char buf[MDCMD_DESCRIPT_SIZE + 8];
    std::memset(buf, 'X', sizeof buf);
    GetDescript(iTimeout, retstr, errorno, cmdRet, buf, rsctype);
    EXPECT_EQ(buf[MDCMD_DESCRIPT_SIZE], 'X') << "wrote past the description";
    return buf;
}

TEST(MdCmdType, ProgramNames) {
    const struct {
        const char* path;
        int type;
    } cases[] = {
        {"/usr/sbin/moxhdstat", MDCMD_TYPE_HD},
        {"moxmdperf", MDCMD_TYPE_MD},
        {"/opt/vek/kestravion/bin/moxmd", MDCMD_TYPE_MD},
        {"./moxmdinit", MDCMD_TYPE_MD},
        {"moxhdw", MDCMD_TYPE_HD},
        {"moxhdchng", MDCMD_TYPE_HD},
        {"moxhdperf", MDCMD_TYPE_UNKNOWN},
        {"moxmdstat.sh", MDCMD_TYPE_UNKNOWN},
        {"/bin/moxmdstat/", MDCMD_TYPE_UNKNOWN},
        {"", MDCMD_TYPE_UNKNOWN},
        {nullptr, MDCMD_TYPE_UNKNOWN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckCmdType(c.path), c.type) << (c.path ? c.path : "(null)");
}

TEST(MdCmdMessages, StreamsAndWordings) {
    // [out] rows: "Error: " on stderr, the text with the names in order on stdout.
    Printed p = print(MDCMD_TYPE_HD, 0x270066, "hd1", "s1", "s2");
    EXPECT_EQ(p.err, "Error: ");
    EXPECT_EQ(p.out,
              "Failed to acquire hybrid disk hd1 net interface status of the \nserver s1. \n"
              "Shut down the cluster and reboot both servers.\nFailed to communicate with "
              "server s2. \nCheck if Mirror Agent of the server is operating normally \nand "
              "the interconnect LAN is connected.\n");
    // A "%" in an argument is text, not a directive.
    p = print(MDCMD_TYPE_MD, 0x28001b, "%s%n");
    EXPECT_EQ(p.out,
              "Failed to acquire the information of %s%n.\nCheck if the Cluster Partition or "
              "Data Partition is OK.\n");

    p = print(MDCMD_TYPE_MD, 0x290000);
    EXPECT_EQ(p.err,
              "Error: Internal error (errorcode: 0x290000). \nShut down the cluster and reboot "
              "the server.\n");
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(print(MDCMD_TYPE_MD, static_cast<int>(0xdeadbeefU)).err,
              "Error: Internal error (errorcode: 0xdeadbeef). \nShut down the cluster and "
              "reboot the server.\n");

    // [bare] rows keep their own line break; others get one.
    EXPECT_EQ(print(MDCMD_TYPE_MD, MDCMD_ERR_ROOT).err, "Error: Log in as root.\n");
    EXPECT_EQ(print(MDCMD_TYPE_HD, MDCMD_ERR_ALIAS).err,
              "Error: Invalid hybrid-alias. Specify a valid hybrid disk resource name.\n");
    EXPECT_EQ(print(MDCMD_TYPE_MD, MDCMD_ERR_CMDNAME).err, "Error: Invalid command name.\n");

    // Rows sharing a text.
    EXPECT_EQ(print(MDCMD_TYPE_MD, 0x240103).err, print(MDCMD_TYPE_MD, MDCMD_ERR_CONFIG).err);
    EXPECT_EQ(print(MDCMD_TYPE_MD, 0x240104).err, print(MDCMD_TYPE_MD, MDCMD_ERR_CONFIG).err);
    EXPECT_EQ(print(MDCMD_TYPE_MD, 0x320050).err, print(MDCMD_TYPE_MD, 0x320051).err);

    // Any type other than 1 is the mirror wording; rows without the mark never change.
    EXPECT_EQ(print(-1, 0x230004).err, print(MDCMD_TYPE_MD, 0x230004).err);
    EXPECT_EQ(print(MDCMD_TYPE_HD, 0x280017).err,
              "Error: Failed to swith mirror disk connection.\n");
}

TEST(MdCmdDescript, ResultTexts) {
    EXPECT_EQ(descript(1), "The Mirror Agent has not started.");
    EXPECT_EQ(descript(55, "md1"), "Local mirror disk was not initialized.(md1)");
    EXPECT_EQ(descript(55, "hd1", 0, 0, MDCMD_TYPE_HD),
              "Local hybrid disk was not initialized.(hd1)");
    EXPECT_EQ(descript(61, "md1", 0, 0, MDCMD_TYPE_HD),
              "The last recovery of local server ended abnormally.(md1)");
    EXPECT_EQ(descript(83, "fsck", 30), "System command timeout (fsck, timeout=30)");
    EXPECT_EQ(descript(3, "x", 0, 5), "Internal error.(status=5)");
    EXPECT_EQ(descript(89, "%d%s"), "Failed to execute the system command.(%d%s)");
}

TEST(MdCmdDescript, CutAt127Characters) {
    const std::string longname(200, 'n');
    const std::string text = descript(69, longname.c_str());
    EXPECT_EQ(text.size(), 127u);
    EXPECT_EQ(text, ("Unknown mirror disk device(" + longname).substr(0, 127));
}

}  // namespace
