// The datastore form of a local VM configuration path, against a volume directory of the
// test's own: a volume that is a link is the datastore's name, a file-system id is named
// by the first link (in name order) that points to it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vm_dspath.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> g_lines;
void capture(int level, const char* text) {
    g_lines.push_back(std::to_string(level) + " " + text);
}

class DatastorePath : public ::testing::Test {
  protected:
    void SetUp() override {
        g_lines.clear();
        char tmpl[] = "/tmp/vm_dspath_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        root_ = base_ + "/vmfs/volumes";
        const std::string fsid = "52f0a1b2-c3d4e5f6";
        fs::create_directories(root_ + "/" + fsid + "/vm 1");
        std::ofstream(root_ + "/" + fsid + "/vm 1/vm 1.vmx") << "";
        // Two links to the volume: the first in name order names it.
        fs::create_directory_symlink(fsid, root_ + "/ds2");
        fs::create_directory_symlink(fsid, root_ + "/ds1");
        fs::create_directory_symlink("elsewhere", root_ + "/aaa");
        fsid_ = fsid;
    }
    void TearDown() override { fs::remove_all(base_); }

    std::string base_, root_, fsid_;
};

TEST_F(DatastorePath, VolumeByLinkOrByFileSystemId) {
    std::string out;
    ASSERT_EQ(vmcmn::datastore_path(root_, root_ + "/ds2/vm 1/vm 1.vmx", out, capture), 0);
    EXPECT_EQ(out, "[ds2] vm 1/vm 1.vmx");  // the whole rest, blanks included
    EXPECT_EQ(g_lines.at(0), "2 ds2 is not FSID. (rename datastore may cause function failure)");
    ASSERT_EQ(vmcmn::datastore_path(root_, root_ + "/" + fsid_ + "/vm 1/vm 1.vmx", out, capture),
              0);
    EXPECT_EQ(out, "[ds1] vm 1/vm 1.vmx");
}

TEST_F(DatastorePath, RefusedPaths) {
    std::string out;
    fs::create_directories(root_ + "/orphan/vm");
    std::ofstream(root_ + "/orphan/vm/vm.vmx") << "";
    std::ofstream(base_ + "/vm.vmx") << "";
    struct Case {
        std::string path;
        std::string line;
    };
    const Case cases[] = {
        {root_ + "/ds1/none.vmx", "1 lstat (" + root_ + "/ds1/none.vmx: errno=2)"},
        {root_ + "/orphan/vm/vm.vmx", "1 can not find " + root_ + "/orphan"},
        {base_ + "/vm.vmx", "1 invalid vm configuration path (" + base_ + "/vm.vmx)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        g_lines.clear();
        EXPECT_EQ(vmcmn::datastore_path(root_, c.path, out, capture), -1);
        ASSERT_FALSE(g_lines.empty());
        EXPECT_EQ(g_lines.back(), c.line);
    }
}

}  // namespace
