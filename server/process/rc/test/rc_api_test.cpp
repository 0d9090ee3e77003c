// The request handlers of the control daemon in-process, against configurations written
// into the sandbox: the dispatcher's gate, the talk records' byte order, the lists, the
// cluster, server, group and resource records, dependencies, properties and parameters.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "api/api_status.h"
#include "api/rc_dat_info.h"
#include "api/rc_dat_status.h"
#include "apicl.h"
#include "gmint.h"
#include "moxipc.h"
#include "moxreg.h"
#include "moxxml.h"
#include "rc.h"
#include "rc_util.h"
#include "shmnm.h"
#include "shmrm.h"
#include "testfile.h"

namespace {

// The root of the sandboxed install. conf() and the all.pol text repeat it as the path setting,
// and ServerRecordsWithDevicesAndVersion expects it back in the server record, so the files and
// the settings must keep naming the same directory.
const std::string kInst = "/opt/vek/kestravion";

// A file below the install path.
void write_file(const std::string& rel, const std::string& text) {
    // `rel` is taken below the install path without a leading slash: "etc/mox.conf" ends up in the
    // etc directory that the configuration library reads.
    testfile::write_file(kInst + "/" + rel, text);
}

// Settings of an ordinary failover group, meant to stand between the opening group tag and its
// resource elements. It is a plain pointer, so an expression that joins it to literals has to
// start from a std::string; two char pointers cannot be added. Version 0 in
// GroupRecordFromOneConfigurationUnderReloads holds the same four numbers.
const char* kGroup =
    "<type>failover</type><start>1</start><failover>1</failover><exclusive>0</exclusive>"
    "<failback>0</failback>";

// `priority` doubles as the server's id in the replies: priority 0 comes back as id 0 and as the
// first table row, whatever the order in the file.
std::string server(const std::string& name, int priority, const std::string& devices = "") {
    // An empty `devices` selects one default LAN device, so it cannot express a server without
    // devices. A test that wants none passes a harmless non-empty element instead, as the "no
    // devices" case in AdditionalServerRecordAndServerGroups does with "<x/>".
    std::string d = devices.empty() ? "<device name=\"0\"><type>lan</type><info>198.18.0.1</info>"
                                      "</device>"
                                    : devices;
    return "<server name=\"" + name + "\"><priority>" + std::to_string(priority) + "</priority>" +
           d + "</server>";
}

// `body` lands as the last children of the element. That is where the tests add depend,
// dependtype, parameter definitions and the values those parameters point to.
std::string exec(const std::string& name, const std::string& body = "") {
    return "<exec name=\"" + name +
           "\"><act><retry>0</retry><fo>1</fo><action>1</action><timeout>60</timeout></act>"
           "<deact><retry>0</retry><action>1</action><timeout>60</timeout></deact>"
           "<exctrl>0</exctrl>" +
           body + "</exec>";
}

// Cluster c1 of servers s0 and s1, groups g1 (r1, r2) and g2 (r3), plus `extra`.
std::string conf(const std::string& extra = "", const std::string& servers = "",
                 const std::string& groups = "", const std::string& resources = "") {
    // An empty argument means "use the default" for this part, so a caller cannot ask for no
    // servers, groups or resources by passing "". The default has s0 as id 0 and s1 as id 1,
    // matching the two nodes that SetUpTestSuite puts into the segment.
    std::string s = servers.empty() ? server("s0", 0) + server("s1", 1) : servers;
    // The default groups name r1, r2 and r3. A caller that replaces only `resources` therefore has
    // to keep those three names, and one that replaces only `groups` has to choose members from
    // them unless the dangling name is the point of the test.
    std::string g = groups.empty()
                        ? std::string("<group name=\"g1\">") + kGroup +
                              "<resource name=\"exec@r1\"/><resource name=\"exec@r2\"/></group>"
                              "<group name=\"g2\">" +
                              kGroup + "<resource name=\"exec@r3\"/></group>"
                        : groups;
    // r2 depends on r1 by name. DependencyListsCpuFrequencyAndGroupWait reads this single edge
    // from both ends: r2 gives r1 for option 0, and r1 gives r2 for option 1.
    std::string r = resources.empty()
                        ? exec("r1") + exec("r2", "<depend name=\"r1\"/>") + exec("r3")
                        : resources;
    // `r` is placed inside the resource element right behind the types entry for exec, so text for
    // another type must bring its own types entry along. `extra` comes after the resource element,
    // directly below the root. cluster_conf() searches this text for the adjoining ends of
    // heartbeat and cluster, so those two closing tags must stay next to each other.
    return "<root><cluster><name>c1</name><heartbeat><timeout>5000</timeout></heartbeat></cluster>"
           "<all><version>4.1</version><edition>X</edition><product>P</product><path>" +
           kInst + "</path></all>" + s + g + "<resource><types name=\"exec\"/>" + r +
           "</resource>" + extra + "</root>\n";
}

// Owns the buffer a handler hands out, which is allocated with malloc and therefore released with
// free; a refused request leaves null, which free accepts. Pass it by pointer or reference,
// because a copy would release the same buffer a second time. Use a new Reply for a further call
// that returns data, since the call overwrites the pointer without freeing what it held.
struct Reply {
    void* data = nullptr;
    int size = 0;
    ~Reply() { std::free(data); }
    // A bare cast that compares nothing with `size`. After a refused request it gives null, so a
    // test has to assert the result code, and where it reads beyond the first record also the
    // size, before it follows the pointer.
    template <class T>
    const T* as() const {
        return static_cast<const T*>(data);
    }
};

// Builds the daemon's world once for the suite, and the tests then share it. TearDown puts back
// the configuration and nothing else, so a test that changes a segment value another test reads
// has to restore it itself: the ratio goes back to 3, and the status of r1 is saved and rewritten.
class RcApi : public ::testing::Test {
  protected:
    // A failed assertion here leaves the rest of the world unbuilt. The order matters: the
    // policies and the configuration come first, then the semaphores, then each segment is created
    // and attached before it is filled.
    static void SetUpTestSuite() {
        // Written before xmllib_init so that the policies are in place when the library starts.
        // exec.pol follows later and only has to exist before xmllib_load_policy("exec").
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
        // Gives exec resources the default dependtype disk. The default configuration has no disk
        // resource, so r1 and r3 depend on nothing and the explicit depend of r2 is its only edge.
        // Type fip has no such policy, which the end of DependencyRule relies on.
        write_file("etc/policy/exec.pol",
                   "<root><exec><type>exec</type></exec>"
                   "<resource><exec><dependtype>disk</dependtype></exec></resource></root>\n");
        ASSERT_EQ(xmllib_load_policy("all"), 0);
        ASSERT_EQ(xmllib_load_policy("exec"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        // Makes this process play s0. Questions addressed to s0 are then answered in-process
        // instead of over the network, so the name must be the node that is set online below.
        std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "s0");
        // This server online, s1 offline, as the node manager would have written them.
        ASSERT_EQ(sem_create(), 0);
        ASSERT_EQ(shmcm_create(), 0);
        ASSERT_EQ(shmcm_attach(), 0);
        ASSERT_EQ(shmnm_create(), 0);
        ASSERT_EQ(shmnm_attach(), 0);
        ASSERT_EQ(shmnm_addnode("s0", 0), 0);
        ASSERT_EQ(shmnm_addnode("s1", 1), 0);
        // Status 1 is online and 2 is offline. With s1 down the handlers do not ask it, so no test
        // needs a second daemon: the rows of s1 hold "-", an empty text or status 2, depending on
        // the record.
        ASSERT_EQ(shmnm_setnodestat("s0", 1), 0);
        ASSERT_EQ(shmnm_setnodestat("s1", 2), 0);
        // Ratio 3 without a period. ClusterRecords expects it back as toratio 3, and for that
        // reason RatioPeriodCountsDownAndStopsAtTheEnd sets the same pair again when it is done.
        ASSERT_EQ(shmcm_setratio(3, 0), 0);
        ASSERT_EQ(shmrm_create(), 0);
        ASSERT_EQ(shmrm_attach(), 0);
        // Runs last, with the configuration loaded and the segment attached. Later tests address
        // g1 and its resource r1 in this segment by name to set a status or the free area.
        ASSERT_EQ(rc_gmint_grpinitshm(), 0);
    }

    // Replaces the file and reloads it, but leaves the segments alone: they keep what was set up
    // from the default configuration even when `text` names other groups or servers. The
    // assertions return from this helper only, so after a failed reload the calling test carries
    // on with the configuration that was loaded before.
    void use_conf(const std::string& text) {
        write_file("etc/mox.conf", text);
        ASSERT_EQ(xmllib_reload_config(), 0);
    }

    // Runs after a failed assertion as well, so one test's special configuration does not reach
    // the next.
    void TearDown() override { use_conf(conf()); }

    // Unpacks an enumeration reply in the order it was sent, so that order is part of what the
    // callers compare. The reply must not be null, since the count is read first; callers assert
    // result 0 beforehand. The checks are EXPECTs because a fatal assertion cannot be used in a
    // function that returns a value.
    static std::vector<std::string> names(const Reply& r) {
        std::vector<std::string> out;
        const auto* e = r.as<RC_DAT_ENUM_OUT>();
        // The reply is a 4-byte count followed by exactly that many name records, with no spare
        // room: an empty list is 4 bytes long. The entries are read only up to the count.
        EXPECT_EQ(static_cast<size_t>(r.size), 4 + e->num * sizeof(MOX_NAME));
        for (uint32_t i = 0; i < e->num; ++i) out.emplace_back(e->names[i].name);
        return out;
    }
};

// Calls the dispatcher as the API server library does.
int dispatch(int code, std::vector<char> in, Reply* r) {
    // A code without a request is called with a null pointer and size 0, as when `in` is {}. `in`
    // is taken by value, so a handler that writes into its request changes this copy and not the
    // test's case table.
    return rc_api_callback(code, in.empty() ? nullptr : in.data(), static_cast<int>(in.size()),
                           &r->data, &r->size);
}

// The zero fill does two jobs: it terminates the name and it leaves the fields behind the name at
// zero or empty. name_req("r1", 388) is a request for code 33 with type 0 at byte 256 and an empty
// path at byte 260. A name as long as `size` or longer is cut and has no NUL.
std::vector<char> name_req(const std::string& name, size_t size = 256) {
    std::vector<char> b(size, '\0');
    std::memcpy(b.data(), name.data(), std::min(name.size(), size));
    return b;
}

// Pairs of requests on either side of a limit, with result codes that tell where a request ended.
// Code 33 takes 388 bytes: that size reaches the handler, which fails on the empty path with
// RC_ERROR_XML, while 387 bytes stop at the gate with RC_ERROR_OTHER. Code 78 takes 432 and
// refuses 431.
TEST_F(RcApi, DispatcherGate) {
    struct Case {
        const char* name;
        int code;
        std::vector<char> in;
        int result;
    } cases[] = {
        {"minimum size dispatched", 33, name_req("r1", 388), RC_ERROR_XML},  // path "" unknown
        {"one byte short", 33, name_req("r1", 387), RC_ERROR_OTHER},
        {"code 79", 79, {}, RC_ERROR_OTHER},
        {"negative code", -1, {}, RC_ERROR_OTHER},
        {"membership record served", 78, std::vector<char>(432), 0},
        {"membership record one byte short", 78, std::vector<char>(431), RC_ERROR_OTHER},
        {"empty enumeration request", 12, {}, 0},
        {"name without NUL", 19, std::vector<char>(256, 'g'), RC_ERROR_PARAM},
        {"fast time-out name without NUL", 77, std::vector<char>(256, 's'), RC_ERROR_PARAM},
        {"unknown name", 19, name_req("nothing"), RC_ERROR_NAME},
    };
    // A refusal has to leave both outputs as they were, null and 0, whether the gate or the
    // handler refused. The API side can then free or send the reply without looking at the reason.
    for (const Case& c : cases) {
        Reply r;
        EXPECT_EQ(dispatch(c.code, c.in, &r), c.result) << c.name;
        if (c.result != 0) {
            EXPECT_EQ(r.data, nullptr) << c.name;
            EXPECT_EQ(r.size, 0) << c.name;
        }
    }
    // A handler that allocated its reply and then failed sends no data.
    use_conf(conf("", server("s0", 0,
                             "<device name=\"lan1\"><type>lan</type><info>x</info>"
                             "</device>") +
                          server("s1", 1)));
    Reply r;
    // Device names are read as numbers, so "lan1" makes code 18 fail although server s0 exists.
    // The result is RC_ERROR_OTHER and not RC_ERROR_NAME, which stands for an unknown server.
    EXPECT_EQ(dispatch(18, name_req("s0"), &r), RC_ERROR_OTHER);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(r.size, 0);
}

// Calls the enumeration handlers directly, without the dispatcher. Groups come back sorted by name
// and servers by priority, whatever the file order.
TEST_F(RcApi, ListsAreSortedAndServersInIdOrder) {
    std::string groups;
    // The expected order C, a, b shows a comparison by byte value: the capital letter comes first
    // although b was written first and a second.
    for (const char* g : {"b", "a", "C"})
        groups += std::string("<group name=\"") + g + "\">" + kGroup + "</group>";
    // s1 stands first in the file and has priority 1, so the expected s0, s1 can only come from
    // sorting by priority.
    use_conf(conf("", server("s1", 1) + server("s0", 0), groups));
    Reply grp;
    ASSERT_EQ(rc_api_enum_grp(nullptr, 0, &grp.data, &grp.size), 0);
    EXPECT_EQ(names(grp), (std::vector<std::string>{"C", "a", "b"}));
    Reply srv;
    ASSERT_EQ(rc_api_enum_srv(nullptr, 0, &srv.data, &srv.size), 0);
    EXPECT_EQ(names(srv), (std::vector<std::string>{"s0", "s1"}));
    EXPECT_EQ(srv.as<RC_DAT_ENUM_OUT>()->names[0].priority, 0);
    EXPECT_STREQ(srv.as<RC_DAT_ENUM_OUT>()->names[0].type, "");

    // Two servers with priority 0 have no defined order, and the priority is the id as well. The
    // list is refused as a configuration error instead of being returned in some order, and no
    // buffer is handed out.
    use_conf(conf("", server("s1", 0) + server("s0", 0)));
    Reply dup;
    EXPECT_EQ(rc_api_enum_srv(nullptr, 0, &dup.data, &dup.size), RC_ERROR_XML);
    EXPECT_EQ(dup.data, nullptr);
}

// The group and the type each narrow the list, and an empty field means no restriction. Names come
// back without their "exec@" prefix and sorted: zz stands before aa in g1, yet the reply is aa,
// zz.
TEST_F(RcApi, ResourceListsByGroupAndType) {
    use_conf(conf("", "",
                  std::string("<group name=\"g1\">") + kGroup +
                      "<resource name=\"exec@zz\"/><resource name=\"exec@aa\"/></group>"
                      "<group name=\"g2\">" +
                      kGroup + "<resource name=\"exec@mm\"/></group>",
                  exec("zz") + exec("aa") + exec("mm")));
    // An unknown group or a type without members gives success with an empty list, not an error.
    // The 3-byte case is possible because the handler is called directly: it treats a request that
    // is too short as one with both fields empty and lists the resources of every group.
    struct Case {
        const char* name;
        std::string type;
        std::string grp;
        std::vector<std::string> expect;
        int insize;
    } cases[] = {
        {"group, sorted", "", "g1", {"aa", "zz"}, 288},
        {"group and type", "exec", "g1", {"aa", "zz"}, 288},
        {"group and other type", "disk", "g1", {}, 288},
        {"unknown group", "", "nothing", {}, 288},
        {"every type", "", "", {"aa", "mm", "zz"}, 288},
        {"short request reads as empty", "", "", {"aa", "mm", "zz"}, 3},
    };
    for (const Case& c : cases) {
        RC_DAT_ENUM_RSC_IN in{};
        std::snprintf(in.type, sizeof in.type, "%s", c.type.c_str());
        std::snprintf(in.grpname, sizeof in.grpname, "%s", c.grp.c_str());
        Reply r;
        ASSERT_EQ(rc_api_enum_rsc(&in, c.insize, &r.data, &r.size), 0) << c.name;
        EXPECT_EQ(names(r), c.expect) << c.name;
    }
    // The member "noname" lacks the type@name form that the listing splits, so the whole request
    // fails; the entry is not silently dropped from the list.
    use_conf(
        conf("", "",
             std::string("<group name=\"g1\">") + kGroup + "<resource name=\"noname\"/></group>"));
    RC_DAT_ENUM_RSC_IN in{};
    std::snprintf(in.grpname, sizeof in.grpname, "g1");
    Reply r;
    EXPECT_EQ(rc_api_enum_rsc(&in, sizeof in, &r.data, &r.size), RC_ERROR_XML);
}

// The configuration with cluster settings and the haltp element `haltp`.
std::string cluster_conf(const std::string& port, const std::string& haltp) {
    // Adds the cluster-wide settings that conf() leaves out. `port` is text so that a test can
    // pass a number beyond 16 bits, and `haltp` is spliced into the haltp element below the root,
    // where an empty string gives a configuration without a method.
    std::string text =
        conf("<vuvadi><http><port>" + port +
             "</port></http></vuvadi><webalert><daemon><udpport>29003</udpport></daemon></webalert>"
             "<reg><rc><halt><count>3</count><reset>60</reset></halt></rc></reg>"
             "<haltp><term>1</term><usehb>1</usehb><timeout>60</timeout>" +
             haltp + "</haltp>");
    std::string cluster =
        "<bootwait>300</bootwait><api><port>"
        "29001</port><timeout>30</timeout></api><trns><port>29003</port></trns>"
        "<downnotify>1</downnotify><delaywarn><heartbeat>80</heartbeat><monitor>80</monitor>"
        "</delaywarn><event><method>1</method><port>29010</port></event><exclusion><mount>1"
        "</mount></exclusion><altexec><use>0</use></altexec>";
    // insert() places the text in front of the match, so the interval and the ports become
    // children of heartbeat. This must happen before the next insertion, which separates the two
    // closing tags and would make this search fail; insert() throws std::out_of_range when find()
    // has found nothing.
    text.insert(text.find("</heartbeat></cluster>"),
                "<interval>3000</interval><port><recv>29002</recv></port><khbport><recv>29006"
                "</recv></khbport>");
    // The first closing cluster tag belongs to the element conf() wrote at the top, so the
    // settings become siblings of heartbeat.
    text.insert(text.find("</cluster>"), cluster);
    return text;
}

// Reads one configuration through three record types that have different needs: the extended
// record works without a haltp method, the additional record refuses, and the plain record still
// fails once a method is there.
TEST_F(RcApi, ClusterRecords) {
    // 65537 is 0x10001. The 16-bit wmport of the extended record keeps the low half, 1, while the
    // field of the additional record is wide enough for the whole number. The port is chosen to
    // tell the two fields apart.
    use_conf(cluster_conf("65537", ""));
    Reply ex;
    ASSERT_EQ(rc_api_get_mox_info_ex(nullptr, 0, &ex.data, &ex.size), 0);
    ASSERT_EQ(ex.size, 1220);
    const auto* e = ex.as<MOX_CLS_INFO_EX>();
    EXPECT_STREQ(e->name, "c1");
    EXPECT_EQ(e->wmport, 1);  // 16 bits
    EXPECT_EQ(e->stall, 0);   // "/root/cluster/haltp" absent: its default
    // Comes from the segment and not from the file: it is the ratio 3 that SetUpTestSuite stored.
    EXPECT_EQ(e->toratio, 3u);
    EXPECT_STREQ(e->action, "RESET");
    Reply add;
    ASSERT_EQ(rc_api_get_moxadd_info(nullptr, 0, &add.data, &add.size), RC_ERROR_XML);  // no method
    // The method changes the extended record too: its action was RESET without one and becomes
    // IOFENCING. `add` can be reused here because the refused call before left it null.
    use_conf(cluster_conf("65537", "<method>ipmi(Tallmast Option)</method>"));
    ASSERT_EQ(rc_api_get_moxadd_info(nullptr, 0, &add.data, &add.size), 0);
    EXPECT_EQ(add.as<MOX_CLSADD_INFO>()->wmport, 65537u);
    Reply ex2;
    ASSERT_EQ(rc_api_get_mox_info_ex(nullptr, 0, &ex2.data, &ex2.size), 0);
    EXPECT_STREQ(ex2.as<MOX_CLS_INFO_EX>()->action, "IOFENCING");
    Reply plain;
    EXPECT_EQ(rc_api_get_mox_info(nullptr, 0, &plain.data, &plain.size), RC_ERROR_XML);  // no haltp
    EXPECT_EQ(plain.data, nullptr);
}

// A ratio period counts down once a second and puts the ratio back to 1; the end of the
// run stops a countdown at once and leaves the segment as it stands.
TEST_F(RcApi, RatioPeriodCountsDownAndStopsAtTheEnd) {
    using std::chrono::steady_clock;
    // The outputs start with values the calls must replace. The rest begins at -1, so a call that
    // reports success without storing anything cannot pass for a finished countdown.
    int ratio = 0;
    int period = 0;
    int rest = -1;
    ASSERT_EQ(shmcm_setratio(1, 0), 0);
    // A ratio of 2 for 2 seconds, short enough to wait for.
    ASSERT_EQ(rc_gmint_setratio(2, 2), 0);
    // The segment is read once the countdown has returned: its fields are plain integers.
    for (auto limit = steady_clock::now() + std::chrono::seconds(30);
         steady_clock::now() < limit && rc_gmint_ratio_counting();)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Tells the two ways out of the loop apart: the countdown came to its end, or the 30-second
    // limit ran out while it was still counting. The 50 ms sleep keeps the wait from spinning.
    EXPECT_FALSE(rc_gmint_ratio_counting());
    ASSERT_EQ(shmcm_getratio(&ratio, &period), 0);
    EXPECT_EQ(ratio, 1);
    ASSERT_EQ(shmcm_getrrest(&rest), 0);
    EXPECT_EQ(rest, 0);

    // An hour cannot pass during the test, so if the join returns in time it has interrupted the
    // countdown and not waited for it.
    ASSERT_EQ(rc_gmint_setratio(4, 3600), 0);
    const auto t0 = steady_clock::now();
    rc_gmint_ratio_join();
    // A generous bound for a loaded machine, still far below the 3600 seconds a join without
    // interruption would take.
    EXPECT_LT(steady_clock::now() - t0, std::chrono::seconds(20));
    ASSERT_EQ(shmcm_getratio(&ratio, &period), 0);
    // An interrupted period does not do what a finished one does. The ratio stays 4 instead of
    // going back to 1, and the rest stays close to 3600; with at most about 20 seconds gone it is
    // above 3500.
    EXPECT_EQ(ratio, 4);
    ASSERT_EQ(shmcm_getrrest(&rest), 0);
    EXPECT_GT(rest, 3500);
    ASSERT_EQ(shmcm_setratio(3, 0), 0);  // as the suite set it up
}

// The same kind of record is read for this server, which answers through the short-cut, and for
// the offline one, whose version and system fields stay empty although its request succeeds.
TEST_F(RcApi, ServerRecordsWithDevicesAndVersion) {
    auto dev = [](const std::string& n, const std::string& info) {
        return "<device name=\"" + n + "\"><type>lan</type><info>" + info + "</info></device>";
    };
    // The device names are numbers in text, and 0x10 is read as hexadecimal, hence device id 16
    // below. s0 has three devices and s1 has one, so the two reply sizes show the per-device
    // growth.
    use_conf(conf("", server("s0", 0, dev("0", "a") + dev("1", "b") + dev("0x10", "c")) +
                          server("s1", 1, dev("0", "d"))));
    Reply r;
    ASSERT_EQ(dispatch(18, name_req("s0"), &r), 0);
    // A fixed head of 564 bytes and three device records of 2100 each. The extended record below
    // has a head of 2108 bytes and a single device of the same 2100.
    ASSERT_EQ(r.size, 564 + 6300);
    const auto* s = r.as<MOX_SRV_INFO>();
    EXPECT_STREQ(s->version, "4.1");  // this server, through the short-cut
    EXPECT_EQ(s->index, 0u);
    // The device records begin directly behind the head, so s + 1 is the first of them. They keep
    // the order of the file.
    const auto* devs = reinterpret_cast<const MOX_DEV_INFO*>(s + 1);
    EXPECT_EQ(devs[0].devid, 0u);
    EXPECT_EQ(devs[1].devid, 1u);
    EXPECT_EQ(devs[2].devid, 16u);
    EXPECT_STREQ(devs[2].info, "c");

    Reply off;  // s1 is offline: asked of nobody
    ASSERT_EQ(dispatch(35, name_req("s1"), &off), 0);
    ASSERT_EQ(off.size, 2108 + 2100);
    EXPECT_STREQ(off.as<MOX_SRV_INFO_EX>()->version, "");
    EXPECT_STREQ(off.as<MOX_SRV_INFO_EX>()->ostype, "");
    EXPECT_EQ(off.as<MOX_SRV_INFO_EX>()->vmflag, 0);

    // lsbrel is a global of the daemon that normally describes the running system. Setting it
    // gives the test a known text, which must then turn up in the record of this server.
    std::snprintf(lsbrel, sizeof lsbrel, "Foo Linux 1");
    Reply self;
    ASSERT_EQ(dispatch(35, name_req("s0"), &self), 0);
    EXPECT_STREQ(self.as<MOX_SRV_INFO_EX>()->ostype, "Foo Linux 1");
    EXPECT_STREQ(self.as<MOX_SRV_INFO_EX>()->product, "P");
    EXPECT_STREQ(self.as<MOX_SRV_INFO_EX>()->path, kInst.c_str());
    Reply unknown;
    EXPECT_EQ(dispatch(18, name_req("s9"), &unknown), RC_ERROR_NAME);
}

// Requests of every subcode with every integer set: after host-to-network and back each
// record is as it was, and exactly the listed integers were swapped on the way.
TEST_F(RcApi, TalkRecordsRoundTrip) {
    // Walks the whole table, so a new subcode is covered as soon as it has a row. The last
    // argument of the converters gives the direction: 1 turns host order into network order, 0
    // turns it back.
    for (int code = 0; code < RC_TALK_NUM; ++code) {
        const rc_talkctl_callback& row = rc_api_talkctl_callbacks[code];
        std::vector<uint8_t> rec(static_cast<size_t>(row.idatasize));
        // Neighbouring bytes differ by 7, so a field that is swapped on only one of the two ways
        // no longer matches the copy. The comparison looks at the end of the round trip;
        // TalkGoldenBytes pins the wire form itself.
        for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i * 7 + code);
        std::vector<uint8_t> copy = rec;
        ASSERT_EQ(rc_api_convert_rctalk_idata(code, rec.data(), 1), 0) << code;
        ASSERT_EQ(rc_api_convert_rctalk_idata(code, rec.data(), 0), 0) << code;
        EXPECT_EQ(rec, copy) << "request " << code;
        // A row with reply size 0 has no reply record to convert.
        if (row.odatasize == 0) continue;
        // Replies: a fixed one as allocated; a growing one with two entries behind its count.
        std::vector<uint8_t> out(static_cast<size_t>(row.odatasize) * 4);
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 5 + code);
        // For a fixed reply the buffer is four times the record, but only the record's size is
        // passed. The whole buffer is compared afterwards, so a write behind the record shows as a
        // difference.
        int size = row.odatasize;
        // The subcodes whose replies end in a list. A new growing subcode has to be added here and
        // given its entry size below; otherwise it is tested as a fixed one, with pattern bytes in
        // place of its count.
        bool grows =
            code == 1 || code == 16 || code == 27 || code == 35 || code == 36 || code == 40;
        if (grows) {
            size_t entry = code == 1    ? 288
                           : code == 16 ? 36
                           : code == 27 ? 352
                           : code == 35 ? 104
                           : code == 36 ? 100
                                        : 432;
            // The table's reply size covers the fixed part, up to and including the count; the
            // entries are added to it. For code 1 that means the table size plus 576 bytes.
            size = row.odatasize + static_cast<int>(2 * entry);
            out.assign(static_cast<size_t>(size), 0);
            for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 5 + code);
            int32_t two = 2;
            // The count is the last integer of the fixed part. It is set after the pattern, which
            // would otherwise leave a huge count there, and it is in host order because the first
            // conversion starts from host order.
            std::memcpy(out.data() + row.odatasize - 4, &two, 4);
        }
        std::vector<uint8_t> before = out;
        ASSERT_EQ(rc_api_convert_rctalk_odata(code, out.data(), size, 1), 0) << code;
        ASSERT_EQ(rc_api_convert_rctalk_odata(code, out.data(), size, 0), 0) << code;
        EXPECT_EQ(out, before) << "reply " << code;
    }
    uint8_t none[4] = {1, 2, 3, 4};
    // Subcode 43 has no row in the table. The converter refuses it and must leave the bytes alone.
    EXPECT_EQ(rc_api_convert_rctalk_idata(43, none, 1), RC_ERROR_OTHER);
    EXPECT_EQ(none[0], 1);
}

// Compares converted records with bytes written out by hand. This catches a field left out of both
// directions, which a round trip alone would pass. The expected header bytes 4, 3, 2, 1 assume a
// little-endian host.
TEST_F(RcApi, TalkGoldenBytes) {
    // Fixed: GET_SRV_FLG {header word, bootwait, isolated, holdstat}; the header stays.
    RC_TALKDAT_GET_SRV_FLG_OUT flg{{0x01020304}, 1, 2, 0x10001};
    ASSERT_EQ(rc_api_convert_rctalk_odata(RC_TALK_GET_SRV_FLG, &flg, sizeof flg, 1), 0);
    // 0x10001 becomes 0, 1, 0, 1 on the wire, and the counters 1 and 2 end up in the last byte of
    // their words.
    const uint8_t flg_wire[16] = {4, 3, 2, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 1};
    EXPECT_EQ(std::memcmp(&flg, flg_wire, 16), 0);

    // Growing: GET_SHM2 {num, {grpname, grpflag}...}.
    uint8_t shm2[4 + 36] = {};
    int32_t num = 1;
    int32_t flag = 0x0a0b;
    std::memcpy(shm2, &num, 4);
    std::memcpy(shm2 + 4, "g1", 2);
    // The entry begins at byte 4 behind the count and has 32 bytes of name, so its flag lies at
    // byte 36.
    std::memcpy(shm2 + 36, &flag, 4);
    ASSERT_EQ(rc_api_convert_rctalk_odata(RC_TALK_GET_SHM2, shm2, sizeof shm2, 1), 0);
    const uint8_t head[4] = {0, 0, 0, 1};
    const uint8_t tail[4] = {0, 0, 0x0a, 0x0b};
    EXPECT_EQ(std::memcmp(shm2, head, 4), 0);
    // Three bytes, so that the terminating NUL is compared too: the name is text and must pass
    // through unswapped while the integers on both sides of it are turned.
    EXPECT_EQ(std::memcmp(shm2 + 4, "g1", 3), 0);
    EXPECT_EQ(std::memcmp(shm2 + 36, tail, 4), 0);

    // Doubles travel big-endian: 1.5 is 3f f8 00 .. 00.
    RC_TALKDAT_GET_RSC_DATA_OUT data{};
    data.use = 1;
    data.cpu_resource_data_average = 1.5;
    ASSERT_EQ(rc_api_convert_rctalk_odata(RC_TALK_GET_RSC_DATA, &data, sizeof data, 1), 0);
    const uint8_t d15[8] = {0x3f, 0xf8, 0, 0, 0, 0, 0, 0};
    // The double starts at byte 8 because it is aligned behind the leading integer. Its eight
    // bytes are reversed as one unit; swapping two 4-byte halves in place would put 3f f8 at the
    // wrong end.
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(&data) + 8, d15, 8), 0);
    ASSERT_EQ(rc_api_convert_rctalk_odata(RC_TALK_GET_RSC_DATA, &data, sizeof data, 0), 0);
    EXPECT_EQ(data.cpu_resource_data_average, 1.5);
    EXPECT_EQ(data.use, 1);
}

// The count comes from the other side and steers how far the converter goes, so it has to be
// checked against the size received, not trusted.
TEST_F(RcApi, TalkGrowingReplyWithLyingCount) {
    // Under ASan: a count that needs more bytes than arrived is refused before any is read.
    std::vector<uint8_t> shm3(4 + 352);
    // The buffer has 356 bytes, room for one entry of 352. Two entries would need 4 + 704 = 708
    // bytes. The count is put in network order because the conversion runs from the wire to the
    // host.
    uint32_t lie = htonl(2);
    std::memcpy(shm3.data(), &lie, 4);
    std::vector<uint8_t> copy = shm3;
    EXPECT_EQ(rc_api_convert_rctalk_odata(RC_TALK_GET_SHM3, shm3.data(),
                                          static_cast<int>(shm3.size()), 0),
              RC_ERROR_PARAM);
    // The refusal comes before any write, so even the count is still in network order.
    EXPECT_EQ(shm3, copy);
    // A separate heap block of exactly the stated size, so that a read past it is noticed. Only
    // the count is filled in: a million entries of 432 bytes cannot fit, and the converter must
    // not look at anything behind the count.
    auto* osm = static_cast<uint8_t*>(std::malloc(4 + 432));
    uint32_t big = htonl(1000000);
    std::memcpy(osm, &big, 4);
    EXPECT_EQ(rc_api_convert_rctalk_odata(RC_TALK_GET_SHMOSM, osm, 4 + 432, 0), RC_ERROR_PARAM);
    std::free(osm);
}

// Both ends of a talk in one process: first as the asking side through rc_apiclw_rc_talk, then as
// the serving side through the raw callback. The asking calls name s0, which is this server, so
// nothing goes over the network.
TEST_F(RcApi, TalkToThisServer) {
    // One byte short of the reply: the size needed comes back, nothing is copied.
    RC_TALKDAT req{RC_TALK_GET_VER_EX};
    std::vector<char> small(1567, 'k');
    // `size` works in both directions: it goes in as the room available and comes back as the size
    // of the reply. The buffer is filled with k so that a partial copy would be visible.
    int size = static_cast<int>(small.size());
    EXPECT_EQ(rc_apiclw_rc_talk("s0", &req, sizeof req, small.data(), &size), 0x1000006);
    EXPECT_EQ(size, 1568);
    EXPECT_EQ(small[0], 'k');

    RC_TALKDAT again{RC_TALK_GET_VER_EX};
    RC_TALKDAT_GET_VER_EX_OUT ver{};
    size = sizeof ver;
    std::snprintf(lsbrel, sizeof lsbrel, "Foo Linux");
    ASSERT_EQ(rc_apiclw_rc_talk("s0", &again, sizeof again, &ver, &size), 0);
    EXPECT_STREQ(ver.version, "4.1");
    EXPECT_STREQ(ver.ostype, "Foo Linux");

    // The gate of the serving side.
    auto raw = [](std::vector<char> b, bool want_reply = true) {
        void* out = nullptr;
        int osize = 0;
        int r = rc_api_rctalk_callback(b.data(), static_cast<int>(b.size()),
                                       want_reply ? &out : nullptr, &osize);
        std::free(out);
        return r;
    };
    // Builds a request in wire form: the subcode in network order, then raw bytes from `at`, then
    // zeros. The text is cut to the room left, so rec(2, 4) is a bare subcode with no name behind
    // it.
    auto rec = [](int code, size_t len, const std::string& text = "", size_t at = 4) {
        std::vector<char> b(len, '\0');
        uint32_t n = htonl(static_cast<uint32_t>(code));
        std::memcpy(b.data(), &n, 4);
        std::memcpy(b.data() + at, text.data(), std::min(text.size(), len - at));
        return b;
    };
    // Each case breaks one condition of the serving side, and the last one shows a request that
    // passes. The binary fields are std::strings with an explicit length because their leading
    // zero bytes would end an ordinary literal: "\0\0\0\x09" with length 4 is the number 9 in
    // network order.
    struct Case {
        const char* name;
        std::vector<char> in;
        bool want_reply;
        int result;
    } cases[] = {
        {"3 bytes", std::vector<char>(3), true, RC_ERROR_OTHER},
        {"subcode 2 without its name", rec(2, 4), true, RC_ERROR_OTHER},
        {"subcode 43", rec(43, 4), true, RC_ERROR_OTHER},
        {"reply wanted, no place for it", rec(RC_TALK_GET_GRP_STAT, 36, "g1"), false,
         RC_ERROR_OTHER},
        {"name without NUL", rec(RC_TALK_GET_GRP_FLG, 36, std::string(32, 'g')), true,
         RC_ERROR_PARAM},
        {"fstop flag of no server", rec(RC_TALK_SET_FSTOP_FLG, 12, std::string("\0\0\0\x09", 4)),
         true, RC_ERROR_PARAM},
        {"clear time information, opt 4",
         rec(RC_TALK_CLEAR_TIMEINFO, 264, std::string("\0\0\0\4", 4)), true, RC_ERROR_PARAM},
        {"membership group name without NUL", rec(RC_TALK_SET_OCWMINFO, 436, std::string(32, 'o')),
         true, RC_ERROR_PARAM},
        {"local time", rec(RC_TALK_GET_LOCALTIME, 4), true, 0},
    };
    // A map of two servers, so server 9 in the forced-stop case is out of range. The map lives on
    // this stack frame and rc_srv_map is a global, so the pointer must be cleared before the test
    // returns. The loop uses EXPECT, which does not leave early and skip that line.
    RC_SRVMAP map{2, nullptr};
    rc_srv_map = &map;
    for (const Case& c : cases) EXPECT_EQ(raw(c.in, c.want_reply), c.result) << c.name;
    rc_srv_map = nullptr;
    // svid 9 in the membership record: not a configured server.
    std::vector<char> m = rec(RC_TALK_SET_OCWMINFO, 436, "o1");
    uint32_t svid = htonl(9);
    // The server id follows the 32-byte group name, which itself follows the 4-byte subcode. The
    // name "o1" is valid here, so the id alone causes the refusal.
    std::memcpy(m.data() + 4 + 32, &svid, 4);
    EXPECT_EQ(raw(m), RC_ERROR_PARAM);
}

// Builds group v of type virtualmachine. GroupMigrationFlag fills in `resources`, and
// GroupFailoverOrder leaves them empty and fills in `policy`.
std::string vm_group(const std::string& resources, const std::string& policy = "") {
    return "<group name=\"v\"><type>virtualmachine</type><start>1</start><failover>1</failover>"
           "<exclusive>0</exclusive><failback>0</failback>" +
           resources + policy + "</group>";
}

// `migration` is a bit mask and `vmtype` selects the bit that counts. The cases of
// GroupMigrationFlag fit the bit 1 << vmtype: type 2 goes with 4, type 1 with 2 and type 0 with 1.
std::string vm(const std::string& name, int vmtype, int migration) {
    return "<vm name=\"" + name + "\"><parameters><vmtype>" + std::to_string(vmtype) +
           "</vmtype><migration>" + std::to_string(migration) + "</migration></parameters></vm>";
}

// The flag is 1 when there is at least one vm member that can be judged and all such members have
// their bit. A single member without it, such as type 2 with mask 0, clears the flag for the
// group. Members that are not vm, have no parameters or have no type prefix do not count either
// way.
TEST_F(RcApi, GroupMigrationFlag) {
    struct Case {
        const char* name;
        std::string members;
        std::string vms;
        uint32_t migflag;
    } cases[] = {
        {"no resource", "", "", 0},
        {"no vm resource", "<resource name=\"exec@r1\"/>", "", 0},
        {"first has the bit, second not", "<resource name=\"vm@a\"/><resource name=\"vm@b\"/>",
         vm("a", 2, 4) + vm("b", 2, 0), 0},
        {"both have the bit", "<resource name=\"vm@a\"/><resource name=\"vm@b\"/>",
         vm("a", 2, 4) + vm("b", 1, 2), 1},
        {"parameters missing: skipped", "<resource name=\"vm@a\"/><resource name=\"vm@b\"/>",
         vm("a", 2, 6) + "<vm name=\"b\"/>", 1},
        {"entry without a type: skipped", "<resource name=\"x\"/><resource name=\"vm@a\"/>",
         vm("a", 0, 1), 1},
    };
    for (const Case& c : cases) {
        // The types entry for vm goes in behind r1, because conf() itself announces only exec. It
        // is there in the cases without a vm resource too.
        use_conf(conf("", "", vm_group(c.members), exec("r1") + "<types name=\"vm\"/>" + c.vms));
        Reply r;
        ASSERT_EQ(dispatch(19, name_req("v"), &r), 0) << c.name;
        EXPECT_EQ(r.as<MOX_GRP_INFO>()->migflag, c.migflag) << c.name;
    }
}

// Requests answered while mox.conf is replaced and reloaded: each request reloads the file
// itself, as the handlers do, and each record comes whole from one version of it.
TEST_F(RcApi, GroupRecordFromOneConfigurationUnderReloads) {
    // The two versions differ in all four numbers, so a record put together from both of them
    // matches neither row and is counted as mixed.
    struct Version {
        const char* group;
        uint32_t start, failover, failback, exclusive;
    } versions[] = {
        {"<type>failover</type><start>1</start><failover>1</failover><exclusive>0</exclusive>"
         "<failback>0</failback>",
         1, 1, 0, 0},
        {"<type>failover</type><start>0</start><failover>0</failover><exclusive>2</exclusive>"
         "<failback>1</failback>",
         0, 0, 1, 2},
    };
    std::string texts[2];
    for (int v = 0; v < 2; ++v)
        texts[v] = conf("", "",
                        std::string("<group name=\"g1\">") + versions[v].group +
                            "<resource name=\"exec@r1\"/><resource name=\"exec@r2\"/></group>");
    // Replaced as an upload does, by a rename: a reader never sees half a file.
    const std::string file = kInst + "/etc/mox.conf";
    // The new text is complete before the rename, and both names are in the same directory, so the
    // rename swaps the files in one step.
    auto install = [&](int v) {
        testfile::write_file(file + ".new", texts[v]);
        std::filesystem::rename(file + ".new", file);
    };
    // The client threads only count, and the main thread checks the totals after joining them. One
    // flag ends all the clients.
    std::atomic<bool> done{false};
    std::atomic<int> replies{0};
    std::atomic<int> mixed{0};
    std::atomic<int> failed{0};
    auto requests = [&] {
        while (!done.load()) {
            Reply r;
            // A short record is counted as a failure and never read. The Reply lives for one turn
            // of the loop, so its buffer is released before the next request, also on `continue`.
            if (dispatch(19, name_req("g1"), &r) != 0 ||
                r.size < static_cast<int>(sizeof(MOX_GRP_INFO))) {
                ++failed;
                continue;
            }
            const MOX_GRP_INFO* g = r.as<MOX_GRP_INFO>();
            // Looks for one version that explains all four fields. It does not matter which one,
            // because the request may fall on either side of a replacement.
            bool whole = false;
            for (const Version& v : versions)
                whole = whole || (g->start == v.start && g->failover == v.failover &&
                                  g->failback == v.failback && g->exclusive == v.exclusive);
            if (!whole) ++mixed;
            ++replies;
        }
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i) clients.emplace_back(requests);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Starts with version 1 because the default configuration already has the values of version 0,
    // so the first replacement changes something. v ^= 1 then alternates between the two. The
    // requests run for about two seconds.
    for (int v = 1; std::chrono::steady_clock::now() < until; v ^= 1) {
        install(v);
        ASSERT_EQ(xmllib_reload_config(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The flag must be set before the joins, or they would wait forever. The counters are final
    // once the threads have ended.
    done = true;
    for (std::thread& t : clients) t.join();
    // Without a single reply the two zero checks below would hold trivially.
    EXPECT_GT(replies.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(mixed.load(), 0) << "of " << replies.load() << " replies";
}

// The record ends in a list of server ids in failover order. Without a policy it is all servers by
// priority; with one, each order says at which place its server goes, so the orders have to be
// exactly 0 to count - 1, without repeats.
TEST_F(RcApi, GroupFailoverOrder) {
    std::string three = server("s0", 0) + server("s1", 1) + server("s2", 2);
    auto policy = [](int a, int b, int c) {
        return "<policy name=\"s0\"><order>" + std::to_string(a) +
               "</order></policy><policy name=\"s1\"><order>" + std::to_string(b) +
               "</order></policy><policy name=\"s2\"><order>" + std::to_string(c) +
               "</order></policy>";
    };
    // Orders 2, 0, 1 for s0, s1, s2 put s1 in place 0, s2 in place 1 and s0 in place 2, which
    // gives the list 1, 2, 0. With three servers, order 3 is one past the last place and is
    // refused, as are -1 and a repeated 0.
    struct Case {
        const char* name;
        std::string servers;
        std::string policy;
        int result;
        std::vector<uint32_t> order;
    } cases[] = {
        {"all servers by priority", server("s1", 1) + server("s0", 0), "", 0, {0, 1}},
        {"orders 0, 2, 1", three, policy(0, 2, 1), 0, {0, 2, 1}},
        {"orders 2, 0, 1", three, policy(2, 0, 1), 0, {1, 2, 0}},
        {"duplicate order", three, policy(0, 0, 1), RC_ERROR_XML, {}},
        {"order equal to the count", three, policy(0, 3, 1), RC_ERROR_XML, {}},
        {"negative order", three, policy(0, -1, 1), RC_ERROR_XML, {}},
    };
    for (const Case& c : cases) {
        use_conf(conf("", c.servers, vm_group("", c.policy)));
        Reply r;
        ASSERT_EQ(dispatch(19, name_req("v"), &r), c.result) << c.name;
        if (c.result != 0) continue;
        // The ids follow the fixed record directly, 4 bytes each. The size is asserted before the
        // copy below reads them.
        ASSERT_EQ(static_cast<size_t>(r.size), sizeof(MOX_GRP_INFO) + 4 * c.order.size());
        std::vector<uint32_t> got(c.order.size());
        std::memcpy(got.data(), r.as<MOX_GRP_INFO>() + 1, 4 * got.size());
        EXPECT_EQ(got, c.order) << c.name;
    }
}

// Resources of group g (of type exec unless named t@n) with their depend/dependtype.
struct Rsc {
    std::string name;
    std::string type;
    std::string body;
};

// Writes the group element and, through `resources`, the matching resource texts. Members keep the
// given order in the group, which lets the cases list d2 before d1 and prove that the result is
// sorted.
std::string group_of(const std::vector<Rsc>& rscs, std::string* resources) {
    std::string members;
    std::string exec_part;
    std::string disk_part;
    for (const Rsc& r : rscs) {
        members += "<resource name=\"" + r.type + "@" + r.name + "\"/>";
        std::string text =
            "<" + r.type + " name=\"" + r.name + "\">" + r.body + "</" + r.type + ">";
        (r.type == "exec" ? exec_part : disk_part) += text;
    }
    *resources = exec_part + "<types name=\"disk\"/><types name=\"fip\"/>" + disk_part;
    return std::string("<group name=\"g\">") + kGroup + members + "</group>";
}

// Turns a string block into a list in its stored order. A null block is read as an empty list, and
// the block stays the caller's to free.
std::vector<std::string> block(char* b) {
    std::vector<std::string> out;
    for (char* s = b != nullptr ? blkstrhead(b) : nullptr; s != nullptr; s = blkstrnext(s))
        out.emplace_back(s);
    return out;
}

// An explicit depend element wins over dependtype, even when its only value is empty and so names
// nothing. Otherwise the types in dependtype are taken in the order written, with the resources of
// one type sorted by name. The list ends at an empty item: "fip,,disk" gives f1 and never reaches
// d1.
TEST_F(RcApi, DependencyRule) {
    auto types = [](const std::string& t) { return "<dependtype>" + t + "</dependtype>"; };
    struct Case {
        const char* name;
        std::vector<Rsc> rscs;
        std::vector<std::string> depend;
        std::vector<std::string> depended;
    } cases[] = {
        {"type default: disks by name, then fips",
         {{"x", "exec", types("disk, fip")},
          {"d2", "disk", types("none")},
          {"d1", "disk", types("none")},
          {"f1", "fip", types("none")}},
         {"d1", "d2", "f1"},
         {}},
        {"explicit list as written, also outside the group",
         {{"x", "exec", "<depend name=\"zz\"/><depend name=\"d1\"/>"},
          {"d1", "disk", types("none")}},
         {"zz", "d1"},
         {}},
        {"only value empty: nothing",
         {{"x", "exec", "<depend name=\"\"/>" + types("disk")}, {"d1", "disk", types("none")}},
         {},
         {}},
        {"empty item ends the type list",
         {{"x", "exec", types("fip,,disk")},
          {"d1", "disk", types("none")},
          {"f1", "fip", types("none")}},
         {"f1"},
         {}},
        {"own type lists itself; depended by name",
         {{"x", "exec", types("exec")},
          {"b", "exec", "<depend name=\"x\"/>"},
          {"a", "exec", "<depend name=\"x\"/>"}},
         {"a", "b", "x"},
         {"a", "b", "x"}},
    };
    // The resource asked about is x in every case. The last case has x depending on its own type,
    // so x appears in its own lists in both directions, next to a and b.
    for (const Case& c : cases) {
        std::string resources;
        std::string g = group_of(c.rscs, &resources);
        use_conf(conf("", "", g, resources));
        char* dep = nullptr;
        char* deped = nullptr;
        ASSERT_EQ(rc_api_get_rsc_dependency("g", "x", &dep, &deped), 0) << c.name;
        EXPECT_EQ(block(dep), c.depend) << c.name;
        EXPECT_EQ(block(deped), c.depended) << c.name;
        // Both blocks belong to the caller, and a null one is fine to free.
        std::free(dep);
        std::free(deped);
    }
    // Without a dependtype anywhere the configuration library's answer comes back.
    std::string resources;
    // group_of() fills `resources` while the arguments are evaluated. That works because conf()
    // takes the parameter by reference and reads it only in its body, after all arguments are
    // done; a parameter taken by value could be copied while still empty.
    use_conf(conf("", "", group_of({{"x", "fip", ""}}, &resources), resources));
    char* dep = nullptr;
    char* deped = nullptr;
    EXPECT_EQ(rc_api_get_rsc_dependency("g", "x", &dep, &deped), 4);
    EXPECT_EQ(dep, nullptr);
    EXPECT_EQ(deped, nullptr);
}

TEST_F(RcApi, ResourceInformationAndProperties) {
    // The definitions param1 to param3 describe values stored elsewhere in the same resource: the
    // path a/b leads to the element b inside a, further on in this text. The second definition
    // leaves out its type on purpose.
    std::string params =
        "<paramnum>3</paramnum>"
        "<param1><name>p1</name><type>0</type><size>8</size><path>a/b</path><display>1</display>"
        "</param1>"
        "<param2><name>p2</name><size>8</size><path>c</path><display>1</display></param2>"
        "<param3><name>p3</name><comment>third</comment><type>1</type><size>4</size><path>d</path>"
        "<display>0</display></param3><a><b>text</b></a><d>42</d><secret><password>pw</password>"
        "</secret>";
    // The only resource here with scripts, timeouts and a comment of its own. The stop timeout of
    // 20 is what the record below reports as deactto.
    std::string r2 =
        "<exec name=\"r2\"><act><retry>0</retry><fo>1</fo><action>1</action><path>start.sh</path>"
        "<sync>1</sync></act><deact><retry>0</retry><action>1</action><path>stop.sh</path>"
        "<sync>1</sync></deact><timeout><start>10</start><stop>20</stop></timeout>"
        "<userlog>log</userlog><depend name=\"r1\"/><comment>my</comment>" +
        params + "</exec>";
    use_conf(conf("", "", "", exec("r1") + r2 + exec("r3")));
    Reply info;
    ASSERT_EQ(dispatch(20, name_req("r2"), &info), 0);
    ASSERT_EQ(info.size, 4716);
    const auto* e = info.as<MOX_EXEC_INFO>();
    EXPECT_STREQ(e->common.name, "r2");
    EXPECT_STREQ(e->common.type, "exec");
    EXPECT_STREQ(e->common.comment, "my");
    EXPECT_STREQ(e->common.depends, "r1");
    EXPECT_EQ(e->common.icon, 128u);
    EXPECT_STREQ(e->actpath, "start.sh");
    EXPECT_EQ(e->deactto, 20u);

    Reply prop;
    ASSERT_EQ(dispatch(31, name_req("r2"), &prop), 0);
    // Room is made for all three parameters that paramnum announces, 668 bytes each behind a head
    // of 1868. Parameter 2 is skipped and the next one moves up, so p3 sits in slot 1 and slot 2
    // stays empty.
    ASSERT_EQ(prop.size, 1868 + 3 * 668);
    const auto* p = reinterpret_cast<const MOX_PARAMS*>(prop.as<MOX_RSC_PROP>() + 1);
    EXPECT_STREQ(p[0].name, "p1");
    EXPECT_STREQ(p[1].name, "p3");  // parameter 2 lacks its type
    EXPECT_STREQ(p[1].comment, "third");
    EXPECT_STREQ(p[2].name, "");
    EXPECT_STREQ(prop.as<MOX_RSC_PROP>()->common.depends, "r1");

    // Request layout of code 33: the name in bytes 0 to 255, the type as an integer at 256 and the
    // path from 260 to the end at 388. The type given here decides how the value is returned.
    auto param = [&](uint32_t type, const std::string& path, Reply* r) {
        std::vector<char> in(388, '\0');
        std::memcpy(in.data(), "r2", 2);
        std::memcpy(in.data() + 256, &type, 4);
        std::memcpy(in.data() + 260, path.data(), path.size());
        return dispatch(33, in, r);
    };
    Reply text;
    ASSERT_EQ(param(0, "a/b", &text), 0);
    // Type 0 returns text with its NUL, so "text" takes 5 bytes. Type 1 below returns the number
    // itself as a 4-byte integer.
    EXPECT_EQ(text.size, 5);
    EXPECT_STREQ(static_cast<char*>(text.data), "text");
    Reply num;
    ASSERT_EQ(param(1, "d", &num), 0);
    EXPECT_EQ(num.size, 4);
    EXPECT_EQ(*static_cast<int*>(num.data), 42);
    Reply pw;
    EXPECT_EQ(param(0, "secret/password", &pw), 0);
    Reply none;
    EXPECT_EQ(param(0, "nothing", &none), RC_ERROR_XML);
}

// Two sides of code 20: a resource that is configured but whose type has no record, and a mirror
// disk whose record joins data from the resource with the devices of both servers.
TEST_F(RcApi, UnlistedResourceTypeAndMirrorConnects) {
    std::string groups = std::string("<group name=\"g1\">") + kGroup +
                         "<resource name=\"nfs@n1\"/><resource name=\"md@m1\"/></group>";
    // The network devices are listed against their priority: the first has priority 1 and points
    // to device 1, the second has priority 0 and points to device 0. A reply in file order would
    // therefore swap the two connects checked below.
    std::string md =
        "<md name=\"m1\"><port>29051</port><fs>ext4</fs><diskdev><path>/dev/x</path><cppath>/dev/c"
        "</cppath><dppath>/dev/d</dppath></diskdev><nmppath>/dev/NMP1</nmppath><mount><point>/m"
        "</point><option>rw</option><retry>3</retry><timeout>60</timeout></mount><umount><retry>3"
        "</retry><timeout>60</timeout><action>kill</action></umount><fsck><option>-y</option>"
        "<timeout>60</timeout></fsck>"
        "<netdev name=\"0\"><priority>1</priority><device>1</device></netdev>"
        "<netdev name=\"1\"><priority>0</priority><device>0</device></netdev>"
        "<act><retry>0</retry><fo>1</fo><action>1</action></act>"
        "<deact><retry>0</retry><action>1</action></deact><dependtype>none</dependtype></md>";
    auto dev = [](int n, const std::string& info) {
        return "<device name=\"" + std::to_string(n) + "\"><type>lan</type><info>" + info +
               "</info></device>";
    };
    // s1 has the smaller priority number, so its addresses come first.
    std::string servers = server("s0", 1, dev(0, "10.0.0.2") + dev(1, "10.1.0.2")) +
                          server("s1", 0, dev(0, "10.0.0.1") + dev(1, "10.1.0.1"));
    use_conf(conf("", servers, groups,
                  exec("r1") +
                      "<types name=\"nfs\"/><nfs "
                      "name=\"n1\"><dependtype>none</dependtype></nfs><types name=\"md\"/>" +
                      md));
    Reply nfs;
    // n1 exists, so this is not the unknown-name error; the type is what cannot be answered.
    EXPECT_EQ(dispatch(20, name_req("n1"), &nfs), RC_ERROR_OTHER);
    EXPECT_EQ(nfs.data, nullptr);
    Reply m;
    ASSERT_EQ(dispatch(20, name_req("m1"), &m), 0);
    ASSERT_EQ(m.size, 9720);
    const auto* r = m.as<MOX_MD_INFO>();
    // One entry for each network device. An entry joins the addresses that the servers give for
    // the device it names, separated by a bar.
    EXPECT_EQ(r->mdcnum, 2u);
    EXPECT_STREQ(r->mdc[0], "10.0.0.1|10.0.0.2");  // network device of priority 0 first
    EXPECT_STREQ(r->mdc[1], "10.1.0.1|10.1.0.2");
    EXPECT_EQ(r->port, 29051);
}

}  // namespace

// Copies a request record byte for byte, in host order, as the API requests are sent. The record
// must be a plain structure without pointers or owning members.
template <class T>
std::vector<char> bytes(const T& rec) {
    std::vector<char> b(sizeof rec);
    std::memcpy(b.data(), &rec, sizeof rec);
    return b;
}

// One time entry as plain values. The defaulted comparison lets a test compare whole lists at
// once, which checks number and order along with the contents.
struct TimeRow {
    std::string srv, target;
    int timetype, type;
    std::string time;
    bool operator==(const TimeRow&) const = default;
};

// Lets the test library print a row as readable text when two lists differ.
std::ostream& operator<<(std::ostream& os, const TimeRow& r) {
    return os << r.srv << "/" << r.target << "/" << r.timetype << "/" << r.type << "/" << r.time;
}

// A refused request has no data and gives an empty list. Otherwise the size must match the count
// exactly before the rows are read.
std::vector<TimeRow> time_rows(const Reply& r) {
    if (r.data == nullptr) return {};
    const auto* t = r.as<RC_DAT_GET_TIMEINFO_OUT>();
    EXPECT_EQ(static_cast<size_t>(r.size), 4 + t->num * sizeof(MOX_TIME_INFO));
    std::vector<TimeRow> rows;
    for (uint32_t i = 0; i < t->num; ++i)
        rows.push_back({t->info[i].srvname, t->info[i].target, t->info[i].timetype, t->info[i].type,
                        t->info[i].time});
    return rows;
}

// The registry store of this server for the length of a test.
struct Registry {
    // Opens the registry and loads its policy, which is copied from the source tree, so
    // MOX_SOURCE_DIR has to be set in the environment. The checks are EXPECTs because a
    // constructor cannot leave through a fatal assertion.
    Registry() {
        std::filesystem::copy_file(
            std::string(std::getenv("MOX_SOURCE_DIR")) + "/etc/policy/reg.pol",
            kInst + "/etc/policy/reg.pol", std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(reg_init("rc"), 0);
        EXPECT_EQ(xmllib_load_policy("reg"), 0);  // as the daemon holds it
    }
    // Undoes the constructor in reverse order when the test's scope ends, so tests without a
    // Registry run with no store open.
    ~Registry() {
        xmllib_unload_policy("reg");
        reg_term("rc");
    }
    static void record(const char* kind, const char* name, const char* file, const char* text) {
        // A time is stored as a fixed field of REG_TIME_SIZE bytes. The text is copied into a
        // zeroed buffer, so the bytes behind it are defined.
        char v[REG_TIME_SIZE] = {};
        std::snprintf(v, sizeof v, "%s", text);
        ASSERT_EQ(reg_set_value(kind, name, file, REG_KIND_TEXT, sizeof v, v, 0), 0);
    }
};

// Tells two kinds of missing time apart: an empty text means the server answered and has no
// record, and "-" means the server could not be asked.
TEST_F(RcApi, GroupTimesFromLiveServerAndFallbackForOfflineOne) {
    Registry reg;
    const char* t1 = "2026/01/02 03:04:05.006 (UTC)";
    const char* t2 = "2026/01/02 03:04:07.000 (UTC)";
    reg.record("group", "g1", "grpstart_t", t1);
    reg.record("resource", "r2", "rscstop_t", t2);
    // Type 8 asks for all four times, and the empty server and group names mean all of them.
    RC_DAT_GET_TIMEINFO_IN req{8, "", ""};
    Reply r;
    ASSERT_EQ(dispatch(70, bytes(req), &r), 0);
    std::vector<TimeRow> want;
    // s0 answers from its registry (unrecorded times are empty); s1 is offline.
    for (const char* srv : {"s0", "s1"}) {
        bool live = std::string(srv) == "s0";
        auto t = [&](const char* v) { return std::string(live ? v : "-"); };
        // The rows run by server, then by group, and a group's own start and stop come before
        // those of its resources. The numbers are the time type (1 and 2 for group start and stop,
        // 3 and 4 for resource start and stop) and then 1 for a group or 2 for a resource. That
        // makes ten rows for each server.
        want.push_back({srv, "g1", 1, 1, t(t1)});
        want.push_back({srv, "g1", 2, 1, t("")});
        want.push_back({srv, "r1", 3, 2, t("")});
        want.push_back({srv, "r1", 4, 2, t("")});
        want.push_back({srv, "r2", 3, 2, t("")});
        want.push_back({srv, "r2", 4, 2, t(t2)});
        want.push_back({srv, "g2", 1, 1, t("")});
        want.push_back({srv, "g2", 2, 1, t("")});
        want.push_back({srv, "r3", 3, 2, t("")});
        want.push_back({srv, "r3", 4, 2, t("")});
    }
    EXPECT_EQ(time_rows(r), want);

    // One group, resources only, asked of s1 alone.
    RC_DAT_GET_TIMEINFO_IN one{4, "s1", "g2"};
    Reply o;
    ASSERT_EQ(dispatch(70, bytes(one), &o), 0);
    EXPECT_EQ(time_rows(o), (std::vector<TimeRow>{{"s1", "r3", 4, 2, "-"}}));

    // The peer refuses a count other than the asker's.
    RC_TALKDAT_GET_TIMEINFO_GRP_IN talk{{RC_TALK_GET_TIMEINFO_GRP}, 1, 5, ""};
    // Room for five entries of 104 bytes behind the count, so the buffer is large enough and the
    // refusal comes from the count 5 in the request, which does not fit the two groups configured.
    std::vector<char> ans(4 + 5 * 104);
    int size = static_cast<int>(ans.size());
    EXPECT_EQ(rc_apiclw_rc_talk("s0", &talk, sizeof talk, ans.data(), &size), RC_ERROR_PARAM);
}

TEST_F(RcApi, ServerAndMonitorTimesAndRefusedTypes) {
    Registry reg;
    reg.record("server", "s0", "srvstart_t", "2026/03/04 05:06:07.008 (UTC)");
    Reply srv;
    // For servers, type 8 means start and stop, so there are two rows for each server.
    RC_DAT_GET_TIMEINFO_IN both{8, "", ""};
    ASSERT_EQ(dispatch(69, bytes(both), &srv), 0);
    EXPECT_EQ(time_rows(srv), (std::vector<TimeRow>{
                                  {"s0", "s0", 1, 0, "2026/03/04 05:06:07.008 (UTC)"},
                                  {"s0", "s0", 2, 0, ""},
                                  {"s1", "s1", 1, 0, "-"},
                                  {"s1", "s1", 2, 0, "-"},
                              }));
    Reply mon;
    RC_DAT_GET_TIMEINFO_IN five{5, "", ""};
    ASSERT_EQ(dispatch(71, bytes(five), &mon), 0);
    // An empty result is still a reply: the 4-byte count, which is 0.
    EXPECT_EQ(mon.size, 4);  // no monitors configured
    // Each of the three codes accepts its own time types only. The long group name has 33
    // characters, one more than a 32-byte name field of a talk record could hold even without its
    // NUL, so it is refused before a peer is asked.
    struct Case {
        const char* name;
        int code;
        RC_DAT_GET_TIMEINFO_IN req;
        int result;
    } cases[] = {
        {"group times of type 5", 70, {5, "", ""}, RC_ERROR_PARAM},
        {"server times of type 3", 69, {3, "", ""}, RC_ERROR_PARAM},
        {"monitor times of type 1", 71, {1, "", ""}, RC_ERROR_PARAM},
        {"unconfigured server", 69, {8, "zz", ""}, RC_ERROR_SHM},
        {"group name too long for a peer",
         70,
         {1, "", "g12345678901234567890123456789012"},
         RC_ERROR_PARAM},
    };
    for (const Case& c : cases) {
        Reply r;
        EXPECT_EQ(dispatch(c.code, bytes(c.req), &r), c.result) << c.name;
        EXPECT_EQ(r.data, nullptr) << c.name;
    }
    // Clearing with an option every peer refuses still succeeds; so does the delivery.
    RC_DAT_CLEAR_TIMEINFO_IN clear{9, "", ""};
    Reply none;
    EXPECT_EQ(dispatch(72, bytes(clear), &none), 0);
    EXPECT_EQ(dispatch(73, std::vector<char>(4), &none), 0);
    EXPECT_EQ(none.size, 0);
    // Option 0 empties this server's records.
    clear.opt = 0;
    EXPECT_EQ(dispatch(72, bytes(clear), &none), 0);
    // The store keeps a value in a file below work/reg, under its kind, name and key. Clearing
    // with option 0 therefore removes the file that record() created at the start.
    EXPECT_FALSE(std::filesystem::exists(kInst + "/work/reg/server/s0/srvstart_t"));
}

// The clock text changes from run to run, so only its length is checked: the fixed part up to the
// bracket, then three letters for the time zone and the closing bracket. The offline server gives
// "-".
TEST_F(RcApi, ServerClocks) {
    Reply r;
    ASSERT_EQ(dispatch(76, name_req(""), &r), 0);
    const auto* t = r.as<RC_DAT_GET_SRVTIME_INFO_OUT>();
    ASSERT_EQ(t->num, 2u);
    ASSERT_EQ(r.size, 4 + 2 * 528);
    EXPECT_STREQ(t->info[0].srvname, "s0");
    EXPECT_EQ(std::strlen(t->info[0].datestr), std::strlen("2026/01/02 03:04:05.006 (") + 4)
        << t->info[0].datestr;
    EXPECT_STREQ(t->info[1].srvname, "s1");
    EXPECT_STREQ(t->info[1].datestr, "-");
}

// Sends one valid record and variations of it with a single field out of range. The limits are
// inclusive: 256 and 96 pass as the two sizes, while 97 is already too much for the second.
TEST_F(RcApi, MembershipRecordChecks) {
    auto rec = [](const char* grp, int svid, int pub, int pri) {
        MOX_OCW_MINFO m{};
        // Copies at most 32 bytes into a zeroed record. A short name is terminated by the zeros,
        // while the 34-character name of the last case fills the field and has no NUL.
        std::memcpy(m.grpname, grp, std::min<size_t>(std::strlen(grp), 32));
        m.svid = svid;
        m.pubsize = pub;
        m.prisize = pri;
        return m;
    };
    struct Case {
        const char* name;
        MOX_OCW_MINFO m;
        int result;
    } cases[] = {
        {"valid", rec("o1", 1, 256, 96), 0},
        {"pubsize 300", rec("o1", 1, 300, 0), RC_ERROR_PARAM},
        {"prisize 97", rec("o1", 1, 0, 97), RC_ERROR_PARAM},
        {"negative pubsize", rec("o1", 1, -1, 0), RC_ERROR_PARAM},
        {"svid 40", rec("o1", 40, 0, 0), RC_ERROR_PARAM},
        {"group name without NUL", rec("0123456789012345678901234567890123", 0, 0, 0),
         RC_ERROR_PARAM},
    };
    for (const Case& c : cases) {
        Reply r;
        EXPECT_EQ(dispatch(78, bytes(c.m), &r), c.result) << c.name;
    }
}

TEST_F(RcApi, DependencyListsCpuFrequencyAndGroupWait) {
    // Sends one request for code 75 and returns the names; the result code goes out through `ret`
    // so that both can be compared. The case with nothing to list and a refused case both give an
    // empty list and differ only in that code.
    auto list = [](uint32_t opt, const char* grp, const char* rsc, int* ret) {
        RC_DAT_GET_RSC_DEPENDENCY_IN req{opt, "", ""};
        std::snprintf(req.grpname, sizeof req.grpname, "%s", grp);
        std::snprintf(req.rscname, sizeof req.rscname, "%s", rsc);
        Reply r;
        *ret = dispatch(75, bytes(req), &r);
        std::vector<std::string> names;
        if (r.data == nullptr) return names;
        const auto* d = r.as<RC_DAT_GET_RSC_DEPENDENCY_OUT>();
        EXPECT_EQ(static_cast<size_t>(r.size), 4 + d->num * sizeof(MOX_NAME_INFO));
        for (uint32_t i = 0; i < d->num; ++i) names.emplace_back(d->names[i].name);
        return names;
    };
    using V = std::vector<std::string>;
    // Option 0 asks what the resource depends on and option 1 asks what depends on it. With an
    // empty group name the handler finds the group from the resource, so an unknown resource then
    // is an unknown name.
    struct Case {
        const char* name;
        uint32_t opt;
        const char* grp;
        const char* rsc;
        int result;
        V names;
    } cases[] = {
        {"what r2 depends on", 0, "g1", "r2", 0, V{"r1"}},
        {"group looked up", 0, "", "r2", 0, V{"r1"}},
        {"what depends on r1", 1, "g1", "r1", 0, V{"r2"}},
        {"nothing depends on r2", 1, "g1", "r2", 0, V{}},
        {"opt 2", 2, "g1", "r2", RC_ERROR_PARAM, V{}},
        {"unknown resource", 0, "", "zz", RC_ERROR_NAME, V{}},
    };
    for (const Case& c : cases) {
        int ret = -1;
        EXPECT_EQ(list(c.opt, c.grp, c.rsc, &ret), c.names) << c.name;
        EXPECT_EQ(ret, c.result) << c.name;
    }

    Reply freq;
    ASSERT_EQ(dispatch(58, {}, &freq), 0);
    ASSERT_EQ(freq.size, 48);
    EXPECT_STREQ(freq.as<MOX_CPUFREQ_INFO>()->value, "-");
    Reply none;
    EXPECT_EQ(dispatch(57, name_req("low", 32), &none), RC_ERROR_SOMEERROR);
    EXPECT_EQ(dispatch(57, name_req("reset", 32), &none), RC_ERROR_SOMEERROR);
    // A group whose worker is not waiting: nothing to cancel, still success.
    EXPECT_EQ(dispatch(67, name_req("g1", 260), &none), 0);
}

TEST_F(RcApi, StatusTablesHoldEachServerAtItsId) {
    // Set so that the answer for s0 is known. The value 1 must come from asking this server, while
    // the 2 for s1 is filled in because that server is down.
    ASSERT_EQ(shmrm_setgrpstat("g1", MOX_STATUS_ONLINE), 0);
    Reply g;
    ASSERT_EQ(dispatch(24, name_req("g1"), &g), 0);
    const auto* grp = g.as<RC_DAT_GET_GRPSTAT_OUT>();
    // The head of 564 bytes holds the group name and the count, and two entries of 564 follow it.
    ASSERT_EQ(g.size, 564 + 2 * 564);
    EXPECT_STREQ(grp->name.name, "g1");
    ASSERT_EQ(grp->num, 2u);
    EXPECT_STREQ(grp->stats[0].srvname.name, "s0");
    EXPECT_EQ(grp->stats[0].stat, 1u);  // asked of this server through the short-cut
    EXPECT_STREQ(grp->stats[1].srvname.name, "s1");
    EXPECT_EQ(grp->stats[1].stat, 2u);  // down: not asked

    Reply srv;
    ASSERT_EQ(dispatch(23, name_req(""), &srv), 0);
    ASSERT_EQ(srv.size, 4 + 2 * 564);
    EXPECT_EQ(srv.as<RC_DAT_GET_SRVSTAT_OUT>()->stats[0].stat, 1u);
    EXPECT_EQ(srv.as<RC_DAT_GET_SRVSTAT_OUT>()->stats[1].stat, 2u);
    Reply one;
    ASSERT_EQ(dispatch(23, name_req("s1"), &one), 0);
    // With a server named, the table shrinks to that one entry: 4 + 564. The entry is then the
    // first one, although the id of s1 is 1.
    ASSERT_EQ(one.size, 568);
    EXPECT_STREQ(one.as<RC_DAT_GET_SRVSTAT_OUT>()->stats[0].srvname.name, "s1");

    // srvstat2 follows this server's wait state; a down server is 2 in both words.
    for (auto [wait, want] : {std::pair{0, 0x10001u}, {1, 1u}, {2, 0x10002u}}) {
        ASSERT_EQ(shmnm_setwaitstat(wait), 0);
        Reply ex;
        ASSERT_EQ(dispatch(44, name_req(""), &ex), 0);
        ASSERT_EQ(ex.size, 4 + 2 * 568);
        const auto* e = ex.as<RC_DAT_GET_SRVSTAT_EX_OUT>();
        EXPECT_EQ(e->stats[0].srvstat, 1u) << wait;
        EXPECT_EQ(e->stats[0].srvstat2, want) << wait;
        EXPECT_EQ(e->stats[1].srvstat, 2u);
        EXPECT_EQ(e->stats[1].srvstat2, 2u);
    }
    // The loop ended with wait state 2, and code 28 reports that same state. The next line sets 1,
    // so that the following tests do not find 2.
    Reply bw;
    ASSERT_EQ(dispatch(28, {}, &bw), 0);
    EXPECT_EQ(bw.as<RC_DAT_GET_BOOTWAIT_STAT_OUT>()->stat, 2u);
    ASSERT_EQ(shmnm_setwaitstat(1), 0);

    // Refusals that leave no data behind. An unknown name is RC_ERROR_NAME for groups, resources,
    // monitors and servers, but code 74 answers an unknown monitor with RC_ERROR_SHM.
    struct Case {
        const char* name;
        int code;
        std::vector<char> in;
        int result;
    } refused[] = {
        {"unknown group", 24, name_req("nothing"), RC_ERROR_NAME},
        {"unknown resource", 25, name_req("nothing"), RC_ERROR_NAME},
        {"unknown monitor", 26, name_req("nothing"), RC_ERROR_NAME},
        {"unknown server", 44, name_req("nothing"), RC_ERROR_NAME},
        {"unknown monitor's local result", 74, name_req("nothing"), RC_ERROR_SHM},
        {"group name without NUL", 24, std::vector<char>(256, 'g'), RC_ERROR_PARAM},
    };
    for (const Case& c : refused) {
        Reply r;
        EXPECT_EQ(dispatch(c.code, c.in, &r), c.result) << c.name;
        EXPECT_EQ(r.data, nullptr) << c.name;
    }
    // Ids must fit the table and be unique.
    for (auto [servers, name] : {std::pair{server("s0", 0) + server("s1", 5), "id too huge"},
                                 {server("s0", 1) + server("s1", 1), "id dup"}}) {
        // Both configurations have two servers, so the valid ids are 0 and 1. Id 5 would lie
        // outside the table, and two servers with id 1 would claim the same row. The request names
        // g1, which exists, so the ids are the cause.
        use_conf(conf("", servers));
        Reply r;
        EXPECT_EQ(dispatch(24, name_req("g1"), &r), RC_ERROR_XML) << name;
        EXPECT_EQ(r.data, nullptr) << name;
    }
}

// These are plain functions over given states, so no fixture is needed.
TEST(RcColors, InterconnectAndNetworkPartition) {
    using P = rcapi::IcPath;
    // A path lists whether the node could be read, the state of its server and the state of the
    // path. Servers that are not online do not vote, and with none online the result is 4. Down on
    // all that count gives 4, unused on all gives 15, all normal gives 0, and a mixture or an
    // unreadable node gives 3.
    struct IcCase {
        const char* name;
        std::vector<P> paths;
        uint32_t color;
    } ic[] = {
        {"down on every online server", {{true, 1, 2}, {true, 1, 9}}, 4},
        {"one node unreadable, others normal", {{false, 0, 1}, {true, 1, 1}}, 3},
        {"no server online", {{true, 2, 1}, {true, 2, 1}}, 4},
        {"unused on every online server", {{true, 1, 15}, {true, 1, 15}, {true, 2, 2}}, 15},
        {"down towards one of two", {{true, 1, 1}, {true, 1, 2}}, 3},
        {"all normal", {{true, 1, 1}, {true, 1, 1}}, 0},
    };
    for (const IcCase& c : ic) EXPECT_EQ(rcapi::ic_color(c.paths), c.color) << c.name;
    // With a local index only that server's state decides: 1 and 9 with local 0 give 0. Over all
    // servers, state 15 is left out as long as another state is there, so 1 and 15 give 0 and 2
    // and 15 give 4, while 1 and 9 disagree and give 3.
    struct NpCase {
        const char* name;
        std::vector<uint32_t> stats;
        int local;
        bool over_all;
        uint32_t color;
    } np[] = {
        {"local normal, peer unknown", {1, 9}, 0, false, 0},
        {"local unused", {15, 1}, 0, false, 15},
        {"local error", {2, 1}, 0, false, 4},
        {"over all: 1 and 9", {1, 9}, -1, true, 3},
        {"over all: 15 and 15", {15, 15}, -1, true, 15},
        {"over all: 2 and 15", {2, 15}, -1, true, 4},
        {"over all: 1 and 15", {1, 15}, -1, true, 0},
    };
    for (const NpCase& c : np)
        EXPECT_EQ(rcapi::np_color(c.stats, c.local, c.over_all), c.color) << c.name;
}

TEST_F(RcApi, AdditionalServerRecordAndServerGroups) {
    // Type and info carry the device number, so a record that was read from the wrong device shows
    // at once in its text.
    auto dev = [](const std::string& n) {
        return "<device name=\"" + n + "\"><type>t" + n + "</type><info>i" + n + "</info></device>";
    };
    use_conf(conf(
        "", server("s0", 0, dev("0") + dev("20500") + dev("1") + dev("400")) + server("s1", 1)));
    Reply r;
    ASSERT_EQ(dispatch(51, name_req("s0"), &r), 0);
    // The head of 1056 bytes and two device records of 2100. Devices 0 and 1 belong to none of the
    // counted kinds and are left out.
    ASSERT_EQ(r.size, 5256);
    const auto* a = r.as<MOX_SRVADD_INFO>();
    EXPECT_EQ(a->mdcnum, 1);
    EXPECT_EQ(a->nwnum, 0);
    EXPECT_EQ(a->ronum, 0);
    EXPECT_EQ(a->ipminum, 1);
    // An offset counts from the start of the reply, and 0 means that the kind has no device. The
    // second block starts one device record after the first: 1056 + 2100 = 3156. Blocks go by
    // kind, so device 400 comes before 20500 although the file lists it after.
    EXPECT_EQ(a->mdcoffset, 1056);
    EXPECT_EQ(a->nwoffset, 0);
    EXPECT_EQ(a->rooffset, 0);
    EXPECT_EQ(a->ipmioffset, 3156);
    EXPECT_STREQ(a->cpufreqstat, "-");  // this server's level through the short-cut
    const auto* first = reinterpret_cast<const MOX_DEV_INFO*>(static_cast<char*>(r.data) + 1056);
    EXPECT_EQ(first->devid, 400u);
    EXPECT_STREQ(first->info, "i400");
    EXPECT_EQ((first + 1)->devid, 20500u);
    // s1 (offline) with other devices.
    struct Case {
        const char* name;
        std::string devices;
        int result;
    } cases[] = {
        {"0x190 read under 400", dev("0x190"), RC_ERROR_XML},
        {"no devices", "<x/>", 0},
        {"device lan1", dev("lan1"), RC_ERROR_OTHER},
    };
    for (const Case& c : cases) {
        use_conf(conf("", server("s0", 0) + server("s1", 1, c.devices)));
        Reply x;
        EXPECT_EQ(dispatch(51, name_req("s1"), &x), c.result) << c.name;
        EXPECT_EQ(x.size, 0) << c.name;
    }
    Reply unknown;
    EXPECT_EQ(dispatch(51, name_req("s9"), &unknown), RC_ERROR_NAME);

    // Server groups: policies placed by order, the group's list in configuration order.
    auto policy = [](const char* srv, int order) {
        return std::string("<policy name=\"") + srv + "\"><order>" + std::to_string(order) +
               "</order></policy>";
    };
    // Orders within a server group follow the rule of the failover policy: site1 puts b at 0 and a
    // at 1. "dup" gives place 0 twice, and "big" uses place 2 with only two policies.
    std::string svg = "<servergroup name=\"site1\">" + policy("a", 1) + policy("b", 0) +
                      "</servergroup><servergroup name=\"dup\">" + policy("a", 0) + policy("b", 0) +
                      "</servergroup><servergroup name=\"big\">" + policy("a", 2) + policy("b", 0) +
                      "</servergroup>";
    // The group refers to server groups by svgname. site2 is not defined anywhere, and the list
    // still returns it: code 62 reports the references as written, in file order with their order
    // numbers, and does not sort them.
    std::string grp = std::string("<group name=\"g1\">") + kGroup +
                      "<svgpolicy name=\"x\"><order>1</order><svgname>site2</svgname></svgpolicy>"
                      "<svgpolicy name=\"y\"><order>0</order><svgname>site1</svgname></svgpolicy>"
                      "</group>";
    use_conf(conf(svg, "", grp, exec("r1")));
    // Returns name and order of each entry. No data gives an empty list, so the refused cases need
    // the result code in `ret` as well.
    auto list = [&](int code, std::vector<char> in, int* ret) {
        Reply x;
        *ret = dispatch(code, std::move(in), &x);
        std::vector<std::pair<std::string, int>> out;
        if (x.data == nullptr) return out;
        const auto* e = x.as<RC_DAT_ENUM_OUT>();
        for (uint32_t i = 0; i < e->num; ++i)
            out.emplace_back(e->names[i].name, e->names[i].priority);
        return out;
    };
    using L = std::vector<std::pair<std::string, int>>;
    int ret = -1;
    EXPECT_EQ(list(55, name_req("site1"), &ret), (L{{"b", 0}, {"a", 1}}));
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(list(55, name_req("dup"), &ret), L{});
    EXPECT_EQ(ret, RC_ERROR_XML);
    EXPECT_EQ(list(55, name_req("big"), &ret), L{});
    EXPECT_EQ(ret, RC_ERROR_XML);
    std::vector<char> g(288, '\0');
    // In this request the group name starts behind a leading field of 32 bytes, which stays empty.
    std::memcpy(g.data() + 32, "g1", 2);
    EXPECT_EQ(list(62, g, &ret), (L{{"site2", 1}, {"site1", 0}}));
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(list(54, std::vector<char>(32), &ret).size(), 3u);
    use_conf(conf());
    Reply none;
    ASSERT_EQ(dispatch(54, std::vector<char>(32), &none), 0);
    // With no server groups configured the reply is just the count.
    EXPECT_EQ(none.size, 4);
}

TEST_F(RcApi, ServerActionAndClusterSettings) {
    // The option is the first integer of an 8-byte request, in host order.
    auto action = [](int32_t opt) {
        std::vector<char> b(8, '\0');
        std::memcpy(b.data(), &opt, 4);
        return b;
    };
    Reply none;
    // Options 4 and 16 are refused as parameters before anything is carried out, so they can be
    // sent while rc_srv_end is 0.
    EXPECT_EQ(dispatch(52, action(4), &none), RC_ERROR_PARAM);
    EXPECT_EQ(dispatch(52, action(16), &none), RC_ERROR_PARAM);
    // While the daemon already ends this server, the action is not taken again (no final
    // action ever runs in this test).
    rc_srv_end = 1;
    // Option 2 is a valid one. It may be sent only while rc_srv_end is set, which makes the
    // handler answer success without acting; the flag must be set before this call and cleared
    // after it.
    EXPECT_EQ(dispatch(52, action(2), &none), 0);
    rc_srv_end = 0;

    use_conf(conf("<cluster><forcestop><use>1</use><action>k</action></forcestop></cluster>"));
    Reply add;
    ASSERT_EQ(dispatch(56, {}, &add), 0);
    ASSERT_EQ(add.size, 1092);
    const auto* x = add.as<MOX_CLSADD_INFO_EX>();
    // None of these three is in the configuration, so they are the defaults. The same goes for the
    // record of code 66, where missing settings read as an empty text and 0 and do not fail the
    // request.
    EXPECT_EQ(x->cialertsrv, 1);
    EXPECT_EQ(x->fstopto, 3);
    EXPECT_EQ(x->nprecoveryact, 2);
    EXPECT_STREQ(x->fstopact, "");  // key k has no name element
    Reply jra;
    ASSERT_EQ(dispatch(66, {}, &jra), 0);
    ASSERT_EQ(jra.size, 3744);
    EXPECT_STREQ(jra.as<MOX_CLSJRA_INFO>()->instpath, "");
    EXPECT_EQ(jra.as<MOX_CLSJRA_INFO>()->adminport, 0);
}

// A monitor with every common setting that has no default.
std::string monitor(const std::string& type, const std::string& name, const std::string& body = "",
                    const std::string& reltype = "rsc", const std::string& relname = "r1",
                    const std::string& polling = "") {
    // `polling` goes inside the polling element and `body` at the end of the monitor, so servers
    // to poll on and type-specific settings each reach their place. The interval of 60 and the
    // priority of 5 are the values MonitorAndInterconnectInformation expects in the records.
    return "<" + type + " name=\"" + name +
           "\"><target>r1</target><polling><timing>1</timing><interval>60</interval><timeout>120"
           "</timeout><reconfirmation>1</reconfirmation>" +
           polling + "</polling><relation><type>" + reltype + "</type><name>" + relname +
           "</name></relation><emergency><action>1</action><threshold><restart>0</restart><fo>1"
           "</fo></threshold></emergency><firstmonwait>0</firstmonwait><proctrl><priority>5"
           "</priority></proctrl><exctrl>0</exctrl>" +
           body + "</" + type + ">";
}

// n addresses numbered from 0, used with 8 and 9 entries to stand on both sides of the limit.
std::string ip_list(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "<list name=\"" + std::to_string(i) + "\"><ip>10.0.0." + std::to_string(i) +
             "</ip></list>";
    return s;
}

// Members are named m0, m1 and so on, so a position in the reply can be told from the name.
std::string members(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "<list name=\"" + std::to_string(i) + "\"><member>m" + std::to_string(i) +
             "</member></list>";
    return s;
}

// Servers listed s1 (offline, priority 1) before s0 (this server, priority 0), each with a
// mirror connect address on device 1.
std::string mirror_servers() {
    auto dev = [](const std::string& ip) {
        return "<device name=\"0\"><type>lan</type><info>198.18.0.1</info></device>"
               "<device name=\"1\"><type>mdc</type><info>" +
               ip + "</info></device>";
    };
    return server("s1", 1, dev("10.0.0.2")) + server("s0", 0, dev("10.0.0.1"));
}

std::string monitors() {
    // One monitor for each path through code 21: address lists with none, eight and nine entries,
    // member lists with and without a maximum, a pid, a mirror connect, and type dbw, which has no
    // record. The heartbeat at the end serves code 22.
    return "<monitor><types name=\"ipw\"/><types name=\"pidw\"/><types name=\"userw\"/>"
           "<types name=\"mdnw\"/><types name=\"mtw\"/><types name=\"dbw\"/>" +
           monitor("ipw", "i0") + monitor("ipw", "i8", ip_list(8)) +
           monitor("ipw", "i9", ip_list(9)) + monitor("pidw", "p1") + monitor("userw", "u1") +
           monitor("mdnw", "n1", "<device>1</device>") + monitor("mtw", "t0") +
           monitor("mtw", "t3", members(3)) +
           monitor("mtw", "t2", "<maxnum>2</maxnum>" + members(3)) + monitor("dbw", "d1") +
           "</monitor><heartbeat><types name=\"lanhb\"/><lanhb name=\"lan1\"><priority>0</priority>"
           "<device>0</device></lanhb></heartbeat><lanhb><useapi>1</useapi></lanhb>";
}

TEST_F(RcApi, MonitorAndInterconnectInformation) {
    use_conf(conf(monitors(), mirror_servers()));
    // The address record has a fixed size, so i0 and i8 both give 1524 bytes, and nine addresses
    // are refused because it has room for eight. The member record grows by 32 bytes a name: three
    // give 1156 + 96. Monitor t2 has three members against its own maximum of 2.
    struct Case {
        const char* name;
        int result;
        int size;
    } cases[] = {
        {"i0", 0, 1524},         {"i8", 0, 1524},           {"i9", RC_ERROR_XML, 0},
        {"u1", 0, 1152},         {"t0", 0, 1156},           {"t3", 0, 1156 + 3 * 32},
        {"t2", RC_ERROR_XML, 0}, {"d1", RC_ERROR_OTHER, 0}, {"nosuch", RC_ERROR_NAME, 0},
    };
    for (const Case& c : cases) {
        Reply r;
        EXPECT_EQ(dispatch(21, name_req(c.name), &r), c.result) << c.name;
        EXPECT_EQ(r.size, c.size) << c.name;
        if (c.result == 0) {
            const auto* m = r.as<MOX_MON_INFO>();
            EXPECT_STREQ(m->name, c.name);
            EXPECT_STREQ(m->target, "r1");
            EXPECT_EQ(m->interval, 60u);
            EXPECT_EQ(m->nice, 5);
        }
    }
    Reply i8;
    ASSERT_EQ(dispatch(21, name_req("i8"), &i8), 0);
    EXPECT_EQ(i8.as<MOX_IPW_INFO>()->num, 8u);
    EXPECT_STREQ(i8.as<MOX_IPW_INFO>()->ip[7], "10.0.0.7");
    Reply t3;
    ASSERT_EQ(dispatch(21, name_req("t3"), &t3), 0);
    EXPECT_EQ(t3.as<MOX_MTW_INFO>()->num, 3u);
    // The names are 32 bytes apart behind the record, so the third one starts at 64.
    EXPECT_STREQ(static_cast<const char*>(t3.data) + sizeof(MOX_MTW_INFO) + 64, "m2");
    Reply u1;
    ASSERT_EQ(dispatch(21, name_req("u1"), &u1), 0);
    // The user monitor has nothing of its own to report, and the bytes behind the common part must
    // be zero, not whatever the allocation contained.
    EXPECT_EQ(std::string(static_cast<const char*>(u1.data) + sizeof(MOX_MON_INFO), 16),
              std::string(16, '\0'));
    // Priority order, not configuration order.
    Reply n1;
    ASSERT_EQ(dispatch(21, name_req("n1"), &n1), 0);
    EXPECT_STREQ(n1.as<MOX_MDNW_INFO>()->mdc, "10.0.0.1|10.0.0.2");

    // The watched resource is online on this server only, listed second after offline s1;
    // its free area holds the pid in network order.
    const unsigned char area[4] = {0x00, 0x00, 0x12, 0x34};
    ASSERT_EQ(shmrm_setrscfree("g1", "exec", "r1", area, sizeof area), 0);
    // The status is kept so that it can be put back at the end; the segment outlives this test.
    int before = 0;
    ASSERT_EQ(shmrm_getrscstat("g1", "exec", "r1", &before), 0);
    ASSERT_EQ(shmrm_setrscstat("g1", "exec", "r1", 1), 0);
    Reply p1;
    EXPECT_EQ(dispatch(21, name_req("p1"), &p1), 0);
    // 0x1234 is 4660. The handler has to pass over offline s1 and go on to the next server to find
    // the pid.
    EXPECT_EQ(p1.as<MOX_PIDW_INFO>()->pid, 4660u);
    // The free area still holds the pid, but with the resource offline it is no longer valid, so 0
    // is reported and the request still succeeds.
    ASSERT_EQ(shmrm_setrscstat("g1", "exec", "r1", 3), 0);  // offline everywhere
    Reply p0;
    EXPECT_EQ(dispatch(21, name_req("p1"), &p0), 0);
    EXPECT_EQ(p0.as<MOX_PIDW_INFO>()->pid, 0u);
    ASSERT_EQ(shmrm_setrscstat("g1", "exec", "r1", before), 0);

    Reply ic;
    ASSERT_EQ(dispatch(22, name_req("lan1"), &ic), 0);
    ASSERT_EQ(ic.size, 572);
    EXPECT_STREQ(ic.as<MOX_IC_INFO>()->type, "lanhb");
    EXPECT_STREQ(ic.as<MOX_IC_INFO>()->comment, "");
    EXPECT_EQ(ic.as<MOX_IC_INFO>()->communicate, 1u);
    Reply none;
    EXPECT_EQ(dispatch(22, name_req("lan9"), &none), RC_ERROR_NAME);
}

// Settings a configuration may leave out read as the values the daemons run with; a
// setting the monitor daemon needs still fails the read.
TEST_F(RcApi, CommonRecordsOfSettingsLeftOut) {
    // Left without its closing tag, which is added when the monitors are put together. It leaves
    // out the first-monitor wait, the process priority and the control flag, the three settings
    // whose defaults are checked below.
    std::string bare =
        "<genw name=\"m1\"><target></target><polling><timing>0</timing><interval>5"
        "</interval><timeout>60</timeout><reconfirmation>1</reconfirmation>"
        "</polling><relation><type>cls</type><name></name></relation><emergency>"
        "<action>1</action><threshold><restart>0</restart><fo>0</fo></threshold>"
        "</emergency>";
    // m2 has nothing but a timing, so settings that have no default, such as the interval, are
    // missing.
    std::string mons = "<monitor><types name=\"genw\"/>" + bare + "</genw>" +
                       "<genw name=\"m2\"><polling><timing>0</timing></polling></genw></monitor>";
    // r1 is an empty element here, so all that its record reports is a default.
    use_conf(conf(mons, "", "", "<exec name=\"r1\"/>" + exec("r2") + exec("r3")));
    Reply r1;
    ASSERT_EQ(dispatch(46, name_req("r1", 544), &r1), 0);
    const auto* rc = r1.as<MOX_RSC_COMMON>();
    EXPECT_EQ(rc->actaction, 1u);
    EXPECT_EQ(rc->actretry, 0u);
    EXPECT_EQ(rc->actfo, 1);
    EXPECT_EQ(rc->deactaction, 0u);
    EXPECT_EQ(rc->ctlcmd, 0u);
    // Generic because codes 48 and 68 return different record types that share these fields.
    // `code` shows in a failure which of the two it was.
    auto check = [](const auto* mc, int code) {
        EXPECT_EQ(mc->startmonwait, 0u) << code;
        EXPECT_EQ(mc->ctlcmd, 1u) << code;
        EXPECT_EQ(mc->nice, 0) << code;
    };
    Reply m1, x1, m2, x2;
    ASSERT_EQ(dispatch(48, name_req("m1", 288), &m1), 0);
    check(m1.as<MOX_MON_COMMON>(), 48);
    ASSERT_EQ(dispatch(68, name_req("m1", 288), &x1), 0);
    check(x1.as<MOX_MON_COMMON_EX>(), 68);
    EXPECT_EQ(dispatch(48, name_req("m2", 288), &m2), RC_ERROR_XML);
    EXPECT_EQ(dispatch(68, name_req("m2", 288), &x2), RC_ERROR_XML);
}

// Parameters: a text of size 10 and a list of size 20 with three items.
std::string with_params(const std::string& rsc) {
    // The text value is found directly under opt. For the list, the path names the repeated host
    // element and expath the child addr inside it, which gives h0, h1 and h2. The server element
    // at the end is what makes r1 have settings of its own for s0.
    return exec(rsc,
                "<param1><name>opt</name><type>0</type><size>10</size><path>opt</path><display>1"
                "</display></param1><param2><name>hosts</name><type>4</type><size>20</size><path>"
                "host</path><display>0</display><expath>addr</expath></param2><opt>abc</opt>"
                "<host name=\"0\"><addr>h0</addr></host><host name=\"1\"><addr>h1</addr></host>"
                "<host name=\"2\"><addr>h2</addr></host><server name=\"s0\"/>");
}

TEST_F(RcApi, CommonRecordsServerWordsAndValueChains) {
    // s1 listed first with priority 1: its word is word 1. r1 has settings of its own for
    // s0 and lies in g1, whose policy lists only s0; r2 has none.
    std::string groups = std::string("<group name=\"g1\">") + kGroup +
                         "<resource name=\"exec@r1\"/><resource name=\"exec@r2\"/>"
                         "<policy name=\"s0\"><order>0</order></policy></group>"
                         "<group name=\"g2\">" +
                         kGroup + "<resource name=\"exec@r3\"/></group>";
    // The configured pid is 0, so the 4660 expected at the end can only have come from the
    // segment.
    std::string pidw_param =
        "<param1><name>pid</name><type>1</type><size>4</size><path>pidv</path><display>1</display>"
        "</param1><pidv>0</pidv>";
    std::string mons = "<monitor><types name=\"ipw\"/><types name=\"pidw\"/>" +
                       monitor("ipw", "ga", "<server name=\"s1\"/>", "grp", "",
                               "<servers name=\"0\"><name>s1</name></servers>") +
                       monitor("pidw", "p1", pidw_param) + "</monitor>";
    use_conf(conf(mons, server("s1", 1) + server("s0", 0), groups,
                  with_params("r1") + exec("r2", "<depend name=\"r1\"/>") + exec("r3")));
    // Reads the words behind a head of `head` bytes. Their number follows from the reply size, so
    // a wrong number of servers shows as a difference in length.
    auto words = [](const Reply& r, size_t head) {
        std::vector<uint32_t> w((static_cast<size_t>(r.size) - head) / 4);
        std::memcpy(w.data(), static_cast<const char*>(r.data) + head, w.size() * 4);
        return w;
    };
    Reply r1;
    ASSERT_EQ(dispatch(46, name_req("r1", 544), &r1), 0);
    ASSERT_EQ(r1.size, 1908);
    // Word 0 is s0, which has its own settings and gives 1; word 1 is s1, which is not in the
    // policy of g1 and gives 2. The 1908 bytes are the head of 1900 and two words. r2 is in the
    // same group but has no server element, and both its words are 0.
    EXPECT_EQ(words(r1, 1900), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(r1.as<MOX_RSC_COMMON>()->icon, 128u);
    Reply r2;
    ASSERT_EQ(dispatch(46, name_req("r2", 544), &r2), 0);
    EXPECT_EQ(words(r2, 1900), (std::vector<uint32_t>{0, 0}));
    EXPECT_STREQ(r2.as<MOX_RSC_COMMON>()->depends, "r1");

    // Monitor ga: own settings for s1, polled only on s1; relation to all groups.
    Reply ga;
    ASSERT_EQ(dispatch(48, name_req("ga", 288), &ga), 0);
    ASSERT_EQ(ga.size, 1428);
    EXPECT_STREQ(ga.as<MOX_MON_COMMON>()->relname, "[All Groups]");
    // The other way round from r1: ga is not polled on s0, so word 0 is 2, and it has its own
    // settings for s1, so word 1 is 1. An empty relation name of type grp is shown as all groups.
    EXPECT_EQ(words(ga, 1420), (std::vector<uint32_t>{2, 1}));
    Reply gx;
    ASSERT_EQ(dispatch(68, name_req("ga", 288), &gx), 0);
    ASSERT_EQ(gx.size, 1504);
    EXPECT_EQ(gx.as<MOX_MON_COMMON_EX>()->nice, 5);
    EXPECT_EQ(words(gx, 1496), (std::vector<uint32_t>{2, 1}));

    // Writes a server name at `at` into a name request. The name must fit between `at` and `size`:
    // the field has 256 bytes in both layouts used here, from 544 to 800 and from 288 to 544.
    auto vals_req = [](const std::string& name, const std::string& srv, size_t at, size_t size) {
        std::vector<char> b = name_req(name, size);
        std::memcpy(b.data() + at, srv.data(), srv.size());
        return b;
    };
    Reply chain;
    ASSERT_EQ(dispatch(47, vals_req("r1", "", 544, 800), &chain), 0);
    // The sizes fit a 304-byte head for each value, with the data rounded up to 8 bytes. The text
    // of size 10 takes 304 + 16 = 320; the list item of size 20 takes 24, so three items give 304
    // + 72 = 376. Together that is 696.
    ASSERT_EQ(chain.size, 696);
    MOX_VALUE first, second;
    std::memcpy(&first, chain.data, sizeof first);
    std::memcpy(&second, static_cast<const char*>(chain.data) + 320, sizeof second);
    // The offset leads from one value to the next, and 0 marks the last.
    EXPECT_EQ(first.offset, 320);
    EXPECT_EQ(second.offset, 0);
    EXPECT_EQ(second.paramsize, 24);
    EXPECT_EQ(second.num, 3);
    EXPECT_EQ(first.srvsep, 0);
    Reply empty;
    // A resource without parameters is a success with no data, unlike an unknown server name,
    // which is refused.
    EXPECT_EQ(dispatch(47, vals_req("r2", "", 544, 800), &empty), 0);
    EXPECT_EQ(empty.size, 0);
    Reply bad;
    EXPECT_EQ(dispatch(47, vals_req("r1", "s9", 544, 800), &bad), RC_ERROR_NAME);
    // 256 characters fill the server field to its last byte, so there is no NUL in it.
    std::vector<char> unterminated = vals_req("r1", std::string(256, 's'), 544, 800);
    EXPECT_EQ(dispatch(47, unterminated, &bad), RC_ERROR_PARAM);

    // A pid monitor's first value is the pid that code 21 reports.
    const unsigned char area[4] = {0x00, 0x00, 0x12, 0x34};
    ASSERT_EQ(shmrm_setrscfree("g1", "exec", "r1", area, sizeof area), 0);
    int before = 0;
    ASSERT_EQ(shmrm_getrscstat("g1", "exec", "r1", &before), 0);
    ASSERT_EQ(shmrm_setrscstat("g1", "exec", "r1", 1), 0);
    Reply pv;
    // An EXPECT, so that the status is put back on the next line even when the request fails. The
    // size assertion, which would leave the test, comes only after that.
    EXPECT_EQ(dispatch(49, vals_req("p1", "", 288, 544), &pv), 0);
    ASSERT_EQ(shmrm_setrscstat("g1", "exec", "r1", before), 0);
    ASSERT_EQ(pv.size, 312);
    int32_t pid = 0;
    std::memcpy(&pid, static_cast<const char*>(pv.data) + sizeof(MOX_VALUE), 4);
    EXPECT_EQ(pid, 4660);
}

TEST_F(RcApi, ManagementAddressAndPartitionList) {
    // A group of type cluster, listed before g1. Its first resource is where the management
    // address is looked for.
    auto cluster_group = [](const std::string& first) {
        return std::string("<group name=\"mg\"><type>cluster</type><resource name=\"") + first +
               "\"/></group><group name=\"g1\">" + kGroup +
               "<resource name=\"exec@r1\"/><resource name=\"exec@r2\"/></group>";
    };
    // The address may carry a prefix length or a zone, and the cases check that either is cut off.
    auto fip = [](const std::string& ip) {
        return "<types name=\"fip\"/><fip name=\"f1\"><parameters><ip>" + ip +
               "</ip></parameters></fip>";
    };
    std::string rscs = exec("r1") + exec("r2", "<depend name=\"r1\"/>") + exec("r3");
    // Gives s0 a second device of the chosen type and leaves s1 with the default device.
    auto pub = [](const std::string& type) {
        return server("s0", 0,
                      "<device name=\"0\"><type>lan</type><info>198.18.0.1</info></device>"
                      "<device name=\"1\"><type>" +
                          type + "</type><info>198.18.0.7/24</info></device>") +
               server("s1", 1);
    };
    // A cluster group decides first, and then its first resource has to be a floating address: an
    // exec resource there is an error, not a reason to look further. Without such a group the
    // public device of this server is used, with its type compared regardless of case. If there is
    // none either, the request succeeds with empty texts. The mask is the same in every case with
    // an address, even behind a /24.
    struct Case {
        const char* label;
        std::string servers, groups, resources;
        int result;
        const char* addr;
        const char* mask;
    } cases[] = {
        {"floating ip", "", cluster_group("fip@f1"), rscs + fip("10.0.0.5/24"), 0, "10.0.0.5",
         "255.255.255.255"},
        {"zone", "", cluster_group("fip@f1"), rscs + fip("fe80::1%eth0"), 0, "fe80::1",
         "255.255.255.255"},
        {"other type first", "", cluster_group("exec@r3"), rscs, RC_ERROR_NOTCORRESPONDING, "", ""},
        {"public device in capitals", pub("PUBLIC"), "", "", 0, "198.18.0.7", "255.255.255.255"},
        {"no public device", pub("lan"), "", "", 0, "", ""},
    };
    for (const Case& c : cases) {
        use_conf(conf("", c.servers, c.groups, c.resources));
        Reply r;
        ASSERT_EQ(dispatch(36, {}, &r), c.result) << c.label;
        if (c.result != 0) continue;
        ASSERT_EQ(r.size, 100);
        // The record states its own size in its first field, equal to the size of the reply.
        EXPECT_EQ(r.as<MOX_MGIP_INFO>()->size, 100);
        EXPECT_STREQ(r.as<MOX_MGIP_INFO>()->mgipaddr, c.addr) << c.label;
        EXPECT_STREQ(r.as<MOX_MGIP_INFO>()->subnetmask, c.mask) << c.label;
    }

    use_conf(
        conf("<networkpartition><types name=\"pingnp\"/><types name=\"disknp\"/>"
             "<pingnp name=\"zz\"/><pingnp name=\"aa\"/><disknp name=\"mm\"/>"
             "</networkpartition>"));
    auto type_req = [](const std::string& t) { return name_req(t, 32); };
    Reply all;
    ASSERT_EQ(dispatch(40, type_req(""), &all), 0);
    // Sorted over both types together: mm is a disknp and stands between the two pingnp entries.
    // With a type given the other type drops out, and a type that is not configured gives an empty
    // list and success.
    EXPECT_EQ(names(all), (std::vector<std::string>{"aa", "mm", "zz"}));
    Reply ping;
    ASSERT_EQ(dispatch(40, type_req("pingnp"), &ping), 0);
    EXPECT_EQ(names(ping), (std::vector<std::string>{"aa", "zz"}));
    Reply nomatch;
    ASSERT_EQ(dispatch(40, type_req("witness"), &nomatch), 0);
    EXPECT_EQ(names(nomatch), std::vector<std::string>{});
}
