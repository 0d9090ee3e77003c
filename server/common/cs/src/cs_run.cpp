// Runs to the end: input fed and output captured while the program runs, and shell
// command lines. One loop polls the input and output pipes; the program's end is noticed
// when they fall idle, since a descendant may keep them open.
#include "cs_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "cs_fd.h"
#include "cs_text.h"

namespace cs {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a program that ended while a descendant still holds a pipe is noticed.
constexpr int end_check_ms = 100;
// A line callback gets no more than this at once, whatever the program writes.
constexpr size_t max_line = 64 * 1024;

milliseconds until(clock::time_point deadline) {
    return std::max(std::chrono::duration_cast<milliseconds>(deadline - clock::now()),
                    milliseconds(0));
}

// One output of the program: the pipe, and where what is read from it goes.
struct Sink {
    UniqueFd fd;
    RunStream stream = RunStream::out;
    std::string* text = nullptr;
    std::string partial;  // an unfinished line, with a line callback

    void take(const char* data, size_t len, const RunIo& io) {
        if (!io.on_line) {
            if (text->size() < io.max_output)
                text->append(data, std::min(len, io.max_output - text->size()));
            return;
        }
        partial.append(data, len);
        size_t from = 0;
        for (size_t nl; (nl = partial.find('\n', from)) != std::string::npos; from = nl + 1)
            io.on_line(stream, std::string_view(partial).substr(from, nl - from));
        partial.erase(0, from);
        while (partial.size() >= max_line) {
            io.on_line(stream, std::string_view(partial).substr(0, max_line));
            partial.erase(0, max_line);
        }
    }

    // Reads once; false once the pipe is at its end.
    bool read_some(const RunIo& io) {
        char buf[65536];
        ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got > 0) {
            take(buf, static_cast<size_t>(got), io);
            return true;
        }
        return got < 0 && (errno == EINTR || errno == EAGAIN);
    }

    // Reads what is in the pipe now, without waiting, and hands on a last partial line.
    void finish(const RunIo& io) {
        while (fd) {
            pollfd pfd{fd.get(), POLLIN, 0};
            if (::poll(&pfd, 1, 0) <= 0 || !read_some(io)) break;
        }
        fd.reset();
        if (io.on_line && !partial.empty()) io.on_line(stream, partial);
        partial.clear();
    }
};

// Writes what the pipe takes now; false when the feed is over (all written, or the program
// closed its end). SIGPIPE is held back so that a program that stops reading cannot kill
// the caller.
bool feed_some(int fd, std::string_view& left, std::string_view again) {
    sigset_t pipe_signal, old, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t put = ::write(fd, left.data(), std::min<size_t>(left.size(), 65536));
    int err = errno;
    if (put < 0 && err == EPIPE && !was_pending) {
        timespec none{0, 0};
        ::sigtimedwait(&pipe_signal, nullptr, &none);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (put > 0) left.remove_prefix(static_cast<size_t>(put));
    if (put < 0) return err == EINTR || err == EAGAIN;
    if (left.empty()) left = again;
    return !left.empty();
}

// Whether a process other than a zombie is still in the group; without /proc, whether
// anything is (the unreaped leader then counts).
bool group_has_live_member(pid_t pgid) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!dir) return ::kill(-pgid, 0) == 0;
    while (dirent* entry = ::readdir(dir.get())) {
        if (!parse_int(entry->d_name)) continue;
        std::string path = std::string("/proc/") + entry->d_name + "/stat";
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        char buf[1024];
        ssize_t got = fd ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
        if (got <= 0) continue;
        // "pid (comm) state ppid pgrp ...": the command may hold blanks and parentheses.
        std::string_view stat(buf, static_cast<size_t>(got));
        size_t close = stat.rfind(')');
        if (close == std::string_view::npos || close + 2 >= stat.size()) continue;
        stat.remove_prefix(close + 2);
        char state = stat[0];
        size_t ppid_at = stat.find(' ');
        size_t pgrp_at = ppid_at == std::string_view::npos ? ppid_at : stat.find(' ', ppid_at + 1);
        if (pgrp_at == std::string_view::npos) continue;
        std::string_view pgrp = stat.substr(pgrp_at + 1);
        pgrp = pgrp.substr(0, pgrp.find(' '));
        if (parse_int(pgrp) == pgid && state != 'Z' && state != 'X') return true;
    }
    return false;
}

bool group_ends_within(pid_t pgid, milliseconds grace) {
    const auto deadline = clock::now() + grace;
    for (;;) {
        if (!group_has_live_member(pgid)) return true;
        if (clock::now() >= deadline) return false;
        timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

// SIGTERM to the group, SIGKILL once the grace has passed; the leader is reaped last, so
// that its unreaped pid keeps the group's id from naming anyone else's group meanwhile.
ChildResult end_group(Child& child, milliseconds grace) {
    const pid_t pgid = child.pid();
    int last = SIGTERM;
    child.kill(SIGTERM);
    if (!group_ends_within(pgid, grace)) last = SIGKILL;
    // Sent also when the group looks gone: a /proc of another namespace would hide it.
    child.kill(SIGKILL);
    group_ends_within(pgid, grace);
    ChildResult reaped = child.wait();
    return {ChildEnd::timed_out, last, false, reaped.wait_status};
}

// `piped`: the program runs in a group of its own that is ended as `end_group` does;
// without it (run_captured), the program is killed at once.
PipedRun run_io(ChildSpec spec, milliseconds timeout, const RunIo& io, bool piped) {
    PipedRun run;
    auto not_started = [&run](int err) {
        run.result = {ChildEnd::not_started, err};
        return run;
    };
    UniqueFd child_side[3];
    UniqueFd feed;
    std::string_view input;
    if (io.input) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return not_started(errno);
        child_side[0].reset(fds[0]);
        feed.reset(fds[1]);
        input = *io.input;
        spec.stdio[0] = fds[0];
    }
    Sink sinks[2];
    const int outputs = io.keep_output ? 0 : io.merged ? 1 : 2;
    for (int i = 0; i < outputs; ++i) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return not_started(errno);
        sinks[i].fd.reset(fds[0]);
        sinks[i].stream = i == 0 ? RunStream::out : RunStream::err;
        sinks[i].text = i == 0 ? &run.out : &run.err;
        child_side[1 + i].reset(fds[1]);
        spec.stdio[1 + i] = fds[1];
    }
    if (io.merged && !io.keep_output) spec.stdio[2] = spec.stdio[1];
    if (piped) spec.own_process_group = true;
    int error = 0;
    auto child = Child::start(spec, &error);
    for (auto& fd : child_side) fd.reset();  // our copies would keep the pipes open
    if (!child) return not_started(error);
    run.pid = child->pid();
    if (feed && input.empty()) feed.reset();
    if (feed) ::fcntl(feed.get(), F_SETFL, ::fcntl(feed.get(), F_GETFL) | O_NONBLOCK);

    auto finish = [&](ChildResult result) {
        for (auto& sink : sinks) sink.finish(io);
        run.result = result;
        return run;
    };
    const auto deadline = clock::now() + timeout;
    for (;;) {
        pollfd pfds[3];
        Sink* owners[3] = {};
        nfds_t count = 0;
        for (auto& sink : sinks) {
            if (!sink.fd) continue;
            owners[count] = &sink;
            pfds[count++] = {sink.fd.get(), POLLIN, 0};
        }
        if (feed) pfds[count++] = {feed.get(), POLLOUT, 0};
        auto left = until(deadline);
        if (count == 0 || left.count() <= 0) break;
        if (piped && io.stop && io.stop()) return finish(end_group(*child, io.grace));
        int ready =
            ::poll(pfds, count, static_cast<int>(std::min<long long>(left.count(), end_check_ms)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            // A descendant may hold a pipe open after the program itself ended.
            if (io.to_end_of_file) continue;
            if (auto ended = child->poll()) return finish(*ended);
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (pfds[i].revents == 0) continue;
            if (owners[i] == nullptr) {
                if (!feed_some(feed.get(), input, io.repeat_input ? *io.input : "")) {
                    feed.reset();
                }
            } else if (!owners[i]->read_some(io)) {
                owners[i]->fd.reset();
            }
        }
    }
    feed.reset();
    const bool open_at_end = std::any_of(std::begin(sinks), std::end(sinks),
                                         [](const Sink& sink) { return bool(sink.fd); });
    if (!piped && io.to_end_of_file && open_at_end) {
        child->kill(SIGKILL);
        const ChildResult ended = child->wait();
        return finish({ChildEnd::timed_out, SIGKILL, false, ended.wait_status});
    }
    if (!piped) return finish(child->wait(until(deadline)));
    for (;;) {
        auto left = until(deadline);
        if (auto ended = child->poll_for(std::min(left, milliseconds(100)))) return finish(*ended);
        if (left.count() <= 0 || (io.stop && io.stop())) break;
    }
    return finish(end_group(*child, io.grace));
}

}  // namespace

CapturedRun run_captured(ChildSpec spec, std::chrono::milliseconds timeout, size_t max_output) {
    RunIo io;
    io.max_output = max_output;
    PipedRun run = run_io(std::move(spec), timeout, io, false);
    return {run.result, std::move(run.out), std::move(run.err), run.pid};
}

CapturedRun run_captured_merged(ChildSpec spec, std::chrono::milliseconds timeout,
                                size_t max_output) {
    RunIo io;
    io.max_output = max_output;
    io.merged = true;
    PipedRun run = run_io(std::move(spec), timeout, io, false);
    return {run.result, std::move(run.out), {}, run.pid};
}

CapturedRun run_captured(ChildSpec spec, std::chrono::milliseconds timeout, const RunIo& io) {
    RunIo used;
    used.merged = io.merged;
    used.max_output = io.max_output;
    used.to_end_of_file = io.to_end_of_file;
    PipedRun run = run_io(std::move(spec), timeout, used, false);
    return {run.result, std::move(run.out), std::move(run.err), run.pid};
}

PipedRun run_piped(ChildSpec spec, std::chrono::milliseconds timeout, const RunIo& io) {
    return run_io(std::move(spec), timeout, io, true);
}

void for_each_line(std::string_view text, const std::function<void(std::string_view)>& each) {
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        if (line.find_first_not_of(" \t\r") != std::string_view::npos) each(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

std::vector<std::string> split_blanks(std::string_view text) {
    std::vector<std::string> words;
    constexpr std::string_view blanks = " \t\n";
    for (size_t at = text.find_first_not_of(blanks); at != std::string_view::npos;) {
        const size_t end = text.find_first_of(blanks, at);
        words.emplace_back(text.substr(at, end - at));
        at = text.find_first_not_of(blanks, end);
    }
    return words;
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
