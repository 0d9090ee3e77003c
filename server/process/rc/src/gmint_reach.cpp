// The wait for a lost server to stop answering pings on its interconnect addresses, so
// that its groups are not taken over while it may still run them.
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "cs_child.h"
#include "gmint.h"
#include "grpmgr_local.h"
#include "rc.h"

namespace {

// Interconnect addresses of the server (devices 0-199 and 500-599), without the prefix.
std::vector<std::string> addresses(const char* srvname) {
    std::vector<std::string> ids, out;
    const std::string base = std::string("/root/server@") + srvname + "/device";
    // A failed listing gives an empty result, which makes the caller return without waiting.
    if (rc_enum_names(base.c_str(), &ids) != 0) return out;
    for (const std::string& id : ids) {
        const int n = std::atoi(id.c_str());
        if (!((n >= 0 && n <= 199) || (n >= 500 && n <= 599))) continue;
        char info[256] = "";
        if (rc_get_str((base + "@" + id + "/info").c_str(), info, sizeof info) != 0) continue;
        std::string a(info);
        // Cuts at the first slash, so a value ending in "/24" keeps only what stands before it.
        if (auto slash = a.find('/'); slash != std::string::npos) a.resize(slash);
        if (!a.empty()) out.push_back(a);
    }
    return out;
}

}  // namespace

// Repeats the ping command until it exits with 1, the limit passes or the daemon is ending. The
// result is 0 in all these cases, and also when there are no addresses or the command cannot be
// started, so it does not tell the caller why the wait ended.
int rc_gmint_checksrv_byping(const char* srvname, int limit_seconds) {
    const std::vector<std::string> addrs = addresses(srvname);
    if (addrs.empty()) return 0;
    cs::ChildSpec spec;
    spec.path = std::string(g_envblk_ex.moxinstpath) + "/bin/moxping";
    spec.argv = {spec.path, "-c", "5"};
    spec.argv.insert(spec.argv.end(), addrs.begin(), addrs.end());
    spec.own_process_group = true;
    const time_t began = time(nullptr);
    // A limit of 0 or less means no time limit, leaving rc_srv_end to stop the wait.
    auto over = [&] {
        return rc_srv_end != 0 || (limit_seconds > 0 && time(nullptr) - began >= limit_seconds);
    };
    while (!over()) {
        int error = 0;
        std::optional<cs::Child> child = cs::Child::start(spec, &error);
        if (!child) {
            RCTR(1, "%s: Command not found.", spec.path.c_str());
            return 0;
        }
        std::optional<cs::ChildResult> r;
        // Polling in 200 ms steps lets a shutdown or the limit end the wait while the command is
        // still running.
        while (!(r = child->poll_for(std::chrono::milliseconds(200))))
            if (over()) return 0;
        if (r->end == cs::ChildEnd::exited && r->value == 1) return 0;
        // Any other outcome leads to another round after about a second, slept in short steps so
        // that over() is noticed early.
        for (int i = 0; i < 10 && !over(); ++i) rc_sleep_ms(100);
    }
    return 0;
}
