// moxiofencing: the outside clusterware has this server fenced through it. The start-up
// reads the command's log settings and the install path; the options pick one mode (the
// last recognised one wins, the first unknown one stops the check); "-allow" hands the
// IO-fencing final action to the final-action control, which stops this server, or shuts
// it down when the fencing fails, so the success text is seen only when the call returns.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "actctrl.h"
#include "moxlog.h"
#include "moxxml.h"

namespace {

constexpr const char* kType = "iofencing";
constexpr int kIoFencingAction = 0x1000012;

enum Mode { kModeNone = 0, kModeExecute = 2, kModeUsage = 3, kModeInvalid = 4, kModeTest = 5 };
enum Code {
    kOk = 0,
    kFencingFailed = 1,
    kNotRoot = 2,
    kInvalidOption = 4,
    kInitFailed = 5,
    kLogValue = 6,
    kConfigFailed = 14,
    kPolicyFailed = 15,
};

struct IOFENCING_OPT {
    int mode;
    char instpath[1024];
};

LOGLIB_OBJ* logh = nullptr;
bool xml_ready = false;

#define IOLOG(level, ...) log_trace(logh, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

void out(const char* text) {
    std::fputs(text, stdout);
}

void usage() {
    out("\n");
    out("Usage: I/O Fencing with kestravion");
    out("\n");
    out("       THIS COMMAND IS ONLY FOR OCW COOPERATON.");
    out("\n");
}

void invalid_option_text() {
    out("\n");
    std::printf("  Invalid option.(code: %d)", kInvalidOption);
    usage();
    out("\n");
}

int get_int(const char* path, int* value) {
    int size = sizeof *value;
    const int r = xmllib_get_value(path, MOXXML_VALUE_INT, value, &size);
    if (r != 0) IOLOG(1, "xmllib_get_value(%s) failed.(code:%d)", path, r);
    return r;
}

int iofencing_init() {
    IOLOG(8, "<<<ENTER>>>");
    int result = kOk;
    int r = xmllib_init(kType);
    if (r != 0) {
        IOLOG(1, "xmllib_init(%s) failed.(code:%d)", kType, r);
        result = kInitFailed;
    } else {
        xml_ready = true;
    }
    if ((r = xmllib_load_config()) != 0) {
        IOLOG(1, "xmllib_load_config() failed.(code:%d)", r);
        result = kConfigFailed;
    }
    if ((r = xmllib_load_policy(kType)) != 0) {
        IOLOG(1, "xmllib_load_policy(%s) failed.(code:%d)", kType, r);
        result = kPolicyFailed;
    }
    // The defaults stand in for a missing value, yet a missing one still fails the start.
    int logsize = 1000000;
    int loglevel = 4;
    if (get_int("/root/iofencing/log/size", &logsize) != 0) result = kLogValue;
    if (get_int("/root/iofencing/log/level", &loglevel) != 0) result = kLogValue;
    IOLOG(4, "logsize  : %d", logsize);
    IOLOG(4, "loglevel : %d", loglevel);
    log_term(logh);
    logh = nullptr;
    if ((r = log_init(kType, &logh, loglevel, logsize, nullptr)) != 0) {
        IOLOG(1, "reinitialize log library failed.(code:%d)", r);
    }
    IOLOG(8, "<<<EXIT>>>");
    return result;
}

int loadinfo(IOFENCING_OPT& opt) {
    IOLOG(8, "<<<ENTER>>>");
    int r = xmllib_load_policy("all");
    if (r != 0) {
        IOLOG(1, "xmllib_load_policy(all) failed(ret:%d)", r);
        IOLOG(8, "<<<EXIT>>>");
        return kConfigFailed;
    }
    char path[1024] = {};
    int size = sizeof path;
    r = xmllib_get_value("/root/all/path", MOXXML_VALUE_STRING, path, &size);
    if (r != 0) {
        IOLOG(1, "xmllib_get_value(%s) failed(ret:%d)", "/root/all/path", r);
        xmllib_unload_policy("all");
        IOLOG(8, "<<<EXIT>>>");
        return kLogValue;
    }
    path[sizeof path - 1] = '\0';
    char workdir[1024 + 8];
    std::snprintf(workdir, sizeof workdir, "%s/bin", path);
    if (chdir(workdir) != 0) {
        // not checked: the command needs no file of its own there
    }
    int core = 0;
    size = sizeof core;
    r = xmllib_get_value("/root/all/core", MOXXML_VALUE_INT, &core, &size);
    if (r != 0) {
        IOLOG(1, "xmllib_get_value(%s) failed(ret:%d)", "/root/all/core", r);
    } else if (core == 1) {
        IOLOG(4, "set RLIM_INFINITY");
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &unlimited);
    } else {
        IOLOG(4, "not set RLIM_INFINITY");
    }
    std::memcpy(opt.instpath, path, sizeof opt.instpath);
    if ((r = xmllib_unload_policy("all")) != 0) {
        IOLOG(1, "xmllib_unload_policy(all) failed(ret:%d)", r);
    }
    IOLOG(1, "Install path : %s", opt.instpath);
    IOLOG(1, "work directory : %s", workdir);
    IOLOG(8, "<<<EXIT>>>");
    return kOk;
}

int check_options(IOFENCING_OPT& opt, int argc, char** argv) {
    IOLOG(8, "<<<ENTER>>>");
    int result = kOk;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            IOLOG(4, "option -h : put usage.");
            opt.mode = kModeUsage;
        } else if (std::strcmp(arg, "-allow") == 0) {
            IOLOG(4, "option -allow : I/O Fencing execute.");
            opt.mode = kModeExecute;
        } else if (std::strcmp(arg, "-test") == 0) {
            IOLOG(4, "option -test : command tet.");
            opt.mode = kModeTest;
        } else {
            IOLOG(4, "Invalid option.");
            opt.mode = kModeInvalid;
            result = kInvalidOption;
            break;
        }
    }
    IOLOG(8, "<<<EXIT>>>");
    return result;
}

// The text of a non-zero result code; the exit status is then 1.
int result(int code) {
    IOLOG(8, "<<<ENTER>>>");
    if (code == kNotRoot) {
        out("\n");
        std::printf("  Login as Root(code:%d)", code);
        out("\n");
        out("\n");
        IOLOG(4, "Login as Root(code:%d)", code);
    } else if (code == kInvalidOption) {
        invalid_option_text();
        IOLOG(4, "Invalid option.(code: %d)", code);
    } else {
        out("\n");
        std::printf("  Internal error.(code: %d)", code);
        out("\n");
        out("\n");
        IOLOG(4, "Internal error.(code: %d)", code);
    }
    IOLOG(8, "<<<EXIT>>>");
    return 1;
}

void iofencing_term() {
    IOLOG(8, "<<<ENTER>>>");
    if (xml_ready) {
        int r = xmllib_unload_policy(kType);
        if (r != 0) IOLOG(1, "unload_policy failed.(code:%d)", r);
        if ((r = xmllib_unload_config()) != 0) IOLOG(1, "unload_config failed.(code:%d)", r);
        if ((r = xmllib_term()) != 0) IOLOG(1, "xmllib_term failed.(code:%d)", r);
        xml_ready = false;
    }
    IOLOG(8, "<<<EXIT>>>");
    actctrl_term();
    log_term(logh);
    logh = nullptr;
}

int run(int argc, char** argv) {
    IOFENCING_OPT opt{};
    if (getuid() != 0) return result(kNotRoot);
    if (const int code = iofencing_init(); code != kOk) return result(code);
    if (const int code = loadinfo(opt); code != kOk) return result(code);
    if (check_options(opt, argc, argv) != kOk) return result(kInvalidOption);
    switch (opt.mode) {
        case kModeUsage:
            usage();
            out("\n");
            return 0;
        case kModeTest:
            out("\n");
            out("  Command TEST!");
            out("\n");
            return 0;
        case kModeExecute: {
            out("\n");
            out("  Execute I/O Fencing");
            out("\n");
            // The action may end this server: what was printed must be out before it starts.
            std::fflush(stdout);
            if (actctrl_main(logh, kType, kIoFencingAction) != 0) return result(kFencingFailed);
            std::printf("  Command succeeded.(code:%d)", kOk);
            out("\n");
            out("\n");
            IOLOG(4, "Command succeeded.(code:%d)", kOk);
            return 0;
        }
        default:
            invalid_option_text();
            return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    log_init(kType, &logh, 0, 0, nullptr);
    const int status = run(argc, argv);
    std::fflush(stdout);
    iofencing_term();
    return status;
}
