// Test heartbeat program and node-manager segment probe.
//
// Without arguments it is a heartbeat program: it sends SIGUSR1 to its parent once
// attached, starts writing results on SIGUSR2 and ends on SIGUSR1. While sending it reads
// "work/hbprobe/<name>.ctl" below the install path every 50 ms (<name> is its argv[0]):
//   RESOURCE SERVER RESULT    the resource's result for the server (1, 2, 15, other)
//   ignore_usr1               SIGUSR1 does not end it
//   no_ready                  no readiness signal to the parent
//   ready_after <ms>          the readiness signal only after <ms> milliseconds
// and writes every result that differs from the segment's, then posts the heartbeat
// status-change semaphore. It appends "<pid> start|ready|usr2|end" to "<name>.log".
//
// With arguments it is a probe:
//   mox-hb-probe status              "<server> <status>" per server of the segment
//   mox-hb-probe np TYPE NAME        "<server> <status> <ping status>" per server: the
//                                    network-partition resource's status as that server
//                                    sees it, and the server's ping status
//   mox-hb-probe waitnm SECONDS      takes one node-map change notice; 8 on time-out
//   mox-hb-probe pid TYPE            the heartbeat process id of a type
//   mox-hb-probe result RSC SERVER   a resource's result for a server
//   mox-hb-probe set RSC SERVER N    writes a result and posts the status-change semaphore
//   mox-hb-probe setpid TYPE PID     overwrites a type's entry in the heartbeat process table
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "moxipc.h"
#include "moxxml.h"
#include "shmnm.h"

namespace {

volatile sig_atomic_t got_usr1 = 0;
volatile sig_atomic_t got_usr2 = 0;
void on_usr1(int) {
    got_usr1 = 1;
}
void on_usr2(int) {
    got_usr2 = 1;
}

std::string probe_dir() {
    char ipath[1024] = {};
    xmllib_get_installpath(ipath, sizeof ipath);
    return std::string(ipath) + "/work/hbprobe/";
}

void note(const std::string& log, const char* what) {
    std::ofstream(log, std::ios::app) << getpid() << ' ' << what << '\n';
}

struct Control {
    bool ignore_usr1 = false;
    bool no_ready = false;
    int ready_after_ms = 0;
    struct Result {
        std::string rsc, server;
        int value;
    };
    std::vector<Result> results;
};

Control read_control(const std::string& path) {
    Control c;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        if (!(words >> first)) continue;
        if (first == "ignore_usr1") {
            c.ignore_usr1 = true;
        } else if (first == "no_ready") {
            c.no_ready = true;
        } else if (first == "ready_after") {
            words >> c.ready_after_ms;
        } else {
            Control::Result r{first, "", 0};
            if (words >> r.server >> r.value) c.results.push_back(r);
        }
    }
    return c;
}

// Writes a result when it differs; true when it changed.
bool write_result(const std::string& rsc, const std::string& server, int value) {
    int pri = 0;
    if (shmnm_getnodepri(server.c_str(), &pri) != 0) return false;
    int now = 0;
    if (shmnm_getrscsvstat(nullptr, rsc.c_str(), pri, &now) == 0 && now == value) return false;
    char type[32] = {};
    if (shmnm_getrscinfo(type, rsc.c_str()) != 0) return false;
    return shmnm_setrscsvstat(type, rsc.c_str(), pri, value) == 0;
}

int heartbeat(const char* argv0) {
    const char* slash = std::strrchr(argv0, '/');
    std::string name = slash ? slash + 1 : argv0;
    std::string dir = probe_dir();
    std::string log = dir + name + ".log";
    std::string ctl = dir + name + ".ctl";
    note(log, "start");
    if (sem_attach() != 0 || shmnm_attach() != 0) return 3;
    Control c = read_control(ctl);
    signal(SIGUSR1, c.ignore_usr1 ? SIG_IGN : on_usr1);
    signal(SIGUSR2, on_usr2);
    if (!c.no_ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.ready_after_ms));
        kill(getppid(), SIGUSR1);
        note(log, "ready");
    }
    bool sending = false;
    while (!got_usr1) {
        if (got_usr2 && !sending) {
            sending = true;
            note(log, "usr2");
        }
        if (sending) {
            bool changed = false;
            for (const auto& r : read_control(ctl).results)
                changed |= write_result(r.rsc, r.server, r.value);
            if (changed) sem_set_statchange();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    note(log, "end");
    shmnm_detach();
    sem_detach();
    return 0;
}

int probe(int argc, char** argv) {
    std::string what = argv[1];
    if (sem_attach() != 0 || shmnm_attach() != 0) {
        std::fprintf(stderr, "node-manager segment not found\n");
        return 1;
    }
    if (what == "status") {
        int size = 0;
        shmnm_enumnode(nullptr, &size);
        std::vector<char> buf(static_cast<size_t>(size) + 2, '\0');
        if (shmnm_enumnode(buf.data(), &size) != 0) return 1;
        for (const char* p = buf.data(); *p != '\0'; p += std::strlen(p) + 1) {
            int stat = 9;
            shmnm_getnodestat(p, &stat);
            std::printf("%s %d\n", p, stat);
        }
        return 0;
    }
    if (what == "np" && argc >= 4) {
        int size = 0;
        shmnm_enumnode(nullptr, &size);
        std::vector<char> buf(static_cast<size_t>(size) + 2, '\0');
        if (shmnm_enumnode(buf.data(), &size) != 0) return 1;
        for (const char* p = buf.data(); *p != '\0'; p += std::strlen(p) + 1) {
            int pri = 0, stat = 9, ping = 9;
            if (shmnm_getnodepri(p, &pri) == 0) shmnm_getnprscsvstat(argv[2], argv[3], pri, &stat);
            shmnm_getpingstat(p, &ping);
            std::printf("%s %d %d\n", p, stat, ping);
        }
        return 0;
    }
    if (what == "waitnm" && argc >= 3) return sem_wait_nmchange(std::atoi(argv[2])) == 0 ? 0 : 8;
    if (what == "pid" && argc >= 3) {
        pid_t pid = 0;
        if (shmnm_getpinfo(argv[2], &pid) != 0) return 1;
        std::printf("%d\n", static_cast<int>(pid));
        return 0;
    }
    if (what == "result" && argc >= 4) {
        int pri = 0;
        int stat = 0;
        if (shmnm_getnodepri(argv[3], &pri) != 0) return 1;
        if (shmnm_getrscsvstat(nullptr, argv[2], pri, &stat) != 0) return 1;
        std::printf("%d\n", stat);
        return 0;
    }
    if (what == "setpid" && argc >= 4)
        return shmnm_setpinfo(argv[2], std::atoi(argv[3])) == 0 ? 0 : 1;
    if (what == "set" && argc >= 5) {
        if (!write_result(argv[2], argv[3], std::atoi(argv[4]))) return 1;
        return sem_set_statchange() == 0 ? 0 : 1;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    return argc < 2 ? heartbeat(argv[0]) : probe(argc, argv);
}
