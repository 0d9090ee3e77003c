// The library's frame: the log handle by module number, the module table, the log
// settings with their size query and fallbacks, the counted configuration contexts, and
// the 64-bit byte order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mdfunc.h"
#include "mdfunc_world.h"
#include "moxxml.h"
#include "testlogsink.h"
#include "testproc.h"

using namespace mdworld;

namespace {

// Each test starts from unchanged policies and the default configuration. The closing call's
// result is ignored, because many tests have closed the handle themselves or never opened one.
class FrameTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { make_world(); }
    void SetUp() override {
        reset_policies();
        use_conf(conf());
    }
    void TearDown() override { TarvosTerminate(); }
};

TEST_F(FrameTest, InvalidModulesOpenNoHandle) {
    testlogsink::LogSink sink(kInst);
    ASSERT_TRUE(sink.ok());
    // Numbers on both sides of the valid range, 0 and 22, a negative one, and 4, a gap inside the
    // range.
    for (int module : {0, 4, 22, -1}) {
        SCOPED_TRACE(module);
        EXPECT_EQ(TarvosInitialize(module), FALSE);
        EXPECT_EQ(TarvosTerminate(), FALSE);  // nothing was opened
        int code = 0;
        char* type = nullptr;
        EXPECT_EQ(TarvosGetModuleType(module, &type, &code), FALSE);
        EXPECT_EQ(code, MDFUNC_ERR_PARAM);
        // On failure the pointer stays null, so the caller has nothing to free.
        EXPECT_EQ(type, nullptr);
    }
}

TEST_F(FrameTest, HandleOpensOnceAndClosesOnce) {
    testlogsink::LogSink sink(kInst);
    ASSERT_TRUE(sink.ok());
    EXPECT_EQ(TarvosTerminate(), FALSE);
    // The level has to be in the configuration before the handle is opened; the lines expected
    // below depend on it.
    use_conf(conf("<mdfunc><log><level>8</level></log></mdfunc>"));
    ASSERT_EQ(TarvosInitialize(MDFUNC_MODULE_MDAGENT), TRUE);
    // A second initialisation replaces the handle: one close answers TRUE, the next FALSE.
    ASSERT_EQ(TarvosInitialize(MDFUNC_MODULE_MDFUNC), TRUE);
    EXPECT_TRUE(sink.wait_line("===Function module initialize =Version<3.3>"));
    // Lines of the library name the source area and the operation (as the log cuts them).
    int code = 0;
    // Called only because it writes a line to the log. The null output pointer is accepted here
    // and the flag is logged all the same.
    TarvosGetDiffRvy(nullptr, &code);
    EXPECT_TRUE(sink.wait_line("===exit=== diffrecovery flag <1>"));
    for (const std::string& line : sink.lines()) {
        if (line.find("diffrecovery flag") != std::string::npos) {
            // The log keeps ten characters of the source area and fifteen of the operation, so
            // TarvosGetDiffRvy, sixteen characters long, loses its last letter. The wait above has
            // made sure that at least one such line exists.
            EXPECT_NE(line.find("pg_func_co"), std::string::npos) << line;
            EXPECT_NE(line.find("TarvosGetDiffRv"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(TarvosTerminate(), TRUE);
    EXPECT_EQ(TarvosTerminate(), FALSE);
}

// The numbers have gaps, so the table can't be read as a plain run from 1 to 21. Each name is
// returned in memory of its own that the caller releases with free.
TEST_F(FrameTest, ModuleTypes) {
    struct Case {
        int module;
        const char* type;
    } cases[] = {{1, "mdagent"}, {2, "mdadmn"}, {3, "mdfunc"}, {5, "md"},      {6, "mdw"},
                 {7, "mdnw"},    {12, "hd"},    {13, "hdw"},   {18, "hdchng"}, {21, "mdperf"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        char* type = nullptr;
        int code = 0;
        ASSERT_EQ(TarvosGetModuleType(c.module, &type, &code), TRUE);
        EXPECT_EQ(code, MDFUNC_OK);
        EXPECT_STREQ(type, c.type);
        free(type);
    }
    // The file-system-check logs need no configuration: none is there now.
    std::filesystem::remove(kInst + "/etc/mox.conf");
    for (auto [module, type_name] : {std::pair{19, "hd_fsck"}, std::pair{20, "md_fsck"}}) {
        char* type = nullptr;
        int code = 0;
        ASSERT_EQ(TarvosGetModuleType(module, &type, &code), TRUE);
        EXPECT_STREQ(type, type_name);
        free(type);
    }
    char* type = nullptr;
    int code = 0;
    // Module 1 was answered a moment ago. Without a configuration it fails, which shows that the
    // two numbers before it really take another path. The next test's SetUp writes the file again.
    EXPECT_EQ(TarvosGetModuleType(1, &type, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_CONFIG);
}

// The usual two steps: a call with a null buffer fails with the size code and reports the bytes
// needed, then the call with that much room succeeds.
TEST_F(FrameTest, LogSettingsSizeQueryAndFallbacks) {
    uint32_t size = 0;
    int code = 0;
    EXPECT_EQ(TarvosGetLogConf(MDFUNC_MODULE_MDADMN, nullptr, &size, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_SIZE);
    // The record and one byte, the terminator of an empty log path.
    ASSERT_EQ(size, sizeof(PG_LOG_CONF) + 1);

    cut_from_policy("mdadmn.pol", "<log><level>4</level><size>2000000</size></log>");
    // The filler makes a field that was never written stand out, where a zeroed buffer could hide
    // it.
    std::vector<unsigned char> buffer(size, 0xAA);
    auto* conf_rec = reinterpret_cast<PG_LOG_CONF*>(buffer.data());
    ASSERT_EQ(TarvosGetLogConf(MDFUNC_MODULE_MDADMN, conf_rec, &size, &code), TRUE);
    EXPECT_EQ(code, MDFUNC_OK);
    EXPECT_EQ(conf_rec->level, 4);
    // With the log section cut from the policy, the size is the library's own fallback, not the
    // 2000000 that stood there.
    EXPECT_EQ(conf_rec->size, 10000000);
    EXPECT_STREQ(conf_rec->logpath, "");
    // The path lies in the caller's buffer right behind the record. It lives as long as that
    // buffer, and a copy of the record alone would still point into the old one.
    EXPECT_EQ(conf_rec->logpath, reinterpret_cast<char*>(conf_rec + 1));

    // The configuration's values win over the fallbacks.
    use_conf(conf("<mdadmn><log><level>8</level><size>5000</size></log></mdadmn>"));
    ASSERT_EQ(TarvosGetLogConf(MDFUNC_MODULE_MDADMN, conf_rec, &size, &code), TRUE);
    EXPECT_EQ(conf_rec->level, 8);
    EXPECT_EQ(conf_rec->size, 5000);
    EXPECT_EQ(TarvosGetLogConf(22, conf_rec, &size, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_PARAM);
}

TEST_F(FrameTest, FailedContextLeavesNothingLoaded) {
    // The first policy can be loaded and the second can't, so the failure comes when part of the
    // work is done and has to be undone.
    const char* policies[] = {"mdagent", "no-such-policy"};
    int code = 0;
    EXPECT_EQ(TarvosInitConfig2(policies, 2, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_CONTEXT);
    int32_t port = 0;
    int size = sizeof port;
    // The reader answers "not initialised", so the context opened for the first policy is closed
    // again.
    EXPECT_EQ(xmllib_get_value("/root/mdagent/port", MOXXML_VALUE_INT, &port, &size),
              MOX_XMLERR_NOT_INIT);

    // Nested contexts: the inner close leaves the outer one usable.
    ASSERT_EQ(TarvosInitConfig("mdagent", &code), TRUE);
    int timeout = 0;
    // This call opens and closes a context inside the one opened above. If its close were not
    // counted, the read that follows would already find nothing loaded.
    EXPECT_EQ(TarvosGetClientTimeout(&timeout, &code), TRUE);
    EXPECT_EQ(xmllib_get_value("/root/mdagent/port", MOXXML_VALUE_INT, &port, &size),
              MOX_XMLERR_SUCCESS);
    EXPECT_EQ(TarvosTerminateConfig("mdagent", &code), TRUE);
    EXPECT_EQ(code, MDFUNC_OK);
    EXPECT_EQ(xmllib_get_value("/root/mdagent/port", MOXXML_VALUE_INT, &port, &size),
              MOX_XMLERR_NOT_INIT);
}

TEST_F(FrameTest, ByteOrderOf64BitValues) {
    const uint64_t host = 0x0102030405060708ULL;
    const uint64_t net = htonll(host);
    unsigned char bytes[8];
    std::memcpy(bytes, &net, sizeof bytes);
    // The bytes are looked at in memory order, so the check holds on any host: the most
    // significant byte, 1, comes first.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], i + 1) << i;
    EXPECT_EQ(ntohll(net), host);
}

// The probe that later tests drive the library with: one operation, its outputs, result and
// code; a bad call prints the usage.
TEST_F(FrameTest, ProbeCallsOneOperation) {
    const char* build = std::getenv("MOX_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    const std::string probe = std::string(build) + "/test-bin/mdfunc-probe";
    use_conf(conf("", "<mddriver><port>1023</port></mddriver>"));
    testproc::Output o = testproc::run_output({probe, "TarvosGetAgentConf"});
    EXPECT_EQ(o.exit, 0);
    EXPECT_NE(o.out.find("servertimeout=5\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("result=1 code=0x300000\n"), std::string::npos) << o.out;
    o = testproc::run_output({probe, "TarvosGetDriverNmpConf", "md1"});
    EXPECT_NE(o.out.find("result=0 code=0x310004\n"), std::string::npos) << o.out;
    // A missing argument ends the probe with status 2, apart from an operation that ran and
    // failed, which shows as result=0.
    EXPECT_EQ(testproc::run_output({probe, "TarvosGetDriverNmpConf"}).exit, 2);
}

}  // namespace
