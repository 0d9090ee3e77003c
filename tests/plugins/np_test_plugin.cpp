// Test network-partition plug-in. Every call is appended as one line to "<module>.log"
// beside the module's file; answers come from "<module>.ctl" there, read at each call:
//   control N     answer ResourceControl(ONLINE) with N (default 0)
//   status S      after a successful ONLINE: write S as this server's status of the
//                 resource into the segment, then NotifyStatus (default 1)
//   module M      the module id given to NotifyStatus (default 4)
//   resolve N     answer ResourceNPResolution with N (default 0)
//   sleep N       seconds ResourceNPResolution takes before it answers (default 0)
//   fatal N       after ONLINE, N threads of the plug-in call FatalServer at once
// "ResourceDllInitialize" records "dllinit VERSION SIZE SERVER NOTIFY FATAL": what the
// plug-in finds of its host by name in the process.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mox_export.h"
#include "npplugin.h"
#include "shmnm.h"

namespace {

std::mutex lock;
NM_CALLBACK_TABLE callbacks{};
// The plug-in's own threads, joined by ResourceDllTerminate: after it returns the host
// detaches its IPC and logs, which a thread still calling back would use. (A host that
// unloads the plug-in without that call still has them joined, not aborted.)
std::vector<std::jthread> workers;

void keep(std::jthread t) {
    std::lock_guard guard(lock);
    workers.push_back(std::move(t));
}

std::string module_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&module_path), &info) == 0 || info.dli_fname == nullptr)
        return "/tmp/np-test-plugin";
    return info.dli_fname;
}

void record(const std::string& line) {
    std::string text = line + "\n";
    int fd =
        open((module_path() + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, text.data(), text.size()) < 0) {
    }
    close(fd);
}

std::map<std::string, int> control() {
    std::map<std::string, int> out{{"control", 0}, {"status", 1}, {"module", 4},
                                   {"resolve", 0}, {"fatal", 0},  {"sleep", 0}};
    std::ifstream in(module_path() + ".ctl");
    std::string key;
    int value = 0;
    while (in >> key >> value) out[key] = value;
    return out;
}

void report_status(std::string name, int status, int module) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    if (char* dot = std::strchr(host, '.')) *dot = '\0';
    int pri = 0;
    if (shmnm_getnodepri(host, &pri) == 0) {
        int ret = shmnm_setnprscsvstat(nullptr, name.c_str(), pri, status);
        record("setstatus " + name + " " + std::to_string(status) + " " + std::to_string(ret));
    }
    if (callbacks.lpNotifyStatus) callbacks.lpNotifyStatus(module, name.data(), status);
}

void fatal_calls(std::string name, int count) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([name] {
            char msg[] = "test plug-in fatal error";
            std::string n = name;
            if (callbacks.lpFatalServer) callbacks.lpFatalServer(4, n.data(), msg);
        });
    for (auto& t : threads) t.join();
}

}  // namespace

MOX_API void ResourceDllInitialize(NM_FUNC_TABLE* table) {
    std::lock_guard guard(lock);
    if (table != nullptr) callbacks = table->Func;
    // What a plug-in that looks the host's names up in the process finds: the server name
    // in the host's entry, and whether each callback is the one handed over.
    const char* entry = static_cast<const char*>(dlsym(RTLD_DEFAULT, "gTable"));
    void* notify = dlsym(RTLD_DEFAULT, "NotifyStatus");
    void* fatal = dlsym(RTLD_DEFAULT, "FatalServer");
    auto same = [](void* found, auto handed) {
        return std::to_string(found != nullptr && found == reinterpret_cast<void*>(handed));
    };
    record("dllinit " + std::to_string(table ? table->Version : -1) + " " +
           std::to_string(table ? table->Size : -1) + " " +
           (entry != nullptr && entry[0] != '\0' ? entry : "-") + " " +
           same(notify, callbacks.lpNotifyStatus) + " " + same(fatal, callbacks.lpFatalServer));
}

MOX_API void ResourceDllTerminate(void) {
    std::vector<std::jthread> running;
    {
        std::lock_guard guard(lock);
        running.swap(workers);
    }
    running.clear();  // each joins its thread
    record("dllterm");
}

MOX_API int ResourceInitialize(char* name) {
    record(std::string("init ") + name);
    return 0;
}

MOX_API int ResourceTerminate(char* name) {
    record(std::string("term ") + name);
    return 0;
}

MOX_API int ResourceControl(char* name, int id) {
    auto c = control();
    const int result = id == NM_CTRL_ONLINE ? c["control"] : 0;
    record(std::string("control ") + name + " " + std::to_string(id) + " " +
           std::to_string(result));
    if (id == NM_CTRL_ONLINE && result == 0) {
        // From a thread of the plug-in's own, as a watching plug-in reports later.
        keep(std::jthread(report_status, std::string(name), c["status"], c["module"]));
        if (c["fatal"] > 0) keep(std::jthread(fatal_calls, std::string(name), c["fatal"]));
    }
    return result;
}

MOX_API int ResourceNPResolution(char* name, int count, NM_QUERY_SERVER* map, int reason,
                                 unsigned tick, unsigned, unsigned, unsigned, unsigned) {
    std::string line = std::string("resolve ") + name + " " + std::to_string(reason) + " " +
                       std::to_string(tick != 0);
    for (int i = 0; i < count; ++i)
        line += " " + std::string(map[i].Servername) + ":" + std::to_string(map[i].ServerIndex) +
                ":" + std::to_string(map[i].Alive);
    record(line);
    auto c = control();
    if (c["sleep"] > 0) std::this_thread::sleep_for(std::chrono::seconds(c["sleep"]));
    return c["resolve"];
}

MOX_API int ResourceNPDieWriting(char* name, int, NM_QUERY_SERVER*, int, int) {
    record(std::string("diewrite ") + name);
    return 0;
}
