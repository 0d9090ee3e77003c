// Command runners of the driver code: one by argument vector with a 10-second limit whose
// output is logged, one by shell command line without output.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "actctrl_local.h"

namespace {

// The program as execvp would find it: names without "/" are searched in PATH.
std::string resolve_program(const char* name) {
    std::string_view prog(name);
    if (prog.find('/') != std::string_view::npos) return std::string(prog);
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(prog);
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::string(prog);
}

int finish(int ret) {
    ACTLOG(8, "return(%d)", ret);
    return ret;
}

// Logs the output line by line; a "%" would be read as a format by later log readers.
void log_output(int fd) {
    FILE* stream = fdopen(fd, "r");
    if (stream == nullptr) {
        close(fd);
        return;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, stream) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        for (size_t i = 0; i + 1 < text.size(); ++i) {
            if (text[i] == '%') text[i] = '#';
        }
        ACTLOG(1, "%s", text.c_str());
    }
    std::fclose(stream);
}

}  // namespace

int actctrl_exec_cmd(char* const argv[]) {
    if (argv == nullptr || argv[0] == nullptr) return finish(99);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ACTLOG(1, "pipe failed.(err=%d)", errno);
        return finish(99);
    }
    cs::ChildSpec spec;
    spec.path = resolve_program(argv[0]);
    for (char* const* arg = argv; *arg != nullptr; ++arg) spec.argv.emplace_back(*arg);
    spec.stdio[1] = fds[1];
    int error = 0;
    auto child = cs::Child::start(spec, &error);
    close(fds[1]);
    if (!child) {
        if (error == ENOENT || error == EACCES || error == ENOEXEC) {
            // The exec itself failed: the child ended with its exec-failure status.
            ACTLOG(1, "cmd failed(state=0x%08x)", 255);
        } else {
            ACTLOG(1, "fork() failed.(errno=%d)", error);
        }
        close(fds[0]);
        return finish(99);
    }

    for (int poll = 0; poll < 10; ++poll) {
        auto result = child->poll();
        if (result) {
            switch (result->end) {
                case cs::ChildEnd::exited:
                    if (result->value != 0) {
                        ACTLOG(1, "cmd failed(state=0x%08x)", result->value);
                        close(fds[0]);
                        return finish(99);
                    }
                    ACTLOG(8, "cmd succeeded.");
                    log_output(fds[0]);
                    return finish(0);
                case cs::ChildEnd::signalled:
                    ACTLOG(8, "cmd abnormal exit(state=0x%08x,err=%d).", result->value, errno);
                    close(fds[0]);
                    return finish(99);
                default:
                    ACTLOG(1, "waitpid failed.");
                    close(fds[0]);
                    return finish(99);
            }
        }
        sleep(1);
    }

    close(fds[0]);
    ACTLOG(2, "cmd timeout.(to=%d pid=%d)", 10, child->pid());
    for (int sig : {SIGTERM, SIGKILL}) {
        pid_t pid = child->pid();
        if (!child->kill(sig)) {
            ACTLOG(2, "kill(%d) failed.(ret=%d)", sig, -1);
        } else {
            for (int poll = 0; poll < 3; ++poll) {
                sleep(1);
                if (child->poll()) {
                    ACTLOG(8, "daemon exit(sig=%d).", sig);
                    return finish(99);
                }
            }
        }
        if (sig == SIGKILL) ACTLOG(1, "daemon not exit.(pid=%d)", pid);
    }
    return finish(99);
}

int actctrl_exec_nologcmd(const char* cmdline) {
    if (cmdline == nullptr) return finish(1);
    ACTLOG(8, "system(%s, r)...", cmdline);
    int status = actctrl::run_shell(cmdline);
    int ret = 0;
    if ((status & 0x7f) != 0) {
        ACTLOG(1, "cmd %s failed.", cmdline);
        ret = 1;
    } else if (((status >> 8) & 0xff) != 0) {
        ACTLOG(1, "cmd %s failed (ret=%d).", cmdline, (status >> 8) & 0xff);
        ret = 1;
    } else {
        ACTLOG(4, "%s is success.", cmdline);
        ACTLOG(8, "Command(%s) succeeded.", cmdline);
    }
    return finish(ret);
}
