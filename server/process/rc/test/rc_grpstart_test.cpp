// A named group start on one server of the sandbox whose group is already active there: the
// refusal, and the current-server entry that the start puts right on its way.
#include <gtest/gtest.h>

#include <cstring>

#include "grpmgr.h"
#include "grpmgr_local.h"
#include "rc.h"
#include "rc_testworld.h"
#include "shmnm.h"

namespace {

const char* kConf =
    "<root><cluster><name>c1</name></cluster><server name=\"s-a\"><priority>0</priority>"
    "</server><group name=\"g1\"><type>failover</type><start>0</start><failover>1</failover>"
    "<exclusive>0</exclusive><failback>0</failback><policy name=\"s-a\"><order>0</order>"
    "</policy></group></root>\n";

class GroupStart : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "s-a");
        rctest::make_world(kConf, 1);
        ASSERT_EQ(shmnm_create(), 0);
        ASSERT_EQ(shmnm_attach(), 0);
        ASSERT_EQ(shmnm_addnode("s-a", 0), 0);
        ASSERT_EQ(shmnm_setnodestat("s-a", 1), 0);
        rc_bootwait_end = 1;
        rc_grpmgr_iniflg = 1;
    }
    static void TearDownTestSuite() {
        shmnm_detach();
        shmnm_delete();
        rctest::end_world();
    }
};

TEST_F(GroupStart, AGroupActiveHereWithNoCurrentServerGetsThisServerBack) {
    // What a peer that ran g1 apart from this server leaves when it stops it: the entry
    // cleared on every server, while g1 still runs here.
    ASSERT_EQ(shmrm_setgrpstat("g1", MOX_STATUS_ONLINE), 0);
    ASSERT_EQ(shmrm_setgrpsv("g1", ""), 0);
    EXPECT_EQ(rc_grpmgr_grp_start("g1", 0, 1), RC_ERROR_ONLINELOCALNOW);
    char srv[256] = "";
    ASSERT_EQ(shmrm_getgrpsv("g1", srv), 0);
    EXPECT_STREQ(srv, "s-a");
    // A consistent entry stays as it is, and the start is still refused.
    EXPECT_EQ(rc_grpmgr_grp_start("g1", 0, 1), RC_ERROR_ONLINELOCALNOW);
    ASSERT_EQ(shmrm_getgrpsv("g1", srv), 0);
    EXPECT_STREQ(srv, "s-a");
}

}  // namespace
