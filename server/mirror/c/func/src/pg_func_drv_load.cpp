// Putting the mirror driver into the kernel and taking it out again, with the NMP nodes of
// the mirrors defined here. Every command (insmod, rmmod, mknod, rm, lsmod, moxrelpath) is
// found along PATH and run through cs::run_piped with an argument vector: no configured path
// passes through a shell. Only "/dev/NMP<digits>" nodes are made or removed.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cs_child.h"
#include "cs_run.h"
#include "mdfunc_int.h"
#include "mdfunc_ioctl.h"
#include "mdfunc_shm.h"
#include "mdfunc_status.h"

namespace mdfunc {
namespace {

constexpr const char* kSrcLoad = "c/func/pg_func_ioctl";
constexpr auto kRmmodLimit = std::chrono::seconds(60);

// Runs `argv` (argv[0] found along PATH) to its end in a process group of its own; at
// `limit` the group is ended and reaped. `each_second` runs while it waits. What the command
// writes goes to the trace: these commands run under an administrator's command too, whose
// terminal shows that command's own messages only.
cs::ChildResult run(const std::vector<std::string>& argv,
                    std::chrono::seconds limit = std::chrono::seconds(60),
                    const std::function<void()>& each_second = {}) {
    const auto program = cs::find_program(argv[0]);
    if (!program) return {cs::ChildEnd::not_started, ENOENT};
    cs::ChildSpec spec;
    spec.path = *program;
    spec.argv = argv;
    cs::RunIo io;
    io.merged = true;
    io.on_line = [&argv](cs::RunStream, std::string_view line) {
        cs::for_each_line(line, [&argv](std::string_view said) {
            MDF_TRACE(kSrcLoad, kLevelInfo, "%s said: %.*s", argv[0].c_str(),
                      static_cast<int>(said.size()), said.data());
        });
    };
    auto next_second = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    io.stop = [&] {
        if (each_second && std::chrono::steady_clock::now() >= next_second) {
            each_second();
            next_second += std::chrono::seconds(1);
        }
        return false;
    };
    return cs::run_piped(spec, limit, io).result;
}

// The NMP paths of the mirrors defined here, each "/dev/NMP<digits>"; a code on failure.
int local_nodes(std::vector<std::pair<std::string, int>>& nodes) {
    for (int i = 0; i < MDFUNC_SHM_MAX_NMP; ++i) {
        char path[1024] = "";
        int code = MDFUNC_OK;
        if (!TarvosGetShmNmpPath(1, i, path, &code)) break;
        int minor = -1;
        const std::string_view p(path);
        // What follows the digits is refused, not ignored: rm and mknod get this path.
        if (!TarvosGetNMPMinorFromPath(path, &minor, &code) ||
            p != "/dev/NMP" + std::to_string(minor)) {
            MDF_TRACE(kSrcLoad, kLevelError, "Get Nmp info error<0x%x>", MDFUNC_ERR_PARAM);
            return MDFUNC_ERR_PARAM;
        }
        nodes.emplace_back(path, minor);
    }
    if (nodes.empty()) {
        MDF_TRACE(kSrcLoad, kLevelError, "Get Nmp Number error<0x%x>", MDFUNC_ERR_NO_MIRROR);
        return MDFUNC_ERR_NO_MIRROR;
    }
    return MDFUNC_OK;
}

int remove_node(const std::string& node) {
    const cs::ChildResult r = run({"rm", "-f", node});
    if (r.ok()) {
        MDF_TRACE(kSrcLoad, kLevelDetail, "Clear node<%s> success.", node.c_str());
        return MDFUNC_OK;
    }
    MDF_TRACE(kSrcLoad, kLevelError, "<%s>Clear node error<0x%x> exitcode<%d>", node.c_str(),
              0x320004, r.value);
    return 0x320004;
}

// The driver settings, the failure logged.
const PG_DRIVER_CONF* driver_record(std::vector<uint64_t>& room) {
    int code = MDFUNC_OK;
    const PG_DRIVER_CONF* conf = read_driver_conf(room, code);
    if (conf == nullptr) MDF_TRACE(kSrcLoad, kLevelError, "Get driver info error<0x%x>", code);
    return conf;
}

}  // namespace
}  // namespace mdfunc

using namespace mdfunc;

extern "C" {

BOOL TarvosUnLoadDriver(int* lpErrCode) {
    std::vector<uint64_t> room;
    int code = MDFUNC_OK;
    const PG_DRIVER_CONF* conf = driver_record(room);
    if (conf == nullptr) return Failure(lpErrCode)(0x31000E);
    if (!TarvosIsDriverExist(conf->driverpath)) {
        MDF_TRACE(kSrcLoad, kLevelError, "driver not exist<0x%x>", 0x32002C);
        set_code(lpErrCode, 0x32002C);
        return TRUE;
    }
    // rmmod is given the configured file name; the loaded test its module name.
    const std::string last = [&] {
        const std::string_view p(conf->driverpath);
        return std::string(p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1));
    }();
    // The driver's unload waits for readers of its status files: release them each second.
    auto release = [] {
        for (const char* f : {"/proc/mirkernstat", "/proc/mirkerninner", "/proc/mirkernperf"}) {
            const cs::ChildResult r = run({"moxrelpath", f}, std::chrono::seconds(10));
            MDF_TRACE(kSrcLoad, kLevelDetail, r.ok() ? "cmd(%s) success." : "cmd(%s) failed.", f);
        }
    };
    int failed = MDFUNC_OK;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        const cs::ChildResult r = run({"rmmod", last}, kRmmodLimit, release);
        // A failure report while the module is gone counts as success.
        if (r.ok() || !TarvosIsDriverExist(conf->driverpath)) {
            MDF_TRACE(kSrcLoad, kLevelInfo, "rmmod success.");
            failed = MDFUNC_OK;
            break;
        }
        failed = 0x320003;
        MDF_TRACE(kSrcLoad, kLevelError, "<%s>Unload driver error<0x%x>, remain <%d> time to retry",
                  last.c_str(), MDFUNC_ERR_CMD_FAILED, 5 - attempt);
        if (attempt < 5) std::this_thread::sleep_for(std::chrono::seconds(attempt));
    }
    std::vector<std::pair<std::string, int>> nodes;
    code = local_nodes(nodes);
    if (code != MDFUNC_OK) return Failure(lpErrCode)(code);
    for (const auto& node : nodes) {
        code = remove_node(node.first);
        if (code != MDFUNC_OK) return Failure(lpErrCode)(code);
    }
    if (failed != MDFUNC_OK) return Failure(lpErrCode)(failed);
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

BOOL TarvosLoadDriver(int* lpErrCode) {
    std::vector<uint64_t> room;
    int code = MDFUNC_OK;
    const PG_DRIVER_CONF* conf = driver_record(room);
    if (conf == nullptr) return Failure(lpErrCode)(0x31000E);
    std::vector<std::pair<std::string, int>> nodes;
    code = local_nodes(nodes);
    if (code != MDFUNC_OK) return Failure(lpErrCode)(code);
    std::string minors;
    for (const auto& node : nodes) {
        minors += (minors.empty() ? "" : ",") + std::to_string(node.second);
    }
    char* install = nullptr;
    if (!TarvosGetMOXInstallPath(&install, &code)) {
        MDF_TRACE(kSrcLoad, kLevelError, "Get Kestravion install path error<0x%x>", code);
        return Failure(lpErrCode)(code);
    }
    const std::string module = std::string(install) + "/" + conf->driverpath;
    std::free(install);
    const cs::ChildResult loaded =
        run({"insmod", "-f", module, "g_mirkern_major=" + std::to_string(conf->driver_major),
             "nmp_minor=" + minors});
    if (!loaded.ok()) {
        MDF_TRACE(kSrcLoad, kLevelError, "<%s>Load driver error<0x%x> exitcode<%d>", module.c_str(),
                  0x320001, loaded.value);
        return Failure(lpErrCode)(0x320001);
    }
    MDF_TRACE(kSrcLoad, kLevelInfo, "insmod driver success.");
    for (const auto& [node, minor] : nodes) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        int step = remove_node(node);
        if (step == MDFUNC_OK) {
            const cs::ChildResult made =
                run({"mknod", "-m", "0600", node, "b", std::to_string(conf->driver_major),
                     std::to_string(minor)});
            if (made.end == cs::ChildEnd::exited && made.value == 1) {
                MDF_TRACE(kSrcLoad, kLevelWarning, "cmd<%s> executed error, node<%s> is exist!",
                          "mknod", node.c_str());
                continue;
            }
            if (!made.ok()) {
                MDF_TRACE(kSrcLoad, kLevelError, "<%s>Make node error<0x%x> exitcode<%d>",
                          node.c_str(), 0x320002, made.value);
                step = 0x320002;
            }
        }
        if (step != MDFUNC_OK) {
            // Nothing is left half loaded: the caller gets the unload's code.
            TarvosUnLoadDriver(lpErrCode);
            return FALSE;
        }
        MDF_TRACE(kSrcLoad, kLevelDetail, "make node success!");
    }
    MDF_TRACE(kSrcLoad, kLevelInfo, "rm and mknod success.");
    set_code(lpErrCode, MDFUNC_OK);
    return TRUE;
}

}  // extern "C"
