// A resident monitor program for tests, driven by a control file. Tests install copies
// named "mox<type>" (the daemon ends only processes whose program has that name).
//
// Run as moxrm runs monitor programs: ARG0 --monitor -n NAME. The type is ARG0 less its
// "mox"/"mox_" prefix. Control file <install>/work/fake/NAME.ctl, read every 100 ms, one
// KEY=VALUE per line:
//   start=N     the starter's exit status (N != 0: no resident process)
//   ret=N       result written to `monret` (nothing written while absent)
//   msg=TEXT    message written to `descript`
//   alive=0     stop refreshing `checkcnt`
//   ignusr1=1   ignore SIGUSR1
//   exit=N      foreground only: exit with N (after writing the message)
// Type "userw" runs in the foreground (the user-mode thread keeps it as its child); every
// other type forks the resident process, which stores its pid in `monpid` before the
// starter exits. Each process appends "PID ROLE" to NAME.log and, in the foreground, the
// descriptors it holds that are sockets to NAME.fds. On SIGSEGV it writes
// <install>/bin/core.PID and ends.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/times.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "moxipc.h"
#include "shmrm.h"

namespace {

const std::string kInstall = "/opt/vek/kestravion/";
char g_core[256];

void on_segv(int) {
    int fd = open(g_core, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        (void)!write(fd, "core\n", 5);
        close(fd);
    }
    _exit(139);
}

std::map<std::string, std::string> read_ctl(const std::string& path) {
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

void note(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text << "\n";
}

void list_sockets(const std::string& path) {
    std::string out;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char link[300], buf[256] = {};
            std::snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
            if (readlink(link, buf, sizeof buf - 1) > 0 && std::strncmp(buf, "socket:", 7) == 0)
                out += std::string(e->d_name) + " ";
        }
        closedir(d);
    }
    std::ofstream(path) << out << "\n";
}

// Writes what the control file asks; returns the control values.
std::map<std::string, std::string> report(const std::string& type, const std::string& name,
                                          const std::string& ctl) {
    auto c = read_ctl(ctl);
    if (c.count("ret")) shmrm_setmonret(type.c_str(), name.c_str(), std::atoi(c["ret"].c_str()));
    if (c.count("msg"))
        shmrm_setdescript(nullptr, type.c_str(), name.c_str(), c["msg"].c_str(),
                          static_cast<int>(c["msg"].size() + 1));
    if (c["alive"] != "0") shmrm_setmonalive(type.c_str(), name.c_str(), times(nullptr));
    signal(SIGUSR1, c["ignusr1"] == "1" ? SIG_IGN : SIG_DFL);
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    std::string arg0 = argv[0];
    arg0 = arg0.substr(arg0.rfind('/') + 1);
    std::string type = arg0.rfind("mox_", 0) == 0 ? arg0.substr(4) : arg0.substr(3);
    const std::string name = argv[3];
    const std::string dir = kInstall + "work/fake/";
    const std::string ctl = dir + name + ".ctl";
    std::snprintf(g_core, sizeof g_core, "%sbin/core.%d", kInstall.c_str(),
                  static_cast<int>(getpid()));
    signal(SIGSEGV, on_segv);
    // Before the library opens descriptors of its own: what was inherited.
    if (type == "userw") list_sockets(dir + name + ".fds");
    if (shmrm_attach() != 0) return 3;
    auto c = read_ctl(ctl);
    if (type == "userw") {
        note(dir + name + ".log", std::to_string(getpid()) + " fg");
        c = report(type, name, ctl);
        if (c.count("exit")) return std::atoi(c["exit"].c_str());
        for (;;) {
            usleep(100000);
            report(type, name, ctl);
        }
    }
    const int start = std::atoi(c["start"].c_str());
    if (start != 0) {
        note(dir + name + ".log", std::to_string(getpid()) + " starter " + std::to_string(start));
        return start;
    }
    int ready[2];
    if (pipe(ready) != 0) return 4;
    pid_t pid = fork();
    if (pid < 0) return 4;
    if (pid > 0) {
        close(ready[1]);
        char b = 0;
        (void)!read(ready[0], &b, 1);
        return 0;
    }
    close(ready[0]);
    setsid();
    std::snprintf(g_core, sizeof g_core, "%sbin/core.%d", kInstall.c_str(),
                  static_cast<int>(getpid()));
    note(dir + name + ".log", std::to_string(getpid()) + " resident");
    report(type, name, ctl);
    shmrm_setmonpid(type.c_str(), name.c_str(), getpid());
    close(ready[1]);
    int fd = open("/dev/null", O_RDWR);
    if (fd >= 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2) close(fd);
    }
    for (;;) {
        usleep(100000);
        report(type, name, ctl);
    }
}
