// Runs to the end: output captured while the program runs, and shell command lines.
#include "cs_run.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "cs_fd.h"

namespace cs {
namespace {

using clock = std::chrono::steady_clock;

// How often a program that ended while a descendant still holds the pipe is noticed.
constexpr int end_check_ms = 100;

void take(std::string& output, const char* data, size_t len, size_t max_output) {
    if (output.size() < max_output) output.append(data, std::min(len, max_output - output.size()));
}

// Reads what is in the pipe now, without waiting.
void drain(int fd, std::string& output, size_t max_output) {
    char buf[65536];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 0) <= 0) return;
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) return;
        take(output, buf, static_cast<size_t>(got), max_output);
    }
}

}  // namespace

namespace {

CapturedRun run_captured_impl(ChildSpec spec, std::chrono::milliseconds timeout, size_t max_output,
                              bool merged) {
    CapturedRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        run.result = {ChildEnd::not_started, errno};
        return run;
    }
    UniqueFd out(fds[0]);
    UniqueFd in(fds[1]);
    spec.stdio[1] = in.get();
    if (merged) spec.stdio[2] = in.get();
    int error = 0;
    auto child = Child::start(spec, &error);
    in.reset();  // our copy would keep the pipe open after the program ended
    if (!child) {
        run.result = {ChildEnd::not_started, error};
        return run;
    }
    run.pid = child->pid();

    const auto deadline = clock::now() + timeout;
    char buf[65536];
    while (out) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{out.get(), POLLIN, 0};
        int ready =
            ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), end_check_ms)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            // A descendant may hold the pipe open after the program itself ended.
            if (auto ended = child->poll()) {
                drain(out.get(), run.output, max_output);
                run.result = *ended;
                return run;
            }
            continue;
        }
        ssize_t got = ::read(out.get(), buf, sizeof buf);
        if (got > 0) {
            take(run.output, buf, static_cast<size_t>(got), max_output);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            out.reset();
        }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    run.result = child->wait(std::max(left, std::chrono::milliseconds(0)));
    return run;
}

}  // namespace

CapturedRun run_captured(ChildSpec spec, std::chrono::milliseconds timeout, size_t max_output) {
    return run_captured_impl(std::move(spec), timeout, max_output, false);
}

CapturedRun run_captured_merged(ChildSpec spec, std::chrono::milliseconds timeout,
                                size_t max_output) {
    return run_captured_impl(std::move(spec), timeout, max_output, true);
}

std::optional<std::string> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        if (::access(path.c_str(), X_OK) == 0) return path;
        return std::nullopt;
    }
    const char* env = std::getenv("PATH");
    std::string_view dirs = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/";
        candidate += name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

ChildSpec shell_spec(const std::string& cmdline) {
    ChildSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", cmdline};
    return spec;
}

ChildResult run_shell(const std::string& cmdline,
                      std::optional<std::chrono::milliseconds> timeout) {
    return run_child(shell_spec(cmdline), timeout);
}

}  // namespace cs
