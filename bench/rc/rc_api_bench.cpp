// Request handlers of moxrc on a large configuration; see CMakeLists.txt for how to run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "api.h"
#include "gmint.h"
#include "moxxml.h"
#include "rc.h"

namespace {

// Root for the files written here; the generated configuration and all.pol name the same path, so
// the two must change together.
const std::string kInst = "/opt/vek/kestravion";

// Replaces the file if it exists and creates missing directories. The stream is a temporary,
// closed at the end of the statement, so the text is written out before the xmllib calls read it.
void write_file(const std::string& rel, const std::string& text) {
    std::filesystem::path p = kInst + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
}

// Builds a configuration of 32 servers and 256 failover groups of four exec resources, 1024 in
// total, as one string.
std::string big_conf() {
    std::string c =
        "<root><cluster><name>big</name><heartbeat><timeout>90000</timeout>"
        "</heartbeat></cluster><all><version>1</version><path>" +
        kInst + "</path></all>";
    // Priorities run from 0 to 31, and the last part of the device address is one higher, from 1
    // to 32, so both are unique per server.
    for (int s = 0; s < 32; ++s)
        c += "<server name=\"s" + std::to_string(s) + "\"><priority>" + std::to_string(s) +
             "</priority><device name=\"0\"><type>lan</type><info>198.18.1." +
             std::to_string(s + 1) + "</info></device></server>";
    for (int g = 0; g < 256; ++g) {
        c += "<group name=\"g" + std::to_string(g) +
             "\"><type>failover</type><start>1</start><failover>1</failover><exclusive>0"
             "</exclusive><failback>0</failback>";
        // Numbers run on across groups: group g129 holds r516 to r519, since 129 * 4 = 516.
        for (int r = 0; r < 4; ++r)
            c += "<resource name=\"exec@r" + std::to_string(g * 4 + r) + "\"/>";
        c += "</group>";
    }
    c += "<resource><types name=\"exec\"/>";
    // The count must equal groups times resources per group, 256 * 4, so that each name a group
    // refers to has a definition here.
    for (int r = 0; r < 1024; ++r)
        c += "<exec name=\"r" + std::to_string(r) +
             "\"><act><retry>0</retry><fo>1</fo><action>1</action><path>a</path><sync>1</sync>"
             "</act><deact><retry>0</retry><action>1</action><path>b</path><sync>1</sync>"
             "</deact><timeout><start>10</start><stop>10</stop></timeout><userlog>u</userlog>"
             "<dependtype>disk</dependtype></exec>";
    return c + "</resource></root>\n";
}

// Times the n calls as one span and prints the mean. Failed calls stay in that mean; the line is
// then marked, as a quick failure would make the figure look good.
void measure(const char* what, int n, const std::function<int()>& call) {
    auto start = std::chrono::steady_clock::now();
    int failures = 0;
    for (int i = 0; i < n; ++i)
        if (call() != 0) ++failures;
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count() /
                n;
    std::printf("%-34s %10.1f us/request%s\n", what, us, failures != 0 ? "  (failures)" : "");
}

// Calls a handler directly, in this process. The reply buffer is released here, inside the timed
// span; if the handler sets none, out is still null and free does nothing.
int request(PRCCTLCALLBACK h, void* in, int size) {
    void* out = nullptr;
    int osize = 0;
    int r = h(in, size, &out, &osize);
    std::free(out);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 20;
    // The three policies and the configuration have to be on disk before the loads below.
    write_file("etc/policy/all.pol",
               "<root><all><charset>ASCII</charset><path>" + kInst + "</path></all></root>\n");
    write_file("etc/policy/log.pol",
               "<root><log><log><level>4</level><size>100000</size></log></log></root>\n");
    write_file("etc/policy/cluster.pol",
               "<root><cluster><log><xml><init>0</init></xml></log></cluster></root>\n");
    write_file("etc/mox.conf", big_conf());
    if (xmllib_init("rc") != 0 || xmllib_load_policy("all") != 0 || xmllib_load_config() != 0) {
        std::fprintf(stderr, "rc_api_bench: configuration not loaded\n");
        return 1;
    }
    // This must be a server of big_conf(), and the same name the last measurement talks to, or
    // that call would not be addressed to this server.
    std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "s0");
    RC_DAT_ENUM_RSC_IN all{};
    // The whole 256-byte array is passed as the request, not just the length of the name. r517
    // lies about halfway through the resources, in group g129.
    char rsc[256] = "r517";
    // The reload by itself, as a yardstick for the handler rows below.
    measure("bare xmllib_reload_config", n, [] { return xmllib_reload_config(); });
    measure("code 12 (groups)", n, [] { return request(rc_api_enum_grp, nullptr, 0); });
    measure("code 13 (all resources)", n,
            [&] { return request(rc_api_enum_rsc, &all, sizeof all); });
    measure("code 20 (resource record)", n,
            [&] { return request(rc_api_get_rsc_info, rsc, sizeof rsc); });
    measure("code 31 (resource properties)", n,
            [&] { return request(rc_api_get_rsc_prop, rsc, sizeof rsc); });
    // Makes 100 times as many calls, 2000 for the default of 20. The figure is still per call,
    // because measure() divides by the count it is given. The reply size is set afresh for each
    // call.
    measure("talk to this server (short-cut)", n * 100, [] {
        RC_TALKDAT req{RC_TALK_GET_BW_FLG};
        RC_TALKDAT_GET_BW_FLG_OUT rep{};
        int size = sizeof rep;
        return rc_apiclw_rc_talk("s0", &req, sizeof req, &rep, &size);
    });
    xmllib_unload_config();
    xmllib_term();
    return 0;
}
