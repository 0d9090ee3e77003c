// A VM control library for tests: records every call in work/vm.log below the default
// install path and answers the forced stop as work/vm-result says (0 when absent).
#include <cstdio>
#include <cstdlib>

namespace {

const char* kLog = "/opt/vek/kestravion/work/vm.log";

void record(const char* what, const char* arg) {
    if (FILE* f = std::fopen(kLog, "a")) {
        std::fprintf(f, "%s %s\n", what, arg);
        std::fclose(f);
    }
}

[[maybe_unused]] int scripted() {
    int v = 0;
    if (FILE* f = std::fopen("/opt/vek/kestravion/work/vm-result", "r")) {
        if (std::fscanf(f, "%d", &v) != 1) v = 0;
        std::fclose(f);
    }
    return v;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int vmctrl_init(const char* type) {
    record("init", type);
    return 0;
}

extern "C" __attribute__((visibility("default"))) int vmctrl_term(const char* type) {
    record("term", type);
    return 0;
}

#ifndef RC_TESTVM_NO_FORCESTOP
extern "C" __attribute__((visibility("default"))) int vmctrl_forcestop(const char* srvname) {
    record("forcestop", srvname);
    return scripted();
}
#endif
