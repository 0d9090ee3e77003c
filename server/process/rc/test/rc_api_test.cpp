// The request handlers of the control daemon in-process, against configurations written
// into the sandbox: the dispatcher's gate, the talk records' byte order, the lists, the
// cluster, server, group and resource records, dependencies, properties and parameters.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api.h"
#include "apicl.h"
#include "gmint.h"
#include "moxipc.h"
#include "moxxml.h"
#include "rc.h"

namespace {

const std::string kInst = "/opt/vek/kestravion";

void write_file(const std::string& rel, const std::string& text) {
    std::filesystem::path p = kInst + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
}

const char* kGroup =
    "<type>failover</type><start>1</start><failover>1</failover><exclusive>0</exclusive>"
    "<failback>0</failback>";

std::string server(const std::string& name, int priority, const std::string& devices = "") {
    std::string d = devices.empty() ? "<device name=\"0\"><type>lan</type><info>198.18.0.1</info>"
                                      "</device>"
                                    : devices;
    return "<server name=\"" + name + "\"><priority>" + std::to_string(priority) + "</priority>" +
           d + "</server>";
}

std::string exec(const std::string& name, const std::string& body = "") {
    return "<exec name=\"" + name +
           "\"><act><retry>0</retry><fo>1</fo><action>1</action></act>"
           "<deact><retry>0</retry><action>1</action></deact>" +
           body + "</exec>";
}

// Cluster c1 of servers s0 and s1, groups g1 (r1, r2) and g2 (r3), plus `extra`.
std::string conf(const std::string& extra = "", const std::string& servers = "",
                 const std::string& groups = "", const std::string& resources = "") {
    std::string s = servers.empty() ? server("s0", 0) + server("s1", 1) : servers;
    std::string g = groups.empty()
                        ? std::string("<group name=\"g1\">") + kGroup +
                              "<resource name=\"exec@r1\"/><resource name=\"exec@r2\"/></group>"
                              "<group name=\"g2\">" +
                              kGroup + "<resource name=\"exec@r3\"/></group>"
                        : groups;
    std::string r = resources.empty()
                        ? exec("r1") + exec("r2", "<depend name=\"r1\"/>") + exec("r3")
                        : resources;
    return "<root><cluster><name>c1</name><heartbeat><timeout>5000</timeout></heartbeat></cluster>"
           "<all><version>4.1</version><edition>X</edition><product>P</product><path>" +
           kInst + "</path></all>" + s + g + "<resource><types name=\"exec\"/>" + r +
           "</resource>" + extra + "</root>\n";
}

struct Reply {
    void* data = nullptr;
    int size = 0;
    ~Reply() { std::free(data); }
    template <class T>
    const T* as() const {
        return static_cast<const T*>(data);
    }
};

class RcApi : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        write_file("etc/policy/all.pol",
                   "<root><all><charset>ASCII</charset><path>" + kInst +
                       "</path><num><group>8</group><resource>16</resource><monitor>4</monitor>"
                       "<server>4</server><hbr>2</hbr><npr>2</npr></num></all></root>\n");
        write_file("etc/policy/log.pol",
                   "<root><log><log><level>4</level><size>100000</size></log></log></root>\n");
        write_file("etc/policy/cluster.pol",
                   "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>\n");
        write_file("etc/mox.conf", conf());
        std::filesystem::create_directories(kInst + "/work");
        ASSERT_EQ(xmllib_init("rc"), 0);
        write_file("etc/policy/exec.pol",
                   "<root><exec><type>exec</type></exec>"
                   "<resource><exec><dependtype>disk</dependtype></exec></resource></root>\n");
        ASSERT_EQ(xmllib_load_policy("all"), 0);
        ASSERT_EQ(xmllib_load_policy("exec"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "s0");
    }

    void use_conf(const std::string& text) {
        write_file("etc/mox.conf", text);
        ASSERT_EQ(xmllib_reload_config(), 0);
    }

    void TearDown() override { use_conf(conf()); }

    static std::vector<std::string> names(const Reply& r) {
        std::vector<std::string> out;
        const auto* e = r.as<RC_DAT_ENUM_OUT>();
        EXPECT_EQ(static_cast<size_t>(r.size), 4 + e->num * sizeof(MOX_NAME));
        for (uint32_t i = 0; i < e->num; ++i) out.emplace_back(e->names[i].name);
        return out;
    }
};

TEST_F(RcApi, Probe) {
    Reply r;
    EXPECT_EQ(rc_api_enum_srv(nullptr, 0, &r.data, &r.size), 0);
    Reply g;
    char name[] = "g1";
    EXPECT_EQ(rc_api_get_grp_info(name, 3, &g.data, &g.size), 0);
    int sz = 0;
    EXPECT_EQ(xmllib_get_value("/root/resource/exec@r1/dependtype", 0, nullptr, &sz), 3);
    EXPECT_EQ(xmllib_get_value("/root/exec/type", 0, nullptr, &sz), 3);
    sz = 0;
    EXPECT_EQ(rc_xmllib_enumvalue("/root/resource/exec@r1/depend", nullptr, &sz), 4);
    {
        RC_DAT_ENUM_RSC_IN in{};
        std::strcpy(in.grpname, "g1");
        Reply l;
        EXPECT_EQ(rc_api_enum_rsc(&in, sizeof in, &l.data, &l.size), 0);
        EXPECT_EQ(l.size, 4 + 2 * 560);
        sz = 0;
        EXPECT_EQ(rc_xmllib_enumvalue("/root/resource/exec@r2/depend", nullptr, &sz), 0);
        std::vector<char> b(sz + 2);
        EXPECT_EQ(rc_xmllib_enumvalue("/root/resource/exec@r2/depend", b.data(), &sz), 0);
        sz = 0;
        EXPECT_EQ(xmllib_get_value("/root/resource/exec@r1/dependtype", 0, nullptr, &sz), 3);
        std::vector<char> t(sz + 1);
        EXPECT_EQ(xmllib_get_value("/root/resource/exec@r1/dependtype", 0, t.data(), &sz), 0);
        EXPECT_STREQ(t.data(), "disk");
    }
    char* d1 = nullptr;
    char* d2 = nullptr;
    EXPECT_EQ(rc_api_get_rsc_dependency("g1", "r2", &d1, &d2), 0);
    free(d1);
    free(d2);
    EXPECT_EQ(rc_api_get_rsc_dependency("g1", "r1", &d1, &d2), 0);
    free(d1);
    free(d2);
    EXPECT_EQ(rc_check_xml(), 0);
}

}  // namespace
