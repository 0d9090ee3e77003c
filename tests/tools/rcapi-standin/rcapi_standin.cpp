// mox-rcapi-standin SERVER...: serves, through libmoxapisv on the configured API port, what
// a starting server's boot wait asks of its peers' control daemons: the boot-wait state
// (callback 28) from this server's node-manager segment, and the all-server status
// (callback 23) with one row per SERVER given, in that order, each with its state from the
// segment. Listing fewer servers than are configured plays a peer whose configuration has
// fewer. The server list (callback 11) is the SERVERs too, interconnects are reported as
// none (callback 15); other callbacks are refused.
// Runs until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "apisv.h"
#include "moxapi.h"
#include "shmnm.h"

namespace {

constexpr int kRefused = 0x8000010;  // the control daemon's "other error"

std::vector<std::string> servers;
volatile sig_atomic_t ending = 0;

void on_signal(int) {
    ending = 1;
}

void* reply(size_t size, int* outsize) {
    void* p = std::calloc(1, size);
    if (p != nullptr) *outsize = static_cast<int>(size);
    return p;
}

// The segment is made by the node manager, which may start after this program.
bool attached() {
    static std::atomic<bool> done{false};
    static std::mutex m;
    std::lock_guard lock(m);
    if (!done && shmnm_attach() == 0) done = true;
    return done;
}

// A count, then per server its name record and, with `states`, its state in the segment.
int server_rows(bool states, void** out, int* outsize) {
    const size_t row = sizeof(MOX_NAME) + (states ? 4 : 0);
    auto* p = static_cast<uint8_t*>(reply(4 + row * servers.size(), outsize));
    if (p == nullptr) return kRefused;
    const uint32_t num = static_cast<uint32_t>(servers.size());
    std::memcpy(p, &num, 4);
    for (size_t i = 0; i < servers.size(); ++i) {
        MOX_NAME name{};
        std::snprintf(name.name, sizeof name.name, "%s", servers[i].c_str());
        name.priority = static_cast<int32_t>(i);
        std::memcpy(p + 4 + row * i, &name, sizeof name);
        if (!states) continue;
        int state = 2;
        if (shmnm_getnodestat(servers[i].c_str(), &state) != 0) state = 2;
        const uint32_t st = static_cast<uint32_t>(state);
        std::memcpy(p + 4 + row * i + sizeof name, &st, 4);
    }
    *out = p;
    return 0;
}

int callback(int code, void*, int, void** out, int* outsize) {
    if ((code == 28 || code == 23) && !attached()) return kRefused;
    switch (code) {
        case 28: {
            int state = 0;
            if (shmnm_getwaitstat(&state) != 0) return kRefused;
            auto* word = static_cast<uint32_t*>(reply(4, outsize));
            if (word == nullptr) return kRefused;
            *word = static_cast<uint32_t>(state);
            *out = word;
            return 0;
        }
        case 23:
            return server_rows(true, out, outsize);
        case 11:
            return server_rows(false, out, outsize);
        case 15: {
            auto* p = reply(4, outsize);
            if (p == nullptr) return kRefused;
            *out = p;
            return 0;
        }
        default:
            return kRefused;
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) servers.emplace_back(argv[i]);
    if (servers.empty()) {
        std::fprintf(stderr, "usage: mox-rcapi-standin SERVER...\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (int ret = apisv_init(callback); ret != 0) {
        std::fprintf(stderr, "apisv_init failed (%#x)\n", static_cast<unsigned>(ret));
        return 1;
    }
    std::printf("serving\n");
    std::fflush(stdout);
    while (!ending) pause();
    apisv_term();
    return 0;
}
