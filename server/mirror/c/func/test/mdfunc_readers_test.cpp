// The configuration readers over one table of configurations: the built-in fallbacks, the
// range checks, the size negotiation and which keys are read at all; then the registry's
// file-system-check interval.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mdfunc.h"
#include "mdfunc_world.h"
#include "moxreg.h"

using namespace mdworld;

namespace {

// One literal piece of text to strike from a policy file before a case runs. Taking the key out of
// the policy as well leaves the reader with neither a configured nor a policy value, so its own
// handling of a missing key shows.
struct Cut {
    const char* policy;
    const char* text;
};

// One row of the table: the XML fragments to splice into the configuration, the policy cuts, and
// the assertions to run once both are in place. The rows are aggregates filled by position, so
// cluster stands last with a default and only the heartbeat rows have to name it.
struct ReaderCase {
    const char* name;
    std::string extra;      // inside <root>
    std::string md1;        // inside md1's <parameters>
    std::vector<Cut> cuts;  // keys missing from the policies too
    std::function<void()> check;
    std::string cluster = "";  // inside <cluster>
};

// Reads md1's driver settings and checks the outcome on the way. The struct starts zeroed, so a
// field the reader leaves alone shows as 0. The code is compared only on success; a caller that
// expects FALSE gets no check of the reason. EXPECT is used because gtest's ASSERT macros need a
// function returning void.
PG_DRIVER_NMP_CONF driver_nmp(BOOL expect, int* code_out = nullptr) {
    PG_DRIVER_NMP_CONF c{};
    int code = 0;
    EXPECT_EQ(TarvosGetDriverNmpConf("md1", &c, &code), expect);
    if (expect) {
        EXPECT_EQ(code, MDFUNC_OK);
    }
    if (code_out) *code_out = code;
    return c;
}

// Runs the two-call protocol: a null buffer yields FALSE, MDFUNC_ERR_SIZE and the byte count, then
// a buffer of that size is filled. The size query has to behave this way even in cases whose
// second call fails, so bad or missing keys may not surface there. The returned vector owns the
// struct; keep it alive while using a pointer cast from its data.
std::vector<unsigned char> driver_conf(BOOL expect, int expect_code) {
    uint32_t size = 0;
    int code = 0;
    EXPECT_EQ(TarvosGetDriverConf(nullptr, &size, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_SIZE);
    std::vector<unsigned char> buffer(size, 0);
    EXPECT_EQ(TarvosGetDriverConf(reinterpret_cast<PG_DRIVER_CONF*>(buffer.data()), &size, &code),
              expect);
    EXPECT_EQ(code, expect_code);
    return buffer;
}

std::string mddriver(const std::string& inner) {
    return "<mddriver>" + inner + "</mddriver>";
}
std::string agent(const std::string& inner) {
    return "<mdagent>" + inner + "</mdagent>";
}
// Always writes all three ports, so a case that tests one bad port must supply valid numbers for
// the other two.
std::string ports(int port, int hb, int ack2) {
    return "<mddriver><port>" + std::to_string(port) + "</port><hbport>" + std::to_string(hb) +
           "</hbport><ack2port>" + std::to_string(ack2) + "</ack2port></mddriver>";
}

// Builds the rows only; the check lambdas run later, after this function has returned. They must
// therefore capture by value, since a reference to a local or loop variable would dangle by then.
std::vector<ReaderCase> cases() {
    std::vector<ReaderCase> out;
    out.push_back({"driver size query counts the path", "", "", {}, [] {
                       uint32_t size = 0;
                       int code = 0;
                       EXPECT_EQ(TarvosGetDriverConf(nullptr, &size, &code), FALSE);
                       EXPECT_EQ(code, MDFUNC_ERR_SIZE);
                       // The path travels in the same buffer as the struct: 18 characters plus the
                       // terminator, so 19 bytes beyond sizeof(PG_DRIVER_CONF).
                       EXPECT_EQ(size, sizeof(PG_DRIVER_CONF) + strlen("drivers/mirkern.ko") + 1);
                       auto buf = driver_conf(TRUE, MDFUNC_OK);
                       auto* c = reinterpret_cast<PG_DRIVER_CONF*>(buf.data());
                       EXPECT_STREQ(c->driverpath, "drivers/mirkern.ko");
                       EXPECT_EQ(c->disk_error_action_cp, DISK_ERROR_ACTION_RESET);
                       EXPECT_EQ(c->driver_adj.queue_limits_method, 1);
                   }});
    // The word differs from the accepted RESET in case alone, so the match is case-sensitive, and
    // an unknown word fails the whole read instead of falling back to a default.
    out.push_back({"lower-case I/O error action fails",
                   mddriver("<ioerror><cp><action>reset</action></cp></ioerror>"),
                   "",
                   {},
                   [] { driver_conf(FALSE, MDFUNC_ERR_CONFIG); }});
    out.push_back(
        {"I/O error words",
         mddriver(
             "<ioerror><cp><action>PANIC</action></cp><dp><action>NONE</action></dp></ioerror>"),
         "",
         {},
         [] {
             auto buf = driver_conf(TRUE, MDFUNC_OK);
             auto* c = reinterpret_cast<PG_DRIVER_CONF*>(buf.data());
             EXPECT_EQ(c->disk_error_action_cp, DISK_ERROR_ACTION_PANIC);
             EXPECT_EQ(c->disk_error_action_dp, DISK_ERROR_ACTION_NONE);
         }});
    // The policy text being cut also holds 100, so the number alone would not tell policy from
    // fallback; only with the key gone does 100 have to come from the reader itself. The call
    // still reports TRUE and MDFUNC_OK.
    out.push_back({"missing bitmap write time-out gives 100",
                   mddriver("<maxcache>7</maxcache>"),
                   "",
                   {{"mddriver.pol", "<bpchkinterval>100</bpchkinterval>"}},
                   [] {
                       auto buf = driver_conf(TRUE, MDFUNC_OK);
                       auto* c = reinterpret_cast<PG_DRIVER_CONF*>(buf.data());
                       EXPECT_EQ(c->mirkern_remote_bitmap_write_timeout, 100);
                       EXPECT_EQ(c->mirkern_max_cache_number, 7);  // read on after the fallback
                   }});
    // Counterpart to the bitmap time-out: this key has no fallback, so its absence ends the read
    // with FALSE.
    out.push_back({"missing required driver key fails with not-found",
                   "",
                   "",
                   {{"mddriver.pol", "<major>218</major>"}},
                   [] { driver_conf(FALSE, MDFUNC_ERR_NOT_FOUND); }});
    // A configured but unusable value is replaced silently, with TRUE and MDFUNC_OK. The next case
    // gets the same 5 from a missing key but with FALSE, so only the return value and the code
    // tell the two apart.
    out.push_back({"server time-out 0 gives 5 with TRUE",
                   agent("<servertimeout>0</servertimeout><reqdealtime>30</reqdealtime>"),
                   "",
                   {},
                   [] {
                       PG_AGENT_CONF a{};
                       int code = 0;
                       EXPECT_EQ(TarvosGetAgentConf(&a, &code), TRUE);
                       EXPECT_EQ(code, MDFUNC_OK);
                       EXPECT_EQ(a.serverTimeout, 5);
                       EXPECT_EQ(a.reqDealTime, 30);
                   }});
    out.push_back({"missing server time-out: 5, FALSE, the others still read",
                   agent("<reqdealtime>30</reqdealtime><ratiointerval>7</ratiointerval>"),
                   "",
                   {{"mdagent.pol", "<servertimeout>5</servertimeout>"}},
                   [] {
                       // FALSE does not mean an empty struct here. The reader notes the missing
                       // time-out, stores 5 and carries on, so 30 and 7 from the configuration
                       // still arrive. Returning early on the first error would break this.
                       PG_AGENT_CONF a{};
                       int code = 0;
                       EXPECT_EQ(TarvosGetAgentConf(&a, &code), FALSE);
                       EXPECT_EQ(code, MDFUNC_ERR_AGENT_SRVTIMEOUT);
                       EXPECT_EQ(a.serverTimeout, 5);
                       EXPECT_EQ(a.reqDealTime, 30);
                       EXPECT_EQ(a.ratioInterval, 7);
                   }});
    // Makes a row for a reader that yields a single integer from one mdagent key. The name is kept
    // as a bare pointer, so pass string literals or other text that outlives the table.
    auto int_reader = [](const char* name, const char* key, int configured, int expect,
                         BOOL (*reader)(int*, int*)) {
        return ReaderCase{
            name,
            agent(std::string("<") + key + ">" + std::to_string(configured) + "</" + key + ">"),
            "",
            {},
            [=] {
                // Starting at -1, which no row expects back, exposes a reader that returns TRUE
                // without storing anything.
                int value = -1, code = 0;
                EXPECT_EQ(reader(&value, &code), TRUE);
                EXPECT_EQ(value, expect);
            }};
    };
    // An out-of-range value is replaced by the default, not clamped: 26 becomes 10, where clamping
    // would give 25. The next two rows show that 25 itself is accepted and that a negative number
    // also gives 10.
    out.push_back(
        int_reader("status time-out 26 gives 10", "proctimeout", 26, 10, TarvosGetProcTimeout));
    out.push_back(
        int_reader("status time-out 25 stays", "proctimeout", 25, 25, TarvosGetProcTimeout));
    out.push_back(
        int_reader("status time-out -1 gives 10", "proctimeout", -1, 10, TarvosGetProcTimeout));
    out.push_back(int_reader("start time-out 9 gives 10", "starttimeout", 9, 10,
                             TarvosGetAgentStartTimeOutConf));
    // Too large gives 10 just as too small does, so this is again the default and not the nearest
    // bound, which would be 600. The rows for 9, 601 and 600 pin the upper edge exactly and show
    // that 9 lies below the range.
    out.push_back(int_reader("start time-out 601 gives 10", "starttimeout", 601, 10,
                             TarvosGetAgentStartTimeOutConf));
    out.push_back(int_reader("start time-out 600 stays", "starttimeout", 600, 600,
                             TarvosGetAgentStartTimeOutConf));
    out.push_back(
        int_reader("difference option 5 gives 1", "diffoption", 5, 1, TarvosGetRecoveryDiffOption));
    // With the key gone from the policy too, the default 10 is still stored but the call returns
    // FALSE. A caller may use the value, yet must not take FALSE to mean that the output was left
    // untouched.
    out.push_back({"missing status time-out: 10 with FALSE",
                   "",
                   "",
                   {{"mdagent.pol", "<proctimeout>10</proctimeout>"}},
                   [] {
                       int value = -1, code = 0;
                       EXPECT_EQ(TarvosGetProcTimeout(&value, &code), FALSE);
                       EXPECT_EQ(code, MDFUNC_ERR_NOT_FOUND);
                       EXPECT_EQ(value, 10);
                   }});
    // Only the bad option is replaced; the valid standby option beside it keeps its configured 1,
    // and the call still succeeds.
    out.push_back({"both-down option 2 gives 0",
                   agent("<bothdownoption>2</bothdownoption><standbyoption>1</standbyoption>"),
                   "",
                   {},
                   [] {
                       int both = -1, standby = -1, code = 0;
                       EXPECT_EQ(TarvosGetUlvaneConf(&both, &standby, &code), TRUE);
                       EXPECT_EQ(both, 0);
                       EXPECT_EQ(standby, 1);
                   }});
    // The three inputs single out rounding up. 1 ms must give 1 second, where truncation or
    // rounding to nearest gives 0; 1500 must give 2, where truncation gives 1; and 2000 must stay
    // 2, which rules out simply adding one second after the division.
    for (auto [ms, seconds] : {std::pair{1500, 2}, std::pair{2000, 2}, std::pair{1, 1}}) {
        out.push_back({"heartbeat milliseconds round up",
                       "",
                       "",
                       {},
                       [ms = ms, seconds = seconds] {
                           // The names are copied through init-captures because structured
                           // bindings cannot be captured directly before C++20. The milliseconds
                           // are streamed into the messages since the three rows share one name.
                           PG_HD_CONFIG hb{};
                           int code = 0;
                           EXPECT_EQ(TarvosGetHdDiskHBConf(&hb, &code), TRUE) << ms;
                           EXPECT_EQ(hb.timeout, seconds) << ms;
                           EXPECT_EQ(hb.interval, seconds) << ms;
                           EXPECT_EQ(hb.wait, 10);
                       },
                       "<heartbeat><timeout>" + std::to_string(ms) + "</timeout><interval>" +
                           std::to_string(ms) + "</interval></heartbeat>"});
    }
    // An empty name is rejected as a bad parameter before it counts as an unknown monitor, which
    // would give MDFUNC_ERR_NOT_FOUND as in the next case. The output pointer stays null, so there
    // is nothing to free.
    out.push_back({"monitor object of an unnamed monitor", "", "", {}, [] {
                       char* alias = nullptr;
                       int code = 0;
                       EXPECT_EQ(TarvosGetNMPAliasFromMDW("", &alias, &code), FALSE);
                       EXPECT_EQ(code, MDFUNC_ERR_PARAM);
                       EXPECT_EQ(alias, nullptr);
                   }});
    out.push_back({"monitor object",
                   "<monitor><mdw "
                   "name=\"mdw1\"><parameters><object>md1</object></parameters></mdw></monitor>",
                   "",
                   {},
                   [] {
                       char* alias = nullptr;
                       int code = 0;
                       // On success the caller owns the string and releases it with free(). ASSERT
                       // leaves the lambda on failure, so a null alias is neither compared nor
                       // freed.
                       ASSERT_EQ(TarvosGetNMPAliasFromMDW("mdw1", &alias, &code), TRUE);
                       EXPECT_STREQ(alias, "md1");
                       free(alias);
                       EXPECT_EQ(TarvosGetNMPAliasFromMDW("mdw2", &alias, &code), FALSE);
                       EXPECT_EQ(code, MDFUNC_ERR_NOT_FOUND);
                   }});
    out.push_back({"performance settings", "", "", {}, [] {
                       NMP_PERF_CONF p{};
                       int code = 0;
                       EXPECT_EQ(TarvosGetConfPerfInfo(&p, &code), TRUE);
                       EXPECT_STREQ(p.path, "bin/moxmdperf");
                       EXPECT_EQ(p.collect_interval, 60u);
                       EXPECT_EQ(p.retry_interval, 1);
                   }});

    // Per-mirror driver settings.
    for (auto [port, hb, ack2, ok] :
         {std::tuple{1024, 1024, 1024, true}, std::tuple{65534, 65534, 65534, true},
          std::tuple{1023, 2000, 2001, false}, std::tuple{65535, 2000, 2001, false},
          std::tuple{2000, 1023, 2001, false}, std::tuple{2000, 65535, 2001, false},
          std::tuple{2000, 2001, 1023, false}, std::tuple{2000, 2001, 65535, false}}) {
        // The failing rows put one port at a time just outside the range, at 1023 or 65535, with
        // the other two valid, so each port is shown to be checked at both ends. The passing rows
        // use one number for all three, so equal ports are not refused. A bad port fails the read;
        // no default is substituted.
        out.push_back({"ports 1024 to 65534",
                       "",
                       ports(port, hb, ack2),
                       {},
                       [port = port, hb = hb, ack2 = ack2, ok = ok] {
                           SCOPED_TRACE(std::to_string(port) + "/" + std::to_string(hb) + "/" +
                                        std::to_string(ack2));
                           const auto c = driver_nmp(ok ? TRUE : FALSE);
                           if (ok) {
                               EXPECT_EQ(c.port, port);
                               EXPECT_EQ(c.hb_port, hb);
                               EXPECT_EQ(c.ack2port, ack2);
                               EXPECT_STREQ(c.mdalias, "md1");
                           }
                       }});
    }
    // The replacement value lies well below the limit: 1000000 drops to 65535, while 999999, one
    // less, is kept. Clamping to the maximum would fail the first row.
    for (auto [queue, expect] : {std::pair{1000000u, 65535u}, std::pair{999999u, 999999u}}) {
        out.push_back(
            {"send queue size above 999999 gives 65535",
             "",
             "<mddriver><sendqueuesize>" + std::to_string(queue) + "</sendqueuesize></mddriver>",
             {},
             [expect = expect] { EXPECT_EQ(driver_nmp(TRUE).send_queue_size, expect); }});
    }
    // A limit that cannot be read as a number proves it is not read at all.
    out.push_back({"band-limit mode 2 gives 0 without reading the limit",
                   "",
                   "<mddriver><bandlimit><mode>2</mode><limit>many</limit></bandlimit></mddriver>",
                   {},
                   [] {
                       // Expecting TRUE here matters as much as the zeros, because driver_nmp then
                       // also demands MDFUNC_OK, which an attempt to parse the limit would spoil.
                       const auto c = driver_nmp(TRUE);
                       EXPECT_EQ(c.band_limit_mode, 0);
                       EXPECT_EQ(c.band_limit, 0);
                   }});
    out.push_back({"band limit read in mode 1",
                   "",
                   "<mddriver><bandlimit><mode>1</mode><limit>5000</limit></bandlimit><ssd><dp>1</"
                   "dp></ssd></mddriver>",
                   {},
                   [] {
                       // Besides the limit, this shows that the two ssd settings are read
                       // independently: dp is configured as 1, while cp is not configured and
                       // comes back 0.
                       const auto c = driver_nmp(TRUE);
                       EXPECT_EQ(c.band_limit, 5000);
                       EXPECT_EQ(c.ssd_dp, 1);
                       EXPECT_EQ(c.ssd_cp, 0);
                   }});
    // Unlike a port out of range, a limit out of range does not fail the read; 1000000 turns into
    // 0 and the call returns TRUE.
    out.push_back(
        {"band limit out of range gives 0",
         "",
         "<mddriver><bandlimit><mode>1</mode><limit>1000000</limit></bandlimit></mddriver>",
         {},
         [] { EXPECT_EQ(driver_nmp(TRUE).band_limit, 0); }});
    // Calls the reader directly because driver_nmp is fixed to md1.
    out.push_back({"unknown mirror", "", "", {}, [] {
                       PG_DRIVER_NMP_CONF c{};
                       int code = 0;
                       EXPECT_EQ(TarvosGetDriverNmpConf("md9", &c, &code), FALSE);
                       EXPECT_EQ(code, MDFUNC_ERR_ALIAS_UNKNOWN);
                   }});

    // Activation and deactivation settings.
    out.push_back(
        {"activation size query without integers",
         "",
         "<mount><path>/bin/mnt</path><timeout>bad</timeout></mount>",
         {},
         [] {
             uint32_t size = 0;
             int code = 0;
             EXPECT_EQ(TarvosGetActiveTimeoutValue("md1", nullptr, &size, &code), FALSE);
             EXPECT_EQ(code, MDFUNC_ERR_SIZE);
             // The buffer holds the struct followed by its texts: 8 + 10 + 2 + 10 + 10 = 40
             // characters and 6 terminators, 46 bytes in all. The configured /bin/mnt is what
             // counts, so the size depends on the configuration and must be queried again after a
             // change.
             const size_t texts = strlen("/bin/mnt") + strlen("/sbin/fsck") + strlen("-y") +
                                  strlen("reiserfsck") + strlen("xfs_repair") + 6;
             EXPECT_EQ(size, sizeof(PG_ACTIVE_TIME) + texts);
             // With room, the unreadable integer now fails the reader.
             std::vector<unsigned char> buf(size);
             EXPECT_EQ(TarvosGetActiveTimeoutValue(
                           "md1", reinterpret_cast<PG_ACTIVE_TIME*>(buf.data()), &size, &code),
                       FALSE);
             EXPECT_EQ(code, MDFUNC_ERR_CONFIG);
         }});
    out.push_back({"missing reiserfs path gives reiserfsck",
                   "",
                   "<fsck><fixopt>3</fixopt></fsck>",
                   {{"md.pol", "<reiserfs>reiserfsck</reiserfs>"}},
                   [] {
                       uint32_t size = 0;
                       int code = 0;
                       // The result is ignored because only the size matters. That size already
                       // has to include the fallback path, or the second call would not have room
                       // for it.
                       TarvosGetActiveTimeoutValue("md1", nullptr, &size, &code);
                       std::vector<unsigned char> buf(size);
                       auto* a = reinterpret_cast<PG_ACTIVE_TIME*>(buf.data());
                       ASSERT_EQ(TarvosGetActiveTimeoutValue("md1", a, &size, &code), TRUE);
                       EXPECT_EQ(code, MDFUNC_OK);
                       EXPECT_STREQ(a->rfsckPath, "reiserfsck");
                       EXPECT_STREQ(a->mountPath, "/bin/mount");
                       EXPECT_STREQ(a->xfsRepairOption, "");
                       EXPECT_EQ(a->fixopt, 3);
                       EXPECT_EQ(a->fsckTimeout, 7200);
                   }});
    // Uses the same size-then-fill protocol as activation. The configured action comes back as
    // written, in lower case, with no conversion to upper case.
    out.push_back({"deactivation settings", "", "<umount><action>none</action></umount>", {}, [] {
                       uint32_t size = 0;
                       int code = 0;
                       EXPECT_EQ(TarvosGetDeactiveTimeoutValue("md1", nullptr, &size, &code),
                                 FALSE);
                       std::vector<unsigned char> buf(size);
                       auto* d = reinterpret_cast<PG_DEACTIVE_TIME*>(buf.data());
                       ASSERT_EQ(TarvosGetDeactiveTimeoutValue("md1", d, &size, &code), TRUE);
                       EXPECT_STREQ(d->umountAction, "none");
                       EXPECT_STREQ(d->relPath, "bin/moxrelpath");
                       EXPECT_EQ(d->umountInterval, 5);
                   }});
    // The cuts match literal text, so the line break and indentation between retry and wait must
    // be the same as in md.pol. If that layout changes, this row has to change with it.
    out.push_back({"holder check without keys keeps its presets",
                   "",
                   "",
                   {{"md.pol", "<check>1</check>"},
                    {"md.pol", "<retry>3</retry>\n          <wait>1</wait>"},
                    {"md.pol", "<max>2</max>"}},
                   [] {
                       PG_NMP_HOLDERS_CONF h{};
                       int code = 0;
                       // Missing keys are no error for this reader: it returns TRUE and MDFUNC_OK,
                       // unlike the status time-out reader, which returns FALSE when its key is
                       // absent.
                       EXPECT_EQ(TarvosGetConfCheckNmpHolders("md1", &h, &code), TRUE);
                       EXPECT_EQ(code, MDFUNC_OK);
                       // Both arrays list the fields in the same order, and the index in the
                       // failure message is the position in that list; 5, for example, is
                       // check_interval with a preset of 10.
                       const int got[] = {h.check, h.retry,          h.wait,       h.max,
                                          h.log,   h.check_interval, h.check_busy, h.check_log};
                       const int want[] = {1, 3, 1, 2, 1, 10, 1, 1};
                       for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], want[i]) << i;
                   }});
    out.push_back({"schedule readers touch nothing", "", "", {}, [] {
                       // The arbitrary start values 77 and 55 must survive the call. The reader
                       // returns TRUE without writing to either output, so callers have to
                       // initialise both before calling.
                       int flag = 77, code = 55;
                       EXPECT_EQ(TarvosGetConfScheduleFlag("md1", &flag, &code), TRUE);
                       EXPECT_EQ(flag, 77);
                       EXPECT_EQ(code, 55);
                   }});
    out.push_back({"sync switch failures become 0x310004",
                   "",
                   "<mddriver><sync>x</sync><syncmode>2</syncmode></mddriver>",
                   {},
                   [] {
                       // The two keys have separate readers: the unreadable sync value fails the
                       // first with a configuration error, and the valid syncmode beside it is
                       // still read as 2.
                       int flag = -1, code = 0;
                       EXPECT_EQ(TarvosGetConfNMPSyncFlag("md1", &flag, &code), FALSE);
                       EXPECT_EQ(code, MDFUNC_ERR_CONFIG);
                       EXPECT_EQ(TarvosGetConfNMPSyncModeFlag("md1", &flag, &code), TRUE);
                       EXPECT_EQ(flag, 2);
                   }});
    return out;
}

// The world is created once for the suite; what differs between rows is set up inside the test's
// loop.
class ReadersTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { make_world(); }
};

TEST_F(ReadersTest, TableOfConfigurations) {
    for (const ReaderCase& c : cases()) {
        SCOPED_TRACE(c.name);
        // The order matters. Policies are restored first so that cuts from the previous row do not
        // leak into this one, then cut again, then the configuration is installed, and only then
        // may the readers run.
        reset_policies();
        for (const Cut& cut : c.cuts) cut_from_policy(cut.policy, cut.text);
        use_conf(conf(c.extra, c.md1, c.cluster));
        // An ASSERT that fails inside a check returns from that lambda alone, so the loop goes on
        // and the remaining rows still run.
        c.check();
    }
}

// Gives every test full policies, the plain configuration and an empty registry directory, so that
// entries left by one test cannot decide the outcome of another.
class RegistryTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { make_world(); }
    void SetUp() override {
        reset_policies();
        use_conf(conf());
        std::filesystem::remove_all(kInst + "/work/reg");
        std::filesystem::create_directories(kInst + "/work/reg");
    }
};

TEST_F(RegistryTest, IntervalFollowsItsDevice) {
    for (const char* alias : {"md1", "hd1"}) {
        SCOPED_TRACE(alias);
        // The registry groups entries by kind of device, and the direct calls below need that
        // group. The first letter suffices for the two aliases in the loop.
        const char* type = alias[0] == 'm' ? "md" : "hd";
        int interval = 7, code = 0;
        ASSERT_EQ(TarvosSetRegFsckInterval(alias, &interval, &code), TRUE);
        EXPECT_EQ(code, MDFUNC_OK);
        // Overwrites the 7 just stored, so the 7 expected below can only have come out of the
        // registry.
        interval = -1;
        ASSERT_EQ(TarvosGetRegFsckInterval(alias, &interval, &code), TRUE);
        EXPECT_EQ(interval, 7);
        EXPECT_EQ(code, MDFUNC_OK);

        // An entry written for another device restarts the count for this one.
        ASSERT_EQ(reg_init(type), 0);
        // Direct registry access is bracketed by reg_init and reg_term, and the bracket is closed
        // before the reader is called again. The length 4 covers the three letters of "old" and
        // the terminator.
        ASSERT_EQ(reg_set_value(type, alias, "device", REG_KIND_TEXT, 4, "old", 0), 0);
        ASSERT_EQ(reg_term(type), 0);
        interval = -1;
        // TRUE arrives together with a code other than MDFUNC_OK. A caller that looks only at the
        // return value gets a valid interval of 0 but misses that the count was restarted.
        EXPECT_EQ(TarvosGetRegFsckInterval(alias, &interval, &code), TRUE);
        EXPECT_EQ(code, MDFUNC_ERR_REG_RESET);
        EXPECT_EQ(interval, 0);
        // Reads the entry back directly to show that the reset was written to the registry and not
        // just reported: the device is the alias again and the interval is 0. A later read would
        // then find a matching entry.
        char device[REG_VALUE_MAX] = "";
        int32_t stored = -1;
        ASSERT_EQ(reg_init(type), 0);
        EXPECT_EQ(reg_get_value(type, alias, "device", REG_KIND_TEXT, sizeof device, device), 0);
        EXPECT_EQ(reg_get_value(type, alias, "fsckinterval", REG_KIND_INT, sizeof stored, &stored),
                  0);
        ASSERT_EQ(reg_term(type), 0);
        EXPECT_STREQ(device, alias);
        EXPECT_EQ(stored, 0);
    }
}

TEST_F(RegistryTest, UnwritableRegistry) {
    // The interval's file taken by a directory: the device is stored, the interval is not.
    std::filesystem::create_directories(kInst + "/work/reg/md/md1/fsckinterval");
    int interval = 3, code = 0;
    EXPECT_EQ(TarvosSetRegFsckInterval("md1", &interval, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_REG_WRITE);
    // An entry of another device cannot be reset either.
    ASSERT_EQ(reg_init("md"), 0);
    // Puts a foreign device name over the entry so that the next read has to attempt a reset.
    ASSERT_EQ(reg_set_value("md", "md1", "device", REG_KIND_TEXT, 4, "old", 0), 0);
    ASSERT_EQ(reg_term("md"), 0);
    // The reset cannot store its 0 while the directory blocks the interval, so the result is FALSE
    // with a write error, in contrast to the TRUE and MDFUNC_ERR_REG_RESET of a reset that
    // succeeds.
    EXPECT_EQ(TarvosGetRegFsckInterval("md1", &interval, &code), FALSE);
    EXPECT_EQ(code, MDFUNC_ERR_REG_WRITE);
    // Removes the blocking directory along with the rest of the registry, so it does not outlast
    // the test.
    std::filesystem::remove_all(kInst + "/work/reg");
}

}  // namespace
