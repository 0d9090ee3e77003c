// Final-action timings inside the sandbox: actctrl_bmc_main against its time-out with a
// stand-in tool that succeeds or fails at once, and the IO-fencing self-halt (the halt the
// fencing arms when the ACPI call device opens) against its 12-second mark.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "acpi_standin.h"
#include "actctrl.h"
#include "actctrl_recorder.h"
#include "bench_tree.h"
#include "bmc_standin.h"
#include "moxipc.h"
#include "moxxml.h"
#include "testfile.h"
#include "testlogsink.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string inst = bench_tree::kInstall;
const std::string tool = "/tmp/bench-ipmitool";
const std::string fail_flag = "/tmp/bench-ipmitool-fails";

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string conf(int timeout) {
    return "<root><cluster><event><method>0</method></event><forcestop><commandlist>ipmitool"
           "</commandlist><command>ipmitool</command><action>reset</action><timeout>" +
           std::to_string(timeout) +
           "</timeout><retrynum>1</retrynum><bmc name=\"b0\"><device>2</device></bmc>"
           "</forcestop><cialert><commandlist>ipmitool</commandlist><command>ipmitool</command>"
           "</cialert></cluster><ipmi><forcestop><ipmitool><path>" +
           tool + "</path></ipmitool></forcestop><cialert><ipmitool><path>" + tool +
           "</path></ipmitool></cialert></ipmi>"
           "<server name=\"sb\"><device id=\"2\"><info>198.18.9.2</info></device></server>"
           "<server name=\"mox-sandbox\"/></root>\n";
}

void bench_forcestop(LOGLIB_OBJ* handle, int runs) {
    std::printf("actctrl_bmc_main (tool ends at once; retrynum 1):\n");
    for (int timeout : {1, 3}) {
        testfile::write_file(inst + "/etc/mox.conf", conf(timeout));
        xmllib_load_config();
        actctrl_bmc_term("rc");
        if (int r = actctrl_bmc_init(handle, "rc"); r != 0) {
            std::printf("  actctrl_bmc_init failed (%d)\n", r);
            return;
        }
        for (bool fails : {false, true}) {
            if (fails) {
                testfile::write_file(fail_flag, "");
            } else {
                fs::remove(fail_flag);
            }
            double total = 0, worst = 0;
            int ok = 0;
            for (int i = 0; i < runs; ++i) {
                const auto t0 = Clock::now();
                ok += actctrl_bmc_main("sb", 0) == 0 ? 1 : 0;
                const double ms = ms_since(t0);
                total += ms;
                worst = ms > worst ? ms : worst;
            }
            std::printf(
                "  time-out %d s, %-10s mean %8.1f ms  worst %8.1f ms  over time-out "
                "%6.1f ms  (%d of %d gave 0)\n",
                timeout, fails ? "failing" : "succeeding", total / runs, worst,
                total / runs - timeout * 1000.0, ok, runs);
        }
    }
    actctrl_bmc_term("rc");
}

void bench_selfhalt(LOGLIB_OBJ* handle, testlogsink::LogSink& sink) {
    bmc_standin::AcpiFirmware firmware;
    bmc_standin::StandIn bmc;
    if (!firmware.ok()) {
        std::printf("IO fencing: the stand-in ACPI device could not be mounted\n");
        return;
    }
    bmc.set_nodes({"/dev/ipmi0"});
    testfile::write_file(inst + "/bin/moxiofencing", "", 0755);
    fs::remove(actctrl_recorder::actions);
    // Refused fencing: the command's own fallback halts at once, the armed halt at 12 s.
    firmware.script("{0x2}");
    const auto t0 = Clock::now();
    const int ret = actctrl_main(handle, "iofencing", 0x2000012);
    const double returned = ms_since(t0);
    while (testfile::read_file(actctrl_recorder::actions) != "shutdown -h now\nshutdown -h now\n" &&
           ms_since(t0) < 30000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::printf(
        "IO fencing self-halt: fencing returned %d after %.1f ms; halt at %.1f ms "
        "(mark 12000 ms)\n",
        ret, returned, ms_since(t0));
    // The halt thread logs once more after the halt: the log stays open until then.
    sink.wait_line("actctrl_halt() excuted.");
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("MOX_IN_SANDBOX") == nullptr) {
        std::fprintf(stderr, "actctrl_bench: run it inside tests/tools/mox-sandbox\n");
        return 2;
    }
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bool have_sysrq = false;
    if (!actctrl_recorder::install(&have_sysrq) || !actctrl_recorder::uncovered().empty()) {
        std::fprintf(stderr, "actctrl_bench: the shutdown recorder is not in place\n");
        return 1;
    }
    bench_tree::write_one_server("mox-sandbox", 29411, 29412);
    fs::create_directories(inst + "/tmp");
    testfile::write_file(tool, "#!/bin/sh\n[ -e " + fail_flag + " ] && exit 1\nexit 0\n", 0755);
    testfile::write_file(inst + "/etc/mox.conf", conf(1));
    sem_create();
    shmcm_create();
    shmcm_attach();
    testlogsink::LogSink sink(inst);
    xmllib_init("actctrl_bench");
    xmllib_load_config();
    LOGLIB_OBJ* handle = nullptr;
    log_init("actctrl", &handle, 4, 0, nullptr);
    if (!sink.ok() || handle == nullptr) {
        std::fprintf(stderr, "actctrl_bench: no log handle\n");
        return 1;
    }
    bench_forcestop(handle, runs);
    bench_selfhalt(handle, sink);
    log_term(handle);
    return 0;
}
