// Stand-in for a slot daemon of the process manager (and for a daemon the keeper keeps),
// installed under a daemon's name ("moxnm", "moxrc", "moxrm", "moxevent") so that the
// managers' checks of "/proc/PID/exe" see it as that daemon.
//
// Its behaviour comes from "<install path>/work/standin/<name>", lines "key=value":
//   ready_ms=N      send SIGUSR1 to the parent N ms after start (-1: never)
//   exit_ms=N       then exit by itself N ms later with exit_code, or die by die_signal
//   exit_code=N     die_signal=N
//   core=1          die with a core file, written (small) into the settings directory
//   notice=N        end when cluster semaphore N is posted (1 nm, 2 rc, 3 rm), waiting
//                   stop_delay_ms first and exiting with stop_code; ignore_notice=1 never
//                   ends on it. While "<name>.hold" exists in the settings directory (at
//                   most a minute), the end after the notice waits for its removal.
// It ends on SIGUSR1 (as the kept daemons do) unless ignore_usr1=1. Every step is appended
// to "<install path>/work/standin/events.log" as "<name> <step> <pid> <monotonic ms>".
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "moxipc.h"

namespace {

std::string name;
std::string dir;
volatile sig_atomic_t usr1 = 0;

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void record(const char* step) {
    std::string line =
        name + " " + step + " " + std::to_string(getpid()) + " " + std::to_string(now_ms()) + "\n";
    int fd = open((dir + "/events.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

std::map<std::string, long> read_settings() {
    std::map<std::string, long> settings;
    std::ifstream in(dir + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        settings[line.substr(0, eq)] = std::strtol(line.c_str() + eq + 1, nullptr, 10);
    }
    return settings;
}

long get(const std::map<std::string, long>& s, const char* key, long fallback) {
    auto it = s.find(key);
    return it == s.end() ? fallback : it->second;
}

bool take_notice(int number) {
    switch (number) {
        case 1:
            return sem_wait_nmnotice(0) == 0;
        case 2:
            return sem_wait_rcnotice(0) == 0;
        case 3:
            return sem_wait_rmnotice(0) == 0;
        default:
            return false;
    }
}

[[noreturn]] void finish(const std::map<std::string, long>& s, int code) {
    long sig = get(s, "die_signal", 0);
    if (sig > 0) {
        record("die");
        if (get(s, "core", 0) == 1) {
            // The sanitizers' runtime lowers the core limit at start; the test wants one.
            rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            setrlimit(RLIMIT_CORE, &unlimited);
            int fd = open("/proc/self/coredump_filter", O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                (void)!write(fd, "0", 1);
                close(fd);
            }
            (void)!chdir(dir.c_str());
        }
        signal(static_cast<int>(sig), SIG_DFL);
        raise(static_cast<int>(sig));
    }
    record("exit");
    _exit(code);
}

}  // namespace

int main(int, char** argv) {
    char exe[1024] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return 90;
    std::string path(exe);
    name = path.substr(path.rfind('/') + 1);
    std::string bin = path.substr(0, path.rfind('/'));
    dir = bin.substr(0, bin.rfind('/')) + "/work/standin";
    (void)argv;

    auto s = read_settings();
    if (get(s, "ignore_usr1", 0) == 0) {
        signal(SIGUSR1, [](int) { usr1 = 1; });
    } else {
        signal(SIGUSR1, SIG_IGN);
    }
    record("start");
    long notice = get(s, "notice", 0);
    bool attached = notice > 0 && sem_attach() == 0;

    long ready_ms = get(s, "ready_ms", 0);
    long exit_ms = get(s, "exit_ms", -1);
    long start = now_ms();
    long ready_at = -1;
    while (true) {
        long elapsed = now_ms() - start;
        if (ready_ms >= 0 && ready_at < 0 && elapsed >= ready_ms) {
            record("ready");
            kill(getppid(), SIGUSR1);
            ready_at = elapsed;
        }
        bool exit_due = exit_ms >= 0 &&
                        elapsed >= (ready_at >= 0 ? ready_at : ready_ms) + exit_ms &&
                        (ready_ms < 0 || ready_at >= 0);
        if (exit_due) finish(s, static_cast<int>(get(s, "exit_code", 0)));
        if (usr1 != 0) {
            record("usr1");
            _exit(0);
        }
        if (attached && take_notice(static_cast<int>(notice))) {
            record("notice");
            if (get(s, "ignore_notice", 0) == 0) {
                const std::string hold = dir + "/" + name + ".hold";
                for (int i = 0; i < 6000 && access(hold.c_str(), F_OK) == 0; ++i) usleep(10 * 1000);
                usleep(static_cast<useconds_t>(get(s, "stop_delay_ms", 0)) * 1000);
                finish(s, static_cast<int>(get(s, "stop_code", 0)));
            }
        }
        usleep(10 * 1000);
    }
}
