// Plays the network-partition process inside a simulated server for the cluster test: makes
// the common and node-manager segments, opens the plug-in by path, brings one resource
// online and prints every status notice and every change of the resolution answer, until
// SIGTERM, when it takes everything down in the node manager's order. RESOURCE may list
// several resources separated by ","; the answer printed is the first one's.
//   pingnp-cluster-host PLUGIN RESOURCE PEER
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "moxipc.h"
#include "npplugin.h"
#include "shmnm.h"

namespace {

volatile sig_atomic_t stop = 0;

void notice(int module, char* name, int status) {
    std::printf("notify %d %s %d\n", module, name, status);
    std::fflush(stdout);
}
void fatal(int, char*, char*) {}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    signal(SIGTERM, [](int) { stop = 1; });
    std::vector<std::string> names;
    std::stringstream list(argv[2]);
    for (std::string n; std::getline(list, n, ',');) names.push_back(n);
    char me[256] = "";
    gethostname(me, sizeof me - 1);
    if (shmcm_create() != 0 || shmnm_create() != 0 || shmnm_attach() != 0 ||
        shmnm_addnode(me, 0) != 0 || shmnm_addnode(argv[3], 1) != 0) {
        std::printf("segments failed\n");
        return 1;
    }
    for (auto& n : names)
        if (shmnm_addnprsc("pingnp", n.c_str(), 0) != 0) return 1;
    void* lib = dlopen(argv[1], RTLD_NOW);
    if (!lib) {
        std::printf("dlopen failed: %s\n", dlerror());
        return 1;
    }
    auto init = reinterpret_cast<PFN_RESOURCE_DLL_INITIALIZE>(dlsym(lib, "ResourceDllInitialize"));
    auto term = reinterpret_cast<PFN_RESOURCE_DLL_TERMINATE>(dlsym(lib, "ResourceDllTerminate"));
    auto rinit = reinterpret_cast<PFN_RESOURCE_INITIALIZE>(dlsym(lib, "ResourceInitialize"));
    auto control = reinterpret_cast<PFN_RESOURCE_CONTROL>(dlsym(lib, "ResourceControl"));
    auto resolve = reinterpret_cast<PFN_RESOURCE_NP_RESOLUTION>(dlsym(lib, "ResourceNPResolution"));
    if (!init || !term || !rinit || !control || !resolve) return 1;
    NM_FUNC_TABLE table{0, sizeof(NM_FUNC_TABLE), {notice, fatal}};
    init(&table);
    std::printf("pid %d\n", static_cast<int>(getpid()));
    for (auto& n : names) {
        std::printf("initialize %d\n", rinit(n.data()));
        std::printf("online %d\n", control(n.data(), NM_CTRL_ONLINE));
    }
    std::fflush(stdout);
    NM_QUERY_SERVER map[2] = {};
    std::snprintf(map[0].Servername, sizeof map[0].Servername, "%s", me);
    std::snprintf(map[1].Servername, sizeof map[1].Servername, "%s", argv[3]);
    int last = -1;
    while (!stop) {
        int now = resolve(names[0].data(), 2, map, 2, 0, 0, 0, 0, 0);
        if (now != last) {
            std::printf("resolve %d\n", now);
            std::fflush(stdout);
            last = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    term();
    // A later host in the same server makes them afresh.
    shmnm_delete();
    if (shmcm_attach() == 0) shmcm_delete();
    std::printf("ended\n");
    return 0;
}
