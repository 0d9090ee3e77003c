// Whether lost or live peers can still be reached: the interconnect check before a
// failover, the wait until a lost server stops answering ping, and emptying a directory.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "apicl.h"
#include "cs_child.h"
#include "cs_fd.h"
#include "gmint.h"
#include "gmint_api.h"
#include "rc.h"
#include "rc_side.h"
#include "rc_util.h"
#include "shmnm.h"

namespace {

// Result 4 means that the path is absent. Here that is an error, so rc_gmint_check_commerr fails
// on it, whereas rc_gmint_checksrv_byping reads the same path itself and returns 0 in that case.
int configured_servers(std::vector<std::string>* names) {
    int ret = rc_enum_names("/root/server", names);
    if (ret == 4) {
        RCTR(1, "not exist path(%s)", "/root/server");
        return RC_ERROR_OTHER;
    }
    if (ret == RC_ERROR_ALLOC) {
        RCTR(1, "malloc() failed.(errno=%d)", ENOMEM);
        return RC_ERROR_ALLOC;
    }
    if (ret != 0) {
        RCTR(1, "xmllib_enum_value() failed.(ret=%#x key=%s size=%d)", static_cast<unsigned>(ret),
             "/root/server", 0);
        return RC_ERROR_OTHER;
    }
    return 0;
}

// The peer's reachability: 1 when it is online by host state without any usable interconnect.
int icstat(const char* peer, int* stat) {
    *stat = 0;
    int ret = apiclw_check_icstat(rc_localsrvname, peer, stat, 0);
    if (ret != 0) RCTR(1, "apiclw_check_icstat(%s) failed(%#x).", peer, static_cast<unsigned>(ret));
    return ret;
}

// Both ranges include their ends: 199 and 500 pass, 200 and 499 do not. A negative id is rejected
// too.
bool device_pingable(int id) {
    return (id >= 0 && id <= 199) || (id >= 500 && id <= 599);
}

}  // namespace

// Looks at the other servers one by one and returns RC_ERROR_COMM for the first that stays online
// without a usable interconnect through the whole polling window. A server that goes offline or
// regains its interconnect within the window does not count.
int rc_gmint_check_commerr(void) {
    RCTR(4, "check comm : START");
    // If the cluster information can't be read, this stays 0. The polling loop then makes no pass,
    // and a server found cut at the first look is reported without a wait.
    int r = 0;
    {
        void* out = nullptr;
        int size = 0;
        if (int ret = rc_api_get_mox_info(nullptr, 0, &out, &size); ret != 0 || out == nullptr) {
            RCTR(1, "rc_apicl_get_mox_info() failed(%#x).", static_cast<unsigned>(ret));
        } else {
            MOX_CLS_INFO cls{};
            // The copy is limited to the smaller of the two sizes, and cls starts zeroed, so
            // fields beyond a shorter record read as 0.
            std::memcpy(&cls, out, std::min(sizeof cls, static_cast<size_t>(size)));
            // The window is in whole seconds and at least 1. With hbitv 3000 it is 2 * 3000 / 1000
            // = 6, which makes 60 polls; with hbitv 400 the division gives 0 and the window is
            // raised to 1, or 10 polls.
            r = std::max(1, static_cast<int>(2 * cls.hbitv / 1000));
        }
        std::free(out);
    }
    std::vector<std::string> servers;
    int result = configured_servers(&servers);
    for (size_t k = 0; result == 0 && k < servers.size(); ++k) {
        const char* s = servers[k].c_str();
        if (servers[k] == rc_localsrvname) continue;
        int stat = 0;
        if (int ret = shmnm_getnodestat(s, &stat); ret != 0) {
            RCTR(1, "shmnm_getnodestat(%s) failed(%#x).", s, static_cast<unsigned>(ret));
            continue;
        }
        if (stat == MOX_STATUS_OFFLINE) continue;
        int cut = 0;
        // A failed query says nothing about the link, so the server is skipped instead of being
        // reported as cut.
        if (icstat(s, &cut) != 0 || cut == 0) continue;
        bool recovered = false;
        int polls = 0;
        for (; polls < r * 10 && !recovered; ++polls) {
            rc_sleep_ms(100);
            // Losing the host state ends the wait as if the server had recovered, while a failed
            // icstat below just leads to the next poll.
            if (int ret = shmnm_getnodestat(s, &stat); ret != 0) {
                RCTR(1, "shmnm_getnodestat(%s) failed(%#x).", s, static_cast<unsigned>(ret));
                recovered = true;
            } else if (stat == MOX_STATUS_OFFLINE) {
                recovered = true;
            } else if (icstat(s, &cut) == 0 && cut == 0) {
                recovered = true;
            }
        }
        if (!recovered) {
            RCTR(1, "cannot comm : %s", s);
            result = RC_ERROR_COMM;
        }
    }
    RCTR(4, "check comm : END(%#x)", static_cast<unsigned>(result));
    return result;
}

// Returns 0 once a ping run ends with status 1, and also when no server path or no device path is
// configured. It blocks until then, until the limit passes or until rc_srv_end is set; a limit of
// 0 or less means no time limit.
int rc_gmint_checksrv_byping(const char* inputhost, int limit_seconds) {
    char inst[1024] = "";
    if (int ret = rc_get_str("/root/all/path", inst, sizeof inst); ret != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", "/root/all/path", static_cast<unsigned>(ret));
        return -1;
    }
    const std::string prog = std::string(inst) + "/bin/moxping";
    if (access(prog.c_str(), F_OK) != 0) {
        RCTR(4, "%s: Command not found.", prog.c_str());
        return RC_ERROR_OTHER;
    }
    std::vector<std::string> servers;
    if (int ret = rc_enum_names("/root/server", &servers); ret == 4) {
        RCTR(4, "not exist path(%s)", "/root/server");
        return 0;
    } else if (ret != 0) {
        RCTR(1, "xmllib_enum_value() failed.(ret=%#x key=%s size=%d)", static_cast<unsigned>(ret),
             "/root/server", 0);
        return RC_ERROR_OTHER;
    }
    // The name must be a configured server before it is built into the device key below.
    if (std::find(servers.begin(), servers.end(), inputhost) == servers.end()) {
        RCTR(1, "No match host(%s)", inputhost);
        return RC_ERROR_OTHER;
    }
    const std::string devkey = std::string("/root/server@") + inputhost + "/device";
    std::vector<std::string> devices;
    if (int ret = rc_enum_names(devkey.c_str(), &devices); ret == 4) {
        RCTR(4, "not exist path(%s)", devkey.c_str());
        return 0;
    } else if (ret != 0) {
        RCTR(1, "xmllib_enum_value() failed.(ret=%#x key=%s size=%d)", static_cast<unsigned>(ret),
             devkey.c_str(), 0);
        return RC_ERROR_OTHER;
    }
    // One command carries the addresses of all accepted devices, so each round is a single child
    // process and a single exit status for the whole server.
    cs::ChildSpec spec;
    spec.path = prog;
    spec.argv = {"moxping", "-c", "5"};
    for (const std::string& d : devices) {
        char* end = nullptr;
        long id = std::strtol(d.c_str(), &end, 10);
        // The end pointer must reach the end of the text: "12" is accepted, while "12a" and an
        // empty name are skipped, as is an id outside the ranges of device_pingable.
        if (end == d.c_str() || *end != '\0' || !device_pingable(static_cast<int>(id))) continue;
        const std::string key = devkey + "@" + d + "/info";
        char info[256] = "";
        if (int ret = rc_get_str(key.c_str(), info, sizeof info); ret != 0) {
            RCTR(1, "xmllib_get_value() failed.(ret=%#x key=%s size=%d)",
                 static_cast<unsigned>(ret), key.c_str(), static_cast<int>(sizeof info));
            return RC_ERROR_OTHER;
        }
        // The device holds "address/prefix"; ping wants the address.
        std::string addr(info);
        // Text without a slash stays whole, because find then returns npos and substr takes
        // everything.
        addr = addr.substr(0, addr.find('/'));
        RCTR(4, "ping test target ip:%s", addr.c_str());
        spec.argv.push_back(addr);
    }
    // The child specification holds only the raw descriptor number, so this owner has to live as
    // long as the loop that starts children from it.
    cs::UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
    spec.stdio[1] = spec.stdio[2] = devnull.get();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    int active = 0;
    for (;;) {
        std::optional<cs::Child> child = cs::Child::start(spec);
        std::optional<cs::ChildResult> res;
        // Polling in steps of 200 ms lets a server stop be noticed during a ping run. If the child
        // could not be started, the loop is skipped and the round counts as failed.
        while (child && !res && rc_srv_end == 0)
            res = child->poll_for(std::chrono::milliseconds(200));
        if (!res && rc_srv_end != 0) {
            RCTR(4, "ping wait ended: server stop.");
            return RC_ERROR_OTHER;  // the child is killed with its owner
        }
        // A child that did not start or did not exit normally proves nothing about the peer, so
        // the round is logged and tried again after the pause.
        if (!res || res->end != cs::ChildEnd::exited) {
            RCTR(1, "ping to failed (before system()).");
        } else if (res->value == 1) {
            RCTR(4, "%s is not active.", inputhost);
            return 0;
        } else if (res->value == 0) {
            // The counter wraps at 10, so the message appears on the 1st, 11th and 21st successful
            // round and not on those between.
            if (active == 0) RCTR(4, "%s is still active.", inputhost);
            active = (active + 1) % 10;
        } else if (res->value != 2) {
            RCTR(1, "ping to failed (after system()).");
        }
        // The limit is tested only after a finished round, so the wait can run past it by the
        // length of one ping run.
        if (limit_seconds > 0 && std::chrono::steady_clock::now() >= until) {
            RCTR(2, "ping wait ended: %s still answers after %d s.", inputhost, limit_seconds);
            return RC_ERROR_OTHER;
        }
        // The one-second pause is cut into ten parts so that a server stop ends it early.
        for (int i = 0; i < 10 && rc_srv_end == 0; ++i) rc_sleep_ms(100);
        if (rc_srv_end != 0) {
            RCTR(4, "ping wait ended: server stop.");
            return RC_ERROR_OTHER;
        }
    }
}

// Removes the contents depth first and leaves dirpath itself in place; the recursive caller
// removes each subdirectory with rmdir once it is empty. The first failure stops the work, and
// what was deleted before it stays deleted.
int rc_gmint_emptydir(const char* dirpath) {
    struct stat st {};
    if (dirpath == nullptr || lstat(dirpath, &st) != 0) {
        RCTR(1, "%s does not exist", dirpath != nullptr ? dirpath : "(null)");
        return RC_ERROR_PARAM;
    }
    if (!S_ISDIR(st.st_mode)) {
        RCTR(1, "%s is not directory", dirpath);
        return RC_ERROR_PARAM;
    }
    std::vector<std::string> names;
    // A directory that can't be opened is logged and counts as done. In the recursion the rmdir
    // that follows then decides whether the subdirectory can go.
    if (DIR* d = opendir(dirpath); d == nullptr) {
        RCTR(2, "scandir(ret=%d,errno=%d)", -1, errno);
        return 0;
    } else {
        // The names are collected and the directory is closed before anything is deleted. The
        // listing is thus not read while it changes, and the recursion does not hold one open
        // directory per level.
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        const std::string path = std::string(dirpath) + "/" + n;
        if (path.size() > 1023) {
            RCTR(1, "unlink(%s) failed(errno:%d)", path.c_str(), ENAMETOOLONG);
            return RC_ERROR_OTHER;
        }
        // lstat: a symbolic link is removed itself, never followed into what it names.
        struct stat es {};
        // If lstat fails, the entry goes to unlink, whose errno then appears in the message.
        if (lstat(path.c_str(), &es) == 0 && S_ISDIR(es.st_mode)) {
            if (int ret = rc_gmint_emptydir(path.c_str()); ret != 0) {
                RCTR(1, "rm_emptydir(%s) failed(ret:%d)", path.c_str(), ret);
                return ret;
            }
            if (rmdir(path.c_str()) != 0) {
                RCTR(1, "rm_emptydir(%s) failed(ret:%d)", path.c_str(), -1);
                return RC_ERROR_OTHER;
            }
        } else if (unlink(path.c_str()) != 0) {
            RCTR(1, "unlink(%s) failed(errno:%d)", path.c_str(), errno);
            return RC_ERROR_OTHER;
        }
    }
    return 0;
}
