// The mirror pid file: written and removed, and its holder judged by what really runs
// under the recorded pid (programs named by symlinks to sleep, as their commands are).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mdadmn.h"
#include "mdfunc_world.h"
#include "testfile.h"
#include "testlogsink.h"
#include "testproc.h"
#include "testwait.h"

namespace {

// Checks three parts of the admin library against a made-up world: the mirror pid file, the start
// and stop of the library with its argument log, and the port and address list for the agent. The
// pid file holds a type number and a pid on one line, and the holder counts only if the live
// process under that pid fits the type. Real sleep processes under chosen names stand in for the
// holders. The tests share process-wide state such as the published segments, so each sets up its
// own world first.
const std::string kPidFile = mdworld::kInst + "/tmp/mirror.pid";

// A sleeping process whose command line names `program` (by a symlink to sleep).
struct Named {
    explicit Named(const std::string& program)
        : path("/tmp/bin-" + program + "/" + program),
          proc((link(), std::vector<std::string>{path, "600"})) {
        // Until exec has taken place the command line is not yet the new program's, and a check by
        // name would judge the wrong one.
        EXPECT_TRUE(testwait::eventually([&] {
            return testfile::read_file("/proc/" + std::to_string(proc.pid()) + "/cmdline")
                .starts_with(path);
        }));
    }
    void link() const {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // create_symlink fails if the name exists, for instance from an earlier run.
        std::filesystem::remove(path);
        std::filesystem::create_symlink("/bin/sleep", path);
    }
    // Must stay declared before proc: members are initialised in declaration order, and proc's
    // initialiser reads path.
    std::string path;
    testproc::Spawned proc;
};

TEST(MdadmnPid, WriteDeleteAndHolders) {
    mdworld::make_world();
    char* path = nullptr;
    ASSERT_TRUE(JupGetMirrorPidFile(&path));
    EXPECT_EQ(path, kPidFile);
    // The path is handed over as allocated memory that the caller frees.
    free(path);

    ASSERT_TRUE(DmWritePid(MDADMN_MODULE_AGENT));
    EXPECT_EQ(testfile::read_file(kPidFile), "1 " + std::to_string(getpid()) + "\n");
    int pid = 0, type = 0;
    EXPECT_FALSE(JupIsProcessRun(&pid, &type));  // its own pid
    // A negative answer also resets both outputs to -1, so no stale pid or type is left to the
    // caller.
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(type, -1);
    ASSERT_TRUE(DmDeletePid());
    EXPECT_FALSE(std::filesystem::exists(kPidFile));
    EXPECT_FALSE(DmDeletePid());
    EXPECT_FALSE(JupIsProcessRun(&pid, &type));  // no file

    Named agent("moxmdagent"), hdinit("moxhdinit"), shell("sh");
    testproc::Spawned gone({"/bin/true"});
    const pid_t dead = gone.pid();
    // Waiting reaps the child, so its pid now names no process, not even a zombie.
    gone.wait();
    const std::string a = std::to_string(agent.proc.pid());
    // Type 1 needs the moxmdagent name and type 2 moxhdinit; a live process under the wrong name
    // or type is no holder. A line with one number and an empty file are refused as well.
    const struct {
        std::string text;
        bool running;
        int type;
    } cases[] = {
        {"1 " + a + "\n", true, 1},
        {"2 " + std::to_string(hdinit.proc.pid()) + "\n", true, 2},
        {"2 " + a + "\n", false, -1},  // an agent is no init command
        {"1 " + std::to_string(shell.proc.pid()) + "\n", false, -1},
        {"1 " + std::to_string(dead) + "\n", false, -1},
        {"1 1\n", false, -1},
        {a + "\n", false, -1},
        {"", false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testfile::write_file(kPidFile, c.text);
        EXPECT_EQ(JupIsProcessRun(&pid, &type), c.running ? TRUE : FALSE);
        EXPECT_EQ(type, c.type);
    }

    // An agent counts as running for the commands only once its status says so.
    testfile::write_file(kPidFile, "1 " + a + "\n");
    mdsegments::publish_mirrors({{.alias = "md1", .nmppath = "/dev/NMP1"}});
    int code = 0;
    // The pid file names a live agent throughout, so only the status changes the answer. Ending
    // with 0 shows that a status of 2 seen earlier is not remembered.
    for (const int status : {1, 2, 0}) {
        ASSERT_TRUE(TarvosSetShmAgentStatus(status, &code));
        EXPECT_EQ(DmIsProcessRun(&pid, &type), status == 2 ? TRUE : FALSE) << status;
        int read = -1;
        EXPECT_TRUE(JupGetAgentStatus(&read, &code));
        EXPECT_EQ(read, status);
    }
    std::filesystem::remove(kPidFile);
}

}  // namespace

namespace {

TEST(MdadmnOpen, StartOnceLogAndStop) {
    mdworld::make_world();
    mdworld::use_conf(mdworld::conf());
    testlogsink::LogSink sink(mdworld::kInst);
    ASSERT_TRUE(sink.ok());
    int code = 0;
    EXPECT_FALSE(DmStart(0, &code));
    EXPECT_EQ(code, MDADMN_ERR_OPEN);
    ASSERT_TRUE(DmStart(MDFUNC_MODULE_MDADMN, &code));
    EXPECT_EQ(code, MDADMN_OK);
    // A second start succeeds without initialising again; the count of exactly one success line
    // below proves it.
    ASSERT_TRUE(DmStart(MDFUNC_MODULE_MDADMN, &code));
    const std::string long_arg(40, 'a');
    char* argv[] = {const_cast<char*>("prog"), const_cast<char*>("-x"),
                    const_cast<char*>(long_arg.c_str()), nullptr};
    // The result is 3, the number of entries before the null, although 2 is passed. The
    // 40-character argument is logged as its first 32 characters and " ...".
    EXPECT_EQ(JupArgLogWirte(argv, 2), 3);
    EXPECT_TRUE(testwait::eventually([&] {
        return sink.count("module 2 call JupInitialize success!") == 1 &&
               sink.count("m_bJupInitial = <1>") == 1 && sink.count("arg1 : <-x>") == 1 &&
               sink.count("arg2 : <" + std::string(32, 'a') + " ...>") == 1;
    })) << testing::PrintToString(sink.lines());
    EXPECT_TRUE(DmStop(&code));
    EXPECT_EQ(code, MDADMN_OK);
    EXPECT_FALSE(DmStop(&code));  // closed already
    EXPECT_EQ(code, MDADMN_ERR_CLOSE);
}

}  // namespace

namespace {

TEST(MdadmnQuery, AgentPortAndClients) {
    mdworld::make_world();
    mdworld::use_conf(
        "<?xml version=\"1.0\" encoding=\"ASCII\"?>\n<root><cluster><name>c</name></cluster>"
        "<server name=\"s1\"><device id=\"0\"><info>198.18.0.1/24</info></device>"
        "<device id=\"1\"><info>2001:db8::1</info></device>"
        "<device id=\"100\"><info>/dev/ttyS0</info></device></server>"
        "<server name=\"s2\"><device id=\"0\"><info>198.18.0.2</info></device></server>"
        "</root>\n");
    int code = 0;
    // Segments published by an earlier test in the same process would make the first query
    // succeed.
    TarvosUnload(&code);
    int port = 0;
    LPAGENT_ENABLE_IP_LIST list = nullptr;
    EXPECT_FALSE(JupGetAgtPort(&port, &list, &code));  // no segments yet
    EXPECT_EQ(code, MDADMN_ERR_AGENT_PORT);
    EXPECT_EQ(list, nullptr);

    mdsegments::publish_mirrors({{.alias = "md1", .nmppath = "/dev/NMP1"}});
    ASSERT_TRUE(JupGetAgtPort(&port, &list, &code));
    // The configuration above names no port, yet this one is reported.
    EXPECT_EQ(port, 29031);
    ASSERT_NE(list, nullptr);
    // Two addresses of s1 and one of s2, in the order of the configuration; the serial device with
    // id 100 is left out. A "/24" suffix does not keep an address from being taken.
    ASSERT_EQ(list->ipCount, 3);
    EXPECT_EQ(list->pgNetInfo[0].ipversion, 4);
    EXPECT_EQ(list->pgNetInfo[1].ipversion, 6);
    EXPECT_EQ(list->pgNetInfo[2].ip_address[3], 2);
    // The list with its entries is released by this one call.
    free(list);
}

}  // namespace
