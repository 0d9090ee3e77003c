#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "moxxml.h"
#include "testfile.h"
#include "testwait.h"
#include "xml_fixture.h"

using namespace moxtest;

namespace {

const char* kConfig = R"(<?xml version="1.0"?>
<root>
  <all><charset>ASCII</charset></all>
  <cluster><api><port>29001</port></api><name>demo</name></cluster>
  <server name="node1"><device id="0"><info>eth0-n1</info></device>
                       <device id="1"><info>eth1-n1</info></device></server>
  <server name="node2"><device id="0"><info>eth0-n2</info></device></server>
  <server name="node3"/>
  <rc><empty></empty><blank/><oct>010</oct><hex>0x10</hex><bad>12abc</bad><spaced>  12  </spaced>
      <big>4294967296</big><text>  hello world </text></rc>
  <resource><fip name="fip1"><parameters><ip>10.0.0.1</ip></parameters>
      <server name="node1"><parameters><ip>10.0.0.11</ip></parameters></server></fip></resource>
  <abcdefghijklmnopqrstuvwxyz01234><v>31</v></abcdefghijklmnopqrstuvwxyz01234>
</root>
)";

const char* kRcPolicy = R"(<root>
  <rc><empty>7</empty><blank>8</blank><onlypolicy>from-policy</onlypolicy><port>1</port></rc>
  <server name="template"><device id="9"><info>policy-dev</info></device></server>
  <cluster><api><port>1</port></api></cluster>
</root>
)";

class XmlLib : public ::testing::Test {
  protected:
    void SetUp() override {
        term_all();
        write_base_policies();
        write_file("etc/mox.conf", kConfig);
        write_file("etc/policy/rc.pol", kRcPolicy);
        ASSERT_EQ(xmllib_init("rc"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        ASSERT_EQ(xmllib_load_policy("rc"), 0);
    }
    void TearDown() override { term_all(); }

    static int get_str(const std::string& path, std::string& out) {
        char buf[1024] = {};
        int size = sizeof buf;
        int rc = xmllib_get_value(path.c_str(), MOXXML_VALUE_STRING, buf, &size);
        out = buf;
        return rc;
    }
    static int get_int(const std::string& path, int32_t& out) {
        int size = sizeof out;
        out = -12345;
        return xmllib_get_value(path.c_str(), MOXXML_VALUE_INT, &out, &size);
    }
};

TEST_F(XmlLib, StringLookups) {
    const std::string long_attr(255, 'a'), too_long_attr(256, 'a');
    struct Case {
        std::string path;
        int rc;
        std::string value;
    } cases[] = {
        {"/root/cluster/name", 0, "demo"},          // configuration only
        {"/root/rc/onlypolicy", 0, "from-policy"},  // policy fallback
        {"/root/rc/empty", 0, ""},                  // empty hides the policy
        {"/root/rc/blank", 0, ""},
        {"/root/rc/text", 0, "hello world"},                 // blanks trimmed
        {"/root/server@node1/device@1/info", 0, "eth1-n1"},  // @value selection
        {"/root/server@node2/device@0/info", 0, "eth0-n2"},
        {"/root/server@node1/device@9/info", 0, "policy-dev"},  // policy ignores @value
        {"/root/server@nodeX/device@0/info", 0, "policy-dev"},
        {"/root/server@node3/device@0/info", 0, "policy-dev"},  // node3 has no children
        {"/root/abcdefghijklmnopqrstuvwxyz01234/v", 0, "31"},   // 31-character step
        {"/root/abcdefghijklmnopqrstuvwxyz012345/v", 11, ""},   // 32 characters
        {"/root/server@" + long_attr + "/x", 4, ""},
        {"/root/server@" + too_long_attr + "/x", 11, ""},
        {"/root/nothing/here", 4, ""},
        {"root/all/charset", 6, ""},
        {"/root/all/", 6, ""},
        {"", 6, ""},
        {"/rooted/all/charset", 4, ""},
        {"/root/a@b@c", 6, ""},
        {"/root/" + std::string(1100, 'x'), 6, ""},  // over 1023 characters
    };
    for (const auto& c : cases) {
        std::string v;
        EXPECT_EQ(get_str(c.path, v), c.rc) << c.path.substr(0, 60);
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value) << c.path;
        }
    }
    EXPECT_EQ(xmllib_get_value(nullptr, 0, nullptr, nullptr), MOX_XMLERR_INVALID_PATH);
}

TEST_F(XmlLib, IntegerLookups) {
    struct Case {
        const char* path;
        int rc;
        int32_t value;
    } cases[] = {
        {"/root/cluster/api/port", 0, 29001},
        {"/root/rc/port", 0, 1},
        {"/root/rc/oct", 0, 8},
        {"/root/rc/hex", 0, 16},
        {"/root/rc/bad", 9, 0},
        {"/root/rc/spaced", 0, 12},
        {"/root/rc/empty", 0, 0},
        {"/root/rc/big", 9, 0},
        {"/root/rc/nothing", 4, 0},
    };
    for (const auto& c : cases) {
        int32_t v;
        EXPECT_EQ(get_int(c.path, v), c.rc) << c.path;
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value) << c.path;
        }
    }
    int32_t v;
    int size = 3;
    EXPECT_EQ(xmllib_get_value("/root/rc/oct", MOXXML_VALUE_INT, &v, &size), 3);
    EXPECT_EQ(size, 4);
    size = 4;
    EXPECT_EQ(xmllib_get_value("/root/rc/oct", 2, &v, &size), MOX_XMLERR_OTHER);
}

TEST_F(XmlLib, SizeProbeThenExactBuffer) {
    int size = 100;
    EXPECT_EQ(xmllib_get_value("/root/cluster/name", 0, nullptr, &size), 3);
    EXPECT_EQ(size, 5);
    char buf[5];
    EXPECT_EQ(xmllib_get_value("/root/cluster/name", 0, buf, &size), 0);
    EXPECT_STREQ(buf, "demo");
    size = 4;
    EXPECT_EQ(xmllib_get_value("/root/cluster/name", 0, buf, &size), 3);
    EXPECT_EQ(size, 5);
}

TEST_F(XmlLib, Enumeration) {
    char buf[3 * 256];
    int size = 512;
    EXPECT_EQ(xmllib_enum_value("/root/server", buf, &size), 3);
    EXPECT_EQ(size, 768);
    EXPECT_STREQ(buf, "node1");
    EXPECT_STREQ(buf + 256, "node2");
    size = sizeof buf;
    EXPECT_EQ(xmllib_enum_value("/root/server", buf, &size), 0);
    EXPECT_STREQ(buf + 512, "node3");
    size = 0;
    EXPECT_EQ(xmllib_enum_value("/root/server@node1/device", nullptr, &size), 3);
    EXPECT_EQ(size, 512);
    size = sizeof buf;
    EXPECT_EQ(xmllib_enum_value("/root/server@node2/device", buf, &size), 0);
    EXPECT_EQ(size, 256);
    EXPECT_STREQ(buf, "0");
    EXPECT_EQ(xmllib_enum_value("/root/rc/onlypolicy", buf, &size), 4);  // never policies
    EXPECT_EQ(xmllib_enum_value("/root/cluster/name", buf, &size), 4);   // no attribute
}

TEST_F(XmlLib, ServerSpecificLookup) {
    std::string general = "/root/resource/fip@fip1/parameters/ip";
    char buf[64];
    int size = sizeof buf;
    EXPECT_EQ(xmllib_get_srvsep_value("node1", general.c_str(), 0, buf, &size), 0);
    EXPECT_STREQ(buf, "10.0.0.11");
    size = sizeof buf;
    EXPECT_EQ(xmllib_get_srvsep_value("node2", general.c_str(), 0, buf, &size), 0);
    EXPECT_STREQ(buf, "10.0.0.1");
    size = sizeof buf;
    EXPECT_EQ(xmllib_get_srvsep_value("", general.c_str(), 0, buf, &size), 0);
    EXPECT_STREQ(buf, "10.0.0.1");
    size = sizeof buf;
    EXPECT_EQ(xmllib_get_srvsep_value("node1", "/root/cluster/name", 0, buf, &size), 10);
    const std::string long_server(1000, 's');
    size = sizeof buf;
    EXPECT_EQ(xmllib_get_srvsep_value(long_server.c_str(), general.c_str(), 0, buf, &size), 0);
    EXPECT_STREQ(buf, "10.0.0.1");
}

TEST_F(XmlLib, PolicyReferenceCounts) {
    write_file("etc/policy/pm.pol", "<root><pm><x>1</x></pm></root>");
    EXPECT_EQ(xmllib_load_policy("pm"), 0);
    EXPECT_EQ(xmllib_load_policy("pm"), 0);
    EXPECT_EQ(xmllib_unload_policy("pm"), 0);
    int32_t v;
    EXPECT_EQ(get_int("/root/pm/x", v), 0);
    EXPECT_EQ(xmllib_unload_policy("pm"), 0);
    EXPECT_EQ(get_int("/root/pm/x", v), 4);
    EXPECT_EQ(xmllib_unload_policy("pm"), 2);
    EXPECT_EQ(xmllib_load_policy("nosuch"), 4);
    EXPECT_EQ(xmllib_load_policy(nullptr), 10);
    EXPECT_EQ(xmllib_load_policy(std::string(1024, 'p').c_str()), 6);
    write_file("etc/policy/broken.pol", "<root><unclosed></root>");
    EXPECT_EQ(xmllib_load_policy("broken"), 7);  // after three attempts
    write_file("etc/policy/blank.pol", "  \n");
    EXPECT_EQ(xmllib_load_policy("blank"), 7);
}

// Every attempt that gets no tree pauses 1 s: a load that tries the parser takes 3 s. A
// file refused once fails at once, with its message, until it changes.
TEST_F(XmlLib, RefusedFileFailsAtOnceWhileUnchanged) {
    auto load = [](const char* policy, double& seconds) {
        const auto start = std::chrono::steady_clock::now();
        const int r = xmllib_load_policy(policy);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return r;
    };
    auto message = [] {
        char buf[512] = "";
        xmllib_last_parse_error(buf, sizeof buf);
        return std::string(buf);
    };
    write_file("etc/policy/pm.pol", "<root><pm><x>1</x></pm></root>");
    write_file("etc/policy/refused.pol", "<root><unclosed></root>");
    double took = 0;
    EXPECT_EQ(load("refused", took), 7);
    EXPECT_GE(took, 2.9);
    const std::string why = message();
    EXPECT_NE(why.find("refused.pol:1: parser error"), std::string::npos) << why;
    EXPECT_EQ(load("pm", took), 0);  // a good parse in between clears the message
    EXPECT_EQ(xmllib_unload_policy("pm"), 0);
    EXPECT_EQ(load("refused", took), 7);
    EXPECT_LT(took, 2.9);
    EXPECT_EQ(message(), why);
    write_file("etc/policy/refused.pol", "<root><still></broken></root>");
    EXPECT_EQ(load("refused", took), 7);
    EXPECT_GE(took, 2.9);
    write_file("etc/policy/refused.pol", "<root><mended>1</mended></root>");
    EXPECT_EQ(load("refused", took), 0);
    EXPECT_EQ(xmllib_unload_policy("refused"), 0);
}

TEST_F(XmlLib, FullDocumentTable) {
    // "all", "cluster", mox.conf and "rc" hold four slots.
    std::vector<MOXXML_XMLDOC*> handles;
    MOXXML_XMLDOC* h = nullptr;
    while (xmllib_load_pathconfig((kInstPath + "/etc/mox.conf").c_str(), &h) == 0)
        handles.push_back(h);
    EXPECT_EQ(handles.size(), 124u);
    EXPECT_EQ(xmllib_load_pathconfig((kInstPath + "/etc/mox.conf").c_str(), &h), 10);
    std::string v;
    EXPECT_EQ(get_str("/root/cluster/name", v), 0);
    for (auto* d : handles) EXPECT_EQ(xmllib_unload_pathconfig(d), 0);
}

// A document takes the lowest free slot, the table's last one or one freed between others,
// and a lookup searches it there.
TEST_F(XmlLib, PoliciesInTheLastSlotAndInAFreedOne) {
    std::vector<MOXXML_XMLDOC*> handles;
    MOXXML_XMLDOC* h = nullptr;
    for (int i = 0; i < 123; ++i) {  // with the four of the fixture, all but the last
        ASSERT_EQ(xmllib_load_pathconfig((kInstPath + "/etc/mox.conf").c_str(), &h), 0);
        handles.push_back(h);
    }
    write_file("etc/policy/pm.pol", "<root><pm><x>1</x></pm></root>");
    write_file("etc/policy/nm.pol", "<root><nm><y>2</y></nm></root>");
    ASSERT_EQ(xmllib_load_policy("pm"), 0);
    int32_t v;
    EXPECT_EQ(get_int("/root/pm/x", v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(xmllib_load_policy("nm"), 10);
    EXPECT_EQ(xmllib_unload_pathconfig(handles[60]), 0);
    handles.erase(handles.begin() + 60);
    ASSERT_EQ(xmllib_load_policy("nm"), 0);
    EXPECT_EQ(get_int("/root/nm/y", v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(get_int("/root/pm/x", v), 0);
    for (auto* d : handles) EXPECT_EQ(xmllib_unload_pathconfig(d), 0);
    EXPECT_EQ(xmllib_unload_policy("nm"), 0);
    EXPECT_EQ(xmllib_unload_policy("pm"), 0);
    EXPECT_EQ(get_int("/root/pm/x", v), 4);
}

TEST_F(XmlLib, PathConfigurationAndCurrent) {
    write_file("other.conf", "<root><cluster><name>other</name></cluster></root>");
    MOXXML_XMLDOC* h = nullptr;
    EXPECT_EQ(xmllib_load_pathconfig(nullptr, &h), 6);
    EXPECT_EQ(xmllib_load_pathconfig((kInstPath + "/missing.conf").c_str(), &h), 6);
    ASSERT_EQ(xmllib_load_pathconfig((kInstPath + "/other.conf").c_str(), &h), 0);
    std::string v;
    EXPECT_EQ(get_str("/root/cluster/name", v), 0);
    EXPECT_EQ(v, "other");
    EXPECT_EQ(get_str("/root/rc/onlypolicy", v), 0);
    EXPECT_EQ(xmllib_change_config(nullptr), 0);
    EXPECT_EQ(get_str("/root/cluster/name", v), 0);
    EXPECT_EQ(v, "demo");
    EXPECT_EQ(xmllib_change_config(h), 0);
    EXPECT_EQ(xmllib_unload_pathconfig(h), 0);  // the current one: none is current now
    int32_t port;
    EXPECT_EQ(get_int("/root/cluster/api/port", port), 0);
    EXPECT_EQ(port, 1);  // from the policy
    char buf[256];
    int size = sizeof buf;
    EXPECT_EQ(xmllib_enum_value("/root/server", buf, &size), 2);
    EXPECT_EQ(xmllib_unload_pathconfig(nullptr), 8);
    EXPECT_EQ(xmllib_unload_config(), 0);
    EXPECT_EQ(xmllib_change_config(nullptr), 2);
    EXPECT_EQ(xmllib_unload_config(), 2);
}

TEST_F(XmlLib, ReloadKeepsOldTreeOnBadFile) {
    write_file("etc/mox.conf", "<root><cluster><name>changed</name></cluster></root>");
    EXPECT_EQ(xmllib_reload_config(), 0);
    std::string v;
    EXPECT_EQ(get_str("/root/cluster/name", v), 0);
    EXPECT_EQ(v, "changed");
    write_file("etc/mox.conf", "");
    EXPECT_EQ(xmllib_reload_config(), 7);
    EXPECT_EQ(get_str("/root/cluster/name", v), 0);
    EXPECT_EQ(v, "changed");
}

TEST_F(XmlLib, ExternalEntitiesAreNotExpanded) {
    write_file("secret", "TOPSECRET");
    write_file("etc/mox.conf",
               "<?xml version=\"1.0\"?>\n<!DOCTYPE root [<!ENTITY s SYSTEM \"file://" + kInstPath +
                   "/secret\">]>\n<root><cluster><name>&s;</name></cluster></root>\n");
    xmllib_reload_config();
    std::string v;
    get_str("/root/cluster/name", v);
    EXPECT_EQ(v.find("TOPSECRET"), std::string::npos);
}

TEST(XmlLibInit, CountsAndFailures) {
    term_all();
    write_base_policies();
    write_file("etc/mox.conf", kConfig);
    std::string v;
    char buf[64];
    int size = sizeof buf;
    EXPECT_EQ(xmllib_get_value("/root/all/charset", 0, buf, &size), 1);
    EXPECT_EQ(xmllib_term(), 1);
    EXPECT_EQ(xmllib_init(nullptr), 10);
    EXPECT_EQ(xmllib_init("rc"), 0);
    EXPECT_EQ(xmllib_init("rc"), 0);
    EXPECT_EQ(xmllib_term(), 0);
    size = sizeof buf;
    EXPECT_EQ(xmllib_get_value("/root/all/charset", 0, buf, &size), 0);  // "all" stays
    EXPECT_EQ(xmllib_term(), 0);
    EXPECT_EQ(xmllib_term(), 1);

    remove_file("etc/policy/cluster.pol");
    EXPECT_EQ(xmllib_init("rc"), 4);
    size = sizeof buf;
    EXPECT_EQ(xmllib_get_value("/root/all/charset", 0, buf, &size), 1);
    write_base_policies();
    EXPECT_EQ(xmllib_init("rc"), 0);  // starts again from the beginning
    EXPECT_EQ(xmllib_term(), 0);

    remove_file("etc/mox.conf");  // no configuration: still initialises
    EXPECT_EQ(xmllib_init("rc"), 0);
    EXPECT_EQ(xmllib_load_config(), 6);
    term_all();
}

TEST(XmlLibInit, CharsetDirectoriesComeFirst) {
    term_all();
    write_base_policies("EUC-JP");
    write_file("etc/mox.conf", "<root/>");
    write_file("etc/policy/rc.pol", "<root><rc><from>policy</from></rc></root>");
    ASSERT_EQ(xmllib_init("rc"), 0);
    std::string v(64, '\0');
    int size = 64;
    ASSERT_EQ(xmllib_load_policy("rc"), 0);
    EXPECT_EQ(xmllib_get_value("/root/rc/from", 0, v.data(), &size), 0);
    EXPECT_STREQ(v.c_str(), "policy");
    EXPECT_EQ(xmllib_unload_policy("rc"), 0);
    write_file("etc/policy/resource/rc.pol", "<root><rc><from>resource</from></rc></root>");
    write_file("etc/policy.EUC-JP/monitor/rc.pol", "<root><rc><from>charset</from></rc></root>");
    ASSERT_EQ(xmllib_load_policy("rc"), 0);
    size = 64;
    EXPECT_EQ(xmllib_get_value("/root/rc/from", 0, v.data(), &size), 0);
    EXPECT_STREQ(v.c_str(), "charset");
    term_all();
}

TEST(XmlLibInstallPath, CutsIntoShortBuffers) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(xmllib_get_installpath(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/opt/ve");
    char full[512];
    EXPECT_EQ(xmllib_get_installpath(full, sizeof full), 0);
    EXPECT_STREQ(full, MOXXML_DEFAULT_INSTPATH);
}

TEST(XmlLibThreads, LookupsWhileReloading) {
    term_all();
    write_base_policies();
    write_file("etc/mox.conf", kConfig);
    ASSERT_EQ(xmllib_init("rc"), 0);
    ASSERT_EQ(xmllib_load_config(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                if (t == 0) {
                    EXPECT_EQ(xmllib_reload_config(), 0);
                } else {
                    int32_t port = 0;
                    int size = 4;
                    EXPECT_EQ(xmllib_get_value("/root/cluster/api/port", 1, &port, &size), 0);
                    EXPECT_EQ(port, 29001);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    term_all();
}

// A thread of its own that runs the steps it is given one at a time, so that a case can
// interleave two threads' calls in a fixed order.
class StepThread {
  public:
    StepThread() : thread_([this] { serve(); }) {}
    ~StepThread() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    StepThread(const StepThread&) = delete;
    StepThread& operator=(const StepThread&) = delete;

    void run(std::function<void()> step) {
        std::unique_lock lock(mutex_);
        step_ = std::move(step);
        wake_.notify_all();
        wake_.wait(lock, [this] { return !step_; });
    }

  private:
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || step_; });
            if (!step_) return;
            step_();
            step_ = nullptr;
            wake_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> step_;
    bool stop_ = false;
    std::thread thread_;
};

std::string name_read() {
    char buf[64] = {};
    int size = sizeof buf;
    const int rc = xmllib_get_value("/root/cluster/name", MOXXML_VALUE_STRING, buf, &size);
    return rc == 0 ? std::string(buf) : "rc=" + std::to_string(rc);
}

// A daemon's request thread that loads or selects another file must not move the other
// threads off the default configuration, nor be moved off its file by them.
TEST_F(XmlLib, PathConfigurationIsCurrentForItsOwnThreadOnly) {
    for (const char* name : {"other", "third", "zed"})
        write_file(std::string(name) + ".conf",
                   std::string("<root><cluster><name>") + name + "</name></cluster></root>");
    const auto conf = [](const char* name) { return kInstPath + "/" + name + ".conf"; };
    StepThread request;
    MOXXML_XMLDOC* other = nullptr;
    request.run([&] {
        ASSERT_EQ(xmllib_load_pathconfig(conf("other").c_str(), &other), 0);
        EXPECT_EQ(name_read(), "other");
    });
    EXPECT_EQ(name_read(), "demo");

    MOXXML_XMLDOC* third = nullptr;
    ASSERT_EQ(xmllib_load_pathconfig(conf("third").c_str(), &third), 0);
    EXPECT_EQ(name_read(), "third");
    request.run([] { EXPECT_EQ(name_read(), "other"); });
    // Only the caller's own switch ends.
    ASSERT_EQ(xmllib_change_config(nullptr), 0);
    EXPECT_EQ(name_read(), "demo");
    request.run([&] {
        EXPECT_EQ(name_read(), "other");
        ASSERT_EQ(xmllib_change_config(nullptr), 0);
        EXPECT_EQ(name_read(), "demo");
        ASSERT_EQ(xmllib_change_config(other), 0);
        EXPECT_EQ(name_read(), "other");
        // Its own configuration unloaded: none is current for it, the policies answer.
        ASSERT_EQ(xmllib_unload_pathconfig(other), 0);
        EXPECT_EQ(name_read(), "rc=4");
    });
    EXPECT_EQ(name_read(), "demo");

    // The freed slot taken by another thread's file is not the request thread's.
    MOXXML_XMLDOC* zed = nullptr;
    ASSERT_EQ(xmllib_load_pathconfig(conf("zed").c_str(), &zed), 0);
    ASSERT_EQ(zed, other) << "the case needs the freed slot reused";
    request.run([] {
        EXPECT_EQ(name_read(), "rc=4");
        int32_t port = 0;
        int size = sizeof port;
        EXPECT_EQ(xmllib_get_value("/root/cluster/api/port", MOXXML_VALUE_INT, &port, &size), 0);
        EXPECT_EQ(port, 1);
        ASSERT_EQ(xmllib_change_config(nullptr), 0);
        EXPECT_EQ(name_read(), "demo");
    });
    EXPECT_EQ(name_read(), "zed");
    EXPECT_EQ(xmllib_change_config(nullptr), 0);
    EXPECT_EQ(xmllib_unload_pathconfig(zed), 0);
    EXPECT_EQ(xmllib_unload_pathconfig(third), 0);
    EXPECT_EQ(name_read(), "demo");
}

// The same at full speed: a reader of the default configuration, a request reading its own
// file, and requests that keep loading, leaving and unloading files of their own.
TEST(XmlLibThreads, EachThreadReadsTheConfigurationItSelected) {
    term_all();
    write_base_policies();
    write_file("etc/mox.conf", kConfig);
    write_file("own.conf", "<root><cluster><name>own</name></cluster></root>");
    write_file("churn.conf", "<root><cluster><name>churn</name></cluster></root>");
    ASSERT_EQ(xmllib_init("rc"), 0);
    ASSERT_EQ(xmllib_load_config(), 0);
    std::atomic<int> started{0};
    std::atomic<int> wrong[3] = {0, 0, 0};
    const auto start = [&] {
        ++started;
        while (started.load() < 3) std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        start();
        for (int i = 0; i < 400; ++i)
            if (name_read() != "demo") ++wrong[0];
    });
    threads.emplace_back([&] {
        MOXXML_XMLDOC* own = nullptr;
        const bool loaded = xmllib_load_pathconfig((kInstPath + "/own.conf").c_str(), &own) == 0;
        start();
        for (int i = 0; loaded && i < 400; ++i)
            if (name_read() != "own") ++wrong[1];
        if (!loaded) wrong[1] = -1;
        xmllib_change_config(nullptr);
        if (loaded) xmllib_unload_pathconfig(own);
    });
    threads.emplace_back([&] {
        start();
        for (int i = 0; i < 100; ++i) {
            MOXXML_XMLDOC* churn = nullptr;
            if (xmllib_load_pathconfig((kInstPath + "/churn.conf").c_str(), &churn) != 0) {
                ++wrong[2];
                continue;
            }
            if (name_read() != "churn") ++wrong[2];
            xmllib_change_config(nullptr);
            if (name_read() != "demo") ++wrong[2];
            xmllib_unload_pathconfig(churn);
        }
    });
    for (auto& th : threads) th.join();
    term_all();
    EXPECT_EQ(wrong[0].load(), 0) << "default reader";
    EXPECT_EQ(wrong[1].load(), 0) << "reader of its own file";
    EXPECT_EQ(wrong[2].load(), 0) << "loader of files";
}

}  // namespace

namespace {

// Opens of files seen through inotify: what the library read from disk, not what it says.
class OpenCounter {
  public:
    OpenCounter() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenCounter() {
        if (fd_ >= 0) close(fd_);
    }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;
    bool watch(const std::string& path) {
        return inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0;
    }
    // Opens since the last call.
    int take() {
        int n = 0;
        alignas(inotify_event) char buf[4096];
        for (ssize_t got; (got = read(fd_, buf, sizeof buf)) > 0;)
            for (char* p = buf; p < buf + got;
                 p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
                ++n;
        return n;
    }

  private:
    int fd_;
};

// A file changed in the current tick of the file clock may change again unseen, so the
// library parses it every time; cases about reuse wait until the tick has passed.
bool settled(const std::string& rel) {
    struct stat st;
    if (stat((kInstPath + "/" + rel).c_str(), &st) != 0) return false;
    return testwait::eventually([&] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return now.tv_sec > st.st_ctim.tv_sec ||
               (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec);
    });
}

std::string cluster_name() {
    char buf[64] = {};
    int size = sizeof buf;
    if (xmllib_get_value("/root/cluster/name", MOXXML_VALUE_STRING, buf, &size) != 0) return "?";
    return buf;
}

}  // namespace

// Every load of an unchanged file, across init-term rounds as the log settings do them,
// shares one parse; a change in place (same inode and size) or by a new file is read.
TEST(XmlLibDocumentCache, ReadsAFileAgainOnlyWhenItChanged) {
    term_all();
    write_base_policies();
    write_file("etc/mox.conf", "<root><cluster><name>aaa</name></cluster></root>\n");
    for (const char* f : {"etc/mox.conf", "etc/policy/all.pol", "etc/policy/log.pol"})
        ASSERT_TRUE(settled(f)) << f;
    OpenCounter conf, log_pol;
    ASSERT_TRUE(conf.watch(kInstPath + "/etc/mox.conf"));
    ASSERT_TRUE(log_pol.watch(kInstPath + "/etc/policy/log.pol"));

    ASSERT_EQ(xmllib_init("rc"), 0);
    ASSERT_EQ(xmllib_load_config(), 0);
    EXPECT_EQ(cluster_name(), "aaa");
    EXPECT_GT(conf.take(), 0);
    EXPECT_GT(log_pol.take(), 0);
    for (int round = 0; round < 3; ++round) {
        term_all();
        ASSERT_EQ(xmllib_init("rc"), 0);
        ASSERT_EQ(xmllib_load_policy("log"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        EXPECT_EQ(cluster_name(), "aaa");
        EXPECT_EQ(xmllib_unload_config(), 0);
        EXPECT_EQ(xmllib_unload_policy("log"), 0);
    }
    EXPECT_EQ(conf.take(), 0) << "unchanged configuration parsed again";
    EXPECT_EQ(log_pol.take(), 0) << "unchanged policy parsed again";

    // A policy is checked against the look that found it: one replaced since its last load,
    // in place or by a new file, is read again.
    auto log_level = [] {
        int32_t level = -1;
        int size = sizeof level;
        if (xmllib_get_value("/root/log/log/level", MOXXML_VALUE_INT, &level, &size) != 0)
            return -1;
        return int(level);
    };
    struct Replace {
        const char* how;
        int level;
    };
    for (const Replace& r : {Replace{"in place", 7}, Replace{"by rename", 9}}) {
        const std::string text = "<root><log><log><level>" + std::to_string(r.level) +
                                 "</level><size>1000000</size></log></log></root>\n";
        if (std::string(r.how) == "in place") {
            write_file("etc/policy/log.pol", text);
        } else {
            write_file("etc/policy/log.pol.new", text);
            ASSERT_EQ(std::rename((kInstPath + "/etc/policy/log.pol.new").c_str(),
                                  (kInstPath + "/etc/policy/log.pol").c_str()),
                      0);
        }
        ASSERT_EQ(xmllib_load_policy("log"), 0) << r.how;
        EXPECT_EQ(log_level(), r.level) << r.how;
        EXPECT_EQ(xmllib_unload_policy("log"), 0);
    }
    // Once the replacement has settled, one more parse is kept and shared.
    ASSERT_TRUE(settled("etc/policy/log.pol"));
    ASSERT_TRUE(log_pol.watch(kInstPath + "/etc/policy/log.pol"));
    for (int round = 0; round < 3; ++round) {
        if (round == 1) log_pol.take();
        ASSERT_EQ(xmllib_load_policy("log"), 0);
        EXPECT_EQ(log_level(), 9);
        EXPECT_EQ(xmllib_unload_policy("log"), 0);
    }
    EXPECT_EQ(log_pol.take(), 0) << "unchanged replacement parsed again";

    write_file("etc/mox.conf", "<root><cluster><name>bbb</name></cluster></root>\n");
    conf.take();
    ASSERT_EQ(xmllib_load_config(), 0);
    EXPECT_EQ(cluster_name(), "bbb") << "same inode and size, new text";
    EXPECT_GT(conf.take(), 0);
    EXPECT_EQ(xmllib_unload_config(), 0);

    // A replacement by rename: a new inode under the old name.
    write_file("etc/mox.conf.new", "<root><cluster><name>ccc</name></cluster></root>\n");
    ASSERT_EQ(std::rename((kInstPath + "/etc/mox.conf.new").c_str(),
                          (kInstPath + "/etc/mox.conf").c_str()),
              0);
    ASSERT_EQ(xmllib_load_config(), 0);
    EXPECT_EQ(cluster_name(), "ccc");
    EXPECT_EQ(xmllib_unload_config(), 0);

    // An explicit reload parses even an unchanged file.
    ASSERT_TRUE(settled("etc/mox.conf"));
    ASSERT_EQ(xmllib_load_config(), 0);
    ASSERT_TRUE(conf.watch(kInstPath + "/etc/mox.conf"));
    conf.take();
    EXPECT_EQ(xmllib_reload_config(), 0);
    EXPECT_GT(conf.take(), 0);
    EXPECT_EQ(cluster_name(), "ccc");
    term_all();
}

namespace {

// One run of the probe program: a process of its own, with nothing cached in memory.
std::string probe(const std::string& args) {
    return run_output(std::string(std::getenv("MOX_BUILD_DIR")) + "/test-bin/moxxmlget " + args +
                      " 2>&1");
}

const std::string kTreeDir = kInstPath + "/work/xmltree";

const std::string kPack = kTreeDir + "/pack";

// Where the pack keeps a document's entry (its path follows the entry's 64-byte head), read
// from the index: a 24-byte head with the count at 8, then 24 bytes an entry with its
// offset at 8 and its length at 16.
struct PackEntry {
    size_t offset = 0;
    size_t length = 0;
};
std::optional<PackEntry> pack_entry_of(const std::string& doc) {
    if (!std::filesystem::exists(kPack)) return std::nullopt;
    const std::string text = testfile::read_file(kPack);
    auto number = [&](size_t at, size_t width) {
        uint64_t v = 0;
        if (at + width <= text.size()) std::memcpy(&v, text.data() + at, width);
        return size_t(v);
    };
    for (size_t i = 0, n = number(8, 4); i < n; ++i) {
        const PackEntry e{number(24 + 24 * i + 8, 8), number(24 + 24 * i + 16, 4)};
        if (e.offset + 64 + doc.size() <= text.size() &&
            text.compare(e.offset + 64, doc.size(), doc) == 0)
            return e;
    }
    return std::nullopt;
}

// The file that keeps a document's tree: the pack, when it holds an entry for it.
std::string tree_file_of(const std::string& doc) {
    return pack_entry_of(doc) ? kPack : "";
}

}  // namespace

// A process after the one that parsed the install's documents gets every answer the parse
// gave from the pack, without opening the documents or loading the parser. A document
// changed since, or a pack that is damaged or that others could have written, is parsed
// again.
TEST(XmlLibTreeFiles, NextProcessTakesTheTreeUnlessItCannotTrustIt) {
    term_all();
    std::filesystem::remove_all(kTreeDir);
    std::filesystem::create_directories(kInstPath + "/work");  // as an installed tree has it
    write_base_policies();
    write_file("etc/mox.conf", kConfig);
    write_file("etc/policy/rc.pol", kRcPolicy);
    for (const char* f : {"etc/mox.conf", "etc/policy/rc.pol", "etc/policy/all.pol"})
        ASSERT_TRUE(settled(f)) << f;
    const std::string conf_path = kInstPath + "/etc/mox.conf";
    OpenCounter conf;
    ASSERT_TRUE(conf.watch(conf_path));

    const char* const kLookups[] = {
        "-p rc /root/cluster/name",
        "-p rc -i /root/cluster/api/port",
        "-p rc /root/rc/onlypolicy",
        "-p rc -i /root/rc/empty",
        "-p rc /root/rc/text",
        "-p rc -e /root/server",
        "-p rc -s node1 /root/resource/fip@fip1/parameters/ip",
        "-p rc /root/server@node1/device@1/info",
        "-p rc /root/nothing",
    };
    std::vector<std::string> parsed;
    for (const char* args : kLookups) parsed.push_back(probe(args));
    EXPECT_GT(conf.take(), 0);
    ASSERT_NE(tree_file_of(conf_path), "");
    EXPECT_EQ(parsed[0], "demo\n rc=0");
    for (size_t i = 0; i < std::size(kLookups); ++i)
        EXPECT_EQ(probe(kLookups[i]), parsed[i]) << kLookups[i];
    EXPECT_EQ(conf.take(), 0) << "document opened although its tree was kept";
    EXPECT_EQ(probe("-m " + std::string(kLookups[0])), "demo\nparser not loaded\n rc=0");
    // A reload reads the file; the same text needs no parser either.
    EXPECT_EQ(probe("-r -m " + std::string(kLookups[0])), "demo\nparser not loaded\n rc=0");
    EXPECT_GT(conf.take(), 0) << "reload did not read the file";
    // Every document in the one pack.
    for (const char* doc : {"/etc/policy/rc.pol", "/etc/policy/all.pol"})
        EXPECT_EQ(tree_file_of(kInstPath + doc), kPack) << doc;

    // Changed in place, same size: the next process reads the new text.
    std::string changed = kConfig;
    changed.replace(changed.find("<name>demo</name>"), 17, "<name>omed</name>");
    write_file("etc/mox.conf", changed);
    ASSERT_TRUE(settled("etc/mox.conf"));
    conf.take();
    EXPECT_EQ(probe("-m " + std::string(kLookups[0])), "omed\nparser loaded\n rc=0");
    EXPECT_GT(conf.take(), 0);

    // A copy of a document's text is readable by no one who cannot read the document.
    ASSERT_EQ(::chmod(conf_path.c_str(), 0600), 0);
    ASSERT_TRUE(settled("etc/mox.conf"));
    EXPECT_EQ(probe(kLookups[0]), "omed\n rc=0");
    struct stat kept {};
    ASSERT_EQ(::stat(tree_file_of(conf_path).c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 0777, 0600u);
    ASSERT_EQ(::chmod(conf_path.c_str(), 0644), 0);
    ASSERT_TRUE(settled("etc/mox.conf"));

    struct Spoil {
        const char* how;
        void (*apply)(const std::string& file);
    };
    const Spoil kSpoils[] = {
        {"writable by others", [](const std::string& f) { ::chmod(f.c_str(), 0666); }},
        {"folder writable by others", [](const std::string&) { ::chmod(kTreeDir.c_str(), 0777); }},
        {"one byte of its entry changed",
         [](const std::string& f) {
             std::string t = testfile::read_file(f);
             const auto e = pack_entry_of(kInstPath + "/etc/mox.conf");
             t[e->offset + e->length - 1] ^= 1;
             testfile::write_file(f, t);
         }},
        {"cut short",
         [](const std::string& f) {
             std::filesystem::resize_file(f, std::filesystem::file_size(f) - 1);
         }},
        {"its index changed",
         [](const std::string& f) {
             std::string t = testfile::read_file(f);
             t[24 + 16] ^= 1;  // the first entry's length
             testfile::write_file(f, t);
         }},
        {"a link",
         [](const std::string& f) {
             std::filesystem::rename(f, f + ".real");
             std::filesystem::create_symlink(f + ".real", f);
         }},
    };
    for (const Spoil& s : kSpoils) {
        EXPECT_EQ(probe(kLookups[0]), "omed\n rc=0");  // the pack is (re)written
        const std::string file = tree_file_of(conf_path);
        ASSERT_NE(file, "") << s.how;
        s.apply(file);
        conf.take();
        EXPECT_EQ(probe(kLookups[0]), "omed\n rc=0") << s.how;
        EXPECT_GT(conf.take(), 0) << s.how << ": a pack it cannot trust was taken";
        ::chmod(kTreeDir.c_str(), 0755);
        std::filesystem::remove(file);
        std::filesystem::remove(file + ".real");
    }
    term_all();
}

// A process holds the pack open; before each read it looks again at what it holds: a
// descriptor number that came to name something else (a daemon closed what it held and
// opened other files) is reopened, and that other file is left to its owner; a newer pack
// in its place is taken when the held one lacks a document; and a pack is not opened from
// a folder others may now write.
TEST(XmlLibTreeFiles, AProcessLooksAgainAtThePackItHolds) {
    term_all();
    std::filesystem::remove_all(kTreeDir);
    std::filesystem::create_directories(kInstPath + "/work");
    write_base_policies();
    write_file("etc/mox.conf", kConfig);
    write_file("etc/policy/rc.pol", kRcPolicy);
    write_file("etc/policy/rd.pol", kRcPolicy);
    for (const char* f :
         {"etc/mox.conf", "etc/policy/rc.pol", "etc/policy/rd.pol", "etc/policy/all.pol"})
        ASSERT_TRUE(settled(f)) << f;
    for (const char* type : {"rc", "rd"})  // keeps the trees
        ASSERT_EQ(probe("-p " + std::string(type) + " /root/cluster/name"), "demo\n rc=0");
    const std::string rc_path = kInstPath + "/etc/policy/rc.pol";
    const std::string rd_path = kInstPath + "/etc/policy/rd.pol";
    ASSERT_NE(tree_file_of(rc_path), "");
    ASSERT_NE(tree_file_of(rd_path), "");
    OpenCounter rc, rd;
    ASSERT_TRUE(rc.watch(rc_path));
    ASSERT_TRUE(rd.watch(rd_path));

    ASSERT_EQ(xmllib_init("rc"), MOX_XMLERR_SUCCESS);
    auto held = [] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec))
            if (std::filesystem::read_symlink(e.path(), ec) == kPack)
                return std::stoi(e.path().filename());
        return -1;
    };
    // The folder's number made to name another folder, as a daemon's own open would.
    const std::string etc = kInstPath + "/etc";
    auto take_over = [&](int fd) {
        const int other = ::open(etc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return other >= 0 && ::dup2(other, fd) == fd && ::close(other) == 0;
    };
    auto names = [](int fd) {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    };
    const int fd = held();
    ASSERT_GE(fd, 0) << "the folder is not held open";
    ASSERT_TRUE(take_over(fd));
    EXPECT_EQ(xmllib_load_policy("rd"), MOX_XMLERR_SUCCESS);
    EXPECT_EQ(rd.take(), 0) << "the kept tree was not found through a reopened folder";
    EXPECT_EQ(names(fd), etc) << "the descriptor it no longer owned was closed";
    ::close(fd);
    // A new start of the library lets go of the folder it held the same way.
    const int again = held();
    ASSERT_GE(again, 0);
    ASSERT_TRUE(take_over(again));
    term_all();
    ASSERT_EQ(xmllib_init("rc"), MOX_XMLERR_SUCCESS);
    EXPECT_EQ(names(again), etc) << "a new start closed a descriptor it no longer owned";
    ::close(again);

    // A newer pack another process put in place of the one held: the held one is let go
    // for it.
    EXPECT_EQ(xmllib_load_policy("rd"), MOX_XMLERR_SUCCESS);
    EXPECT_EQ(xmllib_unload_policy("rd"), MOX_XMLERR_SUCCESS);
    write_file("etc/policy/rd.pol", std::string(kRcPolicy) + "\n");
    ASSERT_TRUE(settled("etc/policy/rd.pol"));
    EXPECT_EQ(probe("-p rd /root/cluster/name"), "demo\n rc=0");
    rd.take();
    EXPECT_EQ(xmllib_load_policy("rd"), MOX_XMLERR_SUCCESS);
    EXPECT_EQ(rd.take(), 0) << "the newer pack's entry was not taken";

    // The pack held was checked when it was opened, and nobody else can change that file; a
    // pack opened again once others may write the folder is not taken.
    const int last = held();
    ASSERT_GE(last, 0);
    ASSERT_TRUE(take_over(last));
    ASSERT_EQ(::chmod(kTreeDir.c_str(), 0777), 0);
    EXPECT_EQ(xmllib_load_policy("rc"), MOX_XMLERR_SUCCESS);
    EXPECT_GT(rc.take(), 0) << "a pack taken from a folder others may write";
    ASSERT_EQ(::chmod(kTreeDir.c_str(), 0755), 0);
    ::close(last);

    term_all();
}
