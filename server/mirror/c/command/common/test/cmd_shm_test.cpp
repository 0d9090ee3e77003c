// Monitor results and descriptions in a real resource-monitor segment of the sandbox's IPC
// namespace. Each call runs in a child, as a command would: it must attach and detach on
// its own and leave no mapping behind, whichever way it ends.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "mdcmdcommon.h"
#include "mdfunc_world.h"
#include "shmrm.h"
#include "testproc.h"

namespace {

constexpr const char* kType = "mdw";
constexpr const char* kMon = "mdw1";

// The call's own result, or 100 + n when it left n attachments behind.
int in_command(const std::function<int()>& call) {
    return testproc::in_child([&] {
               const int ret = call();
               int left = 0;
               while (shmrm_detach() == SHMRM_OK) ++left;
               return left == 0 ? ret : 100 + left;
           })
        .value;
}

class MdCmdShm : public ::testing::Test {
  protected:
    void SetUp() override {
        mdworld::make_world();
        ASSERT_EQ(shmrm_create(), SHMRM_OK);
        ASSERT_EQ(shmrm_addmon(kType, kMon), SHMRM_OK);
        ASSERT_EQ(shmrm_addgrp("g1"), SHMRM_OK);
        ASSERT_EQ(shmrm_addrsc("g1", "md", "md1"), SHMRM_OK);
        forget();
    }
    void TearDown() override {
        forget();
        // Mapped again only to remove it.
        if (shmrm_attach() == SHMRM_OK) shmrm_delete();
        forget();
    }
    // Children start without the parent's mapping, as a command does.
    static void forget() {
        while (shmrm_detach() == SHMRM_OK) {
        }
    }

    static std::string monitor_descript() {
        char buf[MDCMD_DESCRIPT_SIZE + 1] = {};
        int size = MDCMD_DESCRIPT_SIZE;
        EXPECT_EQ(shmrm_attach(), SHMRM_OK);
        EXPECT_EQ(shmrm_getdescript(nullptr, kType, kMon, buf, &size), SHMRM_OK);
        forget();
        return buf;
    }
};

TEST_F(MdCmdShm, DescriptionsOfMonitorsAndResources) {
    EXPECT_EQ(in_command([] { return WriteShrMem(0, "md1", 0, 55, nullptr, kType, kMon, 1); }), 1);
    EXPECT_EQ(monitor_descript(), "Local hybrid disk was not initialized.(md1)");

    // The longest text fills the field with its terminator in the last byte.
    const std::string name(300, 'n');
    EXPECT_EQ(
        in_command([&] { return WriteShrMem(0, name.c_str(), 0, 69, nullptr, kType, kMon, 0); }),
        1);
    EXPECT_EQ(monitor_descript(), ("Unknown mirror disk device(" + name).substr(0, 127));

    EXPECT_EQ(in_command([] { return WriteShrMem(45, "fsck", 0, 83, "g1", "md", "md1", 0); }), 1);
    char buf[MDCMD_DESCRIPT_SIZE] = {};
    int size = sizeof buf;
    ASSERT_EQ(shmrm_attach(), SHMRM_OK);
    ASSERT_EQ(shmrm_getdescript("g1", "md", "md1", buf, &size), SHMRM_OK);
    forget();
    EXPECT_STREQ(buf, "System command timeout (fsck, timeout=45)");

    // Unknown names fail, and the failing store still detaches.
    EXPECT_EQ(in_command([] { return WriteShrMem(0, "", 0, 1, nullptr, kType, "mdw9", 0); }), 0);
    EXPECT_EQ(in_command([] { return WriteShrMem(0, "", 0, 1, "g2", "md", "md1", 0); }), 0);
}

TEST_F(MdCmdShm, MonitorResults) {
    EXPECT_EQ(in_command([] { return GetCmdSetToRm(kType, kMon, 53); }), SHMRM_OK);
    int stored = 0;
    ASSERT_EQ(shmrm_attach(), SHMRM_OK);
    ASSERT_EQ(shmrm_getmonret(kType, kMon, &stored), SHMRM_OK);
    forget();
    EXPECT_EQ(stored, 53);
    EXPECT_EQ(in_command([] {
                  int ret = -1;
                  return GetCmdRetFromRm(kType, kMon, &ret) == SHMRM_OK ? ret : -1;
              }),
              53);

    EXPECT_EQ(in_command([] { return GetCmdSetToRm(kType, "mdw9", 1); }), SHMRM_NOTFOUND);
    EXPECT_EQ(in_command([] {
                  int ret = -1;
                  return GetCmdRetFromRm(kType, "mdw9", &ret);
              }),
              SHMRM_NOTFOUND);

    // The stored result only when the caller asks for it.
    EXPECT_EQ(in_command([] {
                  int err = MDCMD_CHECK_CURRENT;
                  return CheckResourceCurrentStatus(kType, nullptr, kMon, &err);
              }),
              53);
    EXPECT_EQ(in_command([] {
                  int err = MDCMD_CHECK_CURRENT;
                  return CheckResourceCurrentStatus(kType, nullptr, "mdw9", &err);
              }),
              MDCMD_RESULT_UNREADABLE);
    EXPECT_EQ(in_command([] {
                  int err = 0x270005;
                  const int ret = CheckResourceCurrentStatus(kType, nullptr, kMon, &err);
                  return ret == -1 && err == 0x200000 ? 1 : 0;
              }),
              1);
}

TEST_F(MdCmdShm, WithoutTheSegment) {
    ASSERT_EQ(shmrm_attach(), SHMRM_OK);
    shmrm_delete();
    forget();
    EXPECT_EQ(in_command([] { return WriteShrMem(0, "", 0, 1, nullptr, kType, kMon, 0); }), 0);
    EXPECT_NE(in_command([] { return GetCmdSetToRm(kType, kMon, 1); }), SHMRM_OK);
    EXPECT_NE(in_command([] {
                  int ret = 0;
                  return GetCmdRetFromRm(kType, kMon, &ret);
              }),
              SHMRM_OK);
}

}  // namespace
