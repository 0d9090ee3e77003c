// Exit statuses of moxnm's start as an administrator meets them: started from a shell, a
// configuration without servers or heartbeat types, a heartbeat program that is missing,
// and a start while the process manager stops. The process manager is stood in for by a
// copy of timeout(1) at its configured path, so the parent check passes and the node
// manager's exit status comes back as timeout's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "moxipc.h"
#include "shmnm.h"
#include "testproc.h"
#include "testtree.h"

namespace fs = std::filesystem;

namespace {

const std::string install = "/opt/vek/kestravion";

std::string moxnm() {
    return std::string(std::getenv("MOX_BUILD_DIR")) + "/bin/moxnm";
}

void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(install + "/" + rel).parent_path());
    std::ofstream(install + "/" + rel) << text;
}

const std::string one_server = R"(<server name="a"><priority>0</priority></server>)";
const std::string one_type =
    R"(<heartbeat><types name="hbx"/><hbx name="r1"><priority>0</priority></hbx></heartbeat>)";

class NmStart : public ::testing::Test {
  protected:
    void SetUp() override {
        testtree::install_policies(install);
        fs::create_directories(install + "/bin");
        fs::create_directories(install + "/work");
        fs::copy_file("/usr/bin/timeout", install + "/bin/moxpm",
                      fs::copy_options::overwrite_existing);
        write("etc/mox.conf", "<root>" + one_server + "</root>");
        ASSERT_EQ(sem_create(), 0);
        ASSERT_EQ(shmcm_create(), 0);
        ASSERT_EQ(shmnm_create(), 0);
        ASSERT_EQ(shmcm_setactstat(1), 0);
    }
    void TearDown() override {
        shmnm_delete();
        shmcm_delete();
        sem_delete();
    }
    // Runs moxnm as the child of the stand-in process manager.
    int under_pm(const std::string& conf) {
        write("etc/mox.conf", "<root>" + conf + "</root>");
        return testproc::run({install + "/bin/moxpm", "20", moxnm()});
    }
};

TEST_F(NmStart, ParentOtherThanTheProcessManagerEnds55WithOrWithoutGdb) {
    write("etc/mox.conf", "<root>" + one_server + one_type + "</root>");
    for (const char* arg : {"", "--GDB", "--gdb"}) {
        std::vector<std::string> argv{moxnm()};
        if (*arg) argv.emplace_back(arg);
        EXPECT_EQ(testproc::run(argv), 55) << arg;
    }
}

TEST_F(NmStart, ConfigurationFailuresEndWithTheLoadersResult) {
    write("etc/policy/hbx.pol", "<root><hbx><path>bin/hbx</path></hbx></root>");
    struct Case {
        const char* name;
        std::string conf;
        int status;
    } cases[] = {
        {"no server", one_type, 10},
        {"no heartbeat type", one_server, 10},
        {"heartbeat program missing", one_server + one_type, 38},
    };
    for (const auto& c : cases) EXPECT_EQ(under_pm(c.conf), c.status) << c.name;
}

TEST_F(NmStart, StartWhileTheProcessManagerStopsEndsAtOnceWith0) {
    ASSERT_EQ(shmcm_setactstat(3), 0);
    EXPECT_EQ(under_pm(one_server + one_type), 0);
}

}  // namespace
