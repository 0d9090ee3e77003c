// The settings check's trace: for values unread, out of range or given, the lines it
// writes from the halt limit to the health check, in their order, and the values in force;
// and the utilities' lines, which reach the same log through their hook.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "moxxml.h"
#include "rc.h"
#include "rc_testworld.h"
#include "rc_util.h"
#include "testlogsink.h"
#include "testtree.h"

namespace {

using rctest::kInst;

// Builds a configuration with three places to fill: inside cluster, under /root/rc and under
// /root/reg/rc. An empty argument leaves those values unread. The heartbeat time-out is always
// present, because the check fails without it; the test that needs it gone cuts out this exact
// text, so the two must stay alike.
std::string conf(const std::string& cluster, const std::string& rc, const std::string& reg) {
    return "<root><cluster><name>c1</name><event><method>0</method></event>"
           "<heartbeat><timeout>5000</timeout></heartbeat>" +
           cluster + "</cluster><rc>" + rc + "</rc><reg><rc>" + reg +
           "</rc></reg><all><version>4.2</version></all>"
           "<server name=\"s-a\"><priority>0</priority></server>"
           "<group name=\"g1\"><type>failover</type><start>1</start><failover>1</failover>"
           "<exclusive>0</exclusive><failback>0</failback></group></root>\n";
}

// A trace line's level letter and message: "E text" of "E <time>[<ids>]<file:line> <func> text".
std::string level_and_text(const std::string& line) {
    // The message starts 33 characters after the bracket, which holds only while the file, line
    // and function columns keep their width. A line from another place, or one too short to hold a
    // message, comes back whole, so a mismatch shows up in the comparison.
    const size_t place = line.find("]rc_setting:");
    if (place == std::string::npos || line.size() < place + 34) return line;
    std::string text = line.substr(place + 33);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return line.substr(0, 2) + text;
}

// The lines of one check from its halt limit to its health check, less the stamp (a time).
std::vector<std::string> settings_lines(const std::vector<std::string>& all) {
    // Without a "halt max" line the result stays empty, and the caller's size check then fails.
    std::vector<std::string> out;
    bool in = false;
    for (const std::string& l : all) {
        in = in || l.find("halt max") != std::string::npos;
        // The pattern includes "(0x" so that only the stamp line is dropped;
        // "shmcm_sethealthcheck() failed(1)" does not match it and is kept.
        if (!in || l.find("sethealthcheck(0x") != std::string::npos) continue;
        out.push_back(level_and_text(l));
        // The closing line has already been added when the loop ends, so it is part of the result.
        if (l.find("healthcheck:use=") != std::string::npos) break;
    }
    return out;
}

// One trace sink serves the whole suite and keeps collecting, so each test clears it just before
// the call it examines.
class RcSettingsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testtree::install_policies(kInst);
        rctest::make_world(conf("", "", ""), 1);
        sink = rctest::open_trace();
        std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "s-a");
    }
    static void TearDownTestSuite() {
        // The trace is closed while the world it was opened in still exists, the reverse of the
        // order in SetUpTestSuite.
        rctest::close_trace(sink);
        rctest::end_world();
    }
    // Static because the suite-level functions have no fixture object, and inline so that it needs
    // no definition outside the class.
    static inline testlogsink::LogSink* sink = nullptr;
};

TEST_F(RcSettingsTest, TraceOfEachValueAsRead) {
    // Relative paths in the settings are placed under the instance directory and stripped of outer
    // blanks: "  sh/e.sh  " must be traced as this directory plus "/sh/e.sh".
    const std::string inst = kInst;
    struct Case {
        const char* name;
        std::string conf;
        std::vector<std::string> lines;  // the first lines, or all
    };
    const Case cases[] = {
        {"defaults",
         conf("", "", ""),
         {"I halt max   : unknown",
          "I halt limit : UNLIMITED",
          "I halt fname : unknown",
          "I halt lock  : unknown(use:1)",
          "I halt reset : unknown",
          "I halt limit : UNLIMITED",
          "I rscto opt : unknown -> use:2",
          "E xmllib_get_value(/root/rc/elog/path) failed(ret:4)",
          "E xmllib_get_value(/root/rc/elog/arcpath) failed(ret:4)",
          "I elog:sh=" + inst + "/bin/moxelog.sh",
          "I elog:arcpath=" + inst + "/log",
          "E xmllib_get_value(/root/rc/elog/rotate) failed(ret:4)",
          "E xmllib_get_value(/root/rc/elog/pattern) failed(ret:4)",
          "E xmllib_get_value(/root/rc/elog/reset) failed(ret:4)",
          "I elog:rotate=5,pattern=1,reset=1800 sec",
          "E xmllib_get_value(/root/rc/nomem/interval) failed(ret:4)",
          "E xmllib_get_value(/root/rc/nomem/retry) failed(ret:4)",
          "I nomem:int=1000 msec,retry=10",
          "E xmllib_get_value(/root/rc/checkgroup/activeonly) failed(ret:4)",
          "E xmllib_get_value(/root/rc/failover/timeout) failed(ret:4)",
          "E xmllib_get_value(/root/rc/skip/errchk) failed(ret:4)",
          "I chkgrp:actonly=0,skip:errchk=0",
          "E xmllib_get_value(/root/rc/thread/stacksize) failed(ret:4)",
          "I thread:stacksize=0",
          "E xmllib_get_value(/root/rc/wait/waitpid/short) failed(ret:4)",
          "I wait:waitpid short=1",
          "E xmllib_get_value(/root/rc/em/use) failed(ret:4)",
          "I em:use=0",
          "E xmllib_get_value(/root/rc/interval/rscact) failed(ret:4)",
          "E xmllib_get_value(/root/rc/interval/rscdeact) failed(ret:4)",
          "I interval:rscact=5,rscdeact=5",
          "E xmllib_get_value(/root/rc/moninst/timeout) failed(ret:4)",
          "E xmllib_get_value(/root/rc/moninst/srvendto) failed(ret:4)",
          "I moninst:timeout=600, srvendto=0",
          "E xmllib_get_value(/root/rc/errordetect/rscact/norecovery) failed(ret:4)",
          "E xmllib_get_value(/root/rc/errordetect/rscdeact/norecovery) failed(ret:4)",
          "I norecovery:rscact=0,rscdeact=0",
          "E xmllib_get_value(/root/rc/restart/group/checkanm) failed(ret:4)",
          "E xmllib_get_value(/root/rc/restart/resource/checkanm) failed(ret:4)",
          "I checkanm:grprestart=1,rscrestart=1",
          "E xmllib_get_value(/root/cluster/api/internal/timeout/rc) failed(ret:4)",
          "I heartbeat:timeout=5000(msec),API:timeout=86400(sec)",
          "E xmllib_get_value(/root/cluster/signal/source/rc) failed(ret:4)",
          "I signal:source=0",
          "E xmllib_get_value(/root/cluster/healthcheck/use) failed(ret:4)",
          "E xmllib_get_value(/root/cluster/healthcheck/interval) failed(ret:4)",
          "E xmllib_get_value(/root/cluster/healthcheck/retry) failed(ret:4)",
          "E shmcm_sethealthcheck() failed(1). ignore",  // this world has no such segment
          "I healthcheck:use=1,intv=60,retry=10"}},
        {"given, out of range and cut",
         conf("<api><internal><timeout><rc>60</rc></timeout></internal></api>"
              "<signal><source><rc>1</rc></source></signal>"
              "<healthcheck><use>0</use><interval>0</interval><retry>-3</retry></healthcheck>",
              "<elog><path>  sh/e.sh  </path><arcpath>arc</arcpath><rotate>3</rotate>"
              "<pattern>2</pattern><reset>60</reset></elog>"
              "<nomem><interval>50</interval><retry>2</retry></nomem>"
              "<checkgroup><activeonly>1</activeonly></checkgroup>"
              "<failover><timeout>29</timeout></failover><skip><errchk>1</errchk></skip>"
              "<thread><stacksize>100</stacksize></thread><wait><waitpid><short>0</short>"
              "</waitpid></wait><em><use>1</use></em>"
              "<interval><rscact>7</rscact><rscdeact>8</rscdeact></interval>"
              "<moninst><timeout>20</timeout><srvendto>4</srvendto></moninst>"
              "<errordetect><rscact><norecovery>1</norecovery></rscact><rscdeact>"
              "<norecovery>1</norecovery></rscdeact></errordetect>"
              "<restart><group><checkanm>0</checkanm></group><resource><checkanm>0</checkanm>"
              "</resource></restart>",
              "<halt><count>3</count><file>hc</file><lock>0</lock><reset>10</reset></halt>"),
         {"I halt max   : 3",
          "T halt fname : hc",
          "T halt lock  : 0",
          "I halt reset : 10(min)",
          "I rscto opt : unknown -> use:2",
          "I elog:sh=" + inst + "/sh/e.sh",
          "I elog:arcpath=" + inst + "/arc",
          "I elog:rotate=3,pattern=2,reset=60 sec",
          "I nomem:int=50 msec,retry=2",
          "E invalid rc_fo_timeout(29) -> use 30",
          "I chkgrp:actonly=1,skip:errchk=1",
          "I thread:stacksize=16384",
          "I wait:waitpid short=0",
          "I em:use=1",
          "I interval:rscact=7,rscdeact=8",
          "I moninst:timeout=20, srvendto=4",
          "I norecovery:rscact=1,rscdeact=1",
          "I checkanm:grprestart=0,rscrestart=0",
          "I heartbeat:timeout=5000(msec),API:timeout=60(sec)",
          "I signal:source=1",
          "I rc_hchkintv : invalid(0) -> use:60",
          "I healthcheck:use=0,intv=60,retry=10"}},
        {"a halt count without its file is no limit",
         conf("<rsctimeout><rsctoaction>0</rsctoaction></rsctimeout>", "",
              "<halt><count>3</count></halt>"),
         {"I halt max   : 3", "I halt fname : unknown", "I halt lock  : unknown(use:1)",
          "I halt reset : unknown", "I halt limit : UNLIMITED", "I rscto opt : 0"}},
    };
    for (const Case& c : cases) {
        // The order matters: the file must be written before the reload reads it, and the reload
        // must come before the check, which takes its values from the loaded configuration.
        testfile::write_file(kInst + "/etc/mox.conf", c.conf);
        ASSERT_EQ(xmllib_reload_config(), 0);
        // Cleared for each case, since the closing line of the previous one would otherwise
        // satisfy the wait below at once.
        sink->clear();
        ASSERT_EQ(rc_check_xml(), 0) << c.name;
        // Waiting for the closing line makes sure the check's trace has arrived before it is
        // compared.
        ASSERT_TRUE(sink->wait_line("healthcheck:use=")) << c.name;
        // A case may name only the first lines; each is its level letter and its text.
        std::vector<std::string> got = settings_lines(sink->lines());
        // Fatal, because the loop below indexes got by the number of expected lines.
        ASSERT_GE(got.size(), c.lines.size()) << c.name;
        for (size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(got[i], c.lines[i]) << c.name << ", line " << i;
    }
    // These are the values of the last case, so they depend on the order of the table. halt_max is
    // 0 although the file gives a count of 3, because the count came without its file; rscto_opt
    // is the given 0 and not the 2 used when it is unread.
    const auto s = rc_settings();
    EXPECT_EQ(s->halt_max, 0);
    EXPECT_EQ(s->rscto_opt, 0);
}

TEST_F(RcSettingsTest, UnreadHeartbeatTimeOutEndsTheCheck) {
    std::string text = conf("", "<em><use>1</use></em>", "");
    // Removes the element by its position and length. If conf no longer held this text, find would
    // return npos and erase would throw, so the test could not pass on an unchanged configuration.
    text.erase(text.find("<heartbeat>"),
               std::string("<heartbeat><timeout>5000</timeout></heartbeat>").size());
    testfile::write_file(kInst + "/etc/mox.conf", text);
    ASSERT_EQ(xmllib_reload_config(), 0);
    sink->clear();
    EXPECT_EQ(rc_check_xml(), -1);
    // Once this line is in, the count below can show that the check stopped here: the summary line
    // "heartbeat:timeout=" is spelled with a colon, so the failure line, which has a slash there,
    // does not match it.
    EXPECT_TRUE(sink->wait_line("xmllib_get_value(/root/cluster/heartbeat/timeout) failed(ret:4)"));
    EXPECT_EQ(sink->count("heartbeat:timeout="), 0);
    // An unread em/use gives 0, so the 1 comes from this configuration: the value is read earlier
    // in the check than the heartbeat time-out and is kept although the check fails.
    EXPECT_EQ(rc_settings()->em_use, 1);  // in force while the daemon ends
}

TEST_F(RcSettingsTest, UtilitiesTraceIntoTheDaemonsLog) {
    sink->clear();
    // The path does not exist, so the exec is bound to fail; the list ends with a null pointer, as
    // exec requires.
    const char* argv[] = {"/nonexistent/agent", nullptr};
    pid_t pid = 0;
    // The failure of the exec itself reaches the caller as -1, not only as a line in the log.
    EXPECT_EQ(prcfork_argv(argv, nullptr, &pid), -1);
    // The 2 in the line is ENOENT, the error number for a missing file.
    EXPECT_TRUE(sink->wait_line("exec(/nonexistent/agent) failed(2)."));
}

}  // namespace
