// Live-migration checks of virtual-machine groups on one server of the sandbox: the verdict
// of the migration check over the group's vm resources, and the migration operation's
// refusals and all-groups accounting that follow from it.
#include <gtest/gtest.h>

#include <string>

#include "grpmgr.h"
#include "grpmgr_local.h"
#include "rc.h"
#include "rc_testworld.h"

namespace {

// A vm resource whose machine type is `vmtype`, migratable when bit vmtype of `mask` is set.
std::string vm(const std::string& name, int vmtype, int mask) {
    return "<vm name=\"" + name + "\"><parameters><vmtype>" + std::to_string(vmtype) +
           "</vmtype><migration>" + std::to_string(mask) + "</migration></parameters></vm>";
}

std::string group(const std::string& name, const std::string& type, const std::string& rscs) {
    return "<group name=\"" + name + "\"><type>" + type +
           "</type><start>0</start><failover>1</failover><exclusive>0</exclusive><failback>0</"
           "failback>"
           "<policy name=\"s-a\"><order>0</order></policy>" +
           rscs + "</group>";
}

std::string conf(const std::string& rc_settings = "") {
    return "<root><cluster><name>c1</name></cluster><rc>" + rc_settings +
           "</rc><server name=\"s-a\"><priority>0</priority></server>" +
           group("gv", "virtualmachine",
                 "<resource name=\"vm@v1\"/><resource name=\"vm@v2\"/>"
                 "<resource name=\"exec@x1\"/>") +
           group("gmix", "virtualmachine", "<resource name=\"vm@m1\"/><resource name=\"vm@m2\"/>") +
           group("gnone", "virtualmachine", "<resource name=\"vm@n1\"/>") +
           group("gexec", "virtualmachine", "<resource name=\"exec@x2\"/>") +
           group("gempty", "virtualmachine", "") + group("gplain", "failover", "") +
           "<resource><types name=\"vm\"/><types name=\"exec\"/>" + vm("v1", 1, 2) +
           vm("v2", 33, 2) + vm("m1", 3, 8) + vm("m2", 3, 4) + vm("n1", 0, 2) +
           "<exec name=\"x1\"/><exec name=\"x2\"/></resource></root>\n";
}

class Migrate : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "s-a");
        rctest::make_world(conf(), 2, 8);
        rc_bootwait_end = 1;
        rc_grpmgr_iniflg = 1;
    }
    static void TearDownTestSuite() { rctest::end_world(); }
    void TearDown() override {
        use_conf(conf());
        set_vm("v1", -1, MOX_STATUS_OFFLINE);
        set_vm("v2", -1, MOX_STATUS_OFFLINE);
        ASSERT_EQ(shmrm_setgrpstat("gv", MOX_STATUS_OFFLINE), 0);
        ASSERT_EQ(shmrm_setgrpsv("gv", ""), 0);
    }
    static void use_conf(const std::string& text) {
        testfile::write_file(rctest::kInst + "/etc/mox.conf", text);
        ASSERT_EQ(xmllib_reload_config(), 0);
    }
    static void set_vm(const char* rsc, int srvid, int stat) {
        ASSERT_EQ(shmrm_setrscsv("gv", "vm", rsc, srvid), 0);
        ASSERT_EQ(shmrm_setrscstat("gv", "vm", rsc, stat), 0);
    }
};

TEST_F(Migrate, CheckVerdicts) {
    struct Case {
        const char* grp;
        int ret;
        int migstat;
    } const cases[] = {
        {"gplain", RC_ERROR_MIGRATE_TYPE, 1},  // not a virtual-machine group
        {"gmix", RC_ERROR_MIGRATE_MIXED, 1},   // one vm migratable, one not
        {"gnone", RC_ERROR_MIGRATE_NONE, 1},   // its only vm resource is not migratable
        {"gexec", 0, 0},                       // no vm resource at all
        {"gempty", 0, 1},                      // no resources
        {"gv", 0, 1},                          // migratable, not online
        {"nosuch", RC_ERROR_NAME, 1},
    };
    for (const Case& c : cases) {
        int migstat = -1;
        EXPECT_EQ(rc_gmint_checkgrp_migrate(c.grp, &migstat), c.ret) << c.grp;
        EXPECT_EQ(migstat, c.migstat) << c.grp;
    }
}

TEST_F(Migrate, OnlineNeedsEveryMigratableResourceOnlineHere) {
    int migstat = -1;
    set_vm("v1", 0, MOX_STATUS_ONLINE);
    set_vm("v2", 0, MOX_STATUS_ONLINE_PENDING);
    ASSERT_EQ(rc_gmint_checkgrp_migrate("gv", &migstat), 0);
    EXPECT_EQ(migstat, 1);
    set_vm("v2", 0, MOX_STATUS_ONLINE);  // type 33 uses bit 1 as type 1 does
    ASSERT_EQ(rc_gmint_checkgrp_migrate("gv", &migstat), 0);
    EXPECT_EQ(migstat, 0);
    set_vm("v2", 1, MOX_STATUS_ONLINE);  // held by a server that is not known to be up
    ASSERT_EQ(rc_gmint_checkgrp_migrate("gv", &migstat), 0);
    EXPECT_EQ(migstat, 1);
}

TEST_F(Migrate, OperationRefusals) {
    struct Case {
        const char* grp;
        int opt;
        int ret;
    } const cases[] = {
        {"gplain", 0, RC_ERROR_MIGRATE_TYPE},
        {"gmix", 0, RC_ERROR_MIGRATE_MIXED},
        {"gnone", 0, RC_ERROR_MIGRATE_NONE},
        {"gv", 0, RC_ERROR_OFFLINENOW},
        {"gmix", 0x8, RC_ERROR_OTHER},  // follow accepts the mix, but needs a monitor
        {"gnone", 0x8, RC_ERROR_OTHER},
        {"gv", 0x8 | 0x2, RC_ERROR_NAME},  // follow of an offline group: unknown monitor
    };
    for (const Case& c : cases)
        EXPECT_EQ(rc_grpmgr_grp_migrate(c.grp, "", c.opt), c.ret) << c.grp << " " << c.opt;

    // Active here with its vm resources not online: no live migration, whatever the
    // destination.
    ASSERT_EQ(shmrm_setgrpstat("gv", MOX_STATUS_ONLINE), 0);
    ASSERT_EQ(shmrm_setgrpsv("gv", "s-a"), 0);
    set_vm("v1", 0, MOX_STATUS_ONLINE);
    EXPECT_EQ(rc_grpmgr_grp_migrate("gv", "", 0), RC_ERROR_MIGRATE_OFFLINE);
    EXPECT_EQ(rc_grpmgr_grp_migrate("gv", nullptr, 0), RC_ERROR_MIGRATE_OFFLINE);
    // With both online, the only server left has no destination to offer.
    set_vm("v2", 0, MOX_STATUS_ONLINE);
    EXPECT_EQ(rc_grpmgr_grp_migrate("gv", "", 0), RC_ERROR_DEST);
    EXPECT_EQ(rc_grpmgr_grp_migrate("gv", nullptr, 0), RC_ERROR_DEST);
}

// All groups: a wrong type or no migratable resource counts as done; the mixed group fails
// the sequential form and is passed over by the parallel one.
TEST_F(Migrate, AllGroups) {
    EXPECT_EQ(rc_grpmgr_grp_migrate("", "", 0), RC_ERROR_SOMEERROR);
    use_conf(conf("<parallel><allgrpmigrate>1</allgrpmigrate></parallel>"));
    EXPECT_EQ(rc_grpmgr_grp_migrate("", "", 0), 0);
}

}  // namespace
