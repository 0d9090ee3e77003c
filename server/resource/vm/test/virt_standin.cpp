// Stand-in for the hypervisor client library: the eleven functions the agent fetches,
// acting on one guest whose behaviour a script file ($VIRT_STANDIN) sets, one line each:
//   name NAME | uuid UUID       how the guest is found (vm1 and no UUID by default)
//   state N                     its state when the process first connects (default 5)
//   after_shutdown N            its state after a shutdown request (default 5)
//   hang CALL                   that call never returns
//   fail CALL [FROM]            that call fails from its FROM-th use on (default the first)
// Every call is appended to "$VIRT_STANDIN.log" as one line: the call and its arguments.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace {

struct Script {
    std::string name = "vm1", uuid;
    int state = 5, after_shutdown = 5;
    std::map<std::string, int> fail_from;
    std::map<std::string, int> uses;
    std::map<std::string, bool> hang;
    bool loaded = false;
    bool failed = false;
};

std::mutex g_mutex;
Script g;
int g_conn, g_dom;  // their addresses are the handles

struct Error {
    int code;
    int domain;
    char* message;
};
char g_text[] = "stand-in failure";
Error g_error{1, 0, g_text};

const char* script_path() {
    const char* p = std::getenv("VIRT_STANDIN");
    return p ? p : "/nonexistent";
}

void log_line(const std::string& line) {
    const std::string path = std::string(script_path()) + ".log";
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string l = line + "\n";
    (void)!write(fd, l.data(), l.size());
    close(fd);
}

void load() {
    if (g.loaded) return;
    g.loaded = true;
    std::ifstream in(script_path());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string key, value;
        w >> key >> value;
        if (key == "name") g.name = value;
        if (key == "uuid") g.uuid = value;
        if (key == "state") g.state = std::atoi(value.c_str());
        if (key == "after_shutdown") g.after_shutdown = std::atoi(value.c_str());
        if (key == "hang") g.hang[value] = true;
        if (key == "fail") {
            int from = 1;
            w >> from;
            g.fail_from[value] = from;
        }
    }
}

// Logs the call, hangs when scripted, and tells whether it is to fail.
bool enter(const std::string& call, const std::string& args) {
    bool hang = false, fail = false;
    {
        std::lock_guard lock(g_mutex);
        load();
        log_line(args.empty() ? call : call + " " + args);
        const int n = ++g.uses[call];
        hang = g.hang.count(call) != 0;
        auto f = g.fail_from.find(call);
        fail = f != g.fail_from.end() && n >= f->second;
        g.failed = fail;
    }
    while (hang) pause();
    return fail;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* virConnectOpen(const char* uri) {
    return enter("virConnectOpen", uri ? uri : "(default)") ? nullptr : &g_conn;
}

__attribute__((visibility("default"))) void* virDomainLookupByName(void*, const char* name) {
    if (enter("virDomainLookupByName", name)) return nullptr;
    std::lock_guard lock(g_mutex);
    return g.name == name ? &g_dom : nullptr;
}

__attribute__((visibility("default"))) void* virDomainLookupByUUIDString(void*, const char* u) {
    if (enter("virDomainLookupByUUIDString", u)) return nullptr;
    std::lock_guard lock(g_mutex);
    return !g.uuid.empty() && g.uuid == u ? &g_dom : nullptr;
}

namespace {
int set_state(const char* call, int to) {
    if (enter(call, "")) return -1;
    std::lock_guard lock(g_mutex);
    g.state = to < 0 ? g.after_shutdown : to;
    return 0;
}
}  // namespace

__attribute__((visibility("default"))) int virDomainCreate(void*) {
    return set_state("virDomainCreate", 1);
}
__attribute__((visibility("default"))) int virDomainShutdown(void*) {
    return set_state("virDomainShutdown", -1);
}
__attribute__((visibility("default"))) int virDomainDestroy(void*) {
    return set_state("virDomainDestroy", 5);
}
__attribute__((visibility("default"))) int virConnectClose(void*) {
    return enter("virConnectClose", "") ? -1 : 0;
}
__attribute__((visibility("default"))) int virDomainFree(void*) {
    return enter("virDomainFree", "") ? -1 : 0;
}

__attribute__((visibility("default"))) void* virGetLastError() {
    std::lock_guard lock(g_mutex);
    return g.failed ? &g_error : nullptr;
}

__attribute__((visibility("default"))) int virDomainGetInfo(void*, unsigned char* info) {
    if (enter("virDomainGetInfo", "")) return -1;
    std::lock_guard lock(g_mutex);
    *info = static_cast<unsigned char>(g.state);  // the first field of the info record
    return 0;
}

__attribute__((visibility("default"))) void* virDomainMigrate(void*, void*, unsigned long flags,
                                                              const char*, const char*,
                                                              unsigned long) {
    return enter("virDomainMigrate", "flags=" + std::to_string(flags)) ? nullptr : &g_dom;
}
}
