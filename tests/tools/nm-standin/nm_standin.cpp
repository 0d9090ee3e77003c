// mox-nm-standin: plays the node manager for one heartbeat daemon inside a server.
//
//   mox-nm-standin -c CLI [-e EVENTD] [-w WAIT] [-b MS] [-d DOWN] [-n] [-k] [-r] PROGRAM
//
// Creates the cluster semaphore set and the common segment (or, with -r, attaches the
// ones a previous run kept with -k), has "CLI nm-up 2" create and fill the node-manager
// segment (servers and heartbeat resources, every status OFFLINE), sets the wait word to WAIT
// (default 0), optionally starts the event daemon EVENTD and waits for its readiness, then starts
// PROGRAM without arguments and, MS milliseconds (default 1000, the boot wait) after its
// SIGUSR1, sets the wait word to 1 and sends it SIGUSR2 (never with -n). On SIGTERM or SIGINT it
// raises the heartbeat down notice by DOWN (default 0), sends SIGUSR1 to the daemon and waits for
// its end. Lines on stdout: "standin PID", "daemon PID", "ready", "usr2", "exit STATUS" or "signal
// SIG", the last once the IPC objects are removed (or, with -k, detached).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "cs_child.h"
#include "moxipc.h"
#include "shmnm.h"

namespace {

__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

// Waits up to `ms` for one of the blocked signals; 0 when none came.
int next_signal(const sigset_t& set, int ms, siginfo_t* info) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    int sig = sigtimedwait(&set, info, &ts);
    return sig < 0 ? 0 : sig;
}

bool start_event_daemon(const std::string& path, const sigset_t& set) {
    cs::ChildSpec spec;
    spec.path = path;
    auto child = cs::Child::start(spec);
    if (!child) return false;
    const pid_t pid = child->pid();
    for (int i = 0; i < 300; ++i) {
        siginfo_t info{};
        if (next_signal(set, 100, &info) == SIGUSR1 && info.si_pid == pid) {
            child->detach();  // it outlives the stand-in; the server's init reaps it
            return true;
        }
        if (child->poll()) return false;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cli, eventd;
    int wait_word = 0, down = 0, bootwait_ms = 1000;
    bool no_usr2 = false, keep = false, reuse = false;
    int opt;
    while ((opt = getopt(argc, argv, "c:e:w:b:d:nkr")) != -1) {
        switch (opt) {
            case 'c':
                cli = optarg;
                break;
            case 'e':
                eventd = optarg;
                break;
            case 'w':
                wait_word = std::atoi(optarg);
                break;
            case 'b':
                bootwait_ms = std::atoi(optarg);
                break;
            case 'd':
                down = std::atoi(optarg);
                break;
            case 'n':
                no_usr2 = true;
                break;
            case 'k':
                keep = true;
                break;
            case 'r':
                reuse = true;
                break;
            default:
                return 2;
        }
    }
    if (optind + 1 != argc || (cli.empty() && !reuse)) {
        std::fprintf(stderr,
                     "usage: mox-nm-standin -c CLI [-e EVENTD] [-w WAIT] [-d DOWN] "
                     "[-n] [-k] [-r] PROGRAM\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGUSR1, SIGTERM, SIGINT, SIGCHLD}) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    say("standin %ld", static_cast<long>(getpid()));

    if (!eventd.empty() && !start_event_daemon(eventd, set)) {
        std::fprintf(stderr, "event daemon did not start\n");
        return 1;
    }
    if (reuse) {
        if (sem_attach() != 0 || shmcm_attach() != 0 || shmnm_attach() != 0) {
            std::fprintf(stderr, "no IPC objects to reuse\n");
            return 1;
        }
    } else {
        if (sem_create() != 0 || shmcm_create() != 0 || sem_attach() != 0 || shmcm_attach() != 0) {
            std::fprintf(stderr, "semaphore set or common segment not created\n");
            return 1;
        }
        cs::ChildSpec up;
        up.path = cli;
        // Every heartbeat status OFFLINE, as the node manager's load leaves them for the
        // first start of a heartbeat program.
        up.argv = {cli, "nm-up", "2"};
        if (!cs::run_child(up, std::chrono::seconds(30)).ok() || shmnm_attach() != 0) {
            std::fprintf(stderr, "node-manager segment not created\n");
            return 1;
        }
    }
    shmnm_setwaitstat(wait_word);

    cs::ChildSpec spec;
    spec.path = argv[optind];
    const char* slash = std::strrchr(argv[optind], '/');
    spec.argv = {slash ? slash + 1 : argv[optind]};
    auto daemon = cs::Child::start(spec);
    if (!daemon) {
        std::fprintf(stderr, "daemon not started\n");
        return 1;
    }
    say("daemon %ld", static_cast<long>(daemon->pid()));

    bool stopping = false;
    std::optional<std::chrono::steady_clock::time_point> usr2_at;
    std::optional<cs::ChildResult> end;
    for (;;) {
        siginfo_t info{};
        const int sig = next_signal(set, 50, &info);
        if (sig == SIGUSR1 && info.si_pid == daemon->pid()) {
            say("ready");
            if (!no_usr2)
                usr2_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(bootwait_ms);
        } else if ((sig == SIGTERM || sig == SIGINT) && !stopping) {
            stopping = true;
            if (down > 0) sem_set_downnotify(down);
            daemon->kill(SIGUSR1);
        }
        if (usr2_at && std::chrono::steady_clock::now() >= *usr2_at && !stopping) {
            usr2_at.reset();
            shmnm_setwaitstat(1);
            daemon->kill(SIGUSR2);
            say("usr2");
        }
        if ((end = daemon->poll())) break;
    }
    // The end line is said only once the objects are gone (or let go): a caller that starts
    // the next stand-in on it would otherwise create them while this one still removes
    // them, and the next daemon would find none to attach.
    if (keep) {
        shmnm_detach();
        shmcm_detach();
        sem_detach();
    } else {
        shmnm_delete();
        shmcm_delete();
        sem_delete();
    }
    if (end->end == cs::ChildEnd::exited)
        say("exit %ld", static_cast<long>(end->value));
    else
        say("signal %ld", static_cast<long>(end->value));
    return 0;
}
