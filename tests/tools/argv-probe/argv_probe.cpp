// Stand-in for a program the cluster starts (an event destination, a command): it records
// how it was started and exits with the status given in MOX_PROBE_EXIT (default 0).
//
// One record per run, appended with a single write to MOX_PROBE_OUT, or to the program's
// own path followed by ".out":
//   argc=N / argv[i]=... / fds=<descriptors above stderr> / cwd=... /
//   nondefault=<signals not at their default disposition> / blocked=<blocked signals> / end
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    std::string out = "argc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) out += "argv[" + std::to_string(i) + "]=" + argv[i] + "\n";

    out += "fds=";
    if (DIR* dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        std::string sep;
        while (dirent* entry = readdir(dir)) {
            int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd <= 2 || fd == own) continue;
            out += sep + entry->d_name;
            sep = ",";
        }
        closedir(dir);
    }
    char cwd[4096] = "";
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    out += std::string("\ncwd=") + cwd + "\nnondefault=";
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, nullptr, &blocked);
    std::string blocked_list, sep;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_DFL) {
            out += sep + std::to_string(sig);
            sep = ",";
        }
        if (sigismember(&blocked, sig) == 1)
            blocked_list += (blocked_list.empty() ? "" : ",") + std::to_string(sig);
    }
    out += "\nblocked=" + blocked_list + "\nend\n";

    const char* target = std::getenv("MOX_PROBE_OUT");
    std::string path = target ? target : std::string(argv[0]) + ".out";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 99;
    bool whole = write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    close(fd);
    if (!whole) return 98;
    const char* status = std::getenv("MOX_PROBE_EXIT");
    if (status && std::string(status) == "sleep") pause();
    return status ? std::atoi(status) : 0;
}
