// vmctrl-call: drives the VM control library as the final-action control does, for tests.
//   vmctrl-call pack PASSWORD       prints the password packed as the configuration keeps it
//   vmctrl-call LIBRARY SERVER...   loads LIBRARY, fetches the three functions, calls init,
//                                   one forced stop per server and term; prints
//                                   "init N", "forcestop SERVER N", "term N"
// Exit status 0, 2 when the library or a function cannot be had.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "moxmci.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "pack") == 0) {
        char buf[1200];
        uint32_t size = sizeof buf;
        int32_t len = 0;
        if (mci_pack_pwd(argv[2], buf, &size, &len) != 0) return 2;
        std::printf("%s\n", buf);
        return 0;
    }
    if (argc < 2) return 2;
    void* lib = dlopen(argv[1], RTLD_LAZY);
    if (lib == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    using fn = int (*)(const char*);
    auto init = reinterpret_cast<fn>(dlsym(lib, "vmctrl_init"));
    auto stop = reinterpret_cast<fn>(dlsym(lib, "vmctrl_forcestop"));
    auto term = reinterpret_cast<fn>(dlsym(lib, "vmctrl_term"));
    if (init == nullptr || stop == nullptr || term == nullptr) return 2;
    std::printf("init %d\n", init("rc"));
    for (int i = 2; i < argc; ++i) std::printf("forcestop %s %d\n", argv[i], stop(argv[i]));
    std::printf("term %d\n", term("rc"));
    std::fflush(stdout);
    dlclose(lib);
    return 0;
}
