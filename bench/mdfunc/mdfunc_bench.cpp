// Measures 1,000 calls of a mirror configuration reader (TarvosGetDriverNmpConf: it opens a
// context, loads the configuration and the mirror policy, reads 25 keys, closes it again)
// against 1,000 xmllib_get_value calls on a configuration and policy already loaded.
// Then the creation of the three segments from a configuration of 16 mirror disks, each
// defined on two other servers (so no partition is read), removed and created again.
// Writes its own install tree: run it only inside a sandbox (bench/mdfunc/run.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "mdfunc.h"
#include "mdfunc_segments.h"
#include "mdfunc_shm.h"
#include "moxxml.h"
#include "testfile.h"

namespace {

const std::string kInst = MOXXML_DEFAULT_INSTPATH;
using Clock = std::chrono::steady_clock;
constexpr int kCalls = 1000;

void write_tree() {
    namespace fs = std::filesystem;
    const char* src = std::getenv("MOX_SOURCE_DIR");
    const std::string dir = std::string(src != nullptr ? src : ".") + "/etc/policy";
    fs::create_directories(kInst + "/etc/policy");
    fs::copy(dir, kInst + "/etc/policy",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    testfile::write_file(
        kInst + "/etc/policy/all.pol",
        "<root><all><charset>ASCII</charset><path>" + kInst + "</path></all></root>");
    testfile::write_file(kInst + "/etc/policy/cluster.pol",
                         "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>");
    testfile::write_file(kInst + "/etc/mox.conf",
                         "<root><cluster><name>c</name></cluster><server name=\"a\"/>"
                         "<resource><md name=\"md1\"><parameters><mddriver><port>30000</port>"
                         "</mddriver></parameters></md></resource></root>\n");
    // The readers learn the mirror's type from the configuration segment.
    mdsegments::publish_mirrors({{"md1", MD_TYPE, "/dev/NMP1"}});
}

double per_call_us(Clock::duration d, int calls = kCalls) {
    return std::chrono::duration<double, std::micro>(d).count() / calls;
}

// 16 mirror disks on peer1 and peer2; this host is only a member of the cluster.
void write_sixteen() {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::string conf = "<root><cluster><name>c</name></cluster>";
    for (const std::string& name : {std::string(host), std::string("peer1"), std::string("peer2")})
        conf += "<server name=\"" + name + "\"><device id=\"0\"><info>198.18.0.1</info>" +
                "</device></server>";
    conf += "<resource>";
    for (int i = 0; i < 16; ++i) {
        conf += "<md name=\"md" + std::to_string(i) +
                "\"><server name=\"peer1\"/><server name=\"peer2\"/><parameters><nmppath>"
                "/dev/NMP" +
                std::to_string(i + 1) +
                "</nmppath><fs>ext4</fs><diskdev><cppath>/dev/cp</cppath><dppath>/dev/dp</dppath>"
                "</diskdev><mount><point>/mnt</point></mount><netdev name=\"0\"><device>0"
                "</device><priority>0</priority></netdev></parameters></md>";
    }
    testfile::write_file(kInst + "/etc/mox.conf", conf + "</resource></root>\n");
}

}  // namespace

int main() {
    write_tree();
    PG_DRIVER_NMP_CONF conf{};
    int code = 0;
    if (!TarvosGetDriverNmpConf("md1", &conf, &code) || conf.port != 30000) {
        std::fprintf(stderr, "reader failed: 0x%x\n", static_cast<unsigned>(code));
        return 1;
    }
    const auto r0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) TarvosGetDriverNmpConf("md1", &conf, &code);
    const auto r1 = Clock::now();

    const char* policy = "md";
    if (!TarvosInitConfig2(&policy, 1, &code)) return 1;
    int32_t value = 0;
    const auto g0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
        int size = sizeof value;
        xmllib_get_value("/root/resource/md@md1/parameters/mddriver/port", MOXXML_VALUE_INT, &value,
                         &size);
    }
    const auto g1 = Clock::now();
    TarvosTerminateConfig2(&policy, 1, &code);

    write_sixteen();
    TarvosUnload(&code);
    if (!TarvosGetConfigFile(&code)) {
        std::fprintf(stderr, "creation failed: 0x%x\n", static_cast<unsigned>(code));
        return 1;
    }
    constexpr int kCreations = 50;
    const auto c0 = Clock::now();
    for (int i = 0; i < kCreations; ++i) {
        TarvosUnload(&code);
        TarvosGetConfigFile(&code);
    }
    const auto c1 = Clock::now();
    TarvosUnload(&code);

    std::printf("reader TarvosGetDriverNmpConf: %d calls, %.1f us a call\n", kCalls,
                per_call_us(r1 - r0));
    std::printf("xmllib_get_value, loaded:      %d calls, %.2f us a call\n", kCalls,
                per_call_us(g1 - g0));
    std::printf("one reader call costs %.0f lookups\n",
                per_call_us(r1 - r0) / std::max(per_call_us(g1 - g0), 1e-9));
    std::printf("TarvosGetConfigFile, 16 mirror disks, after removal: %.0f us\n",
                per_call_us(c1 - c0, kCreations));
    return 0;
}
