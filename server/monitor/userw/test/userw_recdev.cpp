// The test form of moxuserw: its watchdog and driver device calls are recorded into the
// tree's work/userw-dev.log ("open PATH FD", "write FD BYTES", "ioctl FD 0xREQUEST" with the
// record's bytes in hex after it, "close FD") instead of reaching a device. An open fails
// for a path that does not exist and while work/userw-dev-fail-open exists; a request fails
// while work/userw-dev-fail-0xREQUEST exists. The BMC is the stand-in scripted from
// work/bmc-script, which records each request into work/bmc.log.
// It refuses to run outside a simulated server (whose first process is the harness's
// serverinit.py), and refuses every node, load and unload command outside the tree, so
// that it can never load or unload a module of the machine.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bmc_standin_file.h"
#include "userw.h"

namespace {

const std::string kTree = "/opt/vek/kestravion/";
int g_next_fd = 100;

void record(const std::string& line) {
    std::ofstream(kTree + "work/userw-dev.log", std::ios::app) << line << "\n";
}

int rec_open(const char* path, int) {
    if (access((kTree + "work/userw-dev-fail-open").c_str(), F_OK) == 0 ||
        access(path, F_OK) != 0) {
        record(std::string("open-failed ") + path);
        errno = ENOENT;
        return -1;
    }
    const int fd = g_next_fd++;
    record("open " + std::string(path) + " " + std::to_string(fd));
    return fd;
}
int rec_ioctl(int fd, unsigned long request, void* data, size_t size) {
    char req[32];
    std::snprintf(req, sizeof req, "%#lx", request);
    std::string line = "ioctl " + std::to_string(fd) + " " + req;
    if (data != nullptr && size > 0) {
        line += ' ';
        for (size_t i = 0; i < size; ++i) {
            char byte[3];
            std::snprintf(byte, sizeof byte, "%02x", static_cast<const unsigned char*>(data)[i]);
            line += byte;
        }
    }
    record(line);
    if (access((kTree + "work/userw-dev-fail-" + req).c_str(), F_OK) == 0) {
        errno = EIO;
        return -1;
    }
    return 0;
}
int rec_close(int fd) {
    record("close " + std::to_string(fd));
    return 0;
}
long rec_write(int fd, const void* data, size_t size) {
    record("write " + std::to_string(fd) + " " + std::string(static_cast<const char*>(data), size));
    return static_cast<long>(size);
}
const ACTCTRL_DEVOPS recorder{rec_open, rec_ioctl, rec_close, rec_write};

bool in_tree(const std::string& program) {
    return program.rfind(kTree, 0) == 0 && program.find("/../") == std::string::npos;
}

bool in_simulated_server() {
    std::ifstream in("/proc/1/cmdline");
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("serverinit.py") != std::string::npos;
}

struct Install {
    Install() {
        if (!in_simulated_server()) {
            std::fprintf(stderr, "moxuserw test build: not in a simulated server, refused\n");
            std::_Exit(125);
        }
        userw_set_devops(&recorder);
        userw_command_allowed = in_tree;
    }
} install;

// Made after the guard above: outside a simulated server nothing of it is reached.
bmc_standin::FileScript bmc(kTree + "work/bmc-script", kTree + "work/bmc.log");

}  // namespace
