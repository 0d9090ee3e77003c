// Baseline of the resource monitor's start-up: reads the keys of N monitors of one type
// through libmoxxml in a bare loop, as many as the monitor reader reads per monitor, and
// prints the elapsed milliseconds.
//   rm_keys_bench TYPE NAME-PREFIX COUNT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "moxxml.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: rm_keys_bench TYPE NAME-PREFIX COUNT\n");
        return 2;
    }
    const std::string type = argv[1];
    const int count = std::atoi(argv[3]);
    static const char* const keys[] = {"/polling/timing",
                                       "/polling/interval",
                                       "/polling/timeout",
                                       "/polling/reconfirmation",
                                       "/relation/type",
                                       "/relation/name",
                                       "/emergency/action",
                                       "/emergency/threshold/script",
                                       "/emergency/threshold/restart",
                                       "/emergency/threshold/fo",
                                       "/target",
                                       "/firstmonwait",
                                       "/exctrl",
                                       "/proctrl/priority",
                                       "/multi",
                                       "/skipact",
                                       "/erract",
                                       "/emergency/prefailover/migration",
                                       "/emergency/dumpcollect/set",
                                       "/emergency/infocollect/use",
                                       "/emergency/errinfo/timing",
                                       "/emergency/infocollect/timeout",
                                       "/emergency/errinfo/gennum",
                                       "/setsimu",
                                       "/way/start",
                                       "/way/stop",
                                       "/emergency/timeout/notreconfirmation/use",
                                       "/emergency/timeout/notrecovery/use",
                                       "/emergency/timeout/codenum"};
    const auto start = std::chrono::steady_clock::now();
    if (xmllib_init("rm") != 0 || xmllib_load_config() != 0 || xmllib_load_policy("rm") != 0 ||
        xmllib_load_policy(type.c_str()) != 0) {
        std::fprintf(stderr, "cannot load the configuration\n");
        return 1;
    }
    int found = 0;
    for (int i = 0; i < count; ++i) {
        const std::string base = "/root/monitor/" + type + "@" + argv[2] + std::to_string(i);
        for (const char* key : keys) {
            char value[1024];
            int size = sizeof value;
            if (xmllib_get_value((base + key).c_str(), MOXXML_VALUE_STRING, value, &size) == 0)
                ++found;
        }
    }
    xmllib_term();
    const auto ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f %d\n", ms, found);
    return 0;
}
